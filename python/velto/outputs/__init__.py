"""Where `velto run` and `velto demo` send what they drain: one module per output, each with one
class that meets the `Output` protocol below, and what the outputs attach to.

- velto.outputs.lines: JSON lines to a descriptor (standard output or -o FILE);
- velto.outputs.mqtt: an MQTT broker;
- velto.outputs.view: the live page;
- velto.outputs.record: a Parquet recording (--record DIR).
- velto.outputs.metrics: the run's statistics for Prometheus.

The run loop (velto.run_loop) knows outputs only through the protocol. Adding an output is one
module here and one line in the command's wiring (velto.cli._outputs), which makes it from the
command line; a flag of its own goes beside the others in the command's parser.

The protocol, in the order the run loop uses it:

- `name`: what the output is, in a word ("lines", "mqtt", "view").
- `grace_s`: at the end, how long the output's destination may be waited for to take what is
  still pending; the run waits for the longest of them.
- `attach(context)`: once, after the runtime and before any source starts. Adds the output's C++
  part to `context.loop` (the core's DrainLoop; each `add_*` returns the output's position in
  the loop's statistics), starts what it serves. Raises ConfigError, one line for the user, when
  it cannot work (an unreachable broker, a port in use): the command then ends with status 2
  before any source has read anything. An output with work to do on the Python thread after
  every drain registers it here with `context.after_drain(callback)` (the recorder takes what
  its tap holds); the callback runs after each drain, the last one included, and an OSError it
  raises ends the run as a failed write of the data does.
- `on_stats(stats)`: on the Python thread every STATS_PERIOD_S of the run loop, and once more
  after the last drain, with the drain loop's and the runtime's statistics (`RunStats`).
- `status()`: the output's entry on the live status line, "" for none.
- `messages_written()`: the records the output's destination took, when the summary's
  "N messages written" counts them (the data stream); None for every other output.
- `finish(grace_s)`: at the end, after the last drain, once the drain loop has given its C++
  outputs up to `grace_s`: the output passes on what it still holds within that time.
- `summary()`: the output's lines of the closing summary (after on_stats with the last figures).
- `close()`: always, exactly once, last, also when attach() failed or was never reached; stops
  what attach() started. Outputs are closed in the reverse order of the list.
"""

from __future__ import annotations

from dataclasses import dataclass
from collections.abc import Callable
from typing import IO, Any, Protocol

import _velto_core


@dataclass(frozen=True)
class RunStats:
    """One snapshot of a run's statistics."""

    # VeltoRuntime.get_stats(), read: the ring, the shared-memory region and every driver.
    runtime: dict[str, Any]
    # The same report as the core wrote it, for whoever passes it on as JSON.
    runtime_json: str
    # DrainLoop.stats(): "drained", "sources" (records drained per source id) and "outputs"
    # (one dict of counters per output of the loop, in the order they were added).
    drain: dict[str, Any]
    # The `name` of the output that added each of the drain loop's outputs, in the same order.
    output_names: tuple[str, ...] = ()


class Drainer(Protocol):
    """What takes the runtime's messages to the outputs: the core's DrainLoop, or a stand-in."""

    def pump(self) -> int: ...

    def finish(self, timeout_s: float) -> None: ...

    def stats(self) -> dict[str, Any]: ...


class OutputContext:
    """What outputs attach to: the runtime, the core's drain loop, and the stream for lines meant
    for the user (standard error). The run loop drains through it.

    Without a runtime (a replay), the loop is fed by pump_records() alone."""

    def __init__(self, runtime: _velto_core.VeltoRuntime | None, err: IO[str]) -> None:
        self.runtime = runtime
        self.err = err
        self._loop: _velto_core.DrainLoop | None = None
        self._drainer: Drainer | None = None
        self._after_drain: list[Callable[[], None]] = []
        # Who added each of the drain loop's outputs (see attached()).
        self.output_names: list[str] = []

    @property
    def loop(self) -> _velto_core.DrainLoop:
        """The core's drain loop, made on first use."""
        if self._loop is None:
            if self._drainer is not None:
                raise ValueError("the messages are drained in Python here: an output of the "
                                 "core's drain loop needs the data stream to have a descriptor")
            self._loop = (_velto_core.DrainLoop() if self.runtime is None
                          else _velto_core.DrainLoop(self.runtime))
            self._drainer = self._loop
        return self._loop

    def after_drain(self, callback: Callable[[], None]) -> None:
        """Calls `callback` on the Python thread after every drain (see the module docstring)."""
        self._after_drain.append(callback)
    def attached(self, name: str) -> None:
        """Called by the run loop after each output's attach(): the drain loop's outputs added
        since are that output's, and its statistics are named after it."""
        if self._loop is not None:
            added = len(self._loop.stats()["outputs"]) - len(self.output_names)
            self.output_names += [name] * added

    def drain_in_python(self, drainer: Drainer) -> None:
        """Drains with `drainer` instead of the core's loop: for a data stream without a
        descriptor, which the core cannot write to."""
        if self._drainer is not None:
            raise ValueError("the messages are drained by the core's drain loop already")
        self._drainer = drainer

    def _drain(self) -> Drainer:
        return self._drainer if self._drainer is not None else self.loop

    def pump(self) -> int:
        """One drain of at most one ring's worth into every output; the records drained.
        Raises OSError when writing the data failed (BrokenPipeError: its reader has gone)."""
        drained = self._drain().pump()
        self._drained()
        return drained

    def pump_records(self, records: Any) -> int:
        """Records the caller supplies (a NumPy array of the core's record layout, in order)
        through every output as one drain would take them; their number. Raises as pump()."""
        pumped: int = self.loop.pump_records(records)
        self._drained()
        return pumped

    def _drained(self) -> None:
        for callback in self._after_drain:
            callback()

    def finish(self, grace_s: float) -> None:
        self._drain().finish(grace_s)

    def stats(self) -> dict[str, Any]:
        return self._drain().stats()


class Output(Protocol):
    """One destination of the drained messages; the protocol is described in the module's
    docstring."""

    @property
    def name(self) -> str: ...

    @property
    def grace_s(self) -> float: ...

    def attach(self, context: OutputContext) -> None: ...

    def on_stats(self, stats: RunStats) -> None: ...

    def status(self) -> str: ...

    def messages_written(self) -> int | None: ...

    def finish(self, grace_s: float) -> None: ...

    def summary(self) -> list[str]: ...

    def close(self) -> None: ...
