"""When a replay sends each message of the device: from one anchor, a moment here and the time
in the capture it stands for, so that each message is due at the anchor plus its distance in the
capture from the anchor's record (divided by the speed). A late send delays no message after it,
and the device's own messages keep their times however many there are. The anchor moves only to
what the device waits for: the host's open of the port and each request as it comes in.

A policy: it takes the moments as arguments and holds no clock."""


class Schedule:
    def __init__(self, speed: float) -> None:
        if speed <= 0:
            raise ValueError(f"speed must be positive, not {speed}")
        self.speed = speed
        self.anchor = 0.0  # a moment here (seconds of time.monotonic())
        self.anchor_ns = 0  # the time of the capture that it stands for

    def anchor_at(self, now: float, record_ns: int) -> None:
        """What happened in the capture at `record_ns` happens here at `now`."""
        self.anchor, self.anchor_ns = now, record_ns

    def due(self, record_ns: int) -> float:
        """The moment here of what happened in the capture at `record_ns`."""
        return self.anchor + (record_ns - self.anchor_ns) / 1e9 / self.speed
