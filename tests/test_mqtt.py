"""The MQTT output's settings: URL, "mqtt" section, flags over the section, the password's
sources, the rules for topic levels, and the settings class the core binds."""

from __future__ import annotations

import json
import os
import signal
import socket
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

import _velto_core
from pty_sensor import start_velto
from velto.outputs.mqtt import MqttSettingsError, parse_url, resolve, topic_level_problem

SECRET = "hunter2-secret"


@pytest.mark.parametrize(
    ("url", "expected"),
    [
        ("mqtt://broker", (False, "broker", 1883, "")),
        ("mqtts://broker", (True, "broker", 8883, "")),
        ("mqtt://box7@10.0.0.5:1884", (False, "10.0.0.5", 1884, "box7")),
        ("mqtts://a%40b@[::1]:8884/", (True, "::1", 8884, "a@b")),
    ],
)
def test_url_accepted(url: str, expected: tuple[bool, str, int, str]) -> None:
    assert parse_url(url) == expected


@pytest.mark.parametrize(
    ("url", "why"),
    [
        ("http://broker", "scheme must be mqtt:// or mqtts://"),
        ("mqtt://", "no host"),
        ("mqtt://broker:99999", "Port out of range"),
        ("mqtt://broker:0", "port 0"),
        ("mqtt://broker/topic", "nothing may follow"),
        (f"mqtt://user:{SECRET}@broker", "a password does not go in the URL"),
    ],
)
def test_url_refused(url: str, why: str) -> None:
    with pytest.raises(MqttSettingsError, match=why) as info:
        parse_url(url)
    assert SECRET not in str(info.value)


def test_flags_win_over_the_section_and_defaults_fill_the_rest() -> None:
    document = {"sources": [], "mqtt": {"url": "mqtt://a", "qos": 0, "prefix": "p", "max_queued": 7}}
    output = resolve(document, url="mqtts://b:9", qos=1)
    assert output is not None
    settings = output.settings
    assert (settings.host, settings.port, settings.tls, settings.qos) == ("b", 9, True, 1)
    assert (settings.prefix, settings.max_queued, output.grace_s) == ("p", 7, 5.0)
    default = resolve({"sources": []}, url="mqtt://a")
    assert default is not None and default.settings.prefix == f"velto/{socket.gethostname()}"
    assert resolve({"sources": []}) is None
    assert resolve({"sources": [], "mqtt": {"qos": 0}}) is None


@pytest.mark.parametrize(
    ("section", "why"),
    [
        ([], '"mqtt" must be an object'),
        ({"url": "mqtt://a", "qos": 2}, "QoS must be 0 or 1"),
        ({"url": "mqtt://a", "qos": True}, '"qos" has the wrong type'),
        ({"url": "mqtt://a", "password": "x"}, 'unknown key "password"'),
        ({"url": "mqtt://a", "max_queued": 0}, "max_queued must be"),
        ({"url": "mqtt://a", "prefix": "a/#"}, "prefix"),
        ({"url": "mqtt://a", "ca_file": "/nonexistent/ca.pem"}, "cannot be read"),
        ({"url": "mqtt://a", "cert_file": "/etc/hostname"}, '"cert_file" and "key_file" go together'),
        ({"url": "mqtt://a", "ca_file": "/etc/hostname"}, "need an mqtts:// URL"),
        ({"url": "mqtt://u@a", "password_file": "/nonexistent"}, "password_file /nonexistent"),
        ({"url": "mqtt://u@a", "password_file": "/dev/zero"}, "longer than 65535 characters"),
        ({"url": "mqtt://u@a", "password_file": "/"}, "password_file /: Is a directory"),
    ],
)
def test_section_refused(section: object, why: str) -> None:
    with pytest.raises(MqttSettingsError, match=why):
        resolve({"sources": [], "mqtt": section})


@pytest.mark.parametrize(("source_id", "bad"), [("a/b", "'/'"), ("t+", "'+'"), ("#", "'#'"), ("ok-id", None)])
def test_topic_level(source_id: str, bad: str | None) -> None:
    problem = topic_level_problem(source_id)
    assert (problem is None) == (bad is None)
    if bad is not None:
        assert bad in str(problem)
        with pytest.raises(MqttSettingsError):
            resolve({"sources": [{"id": source_id}]}, url="mqtt://a")


