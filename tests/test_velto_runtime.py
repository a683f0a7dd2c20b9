"""VeltoRuntime end to end: real pseudo-terminals as serial sources, the drivers' worker threads,
the ring, the statistics report, and the log lines read back from standard output."""

import gc
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import _velto_core
from _velto_core import VeltoRuntime
from runtime_support import (RING_CAPACITY, Log, SerialPty, compact, record_line, serial_config,
                             stats, wait_opened, wait_queued, wait_until)

EMPTY_REPORT = '{"buffer_size":0,"drivers":[],"ipc_written":0,"total_dropped":0,"total_pushed":0}'


@pytest.fixture
def ptys():
    made = []

    def make(n=1):
        new = [SerialPty() for _ in range(n)]
        made.extend(new)
        return new

    yield make
    for pty in made:
        pty.close()


def drain_until(runtime, n, timeout=10.0):
    """Drains every few milliseconds until `n` messages arrived; returns them in drain order."""
    got = []
    wait_until(lambda: got.extend(runtime.get_messages()) or len(got) >= n, timeout,
               what=f"{n} messages")
    return got


# --- construction and the report of a new runtime ---

def test_new_runtime_reports_the_exact_empty_text(default_region):
    runtime = VeltoRuntime("{}")
    assert runtime.get_stats() == EMPTY_REPORT
    assert len(EMPTY_REPORT) == 81
    assert runtime.get_messages() == []


@pytest.mark.parametrize("args, kwargs", [((b"{}",), {}), ((bytearray(b"{}"),), {}), ((7,), {}),
                                          ((None,), {}), ((), {}), (("{}", "{}"), {})])
def test_constructor_takes_one_str_only(args, kwargs):
    with pytest.raises(TypeError):
        VeltoRuntime(*args, **kwargs)


def test_constructor_takes_config_json_by_keyword(default_region):
    assert VeltoRuntime(config_json="{}").get_stats() == EMPTY_REPORT


def test_methods_are_registered_in_order():
    names = [n for n in vars(VeltoRuntime) if not n.startswith("__") or n in ("__enter__", "__exit__")]
    assert names == ["start", "stop", "get_messages", "get_stats", "write", "__enter__",
                     "__exit__", "get_columns", "get_records", "wait", "fileno"]


# --- factory: what start logs for each kind of configuration ---

@pytest.mark.parametrize("config, expected", [
    ("{}", [("warning", "No sources configured")]),
    ("[]", [("warning", "No sources configured")]),
    ('{"other": 1}', [("warning", "No sources configured")]),
    ('[{"sources": []}]', [("warning", "No sources configured")]),
    ('{"sources": []}', [("info", "Started 0 drivers")]),
    ('{"sources": null}', [("info", "Started 0 drivers")]),
    ('{"sources": [{}]}', [("warning", "Unknown protocol: mock"), ("info", "Started 0 drivers")]),
    ('{"sources": {"b": {"protocol": "x-b"}, "a": {"protocol": "x-a"}}}',
     [("warning", "Unknown protocol: x-a"), ("warning", "Unknown protocol: x-b"),
      ("info", "Started 0 drivers")]),
    ('{"sources": [{"protocol": "Serial"}, {"protocol": "SPI"}]}',
     [("warning", "Unknown protocol: Serial"), ("warning", "Unknown protocol: SPI"),
      ("info", "Started 0 drivers")]),
])
def test_start_logs_by_configuration(config, expected, default_region):
    with Log() as log:
        runtime = VeltoRuntime(config)
        mark = log.mark()
        runtime.start()
        assert log.lines(mark) == expected
        assert stats(runtime)["drivers"] == []


@pytest.mark.parametrize("text", ["", "{} {}", '{"sources": [] /* c */}', "{"])
def test_unparseable_text_is_logged_and_leaves_no_sources(text, default_region):
    with Log() as log:
        runtime = VeltoRuntime(text)
        lines = log.lines()
        assert [level for level, _ in lines] == ["error", "info"]
        assert lines[0][1].startswith("Failed to parse config: [json.exception.parse_error.101]")
        assert lines[1] == ("info", "Created shared memory: velto_shm (65536 bytes)")
        runtime.start()
        assert log.lines(2) == [("warning", "No sources configured")]
        assert runtime.get_stats() == EMPTY_REPORT


