"""The shared-memory region as another process sees it: a second Python process maps it and decodes
what get_messages() mirrored. Each test names a region of its own (`region_name`); the tests of
the default name run in the test run's private /dev/shm (see conftest)."""

import fcntl
import gc
import json
import os
import signal
import stat
import subprocess
import sys
import time
import warnings

import pytest

from _velto_core import VeltoRuntime
from pty_sensor import finish, read_json_lines, start_velto
from runtime_support import (Log, SerialPty, as_record, compact, read_region, record_line,
                             region_path, serial_config, stats, wait_opened, wait_queued,
                             wait_until)


@pytest.fixture
def source(region_name):
    """A running runtime with one serial source `feed(n)` can push n numbered lines through.
    Lines written before the driver opens the port wait in the terminal's input queue."""
    pty = SerialPty()
    runtime = VeltoRuntime(serial_config(("shm", pty), region=region_name))
    runtime.start()
    sent = 0

    def feed(n):
        nonlocal sent
        pty.write_lines(record_line("shm", i) for i in range(sent, sent + n))
        sent += n
        wait_queued(runtime, n)

    yield runtime, feed, region_name
    runtime.stop()
    pty.close()


def test_new_runtime_creates_a_zeroed_owner_only_region(region_name):
    with Log() as log:
        runtime = VeltoRuntime(json.dumps({"shared_memory": region_name}))
        assert ("info", f"Created shared memory: {region_name} (65536 bytes)") in log.lines()
        region = read_region(region_name)
        assert region["count"] == 0 and region["all_zero"]
        assert region["size"] == 65536
        assert region["mode"] == 0o600
        assert stat.S_IMODE(os.stat(region_path(region_name)).st_mode) == 0o600
        assert runtime.get_messages() == []
        assert read_region(region_name)["all_zero"], "an empty drain does not touch the region"


def test_without_the_key_the_region_is_velto_shm(default_region):
    with Log() as log:
        runtime = VeltoRuntime("{}")
        assert log.lines() == [("info", "Created shared memory: velto_shm (65536 bytes)")]
        assert read_region("velto_shm")["all_zero"]
        assert stat.S_IMODE(default_region.stat().st_mode) == 0o600
        del runtime


def test_batch_of_three_lands_at_offsets_4_628_1252(source):
    runtime, feed, name = source
    feed(3)
    got = runtime.get_messages()
    assert [m.payload for m in got] == [compact(record_line("shm", i)) for i in range(3)]
    region = read_region(name, 4)
    assert region["count"] == 3
    assert (region["pid"], region["sequence"]) == (os.getpid(), 2)
    assert region["records"][:3] == [as_record(m) for m in got]
    assert region["records"][3]["payload_size"] == 0, "slot 3 is still zero"
    assert stats(runtime)["ipc_written"] == 3


def test_batch_over_105_is_capped_in_the_region_but_returned_whole(source):
    runtime, feed, name = source
    feed(200)
    got = runtime.get_messages()
    assert len(got) == 200
    region = read_region(name, 105)
    assert region["count"] == 105
    assert region["records"] == [as_record(m) for m in got[:105]]
    assert (region["pid"], region["sequence"]) == (os.getpid(), 2), "the 12 bytes after slot 104"
    assert stats(runtime)["ipc_written"] == 105


def test_shorter_batch_leaves_older_slots_in_place_and_empty_drain_leaves_all(source):
    runtime, feed, name = source
    feed(10)
    ten = runtime.get_messages()
    feed(3)
    three = runtime.get_messages()
    region = read_region(name, 10)
    assert region["count"] == 3
    assert region["records"] == [as_record(m) for m in three + ten[3:]]
    assert region["sequence"] == 4
    assert runtime.get_messages() == []
    assert read_region(name, 10) == region
    assert stats(runtime)["ipc_written"] == 13


def test_two_runtimes_share_the_region_and_count_their_own(region_name):
    with Log() as log:
        a, b = SerialPty(), SerialPty()
        try:
            first = VeltoRuntime(serial_config(("first", a), region=region_name))
            first.start()
            wait_opened(log, a)
            a.write_lines([record_line("first", i) for i in range(4)])
            wait_queued(first, 4)
            first.get_messages()
            assert read_region(region_name)["count"] == 4
            second = VeltoRuntime(serial_config(("second", b), region=region_name))
            # Every runtime zero-fills the region it opens, framed like a batch: the fill has a
            # sequence number of its own above the first runtime's batch, so a reader never takes
            # the zeros for that batch.
            filled = read_region(region_name)
            assert filled["records_zero"] and not filled["all_zero"]
            assert (filled["pid"], filled["sequence"]) == (os.getpid(), 4)
            second.start()
            wait_opened(log, b)
            b.write_lines([record_line("second", i) for i in range(2)])
            wait_queued(second, 2)
            from_second = second.get_messages()
            region = read_region(region_name, 2)
            assert region["count"] == 2
            assert region["records"] == [as_record(m) for m in from_second]
            assert region["sequence"] == 6, "numbered on from the zero fill the second one made"
            assert (stats(first)["ipc_written"], stats(second)["ipc_written"]) == (4, 2)
            first.stop()
            second.stop()
        finally:
            a.close()
            b.close()


def test_region_outlives_the_runtime(region_name):
    with Log() as log:
        pty = SerialPty()
        try:
            runtime = VeltoRuntime(serial_config(("gone", pty), region=region_name))
            runtime.start()
            wait_opened(log, pty)
            pty.write_lines([record_line("gone", i) for i in range(2)])
            wait_queued(runtime, 2)
            got = [as_record(m) for m in runtime.get_messages()]
            del runtime
            assert ("info", "Stopped driver: gone") in log.lines()
        finally:
            pty.close()
        assert region_path(region_name).exists(), "the runtime never unlinks the region"
        region = read_region(region_name, 2)
        assert region["count"] == 2 and region["records"] == got


