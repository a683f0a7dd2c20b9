"""The loop shared by `velto run` and `velto demo`: start a runtime, drain it every few
milliseconds into the outputs, show a status line, stop cleanly on a signal.

The outputs (velto.outputs) are reached only through their protocol: attached once the runtime
exists, handed the statistics as they come, asked for their status entry and their summary lines,
finished and closed. The core's DrainLoop drains, formats and writes in C++ without the
interpreter lock.
"""

from __future__ import annotations

import json
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import IO, Any

import _velto_core
from velto.config import ConfigError
from velto.outputs import Output, OutputContext, RunStats
from velto.signals import StopFlag, stop_on_signals
from velto.terminal import StatusLine, Tally, write_summary

STATUS_PERIOD_S = 0.5
# How often the outputs get fresh statistics: the live view's table refreshes at least four times
# a second.
STATS_PERIOD_S = 0.2
# A drain that took a quarter of the ring or more means the sources are ahead: the loop drains
# again at once rather than let the ring fill.
BUSY_DRAIN = _velto_core.RING_MAX_QUEUED // 4


def _snapshot(context: OutputContext) -> RunStats:
    assert context.runtime is not None  # a run's context has its runtime
    text = context.runtime.get_stats()
    return RunStats(runtime=json.loads(text), runtime_json=text, drain=context.stats(),
                    output_names=tuple(context.output_names))


def _drivers(runtime: _velto_core.VeltoRuntime) -> list[dict[str, object]]:
    drivers: list[dict[str, object]] = json.loads(runtime.get_stats())["drivers"]
    return drivers


@dataclass
class _Stopped:
    """The drivers' statistics as the runtime's stop() returned them."""

    drivers: list[dict[str, Any]] = field(default_factory=list)


@contextmanager
def _running(runtime: _velto_core.VeltoRuntime) -> Iterator[_Stopped]:
    """Starts the runtime's sources for the block and stops them when it ends, filling in what
    it yields with the stopped drivers' statistics; a source the core refuses, or none at all,
    is a ConfigError."""
    stopped = _Stopped()
    try:
        runtime.start()
    except (ValueError, TypeError, RuntimeError) as exc:
        runtime.stop()  # the sources started before the refused one
        raise ConfigError(f"configuration refused: {exc}") from None
    try:
        if not _drivers(runtime):
            raise ConfigError("no source started: every entry has an unknown protocol or none")
        yield stopped
    finally:
        stopped.drivers = json.loads(runtime.stop())


def failure_reason(exc: OSError) -> tuple[str, int]:
    """The reason and exit status of a run whose data could not be written."""
    if isinstance(exc, BrokenPipeError):
        return "stopped: standard output was closed", 0
    # A full disk or a failing device: the run stops and says so, rather than keep draining the
    # ring into an output that drops every line.
    return f"stopped: the output cannot be written: {output_failure(exc)}", 1


def output_failure(exc: OSError) -> str:
    """What an output's failure says: the file, when there is one, and the reason."""
    what = exc.strerror or str(exc)
    return f"{exc.filename}: {what}" if exc.filename else what


def publish(stats: RunStats, outputs: Sequence[Output], status: StatusLine, tally: Tally,
            status_due: bool) -> bool:
    """Hands the outputs fresh statistics and, when `status_due`, updates the status line with
    their entries; returns `status_due`."""
    for output in outputs:
        output.on_stats(stats)
    if status_due:
        tally.last_drivers = stats.runtime["drivers"]
        entries = (output.status() for output in outputs)
        status.update(stats.runtime, " | ".join(entry for entry in entries if entry))
    return status_due


def write_end(final: RunStats, outputs: Sequence[Output], tally: Tally, reason: str,
              err: IO[str], *, quiet: bool = False) -> None:
    """Hands the outputs the last figures and writes the closing summary with their lines,
    unless `quiet`."""
    for output in outputs:
        output.on_stats(final)
    tally.written = dict(final.drain["sources"])
    tally.delivered = next(
        (n for n in (o.messages_written() for o in outputs) if n is not None), None)
    summaries = [line for output in outputs for line in output.summary()]
    if not quiet:
        write_summary(tally, final.runtime, reason, err, summaries)


