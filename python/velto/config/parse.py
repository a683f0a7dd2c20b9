"""The core's parse rules, applied before a runtime gets the text: whatever the core would only
log (and then run with no sources) is refused here with one line. Nesting deeper than the core's
limit, numbers that do not fit a double and unpaired surrogate escapes are what the core refuses
and Python's json module would accept (or, for deep nesting, end in RecursionError)."""

from __future__ import annotations

import json
import math
import re
from typing import Any

from velto.config.problems import PathPart, format_path, shorten
from velto.config.read import ConfigError

# The core refuses a configuration text, and a device line, nested deeper than this many levels of
# arrays and objects; the outermost value is level 1.
MAX_NESTING_DEPTH = 64

# Python's json module reads 1e400 as infinity, and the core refuses it. The largest double is
# about 1.8e308: an integer of fewer characters than this always fits.
_SHORTEST_OVERFLOW = 309

# Strings (closed or not) and brackets, so that brackets inside strings are not counted. The
# possessive quantifiers keep the scan linear on long strings.
_STRUCTURE = re.compile(r'"(?:[^"\\]++|\\.)*+"?|[\[\]{}]', re.DOTALL)

# Python's json module keeps an unpaired surrogate escape as a lone code point; nothing else puts
# one in a str read from UTF-8.
_SURROGATE = re.compile("[\ud800-\udfff]")


class _Unreadable(ValueError):
    """A number or constant the core would not read, raised from inside json.loads."""


def _position(text: str, offset: int) -> str:
    line = text.count("\n", 0, offset) + 1
    column = offset - (text.rfind("\n", 0, offset) + 1) + 1
    return f"line {line} column {column}"


def _too_deep_at(text: str) -> int | None:
    """Offset of the first bracket that opens a level beyond MAX_NESTING_DEPTH, if any.

    Counted before parsing, without recursion: Python's json module recurses per level and would
    end in RecursionError on a deep text."""
    depth = 0
    for match in _STRUCTURE.finditer(text):
        char = text[match.start()]
        if char in "[{":
            depth += 1
            if depth > MAX_NESTING_DEPTH:
                return match.start()
        elif char in "]}":
            # A stray closing bracket is the parser's to report.
            depth = max(depth - 1, 0)
    return None


def _refuse_constant(name: str) -> Any:
    raise _Unreadable(f"{name} is not a JSON value")


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise _Unreadable(f"number {shorten(text)} is beyond the range of a double")
    return value


def _bounded_int(text: str) -> int:
    # The core reads an integer too large for 64 bits as a double, and refuses it beyond a
    # double's range; checking first also keeps int() away from its digit limit.
    if len(text) >= _SHORTEST_OVERFLOW:
        _finite_float(text)
    return int(text)


def _lone_surrogate(document: Any) -> tuple[str, tuple[PathPart, ...], str] | None:
    """Where a string or key holds an unpaired surrogate escape (\\ud800), which the core
    refuses: ("key" or "string", the path to it, the escape). Walked without recursion."""
    stack: list[tuple[tuple[PathPart, ...], Any]] = [((), document)]
    while stack:
        path, value = stack.pop()
        texts: list[tuple[str, str]] = []
        if isinstance(value, str):
            texts = [("string", value)]
        elif isinstance(value, dict):
            texts = [("key", key) for key in value]
            stack.extend(((*path, k), v) for k, v in value.items())
        elif isinstance(value, list):
            stack.extend(((*path, i), v) for i, v in enumerate(value))
        for kind, text in texts:
            found = _SURROGATE.search(text)
            if found:
                return kind, path, f"\\u{ord(found.group()):04x}"
    return None


def parse_text(text: str, where: str) -> Any:
    """The JSON document, or ConfigError with one line for a text the core would not read."""
    deep = _too_deep_at(text)
    if deep is not None:
        raise ConfigError(
            f"{where}: invalid JSON at {_position(text, deep)}: "
            f"nested deeper than {MAX_NESTING_DEPTH} levels"
        )
    try:
        document = json.loads(
            text, parse_constant=_refuse_constant, parse_float=_finite_float, parse_int=_bounded_int
        )
    except json.JSONDecodeError as exc:
        raise ConfigError(
            f"{where}: invalid JSON at line {exc.lineno} column {exc.colno}: {exc.msg}"
        ) from None
    except (_Unreadable, RecursionError) as exc:
        # RecursionError cannot come after the depth check; kept so that no text ever gives a
        # traceback.
        raise ConfigError(f"{where}: invalid JSON: {exc}") from None
    surrogate = _lone_surrogate(document)
    if surrogate is not None:
        kind, path, escape = surrogate
        inside = f" in {format_path(path)}" if path else ""
        raise ConfigError(f"{where}: invalid JSON: unpaired surrogate {escape} in a {kind}{inside}")
    return document