@pytest.mark.parametrize("sources, message", [
    ([5], "[json.exception.type_error.306] cannot use value() with number"),
    (["serial"], "[json.exception.type_error.306] cannot use value() with string"),
    ([{"id": 7, "protocol": "serial"}], "[json.exception.type_error.302] type must be string, but is number"),
    ([{"id": None}], "[json.exception.type_error.302] type must be string, but is null"),
    ([{"protocol": 1}], "[json.exception.type_error.302] type must be string, but is number"),
    ([{"protocol": "serial", "options": {"port": 3}}],
     "[json.exception.type_error.302] type must be string, but is number"),
    ([{"protocol": "serial", "options": {"baudrate": "fast"}}],
     "[json.exception.type_error.302] type must be number, but is string"),
    ([{"protocol": "serial", "options": [1]}],
     "[json.exception.type_error.306] cannot use value() with array"),
])
def test_bad_entries_raise_the_json_error_and_keep_earlier_drivers(ptys, sources, message,
                                                                   region_name):
    with Log() as log:
        (pty,) = ptys()
        good = {"id": "good", "protocol": "serial", "options": {"port": pty.port}}
        after = {"id": "never", "protocol": "serial", "options": {"port": pty.port}}
        runtime = VeltoRuntime(json.dumps({"shared_memory": region_name,
                                           "sources": [good, *sources, after]}))
        with pytest.raises(RuntimeError) as caught:
            runtime.start()
        assert str(caught.value) == message
        wait_opened(log, pty)
        pty.write_lines([record_line("good", 1)])
        (msg,) = drain_until(runtime, 1)
        assert msg.source_id == "good"
        report = stats(runtime)
        assert [(d["source_id"], d["running"]) for d in report["drivers"]] == [("good", True)]
        assert not any("Started" in text and "drivers" in text for _, text in log.lines())
        runtime.stop()


# --- messages from several real sources ---

def test_several_sources_deliver_whole_messages_in_each_sources_order(ptys, region_name):
    with Log() as log:
        sources = ptys(3)
        ids = ["alpha", "beta", "gamma"]
        per_source = 400
        runtime = VeltoRuntime(serial_config(*zip(ids, sources), region=region_name))
        before = time.time()
        runtime.start()
        assert ("info", "Started 3 drivers") in log.lines()
        wait_opened(log, *sources)
        writers = [pty.write_in_background(record_line(sid, i) for i in range(per_source))
                   for sid, pty in zip(ids, sources)]
        got = drain_until(runtime, 3 * per_source)
        for writer in writers:
            writer.join(timeout=10)
        after = time.time()
        assert len(got) == 3 * per_source
        for sid in ids:
            mine = [m for m in got if m.source_id == sid]
            assert [m.payload for m in mine] == [compact(record_line(sid, i)) for i in range(per_source)]
            assert all(m.protocol == "serial" for m in mine)
            stamps = [m.timestamp for m in mine]
            assert stamps == sorted(stamps)
            assert before <= stamps[0] and stamps[-1] <= after
        report = stats(runtime)
        assert report["total_pushed"] == 3 * per_source and report["total_dropped"] == 0
        assert report["buffer_size"] == 0
        for driver, sid, pty in zip(report["drivers"], ids, sources):
            assert driver["source_id"] == sid and driver["protocol"] == "serial"
            assert driver["running"] is True and driver["port"] == pty.port
            assert driver["messages_sent"] == per_source and driver["errors"] == 0
            assert driver["bytes_read"] == pty.bytes_written
        runtime.stop()


