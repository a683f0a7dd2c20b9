"""The Python surface a user meets first: velto.open() with a dict, a JSON text or a path,
velto.stats(), the reprs of messages, buffers, runtimes and shared-memory batches, and a
docstring on every class, method, property and function of the core."""

from __future__ import annotations

import inspect
import json
import math
from pathlib import Path
from typing import Any

import pytest

import _velto_core
import velto
from runtime_support import SerialPty, wait_until
from velto.shm import Batch, Record


@pytest.fixture
def pty() -> Any:
    p = SerialPty()
    yield p
    p.close()


def document(port: str, region: str, sid: str = "dev") -> dict[str, Any]:
    return {"shared_memory": region,
            "sources": [{"id": sid, "protocol": "serial", "options": {"port": port}}]}


@pytest.mark.parametrize("form", ["dict", "text", "path", "pathlike"])
def test_open_takes_a_dict_a_json_text_or_a_path(form: str, pty: SerialPty, region_name: str,
                                                  tmp_path: Path) -> None:
    doc = document(pty.port, region_name, sid=f"via-{form}")
    config_file = tmp_path / "cfg.json"
    config_file.write_text(json.dumps(doc))
    given: Any = {"dict": doc, "text": json.dumps(doc), "path": str(config_file),
                  "pathlike": config_file}[form]
    runtime = velto.open(given)
    assert isinstance(runtime, _velto_core.VeltoRuntime)
    # Not started until the block is entered.
    assert velto.stats(runtime)["drivers"] == []
    with runtime as rt:
        assert rt is runtime
        wait_until(lambda: velto.stats(rt)["drivers"][0]["state"] == "reading", what="reading")
        pty.write_lines(['{"t": 1}', '{"t": 2}'])
        wait_until(lambda: velto.stats(rt)["buffer_size"] == 2, what="two messages")
        stats = velto.stats(rt)
        assert isinstance(stats, dict)
        assert stats["drivers"][0]["source_id"] == f"via-{form}"
        assert stats["drivers"][0]["messages_sent"] == 2
        assert [m.payload for m in rt.get_messages()] == [b'{"t":1}', b'{"t":2}']
    assert velto.stats(runtime)["drivers"] == []


@pytest.mark.parametrize(
    ("config", "lines"),
    [
        ({"sources": [{"protocol": "serial", "options": {"port": "/dev/x", "baudrat": 9600}}]},
         ['configuration dict: sources/0/options/baudrat: unknown option (did you mean '
          '"baudrate"?)']),
        ({"sources": []}, ["configuration dict: sources: is empty; at least one entry is needed"]),
        ('{"sources": [', None),
        ({"sources": [{"protocol": "serial", "options": {"port": "/dev/x", "baudrate": math.nan}}]},
         ["configuration dict: Out of range float values are not JSON compliant: nan"]),
        ({"sources": [{"protocol": "serial", "options": {"port": object()}}]}, None),
        ("/nonexistent/velto.json", ["cannot read configuration /nonexistent/velto.json: "
                                     "No such file or directory"]),
        ("-", None),
    ],
    ids=["unknown-key", "no-sources", "broken-text", "nan", "not-json-type", "missing-file",
         "stdin"],
)
def test_open_refuses_with_one_line_per_problem(config: Any, lines: list[str] | None) -> None:
    with pytest.raises(velto.ConfigError) as exc:
        velto.open(config)
    assert exc.value.lines
    assert all("\n" not in line for line in exc.value.lines)
    if lines is not None:
        assert list(exc.value.lines) == lines


def test_open_refuses_a_dict_that_refers_to_itself() -> None:
    config: dict[str, Any] = {"sources": []}
    config["sources"].append(config)
    with pytest.raises(velto.ConfigError, match="configuration dict: "):
        velto.open(config)


@pytest.mark.parametrize("config", [42, None, b'{"sources": []}', ["sources"]])
def test_open_refuses_other_types(config: Any) -> None:
    with pytest.raises(TypeError, match="takes a dict, a JSON text or a path"):
        velto.open(config)


def test_open_lenient_allows_unknown_keys(pty: SerialPty, region_name: str) -> None:
    doc = document(pty.port, region_name)
    doc["sources"][0]["options"]["colour"] = "blue"
    with pytest.raises(velto.ConfigError, match="unknown option"):
        velto.open(doc)
    with velto.open(doc, lenient=True) as rt:
        assert len(velto.stats(rt)["drivers"]) == 1


# --- reprs ---

