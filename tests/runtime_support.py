"""Helpers for the runtime tests: pseudo-terminals that play serial devices, the log read back
from the process's standard output, bounded waits, and a reader of the shared-memory region that
runs in a second Python process."""

import json
import os
import re
import select
import subprocess
import sys
import tempfile
import threading
import time
import tty
from pathlib import Path

import _velto_core

READER = Path(__file__).with_name("shm_reader.py")
RING_CAPACITY = 16383
WAIT_S = 10.0

_ANSI = re.compile(r"\x1b\[[0-9;]*m")
_LINE = re.compile(r"^\[[^\]]*\] \[(\w+)\] (.*)$")


def wait_until(predicate, timeout: float = WAIT_S, what: str = "condition"):
    """Polls `predicate` every few milliseconds; returns its first truthy value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.005)


class SerialPty:
    """A pseudo-terminal pair: the driver opens the slave by its path, the test writes the
    master. The slave stays open here in raw mode, so bytes written before the driver has set its
    own mode are neither echoed nor translated."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.port = os.ttyname(self.slave)
        self.bytes_written = 0

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            n = os.write(self.master, view)
            view = view[n:]
        self.bytes_written += len(data)

    def write_lines(self, lines) -> None:
        self.write(b"".join(line.encode() + b"\n" for line in lines))

    def write_in_background(self, lines) -> threading.Thread:
        """Writes from a thread: a burst larger than the terminal's buffer blocks until read."""
        thread = threading.Thread(target=self.write_lines, args=(list(lines),), daemon=True)
        thread.start()
        return thread

    def close(self) -> None:
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def read_device(pty: SerialPty, count: int, timeout: float = 5.0) -> bytes:
    """What the device side received, waiting until `count` bytes came or the time is up."""
    got = b""
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        ready, _, _ = select.select([pty.master], [], [], 0.05)
        if ready:
            got += os.read(pty.master, 65536)
    return got


def serial_config(*sources, region: str) -> str:
    """A configuration text with one serial source per (id, SerialPty) pair, mirroring into the
    shared-memory region `region`."""
    return json.dumps(
        {"shared_memory": region,
         "sources": [{"id": sid, "protocol": "serial", "options": {"port": pty.port}}
                     for sid, pty in sources]})


def record_line(source: str, seq: int) -> str:
    return json.dumps({"seq": seq, "src": source})


def compact(text: str) -> bytes:
    """The driver's payload for a JSON line: compact, keys in byte order."""
    return json.dumps(json.loads(text), separators=(",", ":"), sort_keys=True).encode()


class Log:
    """The process's standard output (descriptor 1, where the runtime's log goes), redirected to
    a temporary file inside a `with` block and parsed into (level, text) lines. The file is only
    read at offsets, never truncated, so no line a worker thread writes is lost between two reads
    (capfd truncates after each read, racing with them). Used inside the test body: pytest points
    descriptor 1 back at its own capture when the test call begins, after fixtures ran."""

    def __init__(self):
        self._file = tempfile.TemporaryFile()
        self._saved = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        self._seen = b""

    def close(self) -> None:
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._file.close()

    def __enter__(self) -> "Log":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _read(self) -> str:
        while chunk := os.pread(self._file.fileno(), 65536, len(self._seen)):
            self._seen += chunk
        return self._seen.decode(errors="replace")

    def mark(self) -> int:
        """Index of the next line to come, for lines() and wait_for()."""
        return len(self.lines())

    def lines(self, since: int = 0) -> list[tuple[str, str]]:
        parsed = []
        for raw in _ANSI.sub("", self._read()).splitlines():
            match = _LINE.match(raw)
            if match:
                parsed.append((match.group(1), match.group(2)))
        return parsed[since:]

    def wait_for(self, level: str, text: str, since: int = 0, count: int = 1):
        try:
            wait_until(lambda: self.lines(since).count((level, text)) >= count,
                       what=f"[{level}] {text!r} x{count}")
        except AssertionError as e:
            raise AssertionError(f"{e}; log since {since}: {self.lines(since)}") from None


def stats(runtime: _velto_core.VeltoRuntime) -> dict:
    return json.loads(runtime.get_stats())


def wait_queued(runtime: _velto_core.VeltoRuntime, n: int) -> dict:
    """Waits until the ring holds `n` messages and returns the report that showed it."""
    return wait_until(lambda: (s := stats(runtime))["buffer_size"] >= n and s, what=f"{n} queued")


def wait_opened(log: Log, *ptys: SerialPty, since: int = 0) -> None:
    for pty in ptys:
        log.wait_for("info", f"Opened serial port {pty.port} @ 115200 baud", since)


def region_path(name: str) -> Path:
    return Path("/dev/shm", name)


def read_region(name: str, slots: int = 0) -> dict:
    """Decodes the region `name` in a second Python process: count, mode, size, whether every
    byte is zero, the trailer (pid, sequence) and the first `slots` record slots."""
    done = subprocess.run([sys.executable, str(READER), str(region_path(name)), str(slots)],
                          capture_output=True, text=True, timeout=WAIT_S, check=True)
    return json.loads(done.stdout)


def as_record(msg: _velto_core.SensorMessage) -> dict:
    """A drained message in the reader's record form."""
    return {"source_id": msg.source_id, "protocol": msg.protocol, "timestamp": msg.timestamp,
            "payload": msg.payload.hex(), "payload_size": msg.payload_size}
