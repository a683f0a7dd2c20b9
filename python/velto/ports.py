"""Serial devices present on this Linux machine, found through sysfs, with what their USB
descriptors say (vendor and product ids, serial number, manufacturer, product) and their stable
/dev/serial/by-id names when udev made them."""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from dataclasses import asdict, dataclass
from pathlib import Path

# USB adapters, USB CDC-ACM devices and the usual on-board UART drivers (PC 8250/16550, ARM PL011,
# NVIDIA Tegra, i.MX, Samsung).
_PREFIXES = ("ttyUSB", "ttyACM", "ttyXRUSB", "ttyS", "ttyAMA", "ttyTHS", "ttymxc", "ttySAC")
_USB_PREFIXES = ("ttyUSB", "ttyACM", "ttyXRUSB")
# From the tty's device up to the USB device that carries the descriptors: the interface
# (ttyACM), or the usb-serial port and then the interface (ttyUSB), then the device.
_USB_LEVELS = 4
# A sysfs attribute is one short line; anything longer was not written by the kernel.
_MAX_ATTRIBUTE_BYTES = 256


@dataclass(frozen=True, slots=True)
class Port:
    device: str
    kind: str
    description: str
    by_id: tuple[str, ...]
    # From the USB device's descriptors; "" when the port is not USB or the descriptor is absent.
    vid: str = ""
    pid: str = ""
    serial_number: str = ""
    manufacturer: str = ""
    product: str = ""

    @property
    def usb_id(self) -> str:
        """vendor:product as lsusb shows it ("0403:6001"), or ""."""
        return f"{self.vid}:{self.pid}" if self.vid or self.pid else ""


def _read(path: Path) -> str:
    try:
        with path.open("rb") as f:
            data = f.read(_MAX_ATTRIBUTE_BYTES)
    except OSError:
        return ""
    # One line, printable: a descriptor string is the device's own text and may hold anything.
    text = data.decode("utf-8", errors="replace").strip()
    return "".join(c if c.isprintable() else "\ufffd" for c in text)


def _usb_device(device_dir: Path) -> Path | None:
    """The USB device above a tty's device: the first directory that has idVendor."""
    for parent in [device_dir, *device_dir.parents][:_USB_LEVELS]:
        if (parent / "idVendor").is_file():
            return parent
    return None


def _description(manufacturer: str, product: str, serial: str, usb_id: str) -> str:
    parts = [manufacturer, product]
    if serial:
        parts.append(f"serial {serial}")
    if usb_id:
        parts.append(f"[{usb_id}]")
    return " ".join(p for p in parts if p)


def _by_id_links(dev_root: Path) -> dict[str, list[str]]:
    links: dict[str, list[str]] = {}
    by_id = dev_root / "serial" / "by-id"
    try:
        entries = sorted(by_id.iterdir())
    except OSError:
        return links
    for entry in entries:
        try:
            target = os.path.basename(os.path.realpath(entry))
        except OSError:
            continue
        links.setdefault(target, []).append(str(entry))
    return links


def _port(name: str, entry: Path, dev: Path, by_id: tuple[str, ...]) -> Port:
    device = str(dev / name)
    if not name.startswith(_USB_PREFIXES):
        return Port(device=device, kind="uart", description="on-board UART", by_id=by_id)
    usb = _usb_device((entry / "device").resolve())
    if usb is None:
        return Port(device=device, kind="usb", description="", by_id=by_id)
    vid, pid = _read(usb / "idVendor"), _read(usb / "idProduct")
    manufacturer, product = _read(usb / "manufacturer"), _read(usb / "product")
    serial = _read(usb / "serial")
    usb_id = f"{vid}:{pid}" if vid or pid else ""
    return Port(device=device, kind="usb",
                description=_description(manufacturer, product, serial, usb_id), by_id=by_id,
                vid=vid, pid=pid, serial_number=serial, manufacturer=manufacturer,
                product=product)


def list_ports(dev_root: str = "/dev", sys_root: str = "/sys/class/tty") -> list[Port]:
    """Every serial device node that has hardware behind it, sorted by name.

    `dev_root` and `sys_root` stand for /dev and /sys/class/tty (a test's miniature tree)."""
    dev, sys_tty = Path(dev_root), Path(sys_root)
    links = _by_id_links(dev)
    ports = []
    try:
        names = sorted(os.listdir(sys_tty))
    except OSError:
        return []
    for name in names:
        if not name.startswith(_PREFIXES):
            continue
        entry = sys_tty / name
        if not (entry / "device").exists() or not (dev / name).exists():
            continue  # virtual terminals and ports without a device behind them
        if name.startswith("ttyS") and _read(entry / "type") == "0":
            continue  # an 8250 slot the kernel reserved but found no UART for
        ports.append(_port(name, entry, dev, tuple(links.get(name, []))))
    return ports


def ports_json(ports: Sequence[Port]) -> str:
    """The ports as a JSON array of objects, one line (`velto ports --json`)."""
    rows = []
    for port in ports:
        row = asdict(port)
        row["by_id"] = list(port.by_id)
        row["usb_id"] = port.usb_id
        rows.append(row)
    return json.dumps(rows, ensure_ascii=False)


def ports_table(ports: Sequence[Port]) -> list[str]:
    """The ports as aligned text lines under a header, each followed by its by-id links."""
    header = ("DEVICE", "KIND", "USB ID", "SERIAL", "DESCRIPTION")
    rows = [header] + [(p.device, p.kind, p.usb_id, p.serial_number,
                        _description(p.manufacturer, p.product, "", "") or p.description)
                       for p in ports]
    widths = [max(len(row[i]) for row in rows) for i in range(len(header) - 1)]
    lines = []
    for port, row in zip([None, *ports], rows):
        cells = [cell.ljust(width) for cell, width in zip(row, widths)]
        lines.append("  ".join(cells + [row[-1]]).rstrip())
        if port is not None:
            lines.extend(f"  {link}" for link in port.by_id)
    return lines
