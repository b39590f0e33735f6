"""The packed form of a stream: the same bytes, entropy-coded, with a checksum.

A plain (version-1) stream spends most of its bytes on varints that an
entropy coder squeezes well: timestamps of a regular clock repeat the same
few deltas, and the code differences of a smooth curve are small. ``pack``
turns a plain stream into a packed blob and ``unpack`` gives back exactly the
same bytes; docs/format.md ("Packed stream") describes the blob byte by byte.

How a stream is packed
----------------------
The payload's 2 * n_kept varints are read into integer columns and each
column is handed to zstd or pcodec, whichever is smaller for it (pcodec
only where coding the column's first stretch says it can be). Timestamps
are first tried against a regular clock: when the kept timestamps are
``t0 + round(I * P / Q)`` for integer indices ``I`` and a rational step
``P / Q`` nanoseconds (the 360 Hz clock of an ECG is 25,000,000 / 9 ns), the
blob stores the index gaps and the (mostly zero) differences from the clock
instead of the raw deltas. Series of months, quarters or years follow no
fixed step in nanoseconds; they are tried against a calendar clock that
counts whole months from the first timestamp's. Everything is integer
arithmetic modulo 2^64, so the transform is exact for any input, clock or
not. The calendar clock needs version 2 of the blob; a blob without it is
written as version 1, as before. The passes over every
value (reading the payload's varints, fitting a clock, and back) are
compiled, in ``quillmere._native``; this module decides and lays out. A
long stream's value column and checksum are made on a helper thread while
the caller's thread fits the timestamps.

``pack_smallest`` packs the same way with more of the coders' effort and
two codings of version 3 that a stream of every sample gains most from: a
clock that every sample keeps to (no gap or residual columns) and zstd
frames without their magic number. ``pack`` never writes version 3, so its
blobs stay byte for byte what they were.

A stream whose bytes are not the ones this writer would produce from its
own varint values (over-long varints, a tenth varint byte with dropped bits,
trailing bytes) is valid but cannot be rebuilt from the columns; it is
stored whole, zstd-compressed, instead. Either way ``unpack(pack(s)) == s``.

Untrusted input
---------------
A blob declares the length of the stream it restores, and that length may
be at most ``MAX_EXPANSION`` times the blob's own length; every column count
follows from it, so unpacking never allocates more than a fixed multiple of
the blob's size. ``pack`` pads the rare blob that would compress better
than that with zero bytes. A few bytes of columns can stand for the whole
of that length, so a column of one repeated value is never built whole and
a clock's deltas are rebuilt a piece at a time: a blob of such columns
costs about twice the stream it claims, and a coded column at most 8 bytes
a value more. The CRC-32 of the restored stream must match the one stored,
so damage anywhere in a blob is reported, never decoded.
"""

from __future__ import annotations

import os
import struct
import threading
import zlib
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from fractions import Fraction
from typing import Final

import numpy as np
import numpy.typing as npt
import pcodec
import zstandard

from quillmere import _native
from quillmere.errors import CorruptStreamError
from quillmere.streams.plain import HEADER_SIZE, MAGIC, read_plain_header

__all__ = [
    "MAX_EXPANSION",
    "PACKED_MAGIC",
    "PackedLayout",
    "is_packed",
    "pack",
    "pack_smallest",
    "packed_layout",
    "unpack",
    "unpack_knots",
]

# Seven bits away from the plain magic "QLMR", so that no single damaged bit
# turns one kind of stream into the other.
PACKED_MAGIC: Final = b"QLPK"
# Version 2 added the calendar clock; a blob that does not use it is written
# as version 1, byte for byte as before, so that older readers still read it.
# Version 3 added the regular clock that every sample keeps to (clock 3)
# and zstd frames without their magic number (codecs 9-12), which only
# pack_smallest writes.
PACKED_VERSION: Final = 3
_VERSION_OF_CLOCK: Final = {0: 1, 1: 1, 2: 2, 3: 3}
# A blob of L bytes restores a stream of at most MAX_EXPANSION * L bytes.
MAX_EXPANSION: Final = 64

_LAYOUT_VERBATIM: Final = 0
_LAYOUT_COLUMNS: Final = 1
_CLOCK_NONE: Final = 0
_CLOCK_RATIONAL: Final = 1
_CLOCK_MONTHS: Final = 2
_CLOCK_EVERY_TICK: Final = 3

# Column codecs. 0 marks an empty column; 1-4 are a zstd frame of the values
# as little-endian unsigned integers of 1, 2, 4 or 8 bytes; 5 is a pcodec
# standalone file of unsigned 64-bit values; 6 is the values as shortest
# varints, uncoded, for columns too short for a coder's own overhead; 7 is
# one varint that every value equals (the residuals of an exact clock).
_CODEC_EMPTY: Final = 0
_CODEC_ZSTD_BYTES: Final = 1
_CODEC_PCODEC: Final = 5
_CODEC_VARINTS: Final = 6
_CODEC_CONSTANT: Final = 7
# 8 (version 2, code deltas only): the codes themselves, as a column section
# of codecs 1-7 within; each delta is the ZigZag of a code less the one
# before (the first code before the first). A skewed or repeating run of
# codes (a series that is mostly 0) codes smaller as it is than differenced.
_CODEC_RAW_CODES: Final = 8
# 9-12 (version 3): codecs 1-4 without the frame's four-byte magic number,
# which a short column pays for in full; codec c + 8 is the frame of codec
# c less its first four bytes.
_MAGICLESS_FROM: Final = 9
_ZSTD_FRAME_MAGIC: Final = b"\x28\xb5\x2f\xfd"
_ZSTD_WIDTHS: Final[dict[int, np.dtype[np.unsignedinteger]]] = {
    1: np.dtype("<u1"),
    2: np.dtype("<u2"),
    3: np.dtype("<u4"),
    4: np.dtype("<u8"),
}
# zstd's levels: a fast one for every column; the strongest for columns of
# up to _STRONGEST_ZSTD_BELOW bytes and for small streams kept whole; and
# level 12 for columns of up to _STRONG_ZSTD_BELOW bytes where the fast
# level's size is less than _STRONG_ZSTD_HOPE times the best. On repetitive
# columns the strongest level costs up to 0.6 microseconds a byte, three
# times level 12, for a few bytes more.
_ZSTD_LEVEL: Final = 3
_ZSTD_LEVEL_STRONG: Final = 12
_ZSTD_LEVEL_STRONGEST: Final = 19
_STRONGEST_ZSTD_BELOW: Final = 1024
# pack_smallest tries the strongest level on columns of up to this many
# bytes: a few milliseconds more, for the few percent it finds in a column
# of every sample of a series.
_STRONGEST_ZSTD_BELOW_SMALLEST: Final = 1 << 16
_STRONG_ZSTD_BELOW: Final = 16384
_STRONG_ZSTD_HOPE: Final = 1.25
# Columns longer than this are long: pcodec codes them whole only when
# their first _PCODEC_SAMPLE values foretell that it can beat zstd; and how
# much larger than zstd's size that guess may be and still have pcodec try
# the whole (the guess counts the stretch's own header in full, and
# stretches differ). A stretch of 2,048 values decided every column of the
# size benchmark's series, at 10^5 and 10^6 points, as one of 8,192 did, in
# under half the time: a tenth off packing a long stream that zstd codes
# best.
_CODEC_SAMPLE: Final = 8192
_PCODEC_SAMPLE: Final = 2048
_PCODEC_HOPE: Final = 1.25
# pcodec's compression level: its default for long columns; on columns of
# up to _CODEC_SAMPLE values its top levels can take ten times as long as
# level 6 for a byte or two.
_PCODEC_LEVEL: Final = 8
_PCODEC_LEVEL_SHORT: Final = 6
# Columns at least this long always gain from a coder.
_VARINTS_BELOW: Final = 256

