"""Recordings: `velto run --record` writes Parquet that pandas, polars and DuckDB open, a kill
loses at most the flush period, rotation neither loses nor doubles, `velto replay` plays the
same JSON lines, and a folder that cannot be written ends the run in one line."""

from __future__ import annotations

import json
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
import uuid
from collections import Counter
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from prometheus_client.parser import text_string_to_metric_families

import _velto_core
from pty_sensor import PtySensor, default_sigint, serial_config, velto_command
from velto import recording
from velto.recording import RECORD_DTYPE


def reading(seq: int) -> str:
    return json.dumps({"seq": seq, "temp": 20 + (seq % 7) * 0.25, "ok": seq % 2 == 0,
                       "tag": f"t{seq % 3}", "pos": [seq, -seq]})


def error_lines(stderr: bytes) -> list[str]:
    """The lines that say why a command ended (a demo first says what it runs)."""
    return [line for line in stderr.decode().splitlines() if not line.startswith("velto demo:")]


def lines_of(path: Path) -> list[bytes]:
    return path.read_bytes().splitlines()


def by_source(lines: list[bytes]) -> dict[str, list[bytes]]:
    out: dict[str, list[bytes]] = {}
    for line in lines:
        out.setdefault(json.loads(line)["source_id"], []).append(line)
    return out


def recorded_lines(folder: Path) -> list[bytes]:
    """The JSON lines of every recorded record, by the core's formatter."""
    table = recording.read(folder)
    lines: list[bytes] = []
    for source in table.column("source_id").unique().to_pylist():
        rows = table.filter(pa.compute.equal(table.column("source_id"), source))
        records = recording.table_to_records(rows, source)
        lines.extend(_velto_core.format_json_lines(list(_messages(records))).splitlines())
    return lines


def _messages(records: np.ndarray) -> Iterator[_velto_core.SensorMessage]:
    for r in records:
        m = _velto_core.SensorMessage()
        m.source_id = recording.text_of(bytes(r["source_id"]))
        m.protocol = recording.text_of(bytes(r["protocol"]))
        m.timestamp = float(r["timestamp"])
        m.payload = bytes(r["payload"][:r["payload_size"]])
        yield m


class Session:
    """`velto run` with pty sources, recording into `folder` and writing lines.jsonl."""

    def __init__(self, tmp_path: Path, region: str, *, sources: int = 2, period: float = 0.002,
                 extra: tuple[str, ...] = ()) -> None:
        self.tmp_path = tmp_path
        self.folder = tmp_path / "rec"
        self.lines = tmp_path / "lines.jsonl"
        self.sensors = [PtySensor(reading, period) for _ in range(sources)]
        self.ids = [f"s{i} é/{uuid.uuid4().hex[:4]}" for i in range(sources)]
        serial_config(tmp_path / "cfg.json", [
            {"id": sid, "protocol": "serial", "options": {"port": sensor.port}}
            for sid, sensor in zip(self.ids, self.sensors)], region=region)
        self.args = ["run", "cfg.json", "--record", str(self.folder), "-o", str(self.lines),
                     "--interval-ms", "5", *extra]

    def __enter__(self) -> Session:
        for sensor in self.sensors:
            sensor.__enter__()
        return self

    def __exit__(self, *exc: object) -> None:
        for sensor in self.sensors:
            sensor.__exit__()

    def start(self) -> subprocess.Popen[bytes]:
        """Starts velto and returns once lines flow (the start-up loads pyarrow)."""
        proc = subprocess.Popen(velto_command(*self.args), cwd=self.tmp_path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, preexec_fn=default_sigint)
        deadline = time.monotonic() + 60
        while not (self.lines.exists() and self.lines.stat().st_size > 1000):
            assert proc.poll() is None, proc.communicate()[1].decode()
            assert time.monotonic() < deadline, "no line within 60 s"
            time.sleep(0.02)
        return proc

    def run(self, seconds: float) -> str:
        proc = self.start()
        time.sleep(seconds)
        proc.send_signal(signal.SIGINT)
        try:
            err = proc.communicate(timeout=60)[1].decode()
        finally:
            proc.kill()
        assert proc.returncode == 0, err
        return err


# -- the record's round trip ---------------------------------------------------------------

def test_timestamps_come_back_as_the_same_doubles() -> None:
    rng = np.random.default_rng(7)
    seconds = np.concatenate([rng.uniform(1e7, 4e9, 100_000), [1.7e9, 1765910937.1234567,
                                                               np.nextafter(1.7e9, 2e9)]])
    back = recording.ns_to_seconds(recording.seconds_to_ns(seconds))
    assert np.array_equal(back, seconds)


@pytest.mark.parametrize("payload", [b"", b'{"a":1}', bytes(range(256)) * 2, b"\0\0\0",
                                     b"x" * 512, "é".encode() * 10])
