"""Serial settings, writing to a device and changed records, seen from Python over real
pseudo-terminals: the terminal flags each setting leaves on the device side, the "init" text the
device receives after every open (a reconnect included), "flush_on_open" dropping what was queued,
line ends, refused values, VeltoRuntime.write() round-tripped from several threads without the
interpreter lock, and the counts and one-time warnings of raw lines and cut payloads."""

import json
import os
import termios
import threading
import time

import pytest

import _velto_core
from runtime_support import Log, SerialPty, read_device, stats, wait_until


def config(port, sid="dev", **options) -> str:
    return json.dumps({"shared_memory": False,
                       "sources": [{"id": sid, "protocol": "serial",
                                    "options": {"port": str(port), **options}}]})


def driver(runtime) -> dict:
    return stats(runtime)["drivers"][0]


def wait_reading(runtime) -> None:
    wait_until(lambda: driver(runtime)["state"] == "reading", what="port open")


def payloads(runtime) -> list[bytes]:
    return [m.payload for m in runtime.get_messages()]


@pytest.fixture
def pty():
    device = SerialPty()
    yield device
    device.close()


# ---- terminal flags ------------------------------------------------------------------------

FLAGS = [
    ({}, termios.CS8, 0, None),
    ({"flow_control": "none"}, termios.CS8, 0, 0),
    ({"flow_control": "rtscts"}, termios.CS8, termios.CRTSCTS, 0),
    ({"flow_control": "xonxoff"}, termios.CS8, 0, termios.IXON | termios.IXOFF),
    ({"bytesize": 7, "parity": "even"}, termios.CS7, termios.PARENB, None),
    ({"bytesize": 7, "parity": "odd", "stopbits": 2}, termios.CS7,
     termios.PARENB | termios.PARODD | termios.CSTOPB, None),
    ({"bytesize": 5, "stopbits": 2}, termios.CS5, termios.CSTOPB, None),
    ({"bytesize": 6}, termios.CS6, 0, None),
]


@pytest.mark.parametrize(("options", "size", "cflags", "iflags"), FLAGS)
def test_settings_show_on_the_device_side(pty, options, size, cflags, iflags):
    # A pseudo-terminal forces 8 data bits and no parity bit whatever is set (the C++ tests check
    # those on the settings the port writes); the rest shows as set, INPCK telling parity is on.
    # Software flow control on beforehand: only an explicit "flow_control" changes it.
    attrs = termios.tcgetattr(pty.master)
    attrs[0] |= termios.IXON | termios.IXOFF
    termios.tcsetattr(pty.master, termios.TCSANOW, attrs)
    with _velto_core.VeltoRuntime(config(pty.port, baudrate=9600, **options)) as rt:
        wait_reading(rt)
        iflag, _, cflag, lflag, _, _, _ = termios.tcgetattr(pty.master)
    assert cflag & termios.CSIZE == termios.CS8
    assert cflag & termios.PARENB == 0
    kept = termios.PARODD | termios.CSTOPB | termios.CRTSCTS
    assert cflag & kept == cflags & kept
    assert bool(iflag & termios.INPCK) == bool(cflags & termios.PARENB)
    flow = iflag & (termios.IXON | termios.IXOFF)
    assert flow == (termios.IXON | termios.IXOFF if iflags is None else iflags)
    assert lflag & termios.ICANON == 0


# ---- refused values ------------------------------------------------------------------------

REFUSED = [
    ({"bytesize": 9}, 'option "bytesize": 9 is not one of 5, 6, 7, 8'),
    ({"bytesize": 7.5}, 'option "bytesize": 7.5 is not one of 5, 6, 7, 8'),
    ({"parity": "mark"}, 'option "parity": "mark" is not one of none, even, odd'),
    ({"stopbits": 1.5}, 'option "stopbits": 1.5 is not one of 1, 2'),
    ({"flow_control": "dsrdtr"},
     'option "flow_control": "dsrdtr" is not one of none, rtscts, xonxoff'),
    ({"eol": "\t"}, 'option "eol": "\\t" is not one of "\\n", "\\r", "\\r\\n"'),
    ({"flush_on_open": 1}, "type must be boolean, but is number"),
    ({"init": ["a"]}, "type must be string, but is array"),
    ({"init": "é" * 2049}, 'option "init": "' + "é" * 28 + '... is longer than 4096 bytes'),
    # The cut falls inside a two-byte character and moves back to its start.
    ({"init": "xé" * 1400}, 'option "init": "' + "xé" * 18 + 'x... is longer than 4096 bytes'),
]


