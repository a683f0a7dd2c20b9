"""Recordings: a folder of Parquet files, one subfolder per source, that pandas, polars, DuckDB
and pyarrow open as one dataset.

Layout of a recording folder DIR:

    DIR/source_id=<id>/<UTC start>.parquet      complete segments, the only files readers see
    DIR/_open/source_id=<id>/<UTC start>.arrows.partial
                                                 the segment being written: an Arrow IPC stream
    DIR/_open/source_id=<id>/<UTC start>.arrows  a closed segment waiting for its conversion
    DIR/_open/lock                               held (flock) by the one process writing DIR

<id> is the source id escaped as pyarrow escapes hive partition values (percent-encoding).
A segment is appended to its stream journal every flush period; the stream is a sequence of
self-contained messages, so whatever a kill leaves of it reads back up to its last whole
message. At rotation the journal becomes a Parquet file written beside it and renamed into
place, so a reader never meets a half-written Parquet file; repair() (and the next recorder on
the folder) converts what a killed run left in _open/. Readers skip _open/: pyarrow ignores names
starting with "_", and the globs below take *.parquet only.

Columns of every file: timestamp (timestamp[ns, tz=UTC], the record's float seconds exactly),
protocol (string), payload (binary: the exact payload bytes), then one column per field of the
JSON payloads, typed per segment (see _field_columns). The source id is the partition column.
"""

from __future__ import annotations

import datetime as dt
import fcntl
import json
import math
import os
import urllib.parse
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import Any, cast

import numpy as np
import pyarrow as pa  # type: ignore[import-untyped]
import pyarrow.compute as pc  # type: ignore[import-untyped]
import pyarrow.parquet as pq  # type: ignore[import-untyped]

import _velto_core

# The columns every segment holds before the fields, and the partition column readers add.
BASE_COLUMNS = ("timestamp", "protocol", "payload")
PARTITION = "source_id"
OPEN_DIR = "_open"
JOURNAL_SCHEMA = pa.schema([("timestamp", pa.timestamp("ns", tz="UTC")),
                            ("protocol", pa.string()), ("payload", pa.binary())])
# At most this many field columns per segment: a device that sends a new key on every line must
# not make a file of a million columns. Further names are left out (the payload keeps them).
MAX_FIELDS = 1024
RECORD_DTYPE = cast("np.dtype[np.void]", _velto_core.record_dtype())
_PAYLOAD_OFFSET: int = RECORD_DTYPE.fields["payload"][1]  # type: ignore[index]
_PAYLOAD_CAPACITY = 512
_NS = 1_000_000_000
# Beyond about ±292 years around 1970 a time has no int64 nanosecond count.
_MAX_SECONDS = 9.2e9


class RecordingError(OSError):
    """A recording folder that cannot be read or written as asked; the message is one line.
    An OSError, so that the commands report it as they report any file they cannot use."""


# -- names -----------------------------------------------------------------------------------

def source_dir_name(source_id: str) -> str:
    """The partition folder of a source: "source_id=" and the id escaped as pyarrow does."""
    return PARTITION + "=" + urllib.parse.quote(source_id, safe="-._~")


def source_of_dir(name: str) -> str | None:
    if not name.startswith(PARTITION + "="):
        return None
    return urllib.parse.unquote(name[len(PARTITION) + 1:], errors="replace")


def segment_name(first_timestamp: float) -> str:
    """The file stem of a segment: its first record's time in UTC, to the microsecond."""
    try:
        when = dt.datetime.fromtimestamp(first_timestamp, dt.timezone.utc)
    except (OverflowError, OSError, ValueError):
        when = dt.datetime.now(dt.timezone.utc)  # a record time no calendar holds
    return when.strftime("%Y%m%dT%H%M%S.%fZ")


def text_of(raw: bytes) -> str:
    """A zero-terminated text field of a record as the JSON lines show it."""
    return raw.split(b"\0", 1)[0].decode("utf-8", errors="replace")


# -- timestamps ------------------------------------------------------------------------------

def seconds_to_ns(seconds: np.ndarray) -> pa.Array:
    """Float seconds to UTC nanoseconds without loss: every time from 1970-04 on comes back as
    the same double (the nanosecond grid is finer than a double's spacing there). Times that
    are not finite or lie beyond the int64 range become nulls."""
    ok = np.isfinite(seconds) & (np.abs(seconds) < _MAX_SECONDS)
    t = np.where(ok, seconds, 0.0)
    whole = np.floor(t)
    # t - whole is exact; scaling it first keeps the int64 sum clear of float rounding.
    ns = whole.astype(np.int64) * _NS + np.rint((t - whole) * 1e9).astype(np.int64)
    return pa.array(ns, type=JOURNAL_SCHEMA.field("timestamp").type,
                    mask=None if ok.all() else ~ok)


