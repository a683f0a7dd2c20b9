"""MQTT publishing speed, end to end through a local Mosquitto to a counting subscriber
(mosquitto_sub, the C client, so the subscriber is not the bottleneck).

Rows: Mosquitto's own C publisher (`mosquitto_pub -l`, lines from a file), a plain paho-mqtt
Python loop, and `velto run --mqtt` reading a pseudo-terminal, at QoS 0 and 1, and with
--mqtt-batch. Every row measures from the first line offered to the last line counted; the ratios
compare rows of the same run. Run: python bench/mqtt_bench.py [--lines N]
"""

from __future__ import annotations

import argparse
import json
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty
from pathlib import Path

TOPIC_PREFIX = "bench"
LINE_BYTES = 60


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def make_lines(count: int) -> list[bytes]:
    lines = []
    for seq in range(count):
        text = json.dumps({"seq": seq, "temp": 21.53, "hum": 40.1}, separators=(",", ":"))
        text = text[:-1] + ',"pad":"' + "x" * (LINE_BYTES - len(text) - 9) + '"}'
        assert len(text) == LINE_BYTES, text
        lines.append(text.encode())
    return lines


class Counter:
    """mosquitto_sub printing payloads; counts records ("seq" keys) in what it prints."""

    def __init__(self, port: int, topic: str, qos: int) -> None:
        self.proc = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", topic, "-q", str(qos)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # subscribed before anything is published

    def wait(self, records: int, timeout: float) -> tuple[int, float]:
        assert self.proc.stdout is not None
        fd = self.proc.stdout.fileno()
        seen = 0
        tail = b""
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while seen < records and time.monotonic() < deadline:
                if not sel.select(max(0.0, deadline - time.monotonic())):
                    break
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    break
                data = tail + chunk
                seen += data.count(b'"seq"')
                tail = data[-4:] if not data.endswith(b'"seq"') else b""
        end = time.monotonic()
        self.proc.terminate()
        self.proc.wait(timeout=10)
        return seen, end


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_mosquitto_pub(port: int, qos: int, path: Path, count: int) -> tuple[float, int]:
    counter = Counter(port, f"{TOPIC_PREFIX}/pub", qos)
    start = time.monotonic()
    with open(path, "rb") as f:
        pub = subprocess.Popen(["mosquitto_pub", "-p", str(port), "-t", f"{TOPIC_PREFIX}/pub",
                                "-q", str(qos), "-l"], stdin=f)
        seen, end = counter.wait(count, 120)
        pub.wait(timeout=60)
    return end - start, seen


def run_paho(port: int, qos: int, lines: list[bytes]) -> tuple[float, int]:
    import paho.mqtt.client as paho

    counter = Counter(port, f"{TOPIC_PREFIX}/paho", qos)
    client = paho.Client(paho.CallbackAPIVersion.VERSION2)
    client.max_queued_messages_set(0)
    client.max_inflight_messages_set(1000)
    client.connect("127.0.0.1", port)
    client.loop_start()
    start = time.monotonic()
    for line in lines:
        client.publish(f"{TOPIC_PREFIX}/paho", line, qos=qos)
    seen, end = counter.wait(len(lines), 120)
    client.loop_stop()
    client.disconnect()
    return end - start, seen


def run_velto(port: int, qos: int, lines: list[bytes], batch: bool, work: Path) -> tuple[float, int, float]:
    master, slave = os.openpty()
    tty.setraw(slave)
    config = work / "bench.json"
    config.write_text(json.dumps({"sources": [{"id": "s", "protocol": "serial",
                                               "options": {"port": os.ttyname(slave)}}]}))
    counter = Counter(port, f"{TOPIC_PREFIX}/velto/#", qos)
    args = [sys.executable, "-m", "velto", "run", str(config), "--mqtt", f"mqtt://127.0.0.1:{port}",
            "--mqtt-prefix", f"{TOPIC_PREFIX}/velto", "--mqtt-qos", str(qos)]
    proc = subprocess.Popen(args + (["--mqtt-batch"] if batch else []), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, cwd=work)
    time.sleep(1.5)  # connected and reading
    cpu_before = cpu_seconds(proc.pid)
    data = b"\n".join(lines) + b"\n"
    start = time.monotonic()
    view = memoryview(data)
    while view:
        n = os.write(master, view[:65536])
        view = view[n:]
    seen, end = counter.wait(len(lines), 120)
    cpu = cpu_seconds(proc.pid) - cpu_before
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    os.close(master)
    os.close(slave)
    return end - start, seen, cpu


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, default=100_000)
    parser.add_argument("--batch-lines", type=int, default=500_000)
    args = parser.parse_args()
    if shutil.which("mosquitto") is None:
        print("mosquitto is not installed (scripts/setup.sh installs it)")
        return 1
    lines = make_lines(args.lines)
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        conf = work / "mosquitto.conf"
        conf.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n")
        broker = subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            path = work / "lines.txt"
            path.write_bytes(b"\n".join(lines) + b"\n")
            print(f"{args.lines} lines of {LINE_BYTES} bytes through mosquitto on 127.0.0.1:{port}")
            print(f"{'publisher':<28} {'qos':>3} {'msg/s':>10} {'arrived':>9} {'cpu us/msg':>10}")
            rates: dict[str, float] = {}
            for qos in (0, 1):
                t, seen = run_mosquitto_pub(port, qos, path, args.lines)
                rates[f"pub{qos}"] = seen / t
                print(f"{'mosquitto_pub -l':<28} {qos:>3} {seen / t:>10.0f} {seen:>9}")
                t, seen = run_paho(port, qos, lines)
                rates[f"paho{qos}"] = seen / t
                print(f"{'paho-mqtt loop':<28} {qos:>3} {seen / t:>10.0f} {seen:>9}")
                t, seen, cpu = run_velto(port, qos, lines, False, work)
                rates[f"velto{qos}"] = seen / t
                print(f"{'velto run --mqtt':<28} {qos:>3} {seen / t:>10.0f} {seen:>9} "
                      f"{cpu / max(seen, 1) * 1e6:>10.2f}")
            batch_lines = make_lines(args.batch_lines)
            t, seen, cpu = run_velto(port, 1, batch_lines, True, work)
            print(f"{'velto run --mqtt-batch':<28} {1:>3} {seen / t:>10.0f} {seen:>9} "
                  f"{cpu / max(seen, 1) * 1e6:>10.2f}  (sensor messages)")
            for qos in (0, 1):
                print(f"QoS {qos}: velto / mosquitto_pub = {rates[f'velto{qos}'] / rates[f'pub{qos}']:.2f}, "
                      f"velto / paho = {rates[f'velto{qos}'] / rates[f'paho{qos}']:.2f}")
        finally:
            broker.terminate()
            broker.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
