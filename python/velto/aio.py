"""asyncio access to a running runtime: `columns(runtime)` yields each batch of columns as it
arrives, woken through the runtime's ready descriptor (`fileno()`), with no thread and no
polling."""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator

from _velto_core import ColumnBatch, VeltoRuntime

__all__ = ["columns"]


async def _readable(loop: asyncio.AbstractEventLoop, fd: int) -> None:
    ready: asyncio.Future[None] = loop.create_future()

    def wake() -> None:
        if not ready.done():
            ready.set_result(None)

    loop.add_reader(fd, wake)
    try:
        await ready
    finally:
        loop.remove_reader(fd)


async def columns(runtime: VeltoRuntime) -> AsyncIterator[dict[str, ColumnBatch]]:
    """Yields `runtime.get_columns()` results, never an empty one, for as long as the caller
    iterates. Between batches the task sleeps until records are queued; other tasks run."""
    loop = asyncio.get_running_loop()
    fd = runtime.fileno()
    while True:
        batches = runtime.get_columns()
        if batches:
            yield batches
            continue
        await _readable(loop, fd)
