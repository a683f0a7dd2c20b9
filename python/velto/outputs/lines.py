"""The data stream: every message as a JSON line on standard output or the file of -o.

The core's DrainLoop formats and writes the lines on the stream's descriptor, without the
interpreter lock. A stream without a descriptor gets them from velto.records instead, drained and
formatted here on the Python thread.
"""

from __future__ import annotations

from typing import IO, Any

import _velto_core
from velto.outputs import OutputContext, RunStats
from velto.records import format_message, text_field

# At the end, how long a reader that is slow to take the last lines is waited for.
GRACE_S = 2.0


def _descriptor(out: IO[str]) -> int | None:
    try:
        return out.fileno()
    except (AttributeError, OSError, ValueError):  # io.UnsupportedOperation is both
        return None


class _PythonDrain:
    """Drains the runtime into a stream without a descriptor, formatting here; its statistics
    have the drain loop's shape, with no output of the loop's own."""

    def __init__(self, runtime: _velto_core.VeltoRuntime, out: IO[str]) -> None:
        self.runtime = runtime
        self.out = out
        self.written: dict[str, int] = {}

    def pump(self) -> int:
        batch = self.runtime.get_messages()
        if not batch:
            return 0
        lines = []
        for msg in batch:
            lines.append(format_message(msg))
            sid = text_field(lambda: msg.source_id)
            self.written[sid] = self.written.get(sid, 0) + 1
        self.out.write("\n".join(lines) + "\n")
        self.out.flush()
        return len(batch)

    def finish(self, timeout_s: float) -> None:
        pass  # every line was written and flushed by its pump()

    def stats(self) -> dict[str, Any]:
        return {"drained": sum(self.written.values()), "sources": dict(self.written),
                "outputs": []}


class LinesOutput:
    """JSON lines to `out`, a stream the caller opened and closes."""

    name = "lines"
    grace_s = GRACE_S

    def __init__(self, out: IO[str]) -> None:
        self.out = out
        self._index: int | None = None
        self._python: _PythonDrain | None = None
        self._counters: dict[str, int] | None = None

    def attach(self, context: OutputContext) -> None:
        fd = _descriptor(self.out)
        if fd is None:
            if context.runtime is None:
                raise ValueError("a replay's lines are written by the core's drain loop: the "
                                 "data stream needs a descriptor")
            self._python = _PythonDrain(context.runtime, self.out)
            context.drain_in_python(self._python)
            return
        self.out.flush()
        self._index = context.loop.add_json_lines(fd)

    def on_stats(self, stats: RunStats) -> None:
        if self._index is not None:
            self._counters = stats.drain["outputs"][self._index]

    def status(self) -> str:
        return ""

    def messages_written(self) -> int | None:
        if self._counters is not None:
            return self._counters["records_written"]
        if self._python is not None:
            return sum(self._python.written.values())
        return None

    def finish(self, grace_s: float) -> None:
        pass  # the drain loop's finish gave the descriptor its time

    def summary(self) -> list[str]:
        if self._counters is None:
            return []
        return ["  output: lines_written={} lines_dropped={} bytes_written={}".format(
            self._counters["records_written"],
            self._counters["records_dropped"],
            self._counters["bytes_written"],
        )]

    def close(self) -> None:
        pass  # the stream is the caller's