def test_records_survive_the_journal_and_back(payload: bytes) -> None:
    records = np.zeros(3, RECORD_DTYPE)
    records["source_id"] = [b"a", b"b\0junk", b"a"]
    records["protocol"] = b"serial"
    records["timestamp"] = [1.7e9 + 0.1234567, 1.7e9 + 1, 1.7e9 + 2]
    records["payload"][:, :len(payload)] = np.frombuffer(payload, np.uint8)
    records["payload_size"] = [len(payload), len(payload), 9999]  # clamped to 512
    split = recording.split_records(records)
    assert sorted(split) == ["a", "b"]
    back = recording.table_to_records(pa.Table.from_batches([split["a"]]), "a")
    assert back["timestamp"].tolist() == [records["timestamp"][0], records["timestamp"][2]]
    assert bytes(back[0]["payload"][:back[0]["payload_size"]]) == payload
    assert back["payload_size"].tolist() == [len(payload), 512]


def test_field_columns_follow_the_column_rules() -> None:
    payloads = [b'{"t":1,"s":"x","n":{"a":true},"l":[1,2]}', b'{"t":2.5,"s":3,"big":1e400}',
                b"not json", b'{"t":NaN}', b'{"e":{},"z":null}']
    table = pa.table({"payload": pa.array(payloads, pa.binary())})
    cols = recording._field_columns(table)
    assert list(cols) == ["t", "s", "n.a", "l[0]", "l[1]", "big", "e", "z"]
    assert cols["t"].type == pa.float64()
    assert cols["t"].to_pylist()[:2] == [1.0, 2.5] and math.isnan(cols["t"].to_pylist()[2])
    assert cols["s"].to_pylist() == ["x", "3", None, None, None]
    assert cols["n.a"].to_pylist()[0] == 1.0
    assert cols["big"].to_pylist()[1] == math.inf
    assert cols["e"].to_pylist()[4] == "{}" and cols["z"].to_pylist()[4] == "null"


def same_columns(a: dict[str, pa.Array], b: dict[str, pa.Array]) -> bool:
    def plain(column: pa.Array) -> list[Any]:
        return ["nan" if isinstance(v, float) and math.isnan(v) else v for v in column.to_pylist()]
    # The same columns; their order may differ (pyarrow puts a nested field beside its parent).
    return sorted(a) == sorted(b) and all(a[k].type == b[k].type and plain(a[k]) == plain(b[k])
                                          for k in a)


def plain_columns(columns: dict[str, pa.Array]) -> list[tuple[str, Any, list[Any]]]:
    def plain(column: pa.Array) -> list[Any]:
        return ["nan" if isinstance(v, float) and math.isnan(v) else v for v in column.to_pylist()]
    return [(name, column.type, plain(column)) for name, column in columns.items()]


# The core's column builder (recording._field_columns) against json.loads flattened
# (recording._python_field_columns), payload table by payload table: names in the same order,
# the same types, the same values.
@pytest.mark.parametrize("payloads", [
    [reading(i).encode() for i in range(50)],
    [b'{"a":1}', b'{"b":"x","a":2.5}', b'{"n":{"m":{"k":true}},"z":[1,2]}',
     b'{"n":{"j":"y"},"a":3}'],
    [b'{"n":{"m":[{"k":true},{"k":false,"j":2}]}}'],  # lists of objects
    [b'{"n":{"m":[1,{"k":true}]}}'],                  # a list of two kinds
    [b'{"s":"\\"q\\" \\\\ \\t \\u00e9 \\ud83d\\ude00 \\/"}', b'{"big":123456789012345678901}'],
    [b'{"a":1}', b'{"a":"one"}'],                     # two types: text
    [b'{"t":"2026-12-16T18:30:00"}'],
    [b'{"a":null}', b'{"a":1}'], [b'{"a":null}', b'{"b":null}'],
    [b'{"a":1}', b"plain text", b"", b"\xff\xfe{", b'{"a":2'],  # not JSON: no fields
    [b'{"a":1}\n', b'{"a":2}', b' {"a":3}', b'{"a":4} \t\r\n'],
    # Numbers in a text column as json.dumps writes json.loads's int or float.
    [b'{"x":"s"}'] + [b'{"x":%s}' % t for t in (
        b"1", b"-0", b"0", b"-0.0", b"1.0", b"1e5", b"1E5", b"0.1", b"1e-7", b"1e-4", b"1.5e-5",
        b"1e16", b"1e15", b"123456789012345678", b"123456789012345678.0", b"1e400", b"-1e400",
        b"2.5E+3", b"3.14159265358979323846", b"5e-324", b"1.7976931348623157e308",
        b"12345678901234567890123", b"true", b"false", b"null", b"{}", b"[]")],
    [b'{"e":{},"l":[],"z":null}', b'{}', b'[]', b'{"e":{"k":1}}'],  # empty containers as text
    [b"5", b'"text"', b"true", b"null", b"[1,[2,[]]]"],  # bare values give no field
    [b'{"":1,"a":{"":2},"b":{"":{"c":3}},"d":{"":[4]}}'],  # empty names
    [b'{"timestamp":1,"payload":{"x":2},"source_id":"s"}'],
    [b'{"\xc3\xa9t\xc3\xa9":1,"\xe6\xb8\xa9":"\xe2\x82\xac"}', b'{"k":"\xed\xa0\x80"}'],
    [b'{"a":NaN}', b'{"a":Infinity}', b'{"a":-Infinity}', b'{"a":1}'],
    [b'{"a":1,"a":2,"b":3}', b'{"b":"x","c":1,"b":true}'],  # a repeated key: the last stands
    [b'{"a":01}', b'{"a":1.}', b'{"a":.5}', b'{"a":+1}', b'{"a":"\x01"}', b'{"a":1}'],
    [b"[" * 100 + b"1" + b"]" * 100, b'{"d":' + b"[" * 200 + b"]" * 200 + b"}"],  # deep
    [b'{"l":[1,2,3]}', b'{"l":[4]}', b'{"s":"\\u00e9"}'],
    [bytes([0x7B, 0x22, 0x61, 0x22, 0x3A, 0x31, 0x7D]) + b"x" * 505],  # cut at 512
])
def test_builder_fields_agree_with_json_loads(payloads: list[bytes]) -> None:
    table = pa.table({"payload": pa.array(payloads, pa.binary())})
    assert plain_columns(recording._field_columns(table)) == plain_columns(
        recording._python_field_columns(table))