def test_full_ring_drops_the_newest_and_counts_them_as_errors(ptys, region_name):
    with Log() as log:
        (pty,) = ptys()
        sent = RING_CAPACITY + 3617
        runtime = VeltoRuntime(serial_config(("flood", pty), region=region_name))
        runtime.start()
        wait_opened(log, pty)
        writer = pty.write_in_background(record_line("flood", i) for i in range(sent))
        writer.join(timeout=30)
        assert not writer.is_alive()
        report = wait_until(lambda: (s := stats(runtime))["total_pushed"] == sent and s,
                            timeout=30, what="every line pushed")
        dropped = sent - RING_CAPACITY
        assert report["total_dropped"] == dropped
        assert report["buffer_size"] == RING_CAPACITY
        (driver,) = report["drivers"]
        assert driver["errors"] == dropped and driver["messages_sent"] == RING_CAPACITY
        got = runtime.get_messages()
        assert len(got) == report["total_pushed"] - report["total_dropped"]
        assert [m.payload for m in got[:3]] == [compact(record_line("flood", i)) for i in range(3)]
        assert got[-1].payload == compact(record_line("flood", RING_CAPACITY - 1))
        assert stats(runtime)["buffer_size"] == 0
        runtime.stop()


# --- the with block ---

def test_with_block_binds_the_same_object_and_runs_inside(ptys, region_name):
    with Log() as log:
        (pty,) = ptys()
        runtime = VeltoRuntime(serial_config(("ctx", pty), region=region_name))
        with runtime as bound:
            assert bound is runtime
            assert ("info", "Started 1 drivers") in log.lines()
            wait_until(lambda: stats(runtime)["drivers"][0]["running"], what="worker running")
            wait_opened(log, pty)
            pty.write_lines([record_line("ctx", 0)])
            assert drain_until(bound, 1)[0].source_id == "ctx"
        assert stats(runtime)["drivers"] == []
        assert log.lines()[-2:] == [("info", "Stopping driver: ctx"), ("info", "Stopped driver: ctx")]


def test_exception_in_with_block_propagates_after_stop(ptys, region_name):
    with Log() as log:
        (pty,) = ptys()
        raised = KeyError("inside")
        with pytest.raises(KeyError) as caught:
            with VeltoRuntime(serial_config(("boom", pty), region=region_name)) as runtime:
                wait_opened(log, pty)
                raise raised
        assert caught.value is raised
        assert stats(runtime)["drivers"] == []
        assert ("info", "Stopped driver: boom") in log.lines()


@pytest.mark.parametrize("args", [(None, None, None), (ValueError, ValueError("x"), None), (1, "a", [])])
def test_exit_accepts_any_three_values_and_returns_none(args, default_region):
    runtime = VeltoRuntime("{}")
    assert runtime.__exit__(*args) is None


@pytest.mark.parametrize("args", [(), (None,), (None, None), (None, None, None, None)])
def test_exit_takes_exactly_three_positional_values(args, default_region):
    with pytest.raises(TypeError):
        VeltoRuntime("{}").__exit__(*args)


# --- the state table ---

def test_start_twice_adds_a_second_set_of_drivers(ptys, region_name):
    with Log() as log:
        a, b = ptys(2)
        runtime = VeltoRuntime(serial_config(("a", a), ("b", b), region=region_name))
        runtime.start()
        runtime.start()
        assert [t for _, t in log.lines() if t.startswith("Started ") and t.endswith(" drivers")] == [
            "Started 2 drivers", "Started 4 drivers"]
        assert [d["source_id"] for d in stats(runtime)["drivers"]] == ["a", "b", "a", "b"]
        runtime.stop()
        assert stats(runtime)["drivers"] == []


def test_stop_twice_and_stop_before_start_log_nothing(ptys, region_name):
    with Log() as log:
        (pty,) = ptys()
        runtime = VeltoRuntime(serial_config(("s", pty), region=region_name))
        mark = log.mark()
        runtime.stop()
        assert log.lines(mark) == []
        runtime.start()
        wait_opened(log, pty)
        runtime.stop()
        mark = log.mark()
        runtime.stop()
        assert log.lines(mark) == []


