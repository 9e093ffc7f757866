"""Watching a port that a tracer in another process holds: its socket's name, the search for its
holders, and the client that reads the trace there."""