def random_payload(rng: random.Random) -> bytes:
    def value(depth: int) -> Any:
        kind = rng.randrange(9 if depth < 3 else 6)
        if kind == 0:
            return rng.randint(-2**70, 2**70)
        if kind == 1:
            return rng.choice([0.0, -0.0, 1e-9, 1e300, 123.456, rng.uniform(-1e6, 1e6)])
        if kind == 2:
            return rng.choice([True, False, None])
        if kind in (3, 4):
            return "".join(rng.choice("ab\"\\é€\n😀 ") for _ in range(rng.randrange(4)))
        if kind == 5:
            return rng.random()
        if kind in (6, 7):
            return {rng.choice("abcd"): value(depth + 1) for _ in range(rng.randrange(4))}
        return [value(depth + 1) for _ in range(rng.randrange(3))]
    text = json.dumps({rng.choice("xyzw"): value(0) for _ in range(rng.randrange(1, 5))},
                      ensure_ascii=rng.random() < 0.5)
    return text.encode()


def test_builder_fields_agree_with_json_loads_on_random_payloads() -> None:
    rng = random.Random(25)
    for _ in range(20):
        payloads = [random_payload(rng) for _ in range(50)]
        table = pa.table({"payload": pa.array(payloads, pa.binary())})
        assert plain_columns(recording._field_columns(table)) == plain_columns(
            recording._python_field_columns(table)), payloads


def test_lone_surrogates_give_no_fields() -> None:
    # json.loads reads "\ud800" as a string that no UTF-8 text column can hold: the builder
    # reads such a payload as not JSON text, and the other payloads keep their fields.
    table = pa.table({"payload": pa.array([b'{"l":[1,2]}', b'{"e":"\\ud800","l":[3]}'])})
    columns = recording._field_columns(table)
    assert list(columns) == ["l[0]", "l[1]"]
    values = columns["l[0]"].to_pylist()
    assert values[0] == 1.0 and math.isnan(values[1])


def test_payload_columns_cap_the_fields_and_count_the_rest() -> None:
    payloads = [json.dumps({f"k{i}": i, "same": i}).encode() for i in range(1100)]
    data = np.frombuffer(b"".join(payloads), np.uint8)
    offsets = np.zeros(len(payloads) + 1, np.int32)
    np.cumsum([len(p) for p in payloads], out=offsets[1:])
    batch = _velto_core.payload_columns(offsets, data)
    assert len(batch) == 1100 and batch.source_id == "" and "timestamp" not in batch
    assert len(batch.names) == recording.MAX_FIELDS
    assert batch.names[:3] == ["k0", "same", "k1"]
    assert batch.fields_dropped == 1100 - (recording.MAX_FIELDS - 1)
    assert list(recording._python_field_columns(pa.table({"payload": payloads}))) == batch.names


@pytest.mark.parametrize(("offsets", "data", "error"), [
    (np.zeros(0, np.int32), np.zeros(4, np.uint8), ValueError),        # no end offset
    (np.array([0, 5], np.int32), np.zeros(4, np.uint8), ValueError),   # past the data
    (np.array([2, 1], np.int32), np.zeros(4, np.uint8), ValueError),   # falling
    (np.array([-1, 1], np.int32), np.zeros(4, np.uint8), ValueError),  # before the data
    (np.zeros((1, 2), np.int32), np.zeros(4, np.uint8), TypeError),    # not one dimension
    ("0,1", np.zeros(4, np.uint8), TypeError),
])
def test_payload_columns_refuse_bad_offsets(offsets: Any, data: Any,
                                            error: type[Exception]) -> None:
    with pytest.raises(error):
        _velto_core.payload_columns(offsets, data)


