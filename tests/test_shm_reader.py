import json
import os
import struct
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from pty_sensor import PtySensor, finish, read_json_lines, serial_config, start_velto, velto_command
from velto.shm import MAX_RECORDS, REGION_SIZE, Record, ShmError, read_latest

RECORD = 624


def make_record(source_id: bytes = b"src", protocol: bytes = b"serial", timestamp: float = 1.5,
                payload: bytes = b"{}", payload_size: int | None = None) -> bytes:
    """One record image written byte by byte, as a hostile writer could."""
    raw = bytearray(RECORD)
    raw[0 : len(source_id)] = source_id
    raw[64 : 64 + len(protocol)] = protocol
    struct.pack_into("=d", raw, 96, timestamp)
    raw[104 : 104 + len(payload)] = payload
    struct.pack_into("=I", raw, 616, len(payload) if payload_size is None else payload_size)
    return bytes(raw)


def make_region(path: Path, count: int, records: list[bytes], size: int = REGION_SIZE) -> Path:
    region = bytearray(size)
    struct.pack_into("=I", region, 0, count)
    for i, rec in enumerate(records):
        region[4 + i * RECORD : 4 + (i + 1) * RECORD] = rec
    path.write_bytes(bytes(region))
    return path


def read_in_second_process(tmp_path: Path, region: Path) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(velto_command("shm", "--path", str(region)), cwd=tmp_path,
                          capture_output=True, timeout=30)


def test_reads_the_records_of_the_count(tmp_path: Path) -> None:
    records = [make_record(f"s{i}".encode(), payload=json.dumps({"v": i}).encode()) for i in range(5)]
    region = make_region(tmp_path / "region", 3, records)
    got = read_latest(region)
    assert [r.source_id for r in got] == ["s0", "s1", "s2"]
    assert got[1] == Record("s1", "serial", 1.5, b'{"v": 1}')
    done = read_in_second_process(tmp_path, region)
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.decode().splitlines()]
    assert lines == [{"source_id": f"s{i}", "protocol": "serial", "timestamp": 1.5,
                      "payload": {"v": i}} for i in range(3)]


@pytest.mark.parametrize("count", [MAX_RECORDS + 1, 1000, 0xFFFFFFFF])
def test_count_above_the_slots_is_clamped(tmp_path: Path, count: int) -> None:
    records = [make_record(f"s{i}".encode()) for i in range(MAX_RECORDS)]
    region = make_region(tmp_path / "region", count, records)
    got = read_latest(region)
    assert len(got) == MAX_RECORDS
    assert got[-1].source_id == f"s{MAX_RECORDS - 1}"
    done = read_in_second_process(tmp_path, region)
    assert done.returncode == 0, done.stderr
    assert len(done.stdout.splitlines()) == MAX_RECORDS


@pytest.mark.parametrize("payload_size", [513, 4096, 0xFFFFFFFF])
def test_payload_size_above_512_is_clamped(tmp_path: Path, payload_size: int) -> None:
    payload = bytes(range(256)) * 2
    # The next record's bytes follow the payload field; a reader that trusted the size would
    # run into them.
    records = [make_record(payload=payload, payload_size=payload_size),
               make_record(b"next", payload=b"X" * 512)]
    region = make_region(tmp_path / "region", 2, records)
    got = read_latest(region)
    assert got[0].payload == payload
    assert got[1].source_id == "next"
    done = read_in_second_process(tmp_path, region)
    assert done.returncode == 0, done.stderr
    first = json.loads(done.stdout.splitlines()[0])
    assert "payload_base64" in first


