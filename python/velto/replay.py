"""`velto replay`: a recording played through the outputs of `velto run` (JSON lines, MQTT, the
live view, another recording), with the recorded spacing divided by --speed.

The records are rebuilt from the Parquet files (source id, protocol, the exact float timestamp,
the exact payload bytes) and pumped through a runtime-less DrainLoop, so the lines are formatted
by the same C++ formatter as in the recorded run, byte for byte. They come in timestamp order;
the records of one source keep their recorded order (a stable sort).
"""

from __future__ import annotations

import json
import sys
import time
from typing import IO, TYPE_CHECKING, Any

import numpy as np
import pyarrow as pa  # type: ignore[import-untyped]
import pyarrow.compute as pc  # type: ignore[import-untyped]

from velto import recording
from velto.run_loop import STATUS_PERIOD_S, VIEW_STATS_PERIOD_S, _Writer, output_failure
from velto.signals import StopFlag, stop_on_signals
from velto.terminal import RING_CAPACITY, StatusLine, Tally, write_summary

if TYPE_CHECKING:
    from velto.mqtt import MqttSettings
    from velto.outputs.record import RecordOutput

# Records handed to the outputs at once: one ring's worth, as a drain of `velto run` at most.
CHUNK = RING_CAPACITY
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
    table = recording.read(folder, sources=sources, start=start, end=end)
    table = table.select(["source_id", *recording.BASE_COLUMNS])
    stamps = pc.cast(table.column("timestamp"), pa.int64())
    order = pc.sort_indices(stamps, null_placement="at_start")
    return table.take(order)


def run_replay(
    table: pa.Table,
    out: IO[str] | None,
    *,
    speed: float,
    interval: float,
    err: IO[str] | None = None,
    mqtt: MqttSettings | None = None,
    view: Any = None,
    record: RecordOutput | None = None,
) -> int:
    """Plays the rows of `table` (from load()) through the outputs. Returns 0 at the end or on
    a signal, 1 when an output cannot be written. The records are built one chunk at a time:
    624 bytes a record for a whole recording would not fit in memory."""
    err = err if err is not None else sys.stderr
    flag = StopFlag()
    tally = Tally()
    status = StatusLine(err)
    times = recording.ns_to_seconds(table.column("timestamp"))
    total = table.num_rows
    finite = np.isfinite(times)
    first = float(times[finite][0]) if finite.any() else 0.0
    # Records without a usable time play at once.
    due = np.where(finite, times - first, 0.0)
    sources: dict[str, dict[str, Any]] = {}
    with stop_on_signals(flag):
        writer = _Writer(None, out, tally, mqtt, record)
        if view is not None and writer.loop is not None:
            view.attach(writer.loop)
        reason = "stopped at the end of the recording"
        code = 0
        started = time.monotonic()
        next_status = started + STATUS_PERIOD_S
        next_view_stats = started
        done = 0
        try:
            while done < total:
                if flag.signal_name is not None:
                    reason = f"stopped by {flag.signal_name}"
                    break
                now = time.monotonic()
                if speed > 0:
                    upto = int(np.searchsorted(due, (now - started) * speed, side="right"))
                    upto = max(upto, done)
                else:
                    upto = total
                upto = min(upto, done + CHUNK)
                if upto > done and writer.fd_index is not None:
                    # No source waits behind a replay: a reader slower than the replay is
                    # waited for, rather than have its output drop lines.
                    while _pending_bytes(writer) > MAX_PENDING_BYTES:
                        if flag.signal_name is not None:
                            break
                        writer.pump_records(_NO_RECORDS)
                        time.sleep(0.001)
                if upto > done:
                    rows = table.slice(done, upto - done)
                    records = recording.table_to_records(rows, rows.column("source_id"))
                    writer.pump_records(records)
                    done = upto
                if now >= next_status or (view is not None and now >= next_view_stats):
                    stats = _stats(writer, sources)
                    if view is not None and now >= next_view_stats:
                        next_view_stats = now + VIEW_STATS_PERIOD_S
                        view.publish_stats(json.dumps(stats))
                    if now >= next_status:
                        next_status = now + STATUS_PERIOD_S
                        status.update(stats, writer.status())
                if speed > 0 and done < total:
                    wait = started + due[done] / speed - time.monotonic()
                    if wait > 0:
                        time.sleep(min(wait, MAX_SLEEP_S, max(interval, 0.0) or MAX_SLEEP_S))
            status.clear()
            writer.finish()
        except OSError as exc:
            reason = ("stopped: standard output was closed" if isinstance(exc, BrokenPipeError)
                      else f"stopped: the output cannot be written: {output_failure(exc)}")
            code = 0 if isinstance(exc, BrokenPipeError) else 1
        finally:
            writer.count()
            writer.close()
        final = _stats(writer, sources)
        tally.last_drivers = final["drivers"]
        status.clear()
        write_summary(tally, final, reason, err)
        writer.summary(err)
    return code


def _pending_bytes(writer: _Writer) -> int:
    assert writer.loop is not None and writer.fd_index is not None
    return int(writer.loop.stats()["outputs"][writer.fd_index].get("pending_bytes", 0))


def _stats(writer: _Writer, sources: dict[str, dict[str, Any]]) -> dict[str, Any]:
    """Statistics in the shape of the runtime's, for the status line and the summary: one
    "driver" per source replayed."""
    replayed = writer.loop.stats()["sources"] if writer.loop is not None else {}
    drivers = []
    for source, count in replayed.items():
        entry = sources.setdefault(source, {"source_id": source, "protocol": "replay",
                                            "errors": 0, "running": True, "state": "reading"})
        entry["messages_sent"] = count
        drivers.append(dict(entry))
    total = sum(replayed.values())
    return {"drivers": drivers, "total_pushed": total, "total_dropped": 0, "buffer_size": 0,
            "ipc_written": 0}
