"""A labgrid driver that holds a started tracer on a place's serial port (docs/pytest.md):
importing this package registers `TracerDriver` with labgrid (the pytest plugin does so in a
session where labgrid is installed; an environment's `imports:` can name it too)."""

from tracer_labgrid.driver import TracerDriver

__all__ = ["TracerDriver"]
