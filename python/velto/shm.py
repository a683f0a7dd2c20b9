"""Reader for the shared-memory region a running VeltoRuntime mirrors its latest batch into.

The region is written by another process at any moment and may hold anything, so every field is
bounded before it is used: the count by the 105 slots the region has, each payload by its 512-byte
field, text fields by their widths and decoded with replacement characters. The region is copied
out with pread() instead of being mapped, so a writer that shrinks the file cannot make the reader
fault on a vanished page. It is opened with O_NOFOLLOW and O_NONBLOCK and used only when it is a
regular file, so a symbolic link or a FIFO planted at the path is refused at once.

On Windows the region is a named mapping of the session (a runtime creates it, and it lives while
some process holds it): the reader opens it by the last component of the path, "velto_shm" for
the default, and copies out of a read-only view; such a mapping cannot shrink under its reader.

A batch is consistent when the sequence number at offset 65528 is even and the same before and
after the copy: the writer makes it odd before it touches the count or a record and even again
after the last record.
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import stat
import struct
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import NoReturn

from _velto_core import (PAYLOAD_CAPACITY, PROTOCOL_SIZE, RECORD_SIZE, REGION_DEFAULT_NAME,
                         REGION_HEADER_SIZE, REGION_MAX_RECORDS, REGION_PID_OFFSET,
                         REGION_SEQUENCE_OFFSET, REGION_SIZE, SOURCE_ID_SIZE)

if sys.platform == "win32":
    from velto import _shm_windows as _windows

SHM_DIR = Path("/dev/shm")
DEFAULT_NAME = REGION_DEFAULT_NAME
DEFAULT_PATH = SHM_DIR / DEFAULT_NAME
HEADER_SIZE = REGION_HEADER_SIZE
MAX_RECORDS = REGION_MAX_RECORDS  # 105
PID_OFFSET = REGION_PID_OFFSET  # 65524: the writer's process id, 32-bit
SEQUENCE_OFFSET = REGION_SEQUENCE_OFFSET  # 65528: the sequence number, 64-bit, odd while writing
USED_SIZE = HEADER_SIZE + MAX_RECORDS * RECORD_SIZE  # 65524: count and records
# A batch being written while the reader copies is retried this often at once: a runtime writes
# one batch in a few microseconds, a copy takes about as long.
READ_ATTEMPTS = 200
# After those, while the writer is alive, the reader keeps trying every millisecond for this long
# before "region busy": on a busy machine the writer can be descheduled in the middle of a batch
# for longer than the quick attempts last. A writer that died half-way is not waited for.
BUSY_WAIT_S = 0.5
_NAME = re.compile(r"[A-Za-z0-9_.\-]{1,200}")

# Record layout, in the machine's own byte order (x86-64: little-endian) and without alignment
# padding between fields: source_id, protocol, timestamp (f64), payload, payload_size (u32), then
# padding to the record's size.
_RECORD = struct.Struct(f"={SOURCE_ID_SIZE}s{PROTOCOL_SIZE}sd{PAYLOAD_CAPACITY}sI")
assert _RECORD.size <= RECORD_SIZE
_COUNT = struct.Struct("=I")
# The region's last bytes: the writer's process id, then the sequence number.
_TRAILER = struct.Struct("=iQ")
_SEQUENCE = struct.Struct("=Q")
TRAILER_SIZE = _TRAILER.size
assert PID_OFFSET + TRAILER_SIZE == REGION_SIZE and SEQUENCE_OFFSET + _SEQUENCE.size == REGION_SIZE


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
        source_id, protocol, timestamp, payload, size = _RECORD.unpack_from(
            region, HEADER_SIZE + i * RECORD_SIZE)
        records.append(
            Record(
                source_id=_text(source_id),
                protocol=_text(protocol),
                timestamp=timestamp,
                payload=payload[: min(size, PAYLOAD_CAPACITY)],
            )
        )
    return records


@dataclass(frozen=True, slots=True)
class Snapshot:
    """One consistent copy of the region: the count and records, the writer's process id and the
    sequence number of the batch, both 0 when no batch has been written since the zero fill."""

    image: bytes
    sequence: int
    writer_pid: int


class Batch(list[Record]):
    """The records of one batch, oldest first, with the batch's sequence number, the process id of
    the runtime that wrote it, and whether that process was alive when the batch was read."""

    def __init__(self, records: list[Record], sequence: int, writer_pid: int,
                 writer_alive: bool) -> None:
        super().__init__(records)
        self.sequence = sequence
        self.writer_pid = writer_pid
        self.writer_alive = writer_alive

    def __repr__(self) -> str:
        state = "alive" if self.writer_alive else "gone"
        return (f"<Batch records={len(self)} sequence={self.sequence} "
                f"writer_pid={self.writer_pid} ({state})>")


def region_path(name: str = DEFAULT_NAME) -> Path:
    """The path of the region a runtime creates for `name` (its "shared_memory" setting)."""
    if not _NAME.fullmatch(name) or name in (".", ".."):
        raise ShmError(
            errno.EINVAL,
            f"invalid region name {name[:60]!r}: 1 to 200 letters, digits, '_', '-' or '.'",
        )
    return SHM_DIR / name


@contextmanager
def private_region(prefix: str) -> Iterator[str]:
    """A region name of this process's own, "<prefix>_<pid>", and its removal when the block ends.

    For runtimes that mirror as any run does but must leave a live runtime's region alone:
    runtimes of one user given the same name share the region, so a benchmark on the default
    name would zero-fill and overwrite what a running `velto run` publishes there.
    """
    name = f"{prefix}_{os.getpid()}"
    try:
        yield name
    finally:
        region_path(name).unlink(missing_ok=True)


def process_alive(pid: int) -> bool:
    """Whether process `pid` exists (in this process's PID namespace); False for 0 and below."""
    if pid <= 0:
        return False
    if sys.platform == "win32":
        return _windows.process_alive(pid)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # it exists, under another user
    except (OverflowError, OSError):
        return False
    return True


def _open_region(path: str | os.PathLike[str]) -> int:
    where = os.fspath(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOFOLLOW)
    except FileNotFoundError:
        raise ShmError(
            errno.ENOENT, f"shared-memory region {where} not found (is a velto runtime running?)"
        ) from None
    except OSError as exc:
        if exc.errno == errno.ELOOP:
            raise ShmError(exc.errno, f"{where} is a symbolic link, not a velto region") from None
        raise ShmError(exc.errno, f"cannot open {where}: {exc.strerror}") from None
    try:
        mode = os.fstat(fd).st_mode
    except OSError as exc:
        os.close(fd)
        raise ShmError(exc.errno, f"cannot read {where}: {exc.strerror}") from None
    if not stat.S_ISREG(mode):
        os.close(fd)
        kind = "a FIFO" if stat.S_ISFIFO(mode) else "not a regular file"
        raise ShmError(errno.EINVAL, f"{where} is {kind}, not a velto region")
    return fd


def _pread(fd: int, size: int, offset: int, where: str) -> bytes:
    try:
        data = os.pread(fd, size, offset)
    except OSError as exc:
        raise ShmError(exc.errno, f"cannot read {where}: {exc.strerror}") from None
    if len(data) < size:
        _too_short(fd, where)
    return data


def _too_short(fd: int, where: str) -> NoReturn:
    try:
        held = os.fstat(fd).st_size
    except OSError:
        held = 0
    raise ShmError(errno.EINVAL, f"{where} holds {held} bytes, a velto region holds {REGION_SIZE}")


# Reads `size` bytes at `offset` of an open region.
_Read = Callable[[int, int], bytes]


@contextmanager
def _posix_region(path: str | os.PathLike[str]) -> Iterator[_Read]:
    where = os.fspath(path)
    fd = _open_region(path)
    try:
        if os.fstat(fd).st_size < REGION_SIZE:
            _too_short(fd, where)
        yield lambda size, offset: _pread(fd, size, offset, where)
    finally:
        os.close(fd)


def _region(path: str | os.PathLike[str]) -> contextlib.AbstractContextManager[_Read]:
    if sys.platform == "win32":
        return _windows.region(Path(path).name)
    return _posix_region(path)


def _pause() -> None:
    # Gives the writer the processor for a moment; Windows has no sched_yield().
    if hasattr(os, "sched_yield"):
        os.sched_yield()
    else:
        time.sleep(0)


def read_snapshot(path: str | os.PathLike[str] = DEFAULT_PATH,
                  attempts: int = READ_ATTEMPTS, busy_wait_s: float = BUSY_WAIT_S) -> Snapshot:
    """A consistent copy of the region: the sequence number is read, then the count and the
    records, then the process id and the sequence number again. Only a copy whose two sequence
    numbers are equal and even is kept; one caught while a batch was written is taken again, up to
    `attempts` times at once and then, while the writer is alive, every millisecond for
    `busy_wait_s`; then ShmError "region busy"."""
    where = os.fspath(path) if sys.platform != "win32" else Path(path).name
    tries = 0
    deadline: float | None = None
    with _region(path) as read:
        while True:
            (before,) = _SEQUENCE.unpack(read(_SEQUENCE.size, SEQUENCE_OFFSET))
            image = read(USED_SIZE, 0)
            pid, after = _TRAILER.unpack(read(TRAILER_SIZE, PID_OFFSET))
            if before == after and before % 2 == 0:
                return Snapshot(image, before, pid)
            tries += 1
            if tries < max(attempts, 1):
                _pause()
                continue
            if deadline is None:
                deadline = time.monotonic() + busy_wait_s
            if time.monotonic() >= deadline or not process_alive(pid):
                break
            time.sleep(0.001)
    state = "alive" if process_alive(pid) else "no longer running"
    raise ShmError(
        errno.EBUSY,
        f"{where}: region busy: a batch was being written at each of {tries} attempts "
        f"(writer process {pid}, {state})",
    )


def read_region(path: str | os.PathLike[str] = DEFAULT_PATH) -> bytes:
    """The count and the 105 record slots of one consistent batch (see read_snapshot)."""
    return read_snapshot(path).image


def read_latest(path: str | os.PathLike[str] = DEFAULT_PATH) -> Batch:
    """The latest complete batch a runtime mirrored into the region, oldest first (at most 105
    records), with its sequence number and writer.

    Raises ShmError when the region is missing, not a regular file, too short, or busy.
    """
    snapshot = read_snapshot(path)
    return Batch(parse_region(snapshot.image), snapshot.sequence, snapshot.writer_pid,
                 process_alive(snapshot.writer_pid))