def _drain_until_stopped(
    context: OutputContext,
    outputs: Sequence[Output],
    status: StatusLine,
    tally: Tally,
    flag: StopFlag,
    duration: float | None,
    interval: float,
) -> tuple[str, int]:
    """Drains until the duration ends, a signal arrives or every source has ended: the reason
    and the exit status."""
    now = time.monotonic()
    deadline = None if duration is None else now + duration
    next_status = now + STATUS_PERIOD_S
    next_stats = now
    # A worker that has been created but not yet scheduled also reads as not running, so
    # "every source has ended" must be seen at two status checks in a row.
    ended_checks = 0
    while True:
        drained = context.pump()
        now = time.monotonic()
        if flag.signal_name is not None:
            return f"stopped by {flag.signal_name}", 0
        if deadline is not None and now >= deadline:
            return "stopped at the end of --duration", 0
        if now >= next_stats or now >= next_status:
            next_stats = now + STATS_PERIOD_S
            stats = _snapshot(context)
            if publish(stats, outputs, status, tally, now >= next_status):
                next_status = now + STATUS_PERIOD_S
                ended = not any(d.get("running") for d in tally.last_drivers)
                ended_checks = ended_checks + 1 if ended else 0
                if ended_checks >= 2:
                    return "stopped: every source has ended (see the log lines above)", 1
        if drained < BUSY_DRAIN:
            time.sleep(interval)


def run_runtime(
    config_text: str,
    outputs: Sequence[Output],
    *,
    duration: float | None,
    interval: float,
    err: IO[str] | None = None,
    on_started: Callable[[], None] | None = None,
    quiet: bool = False,
) -> int:
    """Runs one runtime into `outputs` until the duration ends, a signal arrives or every source
    has ended. With `quiet`, neither the status line nor the closing summary is shown.

    Returns the exit status: 0 for a clean stop, 1 when every source ended on its own or the data
    could not be written; a configuration the runtime refused, or an output that cannot work,
    raises ConfigError (exit status 2) before any source has read anything.
    """
    err = err if err is not None else sys.stderr
    flag = StopFlag()
    tally = Tally()
    status = StatusLine(err, enabled=not quiet)
    grace_s = max((output.grace_s for output in outputs), default=0.0)
    with stop_on_signals(flag):
        runtime = _velto_core.VeltoRuntime(config_text)
        context = OutputContext(runtime, err)
        try:
            # Outputs first: a broker that cannot be reached ends the command before any source
            # starts reading. A signal meanwhile (the broker may never answer) ends the command
            # at once, as Interrupted.
            with flag.setting_up():
                for output in outputs:
                    output.attach(context)
                    context.attached(output.name)
            reason, code = "stopped", 0
            failure: OSError | None = None
            with _running(runtime) as stopped:
                if on_started is not None:
                    on_started()
                try:
                    reason, code = _drain_until_stopped(context, outputs, status, tally, flag,
                                                        duration, interval)
                except OSError as exc:  # from writing the data
                    failure = exc
                status.clear()  # the stop's log lines start on a line of their own
            # The drivers' counters as the stop left them, with every worker joined: nothing is
            # pushed after them, so the last drain below writes at most what they count as sent.
            tally.last_drivers = stopped.drivers
            if failure is None:
                try:
                    # Whatever the workers pushed before they were joined is still in the ring;
                    # a drain takes at most one ring's worth, so one more drain takes it all.
                    context.pump()
                    context.finish(grace_s)
                    for output in outputs:
                        output.finish(grace_s)
                except OSError as exc:
                    failure = exc
            if failure is not None:
                reason, code = failure_reason(failure)
            tally.ended = time.monotonic()
            write_end(_snapshot(context), outputs, tally, reason, err, quiet=quiet)
        finally:
            status.clear()
            for output in reversed(outputs):
                output.close()
    return code
