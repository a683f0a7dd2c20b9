"""The configuration check of the `velto` command: the JSON reading, the schema shipped in the
package, the problem lines, the effective configuration, and the schema's agreement with the
README and with the runtime's own defaults."""

import copy
import json
from pathlib import Path
from typing import Any

import jsonschema
import pytest

import _velto_core
from runtime_support import Log
from velto import config
from velto.config import MAX_NESTING_DEPTH, ConfigError, check_text, effective, parse_text, summary

README = Path(__file__).resolve().parent.parent / "README.md"
SERIAL = {"protocol": "serial", "options": {"port": "/dev/ttyUSB0"}}
NAME_RULE = "a name holds letters, digits, _, - and . only, and is not . or .."
LONG_NUMBER = "9999999999999999999999999999999999999..."


def problem_lines(document: Any) -> list[str]:
    return [str(p) for p in config.find_problems(document)]


def with_sources(*sources: Any, **top: Any) -> dict[str, Any]:
    return {"sources": list(sources), **top}


def serial(**options: Any) -> dict[str, Any]:
    return {"protocol": "serial", "options": {"port": "/dev/ttyUSB0", **options}}


@pytest.mark.parametrize(
    ("document", "lines"),
    [
        # The three lines a user meets most, in document order.
        (
            with_sources(
                serial(baudrat=9600),
                {"protocol": "i2c", "options": {"device_address": 200}},
                {"protocol": "spy"},
            ),
            [
                'sources/0/options/baudrat: unknown option (did you mean "baudrate"?)',
                "sources/1/options/device_address: 200 is above the maximum 127",
                'sources/2/protocol: "spy" is not one of serial, spi, i2c',
            ],
        ),
        ([], ["[] is not an object"]),
        ({}, ["sources: required key is missing"]),
        (
            {"source": []},
            ['source: unknown key (did you mean "sources"?)', "sources: required key is missing"],
        ),
        ({"sources": {"a": 1}}, ['sources: {"a": 1} is not an array']),
        (with_sources(), ["sources: is empty; at least one entry is needed"]),
        (with_sources(7), ["sources/0: 7 is not an object"]),
        (with_sources({"id": "a"}), ["sources/0/protocol: required key is missing"]),
        (
            with_sources({"protocol": "Serial"}),
            ['sources/0/protocol: "Serial" is not one of serial, spi, i2c'],
        ),
        (with_sources({"protocol": "serial"}), ["sources/0/options: required key is missing"]),
        (
            with_sources({"protocol": "serial", "options": {}}),
            ["sources/0/options/port: required option is missing"],
        ),
        (with_sources({**SERIAL, "id": 7}), ["sources/0/id: 7 is not a string"]),
        (
            with_sources({**SERIAL, "option": {}}),
            ['sources/0/option: unknown key (did you mean "options"?)'],
        ),
        (
            with_sources({"protocol": "spi", "options": []}),
            ["sources/0/options: [] is not an object"],
        ),
        (with_sources(serial(port="")), ["sources/0/options/port: is empty"]),
        (with_sources(serial(port=3)), ["sources/0/options/port: 3 is not a string"]),
        (
            with_sources(serial(baudrate="fast")),
            ['sources/0/options/baudrate: "fast" is not an integer'],
        ),
        (
            with_sources(serial(baudrate=9600.5)),
            ["sources/0/options/baudrate: 9600.5 is not an integer"],
        ),
        (
            with_sources(serial(baudrate=True)),
            ["sources/0/options/baudrate: true is not an integer"],
        ),
        (
            with_sources(serial(baudrate=0)),
            ["sources/0/options/baudrate: 0 is below the minimum 1"],
        ),
        (
            with_sources(serial(baudrate=1e10)),
            ["sources/0/options/baudrate: 10000000000.0 is above the maximum 2147483647"],
        ),
        (
            with_sources(serial(baudrate=4294976896)),
            ["sources/0/options/baudrate: 4294976896 is above the maximum 2147483647"],
        ),
        (
            with_sources(serial(parser="JSON")),
            ['sources/0/options/parser: "JSON" is not one of json, csv, raw'],
        ),
        (
            with_sources(serial(csv_fields=["a", 3])),
            ["sources/0/options/csv_fields/1: 3 is not a string"],
        ),
        (with_sources(serial(reconnect=1)), ["sources/0/options/reconnect: 1 is not a boolean"]),
        (
            with_sources(serial(reconnect_max_ms=0)),
            ["sources/0/options/reconnect_max_ms: 0 is below the minimum 1"],
        ),
        (
            with_sources(serial(read_latency_ms=101), serial(read_latency_ms=-1)),
            [
                "sources/0/options/read_latency_ms: 101 is above the maximum 100",
                "sources/1/options/read_latency_ms: -1 is below the minimum 0",
            ],
        ),
        (
            with_sources(serial(read_latency_ms="2ms")),
            ['sources/0/options/read_latency_ms: "2ms" is not an integer'],
        ),
        (
            with_sources(serial(bytesize=9), serial(bytesize=4.5)),
            [
                "sources/0/options/bytesize: 9 is not one of 5, 6, 7, 8",
                "sources/1/options/bytesize: 4.5 is not one of 5, 6, 7, 8",
            ],
        ),
        (
            with_sources(serial(parity="mark"), serial(stopbits=1.5)),
            [
                'sources/0/options/parity: "mark" is not one of none, even, odd',
                "sources/1/options/stopbits: 1.5 is not one of 1, 2",
            ],
        ),
        (
            with_sources(serial(flow_control="dsrdtr")),
            ['sources/0/options/flow_control: "dsrdtr" is not one of none, rtscts, xonxoff'],
        ),
        (
            with_sources(serial(eol="\t")),
            ['sources/0/options/eol: "\\t" is not one of "\\n", "\\r", "\\r\\n"'],
        ),
        (
            with_sources(serial(flush_on_open="yes"), serial(init="x" * 4097)),
            [
                'sources/0/options/flush_on_open: "yes" is not a boolean',
                f'sources/1/options/init: "{"x" * 36}... is longer than 4096 characters',
            ],
        ),
        (with_sources(serial(speed_hz=1000)), ["sources/0/options/speed_hz: unknown option"]),
        (
            with_sources(
                {
                    "protocol": "spi",
                    "options": {"mode": 4, "bits_per_word": 0, "transfer_length": 513},
                }
            ),
            [
                "sources/0/options/mode: 4 is above the maximum 3",
                "sources/0/options/bits_per_word: 0 is below the minimum 1",
                "sources/0/options/transfer_length: 513 is above the maximum 512",
            ],
        ),
        (
            with_sources({"protocol": "spi", "options": {"speed_hz": -1}}),
            ["sources/0/options/speed_hz: -1 is below the minimum 1"],
        ),
        (
            with_sources(
                {
                    "protocol": "i2c",
                    "options": {"register_address": 256, "read_length": 0, "poll_interval_us": -1},
                }
            ),
            [
                "sources/0/options/register_address: 256 is above the maximum 255",
                "sources/0/options/read_length: 0 is below the minimum 1",
                "sources/0/options/poll_interval_us: -1 is below the minimum 0",
            ],
        ),
        (
            with_sources({"protocol": "i2c", "options": {"device_adress": 3}}),
            ['sources/0/options/device_adress: unknown option (did you mean "device_address"?)'],
        ),
        (
            with_sources(SERIAL, shared_memory=True),
            ["shared_memory: true is not allowed: give a name, or false for no region"],
        ),
        (with_sources(SERIAL, shared_memory=""), ["shared_memory: is empty"]),
        (
            with_sources(SERIAL, shared_memory="a/b"),
            [f'shared_memory: "a/b" is not allowed: {NAME_RULE}'],
        ),
        (
            with_sources(SERIAL, shared_memory=".."),
            [f'shared_memory: ".." is not allowed: {NAME_RULE}'],
        ),
        (
            with_sources(SERIAL, shared_memory="velto_shm\n"),
            [f'shared_memory: "velto_shm\\n" is not allowed: {NAME_RULE}'],
        ),
        (
            with_sources(SERIAL, shared_memory="x" * 201),
            ['shared_memory: "' + "x" * 36 + "... is longer than 200 characters"],
        ),
        (with_sources(SERIAL, shared_memory=0), ["shared_memory: 0 is not a string or a boolean"]),
        # A key that is not a plain word is quoted, so that every problem stays on one line.
        (
            with_sources(SERIAL, **{"bad\nkey": 1, "a/b": 2}),
            ['"bad\\nkey": unknown key', '"a/b": unknown key'],
        ),
        (
            with_sources(serial(parser="line\u2028two")),
            ['sources/0/options/parser: "line\\u2028two" is not one of json, csv, raw'],
        ),
    ],
)
def test_problems_are_one_plain_line_each(document: Any, lines: list[str]) -> None:
    assert problem_lines(document) == lines
    assert all("\n" not in line for line in lines)


