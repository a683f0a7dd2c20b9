"""The JSON line written for each message: the Python reference of the format.

`velto run` formats its lines in C++ (the core's DrainLoop); `velto shm` formats the records it
reads from the shared region here, and the tests hold the C++ formatter to this module byte for
byte. A line holds "source_id", "protocol", "timestamp" and either "payload" (the payload as a
JSON value, when it is JSON text) or "payload_base64".
"""

from __future__ import annotations

import base64
import json
from collections.abc import Callable
from typing import Any

import _velto_core


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a JSON value")


def text_field(read: Callable[[], str]) -> str:
    """A text field of a message; one cut inside a multi-byte character still reads."""
    # Such a field does not decode strictly; the bytes are still worth showing, so they come
    # from the error itself with replacement characters.
    try:
        return read()
    except UnicodeDecodeError as exc:
        return bytes(exc.object).decode("utf-8", errors="replace")


def payload_entry(payload: bytes) -> tuple[str, Any]:
    """("payload", value) when the payload is JSON text, else ("payload_base64", text)."""
    try:
        return "payload", json.loads(payload.decode("utf-8"), parse_constant=_refuse_constant)
    except ValueError:  # UnicodeDecodeError and JSONDecodeError are both ValueErrors
        return "payload_base64", base64.b64encode(payload).decode("ascii")


def message_record(source_id: str, protocol: str, timestamp: float, payload: bytes) -> str:
    key, value = payload_entry(payload)
    record = {"source_id": source_id, "protocol": protocol, "timestamp": timestamp, key: value}
    line = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
    try:
        line.encode("utf-8")
    except UnicodeEncodeError:
        # A payload can spell a lone surrogate as a JSON escape; keep such lines escaped.
        line = json.dumps(record, separators=(",", ":"))
    return line


def format_message(msg: _velto_core.SensorMessage) -> str:
    return message_record(
        text_field(lambda: msg.source_id),
        text_field(lambda: msg.protocol),
        msg.timestamp,
        msg.payload,
    )