@pytest.mark.parametrize("where", ["env", "file"])
def test_password_is_used_but_never_shown(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, where: str) -> None:
    section: dict[str, object] = {"url": "mqtt://user@a"}
    if where == "env":
        monkeypatch.setenv("VELTO_MQTT_PASSWORD", SECRET)
    else:
        monkeypatch.delenv("VELTO_MQTT_PASSWORD", raising=False)
        (tmp_path / "pw").write_text(SECRET + "\n")
        section["password_file"] = str(tmp_path / "pw")
    output = resolve({"sources": [], "mqtt": section})
    assert output is not None and output.settings.password == SECRET
    shown = repr(output) + repr(output.settings) + repr(output.effective())
    assert SECRET not in shown
    assert output.effective()["password"].startswith("(from ")


def test_effective_configuration_shows_the_section_without_the_password(tmp_path: Path) -> None:
    from velto.config import effective

    (tmp_path / "pw").write_text(SECRET)
    document = {"sources": [{"protocol": "serial", "options": {"port": "p"}}],
                "mqtt": {"url": "mqtt://u@a", "password_file": str(tmp_path / "pw")}}
    shown = json.dumps(effective(document))
    assert '"url": "mqtt://u@a"' in shown and SECRET not in shown


def test_settings_class_takes_the_core_defaults_and_keywords() -> None:
    defaults = _velto_core.MqttSettings()
    assert (defaults.host, defaults.port, defaults.tls, defaults.prefix, defaults.qos,
            defaults.batch, defaults.max_queued, defaults.keepalive_s,
            defaults.connect_timeout_s) == ("", 1883, False, "velto", 1, False, 100000, 30, 10.0)
    settings = _velto_core.MqttSettings(host="broker", port=8883, tls=True, max_queued=5)
    assert (settings.host, settings.port, settings.tls, settings.max_queued) == (
        "broker", 8883, True, 5)
    settings.qos = 0
    settings.username = "box7"
    assert (settings.qos, settings.username) == (0, "box7")


@pytest.mark.parametrize(
    ("seconds", "kept"), [(2.5, 2.5), (0, 0.0), (-1, 0.0), (float("nan"), 0.0), (1e9, 3600.0)])
def test_settings_connect_timeout_is_bounded(seconds: float, kept: float) -> None:
    assert _velto_core.MqttSettings(connect_timeout_s=seconds).connect_timeout_s == kept
    settings = _velto_core.MqttSettings()
    settings.connect_timeout_s = seconds
    assert settings.connect_timeout_s == kept


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda: _velto_core.MqttSettings("broker"), TypeError),  # keywords only
        (lambda: _velto_core.MqttSettings(hostname="broker"), TypeError),
        (lambda: _velto_core.MqttSettings(port="1883"), TypeError),
        (lambda: _velto_core.MqttSettings(max_queued=-1), TypeError),
        (lambda: _velto_core.MqttSettings(port=2**31), TypeError),
    ],
)
def test_settings_class_refuses_what_does_not_convert(call: Callable[[], object],
                                                     error: type[Exception]) -> None:
    with pytest.raises(error):
        call()


@pytest.fixture
def mute_broker() -> Iterator[tuple[int, threading.Event]]:
    """A TCP server on a free loopback port that accepts connections and never says a word: the
    port and an event set at the first connection."""
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(0.1)
    accepted = threading.Event()
    done = threading.Event()
    held: list[socket.socket] = []

    def serve() -> None:
        while not done.is_set():
            try:
                conn, _ = server.accept()
            except TimeoutError:
                continue
            held.append(conn)
            accepted.set()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield server.getsockname()[1], accepted
    finally:
        done.set()
        thread.join(timeout=5)
        for conn in held:
            conn.close()
        server.close()


@pytest.mark.parametrize(("sig", "code"), [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_signal_ends_the_wait_for_a_broker_that_never_answers(
        tmp_path: Path, mute_broker: tuple[int, threading.Event], sig: signal.Signals,
        code: int) -> None:
    port, accepted = mute_broker
    (tmp_path / "cfg.json").write_text(json.dumps({"shared_memory": False, "sources": [
        {"id": "t", "protocol": "serial", "options": {"port": "/dev/null"}}]}))
    proc = start_velto(tmp_path, "run", "cfg.json", "--mqtt", f"mqtt://127.0.0.1:{port}",
                       "-o", os.devnull)
    try:
        assert accepted.wait(timeout=30), "velto never connected"
        time.sleep(0.3)  # well inside the login wait, which lasts 10 s
        sent = time.monotonic()
        proc.send_signal(sig)
        proc.wait(timeout=20)
        took = time.monotonic() - sent
    finally:
        proc.kill()
        _, err = proc.communicate(timeout=10)
    assert proc.returncode == code, err
    assert err.decode().splitlines() == ["velto: interrupted"]
    # Far below the 10 s the wait would otherwise have lasted.
    assert took < 3, took
