"""Python side of the velto core: the `velto` command and a reader for the shared-memory region.

The acquisition itself lives in the extension module `_velto_core` (SensorMessage, SensorBuffer,
VeltoRuntime); this package adds what a user reaches first.
"""

from velto.shm import Batch, Record, ShmError, read_latest

__all__ = ["Batch", "Record", "ShmError", "read_latest"]