@pytest.mark.parametrize(
    "document",
    [
        with_sources(SERIAL),
        with_sources(
            serial(baudrate=1, parser="raw", csv_fields=[], reconnect=True, reconnect_max_ms=1)
        ),
        with_sources(serial(read_latency_ms=0), serial(read_latency_ms=100)),
        with_sources(
            serial(bytesize=5, parity="odd", stopbits=2, flow_control="rtscts", eol="\r\n",
                   flush_on_open=True, init="GO\r\n"),
            serial(bytesize=7, parity="even", flow_control="xonxoff", eol="\r"),
            serial(flow_control="none", eol="\n", init="x" * 4096),
        ),
        with_sources(serial(baudrate=2147483647, reconnect_max_ms=3600000), shared_memory=False),
        with_sources(serial(baudrate=9600.0), shared_memory="x" * 200),
        with_sources(
            {"protocol": "spi"}, {"protocol": "i2c", "options": {}}, shared_memory="velto-2.test_x"
        ),
        with_sources(
            {"protocol": "i2c", "options": {"device_address": 0}},
            {"protocol": "i2c", "options": {"device_address": 127, "poll_interval_us": 0}},
        ),
    ],
)
def test_valid_configurations_have_no_problem(document: Any) -> None:
    assert problem_lines(document) == []


