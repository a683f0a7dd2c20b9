"""The loop shared by `velto run` and `velto demo`: start a runtime, drain it every few
milliseconds, write one JSON line per message, show a status line, stop cleanly on a signal.

The lines are drained, formatted and written by the core's DrainLoop, in C++ and without the
interpreter lock; `message_record` below is the reference of the line format (used by `velto shm`
and by the tests that hold the C++ formatter to it), and formats the lines itself only for a data
stream that has no descriptor.

Standard output carries data only. The core logs to the process's descriptor 1 from C++, so the
descriptor is pointed at standard error before the runtime exists and the data goes to a
duplicate of the original standard output.
"""

from __future__ import annotations

import base64
import json
import os
import signal
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from types import FrameType
from typing import IO, TYPE_CHECKING, Any

import _velto_core
# Configuration reading lives in velto.config; both names stay importable from here.
from velto.config import ConfigError as ConfigError
from velto.config import load_config as load_config

if TYPE_CHECKING:
    from velto.mqtt import MqttSettings

RING_CAPACITY = 16383
STATUS_PERIOD_S = 0.5
# How often the live view gets fresh statistics: its table refreshes at least four times a second.
VIEW_STATS_PERIOD_S = 0.2
# At the end, how long a reader that is slow to take the last lines is waited for.
OUTPUT_GRACE_S = 2.0


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a JSON value")


def _text_field(read: Callable[[], str]) -> str:
    # A field cut inside a multi-byte character does not decode strictly; the bytes are still
    # worth showing, so they come from the error itself with replacement characters.
    try:
        return read()
    except UnicodeDecodeError as exc:
        return bytes(exc.object).decode("utf-8", errors="replace")


def payload_entry(payload: bytes) -> tuple[str, Any]:
    """("payload", value) when the payload is JSON text, else ("payload_base64", text)."""
    try:
        return "payload", json.loads(payload.decode("utf-8"), parse_constant=_refuse_constant)
    except ValueError:  # UnicodeDecodeError and JSONDecodeError are both ValueErrors
        return "payload_base64", base64.b64encode(payload).decode("ascii")


def message_record(source_id: str, protocol: str, timestamp: float, payload: bytes) -> str:
    key, value = payload_entry(payload)
    record = {"source_id": source_id, "protocol": protocol, "timestamp": timestamp, key: value}
    line = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
    try:
        line.encode("utf-8")
    except UnicodeEncodeError:
        # A payload can spell a lone surrogate as a JSON escape; keep such lines escaped.
        line = json.dumps(record, separators=(",", ":"))
    return line


def format_message(msg: _velto_core.SensorMessage) -> str:
    return message_record(
        _text_field(lambda: msg.source_id),
        _text_field(lambda: msg.protocol),
        msg.timestamp,
        msg.payload,
    )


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
class StopFlag:
    """Set by SIGINT or SIGTERM; the loop drains once more and stops the runtime.

    A second signal while the first is still being handled ends the process at once with status
    128 + the signal's number (130, 143). The clean stop can be stuck: a write to a pipe whose
    reader stopped reading blocks, and Python restarts an interrupted write after running the
    handler (PEP 475), so only the handler itself can end the process.
    """

    signal_name: str | None = None

    def __call__(self, signum: int, frame: FrameType | None) -> None:
        if self.signal_name is not None:
            os._exit(128 + signum)
        self.signal_name = signal.Signals(signum).name


@contextmanager
def stop_on_signals(flag: StopFlag) -> Iterator[None]:
    previous = {sig: signal.signal(sig, flag) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)


@dataclass
class Tally:
    """What this process wrote, per source, and the runtime's last statistics snapshot."""

    written: dict[str, int] = field(default_factory=dict)
    # The data output's counters, when the core's DrainLoop wrote the lines.
    output: dict[str, int] | None = None
    # The MQTT output's counters (published, acknowledged, queued, dropped), when there is one.
    mqtt: dict[str, int] | None = None
    last_stats: dict[str, Any] = field(default_factory=dict)
    last_drivers: list[dict[str, Any]] = field(default_factory=list)
    started: float = field(default_factory=time.monotonic)

    @property
    def total(self) -> int:
        if self.output is not None:
            return self.output["records_written"]
        return sum(self.written.values())


