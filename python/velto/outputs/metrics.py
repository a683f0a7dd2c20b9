"""The metrics endpoint: `velto run --metrics` serves the run's statistics to Prometheus.

The drain loop hands the statistics to on_stats() at each status period; they are boiled down
there into a MetricsSnapshot, an immutable structure that replaces the previous one in a single
reference assignment. A scrape reads whichever snapshot is current, never the ring or the
drivers, so a scraper that calls often or stalls cannot slow the drain. The exposition (the
Prometheus text format, or OpenMetrics when the scraper's Accept header asks for it) is
prometheus_client's, as are the process metrics beside ours; it is rendered ahead of the scrapes
(Renderer), since formatting a hundred sources takes longer than a scrape may.

The server is a small threaded HTTP server: one thread accepts, one thread per connection, at
most MAX_CONNECTIONS of them, each with a deadline for its request's head. Off loopback it
requires the bearer token of --metrics-token-file, as a Prometheus scrape configuration sends it.

prometheus_client is the optional extra `velto-core[metrics]`, imported only with --metrics.
"""

from __future__ import annotations

import collections
import hmac
import http.server
import math
import os
import socket
import socketserver
import stat
import sys
import threading
import time
from collections.abc import Callable, Hashable, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass
from typing import IO, Any

from velto.config import ConfigError
from velto.terminal import RING_CAPACITY
from velto.view import ViewError, display_host, is_loopback, listen, parse_address

EXTRA = "pip install 'velto-core[metrics]'"
# Scrapers served at once; one more connection is answered 503 and closed. Prometheus keeps one
# connection per target, so a handful covers a few servers and a person with curl.
MAX_CONNECTIONS = 16
# A request's line and headers must arrive within this, counted from the moment the connection
# waits for them; an idle kept-alive connection is closed when it runs out.
HEADER_TIMEOUT_S = 10.0
# Any one read or write of a connection (a scraper that stops reading the answer).
SOCKET_TIMEOUT_S = 10.0
# A token file is one line; more than this is not a token file.
MAX_TOKEN_BYTES = 4096
STOP_TIMEOUT_S = 5.0
# The snapshot's text is rendered ahead of the scrapes at most this often, and only while a
# scrape came within ACTIVE_S; a few formats (Accept headers) are kept.
RENDER_PERIOD_S = 1.0
ACTIVE_S = 300.0
MAX_FORMATS = 4

# The driver's states, each its own gauge series so that one query finds every source in one.
SOURCE_STATES = ("opening", "reading", "waiting", "ended")

# Per source, labels source and protocol: statistics key, metric name, help text. A key that the
# drivers do not report yet gives no series, not a zero.
SOURCE_COUNTERS = (
    ("messages_sent", "velto_source_messages", "Messages the source published into the ring."),
    ("bytes_read", "velto_source_bytes_read", "Bytes read from the device."),
    ("parse_errors", "velto_source_parse_errors", "Lines the source's parser refused."),
    ("errors", "velto_source_errors", "Errors of the device or the driver."),
    ("raw_lines", "velto_source_raw_lines",
     "Lines that were not JSON, passed on as raw text."),
    ("payloads_cut", "velto_source_payloads_cut",
     "Payloads cut to fit a message record."),
    ("reconnects", "velto_source_reconnects",
     "Times the device was opened again after it was lost."),
)
# The ring and the shared-memory region: statistics key, metric name, help text.
RUNTIME_COUNTERS = (
    ("total_pushed", "velto_ring_messages_pushed", "Messages offered to the ring, taken or not."),
    ("total_dropped", "velto_ring_messages_dropped", "Messages the full ring refused."),
    ("ipc_written", "velto_region_messages_written",
     "Messages copied into the shared-memory region."),
    ("ipc_batches", "velto_region_batches_written",
     "Batches published in the shared-memory region."),
)
RUNTIME_GAUGES = (
    ("buffer_size", "velto_ring_fill_messages", "Messages waiting in the ring."),
    ("ipc_attached", "velto_region_attached",
     "1 while the shared-memory region is mapped, 0 when the run goes without it."),
)
# Per output, label output: counters key, metric name, help text, whether it is a counter. The
# first three every output has; the others belong to one kind of output.
OUTPUT_METRICS = (
    ("records_written", "velto_output_lines_written", "Lines the output's destination took.",
     True),
    ("records_dropped", "velto_output_lines_dropped",
     "Lines the output dropped and will never deliver.", True),
    ("bytes_written", "velto_output_bytes_written", "Bytes the output's destination took.", True),
    ("published", "velto_mqtt_messages_published", "MQTT messages handed to the broker.", True),
    ("acknowledged", "velto_mqtt_messages_acknowledged",
     "MQTT messages the broker acknowledged.", True),
    ("queued", "velto_mqtt_queued_messages",
     "MQTT messages waiting for the broker or its acknowledgement.", False),
    ("dropped", "velto_mqtt_messages_dropped",
     "MQTT messages dropped: queue full, or left at the end.", True),
    ("connected", "velto_mqtt_connected", "1 while connected to the broker.", False),
    ("pages_served", "velto_view_pages_served", "Live pages the view has served.", True),
    ("frames_sent", "velto_view_frames_sent", "Frames the view sent to its pages.", True),
    ("frames_missed", "velto_view_frames_missed",
     "Frames pages missed because they fell behind.", True),
    ("segments", "velto_recorder_segments", "Segment files the recorder has started.", True),
)


