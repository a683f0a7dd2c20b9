"""The shared-memory region the benchmarks' runtimes mirror into: one of this process's own,
removed at exit. Runtimes of one user given the same name share a region, so a benchmark on the
default name would zero-fill and overwrite what a live `velto run` publishes in velto_shm."""

import atexit
from contextlib import ExitStack

from velto.shm import private_region

# Held open for the whole process: the region goes when the interpreter exits.
_held = ExitStack()
REGION = _held.enter_context(private_region("velto_bench"))
atexit.register(_held.close)