def ns_to_seconds(column: pa.Array | pa.ChunkedArray) -> np.ndarray:
    """The inverse of seconds_to_ns; nulls come back as NaN."""
    ints = pc.cast(column, pa.int64()).to_numpy(zero_copy_only=False)
    ints = np.nan_to_num(ints, nan=0).astype(np.int64) if ints.dtype != np.int64 else ints
    whole, part = np.divmod(ints, _NS)  # one pass for both, floored as // and % floor
    seconds: np.ndarray = whole.astype(np.float64) + part.astype(np.float64) / 1e9
    if column.null_count:
        seconds[pc.is_null(column).to_numpy(zero_copy_only=False)] = math.nan
    return seconds


# -- records <-> Arrow -----------------------------------------------------------------------

def split_records(records: np.ndarray) -> dict[str, pa.RecordBatch]:
    """Records of RECORD_DTYPE as one journal batch per source, in each source's order. The core
    copies each source's times and payloads out in one pass (no Python object per record); the
    batches take its buffers through the Arrow C data interface without a copy."""
    return journal_batches(_velto_core.split_records(records))


def journal_batches(parts: Iterable[Any]) -> dict[str, pa.RecordBatch]:
    """The ColumnBatch parts of split_records (or of RecordTap.take_split) as one journal batch
    per source."""
    out: dict[str, pa.RecordBatch] = {}
    for part in parts:
        batch = _journal_batch(part)
        source = part.source_id
        # Ids whose bytes differ only where they are not UTF-8 read as one source.
        out[source] = (pa.concat_batches([out[source], batch]) if source in out else batch)
    return out


def _journal_batch(part: Any) -> pa.RecordBatch:
    columns = pa.record_batch(part)
    n = columns.num_rows
    if "protocol" in part:  # a source whose records name two protocols
        protocol = pa.array([raw.split(b"\0", 1)[0].decode("utf-8", errors="replace")
                             for raw in columns.column("protocol").to_pylist()], pa.string())
    else:
        protocol = pa.repeat(pa.scalar(part.protocol, pa.string()), n)
    timestamp = seconds_to_ns(part["timestamp"])
    return pa.RecordBatch.from_arrays([timestamp, protocol, columns.column("payload")],
                                      schema=JOURNAL_SCHEMA)


def table_to_records(table: pa.Table, source_id: str | pa.Array) -> np.ndarray:
    """Rows of a segment (timestamp, protocol, payload) as records of RECORD_DTYPE, the inverse
    of split_records: the JSON lines of these records are those of the recorded ones."""
    n = table.num_rows
    out = np.zeros(n, dtype=RECORD_DTYPE)
    if n == 0:
        return out
    out["source_id"] = _encoded(source_id, n, 63)
    out["protocol"] = _encoded(table.column("protocol"), n, 31)
    out["timestamp"] = ns_to_seconds(table.column("timestamp"))
    payload = table.column("payload").combine_chunks()
    if payload.null_count:
        payload = pc.fill_null(payload, b"")
    _, offsets_buf, data_buf = payload.buffers()
    offsets = np.frombuffer(offsets_buf, dtype=np.int32)[payload.offset:payload.offset + n + 1]
    data = (np.frombuffer(data_buf, dtype=np.uint8) if data_buf is not None
            else np.empty(0, np.uint8))
    data = data[offsets[0]:offsets[-1]]
    sizes = np.minimum(np.diff(offsets), _PAYLOAD_CAPACITY)
    widest = int(sizes.max())
    flat = out.view(np.uint8).reshape(n, RECORD_DTYPE.itemsize)
    window = flat[:, _PAYLOAD_OFFSET:_PAYLOAD_OFFSET + widest]
    if (np.diff(offsets) > _PAYLOAD_CAPACITY).any():
        # Not a file of ours: each payload keeps its first 512 bytes, as a record would.
        data = np.concatenate([data[a - offsets[0]:a - offsets[0] + s]
                               for a, s in zip(offsets[:-1], sizes)] or [data[:0]])
    if (sizes == widest).all():
        window[:] = data.reshape(n, widest)
    else:
        window[np.arange(widest) < sizes[:, None]] = data
    out["payload_size"] = sizes
    return out


