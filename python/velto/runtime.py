"""Opening a runtime from Python: `velto.open(config)` takes a configuration as a dict, a JSON
text or a file path, checks it as `velto check` does and returns a `VeltoRuntime` that starts its
sources when a `with` block is entered; `velto.stats(runtime)` reads its statistics as a dict.

    with velto.open({"sources": [{"id": "gps", "protocol": "serial",
                                  "options": {"port": "/dev/ttyUSB0", "baudrate": 9600}}]}) as rt:
        for msg in rt.get_messages(): ...
        print(velto.stats(rt)["drivers"])
"""

from __future__ import annotations

import json
import os
from collections.abc import Mapping
from typing import Any

import _velto_core
from velto.config import CheckedConfig, ConfigError, check_source, check_text

Config = Mapping[str, Any] | str | os.PathLike[str]


def _checked(config: Config) -> CheckedConfig:
    """`config` read and checked; ConfigError when it is not JSON at all."""
    if isinstance(config, Mapping):
        try:
            # NaN and the infinities are not JSON; the core would refuse them too.
            text = json.dumps(config, ensure_ascii=False, allow_nan=False)
        except (TypeError, ValueError) as exc:
            raise ConfigError(f"configuration dict: {exc}") from None
        except RecursionError:
            raise ConfigError("configuration dict: nested too deeply (or refers to itself)") from None
        return check_text(text, "configuration dict")
    if isinstance(config, str) and config.lstrip().startswith("{"):
        return check_text(config, "configuration text")
    if isinstance(config, (str, os.PathLike)):
        path = os.fspath(config)
        if path == "-":
            raise ConfigError('velto.open() reads no standard input: give a path other than "-"')
        return check_source(path)
    raise TypeError(f"velto.open() takes a dict, a JSON text or a path, not {type(config).__name__}")


def open_runtime(config: Config, *, lenient: bool = False) -> _velto_core.VeltoRuntime:
    """A runtime for `config`: a dict, a JSON text (starting with "{") or the path of a
    configuration file. Enter it (`with velto.open(...) as rt:`) to start its sources; leaving
    the block stops them.

    The configuration is checked first, as `velto check` does: a problem raises
    velto.ConfigError, whose `lines` hold one line per problem. With `lenient`, unknown keys
    are allowed (the runtime ignores them)."""
    checked = _checked(config)
    errors = checked.errors(lenient)
    if errors:
        raise ConfigError(*errors)
    return _velto_core.VeltoRuntime(checked.text)


def stats(runtime: _velto_core.VeltoRuntime) -> dict[str, Any]:
    """The runtime's statistics as a dict: "buffer_size", "total_pushed", "total_dropped",
    "ipc_written" and "drivers", one dict per driver (see the README's Statistics)."""
    report: dict[str, Any] = json.loads(runtime.get_stats())
    return report