class MetricsError(ConfigError):
    """The endpoint cannot be served; the message is one line for the user (exit status 2)."""


# --- the snapshot ----------------------------------------------------------------------------

def _count(value: Any) -> int | None:
    # Counters arrive as plain integers; booleans (a flag) count as 0 or 1; anything else is not
    # a number this endpoint can show.
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int) and value >= 0:
        return value
    return None


@dataclass(frozen=True, slots=True)
class SourceSample:
    source: str
    protocol: str
    # Aligned with SOURCE_COUNTERS; None where the driver does not report that key.
    counters: tuple[int | None, ...]
    # How many drivers of this id are in each state, and running: 1 or 0 for a unique id.
    states: tuple[tuple[str, int], ...]
    running: int


@dataclass(frozen=True, slots=True)
class MetricsSnapshot:
    """What one scrape shows; built once per status period, never changed afterwards."""

    taken: float  # wall-clock seconds
    stamp: float  # monotonic seconds, to tell how much newer one snapshot is than another
    sources: tuple[SourceSample, ...]
    runtime_counters: tuple[int | None, ...]  # aligned with RUNTIME_COUNTERS
    runtime_gauges: tuple[int | None, ...]  # aligned with RUNTIME_GAUGES
    ring_capacity: int
    # (output name, values aligned with OUTPUT_METRICS)
    outputs: tuple[tuple[str, tuple[int | None, ...]], ...]


def _output_table(stats: Mapping[str, Any]) -> dict[str, dict[str, Any]]:
    """The outputs' counters by name: the drain loop's list (named by each entry's "name", else
    by "output_names" in the same order), with the "outputs" mapping merged over it."""
    table: dict[str, dict[str, Any]] = {}
    drain = stats.get("drain") or {}
    names = list(stats.get("output_names") or ())
    for index, entry in enumerate(drain.get("outputs") or ()):
        name = entry.get("name") or (names[index] if index < len(names) else f"output{index}")
        table.setdefault(str(name), {}).update(entry)
    for name, counters in (stats.get("outputs") or {}).items():
        table.setdefault(str(name), {}).update(counters)
    return table


