import math

import pytest

from _velto_core import benchmark_buffer, version

KEYS = ["iterations", "push_time_us", "drain_time_us", "push_rate_mhz", "drain_rate_mhz",
        "messages_drained"]


def test_version():
    assert version() == "0.1.0"


def test_version_takes_no_arguments():
    with pytest.raises(TypeError):
        version(1)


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
    # A single push takes less than a microsecond on any machine this runs on.
    results = [benchmark_buffer(1) for _ in range(50)]
    zero_time = [r for r in results if r["push_time_us"] == 0]
    assert zero_time, "no single push finished inside one microsecond in 50 tries"
    assert all(math.isinf(r["push_rate_mhz"]) and r["push_rate_mhz"] > 0 for r in zero_time)


@pytest.mark.parametrize("call", [lambda: benchmark_buffer(iterations=10), lambda: benchmark_buffer(10)])
def test_benchmark_positional_or_keyword(call):
    assert call()["iterations"] == 10


@pytest.mark.parametrize("args", [(), (-1,), (2.0,), (2**64,), ("10",), (None,)])
def test_benchmark_refused_arguments(args):
    with pytest.raises(TypeError):
        benchmark_buffer(*args)
