"""get_columns(), get_records(), wait(), fileno() and velto.aio.columns against a real
pseudo-terminal serial source: columns agree with json.loads of each line, NumPy arrays view the
C++ buffers, pyarrow and polars take a batch through the Arrow PyCapsule interface."""

import asyncio
import json
import math
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _velto_core
from runtime_support import SerialPty, serial_config, wait_until

import velto.aio


@pytest.fixture
def pty_runtime(region_name):
    """A started runtime reading one serial source "dev" from a pseudo-terminal (JSON lines)."""
    pty = SerialPty()
    runtime = _velto_core.VeltoRuntime(serial_config(("dev", pty), region=region_name))
    runtime.start()
    yield pty, runtime
    runtime.stop()
    pty.close()


def collect(runtime, count, timeout=10.0):
    """Columns of the next `count` records, taken in one batch once all are queued (a column's
    type is decided per batch)."""
    assert runtime.wait(count, timeout=timeout) >= count, f"{count} records did not arrive"
    batches = runtime.get_columns()
    assert list(batches) == ["dev"] and len(batches["dev"]) == count
    return {name: array.tolist() for name, array in batches["dev"].columns.items()}


def flatten(value, name="", out=None):
    """The live view's naming: a.b for members, a[0] for elements, "value" for a bare scalar."""
    out = {} if out is None else out
    if isinstance(value, dict):
        for key, item in value.items():
            if not name and key in ("timestamp", "payload"):
                key = "payload." + key
            flatten(item, f"{name}.{key}" if name else key, out)
    elif isinstance(value, list):
        for i, item in enumerate(value):
            flatten(item, f"{name}[{i}]", out)
    else:
        out[name or "value"] = value
    return out


def expected_columns(lines):
    """json.loads of each line, flattened; a column of numbers, booleans and nulls becomes
    float (NaN where absent or null), any other column str (JSON text for non-strings)."""
    rows = [flatten(json.loads(line)) for line in lines]
    names = list(dict.fromkeys(n for r in rows for n in r))
    result = {}
    for name in names:
        values = [r.get(name, None) for r in rows]
        if all(v is None or isinstance(v, (int, float)) for v in values):
            result[name] = [math.nan if v is None else float(v) for v in values]
        else:
            result[name] = [None if v is None else v if isinstance(v, str)
                            else json.dumps(v, separators=(",", ":")) for v in values]
    return result


def assert_same(actual, expected):
    for name, want in expected.items():
        got = actual.get(name)
        assert got is not None, f"column {name!r} missing; have {sorted(actual)}"
        for i, (g, w) in enumerate(zip(got, want, strict=True)):
            if isinstance(w, float) and math.isnan(w):
                assert isinstance(g, float) and math.isnan(g), f"{name}[{i}]: {g!r} != NaN"
            else:
                assert g == w, f"{name}[{i}]: {g!r} != {w!r}"


TABLE = {
    "flat": ['{"a": 1, "b": 2.5}', '{"a": -3, "b": 0}'],
    "nested": ['{"n": {"x": 1, "y": [2, 3]}}', '{"n": {"x": 4}}'],
    "missing fields": ['{"a": 1}', '{"b": 2}', '{}'],
    "number then string": ['{"v": 1}', '{"v": "high"}', '{"v": true}'],
    "beyond 2^53": ['{"big": 9007199254740993}', '{"big": 18446744073709551617}'],
    "1e308": ['{"e": 1e308}', '{"e": -1.5e-300}'],
    "unicode keys": ['{"température": 21.5, "ключ": "значение"}'],
    "booleans and nulls": ['{"ok": true, "n": null}', '{"ok": false, "n": 5}'],
    "empty objects": ['{"e": {}, "a": []}', '{"e": {"x": 1}}'],
}


@pytest.mark.parametrize("lines", TABLE.values(), ids=TABLE.keys())
def test_columns_agree_with_json_loads(pty_runtime, lines):
    pty, runtime = pty_runtime
    pty.write_lines(lines)
    assert_same(collect(runtime, len(lines)), expected_columns(lines))


def test_columns_agree_with_json_loads_on_random_payloads(pty_runtime):
    pty, runtime = pty_runtime
    rng = random.Random(25)
    keys = ["a", "b", "c", "nested", "x y", "ü"]

    # Integers stay within 64 bits: the driver carries longer ones as doubles, so their JSON text
    # in a text column is the double's (the table above checks them in a numeric column).
    def value(depth):
        kind = rng.randrange(7 if depth < 3 else 5)
        return [lambda: rng.randint(-2**63, 2**63 - 1), lambda: rng.uniform(-1e6, 1e6),
                lambda: rng.choice([True, False, None]), lambda: "s" + str(rng.random()),
                lambda: rng.choice([0, 1e-300, 1.7e308]),
                lambda: {k: value(depth + 1) for k in rng.sample(keys, rng.randint(0, 3))},
                lambda: [value(depth + 1) for _ in range(rng.randint(0, 3))]][kind]()

    lines = [json.dumps({k: value(0) for k in rng.sample(keys, rng.randint(1, 4))})
             for _ in range(300)]
    pty.write_in_background(lines).join(10)
    assert_same(collect(runtime, len(lines)), expected_columns(lines))