class StatusLine:
    """One live line on a terminal's standard error: rate per source, errors, drops, ring fill."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.enabled = stream.isatty()
        self.prev_sent: dict[str, int] = {}
        self.prev_time = time.monotonic()
        self.shown = False

    def update(self, stats: dict[str, Any], extra: str = "") -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        elapsed = max(now - self.prev_time, 1e-9)
        parts = []
        errors = 0
        for driver in stats.get("drivers", []):
            key = str(driver.get("source_id"))
            sent = int(driver.get("messages_sent", 0))
            rate = (sent - self.prev_sent.get(key, 0)) / elapsed
            self.prev_sent[key] = sent
            errors += int(driver.get("errors", 0))
            state = driver.get("state") or ("reading" if driver.get("running") else "ended")
            mark = "" if state == "reading" else f" ({state})"
            parts.append(f"{key} {rate:.0f}/s{mark}")
        self.prev_time = now
        fill = 100.0 * int(stats.get("buffer_size", 0)) / RING_CAPACITY
        line = (
            f"{' | '.join(parts) or 'no drivers'} | errors {errors} | "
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


def _drain(runtime: _velto_core.VeltoRuntime, out: IO[str], tally: Tally) -> int:
    batch = runtime.get_messages()
    if not batch:
        return 0
    lines = []
    for msg in batch:
        line = format_message(msg)
        lines.append(line)
        sid = _text_field(lambda: msg.source_id)
        tally.written[sid] = tally.written.get(sid, 0) + 1
    out.write("\n".join(lines) + "\n")
    out.flush()
    return len(batch)


def _descriptor(out: IO[str]) -> int | None:
    try:
        return out.fileno()
    except (AttributeError, OSError, ValueError):  # io.UnsupportedOperation is both
        return None


class _Writer:
    """Takes drained messages to `out` and the MQTT broker: through the core's DrainLoop on the
    stream's descriptor, or formatted here for a stream without one (and no broker)."""

    def __init__(
        self,
        runtime: _velto_core.VeltoRuntime,
        out: IO[str] | None,
        tally: Tally,
        mqtt: MqttSettings | None = None,
    ) -> None:
        self.runtime = runtime
        self.out = out
        self.tally = tally
        self.loop: _velto_core.DrainLoop | None = None
        self.fd_index: int | None = None
        self.mqtt_index: int | None = None
        self.grace_s = OUTPUT_GRACE_S
        fd = _descriptor(out) if out is not None else None
        if out is not None and fd is None and mqtt is not None:
            raise ValueError("an MQTT output needs the data stream to have a descriptor")
        if fd is not None or mqtt is not None:
            self.loop = _velto_core.DrainLoop(runtime)
        if self.loop is not None and out is not None and fd is not None:
            out.flush()
            self.loop.add_json_lines(fd)
            self.fd_index = 0
        if self.loop is not None and mqtt is not None:
            try:
                mqtt.attach(self.loop)
            except ConnectionError as exc:
                raise ConfigError(str(exc)) from None
            self.mqtt_index = 0 if self.fd_index is None else 1
            self.grace_s = max(OUTPUT_GRACE_S, mqtt.flush_s) if out is not None else mqtt.flush_s

    def drain(self) -> int:
        if self.loop is None:
            assert self.out is not None
            return _drain(self.runtime, self.out, self.tally)
        return self.loop.pump()  # raises BrokenPipeError when the reader has gone

    def finish(self) -> None:
        if self.loop is not None:
            self.loop.finish(self.grace_s)
            self.count()

    def count(self) -> None:
        if self.loop is not None:
            stats = self.loop.stats()
            self.tally.written = dict(stats["sources"])
            if self.fd_index is not None:
                self.tally.output = stats["outputs"][self.fd_index]
            if self.mqtt_index is not None:
                self.tally.mqtt = stats["outputs"][self.mqtt_index]

    def status(self) -> str:
        """The MQTT counts for the status line, or ""."""
        if self.mqtt_index is None:
            return ""
        self.count()
        c = self.tally.mqtt or {}
        return (
            f"mqtt {'up' if c.get('connected') else 'DOWN'} published {c.get('published', 0)} "
            f"acked {c.get('acknowledged', 0)} queued {c.get('queued', 0)} "
            f"dropped {c.get('dropped', 0)}"
        )


