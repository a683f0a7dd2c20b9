"""A writer process that paces 60-byte JSON lines into a pseudo-terminal's master, shared by the
benchmarks that feed `velto run` at a fixed rate."""

import subprocess
import sys

# Paced writer: waits for one byte on stdin, then writes the lines due every millisecond, for
# `seconds`; prints the number of lines written.
WRITER = r"""
import os, sys, time
fd, rate, seconds, width = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
def line(i):
    head = '{"seq":%d,"temp_c":21.5,"hum":40.25,"pad":"' % i
    return (head + "x" * (width - 3 - len(head)) + '"}\n').encode()
total = int(rate * seconds)
per_block = min(total, 1_000_000)
block = b"".join(line(i) for i in range(per_block))
sys.stdin.buffer.read(1)
start = time.perf_counter()
sent = 0
while sent < total:
    due = min(total, int((time.perf_counter() - start) * rate) + 1)
    if due <= sent:
        time.sleep(0.0005)
        continue
    while sent < due:
        lo = sent % per_block
        n = min(due - sent, per_block - lo)
        view = memoryview(block)[lo * width:(lo + n) * width]
        while view:
            view = view[os.write(fd, view):]
        sent += n
print(sent, time.perf_counter() - start, flush=True)
"""


def start_writer(master: int, rate: float, seconds: float, width: int) -> subprocess.Popen:
    """Starts the writer; it begins when one byte arrives on its stdin and prints the number of
    lines written and the seconds it took."""
    return subprocess.Popen([sys.executable, "-c", WRITER, str(master), str(rate), str(seconds),
                             str(width)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            pass_fds=(master,))
