"""The metrics endpoint: `velto run --metrics` serves the run's statistics to Prometheus.

The drain loop hands the statistics to on_stats() at each status period; they are boiled down
there into a MetricsSnapshot, an immutable structure that replaces the previous one in a single
reference assignment. A scrape reads whichever snapshot is current, never the ring or the
drivers, so a scraper that calls often or stalls cannot slow the drain. The exposition (the
Prometheus text format, or OpenMetrics when the scraper's Accept header asks for it) is
prometheus_client's, as are the process metrics beside ours; it is rendered ahead of the scrapes
(Renderer), since formatting a hundred sources takes longer than a scrape may.

The server is a small HTTP/1.1 server on an asyncio event loop of its own thread, as the live
view's is, and its connections go through the same limiter (velto.http_limits): a cap taken from
the process's descriptors (at most MAX_CONNECTIONS), a deadline for each request's head, idle and
non-reading connections closed for newcomers, every refusal counted. It answers GET /metrics and
nothing else. Off loopback it requires the bearer token of --metrics-token-file, as a Prometheus
scrape configuration sends it; the token is compared in constant time and never printed.

It is one output of the run (velto.outputs): attach() serves, on_stats() takes the statistics,
close() stops; the command makes it with from_args().

prometheus_client is the optional extra `velto-core[metrics]`, imported only with --metrics.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import hmac
import http.client
import io
import math
import os
import socket
import stat
import threading
import time
from collections.abc import Callable, Hashable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import IO, Any

from _velto_core import RING_MAX_QUEUED
from velto.config import ConfigError
from velto.http_limits import HEADER_TIMEOUT_S, ConnectionLimiter, ServerThread
from velto.outputs import OutputContext, RunStats

EXTRA = "pip install 'velto-core[metrics]'"
# Connections held at once, at most (fewer when the process may open few descriptors): Prometheus
# keeps one connection per target, so a handful covers a few servers and a person with curl.
MAX_CONNECTIONS = 16
# A request's line and headers: at most this many bytes and header lines; a request's head must
# arrive within the limiter's deadline (http_limits.HEADER_TIMEOUT_S), an idle kept-alive
# connection's next one too.
MAX_HEAD_BYTES = 16384
MAX_HEADERS = 64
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
        ring_capacity=RING_MAX_QUEUED if capacity is None else capacity,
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


# --- the server ------------------------------------------------------------------------------

_REASONS = {200: "OK", 401: "Unauthorized", 404: "Not Found", 405: "Method Not Allowed"}


@dataclass
class _Request:
    method: str
    path: str
    headers: Any  # an http.client.HTTPMessage
    keep_alive: bool


async def _read_request(reader: asyncio.StreamReader) -> _Request | None:
    """The next request's line and headers; None when the connection ended or sent what is not
    a request (the connection is then closed without an answer, as nothing can be relied on)."""
    lines: list[bytes] = []
    size = 0
    while True:
        # A line longer than the reader's limit raises ValueError.
        line = await reader.readline()
        if not line.endswith(b"\n"):
            return None  # the end of the stream, mid-head or before it
        size += len(line)
        if size > MAX_HEAD_BYTES or len(lines) > MAX_HEADERS:
            return None
        if line in (b"\r\n", b"\n"):
            break
        lines.append(line)
    if not lines:
        return None
    words = lines[0].decode("latin-1").split()
    if len(words) != 3 or words[2] not in ("HTTP/1.1", "HTTP/1.0"):
        return None
    try:
        headers = http.client.parse_headers(io.BytesIO(b"".join(lines[1:]) + b"\r\n"))
    except http.client.HTTPException:
        return None
    tokens = {t.strip().lower() for t in headers.get("Connection", "").split(",")}
    # A body (no GET has one) would be read as the next request: the answer closes instead.
    body = headers.get("Content-Length", "0").strip() != "0" or "Transfer-Encoding" in headers
    keep = words[2] == "HTTP/1.1" and "close" not in tokens and not body
    return _Request(words[0], words[1], headers, keep)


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
    """The run's Prometheus endpoint, as one output of the run (velto.outputs' protocol):
    attach() binds and serves, on_stats() takes each period's statistics, close() stops the
    server and says what it served. `counted` are the run's other outputs: those with a
    counters() method (the view's pages and frames) have those counters shown too."""

    name = "metrics"
    grace_s = 0.0

    def __init__(self, host: str, port: int, token: str | None = None, *,
                 counted: Sequence[Any] = (), max_connections: int | None = None,
                 header_timeout_s: float = HEADER_TIMEOUT_S) -> None:
        from velto.view import is_loopback

        if token is None and not is_loopback(host):
            raise MetricsError(f"--metrics {host}:{port} is not a loopback address: give a "
                               "bearer token with --metrics-token-file")
        client = _import_client()
        self.host = host
        self.port = port
        self._token = token.encode() if token is not None else None
        self._counted = [o for o in counted if callable(getattr(o, "counters", None))]
        self.snapshot: MetricsSnapshot | None = None
        # Counted on the server's thread, read by the summary once it has stopped.
        self.scrapes = 0
        self.unauthorized = 0
        self.scrape_cpu_s = 0.0  # CPU time the scrapes' answers took
        # The connections count against a share of the process's descriptors, as the view's do,
        # at most MAX_CONNECTIONS: a few scrapers need a handful.
        self.limiter = (ConnectionLimiter.for_process(ceiling=MAX_CONNECTIONS,
                                                      header_timeout_s=header_timeout_s)
                        if max_connections is None
                        else ConnectionLimiter(max_connections, header_timeout_s))
        self.renderer = Renderer()
        # What prometheus_client gives about the process, read at each scrape.
        self.process = client.CollectorRegistry(auto_describe=False)
        client.ProcessCollector(registry=self.process)
        client.PlatformCollector(registry=self.process)
        client.GCCollector(registry=self.process)
        self._socket: socket.socket | None = None
        self._server = ServerThread("velto-metrics")
        self._err: IO[str] | None = None

    @property
    def url(self) -> str:
        from velto.view import display_host

        return f"http://{display_host(self.host)}:{self.port}/metrics"

    def start(self) -> None:
        """Binds (on this thread: a port in use is a MetricsError at once) and serves."""
        from velto.view import ViewError, listen

        try:
            self._socket = listen(self.host, self.port, "the metrics")
        except ViewError as exc:
            raise MetricsError(str(exc)) from None
        self.port = self._socket.getsockname()[1]  # the port chosen for port 0
        self.renderer.start()
        try:
            self._server.start(self._serve, STOP_TIMEOUT_S)
        except TimeoutError:
            raise MetricsError("the metrics server did not start within "
                               f"{STOP_TIMEOUT_S:g} s") from None
        except RuntimeError as exc:
            raise MetricsError(f"the metrics server failed to start: {exc}") from None

    def authorized(self, header: str) -> bool:
        if self._token is None:
            return True
        scheme, _, credentials = header.strip().partition(" ")
        # Compared in constant time; the bytes of a header are latin-1 as they are read.
        given = credentials.strip().encode("latin-1", "replace")
        return scheme.lower() == "bearer" and hmac.compare_digest(given, self._token)

    def render(self, accept: str) -> tuple[bytes, str]:
        """The exposition of the current snapshot and the process, in the format `accept` asks."""
        text, encoder, content_type = self.renderer.exposition(accept)
        return text + encoder(self.process), content_type

    # --- the output protocol: called on the run loop's thread ---

    def attach(self, context: OutputContext) -> None:
        """Serves; nothing is added to the drain loop: the statistics come through on_stats()."""
        self.start()
        self._err = context.err
        context.err.write(f"velto: metrics at {self.url}\n")
        context.err.flush()

    def on_stats(self, stats: RunStats) -> None:
        sample: dict[str, Any] = {"runtime": stats.runtime, "drain": stats.drain,
                                  "output_names": stats.output_names}
        if self._counted:
            sample["outputs"] = {o.name: o.counters() for o in self._counted}
        # One reference replaced: a scrape reads the old snapshot or the new one, never a mix.
        self.snapshot = build_snapshot(sample)
        self.renderer.offer(self.snapshot)

    def status(self) -> str:
        return ""

    def messages_written(self) -> int | None:
        return None

    def finish(self, grace_s: float) -> None:
        pass  # the endpoint serves the last snapshot until close()

    def summary(self) -> list[str]:
        return []  # what was served is known once the server has stopped: close() says it

    def served(self) -> str:
        """What the endpoint served, for the line close() writes."""
        parts = [f"{self.scrapes} scrapes served"]
        if self._token is not None:
            parts.append(f"{self.unauthorized} refused without the token")
        return f"metrics: {', '.join(parts)}; {self.limiter.stats.summary()}"

    def close(self) -> None:
        self._server.stop(STOP_TIMEOUT_S)
        self.renderer.close()
        if self._socket is not None:
            self._socket.close()  # the server's copy is closed with it; this one if it never ran
            self._socket = None
        if self._err is not None:
            self._err.write(f"velto: {self.served()}\n")
            self._err.flush()
            self._err = None

    # --- the server thread: one event loop, every connection through the limiter ---

    async def _serve(self, ready: Callable[[], None], stopping: asyncio.Event) -> None:
        loop = asyncio.get_running_loop()
        self.limiter.install(loop)
        tasks: set[asyncio.Task[None]] = set()

        def connected(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            task = loop.create_task(self._connection(reader, writer))
            tasks.add(task)
            task.add_done_callback(tasks.discard)

        def protocol() -> asyncio.BaseProtocol:
            reader = asyncio.StreamReader(limit=MAX_HEAD_BYTES)
            return asyncio.StreamReaderProtocol(reader, connected)

        assert self._socket is not None
        server = await loop.create_server(self.limiter.wrap(protocol), sock=self._socket)
        try:
            ready()
            await stopping.wait()
        finally:
            server.close()
            server.abort_clients()
            for task in list(tasks):
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

    async def _connection(self, reader: asyncio.StreamReader,
                          writer: asyncio.StreamWriter) -> None:
        """Answers a connection's requests until it closes, sends what is not a request, asks
        to close, or keeps still: the first request's head is timed by the limiter, each next
        one from the end of the answer before it by the same deadline."""
        clean = False
        try:
            while True:
                try:
                    async with asyncio.timeout(self.limiter.header_timeout_s):
                        request = await _read_request(reader)
                except TimeoutError:
                    return
                if request is None:
                    return
                status, body, headers = self._answer(request)
                keep = request.keep_alive and status in (200, 404)
                head = [f"HTTP/1.1 {status} {_REASONS[status]}",
                        f"Content-Length: {len(body)}", "Cache-Control: no-store",
                        "X-Content-Type-Options: nosniff",
                        *(f"{k}: {v}" for k, v in headers.items())]
                if not keep:
                    head.append("Connection: close")
                writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)
                # A scraper that stops reading the answer is let go after SOCKET_TIMEOUT_S.
                async with asyncio.timeout(SOCKET_TIMEOUT_S):
                    await writer.drain()
                if not keep:
                    clean = True
                    return
        except (ConnectionError, TimeoutError, ValueError, asyncio.IncompleteReadError):
            pass  # the connection broke, sent an endless line, or did not take its answer
        finally:
            if clean:
                writer.close()
            else:
                writer.transport.abort()

    def _answer(self, request: _Request) -> tuple[int, bytes, dict[str, str]]:
        text = {"Content-Type": "text/plain; charset=utf-8"}
        if request.method != "GET":
            return 405, b"405: only GET\n", {**text, "Allow": "GET"}
        if not self.authorized(request.headers.get("Authorization", "")):
            self.unauthorized += 1
            return 401, b"401: a bearer token is required\n", {
                **text, "WWW-Authenticate": 'Bearer realm="velto"'}
        if request.path.partition("?")[0] != "/metrics":
            return 404, b"404: the metrics are at /metrics\n", text
        cpu = time.thread_time()
        body, content_type = self.render(request.headers.get("Accept", ""))
        self.scrapes += 1
        self.scrape_cpu_s += time.thread_time() - cpu
        return 200, body, {"Content-Type": content_type}


def from_args(args: argparse.Namespace, counted: Sequence[Any] = ()) -> MetricsOutput | None:
    """The endpoint that --metrics and --metrics-token-file ask for, or None; MetricsError for
    an address or a token file that cannot be used, or a missing extra. `counted`: the run's
    other outputs (see MetricsOutput)."""
    if args.metrics is None:
        if args.metrics_token_file is not None:
            raise MetricsError("--metrics-token-file needs --metrics")
        return None
    # The view's module has the address rules; it is loaded only with --metrics or --view.
    from velto.view import ViewError, parse_address

    try:
        host, port = parse_address(args.metrics, "--metrics")
    except ViewError as exc:
        raise MetricsError(str(exc)) from None
    token = read_token(args.metrics_token_file) if args.metrics_token_file is not None else None
    return MetricsOutput(host, port, token, counted=counted)
