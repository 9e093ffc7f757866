"""TracerDriver: binds a place's serial port, local (a `SerialPort`: RawSerialPort, USBSerialPort)
or served over the network (a `NetworkSerialPort`, RFC 2217 or raw TCP, as an exporter's ser2net
serves it), and holds a started tracer on it while active. In a pytest session with the tracer
plugin, the port's trace is recorded from the driver's activation on, and a failed test's part
of it is in its report, as for the plugin's own ports."""

import os
from typing import TYPE_CHECKING, Any

import attr
from labgrid.driver.common import Driver  # type: ignore[import-untyped]
from labgrid.driver.exception import ExecutionError  # type: ignore[import-untyped]
from labgrid.factory import target_factory  # type: ignore[import-untyped]
from labgrid.resource import NetworkSerialPort, SerialPort  # type: ignore[import-untyped]
from labgrid.util.proxy import proxymanager  # type: ignore[import-untyped]

from tracer_pytest._monitor import WatchError
from tracer_pytest.plugin import start_tracer
from tracer_pytest.settings import Settings
from tracer_pytest.recorder import PortTrace, current

if TYPE_CHECKING:
    from Tracer import Tracer

_optional_bool = attr.validators.optional(attr.validators.instance_of(bool))


def port_url(port: Any) -> str:
    """What the tracer opens for a bound resource: a local port's path, a network port's URL
    (through labgrid's proxy, where the place needs one)."""
    if isinstance(port, SerialPort):
        return str(port.port)
    if isinstance(port, NetworkSerialPort):
        if port.protocol not in ("rfc2217", "raw"):
            raise ExecutionError(f"TracerDriver: no such protocol: {port.protocol}")
        host, number = proxymanager.get_host_and_port(port)
        scheme = "rfc2217" if port.protocol == "rfc2217" else "socket"
        return f"{scheme}://{host}:{number}"
    raise ExecutionError(f"TracerDriver: cannot trace a {type(port).__name__}")


@target_factory.reg_driver
@attr.s(eq=False)
class TracerDriver(Driver):  # type: ignore[misc]
    """Holds a started tracer (`tracer`) on the bound port while active.

    Args:
        baud (int): the rate (default: the resource's speed)
        dtr, rts (bool): the lines from every open on (default: as the driver has them)
    """

    bindings = {"port": {"SerialPort", "NetworkSerialPort"}}

    baud: int | None = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(int)))
    dtr: bool | None = attr.ib(default=None, validator=_optional_bool)
    rts: bool | None = attr.ib(default=None, validator=_optional_bool)

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self._tracer: "Tracer | None" = None
        self._trace: PortTrace | None = None
        self.url = ""

    @property
    def tracer(self) -> "Tracer":
        """The started tracer (the driver activates on first use, as labgrid's get_driver() does)."""
        if self._tracer is None:
            raise ExecutionError("TracerDriver is not active")
        return self._tracer

    def on_activate(self) -> None:
        self.url = port_url(self.port)
        baud = self.baud if self.baud is not None else int(self.port.speed)
        settings = Settings([], baud, self.dtr, self.rts, None, "failed", False)
        tracer, opened, error = start_tracer(self.url, settings)
        if tracer is None:
            raise ExecutionError(error)
        self._tracer = tracer
        recorder = current()
        if recorder is not None:
            name = self.target.name if self.name is None else f"{self.target.name} {self.name}"
            try:
                self._trace = recorder.attach(name, self.url, opened, holder=os.getpid())
            except WatchError as failure:  # the tracer runs all the same, unrecorded
                self.logger.warning("TracerDriver: %s is not recorded: %s", self.url, failure)

    def on_deactivate(self) -> None:
        if self._tracer is not None:
            self._tracer.stop()
            self._tracer = None
            recorder = current()
            if recorder is not None and self._trace is not None:
                recorder.stopped(self._trace)
            self._trace = None

    @Driver.check_active  # type: ignore[untyped-decorator]
    def write_message(self, message: bytes) -> None:
        self.tracer.write_message(message)

    @Driver.check_active  # type: ignore[untyped-decorator]
    def get_messages(self) -> list[bytes]:
        return [bytes(message) for message in self.tracer.get_messages()]