def table_columns(table: pa.Table, source_id: str | pa.Array | pa.ChunkedArray) -> tuple[Any, ...]:
    """Rows of a segment (timestamp, protocol, payload) as the arguments of
    DrainLoop.pump_columns: the records of table_to_records, built by the core from these
    columns without an array of records here (source ids and protocols as dictionary codes, the
    payloads as the Arrow array's own offsets and bytes)."""
    n = table.num_rows
    sources, source_codes = dictionary_codes(source_id, n, 63)
    protocols, protocol_codes = dictionary_codes(table.column("protocol"), n, 31)
    timestamps = ns_to_seconds(table.column("timestamp")) if n else np.zeros(0)
    return (sources, source_codes, protocols, protocol_codes, timestamps,
            *payload_buffers(table.column("payload")))


def payload_buffers(payload: pa.Array | pa.ChunkedArray) -> tuple[np.ndarray, np.ndarray]:
    """A binary column as its int32 offsets (one more than its rows, the first 0 or more) and
    its bytes, without a copy when the column is one chunk without nulls."""
    payload = payload.combine_chunks() if isinstance(payload, pa.ChunkedArray) else payload
    n = len(payload)
    if payload.null_count:
        payload = pc.fill_null(payload, b"")
    if n == 0:
        return np.zeros(1, np.int32), np.zeros(0, np.uint8)
    _, offsets_buf, data_buf = payload.buffers()
    offsets = np.frombuffer(offsets_buf, np.int32)[payload.offset:payload.offset + n + 1]
    data = np.frombuffer(data_buf, np.uint8) if data_buf is not None else np.zeros(0, np.uint8)
    return offsets, data


def dictionary_codes(values: str | pa.Array | pa.ChunkedArray, n: int,
                     limit: int) -> tuple[list[bytes], np.ndarray]:
    """Texts (UTF-8, cut to `limit` bytes as a record's field cuts them) and each row's index."""
    if isinstance(values, str):
        return [values.encode("utf-8")[:limit]], np.zeros(n, np.int32)
    encoded = pc.dictionary_encode(values)
    if isinstance(encoded, pa.ChunkedArray):
        if encoded.num_chunks == 0:
            return [b""], np.zeros(n, np.int32)
        encoded = encoded.combine_chunks() if encoded.num_chunks != 1 else encoded.chunk(0)
    texts = [(s or "").encode("utf-8")[:limit] for s in encoded.dictionary.to_pylist()] or [b""]
    codes = encoded.indices.fill_null(0).to_numpy(zero_copy_only=False).astype(np.int32)
    return texts, np.ascontiguousarray(codes)


def _encoded(values: str | pa.Array | pa.ChunkedArray, n: int, limit: int) -> Any:
    if isinstance(values, str):
        return values.encode("utf-8")[:limit]
    encoded = pc.dictionary_encode(values)
    if isinstance(encoded, pa.ChunkedArray):
        encoded = encoded.combine_chunks() if encoded.num_chunks != 1 else encoded.chunk(0)
    texts = np.array([(s or "").encode("utf-8")[:limit] for s in encoded.dictionary.to_pylist()]
                     or [b""], dtype=f"S{limit + 1}")
    return texts[encoded.indices.fill_null(0).to_numpy(zero_copy_only=False)]


# -- fields ----------------------------------------------------------------------------------

def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a JSON value")


def _flatten(value: Any, name: str, row: dict[str, Any]) -> None:
    if isinstance(value, dict) and value:
        for key, item in value.items():
            _flatten(item, f"{name}.{key}" if name else str(key), row)
    elif isinstance(value, list) and value:
        for index, item in enumerate(value):
            _flatten(item, f"{name}[{index}]", row)
    else:
        row[name] = value


# Payload bytes the core's column builder takes at once; a larger segment (--segment-mb beyond
# a gigabyte) is read by json.loads, with the same result, slowly.
_BUILDER_LIMIT = 1 << 30


