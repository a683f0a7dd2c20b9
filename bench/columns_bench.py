"""What a Python program pays to get every value of a fast serial stream, in one run: 60-byte
JSON lines of four numbers written flat out into a pseudo-terminal, read by (a) os.read of the
terminal split into lines (the limit), (b) a careful pyserial loop with json.loads, (c) the
runtime's get_messages() loop, bare and with json.loads or orjson.loads of every payload, and
(d) get_columns() summing every numeric column. The reading process and all its threads share
one core; the writer runs in another process. Medians of rounds. Then the column builder's
values/s and get_records() against a NumPy copy (memcpy) of the same bytes."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import tty
from collections.abc import Callable

import numpy as np

import _velto_core
from bench_region import REGION

LINE = b'{"temp":21.53,"humid":40.125,"press":1013.25,"seq":12345678}\n'
FIELDS = 4
RING = 16383

WRITER = """
import os, sys, time
fd, seconds = int(sys.argv[1]), float(sys.argv[2])
block = memoryview(%r * 4096)
end = time.monotonic() + seconds
at = 0  # a short write leaves the rest of the block for the next one: lines stay whole
while time.monotonic() < end:
    try:
        at = (at + os.write(fd, block[at:])) %% len(block)
    except BlockingIOError:
        time.sleep(0.0001)
"""


class Pty:
    def __init__(self) -> None:
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.port = os.ttyname(self.slave)

    def close(self) -> None:
        os.close(self.master)
        os.close(self.slave)


def start_writer(pty: Pty, seconds: float, cpu: int | None) -> subprocess.Popen[bytes]:
    pre = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    return subprocess.Popen([sys.executable, "-c", WRITER % LINE, str(pty.master), str(seconds)],
                            pass_fds=(pty.master,), preexec_fn=pre)


Result = tuple[float, float, int]  # lines/s, Python thread CPU ns per line, ring drops


def run_round(consume: Callable[[Pty, float], tuple[int, int]], seconds: float,
              writer_cpu: int | None) -> Result:
    pty = Pty()
    try:
        writer = start_writer(pty, seconds + 0.5, writer_cpu)
        time.sleep(0.05)
        cpu0, wall0 = time.thread_time_ns(), time.perf_counter()
        lines, drops = consume(pty, seconds)
        wall, cpu = time.perf_counter() - wall0, time.thread_time_ns() - cpu0
        writer.kill()
        writer.wait()
    finally:
        pty.close()
    return lines / wall, cpu / max(lines, 1), drops


def runtime_for(pty: Pty, region: str | bool = REGION) -> _velto_core.VeltoRuntime:
    """A started runtime reading the pty; `region` False runs it without the shared-memory
    mirror that every drain otherwise writes."""
    config = {"shared_memory": region,
              "sources": [{"id": "dev", "protocol": "serial", "options": {"port": pty.port}}]}
    runtime = _velto_core.VeltoRuntime(json.dumps(config))
    runtime.start()
    return runtime


def run_runtime(body: Callable[[_velto_core.VeltoRuntime], int]):
    def consume(pty: Pty, seconds: float) -> tuple[int, int]:
        runtime = runtime_for(pty)
        try:
            end = time.monotonic() + seconds
            lines = 0
            while time.monotonic() < end:
                runtime.wait(1000, timeout=0.02)
                lines += body(runtime)
            return lines, json.loads(runtime.get_stats())["total_dropped"]
        finally:
            runtime.stop()
    return consume


def messages_bare(runtime: _velto_core.VeltoRuntime) -> int:
    return len(runtime.get_messages())


def messages_parsed(loads: Callable[[bytes], object]) -> Callable[[_velto_core.VeltoRuntime], int]:
    def body(runtime: _velto_core.VeltoRuntime) -> int:
        n = 0
        for m in runtime.get_messages():
            loads(m.payload)
            n += 1
        return n
    return body


def columns_summed(runtime: _velto_core.VeltoRuntime) -> int:
    n = 0
    for batch in runtime.get_columns().values():
        for array in batch.columns.values():
            float(array.sum())
        n += len(batch)
    return n


def raw_read(pty: Pty, seconds: float) -> tuple[int, int]:
    end = time.monotonic() + seconds
    lines, rest = 0, b""
    while time.monotonic() < end:
        data = rest + os.read(pty.slave, 1 << 16)
        parts = data.split(b"\n")
        rest = parts.pop()
        lines += len(parts)
    return lines, 0


def pyserial_loop(pty: Pty, seconds: float) -> tuple[int, int]:
    import serial
    port = serial.Serial(pty.port, timeout=0.05)
    try:
        end = time.monotonic() + seconds
        lines, rest = 0, b""
        # Opening the port sets the terminal's modes while the writer runs, which may cut the
        # line in flight: the text up to the first newline is not counted.
        started = False
        while time.monotonic() < end:
            data = rest + port.read(port.in_waiting or 1)
            parts = data.split(b"\n")
            rest = parts.pop()
            if not started and parts:
                parts.pop(0)
                started = True
            for part in parts:
                json.loads(part)
            lines += len(parts)
        return lines, 0
    finally:
        port.close()


def fill_ring(records: int, noted: bool = False) -> tuple[_velto_core.VeltoRuntime, Pty]:
    """A runtime whose ring holds `records` lines. With `noted`, get_columns() was called before
    (as in a program that calls it in a loop), so the driver noted the lines' values."""
    pty = Pty()
    runtime = runtime_for(pty)
    if noted:
        runtime.get_columns()
    data = LINE * records
    view = memoryview(data)
    while view:
        view = view[os.write(pty.master, view):]
    if runtime.wait(records, timeout=30) < records:
        raise SystemExit("the ring did not fill")
    return runtime, pty