# Offsets of the fixed fields at the start of every blob.
_PREFIX = struct.Struct("<4sBBI")
# The plain header's bytes after magic and version: mode, bits, reserved,
# base, span, n_kept, n_input. A columns blob carries them verbatim.
_HEADER_TAIL_SIZE: Final = HEADER_SIZE - 5
_N_KEPT_IN_TAIL: Final = 24 - 5

# The clock's step P / Q keeps (Q - 1) * P + Q // 2 inside 64 bits.
_MAX_CLOCK_PRODUCT: Final = 1 << 63
_MAX_CLOCK_DENOMINATOR: Final = 1 << 16
# Deltas looked at to find the most frequent one.
_CLOCK_SAMPLE: Final = 4096
# A clock whose residual changes at most once in this many ticks is taken
# without coding the raw deltas to compare.
_CLOCK_SURE: Final = 64
# Plain streams of up to this many bytes are also tried whole under zstd.
_VERBATIM_TRIED_BELOW: Final = 4096
# Below this many timestamps, every clock is tried by the bytes it codes to.
_ALL_CLOCKS_BELOW: Final = 2048

# A calendar clock is tried when no kept timestamps are closer than this: a
# series of months, quarters or years (their deltas in days vary, so no
# fixed step fits them).
_NS_PER_DAY: Final = 86_400_000_000_000
_MONTHS_FROM: Final = 28 * _NS_PER_DAY
# Its step in months stays below this.
_MAX_MONTH_STEP: Final = 1 << 32
# A clock's deltas are rebuilt this many at a time, so that a long column's
# deltas never stand whole beside its index gaps, residuals and varints.
_CLOCK_PIECE: Final = 1 << 20

# From this many kept points, packing codes the value column and takes the
# checksum on a helper thread while the calling thread fits the timestamps.
_HELPED_FROM: Final = 8192

_zstd_compressors = threading.local()
U64Array = npt.NDArray[np.uint64]


class _Helpers:
    """The threads that share a long stream's packing with its caller: the
    coders, the checksum and the compiled passes all release the GIL, so the
    value column and the timestamps are coded side by side. Made on first
    use, and forgotten in a forked child, which inherits the pool (and
    perhaps its lock, held) but none of its threads."""

    def __init__(self) -> None:
        self.forget()

    def forget(self) -> None:
        self._lock = threading.Lock()
        self._pool: ThreadPoolExecutor | None = None

    def pool(self) -> ThreadPoolExecutor:
        with self._lock:
            if self._pool is None:
                self._pool = ThreadPoolExecutor(thread_name_prefix="quillmere-pack")
            return self._pool


_helpers = _Helpers()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_helpers.forget)


def is_packed(data: bytes) -> bool:
    """True when ``data`` starts with the packed magic "QLPK"."""
    return bytes(data[:4]) == PACKED_MAGIC


def _corrupt(reason: str) -> CorruptStreamError:
    return CorruptStreamError(f"quillmere: corrupt packed stream ({reason})")


# ---------------------------------------------------------------- blob fields


def _append_uvarint(out: bytearray, value: int) -> None:
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)


class _Reader:
    """A cursor over a blob that never reads past its end."""

    def __init__(self, data: bytes, position: int, version: int = PACKED_VERSION) -> None:
        self.data = data
        self.position = position
        # The blob's version, which decides the codecs its columns may use.
        self.version = version

    def take(self, size: int) -> bytes:
        end = self.position + size
        if size < 0 or end > len(self.data):
            raise _corrupt("truncated")
        chunk = self.data[self.position : end]
        self.position = end
        return chunk

    def uvarint(self) -> int:
        value = 0
        for k in range(10):
            if self.position >= len(self.data):
                raise _corrupt("truncated")
            byte = self.data[self.position]
            self.position += 1
            value |= (byte & 0x7F) << (7 * k)
            if byte < 0x80:
                if value >= 1 << 64 or (k > 0 and byte == 0):
                    raise _corrupt("bad varint")
                return value
        raise _corrupt("bad varint")


# ---------------------------------------------------------------- columns


def _encode_column(values: U64Array, smallest: bool = False) -> tuple[int, bytes]:
    """The smallest of the codecs worth trying for one column; with
    ``smallest``, as pack_smallest codes it (more effort, codecs 9-12)."""
    codec, coded = _encode_column_of(values, smallest)
    if smallest and codec in _ZSTD_WIDTHS:
        return codec + _MAGICLESS_FROM - 1, coded[len(_ZSTD_FRAME_MAGIC) :]
    return codec, coded


