"""The live view: `velto run --view` and `velto demo --view` serve a page that charts every
source while the command runs as usual.

The data path: the core's DrainLoop hands every drained run to a ViewFeed (C++, without the
interpreter lock), which keeps at most a few hundred records per source per second of message
time, within a fixed bound. A server thread takes what the feed kept a few times a second and
sends it to each page as one server-sent event holding the JSON lines `velto run` writes, beside
the runtime's statistics. Each page has a short queue of its own; a page that falls behind loses
its oldest frames, counted and shown on it, and nothing waits for it.

The server (aiohttp) and the charts (plotly.js, shipped inside the plotly package and served from
here: no network needed) are the optional extra `velto-core[view]`, imported only with --view.
"""

from __future__ import annotations

import asyncio
import collections
import hmac
import ipaddress
import json
import os
import secrets
import socket
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from importlib import resources
from typing import Any

import _velto_core
from velto.config import ConfigError
from velto.http_limits import HEADER_TIMEOUT_S, ConnectionLimiter, ServerThread

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8765
DEFAULT_WINDOW_S = 30.0
# Five frames a second: the table refreshes at least four times a second.
FRAME_PERIOD_S = 0.2
# At most this many points per series per second reach the browser.
MAX_POINTS_PER_S = 100.0
# Frames waiting for one page; past this its oldest frame is dropped and counted.
CLIENT_QUEUE_FRAMES = 4
# Bytes a page's stream may hold in the kernel and in the server's transport. On loopback the
# kernel would otherwise grow a send buffer to megabytes (its segments are 64 KiB), seconds of
# frames that a page which has stopped reading would never see, uncounted.
STREAM_SOCKET_BYTES = 64 * 1024
STREAM_TRANSPORT_BYTES = 32 * 1024
# Live streams served at once; more are refused with 503, so that pages left open (or opened on
# purpose) cannot pin the server's memory without limit.
MAX_PAGES = 32
# Files go out in pieces of this size, each after the client has taken most of the one before:
# a client that does not read holds at most about two pieces and the transport's buffer, not the
# whole 4.6 MB of plotly.js.
FILE_CHUNK_BYTES = 32 * 1024
# A client that takes no piece of a file within this time is cut off (and counted).
SEND_STALL_S = 10.0
# What the server keeps of the last window for pages opened late, at most.
HISTORY_BYTES = 32 << 20
MAX_WINDOW_S = 24 * 3600.0
START_TIMEOUT_S = 30.0
STOP_TIMEOUT_S = 10.0
PAGE_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/view.js": ("view.js", "text/javascript; charset=utf-8"),
    "/view.css": ("view.css", "text/css; charset=utf-8"),
}
EXTRA = "pip install 'velto-core[view]'"


class ViewError(ConfigError):
    """The view cannot be served; the message is one line for the user (exit status 2)."""


def parse_address(text: str, option: str = "--view") -> tuple[str, int]:
    """[HOST:]PORT, with an IPv6 host in brackets; the host defaults to the loopback address.
    `option` names the flag in the messages."""
    host, sep, port_text = text.rpartition(":")
    if not sep:
        host, port_text = DEFAULT_HOST, text
    elif host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        raise ViewError(f"{option} {text}: write an IPv6 address in brackets, e.g. [::1]:8765")
    if not host:
        raise ViewError(f"{option} {text}: the host before the colon is empty")
    try:
        port = int(port_text)
    except ValueError:
        raise ViewError(f"{option} {text}: the port must be a number from 0 to 65535") from None
    if not 0 <= port <= 65535:
        raise ViewError(f"{option} {text}: the port must be a number from 0 to 65535")
    return host, port


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def display_host(host: str) -> str:
    """The host as a URL shows it: this machine's name for a wildcard, IPv6 in brackets."""
    if host in ("0.0.0.0", "::", ""):
        return socket.gethostname()
    return f"[{host}]" if ":" in host else host


