"""Module containing submodules for low-level tracing."""

__version__: str
