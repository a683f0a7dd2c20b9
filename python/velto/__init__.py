"""Python side of the velto core: the `velto` command, `velto.open()` for a runtime built from a
checked configuration, and a reader for the shared-memory region.

The acquisition itself lives in the extension module `_velto_core` (SensorMessage, SensorBuffer,
VeltoRuntime); this package adds what a user reaches first:

- `velto.open(config)`: a VeltoRuntime from a dict, a JSON text or a file path, checked as
  `velto check` does (velto.ConfigError otherwise); `with velto.open(...) as rt:` starts it.
- `velto.stats(runtime)`: the runtime's statistics as a dict.
- `velto.read_latest()`: the latest batch in the shared-memory region, from any process.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from velto.config import ConfigError
    from velto.runtime import open_runtime as open
    from velto.runtime import stats
    from velto.shm import Batch, Record, ShmError, read_latest

__all__ = ["Batch", "ConfigError", "Record", "ShmError", "open", "read_latest", "stats"]

# Where each name lives: loaded on first use.
_HOMES = {
    "Batch": ("velto.shm", "Batch"),
    "Record": ("velto.shm", "Record"),
    "ShmError": ("velto.shm", "ShmError"),
    "read_latest": ("velto.shm", "read_latest"),
    "ConfigError": ("velto.config", "ConfigError"),
    "open": ("velto.runtime", "open_runtime"),
    "stats": ("velto.runtime", "stats"),
}


def __getattr__(name: str) -> Any:
    # The region reader and the runtime take their layout and class from the core, so they are
    # loaded on first use: importing the package (the `velto` command's first step) leaves
    # loading the core to the command, which holds SIGINT back meanwhile.
    if name in _HOMES:
        import importlib

        module, attribute = _HOMES[name]
        return getattr(importlib.import_module(module), attribute)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
