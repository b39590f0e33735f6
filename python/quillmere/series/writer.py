"""``quillmere.Writer``: a series appended in chunks to a block file.

Points arrive in chunks of any size; the writer keeps them until it has a
block's worth, compresses that stretch with the bounded method, packs it and
appends it to the file as one block (``quillmere.streams.blocks``). So its
memory follows the block size, never the series' length: a few blocks' points
at most, as blocks are compressed on worker threads while the caller goes on
appending, and 80 bytes of index per block written.

Blocks hold disjoint stretches of the series, and every block's first and
last knots lie at its first and last input times (the bounded method keeps
both ends). The file's curve is the line through all knots in order, so
between two blocks it is the straight line from one block's last knot to the
next block's first: both lie within the bound of their samples, which are
neighbours in the series, so that line is within the bound of the samples'
own straight line between them. The guarantee that each block gives its own
points thus holds for the whole file.

How long a block is: the first holds ``INITIAL_BLOCK_POINTS`` points (or
``block_points``, if smaller); each later one as many as make about
``block_bytes`` (``BLOCK_BYTES`` unless given) bytes at the density the last
finished block showed, between
``MIN_BLOCK_POINTS`` and ``block_points``. Every block costs bytes of its own
(its header and index entry, 160 bytes, the packed stream's header and its
coders' frames, and what the coders cannot share with the neighbouring
blocks): on a year of a 1 Hz sensor about 570 bytes a block, 3.6 % at 16 KiB
a block, so blocks aim at 32 KiB. A read decodes whole blocks, so the same
choice sets what one window costs (bench/results/blocks.md).
"""

from __future__ import annotations

import os
import struct
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from types import TracebackType
from typing import Any, Final

import numpy as np
import numpy.typing as npt

from quillmere.search.goals import compress_to_error
from quillmere.streams.blocks import (
    FILE_HEADER_SIZE,
    INDEX_ENTRY,
    BlockFile,
    FileHeader,
    encode_block,
    encode_file_header,
    encode_index,
    summarise,
)
from quillmere.streams.extension import decompress
from quillmere.streams.methods import DEFAULT_FOR_BOUND, method_named
from quillmere.streams.packed import pack
from quillmere.streams.timestamps import to_nanoseconds

try:
    import fcntl
except ImportError:  # pragma: no cover - not on Windows
    fcntl = None  # type: ignore[assignment]

__all__ = [
    "BLOCK_BYTES",
    "BLOCK_METHOD",
    "INITIAL_BLOCK_POINTS",
    "MAX_BLOCK_POINTS",
    "Writer",
    "describe_time",
]

# The only method a block file is written with: its knots include both ends
# of every block, which is what keeps the joins within the bound.
BLOCK_METHOD: Final = DEFAULT_FOR_BOUND
MAX_BLOCK_POINTS: Final = 1 << 20
INITIAL_BLOCK_POINTS: Final = 1 << 16
MIN_BLOCK_POINTS: Final = 1 << 12
BLOCK_BYTES: Final = 32 << 10
MIN_BLOCK_BYTES: Final = 1 << 10


def describe_time(ns: int) -> str:
    """A time as messages give it: the UTC date-time and the nanoseconds."""
    return f"{np.datetime64(ns, 'ns')} ({ns} ns)"


def _seal(ts: npt.NDArray[np.int64], vs: npt.NDArray[np.float64], bound: float) -> tuple[bytes, int, int]:
    """One block record for a stretch of the series, and its first time
    and the bytes its packed stream took."""
    stream = compress_to_error(ts, vs, bound, method=BLOCK_METHOD).data
    packed = pack(stream)
    kt, kv = decompress(stream)
    return encode_block(packed, summarise(kt, kv, int(ts.size))), int(ts[0]), len(packed)


