"""`velto run` end to end, measured in one run beside what a Python user would run instead.

A writer process sends 60-byte JSON lines into a pseudo-terminal at a fixed pace. Each consumer
is a process of its own, read by this one through a pipe as fast as it writes:
  (a) `velto run CONFIG`, JSON lines to standard output (a pipe), once with the serial source's
      default read latency and once with "read_latency_ms": 0 (every arrival read at once);
  (b) `velto run CONFIG -o FILE`, JSON lines to a file;
  (c) a Python loop calling get_messages() every 5 ms and writing nothing: the core's own cost;
  (d) a careful pyserial loop: read(in_waiting or 1), split lines, json.loads, and the same JSON
      line written with json.dumps, to standard output (a pipe).
For each: process CPU (all threads, from /proc) per message while paced at 50,000 lines/s, and
the fraction of lines delivered when paced at 500,000 lines/s for 3 s.
Beside them, the CPU one sleep and wake-up of a thread costs on this machine, and what a wake-up
per terminal read would cost per message at the slow pace, before any work is done.

pyserial is a benchmark requirement only: `pip install pyserial`.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

try:
    import serial  # noqa: F401  (imported by consumer (d); checked here)
except ImportError:  # pragma: no cover - reported, not hidden
    sys.exit("run_bench needs pyserial (a benchmark-only requirement): pip install pyserial")

from bench_consumer import ErrorReader, catch_up, kill_leftovers, process_cpu_s
from bench_region import REGION
from ingest_bench import Pty  # the raw pseudo-terminal pair both benchmarks read through
from paced_writer import start_writer

LINE_BYTES = 60
# A terminal hands over at most this many bytes per read(), however large the buffer.
TERMINAL_READ_BYTES = 4095

GET_MESSAGES = r"""
import os, signal, sys, time, _velto_core
os.dup2(2, 1)  # the runtime's log lines, with the one that says the port is open, to stderr
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
rt = _velto_core.VeltoRuntime(sys.argv[1])
rt.start()
n = 0
while not stop:
    n += len(rt.get_messages())
    time.sleep(0.005)
rt.stop()
n += len(rt.get_messages())
sys.stderr.write("received %d\n" % n)
"""

PYSERIAL = r"""
import json, signal, sys, time, serial
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
port = serial.Serial(sys.argv[1], 115200, timeout=0.05)
sys.stderr.write("Opened serial port\n"); sys.stderr.flush()
out = sys.stdout
pending = b""
while not stop:
    data = port.read(port.in_waiting or 1)
    if not data:
        continue
    *lines, pending = (pending + data).split(b"\n")
    now = time.time()
    out.write("".join(json.dumps({"source_id": "bench", "protocol": "serial", "timestamp": now,
                                  "payload": json.loads(line)}, separators=(",", ":")) + "\n"
                      for line in lines if line))
    out.flush()
