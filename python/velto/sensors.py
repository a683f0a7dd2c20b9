"""Emulated sensors on pseudo-terminals: each one owns a pty pair and a thread that writes text
lines into the master side, so the slave side behaves like a serial device for the real driver.
"""

from __future__ import annotations

import errno
import json
import math
import os
import random
import threading
import tty
from collections.abc import Callable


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
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name=f"pty-{name}", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def _run(self) -> None:
        period = 1.0 / self.rate_hz
        seq = 0
        while not self._stop.wait(period):
            data = (self.make_line(seq) + "\n").encode()
            try:
                os.write(self.master, data)
                self.sent += 1
            except BlockingIOError:
                # Nobody is reading the port: the pty buffer is full, the line is lost as it
                # would be on a real wire.
                self.dropped += 1
            except OSError as exc:
                if exc.errno != errno.EIO:
                    raise
                return
            seq += 1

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
