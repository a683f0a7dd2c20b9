import json
import os
import re
import select
import signal
import struct
import subprocess
import sys
import threading
import time
import uuid
from collections.abc import Iterator
from pathlib import Path

import pytest

from pty_sensor import PtySensor, finish, read_json_lines, serial_config, start_velto, velto_command
from velto.shm import (MAX_RECORDS, PID_OFFSET, READ_ATTEMPTS, REGION_SIZE, SEQUENCE_OFFSET,
                       USED_SIZE, Record, ShmError, read_latest, read_snapshot)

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


def make_region(path: Path, count: int, records: list[bytes], size: int = REGION_SIZE,
                pid: int = 0, sequence: int = 0) -> Path:
    region = bytearray(max(size, REGION_SIZE))
    struct.pack_into("=I", region, 0, count)
    for i, rec in enumerate(records):
        region[4 + i * RECORD : 4 + (i + 1) * RECORD] = rec
    struct.pack_into("=iQ", region, PID_OFFSET, pid, sequence)
    path.write_bytes(bytes(region[:size]))
    return path


def read_in_second_process(tmp_path: Path, region: Path | str) -> subprocess.CompletedProcess[bytes]:
    """`velto shm` on a path, or on a region name when given a str."""
    where = ["--name", region] if isinstance(region, str) else ["--path", str(region)]
    return subprocess.run(velto_command("shm", *where), cwd=tmp_path, capture_output=True,
                          timeout=30)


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


def test_reads_a_region_a_runtime_writes(tmp_path: Path, region_name: str) -> None:
    # The reader polls until the runtime has created the region and mirrored a batch.
    source = f"shm-{uuid.uuid4().hex[:8]}"
    with PtySensor(lambda seq: json.dumps({"seq": seq, "temp": 20.5})) as sensor:
        config = serial_config(tmp_path / "cfg.json",
                               [{"id": source, "protocol": "serial", "options": {"port": sensor.port}}],
                               region=region_name)
        proc = start_velto(tmp_path, "run", str(config), "--duration", "20")
        try:
            found: list[Record] = []
            batch = None
            deadline = time.monotonic() + 15
            while not found and time.monotonic() < deadline:
                try:
                    batch = read_latest(Path("/dev/shm", region_name))
                    found = [r for r in batch if r.source_id == source]
                except ShmError:
                    pass
                time.sleep(0.01)
            by_name = read_in_second_process(tmp_path, region_name)
        finally:
            proc.terminate()
            code, _, err = finish(proc)
    assert found, err
    assert batch is not None and batch.writer_pid == proc.pid and batch.writer_alive
    assert batch.sequence > 0 and batch.sequence % 2 == 0
    assert by_name.returncode == 0 and source.encode() in by_name.stdout, by_name.stderr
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


# --- the sequence number and the writer ---

def test_batch_carries_sequence_and_writer(tmp_path: Path) -> None:
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait(timeout=30)
    cases = [(os.getpid(), 8, True), (dead.pid, 4, False), (0, 0, False), (-1, 2, False),
             (2**31 - 1, 6, False)]
    for pid, sequence, alive in cases:
        region = make_region(tmp_path / "region", 1, [make_record(b"s")], pid=pid,
                             sequence=sequence)
        batch = read_latest(region)
        assert [r.source_id for r in batch] == ["s"]
        assert (batch.sequence, batch.writer_pid, batch.writer_alive) == (sequence, pid, alive)


def exited_pid() -> int:
    """The process id of a child that has exited and been reaped."""
    child = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                           capture_output=True, check=True)
    return int(child.stdout)