def _summary(tally: Tally, final: dict[str, Any], reason: str, err: IO[str]) -> None:
    elapsed = time.monotonic() - tally.started
    err.write(f"velto: {reason}; ran {elapsed:.1f} s, {tally.total} messages written\n")
    rows = [("source", "protocol", "written", "sent", "errors", "running", "state", "details")]
    base = {"source_id", "protocol", "messages_sent", "errors", "running", "state"}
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
    if tally.output is not None:
        err.write(
            "  output: lines_written={} lines_dropped={} bytes_written={}\n".format(
                tally.output["records_written"],
                tally.output["records_dropped"],
                tally.output["bytes_written"],
            )
        )
    if tally.mqtt is not None:
        err.write(
            "  mqtt: published={} acknowledged={} queued={} dropped={} "
            "(messages; lines_acknowledged={} lines_dropped={})\n".format(
                tally.mqtt["published"],
                tally.mqtt["acknowledged"],
                tally.mqtt["queued"],
                tally.mqtt["dropped"],
                tally.mqtt["records_written"],
                tally.mqtt["records_dropped"],
            )
        )
    err.flush()


def run_runtime(
    config_text: str,
    out: IO[str] | None,
    *,
    duration: float | None,
    interval: float,
    err: IO[str] | None = None,
    on_started: Callable[[], None] | None = None,
    mqtt: MqttSettings | None = None,
    view: Any = None,
) -> int:
    """Runs one runtime until the duration ends, a signal arrives or every source has ended.

    Returns the exit status: 0 for a clean stop, 1 when every source ended on its own, 2 for a
    configuration the runtime refused. `view` is a velto.view.LiveView to feed, or None.
    """
    err = err if err is not None else sys.stderr
    flag = StopFlag()
    tally = Tally()
    status = StatusLine(err)
    with stop_on_signals(flag):
        runtime = _velto_core.VeltoRuntime(config_text)
        # Outputs first: a broker that cannot be reached ends the command before any source
        # starts reading.
        writer = _Writer(runtime, out, tally, mqtt)
        if view is not None and writer.loop is not None:
            view.attach(writer.loop)
        try:
            runtime.start()
        except (ValueError, TypeError, RuntimeError) as exc:
            runtime.stop()
            raise ConfigError(f"configuration refused: {exc}") from None
        stats = json.loads(runtime.get_stats())
        if not stats["drivers"]:
            runtime.stop()
            raise ConfigError("no source started: every entry has an unknown protocol or none")
        if on_started is not None:
            on_started()
        deadline = None if duration is None else time.monotonic() + duration
        next_status = time.monotonic() + STATUS_PERIOD_S
        next_view_stats = time.monotonic()
        # A worker that has been created but not yet scheduled also reads as not running, so
        # "every source has ended" must be seen at two status checks in a row.
        ended_checks = 0
        reason = "stopped"
        code = 0
        try:
            while True:
                drained = writer.drain()
                now = time.monotonic()
                if flag.signal_name is not None:
                    reason = f"stopped by {flag.signal_name}"
                    break
                if deadline is not None and now >= deadline:
                    reason = "stopped at the end of --duration"
                    break
                if view is not None and now >= next_view_stats:
                    next_view_stats = now + VIEW_STATS_PERIOD_S
                    view.publish_stats(runtime.get_stats())
                if now >= next_status:
                    next_status = now + STATUS_PERIOD_S
                    stats = json.loads(runtime.get_stats())
                    tally.last_drivers = stats["drivers"]
                    status.update(stats, writer.status())
                    ended = not any(d.get("running") for d in stats["drivers"])
                    ended_checks = ended_checks + 1 if ended else 0
                    if ended_checks >= 2:
                        reason = "stopped: every source has ended (see the log lines above)"
                        code = 1
                        break
                # A drain that took a quarter of the ring or more means the sources are ahead:
                # drain again at once rather than let the ring fill.
                if drained < RING_CAPACITY // 4:
                    time.sleep(interval)
            tally.last_drivers = json.loads(runtime.get_stats())["drivers"]
            status.clear()  # the stop's log lines start on a line of their own
            runtime.stop()
            # Whatever the workers pushed before they were joined is still in the ring; a drain
            # takes at most one ring's worth, so one more drain takes it all.
            writer.drain()
            writer.finish()
        except BrokenPipeError:
            reason = "stopped: standard output was closed"
            tally.last_drivers = json.loads(runtime.get_stats())["drivers"]
            status.clear()
            runtime.stop()
        finally:
            runtime.stop()
            writer.count()
        status.clear()
        _summary(tally, json.loads(runtime.get_stats()), reason, err)
    return code
