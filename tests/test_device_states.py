"""Devices that come and go, seen from Python: a serial source whose port is a link in a temporary
folder pointing at a pseudo-terminal (the shape of /dev/serial/by-id), lost when the other side
closes and, with "reconnect", followed to a new pseudo-terminal behind the same link; the causes
logged after open failures; and stop() letting other Python threads run while it waits."""

import json
import os
import sys
import threading
import time

import pytest

import _velto_core
from runtime_support import Log, SerialPty, record_line, stats, wait_until


def link_to(link, pty: SerialPty) -> None:
    """Points `link` at the pty's slave, replacing whatever it pointed at in one rename."""
    tmp = link.with_name(link.name + ".new")
    os.symlink(pty.port, tmp)
    os.replace(tmp, link)


def config(link, **options) -> str:
    return json.dumps({"sources": [{"id": "dev", "protocol": "serial",
                                    "options": {"port": str(link), **options}}]})


def driver(runtime) -> dict:
    return stats(runtime)["drivers"][0]


def seqs(messages) -> list[int]:
    return [json.loads(m.payload)["seq"] for m in messages]


@pytest.fixture
def link(tmp_path):
    return tmp_path / "usb-Velto_Sensor_0001-if00-port0"


def test_lost_port_without_reconnect_is_reported_once_and_ends(link):
    pty = SerialPty()
    link_to(link, pty)
    with Log() as log, _velto_core.VeltoRuntime(config(link)) as rt:
        log.wait_for("info", f"Opened serial port {link} @ 115200 baud")
        pty.write_lines([record_line("dev", 0)])
        wait_until(lambda: driver(rt)["messages_sent"] == 1, what="first line")
        pty.close()
        report = wait_until(lambda: (d := driver(rt))["state"] == "ended" and d, what="ended")
        assert report["running"] is False
        assert report["reconnects"] == 0
        assert report["last_error"]
        lost = [text for level, text in log.lines() if text.startswith("Lost ")]
        assert lost == [f"Lost serial port {link}: {report['last_error']}"]
        assert ("error", lost[0]) in log.lines()
        assert seqs(rt.get_messages()) == [0]


def test_reconnect_follows_the_link_to_a_new_device_in_order(link):
    first = SerialPty()
    link_to(link, first)
    with Log() as log, _velto_core.VeltoRuntime(
            config(link, reconnect=True, reconnect_max_ms=200)) as rt:
        opened = f"Opened serial port {link} @ 115200 baud"
        log.wait_for("info", opened)
        first.write_lines([record_line("dev", n) for n in range(10)])
        wait_until(lambda: driver(rt)["messages_sent"] == 10, what="lines before the unplug")
        first.write(b'{"seq": 99')  # a partial line at the loss is dropped
        time.sleep(0.05)
        first.close()
        wait_until(lambda: driver(rt)["state"] == "waiting", what="waiting")
        reason = driver(rt)["last_error"]
        assert ("error", f"Lost serial port {link}: {reason}") in log.lines()
        assert ("warning", f"Waiting for serial port {link}: {reason}") in log.lines()
        assert driver(rt)["running"] is True

        # While waiting the worker sleeps: this process uses little CPU (the main thread only
        # sleeps here too).
        cpu, wall = time.process_time(), time.monotonic()
        time.sleep(0.5)
        cpu, wall = time.process_time() - cpu, time.monotonic() - wall
        assert cpu < wall / 4, f"{cpu:.3f} s CPU over {wall:.3f} s"

        second = SerialPty()
        link_to(link, second)
        log.wait_for("info", opened, count=2)
        second.write_lines([record_line("dev", n) for n in range(10, 20)])
        wait_until(lambda: driver(rt)["messages_sent"] == 20, what="lines after the replug")
        report = driver(rt)
        assert report["reconnects"] == 1
        assert report["state"] == "reading"
        assert seqs(rt.get_messages()) == list(range(20))
        texts = [text for _, text in log.lines()]
        assert sum(t.startswith("Lost ") for t in texts) == 1
        assert sum(t.startswith("Waiting for ") for t in texts) == 1
        second.close()