class Writer:
    """Append a series to a block file (``.qlms``), chunk by chunk.

    ``with quillmere.Writer(path, max_error=0.05) as w: w.append(ts, vs)``

    A new file needs ``max_error``, the bound every point of the series is
    kept within. An existing block file is appended to, after its last
    complete block (an unfinished block a crash left is cut off); its bound
    is taken when ``max_error`` is None, and another one is refused.
    ``block_points`` caps the points of one block (and so the writer's
    memory); ``block_bytes`` is the packed size a block aims at (larger:
    a smaller file, slower reads of a short window); ``threads`` is how
    many blocks are compressed at once (default: one per CPU, up to 4). Only one writer may have a file open.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        max_error: float | None = None,
        *,
        method: str = BLOCK_METHOD,
        block_points: int = MAX_BLOCK_POINTS,
        block_bytes: int = BLOCK_BYTES,
        threads: int | None = None,
    ) -> None:
        if method != BLOCK_METHOD:
            raise ValueError(
                f"quillmere: a block file is written with method {BLOCK_METHOD!r}, whose blocks join "
                f"within the bound; {method!r} is not supported"
            )
        if not isinstance(block_points, int) or block_points < 2:
            raise ValueError(
                f"quillmere: block_points must be an integer of at least 2, not {block_points!r}"
            )
        if not isinstance(block_bytes, int) or block_bytes < MIN_BLOCK_BYTES:
            raise ValueError(
                f"quillmere: block_bytes must be an integer of at least {MIN_BLOCK_BYTES}, "
                f"not {block_bytes!r}"
            )
        if max_error is not None and not (np.isfinite(max_error) and max_error > 0):
            raise ValueError(f"quillmere: max_error must be finite and above 0, not {max_error!r}")
        self.path = Path(path)
        self._mode = method_named(BLOCK_METHOD).mode
        self._fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            if fcntl is not None:
                try:
                    fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    raise ValueError(f"quillmere: {self.path} is open in another writer") from None
            self._entries: list[bytes] = []
            self.last_time: int | None = None
            if os.fstat(self._fd).st_size == 0:
                if max_error is None:
                    raise ValueError(f"quillmere: {self.path} is a new block file; give max_error")
                self.max_error = float(max_error)
                os.write(self._fd, encode_file_header(FileHeader(self._mode, self.max_error)))
                self._end = FILE_HEADER_SIZE
            else:
                self._continue(max_error)
        except BaseException:
            os.close(self._fd)
            raise
        self._capacity = block_points
        self._block_bytes = block_bytes
        self._target = min(block_points, INITIAL_BLOCK_POINTS)
        self._ts = np.empty(self._target, dtype=np.int64)
        self._vs = np.empty(self._target, dtype=np.float64)
        self._filled = 0
        cpus = os.cpu_count() or 1
        self._threads = max(1, threads if threads is not None else min(cpus, 4))
        self._pool: ThreadPoolExecutor | None = None
        self._pending: deque[Future[tuple[bytes, int, int]]] = deque()
        self._closed = False
        self.points_appended = 0
        self.blocks_written = 0

    def _continue(self, max_error: float | None) -> None:
        """Take over an existing file: check its settings, cut off what
        follows its last complete block, and write after it."""
        with BlockFile(self.path) as existing:
            header = existing.header
            if header.mode != self._mode:
                raise ValueError(
                    f"quillmere: {self.path} was written with mode {header.mode}, not {BLOCK_METHOD!r}"
                )
            if max_error is not None and float(max_error) != header.bound:
                raise ValueError(
                    f"quillmere: {self.path} keeps its series within {header.bound!r}; "
                    f"max_error {max_error!r} contradicts it (leave it out to use the file's)"
                )
            self.max_error = header.bound
            entries = existing.entries
            self._entries = [e.tobytes() for e in entries]
            if entries.size:
                self.last_time = int(entries["last_time"][-1])
            self._end = existing.end
        os.ftruncate(self._fd, self._end)
        os.lseek(self._fd, self._end, os.SEEK_SET)

    # ------------------------------------------------------------ appending

    def append(self, timestamps: Any, values: Any) -> None:
        """Append points: int64 nanoseconds (or datetime64) and finite values,
        every time after the one before it and after the last appended.

        A chunk with a time that does not move forward or a value that is
        NaN or infinite is refused whole (``ValueError`` naming the time);
        the file and the points appended before stay as they were.
        """
        self._check_open()
        ts = to_nanoseconds(timestamps)
        vs = np.ascontiguousarray(values, dtype=np.float64).ravel()
        if ts.size != vs.size:
            raise ValueError(f"quillmere: {ts.size} times but {vs.size} values")
        if ts.size == 0:
            return
        self._check_chunk(ts, vs)
        self._take_finished()
        done = 0
        while done < ts.size:
            room = self._target - self._filled
            if room <= 0:
                self._submit()
                continue
            take = min(room, ts.size - done)
            self._ts[self._filled : self._filled + take] = ts[done : done + take]
            self._vs[self._filled : self._filled + take] = vs[done : done + take]
            self._filled += take
            done += take
            if self._filled >= self._target:
                self._submit()
        self.last_time = int(ts[-1])
        self.points_appended += int(ts.size)

    def _check_chunk(self, ts: npt.NDArray[np.int64], vs: npt.NDArray[np.float64]) -> None:
        finite = np.isfinite(vs)
        if not finite.all():
            i = int(np.argmin(finite))
            raise ValueError(
                f"quillmere: value {float(vs[i])!r} at time {describe_time(int(ts[i]))} is not finite; "
                "nothing of this chunk was appended"
            )
        if self.last_time is not None and ts[0] <= self.last_time:
            raise ValueError(
                f"quillmere: time {describe_time(int(ts[0]))} is not after the last time appended, "
                f"{describe_time(self.last_time)}; nothing of this chunk was appended"
            )
        forward = ts[1:] > ts[:-1]
        if not forward.all():
            i = int(np.argmin(forward)) + 1
            raise ValueError(
                f"quillmere: time {describe_time(int(ts[i]))} is not after the time before it, "
                f"{describe_time(int(ts[i - 1]))}; nothing of this chunk was appended"
            )

    def _submit(self) -> None:
        """Hand the buffered points over as a block and start a new buffer
        sized for the next one."""
        ts, vs = self._ts[: self._filled], self._vs[: self._filled]
        if self._threads == 1:
            future: Future[tuple[bytes, int, int]] = Future()
            future.set_result(_seal(ts, vs, self.max_error))
        else:
            if self._pool is None:
                self._pool = ThreadPoolExecutor(self._threads, thread_name_prefix="quillmere-writer")
            future = self._pool.submit(_seal, ts, vs, self.max_error)
        self._pending.append(future)
        self._filled = 0
        self._ts = np.empty(self._target, dtype=np.int64)
        self._vs = np.empty(self._target, dtype=np.float64)
        # Blocks in flight hold their points: no more than the threads can
        # work on, plus the one being filled.
        while len(self._pending) > self._threads:
            self._write(self._pending.popleft().result())
        self._take_finished()

    def _take_finished(self) -> None:
        while self._pending and self._pending[0].done():
            self._write(self._pending.popleft().result())

    def _write(self, sealed: tuple[bytes, int, int]) -> None:
        record, _, packed_bytes = sealed
        written = os.write(self._fd, record)
        while written < len(record):
            written += os.write(self._fd, record[written:])
        # The index entry: the offset, then the header's fields after the magic.
        self._entries.append(struct.pack("<Q", self._end) + record[4 : 4 + INDEX_ENTRY.itemsize - 8])
        self._end += len(record)
        self.blocks_written += 1
        # The next block's length: about block_bytes at this one's density.
        n_input = int(np.frombuffer(self._entries[-1], INDEX_ENTRY)["n_input"][0])
        wanted = n_input * self._block_bytes // max(packed_bytes, 1)
        self._retarget(min(self._capacity, max(MIN_BLOCK_POINTS, wanted)))

    def _retarget(self, target: int) -> None:
        """Size the buffer for a block of ``target`` points, keeping the
        points it holds (a buffer already fuller is sealed as it is)."""
        self._target = target
        if self._ts.size != target and self._filled <= target:
            ts, vs = np.empty(target, dtype=np.int64), np.empty(target, dtype=np.float64)
            ts[: self._filled] = self._ts[: self._filled]
            vs[: self._filled] = self._vs[: self._filled]
            self._ts, self._vs = ts, vs

    def flush(self) -> None:
        """Seal the points appended so far as a block, write every block
        still being compressed, and have the system put them on disk."""
        self._check_open()
        if self._filled:
            self._submit()
        while self._pending:
            self._write(self._pending.popleft().result())
        os.fsync(self._fd)

    def close(self) -> None:
        """Seal the open block, write the index and release the file."""
        if self._closed:
            return
        try:
            self.flush()
            entries = np.frombuffer(b"".join(self._entries), dtype=INDEX_ENTRY)
            os.write(self._fd, encode_index(entries, self._end))
            os.fsync(self._fd)
        finally:
            self._closed = True
            if self._pool is not None:
                self._pool.shutdown()
            os.close(self._fd)

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(f"quillmere: the writer of {self.path} is closed")

    def __enter__(self) -> Writer:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        self.close()
