"""The monitor's live sessions: a device of its own, and a port another process holds, followed."""
