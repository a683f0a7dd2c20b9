"""`velto bench`: the ring benchmark, the Python drain and end-to-end serial ingestion, each set
against a baseline measured in the same run."""

from __future__ import annotations

import json
import os
import statistics
import threading
import time
import tty
from typing import IO

import _velto_core

from velto.shm import private_region
from velto.terminal import data_stdout

# One full ring: the most one drain takes.
DRAIN_RECORDS = _velto_core.RING_MAX_QUEUED


def _table(out: IO[str], title: str, rows: list[tuple[str, str]]) -> None:
    width = max(len(name) for name, _ in rows)
    out.write(f"== {title}\n")
    for name, value in rows:
        out.write(f"  {name:<{width}}  {value:>14}\n")
    out.write("\n")
    out.flush()


def ring_rows(iterations: int) -> list[tuple[str, str]]:
    result = _velto_core.benchmark_buffer(iterations)
    return [
        ("iterations", f"{result['iterations']}"),
        ("push time", f"{result['push_time_us']} us"),
        ("push rate", f"{result['push_rate_mhz']:.2f} M/s"),
        ("drain time", f"{result['drain_time_us']} us"),
        ("drain rate", f"{result['drain_rate_mhz']:.2f} M/s"),
        ("messages drained", f"{result['messages_drained']}"),
    ]


def drain_rows(rounds: int) -> list[tuple[str, str]]:
    """SensorBuffer.drain() into Python objects against building (bytes(512), float) tuples."""
    buffer = _velto_core.SensorBuffer()
    msg = _velto_core.SensorMessage()
    msg.source_id = "bench"
    msg.protocol = "mock"
    msg.payload = bytes(range(256)) * 2
    view = memoryview(bytes(512))
    drains, tuples = [], []
    for _ in range(rounds):
        for _ in range(DRAIN_RECORDS):
            buffer.push(msg)
        start = time.perf_counter_ns()
        drained = buffer.drain()
        drains.append((time.perf_counter_ns() - start) / len(drained))
        start = time.perf_counter_ns()
        built = [(bytes(view), 1.5) for _ in range(DRAIN_RECORDS)]
        tuples.append((time.perf_counter_ns() - start) / len(built))
    drain, baseline = statistics.median(drains), statistics.median(tuples)
    return [
        (f"drain of {DRAIN_RECORDS} records", f"{drain:.1f} ns/rec"),
        ("pure-Python tuple(bytes(512), float)", f"{baseline:.1f} ns/rec"),
        ("ratio drain / tuple", f"{drain / baseline:.2f}"),
    ]


def _feed(master: int, lines: int, payload: bytes, done: threading.Event) -> None:
    # Writes whole lines in chunks; os.write releases the interpreter lock while it blocks on a
    # full pty buffer, so the reader side keeps running.
    chunk = payload * 64
    left = lines
    while left > 0 and not done.is_set():
        n = min(left, 64)
        data = chunk if n == 64 else payload * n
        view = memoryview(data)
        while view:
            try:
                written = os.write(master, view)
            except OSError:
                return
            view = view[written:]
        left -= n


def _line(seq: int) -> bytes:
    return json.dumps({"temperature_c": 21.5, "seq": seq}).encode() + b"\n"


def _pty() -> tuple[int, int, str]:
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def ingest_runtime(lines: int, timeout: float) -> tuple[int, float]:
    """Lines per second through the serial driver, the ring and get_messages()."""
    master, slave, port = _pty()
    done = threading.Event()
    feeder = threading.Thread(target=_feed, args=(master, lines, _line(0), done), daemon=True)
    received = 0
    with private_region("velto_bench") as region:
        config = json.dumps({"shared_memory": region, "sources": [
            {"id": "bench", "protocol": "serial", "options": {"port": port, "parser": "json"}}]})
        runtime = _velto_core.VeltoRuntime(config)
        try:
            runtime.start()
            time.sleep(0.2)  # let the driver open and configure the port before the clock starts
            start = time.perf_counter()
            feeder.start()
            deadline = start + timeout
            while received < lines and time.perf_counter() < deadline:
                received += len(runtime.get_messages())
                time.sleep(0.001)
            elapsed = time.perf_counter() - start
        finally:
            done.set()
            runtime.stop()
            feeder.join(timeout=5)
            os.close(master)
            os.close(slave)
    return received, elapsed


def ingest_python(lines: int, timeout: float) -> tuple[int, float]:
    """Baseline: the same lines read from the same kind of pty and parsed by plain Python."""
    master, slave, _ = _pty()
    done = threading.Event()
    feeder = threading.Thread(target=_feed, args=(master, lines, _line(0), done), daemon=True)
    received = 0
    pending = b""
    os.set_blocking(slave, False)
    start = time.perf_counter()
    feeder.start()
    deadline = start + timeout
    try:
        while received < lines and time.perf_counter() < deadline:
            try:
                data = os.read(slave, 65536)
            except BlockingIOError:
                time.sleep(0.001)
                continue
            parts = (pending + data).split(b"\n")
            pending = parts.pop()
            for part in parts:
                if part:
                    json.loads(part)
                    received += 1
        elapsed = time.perf_counter() - start
    finally:
        done.set()
        feeder.join(timeout=5)
        os.close(master)
        os.close(slave)
    return received, elapsed


def ingest_rows(lines: int, timeout: float) -> list[tuple[str, str]]:
    got_rt, t_rt = ingest_runtime(lines, timeout)
    got_py, t_py = ingest_python(lines, timeout)
    rate_rt, rate_py = got_rt / t_rt, got_py / t_py
    return [
        ("lines sent", f"{lines}"),
        ("serial driver -> get_messages()", f"{rate_rt:,.0f} lines/s"),
        ("  received", f"{got_rt}"),
        ("plain Python pty read + json.loads", f"{rate_py:,.0f} lines/s"),
        ("  received", f"{got_py}"),
        ("ratio driver / plain Python", f"{rate_rt / rate_py:.2f}"),
    ]


def run_bench(iterations: int, rounds: int, lines: int, timeout: float) -> int:
    # The runtime logs to descriptor 1; the tables are the data.
    with data_stdout(None) as out:
        _table(out, f"ring benchmark: benchmark_buffer({iterations})", ring_rows(iterations))
        _table(out, "Python drain", drain_rows(rounds))
        _table(out, "end-to-end serial ingestion over a pseudo-terminal", ingest_rows(lines, timeout))
    return 0
