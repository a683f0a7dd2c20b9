"""Velto C++ core - High-performance hardware ingestion"""

from collections.abc import Callable, Sequence


class SensorMessage:
    def __init__(self) -> None: ...

    @property
    def source_id(self) -> str: ...

    @source_id.setter
    def source_id(self, arg: str, /) -> None: ...

    @property
    def protocol(self) -> str: ...

    @protocol.setter
    def protocol(self, arg: str, /) -> None: ...

    @property
    def timestamp(self) -> float: ...

    @timestamp.setter
    def timestamp(self, arg: float, /) -> None: ...

    @property
    def payload_size(self) -> int: ...

    @payload_size.setter
    def payload_size(self, arg: int, /) -> None: ...

    @property
    def payload(self) -> bytes: ...

    @payload.setter
    def payload(self, arg: bytes, /) -> None: ...

    def to_dict(self) -> dict: ...

class SensorBuffer:
    def __init__(self, capacity: int = 16384) -> None: ...

    def push(self, msg: SensorMessage) -> bool: ...

    def drain(self) -> list[SensorMessage]: ...

    def size(self) -> int: ...

    def empty(self) -> bool: ...

    def total_pushed(self) -> int: ...

    def total_dropped(self) -> int: ...

    def stats(self) -> dict: ...

class VeltoRuntime:
    """
    Reads the configured sources on worker threads into one ring.

    Built from a JSON configuration text; start() (or entering a
    ``with`` block) starts one driver per source, get_messages() drains
    what they read, stop() ends them.
    """

    def __init__(self, config_json: str) -> None: ...

    def start(self) -> None: ...

    def stop(self) -> None: ...

    def get_messages(self) -> list[SensorMessage]: ...

    def get_stats(self) -> str:
        """
        The statistics as JSON text: the ring's counts and one object per driver
        (serial drivers count "raw_lines", every driver "payloads_cut").
        """

    def write(self, source_id: str, data: bytes) -> int:
        """
        Send ``data`` to the serial port of the running source ``source_id``.

        Returns the number of bytes written (all of them). Safe from any thread; the
        interpreter lock is released while it sends. ValueError when no running source
        has that id or it is not serial; RuntimeError when its port is not open now, the
        write fails, or the port takes no byte for 2 s (flow control holding it).
        """

    def __enter__(self) -> VeltoRuntime: ...

    def __exit__(self, arg0: object | None, arg1: object | None, arg2: object | None, /) -> None: ...

def format_json_lines(messages: Sequence[SensorMessage]) -> bytes: ...

class DrainLoop:
    def __init__(self, runtime: VeltoRuntime) -> None: ...

    def add_json_lines(self, fd: int, max_pending_bytes: int = 16777216) -> int: ...

    def pump(self) -> int: ...

    def finish(self, timeout_s: float) -> None: ...

    def stats(self) -> dict: ...

    def add_mqtt(self, settings: MqttSettings) -> int: ...

    def add_view(self, feed: ViewFeed) -> int: ...

class MqttSettings:
    def __init__(self, *, host: str = '', port: int = 1883, tls: bool = False, username: str = '', password: str = '', ca_file: str = '', cert_file: str = '', key_file: str = '', insecure: bool = False, client_id: str = '', prefix: str = 'velto', qos: int = 1, batch: bool = False, max_queued: int = 100000, keepalive_s: int = 30, connect_timeout_s: float = 10.0) -> None: ...

    @property
    def host(self) -> str: ...

    @host.setter
    def host(self, arg: str, /) -> None: ...

    @property
    def port(self) -> int: ...

    @port.setter
    def port(self, arg: int, /) -> None: ...

    @property
    def tls(self) -> bool: ...

    @tls.setter
    def tls(self, arg: bool, /) -> None: ...

    @property
    def username(self) -> str: ...

    @username.setter
    def username(self, arg: str, /) -> None: ...

    @property
    def password(self) -> str: ...

    @password.setter
    def password(self, arg: str, /) -> None: ...

    @property
    def ca_file(self) -> str: ...

    @ca_file.setter
    def ca_file(self, arg: str, /) -> None: ...

    @property
    def cert_file(self) -> str: ...

    @cert_file.setter
    def cert_file(self, arg: str, /) -> None: ...

    @property
    def key_file(self) -> str: ...

    @key_file.setter
    def key_file(self, arg: str, /) -> None: ...

    @property
    def insecure(self) -> bool: ...

    @insecure.setter
    def insecure(self, arg: bool, /) -> None: ...

    @property
    def client_id(self) -> str: ...

    @client_id.setter
    def client_id(self, arg: str, /) -> None: ...

    @property
    def prefix(self) -> str: ...

    @prefix.setter
    def prefix(self, arg: str, /) -> None: ...

    @property
    def qos(self) -> int: ...

    @qos.setter
    def qos(self, arg: int, /) -> None: ...

    @property
    def batch(self) -> bool: ...

    @batch.setter
    def batch(self, arg: bool, /) -> None: ...

    @property
    def max_queued(self) -> int: ...

    @max_queued.setter
    def max_queued(self, arg: int, /) -> None: ...

    @property
    def keepalive_s(self) -> int: ...

    @keepalive_s.setter
    def keepalive_s(self, arg: int, /) -> None: ...

    @property
    def connect_timeout_s(self) -> float: ...

    @connect_timeout_s.setter
    def connect_timeout_s(self, arg: float, /) -> None: ...

class ViewFeed:
    def __init__(self, max_points_per_s: float = 100.0, max_pending: int = 10000) -> None: ...

    def take(self) -> bytes: ...

    def pending(self) -> int: ...

    def stats(self) -> dict: ...

def version() -> str: ...

def benchmark_buffer(iterations: int) -> dict: ...

RING_CAPACITY: int = 16384

RING_MAX_QUEUED: int = 16383

RECORD_SIZE: int = 624

SOURCE_ID_SIZE: int = 64

PROTOCOL_SIZE: int = 32

PAYLOAD_CAPACITY: int = 512

REGION_SIZE: int = 65536

REGION_HEADER_SIZE: int = 4

REGION_MAX_RECORDS: int = 105

REGION_PID_OFFSET: int = 65524

REGION_SEQUENCE_OFFSET: int = 65528

REGION_DEFAULT_NAME: str = 'velto_shm'

def set_log_handler(handler: Callable[[str, str], object] | None) -> None:
    """
    Route the module's log lines to ``handler(level, message)`` instead of the console.

    ``level`` is "trace", "debug", "info", "warning", "error" or "critical".
    Lines from worker threads are queued (at most 10000; beyond that they are dropped
    and counted in one warning) and delivered in order on the daemon thread
    "velto-logs", never while a lock of the module is held. ``None`` delivers what is
    queued and returns to the console.
    """

def flush_logs() -> int:
    """
    Deliver the lines queued now to the log handler on this thread; returns how many.

    Returns 0 at once while the delivery thread is delivering them itself.
    """

def set_log_level(level: str) -> None:
    """
    Set the lowest level of the lines the module logs: "trace", "debug", "info"
    (the default), "warning", "error", "critical" or "off".
    """

def log_level() -> str:
    """The lowest level the module logs, as set_log_level() names it."""