def test_split_records_by_source_with_times_and_exact_payloads() -> None:
    records = np.zeros(7, RECORD_DTYPE)
    records["source_id"] = [b"a", b"b\0junk", b"a", b"b", b"\xc3", b"a", b"\xc4"]
    records["protocol"] = [b"serial", b"spi", b"serial", b"i2c", b"serial", b"serial", b"serial"]
    records["timestamp"] = np.arange(7) + 0.5
    sizes = [0, 3, 512, 7, 1, 9999, 2]
    for i, size in enumerate(sizes):
        records["payload"][i, :min(size, 512)] = (np.arange(min(size, 512)) + i) % 256
    records["payload_size"] = sizes
    # Sources by their bytes: the last two read as the same text and stay apart here.
    split = _velto_core.split_records(records)
    assert [part.source_id for part in split] == ["a", "b", "\ufffd", "\ufffd"]
    a, b = split[0], split[1]
    assert a.protocol == "serial" and a.names == ["timestamp", "payload"]
    assert a["timestamp"].tolist() == [0.5, 2.5, 5.5]
    assert list(a["payload"]) == [bytes(records["payload"][i, :min(sizes[i], 512)])
                                  for i in (0, 2, 5)]
    # Two protocols in one source: each record's comes along.
    assert b.protocol == "spi" and list(b["protocol"]) == [b"spi", b"i2c"]
    arrow = pa.record_batch(a)
    assert arrow.schema.types == [pa.float64(), pa.binary()]
    assert arrow.column(1).null_count == 0
    journal = recording.split_records(records)
    assert list(journal) == ["a", "b", "\ufffd"]
    assert journal["\ufffd"].column("timestamp").to_pylist() == pa.array(
        [4_500_000_000, 6_500_000_000], pa.timestamp("ns", tz="UTC")).to_pylist()
    assert journal["b"].column("protocol").to_pylist() == ["spi", "i2c"]
    assert journal["a"].schema == recording.JOURNAL_SCHEMA
    assert recording.split_records(records[:0]) == {}


def test_take_split_gives_the_parts_split_records_gives_and_empties_the_tap() -> None:
    records = np.zeros(6, RECORD_DTYPE)
    records["source_id"] = [b"a", b"b", b"a", b"b", b"c", b"a"]
    records["protocol"] = [b"serial", b"spi", b"serial", b"i2c", b"serial", b"serial"]
    records["timestamp"] = np.arange(6) + 0.25
    for i in range(6):
        records["payload"][i, :i + 1] = ord("0") + i
    records["payload_size"] = np.arange(6) + 1
    loop = _velto_core.DrainLoop()
    tap = loop.add_tap()
    assert tap.take_split() == []
    loop.pump_records(records[:4])
    loop.pump_records(records[4:])
    taken = tap.take_split()
    assert tap.pending() == 0 and tap.take_split() == []
    expected = _velto_core.split_records(records)
    assert [part.source_id for part in taken] == [part.source_id for part in expected]
    for got, want in zip(taken, expected):
        assert pa.record_batch(got).equals(pa.record_batch(want))
    journal = recording.journal_batches(taken)
    assert {k: v.to_pydict() for k, v in journal.items()} == {
        k: v.to_pydict() for k, v in recording.split_records(records).items()}


@pytest.mark.parametrize("bad", [np.zeros(3, np.float64), np.zeros((2, 2), RECORD_DTYPE), [1, 2],
                                 np.zeros(4, RECORD_DTYPE)[::2]])
def test_split_records_refuses_other_arrays(bad: Any) -> None:
    with pytest.raises(TypeError):
        _velto_core.split_records(bad)


def test_pump_columns_writes_the_lines_of_pump_records() -> None:
    payloads = [b'{"a":1}', b"", bytes(range(256)) * 3, "é".encode() * 40, b"\0x\0"]
    table = pa.table({"timestamp": pa.array([10**18 + i * 123_456_789 for i in range(5)],
                                            pa.timestamp("ns", tz="UTC")),
                      "protocol": ["serial", "spi", "serial", "i2c", "s" * 40],
                      "payload": pa.array(payloads, pa.binary())})
    sources = pa.chunked_array([["x", "y" * 70], ["x", "é" * 40, "x"]])
    lines = []
    for pump in ("records", "columns"):
        loop = _velto_core.DrainLoop()
        tap = loop.add_tap()
        if pump == "records":
            assert loop.pump_records(recording.table_to_records(table, sources)) == 5
        else:
            assert loop.pump_columns(*recording.table_columns(table, sources)) == 5
        taken = tap.take()
        lines.append(_velto_core.format_json_lines(list(_messages(taken))))
        assert taken["payload_size"].tolist() == [7, 0, 512, 80, 3]
    assert lines[0] == lines[1]


