"""The live view under hostile clients, in a `velto run --view` limited to 256 descriptors: a few
hundred connections that never send a request, send half of one, or ask for plotly.js and never
read. Meanwhile the process's memory and descriptors stay bounded, a replugged serial port is
reopened within a second, a well-behaved page loads, the hostile connections are closed, and the
refusals are counted in the summary instead of logged one by one."""

from __future__ import annotations

import http.client
import json
import os
import resource
import socket
import time
from pathlib import Path

import pytest

from runtime_support import SerialPty, record_line, wait_until
from test_device_states import link_to
from view_support import VeltoProcess, host_port
from velto.http_limits import DESCRIPTOR_SHARE, HEADER_TIMEOUT_S
from velto.view import SEND_STALL_S

pytest.importorskip("aiohttp", reason="the view's extra, installed by scripts/setup.sh")

DESCRIPTORS = 256
HOSTILE = 300  # more than the process may open
# The bound stated for the view's memory under attack: each admitted connection holds at most
# the transport's buffer and two pieces of a file (about 100 KiB), and at most a quarter of 256
# connections are admitted.
RSS_GROWTH_BOUND_MB = 32


def limit_descriptors() -> None:
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))


def rss_mb(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def hostile_client(host: str, port: int, kind: str) -> socket.socket | None:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(2)
    try:
        sock.connect((host, port))
        if kind == "half-sent":
            sock.sendall(f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nX-Slow: ".encode())
        elif kind == "never-reading":
            sock.sendall(f"GET /plotly.min.js HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    except OSError:
        sock.close()
        return None  # refused at once: allowed
    return sock


def closed_by_server(sock: socket.socket) -> bool:
    sock.setblocking(False)
    try:
        while True:
            data = sock.recv(1 << 16)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True  # reset


def fetch(host: str, port: int, path: str) -> bytes:
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        assert response.status == 200, (path, response.status)
        return response.read()
    finally:
        conn.close()


@pytest.mark.parametrize("kind, closed_within_s", [
    ("idle", HEADER_TIMEOUT_S + 3),
    ("half-sent", HEADER_TIMEOUT_S + 3),
    ("never-reading", SEND_STALL_S + 5),
])
def test_hostile_clients_leave_ports_pages_and_memory_alone(tmp_path: Path, kind: str,
                                                            closed_within_s: float):
    link = tmp_path / "usb-Velto_Sensor_0001-if00-port0"
    first = SerialPty()
    link_to(link, first)
    config = tmp_path / "velto.json"
    config.write_text(json.dumps({"sources": [{"id": "dev", "protocol": "serial", "options": {
        "port": str(link), "reconnect": True, "reconnect_max_ms": 200}}]}))
    velto = VeltoProcess(tmp_path, "run", str(config), "--duration", "60",
                         "--view", "127.0.0.1:0", preexec_fn=limit_descriptors)
    clients: list[socket.socket] = []
    second = None
    try:
        host, port = host_port(velto.url())
        wait_until(lambda: velto.err_text().count("Opened serial port") == 1, timeout=30,
                   what="the port to open")
        fetch(host, port, "/plotly.min.js")  # the first answer's allocations are not the clients'
        rss_before = rss_mb(velto.proc.pid)
        fds_before = open_fds(velto.proc.pid)

        for _ in range(HOSTILE):
            if (sock := hostile_client(host, port, kind)) is not None:
                clients.append(sock)
        time.sleep(0.5)
        held_fds = open_fds(velto.proc.pid)
        assert held_fds <= DESCRIPTORS * DESCRIPTOR_SHARE + 40, held_fds

        # The port is lost and comes back as another device behind the same link.
        first.close()
        wait_until(lambda: "Lost serial port" in velto.err_text(), timeout=10, what="the loss")
        second = SerialPty()
        link_to(link, second)
        replugged = time.monotonic()
        wait_until(lambda: velto.err_text().count("Opened serial port") == 2, timeout=5,
                   what="the port to reopen")
        reopened_s = time.monotonic() - replugged
        assert reopened_s < 1.0, f"reopened after {reopened_s:.2f} s"
        second.write_lines([record_line("dev", i) for i in range(200)])
        wait_until(lambda: velto.lines >= 200, timeout=10, what="the lines after the replug")

        # A page that asks at once is served while the hostile connections are held.
        page = fetch(host, port, "/")
        assert b"<html" in page.lower()
        assert len(fetch(host, port, "/plotly.min.js")) > 1_000_000
        rss_growth = rss_mb(velto.proc.pid) - rss_before
        assert rss_growth < RSS_GROWTH_BOUND_MB, f"RSS grew by {rss_growth:.1f} MiB"

        # The server closes them all by itself: seen from its descriptors, since reading the
        # sockets here would turn a client that does not read into one that does.
        deadline = time.monotonic() + closed_within_s
        while time.monotonic() < deadline and open_fds(velto.proc.pid) > fds_before:
            time.sleep(0.2)
        still_open = open_fds(velto.proc.pid) - fds_before
        assert still_open <= 0, f"{still_open} hostile connections still open"
        if kind != "never-reading":  # those still hold data sent before the end
            assert all(closed_by_server(s) for s in clients)
        print(f"{kind}: {len(clients)} connected, {held_fds} descriptors held, RSS "
              f"{rss_before:.0f} MiB -> +{rss_growth:.1f} MiB, port reopened in "
              f"{reopened_s * 1000:.0f} ms")
    finally:
        for sock in clients:
            sock.close()
        velto.proc.send_signal(2)
        code = velto.wait(30)
        first.close()
        if second is not None:
            second.close()
    assert code == 0, velto.err_text()
    text = velto.err_text()
    assert "Traceback" not in text and "Too many open files" not in text, text
    assert len(text.splitlines()) < 30, text
    summary = [line for line in text.splitlines() if line.startswith("velto: view:")]
    assert len(summary) == 1 and "refused or closed early" in summary[0], text
    print(summary[0])
