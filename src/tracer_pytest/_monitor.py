"""Everything this package takes from tracer_monitor, in one place: the watcher of a held port,
the record of a trace and how the monitor prints one, the blocks of a pcapng capture, the capture
reader, the replay of a capture as the device, and the hint on a port that cannot be opened."""

from tracer_monitor.capture.files import program_name, read_capture
from tracer_monitor.capture.pcapng import interface, packet, section_header
from tracer_monitor.capture.trace_file import CaptureError, Run
from tracer_monitor.device.replay import Mismatch, Player
from tracer_monitor.live.hints import hint
from tracer_monitor.records import Record, printable, text_line, told
from tracer_monitor.watch.client import Watch, WatchError

__all__ = ["CaptureError", "Mismatch", "Player", "Record", "Run", "Watch", "WatchError", "hint", "interface",
           "packet", "printable", "program_name", "read_capture", "section_header", "text_line", "told"]