@pytest.mark.parametrize("change", ["code", "offsets", "lengths", "texts"])
def test_pump_columns_refuses_what_does_not_fit(change: str) -> None:
    table = pa.table({"timestamp": pa.array([1, 2], pa.timestamp("ns", tz="UTC")),
                      "protocol": ["serial", "serial"], "payload": [b"a", b"bc"]})
    args = list(recording.table_columns(table, "s"))
    if change == "code":
        args[1] = np.array([0, 1], np.int32)
    elif change == "offsets":
        args[5] = np.array([0, 2, 1], np.int32)
    elif change == "lengths":
        args[4] = np.zeros(3)
    else:
        args[0] = ["s"]
    loop = _velto_core.DrainLoop()
    tap = loop.add_tap()
    with pytest.raises(TypeError if change == "texts" else ValueError):
        loop.pump_columns(*args)
    assert tap.pending() == 0


def test_a_field_named_like_a_column_is_renamed() -> None:
    journal = pa.table({"timestamp": pa.array([0], pa.timestamp("ns", tz="UTC")),
                        "protocol": ["p"],
                        "payload": pa.array([b'{"payload":1,"source_id":"x","payload_":2}'])})
    table = recording.segment_table(journal)
    assert table.column_names == ["timestamp", "protocol", "payload", "payload_", "source_id_",
                                  "payload__"]


def test_tap_hands_over_a_structured_array_and_counts_what_it_drops() -> None:
    loop = _velto_core.DrainLoop()
    tap = loop.add_tap(max_pending=5)
    records = np.zeros(8, RECORD_DTYPE)
    records["source_id"] = b"src"
    records["timestamp"] = np.arange(8)
    assert loop.pump_records(records) == 8
    taken = tap.take()
    assert taken.dtype == RECORD_DTYPE and taken.dtype.itemsize == 624
    assert taken["timestamp"].tolist() == [0, 1, 2, 3, 4]
    assert tap.stats() == {"offered": 8, "queued": 5, "dropped": 3, "pending": 0}
    assert len(tap.take()) == 0
    assert loop.stats()["outputs"][0]["records_dropped"] == 3
    # A slice starting off the record's alignment still pumps.
    raw = np.zeros(624 * 3 + 4, np.uint8)[4:].view(RECORD_DTYPE)
    assert loop.pump_records(raw) == 3


@pytest.mark.parametrize("bad", [np.zeros(3, np.float64), np.zeros((2, 2), RECORD_DTYPE), [1, 2]])
def test_pump_records_refuses_other_arrays(bad: Any) -> None:
    with pytest.raises(TypeError):
        _velto_core.DrainLoop().pump_records(bad)


# -- velto run --record ----------------------------------------------------------------------

def test_recording_matches_the_json_lines_and_opens_everywhere(tmp_path: Path,
                                                               region_name: str) -> None:
    with Session(tmp_path, region_name) as s:
        s.run(2.0)
    lines = lines_of(s.lines)
    assert len(lines) > 200
    assert by_source(recorded_lines(s.folder)) == by_source(lines)
    table = recording.read(s.folder)
    assert table.schema.field("timestamp").type == pa.timestamp("ns", tz="UTC")
    assert table.schema.field("temp").type == pa.float64()
    counts = Counter(table.column("source_id").to_pylist())
    assert counts == Counter(json.loads(line)["source_id"] for line in lines)
    assert not list((s.folder / "_open").glob("*/*.arrows*"))

    import duckdb
    import pandas as pd
    import polars as pl

    frame = pd.read_parquet(s.folder)
    assert Counter(frame["source_id"].astype(str)) == counts
    assert str(frame["timestamp"].dtype).startswith("datetime64[ns, UTC]")
    mine = table.to_pandas().sort_values(["source_id", "timestamp"]).reset_index(drop=True)
    theirs = frame.sort_values(["source_id", "timestamp"]).reset_index(drop=True)
    assert theirs["temp"].tolist() == mine["temp"].tolist()
    assert theirs["seq"].tolist() == mine["seq"].tolist()

    polars = pl.read_parquet(str(s.folder / "*" / "*.parquet"), hive_partitioning=True)
    assert Counter(polars["source_id"].to_list()) == counts
    assert sorted(polars["seq"].to_list()) == sorted(mine["seq"].tolist())

    rows = duckdb.sql(
        f"SELECT source_id, count(*), sum(temp) FROM read_parquet('{s.folder}/*/*.parquet',"
        " hive_partitioning = true) GROUP BY source_id").fetchall()
    assert {sid: n for sid, n, _ in rows} == counts
    for sid, _, total in rows:
        assert total == pytest.approx(mine[mine["source_id"] == sid]["temp"].sum())


@pytest.mark.parametrize("extra", [("--segment-s", "0.4"), ("--segment-mb", "0.02")])
def test_rotation_neither_loses_nor_doubles(tmp_path: Path, region_name: str,
                                            extra: tuple[str, ...]) -> None:
    with Session(tmp_path, region_name, extra=extra) as s:
        s.run(2.5)
    files = recording.file_paths(s.folder)
    per_source = Counter(path.parent.name for path in files)
    assert len(per_source) == 2 and min(per_source.values()) >= 2, files  # rotated, each source
    lines = lines_of(s.lines)
    assert by_source(recorded_lines(s.folder)) == by_source(lines)


