"""`velto replay`: a recording played through the outputs of `velto run` (JSON lines, MQTT, the
live view, another recording), with the recorded spacing divided by --speed.

The records are rebuilt from the Parquet files (source id, protocol, the exact float timestamp,
the exact payload bytes), in C++ from the files' Arrow columns, and pumped through a
runtime-less DrainLoop, so the lines are formatted
by the same C++ formatter as in the recorded run, byte for byte. They come in timestamp order;
the records of one source keep their recorded order (a stable sort). The outputs are those of
`velto run`, through the same protocol (velto.outputs), attached to a context without a runtime.
"""

from __future__ import annotations

import json
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass
from typing import IO, Any

import numpy as np
import pyarrow as pa  # type: ignore[import-untyped]
import pyarrow.compute as pc  # type: ignore[import-untyped]

import _velto_core
from velto import recording
from velto.outputs import Output, OutputContext, RunStats
from velto.run_loop import (STATS_PERIOD_S, STATUS_PERIOD_S, failure_reason, publish,
                            write_end)
from velto.signals import StopFlag, stop_on_signals
from velto.terminal import StatusLine, Tally

# Records handed to the outputs at once: one ring's worth, as a drain of `velto run` at most.
CHUNK = _velto_core.RING_MAX_QUEUED
_NO_RECORDS = np.zeros(0, dtype=recording.RECORD_DTYPE)
# JSON lines formatted but not yet taken by their reader above which the replay waits: a
# quarter of the JSON output's bound, so no line is ever dropped for a slow reader.
MAX_PENDING_BYTES = 4 << 20
# The longest sleep between two checks of the stop flag and the status line.
MAX_SLEEP_S = 0.05


def load(folder: str, sources: list[str] | None, start: Any, end: Any) -> pa.Table:
    """The selected rows of a recording (source_id, timestamp, protocol, payload) in time
    order; rows of equal time keep their order (a stable sort), so each source's rows keep
    their recorded order."""
    # Only the columns a record needs: the field columns are the payloads' values again, and
    # decoding them would cost as much as the rest of the reading.
    table = recording.read(folder, sources=sources, start=start, end=end,
                           columns=recording.BASE_COLUMNS)
    stamps = pc.cast(table.column("timestamp"), pa.int64())
    if stamps.null_count == 0 and len(stamps) > 1:
        ints = stamps.to_numpy()
        if (ints[1:] >= ints[:-1]).all():
            return table  # one source, or sources that take turns in time: in order already
    order = pc.array_sort_indices(stamps, null_placement="at_start")  # a stable sort
    return table.take(order)


def run_replay(
    table: pa.Table,
    outputs: Sequence[Output],
    *,
    speed: float,
    interval: float,
    err: IO[str] | None = None,
) -> int:
    """Plays the rows of `table` (from load()) through `outputs`. Returns 0 at the end or on a
    signal, 1 when an output cannot be written; an output that cannot work raises ConfigError
    before anything is played. The records are built one chunk at a time: 624 bytes a record
    for a whole recording would not fit in memory."""
    err = err if err is not None else sys.stderr
    flag = StopFlag()
    tally = Tally()
    status = StatusLine(err)
    grace_s = max((output.grace_s for output in outputs), default=0.0)
    times = recording.ns_to_seconds(table.column("timestamp"))
    total = table.num_rows
    finite = np.isfinite(times)
    first = float(times[finite][0]) if finite.any() else 0.0
    # Records without a usable time play at once.
    due = np.where(finite, times - first, 0.0)
    # The texts as dictionary codes once for the whole table, not once per chunk.
    sources_texts, source_codes = recording.dictionary_codes(table.column("source_id"), total, 63)
    protocols, protocol_codes = recording.dictionary_codes(table.column("protocol"), total, 31)
    columns = _Columns(sources_texts, source_codes, protocols, protocol_codes, times,
                       table.column("payload"))
    sources: dict[str, dict[str, Any]] = {}
    with stop_on_signals(flag):
        context = OutputContext(None, err)
        try:
            for output in outputs:
                output.attach(context)
            reason, code = "stopped at the end of the recording", 0
            try:
                reason = _play(context, outputs, columns, due, speed, interval, status, tally,
                               flag, sources) or reason
                status.clear()
                context.pump_records(_NO_RECORDS)
                context.finish(grace_s)
                for output in outputs:
                    output.finish(grace_s)
            except OSError as exc:  # from writing the data
                reason, code = failure_reason(exc)
            status.clear()
            tally.ended = time.monotonic()
            final = _snapshot(context, sources)
            tally.last_drivers = final.runtime["drivers"]
            write_end(final, outputs, tally, reason, err)
        finally:
            status.clear()
            for output in reversed(outputs):
                output.close()
    return code