@pytest.mark.parametrize(
    ("source_id", "protocol", "want_source", "want_protocol"),
    [
        (b"\xff\xfe-bad", b"ser\xc3", "\ufffd\ufffd-bad", "ser\ufffd"),
        (b"A" * 64, b"B" * 32, "A" * 64, "B" * 32),  # no terminating zero inside the field
        (b"ab\0cd", b"serial", "ab", "serial"),
    ],
)
def test_text_fields_never_fail(tmp_path: Path, source_id: bytes, protocol: bytes,
                                want_source: str, want_protocol: str) -> None:
    region = make_region(tmp_path / "region", 1, [make_record(source_id, protocol, payload=b"\xff\x00")])
    (got,) = read_latest(region)
    assert (got.source_id, got.protocol) == (want_source, want_protocol)
    assert got.text == "\ufffd\x00"
    done = read_in_second_process(tmp_path, region)
    assert done.returncode == 0, done.stderr
    line = json.loads(done.stdout)
    assert (line["source_id"], line["protocol"]) == (want_source, want_protocol)


@pytest.mark.parametrize("size", [0, 3, 100, REGION_SIZE - 13])
def test_short_region_is_a_clear_error(tmp_path: Path, size: int) -> None:
    region = make_region(tmp_path / "region", 1, [], size=max(size, 4))
    region.write_bytes(region.read_bytes()[:size])
    with pytest.raises(ShmError, match="a velto region holds 65536"):
        read_latest(region)
    done = read_in_second_process(tmp_path, region)
    assert done.returncode == 1
    assert done.stdout == b""
    assert done.stderr.decode().startswith("velto: error: ")
    assert len(done.stderr.splitlines()) == 1


def test_missing_region_is_a_clear_error(tmp_path: Path) -> None:
    with pytest.raises(ShmError, match="not found"):
        read_latest(tmp_path / "absent")
    done = read_in_second_process(tmp_path, tmp_path / "absent")
    assert done.returncode == 1
    assert done.stderr.decode().splitlines() == [
        f"velto: error: shared-memory region {tmp_path / 'absent'} not found "
        "(is a velto runtime running?)"
    ]


def test_reads_a_region_a_runtime_writes(tmp_path: Path) -> None:
    # The region is machine-wide: another runtime may overwrite it at any time, so the reader
    # polls until it sees this test's source.
    source = f"shm-{uuid.uuid4().hex[:8]}"
    with PtySensor(lambda seq: json.dumps({"seq": seq, "temp": 20.5})) as sensor:
        config = serial_config(tmp_path / "cfg.json",
                               [{"id": source, "protocol": "serial", "options": {"port": sensor.port}}])
        proc = start_velto(tmp_path, "run", str(config), "--duration", "20")
        try:
            found: list[Record] = []
            deadline = time.monotonic() + 15
            while not found and time.monotonic() < deadline:
                try:
                    found = [r for r in read_latest() if r.source_id == source]
                except ShmError:
                    pass
                time.sleep(0.01)
        finally:
            proc.terminate()
            code, _, err = finish(proc)
    assert found, err
    record = found[0]
    assert record.protocol == "serial"
    assert abs(record.timestamp - time.time()) < 60
    payload = json.loads(record.payload)
    assert payload["temp"] == 20.5
    assert 0 <= payload["seq"] < len(sensor.sent)
    assert code == 0


def test_watch_prints_each_new_batch_until_sigterm(tmp_path: Path) -> None:
    region = make_region(tmp_path / "region", 1, [make_record(b"first", payload=b"1")])
    proc = start_velto(tmp_path, "shm", "--watch", "--path", str(region), "--interval-ms", "10")
    try:
        first = read_json_lines(proc, 1, timeout=15)
        # Swapped in whole, so the watcher never reads a half-written file.
        make_region(tmp_path / "next", 2, [make_record(b"second", payload=b"2"),
                                           make_record(b"third", payload=b"3")])
        os.replace(tmp_path / "next", region)
        second = read_json_lines(proc, 2, timeout=15)
    finally:
        proc.terminate()
        code, rest, err = finish(proc)
    assert [(l["source_id"], l["payload"]) for l in first] == [("first", 1)]
    assert [(l["source_id"], l["payload"]) for l in second] == [("second", 2), ("third", 3)]
    assert rest == "" and code == 0, err