def build_snapshot(stats: Mapping[str, Any], taken: float | None = None) -> MetricsSnapshot:
    """Boils the statistics down to what a scrape shows.

    `stats` holds "runtime": the runtime's get_stats(), parsed; optionally "drain": the drain
    loop's stats(), "output_names": the names of its outputs in order, and "outputs": further
    counters by output name (those an output keeps in Python, like the view's pages).
    """
    runtime = stats.get("runtime") or {}
    merged: dict[tuple[str, str], tuple[list[int | None], dict[str, int], int]] = {}
    for driver in runtime.get("drivers") or ():
        key = (str(driver.get("source_id", "")), str(driver.get("protocol", "")))
        values = [_count(driver.get(k)) for k, _, _ in SOURCE_COUNTERS]
        state = str(driver.get("state") or ("reading" if driver.get("running") else "ended"))
        running = 1 if driver.get("running") else 0
        if key not in merged:
            merged[key] = (values, {state: 1}, running)
            continue
        # Two sources with one id (the configuration allows it) would give the same series
        # twice, which a scraper refuses: they are added up instead.
        old, states, was_running = merged[key]
        for i, v in enumerate(values):
            if v is not None:
                old[i] = v + (old[i] or 0)
        states[state] = states.get(state, 0) + 1
        merged[key] = (old, states, was_running + running)
    sources = []
    for (source, protocol), (values, states, running) in merged.items():
        every = {s: states.get(s, 0) for s in SOURCE_STATES}
        every.update(states)  # a state this module does not know yet still shows
        sources.append(SourceSample(source, protocol, tuple(values), tuple(every.items()),
                                    running))
    outputs = tuple((name, tuple(_count(counters.get(k)) for k, _, _, _ in OUTPUT_METRICS))
                    for name, counters in _output_table(stats).items())
    capacity = _count(runtime.get("capacity"))
    return MetricsSnapshot(
        taken=time.time() if taken is None else taken,
        stamp=time.monotonic(),
        sources=tuple(sources),
        runtime_counters=tuple(_count(runtime.get(k)) for k, _, _ in RUNTIME_COUNTERS),
        runtime_gauges=tuple(_count(runtime.get(k)) for k, _, _ in RUNTIME_GAUGES),
        ring_capacity=RING_CAPACITY if capacity is None else capacity,
        outputs=outputs)


def _import_client() -> Any:
    try:
        import prometheus_client
    except ImportError:
        raise MetricsError("--metrics needs the package prometheus_client, which is not "
                           f"installed: {EXTRA}") from None
    return prometheus_client


Builder = Callable[[], Any]


def snapshot_families(snap: MetricsSnapshot) -> Iterator[tuple[str, Hashable, Builder]]:
    """Each metric family the snapshot shows: its name, a key that changes whenever its text
    would, and a function that builds it for prometheus_client."""
    from prometheus_client.core import CounterMetricFamily as counter
    from prometheus_client.core import GaugeMetricFamily as gauge

    labels = ["source", "protocol"]
    for i, (_, name, text) in enumerate(SOURCE_COUNTERS):
        rows = tuple((s.source, s.protocol, s.counters[i]) for s in snap.sources
                     if s.counters[i] is not None)
        if rows:
            def build(name: str = name, text: str = text, rows: Any = rows) -> Any:
                family = counter(name, text, labels=labels)
                for source, protocol, value in rows:
                    family.add_metric((source, protocol), value)
                return family

            yield name, rows, build
    if snap.sources:
        states = tuple((s.source, s.protocol, s.states) for s in snap.sources)

        def build_states() -> Any:
            family = gauge("velto_source_state", "1 for the source's current state, 0 for the "
                           "others (opening, reading, waiting, ended).",
                           labels=["source", "protocol", "state"])
            for source, protocol, every in states:
                for state, value in every:
                    family.add_metric((source, protocol, state), value)
            return family

        yield "velto_source_state", states, build_states
        running = tuple((s.source, s.protocol, s.running) for s in snap.sources)

        def build_running() -> Any:
            family = gauge("velto_source_running", "1 while the source's worker runs.",
                           labels=labels)
            for source, protocol, value in running:
                family.add_metric((source, protocol), value)
            return family

        yield "velto_source_running", running, build_running
    singles: list[tuple[Any, str, str, int | float | None]] = [
        (counter, name, text, value)
        for (_, name, text), value in zip(RUNTIME_COUNTERS, snap.runtime_counters)]
    singles += [(gauge, name, text, value)
                for (_, name, text), value in zip(RUNTIME_GAUGES, snap.runtime_gauges)]
    singles.append((gauge, "velto_ring_capacity_messages", "Messages the ring holds at most.",
                    snap.ring_capacity))
    for kind, name, text, value in singles:
        if value is not None:
            def build_single(kind: Any = kind, name: str = name, text: str = text,
                             value: float = value) -> Any:
                return kind(name, text, value=value)

            yield name, value, build_single
    for i, (_, name, text, is_counter) in enumerate(OUTPUT_METRICS):
        outputs = tuple((output, values[i]) for output, values in snap.outputs
                        if values[i] is not None)
        if outputs:
            def build_output(name: str = name, text: str = text, outputs: Any = outputs,
                             kind: Any = counter if is_counter else gauge) -> Any:
                family = kind(name, text, labels=["output"])
                for output, value in outputs:
                    family.add_metric((output,), value)
                return family

            yield name, outputs, build_output
    yield ("velto_stats_updated_timestamp_seconds", snap.taken,
           lambda: gauge("velto_stats_updated_timestamp_seconds",
                         "When the statistics shown were taken, seconds since the epoch.",
                         value=snap.taken))