def _encode_column_of(values: U64Array, smallest: bool) -> tuple[int, bytes]:
    if values.size == 0:
        return _CODEC_EMPTY, b""
    largest = int(values.max())
    if largest == int(values.min()):
        return _CODEC_CONSTANT, _uvarint_bytes(largest)
    zstd_codec = next(c for c, dtype in _ZSTD_WIDTHS.items() if largest < 1 << (8 * dtype.itemsize))
    raw = values.astype(_ZSTD_WIDTHS[zstd_codec]).tobytes()
    codec, best = zstd_codec, _zstd_compress(raw, _ZSTD_LEVEL)
    fast_zstd_size = len(best)
    # pcodec costs some 15 ns a value, far more than a fast zstd. What it
    # writes grows in step with the column, so its size on the first stretch
    # foretells its size on the whole; zstd's does not, as it finds repeats
    # however far apart. It codes the whole column only when its stretch
    # says that it can beat zstd.
    if values.size <= _CODEC_SAMPLE or (
        len(_pcodec_compress(values[:_PCODEC_SAMPLE])) * values.size
        < _PCODEC_HOPE * _PCODEC_SAMPLE * len(best)
    ):
        pco = _pcodec_compress(values)
        if len(pco) < len(best):
            codec, best = _CODEC_PCODEC, pco
    # A strong zstd level finds what the fast one misses in a short column
    # (a year of month lengths); it is tried where that costs next to
    # nothing, or where the fast level came close to the best.
    strong_level = None
    close = fast_zstd_size < _STRONG_ZSTD_HOPE * len(best)
    if len(raw) <= (_STRONGEST_ZSTD_BELOW_SMALLEST if smallest else _STRONGEST_ZSTD_BELOW):
        strong_level = _ZSTD_LEVEL_STRONGEST
    elif len(raw) <= _STRONG_ZSTD_BELOW and close:
        strong_level = _ZSTD_LEVEL_STRONG
    if strong_level is not None:
        strong = _zstd_compress(raw, strong_level)
        if len(strong) < len(best):
            codec, best = zstd_codec, strong
    # Plain varints can beat both coders' own overhead.
    if values.size < _VARINTS_BELOW:
        plain = _native.write_varints(values)
        if len(plain) <= len(best):
            codec, best = _CODEC_VARINTS, plain
    return codec, best


def _zstd_compress(data: bytes, level: int) -> bytes:
    """One zstd frame of ``data``. Setting up a compressor costs more than
    coding a short column, and one must not serve two threads at once, so
    each thread keeps its own for each level."""
    compressors: dict[int, zstandard.ZstdCompressor] | None = getattr(_zstd_compressors, "by_level", None)
    if compressors is None:
        compressors = _zstd_compressors.by_level = {}
    compressor = compressors.get(level)
    if compressor is None:
        compressor = compressors[level] = zstandard.ZstdCompressor(level=level)
    return compressor.compress(data)


def _pcodec_compress(values: U64Array) -> bytes:
    """A pcodec standalone file of ``values``."""
    level = _PCODEC_LEVEL if values.size > _CODEC_SAMPLE else _PCODEC_LEVEL_SHORT
    coded: bytes = pcodec.standalone.simple_compress(values, pcodec.ChunkConfig(compression_level=level))
    return coded


def _decode_column(codec: int, data: bytes, count: int, version: int = PACKED_VERSION) -> U64Array:
    """``count`` values of a column of a blob of ``version``; any
    disagreement is corruption."""
    if codec >= _MAGICLESS_FROM and version >= 3:
        codec, data = codec - _MAGICLESS_FROM + 1, _ZSTD_FRAME_MAGIC + data
    if codec == _CODEC_EMPTY:
        if count != 0 or data:
            raise _corrupt("column")
        return np.zeros(0, dtype=np.uint64)
    if count == 0:
        raise _corrupt("column")
    if codec == _CODEC_CONSTANT:
        return np.full(count, _constant_value(data), dtype=np.uint64)
    if codec == _CODEC_VARINTS:
        try:
            values, end, shortest = _native.read_varints(data, 0, count)
        except RuntimeError as error:
            raise _corrupt("column") from error
        if end != len(data) or not shortest:
            raise _corrupt("column")
        return values
    if codec == _CODEC_PCODEC:
        out = np.empty(count, dtype=np.uint64)
        try:
            progress = pcodec.standalone.simple_decompress_into(data, out)
            complete = progress.n_processed == count and progress.finished
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as error:
            # pcodec reports damage as several exception types, and a Rust
            # panic arrives as a BaseException of its own.
            raise _corrupt("column") from error
        if not complete:
            raise _corrupt("column")
        return out
    dtype = _ZSTD_WIDTHS.get(codec)
    if dtype is None:
        raise _corrupt("unknown codec")
    raw = _zstd_decompress(data, count * dtype.itemsize)
    widened: U64Array = np.frombuffer(raw, dtype=dtype).astype(np.uint64)
    return widened


def _constant_value(data: bytes) -> int:
    """The value of a column of one repeated value: one varint, nothing after."""
    reader = _Reader(data, 0)
    value = reader.uvarint()
    if reader.position != len(data):
        raise _corrupt("column")
    return value


def _zstd_decompress(frame: bytes, size: int) -> bytes:
    """One zstd frame that must hold exactly ``size`` bytes."""
    try:
        # The frame must declare its size, and that size must be the one
        # expected, before anything is allocated for it.
        if zstandard.frame_content_size(frame) != size:
            raise _corrupt("column")
        raw = zstandard.ZstdDecompressor().decompress(frame, max_output_size=size, allow_extra_data=False)
    except zstandard.ZstdError as error:
        raise _corrupt("column") from error
    if len(raw) != size:
        raise _corrupt("column")
    return raw


def _write_column(out: bytearray, values: U64Array, smallest: bool = False) -> None:
    _append_column(out, *_encode_column(values, smallest))


def _append_column(out: bytearray, codec: int, data: bytes) -> None:
    out.append(codec)
    _append_uvarint(out, len(data))
    out += data


def _read_column(reader: _Reader, count: int) -> U64Array:
    codec = reader.take(1)[0]
    size = reader.uvarint()
    return _decode_column(codec, reader.take(size), count, reader.version)


def _read_varint_column(reader: _Reader, count: int, most: int) -> bytes:
    """A column of ``count`` values as the varints they stand for, which may
    take at most ``most`` bytes: a claim the blob cannot pay for is refused
    before the column's values are built, or, for a column whose values are
    only known once decoded, before their varints are."""
    start = reader.position
    if reader.take(1)[0] == _CODEC_CONSTANT:
        data = reader.take(reader.uvarint())
        if count * len(_uvarint_bytes(_Reader(data, 0).uvarint())) > most:
            raise _corrupt("length")
        if count > 0:
            # One varint repeated, made without a column of its values.
            return _uvarint_bytes(_constant_value(data)) * count
    reader.position = start
    values = _read_column(reader, count)
    return _column_varints(values, most)


def _read_bounded_column(reader: _Reader, count: int, most: int) -> U64Array:
    """A column of ``count`` values whose varints may take at most ``most``
    bytes; a constant column that claims more is refused before it is built."""
    start = reader.position
    if reader.take(1)[0] == _CODEC_CONSTANT:
        data = reader.take(reader.uvarint())
        if count * len(_uvarint_bytes(_Reader(data, 0).uvarint())) > most:
            raise _corrupt("length")
    reader.position = start
    return _read_column(reader, count)


def _is_raw_codes(reader: _Reader) -> bool:
    return reader.data[reader.position : reader.position + 1] == bytes([_CODEC_RAW_CODES])


