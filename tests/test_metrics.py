"""The metrics endpoint: `velto run --metrics` scraped by Debian's prometheus and checked by its
promtool, the bearer token off loopback, the counters that move with their causes, the
connection limits, and the snapshot's series (none for what the statistics do not carry)."""

from __future__ import annotations

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request
import uuid
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

prometheus_client = pytest.importorskip("prometheus_client")
from prometheus_client.openmetrics.parser import (  # noqa: E402
    text_string_to_metric_families as parse_openmetrics,
)
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

from pty_sensor import velto_command  # noqa: E402
from runtime_support import SerialPty, wait_until  # noqa: E402
from velto.outputs import RunStats  # noqa: E402
from velto.outputs.metrics import (  # noqa: E402
    MetricsError,
    MetricsOutput,
    build_snapshot,
    exposition,
    read_token,
)

Samples = dict[tuple[str, frozenset[tuple[str, str]]], float]
TOKEN = "t0ken-" + "x" * 20
METRICS_LINE = re.compile(r"velto: metrics at (http://\S+/metrics)")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def parse(body: str) -> Samples:
    return {(s.name, frozenset(s.labels.items())): s.value
            for family in text_string_to_metric_families(body) for s in family.samples}


def value(samples: Samples, name: str, **labels: str) -> float | None:
    return samples.get((name, frozenset(labels.items())))


def get(port: int, path: str = "/metrics", headers: dict[str, str] | None = None,
        host: str = "127.0.0.1", method: str = "GET") -> tuple[int, dict[str, str], bytes]:
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path, headers=headers or {})
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


# --- a running `velto run --metrics` --------------------------------------------------------

class VeltoRun:
    """`velto run CONFIG --metrics ...` in a subprocess; standard error read by a thread, the
    endpoint's address taken from it."""

    def __init__(self, tmp_path: Path, config: dict[str, Any], *args: str,
                 env: dict[str, str] | None = None) -> None:
        path = tmp_path / f"config-{uuid.uuid4().hex[:6]}.json"
        config.setdefault("shared_memory", f"velto_metrics_{uuid.uuid4().hex[:10]}")
        self.region = Path("/dev/shm", config["shared_memory"])
        path.write_text(json.dumps(config))
        self.proc = subprocess.Popen(velto_command("run", str(path), "-o", os.devnull, *args),
                                     cwd=tmp_path, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self._err: list[str] = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.proc.stderr is not None
        for raw in self.proc.stderr:
            self._err.append(raw.decode(errors="replace"))

    @property
    def stderr(self) -> str:
        return "".join(self._err)

    def url(self, timeout: float = 20) -> str:
        def found() -> str | None:
            if self.proc.poll() is not None:
                raise AssertionError(f"velto ended ({self.proc.returncode}):\n{self.stderr}")
            match = METRICS_LINE.search(self.stderr)
            return match.group(1) if match else None

        return wait_until(found, timeout, "the metrics address on standard error")

    @property
    def port(self) -> int:
        port = urllib.parse.urlsplit(self.url()).port
        assert port is not None
        return port

    def scrape(self, **headers: str) -> Samples:
        status, _, body = get(self.port, headers=headers)
        assert status == 200, body
        return parse(body.decode())

    def wait_value(self, predicate: Callable[[float | None], bool], name: str, what: str,
                   timeout: float = 20, **labels: str) -> float | None:
        box: list[float | None] = []

        def check() -> bool:
            v = value(self.scrape(), name, **labels)
            box[:] = [v]
            return predicate(v)

        try:
            wait_until(check, timeout, what)
        except AssertionError:
            raise AssertionError(f"{name}{labels} is {box}; {what}\n{self.stderr}") from None
        return box[0]

    def stop(self, timeout: float = 30) -> tuple[int, str]:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise AssertionError(f"velto did not stop within {timeout} s:\n{self.stderr}")
        self._reader.join(10)
        self.region.unlink(missing_ok=True)
        return code, self.stderr


@pytest.fixture
def velto_run(tmp_path: Path) -> Iterator[Callable[..., VeltoRun]]:
    runs: list[VeltoRun] = []

    def start(config: dict[str, Any], *args: str, **kw: Any) -> VeltoRun:
        run = VeltoRun(tmp_path, config, *args, **kw)
        runs.append(run)
        return run

    yield start
    for run in runs:
        if run.proc.poll() is None:
            run.proc.kill()
            run.proc.wait(10)
        run.region.unlink(missing_ok=True)


def serial_source(sid: str, port: str, **options: Any) -> dict[str, Any]:
    return {"id": sid, "protocol": "serial", "options": {"port": port, **options}}


def summary_sent(stderr: str, sid: str) -> int:
    """The "sent" column of the summary's row for `sid`."""
    for line in stderr.splitlines():
        cells = line.split()
        if cells[:2] == [sid, "serial"]:
            return int(cells[3])
    raise AssertionError(f"no summary row for {sid}:\n{stderr}")


# --- Debian's prometheus --------------------------------------------------------------------

class Prometheus:
    def __init__(self, directory: Path, jobs: list[dict[str, Any]]) -> None:
        self.port = free_port()
        config = directory / "prometheus.yml"
        # JSON is YAML: the configuration is written as JSON.
        config.write_text(json.dumps({
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s",
                       "evaluation_interval": "1s"},
            "scrape_configs": jobs}))
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={directory}/data",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(directory / "prometheus.log", "wb"))
        self.log = directory / "prometheus.log"

        def ready() -> bool:
            if self.proc.poll() is not None:
                raise AssertionError(f"prometheus ended:\n{self.log.read_text()}")
            try:
                return get(self.port, "/-/ready")[0] == 200
            except OSError:
                return False

        wait_until(ready, 60, "prometheus to be ready")

    def query(self, expr: str) -> list[dict[str, Any]]:
        url = (f"http://127.0.0.1:{self.port}/api/v1/query?"
               + urllib.parse.urlencode({"query": expr}))
        with urllib.request.urlopen(url, timeout=10) as response:
            answer = json.load(response)
        assert answer["status"] == "success", answer
        return list(answer["data"]["result"])

    def scalar(self, expr: str) -> float | None:
        result = self.query(expr)
        assert len(result) <= 1, result
        return float(result[0]["value"][1]) if result else None

    def wait(self, expr: str, wanted: float, timeout: float = 30) -> None:
        seen: list[float | None] = []

        def check() -> bool:
            seen[:] = [self.scalar(expr)]
            return seen[0] == wanted

        try:
            wait_until(check, timeout, f"{expr} == {wanted}")
        except AssertionError:
            raise AssertionError(f"{expr} is {seen}, not {wanted}; targets: "
                                 f"{self.targets()}") from None

    def targets(self) -> Any:
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/v1/targets",
                                    timeout=10) as response:
            return [(t["scrapePool"], t["health"], t["lastError"])
                    for t in json.load(response)["data"]["activeTargets"]]

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


