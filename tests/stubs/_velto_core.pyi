"""Velto C++ core - High-performance hardware ingestion"""

from collections.abc import Callable, Sequence
import types
from typing import Any, overload

import numpy
import numpy.typing


class SensorMessage:
    """
    One reading: the fixed 624-byte record the drivers publish and the ring carries.

    Every message a runtime or a buffer hands out is an independent copy. Text fields are
    cut to their widths in bytes (source_id 63, protocol 31), the payload to 512 bytes.
    """

    def __init__(self) -> None:
        """An empty message: no source, no protocol, time 0, no payload."""

    @property
    def source_id(self) -> str:
        """
        The source's id from the configuration (at most 63 bytes of UTF-8; longer text
        is cut). Reading a value cut inside a character raises UnicodeDecodeError.
        """

    @source_id.setter
    def source_id(self, arg: str, /) -> None: ...

    @property
    def protocol(self) -> str:
        """The driver that read it: "serial", "spi" or "i2c" (at most 31 bytes)."""

    @protocol.setter
    def protocol(self, arg: str, /) -> None: ...

    @property
    def timestamp(self) -> float:
        """Wall-clock time of publication, in seconds since 1970-01-01 UTC."""

    @timestamp.setter
    def timestamp(self, arg: float, /) -> None: ...

    @property
    def payload_size(self) -> int:
        """Bytes of the payload in use, 0 to 512; payload returns this many."""

    @payload_size.setter
    def payload_size(self, arg: int, /) -> None: ...

    @property
    def payload(self) -> bytes:
        """
        The reading as bytes: for serial sources the compact JSON text of the
        parsed line, for SPI and I2C the bytes read. Setting it keeps the first
        512 bytes and sets payload_size.
        """

    @payload.setter
    def payload(self, arg: bytes, /) -> None: ...

    def to_dict(self) -> dict:
        """
        The four fields as a dict: source_id, protocol, timestamp, payload (bytes).
        """

    def __repr__(self) -> str: ...

class SensorBuffer:
    """
    The lock-free ring of 16384 SensorMessage slots (at most 16383 queued) that the
    drivers publish into, usable on its own: push() copies a message in, drain() takes
    every queued message out, oldest first. A full ring refuses the new message and
    counts it in total_dropped().
    """

    def __init__(self, capacity: int = 16384) -> None:
        """
        An empty ring. ``capacity`` is accepted and ignored: the ring always has 16384
        slots.
        """

    def push(self, msg: SensorMessage) -> bool:
        """
        Copy ``msg`` into the ring; False (and total_dropped() + 1) when it is full.
        """

    def drain(self) -> list[SensorMessage]:
        """
        Take every queued message out, oldest first, as new SensorMessage objects.
        """

    def size(self) -> int:
        """Messages queued now (a snapshot: a producer may add more at once)."""

    def empty(self) -> bool:
        """Whether no message is queued now (a snapshot)."""

    def total_pushed(self) -> int:
        """Messages accepted since the ring was made."""

    def total_dropped(self) -> int:
        """Messages refused because the ring was full, since it was made."""

    def stats(self) -> dict:
        """size, total_pushed and total_dropped as a dict."""

    def __repr__(self) -> str: ...

