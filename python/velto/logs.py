"""Where the core's log lines go.

By default the core writes its lines to standard output, as it always has. `to_logging()` sends
them to Python's `logging` instead, with their levels mapped, from whichever thread the core
logged them on; `to_console()` sends them back. Lines from the core's worker threads are queued
in the core and handed to the logger on a daemon thread of their own ("velto-logs"), so a worker
never waits for the interpreter lock and a handler that logs or blocks cannot deadlock the core.
"""

from __future__ import annotations

import logging

import _velto_core

# The core's level names (set_log_level and the handler's first argument) and their logging levels.
LEVELS: dict[str, int] = {
    "trace": logging.DEBUG - 5,
    "debug": logging.DEBUG,
    "info": logging.INFO,
    "warning": logging.WARNING,
    "error": logging.ERROR,
    "critical": logging.CRITICAL,
}

DEFAULT_LOGGER = "velto.core"


def to_logging(logger: logging.Logger | None = None) -> logging.Logger:
    """Sends the core's log lines to `logger` (by default the logger "velto.core") and returns it.

    The core keeps its own threshold too (`set_level`); lines below it never reach Python."""
    target = logger if logger is not None else logging.getLogger(DEFAULT_LOGGER)

    def handle(level: str, message: str) -> None:
        target.log(LEVELS.get(level, logging.INFO), "%s", message)

    _velto_core.set_log_handler(handle)
    return target


def to_console() -> None:
    """Sends the core's log lines back to standard output, after the lines already queued."""
    _velto_core.set_log_handler(None)


def set_level(level: str) -> None:
    """The lowest level the core logs: "trace", "debug", "info" (the default), "warning",
    "error", "critical" or "off". ValueError for any other name."""
    _velto_core.set_log_level(level)


def level() -> str:
    """The lowest level the core logs now."""
    return _velto_core.log_level()


def flush() -> int:
    """Hands the lines queued now to the logger on this thread; returns how many."""
    return _velto_core.flush_logs()