needs_prometheus = pytest.mark.skipif(
    shutil.which("prometheus") is None or shutil.which("promtool") is None,
    reason="Debian's prometheus (with promtool) is not installed")


@pytest.fixture
def prometheus(tmp_path: Path) -> Iterator[Callable[[list[dict[str, Any]]], Prometheus]]:
    servers: list[Prometheus] = []

    def start(jobs: list[dict[str, Any]]) -> Prometheus:
        directory = tmp_path / f"prometheus-{len(servers)}"
        directory.mkdir()
        server = Prometheus(directory, jobs)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def job(name: str, port: int, **settings: Any) -> dict[str, Any]:
    return {"job_name": name, "static_configs": [{"targets": [f"127.0.0.1:{port}"]}], **settings}


@needs_prometheus
def test_prometheus_scrapes_a_run_and_its_message_counter_equals_the_summary(
        tmp_path: Path, velto_run: Callable[..., VeltoRun], prometheus: Any) -> None:
    sid = f"thermo-{uuid.uuid4().hex[:6]}"
    pty = SerialPty()
    try:
        run = velto_run({"sources": [serial_source(sid, pty.port)]}, "--metrics", "0")
        assert run.url().startswith("http://127.0.0.1:")
        run.wait_value(lambda v: v == 1, "velto_source_state", "the source reading",
                       source=sid, protocol="serial", state="reading")
        server = prometheus([job("velto", run.port)])
        pty.write_lines([json.dumps({"seq": n, "temp": 21.5}) for n in range(50)])
        series = f'velto_source_messages_total{{job="velto",source="{sid}",protocol="serial"}}'
        server.wait(series, 50)
        server.wait('up{job="velto"}', 1)
        assert (server.scalar('process_resident_memory_bytes{job="velto"}') or 0) > 0
        assert server.scalar(f'velto_source_running{{source="{sid}"}}') == 1
        code, err = run.stop()
    finally:
        pty.close()
    assert code == 0, err
    # The series went stale when the process ended: its last scraped value.
    assert summary_sent(err, sid) == server.scalar(f"last_over_time({series}[5m])") == 50
    assert "velto: metrics: " in err and "scrapes served" in err


