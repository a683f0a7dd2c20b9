"""What `--record` costs, and what a recording gives back, in one run.

A writer process paces 60-byte JSON lines into a pseudo-terminal (as run_bench.py does), read by
  (a) `velto run CONFIG -o FILE`, the baseline, and
  (b) `velto run CONFIG -o FILE --record DIR`,
taking turns for --rounds rounds. Printed:
  - process CPU (all threads, from /proc) per line for both and the difference: what --record
    adds per line, split into what it adds while running and what the conversion of the last
    segments at the stop adds, with the lines each delivered and recorded and the drops;
  - the bytes of the recording's Parquet files against the bytes of the same session's JSON lines;
  - `velto replay DIR --speed 0` into a pipe: lines per second, the loading of the files
    included;
  - in this process, the field columns of a segment per line: recording._field_columns (the
    core's column builder) against recording._python_field_columns (json.loads, the
    reference), and the split of a tap's take into per-source journal batches
    (recording.split_records) per line.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_consumer import ErrorReader, catch_up, kill_leftovers, process_cpu_s
from bench_region import REGION
from ingest_bench import Pty
from paced_writer import start_writer

LINE_BYTES = 60


def count_lines(path: Path) -> int:
    try:
        with open(path, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    except FileNotFoundError:
        return 0


def run_one(record: bool, rate: float, seconds: float, keep: Path | None) -> dict:
    pty = Pty()
    tmp = Path(tempfile.mkdtemp(prefix="velto-record-bench-"))
    config = tmp / "cfg.json"
    out_file = tmp / "out.jsonl"
    folder = tmp / "rec"
    config.write_text(json.dumps({"shared_memory": REGION, "sources": [
        {"id": "bench", "protocol": "serial", "options": {"port": pty.port}}]}))
    command = [sys.executable, "-m", "velto", "run", str(config), "-o", str(out_file)]
    if record:
        command += ["--record", str(folder)]
    proc = subprocess.Popen(command, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    errors = ErrorReader(proc)
    writer = start_writer(pty.master, rate, seconds, LINE_BYTES)
    try:
        errors.wait_ready("velto")
        time.sleep(0.3)
        cpu0 = process_cpu_s(proc.pid)
        writer.stdin.write(b"g")
        writer.stdin.flush()
        sent_text = writer.stdout.readline().split()
        sent, send_wall = int(sent_text[0]), float(sent_text[1])
        writer.wait(timeout=30)
        catch_up(lambda: count_lines(out_file), sent)
        # The stop is counted too (the recorder converts its last segments then): the CPU comes
        # from the exited process's resource usage, all threads. What was spent before it is
        # read first, to tell the cost while recording from the conversion's.
        cpu_running = process_cpu_s(proc.pid)
        proc.terminate()
        cpu1 = wait_cpu_s(proc, timeout=120)
        errors.join(timeout=10)
    finally:
        kill_leftovers(proc, writer)
        pty.close()
    got = count_lines(out_file)
    summary = "".join(errors.lines)
    out = {"sent": sent, "send_rate": sent / send_wall, "delivered": got,
           "ring_dropped": _field(summary, "total_dropped="),
           "cpu_us": (cpu1 - cpu0) / max(got, 1) * 1e6,
           "running_us": (cpu_running - cpu0) / max(got, 1) * 1e6,
           "recorded": _field(summary, "lines_recorded="),
           "record_dropped": _field(summary, "record: lines_recorded=", "lines_dropped="),
           "json_bytes": out_file.stat().st_size if out_file.exists() else 0,
           "parquet_bytes": sum(p.stat().st_size for p in folder.glob("*/*.parquet"))}
    if keep is not None and record:
        shutil.rmtree(keep, ignore_errors=True)
        shutil.move(str(folder), keep)
    shutil.rmtree(tmp, ignore_errors=True)
    return out


def wait_cpu_s(proc: subprocess.Popen, timeout: float) -> float:
    """Reaps `proc` and returns the CPU seconds it used, all its threads."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return usage.ru_utime + usage.ru_stime
        if time.monotonic() > deadline:
            proc.kill()
            raise SystemExit("velto did not stop in time")
        time.sleep(0.02)


def _field(text: str, key: str, then: str | None = None) -> int:
    if key not in text:
        return 0
    rest = text.split(key, 1)[1]
    if then is not None:
        rest = rest.split(then, 1)[1] if then in rest else "0"
    digits = "".join(ch for ch in rest.split()[0] if ch.isdigit())
    return int(digits or 0)


def replay_rate(folder: Path) -> tuple[int, float, float]:
    """Lines, seconds from start to exit, and seconds of the play itself (from the first bytes
    on the pipe to its end: after the interpreter's start and the reading of the files)."""
    began = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-m", "velto", "replay", str(folder), "--speed", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err: list[bytes] = []
    drain = threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True)
    drain.start()
    lines = 0
    first = None
    while chunk := proc.stdout.read1(1 << 20):
        if first is None:
            first = time.perf_counter()
        lines += chunk.count(b"\n")
    last = time.perf_counter()
    proc.wait(timeout=300)
    wall = time.perf_counter() - began
    drain.join(timeout=10)
    # The play as the pipe's reader sees it, from the first bytes to the end of the stream (the
    # summary's "ran", which also counts the last preparations, has a resolution of 0.1 s).
    played = last - first if first is not None else wall
    return lines, wall, played