def _field_columns(records: pa.Table | pa.RecordBatch) -> dict[str, pa.Array]:
    """The typed columns of the fields of the records' JSON payloads, by name in order of first
    appearance: nested fields are named a.b and a[0]; a column whose present values are all
    numbers or booleans is float64 (booleans 1.0/0.0, NaN where a record lacks the field), any
    other column is a string (a string as itself, any other value as its compact JSON text,
    null where absent). Only payloads that open with '{' or '[' and are JSON text give fields.

    Parsed by the core's column builder in C++ (_velto_core.payload_columns), without the
    interpreter lock, by the rules of _python_field_columns (json.loads), which is the
    reference and reads what the builder does not take at once.
    """
    payload = records.column("payload")
    if isinstance(payload, pa.ChunkedArray):
        payload = payload.combine_chunks()
    if not pa.types.is_binary(payload.type):
        payload = pc.cast(payload, pa.binary())
    n = len(payload)
    if n == 0:
        return {}
    if payload.null_count:
        payload = pc.fill_null(payload, b"")
    offsets_buf, data_buf = payload.buffers()[1:]
    offsets = np.frombuffer(offsets_buf, np.int32)[payload.offset:payload.offset + n + 1]
    if int(offsets[-1]) - int(offsets[0]) > _BUILDER_LIMIT:
        return _python_field_columns(records)
    data = np.frombuffer(data_buf, np.uint8) if data_buf is not None else np.zeros(0, np.uint8)
    columns = pa.record_batch(_velto_core.payload_columns(offsets, data))
    return dict(zip(columns.schema.names, columns.columns))


def _python_field_columns(records: pa.Table | pa.RecordBatch) -> dict[str, pa.Array]:
    payloads = records.column("payload").to_pylist()
    n = len(payloads)
    rows: dict[str, list[int]] = {}
    values: dict[str, list[Any]] = {}
    numeric: dict[str, bool] = {}
    for i, raw in enumerate(payloads):
        if not raw or raw[:1] not in (b"{", b"["):
            continue
        try:
            doc = json.loads(raw.decode("utf-8"), parse_constant=_refuse_constant)
        except ValueError:
            continue
        fields: dict[str, Any] = {}
        _flatten(doc, "", fields)
        for name, value in fields.items():
            if name not in rows:
                if len(rows) >= MAX_FIELDS or name == "":
                    continue
                rows[name], values[name], numeric[name] = [], [], True
            rows[name].append(i)
            values[name].append(value)
            if numeric[name] and not (isinstance(value, (int, float))):
                numeric[name] = False
    columns: dict[str, pa.Array] = {}
    for name, where in rows.items():
        index = np.asarray(where, dtype=np.int64)
        if numeric[name]:
            column = np.full(n, math.nan)
            column[index] = [_as_float(v) for v in values[name]]
            columns[name] = pa.array(column, pa.float64())
        else:
            texts: list[str | None] = [None] * n
            for i, v in zip(where, values[name]):
                texts[i] = v if isinstance(v, str) else json.dumps(
                    v, ensure_ascii=False, separators=(",", ":"))
            columns[name] = pa.array(texts, pa.string())
    return columns


def _as_float(value: int | float) -> float:
    try:
        return float(value)
    except OverflowError:  # an integer beyond the doubles
        return math.inf if value > 0 else -math.inf


def _column_name(name: str, taken: set[str]) -> str:
    # A field may be called like a column of the file or the partition; it gets a trailing "_"
    # until its name is free.
    while name in taken:
        name += "_"
    return name


def segment_table(journal: pa.Table) -> pa.Table:
    """A segment's Parquet table: the journal's columns and the payloads' fields."""
    table = journal.combine_chunks()
    taken = set(BASE_COLUMNS) | {PARTITION}
    for name, column in _field_columns(table).items():
        name = _column_name(name, taken)
        taken.add(name)
        table = table.append_column(name, column)
    return table


# -- journals and segments -------------------------------------------------------------------

def read_journal(path: Path) -> pa.Table:
    """What a journal holds up to its last whole message: a killed writer leaves a torn tail."""
    batches: list[pa.RecordBatch] = []
    try:
        with pa.OSFile(str(path), "rb") as source:
            reader = pa.ipc.open_stream(source)
            while True:
                try:
                    batches.append(reader.read_next_batch())
                except StopIteration:
                    break
    except pa.ArrowInvalid:
        pass  # the torn tail (or a journal cut before its schema): keep what came before
    except OSError as exc:
        raise RecordingError(f"{path}: {exc.strerror or exc}") from None
    return pa.Table.from_batches(batches, schema=JOURNAL_SCHEMA)