"""


def terminal_reads_per_s(rate: float) -> float:
    """The fewest reads a second that take `rate` lines a second out of a terminal."""
    return rate * (LINE_BYTES + 1) / TERMINAL_READ_BYTES


def wake_cost_us(rate: float, cycles: int = 1000) -> float:
    """This thread's CPU per sleep of the time a terminal read's worth of lines takes at `rate`."""
    pause = 1 / terminal_reads_per_s(rate)
    start = time.thread_time()
    for _ in range(cycles):
        time.sleep(pause)
    return (time.thread_time() - start) / cycles * 1e6


class LineCounter(threading.Thread):
    """Reads a pipe as fast as it fills and counts lines."""

    def __init__(self, fd: int):
        super().__init__(daemon=True)
        self.fd = fd
        self.lines = 0

    def run(self):
        while chunk := os.read(self.fd, 1 << 20):
            self.lines += chunk.count(b"\n")


def consumer_command(kind: str, pty: Pty, config: str, out_file: str) -> list[str]:
    if kind in ("velto run", NO_LATENCY):
        return [sys.executable, "-m", "velto", "run", config]
    if kind == "velto run -o FILE":
        return [sys.executable, "-m", "velto", "run", config, "-o", out_file]
    if kind == "get_messages() loop":
        with open(config) as f:
            return [sys.executable, "-c", GET_MESSAGES, f.read()]
    return [sys.executable, "-c", PYSERIAL, pty.port]


def run_one(kind: str, rate: float, seconds: float) -> dict:
    pty = Pty()
    tmp = tempfile.mkdtemp(prefix="velto-run-bench-")
    config = os.path.join(tmp, "cfg.json")
    out_file = os.path.join(tmp, "out.jsonl")
    with open(config, "w") as f:
        options = {"port": pty.port}
        if kind == NO_LATENCY:
            options["read_latency_ms"] = 0
        json.dump({"shared_memory": REGION,
                   "sources": [{"id": "bench", "protocol": "serial", "options": options}]}, f)
    proc = subprocess.Popen(consumer_command(kind, pty, config, out_file), cwd=tmp,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    counter = LineCounter(proc.stdout.fileno())
    counter.start()
    errors = ErrorReader(proc)
    writer = start_writer(pty.master, rate, seconds, LINE_BYTES)
    try:
        errors.wait_ready(f"{kind}: consumer")
        time.sleep(0.3)  # the driver sets the port's mode after it logs the open
        cpu0 = process_cpu_s(proc.pid)
        writer.stdin.write(b"g")
        writer.stdin.flush()
        sent_text = writer.stdout.readline().split()
        sent, send_wall = int(sent_text[0]), float(sent_text[1])
        writer.wait(timeout=30)
        # Let the consumer catch up: until every line is out or nothing moved for 0.5 s.
        def delivered() -> int:
            if kind == "velto run -o FILE":
                try:
                    with open(out_file, "rb") as f:
                        return f.read().count(b"\n")
                except FileNotFoundError:
                    return 0
            return counter.lines
        if kind != "get_messages() loop":
            catch_up(delivered, sent)
        if kind == "get_messages() loop":
            time.sleep(0.3)
        cpu1 = process_cpu_s(proc.pid)
        proc.terminate()
        proc.wait(timeout=30)
        errors.join(timeout=10)
        counter.join(timeout=10)
        got = delivered()
        if kind == "get_messages() loop":
            got = next(int(line.split()[1]) for line in errors.lines if line.startswith("received"))
    finally:
        kill_leftovers(proc, writer)
        pty.close()
    ring_dropped = output_dropped = 0
    for line in errors.lines:  # velto's summary
        if "total_dropped=" in line:
            ring_dropped = int(line.split("total_dropped=")[1].split()[0])
        if "lines_dropped=" in line:
            output_dropped = int(line.split("lines_dropped=")[1].split()[0])
    return {"sent": sent, "send_rate": sent / send_wall, "delivered": got,
            "ring_dropped": ring_dropped, "output_dropped": output_dropped,
            "cpu_us": (cpu1 - cpu0) / max(got, 1) * 1e6}


NO_LATENCY = "velto run, latency 0"
KINDS = ["velto run", NO_LATENCY, "velto run -o FILE", "get_messages() loop",
         "careful pyserial loop"]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=3.0, help="paced time per run")
    parser.add_argument("--rounds", type=int, default=1, help="runs per cell; medians reported")
    parser.add_argument("--slow-rate", type=float, default=50_000)
    parser.add_argument("--fast-rate", type=float, default=500_000)
    args = parser.parse_args()
    cells = {}
    wakes = [wake_cost_us(args.slow_rate)]
    for round_ in range(args.rounds):  # the consumers take turns, so drift hits them alike
        for kind in KINDS:
            for rate in (args.slow_rate, args.fast_rate):
                cells.setdefault((kind, rate), []).append(run_one(kind, rate, args.seconds))
        wakes.append(wake_cost_us(args.slow_rate))
    print(f"== velto run end to end: one pseudo-terminal source, {LINE_BYTES}-byte JSON lines, "
          f"{args.seconds:g} s paced, median of {args.rounds}")
    head = (f"  {'consumer':<24}{'paced at':>10}{'sent/s':>11}{'sent':>10}{'delivered':>11}"
            f"{'fraction':>10}{'CPU/msg':>10}{'ring/output drops':>20}")
    print(head)
    for kind in KINDS:
        for rate in (args.slow_rate, args.fast_rate):
            runs = cells[(kind, rate)]
            sent = statistics.median(r["sent"] for r in runs)
            got = statistics.median(r["delivered"] for r in runs)
            frac = statistics.median(r["delivered"] / r["sent"] for r in runs)
            rate_sent = statistics.median(r["send_rate"] for r in runs)
            cpu = statistics.median(r["cpu_us"] for r in runs)
            drops = "/".join(f"{statistics.median(r[k] for r in runs):,.0f}"
                             for k in ("ring_dropped", "output_dropped"))
            if not kind.startswith("velto"):
                drops = "-"
            print(f"  {kind:<24}{rate:>10,.0f}{rate_sent:>11,.0f}{sent:>10,.0f}{got:>11,.0f}"
                  f"{frac:>10.3f}{cpu:>8.2f}us{drops:>20}")
    core = statistics.median(r["cpu_us"] for r in cells[("get_messages() loop", args.slow_rate)])
    for kind in ("velto run", NO_LATENCY, "velto run -o FILE", "careful pyserial loop"):
        cpu = statistics.median(r["cpu_us"] for r in cells[(kind, args.slow_rate)])
        print(f"  {'CPU/msg ' + kind + ' / get_messages() loop':<64}{cpu / core:>12.2f}")
    # The core's own cost at full speed, the figure the goal of 1.0 us was drawn from.
    full = statistics.median(r["cpu_us"] for r in cells[("get_messages() loop", args.fast_rate)])
    for kind in ("velto run", "velto run -o FILE"):
        cpu = statistics.median(r["cpu_us"] for r in cells[(kind, args.slow_rate)])
        label = f"CPU/msg {kind} at {args.slow_rate:,.0f} / get_messages() at {args.fast_rate:,.0f}"
        print(f"  {label:<64}{cpu / full:>12.2f}")
    # A terminal read takes at most TERMINAL_READ_BYTES, and every wake-up costs about what a bare
    # sleep does, whatever the thread then does.
    wake = statistics.median(wakes)
    reads = terminal_reads_per_s(args.slow_rate)
    print(f"  one time.sleep() and wake-up on this machine: {wake:.1f} us of CPU; at "
          f"{args.slow_rate:,.0f} lines/s a terminal needs at least {reads:,.0f} reads/s "
          f"({TERMINAL_READ_BYTES:,} bytes each), and a wake-up per read would cost "
          f"{wake * reads / args.slow_rate:.2f} us per message")
    print("  goals: velto run at most 1.0 us CPU/msg at 50,000 lines/s (about 2 times the core's cost"
          " at full speed), fraction 1.000 at 500,000")


if __name__ == "__main__":
    main()