class VeltoRuntime:
    """
    Reads the configured sources on worker threads into one ring.

    Built from a JSON configuration text; start() (or entering a
    ``with`` block) starts one driver per source, get_messages() drains
    what they read, stop() ends them.
    """

    def __init__(self, config_json: str) -> None:
        """
        Parse ``config_json`` (a JSON text with a "sources" array) and create the ring
        and the shared-memory region. A text that does not parse is logged and leaves no
        sources; nothing is checked beyond that (velto.open() and ``velto check`` check
        a configuration against the schema first).
        """

    def start(self) -> None:
        """
        Build and start one driver per source entry, each on a worker thread of its own.
        An entry or option of the wrong type raises; sources before it keep running.
        """

    def stop(self) -> str:
        """
        Stop every driver and join its thread (the interpreter lock is released
        meanwhile). Messages still queued stay for the next get_messages(). Safe to call
        twice or before start(). Returns the stopped drivers' statistics as a JSON array,
        read after their threads were joined.
        """

    def get_messages(self) -> list[SensorMessage]:
        """
        Drain the ring: every message queued now, oldest first (at most 16383), each an
        independent copy. The first 105 also go to the shared-memory region.
        """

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

    def __enter__(self) -> VeltoRuntime:
        """start(), then the runtime itself."""

    def __exit__(self, arg0: object | None, arg1: object | None, arg2: object | None, /) -> None:
        """
        stop(); an exception raised in the block goes on once the drivers stopped.
        """

    def __repr__(self) -> str: ...

    def get_columns(self) -> dict[str, ColumnBatch]:
        """
        Drain the ring like get_messages() and parse each JSON payload once, without the
        interpreter lock: a dict from source id (in order of first appearance) to a
        ColumnBatch of NumPy columns over the C++ buffers.
        """

    def get_records(self) -> numpy.typing.NDArray[numpy.void]:
        """
        Drain the ring into one NumPy structured array with the record layout (source_id
        S64, protocol S32, timestamp f8, payload V512, payload_size u4), copied once.
        """

    def wait(self, min_messages: int = 1, timeout: float | None = None) -> int:
        """
        Wait without the interpreter lock until ``min_messages`` records are queued
        (returns how many are) or ``timeout`` seconds pass (returns 0); Ctrl-C raises
        KeyboardInterrupt within 100 ms.
        """

    def fileno(self) -> int:
        """
        An eventfd that polls readable while records are queued, for selectors and
        asyncio (velto.aio builds on it).
        """

def payload_columns(offsets: numpy.typing.NDArray[numpy.int32], data: numpy.typing.NDArray[numpy.uint8]) -> ColumnBatch:
    """
    The field columns of payloads laid end to end in data (payload i is
    data[offsets[i]:offsets[i + 1]], as in an Arrow binary array), parsed in C++ without
    the interpreter lock by the rules of a recording's files: the fields json.loads finds
    in payloads that open with '{' or '[', flattened to a.b and a[0]; float64 where every
    value is a number or a boolean (NaN where absent), else text as json.dumps writes
    each value (null, {} and [] included; None where absent); other payloads give no
    field; at most 1,024 fields, the rest counted in fields_dropped. The batch has no
    timestamp column and an empty source_id. ValueError for offsets that do not rise
    within data and for more than 1 GiB of payloads.
    """

def split_records(records: numpy.typing.NDArray[numpy.void]) -> list[ColumnBatch]:
    """
    The records of an array of record_dtype() by source id (its bytes), in order of
    first appearance, as ColumnBatch objects of the records' own columns, copied out
    without the interpreter lock: "timestamp" (float64 seconds) and "payload" (bytes), and
    "protocol" (bytes, per record) only when the source's records do not all name the
    protocol of its first (batch.protocol). Nothing is parsed. TypeError for another
    array, ValueError for more than 4,194,303 records at once.
    """

class ColumnBatch:
    """
    One source's records of a get_columns() drain, as columns: "timestamp" first, then
    every payload field in order of first appearance. Numeric columns are read-only
    float64 NumPy arrays over the C++ buffers (NaN where a line lacks the field), others
    object arrays. batch[name], len(batch), and the Arrow PyCapsule interface.
    """

    @property
    def source_id(self) -> str:
        """
        The source's id (a character cut by the 63-byte field shows as U+FFFD).
        """

    @property
    def protocol(self) -> str:
        """The driver that read the source: "serial", "spi" or "i2c"."""

    @property
    def fields_dropped(self) -> int:
        """
        Field names left out beyond the 1,024 columns a source may have per batch.
        """

    @property
    def names(self) -> list[str]:
        """The column names, "timestamp" first."""

    @property
    def columns(self) -> dict[str, numpy.typing.NDArray[Any]]:
        """
        Every column by name, as read-only arrays that keep the batch's buffers alive.
        """

    def __len__(self) -> int: ...

    def __getitem__(self, name: str) -> numpy.typing.NDArray[Any]: ...

    def __contains__(self, name: str) -> bool: ...

    def __repr__(self) -> str: ...

    def __arrow_c_schema__(self) -> types.CapsuleType: ...

    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple: ...

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> types.CapsuleType: ...

def format_json_lines(messages: Sequence[SensorMessage]) -> bytes:
    """
    The JSON lines a DrainLoop writes for ``messages``, as bytes: one line per message,
    the payload as JSON when it is JSON, otherwise as base64 in "payload_base64".
    """