@needs_prometheus
def test_off_loopback_a_scrape_needs_the_token(
        tmp_path: Path, velto_run: Callable[..., VeltoRun], prometheus: Any) -> None:
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    pty = SerialPty()
    try:
        run = velto_run({"sources": [serial_source("s", pty.port)]},
                        "--metrics", "0.0.0.0:0", "--metrics-token-file", str(token_file))
        port = run.port
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": TOKEN},
                        {"Authorization": f"Basic {TOKEN}"},
                        {"Authorization": f"Bearer {TOKEN}x"}):
            status, answer, body = get(port, headers=headers)
            assert status == 401, (headers, body)
            assert answer["www-authenticate"].startswith("Bearer")
            assert b"velto_" not in body
        wait_until(lambda: b"velto_source_messages_total" in get(
            port, headers={"Authorization": f"Bearer {TOKEN}"})[2], 20, "a scrape with the token")
        server = prometheus([
            job("with_token", port, authorization={"type": "Bearer",
                                                   "credentials_file": str(token_file)}),
            job("without_token", port)])
        server.wait('up{job="with_token"}', 1)
        server.wait('up{job="without_token"}', 0)
        assert server.scalar('velto_source_running{job="with_token",source="s"}') == 1
        assert server.query('velto_source_running{job="without_token"}') == []
        code, err = run.stop()
    finally:
        pty.close()
    assert code == 0, err
    assert TOKEN not in err
    assert re.search(r"\d+ refused without the token", err)


@needs_prometheus
def test_promtool_accepts_the_output_and_openmetrics_is_served_on_request(
        tmp_path: Path, velto_run: Callable[..., VeltoRun]) -> None:
    pty = SerialPty()
    try:
        run = velto_run({"sources": [serial_source('odd "id"\\ü', pty.port),
                                     serial_source("missing", str(tmp_path / "nothing"),
                                                   reconnect=True)]},
                        "--metrics", "127.0.0.1:0")
        run.wait_value(lambda v: v == 1, "velto_source_state", "the source reading",
                       source='odd "id"\\ü', protocol="serial", state="reading")
        pty.write_lines(['{"a": 1}', "not json at all"])
        status, headers, text = get(run.port)
        assert status == 200 and headers["content-type"].startswith("text/plain; version=0.0.4")
        checked = subprocess.run(["promtool", "check", "metrics"], input=text,
                                 capture_output=True, timeout=30)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        assert checked.stdout == checked.stderr == b""

        status, headers, om = get(run.port, headers={
            "Accept": "application/openmetrics-text; version=1.0.0; charset=utf-8"})
        assert status == 200 and headers["content-type"].startswith("application/openmetrics")
        assert om.endswith(b"# EOF\n") and om.count(b"# EOF") == 1
        families = {f.name: f for f in parse_openmetrics(om.decode())}
        assert families["velto_source_messages"].type == "counter"
        assert families["velto_source_state"].type == "gauge"
        assert "process_cpu_seconds" in families
        code, err = run.stop()
    finally:
        pty.close()
    assert code == 0, err


# --- counters that move with their causes ---------------------------------------------------

def json_line(n: int) -> str:
    return json.dumps({"seq": n})


class ParseError:
    metric, labels = "velto_source_parse_errors_total", {"source": "s", "protocol": "serial"}

    def __init__(self, tmp_path: Path) -> None:
        self.pty = SerialPty()
        self.config = {"sources": [serial_source("s", self.pty.port, parser="json")]}
        self.args: tuple[str, ...] = ()

    def ready(self, run: VeltoRun) -> None:
        run.wait_value(lambda v: v == 1, "velto_source_state", "reading", source="s",
                       protocol="serial", state="reading")

    def cause(self) -> None:
        self.pty.write_lines(["{not json", json_line(1)])

    def close(self) -> None:
        self.pty.close()


class RingOverflow(ParseError):
    metric, labels = "velto_ring_messages_dropped_total", {}

    def __init__(self, tmp_path: Path) -> None:
        super().__init__(tmp_path)
        # Drained every three seconds: a burst beyond the ring's 16383 messages overflows it.
        self.args = ("--interval-ms", "3000")
        self.writer: threading.Thread | None = None

    def cause(self) -> None:
        self.writer = self.pty.write_in_background(["{}"] * 40000)

    def close(self) -> None:
        if self.writer is not None:
            self.writer.join(30)
        self.pty.close()


