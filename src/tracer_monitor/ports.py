"""The serial devices of this machine, as Linux's sysfs tells of them, for tracer-monitor --list."""

import glob
import os
from typing import TypedDict


class PortInfo(TypedDict):
    """A serial device as --list shows it."""

    device: str
    by_id: str | None  # its stable name under /dev/serial/by-id, which survives replugging
    description: str
    vid: str | None  # USB vendor and product id, four hex digits each
    pid: str | None
    serial_number: str | None


def read(*path: str) -> str | None:
    """The first line of a sysfs attribute, or None where there is none."""
    try:
        with open(os.path.join(*path), encoding="utf-8", errors="replace") as f:
            return f.readline().strip()
    except OSError:
        return None


def subsystem(path: str) -> str | None:
    link = os.path.join(path, "subsystem")
    return os.path.basename(os.path.realpath(link)) if os.path.islink(link) else None


def hex_id(text: str | None) -> str | None:
    try:
        return None if text is None else f"{int(text, 16):04x}"
    except ValueError:
        return None


def without_hardware(tty: str, device: str) -> bool:
    """A platform 8250 port that the kernel reserves whether or not a UART is there: its serial
    core port (since Linux 6.5 the tty's device, a serial-base port under the platform device)
    has no UART found (type 0)."""
    hardware = device
    while subsystem(hardware) == "serial-base":
        hardware = os.path.dirname(hardware)
    return subsystem(hardware) == "platform" and read(tty, "type") == "0"


def port(tty: str, node: str, by_id: str | None) -> PortInfo | None:
    """The device that the tty `tty` (its folder under /sys/class/tty) is, or None where it is no
    serial device: a virtual console, a pty or a port without hardware have no device or none there."""
    name = os.path.basename(tty)
    if not os.path.exists(os.path.join(tty, "device")) or not os.path.exists(node):
        return None
    device = os.path.realpath(os.path.join(tty, "device"))
    kind = subsystem(device)
    if kind in ("usb-serial", "usb"):
        # A USB serial driver's port sits below the interface; cdc_acm's tty hangs on the interface.
        interface = os.path.dirname(device) if kind == "usb-serial" else device
        usb = os.path.dirname(interface)
        product, label = read(usb, "product"), read(interface, "interface")
        driver = os.path.join(device, "driver")
        description = (f"{product} - {label}" if product is not None and label is not None else
                       product or label or
                       (os.path.basename(os.path.realpath(driver)) if os.path.islink(driver) else "n/a"))
        return PortInfo(device=node, by_id=by_id, description=description, vid=hex_id(read(usb, "idVendor")),
                        pid=hex_id(read(usb, "idProduct")), serial_number=read(usb, "serial"))
    if without_hardware(tty, device):
        return None
    return PortInfo(device=node, by_id=by_id, description=name if kind in ("pnp", "amba") else "n/a",
                    vid=None, pid=None, serial_number=None)


def list_ports(sysfs: str = "/sys", dev: str = "/dev") -> list[PortInfo]:
    """The serial devices of this machine (its sysfs mounted at `sysfs`, their nodes under `dev`),
    in device order, each with its stable name where there is one."""
    by_id = {os.path.realpath(link): link for link in sorted(glob.glob(os.path.join(dev, "serial", "by-id", "*")))}
    classes = os.path.join(sysfs, "class", "tty")
    names = os.listdir(classes) if os.path.isdir(classes) else []
    found = [port(os.path.join(classes, name), node, by_id.get(os.path.realpath(node)))
             for name in names for node in [os.path.join(dev, name)]]
    return sorted((info for info in found if info is not None), key=lambda info: info["device"])


def port_line(port: PortInfo) -> str:
    """Device, stable name, USB id and serial number (or -), then the description."""
    usb = f"{port['vid']}:{port['pid']}" if port["vid"] is not None else None
    return "  ".join(field or "-" for field in
                     (port["device"], port["by_id"], usb, port["serial_number"], port["description"]))
