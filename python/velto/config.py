"""Reading and checking a configuration before a runtime gets it.

The text is read the way the core reads it, so that whatever the core would only log (and then run
with no sources) is refused here with one line: nesting deeper than the core's limit, numbers that
do not fit a double, unpaired surrogate escapes. The document is then checked against the schema
shipped in this package; every problem becomes one plain line naming where it is. The effective
configuration is the document with every default of the schema filled in.

`VeltoRuntime` itself stays lenient (it ignores unknown keys); only the `velto` command checks.
"""

from __future__ import annotations

import copy
import difflib
import json
import math
import os
import re
import select
import sys
from collections import Counter
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from functools import cache
from importlib import resources
from typing import Any

import jsonschema

# The core refuses a configuration text, and a device line, nested deeper than this many levels of
# arrays and objects; the outermost value is level 1.
MAX_NESTING_DEPTH = 64

SCHEMA_RESOURCE = "config_schema.json"

# Far above any real configuration; reading stops there, so that /dev/zero or an endless pipe
# given by mistake is refused instead of filling memory.
MAX_CONFIG_BYTES = 16 * 1024 * 1024

# Python's json module reads 1e400 as infinity, and the core refuses it. The largest double is
# about 1.8e308: an integer of fewer characters than this always fits.
_SHORTEST_OVERFLOW = 309

# Strings (closed or not) and brackets, so that brackets inside strings are not counted. The
# possessive quantifiers keep the scan linear on long strings.
_STRUCTURE = re.compile(r'"(?:[^"\\]++|\\.)*+"?|[\[\]{}]', re.DOTALL)

_PLAIN_KEY = re.compile(r"[A-Za-z0-9_.-]+")

# Python's json module keeps an unpaired surrogate escape as a lone code point; nothing else puts
# one in a str read from UTF-8.
_SURROGATE = re.compile("[\ud800-\udfff]")

_TYPE_NAMES = {
    "object": "an object",
    "array": "an array",
    "string": "a string",
    "integer": "an integer",
    "number": "a number",
    "boolean": "a boolean",
    "null": "null",
}

_SHOWN_CHARS = 40

PathPart = str | int


class ConfigError(Exception):
    """A configuration that cannot be run; each of `lines` is one line for the user."""

    def __init__(self, *lines: str) -> None:
        super().__init__("\n".join(lines))
        self.lines: tuple[str, ...] = lines


class _Unreadable(ValueError):
    """A number or constant the core would not read, raised from inside json.loads."""


@dataclass(frozen=True)
class Problem:
    """One thing wrong with a configuration: where it is and why, in plain words."""

    path: tuple[PathPart, ...]
    reason: str
    # An unknown key: only a warning with --lenient.
    unknown_key: bool = False

    def __str__(self) -> str:
        return f"{format_path(self.path)}: {self.reason}" if self.path else self.reason


@dataclass(frozen=True)
class CheckedConfig:
    """A configuration text that reads as JSON, its document and every problem found in it."""

    text: str
    where: str
    document: Any
    problems: tuple[Problem, ...]

    def errors(self, lenient: bool = False) -> list[str]:
        """Lines that refuse the configuration; with `lenient`, unknown keys are not among them."""
        return [f"{self.where}: {p}" for p in self.problems if not (lenient and p.unknown_key)]

    def warnings(self, lenient: bool = False) -> list[str]:
        """Lines worth showing that do not refuse it: unknown keys, with `lenient`."""
        return [f"{self.where}: {p}" for p in self.problems if lenient and p.unknown_key]


def format_path(path: Iterable[PathPart]) -> str:
    """sources/0/options/baudrate; a key that is not a plain word is written as a JSON string."""
    parts = []
    for part in path:
        if isinstance(part, str) and not _PLAIN_KEY.fullmatch(part):
            parts.append(json.dumps(part))
        else:
            parts.append(str(part))
    return "/".join(parts)


@cache
def schema() -> dict[str, Any]:
    """The configuration schema shipped in this package."""
    text = resources.files("velto").joinpath(SCHEMA_RESOURCE).read_text(encoding="utf-8")
    loaded: dict[str, Any] = json.loads(text)
    return loaded


@cache
def _validator() -> jsonschema.protocols.Validator:
    cls = jsonschema.validators.validator_for(schema())
    cls.check_schema(schema())
    return cls(schema())


def _read_bounded(fd: int, limit: int) -> bytes:
    """Up to `limit` bytes of `fd`, to its end.

    Waits for data in short polls rather than in one blocking read: Ctrl-C is handled between
    bytecodes, and a SIGINT that lands just before a blocking read of a silent pipe or FIFO would
    otherwise wait for that read to return, which may be never."""
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    chunks: list[bytes] = []
    size = 0
    while size < limit:
        if not poller.poll(100):
            continue
        chunk = os.read(fd, min(1 << 20, limit - size))
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)


