"""The MQTT output: every message published to a broker by the core's DrainLoop, in C++ through
Mosquitto's client library, on the topic PREFIX/SOURCE_ID.

Its settings (the broker URL, topics, credentials, TLS and the queue) are read from the
configuration's optional "mqtt" section and the command line (which wins), checked, and handed
to the core as one `_velto_core.MqttSettings`. A source id becomes a topic level, so the rules
for topic levels are here too; `velto check` applies them to a configuration with an "mqtt"
section.

The password is read from the environment (VELTO_MQTT_PASSWORD) or from the file named by
"password_file", never from the command line, and is never part of a message or `effective()`.
"""

from __future__ import annotations

import argparse
import os
import socket
from collections.abc import Iterator
from typing import IO, Any
from urllib.parse import unquote, urlsplit

import _velto_core
from velto.config import ConfigError
from velto.outputs import OutputContext, RunStats

PASSWORD_ENV = "VELTO_MQTT_PASSWORD"
# MQTT carries a password in at most 65535 bytes.
PASSWORD_FILE_LIMIT = 65535
DEFAULT_PORTS = {"mqtt": 1883, "mqtts": 8883}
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
# At the end, how long the broker is waited for to take what is queued, unless told otherwise.
DEFAULT_FLUSH_S = 5.0
# Characters that make an MQTT topic level a wildcard or a second level.
TOPIC_SPECIALS = ("+", "#", "/")


class MqttSettingsError(ValueError):
    """Settings that cannot be used; the message is one line for the user."""


def topic_level_problem(source_id: str) -> str | None:
    """Why a source id cannot be an MQTT topic level, or None."""
    held = [c for c in TOPIC_SPECIALS if c in source_id]
    if held:
        return (f"source id {source_id!r} holds {' and '.join(repr(c) for c in held)}, "
                "which an MQTT topic level cannot")
    return None


def topic_level_problems(document: Any) -> Iterator[tuple[int, str]]:
    """(index, why) for each entry of "sources" whose id cannot be an MQTT topic level."""
    sources = document.get("sources") if isinstance(document, dict) else None
    if not isinstance(sources, list):
        return
    for index, entry in enumerate(sources):
        if isinstance(entry, dict) and isinstance(entry.get("id"), str):
            problem = topic_level_problem(entry["id"])
            if problem:
                yield index, problem


class MqttOutput:
    """Publishes every message to a broker through the core's MQTT output (C++, Mosquitto's
    client library): `settings` say how to reach it and what to publish."""

    name = "mqtt"

    def __init__(self, settings: _velto_core.MqttSettings, *, flush_s: float = DEFAULT_FLUSH_S,
                 password_source: str = "") -> None:
        self.settings = settings
        # At the end, how long the broker is waited for to take what is queued.
        self.grace_s = flush_s
        # Where the password came from, for showing; the password itself is never shown.
        self.password_source = password_source
        self._index: int | None = None
        self._counters: dict[str, Any] = {}

    def __repr__(self) -> str:
        return f"MqttOutput({self.url!r})"

    @property
    def url(self) -> str:
        s = self.settings
        scheme = "mqtts" if s.tls else "mqtt"
        user = f"{s.username}@" if s.username else ""
        host = f"[{s.host}]" if ":" in s.host else s.host
        return f"{scheme}://{user}{host}:{s.port}"

    def effective(self) -> dict[str, Any]:
        """The settings as they will be used, for showing: the password only as where it is from."""
        s = self.settings
        shown: dict[str, Any] = {
            "url": self.url,
            "prefix": s.prefix,
            "qos": s.qos,
            "batch": s.batch,
            "max_queued": s.max_queued,
            "max_queued_bytes": s.max_queued_bytes,
            "flush_s": self.grace_s,
            "insecure": s.insecure,
        }
        for key, value in (("ca_file", s.ca_file), ("cert_file", s.cert_file),
                           ("key_file", s.key_file), ("client_id", s.client_id)):
            if value:
                shown[key] = value
        if self.password_source:
            shown["password"] = f"(from {self.password_source})"
        return shown

    def attach(self, context: OutputContext) -> None:
        """Connects and adds the output; a broker that cannot be reached or refuses the login is a
        ConfigError naming the cause in one line."""
        try:
            self._index = context.loop.add_mqtt(self.settings)
        except ConnectionError as exc:
            raise ConfigError(str(exc)) from None

    def on_stats(self, stats: RunStats) -> None:
        if self._index is not None:
            self._counters = stats.drain["outputs"][self._index]

    def status(self) -> str:
        c = self._counters
        return (
            f"mqtt {'up' if c.get('connected') else 'DOWN'} published {c.get('published', 0)} "
            f"acked {c.get('acknowledged', 0)} queued {c.get('queued', 0)} "
            f"dropped {c.get('dropped', 0)}"
        )

    def messages_written(self) -> int | None:
        return None

    def finish(self, grace_s: float) -> None:
        pass  # the drain loop's finish gave the broker its time

    def summary(self) -> list[str]:
        if self._index is None:
            return []
        c = self._counters
        return [
            "  mqtt: published={} acknowledged={} queued={} dropped={} "
            "(messages; lines_acknowledged={} lines_dropped={})".format(
                c["published"], c["acknowledged"], c["queued"], c["dropped"],
                c["records_written"], c["records_dropped"],
            )
        ]

    def close(self) -> None:
        pass  # the connection is the drain loop's, and ends with it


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
    try:
        # %-escapes that do not decode as UTF-8 would otherwise become U+FFFD silently.
        username = unquote(parts.username or "", errors="strict")
    except UnicodeDecodeError:
        raise MqttSettingsError(f"MQTT URL {url!r}: the user name is not UTF-8 text") from None
    return (
        parts.scheme == "mqtts",
        parts.hostname,
        port if port is not None else DEFAULT_PORTS[parts.scheme],
        username,
    )


