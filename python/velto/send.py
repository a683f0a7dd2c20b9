"""`velto run --send-to ID`: the lines of standard input, sent to one serial source's device
through VeltoRuntime.write() while the run goes on (a command that starts a sensor, a setting
typed at a prompt).

Each line goes out with its line feed (and a carriage return before it) replaced by the
source's own "eol", so a device that ends its lines with "\\r\\n" also gets its commands that way.
A line longer than MAX_LINE_BYTES without a line feed is sent in pieces of that size as they
come. The end of standard input ends the forwarding, not the run.

It takes part in the run as one of its outputs (velto.outputs describes the protocol): it starts
reading once the sources run, shows how many lines it sent on the status line and in the summary,
and stops when the run ends. Lines are read and sent on a thread of its own ("velto-send"), since
a write waits while the port is full; the drain goes on meanwhile.
"""

from __future__ import annotations

import os
import select
import threading
from typing import IO, Any

import _velto_core
from velto.outputs import OutputContext, RunStats

# The longest line kept whole; far above any command a device takes.
MAX_LINE_BYTES = 64 * 1024
# How often the reading thread looks at its stop flag while standard input is silent.
POLL_MS = 100


def serial_source(document: Any, source_id: str) -> dict[str, Any] | None:
    """The serial source entry of a checked configuration with this id, if any."""
    for entry in document.get("sources", []):
        if entry.get("id", "unknown") == source_id and entry.get("protocol") == "serial":
            found: dict[str, Any] = entry
            return found
    return None


class LineForwarder:
    """Sends each line read from descriptor `fd` to the serial source `source_id`, ended with
    `eol` (bytes)."""

    name = "send"
    grace_s = 0.0

    def __init__(self, source_id: str, eol: bytes, fd: int, err: IO[str]) -> None:
        self.source_id = source_id
        self.eol = eol
        self.fd = fd
        self.err = err
        self.lines_sent = 0
        self.bytes_sent = 0
        self.lines_failed = 0
        self._runtime: _velto_core.VeltoRuntime | None = None
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._last_reason = ""
        self._input_ended = ""

    # -- the output protocol --

    def attach(self, context: OutputContext) -> None:
        self._runtime = context.runtime

    def on_stats(self, stats: RunStats) -> None:
        # The first statistics come from the drain loop, once the sources run: a line read
        # before that would find no source to take it.
        if self._thread is None and not self._stop.is_set() and self._runtime is not None:
            self._thread = threading.Thread(target=self._forward, name="velto-send", daemon=True)
            self._thread.start()

    def status(self) -> str:
        failed = f", {self.lines_failed} not sent" if self.lines_failed else ""
        return f"sent {self.lines_sent}{failed}"

    def messages_written(self) -> int | None:
        return None

    def finish(self, grace_s: float) -> None:
        self.close()

    def summary(self) -> list[str]:
        line = (f"  sent to {self.source_id}: {self.lines_sent} lines, {self.bytes_sent} bytes")
        if self.lines_failed:
            line += f", {self.lines_failed} not sent ({self._last_reason})"
        if self._input_ended:
            line += f"; {self._input_ended}"
        return [line]

    def close(self) -> None:
        self._stop.set()
        if self._thread is not None:
            # A write in progress returns within the core's own limit (2 s without progress).
            self._thread.join(timeout=5)

    # -- the reading thread --

    def _send(self, data: bytes) -> None:
        assert self._runtime is not None
        try:
            self.bytes_sent += self._runtime.write(self.source_id, data)
            self.lines_sent += 1
        except (ValueError, RuntimeError) as exc:
            self.lines_failed += 1
            reason = str(exc)
            # Said once per reason, not once per line: a device that is away would otherwise
            # turn a piped file into as many warnings as it has lines.
            if reason != self._last_reason and not self._stop.is_set():
                self.err.write(f"velto: warning: --send-to {self.source_id}: not sent: {reason}\n")
                self.err.flush()
            self._last_reason = reason

    def _forward(self) -> None:
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        pending = b""
        while not self._stop.is_set():
            if not poller.poll(POLL_MS):
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            except OSError as exc:  # a terminal that hung up: EIO
                self._input_ended = f"standard input failed: {exc.strerror}"
                break
            if not chunk:
                self._input_ended = "standard input ended"
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self._send(line.removesuffix(b"\r") + self.eol)
            while len(pending) >= MAX_LINE_BYTES:
                self._send(pending[:MAX_LINE_BYTES])
                pending = pending[MAX_LINE_BYTES:]
        if pending and not self._stop.is_set():
            # The last line, without its line feed: sent as a line all the same.
            self._send(pending.removesuffix(b"\r") + self.eol)