@pytest.mark.parametrize(
    ("depth", "column"),
    [(MAX_NESTING_DEPTH + 1, MAX_NESTING_DEPTH + 1), (200_000, MAX_NESTING_DEPTH + 1)],
)
def test_nesting_beyond_the_limit_is_one_line(depth: int, column: int) -> None:
    text = "[" * depth + "]" * depth
    with pytest.raises(ConfigError) as info:
        parse_text(text, "cfg.json")
    assert info.value.lines == (
        f"cfg.json: invalid JSON at line 1 column {column}: nested deeper than 64 levels",
    )


def test_nesting_at_the_limit_reads_and_brackets_in_strings_do_not_count() -> None:
    assert MAX_NESTING_DEPTH == 64
    at_limit = "[" * 64 + "]" * 64
    assert parse_text(at_limit, "cfg.json") is not None
    # The object is level 1, so 63 arrays in it reach the limit.
    text = '{"a": "' + "[{" * 100 + '\\"[[", "b":\n  ' + "[" * 63 + "]" * 63 + "}"
    assert parse_text(text, "cfg.json")["a"].startswith("[{[{")
    deeper = '{"a": "]]]]",\n "b": ' + "[" * 64 + "]" * 64 + "}"
    with pytest.raises(ConfigError) as info:
        parse_text(deeper, "cfg.json")
    assert info.value.lines == (
        "cfg.json: invalid JSON at line 2 column 70: nested deeper than 64 levels",
    )


