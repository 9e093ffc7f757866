"""The device's side of the line: its framing, a simulated device and a capture replayed as one."""
