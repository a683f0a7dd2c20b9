"""What the live view costs `velto run`, measured in one run: ten sources at 1,000 lines/s each
(pseudo-terminals written by this process), read by `velto run` without the view and with the
view open in headless Chromium, in alternating rounds. Each round measures the velto process's
CPU (all threads, from /proc) over a steady window and divides it by the lines delivered; the
view's cost is the difference of the medians. Also prints the page's frame rate.

Needs the view's extra and selenium with Debian's chromium and chromium-driver (all installed by
scripts/setup.sh). Run: python bench/view_bench.py [--rounds 3] [--seconds 10]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

from bench_region import REGION

SOURCES = 10
RATE_PER_SOURCE = 1000.0
CLK_TCK = os.sysconf("SC_CLK_TCK")
URL = re.compile(r"velto: live view at (http://\S+)")


class Writers:
    """Ten pseudo-terminals, each written one 60-byte JSON line per millisecond by one thread."""

    def __init__(self) -> None:
        self.ptys = []
        for _ in range(SOURCES):
            master, slave = os.openpty()
            tty.setraw(slave)
            self.ptys.append((master, slave, os.ttyname(slave)))
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def config(self) -> str:
        return json.dumps({"shared_memory": REGION,
                           "sources": [{"id": f"sensor{i}", "protocol": "serial",
                                        "options": {"port": port}}
                                       for i, (_, _, port) in enumerate(self.ptys)]})

    def _run(self) -> None:
        start = time.perf_counter()
        sent = 0
        while not self.stop.is_set():
            due = int((time.perf_counter() - start) * RATE_PER_SOURCE)
            if due <= sent:
                time.sleep(0.0005)
                continue
            for i, (master, _, _) in enumerate(self.ptys):
                data = b"".join(b'{"seq":%d,"temp_c":%.2f,"hum":40.25,"src":%d}\n'
                                % (n, 21.0 + (n % 100) / 50, i) for n in range(sent, due))
                view = memoryview(data)
                while view:
                    view = view[os.write(master, view):]
            sent = due


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime, all threads


def view_thread_cpu_seconds(pid: int) -> float:
    """CPU of the view's server thread (named velto-view), 0 when there is none."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().strip() != "velto-view":
                    continue
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / CLK_TCK
        except FileNotFoundError:
            continue
    return 0.0


class LineCounter:
    def __init__(self, stream) -> None:
        self.count = 0
        self.thread = threading.Thread(target=self._run, args=(stream.fileno(),), daemon=True)
        self.thread.start()

    def _run(self, fd: int) -> None:
        while chunk := os.read(fd, 1 << 20):
            self.count += chunk.count(b"\n")


def browser():
    from selenium import webdriver

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                 "--window-size=1500,1000"):
        options.add_argument(flag)
    service = webdriver.ChromeService(executable_path="/usr/bin/chromedriver")
    return webdriver.Chrome(options=options, service=service)


def one_round(config_path: str, seconds: float, view: bool, driver) -> dict:
    args = [sys.executable, "-m", "velto", "run", config_path]
    if view:
        args += ["--view", "127.0.0.1:0"]
    proc = subprocess.Popen(args, cwd="/tmp", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=False)
    lines = LineCounter(proc.stdout)
    err: list[str] = []
    threading.Thread(target=lambda: err.extend(line.decode() for line in proc.stderr),
                     daemon=True).start()
    result: dict = {}
    try:
        if view:
            deadline = time.monotonic() + 60
            url = None
            while url is None and time.monotonic() < deadline:
                url = next((m.group(1) for line in list(err) if (m := URL.search(line))), None)
                time.sleep(0.05)
            if url is None:
                raise SystemExit("no live view address:\n" + "".join(err))
            driver.get(url)
        time.sleep(3.0)  # the page loads, the ring and the pipes settle
        frames0 = driver.execute_script("return veltoView.summary().frames") if view else 0
        cpu0, n0, t0 = cpu_seconds(proc.pid), lines.count, time.monotonic()
        server0 = view_thread_cpu_seconds(proc.pid)
        time.sleep(seconds)
        cpu1, n1, t1 = cpu_seconds(proc.pid), lines.count, time.monotonic()
        server1 = view_thread_cpu_seconds(proc.pid)
        result = {"cpu_us_per_msg": (cpu1 - cpu0) / max(n1 - n0, 1) * 1e6,
                  "msgs_per_s": (n1 - n0) / (t1 - t0)}
        if view:
            result["server_us_per_msg"] = (server1 - server0) / max(n1 - n0, 1) * 1e6
        if view:
            summary = driver.execute_script("return veltoView.summary()")
            result["frames_per_s"] = (summary["frames"] - frames0) / (t1 - t0)
            result["redraws_per_s"] = summary["redrawsPerS"]
            result["missed"] = summary["missed"]
            result["points"] = sum(summary["points"].values())
            driver.get("about:blank")
    finally:
        proc.terminate()
        proc.wait(30)
    if proc.returncode != 0:
        raise SystemExit(f"velto run exited with {proc.returncode}:\n" + "".join(err))
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    writers = Writers()
    writers.thread.start()
    driver = browser()
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write(writers.config())
    try:
        plain, viewed = [], []
        for r in range(args.rounds):
            for view in (False, True):
                result = one_round(f.name, args.seconds, view, driver)
                (viewed if view else plain).append(result)
                print(f"round {r + 1} {'with view   ' if view else 'without view'}: "
                      + ", ".join(f"{k}={v:.3f}" if isinstance(v, float) else f"{k}={v}"
                                  for k, v in result.items()), flush=True)
    finally:
        writers.stop.set()
        driver.quit()
        os.unlink(f.name)
    base = statistics.median(r["cpu_us_per_msg"] for r in plain)
    with_view = statistics.median(r["cpu_us_per_msg"] for r in viewed)
    print()
    print(f"ten sources at {RATE_PER_SOURCE:,.0f} lines/s each; medians of {args.rounds} rounds "
          f"of {args.seconds:g} s")
    print(f"  velto run               : {base:8.3f} us CPU/msg "
          f"({statistics.median(r['msgs_per_s'] for r in plain):,.0f} msgs/s)")
    print(f"  velto run --view + page : {with_view:8.3f} us CPU/msg "
          f"({statistics.median(r['msgs_per_s'] for r in viewed):,.0f} msgs/s)")
    print(f"  added by the view       : {with_view - base:8.3f} us CPU/msg (goal <= 0.5; the "
          "difference of two medians, as noisy as the machine)")
    server = statistics.median(r["server_us_per_msg"] for r in viewed)
    print(f"  of which its server thread: {server:6.3f} us CPU/msg (measured on the thread itself)")
    print(f"  page: {statistics.median(r['frames_per_s'] for r in viewed):.1f} frames/s received, "
          f"{statistics.median(r['redraws_per_s'] for r in viewed):.0f} chart redraws/s, "
          f"{max(r['missed'] for r in viewed)} frames missed")


if __name__ == "__main__":
    main()
