"""The recorder: every drained record into a Parquet recording (see velto.recording for the
folder's layout and why a kill loses at most the last flush period).

The drain loop's tap (C++) keeps a bounded copy of each drained batch. The writer thread takes
what it holds every TAKE_PERIOD_S, split by source in C++ (no array of records, no Python object
per record), and appends it to each source's open segment, an Arrow IPC stream, every half flush
period; a segment that reaches its age or size is closed and handed to
the converter thread, which writes its Parquet file while the writer goes on. Neither thread
ever holds up the drain: a writer that falls behind lets the tap fill, and the tap drops and
counts.
"""

from __future__ import annotations

import errno
import os
import queue
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pyarrow as pa  # type: ignore[import-untyped]

from velto import recording
from velto.recording import OPEN_DIR, RecordingError

if TYPE_CHECKING:
    from velto.outputs import OutputContext, RunStats

DEFAULT_SEGMENT_S = 60.0
DEFAULT_SEGMENT_MB = 256.0
DEFAULT_FLUSH_S = 1.0
# How often the writer takes what the tap holds: the tap's bound (131,072 records) holds five
# times what comes in this long at 500,000 records a second.
TAKE_PERIOD_S = 0.05


@dataclass
class _Segment:
    source_id: str
    journal: Path
    writer: Any  # pyarrow.ipc.RecordBatchStreamWriter
    sink: Any  # pyarrow.OSFile
    opened: float  # time.monotonic()
    rows: int = 0
    pending: list[pa.RecordBatch] = field(default_factory=list)