@pytest.mark.parametrize(
    ("sequence", "writer", "waited"),
    [
        # A live writer is waited for after the quick attempts; one that died half-way is not.
        (1, "alive", True),
        (7, "alive", True),
        (2**64 - 1, "alive", True),
        (7, "no longer running", False),
    ],
)
def test_batch_still_being_written_is_busy(tmp_path: Path, sequence: int, writer: str,
                                           waited: bool) -> None:
    pid = os.getpid() if writer == "alive" else exited_pid()
    region = make_region(tmp_path / "region", 1, [make_record()], pid=pid, sequence=sequence)
    with pytest.raises(ShmError, match=rf"region busy: .* \(writer process {pid}, {writer}\)") as exc:
        read_latest(region)
    tries = int(re.search(r"at each of (\d+) attempts", str(exc.value)).group(1))
    assert (tries > READ_ATTEMPTS) == waited, tries
    done = read_in_second_process(tmp_path, region)
    assert done.returncode == 1 and done.stdout == b""
    assert "region busy" in done.stderr.decode()


def test_writer_descheduled_in_the_middle_of_a_batch_is_waited_for(tmp_path: Path) -> None:
    # The writer began a batch (odd number) and finishes it 50 ms later, long after the quick
    # attempts are spent: the reader still gets the finished batch.
    region = make_region(tmp_path / "region", 1, [make_record(b"late")], pid=os.getpid(),
                         sequence=9)

    def finish_batch() -> None:
        time.sleep(0.05)
        with open(region, "r+b") as f:
            f.seek(SEQUENCE_OFFSET)
            f.write(struct.pack("=Q", 10))
    finisher = threading.Thread(target=finish_batch)
    finisher.start()
    try:
        batch = read_latest(region)
    finally:
        finisher.join()
    assert ([r.source_id for r in batch], batch.sequence) == (["late"], 10)


# --- things planted at the path ---

def _plant(kind: str, path: Path, target: Path) -> None:
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "symlink":
        os.symlink(target, path)
    else:
        path.mkdir()


@pytest.mark.parametrize(("kind", "message"), [
    ("fifo", "is a FIFO, not a velto region"),
    ("symlink", "is a symbolic link, not a velto region"),
    ("directory", "is not a regular file, not a velto region"),
])
def test_a_fifo_a_symlink_or_a_directory_is_refused_at_once(tmp_path: Path, kind: str,
                                                            message: str) -> None:
    target = make_region(tmp_path / "real", 1, [make_record()])
    path = tmp_path / "planted"
    _plant(kind, path, target)
    # In a second process first: an open() that waited for a FIFO's writer would hang the test.
    done = read_in_second_process(tmp_path, path)
    assert done.returncode == 1 and done.stdout == b""
    assert done.stderr.decode().splitlines() == [f"velto: error: {path} {message}"]
    with pytest.raises(ShmError, match=message):
        read_latest(path)


def test_watch_on_a_fifo_reports_it_and_stops_on_sigint(tmp_path: Path) -> None:
    path = tmp_path / "fifo"
    os.mkfifo(path)
    proc = start_velto(tmp_path, "shm", "--watch", "--path", str(path), "--interval-ms", "10")
    try:
        assert proc.stderr is not None
        ready, _, _ = select.select([proc.stderr], [], [], 15)
        assert ready, "no error line within 15 s"
        line = proc.stderr.readline().decode()
        assert line == f"velto: error: {path} is a FIFO, not a velto region\n"
    finally:
        proc.send_signal(signal.SIGINT)
        code, out, err = finish(proc)
    assert code == 0 and out == "", err


@pytest.mark.parametrize("name", ["", "a/b", "..", "x" * 201])
def test_shm_refuses_a_bad_region_name(tmp_path: Path, name: str) -> None:
    code, out, err = finish(start_velto(tmp_path, "shm", "--name", name))
    assert code == 2 and out == ""
    (line,) = err.splitlines()
    assert line.startswith("velto: error: --name: invalid region name")


# --- torn batches: a writer process and this process reading ---

WRITER = Path(__file__).with_name("shm_batch_writer.py")


def _numbers_in(image: bytes) -> set[bytes]:
    """The batch numbers the records of a plain copy carry."""
    (count,) = struct.unpack_from("=I", image, 0)
    return set(re.findall(rb'"b":(\d+)', image[4 : 4 + min(count, MAX_RECORDS) * RECORD]))


