"""Test helpers: a real Mosquitto broker on a free loopback port, with a password file and a TLS
listener whose certificate comes from a throwaway authority, and a paho-mqtt subscriber."""

from __future__ import annotations

import getpass
import shutil
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import paho.mqtt.client as paho
import trustme

USER = "sensorbox"
PASSWORD = "s3cret-Pa55-word"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def wait_for_port(port: int, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"broker did not listen on {port} within {timeout} s")


@dataclass
class Broker:
    """mosquitto with persistence, so a restart keeps sessions and queued messages."""

    directory: Path
    port: int = field(default_factory=free_port)
    tls_port: int = field(default_factory=free_port)
    proc: subprocess.Popen[bytes] | None = None

    def __post_init__(self) -> None:
        ca = trustme.CA()
        # Issued for "localhost" only: 127.0.0.1 is then a host name mismatch.
        cert = ca.issue_cert("localhost")
        self.ca_file = self.directory / "ca.pem"
        ca.cert_pem.write_to_path(str(self.ca_file))
        cert.private_key_pem.write_to_path(str(self.directory / "server.key"))
        cert.cert_chain_pems[0].write_to_path(str(self.directory / "server.pem"))
        passwords = self.directory / "passwords"
        subprocess.run(["mosquitto_passwd", "-b", "-c", str(passwords), USER, PASSWORD],
                       check=True, capture_output=True, timeout=30)
        passwords.chmod(0o600)
        self.config = self.directory / "mosquitto.conf"
        self.config.write_text(
            # Started as root, the broker would switch to the "mosquitto" user, who cannot read
            # the test's files; as anyone else it stays who it is.
            f"user {getpass.getuser()}\n"
            f"per_listener_settings false\n"
            f"allow_anonymous false\n"
            f"password_file {passwords}\n"
            f"persistence true\n"
            f"persistence_location {self.directory}/\n"
            f"max_queued_messages 0\n"
            f"log_dest file {self.directory}/broker.log\n"
            f"listener {self.port} 127.0.0.1\n"
            f"listener {self.tls_port} 127.0.0.1\n"
            f"certfile {self.directory}/server.pem\n"
            f"keyfile {self.directory}/server.key\n"
        )

    def start(self) -> None:
        self.proc = subprocess.Popen(["mosquitto", "-c", str(self.config)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)
        wait_for_port(self.tls_port)

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            # SIGTERM: the broker saves its sessions and queued messages before it exits.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc = None


class Subscriber:
    """An independent MQTT client (paho-mqtt) collecting (topic, payload) in arrival order."""

    def __init__(self, broker: Broker, topic: str, *, persistent: bool = False) -> None:
        self.messages: list[tuple[str, bytes]] = []
        self._lock = threading.Lock()
        self._subscribed = threading.Event()
        self.client = paho.Client(paho.CallbackAPIVersion.VERSION2,
                                  client_id=f"sub-{broker.port}" if persistent else "",
                                  clean_session=not persistent)
        self.client.username_pw_set(USER, PASSWORD)
        self.client.reconnect_delay_set(1, 2)
        self.topic = topic
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *a: self._subscribed.set()
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()
        assert self._subscribed.wait(10), "subscriber did not subscribe within 10 s"

    def _on_connect(self, client: paho.Client, userdata: object, flags: object, rc: object,
                    props: object = None) -> None:
        client.subscribe(self.topic, qos=1)

    def _on_message(self, client: paho.Client, userdata: object, msg: paho.MQTTMessage) -> None:
        with self._lock:
            self.messages.append((msg.topic, bytes(msg.payload)))

    def snapshot(self) -> list[tuple[str, bytes]]:
        with self._lock:
            return list(self.messages)

    def wait_for(self, count: int, timeout: float) -> list[tuple[str, bytes]]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.snapshot()) < count:
            time.sleep(0.05)
        return self.snapshot()

    def close(self) -> None:
        self.client.loop_stop()
        self.client.disconnect()


def have_mosquitto() -> bool:
    return shutil.which("mosquitto") is not None and shutil.which("mosquitto_passwd") is not None
