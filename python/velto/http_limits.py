"""Limits for velto's small HTTP servers (the live view, and any later one): how many connections
one server may hold, how long a connection may take to send its request header, and how many of
the process's descriptors that leaves to the drivers and outputs.

The servers run on an event loop of their own thread (`ServerThread`), apart from the run loop.

The limits work on plain asyncio: `ConnectionLimiter.wrap()` wraps the protocol factory a server hands
to `loop.create_server()` (for aiohttp, the `web.Server` of a runner), so it knows nothing of
HTTP beyond where a request header ends. Everything runs on the server's event loop.

A connection is admitted while fewer than `max_connections` are open. When all are taken, the
oldest connection that has not yet sent a whole request header makes room (an idle or half-sent
client never blocks a page that asks at once); failing that, the connection that has stopped
taking what it is sent for the longest (its transport paused writing: a client that does not
read); when every connection is busy and reading, the new one is closed at once. A connection whose first request header has not arrived within
`header_timeout_s` is closed. Each refusal is counted, never logged, so a flood of connections
cannot fill the log.
"""

from __future__ import annotations

import asyncio
import collections
import errno
import resource
import threading
from collections.abc import Callable, Coroutine
from dataclasses import dataclass
from typing import Any, cast

# What a server may hold of the process's descriptors: the rest stays for the ports, the region,
# the output files and the broker's connection, whatever the clients do.
DESCRIPTOR_SHARE = 0.25
# Connections one server holds at most, however many descriptors the system allows: each costs a
# descriptor and some buffers, and a few pages need a handful.
MAX_CONNECTIONS = 256
# A client has this long after connecting to send its whole request header.
HEADER_TIMEOUT_S = 5.0

# accept() failures that mean "no descriptor or memory just now"; asyncio logs each one (with a
# traceback) and retries a second later, which a flood turns into thousands of lines.
_ACCEPT_RESOURCE_ERRORS = frozenset({errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM})


