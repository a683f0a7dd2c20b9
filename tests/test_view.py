"""The live view's server without a browser: addresses, what it serves and refuses, the data
path from a real runtime through the DrainLoop to the live stream, a stalled client under a fast
source, and the refusals of --view."""

from __future__ import annotations

import http.client
import json
import socket
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest

import _velto_core
from runtime_support import Log, SerialPty, record_line, serial_config, wait_opened, wait_until
from view_support import PacedPty, VeltoProcess, host_port, stalled_stream_client
from velto.view import LiveView, ViewError, is_loopback, parse_address

pytest.importorskip("aiohttp", reason="the view's extra, installed by scripts/setup.sh")


def error_lines(velto: VeltoProcess) -> list[str]:
    assert "Traceback" not in velto.err_text()
    return [line for line in velto.stderr if line.startswith("velto:")]


@pytest.mark.parametrize("text, expected", [
    ("8765", ("127.0.0.1", 8765)),
    ("0", ("127.0.0.1", 0)),
    ("0.0.0.0:80", ("0.0.0.0", 80)),
    ("localhost:9000", ("localhost", 9000)),
    ("[::1]:8765", ("::1", 8765)),
])
def test_address_accepted(text, expected):
    assert parse_address(text) == expected


@pytest.mark.parametrize("text, message", [
    ("::1:8765", "IPv6 address in brackets"),
    (":8765", "host before the colon is empty"),
    ("host:port", "port must be a number"),
    ("70000", "port must be a number"),
    ("-1", "port must be a number"),
])
def test_address_refused(text, message):
    with pytest.raises(ViewError, match=message):
        parse_address(text)


@pytest.mark.parametrize("host, loopback", [
    ("127.0.0.1", True), ("127.8.9.10", True), ("::1", True), ("localhost", True),
    ("0.0.0.0", False), ("::", False), ("192.168.1.20", False), ("sensorbox.local", False),
])
def test_loopback_addresses_need_no_token(host, loopback):
    assert is_loopback(host) is loopback


@contextmanager
def serving(host: str) -> Iterator[LiveView]:
    v = LiveView(host, 0, window_s=5)
    v.start()
    try:
        yield v
    finally:
        v.close()


@pytest.fixture
def view():
    with serving("127.0.0.1") as v:
        yield v


@pytest.fixture
def open_view():
    with serving("0.0.0.0") as v:  # not loopback: the token is required
        yield v


def request(port: int, method: str, path: str, host: str | None = None) -> tuple[int, bytes]:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        headers = {"Host": host} if host else {}
        conn.request(method, path, headers=headers)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/", 200),
    ("GET", "/view.js", 200),
    ("GET", "/view.css", 200),
    ("GET", "/plotly.min.js", 200),
    ("GET", "/../../etc/passwd", 404),
    ("GET", "/view_page/index.html", 404),
    ("GET", "/__init__.py", 404),
    ("POST", "/", 405),
    ("PUT", "/view.js", 405),
    ("DELETE", "/", 405),
    ("HEAD", "/", 405),
])
def test_serves_only_its_own_page_and_only_get(view, method, path, status):
    got, body = request(view.port, method, path)
    assert got == status
    if path == "/plotly.min.js" and status == 200:
        assert b"plotly" in body[:2000] and len(body) > 1_000_000  # the library itself, local
    if path == "/" and status == 200:
        assert b'src="plotly.min.js"' in body and b"{{query}}" not in body


def test_a_page_of_another_site_reaching_loopback_is_refused(view):
    # DNS rebinding: a foreign name that resolves to 127.0.0.1 arrives with its own Host header.
    assert request(view.port, "GET", "/", host="attacker.example:8765")[0] == 403
    assert request(view.port, "GET", "/", host=f"localhost:{view.port}")[0] == 200


@pytest.mark.parametrize("path", ["/", "/view.js", "/plotly.min.js", "/events", "/nothing"])
def test_non_loopback_bind_needs_the_token(open_view, path):
    assert open_view.token and open_view.url.endswith(f"?token={open_view.token}")
    assert request(open_view.port, "GET", path)[0] == 403
    assert request(open_view.port, "GET", path + "?token=wrong")[0] == 403
    if path != "/events":  # the stream does not end; it is read in the data-path test
        expected = 404 if path == "/nothing" else 200
        assert request(open_view.port, "GET", f"{path}?token={open_view.token}")[0] == expected


def test_page_carries_the_token_to_its_assets(open_view):
    status, body = request(open_view.port, "GET", f"/?token={open_view.token}")
    assert status == 200
    assert f'src="plotly.min.js?token={open_view.token}"'.encode() in body


