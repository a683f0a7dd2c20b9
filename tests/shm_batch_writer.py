"""A writer process for the torn-read tests: a VeltoRuntime whose one serial source is a
pseudo-terminal this process writes itself. Batch n is 105 lines {"b": n}, written at once and
drained only when all 105 are queued, so every batch mirrored into the region carries one number.
Prints "ready" after the first batch and runs until standard input closes or the time is up.

Usage: python shm_batch_writer.py REGION_NAME SECONDS
"""

import json
import os
import select
import sys
import time
import tty

from _velto_core import VeltoRuntime

BATCH = 105


def main() -> None:
    name, seconds = sys.argv[1], float(sys.argv[2])
    # The runtime logs to descriptor 1; those lines go to standard error, the reports stay alone.
    report = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    master, slave = os.openpty()
    tty.setraw(slave)
    config = {"shared_memory": name,
              "sources": [{"id": "w", "protocol": "serial",
                           "options": {"port": os.ttyname(slave)}}]}
    runtime = VeltoRuntime(json.dumps(config))
    runtime.start()
    deadline = time.monotonic() + seconds
    batch = 0
    while time.monotonic() < deadline:
        data = b"".join(b'{"b":%d,"i":%d}\n' % (batch, i) for i in range(BATCH))
        view = memoryview(data)
        while view:
            view = view[os.write(master, view):]
        queued_by = time.monotonic() + 10
        while json.loads(runtime.get_stats())["buffer_size"] < BATCH:
            if time.monotonic() > queued_by:
                sys.exit(f"batch {batch} was not queued within 10 s")
        got = runtime.get_messages()
        if len(got) != BATCH:
            sys.exit(f"batch {batch}: drained {len(got)} messages")
        if batch == 0:
            print("ready", file=report, flush=True)
        batch += 1
        if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.buffer.read1(1):
            break
    runtime.stop()
    print(f"batches {batch}", file=report, flush=True)


if __name__ == "__main__":
    main()