def test_messages_survive_stop_and_totals_keep_counting(ptys, region_name):
    with Log() as log:
        (pty,) = ptys()
        runtime = VeltoRuntime(serial_config(("s", pty), region=region_name))
        runtime.start()
        wait_opened(log, pty)
        pty.write_lines([record_line("s", i) for i in range(5)])
        wait_queued(runtime, 5)
        runtime.stop()
        report = stats(runtime)
        assert report["drivers"] == [] and report["buffer_size"] == 5 and report["total_pushed"] == 5
        mark = log.mark()
        runtime.start()
        wait_opened(log, pty, since=mark)
        pty.write_lines([record_line("s", i) for i in range(5, 8)])
        wait_queued(runtime, 8)
        got = runtime.get_messages()
        assert [m.payload for m in got] == [compact(record_line("s", i)) for i in range(8)]
        report = stats(runtime)
        assert report["total_pushed"] == 8
        assert report["drivers"][0]["messages_sent"] == 3, "a new driver counts from zero"
        runtime.stop()


def test_driver_that_ended_on_its_own_is_reclaimed_silently(region_name):
    with Log() as log:
        runtime = VeltoRuntime(json.dumps({"shared_memory": region_name, "sources": [
            {"id": "gone", "protocol": "serial", "options": {"port": "/dev/velto-no-such-port"}}]}))
        runtime.start()
        assert ("info", "Started 1 drivers") in log.lines()
        log.wait_for("error", "Failed to open serial port /dev/velto-no-such-port", count=2)
        wait_until(lambda: not stats(runtime)["drivers"][0]["running"], what="worker ended")
        (driver,) = stats(runtime)["drivers"]
        assert driver["bytes_read"] == 0
        mark = log.mark()
        runtime.stop()
        assert log.lines(mark) == []
        assert stats(runtime)["drivers"] == []


def test_destroying_a_running_runtime_stops_its_drivers_with_log_lines(ptys, region_name):
    with Log() as log:
        a, b = ptys(2)
        runtime = VeltoRuntime(serial_config(("one", a), ("two", b), region=region_name))
        runtime.start()
        wait_opened(log, a, b)
        wait_until(lambda: all(d["running"] for d in stats(runtime)["drivers"]), what="workers running")
        mark = log.mark()
        del runtime
        gc.collect()
        # Every driver is asked before any is joined; each kind of line in creation order.
        assert log.lines(mark) == [("info", "Stopping driver: one"), ("info", "Stopping driver: two"),
                                   ("info", "Stopped driver: one"), ("info", "Stopped driver: two")]


def test_module_lists_the_runtime_class():
    assert isinstance(_velto_core.VeltoRuntime, type)


# --- hostile input: nothing a device or a configuration holds may end the process ---

def nested(depth: int) -> str:
    return "[" * depth + "]" * depth


def test_deep_json_line_is_a_raw_record_and_the_worker_goes_on(ptys, region_name):
    with Log() as log:
        (pty,) = ptys()
        runtime = VeltoRuntime(serial_config(("deep", pty), region=region_name))
        runtime.start()
        wait_opened(log, pty)
        # 100,000 levels once ended the process: the record's serialisation recursed per level.
        pty.write_lines([nested(100000), record_line("deep", 1)])
        first, second = drain_until(runtime, 2, timeout=20)
        assert first.payload == ('{"raw":"' + nested(100000)).encode()[:512]
        assert second.payload == compact(record_line("deep", 1))
        (driver,) = stats(runtime)["drivers"]
        assert driver["parse_errors"] == 1 and driver["errors"] == 0 and driver["running"] is True
        assert driver["bytes_read"] == pty.bytes_written
        assert [line for line in log.lines() if line[0] == "error"] == []
        runtime.stop()


DEEP_LOG = ("Failed to parse config: [json.exception.parse_error.101] parse error at byte {}: "
            "syntax error while parsing value - arrays and objects nested deeper than 64 levels")