def listen(host: str, port: int, what: str) -> socket.socket:
    """A listening socket, bound on the caller's thread so that a port in use is the caller's
    error at once; ViewError names `what` cannot be served."""
    try:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        return socket.create_server((host, port), family=family)
    except (OSError, OverflowError) as exc:
        # create_server() adds the address to the system's text; the address is said below.
        reason = os.strerror(exc.errno) if isinstance(exc, OSError) and exc.errno else exc
        raise ViewError(f"cannot serve {what} on {host}:{port}: {reason}") from None


def _host_of(header: str) -> str:
    if header.startswith("["):
        return header[1:].partition("]")[0]
    return header.rpartition(":")[0] if header.count(":") == 1 else header


def _import_server() -> tuple[Any, str]:
    missing = "--view needs the package {}, which is not installed: " + EXTRA
    try:
        from aiohttp import web
    except ImportError:
        raise ViewError(missing.format("aiohttp")) from None
    try:
        from plotly.offline import (  # type: ignore[import-untyped,import-not-found,unused-ignore]
            get_plotlyjs,
        )
    except ImportError:
        raise ViewError(missing.format("plotly")) from None
    return web, get_plotlyjs()


@dataclass
class _Client:
    """One page's live stream: its own frame queue and counters."""

    queue: asyncio.Queue[bytes]
    sent: int = 0
    missed: int = 0

    def offer(self, frame: bytes) -> None:
        # Called on the server's loop only, so nothing runs between the check and the put.
        if self.queue.full():
            self.queue.get_nowait()
            self.missed += 1
        self.queue.put_nowait(frame)