class Replug(ParseError):
    metric, labels = "velto_source_reconnects_total", {"source": "s", "protocol": "serial"}

    def __init__(self, tmp_path: Path) -> None:
        self.link = tmp_path / "usb-sensor"
        self.pty = SerialPty()
        self.second: SerialPty | None = None
        self._point(self.pty)
        self.config = {"sources": [serial_source("s", str(self.link), reconnect=True,
                                                 reconnect_max_ms=200)]}
        self.args = ()

    def _point(self, pty: SerialPty) -> None:
        tmp = self.link.with_name("usb-sensor.new")
        os.symlink(pty.port, tmp)
        os.replace(tmp, self.link)

    def cause(self) -> None:
        self.pty.close()
        self.second = SerialPty()
        self._point(self.second)

    def close(self) -> None:
        self.pty.close()
        if self.second is not None:
            self.second.close()


class MqttOutage(ParseError):
    """The broker stops: the output's connection gauge falls to 0."""

    metric, labels = "velto_mqtt_connected", {"output": "mqtt"}

    def __init__(self, tmp_path: Path) -> None:
        from mqtt_broker import USER, Broker, have_mosquitto

        if not have_mosquitto():
            pytest.skip("mosquitto is not installed")
        super().__init__(tmp_path)
        directory = tmp_path / "broker"
        directory.mkdir()
        self.broker = Broker(directory)
        self.broker.start()
        self.args = ("--mqtt", f"mqtt://{USER}@127.0.0.1:{self.broker.port}",
                     "--mqtt-prefix", f"test/{uuid.uuid4().hex[:6]}")

    def ready(self, run: VeltoRun) -> None:
        super().ready(run)
        run.wait_value(lambda v: v == 1, self.metric, "connected", **self.labels)

    def cause(self) -> None:
        self.broker.stop()

    def close(self) -> None:
        self.broker.stop()
        super().close()


CAUSES = {"parse error": ParseError, "ring overflow": RingOverflow, "replug": Replug,
          "mqtt outage": MqttOutage}


@pytest.mark.parametrize("cause", CAUSES)
def test_counter_moves_when_its_cause_happens(
        tmp_path: Path, velto_run: Callable[..., VeltoRun], cause: str) -> None:
    scenario = CAUSES[cause](tmp_path)
    env = dict(os.environ)
    if cause == "mqtt outage":
        from mqtt_broker import PASSWORD

        env["VELTO_MQTT_PASSWORD"] = PASSWORD
    try:
        run = velto_run(scenario.config, "--metrics", "0", *scenario.args, env=env)
        scenario.ready(run)
        before = value(run.scrape(), scenario.metric, **scenario.labels)
        scenario.cause()
        if scenario.metric == "velto_mqtt_connected":
            run.wait_value(lambda v: v == 0, scenario.metric, "disconnected", **scenario.labels)
        else:
            run.wait_value(lambda v: v is not None and v > (before or 0), scenario.metric,
                           f"{scenario.metric} to move after a {cause}", **scenario.labels)
        # Present before the cause too: a counter that exists shows 0, it does not appear late.
        assert before is not None
        run.stop()
    finally:
        scenario.close()


# --- refusals ---------------------------------------------------------------------------------

