"""`velto ports`: serial devices found through a miniature sysfs and /dev, with what their USB
descriptors say, as a table and as JSON."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

from pty_sensor import velto_command
from velto.ports import list_ports, ports_json, ports_table


def usb_device(root: Path, name: str, **attributes: str) -> Path:
    device = root / "devices" / "usb1" / name
    device.mkdir(parents=True)
    for key, value in attributes.items():
        (device / key).write_text(value + "\n")
    return device


def tty(sys_tty: Path, dev: Path, name: str, device: Path | None) -> None:
    entry = sys_tty / name
    entry.mkdir(parents=True)
    if device is not None:
        device.mkdir(parents=True, exist_ok=True)
        (entry / "device").symlink_to(device)
    dev.mkdir(exist_ok=True)
    (dev / name).touch()


@pytest.fixture
def tree(tmp_path: Path) -> tuple[Path, Path]:
    """An FTDI adapter (ttyUSB0: the tty's device is the usb-serial port, under the interface,
    under the USB device), a CDC-ACM board (ttyACM0: the tty's device is the interface), a USB
    tty whose device has no descriptors, and an on-board UART."""
    dev, sys_tty = tmp_path / "dev", tmp_path / "sys" / "class" / "tty"
    ftdi = usb_device(tmp_path, "1-1", idVendor="0403", idProduct="6001", manufacturer="FTDI",
                      product="FT232R USB UART", serial="A1B2C3")
    tty(sys_tty, dev, "ttyUSB0", ftdi / "1-1:1.0" / "ttyUSB0")
    pico = usb_device(tmp_path, "1-2", idVendor="2e8a", idProduct="000a",
                      manufacturer="Raspberry Pi", product="Pico", serial="E66118604B")
    tty(sys_tty, dev, "ttyACM0", pico / "1-2:1.0")
    tty(sys_tty, dev, "ttyUSB1", tmp_path / "devices" / "platform" / "bare")
    tty(sys_tty, dev, "ttyS0", tmp_path / "devices" / "pnp" / "00:01")
    (sys_tty / "ttyS0" / "type").write_text("4\n")
    (dev / "serial" / "by-id").mkdir(parents=True)
    link = dev / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"
    link.symlink_to("../../ttyUSB0")
    return dev, sys_tty


def test_usb_descriptors_are_read_from_the_usb_device(tree: tuple[Path, Path]) -> None:
    dev, sys_tty = tree
    ports = {Path(p.device).name: p for p in list_ports(str(dev), str(sys_tty))}
    assert sorted(ports) == ["ttyACM0", "ttyS0", "ttyUSB0", "ttyUSB1"]
    ftdi, pico = ports["ttyUSB0"], ports["ttyACM0"]
    assert (ftdi.vid, ftdi.pid, ftdi.usb_id) == ("0403", "6001", "0403:6001")
    assert (ftdi.serial_number, ftdi.manufacturer, ftdi.product) == ("A1B2C3", "FTDI",
                                                                     "FT232R USB UART")
    assert ftdi.description == "FTDI FT232R USB UART serial A1B2C3 [0403:6001]"
    assert ftdi.by_id == (str(dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"),)
    assert (pico.usb_id, pico.serial_number, pico.product) == ("2e8a:000a", "E66118604B", "Pico")
    bare = ports["ttyUSB1"]
    assert (bare.kind, bare.usb_id, bare.serial_number, bare.description) == ("usb", "", "", "")
    uart = ports["ttyS0"]
    assert (uart.kind, uart.usb_id, uart.description) == ("uart", "", "on-board UART")


def test_json_holds_every_field(tree: tuple[Path, Path]) -> None:
    dev, sys_tty = tree
    rows = json.loads(ports_json(list_ports(str(dev), str(sys_tty))))
    assert [row["device"] for row in rows] == [str(dev / n) for n in
                                               ("ttyACM0", "ttyS0", "ttyUSB0", "ttyUSB1")]
    ftdi = rows[2]
    assert ftdi == {
        "device": str(dev / "ttyUSB0"), "kind": "usb",
        "description": "FTDI FT232R USB UART serial A1B2C3 [0403:6001]",
        "by_id": [str(dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0")],
        "vid": "0403", "pid": "6001", "usb_id": "0403:6001", "serial_number": "A1B2C3",
        "manufacturer": "FTDI", "product": "FT232R USB UART",
    }


def test_table_has_a_column_per_field_and_the_by_id_links(tree: tuple[Path, Path]) -> None:
    dev, sys_tty = tree
    lines = ports_table(list_ports(str(dev), str(sys_tty)))
    assert lines[0].split() == ["DEVICE", "KIND", "USB", "ID", "SERIAL", "DESCRIPTION"]
    ftdi = next(i for i, line in enumerate(lines) if line.startswith(str(dev / "ttyUSB0")))
    assert lines[ftdi].split()[1:5] == ["usb", "0403:6001", "A1B2C3", "FTDI"]
    assert lines[ftdi].endswith("FTDI FT232R USB UART")
    assert lines[ftdi + 1] == "  " + str(dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0")
    # The columns line up: each column starts at the header's position.
    column = lines[0].index("SERIAL")
    assert lines[ftdi][column:].startswith("A1B2C3")


@pytest.mark.parametrize(
    ("written", "shown"),
    [
        ("Evil\nSecond line", "Evil\ufffdSecond line"),
        ("\x1b[31mRed", "\ufffd[31mRed"),
        ("x" * 10000, "x" * 256),
        (b"\xff\xfeBytes", "\ufffd\ufffdBytes"),
    ],
    ids=["line-feed", "escape", "huge", "not-utf8"],
)
def test_a_hostile_descriptor_string_stays_one_bounded_printable_line(
        tmp_path: Path, written: str | bytes, shown: str) -> None:
    dev, sys_tty = tmp_path / "dev", tmp_path / "sys"
    device = usb_device(tmp_path, "1-1", idVendor="0403", idProduct="6001")
    (device / "product").write_bytes(written if isinstance(written, bytes) else written.encode())
    tty(sys_tty, dev, "ttyUSB0", device / "1-1:1.0")
    (port,) = list_ports(str(dev), str(sys_tty))
    assert port.product == shown
    assert all("\n" not in line for line in ports_table([port]))


def test_ports_json_on_this_machine_is_a_json_array(tmp_path: Path) -> None:
    done = subprocess.run(velto_command("ports", "--json"), cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    rows = json.loads(done.stdout)
    assert isinstance(rows, list)
    for row in rows:
        assert os.path.isabs(row["device"]) and row["kind"] in ("usb", "uart")
