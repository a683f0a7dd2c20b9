"""Smoke test of the Windows module, run by a Windows CPython under Wine.

Imports _velto_core from the cross build, starts a runtime with a serial source on the COM port
that tests/wine/pty_feeder.py holds (over loopback, the port given in VELTO_PTY_CONTROL), has the
feeder send lines, takes them back as messages, and reads the shared-memory region with the
velto package's own reader. Prints one line per check; exits non-zero on the first failure.

  python.exe module_smoke.py MODULE_DIR PACKAGE_DIR
"""

from __future__ import annotations

import json
import os
import socket
import sys
import time


def check(what: str, ok: bool, detail: object = "") -> None:
    print(f"{'ok' if ok else 'FAILED'}: {what}{f' ({detail})' if detail else ''}", flush=True)
    if not ok:
        sys.exit(1)


class Feeder:
    def __init__(self, port: int) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.file = self.sock.makefile("rwb")

    def command(self, line: str) -> str:
        self.file.write(line.encode() + b"\n")
        self.file.flush()
        reply = self.file.readline().decode().rstrip("\n")
        if reply != "ok" and not reply.startswith("ok "):
            raise RuntimeError(f"feeder: {line[:40]!r} -> {reply!r}")
        return reply[3:]


def wait_until(done, timeout: float = 10.0) -> bool:
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def main() -> int:
    module_dir, package_dir = sys.argv[1], sys.argv[2]
    sys.path[:0] = [module_dir, package_dir]
    import _velto_core

    check("import _velto_core", True, _velto_core.__file__)
    from velto.shm import read_latest

    feeder = Feeder(int(os.environ["VELTO_PTY_CONTROL"]))
    feeder.command("renew")
    region = f"velto_smoke_{os.getpid()}"
    config = {
        "shared_memory": region,
        "sources": [{"id": "com", "protocol": "serial",
                     "options": {"port": os.environ["VELTO_TEST_COM_PORT"], "baudrate": 115200,
                                 "init": "GO\r\n"}}],
    }
    runtime = _velto_core.VeltoRuntime(json.dumps(config))
    runtime.start()
    try:
        # The driver sends "init" once the port is open: the device side sees it.
        init = bytes.fromhex(feeder.command("read 4 5000"))
        check("init reached the device", init == b"GO\r\n", init)
        lines = [json.dumps({"n": i, "t": 20.5 + i}, separators=(",", ":")) for i in range(12)]
        feeder.command("write " + "".join(line + "\r\n" for line in lines).encode().hex())
        got: list = []
        check("12 lines became messages",
              wait_until(lambda: got.extend(runtime.get_messages()) or len(got) >= len(lines)),
              len(got))
        payloads = [m.payload for m in got]
        check("payloads as sent", payloads == [line.encode() for line in lines], payloads[:2])
        check("source and protocol", {(m.source_id, m.protocol) for m in got} == {("com", "serial")})
        # The region holds the last drained batch; the reader opens it by name.
        batch = read_latest(region)
        check("region holds the batch", [r.payload for r in batch] == payloads,
              f"{len(batch)} records")
        sent = runtime.write("com", b"RATE 5\r\n")
        echoed = bytes.fromhex(feeder.command("read 8 5000"))
        check("write() reached the device", sent == 8 and echoed == b"RATE 5\r\n", echoed)
    finally:
        runtime.stop()
    print("module smoke test: 7 passed, 0 failed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