def _read_code_deltas(reader: _Reader, count: int, most: int, version: int, first_code: int) -> bytes:
    """The code deltas as varints, which may take at most ``most`` bytes."""
    if not _is_raw_codes(reader):
        return _read_varint_column(reader, count, most)
    return _column_varints(_raw_code_deltas(reader, count, version, first_code), most)


def _code_delta_values(reader: _Reader, count: int, most: int, version: int, first_code: int) -> U64Array:
    """The code deltas (ZigZag-mapped, as the stream holds them)."""
    if not _is_raw_codes(reader):
        return _read_bounded_column(reader, count, most)
    return _raw_code_deltas(reader, count, version, first_code)


def _raw_code_deltas(reader: _Reader, count: int, version: int, first_code: int) -> U64Array:
    """The code deltas of a column that holds the codes themselves."""
    reader.take(1)
    inner = _Reader(reader.take(reader.uvarint()), 0)
    if version < 2 or count == 0:
        raise _corrupt("unknown codec")
    codec = inner.take(1)[0]
    if codec in (_CODEC_EMPTY, _CODEC_RAW_CODES):
        raise _corrupt("unknown codec")
    codes = _decode_column(codec, inner.take(len(inner.data) - 1), count, version)
    with np.errstate(over="ignore"):
        return _zigzag(np.diff(codes, prepend=np.uint64(first_code)).view(np.int64))


def _least_payload(reader: _Reader, count: int) -> int:
    """The fewest bytes the varints of the code deltas and the timestamp
    deltas that follow can take, from their sections alone: a column of
    one repeated value (or raw codes, or a clock) gives its own size, any
    other one byte a value. Checked before either column is built."""

    def least(codec: int, data: bytes) -> int:
        if codec != _CODEC_CONSTANT:
            return count
        return count * len(_uvarint_bytes(_Reader(data, 0).uvarint()))

    codes = least(reader.take(1)[0], reader.take(reader.uvarint()))
    if reader.take(1)[0] != _CLOCK_NONE:
        return codes + count
    return codes + least(reader.take(1)[0], reader.take(reader.uvarint()))


def _column_varints(values: U64Array, most: int) -> bytes:
    if _native.varints_size(values) > most:
        raise _corrupt("length")
    return _native.write_varints(values)


# ---------------------------------------------------------------- the clock


def _simplest_between(low: Fraction, high: Fraction) -> Fraction:
    """The fraction with the smallest denominator in [low, high], 0 < low <= high."""
    whole = low.numerator // low.denominator
    if whole == low:
        return Fraction(whole)
    if whole + 1 <= high:
        return Fraction(whole + 1)
    return whole + 1 / _simplest_between(1 / (high - whole), 1 / (low - whole))


def _clock_candidates(deltas: U64Array, elapsed: int, n_input: int) -> Iterator[tuple[int, int]]:
    """Steps P / Q worth trying for kept timestamps with these deltas, the
    likeliest first (each is worked out only when the ones before it did
    not fit exactly)."""
    tried: set[tuple[int, int]] = set()

    def fresh(p: int, q: int) -> bool:
        usable = p >= q and q <= _MAX_CLOCK_DENOMINATOR and (q - 1) * p + q // 2 < _MAX_CLOCK_PRODUCT
        if not usable or (p, q) in tried:
            return False
        tried.add((p, q))
        return True

    # A series sampled without gaps spans (n_input - 1) steps; the step is
    # then the simplest fraction that rounds to the observed span, and the
    # nearest whole step serves a clock whose first or last tick is a
    # little off.
    if n_input >= 2 and elapsed > 0:
        low = Fraction(2 * elapsed - 1, 2 * (n_input - 1))
        high = Fraction(2 * elapsed + 1, 2 * (n_input - 1))
        if low >= 1:
            step = _simplest_between(low, high)
            if fresh(step.numerator, step.denominator):
                yield step.numerator, step.denominator
            if fresh(round(elapsed / (n_input - 1)), 1):
                yield round(elapsed / (n_input - 1)), 1
    # With gaps in the series, a whole step divides every delta.
    common = int(np.gcd.reduce(deltas))
    if common > 1 and fresh(common, 1):
        yield common, 1
    # An integer clock with gaps and a few late or early ticks has no useful
    # common divisor, but its most frequent delta is still the step.
    sample, counts = np.unique(deltas[:_CLOCK_SAMPLE], return_counts=True)
    frequent = int(sample[np.argmax(counts)])
    if frequent > 1 and fresh(frequent, 1):
        yield frequent, 1


def _timestamp_section(
    deltas: U64Array, n_input: int, first: int, smallest: bool = False
) -> tuple[bytes, int]:
    """The timestamp deltas against a clock, or as they are when no clock
    fits them well enough to be smaller; ``first`` is the first timestamp's
    varint value."""
    fixed = _fixed_step_section(deltas, n_input, smallest)
    months = _months_section(deltas, first, smallest)
    section = months if months is not None and len(months) < len(fixed) else fixed
    # The oldest version whose readers know the section's clock and codecs.
    version = _VERSION_OF_CLOCK[section[0]]
    if smallest:
        version = max(version, _section_codecs_version(section))
    return section, version


def _section_codecs_version(section: bytes) -> int:
    """The oldest version that knows every codec of a timestamp section."""
    reader = _Reader(section, 1)
    model = section[0]
    if model == _CLOCK_EVERY_TICK:
        return 3
    if model == _CLOCK_RATIONAL:
        reader.uvarint()
        reader.uvarint()
    elif model == _CLOCK_MONTHS:
        reader.uvarint()
    version = 1
    while reader.position < len(section):
        codec = reader.take(1)[0]
        reader.take(reader.uvarint())
        version = max(version, _version_of_codec(codec))
    return version


def _fixed_step_section(deltas: U64Array, n_input: int, smallest: bool) -> bytes:
    raw = bytearray([_CLOCK_NONE])
    # Past 2^63 ns of elapsed time (292 years, or a delta that wrapped
    # around) there is no clock worth fitting.
    if deltas.size == 0 or float(deltas.sum(dtype=np.float64)) >= 2.0**63:
        _write_column(raw, deltas, smallest)
        return bytes(raw)
    elapsed = int(deltas.sum(dtype=np.uint64))
    fits: list[tuple[int, int, int, U64Array, U64Array]] = []
    for p, q in _clock_candidates(deltas, elapsed, n_input):
        gaps, residuals, changes = _native.fit_clock(deltas, p, q)
        fits.append((changes, p, q, gaps, residuals))
        if changes == 0:
            # Every tick keeps to this clock: its residuals are one repeated
            # value, a few bytes, and its gaps are the deltas divided by its
            # step, which nothing else codes smaller.
            return _clocked_section(p, q, gaps, residuals, smallest)
    if deltas.size < _ALL_CLOCKS_BELOW:
        # Few timestamps: code them against every clock, and as they are,
        # and keep the smallest; where the coders' own overhead weighs this
        # much, the count of residual changes is too rough a guide.
        _write_column(raw, deltas, smallest)
        sections = [bytes(raw)] + [_clocked_section(p, q, g, r, smallest) for _, p, q, g, r in fits]
        return min(sections, key=len)
    if not fits:
        _write_column(raw, deltas, smallest)
        return bytes(raw)
    changes, p, q, gaps, residuals = min(fits, key=lambda fit: fit[0])
    clocked = _clocked_section(p, q, gaps, residuals, smallest)
    # A clock that nearly every tick keeps to beats the raw deltas anyway.
    if changes <= deltas.size // _CLOCK_SURE:
        return clocked
    _write_column(raw, deltas, smallest)
    return clocked if len(clocked) < len(raw) else bytes(raw)