def _without_password(url: str) -> str:
    head, sep, rest = url.partition("://")
    creds, at, host = rest.rpartition("@")
    if not at:
        return url
    return f"{head}{sep}{creds.split(':', 1)[0]}:***@{host}"


def check_source_ids(document: Any) -> None:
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
        try:
            # Python decodes the environment with surrogateescape: a byte that is not UTF-8 is
            # a lone surrogate here. The value itself is never shown.
            value.encode("utf-8")
        except UnicodeEncodeError:
            raise MqttSettingsError(f"{PASSWORD_ENV}: not UTF-8 text") from None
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
) -> MqttOutput | None:
    """The output from the "mqtt" section and the flags (which win); None without a URL."""
    section = read_section(document)
    url = url or section.get("url")
    if not url:
        # A section without a URL (an effective configuration shows one) waits for --mqtt.
        return None
    defaults = _velto_core.MqttSettings()
    tls, host, port, username = parse_url(url)
    qos = qos if qos is not None else section.get("qos", defaults.qos)
    if qos not in (0, 1):
        raise MqttSettingsError(f"MQTT QoS must be 0 or 1, got {qos}")
    max_queued = section.get("max_queued", defaults.max_queued)
    if not 1 <= max_queued <= 100_000_000:
        raise MqttSettingsError(f"MQTT max_queued must be 1 to 100000000, got {max_queued}")
    max_queued_bytes = section.get("max_queued_bytes", defaults.max_queued_bytes)
    if not 1 <= max_queued_bytes <= MAX_QUEUED_BYTES_LIMIT:
        raise MqttSettingsError(
            f"MQTT max_queued_bytes must be 1 to {MAX_QUEUED_BYTES_LIMIT}, got {max_queued_bytes}")
    flush_s = flush_s if flush_s is not None else float(section.get("flush_s", DEFAULT_FLUSH_S))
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
    settings = _velto_core.MqttSettings(
        host=host,
        port=port,
        tls=tls,
        username=username,
        password=password,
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
    )
    return MqttOutput(settings, flush_s=flush_s, password_source=source)


def from_args(args: argparse.Namespace, document: Any, err: IO[str]) -> MqttOutput | None:
    """The output that --mqtt and the configuration's "mqtt" section ask for, or None; a setting
    that cannot be used is a ConfigError. Warns on `err` when the broker is not verified."""
    try:
        output = resolve(document, url=args.mqtt, prefix=args.mqtt_prefix, qos=args.mqtt_qos,
                         batch=args.mqtt_batch, insecure=args.mqtt_insecure,
                         flush_s=args.mqtt_flush_s)
    except MqttSettingsError as exc:
        raise ConfigError(str(exc)) from None
    if output is not None and output.settings.insecure and output.settings.tls:
        err.write("velto: warning: the MQTT broker's certificate and host name are not verified "
                  "(--mqtt-insecure)\n")
    return output
