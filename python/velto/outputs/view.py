"""The live view as an output: the page's server (velto.view) started when the run attaches its
outputs, its feed behind the core's drain loop, the runtime's statistics handed over as they
come, and the server stopped at the end with a line on what it served."""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING

from velto.outputs import OutputContext, RunStats

if TYPE_CHECKING:
    # The server's module is loaded only for --view.
    from velto.view import LiveView


class ViewOutput:
    """Serves `view` for the run."""

    name = "view"
    grace_s = 0.0

    def __init__(self, view: LiveView) -> None:
        self.view = view
        self._context: OutputContext | None = None

    def attach(self, context: OutputContext) -> None:
        """Starts the server (ViewError, a ConfigError, when it cannot serve) and puts the feed
        behind the drain loop."""
        self.view.start()
        self._context = context
        context.err.write(f"velto: live view at {self.view.url}\n")
        context.err.flush()
        self.view.attach(context.loop)

    def on_stats(self, stats: RunStats) -> None:
        self.view.publish_stats(stats.runtime_json)

    def counters(self) -> dict[str, int]:
        """The counters the view keeps in Python (pages served, frames sent and missed), for the
        metrics; from any thread."""
        return self.view.counters()

    def status(self) -> str:
        return ""

    def messages_written(self) -> int | None:
        return None

    def finish(self, grace_s: float) -> None:
        pass  # pages take what the feed holds until close()

    def summary(self) -> list[str]:
        return []  # what the view served is known once it has stopped: close() says it

    def close(self) -> None:
        self.view.close()
        if self._context is None:
            return  # never served: nothing to say
        err = self._context.err
        err.write(f"velto: {self.view.summary()}\n")
        err.flush()


def from_args(args: argparse.Namespace) -> ViewOutput | None:
    """The view that --view and --view-window ask for, or None; ViewError for an address that
    cannot be served or a missing extra."""
    if args.view is None:
        return None
    from velto.view import LiveView, parse_address

    host, port = parse_address(args.view)
    return ViewOutput(LiveView(host, port, args.view_window))