def test_csv_raw_and_cut_payloads(region_name):
    ptys = {name: SerialPty() for name in ("csv", "raw", "cut")}
    config = json.loads(serial_config(*ptys.items(), region=region_name))
    config["sources"][0]["options"].update(parser="csv", csv_fields=["t", "h"])
    config["sources"][1]["options"]["parser"] = "raw"
    with _velto_core.VeltoRuntime(json.dumps(config)) as runtime:
        ptys["csv"].write_lines(["21.5,40"])
        ptys["raw"].write_lines(["hello"])
        long_line = json.dumps({"long": "x" * 600}, separators=(",", ":"))
        ptys["cut"].write_lines([long_line])
        seen = {}
        deadline = time.monotonic() + 10
        while len(seen) < 3 and time.monotonic() < deadline:
            runtime.wait(timeout=0.5)
            seen.update(runtime.get_columns())
    for pty in ptys.values():
        pty.close()
    assert seen["csv"]["t"].tolist() == [21.5] and seen["csv"]["h"].tolist() == [40.0]
    assert seen["raw"]["raw"].tolist() == ["hello"]
    cut = seen["cut"]["payload"].tolist()
    assert cut == [long_line.encode()[:512]]
    assert seen["cut"].names == ["timestamp", "payload"]


def test_arrays_view_the_batch_without_copying(pty_runtime):
    pty, runtime = pty_runtime
    pty.write_lines([f'{{"i": {i}}}' for i in range(50)])
    wait_until(lambda: runtime.wait(50, timeout=0.5) >= 50, what="50 records")
    batch = runtime.get_columns()["dev"]
    column = batch["i"]
    again = batch.columns["i"]
    assert not column.flags.owndata and not column.flags.writeable
    # Both views point at the same C++ buffer.
    assert column.__array_interface__["data"][0] == again.__array_interface__["data"][0]
    del batch, again
    assert column.tolist() == [float(i) for i in range(50)]
    assert column.sum() == sum(range(50))


def test_pyarrow_and_polars_read_through_the_capsules(pty_runtime):
    pa = pytest.importorskip("pyarrow")
    pl = pytest.importorskip("polars")
    pty, runtime = pty_runtime
    lines = ['{"a": 1, "s": "x"}', '{"a": 2.5}', '{"s": "y", "b": true}']
    pty.write_lines(lines)
    wait_until(lambda: runtime.wait(3, timeout=0.5) >= 3, what="3 records")
    batch = runtime.get_columns()["dev"]
    record_batch = pa.record_batch(batch)
    table = pa.table(batch)
    frame = pl.DataFrame(batch)
    assert record_batch.schema.names == batch.names == table.column_names == frame.columns
    assert record_batch.schema.field("a").type == pa.float64()
    assert record_batch.column("s").to_pylist() == ["x", None, "y"]
    assert table.column("b").to_pylist()[2] == 1.0
    assert frame["s"].to_list() == ["x", None, "y"]
    np.testing.assert_array_equal(frame["a"].to_numpy(), batch["a"])
    # The float64 buffer is the batch's own: no copy on the way to Arrow.
    assert record_batch.column("a").buffers()[1].address == batch["a"].__array_interface__["data"][0]
    stream = pa.RecordBatchReader.from_stream(batch)
    assert stream.read_all().num_rows == 3


def test_name_cap_with_a_new_key_on_every_line(pty_runtime):
    pty, runtime = pty_runtime
    pty.write_in_background([f'{{"k{i}": {i}, "s": 1}}' for i in range(3000)]).join(10)
    rows, names, dropped = 0, set(), 0
    deadline = time.monotonic() + 10
    while rows < 3000 and time.monotonic() < deadline:
        runtime.wait(timeout=0.5)
        for batch in runtime.get_columns().values():
            assert len(batch.names) <= 1024
            rows += len(batch)
            names.update(batch.names)
            dropped += batch.fields_dropped
            assert np.all(batch["s"] == 1.0)
    assert rows == 3000
    # Every field occurrence is either a column value or counted as left out.
    assert len(names - {"timestamp", "s"}) + dropped == 3000