def test_off_loopback_without_a_token_is_refused_in_one_line(tmp_path: Path) -> None:
    config = tmp_path / "c.json"
    config.write_text(json.dumps({"sources": [serial_source("s", "/dev/null")]}))
    for args, message in [
        (("--metrics", "0.0.0.0:0"), "--metrics 0.0.0.0:0 is not a loopback address: give a "
                                     "bearer token with --metrics-token-file"),
        (("--metrics-token-file", str(config)), "--metrics-token-file needs --metrics"),
        (("--metrics", "localhost:http"),
         "--metrics localhost:http: the port must be a number from 0 to 65535"),
        (("--metrics", "0", "--metrics-token-file", str(tmp_path / "absent")),
         f"--metrics-token-file {tmp_path / 'absent'}: No such file or directory"),
    ]:
        done = subprocess.run(velto_command("run", str(config), *args), cwd=tmp_path,
                              capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        assert done.returncode == 2, done.stderr
        assert done.stderr.decode() == f"velto: error: {message}\n"


def test_a_port_in_use_is_refused(tmp_path: Path) -> None:
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        with pytest.raises(MetricsError, match=f"cannot serve the metrics on 127.0.0.1:{port}: "
                                               "Address already in use"):
            MetricsOutput("127.0.0.1", port).start()


@pytest.mark.parametrize("content, why", [
    (b"", "the file is empty"),
    (b"\n", "the file is empty"),
    (b"one\ntwo\n", "one line of visible ASCII"),
    (b"with space", "one line of visible ASCII"),
    (b"caf\xc3\xa9", "one line of visible ASCII"),
    (b"\x00\x01", "one line of visible ASCII"),
    (b"x" * 5000, "longer than 4096 bytes"),
])
def test_token_file_refused(tmp_path: Path, content: bytes, why: str) -> None:
    path = tmp_path / "token"
    path.write_bytes(content)
    with pytest.raises(MetricsError, match=why):
        read_token(str(path))


@pytest.mark.parametrize("content, token", [
    (b"abc", "abc"), (b"abc\n", "abc"), (b"abc\r\n", "abc"), (TOKEN.encode() + b"\n", TOKEN)])
def test_token_file_accepted(tmp_path: Path, content: bytes, token: str) -> None:
    path = tmp_path / "token"
    path.write_bytes(content)
    assert read_token(str(path)) == token


@pytest.mark.parametrize("kind", ["directory", "fifo", "device"])
def test_token_file_that_is_no_file_is_refused_without_waiting(tmp_path: Path, kind: str) -> None:
    path = tmp_path / "token"
    if kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)  # opening it for reading would wait for a writer
    else:
        path = Path("/dev/zero")
    with pytest.raises(MetricsError, match="not a regular file|Is a directory"):
        read_token(str(path))


# --- the endpoint in this process -----------------------------------------------------------

def runtime_stats(drivers: list[dict[str, Any]], **ring: Any) -> dict[str, Any]:
    return {"runtime": {"buffer_size": 2, "total_pushed": 10, "total_dropped": 0,
                        "ipc_written": 8, "drivers": drivers, **ring}}


def driver(sid: str, **counters: Any) -> dict[str, Any]:
    return {"source_id": sid, "protocol": "serial", "running": True, "state": "reading",
            "messages_sent": 5, "errors": 0, "reconnects": 0, "last_error": "", **counters}


def run_stats(stats: dict[str, Any], drain: dict[str, Any] | None = None,
              names: tuple[str, ...] = ()) -> RunStats:
    """The statistics as the run loop hands them to its outputs."""
    return RunStats(runtime=stats["runtime"], runtime_json=json.dumps(stats["runtime"]),
                    drain=drain or {"drained": 0, "sources": {}, "outputs": []},
                    output_names=names)


def render(stats: dict[str, Any]) -> str:
    return exposition(build_snapshot(stats))[0].decode()


@pytest.fixture
def endpoint() -> Iterator[MetricsOutput]:
    out = MetricsOutput("127.0.0.1", 0, max_connections=3, header_timeout_s=1.0)
    out.start()
    yield out
    out.close()


def test_nothing_of_the_run_before_its_first_statistics(endpoint: MetricsOutput) -> None:
    status, _, body = get(endpoint.port)
    assert status == 200
    names = {name for name, _ in parse(body.decode())}
    assert "process_cpu_seconds_total" in names
    assert not any(n.startswith("velto_") for n in names)


@pytest.mark.parametrize("key, metric", [
    ("bytes_read", "velto_source_bytes_read_total"),
    ("parse_errors", "velto_source_parse_errors_total"),
    ("raw_lines", "velto_source_raw_lines_total"),
    ("payloads_cut", "velto_source_payloads_cut_total"),
])
def test_a_source_counter_appears_when_the_statistics_carry_it(key: str, metric: str) -> None:
    without = parse(render(runtime_stats([driver("a")])))
    assert not any(name == metric for name, _ in without)
    with_key = parse(render(runtime_stats([driver("a", **{key: 7})])))
    assert value(with_key, metric, source="a", protocol="serial") == 7


