"""What a configuration will run: the document with every default of the schema filled in, keys
in the schema's order, and its summary in one line."""

from __future__ import annotations

import copy
import json
from collections import Counter
from functools import cache
from typing import Any

import jsonschema

from velto.config.problems import schema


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
