"""What `velto run` and `velto demo` show on the terminal: data on standard output, a live
status line and the closing summary on standard error.

Standard output carries data only. The core logs to the process's descriptor 1 from C++, so the
descriptor is pointed at standard error before the runtime exists and the data goes to a
duplicate of the original standard output.
"""

from __future__ import annotations

import os
import sys
import time
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import IO, Any

from _velto_core import RING_MAX_QUEUED


@contextmanager
def data_stdout(output: str | None) -> Iterator[IO[str]]:
    """Yields the stream for data and moves descriptor 1 to standard error meanwhile."""
    sys.stdout.flush()
    saved = os.dup(1)
    os.dup2(2, 1)
    try:
        if output is None or output == "-":
            stream = os.fdopen(os.dup(saved), "w", encoding="utf-8")
        else:
            stream = open(output, "w", encoding="utf-8")
        try:
            yield stream
        finally:
            try:
                stream.close()
            except BrokenPipeError:
                pass  # the reader has gone; what is left in the buffer has nowhere to go
    finally:
        os.dup2(saved, 1)
        os.close(saved)


@dataclass
class Tally:
    """What this process drained, per source, and the runtime's last statistics snapshot."""

    written: dict[str, int] = field(default_factory=dict)
    # The records the data stream's destination took, when an output counts them; otherwise
    # "messages written" is what was drained.
    delivered: int | None = None
    last_drivers: list[dict[str, Any]] = field(default_factory=list)
    started: float = field(default_factory=time.monotonic)
    # When the run ended: the time "ran" counts up to.
    ended: float | None = None

    @property
    def total(self) -> int:
        if self.delivered is not None:
            return self.delivered
        return sum(self.written.values())


def _count(driver: dict[str, Any], key: str) -> int:
    value = driver.get(key, 0)
    return value if isinstance(value, int) else 0


class StatusLine:
    """One live line on a terminal's standard error: rate per source, errors, drops, lines kept
    as raw text and payloads cut (once there are any), ring fill."""

    def __init__(self, stream: IO[str], enabled: bool = True) -> None:
        self.stream = stream
        self.enabled = enabled and stream.isatty()
        self.prev_sent: dict[str, int] = {}
        self.prev_time = time.monotonic()
        self.shown = False

    def update(self, stats: dict[str, Any], extra: str = "") -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        elapsed = max(now - self.prev_time, 1e-9)
        parts = []
        errors = raw = cut = 0
        for driver in stats.get("drivers", []):
            key = str(driver.get("source_id"))
            sent = int(driver.get("messages_sent", 0))
            rate = (sent - self.prev_sent.get(key, 0)) / elapsed
            self.prev_sent[key] = sent
            errors += int(driver.get("errors", 0))
            raw += _count(driver, "raw_lines")
            cut += _count(driver, "payloads_cut")
            state = driver.get("state") or ("reading" if driver.get("running") else "ended")
            mark = "" if state == "reading" else f" ({state})"
            parts.append(f"{key} {rate:.0f}/s{mark}")
        self.prev_time = now
        fill = 100.0 * int(stats.get("buffer_size", 0)) / RING_MAX_QUEUED
        # Lines kept as {"raw": ...} and payloads cut at 512 bytes change the data without an
        # error: shown as soon as there is one, so the change does not go unseen.
        changed = (f" | raw {raw}" if raw else "") + (f" | cut {cut}" if cut else "")
        line = (
            f"{' | '.join(parts) or 'no drivers'} | errors {errors}{changed} | "
            f"drops {stats.get('total_dropped', 0)} | ring {fill:.1f}%"
        ) + (f" | {extra}" if extra else "")
        self.stream.write("\r\x1b[K" + line)
        self.stream.flush()
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


def write_summary(tally: Tally, final: dict[str, Any], reason: str, err: IO[str],
                  output_lines: Iterable[str] = ()) -> None:
    """The closing summary: the reason, a row per source, the ring, then `output_lines`, the
    outputs' own lines."""
    ended = tally.ended if tally.ended is not None else time.monotonic()
    elapsed = ended - tally.started
    err.write(f"velto: {reason}; ran {elapsed:.1f} s, {tally.total} messages written\n")
    # raw: lines that were not JSON, published as {"raw": line}; cut: payloads cut at 512 bytes
    # (shown base64-encoded, "payload_base64"). "-" for a driver that does not count them.
    rows = [("source", "protocol", "written", "sent", "errors", "raw", "cut", "running", "state",
             "details")]
    base = {"source_id", "protocol", "messages_sent", "errors", "running", "state", "raw_lines",
            "payloads_cut"}
    for driver in tally.last_drivers:
        sid = str(driver.get("source_id"))
        details = " ".join(f"{k}={v}" for k, v in sorted(driver.items()) if k not in base)
        rows.append(
            (
                sid,
                str(driver.get("protocol")),
                str(tally.written.get(sid, 0)),
                str(driver.get("messages_sent")),
                str(driver.get("errors")),
                str(driver.get("raw_lines", "-")),
                str(driver.get("payloads_cut", "-")),
                "yes" if driver.get("running") else "no",
                str(driver.get("state", "")),
                details,
            )
        )
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)]
        err.write("  " + "  ".join(cells + [row[-1]]).rstrip() + "\n")
    err.write(
        "  ring: total_pushed={} total_dropped={} buffer_size={} ipc_written={}\n".format(
            final.get("total_pushed"),
            final.get("total_dropped"),
            final.get("buffer_size"),
            final.get("ipc_written"),
        )
    )
    for line in output_lines:
        err.write(line + "\n")
    err.flush()