@pytest.mark.parametrize("text, logged", [
    # Options 200,000 levels deep once ended start() in a recursive copy.
    ('{"sources": [{"id": "a", "protocol": "serial", "options": {"x": ' + nested(200000) + "}}]}",
     DEEP_LOG.format(125)),
    (nested(65), DEEP_LOG.format(65)),
    # An overflowing number, even under a key nobody reads, once made the constructor raise.
    ('{"note": 1e400, "sources": [{"id": "a", "protocol": "serial"}]}',
     "Failed to parse config: [json.exception.out_of_range.406] number overflow parsing '1e400'"),
])
def test_unreadable_configuration_is_logged_and_runs_without_sources(text, logged):
    with Log() as log:
        runtime = VeltoRuntime(text)
        assert log.lines() == [("error", logged),
                               ("info", "Created shared memory: velto_shm (65536 bytes)")]
        runtime.start()
        assert log.lines(2) == [("warning", "No sources configured")]
        assert runtime.get_stats() == EMPTY_REPORT


def test_options_nested_to_the_limit_start_a_driver():
    # Four levels around the options plus 60 arrays: exactly the limit.
    options = {"port": "/dev/velto-no-such-port", "x": json.loads(nested(60))}
    text = json.dumps({"sources": [{"id": "d", "protocol": "serial", "options": options}]})
    with Log() as log:
        runtime = VeltoRuntime(text)
        runtime.start()
        assert ("info", "Started 1 drivers") in log.lines()
        runtime.stop()


def out_of_range(key: str, value: str) -> str:
    return (f'[json.exception.type_error.302] option "{key}": {value} is outside the signed '
            "32-bit range")


# Accepted rates are opened, or refused by the terminal layer with its two log lines; rates that
# cannot be a signed 32-bit integer are refused by start() with the key and the value.
@pytest.mark.parametrize("baudrate, opened, raised", [
    (0, None, None),
    (-1, None, None),
    (1.5, 1, None),
    (9600, 9600, None),
    (4000000, 4000000, None),
    (1e10, None, out_of_range("baudrate", "10000000000.0")),
    (-1e10, None, out_of_range("baudrate", "-10000000000.0")),
    (4294976896, None, out_of_range("baudrate", "4294976896")),
    ("fast", None, "[json.exception.type_error.302] type must be number, but is string"),
])
def test_baudrate_outcomes(ptys, baudrate, opened, raised):
    with Log() as log:
        (pty,) = ptys()
        options = {"port": pty.port, "baudrate": baudrate}
        runtime = VeltoRuntime(json.dumps({"sources": [
            {"id": "b", "protocol": "serial", "options": options}]}))
        if raised is not None:
            with pytest.raises(RuntimeError) as caught:
                runtime.start()
            assert str(caught.value) == raised
            assert stats(runtime)["drivers"] == []
            return
        runtime.start()
        if opened is not None:
            log.wait_for("info", f"Opened serial port {pty.port} @ {opened} baud")
            pty.write_lines([record_line("b", 0)])
            assert drain_until(runtime, 1)[0].payload == compact(record_line("b", 0))
        else:
            log.wait_for("error", f"Failed to open serial port {pty.port}")
            assert [text for level, text in log.lines() if level == "error"] == [
                f"SetCommState failed for {pty.port}",
                f"{pty.port}: Invalid argument; check the baudrate, which the port refuses",
                f"Failed to open serial port {pty.port}"]
            wait_until(lambda: not stats(runtime)["drivers"][0]["running"], what="worker ended")
        runtime.stop()


@pytest.mark.parametrize("protocol, options, raised", [
    ("spi", {"speed_hz": 1e10}, out_of_range("speed_hz", "10000000000.0")),
    ("spi", {"transfer_length": -1e10}, out_of_range("transfer_length", "-10000000000.0")),
    ("i2c", {"device_address": -1e10}, out_of_range("device_address", "-10000000000.0")),
    ("i2c", {"poll_interval_us": 1e10}, out_of_range("poll_interval_us", "10000000000.0")),
])
def test_spi_and_i2c_refuse_floats_beyond_32_bits(protocol, options, raised):
    options = {"bus": "/dev/velto-no-such-bus", **options}
    runtime = VeltoRuntime(json.dumps({"sources": [
        {"id": "n", "protocol": protocol, "options": options}]}))
    with pytest.raises(RuntimeError) as caught:
        runtime.start()
    assert str(caught.value) == raised
    assert stats(runtime)["drivers"] == []


