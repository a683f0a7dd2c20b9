"""DrainLoop: a runtime's messages written as JSON lines to a descriptor by the core, without the
interpreter lock, against real pseudo-terminals, pipes and threads."""

import json
import os
import threading
import time

import pytest

import _velto_core
from runtime_support import Log, SerialPty, record_line, serial_config, wait_opened, wait_until
from velto.records import format_message


@pytest.fixture
def pty():
    p = SerialPty()
    yield p
    p.close()


def read_available(fd: int) -> bytes:
    os.set_blocking(fd, False)
    data = b""
    try:
        while chunk := os.read(fd, 1 << 20):
            data += chunk
    except BlockingIOError:
        pass
    return data


def test_lines_reach_the_pipe_in_order_and_are_counted_per_source(pty, region_name):
    read_fd, write_fd = os.pipe()
    config = serial_config(("a", pty), region=region_name)
    with Log() as log, _velto_core.VeltoRuntime(config) as rt:
        wait_opened(log, pty)
        loop = _velto_core.DrainLoop(rt)
        loop.add_json_lines(write_fd)
        os.close(write_fd)  # the loop writes through a description of its own
        pty.write_lines(record_line("a", i) for i in range(2000))
        data = b""
        def pumped():
            nonlocal data
            loop.pump()
            data += read_available(read_fd)
            return data.count(b"\n") >= 2000
        wait_until(pumped, what="2000 lines on the pipe")
        loop.finish(1.0)
        stats = loop.stats()
    os.close(read_fd)
    lines = [json.loads(line) for line in data.splitlines()]
    assert [line["payload"]["seq"] for line in lines] == list(range(2000))
    assert {line["source_id"] for line in lines} == {"a"}
    assert stats["drained"] == 2000 and stats["sources"] == {"a": 2000}
    assert stats["outputs"] == [{"records_written": 2000, "records_dropped": 0,
                                 "bytes_written": len(data), "error": 0, "pending_bytes": 0}]


def test_lines_match_the_python_reference_for_what_the_ring_held(pty):
    # The same records drained twice over: once by Python, formatted by the reference, and once,
    # pushed again by the driver, written by the loop.
    read_fd, write_fd = os.pipe()
    lines = [record_line("a", i) for i in range(50)] + ['{"x": "\\ud800"}', "not json"]
    with Log() as log, _velto_core.VeltoRuntime(json.dumps({"sources": [
            {"id": "a", "protocol": "serial", "options": {"port": pty.port, "parser": "raw"}}]})) as rt:
        wait_opened(log, pty)
        pty.write_lines(lines)
        got: list = []
        wait_until(lambda: got.extend(rt.get_messages()) or len(got) >= len(lines))
        loop = _velto_core.DrainLoop(rt)
        loop.add_json_lines(write_fd)
        pty.write_lines(lines)
        wait_until(lambda: loop.pump() or loop.stats()["drained"] >= len(lines))
        loop.finish(1.0)
    os.close(write_fd)
    written = read_available(read_fd)
    os.close(read_fd)
    # Timestamps differ between the two passes; everything else must not.
    ours = [json.loads(line) for line in written.splitlines()]
    reference = [json.loads(format_message(m)) for m in got]
    for line in ours + reference:
        line.pop("timestamp")
    assert ours == reference


def test_reader_gone_raises_broken_pipe_and_later_records_are_dropped(pty, region_name):
    read_fd, write_fd = os.pipe()
    config = serial_config(("a", pty), region=region_name)
    with Log() as log, _velto_core.VeltoRuntime(config) as rt:
        wait_opened(log, pty)
        loop = _velto_core.DrainLoop(rt)
        loop.add_json_lines(write_fd)
        os.close(read_fd)
        pty.write_lines(record_line("a", i) for i in range(10))
        with pytest.raises(BrokenPipeError):
            wait_until(lambda: loop.pump() and False, timeout=10)
        pty.write_lines(record_line("a", i) for i in range(5))
        wait_until(lambda: loop.pump() or loop.stats()["drained"] >= 15)
        (output,) = loop.stats()["outputs"]
    os.close(write_fd)
    assert output["error"] == 32  # EPIPE
    assert output["records_written"] == 0 and output["records_dropped"] == 15


def test_get_messages_on_another_thread_takes_turns_with_pump(pty, region_name):
    # Two consumers of one ring: the runtime's drain lock keeps them apart, so between them they
    # see every record once, each in order.
    config = serial_config(("a", pty), region=region_name)
    with Log() as log, _velto_core.VeltoRuntime(config) as rt:
        wait_opened(log, pty)
        loop = _velto_core.DrainLoop(rt)
        devnull = os.open(os.devnull, os.O_WRONLY)
        loop.add_json_lines(devnull)
        os.close(devnull)
        taken: list[int] = []
        done = threading.Event()

        def consume():
            while not done.is_set():
                taken.extend(json.loads(m.payload)["seq"] for m in rt.get_messages())
                time.sleep(0.0005)  # leave the interpreter lock to the writer now and then

        thread = threading.Thread(target=consume)
        thread.start()
        count = 10000
        writer = pty.write_in_background(record_line("a", i) for i in range(count))
        try:
            wait_until(lambda: loop.pump() >= 0 and loop.stats()["drained"] + len(taken) >= count,
                       timeout=60, what=f"{count} records between the two consumers")
        except AssertionError as exc:
            raise AssertionError(f"{exc}: pump took {loop.stats()['drained']}, get_messages "
                                 f"{len(taken)}; runtime: {rt.get_stats()}") from None
        finally:
            done.set()
            thread.join(timeout=10)
            writer.join(timeout=10)
        assert loop.stats()["drained"] + len(taken) == count
        assert taken == sorted(taken)


def test_a_descriptor_that_is_not_open_is_refused(pty):
    rt = _velto_core.VeltoRuntime('{"sources": []}')
    loop = _velto_core.DrainLoop(rt)
    fd = os.open(os.devnull, os.O_WRONLY)
    os.close(fd)
    with pytest.raises(OSError) as info:
        loop.add_json_lines(fd)
    assert info.value.errno == 9  # EBADF