@pytest.mark.parametrize(
    ("text", "line"),
    [
        ('{"note": 1e400}', "cfg.json: invalid JSON: number 1e400 is beyond the range of a double"),
        (
            '{"note": -1E+400}',
            "cfg.json: invalid JSON: number -1E+400 is beyond the range of a double",
        ),
        (
            "[" + "9" * 400 + "]",
            f"cfg.json: invalid JSON: number {LONG_NUMBER} is beyond the range of a double",
        ),
        (
            "[" + "9" * 5000 + "]",
            f"cfg.json: invalid JSON: number {LONG_NUMBER} is beyond the range of a double",
        ),
        ('{"a": NaN}', "cfg.json: invalid JSON: NaN is not a JSON value"),
        ('{"a": -Infinity}', "cfg.json: invalid JSON: -Infinity is not a JSON value"),
        (
            '{"a": ["\\ud800"]}',
            "cfg.json: invalid JSON: unpaired surrogate \\ud800 in a string in a/0",
        ),
        ('{"\\udc00": 1}', "cfg.json: invalid JSON: unpaired surrogate \\udc00 in a key"),
        (
            "{",
            "cfg.json: invalid JSON at line 1 column 2: "
            "Expecting property name enclosed in double quotes",
        ),
        ('{"sources": []} x', "cfg.json: invalid JSON at line 1 column 17: Extra data"),
        ("", "cfg.json: invalid JSON at line 1 column 1: Expecting value"),
        (
            '{"a": 1 // note\n}',
            "cfg.json: invalid JSON at line 1 column 9: Expecting ',' delimiter",
        ),
    ],
)
def test_texts_the_core_refuses_are_one_line(text: str, line: str) -> None:
    with pytest.raises(ConfigError) as info:
        parse_text(text, "cfg.json")
    assert info.value.lines == (line,)


@pytest.mark.parametrize(
    ("text", "value"),
    [
        ("[1e308, -1e-400, 18446744073709551616]", [1e308, -0.0, 18446744073709551616]),
        ('["\\ud83d\\ude00"]', ["\U0001f600"]),
        ("[" + "1" * 308 + "]", [int("1" * 308)]),
    ],
)
def test_numbers_and_escapes_the_core_reads_are_kept(text: str, value: Any) -> None:
    assert parse_text(text, "cfg.json") == value


def test_effective_configuration_of_a_minimal_one() -> None:
    minimal = with_sources(
        {"protocol": "serial", "options": {"port": "/dev/ttyUSB0"}},
        {"id": "imu", "protocol": "i2c"},
        {"protocol": "spi", "options": {"mode": 3}},
    )
    before = copy.deepcopy(minimal)
    reconnect = {"reconnect": False, "reconnect_max_ms": 2000}
    assert effective(minimal) == {
        "sources": [
            {
                "id": "unknown",
                "protocol": "serial",
                "options": {
                    "port": "/dev/ttyUSB0",
                    "baudrate": 115200,
                    "parser": "json",
                    "csv_fields": [],
                    "read_latency_ms": 2,
                    "bytesize": 8,
                    "parity": "none",
                    "stopbits": 1,
                    "eol": "\n",
                    "flush_on_open": False,
                    "init": "",
                    **reconnect,
                },
            },
            {
                "id": "imu",
                "protocol": "i2c",
                "options": {
                    "bus": "/dev/i2c-1",
                    "device_address": 104,
                    "register_address": 0,
                    "read_length": 6,
                    "poll_interval_us": 10000,
                    "sensor_type": "generic",
                    **reconnect,
                },
            },
            {
                "id": "unknown",
                "protocol": "spi",
                "options": {
                    "bus": "/dev/spidev0.0",
                    "mode": 3,
                    "speed_hz": 1000000,
                    "bits_per_word": 8,
                    "poll_interval_us": 1000,
                    "transfer_length": 4,
                    "sensor_type": "generic",
                    **reconnect,
                },
            },
        ],
        "shared_memory": "velto_shm",
        # Used only when a broker URL is given (here or by --mqtt).
        "mqtt": {"qos": 1, "batch": False, "insecure": False, "max_queued": 100000,
                 "max_queued_bytes": 67108864, "flush_s": 5},
    }
    assert minimal == before
    # The effective configuration is itself valid, and filling it again changes nothing.
    assert problem_lines(effective(minimal)) == []
    assert effective(effective(minimal)) == effective(minimal)