class DrainLoop:
    """
    Takes a runtime's messages to its outputs without the interpreter lock: each pump()
    drains the ring once and hands the batch to every output added (JSON lines on a
    descriptor, an MQTT broker, the live view). An output that falls behind drops and
    counts; it never holds up the drain.
    """

    @overload
    def __init__(self, runtime: VeltoRuntime) -> None:
        """
        A loop with no outputs yet, draining ``runtime`` (kept alive by the loop).
        """

    @overload
    def __init__(self) -> None:
        """A loop with no runtime: records come only through pump_records()."""

    def add_json_lines(self, fd: int, max_pending_bytes: int = 16777216) -> int:
        """
        Write every message as one JSON line to descriptor ``fd`` (a duplicate is kept;
        the caller's stays its own). Beyond ``max_pending_bytes`` waiting for a slow
        reader, whole lines are dropped and counted. Returns the output's position in
        stats()["outputs"].
        """

    def pump(self) -> int:
        """
        Drain the runtime once into every output; returns the messages drained. Raises
        the OSError of an output whose writes failed (BrokenPipeError: its reader left).
        """

    def finish(self, timeout_s: float) -> None:
        """
        Give the outputs up to ``timeout_s`` seconds (at most an hour) to pass on what they
        still hold, without the interpreter lock.
        """

    def stats(self) -> dict:
        """
        "drained" (messages in all), "sources" (messages per source id) and "outputs"
        (one dict of counters per output, in the order they were added).
        """

    def add_mqtt(self, settings: MqttSettings) -> int:
        """
        Publish every drained message to the broker of ``settings``; connects before it
        returns (ConnectionError with one line when the broker cannot be reached or refuses
        the login). Returns the output's position in stats()["outputs"].
        """

    def add_view(self, feed: ViewFeed) -> int:
        """
        Hand every drained message to ``feed`` for the live page. Returns the output's
        position in stats()["outputs"].
        """

    def add_tap(self, max_pending: int = 131072) -> RecordTap:
        """
        Adds a tap behind this loop's outputs and returns it: every record the loop writes is queued there for a recorder.
        """

    def pump_records(self, records: object) -> int:
        """
        Writes an array of record_dtype() records through this loop's outputs, as if drained from a runtime; returns how many were written.
        """

    def pump_columns(self, sources: list[bytes], source_codes: numpy.typing.NDArray[numpy.int32], protocols: list[bytes], protocol_codes: numpy.typing.NDArray[numpy.int32], timestamps: numpy.typing.NDArray[numpy.float64], offsets: numpy.typing.NDArray[numpy.int32], data: numpy.typing.NDArray[numpy.uint8]) -> int:
        """
        Writes rows given as columns through this loop's outputs, as pump_records() would
        the same records: row i is source sources[source_codes[i]], protocol
        protocols[protocol_codes[i]] (each cut to its record field), timestamps[i] and the
        payload data[offsets[i]:offsets[i + 1]] (its first 512 bytes). The records are built
        in C++ without the interpreter lock, one ring's worth at a time; returns how many were
        written. ValueError for codes out of range, lengths that disagree or offsets that do
        not rise within data; OSError as pump_records().
        """