class LiveView:
    """The page's server, on a thread of its own with its own event loop.

    start() binds and returns once the server listens; attach() puts the feed behind the run
    loop's DrainLoop; publish_stats() hands over the latest statistics text; close() stops it.
    velto.outputs.view does each at its time in a run.
    """

    def __init__(self, host: str, port: int, window_s: float = DEFAULT_WINDOW_S,
                 max_points_per_s: float = MAX_POINTS_PER_S) -> None:
        if not 0 < window_s <= MAX_WINDOW_S:
            raise ViewError(f"--view-window {window_s:g}: must be above 0 and at most "
                            f"{MAX_WINDOW_S:g} seconds")
        self._web, plotly_js = _import_server()
        self.host = host
        self.port = port
        self.window_s = window_s
        self.token = None if is_loopback(host) else secrets.token_urlsafe(24)
        self.feed = _velto_core.ViewFeed(max_points_per_s=max_points_per_s)
        self._plotly_js = plotly_js.encode()
        self._files = {path: (resources.files("velto.view_page").joinpath(name).read_bytes(), kind)
                       for path, (name, kind) in PAGE_FILES.items()}
        self._stats = b"null"
        # The records of the last window, so that a page opened late starts with a full chart.
        self._history: collections.deque[bytes] = collections.deque(
            maxlen=int(window_s / FRAME_PERIOD_S) + 1)
        self._history_bytes = 0
        self._clients: list[_Client] = []
        self.pages_served = 0
        self.files_stalled = 0
        self.limiter: ConnectionLimiter | None = None
        self.frames_sent = 0
        self.frames_missed = 0
        self._counting = threading.Lock()
        self._server = ServerThread("velto-view")
        self._socket: socket.socket | None = None

    @property
    def url(self) -> str:
        query = f"?token={self.token}" if self.token else ""
        return f"http://{display_host(self.host)}:{self.port}/{query}"

    def start(self) -> None:
        self._socket = listen(self.host, self.port, "the view")
        self.port = self._socket.getsockname()[1]  # the port chosen for port 0
        # Every connection of the view counts against a share of the process's descriptors, so
        # that clients can never take the ones a replugged port or an output needs.
        self.limiter = ConnectionLimiter.for_process()
        try:
            self._server.start(self._serve, START_TIMEOUT_S)
        except TimeoutError:
            raise ViewError(f"the view server did not start within {START_TIMEOUT_S:g} s") from None
        except RuntimeError as exc:
            raise ViewError(f"the view server failed to start: {exc}") from None

    def attach(self, loop: _velto_core.DrainLoop) -> None:
        loop.add_view(self.feed)

    def publish_stats(self, stats_json: str) -> None:
        # One reference replaced: the server thread reads whichever text is current.
        self._stats = stats_json.encode()

    def close(self) -> None:
        self._server.stop(STOP_TIMEOUT_S)

    def counters(self) -> dict[str, int]:
        """Pages served and frames sent and missed so far, the open pages' included; a snapshot
        taken from any thread."""
        with self._counting:
            clients = list(self._clients)
            closed_sent, closed_missed = self.frames_sent, self.frames_missed
        return {"pages_served": self.pages_served,
                "frames_sent": closed_sent + sum(c.sent for c in clients),
                "frames_missed": closed_missed + sum(c.missed for c in clients)}

    def summary(self) -> str:
        connections = f"; {self.limiter.stats.summary()}" if self.limiter is not None else ""
        return (f"view: {self.pages_served} live streams served, {self.frames_sent} frames sent, "
                f"{self.frames_missed} frames missed by pages that fell behind, "
                f"{self.files_stalled} file transfers cut off for not reading{connections}")

    # --- the server thread -------------------------------------------------------------------

    async def _serve(self, ready: Callable[[], None], stopping: asyncio.Event) -> None:
        web = self._web
        app = web.Application(middlewares=[self._guard])
        for path in self._files:
            app.router.add_get(path, self._page, allow_head=False)
        app.router.add_get("/plotly.min.js", self._plotly, allow_head=False)
        app.router.add_get("/events", self._events, allow_head=False)
        # A connection idle after a response is closed as soon as one that never sent a request.
        runner = web.AppRunner(app, access_log=None, handle_signals=False, shutdown_timeout=1.0,
                               keepalive_timeout=HEADER_TIMEOUT_S)
        await runner.setup()
        assert self.limiter is not None and self._socket is not None
        loop = asyncio.get_running_loop()
        self.limiter.install(loop)
        server = None
        try:
            # The runner's server is the protocol factory a site would hand to create_server();
            # here each of its connections goes through the limiter first.
            server = await loop.create_server(self.limiter.wrap(runner.server), sock=self._socket)
            ready()
            frames = asyncio.ensure_future(self._frames())
            await stopping.wait()
            frames.cancel()
        finally:
            if server is not None:
                server.close()
            await runner.cleanup()

    def _host_allowed(self, header: str) -> bool:
        # A page of another site can reach a loopback server through a name that resolves to
        # 127.0.0.1 (DNS rebinding); a Host header that is not an address or localhost is refused.
        host = _host_of(header)
        if host == "localhost":
            return True
        try:
            ipaddress.ip_address(host)
            return True
        except ValueError:
            return False

    @property
    def _guard(self) -> Any:
        from aiohttp import web  # present: __init__ imported it

        @web.middleware
        async def guard(request: Any, handler: Any) -> Any:
            if self.token is not None:
                given = request.query.get("token", "")
                if not hmac.compare_digest(given.encode(), self.token.encode()):
                    return web.Response(status=403, text="403: open the address velto printed, "
                                        "with its token\n")
            elif not self._host_allowed(request.host):
                return web.Response(status=403, text="403: unexpected Host header\n")
            if request.method != "GET":
                return web.Response(status=405, text="405: only GET\n", headers={"Allow": "GET"})
            response = await handler(request)
            response.headers["X-Content-Type-Options"] = "nosniff"
            response.headers["X-Frame-Options"] = "DENY"
            response.headers["Referrer-Policy"] = "no-referrer"  # the token stays on the box
            return response

        return guard

    async def _page(self, request: Any) -> Any:
        body, kind = self._files[request.path]
        if request.path == "/":
            query = f"?token={self.token}" if self.token else ""
            body = body.replace(b"{{query}}", query.encode())
        return await self._send_file(request, body, {"Content-Type": kind,
                                                     "Cache-Control": "no-store"})

    async def _plotly(self, request: Any) -> Any:
        return await self._send_file(request, self._plotly_js, {
            "Content-Type": "text/javascript; charset=utf-8", "Cache-Control": "max-age=3600"})

    @staticmethod
    def _small_buffers(request: Any) -> None:
        transport = request.transport
        if transport is not None:
            transport.set_write_buffer_limits(high=STREAM_TRANSPORT_BYTES)
            sock = transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, STREAM_SOCKET_BYTES)

    async def _send_file(self, request: Any, body: bytes, headers: dict[str, str]) -> Any:
        # Piece by piece, each write waiting until the transport has passed most of the last one
        # on: the file itself is shared by every client, only the pieces in flight are per client.
        response = self._web.StreamResponse(headers=headers)
        response.content_length = len(body)
        self._small_buffers(request)
        await response.prepare(request)
        whole = memoryview(body)
        try:
            for start in range(0, len(whole), FILE_CHUNK_BYTES):
                await asyncio.wait_for(response.write(whole[start:start + FILE_CHUNK_BYTES]),
                                       SEND_STALL_S)
            await response.write_eof()
        except TimeoutError:
            self.files_stalled += 1
            if request.transport is not None:
                request.transport.abort()
        except ConnectionError:
            pass  # the client went away, or was closed to make room for another
        return response

    async def _frames(self) -> None:
        while True:
            await asyncio.sleep(FRAME_PERIOD_S)
            # Taken even when no page is open: the feed must not fill up.
            lines = self.feed.take()
            records = lines.rstrip(b"\n").replace(b"\n", b",")
            if len(self._history) == self._history.maxlen:
                self._history_bytes -= len(self._history[0])
            self._history.append(records)
            self._history_bytes += len(records)
            while self._history_bytes > HISTORY_BYTES:
                self._history_bytes -= len(self._history.popleft())
            if not self._clients:
                continue
            frame = self._frame(records)
            for client in self._clients:
                client.offer(frame)

    def _frame(self, records: bytes) -> bytes:
        # Everything but the page's own counters, which _events adds; the records are JSON lines
        # joined with commas, so they go in as they are, without being parsed here.
        head = {"time": time.time(), "window_s": self.window_s,
                "max_points_per_s": MAX_POINTS_PER_S,
                "ring_max_queued": _velto_core.RING_MAX_QUEUED, "feed": self.feed.stats(),
                "pages": [{"sent": c.sent, "missed": c.missed} for c in self._clients],
                "connections": self.limiter.stats.as_dict() if self.limiter else None}
        return (json.dumps(head, separators=(",", ":"))[:-1].encode() + b',"stats":' + self._stats
                + b',"records":[' + records + b"]")

    async def _events(self, request: Any) -> Any:
        web = self._web
        if len(self._clients) >= MAX_PAGES:
            return web.Response(status=503, text=f"503: {MAX_PAGES} live pages are open already\n")
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream",
                                               "Cache-Control": "no-store"})
        self._small_buffers(request)
        await response.prepare(request)
        client = _Client(asyncio.Queue(maxsize=CLIENT_QUEUE_FRAMES))
        self._clients.append(client)
        self.pages_served += 1
        client.offer(self._frame(b",".join(r for r in self._history if r)))
        try:
            while True:
                frame = await client.queue.get()
                page = b',"page":{"sent":%d,"missed":%d}}' % (client.sent, client.missed)
                await response.write(b"data: " + frame + page + b"\n\n")
                client.sent += 1
        except (ConnectionError, asyncio.CancelledError):
            pass  # the page went away, or the server is stopping
        finally:
            # As one step for counters(), which must never see a page's frames twice or not at all.
            with self._counting:
                self._clients.remove(client)
                self.frames_sent += client.sent
                self.frames_missed += client.missed
        return response