# A child process feeds its own serial driver `total_mib` MiB without a line feed and reports its
# resident memory after the first MiB and after the last, then what a line feed publishes.
ENDLESS_LINE_CHILD = """
import json, os, sys, time, tty
import _velto_core

def rss_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

def wait(predicate, what, timeout=300):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            sys.exit(f"timed out waiting for {what}")
        time.sleep(0.01)

master, slave = os.openpty()
tty.setraw(slave)
runtime = _velto_core.VeltoRuntime(json.dumps({"sources": [
    {"id": "endless", "protocol": "serial", "options": {"port": os.ttyname(slave)}}]}))
runtime.start()
driver = lambda: json.loads(runtime.get_stats())["drivers"][0]

def write(data):
    view = memoryview(data)
    while view:
        view = view[os.write(master, view):]

mib = b"x" * (1 << 20)
total_mib = int(sys.argv[2])
write(mib)
wait(lambda: driver()["bytes_read"] == len(mib), "the first MiB")
before = rss_kib()
for _ in range(total_mib - 1):
    write(mib)
wait(lambda: driver()["bytes_read"] == total_mib << 20, "every byte")
after = rss_kib()
write(b'\\n{"seq": 1}\\n')
wait(lambda: driver()["messages_sent"] == 2, "two messages")
messages = runtime.get_messages()
report = driver()
runtime.stop()
with open(sys.argv[1], "w") as out:
    json.dump({"before_kib": before, "after_kib": after, "report": report,
               "payloads": [m.payload.decode() for m in messages],
               "sizes": [m.payload_size for m in messages]}, out)
"""


def test_endless_line_keeps_memory_flat(tmp_path):
    total_mib = 64
    result = tmp_path / "result.json"
    done = subprocess.run([sys.executable, "-c", ENDLESS_LINE_CHILD, str(result), str(total_mib)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    got = json.loads(result.read_text())
    growth = got["after_kib"] - got["before_kib"]
    print(f"[ figures ] resident memory grew {growth} KiB over {total_mib - 1} MiB without LF")
    # The line keeps 64 KiB; before, it grew by every byte received (64 MiB here).
    assert growth < 4096, got
    assert got["payloads"] == [('{"raw":"' + "x" * 600)[:512], '{"seq":1}']
    assert got["sizes"] == [512, 9]
    report = got["report"]
    assert report["bytes_read"] == (total_mib << 20) + 12
    assert report["parse_errors"] == 1 and report["errors"] == 0 and report["running"] is True


def test_stop_returns_the_joined_drivers_final_counters(ptys, region_name):
    # Sources stopped in full flow: what stop() reports as sent is exactly what is left to drain
    # once the workers are joined, however late their last push came.
    a, b = ptys(2)
    runtime = VeltoRuntime(serial_config(("a", a), ("b", b), region=region_name))
    assert runtime.stop() == "[]"
    with Log() as log:
        runtime.start()
        wait_opened(log, a)
        wait_opened(log, b)
    flowing = True

    def feed(pty, source):
        # Without blocking: once the driver is stopped nobody reads, and the feeder must end.
        os.set_blocking(pty.master, False)
        seq = 0
        while flowing:
            try:
                os.write(pty.master, "".join(record_line(source, seq + i) + "\n"
                                             for i in range(20)).encode())
            except BlockingIOError:
                pass
            seq += 20
            time.sleep(0.001)

    feeders = [threading.Thread(target=feed, args=(pty, sid)) for pty, sid in ((a, "a"), (b, "b"))]
    for thread in feeders:
        thread.start()
    try:
        drained = [m.source_id for m in drain_until(runtime, 200)]
        final = json.loads(runtime.stop())
    finally:
        flowing = False
        for thread in feeders:
            thread.join(timeout=10)
    drained += [m.source_id for m in runtime.get_messages()]
    assert json.loads(runtime.get_stats())["total_dropped"] == 0
    assert [d["source_id"] for d in final] == ["a", "b"]
    assert [d["running"] for d in final] == [False, False]
    assert {d["source_id"]: d["messages_sent"] for d in final} == {
        "a": drained.count("a"), "b": drained.count("b")}
    assert runtime.stop() == "[]"