@pytest.fixture
def batch_writer(tmp_path: Path, region_name: str) -> Iterator[subprocess.Popen[bytes]]:
    """The writer process, once it has mirrored its first batch into `region_name`. When the test
    ends, its standard input is closed, which ends it; it must then have run without an error."""
    writer = subprocess.Popen([sys.executable, str(WRITER), region_name, "180"], cwd=tmp_path,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    assert writer.stdin is not None and writer.stdout is not None and writer.stderr is not None
    try:
        ready, _, _ = select.select([writer.stdout], [], [], 30)
        assert ready and writer.stdout.readline() == b"ready\n"
        yield writer
    finally:
        writer.stdin.close()
        try:
            writer.wait(timeout=30)
        except subprocess.TimeoutExpired:
            writer.kill()
            writer.wait(timeout=10)
        out, err = writer.stdout.read(), writer.stderr.read()
        writer.stdout.close()
        writer.stderr.close()
    assert writer.returncode == 0, err
    assert out.startswith(b"batches ")


def test_read_latest_never_mixes_two_batches_while_a_plain_copy_does(
        batch_writer: subprocess.Popen[bytes], region_name: str) -> None:
    writer = batch_writer
    path = Path("/dev/shm", region_name)
    # A copy that ignores the sequence number: the layout's own count and records, one
    # pread(), as a reader of the older layout does. It must catch a batch being written,
    # or this test could not fail.
    plain_reads = plain_mixed = 0
    fd = os.open(path, os.O_RDONLY)
    try:
        deadline = time.monotonic() + 60
        while plain_mixed == 0 and time.monotonic() < deadline:
            plain_mixed += len(_numbers_in(os.pread(fd, USED_SIZE, 0))) > 1
            plain_reads += 1
    finally:
        os.close(fd)
    assert plain_mixed > 0, f"no torn copy in {plain_reads} plain reads"

    sequences: set[int] = set()
    busy = reads = 0
    started = time.monotonic()
    deadline = started + 40
    while reads < 20000 and time.monotonic() < deadline:
        reads += 1
        try:
            batch = read_latest(path)
        except ShmError as exc:
            assert "region busy" in str(exc)
            busy += 1
            continue
        # Payloads are b'{"b":<batch>,"i":<index>}': the batch part is the same in every
        # record, and the records are that batch's 0 to 104 in order.
        numbers = {r.payload.partition(b",")[0] for r in batch}
        assert len(batch) == MAX_RECORDS and len(numbers) == 1, (batch.sequence, numbers)
        assert batch[-1].payload.endswith(b'"i":104}') and batch[0].payload.endswith(b'"i":0}')
        assert batch.sequence % 2 == 0
        assert batch.writer_pid == writer.pid and batch.writer_alive
        sequences.add(batch.sequence)
    assert reads >= 2000, f"only {reads} reads in 40 s"
    assert len(sequences) > 50, "the reads spanned many batches"
    assert busy < reads / 10
    print(f"plain: 1 torn copy in {plain_reads} reads; read_latest: {reads} reads in "
          f"{time.monotonic() - started:.1f} s over {len(sequences)} batches, {busy} busy")


@pytest.mark.usefixtures("batch_writer")
def test_watch_prints_each_batch_of_a_live_writer_once_and_whole(tmp_path: Path,
                                                                  region_name: str) -> None:
    watch = start_velto(tmp_path, "shm", "--watch", "--name", region_name, "--interval-ms", "1")
    lines = read_json_lines(watch, 20 * MAX_RECORDS, timeout=30)
    watch.terminate()
    code, rest, err = finish(watch)
    assert code == 0, err
    lines += [json.loads(line) for line in rest.splitlines()]
    batches = [lines[i : i + MAX_RECORDS] for i in range(0, len(lines), MAX_RECORDS)]
    assert len(batches) >= 20 and len(lines) % MAX_RECORDS == 0
    numbers = []
    for batch in batches:
        assert [line["payload"]["i"] for line in batch] == list(range(MAX_RECORDS))
        (number,) = {line["payload"]["b"] for line in batch}
        numbers.append(number)
    assert numbers == sorted(set(numbers)), "every batch printed once, in order"


# A reader in a process of its own: read_latest() in a loop for the given seconds. Each sequence
# number must always name the same batch (its length and first payload), and no batch taken may
# hold a record of zeros. Prints the counts as JSON.
_CHECKING_READER = """
import json, sys, time
from velto.shm import ShmError, read_latest
path, seconds = sys.argv[1], float(sys.argv[2])
seen, taken, empty, zeroed, inconsistent, busy = {}, 0, 0, 0, 0, 0
print("reading", flush=True)
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    try:
        batch = read_latest(path)
    except ShmError:
        busy += 1
        continue
    taken += 1
    empty += not batch
    zeroed += any(not r.source_id for r in batch)
    content = (len(batch), batch[0].payload if batch else b"")
    inconsistent += seen.setdefault(batch.sequence, content) != content
print(json.dumps({"taken": taken, "empty": empty, "zeroed": zeroed,
                  "inconsistent": inconsistent, "busy": busy}))
"""


def test_reader_never_takes_the_zero_fill_of_a_second_runtime_for_a_batch(
        batch_writer: subprocess.Popen[bytes], tmp_path: Path, region_name: str) -> None:
    # The writer process publishes batch after batch; this process opens the same region again
    # and again (each runtime zero-fills the region it opens); a third process reads.
    from _velto_core import VeltoRuntime

    reader = subprocess.Popen([sys.executable, "-c", _CHECKING_READER,
                               str(Path("/dev/shm", region_name)), "8"],
                              cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert reader.stdout is not None
    try:
        assert reader.stdout.readline() == b"reading\n"
        opened = 0
        config = json.dumps({"shared_memory": region_name})
        while reader.poll() is None and opened < 100_000:
            VeltoRuntime(config)
            opened += 1
        out, err = reader.communicate(timeout=30)
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.wait(10)
    assert reader.returncode == 0, err
    verdict = json.loads(out)
    assert verdict["taken"] > 1000 and verdict["empty"] > 0, verdict
    assert (verdict["zeroed"], verdict["inconsistent"]) == (0, 0), verdict
    print(f"{opened} zero fills by a second runtime; reader: {verdict}")


# --- a batch whose writer is gone ---

@pytest.mark.parametrize(("writer", "warned"), [("exited", True), ("alive", False),
                                                ("unrecorded", False)])
def test_shm_says_when_the_batchs_writer_is_gone(tmp_path: Path, writer: str,
                                                 warned: bool) -> None:
    pid = {"exited": exited_pid(), "alive": os.getpid(), "unrecorded": 0}[writer]
    region = make_region(tmp_path / "region", 1, [make_record(b"old", payload=b"1")], pid=pid,
                         sequence=2)
    done = read_in_second_process(tmp_path, region)
    assert done.returncode == 0
    # The records come all the same: the notice is for the reader, on standard error.
    assert [json.loads(line)["source_id"] for line in done.stdout.splitlines()] == ["old"]
    expected = (f"velto: warning: {region}: the process that wrote this batch ({pid}) is no "
                "longer running: these records are old\n") if warned else ""
    assert done.stderr.decode() == expected


def test_watch_says_once_when_the_writer_stops(tmp_path: Path) -> None:
    writer = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        region = make_region(tmp_path / "region", 1, [make_record(b"live", payload=b"1")],
                             pid=writer.pid, sequence=2)
        proc = start_velto(tmp_path, "shm", "--watch", "--path", str(region), "--interval-ms",
                           "10")
        assert [line["source_id"] for line in read_json_lines(proc, 1, timeout=15)] == ["live"]
        writer.kill()
        writer.wait(timeout=10)
        time.sleep(0.5)
        proc.terminate()
        code, rest, err = finish(proc)
    finally:
        writer.kill()
        writer.wait(timeout=10)
    assert code == 0 and rest == ""
    assert err.splitlines() == [
        f"velto: warning: {region}: the process that wrote this batch ({writer.pid}) is no "
        "longer running: these records are old"]
