"""Everything this package takes from tracer_monitor, in one place: the watcher of a held port,
the record of a trace and how the monitor prints one, the blocks of a pcapng capture, the capture
reader and the replay of a capture as the device."""

from tracer_monitor.capture import program_name, read_capture
from tracer_monitor.hints import captured_stderr, hint
from tracer_monitor.pcapng import interface, packet, section_header
from tracer_monitor.records import Record, printable, text_line, told
from tracer_monitor.replay import Mismatch, Player
from tracer_monitor.trace_file import CaptureError, Run
from tracer_monitor.watch import Watch, WatchError

__all__ = ["CaptureError", "Mismatch", "Player", "Record", "Run", "Watch", "WatchError", "captured_stderr", "hint",
           "interface", "packet", "printable", "program_name", "read_capture", "section_header", "text_line",
           "told"]