def test_get_records_is_one_structured_array(pty_runtime):
    pty, runtime = pty_runtime
    lines = [f'{{"i": {i}}}' for i in range(20)]
    pty.write_lines(lines)
    wait_until(lambda: runtime.wait(20, timeout=0.5) >= 20, what="20 records")
    records = runtime.get_records()
    assert records.dtype.itemsize == 624
    assert records.dtype.names == ("source_id", "protocol", "timestamp", "payload", "payload_size")
    assert len(records) == 20
    assert set(records["source_id"]) == {b"dev"} and set(records["protocol"]) == {b"serial"}
    payloads = [bytes(r["payload"])[: r["payload_size"]] for r in records]
    assert [json.loads(p) for p in payloads] == [json.loads(line) for line in lines]
    assert abs(records["timestamp"][0] - time.time()) < 60
    assert len(runtime.get_records()) == 0


@pytest.mark.parametrize("args", [{"min_messages": 0}, {"min_messages": 16384},
                                  {"timeout": -1.0}, {"timeout": math.nan}])
def test_wait_refuses(args):
    runtime = _velto_core.VeltoRuntime('{"shared_memory": false}')
    with pytest.raises(ValueError):
        runtime.wait(**args)


def test_wait_times_out_with_zero():
    runtime = _velto_core.VeltoRuntime('{"shared_memory": false}')
    start = time.monotonic()
    assert runtime.wait(timeout=0.2) == 0
    assert 0.15 < time.monotonic() - start < 2.0


def test_wait_is_woken_by_a_producer_and_fileno_follows_the_queue(pty_runtime):
    import selectors
    pty, runtime = pty_runtime
    selector = selectors.DefaultSelector()
    selector.register(runtime.fileno(), selectors.EVENT_READ)
    assert selector.select(timeout=0) == []
    timer = threading.Timer(0.2, pty.write_lines, args=(['{"a": 1}'],))
    timer.start()
    start = time.monotonic()
    assert runtime.wait(timeout=10) >= 1
    assert time.monotonic() - start < 5
    timer.join()
    assert selector.select(timeout=5) != []
    runtime.get_columns()
    assert selector.select(timeout=0) == []
    selector.close()


def test_wait_raises_keyboard_interrupt_promptly():
    script = textwrap.dedent("""
        import os, signal, threading, time, _velto_core
        runtime = _velto_core.VeltoRuntime('{"shared_memory": false}')
        threading.Timer(0.3, os.kill, args=(os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            runtime.wait()
        except KeyboardInterrupt:
            print(f"interrupted {time.monotonic() - start - 0.3:.3f}")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=20)
    assert result.stdout.startswith("interrupted"), result.stderr
    assert float(result.stdout.split()[1]) < 0.1


def test_aio_columns_beside_another_task(pty_runtime):
    pty, runtime = pty_runtime

    async def main():
        ticks = 0
        stop = asyncio.Event()

        async def ticker():
            nonlocal ticks
            while not stop.is_set():
                ticks += 1
                await asyncio.sleep(0.01)

        task = asyncio.create_task(ticker())
        loop = asyncio.get_running_loop()
        loop.call_later(0.5, pty.write_lines, [f'{{"i": {i}}}' for i in range(10)])
        rows = 0
        async for batches in velto.aio.columns(runtime):
            rows += sum(len(b) for b in batches.values())
            if rows >= 10:
                break
        stop.set()
        await task
        return rows, ticks

    start = time.thread_time()
    rows, ticks = asyncio.run(asyncio.wait_for(main(), 10))
    assert rows == 10
    assert ticks >= 20  # the other task ran while the iterator waited
    # Waiting was not a busy loop: the loop's thread used far less CPU than the 0.5 s it waited.
    assert time.thread_time() - start < 0.25


def test_get_columns_while_drivers_push(pty_runtime):
    pty, runtime = pty_runtime
    count, block, lead = 20000, 1000, 8000
    values = []
    stop = threading.Event()

    def write():
        # More lines than the ring holds, in blocks written while get_columns() drains, but never
        # more than `lead` ahead of what it took: a consumer that a loaded machine leaves without
        # a core for a while must not make the ring drop (drops are counted, and refused below).
        for first in range(0, count, block):
            while first - len(values) > lead and not stop.is_set():
                time.sleep(0.001)
            pty.write_lines([f'{{"i": {i}}}' for i in range(first, first + block)])

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    deadline = time.monotonic() + 30
    try:
        while len(values) < count and time.monotonic() < deadline:
            runtime.wait(timeout=0.5)
            for batch in runtime.get_columns().values():
                values.extend(batch["i"].tolist())
    finally:
        stop.set()
        writer.join(5)
    assert json.loads(runtime.get_stats())["total_dropped"] == 0
    assert values == [float(i) for i in range(count)]