def read_text(source: str) -> tuple[str, str]:
    """The configuration text from a file, or standard input for "-", and the name to show."""
    # A file name with a line feed or an undecodable byte is shown escaped, on one line.
    shown = source if source.isprintable() else json.dumps(source)
    try:
        if source == "-":
            # Bytes, so that a text that is not UTF-8 is refused whatever the locale.
            if sys.stdin is None:  # descriptor 0 was closed when the process started
                raise ConfigError("cannot read configuration from standard input: it is closed")
            data = _read_bounded(sys.stdin.buffer.fileno(), MAX_CONFIG_BYTES + 1)
            where = "<stdin>"
        else:
            with open(source, "rb", buffering=0) as f:
                data = _read_bounded(f.fileno(), MAX_CONFIG_BYTES + 1)
            where = shown
    except OSError as exc:
        raise ConfigError(f"cannot read configuration {shown}: {exc.strerror}") from None
    if len(data) > MAX_CONFIG_BYTES:
        raise ConfigError(f"configuration {shown} is larger than {MAX_CONFIG_BYTES >> 20} MiB")
    try:
        return data.decode("utf-8"), where
    except UnicodeDecodeError as exc:
        raise ConfigError(f"configuration {shown} is not UTF-8 text: {exc.reason}") from None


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
        raise _Unreadable(f"number {_shorten(text)} is beyond the range of a double")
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


def _shorten(text: str) -> str:
    return text if len(text) <= _SHOWN_CHARS else text[: _SHOWN_CHARS - 3] + "..."


def _show(value: Any) -> str:
    """A value as JSON on one line, cut when long; characters that are not printable (line and
    paragraph separators, direction overrides) are escaped."""
    text = json.dumps(value, ensure_ascii=False)
    return _shorten("".join(c if c.isprintable() else f"\\u{ord(c):04x}" for c in text))


def _choices(values: Iterable[Any]) -> str:
    # A choice that is not printable (a line end) is written as a JSON string, so the line stays one.
    return ", ".join(v if isinstance(v, str) and v.isprintable() else json.dumps(v) for v in values)


def _type_text(types: str | list[str]) -> str:
    names = [types] if isinstance(types, str) else types
    return " or ".join(_TYPE_NAMES.get(name, name) for name in names)


def _is_options(path: tuple[PathPart, ...]) -> bool:
    return bool(path) and path[-1] == "options"


def _problems_of(error: jsonschema.ValidationError) -> Iterator[Problem]:
    path = tuple(error.absolute_path)
    # Both are set on every error a validator reports.
    value: Any = error.instance
    keyword = error.validator
    rule: Any = error.validator_value
    subschema = error.schema if isinstance(error.schema, dict) else {}
    what = "option" if _is_options(path) else "key"
    if keyword == "additionalProperties" and isinstance(value, dict):
        known = list(subschema.get("properties", {}))
        patterns = list(subschema.get("patternProperties", {}))
        for key in value:
            if key in known or any(re.search(p, key) for p in patterns):
                continue
            close = difflib.get_close_matches(key, known, n=1)
            hint = f' (did you mean "{close[0]}"?)' if close else ""
            yield Problem((*path, key), f"unknown {what}{hint}", unknown_key=True)
    elif keyword == "required" and isinstance(value, dict):
        for key in rule:
            if key not in value:
                yield Problem((*path, key), f"required {what} is missing")
    elif keyword == "type":
        yield Problem(path, f"{_show(value)} is not {_type_text(rule)}")
    elif keyword == "enum":
        yield Problem(path, f"{_show(value)} is not one of {_choices(rule)}")
    elif keyword == "minimum":
        yield Problem(path, f"{_show(value)} is below the minimum {rule}")
    elif keyword == "maximum":
        yield Problem(path, f"{_show(value)} is above the maximum {rule}")
    elif keyword == "minItems":
        yield Problem(
            path,
            "is empty; at least one entry is needed"
            if rule == 1
            else f"has {len(value)} entries; at least {rule} are needed",
        )
    elif keyword == "minLength":
        yield Problem(
            path, "is empty" if rule == 1 else f"{_show(value)} is shorter than {rule} characters"
        )
    elif keyword == "maxLength":
        yield Problem(path, f"{_show(value)} is longer than {rule} characters")
    elif keyword in ("pattern", "const"):
        allowed = subschema.get("x-allowed")
        if allowed:
            yield Problem(path, f"{_show(value)} is not allowed: {allowed}")
        elif keyword == "pattern":
            yield Problem(path, f"{_show(value)} does not match {rule}")
        else:
            yield Problem(path, f"{_show(value)} is not allowed here (only {_show(rule)})")
    else:
        yield Problem(path, " ".join(error.message.split()))


def _document_order(document: Any, path: tuple[PathPart, ...]) -> tuple[int, ...]:
    """Position of each step of `path` in the document: list indices, and for a key its place
    among its object's keys (a missing key after them all)."""
    order = []
    value = document
    for part in path:
        if isinstance(value, dict) and isinstance(part, str):
            keys = list(value)
            order.append(keys.index(part) if part in value else len(keys))
            value = value.get(part)
        elif isinstance(value, list) and isinstance(part, int):
            order.append(part)
            value = value[part] if part < len(value) else None
        else:
            order.append(0)
            value = None
    return tuple(order)


