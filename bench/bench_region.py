"""The shared-memory region the benchmarks' runtimes mirror into: one of this process's own,
removed at exit. Runtimes of one user given the same name share a region, so a benchmark on the
default name would zero-fill and overwrite what a live `velto run` publishes in velto_shm."""

import atexit
import os

from velto.shm import region_path

REGION = f"velto_bench_{os.getpid()}"
atexit.register(region_path(REGION).unlink, missing_ok=True)
