"""Serial devices present on this Linux machine, found through sysfs, with their stable
/dev/serial/by-id names when udev made them."""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

# USB adapters, USB CDC-ACM devices and the usual on-board UART drivers (PC 8250/16550, ARM PL011,
# NVIDIA Tegra, i.MX, Samsung).
_PREFIXES = ("ttyUSB", "ttyACM", "ttyXRUSB", "ttyS", "ttyAMA", "ttyTHS", "ttymxc", "ttySAC")
_USB_PREFIXES = ("ttyUSB", "ttyACM", "ttyXRUSB")


@dataclass(frozen=True, slots=True)
class Port:
    device: str
    kind: str
    description: str
    by_id: tuple[str, ...]


def _read(path: Path) -> str:
    try:
        return path.read_text(encoding="utf-8", errors="replace").strip()
    except OSError:
        return ""


def _usb_description(device_dir: Path) -> str:
    # The tty's device is a USB interface; the product strings live on its parent USB device.
    for parent in [device_dir, *device_dir.parents][:4]:
        product = _read(parent / "product")
        if product:
            parts = [_read(parent / "manufacturer"), product]
            serial = _read(parent / "serial")
            if serial:
                parts.append(f"serial {serial}")
            ids = f"{_read(parent / 'idVendor')}:{_read(parent / 'idProduct')}"
            if ids != ":":
                parts.append(f"[{ids}]")
            return " ".join(p for p in parts if p)
    return ""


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


def list_ports(dev_root: str = "/dev", sys_root: str = "/sys/class/tty") -> list[Port]:
    """Every serial device node that has hardware behind it, sorted by name."""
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
        device_dir = entry / "device"
        if not device_dir.exists() or not (dev / name).exists():
            continue  # virtual terminals and ports without a device behind them
        if name.startswith("ttyS") and _read(entry / "type") == "0":
            continue  # an 8250 slot the kernel reserved but found no UART for
        usb = name.startswith(_USB_PREFIXES)
        if usb:
            description = _usb_description(device_dir.resolve())
        else:
            description = "on-board UART"
        ports.append(
            Port(
                device=str(dev / name),
                kind="usb" if usb else "uart",
                description=description,
                by_id=tuple(links.get(name, [])),
            )
        )
    return ports