@pytest.mark.parametrize("where, key, metric, labels", [
    ("runtime", "ipc_batches", "velto_region_batches_written_total", {}),
    ("runtime", "ipc_attached", "velto_region_attached", {}),
    ("output", "segments", "velto_recorder_segments_total", {"output": "recorder"}),
    ("output", "bytes_written", "velto_output_bytes_written_total", {"output": "recorder"}),
])
def test_a_runtime_or_output_metric_appears_when_the_statistics_carry_it(
        where: str, key: str, metric: str, labels: dict[str, str]) -> None:
    stats = runtime_stats([driver("a")])
    stats["outputs"] = {"recorder": {"records_written": 1}}
    assert not any(name == metric for name, _ in parse(render(stats)))
    if where == "runtime":
        stats["runtime"][key] = 3
    else:
        stats["outputs"]["recorder"][key] = 3
    assert value(parse(render(stats)), metric, **labels) == 3


def test_drain_loop_outputs_are_named_and_merged_with_python_counters() -> None:
    stats = runtime_stats([driver("a")])
    stats["drain"] = {"drained": 4, "sources": {"a": 4}, "outputs": [
        {"records_written": 4, "records_dropped": 1, "bytes_written": 90, "error": 0},
        {"records_written": 4, "records_dropped": 0, "bytes_written": 90, "error": 0,
         "published": 4, "acknowledged": 3, "queued": 1, "dropped": 0, "connected": 1},
        {"records_written": 2, "records_dropped": 2, "bytes_written": 0, "error": 0}]}
    stats["output_names"] = ["lines", "mqtt"]  # the third goes by its position
    stats["outputs"] = {"view": {"pages_served": 2, "frames_sent": 9, "frames_missed": 1}}
    got = parse(render(stats))
    assert value(got, "velto_output_lines_dropped_total", output="lines") == 1
    assert value(got, "velto_mqtt_messages_acknowledged_total", output="mqtt") == 3
    assert value(got, "velto_mqtt_queued_messages", output="mqtt") == 1
    assert value(got, "velto_output_lines_written_total", output="output2") == 2
    assert value(got, "velto_view_frames_missed_total", output="view") == 1
    assert value(got, "velto_mqtt_connected", output="lines") is None


def test_sources_sharing_an_id_are_added_up_not_repeated() -> None:
    text = render(runtime_stats([driver("a", messages_sent=5),
                                 driver("a", messages_sent=7, running=False, state="ended")]))
    got = parse(text)
    assert value(got, "velto_source_messages_total", source="a", protocol="serial") == 12
    assert value(got, "velto_source_running", source="a", protocol="serial") == 1
    for state, count in [("reading", 1), ("ended", 1), ("waiting", 0), ("opening", 0)]:
        assert value(got, "velto_source_state", source="a", protocol="serial",
                     state=state) == count
    assert text.count('velto_source_messages_total{') == 1


def test_values_that_are_not_counts_give_no_series() -> None:
    got = parse(render(runtime_stats([driver("a", errors=-1, bytes_read="12", parse_errors=1.5,
                                             reconnects=None, state="unplugged")])))
    for name in ("velto_source_errors_total", "velto_source_bytes_read_total",
                 "velto_source_parse_errors_total", "velto_source_reconnects_total"):
        assert not any(n == name for n, _ in got), name
    # A state the driver knows and this module does not still shows.
    assert value(got, "velto_source_state", source="a", protocol="serial",
                 state="unplugged") == 1


def test_a_snapshot_is_rendered_ahead_only_while_someone_scrapes(
        endpoint: MetricsOutput) -> None:
    for n in range(3):
        endpoint.on_stats(run_stats(runtime_stats([driver("a", messages_sent=n)])))
        time.sleep(0.05)
    assert endpoint.renderer.renders == 0
    assert value(parse(get(endpoint.port)[2].decode()), "velto_source_messages_total",
                 source="a", protocol="serial") == 2
    assert endpoint.renderer.renders == 1
    endpoint.on_stats(run_stats(runtime_stats([driver("a", messages_sent=3)])))
    # Rendered by the endpoint's own thread, before the next scrape asks.
    wait_until(lambda: endpoint.renderer.renders == 2, 10, "the render ahead")
    assert value(parse(get(endpoint.port)[2].decode()), "velto_source_messages_total",
                 source="a", protocol="serial") == 3
    assert endpoint.renderer.renders == 2


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/", 404), ("GET", "/metrics?x=1", 200), ("POST", "/metrics", 405),
    ("HEAD", "/metrics", 405), ("DELETE", "/metrics", 405)])
def test_only_get_of_metrics(endpoint: MetricsOutput, method: str, path: str,
                             status: int) -> None:
    assert get(endpoint.port, path, method=method)[0] == status


