"""Reading and checking a configuration before a runtime gets it.

The text is read (velto.config.read) and parsed by the core's own rules (velto.config.parse), so
that whatever the core would only log, and then run with no sources, is refused here with one
line. The document is then checked against the schema shipped in this package, every problem
worded as one plain line naming where it is (velto.config.problems). The effective configuration
is the document with every default of the schema filled in (velto.config.effective).

`VeltoRuntime` itself stays lenient (it ignores unknown keys); only the `velto` command checks.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from velto.config.effective import effective, summary
from velto.config.parse import MAX_NESTING_DEPTH, parse_text
from velto.config.problems import SCHEMA_RESOURCE, Problem, find_problems, format_path, schema
from velto.config.read import MAX_CONFIG_BYTES, ConfigError, read_text

__all__ = [
    "MAX_CONFIG_BYTES",
    "MAX_NESTING_DEPTH",
    "SCHEMA_RESOURCE",
    "CheckedConfig",
    "ConfigError",
    "Problem",
    "check_source",
    "check_text",
    "effective",
    "find_problems",
    "format_path",
    "parse_text",
    "read_text",
    "schema",
    "summary",
]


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
