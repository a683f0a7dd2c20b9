"""Python side of the velto core: the `velto` command and a reader for the shared-memory region.

The acquisition itself lives in the extension module `_velto_core` (SensorMessage, SensorBuffer,
VeltoRuntime); this package adds what a user reaches first.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from velto.shm import Batch, Record, ShmError, read_latest

__all__ = ["Batch", "Record", "ShmError", "read_latest"]


def __getattr__(name: str) -> Any:
    # The region reader takes its layout from the core, so it is loaded on first use: importing
    # the package (the `velto` command's first step) leaves loading the core to the command,
    # which holds SIGINT back meanwhile.
    if name in __all__:
        from velto import shm

        return getattr(shm, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