def test_message_repr_shows_its_fields_and_cuts_a_long_payload() -> None:
    msg = _velto_core.SensorMessage()
    msg.source_id = "thermo"
    msg.protocol = "serial"
    msg.timestamp = 1.5
    msg.payload = b'{"t":21.5}'
    assert repr(msg) == ("<SensorMessage source_id='thermo' protocol='serial' timestamp=1.5 "
                         "payload=b'{\"t\":21.5}' (10 bytes)>")
    msg.payload = b"x" * 512
    assert repr(msg) == ("<SensorMessage source_id='thermo' protocol='serial' timestamp=1.5 "
                         f"payload={b'x' * 60!r}... (512 bytes)>")


def test_message_repr_never_fails_on_a_cut_character() -> None:
    msg = _velto_core.SensorMessage()
    # 62 ASCII bytes and a two-byte character: the 63-byte field keeps half of it.
    msg.source_id = "a" * 62 + "é"
    with pytest.raises(UnicodeDecodeError):
        msg.source_id
    assert repr(msg).startswith("<SensorMessage source_id='" + "a" * 62 + "\ufffd'")


def test_buffer_repr_shows_its_counts() -> None:
    buffer = _velto_core.SensorBuffer()
    assert repr(buffer) == "<SensorBuffer queued=0 pushed=0 dropped=0>"
    buffer.push(_velto_core.SensorMessage())
    buffer.push(_velto_core.SensorMessage())
    assert repr(buffer) == "<SensorBuffer queued=2 pushed=2 dropped=0>"


def test_runtime_repr_counts_sources_running_drivers_and_queued_messages(
        region_name: str) -> None:
    a, b = SerialPty(), SerialPty()
    try:
        config = {"shared_memory": region_name, "sources": [
            {"id": "a", "protocol": "serial", "options": {"port": a.port}},
            {"id": "b", "protocol": "serial", "options": {"port": b.port}},
            {"id": "gone", "protocol": "serial", "options": {"port": "/nonexistent/tty"}}]}
        runtime = _velto_core.VeltoRuntime(json.dumps(config))
        assert repr(runtime) == "<VeltoRuntime sources=3 running=0 queued=0>"
        with runtime:
            wait_until(lambda: "running=2 " in repr(runtime), what="two drivers running")
            a.write_lines(['{"n": 1}'] * 13)
            wait_until(lambda: repr(runtime).endswith("queued=13>"), what="13 queued")
            assert repr(runtime) == "<VeltoRuntime sources=3 running=2 queued=13>"
        assert repr(runtime) == "<VeltoRuntime sources=3 running=0 queued=13>"
    finally:
        a.close()
        b.close()


@pytest.mark.parametrize("text", ["{", "[]", '{"sources": {"a": {"protocol": "serial"}}}'])
def test_runtime_repr_of_a_configuration_without_a_sources_array(text: str) -> None:
    runtime = _velto_core.VeltoRuntime(text)
    assert repr(runtime) == "<VeltoRuntime sources=0 running=0 queued=0>"


def test_batch_repr() -> None:
    batch = Batch([Record("s", "serial", 1.0, b"{}")] * 3, sequence=8, writer_pid=1234,
                  writer_alive=False)
    assert repr(batch) == "<Batch records=3 sequence=8 writer_pid=1234 (gone)>"


# --- docstrings ---

def bound_callables() -> list[tuple[str, Any]]:
    """Every class of the core, with its methods and properties, and every function; special
    methods only where they do something a reader should know (__repr__ explains itself)."""
    found = []
    for name, value in vars(_velto_core).items():
        if name.startswith("__"):
            continue
        if inspect.isclass(value):
            found.append((name, value))
            for attr, member in vars(value).items():
                if attr.startswith("__") and attr not in ("__init__", "__enter__", "__exit__"):
                    continue
                if attr == "__init__" and not type(member).__module__.startswith("nanobind"):
                    continue  # no constructor bound: instances come from the core only
                found.append((f"{name}.{attr}", member))
        elif callable(value):
            found.append((name, value))
    return found


@pytest.mark.parametrize(("name", "obj"), bound_callables(),
                         ids=lambda v: v if isinstance(v, str) else "")
def test_every_class_method_property_and_function_is_documented(name: str, obj: Any) -> None:
    doc = obj.__doc__
    assert doc, f"{name} has no docstring"
    if inspect.isclass(obj) or isinstance(obj, property):
        text = doc  # a property's docstring is its text alone
    else:
        # A function's: its signature line, a blank line, then the text.
        signature, blank, text = doc.partition("\n\n")
        assert blank, f"{name}: {doc!r} holds only its signature"
    assert len(text.strip()) > 10, f"{name}: {doc!r}"


def test_velto_open_and_stats_are_documented() -> None:
    assert velto.open.__doc__ and "with velto.open" in velto.open.__doc__
    assert velto.stats.__doc__ and "dict" in velto.stats.__doc__