def per_line_us(work, rows: int) -> float:
    """Process CPU per row of `work()`, best of 3 (the machine is shared)."""
    best = float("inf")
    for _ in range(3):
        began = time.process_time()
        work()
        best = min(best, time.process_time() - began)
    return best / max(rows, 1) * 1e6


def field_parse_us(folder: Path) -> tuple[float, float]:
    """_field_columns and the json.loads reference, per line, on the recorded payloads."""
    import pyarrow as pa

    from velto import recording

    table = recording.read(folder).select(["payload"])
    big = pa.table({"payload": table.column("payload").slice(0, min(table.num_rows, 200_000))})
    small = big.slice(0, min(big.num_rows, 20_000))
    return (per_line_us(lambda: recording._field_columns(big), big.num_rows),
            per_line_us(lambda: recording._python_field_columns(small), small.num_rows))


def split_us(folder: Path) -> float:
    """recording.split_records per line, on takes of 16,384 records of the recording."""
    import numpy as np

    from velto import recording

    table = recording.read(folder)
    table = table.slice(0, min(table.num_rows, 16_384))
    one = recording.table_to_records(table, table.column("source_id"))
    records = np.zeros(4 * len(one), recording.RECORD_DTYPE)  # concatenate would repack them
    for k in range(4):
        records[k * len(one):(k + 1) * len(one)] = one
    return per_line_us(lambda: recording.split_records(records), len(records))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--rate", type=float, default=500_000)
    args = parser.parse_args()
    keep = Path(tempfile.mkdtemp(prefix="velto-record-bench-keep-")) / "rec"
    cells: dict[bool, list[dict]] = {False: [], True: []}
    try:
        for _ in range(args.rounds):
            for record in (False, True):
                cells[record].append(run_one(record, args.rate, args.seconds, keep))
        med = {k: {f: statistics.median(r[f] for r in runs) for f in runs[0]}
               for k, runs in cells.items()}
        print(f"== velto run --record: one pseudo-terminal source, {LINE_BYTES}-byte JSON lines,"
              f" paced at {args.rate:,.0f} lines/s for {args.seconds:g} s, median of "
              f"{args.rounds}")
        print(f"  {'consumer':<34}{'sent/s':>11}{'delivered':>11}{'recorded':>11}"
              f"{'CPU/line':>11}{'ring/record drops':>19}")
        for record, label in ((False, "velto run -o FILE"), (True, "velto run -o FILE --record")):
            m = med[record]
            drops = f"{m['ring_dropped']:,.0f}/{m['record_dropped']:,.0f}" if record else (
                f"{m['ring_dropped']:,.0f}/-")
            print(f"  {label:<34}{m['send_rate']:>11,.0f}{m['delivered']:>11,.0f}"
                  f"{m['recorded'] if record else 0:>11,.0f}{m['cpu_us']:>9.2f}us{drops:>19}")
        added = med[True]["cpu_us"] - med[False]["cpu_us"]
        print(f"  {'CPU per line added by --record':<64}{added:>9.2f}us")
        running = med[True]["running_us"] - med[False]["running_us"]
        print(f"  {'... while running (take, split, Arrow stream)':<64}{running:>9.2f}us")
        print(f"  {'... at the stop (the last segments to Parquet)':<64}{added - running:>9.2f}us")
        ratio = med[True]["parquet_bytes"] / max(med[True]["json_bytes"], 1)
        print(f"  {'Parquet bytes / JSON lines bytes':<64}{ratio:>11.3f}"
              f"  ({med[True]['parquet_bytes']:,.0f} / {med[True]['json_bytes']:,.0f})")
        builder, reference = field_parse_us(keep)
        print(f"  {'field columns per line, recording._field_columns':<64}{builder:>9.2f}us")
        print(f"  {'... json.loads reference (_python_field_columns), ratio':<64}"
              f"{reference:>9.2f}us  ({reference / max(builder, 1e-9):.1f} times)")
        print(f"  {'split of a take into journal batches per line':<64}"
              f"{split_us(keep):>9.2f}us")
        lines, wall, played = replay_rate(keep)
        print(f"  {'velto replay --speed 0 to a pipe, lines/s of the play':<64}"
              f"{lines / max(played, 1e-9):>11,.0f}  ({lines:,} lines in {played:.2f} s)")
        print(f"  {'... from start to exit (interpreter, pyarrow, reading the files)':<64}"
              f"{lines / wall:>11,.0f}  ({wall:.2f} s)")
    finally:
        shutil.rmtree(keep.parent, ignore_errors=True)


if __name__ == "__main__":
    main()
