"""The Linux side of the COM port the Windows tests read under Wine.

Wine maps COM1 onto a fixed path (its registry's Ports key); this feeder makes that path a
symbolic link to the slave of a pseudo-terminal it holds, and plays the serial device on the
master: the Windows test program sends it one command a line over loopback and waits for "ok".

  write HEX          write these bytes on the master (the port receives them)
  read N MS          read up to N bytes the port sent, waiting at most MS ms: "ok HEX"
  queued             bytes the port has received and not read yet: "ok N"
  settings           the terminal's flags as the port set them: "ok cstopb=0 crtscts=1 ..."
  set NAME=0|1 ...   set those flags (cstopb, crtscts, ixon, ixoff) on the terminal
  hangup             close the master: the port's device has gone
  renew              a fresh pseudo-terminal behind the same path

It prints its control port on standard output once listening, and ends when standard input
closes (the script that started it has gone) or on SIGTERM.
"""

from __future__ import annotations

import argparse
import fcntl
import os
import pty
import select
import selectors
import signal
import socket
import sys
import termios
import time
import tty

# The terminal flags the tests look at, by name: (index in tcgetattr's list, flag).
FLAGS = {
    "cstopb": (2, termios.CSTOPB),
    "crtscts": (2, termios.CRTSCTS),
    "ixon": (0, termios.IXON),
    "ixoff": (0, termios.IXOFF),
}
# Bit rates by their speed constant, for the rate the port set.
SPEEDS = {getattr(termios, name): int(name[1:]) for name in dir(termios)
          if name.startswith("B") and name[1:].isdigit()}


class Terminal:
    def __init__(self, link: str) -> None:
        self.link = link
        self.master = -1
        self.slave = -1
        self.renew()

    def renew(self) -> None:
        self.close()
        self.master, self.slave = pty.openpty()
        # Raw from the start: no echo back to the master that nobody reads, no line editing.
        tty.setraw(self.slave)
        # The terminal becomes the feeder's own controlling terminal. Otherwise the wineserver,
        # a session leader without one, would take it when it opens the port, and every hang-up
        # (closing the master) would send it SIGHUP.
        try:
            fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
        except OSError:
            pass
        tmp = self.link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(os.ttyname(self.slave), tmp)
        os.replace(tmp, self.link)

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            view = view[os.write(self.master, view):]

    def read(self, count: int, timeout_ms: int) -> bytes:
        got = b""
        deadline = time.monotonic() + timeout_ms / 1000
        while len(got) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            got += os.read(self.master, count - len(got))
        return got

    def queued(self) -> int:
        # FIONREAD on the slave: what the terminal holds for its reader, the port under test.
        buffer = fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0")
        return int.from_bytes(buffer, sys.byteorder)

    def settings(self) -> str:
        attrs = termios.tcgetattr(self.slave)
        flags = [f"{name}={int(bool(attrs[index] & flag))}" for name, (index, flag) in FLAGS.items()]
        return " ".join(flags + [f"speed={SPEEDS.get(attrs[5], attrs[5])}"])

    def set_flags(self, assignments: list[str]) -> None:
        attrs = termios.tcgetattr(self.slave)
        for assignment in assignments:
            name, _, value = assignment.partition("=")
            index, flag = FLAGS[name]
            attrs[index] = attrs[index] | flag if value == "1" else attrs[index] & ~flag
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)

    def hang_up(self) -> None:
        # The slave goes first, so the master's close leaves the terminal without any holder
        # but the program under test, which then sees the hang-up.
        for fd in (self.slave, self.master):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1

    close = hang_up


def handle(terminal: Terminal, line: str) -> str:
    verb, _, argument = line.strip().partition(" ")
    try:
        if verb == "write":
            terminal.write(bytes.fromhex(argument))
        elif verb == "read":
            count, timeout_ms = (int(word) for word in argument.split())
            return f"ok {terminal.read(count, timeout_ms).hex()}"
        elif verb == "queued":
            return f"ok {terminal.queued()}"
        elif verb == "settings":
            return f"ok {terminal.settings()}"
        elif verb == "set":
            terminal.set_flags(argument.split())
        elif verb == "hangup":
            terminal.hang_up()
        elif verb == "renew":
            terminal.renew()
        else:
            return f"unknown command {verb!r}"
    except (OSError, ValueError, KeyError, termios.error) as exc:
        return f"failed: {exc}"
    return "ok"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--link", required=True, help="the path Wine's COM port points at")
    args = parser.parse_args()
    # A session of its own, so its terminals can be its controlling terminals; a hang-up it makes
    # then signals the feeder, which ignores it.
    os.setsid()
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    terminal = Terminal(args.link)
    server = socket.create_server(("127.0.0.1", 0))
    print(server.getsockname()[1], flush=True)
    selector = selectors.DefaultSelector()
    selector.register(server, selectors.EVENT_READ)
    selector.register(sys.stdin, selectors.EVENT_READ)
    buffers: dict[socket.socket, bytes] = {}
    while True:
        for key, _ in selector.select():
            if key.fileobj is sys.stdin:
                if not os.read(sys.stdin.fileno(), 1024):
                    terminal.close()
                    return 0
            elif key.fileobj is server:
                client, _ = server.accept()
                buffers[client] = b""
                selector.register(client, selectors.EVENT_READ)
            else:
                client = key.fileobj
                assert isinstance(client, socket.socket)
                data = client.recv(65536)
                if not data:
                    selector.unregister(client)
                    client.close()
                    del buffers[client]
                    continue
                buffers[client] += data
                while b"\n" in buffers[client]:
                    line, buffers[client] = buffers[client].split(b"\n", 1)
                    reply = handle(terminal, line.decode("ascii", "replace"))
                    client.sendall(reply.encode() + b"\n")


if __name__ == "__main__":
    sys.exit(main())