def write_parquet(table: pa.Table, final: Path, scratch: Path) -> None:
    """Writes `table` to `scratch`, makes it durable, and renames it to `final`: readers see
    the whole file or none."""
    # Dictionaries only where values repeat (the protocol, text fields): for the payloads, the
    # times and the numbers the writer would build one, find it too large and fall back, which
    # took most of a conversion's time and made larger files. The payloads' min/max statistics
    # (raw bytes) serve no reader either.
    text = [f.name for f in table.schema if pa.types.is_string(f.type)]
    stats = [name for name in table.column_names if name != "payload"]
    try:
        pq.write_table(table, str(scratch), compression="zstd", row_group_size=1 << 20,
                       use_dictionary=text, write_statistics=stats)
        fd = os.open(scratch, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        final.parent.mkdir(parents=True, exist_ok=True)
        os.rename(scratch, final)
        _fsync_dir(final.parent)
    except BaseException:
        scratch.unlink(missing_ok=True)
        raise


def _fsync_dir(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def convert_journal(folder: Path, journal: Path) -> Path | None:
    """Turns a journal (closed, or left open by a killed run) into its segment's Parquet file
    and removes the journal; returns the file, or None when the journal held no record."""
    stem = journal.name.split(".arrows", 1)[0]
    final = folder / journal.parent.name / f"{stem}.parquet"
    if final.exists():
        # Converted, then killed before the journal went: the file holds it all.
        journal.unlink()
        return final
    table = read_journal(journal)
    if table.num_rows == 0:
        journal.unlink()
        return None
    write_parquet(segment_table(table), final, journal.with_name(f"{stem}.parquet.partial"))
    journal.unlink()
    return final


def leftovers(folder: Path) -> list[Path]:
    """Journals in the folder's _open/ that no running recorder holds, oldest name first."""
    root = folder / OPEN_DIR
    if not root.is_dir():
        return []
    found = [p for p in root.glob("*/*") if p.name.endswith((".arrows", ".arrows.partial"))]
    return sorted(found, key=lambda p: (p.parent.name, p.name))


class FolderLock:
    """The one writer of a recording folder: an exclusive flock on DIR/_open/lock, held while
    recording or repairing, released by the kernel when the process dies."""

    def __init__(self, folder: Path) -> None:
        root = folder / OPEN_DIR
        root.mkdir(parents=True, exist_ok=True)
        self.fd = os.open(root / "lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            raise RecordingError(f"{folder}: another velto is writing this recording") from None

    def release(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def repair(folder: str | os.PathLike[str]) -> list[Path]:
    """Converts every segment a killed recorder left open in `folder`; returns the files
    written. Parquet files cut short by a kill (only ever under their scratch name) go."""
    root = Path(folder)
    if not root.is_dir():
        raise RecordingError(f"{root}: no such recording folder")
    lock = FolderLock(root)
    try:
        return complete_leftovers(root)
    finally:
        lock.release()


def complete_leftovers(root: Path) -> list[Path]:
    """repair() for a caller that holds the folder's lock."""
    written = []
    for scratch in (root / OPEN_DIR).glob("*/*.parquet.partial"):
        scratch.unlink()
    for journal in leftovers(root):
        done = convert_journal(root, journal)
        if done is not None:
            written.append(done)
    return written


# -- reading ---------------------------------------------------------------------------------

def _segments(root: Path, sources: Iterable[str] | None) -> list[tuple[str, Path]]:
    wanted = None if sources is None else set(sources)
    found: list[tuple[str, Path]] = []
    for part in sorted(root.glob(PARTITION + "=*")):
        source = source_of_dir(part.name)
        if source is None or not part.is_dir() or (wanted is not None and source not in wanted):
            continue
        found.extend((source, path) for path in sorted(part.glob("*.parquet")))
    return found


def to_ns(when: Any) -> int | None:
    """A time bound as UTC nanoseconds: None, float seconds since 1970, a datetime (naive means
    UTC) or ISO 8601 text. ValueError says why a value is refused."""
    if when is None:
        return None
    if isinstance(when, (int, float)) and not isinstance(when, bool):
        if not math.isfinite(when) or abs(when) >= _MAX_SECONDS:
            raise ValueError(f"time out of range: {when}")
        return int(seconds_to_ns(np.array([float(when)])).to_numpy()[0].astype(np.int64).item())
    if isinstance(when, str):
        text = when.strip()
        try:
            return to_ns(float(text))
        except ValueError:
            pass
        try:
            when = dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
        except ValueError:
            raise ValueError(f"not a time: {text!r} (seconds since 1970 or ISO 8601, "
                             "e.g. 2026-12-16T18:30:00Z)") from None
    if isinstance(when, dt.datetime):
        if when.tzinfo is None:
            when = when.replace(tzinfo=dt.timezone.utc)
        delta = when - dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
        return int((delta.days * 86400 + delta.seconds) * _NS + delta.microseconds * 1000)
    raise ValueError(f"not a time: {when!r}")


def read(folder: str | os.PathLike[str], sources: Sequence[str] | str | None = None,
         start: Any = None, end: Any = None, *,
         columns: Sequence[str] | None = None) -> pa.Table:
    """The records of a recording as one table: source_id, timestamp, protocol, payload and
    the fields, ordered by source, then time. `sources` keeps those ids only; `start` and
    `end` (seconds since 1970, a datetime or ISO 8601 text) keep start <= timestamp < end.
    A field typed differently in two segments (a number in one, text in the other) is text.
    `columns` reads only those columns of each file (source_id comes first all the same): the
    whole read cut to them, null where a segment lacks a field; a name that no selected file
    has is refused."""
    root = Path(folder)
    if not root.is_dir():
        raise RecordingError(f"{root}: no such recording folder")
    if isinstance(sources, str):
        sources = [sources]
    low, high = to_ns(start), to_ns(end)
    bounded = low is not None or high is not None
    wanted = None
    if columns is not None:
        # A list even of an iterator, which is read once; bytes give integers and are refused.
        names = [columns] if isinstance(columns, str) else list(columns)
        if not all(isinstance(name, str) for name in names):
            raise TypeError(f"columns must be column names as str, not {columns!r}")
        # Each name once, and the partition column only as the first column, as always.
        wanted = [name for name in dict.fromkeys(names) if name != PARTITION]
    # The time selects rows, so a bounded read takes the times even where they are not wanted.
    reading = wanted if wanted is None or not bounded or "timestamp" in wanted else [
        *wanted, "timestamp"]
    pieces: list[pa.Table] = []
    found: set[str] = set()
    for source, path in _segments(root, sources):
        try:
            with pq.ParquetFile(path) as file:
                # A field is a column of the segments whose lines had it: each file gives what
                # it has of the wanted columns, and the others' rows read null, as in a whole read.
                present = file.schema_arrow.names
                table = file.read(columns=None if reading is None else [
                    name for name in reading if name in present])
        except (OSError, pa.ArrowInvalid) as exc:
            raise RecordingError(f"{path}: {exc}") from None
        found.update(table.column_names)
        if bounded:
            ns = pc.cast(table.column("timestamp"), pa.int64())
            keep = pc.and_(pc.greater_equal(ns, low if low is not None else -(2**63)),
                           pc.less(ns, high if high is not None else 2**63 - 1))
            table = table.filter(keep)
        table = table.add_column(0, PARTITION,
                                 pa.repeat(pa.scalar(source, pa.string()), table.num_rows))
        pieces.append(table)
    if not pieces:
        names = JOURNAL_SCHEMA.names if wanted is None else wanted
        schema = pa.schema([(PARTITION, pa.string())] + [
            JOURNAL_SCHEMA.field(name) for name in names if name in JOURNAL_SCHEMA.names])
        return schema.empty_table()
    table = pa.concat_tables(_unified(pieces), promote_options="default")
    if wanted is None:
        return table
    missing = [name for name in wanted if name not in found]
    if missing:
        raise RecordingError(f"{root}: no file read has a column {missing[0]!r}")
    return table.select([PARTITION, *wanted])


def _unified(pieces: list[pa.Table]) -> list[pa.Table]:
    kinds: dict[str, set[pa.DataType]] = {}
    for table in pieces:
        for field in table.schema:
            kinds.setdefault(field.name, set()).add(field.type)
    mixed = {name for name, types in kinds.items() if len(types - {pa.null()}) > 1}
    if not mixed:
        return pieces
    out = []
    for table in pieces:
        for name in mixed & set(table.column_names):
            i = table.column_names.index(name)
            table = table.set_column(i, name, pc.cast(table.column(name), pa.string()))
        out.append(table)
    return out


def file_paths(folder: str | os.PathLike[str]) -> list[Path]:
    """Every complete segment of a recording."""
    return [path for _, path in _segments(Path(folder), None)]

