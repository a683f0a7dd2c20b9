"""Soak of devices that come and go: four serial sources at 20,000 lines/s each, one of them
unplugged and plugged back every 2 s (a new pseudo-terminal behind the same link, the shape of
/dev/serial/by-id), Python draining every 5 ms, and a second process reading the shared-memory
region. Prints its figures and exits 1 when a check fails:

- every line written is delivered in order, or counted: dropped by the full ring (the driver's
  "errors") or lost at an unplug (lines the old pseudo-terminal still held when it closed);
- the replugged source's "reconnects" equals the number of replugs, the others' stay 0;
- the process's resident memory grows by less than 5 MB after the warm-up;
- the number of open descriptors is the same at the end as after the warm-up;
- the region reader never sees a torn batch (once the region carries a batch sequence; before
  that, tears are printed only, since no reader can avoid them).

Usage: python bench/soak_reconnect.py [--seconds 60]

Three roles in three processes: this one runs the runtime and drains; `--role writer` owns the
pseudo-terminals and writes; `--role reader` reads the region."""

import argparse
import collections
import ctypes
import gc
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import tty
from pathlib import Path

SOURCES = 4
RATE = 20_000  # lines per second per source
REPLUG_PERIOD_S = 2.0
REPLUGGED = 0  # index of the source that is unplugged and plugged back
LINE = 19  # bytes per line: {"s":"0000000123"} and a line feed
WARMUP_S = 8.0
DRAIN_PERIOD_S = 0.005
MAX_PENDING = 32 * 1024  # bytes the writer keeps ready per source
RSS_LIMIT = 5 * 1024 * 1024


def line(seq: int) -> bytes:
    return b'{"s":"%010d"}\n' % seq


# ---- writer ---------------------------------------------------------------------------------


