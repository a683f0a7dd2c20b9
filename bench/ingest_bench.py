"""End-to-end serial ingestion, measured in one run against what a Python user writes instead.

A writer process sends 60-byte JSON lines as fast as it can into a pseudo-terminal. Read by:
  (a) VeltoRuntime with one serial source, drained with get_messages() into Python objects every
      5 ms (a tighter loop only takes CPU from the writer and the driver on a small machine);
  (b) pyserial readline() + json.loads on a Python thread;
  (c) a careful pyserial loop: read(in_waiting or 1), split on newlines, json.loads.
Each reader runs on its own Python thread; its CPU time is that thread's time.thread_time().
Then: no drop when Python drains every 10 ms, and get_messages() per record for a batch of 16383
against SensorBuffer.drain() and a pure-Python build of the same amount of data.

pyserial is a benchmark requirement only: `pip install pyserial` into any environment that has the
module, or put a directory holding it on PYTHONPATH.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import tty

import _velto_core

from bench_region import REGION

try:
    import serial
except ImportError:  # pragma: no cover - reported, not hidden
    sys.exit("ingest_bench needs pyserial (a benchmark-only requirement): pip install pyserial")

LINE_BYTES = 60
BATCH = 16383

# The writer runs in its own process, so its work never lands on the measured Python thread. It
# builds a block of lines first, waits for one byte on stdin, then writes the block over and over,
# as fast as the pty takes it, until `count` lines are out.
WRITER = r"""
import os, sys
fd, count, width = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def line(i):
    head = '{"seq":%d,"temp_c":21.5,"hum":40.25,"pad":"' % i
    return (head + "x" * (width - 3 - len(head)) + '"}\n').encode()
per_block = min(count, 20000)
block = b"".join(line(i) for i in range(per_block))
assert len(block) == per_block * width
sys.stdin.buffer.read(1)
try:
    left = count
    while left > 0:
        data = memoryview(block)[:min(left, per_block) * width]
        left -= per_block
        while data:
            data = data[os.write(fd, data[:65536]):]
except OSError:
    pass
