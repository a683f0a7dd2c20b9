"""Stopping cleanly on SIGINT and SIGTERM, for the commands that run until stopped; holding SIGINT
back while modules load."""

from __future__ import annotations

import os
import signal
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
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
    _setting_up: bool = field(default=False, init=False, repr=False)

    def __call__(self, signum: int, frame: FrameType | None) -> None:
        if self.signal_name is not None:
            os._exit(128 + signum)
        self.signal_name = signal.Signals(signum).name
        if self._setting_up:
            raise Interrupted(signum)

    @contextmanager
    def setting_up(self) -> Iterator[None]:
        """While the run is still being set up (an output connecting to a broker that may never
        answer), there is nothing to stop cleanly yet: a signal ends the block as Interrupted,
        raised where it lands, and one that came before the block ends it at its start."""
        if self.signal_name is not None:
            raise Interrupted(signal.Signals[self.signal_name])
        self._setting_up = True
        try:
            yield
        finally:
            self._setting_up = False


class Interrupted(KeyboardInterrupt):
    """SIGINT or SIGTERM while a run was being set up; the command ends with 128 + `signum`."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


@contextmanager
def stop_on_signals(flag: StopFlag) -> Iterator[None]:
    previous = {sig: signal.signal(sig, flag) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)


@contextmanager
def sigint_held() -> Iterator[None]:
    """Holds SIGINT back while the block runs. One that arrives meanwhile is delivered as the block
    ends and raises KeyboardInterrupt there, in the caller's own code.

    For loading modules, where a KeyboardInterrupt can go astray: the binding library runs a few
    lines of Python while the core loads and discards any exception raised in them, so a Ctrl-C
    at that moment would be lost; and when KeyboardInterrupt passes through code built by exec()
    or eval() (as dataclasses and namedtuple build their methods), the interpreter ends the
    process by SIGINT at exit even though the exception was caught, in place of the status the
    command returns. Only the calling thread's mask changes: use it before other threads start.
    """
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
