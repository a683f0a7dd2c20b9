"""Settings of the MQTT output: the broker URL, topics, credentials, TLS and the queue, read from
the configuration's optional "mqtt" section and the command line (which wins), checked, and handed
to the core's DrainLoop, which publishes in C++ through Mosquitto's client library.

The password is read from the environment (VELTO_MQTT_PASSWORD) or from the file named by
"password_file", never from the command line, and is never part of a message or `effective()`.
"""

from __future__ import annotations

import os
import socket
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import unquote, urlsplit

import _velto_core
from velto.config import topic_level_problems

PASSWORD_ENV = "VELTO_MQTT_PASSWORD"
# MQTT carries a password in at most 65535 bytes.
PASSWORD_FILE_LIMIT = 65535
DEFAULT_PORTS = {"mqtt": 1883, "mqtts": 8883}
# What waits for the broker, in payload bytes, at most: a bound on memory during an outage,
# whatever the size of a message (a batch holds many lines).
DEFAULT_MAX_QUEUED_BYTES = 64 << 20
MAX_QUEUED_BYTES_LIMIT = 1 << 40
SECTION_KEYS: dict[str, type | tuple[type, ...]] = {
    "url": str,
    "prefix": str,
    "qos": int,
    "batch": bool,
    "password_file": str,
    "ca_file": str,
    "cert_file": str,
    "key_file": str,
    "insecure": bool,
    "max_queued": int,
    "max_queued_bytes": int,
    "flush_s": (int, float),
    "client_id": str,
}

class MqttSettingsError(ValueError):
    """Settings that cannot be used; the message is one line for the user."""


@dataclass
class MqttSettings:
    host: str
    port: int
    tls: bool = False
    username: str = ""
    password: str = field(default="", repr=False)
    ca_file: str = ""
    cert_file: str = ""
    key_file: str = ""
    insecure: bool = False
    client_id: str = ""
    prefix: str = ""
    qos: int = 1
    batch: bool = False
    max_queued: int = 100_000
    max_queued_bytes: int = DEFAULT_MAX_QUEUED_BYTES
    flush_s: float = 5.0
    password_source: str = ""

    @property
    def url(self) -> str:
        scheme = "mqtts" if self.tls else "mqtt"
        user = f"{self.username}@" if self.username else ""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{scheme}://{user}{host}:{self.port}"

    def effective(self) -> dict[str, Any]:
        """The settings as they will be used, for showing: the password only as where it is from."""
        shown: dict[str, Any] = {
            "url": self.url,
            "prefix": self.prefix,
            "qos": self.qos,
            "batch": self.batch,
            "max_queued": self.max_queued,
            "max_queued_bytes": self.max_queued_bytes,
            "flush_s": self.flush_s,
            "insecure": self.insecure,
        }
        for key in ("ca_file", "cert_file", "key_file", "client_id"):
            if getattr(self, key):
                shown[key] = getattr(self, key)
        if self.password_source:
            shown["password"] = f"(from {self.password_source})"
        return shown

    def attach(self, loop: _velto_core.DrainLoop) -> None:
        """Connects and adds the output; ConnectionError names the cause in one line."""
        loop.add_mqtt(
            self.host,
            self.port,
            tls=self.tls,
            username=self.username,
            password=self.password,
            ca_file=self.ca_file,
            cert_file=self.cert_file,
            key_file=self.key_file,
            insecure=self.insecure,
            client_id=self.client_id,
            prefix=self.prefix,
            qos=self.qos,
            batch=self.batch,
            max_queued=self.max_queued,
            max_queued_bytes=self.max_queued_bytes,
        )


def parse_url(url: str) -> tuple[bool, str, int, str]:
    """(tls, host, port, user name) from mqtt://[user@]host[:port] or mqtts://..."""
    try:
        parts = urlsplit(url)
        port = parts.port
    except ValueError as exc:
        raise MqttSettingsError(f"MQTT URL {url!r}: {exc}") from None
    if parts.scheme not in DEFAULT_PORTS:
        raise MqttSettingsError(f"MQTT URL {url!r}: the scheme must be mqtt:// or mqtts://")
    if not parts.hostname:
        raise MqttSettingsError(f"MQTT URL {url!r}: no host")
    if parts.password is not None:
        raise MqttSettingsError(
            f"MQTT URL {_without_password(url)!r}: a password does not go in the URL; "
            f"set {PASSWORD_ENV} or \"password_file\""
        )
    if parts.path not in ("", "/") or parts.query or parts.fragment:
        raise MqttSettingsError(f"MQTT URL {url!r}: nothing may follow host and port")
    if port == 0:
        raise MqttSettingsError(f"MQTT URL {url!r}: port 0")
    return (
        parts.scheme == "mqtts",
        parts.hostname,
        port if port is not None else DEFAULT_PORTS[parts.scheme],
        unquote(parts.username or ""),
    )


def _without_password(url: str) -> str:
    head, sep, rest = url.partition("://")
    creds, at, host = rest.rpartition("@")
    if not at:
        return url
    return f"{head}{sep}{creds.split(':', 1)[0]}:***@{host}"