@dataclass
class _Columns:
    """The rows to play as DrainLoop.pump_columns takes them; chunk() gives rows [a, b)."""

    sources: list[bytes]
    source_codes: np.ndarray
    protocols: list[bytes]
    protocol_codes: np.ndarray
    timestamps: np.ndarray
    payload: pa.ChunkedArray

    def chunk(self, a: int, b: int) -> tuple[Any, ...]:
        return (self.sources, self.source_codes[a:b], self.protocols, self.protocol_codes[a:b],
                self.timestamps[a:b], *recording.payload_buffers(self.payload.slice(a, b - a)))


def _play(context: OutputContext, outputs: Sequence[Output], columns: _Columns, due: np.ndarray,
          speed: float, interval: float, status: StatusLine, tally: Tally, flag: StopFlag,
          sources: dict[str, dict[str, Any]]) -> str | None:
    """Pumps the rows at their due times; the reason of an early stop, None at the end."""
    total = len(due)
    started = time.monotonic()
    next_status = started + STATUS_PERIOD_S
    next_stats = started
    done = 0
    while done < total:
        if flag.signal_name is not None:
            return f"stopped by {flag.signal_name}"
        now = time.monotonic()
        if speed > 0:
            upto = int(np.searchsorted(due, (now - started) * speed, side="right"))
            upto = max(upto, done)
        else:
            upto = total
        upto = min(upto, done + CHUNK)
        if upto > done:
            # No source waits behind a replay: a reader slower than the replay is waited for,
            # rather than have its output drop lines.
            while _pending_bytes(context) > MAX_PENDING_BYTES:
                if flag.signal_name is not None:
                    return f"stopped by {flag.signal_name}"
                context.pump_records(_NO_RECORDS)
                time.sleep(0.001)
            context.pump_columns(*columns.chunk(done, upto))
            done = upto
        if now >= next_stats or now >= next_status:
            next_stats = now + STATS_PERIOD_S
            if publish(_snapshot(context, sources), outputs, status, tally, now >= next_status):
                next_status = now + STATUS_PERIOD_S
        if speed > 0 and done < total:
            wait = started + due[done] / speed - time.monotonic()
            if wait > 0:
                time.sleep(min(wait, MAX_SLEEP_S, max(interval, 0.0) or MAX_SLEEP_S))
    return None


def _pending_bytes(context: OutputContext) -> int:
    """Lines formatted and not yet taken by the data stream's reader."""
    return sum(int(entry.get("pending_bytes", 0)) for entry in context.stats()["outputs"])


def _snapshot(context: OutputContext, sources: dict[str, dict[str, Any]]) -> RunStats:
    """Statistics in the shape of a run's: the runtime's report has one "driver" per source
    replayed."""
    drain = context.stats()
    replayed = drain["sources"]
    drivers = []
    for source, count in replayed.items():
        entry = sources.setdefault(source, {"source_id": source, "protocol": "replay",
                                            "errors": 0, "running": True, "state": "reading"})
        entry["messages_sent"] = count
        drivers.append(dict(entry))
    total = sum(replayed.values())
    runtime = {"drivers": drivers, "total_pushed": total, "total_dropped": 0, "buffer_size": 0,
               "ipc_written": 0}
    return RunStats(runtime=runtime, runtime_json=json.dumps(runtime), drain=drain)