def test_a_kill_loses_at_most_the_flush_period(tmp_path: Path, region_name: str) -> None:
    flush_s = 0.4
    rng = random.Random(28)
    for run in range(4):
        where = tmp_path / f"run{run}"
        where.mkdir()
        with Session(where, region_name, extra=("--flush-s", str(flush_s),
                                                "--segment-s", "0.7")) as s:
            proc = s.start()
            time.sleep(rng.uniform(1.0, 3.0))
            killed_at = time.time()
            proc.kill()
            proc.wait(timeout=30)
            assert proc.stderr is not None
            proc.stderr.close()
        # Nothing a reader would choke on before the repair, everything after it.
        recording.read(s.folder)
        assert subprocess.run(velto_command("recording", "repair", str(s.folder)),
                              capture_output=True, timeout=60).returncode == 0
        assert not list((s.folder / "_open").glob("*/*"))
        recorded = recorded_lines(s.folder)
        assert len(recorded) == len(set(recorded)), "a record came back twice"
        drained = lines_of(s.lines)
        # A line's drain follows its timestamp within a few drain periods.
        due = [line for line in drained
               if json.loads(line)["timestamp"] < killed_at - flush_s - 0.25]
        assert due, "the run was killed before it recorded anything"
        missing = set(due) - set(recorded)
        assert not missing, f"run {run}: {len(missing)} of {len(due)} lines lost"
        assert set(recorded) <= set(drained)


def test_the_next_run_completes_what_a_killed_run_left(tmp_path: Path, region_name: str) -> None:
    with Session(tmp_path, region_name, extra=("--segment-s", "60")) as s:
        proc = s.start()
        time.sleep(2.0)
        proc.kill()
        proc.wait(timeout=30)
        assert proc.stderr is not None
        proc.stderr.close()
        assert list((s.folder / "_open").glob("*/*.arrows.partial"))
        s.lines.unlink()
        err = s.run(1.0)
    assert "completed 2 segments" in err, err
    recorded = recorded_lines(s.folder)
    assert len(recorded) == len(set(recorded))
    assert len(recorded_lines(s.folder)) > 0


def test_a_second_recorder_on_the_same_folder_is_refused(tmp_path: Path) -> None:
    folder = tmp_path / "rec"
    lock = recording.FolderLock(folder)
    try:
        done = subprocess.run(velto_command("demo", "--duration", "1", "--record", str(folder)),
                              cwd=tmp_path, capture_output=True, timeout=60)
    finally:
        lock.release()
    assert done.returncode == 1
    assert error_lines(done.stderr) == [
        f"velto: error: {folder}: another velto is writing this recording"]


# -- replay ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def session(tmp_path_factory: pytest.TempPathFactory) -> Session:
    tmp = tmp_path_factory.mktemp("session")
    region = f"velto_test_{os.getpid()}_{uuid.uuid4().hex[:12]}"
    with Session(tmp, region, period=0.004) as s:
        s.run(2.0)
    Path("/dev/shm", region).unlink(missing_ok=True)
    return s


def replay(session: Session, *args: str, timeout: float = 60) -> tuple[list[bytes], str, float]:
    out = session.tmp_path / f"replay-{uuid.uuid4().hex[:6]}.jsonl"
    began = time.monotonic()
    done = subprocess.run(velto_command("replay", str(session.folder), "-o", str(out), *args),
                          cwd=session.tmp_path, capture_output=True, timeout=timeout)
    elapsed = time.monotonic() - began
    assert done.returncode == 0, done.stderr.decode()
    return lines_of(out), done.stderr.decode(), elapsed


def test_replay_writes_the_recorded_lines(session: Session) -> None:
    lines, err, _ = replay(session, "--speed", "0")
    recorded = lines_of(session.lines)
    assert by_source(lines) == by_source(recorded)
    stamps = [json.loads(line)["timestamp"] for line in lines]
    assert stamps == sorted(stamps)
    assert f"{len(recorded)} messages written" in err


# The velto command keeps pyarrow from importing pandas, which it never hands pyarrow; a program
# that calls main() with its own arguments may use pandas afterwards, so it is left alone.
PANDAS_PROBE = """
import importlib, json, sys
from velto.cli import main
args = json.loads(sys.argv[1])
if sys.argv[2] == "command":
    sys.argv = ["velto", *args]
    status = main()
else:
    status = main(args)
loaded = "pandas" in sys.modules
try:
    importlib.import_module("pandas")
    after = "importable"
except ImportError:
    after = "refused"
print(f"status {status}, pandas loaded {loaded}, then {after}", file=sys.stderr)
"""