def builder_and_records(rounds: int) -> tuple[float, float, float, float]:
    rates: dict[bool, list[float]] = {True: [], False: []}
    record_s, copy_s = [], []
    for _ in range(rounds):
        for noted in (True, False):
            runtime, pty = fill_ring(RING, noted)
            runtime.stop()
            # CPU time of this thread, which runs the builder: other processes' load does not
            # count.
            start = time.thread_time()
            batches = runtime.get_columns()
            rates[noted].append(len(batches["dev"]) * FIELDS / (time.thread_time() - start))
            del batches
            pty.close()
        runtime, pty = fill_ring(RING)
        runtime.stop()
        start = time.thread_time()
        records = runtime.get_records()
        record_s.append(time.thread_time() - start)
        assert len(records) == RING
        source = np.frombuffer(os.urandom(RING * 624), dtype=np.uint8)
        start = time.thread_time()
        copied = source.copy()  # a fresh array, like get_records' result
        copy_s.append(time.thread_time() - start)
        del copied
        pty.close()
    return (statistics.median(rates[True]), statistics.median(rates[False]),
            statistics.median(copy_s), statistics.median(record_s))


def per_call(lines: int, calls: int, region: str | bool = REGION) -> float:
    """Thread CPU seconds of one get_columns() call that takes `lines` noted lines and sums every
    column, as a program's loop does: the median of `calls` calls on one runtime, each after the
    lines were written and queued (the first call, which sets the builder up, is left out)."""
    pty = Pty()
    runtime = runtime_for(pty, region)
    try:
        runtime.get_columns()
        took = []
        for _ in range(calls + 1):
            data = memoryview(LINE * lines)
            while data:
                data = data[os.write(pty.master, data):]
            if runtime.wait(lines, timeout=30) < lines:
                raise SystemExit("the lines did not arrive")
            start = time.thread_time()
            assert columns_summed(runtime) == lines
            took.append(time.thread_time() - start)
        return statistics.median(took[1:])
    finally:
        runtime.stop()
        pty.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=1.5)
    args = parser.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    writer_cpu = cpus[1] if len(cpus) > 1 else None
    os.sched_setaffinity(0, {cpus[0]})  # the reader and every thread it starts share one core

    rows: dict[str, Callable[[Pty, float], tuple[int, int]]] = {"raw os.read, split into lines (the limit)": raw_read}
    try:
        import serial  # noqa: F401
        rows["pyserial read(in_waiting), split, json.loads"] = pyserial_loop
    except ImportError:
        print("(pyserial is not installed: no pyserial row)")
    rows["get_messages(), payloads not read"] = run_runtime(messages_bare)
    rows["get_messages() + json.loads"] = run_runtime(messages_parsed(json.loads))
    try:
        import orjson
        rows["get_messages() + orjson.loads"] = run_runtime(messages_parsed(orjson.loads))
    except ImportError:
        print("(orjson is not installed: no orjson row)")
    rows["get_columns(), every column summed"] = run_runtime(columns_summed)

    results: dict[str, list[Result]] = {name: [] for name in rows}
    for _ in range(args.rounds):
        for name, consume in rows.items():
            results[name].append(run_round(consume, args.seconds, writer_cpu))
    print(f"{'consumer':<48}{'lines/s':>12}{'thread CPU/line':>18}{'drops':>10}")
    medians = {}
    for name, rounds in results.items():
        rate = statistics.median(r[0] for r in rounds)
        cpu = statistics.median(r[1] for r in rounds)
        drops = statistics.median(r[2] for r in rounds)
        medians[name] = rate
        print(f"{name:<48}{rate / 1e3:>10.0f} k{cpu:>15.0f} ns{drops:>10.0f}", flush=True)
    columns = medians["get_columns(), every column summed"]
    if "pyserial read(in_waiting), split, json.loads" in medians:
        print(f"{'columns / pyserial (goal >= 5)':<48}"
              f"{columns / medians['pyserial read(in_waiting), split, json.loads']:>12.2f}")
    print(f"{'columns / bare get_messages (goal >= 0.9)':<48}"
          f"{columns / medians['get_messages(), payloads not read']:>12.2f}")
    print(f"{'bare get_messages / raw os.read (goal >= 0.9)':<48}"
          f"{medians['get_messages(), payloads not read'] / medians['raw os.read, split into lines (the limit)']:>12.2f}")
    rate, parsed, copy_s, records_s = builder_and_records(args.rounds)
    print(f"{'column builder, get_columns of 16383 lines':<48}{rate / 1e6:>10.1f} M values/s (goal >= 10)")
    print(f"{'  ns of thread CPU per line':<48}{FIELDS / rate * 1e9:>10.0f} ns")
    print(f"{'  the same lines not noted (a first call)':<48}{parsed / 1e6:>10.1f} M values/s, "
          f"{FIELDS / parsed * 1e9:.0f} ns per line")
    one, thousand = per_call(1, 50), per_call(1000, 50)
    print(f"{'get_columns() + sums, 1 line a call':<48}{one * 1e6:>10.1f} us a call (goal <= 20)")
    print(f"{'get_columns() + sums, 1,000 lines a call':<48}{thousand * 1e6:>10.1f} us a call, "
          f"{(thousand - one) / 999 * 1e9:.0f} ns a line beyond the first (goal <= 30)")
    # The same call with no region: what the mirror's system calls cost each drain.
    unmirrored = per_call(1, 50, region=False)
    print(f"{'  1 line a call, runtime without a region':<48}{unmirrored * 1e6:>10.1f} us a call")
    print(f"{'get_records of 16383 records':<48}{records_s * 1e3:>10.2f} ms")
    print(f"{'NumPy copy of the same 10.2 MB (memcpy)':<48}{copy_s * 1e3:>10.2f} ms")
    print(f"{'get_records / memcpy speed (goal >= 0.8)':<48}{copy_s / records_s:>12.2f}")


if __name__ == "__main__":
    main()
