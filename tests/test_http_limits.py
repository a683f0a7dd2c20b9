"""The connection limiter of velto's HTTP servers on a plain asyncio server (no HTTP library):
the budget taken from the descriptor limit, admission up to the cap, idle connections making
room for new ones, busy ones never, the request-header deadline, and counts instead of logs."""

from __future__ import annotations

import asyncio
import errno
import resource
import socket
import subprocess
import sys

import pytest

from velto.http_limits import ConnectionLimiter, connection_budget


@pytest.mark.parametrize(("limit", "expected"), [
    (256, 64),        # a quarter of a small limit
    (1024, 256),      # the common default, at the ceiling
    (1 << 20, 256),   # a raised limit: never more than the ceiling
    (3, 1),           # at least one
])
def test_budget_is_a_share_of_the_descriptors_up_to_a_ceiling(limit: int, expected: int) -> None:
    assert connection_budget(limit) == expected


def test_soft_descriptor_limit_is_raised_to_the_hard_one() -> None:
    # In a child, so this process keeps its limits.
    code = ("import resource\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (64, 512))\n"
            "from velto.http_limits import raise_descriptor_limit\n"
            "print(raise_descriptor_limit(), resource.getrlimit(resource.RLIMIT_NOFILE)[0])\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=30, check=True).stdout
    assert out.split() == ["512", "512"]


class Echo(asyncio.Protocol):
    """Answers "ok" to each whole request header; stands in for an HTTP server's protocol."""

    made = 0
    lost = 0

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        Echo.made += 1
        self.transport = transport
        self.buffer = b""

    def data_received(self, data: bytes) -> None:
        self.buffer += data
        if b"\r\n\r\n" in self.buffer:
            self.buffer = b""
            self.transport.write(b"ok")  # type: ignore[attr-defined]

    def connection_lost(self, exc: Exception | None) -> None:
        Echo.lost += 1


async def _serve(limiter: ConnectionLimiter) -> tuple[asyncio.AbstractServer, int]:
    loop = asyncio.get_running_loop()
    limiter.install(loop)
    server = await loop.create_server(limiter.wrap(Echo), "127.0.0.1", 0)
    return server, server.sockets[0].getsockname()[1]


async def _connect(port: int, send: bytes = b"") -> tuple[asyncio.StreamReader,
                                                          asyncio.StreamWriter]:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    if send:
        writer.write(send)
        await writer.drain()
    return reader, writer


async def _closed(reader: asyncio.StreamReader, timeout: float) -> bool:
    try:
        while await asyncio.wait_for(reader.read(100), timeout):
            pass
        return True
    except TimeoutError:  # an OSError too: caught first
        return False
    except OSError:
        return True


REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize(("pieces", "answered"), [
    ([REQUEST], True),
    ([REQUEST[:-3], REQUEST[-3:]], True),           # the end split across two pieces
    ([REQUEST[:-1], REQUEST[-1:]], True),
    ([b"GET / HTTP/1.1\nHost: x\n\n"], True),       # bare line feeds
    ([b"GET / HTTP/1.1\r\nHost: x\r\n"], False),    # half a header
    ([], False),                                    # nothing at all
])
def test_connection_without_a_whole_header_in_time_is_closed(pieces: list[bytes],
                                                              answered: bool) -> None:
    async def main() -> None:
        limiter = ConnectionLimiter(4, header_timeout_s=0.3)
        server, port = await _serve(limiter)
        reader, writer = await _connect(port)
        for piece in pieces:
            writer.write(piece)
            await writer.drain()
            await asyncio.sleep(0.05)
        # A header that arrived in time keeps its connection past the deadline.
        assert await _closed(reader, 1.0) is not answered
        assert limiter.stats.header_timeouts == (0 if answered else 1)
        assert limiter.stats.open == (1 if answered else 0)
        writer.close()
        server.close()

    asyncio.run(main())


def test_full_server_takes_the_newest_in_place_of_the_oldest_idle_one() -> None:
    async def main() -> None:
        limiter = ConnectionLimiter(3, header_timeout_s=30)
        server, port = await _serve(limiter)
        busy = await _connect(port, REQUEST)
        assert await busy[0].readexactly(2) == b"ok"
        idle = [await _connect(port) for _ in range(2)]
        await asyncio.sleep(0.05)
        assert limiter.stats.open == 3
        # The server is full: a newcomer with a request is served, the oldest idle one leaves.
        fresh = await _connect(port, REQUEST)
        assert await fresh[0].readexactly(2) == b"ok"
        assert await _closed(idle[0][0], 1.0)
        assert not await _closed(idle[1][0], 0.1)
        assert not await _closed(busy[0], 0.1)
        assert limiter.stats.evicted_idle == 1 and limiter.stats.open == 3
        # Now every place holds a connection that has sent its request once the last idle one
        # has too: the next newcomer is refused at once.
        idle[1][1].write(REQUEST)
        await idle[1][1].drain()
        assert await idle[1][0].readexactly(2) == b"ok"
        refused = await _connect(port, REQUEST)
        assert await _closed(refused[0], 1.0)
        assert limiter.stats.refused_full == 1
        assert limiter.stats.accepted == 4 and limiter.stats.refused == 2
        for _, writer in (busy, fresh, idle[1], refused):
            writer.close()
        await asyncio.sleep(0.1)
        assert limiter.stats.open == 0
        # The server's protocol learnt of every connection it was given, and of its end.
        assert Echo.made - Echo.lost == 0
        server.close()

    Echo.made = Echo.lost = 0
    asyncio.run(main())


def test_accept_without_a_descriptor_is_counted_not_logged(capsys: pytest.CaptureFixture[str],
                                                           caplog: pytest.LogCaptureFixture) -> None:
    async def main() -> None:
        limiter = ConnectionLimiter(4)
        server, _ = await _serve(limiter)
        loop = asyncio.get_running_loop()
        for _ in range(100):
            loop.call_exception_handler({
                "message": "socket.accept() out of system resource",
                "exception": OSError(errno.EMFILE, "Too many open files"),
                "socket": socket.socket()})
        assert limiter.stats.accept_failures == 100
        server.close()

    asyncio.run(main())
    assert "Too many open files" not in capsys.readouterr().err
    assert not [r for r in caplog.records if "accept" in r.getMessage()]


def test_limiter_refuses_no_connections_at_all() -> None:
    with pytest.raises(ValueError):
        ConnectionLimiter(0)
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    assert ConnectionLimiter.for_process().max_connections == connection_budget(
        resource.getrlimit(resource.RLIMIT_NOFILE)[0])
    assert resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= soft