@pytest.mark.parametrize(("how", "expected"), [
    ("command", "status 0, pandas loaded False, then refused"),
    ("call", "status 0, pandas loaded True, then importable"),
])
def test_replay_as_the_command_does_not_load_pandas(session: Session, how: str,
                                                    expected: str) -> None:
    out = session.tmp_path / f"replay-{uuid.uuid4().hex[:6]}.jsonl"
    args = ["replay", str(session.folder), "-o", str(out), "--speed", "0"]
    done = subprocess.run([sys.executable, "-c", PANDAS_PROBE, json.dumps(args), how],
                          cwd=session.tmp_path, capture_output=True, timeout=60)
    err = done.stderr.decode()
    assert done.returncode == 0, err
    assert err.strip().splitlines()[-1] == expected, err
    assert by_source(lines_of(out)) == by_source(lines_of(session.lines))


def test_replay_selects_sources_and_times(session: Session) -> None:
    recorded = lines_of(session.lines)
    stamps = sorted(json.loads(line)["timestamp"] for line in recorded)
    low, high = stamps[len(stamps) // 4], stamps[3 * len(stamps) // 4]
    lines, _, _ = replay(session, "--speed", "0", "--from", repr(low), "--to", repr(high),
                         "--source", session.ids[1])
    expected = [line for line in recorded if json.loads(line)["source_id"] == session.ids[1]
                and low <= json.loads(line)["timestamp"] < high]
    assert lines == expected and lines


@pytest.mark.parametrize("speed", [2.0, 0.5])
def test_replay_keeps_the_recorded_pace(session: Session, speed: float) -> None:
    recorded = lines_of(session.lines)
    stamps = sorted(json.loads(line)["timestamp"] for line in recorded)
    span = stamps[-1] - stamps[0]
    # The pace is taken from the lines as they arrive on a pipe, so the interpreter's start-up
    # (long on a busy machine) does not count.
    proc = subprocess.Popen(velto_command("replay", str(session.folder), "--speed", str(speed)),
                            cwd=session.tmp_path, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert proc.stdout is not None
        first = proc.stdout.readline()
        began = time.monotonic()
        count = 1 + sum(1 for _ in proc.stdout)
        elapsed = time.monotonic() - began
        assert proc.wait(timeout=60) == 0
    finally:
        proc.kill()
    assert first and count == len(recorded)
    # Loosely: lines are handed over at most every 50 ms, and a busy machine may run late.
    assert span / speed * 0.9 - 0.1 <= elapsed <= span / speed * 1.5 + 2


def test_replay_records_into_another_folder(session: Session, tmp_path: Path) -> None:
    again = tmp_path / "again"
    replay(session, "--speed", "0", "--record", str(again))
    assert by_source(recorded_lines(again)) == by_source(lines_of(session.lines))


@pytest.mark.parametrize(("args", "line"), [
    (["--from", "yesterday"], "velto: error: --from/--to: not a time: 'yesterday'"),
    (["--record", "{folder}"], "velto: error: --record: cannot record into the recording being"
                               " replayed"),
])
def test_replay_refuses_in_one_line(session: Session, args: list[str], line: str) -> None:
    args = [a.format(folder=session.folder) for a in args]
    done = subprocess.run(velto_command("replay", str(session.folder), *args),
                          cwd=session.tmp_path, capture_output=True, timeout=60)
    assert done.returncode == 2
    assert done.stderr.decode().splitlines()[0].startswith(line)


def test_replay_serves_metrics_while_it_plays(session: Session) -> None:
    # Slowed down so that the endpoint is scraped while rows are still being played.
    recorded = Counter(json.loads(line)["source_id"] for line in lines_of(session.lines))
    proc = subprocess.Popen(
        velto_command("replay", str(session.folder), "-o", os.devnull, "--speed", "0.5",
                      "--metrics", "127.0.0.1:0"),
        cwd=session.tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    try:
        assert proc.stderr is not None
        url = None
        for line in proc.stderr:
            found = re.search(r"velto: metrics at (http://\S+/metrics)", line)
            if found:
                url = found.group(1)
                break
        assert url is not None, "no metrics address on standard error"
        seen: dict[str, list[float]] = {sid: [] for sid in recorded}
        deadline = time.monotonic() + 30
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(url, timeout=5) as response:
                    body = response.read().decode()
            except OSError:
                break  # the replay ended between the check and the request
            for family in text_string_to_metric_families(body):
                for sample in family.samples:
                    if sample.name == "velto_source_messages_total":
                        assert sample.labels["protocol"] == "replay"
                        seen[sample.labels["source"]].append(sample.value)
            time.sleep(0.2)
        err = proc.communicate(timeout=60)[1]
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    for sid, values in seen.items():
        # Counted as it plays: growing, never past what was recorded.
        assert values and values == sorted(values) and values[-1] <= recorded[sid], (sid, values)
        assert len(set(values)) > 1, (sid, values)
    assert f"{sum(recorded.values())} messages written" in err


def test_read_selects_like_replay(session: Session) -> None:
    table = recording.read(session.folder, sources=session.ids[0])
    assert set(table.column("source_id").to_pylist()) == {session.ids[0]}
    assert recording.read(session.folder, start="2100-01-01T00:00:00Z").num_rows == 0


@pytest.mark.parametrize("columns", [["timestamp", "protocol", "payload"], ["payload"],
                                     ["payload", "timestamp"], []])
def test_read_of_some_columns_is_the_whole_read_cut_to_them(session: Session,
                                                            columns: list[str]) -> None:
    whole = recording.read(session.folder)
    some = recording.read(session.folder, columns=columns)
    assert some.column_names == ["source_id", *columns]
    assert some.equals(whole.select(["source_id", *columns]))
    empty = recording.read(session.folder, start="2100-01-01T00:00:00Z", columns=columns)
    assert empty.column_names == ["source_id", *columns] and empty.num_rows == 0


@pytest.mark.parametrize(("columns", "got"), [
    ("payload", ["payload"]),                              # one name, as sources= takes it
    (["payload", "timestamp", "payload"], ["payload", "timestamp"]),  # each name once
    (["source_id", "protocol"], ["protocol"]),             # the partition comes first anyway
])
def test_read_takes_the_columns_as_sources_takes_ids(session: Session, columns: object,
                                                     got: list[str]) -> None:
    assert recording.read(session.folder, columns=columns).column_names == ["source_id", *got]


@pytest.fixture
def field_in_one_source(session: Session, tmp_path: Path) -> Path:
    """A copy of the session's recording in which the second source's files lack "temp", as
    when two devices send different fields."""
    copy = tmp_path / "rec"
    shutil.copytree(session.folder, copy)
    for path in recording.file_paths(copy):
        if recording.source_of_dir(path.parent.name) == session.ids[1]:
            pq.write_table(pq.read_table(path).drop_columns(["temp"]), path)
    return copy


@pytest.mark.parametrize("columns", [["temp"], ["payload", "temp"], ["temp", "timestamp"]])
def test_read_of_a_field_some_files_lack_is_null_in_their_rows(field_in_one_source: Path,
                                                               session: Session,
                                                               columns: list[str]) -> None:
    whole = recording.read(field_in_one_source)
    some = recording.read(field_in_one_source, columns=columns)
    assert some.equals(whole.select(["source_id", *columns]))
    temps = dict(zip(some.column("source_id").to_pylist(), some.column("temp").to_pylist()))
    assert temps[session.ids[1]] is None and temps[session.ids[0]] is not None
    # The source without the field alone has no such column, as its whole read has none.
    with pytest.raises(recording.RecordingError, match="no file read has a column 'temp'"):
        recording.read(field_in_one_source, sources=session.ids[1], columns=["temp"], start=0)


@pytest.mark.parametrize("columns", [b"payload", [b"payload"], ["payload", 1]])
def test_read_refuses_columns_that_are_not_names(session: Session, columns: Any) -> None:
    with pytest.raises(TypeError, match="columns must be column names as str"):
        recording.read(session.folder, columns=columns)


def test_read_of_a_column_no_file_has_says_so_in_one_line(session: Session) -> None:
    with pytest.raises(recording.RecordingError) as caught:
        recording.read(session.folder, columns=["payload", "no_such_field"])
    assert str(caught.value) == f"{session.folder}: no file read has a column 'no_such_field'"


# -- folders that cannot be written ----------------------------------------------------------

@pytest.fixture
def mounted(tmp_path: Path) -> Iterator[Path]:
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    where = tmp_path / "mnt"
    where.mkdir()
    yield where
    subprocess.run(["umount", "-l", str(where)], capture_output=True, timeout=30)


def mount(where: Path, options: str) -> None:
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "velto-test", str(where)],
                          capture_output=True, timeout=30)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {done.stderr.decode().strip()}")


def test_a_read_only_folder_is_one_line_and_status_1(mounted: Path, tmp_path: Path) -> None:
    mount(mounted, "ro,size=1m")
    done = subprocess.run(velto_command("demo", "--duration", "1", "--record",
                                        str(mounted / "rec")),
                          cwd=tmp_path, capture_output=True, timeout=60)
    assert done.returncode == 1
    assert error_lines(done.stderr) == [f"velto: error: {mounted / 'rec'}: Read-only file system"]


def test_a_full_disk_ends_the_run_in_one_line_with_status_1(mounted: Path, tmp_path: Path,
                                                            region_name: str) -> None:
    mount(mounted, "size=160k")
    folder = mounted / "rec"
    done = subprocess.run(velto_command("demo", "--duration", "30", "--rate", "2000",
                                        "--record", str(folder), "--segment-s", "0.3",
                                        "--flush-s", "0.2", "--shared-memory", region_name),
                          cwd=tmp_path, capture_output=True, timeout=90)
    err = done.stderr.decode()
    assert done.returncode == 1, err
    stops = [line for line in err.splitlines() if line.startswith("velto: stopped")]
    assert len(stops) == 1 and "No space left on device" in stops[0], err
    assert "Traceback" not in err
    # What was written stays readable.
    recording.read(folder)
