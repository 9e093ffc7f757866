"""Watch and talk to a device over a serial line from the shell, through the Tracer module."""
