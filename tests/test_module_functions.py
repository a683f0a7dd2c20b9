import json
import math
import re
import selectors
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import _velto_core
from _velto_core import benchmark_buffer, version
from pty_sensor import default_sigint

KEYS = ["iterations", "push_time_us", "drain_time_us", "push_rate_mhz", "drain_rate_mhz",
        "messages_drained"]


def test_version():
    assert version() == "0.1.0"


def test_version_takes_no_arguments():
    with pytest.raises(TypeError):
        version(1)


def test_version_is_the_project_version():
    pyproject = (Path(__file__).parent.parent / "pyproject.toml").read_text(encoding="utf-8")
    [declared] = re.findall(r'^version = "(.*)"$', pyproject, re.MULTILINE)
    assert _velto_core.__version__ == version() == declared


# The sizes the ring, the record and the shared-memory region are built with: the module's
# constants are what the Python side reads, so they are held to the layout here, once.
@pytest.mark.parametrize("name, value", [
    ("RING_CAPACITY", 16384),
    ("RING_MAX_QUEUED", 16383),
    ("RECORD_SIZE", 624),
    ("SOURCE_ID_SIZE", 64),
    ("PROTOCOL_SIZE", 32),
    ("PAYLOAD_CAPACITY", 512),
    ("REGION_SIZE", 65536),
    ("REGION_HEADER_SIZE", 4),
    ("REGION_MAX_RECORDS", 105),
    ("REGION_PID_OFFSET", 65524),
    ("REGION_SEQUENCE_OFFSET", 65528),
    ("REGION_DEFAULT_NAME", "velto_shm"),
])
def test_layout_constant(name, value):
    assert getattr(_velto_core, name) == value
    assert type(getattr(_velto_core, name)) is type(value)


@pytest.mark.parametrize(
    "iterations, drained", [(0, 0), (1, 1), (1000, 1000), (16383, 16383), (16384, 16383),
                            (100000, 16383)])
def test_benchmark_counts(iterations, drained):
    result = benchmark_buffer(iterations)
    assert list(result) == KEYS
    assert result["iterations"] == iterations
    assert result["messages_drained"] == drained
    assert [type(result[k]) for k in KEYS] == [int, int, int, float, float, int]


def rate(count, time_us):
    return math.nan if count == 0 and time_us == 0 else (math.inf if time_us == 0 else count / time_us)


@pytest.mark.parametrize("iterations", [0, 1, 100000])
def test_benchmark_rates_follow_their_times(iterations):
    r = benchmark_buffer(iterations)
    for count, time_key, rate_key in ((r["iterations"], "push_time_us", "push_rate_mhz"),
                                      (r["messages_drained"], "drain_time_us", "drain_rate_mhz")):
        want = rate(count, r[time_key])
        got = r[rate_key]
        assert (math.isnan(got) and math.isnan(want)) or got == pytest.approx(want)


def test_benchmark_zero_iterations_gives_nan_when_times_are_zero():
    r = benchmark_buffer(0)
    assert r["iterations"] == 0 and r["messages_drained"] == 0
    # An empty push loop takes well under a microsecond; 0/0 is NaN.
    if r["push_time_us"] == 0:
        assert math.isnan(r["push_rate_mhz"])


def test_benchmark_tiny_push_loop_reports_infinite_rate():
    # A single push usually finishes inside one microsecond, so its whole time rounds to zero and
    # the rate is +inf rather than a division error. A fresh ring's first write can fault in a
    # page and take longer on a busy machine, so keep trying for a while before giving up.
    for _ in range(5000):
        r = benchmark_buffer(1)
        if r["push_time_us"] == 0:
            break
        assert r["push_rate_mhz"] == pytest.approx(1 / r["push_time_us"])
    else:
        pytest.skip("no single push finished inside one microsecond on this machine")
    assert math.isinf(r["push_rate_mhz"]) and r["push_rate_mhz"] > 0


@pytest.mark.parametrize("call", [lambda: benchmark_buffer(iterations=10), lambda: benchmark_buffer(10)])
def test_benchmark_positional_or_keyword(call):
    assert call()["iterations"] == 10


@pytest.mark.parametrize("args", [(), (-1,), (2.0,), (2**64,), ("10",), (None,)])
def test_benchmark_refused_arguments(args):
    with pytest.raises(TypeError):
        benchmark_buffer(*args)


# A child process runs a benchmark far too long to finish (hours) on its main thread, with a
# second thread ticking every 10 ms, and reports how the call ended and how often the other
# thread ran meanwhile.
INTERRUPTED_CHILD = """
import json, sys, threading, time
import _velto_core
ticks = []
stop = threading.Event()
def tick():
    while not stop.wait(0.01):
        ticks.append(time.monotonic())
threading.Thread(target=tick, daemon=True).start()
print(json.dumps({"ready": True}), flush=True)
started = time.monotonic()
try:
    _velto_core.benchmark_buffer(10**13)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
ended = time.monotonic()
stop.set()
during = [t for t in ticks if started + 0.1 < t < ended]
print(json.dumps({"outcome": outcome, "ended": ended, "ticks": len(during)}), flush=True)
"""


def test_benchmark_releases_the_lock_and_stops_at_ctrl_c():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    try:
        with selectors.DefaultSelector() as sel:
            sel.register(child.stdout, selectors.EVENT_READ)
            assert sel.select(timeout=30), "child never got ready"
        assert json.loads(child.stdout.readline()) == {"ready": True}
        time.sleep(0.5)  # well inside the benchmark, with the ticker running beside it
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    report = json.loads(out.splitlines()[-1])
    assert report["outcome"] == "KeyboardInterrupt"
    # Held, the lock would have kept the ticker from running at all until the call ended.
    assert report["ticks"] >= 10, report
    print(f"[ figures ] KeyboardInterrupt {1000 * (report['ended'] - sent):.1f} ms after SIGINT")