@pytest.mark.parametrize(("options", "message"), REFUSED)
def test_bad_values_are_refused_at_start(pty, options, message):
    rt = _velto_core.VeltoRuntime(config(pty.port, **options))
    with pytest.raises(RuntimeError) as caught:
        rt.start()
    assert str(caught.value) == f"[json.exception.type_error.302] {message}"
    assert "\n" not in str(caught.value)
    assert stats(rt)["drivers"] == []


# ---- init, flush_on_open, line ends --------------------------------------------------------

def link_to(link, device: SerialPty) -> None:
    tmp = link.with_name(link.name + ".new")
    os.symlink(device.port, tmp)
    os.replace(tmp, link)


def test_init_is_sent_after_every_open_including_a_reconnect(tmp_path):
    link = tmp_path / "port"
    first = SerialPty()
    link_to(link, first)
    try:
        with _velto_core.VeltoRuntime(config(link, init="START\r\n", reconnect=True,
                                             reconnect_max_ms=100)) as rt:
            assert read_device(first, 7) == b"START\r\n"
            first.close()
            wait_until(lambda: driver(rt)["state"] == "waiting", what="port lost")
            second = SerialPty()
            try:
                link_to(link, second)
                assert read_device(second, 7) == b"START\r\n"
                wait_until(lambda: driver(rt)["reconnects"] == 1, what="reconnect")
                second.write(b'{"after": 1}\n')
                wait_until(lambda: driver(rt)["messages_sent"] == 1, what="line after reconnect")
            finally:
                second.close()
    finally:
        first.close()


@pytest.mark.parametrize("flush", [False, True])
def test_flush_on_open_drops_what_was_queued_before(pty, flush):
    pty.write(b'{"stale": 1}\n')
    time.sleep(0.05)
    with _velto_core.VeltoRuntime(config(pty.port, flush_on_open=flush)) as rt:
        wait_reading(rt)
        pty.write(b'{"fresh": 1}\n')
        wait_until(lambda: driver(rt)["messages_sent"] == (1 if flush else 2), what="lines")
        time.sleep(0.05)
        got = payloads(rt)
    assert got == ([b'{"fresh":1}'] if flush else [b'{"stale":1}', b'{"fresh":1}'])


@pytest.mark.parametrize(("eol", "sent", "lines"), [
    ("\n", b"a\r\nb\rc\n", [b"a", b"bc"]),
    ("\r", b"a\rb\r\nc\r", [b"a", b"b", b"c"]),
    ("\r\n", b"a\r\nb\nc\r\n", [b"a", b"b\nc"]),
])
def test_line_ends(pty, eol, sent, lines):
    with _velto_core.VeltoRuntime(config(pty.port, parser="raw", eol=eol)) as rt:
        wait_reading(rt)
        pty.write(sent)
        wait_until(lambda: driver(rt)["messages_sent"] == len(lines), what="lines")
        got = [json.loads(p)["raw"].encode() for p in payloads(rt)]
    assert got == lines


# ---- write() -------------------------------------------------------------------------------