# Characters that make an MQTT topic level a wildcard or a second level.
TOPIC_SPECIALS = ("+", "#", "/")


def topic_level_problem(source_id: str) -> str | None:
    """Why a source id cannot be an MQTT topic level, or None."""
    held = [c for c in TOPIC_SPECIALS if c in source_id]
    if held:
        return (f"source id {source_id!r} holds {' and '.join(repr(c) for c in held)}, "
                "which an MQTT topic level cannot")
    return None


def topic_level_problems(document: Any) -> Iterator[tuple[int, str]]:
    """(index, why) for each entry of "sources" whose id cannot be an MQTT topic level."""
    sources = document.get("sources") if isinstance(document, dict) else None
    if not isinstance(sources, list):
        return
    for index, entry in enumerate(sources):
        if isinstance(entry, dict) and isinstance(entry.get("id"), str):
            problem = topic_level_problem(entry["id"])
            if problem:
                yield index, problem


def _topic_problems(document: Any) -> Iterator[Problem]:
    """With an "mqtt" section, each source id becomes a topic level: ids that cannot be one."""
    if not isinstance(document, dict) or "mqtt" not in document:
        return
    for index, problem in topic_level_problems(document):
        yield Problem(("sources", index, "id"),
                      problem + ' (the configuration has an "mqtt" section)')


def find_problems(document: Any) -> tuple[Problem, ...]:
    """Every problem the schema finds, in document order, each once."""
    found: dict[Problem, None] = {}
    for error in _validator().iter_errors(document):
        for problem in _problems_of(error):
            found.setdefault(problem, None)
    for problem in _topic_problems(document):
        found.setdefault(problem, None)
    # Stable: problems at one place keep the order the validator found them in.
    return tuple(sorted(found, key=lambda p: _document_order(document, p.path)))


def check_text(text: str, where: str) -> CheckedConfig:
    """Reads and checks a configuration text; `where` names it in every line."""
    document = parse_text(text, where)
    return CheckedConfig(text, where, document, find_problems(document))


def check_source(source: str) -> CheckedConfig:
    """Reads and checks a configuration file ("-" for standard input).

    Raises ConfigError for a text that cannot be read as JSON; problems found by the schema are
    in the result."""
    text, where = read_text(source)
    return check_text(text, where)


def load_config(source: str, *, lenient: bool = False) -> str:
    """The configuration text of a file that passes every check; ConfigError with every problem
    line otherwise."""
    checked = check_source(source)
    errors = checked.errors(lenient)
    if errors:
        raise ConfigError(*errors)
    return checked.text


def _resolve(node: dict[str, Any]) -> dict[str, Any]:
    """A schema node with its local $ref ("#/$defs/name") merged under its own keywords."""
    while "$ref" in node:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise ValueError(f"only local references are followed, not {ref}")
        target: Any = schema()
        for part in ref[2:].split("/"):
            target = target[part]
        node = {**target, **{k: v for k, v in node.items() if k != "$ref"}}
    return node


@cache
def _condition(text: str) -> jsonschema.protocols.Validator:
    return jsonschema.validators.validator_for(schema())(json.loads(text))


def _applies(condition: dict[str, Any], value: Any) -> bool:
    # Keyed by the condition's text: one validator per condition, not one per source.
    return bool(_condition(json.dumps(condition, sort_keys=True)).is_valid(value))


def _fill(node: dict[str, Any], value: Any) -> Any:
    node = _resolve(node)
    parts = [node] + [
        part["then"]
        for part in node.get("allOf", [])
        if "if" in part and "then" in part and _applies(part["if"], value)
    ]
    if isinstance(value, dict):
        properties: dict[str, list[dict[str, Any]]] = {}
        for part in parts:
            for key, sub in _resolve(part).get("properties", {}).items():
                properties.setdefault(key, []).append(sub)
        filled: dict[str, Any] = {}
        # Keys in the schema's order, each default where the key is absent; unknown keys
        # (only with --lenient) follow unchanged.
        for key, subs in properties.items():
            if key in value:
                item = value[key]
            else:
                defaults = [s for s in map(_resolve, subs) if "default" in s]
                if not defaults:
                    continue
                item = copy.deepcopy(defaults[0]["default"])
            for sub in subs:
                item = _fill(sub, item)
            filled[key] = item
        filled.update((k, v) for k, v in value.items() if k not in filled)
        return filled
    if isinstance(value, list) and "items" in node:
        return [_fill(node["items"], item) for item in value]
    return value


def effective(document: Any) -> Any:
    """The document with every default of the schema filled in, keys in the schema's order."""
    return _fill(schema(), document)


def summary(document: Any) -> str:
    """ok: 3 sources (serial 2, i2c 1) — protocols in order of first appearance."""
    sources = document.get("sources", []) if isinstance(document, dict) else []
    counts = Counter(str(s.get("protocol")) for s in sources if isinstance(s, dict))
    noun = "source" if len(sources) == 1 else "sources"
    detail = ", ".join(f"{protocol} {n}" for protocol, n in counts.items())
    return f"ok: {len(sources)} {noun}" + (f" ({detail})" if detail else "")
