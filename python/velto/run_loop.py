"""The loop shared by `velto run` and `velto demo`: start a runtime, drain it every few
milliseconds into the outputs, show a status line, stop cleanly on a signal.

The lines are drained, formatted and written by the core's DrainLoop, in C++ and without the
interpreter lock; velto.records formats them here only for a data stream that has no
descriptor.
"""

from __future__ import annotations

import json
import sys
import time
from collections.abc import Callable
from typing import IO, TYPE_CHECKING, Any

import _velto_core
from velto.config import ConfigError
from velto.records import format_message, text_field
from velto.signals import StopFlag, stop_on_signals
from velto.terminal import RING_CAPACITY, StatusLine, Tally, write_summary

if TYPE_CHECKING:
    from velto.mqtt import MqttSettings
    from velto.outputs.record import RecordOutput

STATUS_PERIOD_S = 0.5
# How often the live view gets fresh statistics: its table refreshes at least four times a second.
VIEW_STATS_PERIOD_S = 0.2
# At the end, how long a reader that is slow to take the last lines is waited for.
OUTPUT_GRACE_S = 2.0


def _drain(runtime: _velto_core.VeltoRuntime, out: IO[str], tally: Tally) -> int:
    batch = runtime.get_messages()
    if not batch:
        return 0
    lines = []
    for msg in batch:
        line = format_message(msg)
        lines.append(line)
        sid = text_field(lambda: msg.source_id)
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
        runtime: _velto_core.VeltoRuntime | None,
        out: IO[str] | None,
        tally: Tally,
        mqtt: MqttSettings | None = None,
        record: RecordOutput | None = None,
    ) -> None:
        self.runtime = runtime
        self.out = out
        self.tally = tally
        self.loop: _velto_core.DrainLoop | None = None
        self.fd_index: int | None = None
        self.mqtt_index: int | None = None
        self.record = record
        self.grace_s = OUTPUT_GRACE_S
        fd = _descriptor(out) if out is not None else None
        if out is not None and fd is None and (mqtt is not None or record is not None):
            raise ValueError("an MQTT or record output needs the data stream to have a descriptor")
        if runtime is None:
            # A replay: records come from the caller through pump_records().
            self.loop = _velto_core.DrainLoop()
        elif fd is not None or mqtt is not None or record is not None:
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
        if self.loop is not None and record is not None:
            record.attach(self.loop)

    def drain(self) -> int:
        if self.loop is None:
            assert self.out is not None and self.runtime is not None
            return _drain(self.runtime, self.out, self.tally)
        drained = self.loop.pump()  # raises BrokenPipeError when the reader has gone
        if self.record is not None:
            self.record.poll()  # raises the OSError that ended the recording
        return int(drained)

    def pump_records(self, records: Any) -> int:
        """A replay's records through the outputs, as a drain's would go."""
        assert self.loop is not None
        pumped = self.loop.pump_records(records)
        if self.record is not None:
            self.record.poll()
        return int(pumped)

    def finish(self) -> None:
        if self.loop is not None:
            self.loop.finish(self.grace_s)
            self.count()
        if self.record is not None:
            self.record.finish(self.grace_s)

    def close(self) -> None:
        if self.record is not None:
            self.record.close()

    def summary(self, err: IO[str]) -> None:
        if self.record is not None:
            for line in self.record.summary():
                err.write(f"  {line}\n")
            err.flush()

    def count(self) -> None:
        if self.loop is not None:
            stats = self.loop.stats()
            self.tally.written = dict(stats["sources"])
            if self.fd_index is not None:
                self.tally.output = stats["outputs"][self.fd_index]
            if self.mqtt_index is not None:
                self.tally.mqtt = stats["outputs"][self.mqtt_index]

    def status(self) -> str:
        """The MQTT and record counts for the status line, or ""."""
        parts = [self.record.status()] if self.record is not None else []
        if self.mqtt_index is None:
            return " | ".join(parts)
        self.count()
        c = self.tally.mqtt or {}
        parts.insert(0, (
            f"mqtt {'up' if c.get('connected') else 'DOWN'} published {c.get('published', 0)} "
            f"acked {c.get('acknowledged', 0)} queued {c.get('queued', 0)} "
            f"dropped {c.get('dropped', 0)}"
        ))
        return " | ".join(parts)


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
    record: RecordOutput | None = None,
) -> int:
    """Runs one runtime until the duration ends, a signal arrives or every source has ended.

    Returns the exit status: 0 for a clean stop, 1 when every source ended on its own, 2 for a
    configuration the runtime refused, or a data output that cannot be written. `view` is a
    velto.view.LiveView to feed, or None; `record` a velto.outputs.record.RecordOutput.
    """
    err = err if err is not None else sys.stderr
    flag = StopFlag()
    tally = Tally()
    status = StatusLine(err)
    with stop_on_signals(flag):
        runtime = _velto_core.VeltoRuntime(config_text)
        # Outputs first: a broker that cannot be reached ends the command before any source
        # starts reading.
        writer = _Writer(runtime, out, tally, mqtt, record)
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
        except OSError as exc:  # from writing the data
            if isinstance(exc, BrokenPipeError):
                reason = "stopped: standard output was closed"
            else:
                # A full disk or a failing device: the run stops and says so, rather than keep
                # draining the ring into an output that drops every line.
                reason = f"stopped: the output cannot be written: {output_failure(exc)}"
                code = 1
            tally.last_drivers = json.loads(runtime.get_stats())["drivers"]
            status.clear()
            runtime.stop()
        finally:
            runtime.stop()
            writer.count()
            writer.close()
        status.clear()
        write_summary(tally, json.loads(runtime.get_stats()), reason, err)
        writer.summary(err)
    return code


def output_failure(exc: OSError) -> str:
    """What an output's failure says: the file, when there is one, and the reason."""
    what = exc.strerror or str(exc)
    return f"{exc.filename}: {what}" if exc.filename else what
