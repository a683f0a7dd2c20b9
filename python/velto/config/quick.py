"""The configuration `velto run --port PATH` builds from its flags: one serial source, with only
the options given, so the schema's defaults apply to the rest as they would in a file."""

from __future__ import annotations

import os
from typing import Any


def default_id(port: str) -> str:
    """The source id a port gets without --id: its file name ("ttyUSB0"), with the folder's name
    in front when the name alone is a number ("pts3" for /dev/pts/3)."""
    path = os.path.normpath(port)
    name = os.path.basename(path)
    if name.isdigit():
        name = os.path.basename(os.path.dirname(path)) + name
    return name or "serial"


def quick_config(port: str, *, baudrate: int | None = None, parser: str | None = None,
                 source_id: str | None = None) -> dict[str, Any]:
    """One serial source reading `port`; the options left None are not written."""
    options: dict[str, Any] = {"port": port}
    if baudrate is not None:
        options["baudrate"] = baudrate
    if parser is not None:
        options["parser"] = parser
    source = {"id": default_id(port) if source_id is None else source_id, "protocol": "serial",
              "options": options}
    return {"sources": [source]}
