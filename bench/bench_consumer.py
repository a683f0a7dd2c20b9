"""What the paced benchmarks share about the process under test: its CPU time from /proc, its
standard error read by a thread (the lines kept, and a flag raised when the driver has opened its
port), and the wait for it to catch up with the writer."""

import os
import subprocess
import threading
import time
from collections.abc import Callable

CLK_TCK = os.sysconf("SC_CLK_TCK")


def process_cpu_s(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime, all threads


class ErrorReader(threading.Thread):
    """Reads `proc`'s standard error into `lines`; `ready` is set once a driver has started or
    opened its port."""

    def __init__(self, proc: subprocess.Popen):
        super().__init__(daemon=True)
        self.proc = proc
        self.lines: list[str] = []
        self.ready = threading.Event()
        self.start()

    def run(self):
        for raw in self.proc.stderr:
            text = raw.decode(errors="replace")
            self.lines.append(text)
            if "Opened serial port" in text or "Started driver" in text:
                self.ready.set()

    def wait_ready(self, what: str, timeout: float = 30) -> None:
        if not self.ready.wait(timeout):
            raise SystemExit(f"{what} not ready: {''.join(self.lines)}")


def catch_up(delivered: Callable[[], int], sent: int, still_s: float = 0.5) -> None:
    """Waits until `delivered()` reaches `sent` or has not moved for `still_s`."""
    last, still_since = -1, time.monotonic()
    while (count := delivered()) < sent:
        if count != last:
            last, still_since = count, time.monotonic()
        elif time.monotonic() - still_since > still_s:
            return
        time.sleep(0.02)


def kill_leftovers(*procs: subprocess.Popen) -> None:
    """Kills and reaps each of `procs` still running (a benchmark that failed half-way)."""
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