class Port:
    """One source's device: a pseudo-terminal behind a link, and the lines waiting to go out.
    Lines have a fixed length, so bytes written tell how many lines went out."""

    def __init__(self, link: Path):
        self.link = link
        self.next_seq = 0  # next line to generate
        self.buf = b""  # generated, not yet fully written, starting at line buf_seq
        self.buf_seq = 0
        self.off = 0  # bytes of buf written
        self.generations = []  # [first, last] seq written (partly or fully) per pseudo-terminal
        self.gen_first = 0
        self.master = self.slave = -1
        self.plug()

    def plug(self) -> None:
        master, slave = os.openpty()
        # Raw before the driver opens it: bytes written early are neither echoed nor edited.
        tty.setraw(slave)
        os.set_blocking(master, False)
        tmp = self.link.with_name(self.link.name + ".new")
        os.symlink(os.ttyname(slave), tmp)
        os.replace(tmp, self.link)
        old = (self.master, self.slave)
        self.master, self.slave = master, slave
        for fd in old:
            if fd >= 0:
                os.close(fd)

    def replug(self) -> None:
        # Lines at least partly written belong to the old terminal; the rest go to the new one.
        started = -(-self.off // LINE)
        self.generations.append([self.gen_first, self.buf_seq + started - 1])
        self.buf = self.buf[started * LINE:]
        self.buf_seq += started
        self.off = 0
        self.gen_first = self.buf_seq
        self.plug()

    def generate(self, upto: int) -> None:
        if len(self.buf) - self.off >= MAX_PENDING:
            return
        upto = min(upto, self.next_seq + MAX_PENDING // LINE)
        if upto > self.next_seq:
            if self.off:
                self.buf = self.buf[self.off - self.off % LINE:]
                self.buf_seq += (self.off - self.off % LINE) // LINE
                self.off %= LINE
            self.buf += b"".join(line(s) for s in range(self.next_seq, upto))
            self.next_seq = upto

    def flush(self) -> None:
        while self.off < len(self.buf):
            try:
                n = os.write(self.master, memoryview(self.buf)[self.off:self.off + 65536])
            except BlockingIOError:
                return
            self.off += n

    def written_upto(self) -> int:
        """One past the last line written, partly or fully."""
        return self.buf_seq + -(-self.off // LINE)


def writer(folder: str, seconds: float) -> None:
    ports = [Port(Path(folder) / f"usb-Velto_Soak_{i}-if00-port0") for i in range(SOURCES)]
    print(json.dumps([str(p.link) for p in ports]), flush=True)
    sys.stdin.readline()  # the runtime has opened every port
    start = time.monotonic()
    next_replug = start + REPLUG_PERIOD_S
    replugs = 0
    while (now := time.monotonic()) < start + seconds:
        due = int((now - start) * RATE)
        for p in ports:
            p.generate(due)
            p.flush()
        if now >= next_replug:
            ports[REPLUGGED].replug()
            replugs += 1
            next_replug += REPLUG_PERIOD_S
        time.sleep(DRAIN_PERIOD_S)
    # Let the last lines go out, then report what was written.
    deadline = time.monotonic() + 5
    while any(p.off < len(p.buf) for p in ports) and time.monotonic() < deadline:
        for p in ports:
            p.flush()
        time.sleep(0.005)
    result = {"replugs": replugs, "elapsed": time.monotonic() - start, "sources": []}
    for p in ports:
        end = p.written_upto()
        result["sources"].append(
            {"written": end, "generations": p.generations + [[p.gen_first, end - 1]]})
    print(json.dumps(result), flush=True)
    sys.stdin.readline()  # the runtime has drained everything; now the devices go


# ---- region reader ---------------------------------------------------------------------------


def reader(seconds: float, region: str) -> None:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
    from velto import shm

    deadline = time.monotonic() + seconds
    batches = torn = records = 0
    while time.monotonic() < deadline:
        batch = shm.read_latest(shm.region_path(region))
        last: dict[str, int] = {}
        bad = False
        for rec in batch:
            sid = rec.source_id
            payload = rec.payload
            if (not sid.startswith("soak") or rec.protocol != "serial" or len(payload) != LINE - 1
                    or not payload.startswith(b'{"s":"')):
                bad = True
                break
            seq = int(payload[6:16])
            if seq <= last.get(sid, -1):
                bad = True
                break
            last[sid] = seq
        batches += 1
        records += len(batch)
        torn += bad
        time.sleep(0.002)
    # A region that carries a batch sequence offers read_snapshot(), and its reads never tear;
    # one without it cannot be read consistently by any reader.
    versioned = hasattr(shm, "read_snapshot")
    print(json.dumps({"batches": batches, "torn": torn, "records": records,
                      "versioned": versioned}), flush=True)


# ---- runtime ---------------------------------------------------------------------------------


def rss_bytes() -> int:
    """Resident memory held, not cached by the allocators: the C library keeps freed blocks (the
    drained messages of one large batch) mapped until asked to give them back."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


class Delivery:
    """Per source: the last sequence number seen, the count, and the gaps (few, so memory stays
    flat however long the run)."""

    def __init__(self) -> None:
        self.last = -1
        self.count = 0
        self.gaps: list[tuple[int, int]] = []
        self.disorder = 0

    def take(self, seq: int) -> None:
        if seq <= self.last:
            self.disorder += 1
            return
        if seq > self.last + 1:
            self.gaps.append((self.last + 1, seq - 1))
        self.last = seq
        self.count += 1


class LogTally:
    """The core's log lines, routed here instead of the console. Every replug makes the replugged
    source log that it lost its port (error) and waits for it (warning): those lines are what the
    soak sets out to cause, so they are counted and shown in the report as expected, not printed
    one by one where they would read as failures. Any other warning or error is kept and printed
    in the report as unexpected; info lines are counted."""

    MAX_KEPT = 50

    def __init__(self, replugged_port: str) -> None:
        self.replugged_port = replugged_port
        self.lock = threading.Lock()
        self.expected: collections.Counter[str] = collections.Counter()
        self.example: dict[str, str] = {}
        self.info = 0
        self.unexpected: list[str] = []
        self.unexpected_count = 0

    def __call__(self, level: str, message: str) -> None:
        with self.lock:
            if level in ("warning", "error") and self.replugged_port in message:
                self.expected[level] += 1
                self.example.setdefault(level, message)
            elif level in ("warning", "error", "critical"):
                self.unexpected_count += 1
                if len(self.unexpected) < self.MAX_KEPT:
                    self.unexpected.append(f"[{level}] {message}")
            else:
                self.info += 1

    def give_up(self, reason: str) -> int:
        """Ends the soak early: the core's lines go back to the console, and the warnings and
        errors held so far are printed, since they may say why. Returns the exit status, 1."""
        import _velto_core

        _velto_core.set_log_handler(None)
        print(reason, file=sys.stderr)
        with self.lock:
            held = [f"[{level}] {text}" for level, text in self.example.items()] + self.unexpected
        for text in held:
            print(f"  core log: {text}", file=sys.stderr)
        return 1

    def report(self, replugs: int) -> list[str]:
        counts = ", ".join(f"{self.expected[level]} {level}" for level in ("error", "warning"))
        lines = [f"  log lines: {counts} from the replugged port (expected: {replugs} replugs), "
                 f"{self.info} info, {self.unexpected_count} other warnings or errors"]
        lines += [f"    expected, e.g.: [{level}] {text}" for level, text in self.example.items()]
        lines += [f"    unexpected: {text}" for text in self.unexpected]
        if self.unexpected_count > len(self.unexpected):
            lines.append(f"    ... and {self.unexpected_count - len(self.unexpected)} more")
        return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--role", choices=["runtime", "writer", "reader"], default="runtime")
    parser.add_argument("--folder")
    # A region of its own: the soak never touches a live runtime's velto_shm on this machine.
    parser.add_argument("--region", default=f"velto_soak_{os.getpid()}")
    args = parser.parse_args()
    if args.role == "writer":
        writer(args.folder, args.seconds)
        return 0
    if args.role == "reader":
        reader(args.seconds, args.region)
        return 0
    try:
        return soak(args)
    finally:
        # The runtime leaves its region for readers; the soak's own goes with it, also when the
        # soak ends early on an error.
        (Path("/dev/shm") / args.region).unlink(missing_ok=True)


def soak(args: argparse.Namespace) -> int:
    """The runtime's role: runs the soak and prints its report; 1 when it failed."""
    import _velto_core

    me = [sys.executable, os.path.abspath(__file__)]
    writing_s = max(args.seconds - 2.0, WARMUP_S + 4 * REPLUG_PERIOD_S)
    with tempfile.TemporaryDirectory(prefix="velto-soak-") as folder:
        wproc = subprocess.Popen(me + ["--role", "writer", "--folder", folder,
                                       "--seconds", str(writing_s)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        links = json.loads(wproc.stdout.readline())
        ids = [f"soak{i}" for i in range(SOURCES)]
        # From here to the report the core's lines come to the tally, not the console.
        logs = LogTally(links[REPLUGGED])
        _velto_core.set_log_handler(logs)
        config = {"shared_memory": args.region, "sources": [
            {"id": sid, "protocol": "serial",
             "options": {"port": link, "reconnect": True, "reconnect_max_ms": 100}}
            for sid, link in zip(ids, links)]}
        runtime = _velto_core.VeltoRuntime(json.dumps(config))
        runtime.start()
        deliveries = {sid: Delivery() for sid in ids}

        def drain() -> None:
            for msg in runtime.get_messages():
                deliveries[msg.source_id].take(int(msg.payload[6:16]))

        def drivers() -> list[dict]:
            return json.loads(runtime.get_stats())["drivers"]

        def all_reading() -> bool:
            return all(d["state"] == "reading" for d in drivers())

        def steady_fds() -> int | None:
            """Open descriptors while every port is open, or None when a replug got between:
            each reading source holds exactly one."""
            before = drivers()
            if not all(d["state"] == "reading" for d in before):
                return None
            count = open_fds()
            after = drivers()
            if all(d["state"] == "reading" for d in after) and \
                    [d["reconnects"] for d in before] == [d["reconnects"] for d in after]:
                return count
            return None

        deadline = time.monotonic() + 10
        while not all_reading():
            if time.monotonic() > deadline:
                return logs.give_up("soak: the ports never opened")
            time.sleep(0.01)
        wproc.stdin.write("go\n")
        wproc.stdin.flush()
        rproc = subprocess.Popen(me + ["--role", "reader", "--seconds", str(writing_s - 1),
                                       "--region", args.region],
                                 stdout=subprocess.PIPE, text=True)

        start = time.monotonic()
        warm_rss = warm_fds = None
        drains = 0
        result_line = None
        # The writer's report comes on its standard output; a thread waits for it.
        reports: queue.Queue[str] = queue.Queue()
        threading.Thread(target=lambda: reports.put(wproc.stdout.readline()), daemon=True).start()
        while result_line is None:
            drain()
            drains += 1
            now = time.monotonic()
            if warm_rss is None and now - start >= WARMUP_S:
                warm_fds = steady_fds()
                if warm_fds is not None:
                    warm_rss = rss_bytes()
            try:
                result_line = reports.get_nowait() or None
            except queue.Empty:
                result_line = None
            if wproc.poll() is not None and result_line is None and reports.empty():
                return logs.give_up("soak: the writer died")
            time.sleep(DRAIN_PERIOD_S)
        written = json.loads(result_line)
        # Drain what is still on its way, until every source has delivered its last line or
        # nothing moves any more.
        quiet_since = time.monotonic()
        before = -1
        while time.monotonic() - quiet_since < 1.0:
            drain()
            total = sum(d.count for d in deliveries.values())
            if total != before:
                before, quiet_since = total, time.monotonic()
            time.sleep(DRAIN_PERIOD_S)
        end_deadline = time.monotonic() + 5
        end_fds = steady_fds()
        while end_fds is None and time.monotonic() < end_deadline:
            time.sleep(0.01)
            end_fds = steady_fds()
        end_rss = rss_bytes()
        final = drivers()
        region = json.loads(rproc.communicate(timeout=60)[0])
        # The drivers stop before the writer closes the terminals: a port closed under a running
        # driver is logged as lost, which is not what the soak sets out to cause.
        runtime.stop()
        wproc.stdin.write("done\n")
        wproc.stdin.flush()
        wproc.wait(timeout=30)
        _velto_core.set_log_handler(None)  # delivers what is still queued to the tally

    failures = []
    replugs = written["replugs"]
    print(f"soak: {written['elapsed']:.1f} s of writing, {SOURCES} sources at {RATE} lines/s "
          f"each, {replugs} replugs, {drains} drains")
    total_written = total_delivered = 0
    for i, (sid, src) in enumerate(zip(ids, written["sources"])):
        d = deliveries[sid]
        stats = final[i]
        boundaries = [gen[1] for gen in src["generations"][:-1]]
        unplug_loss = other_missing = 0
        for a, b in d.gaps:
            # A gap that reaches the last line a closed pseudo-terminal was given was lost with it.
            if any(a <= last + 1 and b >= last for last in boundaries) or \
                    any(a <= last <= b for last in boundaries):
                unplug_loss += b - a + 1
            else:
                other_missing += b - a + 1
        tail = src["written"] - 1 - d.last  # lines after the last delivered one
        other_missing += max(tail, 0)
        missing = src["written"] - d.count
        total_written += src["written"]
        total_delivered += d.count
        print(f"  {sid}: written {src['written']}, delivered {d.count} "
              f"({src['written'] / written['elapsed']:.0f} lines/s), ring drops "
              f"{stats['errors']}, lost at unplugs {unplug_loss}, other missing {other_missing}, "
              f"out of order {d.disorder}, reconnects {stats['reconnects']}, "
              f"state {stats['state']}")
        if d.disorder:
            failures.append(f"{sid}: {d.disorder} lines out of order or repeated")
        if other_missing > stats["errors"]:
            failures.append(f"{sid}: {other_missing} lines missing but only {stats['errors']} "
                            "counted as dropped")
        if missing != unplug_loss + other_missing:
            failures.append(f"{sid}: {missing} missing != {unplug_loss} + {other_missing}")
        expected_reconnects = replugs if i == REPLUGGED else 0
        if stats["reconnects"] != expected_reconnects:
            failures.append(f"{sid}: reconnects {stats['reconnects']}, expected "
                            f"{expected_reconnects}")
    if warm_rss is None or end_fds is None:
        print("soak FAILED: no moment with every port open to measure memory and descriptors")
        return 1
    growth = end_rss - warm_rss
    print(f"  delivered {total_delivered} of {total_written} lines; resident memory after "
          f"warm-up {warm_rss / 2**20:.1f} MiB, at the end {end_rss / 2**20:.1f} MiB (growth "
          f"{growth / 2**20:+.2f} MiB); open descriptors {warm_fds} -> {end_fds}")
    print(f"  region reader: {region['batches']} batches, {region['records']} records, "
          f"{region['torn']} torn" + ("" if region["versioned"] else
                                      " (this region has no batch sequence: tears are shown, "
                                      "not failed)"))
    for report_line in logs.report(replugs):
        print(report_line)
    if growth >= RSS_LIMIT:
        failures.append(f"resident memory grew by {growth} bytes")
    if end_fds != warm_fds:
        failures.append(f"open descriptors {warm_fds} after warm-up, {end_fds} at the end")
    if region["torn"] and region["versioned"]:
        failures.append(f"the region reader saw {region['torn']} torn batches")
    for failure in failures:
        print(f"soak FAILED: {failure}")
    if not failures:
        print("soak passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
