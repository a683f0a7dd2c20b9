"""Reader for the shared-memory region a running VeltoRuntime mirrors its latest batch into.

The region is written by another process at any moment and may hold anything, so every field is
bounded before it is used: the count by the 105 slots the region has, each payload by its 512-byte
field, text fields by their widths and decoded with replacement characters. The region is copied
out with one pread() instead of being mapped, so a writer that shrinks the file cannot make the
reader fault on a vanished page.
"""

from __future__ import annotations

import errno
import os
import struct
from dataclasses import dataclass
from pathlib import Path

DEFAULT_PATH = Path("/dev/shm/velto_shm")
REGION_SIZE = 65536
RECORD_SIZE = 624
HEADER_SIZE = 4
MAX_RECORDS = (REGION_SIZE - HEADER_SIZE) // RECORD_SIZE  # 105
PAYLOAD_CAPACITY = 512

# Record layout (native byte order, x86-64 little-endian): source_id[64], protocol[32],
# timestamp f64 @96, payload[512] @104, payload_size u32 @616, 4 bytes of padding.
_SOURCE_ID = slice(0, 64)
_PROTOCOL = slice(64, 96)
_TIMESTAMP = struct.Struct("=d")
_TIMESTAMP_OFFSET = 96
_PAYLOAD_OFFSET = 104
_PAYLOAD_SIZE = struct.Struct("=I")
_PAYLOAD_SIZE_OFFSET = 616
_COUNT = struct.Struct("=I")


class ShmError(OSError):
    """The region is missing, unreadable or too short to be a velto region."""

    def __str__(self) -> str:
        return str(self.strerror)


@dataclass(frozen=True, slots=True)
class Record:
    """One message as found in the region."""

    source_id: str
    protocol: str
    timestamp: float
    payload: bytes

    @property
    def text(self) -> str:
        """The payload as text; bytes that are not UTF-8 become replacement characters."""
        return self.payload.decode("utf-8", errors="replace")


def _text(field: bytes) -> str:
    end = field.find(b"\0")
    return (field if end < 0 else field[:end]).decode("utf-8", errors="replace")


def parse_region(region: bytes) -> list[Record]:
    """Decodes a region image (at least the 4-byte count) into records, oldest first."""
    if len(region) < HEADER_SIZE:
        raise ShmError(errno.EINVAL, f"region image is {len(region)} bytes, shorter than its count")
    (count,) = _COUNT.unpack_from(region, 0)
    count = min(count, MAX_RECORDS, (len(region) - HEADER_SIZE) // RECORD_SIZE)
    records = []
    for i in range(count):
        base = HEADER_SIZE + i * RECORD_SIZE
        raw = region[base : base + RECORD_SIZE]
        (size,) = _PAYLOAD_SIZE.unpack_from(raw, _PAYLOAD_SIZE_OFFSET)
        size = min(size, PAYLOAD_CAPACITY)
        records.append(
            Record(
                source_id=_text(raw[_SOURCE_ID]),
                protocol=_text(raw[_PROTOCOL]),
                timestamp=_TIMESTAMP.unpack_from(raw, _TIMESTAMP_OFFSET)[0],
                payload=bytes(raw[_PAYLOAD_OFFSET : _PAYLOAD_OFFSET + size]),
            )
        )
    return records


def read_region(path: str | os.PathLike[str] = DEFAULT_PATH) -> bytes:
    """One copy of the region's used bytes (count and 105 slots), taken with a single pread()."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        raise ShmError(
            errno.ENOENT,
            f"shared-memory region {os.fspath(path)} not found (is a velto runtime running?)",
        ) from None
    except OSError as exc:
        raise ShmError(exc.errno, f"cannot open {os.fspath(path)}: {exc.strerror}") from None
    try:
        used = HEADER_SIZE + MAX_RECORDS * RECORD_SIZE
        data = os.pread(fd, used, 0)
    except OSError as exc:
        raise ShmError(exc.errno, f"cannot read {os.fspath(path)}: {exc.strerror}") from None
    finally:
        os.close(fd)
    if len(data) < used:
        raise ShmError(
            errno.EINVAL,
            f"{os.fspath(path)} holds {len(data)} bytes, a velto region holds {REGION_SIZE}",
        )
    return data


def read_latest(path: str | os.PathLike[str] = DEFAULT_PATH) -> list[Record]:
    """The latest batch a runtime mirrored into the region, oldest first (at most 105 records).

    Raises ShmError when the region is missing or too short.
    """
    return parse_region(read_region(path))