class _Families:
    """A prometheus_client collector over a list of built families."""

    def __init__(self, families: list[Any]) -> None:
        self.families = families

    def collect(self) -> list[Any]:
        return self.families


def exposition(snap: MetricsSnapshot, accept: str = "") -> tuple[bytes, str]:
    """The snapshot alone in the format `accept` asks for, and its content type."""
    from prometheus_client.exposition import choose_encoder

    encoder, content_type = choose_encoder(accept)
    families = [build() for _, _, build in snapshot_families(snap)]
    return bytes(encoder(_Families(families))), content_type


class Renderer:
    """Keeps the exposition of the newest snapshot rendered ahead of the scrapes.

    prometheus_client formats a sample in some microseconds, a few milliseconds for every ten
    sources: too slow to do while a scraper waits. So while anyone scrapes, a thread of its own
    renders each new snapshot once (at most once per RENDER_PERIOD_S) in every format asked for,
    and a scrape takes the finished text. Without scrapes it renders nothing; the first scrape,
    and one after a long pause, renders while it waits. A family whose values have not changed
    since the last render (errors, states: most of them, most of the time) keeps its text.
    """

    def __init__(self) -> None:
        from prometheus_client.exposition import choose_encoder

        self._choose = choose_encoder
        self._lock = threading.Lock()
        # One render at a time; it owns the families' texts: (content type, family name) ->
        # (key, text), of the last render in that format.
        self._rendering = threading.Lock()
        self._texts: dict[tuple[str, str], tuple[Hashable, bytes]] = {}
        # content type -> (encoder, snapshot, its text); the newest formats asked for, a few.
        self._done: collections.OrderedDict[str, tuple[Any, MetricsSnapshot, bytes]] = (
            collections.OrderedDict())
        self._snapshot: MetricsSnapshot | None = None
        self._last_scrape = -math.inf
        self._wake = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="velto-metrics-render",
                                        daemon=True)
        self.renders = 0
        self.render_cpu_s = 0.0  # CPU time spent rendering, on whichever thread

    def start(self) -> None:
        self._thread.start()

    def close(self) -> None:
        self._stop.set()
        self._wake.set()
        if self._thread.is_alive():
            self._thread.join(STOP_TIMEOUT_S)

    def offer(self, snap: MetricsSnapshot) -> None:
        self._snapshot = snap  # one reference replaced
        self._wake.set()

    def exposition(self, accept: str) -> tuple[bytes, Any, str]:
        """The snapshot's text in the format `accept` asks for, with its encoder (for the parts
        rendered live) and content type."""
        encoder, content_type = self._choose(accept)
        self._last_scrape = time.monotonic()
        snap = self._snapshot
        if snap is None:
            return b"", encoder, content_type
        with self._lock:
            done = self._done.get(content_type)
            if done is not None:
                self._done.move_to_end(content_type)
        # A text one period behind is as good as the snapshot it replaces; an older one means
        # the thread has not been rendering (no scrapes for a while).
        if done is None or snap.stamp - done[1].stamp > 2 * RENDER_PERIOD_S:
            text = self._render(content_type, encoder, snap)
            self._store(content_type, encoder, snap, text)
            return text, encoder, content_type
        return done[2], encoder, content_type

    def _render(self, content_type: str, encoder: Any, snap: MetricsSnapshot) -> bytes:
        with self._rendering:
            self.renders += 1
            cpu = time.thread_time()
            parts = []
            texts: dict[tuple[str, str], tuple[Hashable, bytes]] = {}
            for name, key, build in snapshot_families(snap):
                slot = (content_type, name)
                old = self._texts.get(slot)
                if old is not None and old[0] == key:
                    text = old[1]
                else:
                    # The OpenMetrics end marker comes once, after the process metrics.
                    text = bytes(encoder(_Families([build()]))).removesuffix(b"# EOF\n")
                texts[slot] = (key, text)
                parts.append(text)
            # What this format showed before and does not now is forgotten; other formats'
            # texts stay while the format is kept.
            with self._lock:
                kept = set(self._done) | {content_type}
            self._texts = {slot: v for slot, v in self._texts.items()
                           if slot[0] != content_type and slot[0] in kept}
            self._texts.update(texts)
            self.render_cpu_s += time.thread_time() - cpu
            return b"".join(parts)

    def _store(self, content_type: str, encoder: Any, snap: MetricsSnapshot, text: bytes) -> None:
        with self._lock:
            old = self._done.get(content_type)
            if old is None or old[1].stamp <= snap.stamp:
                self._done[content_type] = (encoder, snap, text)
                self._done.move_to_end(content_type)
            while len(self._done) > MAX_FORMATS:
                self._done.popitem(last=False)

    def _run(self) -> None:
        while not self._stop.is_set():
            self._wake.wait()
            self._wake.clear()
            if self._stop.is_set():
                return
            snap = self._snapshot
            if snap is None or time.monotonic() - self._last_scrape > ACTIVE_S:
                continue
            with self._lock:
                jobs = [(ct, enc) for ct, (enc, s, _) in self._done.items() if s is not snap]
            for content_type, encoder in jobs:
                self._store(content_type, encoder, snap, self._render(content_type, encoder, snap))
            if self._stop.wait(RENDER_PERIOD_S):
                return