def _months_section(deltas: U64Array, first: int, smallest: bool) -> bytes | None:
    """The timestamps against the calendar clock of their first one, in
    steps of whole months, or None where that clock is not worth trying."""
    if deltas.size == 0 or int(deltas.min()) < _MONTHS_FROM:
        return None
    # Elapsed times modulo 2^64: three centuries of years pass 2^63 ns, and
    # the times themselves are int64 again.
    elapsed = np.cumsum(deltas, dtype=np.uint64)
    times = (elapsed + np.uint64(first)).view(np.int64)
    if times.min() == np.iinfo(np.int64).min:  # numpy's NaT: no calendar date
        return None
    first_month = _month_of(_as_int64(first))
    months = times.view("datetime64[ns]").astype("datetime64[M]").astype(np.int64) + (1970 * 12 - first_month)
    step = int(np.gcd.reduce(np.diff(months, prepend=np.int64(0))))
    if step < 1 or step >= _MAX_MONTH_STEP:
        return None
    gaps = np.diff(months // step, prepend=np.int64(0)).view(np.uint64)
    ticks = _month_ticks(first_month, gaps, step)
    residuals = _zigzag((elapsed - ticks).view(np.int64))
    out = bytearray([_CLOCK_MONTHS])
    _append_uvarint(out, step)
    _write_column(out, gaps, smallest)
    _write_column(out, residuals, smallest)
    return bytes(out)


def _as_int64(value: int) -> int:
    return value - (1 << 64) if value >= 1 << 63 else value


def _month_of(time_ns: int) -> int:
    """The calendar month (12 * year + month - 1, proleptic Gregorian, UTC)
    that holds a time in nanoseconds since 1970."""
    days = time_ns // _NS_PER_DAY + 719_468
    era = days // 146_097
    day_of_era = days - era * 146_097
    year_of_era = (day_of_era - day_of_era // 1460 + day_of_era // 36_524 - day_of_era // 146_096) // 365
    day_of_year = day_of_era - (365 * year_of_era + year_of_era // 4 - year_of_era // 100)
    shifted_month = (5 * day_of_year + 2) // 153  # March is 0
    year = year_of_era + era * 400 + (shifted_month >= 10)
    return 12 * year + (shifted_month + 2) % 12


def _days_to_month(months: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """Days from 1970-01-01 to the first of each month (as _month_of counts
    them), in int64 arithmetic that wraps around, so that any index a blob
    holds gives some value and never an error."""
    year = months // 12
    month = months - 12 * year
    year = year - (month < 2)
    shifted = (month + 10) % 12
    days: npt.NDArray[np.int64] = (
        365 * year + year // 4 - year // 100 + year // 400 + (153 * shifted + 2) // 5 - 719_468
    )
    return days


def _month_ticks(first_month: int, gaps: U64Array, step: int, index_before: int = 0) -> U64Array:
    """The elapsed nanoseconds from the first month's tick to each index's:
    index I stands for month first_month + I * step, all modulo 2^64, and
    the gaps count on from index ``index_before``."""
    with np.errstate(over="ignore"):
        index = np.cumsum(gaps, dtype=np.uint64)
        index += np.uint64(index_before)
        months = index.view(np.int64) * np.int64(step) + np.int64(first_month)
        days = _days_to_month(months) - _days_to_month(np.array([first_month], dtype=np.int64))
        ticks: U64Array = (days * np.int64(_NS_PER_DAY)).view(np.uint64)
    return ticks


def _zigzag(values: npt.NDArray[np.int64]) -> U64Array:
    zigzagged: U64Array = ((values << 1) ^ (values >> 63)).view(np.uint64)
    return zigzagged


def _unzigzag(values: U64Array) -> U64Array:
    restored: U64Array = (values >> np.uint64(1)) ^ (np.uint64(0) - (values & np.uint64(1)))
    return restored


def _clocked_section(p: int, q: int, gaps: U64Array, residuals: U64Array, smallest: bool) -> bytes:
    # A series that keeps every tick (every sample, none late) needs neither
    # column.
    every_tick = smallest and bool(np.all(gaps == 1)) and bool(np.all(residuals == 0))
    out = bytearray([_CLOCK_EVERY_TICK if every_tick else _CLOCK_RATIONAL])
    _append_uvarint(out, p)
    _append_uvarint(out, q)
    if not every_tick:
        _write_column(out, gaps, smallest)
        _write_column(out, residuals, smallest)
    return bytes(out)


def _read_timestamps(reader: _Reader, count: int, most: int, version: int, first: int) -> list[bytes]:
    """The timestamp deltas as varints, in pieces that may take at most
    ``most`` bytes in all; ``first`` is the first timestamp's varint value."""
    model = _clock_model(reader, version)
    if model == _CLOCK_NONE:
        return [_read_varint_column(reader, count, most)]
    varints = []
    left = count
    for piece in _clock_delta_pieces(reader, model, count, first):
        left -= piece.size
        # Every delta after this piece takes at least a byte of what is left.
        varints.append(_column_varints(piece, most - left))
        most -= len(varints[-1])
    return varints


def _timestamp_delta_values(reader: _Reader, count: int, most: int, version: int, first: int) -> U64Array:
    """The timestamp deltas, each from the one before modulo 2^64."""
    model = _clock_model(reader, version)
    if model == _CLOCK_NONE:
        return _read_bounded_column(reader, count, most)
    pieces = list(_clock_delta_pieces(reader, model, count, first))
    if len(pieces) == 1:
        return pieces[0]
    return np.concatenate(pieces) if pieces else np.zeros(0, dtype=np.uint64)


def _clock_model(reader: _Reader, version: int) -> int:
    model = reader.take(1)[0]
    if _VERSION_OF_CLOCK.get(model, version + 1) > version:
        raise _corrupt("unknown clock")
    return model


def _clock_delta_pieces(reader: _Reader, model: int, count: int, first: int) -> Iterator[U64Array]:
    """The deltas of the timestamps a clock section holds, piece by piece."""
    if model == _CLOCK_MONTHS:
        step = reader.uvarint()
        if step < 1 or step >= _MAX_MONTH_STEP:
            raise _corrupt("clock")
        gaps = _read_column_pieces(reader, count)
        residuals = _read_column_pieces(reader, count)
        deltas = _month_clock_deltas(_month_of(_as_int64(first)), step, gaps, residuals)
    else:
        p = reader.uvarint()
        q = reader.uvarint()
        if p < 1 or q < 1 or (q - 1) * p + q // 2 >= _MAX_CLOCK_PRODUCT:
            raise _corrupt("clock")
        if model == _CLOCK_EVERY_TICK:
            gaps, residuals = _repeated_pieces(1, count), _repeated_pieces(0, count)
        else:
            gaps = _read_column_pieces(reader, count)
            residuals = _read_column_pieces(reader, count)
        deltas = _rational_clock_deltas(p, q, gaps, residuals)
    return deltas


def _read_column_pieces(reader: _Reader, count: int) -> Iterator[U64Array]:
    """A column's ``count`` values in pieces of at most _CLOCK_PIECE, its
    section read and checked at once. A column of one repeated value, all
    that a crafted blob needs to claim the most timestamps, is never built
    whole; one that a coder holds is decoded whole, at most 8 bytes a value."""
    codec = reader.take(1)[0]
    data = reader.take(reader.uvarint())
    starts = range(0, count, _CLOCK_PIECE)
    if codec == _CODEC_CONSTANT and count > 0:
        return _repeated_pieces(_constant_value(data), count)
    if codec >= _MAGICLESS_FROM and reader.version >= 3:
        codec, data = codec - _MAGICLESS_FROM + 1, _ZSTD_FRAME_MAGIC + data
    dtype = _ZSTD_WIDTHS.get(codec)
    if dtype is not None and count > 0:
        # Kept at the width it was coded at, and widened a piece at a time.
        narrow = np.frombuffer(_zstd_decompress(data, count * dtype.itemsize), dtype=dtype)
        return (narrow[start : start + _CLOCK_PIECE].astype(np.uint64) for start in starts)
    values = _decode_column(codec, data, count, reader.version)
    return (values[start : start + _CLOCK_PIECE] for start in starts)


def _repeated_pieces(value: int, count: int) -> Iterator[U64Array]:
    """``count`` copies of one value in pieces of at most _CLOCK_PIECE, all
    views of one piece."""
    repeated = np.full(min(count, _CLOCK_PIECE), value, dtype=np.uint64)
    repeated.flags.writeable = False  # every piece shares it
    return (repeated[: min(_CLOCK_PIECE, count - start)] for start in range(0, count, _CLOCK_PIECE))


def _rational_clock_deltas(
    p: int, q: int, gaps: Iterator[U64Array], residuals: Iterator[U64Array]
) -> Iterator[U64Array]:
    """The deltas on the regular clock of step P / Q, piece by piece: each
    piece's first gap counts on from the index the pieces before it reached,
    and its first delta from the elapsed time they reached."""
    index = elapsed = 0
    for piece_gaps, piece_residuals in zip(gaps, residuals, strict=True):
        carried = piece_gaps.copy()
        carried[:1] += np.uint64(index)  # on arrays, modulo 2^64 without a warning
        deltas = _native.clock_deltas(carried, piece_residuals, p, q)
        deltas[:1] -= np.uint64(elapsed)
        index = int(carried.sum(dtype=np.uint64))
        elapsed = (elapsed + int(deltas.sum(dtype=np.uint64))) % (1 << 64)
        yield deltas


def _month_clock_deltas(
    first_month: int, step: int, gaps: Iterator[U64Array], residuals: Iterator[U64Array]
) -> Iterator[U64Array]:
    """The deltas on the calendar clock of step ``step`` months from
    ``first_month``, piece by piece, each counting on from where the pieces
    before it left the index and the elapsed time."""
    index = elapsed = 0
    for piece_gaps, piece_residuals in zip(gaps, residuals, strict=True):
        with np.errstate(over="ignore"):
            times = _month_ticks(first_month, piece_gaps, step, index) + _unzigzag(piece_residuals)
            deltas = np.diff(times, prepend=np.uint64(elapsed))
        index = (index + int(piece_gaps.sum(dtype=np.uint64))) % (1 << 64)
        elapsed = int(times[-1])
        yield deltas


# ---------------------------------------------------------------- pack / unpack


def _parse_plain(stream: bytes) -> tuple[U64Array, bool]:
    """The 2 * n_kept payload varint values of a plain stream, and whether the
    stream is exactly what the stream writer produces for them (each varint
    in its shortest form, nothing after the last).

    Rejects what ``decompress`` rejects, with its messages.
    """
    header = read_plain_header(stream, check=False)
    try:
        values, end, shortest = _native.read_varints(stream, HEADER_SIZE, 2 * header.n_kept)
    except RuntimeError as error:
        raise CorruptStreamError(str(error)) from None
    return values, shortest and end == len(stream)


def _finish(layout: int, stream: bytes, body: bytearray, checksum: int, version: int = 1) -> bytes:
    """Prefix, body and the zero padding that the expansion bound asks for;
    ``checksum`` is the CRC-32 of ``stream``, and ``version`` the oldest one
    whose readers know every part of ``body``."""
    head = bytearray(_PREFIX.pack(PACKED_MAGIC, version, layout, checksum))
    _append_uvarint(head, len(stream))
    needed = -(-len(stream) // MAX_EXPANSION)
    padding = 0
    # The padding's own varint grows with it; the first count whose blob
    # reaches the bound is the smallest.
    for varint_size in range(1, 11):
        padding = max(0, needed - len(head) - len(body) - varint_size)
        if len(_uvarint_bytes(padding)) <= varint_size:
            break
    return bytes(head) + _uvarint_bytes(padding) + bytes(body) + bytes(padding)


def _uvarint_bytes(value: int) -> bytes:
    out = bytearray()
    _append_uvarint(out, value)
    return bytes(out)


def pack(stream: bytes) -> bytes:
    """The packed form of a plain stream; ``unpack`` restores it byte for byte.

    Accepts every stream that ``decompress`` accepts, and raises its
    ``CorruptStreamError`` (a ``RuntimeError``) for one it refuses. A blob that is already packed is
    checked and returned unchanged.
    """
    return _pack(stream, smallest=False)


def pack_smallest(stream: bytes) -> bytes:
    """``pack`` with more of the coders' effort: the strongest zstd level is
    tried on columns of up to 64 KiB, not 1 KiB. The blob is of the same
    form as ``pack``'s, a few percent smaller on a column of thousands of
    values, for a few milliseconds more; where both forms of a stream are
    packed to keep the smaller, this is the pack to compare them by."""
    return _pack(stream, smallest=True)


def _pack(stream: bytes, smallest: bool) -> bytes:
    data = bytes(stream)
    if is_packed(data):
        unpack(data)
        return data
    # The header checks decompress makes (a width outside 1..32, a base or
    # span that is not finite): such a stream would pack, yet never decode.
    read_plain_header(data)
    values, canonical = _parse_plain(data)
    if not canonical:
        return _verbatim(data)
    columns = _columns(data, values, smallest)
    # A few dozen points code smaller as one zstd frame than as columns,
    # each of which carries its coder's own header.
    if len(data) <= _VERBATIM_TRIED_BELOW:
        return min(columns, _verbatim(data), key=len)
    return columns


def _code_column(values: U64Array, n: int, smallest: bool = False) -> tuple[int, bytes]:
    """The code deltas ``values[1:n]`` coded as they are or as the codes
    themselves, whichever is smaller. In a long column the codes are tried
    whole only where their first stretch, under the fast zstd level, is
    smaller than the deltas' (a tenth of a millisecond, where coding the
    codes whole would add a third to packing a long stream)."""
    deltas = values[1:n]
    codec, coded = _encode_column(deltas, smallest)
    if deltas.size == 0 or codec == _CODEC_CONSTANT:
        return codec, coded
    stretch = deltas[:_CODEC_SAMPLE]
    if deltas.size > _CODEC_SAMPLE and _fast_size(_codes_of(stretch, values[0])) >= _fast_size(stretch):
        return codec, coded
    inner_codec, inner = _encode_column(_codes_of(deltas, values[0]), smallest)
    if len(inner) + 1 < len(coded):
        return _CODEC_RAW_CODES, bytes([inner_codec]) + inner
    return codec, coded


def _codes_of(deltas: U64Array, first: np.uint64) -> U64Array:
    """The codes that ZigZag code deltas after a first code stand for."""
    with np.errstate(over="ignore"):
        codes: U64Array = np.cumsum(_unzigzag(deltas), dtype=np.uint64) + first
    return codes


def _fast_size(values: U64Array) -> int:
    """The fast zstd level's size for values at their narrowest width: a
    cheap guide to which of two forms of a column codes smaller."""
    largest = int(values.max())
    dtype = next(d for d in _ZSTD_WIDTHS.values() if largest < 1 << (8 * d.itemsize))
    return len(_zstd_compress(values.astype(dtype).tobytes(), _ZSTD_LEVEL))


def _columns(data: bytes, values: U64Array, smallest: bool = False) -> bytes:
    """The columns blob of a plain stream in canonical form, whose payload
    varint values are ``values``."""
    header = read_plain_header(data, check=False)
    n = header.n_kept
    body = bytearray(data[5:HEADER_SIZE])
    _append_uvarint(body, int(values[0]))
    _append_uvarint(body, int(values[n]))
    if n < _HELPED_FROM:
        codec, coded = _code_column(values, n, smallest)
        checksum = zlib.crc32(data)
    else:
        helped = _helpers.pool().submit(_checksum_and_column, data, values, n, smallest)
    timestamps, timestamps_version = _timestamp_section(
        values[n + 1 :], header.n_input, int(values[n]), smallest
    )
    if n >= _HELPED_FROM:
        checksum, (codec, coded) = helped.result()
    _append_column(body, codec, coded)
    body += timestamps
    inner_codec = coded[0] if codec == _CODEC_RAW_CODES else codec
    version = max(timestamps_version, _version_of_codec(codec), _version_of_codec(inner_codec))
    return _finish(_LAYOUT_COLUMNS, data, body, checksum, version)


def _version_of_codec(codec: int) -> int:
    if codec >= _MAGICLESS_FROM:
        return 3
    return 2 if codec == _CODEC_RAW_CODES else 1


def _checksum_and_column(
    data: bytes, values: U64Array, n: int, smallest: bool
) -> tuple[int, tuple[int, bytes]]:
    return zlib.crc32(data), _code_column(values, n, smallest)


def _verbatim(data: bytes) -> bytes:
    body = bytearray()
    _write_column_bytes(body, data)
    return _finish(_LAYOUT_VERBATIM, data, body, zlib.crc32(data))


def _write_column_bytes(out: bytearray, data: bytes) -> None:
    out.append(_CODEC_ZSTD_BYTES)
    level = _ZSTD_LEVEL_STRONGEST if len(data) <= _VERBATIM_TRIED_BELOW else _ZSTD_LEVEL
    frame = _zstd_compress(data, level)
    _append_uvarint(out, len(frame))
    out += frame


def unpack(packed: bytes) -> bytes:
    """The plain stream of a packed blob, exactly as it was packed.

    A plain stream (magic "QLMR") is returned unchanged and unchecked;
    ``decompress`` checks it. Anything else that is not an intact packed
    blob raises ``RuntimeError("quillmere: corrupt packed stream (...)")``.
    """
    data = bytes(packed)
    if data[:4] == MAGIC:
        return data
    reader, version, layout, checksum, length = _open_blob(data)
    if layout == _LAYOUT_VERBATIM:
        stream = _read_verbatim(reader, length)
    elif layout == _LAYOUT_COLUMNS:
        stream = _read_columns(reader, length, version)
    else:
        raise _corrupt("unknown layout")
    if reader.position != len(reader.data):
        raise _corrupt("trailing bytes")
    if len(stream) != length or zlib.crc32(stream) != checksum:
        raise _corrupt("checksum")
    return stream


def _open_blob(data: bytes) -> tuple[_Reader, int, int, int, int]:
    """A reader over a blob's sections, with its version, layout, checksum
    and the length of the stream it restores, after the prefix's checks."""
    if len(data) < _PREFIX.size:
        raise _corrupt("too short")
    magic, version, layout, checksum = _PREFIX.unpack_from(data, 0)
    if magic != PACKED_MAGIC:
        raise _corrupt("bad magic")
    if not 1 <= version <= PACKED_VERSION:
        raise _corrupt("unsupported version")
    reader = _Reader(data, _PREFIX.size)
    length = reader.uvarint()
    padding = reader.uvarint()
    if length > MAX_EXPANSION * len(data) or length < HEADER_SIZE + 2:
        raise _corrupt("length")
    if padding > len(data):
        raise _corrupt("truncated")
    if data[len(data) - padding :].count(0) != padding:
        raise _corrupt("padding")
    return _Reader(data[: len(data) - padding], reader.position, version), version, layout, checksum, length


def unpack_knots(packed: bytes) -> tuple[bytes, npt.NDArray[np.int64], npt.NDArray[np.uint32]] | None:
    """The plain header, kept timestamps and value codes of a packed blob of
    the columns layout, straight from its columns; None for any other blob.

    For a caller that has already checked the blob's bytes (a block file's
    checksum covers them): the stream is never built, so neither its CRC-32
    nor its exact length (the varints the columns make) is checked; the
    prefix, the sections and every column are, as ``unpack`` checks them, and
    nothing is allocated beyond what the declared length allows. The codes
    and timestamps are those ``decompress`` gives for the stream.
    """
    data = bytes(packed)
    if data[:4] != PACKED_MAGIC:
        return None
    reader, version, layout, _, length = _open_blob(data)
    if layout != _LAYOUT_COLUMNS:
        return None
    tail = reader.take(_HEADER_TAIL_SIZE)
    n = int.from_bytes(tail[_N_KEPT_IN_TAIL : _N_KEPT_IN_TAIL + 4], "little")
    if n == 0 or HEADER_SIZE + 2 * n > length:
        raise _corrupt("length")
    first_code = reader.uvarint()
    first_time = reader.uvarint()
    payload = length - HEADER_SIZE - len(_uvarint_bytes(first_code)) - len(_uvarint_bytes(first_time))
    if _least_payload(_Reader(reader.data, reader.position), n - 1) > payload:
        raise _corrupt("length")
    code_deltas = _code_delta_values(reader, n - 1, payload - (n - 1), version, first_code)
    time_deltas = _timestamp_delta_values(reader, n - 1, payload - (n - 1), version, first_time)
    if reader.position != len(reader.data):
        raise _corrupt("trailing bytes")
    with np.errstate(over="ignore"):
        times = np.empty(n, dtype=np.uint64)
        times[0] = first_time
        times[1:] = time_deltas
        np.cumsum(times, out=times)
        # The ZigZag mapping undone in place; codes add up modulo 2^32, as
        # the stream's reader adds them.
        codes = np.empty(n, dtype=np.uint64)
        codes[0] = first_code
        sign = (code_deltas & np.uint64(1)).view(np.int64)
        np.negative(sign, out=sign)
        np.right_shift(code_deltas, np.uint64(1), out=codes[1:])
        np.bitwise_xor(codes[1:], sign.view(np.uint64), out=codes[1:])
        np.cumsum(codes, out=codes)
    header = MAGIC + bytes([1]) + tail
    return header, times.view(np.int64), codes.astype(np.uint32)


def _read_verbatim(reader: _Reader, length: int) -> bytes:
    codec = reader.take(1)[0]
    frame = reader.take(reader.uvarint())
    if codec != _CODEC_ZSTD_BYTES:
        raise _corrupt("unknown codec")
    return _zstd_decompress(frame, length)


def _read_columns(reader: _Reader, length: int, version: int) -> bytes:
    tail = reader.take(_HEADER_TAIL_SIZE)
    n = int.from_bytes(tail[_N_KEPT_IN_TAIL : _N_KEPT_IN_TAIL + 4], "little")
    # Each of the 2 * n varints takes at least one byte of the stream.
    if n == 0 or HEADER_SIZE + 2 * n > length:
        raise _corrupt("length")
    first_code_value = reader.uvarint()
    first_code = _uvarint_bytes(first_code_value)
    first_time = reader.uvarint()
    first_timestamp = _uvarint_bytes(first_time)
    # The rebuilt varints must fill the L bytes exactly, each at least one
    # byte long. Each column's share is checked before its varints are
    # written, so that memory stays within a small multiple of L however
    # large the values a column claims.
    payload = length - HEADER_SIZE - len(first_code) - len(first_timestamp)
    if _least_payload(_Reader(reader.data, reader.position), n - 1) > payload:
        raise _corrupt("length")
    code_deltas = _read_code_deltas(reader, n - 1, payload - (n - 1), version, first_code_value)
    timestamp_deltas = _read_timestamps(reader, n - 1, payload - len(code_deltas), version, first_time)
    if len(code_deltas) + sum(map(len, timestamp_deltas)) != payload:
        raise _corrupt("length")
    return b"".join([MAGIC, bytes([1]), tail, first_code, code_deltas, first_timestamp, *timestamp_deltas])


@dataclass(frozen=True)
class PackedLayout:
    """What a packed blob holds and where its bytes go.

    ``layout`` is "columns" (the payload as coded columns) or "verbatim" (the
    whole plain stream under zstd); ``clock`` is the step ``(P, Q)`` of the
    regular clock, ``P / Q`` nanoseconds, that the timestamps are stored
    against, or ``None``; ``calendar_months`` the step in months of the
    calendar clock they are stored against instead, or ``None``;
    ``timestamp_bytes`` and ``value_bytes`` are the coded sizes of the two
    columns groups (0 for a verbatim blob).
    """

    layout: str
    packed_size: int
    stream_size: int
    clock: tuple[int, int] | None
    value_bytes: int
    timestamp_bytes: int
    padding: int
    calendar_months: int | None = None


def packed_layout(packed: bytes) -> PackedLayout:
    """The layout of a packed blob. The blob is unpacked first, so a damaged
    one raises ``RuntimeError`` as in ``unpack``."""
    data = bytes(packed)
    if not is_packed(data):
        raise _corrupt("bad magic")
    stream = unpack(data)
    reader = _Reader(data, _PREFIX.size)
    reader.uvarint()
    padding = reader.uvarint()
    if data[5] == _LAYOUT_VERBATIM:
        return PackedLayout("verbatim", len(data), len(stream), None, 0, 0, padding)
    reader.take(_HEADER_TAIL_SIZE)
    reader.uvarint()
    reader.uvarint()
    start = reader.position
    _skip_column(reader)
    value_bytes = reader.position - start
    start = reader.position
    clock = None
    calendar_months = None
    model = reader.take(1)[0]
    if model == _CLOCK_RATIONAL:
        clock = (reader.uvarint(), reader.uvarint())
        _skip_column(reader)
        _skip_column(reader)
    elif model == _CLOCK_EVERY_TICK:
        clock = (reader.uvarint(), reader.uvarint())
    elif model == _CLOCK_MONTHS:
        calendar_months = reader.uvarint()
        _skip_column(reader)
        _skip_column(reader)
    else:
        _skip_column(reader)
    return PackedLayout(
        "columns",
        len(data),
        len(stream),
        clock,
        value_bytes,
        reader.position - start,
        padding,
        calendar_months,
    )


def _skip_column(reader: _Reader) -> None:
    reader.take(1)
    reader.take(reader.uvarint())