def read_all(sock: socket.socket) -> bytes:
    """What the server sends until it closes the connection (reset or not)."""
    answer = b""
    try:
        while chunk := sock.recv(65536):
            answer += chunk
    except ConnectionResetError:
        pass
    return answer


def test_connection_cap_header_deadline_and_refusals(endpoint: MetricsOutput) -> None:
    stats = endpoint.limiter.stats
    # Three connections (the cap here) that send nothing, or a header a byte at a time.
    idle = [socket.create_connection(("127.0.0.1", endpoint.port), timeout=10)
            for _ in range(3)]
    try:
        wait_until(lambda: stats.open == 3, 5, "three connections counted")
        started = time.monotonic()
        # A scraper that asks at once takes the place of the oldest that never asked.
        with socket.create_connection(("127.0.0.1", endpoint.port), timeout=10) as extra:
            extra.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert read_all(extra).startswith(b"HTTP/1.1 200 ")
        assert read_all(idle[0]) == b""
        assert stats.evicted_idle == 1
        idle[1].sendall(b"GET /metrics HTTP/1.1\r\n")
        for _ in range(3):  # trickled on, the deadline does not move
            time.sleep(0.3)
            try:
                idle[1].sendall(b"X-Slow: 1\r\n")
            except OSError:
                break
        for sock in idle[1:]:
            assert read_all(sock) == b""  # closed by the server at the deadline
        assert time.monotonic() - started < 5
        assert stats.header_timeouts == 2
    finally:
        for sock in idle:
            sock.close()
    wait_until(lambda: get(endpoint.port)[0] == 200, 5, "a scrape once the places are free")
    assert endpoint.limiter.stats.refused_full == 0
    assert "1 idle" in endpoint.served() and "2 without a request header" in endpoint.served()


def test_kept_alive_scrapers_fill_the_places_until_they_idle_past_the_deadline() -> None:
    endpoint = MetricsOutput("127.0.0.1", 0, max_connections=3, header_timeout_s=4.0)
    endpoint.start()
    stats = endpoint.limiter.stats
    # Three kept-alive scrapers fill every place: a fourth connection is closed at once; once
    # they are idle past the deadline, they are closed and the fourth is served.
    kept = [http.client.HTTPConnection("127.0.0.1", endpoint.port, timeout=10) for _ in range(3)]
    try:
        for conn in kept:
            conn.request("GET", "/metrics")
            assert conn.getresponse().read()
        with socket.create_connection(("127.0.0.1", endpoint.port), timeout=10) as extra:
            try:
                extra.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            except OSError:
                pass
            assert read_all(extra) == b""
        assert stats.refused_full == 1
        wait_until(lambda: stats.open == 0, 15, "idle kept-alive connections closed")
        assert get(endpoint.port)[0] == 200
        assert endpoint.scrapes == 4 and "1 while full" in endpoint.served()
    finally:
        for conn in kept:
            conn.close()
        endpoint.close()


@pytest.mark.parametrize("request_bytes", [
    b"\x00\x01\xff garbage\r\n\r\n",
    b"GET /metrics\r\n\r\n",
    b"GET /metrics HTTP/2.0\r\n\r\n",
    b"GET /metrics HTTP/1.1\r\nX-Long: " + b"a" * 20000 + b"\r\n\r\n",
    b"GET /metrics HTTP/1.1\r\n" + b"X: 1\r\n" * 100 + b"\r\n",
    b"\r\n",
])
def test_what_is_not_a_request_is_closed_without_an_answer(endpoint: MetricsOutput,
                                                           request_bytes: bytes) -> None:
    with socket.create_connection(("127.0.0.1", endpoint.port), timeout=10) as sock:
        try:
            sock.sendall(request_bytes)
        except OSError:
            pass  # closed while sending the rest
        assert read_all(sock) == b""
    assert get(endpoint.port)[0] == 200


def test_a_request_with_a_body_is_answered_and_the_connection_closed(
        endpoint: MetricsOutput) -> None:
    with socket.create_connection(("127.0.0.1", endpoint.port), timeout=10) as sock:
        # The body looks like a second request: it must not be answered as one.
        sock.sendall(b"GET /metrics HTTP/1.1\r\nContent-Length: 18\r\n\r\n"
                     b"GET / HTTP/1.1\r\n\r\n")
        answer = read_all(sock)
    assert answer.startswith(b"HTTP/1.1 200 ") and answer.count(b"HTTP/1.1 ") == 1
    assert b"\r\nConnection: close\r\n" in answer


