"""The block file: one series as an append-only sequence of packed streams.

A block file (``.qlms``) holds one series that grows. Each block is one
stretch of it compressed on its own and packed (``quillmere.pack``), behind a
header with its length, two CRC-32s and a summary of its curve (first and
last time and value, points in and kept, minimum, maximum and integral). A
clean close appends an index: a copy of every block header with its offset,
so that a reader finds the blocks a time range needs from one read at the end
of the file. docs/format.md ("Block file") describes every byte.

Why it survives a crash
-----------------------
Blocks are only ever appended, each in one write, and the index comes after
the last block. A writer killed at any moment leaves a prefix of what it
meant to write: whole blocks, then perhaps the start of one more. A reader
whose index is missing, damaged or does not describe the blocks before it
walks the block headers from the start instead; a last block whose bytes end
before its header says it should (or a tail of zero bytes, as a file system
may leave after a power cut) is an unfinished block and is left out. Anything
else that does not check out is damage, reported as one line naming the
block: a complete header carries its own CRC-32, so a damaged length is never
mistaken for an unfinished block.

Untrusted input
---------------
Every count is checked against the file's length before anything is sized by
it: an index of ``count`` entries must fill exactly the bytes it claims, and a
block's body lies inside the file. A body is unpacked by ``unpack``, whose own
bound ties the stream it restores to the body's length.
"""

from __future__ import annotations

import mmap
import os
import struct
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Final

import numpy as np
import numpy.typing as npt

from quillmere.streams.header import decode_checked, read_header, read_plain_header
from quillmere.streams.packed import unpack, unpack_knots

__all__ = [
    "BLOCK_HEADER_SIZE",
    "BLOCK_MAGIC",
    "FILE_HEADER_SIZE",
    "FILE_MAGIC",
    "INDEX_ENTRY",
    "INDEX_MAGIC",
    "SERIES_SUFFIX",
    "SUMMARY_FIELDS",
    "BlockFile",
    "BlockFileError",
    "BlockSummary",
    "FileHeader",
    "encode_block",
    "encode_file_header",
    "encode_index",
    "is_block_file",
    "summarise",
]

SERIES_SUFFIX: Final = ".qlms"
# Five or more bits away from "QLMR" and "QLPK" and from each other, so no
# single damaged bit turns one kind of file or record into another.
FILE_MAGIC: Final = b"QLSF"
BLOCK_MAGIC: Final = b"QBLK"
INDEX_MAGIC: Final = b"QIDX"
FILE_VERSION: Final = 1

# magic, version, mode, reserved, bound, CRC-32 of the 16 bytes before it.
_FILE_HEADER = struct.Struct("<4sBBHdI")
FILE_HEADER_SIZE: Final = _FILE_HEADER.size
# The summary of a block's curve, the same in its header and in the index.
_SUMMARY = struct.Struct("<qqIIddddd")
# magic, body length, body CRC-32, summary, CRC-32 of everything before it.
_BLOCK_HEAD = struct.Struct("<4sII")
BLOCK_HEADER_SIZE: Final = _BLOCK_HEAD.size + _SUMMARY.size + 4
# An index entry: the block's offset, then its header from the body length
# to the summary's end.
INDEX_ENTRY: Final = np.dtype(
    [
        ("offset", "<u8"),
        ("length", "<u4"),
        ("crc", "<u4"),
        ("first_time", "<i8"),
        ("last_time", "<i8"),
        ("n_input", "<u4"),
        ("n_kept", "<u4"),
        ("first_value", "<f8"),
        ("last_value", "<f8"),
        ("minimum", "<f8"),
        ("maximum", "<f8"),
        ("integral", "<f8"),
    ]
)
# The fields of an entry that are the block's summary, in BlockSummary's order.
SUMMARY_FIELDS: Final = (
    "first_time",
    "last_time",
    "n_input",
    "n_kept",
    "first_value",
    "last_value",
    "minimum",
    "maximum",
    "integral",
)
# The index record: magic, count, entries, CRC-32 of count and entries; then
# the trailer that ends the file: the record's offset and the magic again.
_INDEX_HEAD = struct.Struct("<4sI")
_TRAILER = struct.Struct("<Q4s")
_NS_PER_SECOND: Final = 1e9


class BlockFileError(RuntimeError):
    """A block file that is damaged or is not one; the message is one line
    naming the file and, where it applies, the block."""