class MqttSettings:
    """
    Where and how DrainLoop.add_mqtt() publishes: the broker, the login, TLS, the topic
    prefix (topics are <prefix>/<source_id>), the quality of service and the queue kept
    while the broker is away. Every field is also a keyword of the constructor.
    """

    def __init__(self, *, host: str = '', port: int = 1883, tls: bool = False, username: str = '', password: str = '', ca_file: str = '', cert_file: str = '', key_file: str = '', insecure: bool = False, client_id: str = '', prefix: str = 'velto', qos: int = 1, batch: bool = False, max_queued: int = 100000, max_queued_bytes: int = 67108864, keepalive_s: int = 30, connect_timeout_s: float = 10.0) -> None:
        """Settings with the given fields; the others keep their defaults."""

    @property
    def host(self) -> str:
        """The broker's host name or address."""

    @host.setter
    def host(self, arg: str, /) -> None: ...

    @property
    def port(self) -> int:
        """The broker's TCP port (1883, or 8883 with TLS)."""

    @port.setter
    def port(self, arg: int, /) -> None: ...

    @property
    def tls(self) -> bool:
        """Connect with TLS (mqtts://)."""

    @tls.setter
    def tls(self, arg: bool, /) -> None: ...

    @property
    def username(self) -> str:
        """Login name; empty for none."""

    @username.setter
    def username(self, arg: str, /) -> None: ...

    @property
    def password(self) -> str:
        """Login password; empty for none."""

    @password.setter
    def password(self, arg: str, /) -> None: ...

    @property
    def ca_file(self) -> str:
        """PEM certificates to trust instead of the system's trust store."""

    @ca_file.setter
    def ca_file(self, arg: str, /) -> None: ...

    @property
    def cert_file(self) -> str:
        """Client certificate (PEM), together with key_file."""

    @cert_file.setter
    def cert_file(self, arg: str, /) -> None: ...

    @property
    def key_file(self) -> str:
        """The client certificate's key (PEM)."""

    @key_file.setter
    def key_file(self, arg: str, /) -> None: ...

    @property
    def insecure(self) -> bool:
        """Do not verify the broker's certificate and host name."""

    @insecure.setter
    def insecure(self, arg: bool, /) -> None: ...

    @property
    def client_id(self) -> str:
        """MQTT client id; empty lets the client library choose one."""

    @client_id.setter
    def client_id(self, arg: str, /) -> None: ...

    @property
    def prefix(self) -> str:
        """Topic prefix: topics are <prefix>/<source_id>."""

    @prefix.setter
    def prefix(self, arg: str, /) -> None: ...

    @property
    def qos(self) -> int:
        """Quality of service, 0 or 1."""

    @qos.setter
    def qos(self, arg: int, /) -> None: ...

    @property
    def batch(self) -> bool:
        """One message per source per drain, holding a JSON array of its records."""

    @batch.setter
    def batch(self, arg: bool, /) -> None: ...

    @property
    def max_queued(self) -> int:
        """
        Messages kept while the broker is away or slow; beyond it the oldest waiting
        are dropped.
        """

    @max_queued.setter
    def max_queued(self, arg: int, /) -> None: ...

    @property
    def max_queued_bytes(self) -> int:
        """
        Bytes of messages kept while the broker is away or slow; beyond it the oldest
        waiting are dropped.
        """

    @max_queued_bytes.setter
    def max_queued_bytes(self, arg: int, /) -> None: ...

    @property
    def keepalive_s(self) -> int:
        """Seconds between keep-alive pings to the broker."""

    @keepalive_s.setter
    def keepalive_s(self, arg: int, /) -> None: ...

    @property
    def connect_timeout_s(self) -> float:
        """How long the first connection may take, in seconds (0 to an hour)."""

    @connect_timeout_s.setter
    def connect_timeout_s(self, arg: float, /) -> None: ...

class ViewFeed:
    """
    What the live page draws: the drained messages thinned to at most
    ``max_points_per_s`` per source, held until the page's server takes them.
    """

    def __init__(self, max_points_per_s: float = 100.0, max_pending: int = 10000) -> None:
        """
        A feed keeping at most ``max_points_per_s`` messages per source each second and
        at most ``max_pending`` waiting (beyond it new ones are dropped and counted).
        """

    def take(self) -> bytes:
        """
        Every message waiting, as JSON lines in bytes; the feed is empty afterwards.
        """

    def pending(self) -> int:
        """Messages waiting for take() now (a snapshot)."""

    def stats(self) -> dict:
        """Per source id: messages "seen", "kept" for the page and "dropped"."""

class RecordTap:
    """
    A copy of every record a drain loop writes, queued for a recorder and taken in bulk as NumPy records.
    """

    def __init__(self, max_pending: int = 131072) -> None:
        """
        A tap that queues at most max_pending records; further records are dropped and counted until take() makes room.
        """

    def take(self) -> object:
        """
        Every queued record, oldest first, as one array of record_dtype() (one copy, made without the interpreter lock).
        """

    def take_split(self) -> list[ColumnBatch]:
        """
        Every queued record, oldest first, split by source id as split_records() splits an array of them: the records are copied once, into the batches' columns, without the interpreter lock.
        """

    def pending(self) -> int:
        """Records queued and not yet taken."""

    def stats(self) -> dict:
        """The tap's counters: offered, queued, dropped and pending records."""

def record_dtype() -> object:
    """
    The NumPy structured dtype of one 624-byte record: source_id, protocol, timestamp, payload (512 bytes) and payload_size, at the core's offsets.
    """

def version() -> str:
    """The module's version, such as "0.1.0"."""

def benchmark_buffer(iterations: int) -> dict:
    """
    Push ``iterations`` messages through a private ring and drain them: a dict with the
    times in microseconds and the rates in millions of messages per second. Runs without
    the interpreter lock; Ctrl-C interrupts it.
    """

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
