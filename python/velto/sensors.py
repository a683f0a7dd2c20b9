"""Emulated sensors on pseudo-terminals: each one owns a pty pair and a thread that writes text
lines into the master side, so the slave side behaves like a serial device for the real driver.
"""

from __future__ import annotations

import errno
import json
import math
import os
import random
import select
import threading
import time
import tty
from collections.abc import Callable

# How long a line waits for room in a full pty buffer before it is lost.
_FULL_WAIT_S = 0.02


class PtySensor:
    """A line-emitting device on a pseudo-terminal; `port` is the path the driver opens."""

    def __init__(self, name: str, make_line: Callable[[int], str], rate_hz: float) -> None:
        if rate_hz <= 0:
            raise ValueError("rate must be positive")
        self.name = name
        self.rate_hz = rate_hz
        self.make_line = make_line
        self.master, self.slave = os.openpty()
        # Raw from the start: no echo back into the master (nobody reads it) and no line
        # editing of the emulated stream before the driver sets its own mode.
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.port = os.ttyname(self.slave)
        self.sent = 0
        self.dropped = 0
        # When the thread started and ended writing (monotonic seconds): the span the lines due
        # are counted over.
        self.started: float | None = None
        self.stopped: float | None = None
        # The end of a line the pty buffer took only in part.
        self._rest = b""
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name=f"pty-{name}", daemon=True)

    def start(self) -> None:
        self._thread.start()

    @property
    def generated(self) -> int:
        """Lines made so far: sent, or lost to a full port buffer."""
        return self.sent + self.dropped

    @property
    def due(self) -> int:
        """Lines the rate asks for over the time the sensor has been writing."""
        if self.started is None:
            return 0
        end = self.stopped if self.stopped is not None else time.monotonic()
        return int((end - self.started) * self.rate_hz)

    def shortfall(self) -> str | None:
        """A line on how far the sensor's lines fell short of its rate, with the figures, or None
        when it kept it (within 1% and a line or two of rounding)."""
        due, sent = self.due, self.sent
        if due - sent <= max(2, due // 100):
            return None
        elapsed = (self.stopped or time.monotonic()) - (self.started or 0.0)
        causes = []
        if due - self.generated > 0:
            causes.append(f"{due - self.generated} never made: the emulated sensor could not "
                          "keep the rate (the reader or the machine too slow)")
        if self.dropped:
            causes.append(f"{self.dropped} lost to a full port buffer: the reader fell behind")
        return (f"{self.name} sent {sent} lines of {due} due at {self.rate_hz:g} Hz over "
                f"{elapsed:.1f} s ({100 * sent / due:.0f}%); " + "; ".join(causes))

    def _write(self, seq: int) -> bool:
        """Writes line `seq`; False once the port has gone.

        A line the pty buffer takes only in part is finished before the next one starts, so no
        line reaches the driver cut and glued to the next. A full buffer is given a moment to
        drain (a reader that is only behind catches up) before the line is lost."""
        data = (self.make_line(seq) + "\n").encode()
        try:
            for attempt in range(2):
                try:
                    if self._rest:
                        self._rest = self._rest[os.write(self.master, self._rest):]
                        if self._rest:
                            raise BlockingIOError
                    written = os.write(self.master, data)
                    self._rest = data[written:]
                    self.sent += 1
                    return True
                except BlockingIOError:
                    if attempt == 0:
                        select.select([], [self.master], [], _FULL_WAIT_S)
            # Nobody is reading the port: the pty buffer is full, the line is lost as it
            # would be on a real wire.
            self.dropped += 1
        except OSError as exc:
            if exc.errno != errno.EIO:
                raise
            return False
        return True

    def _run(self) -> None:
        # Paced by the clock, not by sleeping one period per line: a sleep lasts longer than
        # asked (far longer than 0.1 ms), so every line that has come due since the last wake is
        # written at once, and the count of lines follows the rate even when single waits cannot.
        period = 1.0 / self.rate_hz
        self.started = time.monotonic()
        seq = 0
        try:
            while not self._stop.is_set():
                due = int((time.monotonic() - self.started) * self.rate_hz)
                while seq < due:
                    if not self._write(seq):
                        return
                    seq += 1
                    if seq % 256 == 0 and self._stop.is_set():
                        return
                self._stop.wait(max(self.started + (seq + 1) * period - time.monotonic(), 0.0))
        finally:
            self.stopped = time.monotonic()

    def close(self) -> None:
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(timeout=5)
        # The slave stays open until here so the master never sees a hang-up between the
        # driver's close and reopen.
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self) -> PtySensor:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def thermometer_line(seq: int) -> str:
    """A JSON-lines thermometer: slow drift plus noise."""
    temp = 21.0 + 1.5 * math.sin(seq / 50.0) + random.gauss(0.0, 0.05)
    humidity = 40.0 + 5.0 * math.cos(seq / 80.0) + random.gauss(0.0, 0.2)
    return json.dumps({"temperature_c": round(temp, 2), "humidity_pct": round(humidity, 1), "seq": seq})


def accelerometer_line(seq: int) -> str:
    """A CSV accelerometer at rest with a little vibration: ax,ay,az in m/s^2."""
    ax = random.gauss(0.0, 0.02)
    ay = random.gauss(0.0, 0.02)
    az = 9.81 + random.gauss(0.0, 0.02)
    return f"{ax:.4f},{ay:.4f},{az:.4f}"


def demo_sensors(rate_hz: float) -> list[tuple[PtySensor, dict[str, object]]]:
    """The demo's two sensors with the source entries that read them."""
    thermo = PtySensor("thermometer", thermometer_line, rate_hz)
    accel = PtySensor("accelerometer", accelerometer_line, rate_hz)
    return [
        (thermo, {"id": "thermometer", "protocol": "serial",
                  "options": {"port": thermo.port, "baudrate": 115200, "parser": "json"}}),
        (accel, {"id": "accelerometer", "protocol": "serial",
                 "options": {"port": accel.port, "baudrate": 115200, "parser": "csv",
                             "csv_fields": ["ax", "ay", "az"]}}),
    ]