"""


class Pty:
    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.port = os.ttyname(self.slave)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class Writer:
    """The writer process for `count` lines into `pty`; go() starts the flood."""

    def __init__(self, pty: Pty, count: int):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", WRITER, str(pty.master), str(count), str(LINE_BYTES)],
            stdin=subprocess.PIPE, pass_fds=(pty.master,))

    def go(self):
        self.proc.stdin.write(b"g")
        self.proc.stdin.flush()

    def wait(self):
        self.proc.wait(timeout=60)
        self.proc.stdin.close()

    def finish(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdin.close()


def on_thread(body):
    """Runs body() on a new Python thread; returns (its result, that thread's CPU seconds)."""
    out = {}

    def run():
        cpu = time.thread_time()
        out["result"] = body()
        out["cpu"] = time.thread_time() - cpu

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return out["result"], out["cpu"]


def measure(reader, count: int, seconds: float, **kw):
    """One run of `reader(pty, count, deadline, go)`: (lines received, wall s, thread CPU s)."""
    pty = Pty()
    writer = Writer(pty, count)
    try:
        (received, wall, extra), cpu = on_thread(
            lambda: reader(pty, count, seconds, writer.go, **kw))
    finally:
        writer.finish()
        pty.close()
    return received, wall, cpu, extra


def read_runtime(pty, count, seconds, go, drain_every_s=0.005):
    runtime = _velto_core.VeltoRuntime(json.dumps(
        {"shared_memory": REGION,
         "sources": [{"id": "bench", "protocol": "serial", "options": {"port": pty.port}}]}))
    runtime.start()
    time.sleep(0.3)  # the driver opens and configures the port before the flood starts
    received = 0
    start = time.perf_counter()
    go()
    deadline = start + seconds
    while received < count and time.perf_counter() < deadline:
        received += len(runtime.get_messages())
        time.sleep(drain_every_s)
    wall = time.perf_counter() - start
    report = json.loads(runtime.get_stats())
    runtime.stop()
    return received, wall, report


def open_serial(pty):
    return serial.Serial(pty.port, 115200, timeout=0.05)


def read_readline(pty, count, seconds, go):
    port = open_serial(pty)
    received = 0
    start = time.perf_counter()
    go()
    deadline = start + seconds
    while received < count and time.perf_counter() < deadline:
        line = port.readline()
        if line:
            json.loads(line)
            received += 1
    wall = time.perf_counter() - start
    port.close()
    return received, wall, None


def read_careful(pty, count, seconds, go):
    port = open_serial(pty)
    received = 0
    pending = b""
    start = time.perf_counter()
    go()
    deadline = start + seconds
    while received < count and time.perf_counter() < deadline:
        data = port.read(port.in_waiting or 1)
        if not data:
            continue
        *lines, pending = (pending + data).split(b"\n")
        for line in lines:
            if line:
                json.loads(line)
                received += 1
    wall = time.perf_counter() - start
    port.close()
    return received, wall, None


def batch_rows(rounds: int):
    """get_messages() of a 16383-record batch built by the serial driver, per record."""
    pty = Pty()
    runtime = _velto_core.VeltoRuntime(json.dumps(
        {"shared_memory": REGION,
         "sources": [{"id": "bench", "protocol": "serial", "options": {"port": pty.port}}]}))
    runtime.start()
    time.sleep(0.3)
    per_record = []
    for _ in range(rounds):
        writer = Writer(pty, BATCH)
        writer.go()
        writer.wait()
        deadline = time.monotonic() + 30
        while json.loads(runtime.get_stats())["buffer_size"] < BATCH:
            if time.monotonic() > deadline:
                raise SystemExit("the serial source did not fill the ring within 30 s")
            time.sleep(0.002)
        start = time.perf_counter_ns()
        got = runtime.get_messages()
        per_record.append((time.perf_counter_ns() - start) / len(got))
        assert len(got) == BATCH
    runtime.stop()
    pty.close()

    buffer = _velto_core.SensorBuffer()
    msg = _velto_core.SensorMessage()
    msg.source_id = "bench"
    msg.protocol = "serial"
    msg.payload = b"x" * LINE_BYTES
    drains, tuples = [], []
    view = memoryview(b"x" * LINE_BYTES)
    for _ in range(rounds):
        for _ in range(BATCH):
            buffer.push(msg)
        start = time.perf_counter_ns()
        drained = buffer.drain()
        drains.append((time.perf_counter_ns() - start) / len(drained))
        start = time.perf_counter_ns()
        built = [(bytes(view), 1.5) for _ in range(BATCH)]
        tuples.append((time.perf_counter_ns() - start) / len(built))
    return statistics.median(per_record), statistics.median(drains), statistics.median(tuples)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lines", type=int, default=400_000, help="lines per run of (a) and (c)")
    parser.add_argument("--seconds", type=float, default=4.0, help="cap per run")
    parser.add_argument("--rounds", type=int, default=3, help="runs per reader; medians reported")
    parser.add_argument("--log", action="store_true", help="keep the runtime's log lines")
    args = parser.parse_args()
    # The runtime logs to descriptor 1; unless asked, that goes to /dev/null and the figures to a
    # copy of the original descriptor.
    if not args.log:
        out = os.fdopen(os.dup(1), "w", buffering=1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
        sys.stdout = out

    results = {}
    for name, reader in (("a", read_runtime), ("b", read_readline), ("c", read_careful)):
        runs = [measure(reader, args.lines, args.seconds) for _ in range(args.rounds)]
        results[name] = {
            "rate": statistics.median(r[0] / r[1] for r in runs),
            "cpu_ns": statistics.median(r[2] / max(r[0], 1) * 1e9 for r in runs),
            "received": [r[0] for r in runs],
            "dropped": [r[3]["total_dropped"] for r in runs if r[3]],
        }
    slow = measure(read_runtime, args.lines, 3 * args.seconds, drain_every_s=0.010)
    per_record, drain, tuple_ns = batch_rows(args.rounds)

    a, b, c = results["a"], results["b"], results["c"]
    rows = [
        ("(a) runtime + get_messages()", f"{a['rate']:>12,.0f} lines/s", f"{a['cpu_ns']:>8.0f} ns CPU/msg"),
        ("(b) pyserial readline + json.loads", f"{b['rate']:>12,.0f} lines/s", f"{b['cpu_ns']:>8.0f} ns CPU/msg"),
        ("(c) pyserial read(in_waiting) + split", f"{c['rate']:>12,.0f} lines/s", f"{c['cpu_ns']:>8.0f} ns CPU/msg"),
    ]
    print(f"== end-to-end ingestion, {LINE_BYTES}-byte JSON lines, median of {args.rounds} runs")
    for row in rows:
        print(f"  {row[0]:<40}{row[1]}{row[2]}")
    print(f"  {'received per run (a) (b) (c)':<40}{a['received']} {b['received']} {c['received']}")
    print(f"  {'ring drops per run (a)':<40}{a['dropped']}")
    print(f"  {'ratio (a)/(c) lines/s (goal >= 1.2)':<40}{a['rate'] / c['rate']:>12.2f}")
    print(f"  {'ratio (a)/(b) lines/s (goal >= 50)':<40}{a['rate'] / b['rate']:>12.1f}")
    print(f"  {'ratio (a)/(c) CPU/msg (goal <= 0.2)':<40}{a['cpu_ns'] / c['cpu_ns']:>12.3f}")
    received, wall, _, report = slow
    print("== draining every 10 ms")
    print(f"  {'lines sent':<40}{args.lines:>12}")
    print(f"  {'received':<40}{received:>12} in {wall:.2f} s")
    print(f"  {'ring total_pushed / total_dropped':<40}{report['total_pushed']:>12} / {report['total_dropped']}")
    print(f"== get_messages() of a batch of {BATCH}, median of {args.rounds}")
    print(f"  {'get_messages() (serial records)':<40}{per_record:>12.1f} ns/record")
    print(f"  {'SensorBuffer.drain() baseline':<40}{drain:>12.1f} ns/record")
    print(f"  {'pure-Python tuple(bytes(60), float)':<40}{tuple_ns:>12.1f} ns/record")
    print(f"  {'ratio get_messages / drain':<40}{per_record / drain:>12.2f}")
    print(f"  {'ratio get_messages / tuple build':<40}{per_record / tuple_ns:>12.2f}")


if __name__ == "__main__":
    main()
