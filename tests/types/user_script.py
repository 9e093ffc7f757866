"""How a user's script uses the modules; a type checker must accept it as it is."""

import asyncio
import selectors

import Marvek
import Tracer
import tracer_asyncio

version: str = Marvek.__version__
tracer = Tracer.Tracer("/dev/ttyUSB0", 115200)
if tracer.start():
    tracer.write_message(b"\x01\x02")
    tracer.write_message([1, 2, 3])
    tracer.write_message(bytearray(b"\x00"))
    if tracer.wait(timeout=1.0) and tracer.running:
        messages: list[list[int]] = tracer.get_messages()
    with selectors.DefaultSelector() as watching:
        watching.register(tracer.fileno(), selectors.EVENT_READ)
        watching.select(0.5)

    async def answers() -> list[list[int]]:
        batch = await tracer_asyncio.get_messages(tracer, timeout=0.5)
        async for more in tracer_asyncio.batches(tracer):
            batch += more
        async for source, more in tracer_asyncio.batches_from([tracer], interval=0.01):
            assert source is tracer
        return batch

    asyncio.run(answers())
    tracer.stop()
