"""Stopping cleanly on SIGINT and SIGTERM, for the commands that run until stopped."""

from __future__ import annotations

import os
import signal
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from types import FrameType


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
