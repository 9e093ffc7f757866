"""How a user's script uses the modules; a type checker must accept it as it is."""

import Marvek
import Tracer

version: str = Marvek.__version__
tracer = Tracer.Tracer("/dev/ttyUSB0", 4098)
if tracer.start():
    tracer.write_message(b"\x01\x02")
    tracer.write_message([1, 2, 3])
    tracer.write_message(bytearray(b"\x00"))
    messages: list[list[int]] = tracer.get_messages()
    tracer.stop()