class RecordOutput:
    """`--record DIR`: an output of the drain loop that writes the recording folder."""

    name = "record"
    # The files are local: finish() writes everything taken, however long it takes.
    grace_s = 0.0

    def __init__(self, folder: str | os.PathLike[str], *, segment_s: float = DEFAULT_SEGMENT_S,
                 segment_mb: float = DEFAULT_SEGMENT_MB, flush_s: float = DEFAULT_FLUSH_S) -> None:
        self.folder = Path(folder)
        self.segment_s = segment_s
        self.segment_bytes = int(segment_mb * (1 << 20))
        self.flush_s = flush_s
        self._started = False
        self._tap: Any = None
        self.recovered: list[Path] = []
        self.records = 0  # records in journals
        self.files = 0  # Parquet files written
        self._segments: dict[str, _Segment] = {}
        # Creating the folder, taking its lock and completing what a killed run left happen
        # here, before the runtime exists: a folder that cannot be written ends the command
        # first. close() releases the folder, also when the run never starts.
        try:
            self.folder.mkdir(parents=True, exist_ok=True)
            self._lock: recording.FolderLock | None = recording.FolderLock(self.folder)
        except RecordingError:
            raise
        except OSError as exc:
            raise OSError(exc.errno, exc.strerror, str(exc.filename or self.folder)) from None
        try:
            self.recovered = recording.complete_leftovers(self.folder)
        except OSError:
            self._lock.release()
            self._lock = None
            raise
        # The first split of records loads pyarrow's compute kernels (a second or so on a slow
        # machine): done here, before any source starts, not in the first flush period.
        recording.split_records(np.zeros(1, recording.RECORD_DTYPE))

    # -- the output protocol -----------------------------------------------------------------

    def attach(self, context: OutputContext) -> None:
        """Puts the tap behind the drain loop and starts the threads; a failure of the
        recording is raised after a drain."""
        self._tap = context.loop.add_tap()
        self._start()
        context.after_drain(self.poll)

    def _start(self) -> None:
        self._wake = threading.Condition()
        self._closing = False
        self._convert: queue.Queue[Path | None] = queue.Queue()
        self._failure: OSError | None = None
        self._writer = threading.Thread(target=self._write_loop, name="velto-record", daemon=True)
        self._converter = threading.Thread(target=self._convert_loop, name="velto-record-convert",
                                           daemon=True)
        self._writer.start()
        self._converter.start()
        self._started = True

    def poll(self) -> None:
        """After each drain: raises the OSError that ended the recording, once."""
        if self._failure is not None:
            failure, self._failure = self._failure, None
            raise failure

    def on_stats(self, snapshot: RunStats) -> None:
        del snapshot  # the recorder keeps its own counts

    def messages_written(self) -> int | None:
        return None  # the summary's "messages written" counts the data stream

    def status(self) -> str:
        dropped = self._tap.stats()["dropped"] if self._tap is not None else 0
        return (f"record {self.records} in {self.files} files, open {len(self._segments)}, "
                f"dropped {dropped}")

    def summary(self) -> list[str]:
        if not self._started:
            return []
        tap = self._tap.stats() if self._tap is not None else {"queued": 0, "dropped": 0}
        lines = [f"  record: lines_recorded={self.records} lines_dropped={tap['dropped']} "
                 f"files={self.files} folder={self.folder}"]
        if self.recovered:
            lines.append(f"  record: completed {len(self.recovered)} segments a stopped run "
                         "had left open")
        left = recording.leftovers(self.folder)
        if left:
            lines.append(f"  record: {len(left)} segments left open; `velto recording repair "
                         f"{self.folder}` completes them")
        return lines

    def finish(self, grace_s: float) -> None:
        """Takes what the tap still holds, closes every segment and converts it."""
        del grace_s  # the files are local: everything taken is written, however long it takes
        if not self._started:
            return
        with self._wake:
            self._closing = True
            self._wake.notify()
        self._writer.join()
        self._convert.put(None)
        self._converter.join()
        if self._failure is not None:
            failure, self._failure = self._failure, None
            raise failure

    def close(self) -> None:
        """Ends the threads (closing and converting what is open, unless the recording failed)
        and releases the folder; a failure was reported already, by poll() or finish()."""
        if self._started:
            self._started = False
            with self._wake:
                self._closing = True
                self._wake.notify()
            self._writer.join()
            if self._converter.is_alive():
                self._convert.put(None)
                self._converter.join()
        if self._lock is not None:
            self._lock.release()
            self._lock = None

    # -- the writer thread -------------------------------------------------------------------

    def _fail(self, exc: OSError, where: Path | None = None) -> None:
        if self._failure is None:
            if isinstance(exc, RecordingError):
                self._failure = exc
                return
            name = str(exc.filename or where or self.folder)
            self._failure = OSError(exc.errno, exc.strerror or str(exc), name)

    def _write_loop(self) -> None:
        # A take every TAKE_PERIOD_S; every half flush period a journal write and a look at the
        # segments' age. Once closing is set the drain loop has stopped: the last take gets
        # everything.
        period = min(self.flush_s, self.segment_s) / 2
        next_flush = time.monotonic() + period
        try:
            while True:
                with self._wake:
                    if not self._closing:
                        self._wake.wait(min(TAKE_PERIOD_S,
                                            max(0.0, next_flush - time.monotonic())))
                    closing = self._closing
                self._split(self._tap.take_split())
                if closing or time.monotonic() >= next_flush:
                    next_flush = time.monotonic() + period
                    self._flush(closing)
                if closing:
                    return
        except OSError as exc:
            self._fail(exc)
            self._abandon()
        except Exception as exc:  # a bug must still end the recording visibly
            self._fail(OSError(errno.EIO, f"recorder failed: {exc!r}"))
            self._abandon()

    def _split(self, parts: list[Any]) -> None:
        for source, batch in recording.journal_batches(parts).items():
            segment = self._segments.get(source)
            if segment is None:
                segment = self._open(source, batch)
            segment.pending.append(batch)

    def _open(self, source: str, first: pa.RecordBatch) -> _Segment:
        part = self.folder / OPEN_DIR / recording.source_dir_name(source)
        part.mkdir(parents=True, exist_ok=True)
        first_ns = first.column(0)[0].value
        stem = recording.segment_name(first_ns / 1e9 if first_ns is not None else time.time())
        final_dir = self.folder / recording.source_dir_name(source)
        stem = _free_stem(stem, final_dir, part)
        journal = part / f"{stem}.arrows.partial"
        sink = pa.OSFile(str(journal), "wb")
        try:
            writer = pa.ipc.new_stream(sink, recording.JOURNAL_SCHEMA)
        except BaseException:
            sink.close()
            raise
        segment = _Segment(source, journal, writer, sink, time.monotonic())
        self._segments[source] = segment
        return segment

    def _flush(self, closing: bool) -> None:
        now = time.monotonic()
        for source, segment in list(self._segments.items()):
            if segment.pending:
                batch = pa.Table.from_batches(segment.pending).combine_chunks()
                segment.pending.clear()
                # One message per flush: what is written reaches the kernel at once (OSFile does
                # not buffer), so a kill after this loses none of it.
                segment.writer.write_table(batch)
                segment.rows += batch.num_rows
                self.records += batch.num_rows
            full = segment.sink.tell() >= self.segment_bytes
            if closing or full or now - segment.opened >= self.segment_s:
                self._close(segment)
                del self._segments[source]

    def _close(self, segment: _Segment) -> None:
        segment.writer.close()
        segment.sink.close()
        if segment.rows == 0:
            segment.journal.unlink(missing_ok=True)
            return
        closed = segment.journal.with_name(segment.journal.name.removesuffix(".partial"))
        os.rename(segment.journal, closed)
        self._convert.put(closed)

    def _abandon(self) -> None:
        # After a failure: the journals stay as they are on disk for repair to complete.
        for segment in self._segments.values():
            for closing in (segment.writer.close, segment.sink.close):
                try:
                    closing()
                except (OSError, pa.ArrowException):
                    pass
        self._segments.clear()

    # -- the converter thread ----------------------------------------------------------------

    def _convert_loop(self) -> None:
        while True:
            journal = self._convert.get()
            if journal is None:
                return
            if self._failure is not None:
                continue  # left for repair
            try:
                if recording.convert_journal(self.folder, journal) is not None:
                    self.files += 1
            except OSError as exc:
                self._fail(exc, journal)


def _free_stem(stem: str, *folders: Path) -> str:
    """`stem`, or stem-1, stem-2, ... when a segment of that name exists already (two segments
    that start in the same microsecond, a replay into a folder that has the recording)."""
    candidate, n = stem, 0
    while any(any(folder.glob(f"{candidate}.*")) for folder in folders if folder.is_dir()):
        n += 1
        candidate = f"{stem}-{n}"
    return candidate


def from_args(args: Any) -> RecordOutput | None:
    """The recorder of --record DIR, or None."""
    if args.record is None:
        return None
    return RecordOutput(args.record, segment_s=args.segment_s, segment_mb=args.segment_mb,
                        flush_s=args.flush_s)