# --- connection limits -----------------------------------------------------------------------

class ConnectionLimiter:
    """Bounds a threaded server's connections: at most `max_connections` open, and each request's
    head must arrive before its deadline, else the connection is shut down.

    enter() and leave() run on the accepting thread and the connection's thread; arm() and
    disarm() on the connection's thread; a watchdog thread of its own enforces the deadlines.
    """

    def __init__(self, max_connections: int = MAX_CONNECTIONS,
                 header_timeout_s: float = HEADER_TIMEOUT_S) -> None:
        self.max_connections = max_connections
        self.header_timeout_s = header_timeout_s
        self.refused = 0
        self.timed_out = 0
        self._lock = threading.Lock()
        self._open: dict[socket.socket, float | None] = {}  # connection -> head deadline
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, name="velto-metrics-watch",
                                        daemon=True)

    def start(self) -> None:
        self._thread.start()

    def enter(self, conn: socket.socket) -> bool:
        """Counts the connection in, or refuses it (False) when the cap is reached."""
        with self._lock:
            if len(self._open) >= self.max_connections:
                self.refused += 1
                return False
            self._open[conn] = None
            return True

    def leave(self, conn: socket.socket) -> None:
        with self._lock:
            self._open.pop(conn, None)

    @property
    def connections(self) -> int:
        """Connections open now; a snapshot."""
        with self._lock:
            return len(self._open)

    def arm(self, conn: socket.socket) -> None:
        with self._lock:
            if conn in self._open:
                self._open[conn] = time.monotonic() + self.header_timeout_s

    def disarm(self, conn: socket.socket) -> None:
        with self._lock:
            if conn in self._open:
                self._open[conn] = None

    def close(self) -> None:
        """Stops the watchdog and shuts every open connection down."""
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(STOP_TIMEOUT_S)
        with self._lock:
            conns = list(self._open)
        for conn in conns:
            _shutdown(conn)

    def _watch(self) -> None:
        period = min(max(self.header_timeout_s / 10, 0.05), 1.0)
        while not self._stop.wait(period):
            now = time.monotonic()
            with self._lock:
                late = [c for c, t in self._open.items() if t is not None and t <= now]
                for conn in late:
                    self._open[conn] = None
                self.timed_out += len(late)
            for conn in late:
                # The connection's thread, blocked reading, sees the end of the stream.
                _shutdown(conn)


def _shutdown(conn: socket.socket) -> None:
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # already closed by its own thread


