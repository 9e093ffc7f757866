"""Whether the device a monitor holds is here, as it tells its user."""

from tracer_monitor.records import Record


class Presence:
    """Whether the device is here, as the monitor tells it: the tracer has it (its gone and back
    events) and its path is there (a stable name removed says it is gone before the line may).
    Only a change is told: a gone while away already is not."""

    def __init__(self) -> None:
        self.tracer_has = True
        self.path_there = True
        self.here = True

    def change(self) -> str | None:
        here = self.tracer_has and self.path_there
        if here == self.here:
            return None
        self.here = here
        return "back" if here else "gone"

    def tracer_says(self, record: Record) -> bool:
        """Takes in the tracer's own gone or back; whether it is a change to tell."""
        self.tracer_has = record.kind == "back"
        return self.change() is not None
