"""What a scrape of `velto run --metrics` costs with 100 sources, measured in one run.

The endpoint is served in this process from snapshots of synthetic statistics (100 serial sources
with every per-source counter, a JSON-lines output, an MQTT output, the view) that a feeder
thread hands over every half second, as the run loop does. A client on a kept-alive connection
scrapes it; each scrape's round trip is timed. Printed:
  - the scrape's median (and 90th percentile), in the Prometheus text format and in OpenMetrics;
  - the baseline: rendering the same snapshot with prometheus_client while the scraper waits,
    which is what the endpoint does ahead of time instead (its cost per snapshot, and that cost
    as a share of one core at one render per second);
  - what scraping does to a drain-like loop on the main thread (5 ms sleeps): the median and
    99th percentile of its wake-up lateness without scrapes and with ten scrapes a second.

Needs prometheus_client (velto-core[metrics]). Run: python bench/metrics_bench.py [--scrapes 200]
"""

from __future__ import annotations

import argparse
import http.client
import json
import statistics
import threading
import time
from typing import Any

from prometheus_client import generate_latest

from velto.outputs import RunStats
from velto.outputs.metrics import MetricsOutput, build_snapshot, exposition

SOURCES = 100
STATS_PERIOD_S = 0.5
OPENMETRICS = "application/openmetrics-text; version=1.0.0; charset=utf-8"


def synthetic_stats(tick: int) -> dict[str, Any]:
    drivers = [{"source_id": f"sensor-{i:03d}", "protocol": "serial", "running": True,
                "state": "reading", "last_error": "", "port": f"/dev/ttyUSB{i}",
                "baudrate": 115200, "messages_sent": 1000 * tick + i,
                "bytes_read": 60000 * tick + i, "parse_errors": i % 3, "errors": 0,
                "raw_lines": i % 5, "payloads_cut": 0, "reconnects": i % 2}
               for i in range(SOURCES)]
    written = 1000 * tick * SOURCES
    return {
        "runtime": {"buffer_size": 17, "total_pushed": written, "total_dropped": 0,
                    "ipc_written": written, "drivers": drivers},
        "drain": {"drained": written, "sources": {}, "outputs": [
            {"records_written": written, "records_dropped": 0, "bytes_written": 60 * written,
             "error": 0},
            {"records_written": written, "records_dropped": 0, "bytes_written": 60 * written,
             "error": 0, "published": written, "acknowledged": written, "queued": 3,
             "dropped": 0, "connected": 1},
            {"records_written": written, "records_dropped": 0, "bytes_written": 0, "error": 0}]},
        "output_names": ["lines", "mqtt", "view"],
        "outputs": {"view": {"pages_served": 1, "frames_sent": 5 * tick, "frames_missed": 0}},
    }


def run_stats(tick: int) -> RunStats:
    """The synthetic statistics as the run loop hands them to its outputs."""
    stats = synthetic_stats(tick)
    return RunStats(runtime=stats["runtime"], runtime_json=json.dumps(stats["runtime"]),
                    drain=stats["drain"], output_names=tuple(stats["output_names"]))


class View:
    """Stands for the view's output: the counters it keeps in Python."""

    name = "view"

    def __init__(self) -> None:
        self.frames = 0

    def counters(self) -> dict[str, int]:
        self.frames += 5
        return {"pages_served": 1, "frames_sent": self.frames, "frames_missed": 0}


def feed(endpoint: MetricsOutput, stop: threading.Event) -> None:
    tick = 1
    while not stop.wait(STATS_PERIOD_S):
        tick += 1
        endpoint.on_stats(run_stats(tick))


def scrape_times(port: int, count: int, accept: str, pause_s: float) -> tuple[list[float], int]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    times = []
    size = 0
    try:
        for _ in range(count):
            start = time.perf_counter()
            conn.request("GET", "/metrics", headers={"Accept": accept} if accept else {})
            response = conn.getresponse()
            body = response.read()
            times.append(time.perf_counter() - start)
            assert response.status == 200 and b"sensor-099" in body
            size = len(body)
            time.sleep(pause_s)
    finally:
        conn.close()
    return times, size


