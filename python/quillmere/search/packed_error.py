"""The smallest packed stream within a bound on the error.

``bounded`` keeps the fewest knots, which makes the smallest plain stream.
Packed, fewest is not always smallest: where knots sit on a large share of
the samples (noise near the bound, readings in coarse steps, hourly
temperatures), each knot pays an index gap besides its value, while every
sample on a grid of twice the bound costs no gap at all (the clock's gaps
are one repeated value) and its codes, in sample order, hold the repeats
that the entropy coder finds. A version-1 stream can hold every sample, so
both forms are packed and the smaller is kept; the plain stream that goes
with it is what ``unpack`` gives back.
"""

from __future__ import annotations

import math
import struct
from dataclasses import replace
from typing import Any, Final

import numpy as np
import numpy.typing as npt

from quillmere import _native
from quillmere.search.goals import Compressed, _series, compress_to_error
from quillmere.streams.header import measure_error
from quillmere.streams.methods import DEFAULT_FOR_BOUND, METHOD_TABLE, Drive, Stats
from quillmere.streams.packed import pack, pack_smallest
from quillmere.streams.plain import MAGIC

__all__ = ["compress_to_packed_error", "every_sample_stream", "smallest_packed"]

# Every sample is tried when the knots are at least this share of the
# samples, or the series is short enough that packing it twice costs next
# to nothing. Fewer knots than that have always packed smaller in the size
# benchmark, and a long series with few knots must not pay for a second
# pack of all its samples.
_TRIED_FROM_SHARE: Final = 0.1
_ALWAYS_TRIED_BELOW: Final = 1 << 16
# The grid's step starts at twice the bound and shrinks by this factor
# while rounding in binary64 leaves a sample a hair outside the bound.
_STEP_SHRINK: Final = 1.0 - 2.0**-40
# Where the grid's levels fall against the values (its level 0 this many
# steps below the smallest) changes how often neighbouring samples share a
# code: a tenth of the bytes, either way, on readings in coarse steps. Each
# is packed and the smallest kept, on series short enough to pack five
# times over; longer ones take the first.
_GRID_SHIFTS: Final = (0.0, 0.125, 0.25, 0.375, 0.5)
_STEP_TRIES: Final = 64
_MAX_BITS: Final = 32
_HEADER: Final = struct.Struct("<4sBBBBddII")
# The method whose setting is the bound, and whose knots a stream of every
# sample stands in for (the header's mode names it either way).
_FITTER: Final = next(spec for spec in METHOD_TABLE if spec.drive is Drive.BOUND)


def compress_to_packed_error(
    timestamps: Any, values: Any, max_error: float, method: str = DEFAULT_FOR_BOUND
) -> tuple[Compressed, bytes]:
    """The stream whose packed form is smallest among those ``method`` can
    give within ``max_error``, and that packed form. For ``bounded``,
    that is its knots or every sample of the series on a grid of twice the
    bound, whichever packs smaller (the knots when equal); for another
    method, ``compress_to_error``'s stream. Raises as ``compress_to_error``."""
    result = compress_to_error(timestamps, values, max_error, method)
    ts, vs = _series(timestamps, values)
    return smallest_packed(result, ts, vs, max_error)


def smallest_packed(
    result: Compressed, ts: npt.NDArray[np.int64], vs: npt.NDArray[np.float64], bound: float
) -> tuple[Compressed, bytes]:
    """``result`` (a stream of the series ``ts``, ``vs`` within ``bound``)
    with its packed form; for a ``bounded`` one, the stream of every sample
    instead where that packs smaller. The knots are packed as ``pack``
    packs them, so that a blob of knots is what it always was; every sample
    by ``pack_smallest``, whose clock of every tick and short frames pay
    most on such a stream."""
    packed = pack(result.data)
    if result.method != _FITTER.name:
        return result, packed
    if vs.size >= _ALWAYS_TRIED_BELOW and result.stats["n_kept"] < _TRIED_FROM_SHARE * vs.size:
        return result, packed
    shifts = _GRID_SHIFTS if vs.size < _ALWAYS_TRIED_BELOW else _GRID_SHIFTS[:1]
    candidates = [every_sample_stream(ts, vs, bound, shift) for shift in shifts]
    packs = [(pack_smallest(every), every) for every in candidates if every is not None]
    if not packs:
        return result, packed
    every_packed, every = min(packs, key=lambda pair: len(pair[0]))
    if len(every_packed) >= len(packed):
        return result, packed
    n = int(vs.size)
    stats: Stats = {
        "n_input": n,
        "n_kept": n,
        "bytes_raw": result.stats["bytes_raw"],
        "bytes_compressed": len(every),
        "ratio": result.stats["bytes_raw"] / len(every),
        "max_error": measure_error(every, ts, vs),
        "quant_bits": every[6],
    }
    return replace(result, data=every, stats=stats), every_packed


def every_sample_stream(
    ts: npt.NDArray[np.int64], vs: npt.NDArray[np.float64], bound: float, shift: float = 0.0
) -> bytes | None:
    """A ``bounded`` stream that keeps every sample, each on the nearest
    level of the coarsest grid whose decoded values stay within ``bound``
    of it, its level 0 ``shift`` steps below the smallest value; None where
    no grid of at most 32-bit codes does, or the values are all equal (two
    knots hold them)."""
    if vs.size < 2 or not bound > 0.0 or not math.isfinite(bound):
        return None
    low, high = float(vs.min()), float(vs.max())
    if not high > low or not math.isfinite(high - low):
        return None
    step = 2.0 * bound
    for _ in range(_STEP_TRIES):
        base = low - shift * step
        levels = math.ceil((high - base) / step)
        bits = max(1, levels.bit_length())
        if bits > _MAX_BITS:
            return None
        maxcode = (1 << bits) - 1
        span = step * maxcode
        # The decoder's own arithmetic: a code c stands for c / scale + base.
        scale = float(maxcode) / span
        codes = np.floor((vs - base) * scale + 0.5)
        decoded = codes / scale + base
        if codes.min() >= 0 and codes.max() <= maxcode and float(np.max(np.abs(decoded - vs))) <= bound:
            stream = _stream(ts, codes.astype(np.int64), bits, base, span)
            if measure_error(stream, ts, vs) <= bound:
                return stream
        step *= _STEP_SHRINK
    return None


def _stream(
    ts: npt.NDArray[np.int64], codes: npt.NDArray[np.int64], bits: int, base: float, span: float
) -> bytes:
    """The version-1 stream of every sample with these codes."""
    n = int(ts.size)
    header = _HEADER.pack(MAGIC, 1, _FITTER.mode, bits, 0, base, span, n, n)
    code_diffs = np.diff(codes, prepend=np.int64(0))
    code_diffs[0] = codes[0]
    zigzag = ((code_diffs << 1) ^ (code_diffs >> 63)).view(np.uint64)
    zigzag[0] = np.uint64(codes[0])
    with np.errstate(over="ignore"):
        time_deltas = np.diff(ts.view(np.uint64), prepend=np.uint64(0))
    return header + _native.write_varints(zigzag) + _native.write_varints(time_deltas)