def raise_descriptor_limit() -> int:
    """Raises this process's soft limit of open descriptors to its hard limit and returns the new
    soft limit. Raising the soft limit needs no privilege; when it fails, the old one stays."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        target = hard
        if hard == resource.RLIM_INFINITY:
            # No finite hard limit: the kernel's per-process ceiling still applies.
            try:
                with open("/proc/sys/fs/nr_open") as f:
                    target = int(f.read())
            except (OSError, ValueError):
                target = max(soft, 1 << 20)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
            soft = target
        except (ValueError, OSError):
            pass
    return soft


def connection_budget(descriptor_limit: int, share: float = DESCRIPTOR_SHARE,
                      ceiling: int = MAX_CONNECTIONS) -> int:
    """Connections a server may hold when the process may open `descriptor_limit` descriptors:
    `share` of them, at most `ceiling`, and at least 1."""
    return max(1, min(ceiling, int(descriptor_limit * share)))


@dataclass
class LimiterStats:
    """Counts since the limiter was made; `open` is the number held now."""

    open: int = 0
    accepted: int = 0
    refused_full: int = 0  # closed at once: every connection was busy with a request
    evicted_idle: int = 0  # made room for a newer connection before sending a whole header
    evicted_stalled: int = 0  # made room for a newer connection while not reading
    header_timeouts: int = 0  # no whole request header within the timeout
    accept_failures: int = 0  # accept() found no descriptor or memory

    @property
    def refused(self) -> int:
        return (self.refused_full + self.evicted_idle + self.evicted_stalled
                + self.header_timeouts + self.accept_failures)

    def as_dict(self) -> dict[str, int]:
        return {"open": self.open, "accepted": self.accepted, "refused_full": self.refused_full,
                "evicted_idle": self.evicted_idle, "evicted_stalled": self.evicted_stalled,
                "header_timeouts": self.header_timeouts,
                "accept_failures": self.accept_failures}

    def summary(self) -> str:
        return (f"{self.accepted} connections, {self.refused} refused or closed early "
                f"({self.refused_full} while full, {self.evicted_idle} idle and "
                f"{self.evicted_stalled} not reading closed for newer ones, "
                f"{self.header_timeouts} without a request header in time, "
                f"{self.accept_failures} without a free descriptor)")


class _Guarded(asyncio.Protocol):
    """One connection: passes every event to the server's own protocol, and watches for the end
    of the first request header."""

    def __init__(self, limiter: ConnectionLimiter, inner: asyncio.BaseProtocol) -> None:
        self._limiter = limiter
        self._inner: Any = inner
        self._transport: asyncio.Transport | None = None
        self._timer: asyncio.TimerHandle | None = None
        self._tail = b""
        self.admitted = False  # the server's protocol was told of the connection
        self.counted = False  # the limiter holds a place for it
        self.waiting = True  # no whole request header yet

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        # A stream server's transports are read-write ones, which can be aborted.
        self._transport = cast(asyncio.Transport, transport)
        if not self._limiter._admit(self):
            self._transport.abort()
            return
        self.admitted = True
        self._timer = asyncio.get_running_loop().call_later(
            self._limiter.header_timeout_s, self._header_late)
        self._inner.connection_made(transport)

    def data_received(self, data: bytes) -> None:
        if self.waiting:
            # A header ends with an empty line; the last bytes of the previous piece are kept so
            # that an end split across two pieces is seen. A bare LF ending is accepted as the
            # server's parser accepts it.
            seen = self._tail + data[:4096]
            if b"\n\r\n" in seen or b"\n\n" in seen:
                self._header_arrived()
            else:
                self._tail = seen[-2:]
        self._inner.data_received(data)

    def eof_received(self) -> bool | None:
        result: bool | None = self._inner.eof_received()
        return result

    def pause_writing(self) -> None:
        self._limiter._stalled(self, True)
        self._inner.pause_writing()

    def resume_writing(self) -> None:
        self._limiter._stalled(self, False)
        self._inner.resume_writing()

    def connection_lost(self, exc: Exception | None) -> None:
        if self._timer is not None:
            self._timer.cancel()
        if self.counted:
            self._limiter._release(self)
        if self.admitted:
            self._inner.connection_lost(exc)

    def _header_arrived(self) -> None:
        self.waiting = False
        self._tail = b""
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._limiter._working(self)

    def _header_late(self) -> None:
        if self.waiting and self._transport is not None:
            self._limiter.stats.header_timeouts += 1
            self._transport.abort()

    def evict(self) -> None:
        if self._transport is not None:
            self._transport.abort()


class ConnectionLimiter:
    """Admits at most `max_connections` connections at once to the servers whose protocol
    factories it wraps (see the module's text). Used on one event loop only."""

    def __init__(self, max_connections: int, header_timeout_s: float = HEADER_TIMEOUT_S) -> None:
        if max_connections < 1:
            raise ValueError("max_connections must be at least 1")
        self.max_connections = max_connections
        self.header_timeout_s = header_timeout_s
        self.stats = LimiterStats()
        # Connections still without a whole request header, oldest first.
        self._waiting: collections.OrderedDict[_Guarded, None] = collections.OrderedDict()
        # Connections whose transport has paused writing (the client is not reading), the one
        # paused longest first.
        self._stalled_now: collections.OrderedDict[_Guarded, None] = collections.OrderedDict()
        self._held: set[_Guarded] = set()

    @classmethod
    def for_process(cls, share: float = DESCRIPTOR_SHARE, ceiling: int = MAX_CONNECTIONS,
                    header_timeout_s: float = HEADER_TIMEOUT_S) -> ConnectionLimiter:
        """A limiter sized to `share` of the descriptors this process may open, after raising its
        soft limit to the hard one."""
        return cls(connection_budget(raise_descriptor_limit(), share, ceiling), header_timeout_s)

    def wrap(self, factory: Callable[[], asyncio.BaseProtocol]) -> Callable[[], asyncio.Protocol]:
        """A protocol factory for `loop.create_server()` whose connections this limiter holds."""
        return lambda: _Guarded(self, factory())

    def install(self, loop: asyncio.AbstractEventLoop) -> None:
        """Counts the loop's accept() failures for lack of descriptors instead of letting asyncio
        log each one; every other error goes to the handler that was there."""
        previous = loop.get_exception_handler()

        def handler(loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
            exc = context.get("exception")
            if isinstance(exc, OSError) and exc.errno in _ACCEPT_RESOURCE_ERRORS:
                self.stats.accept_failures += 1
                return
            if previous is not None:
                previous(loop, context)
            else:
                loop.default_exception_handler(context)

        loop.set_exception_handler(handler)

    def _admit(self, conn: _Guarded) -> bool:
        if len(self._held) >= self.max_connections:
            if self._waiting:
                oldest, _ = self._waiting.popitem(last=False)
                self.stats.evicted_idle += 1
            elif self._stalled_now:
                oldest, _ = self._stalled_now.popitem(last=False)
                self.stats.evicted_stalled += 1
            else:
                self.stats.refused_full += 1
                return False
            # Its place is free at once; its connection_lost comes on the next loop turn.
            self._release(oldest)
            oldest.evict()
        conn.counted = True
        self._held.add(conn)
        self._waiting[conn] = None
        self.stats.accepted += 1
        self.stats.open = len(self._held)
        return True

    def _working(self, conn: _Guarded) -> None:
        self._waiting.pop(conn, None)

    def _stalled(self, conn: _Guarded, paused: bool) -> None:
        if paused and conn.counted:
            self._stalled_now[conn] = None
        else:
            self._stalled_now.pop(conn, None)

    def _release(self, conn: _Guarded) -> None:
        conn.counted = False
        self._waiting.pop(conn, None)
        self._stalled_now.pop(conn, None)
        self._held.discard(conn)
        self.stats.open = len(self._held)


def _name_os_thread(name: str) -> None:
    # The kernel's name for the thread, as top -H and /proc/PID/task/*/comm show it: what a
    # server costs can then be told from the drain's and the drivers' CPU.
    try:
        import ctypes

        ctypes.CDLL(None).prctl(15, name.encode()[:15], 0, 0, 0)  # PR_SET_NAME
    except (OSError, AttributeError):
        pass


Serve = Callable[[Callable[[], None], asyncio.Event], Coroutine[Any, Any, None]]


class ServerThread:
    """A server's event loop on a daemon thread of its own, named `name`.

    start(serve, timeout_s) runs `serve(ready, stopping)` there: the coroutine calls ready() once
    it listens, and serves until the event `stopping` is set. start() returns then; it raises
    TimeoutError when ready() does not come within `timeout_s`, or RuntimeError with what the
    coroutine raised first. stop() sets `stopping` from any thread and waits for the end.
    """

    def __init__(self, name: str) -> None:
        self.name = name
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stopping: asyncio.Event | None = None
        self._thread: threading.Thread | None = None
        self._ready = threading.Event()
        self._error: BaseException | None = None

    def start(self, serve: Serve, timeout_s: float) -> None:
        self._thread = threading.Thread(target=self._run, args=(serve,), name=self.name,
                                        daemon=True)
        self._thread.start()
        if not self._ready.wait(timeout_s):
            raise TimeoutError(f"not ready within {timeout_s:g} s")
        if self._error is not None:
            raise RuntimeError(str(self._error) or type(self._error).__name__)

    def stop(self, timeout_s: float) -> None:
        if self._loop is not None and self._stopping is not None:
            try:
                self._loop.call_soon_threadsafe(self._stopping.set)
            except RuntimeError:
                pass  # the loop has already ended
        if self._thread is not None:
            self._thread.join(timeout_s)
        self._loop = None

    def _run(self, serve: Serve) -> None:
        _name_os_thread(self.name)
        loop = asyncio.new_event_loop()
        self._loop = loop

        async def main() -> None:
            self._stopping = asyncio.Event()
            await serve(self._ready.set, self._stopping)

        try:
            loop.run_until_complete(main())
        except BaseException as exc:  # reported by start(), which is waiting for it
            self._error = exc
        finally:
            self._ready.set()
            loop.close()
