"""Checking a configuration document against the schema shipped in this package, and the wording
of what the check finds: every problem becomes one plain line naming where it is."""

from __future__ import annotations

import difflib
import json
import re
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from functools import cache
from importlib import resources
from typing import Any

import jsonschema

from velto.signals import sigint_held

SCHEMA_RESOURCE = "config_schema.json"

_PLAIN_KEY = re.compile(r"[A-Za-z0-9_.-]+")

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


@dataclass(frozen=True)
class Problem:
    """One thing wrong with a configuration: where it is and why, in plain words."""

    path: tuple[PathPart, ...]
    reason: str
    # An unknown key: only a warning with --lenient.
    unknown_key: bool = False

    def __str__(self) -> str:
        return f"{format_path(self.path)}: {self.reason}" if self.path else self.reason


def format_path(path: Iterable[PathPart]) -> str:
    """sources/0/options/baudrate; a key that is not a plain word is written as a JSON string."""
    parts = []
    for part in path:
        if isinstance(part, str) and not _PLAIN_KEY.fullmatch(part):
            parts.append(json.dumps(part))
        else:
            parts.append(str(part))
    return "/".join(parts)


def shorten(text: str) -> str:
    """`text`, cut with "..." when it is longer than a problem line shows."""
    return text if len(text) <= _SHOWN_CHARS else text[: _SHOWN_CHARS - 3] + "..."


@cache
def schema() -> dict[str, Any]:
    """The configuration schema shipped in this package."""
    text = resources.files("velto.config").joinpath(SCHEMA_RESOURCE).read_text(encoding="utf-8")
    loaded: dict[str, Any] = json.loads(text)
    return loaded


@cache
def _validator() -> jsonschema.protocols.Validator:
    cls = jsonschema.validators.validator_for(schema())
    cls.check_schema(schema())
    return cls(schema())


def _show(value: Any) -> str:
    """A value as JSON on one line, cut when long; characters that are not printable (line and
    paragraph separators, direction overrides) are escaped."""
    text = json.dumps(value, ensure_ascii=False)
    return shorten("".join(c if c.isprintable() else f"\\u{ord(c):04x}" for c in text))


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


def _topic_problems(document: Any) -> Iterator[Problem]:
    """With an "mqtt" section, each source id becomes a topic level: ids that cannot be one."""
    if not isinstance(document, dict) or "mqtt" not in document:
        return
    # The topic rules are the MQTT output's, loaded (with the core) only for a configuration
    # that has a broker; SIGINT is held meanwhile, as for every module the command loads.
    with sigint_held():
        from velto.outputs.mqtt import topic_level_problems

    for index, problem in topic_level_problems(document):
        yield Problem(("sources", index, "id"),
                      problem + ' (the configuration has an "mqtt" section)')


def _source_ids(document: Any) -> Iterator[tuple[int, str]]:
    """(index, id) for each source entry that names itself: an id that is a string and not the
    default every entry without one gets (which an effective configuration spells out), so that
    sources left unnamed stay allowed, as they always were."""
    sources = document.get("sources") if isinstance(document, dict) else None
    if not isinstance(sources, list):
        return
    unnamed = schema()["$defs"]["source"]["properties"]["id"]["default"]
    for index, entry in enumerate(sources):
        if isinstance(entry, dict) and isinstance(entry.get("id"), str) and entry["id"] != unnamed:
            yield index, entry["id"]


def _id_problems(document: Any) -> Iterator[Problem]:
    """Ids the records cannot tell apart: longer than a record keeps, or equal to an earlier
    entry's, outright or once cut to what a record keeps. The runtime itself cuts and accepts
    them; the data would carry one id for two sources."""
    # The record's field size, from the core; loaded with SIGINT held, as every module the
    # command loads.
    with sigint_held():
        from _velto_core import SOURCE_ID_SIZE
    kept = SOURCE_ID_SIZE - 1  # and a terminating zero
    first: dict[bytes, tuple[int, str]] = {}
    for index, source_id in _source_ids(document):
        path = ("sources", index, "id")
        encoded = source_id.encode("utf-8")
        if len(encoded) > kept:
            yield Problem(path, f"{_show(source_id)} is {len(encoded)} bytes long; a record "
                                f"keeps the first {kept} bytes of an id")
        earlier = first.setdefault(encoded[:kept], (index, source_id))
        if earlier[0] != index:
            cut = "" if earlier[1] == source_id else f" after the {kept}-byte cut"
            yield Problem(path, f"{_show(source_id)} equals "
                                f"{format_path(('sources', earlier[0], 'id'))}{cut}: the data "
                                "could not tell the two sources apart")


def find_problems(document: Any) -> tuple[Problem, ...]:
    """Every problem the schema finds, in document order, each once."""
    found: dict[Problem, None] = {}
    for error in _validator().iter_errors(document):
        for problem in _problems_of(error):
            found.setdefault(problem, None)
    for problem in _topic_problems(document):
        found.setdefault(problem, None)
    for problem in _id_problems(document):
        found.setdefault(problem, None)
    # Stable: problems at one place keep the order the validator found them in.
    return tuple(sorted(found, key=lambda p: _document_order(document, p.path)))