def test_returned_messages_are_copies_of_the_region(source):
    runtime, feed, name = source
    feed(2)
    got = runtime.get_messages()
    got[0].source_id = "changed"
    got[0].payload = b"x"
    region = read_region(name, 2)
    assert region["records"][0]["source_id"] == "shm"
    assert json.loads(bytes.fromhex(region["records"][0]["payload"])) == {"seq": 0, "src": "shm"}
    assert got[1].source_id == "shm"


# --- who may own the region ---

@pytest.mark.parametrize("owner, mode, cause", [
    (65534, 0o666, "owned by uid 65534, not by this user"),
    (None, 0o644, "mode 0644 lets other users in"),
])
def test_region_of_another_user_or_open_to_others_is_refused_and_left_alone(
        region_name, owner, mode, cause):
    if owner is not None and os.geteuid() != 0:
        pytest.skip("giving the planted region to another user needs root")
    path = region_path(region_name)
    planted = bytes(range(256)) * 256
    path.write_bytes(planted)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner, owner)
    pty = SerialPty()
    try:
        with Log() as log:
            runtime = VeltoRuntime(serial_config(("own", pty), region=region_name))
            assert log.lines()[:2] == [
                ("error", f"Failed to create shared memory: {region_name}"),
                ("error", f"{region_name}: {cause}; remove it or choose another name"),
            ]
            assert not any("Created shared memory" in text for _, text in log.lines())
            runtime.start()
            wait_opened(log, pty)
            pty.write_lines(record_line("own", i) for i in range(3))
            wait_queued(runtime, 3)
            got = runtime.get_messages()
            assert [m.payload for m in got] == [compact(record_line("own", i)) for i in range(3)]
            assert stats(runtime)["ipc_written"] == 0
            runtime.stop()
            del runtime
    finally:
        pty.close()
    assert path.read_bytes() == planted, "the planted region was never written"
    st = path.stat()
    assert stat.S_IMODE(st.st_mode) == mode
    assert st.st_uid == (os.geteuid() if owner is None else owner)


# --- fork ---

def _exclusively_held(port: str) -> bool:
    """Whether another descriptor holds the port's flock; the test's own open is closed again."""
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)  # closing the only descriptor of this open file drops a lock taken here
    return False


def test_forked_child_leaves_the_parents_port_and_threads_alone(region_name):
    pty = SerialPty()
    try:
        with Log() as log:
            runtime = VeltoRuntime(serial_config(("forked", pty), region=region_name))
            runtime.start()
            wait_opened(log, pty)
            assert _exclusively_held(pty.port)
            with warnings.catch_warnings():
                # Python warns that fork() in a process with threads may deadlock the child; the
                # child below calls only the runtime, which takes no lock there.
                warnings.simplefilter("ignore", DeprecationWarning)
                pid = os.fork()
            if pid == 0:
                code = 0
                try:
                    runtime.stop()
                    del runtime
                    gc.collect()
                except BaseException:
                    code = 1
                os._exit(code)
            deadline = time.monotonic() + 20
            while (done := os.waitpid(pid, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
                time.sleep(0.01)
            if done == (0, 0):
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail("the forked child did not exit within 20 s")
            assert os.waitstatus_to_exitcode(done[1]) == 0
            assert _exclusively_held(pty.port), "the child released the parent's lock"
            # The parent's worker still reads the port, and its stop still works.
            pty.write_lines([record_line("forked", 1)])
            wait_queued(runtime, 1)
            assert runtime.get_messages()[0].payload == compact(record_line("forked", 1))
            assert stats(runtime)["ipc_written"] == 1
            mark = log.mark()
            runtime.stop()
            assert log.lines(mark) == [("info", "Stopping driver: forked"),
                                       ("info", "Stopped driver: forked")]
            assert not _exclusively_held(pty.port)
    finally:
        pty.close()


# --- truncation while publishing ---

_TRUNCATE_LOOP = """
import os, sys, time
path, until = sys.argv[1], time.monotonic() + float(sys.argv[2])
done = 0
while time.monotonic() < until:
    for size in (0, 100):
        try:
            os.truncate(path, size)
            done += 1
        except FileNotFoundError:
            pass
print(done)
"""


def test_truncating_the_region_while_publishing_neither_kills_nor_loses(tmp_path, region_name):
    pty = SerialPty()
    try:
        config = tmp_path / "cfg.json"
        config.write_text(serial_config(("trunc", pty), region=region_name))
        proc = start_velto(tmp_path, "run", str(config), "--interval-ms", "1")
        wait_until(lambda: region_path(region_name).exists(), what="the region")
        truncator = subprocess.Popen(
            [sys.executable, "-c", _TRUNCATE_LOOP, str(region_path(region_name)), "3"],
            stdout=subprocess.PIPE, text=True)
        sent = 0
        started = time.monotonic()
        # Small bursts for about two seconds: many drains, each one published into an object
        # that another process keeps cutting to 0 and 100 bytes.
        while time.monotonic() - started < 2:
            pty.write_lines(record_line("trunc", i) for i in range(sent, sent + 20))
            sent += 20
            time.sleep(0.005)
        lines = read_json_lines(proc, sent, timeout=60)
        truncations = int(truncator.communicate(timeout=30)[0])
        proc.terminate()
        code, rest, err = finish(proc)
    finally:
        pty.close()
    assert code == 0, err
    got = lines + [json.loads(line) for line in rest.splitlines()]
    assert [line["payload"]["seq"] for line in got] == list(range(sent)), err
    assert truncations > 1000
    assert "ipc_written=" in err and "ipc_written=0" not in err
