"""Publishing to a real Mosquitto broker: `velto run --mqtt` against the broker, read back by an
independent client (paho-mqtt)."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time
import uuid
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from mqtt_broker import PASSWORD, USER, Broker, Subscriber, have_mosquitto
from pty_sensor import PtySensor, finish, read_json_lines, serial_config, velto_command

pytestmark = pytest.mark.skipif(not have_mosquitto(), reason="mosquitto is not installed")


@pytest.fixture
def broker(tmp_path: Path) -> Iterator[Broker]:
    directory = tmp_path / "broker"
    directory.mkdir()
    b = Broker(directory)
    b.start()
    try:
        yield b
    finally:
        b.stop()


def line_maker(seq: int) -> str:
    return json.dumps({"seq": seq, "temp": 21.25})


def start(tmp_path: Path, *args: str, password: str | None = PASSWORD) -> subprocess.Popen[bytes]:
    env = dict(os.environ)
    env.pop("VELTO_MQTT_PASSWORD", None)
    if password is not None:
        env["VELTO_MQTT_PASSWORD"] = password
    return subprocess.Popen(velto_command(*args), cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def two_sources(tmp_path: Path, a: PtySensor, b: PtySensor, **mqtt: Any) -> tuple[Path, list[str]]:
    ids = [f"thermo-{uuid.uuid4().hex[:6]}", f"accel-{uuid.uuid4().hex[:6]}"]
    config = serial_config(tmp_path / "cfg.json", region=f"velto_mqtt_{uuid.uuid4().hex[:8]}", sources=[
        {"id": ids[0], "protocol": "serial", "options": {"port": a.port}},
        {"id": ids[1], "protocol": "serial", "options": {"port": b.port}},
    ])
    if mqtt:
        document = json.loads(config.read_text())
        document["mqtt"] = mqtt
        config.write_text(json.dumps(document))
    return config, ids


def url(broker: Broker, host: str = "127.0.0.1", tls: bool = False) -> str:
    if tls:
        return f"mqtts://{USER}@{host}:{broker.tls_port}"
    return f"mqtt://{USER}@{host}:{broker.port}"


def wait_topics(sub: Subscriber, topics: list[str], count: int, timeout: float) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = sub.snapshot()
        if all(sum(1 for t, _ in got if t == topic) >= count for topic in topics):
            return
        time.sleep(0.05)
    raise AssertionError(f"fewer than {count} messages per topic within {timeout} s")


@pytest.mark.parametrize("qos", [0, 1])
def test_every_line_arrives_in_order_on_its_own_topic(tmp_path: Path, broker: Broker, qos: int) -> None:
    prefix = f"test/{uuid.uuid4().hex[:6]}"
    sub = Subscriber(broker, f"{prefix}/#")
    try:
        with PtySensor(line_maker, 0.005) as a, PtySensor(line_maker, 0.005) as b:
            config, ids = two_sources(tmp_path, a, b)
            proc = start(tmp_path, "run", str(config), "--mqtt", url(broker), "--mqtt-prefix",
                         prefix, "--mqtt-qos", str(qos), "-o", "-")
            topics = [f"{prefix}/{i}" for i in ids]
            wait_topics(sub, topics, 50, timeout=20)
            proc.send_signal(signal.SIGTERM)
            code, out, err = finish(proc)
        printed = out.encode().splitlines()
        assert code == 0, err
        got = sub.wait_for(len(printed), timeout=10)
    finally:
        sub.close()
    for source, topic in zip(ids, topics):
        expected = [line for line in printed if json.loads(line)["source_id"] == source]
        assert expected and [p for t, p in got if t == topic] == expected
    assert len(got) == len(printed)
    assert f"mqtt: published={len(printed)} acknowledged={len(printed)} queued=0 dropped=0" in err


def test_batch_mode_yields_the_same_records(tmp_path: Path, broker: Broker) -> None:
    prefix = f"test/{uuid.uuid4().hex[:6]}"
    sub = Subscriber(broker, f"{prefix}/#")
    try:
        with PtySensor(line_maker, 0.002) as a, PtySensor(line_maker, 0.002) as b:
            config, ids = two_sources(tmp_path, a, b)
            proc = start(tmp_path, "run", str(config), "--mqtt", url(broker), "--mqtt-prefix",
                         prefix, "--mqtt-batch", "-o", "-", "--interval-ms", "50")
            topics = [f"{prefix}/{i}" for i in ids]
            wait_topics(sub, topics, 5, timeout=20)
            proc.send_signal(signal.SIGTERM)
            code, out, err = finish(proc)
        assert code == 0, err
        printed = [json.loads(line) for line in out.splitlines()]
        published = int(err.split("mqtt: published=")[1].split()[0])
        got = sub.wait_for(published, timeout=10)
    finally:
        sub.close()
    assert len(got) == published
    for source, topic in zip(ids, topics):
        arrays = [json.loads(p) for t, p in got if t == topic]
        # Several records per message: the drain takes tens of milliseconds of lines at once.
        assert max(len(array) for array in arrays) > 1
        assert [r for array in arrays for r in array] == [r for r in printed if r["source_id"] == source]


def error_lines(err: str) -> list[str]:
    return [line for line in err.splitlines() if line.startswith("velto: error:")]


@pytest.mark.parametrize(
    ("how", "expected"),
    [
        ("wrong password", "login refused: Connection Refused: not authorised."),
        ("no password", "login refused: Connection Refused: not authorised."),
        ("unresolvable", "host name no-such-host.invalid does not resolve"),
        ("closed port", "Connection refused"),
        ("tls without the ca",
         "TLS handshake failed (OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed)"),
        ("tls host mismatch", "TLS handshake failed (Error: host name verification failed.)"),
        ("plain to tls port", "the connection closed before the login"),
        ("tls to plain port", "TLS handshake failed: the port may not speak TLS"),
    ],
)
def test_start_failure_ends_with_exit_2_and_one_line(tmp_path: Path, broker: Broker, how: str,
                                                      expected: str) -> None:
    password: str | None = PASSWORD
    extra: dict[str, Any] = {}
    target = url(broker)
    if how == "wrong password":
        password = "not-" + PASSWORD
    elif how == "no password":
        password = None
    elif how == "unresolvable":
        target = "mqtt://no-such-host.invalid:1883"
    elif how == "closed port":
        target = f"mqtt://127.0.0.1:{broker.port + 1 if broker.port + 1 != broker.tls_port else broker.port + 2}"
    elif how == "tls without the ca":
        target = url(broker, "localhost", tls=True)
    elif how == "tls host mismatch":
        target = url(broker, "127.0.0.1", tls=True)
        extra = {"ca_file": str(broker.ca_file)}
    elif how == "plain to tls port":
        target = f"mqtt://{USER}@127.0.0.1:{broker.tls_port}"
    elif how == "tls to plain port":
        target = f"mqtts://{USER}@localhost:{broker.port}"
        extra = {"ca_file": str(broker.ca_file)}
    with PtySensor(line_maker) as a, PtySensor(line_maker) as b:
        config, _ = two_sources(tmp_path, a, b, **extra)
        proc = start(tmp_path, "run", str(config), "--mqtt", target, password=password)
        code, out, err = finish(proc)
    assert code == 2, err
    [line] = error_lines(err)
    assert expected in line
    assert out == ""
    assert PASSWORD not in err and "Traceback" not in err
    assert "OpenSSL" not in line or how == "tls without the ca"


@pytest.mark.parametrize(
    ("host", "ca", "insecure"),
    [("localhost", True, False), ("127.0.0.1", False, True), ("localhost", False, True)],
)
def test_tls_publishes_when_verified_or_told_not_to(tmp_path: Path, broker: Broker, host: str,
                                                    ca: bool, insecure: bool) -> None:
    prefix = f"test/{uuid.uuid4().hex[:6]}"
    sub = Subscriber(broker, f"{prefix}/#")
    try:
        with PtySensor(line_maker) as a, PtySensor(line_maker) as b:
            config, ids = two_sources(tmp_path, a, b, **({"ca_file": str(broker.ca_file)} if ca else {}))
            args = ["run", str(config), "--mqtt", url(broker, host, tls=True), "--mqtt-prefix", prefix]
            proc = start(tmp_path, *args, *(["--mqtt-insecure"] if insecure else []))
            wait_topics(sub, [f"{prefix}/{i}" for i in ids], 3, timeout=20)
            proc.send_signal(signal.SIGINT)
            code, out, err = finish(proc)
    finally:
        sub.close()
    assert code == 0, err
    assert out == ""  # with a broker, data goes to standard output only with -o
    assert ("not verified" in err) == insecure


def test_outage_loses_nothing_at_qos1_with_a_persistent_subscriber(tmp_path: Path, broker: Broker) -> None:
    prefix = f"test/{uuid.uuid4().hex[:6]}"
    sub = Subscriber(broker, f"{prefix}/#", persistent=True)
    try:
        with PtySensor(line_maker, 0.005) as a, PtySensor(line_maker, 0.005) as b:
            config, ids = two_sources(tmp_path, a, b)
            proc = start(tmp_path, "run", str(config), "--mqtt", url(broker), "--mqtt-prefix",
                         prefix, "-o", "-", "--mqtt-flush-s", "15")
            topics = [f"{prefix}/{i}" for i in ids]
            wait_topics(sub, topics, 20, timeout=20)
            broker.stop()
            time.sleep(2)
            broker.start()
            before = len(sub.snapshot())
            deadline = time.monotonic() + 20
            while len(sub.snapshot()) < before + 40 and time.monotonic() < deadline:
                time.sleep(0.05)
            proc.send_signal(signal.SIGTERM)
            code, out, err = finish(proc, timeout=40)
        assert code == 0, err
        printed = out.encode().splitlines()
        wanted = set(printed)
        deadline = time.monotonic() + 20
        while not wanted <= {p for _, p in sub.snapshot()} and time.monotonic() < deadline:
            time.sleep(0.1)
        got = sub.snapshot()
    finally:
        sub.close()
    missing = wanted - {p for _, p in got}
    assert not missing, f"{len(missing)} of {len(wanted)} lines never arrived"
    assert err.count("connection lost") == 1 and err.count("connected again") == 1
    assert "dropped=0" in err


def test_overflow_during_outage_drops_the_oldest_and_counts_them(tmp_path: Path, broker: Broker) -> None:
    prefix = f"test/{uuid.uuid4().hex[:6]}"
    sub = Subscriber(broker, f"{prefix}/#", persistent=True)
    max_queued = 2000  # above the window of 1000 unacknowledged messages the output keeps
    try:
        with PtySensor(line_maker, 0.001) as a:
            source = f"fast-{uuid.uuid4().hex[:6]}"
            config = serial_config(tmp_path / "cfg.json", region=f"velto_mqtt_{uuid.uuid4().hex[:8]}",
                                   sources=[{"id": source, "protocol": "serial", "options": {"port": a.port}}])
            document = json.loads(config.read_text())
            document["mqtt"] = {"max_queued": max_queued}
            config.write_text(json.dumps(document))
            proc = start(tmp_path, "run", str(config), "--mqtt", url(broker), "--mqtt-prefix",
                         prefix, "-o", "-", "--mqtt-flush-s", "15")
            wait_topics(sub, [f"{prefix}/{source}"], 20, timeout=20)
            broker.stop()
            # At about 1000 lines a second the queue overflows after about a second.
            time.sleep(4)
            broker.start()
            before = len(sub.snapshot())
            deadline = time.monotonic() + 20
            while len(sub.snapshot()) < before + max_queued and time.monotonic() < deadline:
                time.sleep(0.05)
            proc.send_signal(signal.SIGTERM)
            code, out, err = finish(proc, timeout=40)
        assert code == 0, err
        printed = out.encode().splitlines()
        dropped = int(err.split("mqtt: published=")[1].split("dropped=")[1].split()[0])
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if len({p for _, p in sub.snapshot()}) >= len(printed) - dropped:
                break
            time.sleep(0.1)
        got = {p for _, p in sub.snapshot()}
    finally:
        sub.close()
    assert dropped > 0
    missing = [i for i, line in enumerate(printed) if line not in got]
    # As many lines are missing as were counted dropped; the lines before the outage and the
    # newest ones arrived. Drops take the oldest lines still waiting, not the up to 1000 older
    # ones the connection holds unacknowledged: one run of lines during the outage, and more
    # whenever the backlog overflows again while the resent window is being acknowledged.
    assert len(missing) == dropped
    assert missing[0] > 0 and printed[-1] in got


def test_password_appears_nowhere(tmp_path: Path, broker: Broker) -> None:
    password_file = tmp_path / "password"
    password_file.write_text(PASSWORD + "\n")
    prefix = f"test/{uuid.uuid4().hex[:6]}"
    sub = Subscriber(broker, f"{prefix}/#")
    try:
        with PtySensor(line_maker) as a, PtySensor(line_maker) as b:
            config, ids = two_sources(tmp_path, a, b, password_file=str(password_file))
            proc = start(tmp_path, "run", str(config), "--mqtt", url(broker), "--mqtt-prefix",
                         prefix, "-o", "-", password=None)
            wait_topics(sub, [f"{prefix}/{i}" for i in ids], 3, timeout=20)
            broker.stop()
            time.sleep(1.5)
            broker.start()
            time.sleep(2)
            proc.send_signal(signal.SIGTERM)
            code, out, err = finish(proc, timeout=30)
    finally:
        sub.close()
    assert code == 0, err
    assert "connection lost" in err
    assert PASSWORD not in out + err


@pytest.mark.parametrize("bad", ["a/b", "a+b", "a#"])
def test_source_id_that_is_no_topic_level_is_refused(tmp_path: Path, broker: Broker, bad: str) -> None:
    config = serial_config(tmp_path / "cfg.json", region=f"velto_mqtt_{uuid.uuid4().hex[:8]}",
                           sources=[{"id": bad, "protocol": "serial", "options": {"port": "/dev/null"}}])
    code, out, err = finish(start(tmp_path, "run", str(config), "--mqtt", url(broker)))
    assert code == 2
    [line] = error_lines(err)
    assert repr(bad) in line and "MQTT topic level" in line


def rss_mib() -> float:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


@pytest.mark.parametrize(
    ("batch", "max_queued_bytes"),
    [(False, 256 * 1024), (True, 256 * 1024), (True, 1 << 20)],
)
def test_outage_keeps_the_queue_within_its_bytes(broker: Broker, batch: bool,
                                                 max_queued_bytes: int) -> None:
    # A runtime fed fast through a pseudo-terminal, drained into the MQTT output in this process,
    # while the broker is away: the messages waiting never hold more than max_queued_bytes of
    # payload (a count limit far above), and what is dropped is counted in lines and messages.
    from _velto_core import DrainLoop, MqttSettings, VeltoRuntime
    from runtime_support import SerialPty, serial_config

    lines = 40_000
    pty = SerialPty()
    runtime = VeltoRuntime(serial_config(("burst", pty),
                                         region=f"velto_mqtt_{uuid.uuid4().hex[:8]}"))
    loop = DrainLoop(runtime)
    loop.add_mqtt(MqttSettings(host="127.0.0.1", port=broker.port, username=USER,
                               password=PASSWORD, prefix=f"test/{uuid.uuid4().hex[:6]}",
                               batch=batch, max_queued=10_000_000,
                               max_queued_bytes=max_queued_bytes))
    runtime.start()
    try:
        broker.stop()
        rss_before = rss_mib()
        pad = "x" * 120
        writer = pty.write_in_background(
            json.dumps({"seq": i, "pad": pad}) for i in range(lines))
        peak = 0
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            loop.pump()
            counters = loop.stats()["outputs"][0]
            peak = max(peak, counters["queued_bytes"])
            assert counters["queued_bytes"] <= max_queued_bytes
            sent = json.loads(runtime.get_stats())["drivers"][0]["messages_sent"]
            if not writer.is_alive() and sent == lines:
                break
            time.sleep(0.005)
        writer.join(10)
        for _ in range(20):
            loop.pump()
            time.sleep(0.005)
        drained = loop.stats()["sources"]["burst"]
        rss_growth = rss_mib() - rss_before
        counters = loop.stats()["outputs"][0]
        assert counters["dropped"] > 0
        # Lines and messages are counted apart: a dropped batch holds many lines.
        assert (counters["records_dropped"] > counters["dropped"]) is batch
        assert peak > max_queued_bytes // 2, "the queue filled up to its bound"
        broker.start()
        loop.finish(20.0)
        counters = loop.stats()["outputs"][0]
        # Every line drained was either acknowledged by the broker or counted dropped.
        assert drained > lines // 2
        assert counters["records_written"] + counters["records_dropped"] == drained
        assert counters["records_written"] > 0
        # The queue's bound and the ring's own 16384 records, with room for the allocator.
        assert rss_growth < 48, f"RSS grew by {rss_growth:.1f} MiB"
        print(f"batch={batch} max_queued_bytes={max_queued_bytes}: peak {peak} bytes queued, "
              f"RSS +{rss_growth:.1f} MiB, {counters['records_dropped']} lines in "
              f"{counters['dropped']} messages dropped")
    finally:
        runtime.stop()
        pty.close()