def test_outputs_are_named_and_the_views_counters_shown() -> None:
    class View:
        name = "view"

        def counters(self) -> dict[str, int]:
            return {"pages_served": 2, "frames_sent": 9, "frames_missed": 1}

    out = MetricsOutput("127.0.0.1", 0, counted=[View(), object()])
    out.on_stats(run_stats(runtime_stats([driver("a")]), {
        "drained": 4, "sources": {"a": 4}, "outputs": [
            {"records_written": 4, "records_dropped": 1, "bytes_written": 90, "error": 0},
            {"records_written": 3, "records_dropped": 0, "bytes_written": 0, "error": 0}]},
        ("lines", "view")))
    assert out.snapshot is not None
    got = parse(exposition(out.snapshot)[0].decode())
    assert value(got, "velto_output_lines_dropped_total", output="lines") == 1
    assert value(got, "velto_output_lines_written_total", output="view") == 3
    assert value(got, "velto_view_frames_sent_total", output="view") == 9


def test_kept_alive_connection_serves_many_scrapes(endpoint: MetricsOutput) -> None:
    endpoint.on_stats(run_stats(runtime_stats([driver("a")])))
    conn = http.client.HTTPConnection("127.0.0.1", endpoint.port, timeout=10)
    try:
        for _ in range(5):
            conn.request("GET", "/metrics")
            response = conn.getresponse()
            assert response.status == 200 and b"velto_source_messages_total" in response.read()
    finally:
        conn.close()
    assert endpoint.scrapes == 5


# --- the README's examples ------------------------------------------------------------------

def readme_yaml_blocks() -> list[str]:
    text = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    section = text.split("\n## Operations\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```yaml\n(.*?)```", section, re.S)


@needs_prometheus
def test_readme_scrape_configuration_and_alert_rules_pass_promtool(tmp_path: Path) -> None:
    scrape, rules = readme_yaml_blocks()
    token = tmp_path / "velto.token"
    token.write_text(TOKEN + "\n")
    (tmp_path / "prometheus.yml").write_text(
        scrape.replace("/etc/prometheus/velto.token", str(token)))
    (tmp_path / "rules.yml").write_text(rules)
    for command in (["promtool", "check", "config", "prometheus.yml"],
                    ["promtool", "check", "rules", "rules.yml"]):
        done = subprocess.run(command, cwd=tmp_path, capture_output=True, timeout=60)
        assert done.returncode == 0, done.stdout + done.stderr
    # And the rules fire on the series the endpoint gives: a source waiting for a minute, and
    # a ring that dropped messages.
    (tmp_path / "rules_test.yml").write_text(json.dumps({
        "rule_files": ["rules.yml"],
        "evaluation_interval": "15s",
        "tests": [{
            "interval": "15s",
            "input_series": [
                {"series": 'velto_source_state{instance="gw",source="a",protocol="serial",'
                           'state="reading"}', "values": "1 1 0 0 0 0 0 0 0 0"},
                {"series": 'velto_source_state{instance="gw",source="b",protocol="serial",'
                           'state="reading"}', "values": "1 1 1 1 1 1 1 1 1 1"},
                {"series": 'velto_ring_messages_dropped_total{instance="gw"}',
                 "values": "0 0 0 0 0 7 7 7 7 7"}],
            "alert_rule_test": [
                {"eval_time": "30s", "alertname": "VeltoSourceNotReading", "exp_alerts": []},
                {"eval_time": "2m", "alertname": "VeltoSourceNotReading", "exp_alerts": [
                    {"exp_labels": {"severity": "warning", "instance": "gw", "source": "a",
                                    "protocol": "serial", "state": "reading"},
                     "exp_annotations": {"summary": "a on gw has not been reading for a "
                                                    "minute"}}]},
                {"eval_time": "1m", "alertname": "VeltoRingDrops", "exp_alerts": []},
                {"eval_time": "2m", "alertname": "VeltoRingDrops", "exp_alerts": [
                    {"exp_labels": {"severity": "warning", "instance": "gw"},
                     "exp_annotations": {"summary": "gw dropped 7 messages in its ring in 5 "
                                                    "minutes"}}]}]}]}))
    done = subprocess.run(["promtool", "test", "rules", "rules_test.yml"], cwd=tmp_path,
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
