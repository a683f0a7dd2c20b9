"""Test helpers for the live view: a `velto` process with --view whose standard error is read on
a thread (for the page's address and the summary), a reader of its standard output, a paced line
writer into a pseudo-terminal, and a raw client of the live stream."""

from __future__ import annotations

import os
import re
import socket
import subprocess
import threading
import time
from collections.abc import Callable
from pathlib import Path

from pty_sensor import velto_command
from runtime_support import SerialPty

URL = re.compile(r"velto: live view at (http://\S+)")


class VeltoProcess:
    """`velto ARGS` in `cwd`; standard output is counted in lines (or discarded), standard error
    kept."""

    def __init__(self, cwd: Path, *args: str, env: dict[str, str] | None = None,
                 preexec_fn: Callable[[], None] | None = None) -> None:
        self.proc = subprocess.Popen(velto_command(*args), cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     preexec_fn=preexec_fn)
        self.stderr: list[str] = []
        self.lines = 0
        self._err = threading.Thread(target=self._read_err, daemon=True)
        self._out = threading.Thread(target=self._read_out, daemon=True)
        self._err.start()
        self._out.start()

    def _read_err(self) -> None:
        assert self.proc.stderr is not None
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode(errors="replace"))

    def _read_out(self) -> None:
        assert self.proc.stdout is not None
        fd = self.proc.stdout.fileno()
        while chunk := os.read(fd, 1 << 20):
            self.lines += chunk.count(b"\n")

    def url(self, timeout: float = 60) -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in list(self.stderr):
                if match := URL.search(line):
                    return match.group(1)
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("no live view address on standard error:\n" + self.err_text())

    def err_text(self) -> str:
        return "".join(self.stderr)

    def wait(self, timeout: float = 60) -> int:
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise AssertionError(f"velto did not exit within {timeout} s:\n{self.err_text()}")
        self._err.join(10)
        self._out.join(10)
        return code

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait(20)


def host_port(url: str) -> tuple[str, int]:
    authority = url.split("/")[2]
    host, _, port = authority.rpartition(":")
    return host, int(port)


class PacedPty(SerialPty):
    """A pseudo-terminal the driver reads; pace() writes `count` lines at `rate` lines a second
    from a thread, in blocks every millisecond (blocking writes: nothing is lost on the way)."""

    def __init__(self, width: int = 60) -> None:
        super().__init__()
        self.width = width
        self.written = 0
        self.elapsed = 0.0

    def line(self, i: int) -> bytes:
        head = '{"seq":%d,"temp_c":21.5,"hum":40.25,"pad":"' % i
        return (head + "x" * max(0, self.width - 3 - len(head)) + '"}\n').encode()

    def pace(self, count: int, rate: float) -> threading.Thread:
        block = [self.line(i) for i in range(count)]

        def run() -> None:
            start = time.perf_counter()
            while self.written < count:
                due = min(count, int((time.perf_counter() - start) * rate) + 1)
                if due <= self.written:
                    time.sleep(0.0005)
                    continue
                data = memoryview(b"".join(block[self.written:due]))
                while data:
                    data = data[os.write(self.master, data):]
                self.written = due
            self.elapsed = time.perf_counter() - start

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread


def stalled_stream_client(host: str, port: int, query: str = "") -> socket.socket:
    """Connects to the live stream with a small receive window, asks for it, and never reads."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((host, port))
    sock.sendall(f"GET /events{query} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    return sock