def test_write_round_trips_from_several_threads(pty):
    with _velto_core.VeltoRuntime(config(pty.port, parser="raw")) as rt:
        wait_reading(rt)
        assert rt.write("dev", b"PING\r\n") == 6
        assert read_device(pty, 6) == b"PING\r\n"
        lines = [f"t{t}:{i}\n".encode() for t in range(4) for i in range(25)]

        def send(t: int) -> None:
            for i in range(25):
                assert rt.write("dev", f"t{t}:{i}\n".encode()) == len(f"t{t}:{i}\n")

        threads = [threading.Thread(target=send, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        got = read_device(pty, sum(map(len, lines)))
        for thread in threads:
            thread.join(timeout=10)
        assert sorted(got.splitlines(keepends=True)) == sorted(lines)
        # The device answers on the same port.
        pty.write(b"PONG\n")
        wait_until(lambda: driver(rt)["messages_sent"] == 1, what="answer")
        assert payloads(rt) == [b'{"raw":"PONG"}']


def test_write_waits_without_the_interpreter_lock_and_says_how_much_went(pty):
    with _velto_core.VeltoRuntime(config(pty.port)) as rt:
        wait_reading(rt)
        ticks = 0
        done = threading.Event()

        def ticker() -> None:
            nonlocal ticks
            while not done.is_set():
                ticks += 1
                time.sleep(0.01)

        thread = threading.Thread(target=ticker)
        thread.start()
        # Nobody reads the device side: the terminal's queue fills, the write waits 2 s.
        try:
            with pytest.raises(RuntimeError) as caught:
                rt.write("dev", b"x" * (1 << 20))
        finally:
            done.set()
            thread.join(timeout=5)
        assert ticks > 50, "other Python threads ran while write() waited"
        message = str(caught.value)
        assert message.startswith(f"dev: serial port {pty.port} took ")
        assert message.endswith(" of 1048576 bytes, then none for 2000 ms (flow control holding it?)")


def test_write_refusals(tmp_path, pty):
    spi = {"id": "bus", "protocol": "spi", "options": {"bus": "/dev/null"}}
    text = json.dumps({"shared_memory": False, "sources": [
        {"id": "dev", "protocol": "serial", "options": {"port": pty.port}}, spi]})
    rt = _velto_core.VeltoRuntime(text)
    with pytest.raises(ValueError, match=r'^no running source "dev" \(the runtime is not started\)$'):
        rt.write("dev", b"x")
    with rt:
        wait_reading(rt)
        with pytest.raises(ValueError,
                           match=r'^no running source "nope" \(running: "dev", "bus"\)$'):
            rt.write("nope", b"x")
        with pytest.raises(ValueError, match=r'^source "bus" is spi, not serial; only serial '
                                             r"sources can be written to$"):
            rt.write("bus", b"x")
        with pytest.raises(TypeError):
            rt.write("dev", "text")  # type: ignore[arg-type]
        assert rt.write("dev", b"") == 0
        pty.close()
        wait_until(lambda: driver(rt)["state"] == "ended", what="port lost")
        with pytest.raises(RuntimeError) as caught:
            rt.write("dev", b"x")
        reason = driver(rt)["last_error"]
        assert str(caught.value) == f"dev: serial port {pty.port} is not open (ended: {reason})"


# ---- records changed on the way ------------------------------------------------------------

def test_raw_lines_and_cut_payloads_are_counted_and_warned_once(pty):
    long_line = json.dumps({"v": "a" * 600})
    with Log() as log, _velto_core.VeltoRuntime(config(pty.port, sid="gps")) as rt:
        wait_reading(rt)
        pty.write_lines(["$GPGGA,1", '{"ok": 1}', "$GPGGA,2", long_line, long_line])
        wait_until(lambda: driver(rt)["messages_sent"] == 5, what="five lines")
        report = driver(rt)
        warnings = [text for level, text in log.lines() if level == "warning"]
    assert report["raw_lines"] == 2
    assert report["parse_errors"] == 2
    assert report["payloads_cut"] == 2
    assert warnings == [
        'gps: line is not JSON; passing it on as {"raw": ...}; set "parser": "raw" or "csv" in '
        "the source if the device sends text",
        f"gps: a reading of {len(long_line.replace(' ', ''))} bytes was cut to the 512-byte "
        'payload, which may leave it unreadable; "payloads_cut" in the statistics counts them',
    ]


def test_raw_and_csv_parsers_count_no_raw_lines(pty):
    with _velto_core.VeltoRuntime(config(pty.port, parser="raw")) as rt:
        wait_reading(rt)
        pty.write_lines(["hello", "1,2"])
        wait_until(lambda: driver(rt)["messages_sent"] == 2, what="two lines")
        assert driver(rt)["raw_lines"] == 0
        assert driver(rt)["payloads_cut"] == 0


def test_write_and_the_class_are_documented():
    doc = _velto_core.VeltoRuntime.write.__doc__
    assert doc.startswith("write(self, source_id: str, data: bytes) -> int\n\nSend ``data`` to the "
                          "serial port of the running source ``source_id``.")
    assert _velto_core.VeltoRuntime.__doc__.startswith("Reads the configured sources")