def read_frames(port: int, count: int, query: str = "", timeout: float = 20) -> list[dict]:
    """Reads `count` server-sent frames from the live stream."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("GET", "/events" + query)
    response = conn.getresponse()
    assert response.status == 200
    assert response.getheader("Content-Type") == "text/event-stream"
    frames = []
    try:
        while len(frames) < count:
            line = response.fp.readline()
            assert line, "the stream ended"
            if line.startswith(b"data: "):
                frames.append(json.loads(line[6:]))
    finally:
        conn.close()
    return frames


@pytest.fixture
def pty():
    p = SerialPty()
    yield p
    p.close()


def test_drained_records_reach_the_stream_decimated_with_statistics(view, pty, region_name):
    with Log() as log, _velto_core.VeltoRuntime(serial_config(("a", pty), region=region_name)) as rt:
        wait_opened(log, pty)
        loop = _velto_core.DrainLoop(rt)
        devnull = open("/dev/null", "wb")
        loop.add_json_lines(devnull.fileno())
        view.attach(loop)
        # 2000 lines at once: drained within milliseconds, so the feed keeps a few of them.
        pty.write_lines(record_line("a", i) for i in range(2000))
        wait_until(lambda: loop.pump() >= 0 and loop.stats()["drained"] >= 2000)
        view.publish_stats(rt.get_stats())
        frames = read_frames(view.port, 2)
        devnull.close()
        written = loop.stats()["outputs"][0]["records_written"]
    records = [r for frame in frames for r in frame["records"]]
    feed = view.feed.stats()["a"]
    assert written == 2000  # the JSON lines output got everything
    assert feed["seen"] == 2000 and 1 <= feed["kept"] < 2000 and feed["dropped"] == 0
    assert len(records) == feed["kept"]
    seqs = [r["payload"]["seq"] for r in records]
    assert seqs == sorted(seqs) and seqs[0] == 0  # the first record of a source is always kept
    assert {r["source_id"] for r in records} == {"a"}
    frame = frames[-1]
    assert frame["stats"]["drivers"][0]["source_id"] == "a"
    assert frame["window_s"] == 5 and frame["page"] == {"sent": 1, "missed": 0}


def test_stalled_stream_client_does_not_slow_velto_run(tmp_path: Path):
    # 600,000 lines paced at 100,000 a second over ten sources, with a client of the live stream
    # that never reads: every line must come out, and the client's lost frames are counted. Ten
    # sources fill the stalled client's buffers within a second or two (a hundred points per
    # source per second reach the stream).
    sources = [PacedPty() for _ in range(10)]
    config = tmp_path / "cfg.json"
    config.write_text(json.dumps({"sources": [
        {"id": f"fast{i}", "protocol": "serial", "options": {"port": source.port}}
        for i, source in enumerate(sources)]}))
    velto = VeltoProcess(tmp_path, "run", str(config), "--duration", "15",
                         "--view", "127.0.0.1:0")
    try:
        host, port = host_port(velto.url())
        wait_until(lambda: velto.err_text().count("Opened serial port") == 10, timeout=30,
                   what="the ports to open")
        stalled = stalled_stream_client(host, port)
        writers = [source.pace(60_000, 10_000.0) for source in sources]
        for writer in writers:
            writer.join(60)
            assert not writer.is_alive()
        code = velto.wait(60)
        stalled.close()
    finally:
        velto.stop()
        for source in sources:
            source.close()
    err = velto.err_text()
    written = sum(source.written for source in sources)
    elapsed = max(source.elapsed for source in sources)
    print(f"paced {written} lines in {elapsed:.2f} s ({written / elapsed:,.0f} lines/s)")
    assert code == 0, err
    assert velto.lines == written == 600_000, err
    assert "total_dropped=0" in err and "lines_dropped=0" in err
    summary = next(line for line in err.splitlines() if line.startswith("velto: view:"))
    print(summary)
    missed = int(summary.split(" frames sent, ")[1].split()[0])
    assert missed > 0, summary


def test_view_refused_when_its_port_is_taken(tmp_path: Path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        velto = VeltoProcess(tmp_path, "demo", "--duration", "5", "--view", f"127.0.0.1:{port}")
        code = velto.wait(30)
    assert code == 2
    assert error_lines(velto) == [f"velto: error: cannot serve the view on 127.0.0.1:{port}: "
                      "Address already in use\n"]
    assert "Traceback" not in velto.err_text()


@pytest.mark.parametrize("package", ["aiohttp", "plotly"])
def test_view_without_its_extra_names_the_package(tmp_path: Path, package: str):
    # A package that fails to import stands in for one that is not installed.
    blocker = tmp_path / "blocked" / package
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text(f"raise ImportError('{package} is blocked')\n")
    env = {"PYTHONPATH": str(tmp_path / "blocked"), "PATH": "/usr/bin:/bin"}
    velto = VeltoProcess(tmp_path, "demo", "--duration", "5", "--view", "0", env=env)
    code = velto.wait(30)
    assert code == 2
    assert error_lines(velto) == [f"velto: error: --view needs the package {package}, which is not "
                            "installed: pip install 'velto-core[view]'\n"]


def test_bad_view_address_is_one_line_and_status_2(tmp_path: Path):
    velto = VeltoProcess(tmp_path, "demo", "--duration", "5", "--view", "host:port")
    assert velto.wait(30) == 2
    assert error_lines(velto) == [
        "velto: error: --view host:port: the port must be a number from 0 to 65535\n"]


@pytest.mark.parametrize("window", ["0", "-5", "inf", "nan", "86401", "soon"])
def test_view_window_refused_with_one_line(tmp_path: Path, window: str):
    velto = VeltoProcess(tmp_path, "demo", "--duration", "5", "--view", "0",
                         "--view-window", window)
    assert velto.wait(30) == 2
    assert "Traceback" not in velto.err_text()
    assert velto.err_text().strip().splitlines()[-1] == (
        f"velto demo: error: argument --view-window: must be a number above 0 and at most "
        f"86400, got {window}")
