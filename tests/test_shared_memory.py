"""The shared-memory region /dev/shm/velto_shm as another process sees it: a second Python process
maps it and decodes what get_messages() mirrored. Every test here uses the one fixed region name,
so they run one after another (never under a parallel runner against the same name)."""

import json
import os
import stat

import pytest

from _velto_core import VeltoRuntime
from runtime_support import (REGION_PATH, Log, SerialPty, as_record, compact, read_region,
                             record_line, serial_config, stats, wait_opened, wait_queued)


@pytest.fixture
def source():
    """A running runtime with one serial source `feed(n)` can push n numbered lines through.
    Lines written before the driver opens the port wait in the terminal's input queue."""
    pty = SerialPty()
    runtime = VeltoRuntime(serial_config(("shm", pty)))
    runtime.start()
    sent = 0

    def feed(n):
        nonlocal sent
        pty.write_lines(record_line("shm", i) for i in range(sent, sent + n))
        sent += n
        wait_queued(runtime, n)

    yield runtime, feed
    runtime.stop()
    pty.close()


def test_new_runtime_creates_a_zeroed_owner_only_region():
    with Log() as log:
        runtime = VeltoRuntime("{}")
        assert ("info", "Created shared memory: velto_shm (65536 bytes)") in log.lines()
        region = read_region()
        assert region["count"] == 0 and region["all_zero"]
        assert region["size"] == 65536
        assert region["mode"] == 0o600
        assert stat.S_IMODE(os.stat(REGION_PATH).st_mode) == 0o600
        assert runtime.get_messages() == []
        assert read_region()["all_zero"], "an empty drain does not touch the region"


def test_batch_of_three_lands_at_offsets_4_628_1252(source):
    runtime, feed = source
    feed(3)
    got = runtime.get_messages()
    assert [m.payload for m in got] == [compact(record_line("shm", i)) for i in range(3)]
    region = read_region(4)
    assert region["count"] == 3
    assert region["records"][:3] == [as_record(m) for m in got]
    assert region["records"][3]["payload_size"] == 0, "slot 3 is still zero"
    assert stats(runtime)["ipc_written"] == 3


def test_batch_over_105_is_capped_in_the_region_but_returned_whole(source):
    runtime, feed = source
    feed(200)
    got = runtime.get_messages()
    assert len(got) == 200
    region = read_region(105)
    assert region["count"] == 105
    assert region["records"] == [as_record(m) for m in got[:105]]
    assert region["tail_zero"], "the 12 bytes after slot 104 are never written"
    assert stats(runtime)["ipc_written"] == 105


def test_shorter_batch_leaves_older_slots_in_place_and_empty_drain_leaves_all(source):
    runtime, feed = source
    feed(10)
    ten = runtime.get_messages()
    feed(3)
    three = runtime.get_messages()
    region = read_region(10)
    assert region["count"] == 3
    assert region["records"] == [as_record(m) for m in three + ten[3:]]
    assert runtime.get_messages() == []
    assert read_region(10) == region
    assert stats(runtime)["ipc_written"] == 13


def test_two_runtimes_share_the_region_and_count_their_own():
    with Log() as log:
        a, b = SerialPty(), SerialPty()
        try:
            first = VeltoRuntime(serial_config(("first", a)))
            first.start()
            wait_opened(log, a)
            a.write_lines([record_line("first", i) for i in range(4)])
            wait_queued(first, 4)
            first.get_messages()
            assert read_region()["count"] == 4
            second = VeltoRuntime(serial_config(("second", b)))
            assert read_region()["all_zero"], "every runtime zero-fills the region it opens"
            second.start()
            wait_opened(log, b)
            b.write_lines([record_line("second", i) for i in range(2)])
            wait_queued(second, 2)
            from_second = second.get_messages()
            region = read_region(2)
            assert region["count"] == 2
            assert region["records"] == [as_record(m) for m in from_second]
            assert (stats(first)["ipc_written"], stats(second)["ipc_written"]) == (4, 2)
            first.stop()
            second.stop()
        finally:
            a.close()
            b.close()


def test_region_outlives_the_runtime():
    with Log() as log:
        pty = SerialPty()
        try:
            runtime = VeltoRuntime(serial_config(("gone", pty)))
            runtime.start()
            wait_opened(log, pty)
            pty.write_lines([record_line("gone", i) for i in range(2)])
            wait_queued(runtime, 2)
            got = [as_record(m) for m in runtime.get_messages()]
            del runtime
            assert ("info", "Stopped driver: gone") in log.lines()
        finally:
            pty.close()
        assert REGION_PATH.exists(), "the runtime never unlinks the region"
        region = read_region(2)
        assert region["count"] == 2 and region["records"] == got


def test_returned_messages_are_copies_of_the_region(source):
    runtime, feed = source
    feed(2)
    got = runtime.get_messages()
    got[0].source_id = "changed"
    got[0].payload = b"x"
    region = read_region(2)
    assert region["records"][0]["source_id"] == "shm"
    assert json.loads(bytes.fromhex(region["records"][0]["payload"])) == {"seq": 0, "src": "shm"}
    assert got[1].source_id == "shm"