def test_effective_keeps_given_values_and_unknown_keys_in_place() -> None:
    document = {
        "note": "kept",
        "shared_memory": False,
        "sources": [{"options": {"port": "p", "extra": 1, "baudrate": 9600}, "protocol": "serial"}],
    }
    filled = effective(document)
    assert list(filled) == ["sources", "shared_memory", "mqtt", "note"]
    assert filled["shared_memory"] is False and filled["note"] == "kept"
    options = filled["sources"][0]["options"]
    assert list(options)[:2] == ["port", "baudrate"] and options["baudrate"] == 9600
    assert options["extra"] == 1


@pytest.mark.parametrize(
    ("document", "line"),
    [
        (with_sources(SERIAL, {"protocol": "i2c"}, SERIAL), "ok: 3 sources (serial 2, i2c 1)"),
        (with_sources({"protocol": "spi"}), "ok: 1 source (spi 1)"),
    ],
)
def test_summary(document: Any, line: str) -> None:
    assert summary(document) == line


def test_lenient_turns_only_unknown_keys_into_warnings() -> None:
    text = json.dumps(with_sources(serial(baudrat=9600, baudrate=0), note=1))
    checked = check_text(text, "cfg.json")
    strict = [
        'cfg.json: sources/0/options/baudrat: unknown option (did you mean "baudrate"?)',
        "cfg.json: sources/0/options/baudrate: 0 is below the minimum 1",
        "cfg.json: note: unknown key",
    ]
    assert checked.errors() == strict and checked.warnings() == []
    assert checked.errors(lenient=True) == [strict[1]]
    assert checked.warnings(lenient=True) == [strict[0], strict[2]]


# The schema, shipped in the package and found through importlib.resources.


def sections() -> dict[str, dict[str, Any]]:
    """The schema's objects as the README's tables show them: properties and required keys."""
    defs = config.schema()["$defs"]
    return {
        "top": config.schema(),
        "source": defs["source"],
        "serial": defs["serial_options"],
        "spi": defs["spi_options"],
        "i2c": defs["i2c_options"],
    }


def resolved(node: dict[str, Any]) -> dict[str, Any]:
    while "$ref" in node:
        target = config.schema()["$defs"][node["$ref"].removeprefix("#/$defs/")]
        node = {**target, **{k: v for k, v in node.items() if k != "$ref"}}
    return node


def readme_tables() -> dict[str, dict[str, list[str]]]:
    """The configuration reference's tables: key -> cells, by section."""
    text = README.read_text(encoding="utf-8")
    reference = text[text.index("## Configuration reference") : text.index("## Statistics")]
    heading_of = {
        "### Serial sources": "serial",
        "### SPI sources": "spi",
        "### I2C sources": "i2c",
    }
    tables: dict[str, dict[str, list[str]]] = {}
    section, top_tables = "top", 0
    in_table = False
    for line in reference.splitlines():
        for heading, name in heading_of.items():
            if line.startswith(heading):
                section = name
        if line.startswith('| `"'):
            if not in_table and section in ("top", "source"):
                section = "top" if top_tables == 0 else "source"
                top_tables += 1
            in_table = True
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            tables.setdefault(section, {})[cells[0].strip('`"')] = cells
        else:
            in_table = False
    return tables


def test_schema_is_shipped_in_the_package_and_is_a_valid_schema() -> None:
    from importlib import resources

    text = resources.files("velto.config").joinpath(config.SCHEMA_RESOURCE).read_text(
        encoding="utf-8")
    assert json.loads(text) == config.schema()
    jsonschema.Draft202012Validator.check_schema(config.schema())


@pytest.mark.parametrize("section", ["top", "source", "serial", "spi", "i2c"])
def test_every_property_has_a_description_and_a_valid_default(section: str) -> None:
    for key, node in sections()[section]["properties"].items():
        prop = resolved(node)
        assert prop.get("description", "").strip(), key
        assert "\n" not in prop["description"]
        if "default" in prop:
            assert jsonschema.Draft202012Validator(prop).is_valid(prop["default"]), key


