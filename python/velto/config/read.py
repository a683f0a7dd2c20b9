"""Reading a configuration text from a file or standard input: bounded, as UTF-8, with one line
for whatever stands in the way."""

from __future__ import annotations

import json
import os
import select
import stat
import sys

# Far above any real configuration; reading stops there, so that /dev/zero or an endless pipe
# given by mistake is refused instead of filling memory.
MAX_CONFIG_BYTES = 16 * 1024 * 1024


class ConfigError(Exception):
    """A configuration that cannot be run; each of `lines` is one line for the user."""

    def __init__(self, *lines: str) -> None:
        super().__init__("\n".join(lines))
        self.lines: tuple[str, ...] = lines


def _read_bounded(fd: int, limit: int) -> bytes:
    """Up to `limit` bytes of `fd`, to its end.

    Waits for data in short polls rather than in one blocking read: Ctrl-C is handled between
    bytecodes, and a SIGINT that lands just before a blocking read of a silent pipe or FIFO would
    otherwise wait for that read to return, which may be never."""
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    chunks: list[bytes] = []
    size = 0
    while size < limit:
        if not poller.poll(100):
            continue
        chunk = os.read(fd, min(1 << 20, limit - size))
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)


def _device_kind(device: int) -> str:
    """"a terminal" for a character device whose driver is a terminal's (tty, pts, ttyUSB,
    ttyACM, ...), else "a character device"."""
    try:
        with open("/proc/devices", encoding="ascii", errors="replace") as f:
            lines = f.read().split("Block devices:")[0].splitlines()
    except OSError:
        lines = []
    major = str(os.major(device))
    for line in lines:
        number, _, driver = line.strip().partition(" ")
        if number == major and ("tty" in driver or "pts" in driver):
            return "a terminal"
    return "a character device"


def _refuse_device(source: str, shown: str) -> None:
    """A terminal or other character device named as the configuration: a serial port given
    where a configuration file goes. Reading it would wait for whatever the device sends, and
    opening a serial port can already reset the board behind it, so it is refused before it is
    opened. Pipes and FIFOs are read (`velto run <(...)`): their text ends when the writer
    closes, and Ctrl-C ends the wait."""
    try:
        info = os.stat(source)
    except OSError:
        return  # opening it says why
    if not stat.S_ISCHR(info.st_mode):
        return
    kind = _device_kind(info.st_rdev)
    hint = ""
    if kind == "a terminal":
        port = json.dumps(source, ensure_ascii=False)
        hint = (f'; name it as a source\'s "port" in a configuration, e.g. {{"sources": '
                f'[{{"id": "sensor", "protocol": "serial", "options": {{"port": {port}}}}}]}}')
    raise ConfigError(f"{shown} is {kind}, not a configuration file{hint}")


def read_text(source: str) -> tuple[str, str]:
    """The configuration text from a file, or standard input for "-", and the name to show."""
    # A file name with a line feed or an undecodable byte is shown escaped, on one line.
    shown = source if source.isprintable() else json.dumps(source)
    try:
        if source == "-":
            # Bytes, so that a text that is not UTF-8 is refused whatever the locale.
            if sys.stdin is None:  # descriptor 0 was closed when the process started
                raise ConfigError("cannot read configuration from standard input: it is closed")
            data = _read_bounded(sys.stdin.buffer.fileno(), MAX_CONFIG_BYTES + 1)
            where = "<stdin>"
        else:
            _refuse_device(source, shown)
            with open(source, "rb", buffering=0) as f:
                data = _read_bounded(f.fileno(), MAX_CONFIG_BYTES + 1)
            where = shown
    except OSError as exc:
        raise ConfigError(f"cannot read configuration {shown}: {exc.strerror}") from None
    if len(data) > MAX_CONFIG_BYTES:
        raise ConfigError(f"configuration {shown} is larger than {MAX_CONFIG_BYTES >> 20} MiB")
    try:
        return data.decode("utf-8"), where
    except UnicodeDecodeError as exc:
        raise ConfigError(f"configuration {shown} is not UTF-8 text: {exc.reason}") from None