def lateness(duration_s: float) -> list[float]:
    """Wake-up lateness of 5 ms sleeps on this thread, as the run loop sleeps between drains."""
    late = []
    end = time.monotonic() + duration_s
    while time.monotonic() < end:
        start = time.perf_counter()
        time.sleep(0.005)
        late.append(time.perf_counter() - start - 0.005)
    return late


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:7.3f} ms"


def pct(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scrapes", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=5.0,
                        help="length of each drain-lateness window")
    args = parser.parse_args()

    endpoint = MetricsOutput("127.0.0.1", 0, counted=[View()])
    endpoint.start()
    endpoint.on_stats(run_stats(1))
    stop = threading.Event()
    feeder = threading.Thread(target=feed, args=(endpoint, stop), daemon=True)
    feeder.start()
    try:
        # Scrapes 20 ms apart: the snapshot changes every 25 scrapes, so the render ahead and
        # the scrapes overlap as they do under a real scraper.
        text, text_size = scrape_times(endpoint.port, args.scrapes, "", 0.02)
        om, om_size = scrape_times(endpoint.port, args.scrapes, OPENMETRICS, 0.02)
        snap = build_snapshot(synthetic_stats(2))
        baseline, baseline_cpu = [], []
        for _ in range(max(20, args.scrapes // 10)):
            start, cpu = time.perf_counter(), time.thread_time()
            exposition(snap)
            generate_latest(endpoint.process)
            baseline.append(time.perf_counter() - start)
            baseline_cpu.append(time.thread_time() - cpu)

        quiet = lateness(args.seconds)
        scraping = threading.Event()

        def scraper() -> None:
            conn = http.client.HTTPConnection("127.0.0.1", endpoint.port, timeout=30)
            while not scraping.wait(0.1):  # ten scrapes a second
                conn.request("GET", "/metrics")
                conn.getresponse().read()
            conn.close()

        thread = threading.Thread(target=scraper, daemon=True)
        thread.start()
        busy = lateness(args.seconds)
        scraping.set()
        thread.join(10)
    finally:
        stop.set()
        feeder.join(5)
        endpoint.close()

    renders = endpoint.renderer.renders
    scrape_cpu = endpoint.scrape_cpu_s / max(endpoint.scrapes, 1)
    per_render = endpoint.renderer.render_cpu_s / max(renders, 1)
    render = statistics.median(baseline)
    print(f"{SOURCES} sources, {args.scrapes} scrapes per format on one kept-alive connection, "
          f"snapshot every {STATS_PERIOD_S:g} s")
    print(f"  scrape, text format   : median {ms(statistics.median(text))}, "
          f"p90 {ms(pct(text, 0.9))}  ({text_size:,} bytes)")
    print(f"  scrape, OpenMetrics   : median {ms(statistics.median(om))}, "
          f"p90 {ms(pct(om, 0.9))}  ({om_size:,} bytes)")
    print(f"  CPU of the answering thread per scrape, mean of all: {ms(scrape_cpu)}")
    print(f"  baseline, the whole text rendered while the scraper waits: median {ms(render)} "
          f"(x{render / statistics.median(text):.1f} the text scrape; "
          f"CPU {ms(statistics.median(baseline_cpu))})")
    print(f"  rendered ahead: {renders} renders, {ms(per_render)} CPU each (changed families "
          f"only); at one a second {100 * per_render:.2f}% of one core while scraped, none "
          "while not")
    print(f"  drain-like loop, wake-up lateness of 5 ms sleeps: median "
          f"{ms(statistics.median(quiet))} / p99 {ms(pct(quiet, 0.99))} without scrapes, "
          f"{ms(statistics.median(busy))} / p99 {ms(pct(busy, 0.99))} with 10 scrapes/s")


if __name__ == "__main__":
    main()