@pytest.mark.parametrize("section", ["top", "source", "serial", "spi", "i2c"])
def test_readme_tables_and_schema_agree(section: str) -> None:
    node = sections()[section]
    table = readme_tables()[section]
    assert list(table) == list(node["properties"])
    for key, sub in node["properties"].items():
        prop = resolved(sub)
        type_cell, default_cell = table[key][1], table[key][2]
        if "default" in prop:
            assert f"`{json.dumps(prop['default'])}`" in default_cell, (key, default_cell)
        elif key in node.get("required", []):
            assert default_cell == "required", key
        else:
            # No default: without the key the device keeps what it has (flow control).
            assert default_cell == "as the port has it", (key, default_cell)
        if "minimum" in prop:
            assert f"{prop['minimum']} to {prop['maximum']}" in type_cell, (key, type_cell)
        for choice in prop.get("enum", []):
            assert f"`{json.dumps(choice)}`" in type_cell, (key, type_cell)


# Agreement with the runtime: what the check accepts, the runtime starts with the same values.

STATS_KEYS = {
    "serial": ("port", "baudrate"),
    "spi": ("bus", "speed_hz"),
    "i2c": ("bus", "device_address"),
}


def driver_stats(document: Any) -> dict[str, Any]:
    with _velto_core.VeltoRuntime(json.dumps(document)) as runtime:
        (driver,) = json.loads(runtime.get_stats())["drivers"]
    return {key: driver[key] for key in STATS_KEYS[driver["protocol"]]}


@pytest.mark.parametrize(
    "source",
    [
        {"protocol": "serial", "options": {"port": "/nonexistent/tty"}},
        {"protocol": "spi", "options": {"bus": "/nonexistent/spidev"}},
        {"protocol": "i2c", "options": {"bus": "/nonexistent/i2c"}},
    ],
)
def test_effective_defaults_are_the_runtimes_defaults(source: dict[str, Any]) -> None:
    minimal = with_sources(source)
    assert driver_stats(effective(minimal)) == driver_stats(minimal)


def numeric_bounds() -> list[tuple[str, str, int]]:
    cases = []
    for protocol in ("serial", "spi", "i2c"):
        for key, node in sections()[protocol]["properties"].items():
            prop = resolved(node)
            if prop.get("type") == "integer":
                cases += [(protocol, key, prop["minimum"]), (protocol, key, prop["maximum"])]
    return cases


@pytest.mark.parametrize(("protocol", "key", "value"), numeric_bounds())
def test_runtime_starts_with_every_bound_the_schema_accepts(
    protocol: str, key: str, value: int
) -> None:
    options = {"port": "/nonexistent/tty"} if protocol == "serial" else {"bus": "/nonexistent/dev"}
    document = with_sources({"protocol": protocol, "options": {**options, key: value}})
    assert problem_lines(document) == []
    stats = driver_stats(document)  # start() raises for a value the driver refuses
    if key in stats:
        assert stats[key] == value


# Agreement with the runtime on what a text can be read at all: the command refuses exactly the
# texts that the runtime's constructor logs as unreadable, at the same nesting limit.


def runtime_reads(text: str) -> bool:
    """False when the runtime logs the text as unreadable and runs with no sources."""
    with Log() as log:
        _velto_core.VeltoRuntime(text)
        logged = log.lines()
    return not any(level == "error" and line.startswith("Failed to parse config: ")
                   for level, line in logged)


def python_reads(text: str) -> bool:
    try:
        parse_text(text, "cfg.json")
    except ConfigError:
        return False
    return True


def arrays(depth: int) -> str:
    return "[" * depth + "]" * depth


def objects(depth: int, inner: str = "1") -> str:
    return '{"a": ' * depth + inner + "}" * depth