_BUSY_BODY = b"503: too many connections\n"
_BUSY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
         b"Content-Length: %d\r\nConnection: close\r\nRetry-After: 1\r\n\r\n%s"
         % (len(_BUSY_BODY), _BUSY_BODY))


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    # Nothing joins the connection threads at close: the limiter shuts their sockets down.
    block_on_close = False

    def __init__(self, sock: socket.socket, endpoint: MetricsOutput) -> None:
        super().__init__(sock.getsockname()[:2], _Handler, bind_and_activate=False)
        self.socket.close()  # the one HTTPServer made; ours is bound already
        self.socket = sock
        self.endpoint = endpoint
        self.limiter = endpoint.limiter

    def process_request(self, request: Any, client_address: Any) -> None:
        if not self.limiter.enter(request):
            try:
                request.setblocking(False)
                request.send(_BUSY)
            except OSError:
                pass
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)  # starts the connection's thread
        except BaseException:
            self.limiter.leave(request)
            raise

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.limiter.leave(request)

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A connection's failure ends that connection; the default prints a traceback.
        pass


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = SOCKET_TIMEOUT_S
    server: _Server

    def handle_one_request(self) -> None:
        limiter = self.server.limiter
        limiter.arm(self.connection)
        try:
            super().handle_one_request()
        finally:
            limiter.disarm(self.connection)

    def parse_request(self) -> bool:
        ok = super().parse_request()
        self.server.limiter.disarm(self.connection)
        if ok and self.command != "GET":
            self.close_connection = True
            self._reply(405, b"405: only GET\n", {"Allow": "GET"})
            return False
        return ok

    def do_GET(self) -> None:
        endpoint = self.server.endpoint
        if not endpoint.authorized(self.headers.get("Authorization", "")):
            endpoint.count("unauthorized")
            self.close_connection = True
            self._reply(401, b"401: a bearer token is required\n",
                        {"WWW-Authenticate": 'Bearer realm="velto"'})
            return
        if self.path.partition("?")[0] != "/metrics":
            self._reply(404, b"404: the metrics are at /metrics\n")
            return
        cpu = time.thread_time()
        body, content_type = endpoint.render(self.headers.get("Accept", ""))
        self._reply(200, body, {"Content-Type": content_type})
        endpoint.count("scrapes", time.thread_time() - cpu)

    def _reply(self, status: int, body: bytes, headers: Mapping[str, str] | None = None) -> None:
        self.send_response_only(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        if status != 200 or "Content-Type" not in (headers or {}):
            self.send_header("Content-Type", "text/plain; charset=utf-8")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        pass  # no access log: standard error carries the run's status and summary


# --- the output ------------------------------------------------------------------------------

def read_token(path: str) -> str:
    """The bearer token in `path`: its one line, without the line end."""
    try:
        # Without blocking: opening a FIFO planted under the name would wait for a writer.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise MetricsError(f"--metrics-token-file {path}: not a regular file")
            data = os.read(fd, MAX_TOKEN_BYTES + 1)
        finally:
            os.close(fd)
    except OSError as exc:
        raise MetricsError(f"--metrics-token-file {path}: {exc.strerror or exc}") from None
    if len(data) > MAX_TOKEN_BYTES:
        raise MetricsError(f"--metrics-token-file {path}: longer than {MAX_TOKEN_BYTES} bytes; "
                           "the file holds the token alone, on one line")
    text = data.removesuffix(b"\n").removesuffix(b"\r")
    if not text:
        raise MetricsError(f"--metrics-token-file {path}: the file is empty")
    # A header value can carry visible ASCII only; anything else (a second line, spaces, a
    # binary file) would never match what a scraper sends.
    if not all(0x21 <= b <= 0x7E for b in text):
        raise MetricsError(f"--metrics-token-file {path}: the token must be one line of "
                           "visible ASCII characters, without spaces")
    return text.decode("ascii")


class MetricsOutput:
    """The run's Prometheus endpoint, as one output of the run: start() binds and serves,
    on_stats() takes each period's statistics, close() stops the server."""

    name = "metrics"

    def __init__(self, host: str, port: int, token: str | None = None, *,
                 max_connections: int = MAX_CONNECTIONS,
                 header_timeout_s: float = HEADER_TIMEOUT_S) -> None:
        if token is None and not is_loopback(host):
            raise MetricsError(f"--metrics {host}:{port} is not a loopback address: give a "
                               "bearer token with --metrics-token-file")
        client = _import_client()
        self.host = host
        self.port = port
        self._token = token.encode() if token is not None else None
        self.snapshot: MetricsSnapshot | None = None
        self.scrapes = 0
        self.unauthorized = 0
        self.scrape_cpu_s = 0.0  # CPU time the scrapes' answers took, their threads'
        self._counting = threading.Lock()  # the connections' threads count
        self.limiter = ConnectionLimiter(max_connections, header_timeout_s)
        self.renderer = Renderer()
        # What prometheus_client gives about the process, read at each scrape.
        self.process = client.CollectorRegistry(auto_describe=False)
        client.ProcessCollector(registry=self.process)
        client.PlatformCollector(registry=self.process)
        client.GCCollector(registry=self.process)
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        return f"http://{display_host(self.host)}:{self.port}/metrics"

    def start(self) -> None:
        try:
            sock = listen(self.host, self.port, "the metrics")
        except ViewError as exc:
            raise MetricsError(str(exc)) from None
        self.port = sock.getsockname()[1]  # the port chosen for port 0
        self._server = _Server(sock, self)
        self.limiter.start()
        self.renderer.start()
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.25,),
                                        name="velto-metrics", daemon=True)
        self._thread.start()

    def count(self, what: str, cpu_s: float = 0.0) -> None:
        with self._counting:
            setattr(self, what, getattr(self, what) + 1)
            self.scrape_cpu_s += cpu_s

    def authorized(self, header: str) -> bool:
        if self._token is None:
            return True
        scheme, _, credentials = header.strip().partition(" ")
        # Compared in constant time; the bytes of a header are latin-1 as http.server reads them.
        given = credentials.strip().encode("latin-1", "replace")
        return scheme.lower() == "bearer" and hmac.compare_digest(given, self._token)

    def render(self, accept: str) -> tuple[bytes, str]:
        """The exposition of the current snapshot and the process, in the format `accept` asks."""
        text, encoder, content_type = self.renderer.exposition(accept)
        return text + encoder(self.process), content_type

    # --- the output protocol: called on the run loop's thread ---

    def attach(self, context: Any) -> None:
        """Nothing to add to the drain loop: the statistics come through on_stats()."""

    def on_stats(self, stats: Mapping[str, Any]) -> None:
        # One reference replaced: a scrape reads the old snapshot or the new one, never a mix.
        self.snapshot = build_snapshot(stats)
        self.renderer.offer(self.snapshot)

    def status(self) -> str:
        return ""

    def summary(self) -> list[str]:
        parts = [f"{self.scrapes} scrapes served"]
        if self._token is not None:
            parts.append(f"{self.unauthorized} refused without the token")
        if self.limiter.refused:
            parts.append(f"{self.limiter.refused} connections refused over the cap of "
                         f"{self.limiter.max_connections}")
        if self.limiter.timed_out:
            parts.append(f"{self.limiter.timed_out} connections closed when their request "
                         "did not arrive in time")
        return ["metrics: " + ", ".join(parts)]

    def finish(self, grace_s: float) -> None:
        """The endpoint keeps serving the last snapshot until close()."""

    def close(self) -> None:
        if self._server is not None:
            self._server.shutdown()  # returns once serve_forever has ended
            self.limiter.close()
            self.renderer.close()
            self._server.server_close()
            self._server = None
        if self._thread is not None:
            self._thread.join(STOP_TIMEOUT_S)
            self._thread = None


@contextmanager
def metrics_output(address: str | None, token_file: str | None,
                   err: IO[str] | None = None) -> Iterator[MetricsOutput | None]:
    """Serves the metrics at `address` for the duration of the block (None: no endpoint)."""
    err = err if err is not None else sys.stderr
    if address is None:
        if token_file is not None:
            raise MetricsError("--metrics-token-file needs --metrics")
        yield None
        return
    try:
        host, port = parse_address(address, "--metrics")
    except ViewError as exc:
        raise MetricsError(str(exc)) from None
    token = read_token(token_file) if token_file is not None else None
    endpoint = MetricsOutput(host, port, token)
    endpoint.start()
    try:
        err.write(f"velto: metrics at {endpoint.url}\n")
        err.flush()
        yield endpoint
    finally:
        endpoint.close()
        for line in endpoint.summary():
            err.write(f"velto: {line}\n")
        err.flush()