def test_port_missing_at_start_is_picked_up_when_it_appears(link):
    with Log() as log, _velto_core.VeltoRuntime(
            config(link, reconnect=True, reconnect_max_ms=100)) as rt:
        cause = (f"{link}: No such file or directory; `velto ports` lists the serial ports "
                 "present")
        log.wait_for("warning", f"Waiting for serial port {link}: {cause}")
        assert driver(rt)["state"] in ("waiting", "opening")
        time.sleep(0.3)  # several quiet retries
        assert [t for lvl, t in log.lines() if lvl == "error"] == [
            f"Failed to open serial port {link}", cause, f"Failed to open serial port {link}"]
        pty = SerialPty()
        link_to(link, pty)
        log.wait_for("info", f"Opened serial port {link} @ 115200 baud")
        pty.write_lines([record_line("dev", 1)])
        wait_until(lambda: driver(rt)["messages_sent"] == 1, what="line after appearing")
        assert driver(rt)["reconnects"] == 0
        assert driver(rt)["last_error"] == cause
        pty.close()


def test_stop_during_a_wait_returns_promptly(link):
    with Log() as log:
        rt = _velto_core.VeltoRuntime(config(link, reconnect=True, reconnect_max_ms=5000))
        rt.start()
        log.wait_for("warning", f"Waiting for serial port {link}: {link}: No such file or "
                                "directory; `velto ports` lists the serial ports present")
        time.sleep(0.4)  # now inside a wait of 200 ms or more
        begin = time.monotonic()
        rt.stop()
        took = time.monotonic() - begin
        print(f"[figures] stop during a reconnect wait took {took * 1000:.1f} ms", file=sys.stderr)
        assert took < 0.1
        del rt


@pytest.mark.parametrize("case", ["missing", "regular_file", "held_by_another_source"])
def test_open_failures_say_why(tmp_path, case):
    pty = SerialPty()
    if case == "missing":
        port = tmp_path / "ttyVELTO0"
        lines = [f"Failed to open serial port {port}",
                 f"{port}: No such file or directory; `velto ports` lists the serial ports "
                 "present",
                 f"Failed to open serial port {port}"]
    elif case == "regular_file":
        port = tmp_path / "not-a-port"
        port.write_text("")
        lines = [f"GetCommState failed for {port}",
                 f"{port}: Inappropriate ioctl for device; this is not a serial port",
                 f"Failed to open serial port {port}"]
    else:
        port = pty.port
        lines = [f"Failed to open serial port {port}",
                 f"{port}: Device or resource busy; another program or source holds the device",
                 f"Failed to open serial port {port}"]
    def source(sid: str) -> str:
        return json.dumps({"sources": [{"id": sid, "protocol": "serial",
                                        "options": {"port": str(port)}}]})

    with Log() as log:
        holder = None
        if case == "held_by_another_source":
            # Another source holds the port before this one tries it.
            holder = _velto_core.VeltoRuntime(source("a"))
            holder.start()
            log.wait_for("info", f"Opened serial port {port} @ 115200 baud")
        rt = _velto_core.VeltoRuntime(source("b"))
        rt.start()
        wait_until(lambda: not any(d["running"] for d in stats(rt)["drivers"]) and
                   len([t for lvl, t in log.lines() if lvl == "error"]) >= 3, what="failure")
        assert [t for lvl, t in log.lines() if lvl == "error"] == lines
        report = stats(rt)["drivers"][0]
        assert report["state"] == "ended"
        assert report["last_error"] == lines[1]
        rt.stop()
        if holder is not None:
            holder.stop()
    pty.close()


def test_stop_of_twenty_sources_lets_other_threads_run(tmp_path):
    ptys = [SerialPty() for _ in range(20)]
    ids = [f"s{n:02d}" for n in range(20)]
    cfg = json.dumps({"sources": [{"id": sid, "protocol": "serial", "options": {"port": p.port}}
                                  for sid, p in zip(ids, ptys)]})
    ticks: list[float] = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    with Log() as log:
        rt = _velto_core.VeltoRuntime(cfg)
        rt.start()
        for p in ptys:
            log.wait_for("info", f"Opened serial port {p.port} @ 115200 baud")
        mark = log.mark()
        thread = threading.Thread(target=ticker)
        thread.start()
        time.sleep(0.05)
        begin = time.monotonic()
        rt.stop()
        end = time.monotonic()
        done.set()
        thread.join(timeout=5)
        inside = [t for t in ticks if begin < t < end]
        print(f"[figures] stop of 20 sources took {(end - begin) * 1000:.1f} ms; "
              f"another thread ran {len(inside)} times meanwhile", file=sys.stderr)
        # Held for the whole stop, the interpreter lock would let the ticker in at most at the
        # edges of the window.
        assert len(inside) >= 3
        texts = [t for _, t in log.lines(mark)]
        assert [t for t in texts if t.startswith("Stopping driver: ")] == [
            f"Stopping driver: {sid}" for sid in ids]
        assert [t for t in texts if t.startswith("Stopped driver: ")] == [
            f"Stopped driver: {sid}" for sid in ids]
    for p in ptys:
        p.close()
