"""Test helpers: a pseudo-terminal standing in for a serial sensor, and bounded reads of a
subprocess's output."""

from __future__ import annotations

import json
import os
import selectors
import signal
import subprocess
import sys
import threading
import time
import tty
from collections.abc import Callable
from pathlib import Path
from typing import Any


class PtySensor:
    """Writes make_line(seq) into the master side every period until closed; the driver opens
    `port`, the slave side."""

    def __init__(self, make_line: Callable[[int], str], period: float = 0.02) -> None:
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.port = os.ttyname(self.slave)
        self.make_line = make_line
        self.period = period
        self.sent: list[str] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        seq = 0
        while not self._stop.wait(self.period):
            line = self.make_line(seq)
            try:
                os.write(self.master, line.encode() + b"\n")
            except OSError:
                return
            self.sent.append(line)
            seq += 1

    def __enter__(self) -> PtySensor:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        os.close(self.master)
        os.close(self.slave)


def velto_command(*args: str) -> list[str]:
    return [sys.executable, "-m", "velto", *args]


def default_sigint() -> None:
    """For preexec_fn: a job started in the background inherits SIGINT ignored, and Python then
    never raises KeyboardInterrupt; a child the tests interrupt needs the default disposition."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start_velto(tmp_path: Path, *args: str, stdin: Any = subprocess.DEVNULL) -> subprocess.Popen[bytes]:
    # Run outside the source tree so the installed package is the one imported.
    return subprocess.Popen(velto_command(*args), cwd=tmp_path, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=default_sigint)


def read_json_lines(proc: subprocess.Popen[bytes], count: int, timeout: float) -> list[dict[str, Any]]:
    """Reads whole lines from proc's stdout until `count` have arrived or the time is up."""
    assert proc.stdout is not None
    fd = proc.stdout.fileno()
    deadline = time.monotonic() + timeout
    buffer = b""
    lines: list[dict[str, Any]] = []
    with selectors.DefaultSelector() as sel:
        sel.register(fd, selectors.EVENT_READ)
        while len(lines) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            buffer += chunk
            *complete, buffer = buffer.split(b"\n")
            lines.extend(json.loads(line) for line in complete)
    return lines


def finish(proc: subprocess.Popen[bytes], timeout: float = 20) -> tuple[int, str, str]:
    """Waits for the exit (killing on timeout) and returns (status, stdout rest, stderr)."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate(timeout=10)
        raise AssertionError(f"velto did not exit within {timeout} s; stderr:\n{err.decode()}")
    return proc.returncode, out.decode(), err.decode()


def serial_config(path: Path, sources: list[dict[str, Any]], *, region: str) -> Path:
    """A configuration file with these sources, mirroring into the shared-memory region `region`."""
    path.write_text(json.dumps({"shared_memory": region, "sources": sources}))
    return path