def check_source_ids(document: dict[str, Any]) -> None:
    for _, problem in topic_level_problems(document):
        raise MqttSettingsError(problem)


def read_section(document: dict[str, Any]) -> dict[str, Any]:
    """The configuration's "mqtt" section, checked key by key; {} when there is none."""
    section = document.get("mqtt")
    if section is None:
        return {}
    if not isinstance(section, dict):
        raise MqttSettingsError('"mqtt" must be an object')
    for key, value in section.items():
        expected = SECTION_KEYS.get(key)
        if expected is None:
            raise MqttSettingsError(f'"mqtt": unknown key "{key}"')
        if isinstance(value, bool) and expected is not bool:
            raise MqttSettingsError(f'"mqtt": "{key}" has the wrong type')
        if not isinstance(value, expected):
            raise MqttSettingsError(f'"mqtt": "{key}" has the wrong type')
    return dict(section)


def _read_password(section: dict[str, Any]) -> tuple[str, str]:
    path = section.get("password_file")
    if path:
        try:
            with open(path, encoding="utf-8") as f:
                # Bounded: /dev/zero or a FIFO that never ends must not fill memory.
                text = f.read(PASSWORD_FILE_LIMIT + 1)
            if len(text) > PASSWORD_FILE_LIMIT:
                raise MqttSettingsError(
                    f"MQTT password_file {path}: longer than {PASSWORD_FILE_LIMIT} characters")
        except OSError as exc:
            raise MqttSettingsError(f"MQTT password_file {path}: {exc.strerror}") from None
        except UnicodeDecodeError:
            raise MqttSettingsError(f"MQTT password_file {path}: not UTF-8 text") from None
        # A file written by an editor or `echo` ends in a newline that is not part of it.
        return text.removesuffix("\n").removesuffix("\r"), f"password_file {path}"
    value = os.environ.get(PASSWORD_ENV)
    if value:
        return value, PASSWORD_ENV
    return "", ""


def resolve(
    document: dict[str, Any],
    *,
    url: str | None = None,
    prefix: str | None = None,
    qos: int | None = None,
    batch: bool = False,
    insecure: bool = False,
    flush_s: float | None = None,
) -> MqttSettings | None:
    """The settings from the "mqtt" section and the flags (which win); None without a URL."""
    section = read_section(document)
    url = url or section.get("url")
    if not url:
        # A section without a URL (an effective configuration shows one) waits for --mqtt.
        return None
    tls, host, port, username = parse_url(url)
    qos = qos if qos is not None else section.get("qos", 1)
    if qos not in (0, 1):
        raise MqttSettingsError(f"MQTT QoS must be 0 or 1, got {qos}")
    max_queued = section.get("max_queued", 100_000)
    if not 1 <= max_queued <= 100_000_000:
        raise MqttSettingsError(f"MQTT max_queued must be 1 to 100000000, got {max_queued}")
    max_queued_bytes = section.get("max_queued_bytes", DEFAULT_MAX_QUEUED_BYTES)
    if not 1 <= max_queued_bytes <= MAX_QUEUED_BYTES_LIMIT:
        raise MqttSettingsError(
            f"MQTT max_queued_bytes must be 1 to {MAX_QUEUED_BYTES_LIMIT}, got {max_queued_bytes}")
    flush_s = flush_s if flush_s is not None else float(section.get("flush_s", 5.0))
    if not 0 <= flush_s <= 3600:
        raise MqttSettingsError(f"MQTT flush time must be 0 to 3600 s, got {flush_s}")
    prefix = prefix if prefix is not None else section.get("prefix") or f"velto/{socket.gethostname()}"
    if not prefix or "+" in prefix or "#" in prefix or prefix.endswith("/"):
        raise MqttSettingsError(f"MQTT prefix {prefix!r}: must be non-empty, without '+', '#' or a final '/'")
    for key in ("ca_file", "cert_file", "key_file"):
        path = section.get(key)
        if path and not os.access(path, os.R_OK):
            raise MqttSettingsError(f"MQTT {key} {path}: cannot be read")
    if bool(section.get("cert_file")) != bool(section.get("key_file")):
        raise MqttSettingsError('MQTT "cert_file" and "key_file" go together')
    if (section.get("ca_file") or section.get("cert_file")) and not tls:
        raise MqttSettingsError("MQTT TLS files need an mqtts:// URL")
    # Without a user name there is no login: a password in the environment is left unused.
    password, source = _read_password(section) if username else ("", "")
    check_source_ids(document)
    return MqttSettings(
        host=host,
        port=port,
        tls=tls,
        username=username,
        password=password,
        password_source=source,
        ca_file=section.get("ca_file", ""),
        cert_file=section.get("cert_file", ""),
        key_file=section.get("key_file", ""),
        insecure=insecure or bool(section.get("insecure", False)),
        client_id=section.get("client_id", ""),
        prefix=prefix,
        qos=qos,
        batch=batch or bool(section.get("batch", False)),
        max_queued=max_queued,
        max_queued_bytes=max_queued_bytes,
        flush_s=flush_s,
    )