@pytest.mark.parametrize(
    ("text", "readable"),
    [
        (arrays(MAX_NESTING_DEPTH), True),
        (arrays(MAX_NESTING_DEPTH + 1), False),
        (objects(MAX_NESTING_DEPTH), True),
        (objects(MAX_NESTING_DEPTH + 1), False),
        (objects(MAX_NESTING_DEPTH - 1, "[]"), True),
        (objects(MAX_NESTING_DEPTH - 1, "[[]]"), False),
        (arrays(200_000), False),
        ('{"note": 1e400}', False),
        ('{"note": -1e400}', False),
        ('{"note": 1e308}', True),
        ('{"note": ' + "9" * 400 + "}", False),
        ('{"note": ' + "1" * 308 + "}", True),
        ('{"note": 18446744073709551616}', True),
        ('{"note": -9223372036854775809}', True),
    ],
    ids=lambda value: value[:24] if isinstance(value, str) else str(value),
)
def test_command_and_runtime_read_the_same_texts(text: str, readable: bool) -> None:
    assert MAX_NESTING_DEPTH == 64
    assert (python_reads(text), runtime_reads(text)) == (readable, readable)


def test_runtime_ignores_the_unknown_keys_that_only_the_command_refuses() -> None:
    document = {"note": "rig 2", "sources": [
        {"protocol": "serial", "extra": 1,
         "options": {"port": "/nonexistent/tty", "baudrat": 9600}}]}
    assert problem_lines(document) == [
        "note: unknown key",
        "sources/0/extra: unknown key",
        'sources/0/options/baudrat: unknown option (did you mean "baudrate"?)',
    ]
    # The mistyped key is what the check is for: the runtime starts at its default rate.
    assert driver_stats(document) == {"port": "/nonexistent/tty", "baudrate": 115200}


# A record keeps the first 63 bytes of an id: "é" is two bytes, so 31 of them and an "x" make 63.
ID_63 = "é" * 31 + "x"
SIXTY_THREE = "s" * 63
# A long id as a problem line shows it: cut to 40 characters, its closing quote with them.
SHOWN_S = '"' + "s" * 36 + "..."


@pytest.mark.parametrize(
    ("ids", "lines"),
    [
        # Ids the record keeps whole, and unnamed sources (all "unknown"), pass.
        ([SIXTY_THREE, ID_63, "a", "b", "unknown", "unknown", None, None], []),
        (["t", "t"], ['sources/1/id: "t" equals sources/0/id: the data could not tell the two '
                      "sources apart"]),
        (["a", "b", "a", "b"],
         ['sources/2/id: "a" equals sources/0/id: the data could not tell the two sources apart',
          'sources/3/id: "b" equals sources/1/id: the data could not tell the two sources apart']),
        ([SIXTY_THREE + "a"],
         [f'sources/0/id: {SHOWN_S} is 64 bytes long; a record keeps the first 63 bytes '
          "of an id"]),
        # Two long ids that share their first 63 bytes: both too long, and one id in the data.
        (["x", SIXTY_THREE + "-left", SIXTY_THREE + "-right"],
         [f'sources/1/id: {SHOWN_S} is 68 bytes long; a record keeps the first 63 bytes '
          "of an id",
          f'sources/2/id: {SHOWN_S} is 69 bytes long; a record keeps the first 63 bytes '
          "of an id",
          f'sources/2/id: {SHOWN_S} equals sources/1/id after the 63-byte cut: the data '
          "could not tell the two sources apart"]),
        # Cut in the middle of a two-byte character: the bytes decide, as in the record.
        ([ID_63, "é" * 32],
         ['sources/1/id: "' + "é" * 32 + '" is 64 bytes long; a record '
          "keeps the first 63 bytes of an id"]),
        ([SIXTY_THREE, SIXTY_THREE + "é"],
         [f'sources/1/id: {SHOWN_S} is 65 bytes long; a record keeps the first 63 bytes '
          "of an id",
          f'sources/1/id: {SHOWN_S} equals sources/0/id after the 63-byte cut: the data '
          "could not tell the two sources apart"]),
    ],
    ids=["kept-whole", "equal", "two-pairs", "too-long", "equal-after-cut", "cut-in-character",
         "long-equals-short"],
)
def test_ids_the_records_cannot_tell_apart_are_refused(ids: list[str | None],
                                                       lines: list[str]) -> None:
    sources = [{**SERIAL} if i is None else {"id": i, **SERIAL} for i in ids]
    assert problem_lines(with_sources(*sources)) == lines