@dataclass(frozen=True)
class FileHeader:
    """The fixed bytes that start a block file: the method every block was
    compressed with (its mode byte) and the bound on the error."""

    mode: int
    bound: float


@dataclass(frozen=True)
class BlockSummary:
    """What a block's header says about its curve. ``integral`` is in value
    x seconds, over [first_time, last_time]."""

    first_time: int
    last_time: int
    n_input: int
    n_kept: int
    first_value: float
    last_value: float
    minimum: float
    maximum: float
    integral: float

    def pack(self) -> bytes:
        return _SUMMARY.pack(
            self.first_time,
            self.last_time,
            self.n_input,
            self.n_kept,
            self.first_value,
            self.last_value,
            self.minimum,
            self.maximum,
            self.integral,
        )


def segment_integrals(kt: npt.NDArray[np.int64], kv: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The integral (value x seconds) of each straight piece between
    neighbouring knots: (t[i+1] - t[i]) / 1e9 x (v[i] + v[i+1]) / 2, with the
    time difference formed exactly on unsigned 64-bit integers."""
    dt = (kt[1:].view(np.uint64) - kt[:-1].view(np.uint64)).astype(np.float64) / _NS_PER_SECOND
    out: npt.NDArray[np.float64] = dt * ((kv[:-1] + kv[1:]) * 0.5)
    return out


def summarise(kt: npt.NDArray[np.int64], kv: npt.NDArray[np.float64], n_input: int) -> BlockSummary:
    """The summary of a block whose decoded knots are ``kt``, ``kv``."""
    return BlockSummary(
        int(kt[0]),
        int(kt[-1]),
        n_input,
        int(kt.size),
        float(kv[0]),
        float(kv[-1]),
        float(kv.min()),
        float(kv.max()),
        float(segment_integrals(kt, kv).sum()),
    )


def encode_file_header(header: FileHeader) -> bytes:
    head = _FILE_HEADER.pack(FILE_MAGIC, FILE_VERSION, header.mode, 0, header.bound, 0)[:-4]
    return head + struct.pack("<I", zlib.crc32(head))


def encode_block(packed: bytes, summary: BlockSummary) -> bytes:
    """A block record: header, then the packed stream."""
    head = _BLOCK_HEAD.pack(BLOCK_MAGIC, len(packed), zlib.crc32(packed)) + summary.pack()
    return head + struct.pack("<I", zlib.crc32(head)) + packed


def encode_index(entries: npt.NDArray[np.void], offset: int) -> bytes:
    """The index record and trailer for ``entries`` (INDEX_ENTRY), written
    at ``offset``, just after the last block."""
    body = struct.pack("<I", entries.size) + entries.astype(INDEX_ENTRY).tobytes()
    return INDEX_MAGIC + body + struct.pack("<I", zlib.crc32(body)) + _TRAILER.pack(offset, INDEX_MAGIC)


def is_block_file(data: bytes) -> bool:
    """True when ``data`` starts with the block file's magic "QLSF"."""
    return bytes(data[:4]) == FILE_MAGIC


@dataclass(frozen=True)
class _Scan:
    entries: npt.NDArray[np.void]
    end: int  # where the last complete block ends
    from_index: bool
    torn: int  # bytes after the last complete block that belong to no block


class BlockFile:
    """A block file opened for reading: its header, its blocks' entries
    (offsets and summaries, from the index or a walk over the headers) and
    the blocks themselves, read from a memory map only when asked for."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        with open(self.path, "rb") as handle:
            size = os.fstat(handle.fileno()).st_size
            if size == 0:
                raise self._error("not a block file (empty)")
            self._map = mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ)
        self.size = size
        try:
            self.header = self._read_file_header()
            scan = self._read_index() or self._walk()
            self._check_entries(scan.entries)
        except BaseException:
            self._map.close()
            raise
        self.entries = scan.entries
        # Where a writer continues: after the last complete block.
        self.end = scan.end
        self.indexed = scan.from_index
        self.torn_bytes = scan.torn

    def close(self) -> None:
        self._map.close()

    def __enter__(self) -> BlockFile:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _error(self, reason: str, block: int | None = None) -> BlockFileError:
        where = "" if block is None else f"block {block}: "
        return BlockFileError(f"quillmere: {self.path}: {where}{reason}")

    # ------------------------------------------------------------ structure

    def _read_file_header(self) -> FileHeader:
        if self.size < FILE_HEADER_SIZE:
            if bytes(self._map[:4]) == FILE_MAGIC[: min(4, self.size)]:
                raise self._error("not a block file (too short)")
            raise self._error("not a block file (bad magic)")
        magic, version, mode, reserved, bound, crc = _FILE_HEADER.unpack_from(self._map, 0)
        if magic != FILE_MAGIC:
            raise self._error("not a block file (bad magic)")
        if crc != zlib.crc32(self._map[: FILE_HEADER_SIZE - 4]):
            raise self._error("corrupt file header (checksum)")
        if version != FILE_VERSION:
            raise self._error(f"unsupported block file version {version}")
        if reserved != 0 or not (bound > 0.0 and np.isfinite(bound)):
            raise self._error("corrupt file header")
        return FileHeader(mode, bound)

    def _read_index(self) -> _Scan | None:
        """The blocks the index lists, or None when there is no index that
        describes exactly the blocks before it (the caller walks them)."""
        tail = FILE_HEADER_SIZE + _INDEX_HEAD.size + 4 + _TRAILER.size
        if self.size < tail:
            return None
        offset, magic = _TRAILER.unpack_from(self._map, self.size - _TRAILER.size)
        if magic != INDEX_MAGIC or not FILE_HEADER_SIZE <= offset <= self.size - tail + FILE_HEADER_SIZE:
            return None
        head_magic, count = _INDEX_HEAD.unpack_from(self._map, offset)
        body_end = self.size - _TRAILER.size - 4
        if head_magic != INDEX_MAGIC or offset + _INDEX_HEAD.size + count * INDEX_ENTRY.itemsize != body_end:
            return None
        (crc,) = struct.unpack_from("<I", self._map, body_end)
        if crc != zlib.crc32(self._map[offset + 4 : body_end]):
            return None
        entries = np.frombuffer(self._map, INDEX_ENTRY, count, offset + _INDEX_HEAD.size).copy()
        # The entries must tile the bytes from the file header to the index.
        ends = entries["offset"] + np.uint64(BLOCK_HEADER_SIZE) + entries["length"].astype(np.uint64)
        starts = np.empty(count + 1, dtype=np.uint64)
        starts[0] = FILE_HEADER_SIZE
        starts[1:] = ends
        if not np.array_equal(entries["offset"], starts[:-1]) or int(starts[-1]) != offset:
            return None
        return _Scan(entries, offset, True, 0)

    def _walk(self) -> _Scan:
        """Every complete block, header by header from the start."""
        rows: list[bytes] = []
        position = FILE_HEADER_SIZE
        torn = 0
        while position < self.size:
            remaining = self.size - position
            magic = bytes(self._map[position : position + 4])
            if magic == INDEX_MAGIC:
                break
            if magic != BLOCK_MAGIC or remaining < BLOCK_HEADER_SIZE:
                if not self._unfinished(position):
                    raise self._error(f"bad magic at byte {position}", len(rows))
                torn = remaining
                break
            head = self._map[position : position + BLOCK_HEADER_SIZE]
            (head_crc,) = struct.unpack_from("<I", head, BLOCK_HEADER_SIZE - 4)
            if head_crc != zlib.crc32(head[:-4]):
                raise self._error(f"corrupt header at byte {position} (checksum)", len(rows))
            (length,) = struct.unpack_from("<I", head, 4)
            if BLOCK_HEADER_SIZE + length > remaining:
                # A whole, sound header whose body the file does not hold:
                # the writer stopped while writing it.
                torn = remaining
                break
            rows.append(struct.pack("<Q", position) + head[4 : BLOCK_HEADER_SIZE - 4])
            position += BLOCK_HEADER_SIZE + length
        entries = np.frombuffer(b"".join(rows), INDEX_ENTRY).copy()
        return _Scan(entries, self.size - torn if torn else position, False, torn)

    def _unfinished(self, position: int) -> bool:
        """Whether the bytes from ``position`` to the end are the start of a
        block (or index) the writer did not finish: shorter than a header and
        starting as one does, or nothing but zero bytes."""
        rest = self._map[position:]
        if len(rest) < BLOCK_HEADER_SIZE and rest[:4] == BLOCK_MAGIC[: len(rest[:4])]:
            return True
        if len(rest) < 4 and rest == INDEX_MAGIC[: len(rest)]:
            return True  # the start of an index the writer did not finish
        return rest.count(0) == len(rest)

    def _check_entries(self, entries: npt.NDArray[np.void]) -> None:
        """The summaries must describe a series: each block's times in
        order, after the block before it, and at least one point kept."""
        if entries.size == 0:
            return
        first, last = entries["first_time"], entries["last_time"]
        bad = (
            (first > last)
            | (entries["n_kept"] < 1)
            | (entries["n_kept"] > entries["n_input"])
            | ((first == last) != (entries["n_kept"] == 1))
            | ~np.isfinite(entries["first_value"])
            | ~np.isfinite(entries["last_value"])
            | ~np.isfinite(entries["integral"])
            | ~(entries["minimum"] <= entries["maximum"])
        )
        bad[1:] |= first[1:] <= last[:-1]
        if bad.any():
            raise self._error("corrupt summary", int(np.argmax(bad)))

    # ------------------------------------------------------------ blocks

    def __len__(self) -> int:
        return int(self.entries.size)

    def summary(self, k: int) -> BlockSummary:
        e = self.entries[k]
        return BlockSummary(*(e[name].item() for name in SUMMARY_FIELDS))

    def packed(self, k: int) -> bytes:
        """Block ``k``'s packed stream, after checking its header against
        its entry and both CRC-32s."""
        e = self.entries[k]
        offset, length = int(e["offset"]), int(e["length"])
        if offset + BLOCK_HEADER_SIZE + length > self.size:
            raise self._error("truncated", k)
        head = self._map[offset : offset + BLOCK_HEADER_SIZE]
        expected = e.tobytes()[8:]
        if head[:4] != BLOCK_MAGIC or head[4 : BLOCK_HEADER_SIZE - 4] != expected:
            raise self._error("header does not match the index", k)
        if struct.unpack_from("<I", head, BLOCK_HEADER_SIZE - 4)[0] != zlib.crc32(head[:-4]):
            raise self._error("corrupt header (checksum)", k)
        body = self._map[offset + BLOCK_HEADER_SIZE : offset + BLOCK_HEADER_SIZE + length]
        if zlib.crc32(body) != int(e["crc"]):
            raise self._error("corrupt block (checksum)", k)
        return body

    def knots(self, k: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        """Block ``k``'s kept points, checked against its summary."""
        body = self.packed(k)
        try:
            kt, kv, n_input = _decode_block(body)
        except RuntimeError as error:
            reason = str(error).removeprefix("quillmere: ")
            raise self._error(reason, k) from None
        s = self.summary(k)
        consistent = (
            kt.size == s.n_kept
            and n_input == s.n_input
            and int(kt[0]) == s.first_time
            and int(kt[-1]) == s.last_time
            and bool(np.all(kt[1:] > kt[:-1]))
            and float(kv[0]) == s.first_value
            and float(kv[-1]) == s.last_value
            and float(kv.min()) == s.minimum
            and float(kv.max()) == s.maximum
        )
        if not consistent:
            raise self._error("points do not match its summary", k)
        return kt, kv


def _decode_block(body: bytes) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], int]:
    """A block's kept points and n_input. The body's checksum has been
    checked, so its columns are read into points directly, without
    rebuilding the plain stream to take that stream's own checksum: a
    third of the time of ``unpack`` and ``decompress``."""
    columns = unpack_knots(body)
    if columns is None:
        stream = unpack(body)
        kt, kv = decode_checked(stream)
        return kt, kv, read_header(stream).n_input
    head, kt, codes = columns
    header = read_plain_header(head)
    return kt, restore_values(codes, header.base, header.span, header.bits), header.n_input


def restore_values(
    codes: npt.NDArray[np.uint32], base: float, span: float, bits: int
) -> npt.NDArray[np.float64]:
    """The values that value codes stand for, in the stream decoder's
    arithmetic: c / scale + base with scale = (2^bits - 1) / span (the shift
    count modulo 64), each step rounded on its own; every value is ``base``
    when ``span`` <= 0 or ``bits`` is 0."""
    if span <= 0.0 or bits == 0:
        return np.full(codes.size, base)
    scale = float((1 << (bits & 63)) - 1) / span
    values: npt.NDArray[np.float64] = codes.astype(np.float64) / scale + base
    return values
