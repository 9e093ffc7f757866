"""Mistakes a type checker must report, one a line, each marked with what it must say."""

import asyncio

import Tracer
import tracer_asyncio

tracer = Tracer.Tracer("/dev/ttyUSB0", "115200")  # E: Argument 2 to "Tracer" has incompatible type "str"
tracer.write_message("hello")  # E: Argument 1 to "write_message" of "Tracer" has incompatible type "str"
count: str = tracer.start()  # E: Incompatible types in assignment
tracer.send(b"x")  # E: "Tracer" has no attribute "send"
tracer.wait("1")  # E: Argument 1 to "wait" of "Tracer" has incompatible type "str"
tracer.running = False  # E: Property "running" defined in "Tracer" is read-only
asyncio.run(tracer_asyncio.get_messages(tracer, "1"))  # E: Argument 2 to "get_messages" has incompatible type "str"
