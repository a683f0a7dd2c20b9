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
import threading
import time
import tty
from pathlib import Path

from bench_region import REGION
from paced_writer import start_writer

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
    # The lines come through a pipe that stays open until every message has arrived: at the end
    # of its input mosquitto_pub disconnects at once, and messages still unacknowledged are lost.
    pub = subprocess.Popen(["mosquitto_pub", "-p", str(port), "-t", f"{TOPIC_PREFIX}/pub",
                            "-q", str(qos), "-l"], stdin=subprocess.PIPE)
    assert pub.stdin is not None
    data = path.read_bytes()
    feeder = threading.Thread(target=pub.stdin.write, args=(data,), daemon=True)
    start = time.monotonic()
    feeder.start()
    seen, end = counter.wait(count, 120)
    feeder.join(timeout=60)
    pub.stdin.close()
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
    # At QoS 1 paho numbers the messages it holds with 16-bit ids: more than 65535 unacknowledged
    # at once reuse ids and lose messages, so the loop waits whenever 20,000 are outstanding.
    sent = []
    for i, line in enumerate(lines):
        sent.append(client.publish(f"{TOPIC_PREFIX}/paho", line, qos=qos))
        if qos > 0 and i >= 20_000:
            sent[i - 20_000].wait_for_publish(60)
    seen, end = counter.wait(len(lines), 120)
    client.loop_stop()
    client.disconnect()
    return end - start, seen


def run_velto(port: int, qos: int, count: int, rate: float, batch: bool,
              work: Path) -> tuple[float, int, float, str]:
    """`velto run --mqtt` reading `count` lines paced at `rate` lines/s into a pseudo-terminal.

    The lines are paced rather than written all at once: a serial source read at the terminal's
    own speed (over a million lines a second) would only measure how soon the ring overflows
    while the broker and the subscriber share the machine's cores with it."""
    master, slave = os.openpty()
    tty.setraw(slave)
    config = work / "bench.json"
    config.write_text(json.dumps({"shared_memory": REGION,
                                  "sources": [{"id": "s", "protocol": "serial",
                                               "options": {"port": os.ttyname(slave)}}]}))
    counter = Counter(port, f"{TOPIC_PREFIX}/velto/#", qos)
    args = [sys.executable, "-m", "velto", "run", str(config), "--mqtt", f"mqtt://127.0.0.1:{port}",
            "--mqtt-prefix", f"{TOPIC_PREFIX}/velto", "--mqtt-qos", str(qos)]
    err_path = work / "velto.err"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(args + (["--mqtt-batch"] if batch else []),
                                stdout=subprocess.DEVNULL, stderr=err, cwd=work)
    writer = start_writer(master, rate, count / rate, LINE_BYTES)
    time.sleep(1.5)  # connected and reading
    cpu_before = cpu_seconds(proc.pid)
    assert writer.stdin is not None and writer.stdout is not None
    start = time.monotonic()
    writer.stdin.write(b"g")
    writer.stdin.flush()
    seen, end = counter.wait(count, 120)
    cpu = cpu_seconds(proc.pid) - cpu_before
    writer.wait(timeout=60)
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    os.close(master)
    os.close(slave)
    lost = ""
    for line in err_path.read_text(errors="replace").splitlines():
        if "total_dropped=" in line:
            lost += f" ring drops {line.split('total_dropped=')[1].split()[0]}"
        if line.strip().startswith("mqtt:") and "dropped=" in line:
            lost += f", mqtt drops {line.split(' dropped=')[1].split()[0]}"
    return end - start, seen, cpu, lost


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, default=100_000)
    parser.add_argument("--batch-lines", type=int, default=1_500_000)
    parser.add_argument("--pace", type=float, default=250_000,
                        help="lines/s into velto's terminal, above what the broker takes")
    parser.add_argument("--batch-pace", type=float, default=600_000,
                        help="lines/s into velto's terminal with --mqtt-batch")
    args = parser.parse_args()
    if shutil.which("mosquitto") is None:
        print("mosquitto is not installed (scripts/setup.sh installs it)")
        return 1
    lines = make_lines(args.lines)
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        conf = work / "mosquitto.conf"
        conf.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                        # Far more than any run queues; 0 would drop every QoS 0 message (a
                        # known Mosquitto 2.0 fault when max_queued_bytes is 0 too).
                        "max_queued_messages 10000000\n")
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
                t, seen, cpu, lost = run_velto(port, qos, args.lines, args.pace, False, work)
                rates[f"velto{qos}"] = seen / t
                print(f"{'velto run --mqtt':<28} {qos:>3} {seen / t:>10.0f} {seen:>9} "
                      f"{cpu / max(seen, 1) * 1e6:>10.2f} {lost}")
            t, seen, cpu, lost = run_velto(port, 1, args.batch_lines, args.batch_pace, True, work)
            print(f"{'velto run --mqtt-batch':<28} {1:>3} {seen / t:>10.0f} {seen:>9} "
                  f"{cpu / max(seen, 1) * 1e6:>10.2f} (sensor messages){lost}")
            for qos in (0, 1):
                print(f"QoS {qos}: velto / mosquitto_pub = {rates[f'velto{qos}'] / rates[f'pub{qos}']:.2f}, "
                      f"velto / paho = {rates[f'velto{qos}'] / rates[f'paho{qos}']:.2f}")
        finally:
            broker.terminate()
            broker.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
