"""Reading a compressed stream from Python: its header, its layout, its curve.

The extension decodes streams; this module adds what a person inspecting one
wants to see (the header fields, how the bytes divide between the two payload
blocks) and evaluates the decoded curve at arbitrary times with exactly the
arithmetic the compressor used to measure its error, so that an error
measured here equals the ``max_error`` the compressor reported.

Every function here takes a packed stream (``quillmere.pack``) as readily as
a plain one, and sees in it the plain stream it holds.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _quillmere
from quillmere import _native
from quillmere.errors import CorruptStreamError
from quillmere.streams.packed import is_packed, unpack
from quillmere.streams.plain import HEADER_SIZE, MAGIC, StreamHeader, read_plain_header
from quillmere.streams.timestamps import to_nanoseconds

__all__ = [
    "HEADER_SIZE",
    "MAGIC",
    "StreamHeader",
    "StreamLayout",
    "decode_checked",
    "evaluate_curve",
    "measure_error",
    "plain_stream",
    "read_header",
    "read_plain_header",
    "stream_layout",
]


def plain_stream(data: bytes) -> bytes:
    """``data`` itself when it is a plain stream (or not a stream at all, for
    the decoder to refuse); the plain stream it holds when it is packed,
    which raises ``RuntimeError`` ("quillmere: corrupt packed stream (...)")
    when the blob is damaged."""
    return unpack(data) if is_packed(data) else data


def read_header(data: bytes, *, check: bool = True) -> StreamHeader:
    """Read the header of a stream, plain or packed: ``read_plain_header`` of
    the plain stream (a packed one is unpacked, and so checked, first)."""
    return read_plain_header(plain_stream(data), check=check)


def decode_checked(data: bytes) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """``_quillmere.decompress`` behind the header checks of ``read_header``,
    after unpacking a packed stream. ``bytearray`` and ``memoryview`` are
    read like ``bytes``; a damaged stream raises ``CorruptStreamError``."""
    if isinstance(data, (bytearray, memoryview)):
        data = bytes(data)
    if isinstance(data, bytes):
        data = plain_stream(data)
        read_plain_header(data)
    try:
        return _quillmere.decompress(data)
    except RuntimeError as error:
        # Anything but bytes is refused by the extension with its own TypeError.
        raise CorruptStreamError(str(error)) from None


@dataclass(frozen=True)
class StreamLayout:
    """How the bytes of a stream divide up."""

    header: int
    value_block: int
    timestamp_block: int
    trailing: int

    @property
    def total(self) -> int:
        return self.header + self.value_block + self.timestamp_block + self.trailing


def stream_layout(data: bytes) -> StreamLayout:
    """Sizes of the header, the value-code block, the timestamp block and any
    trailing bytes of a plain stream, or of the plain stream a packed one
    holds. The stream is decoded first, so a damaged one raises
    ``RuntimeError`` as in ``decompress``."""
    data = plain_stream(data)
    header = read_plain_header(data)
    decode_checked(data)
    _, value_end, _ = _native.read_varints(data, HEADER_SIZE, header.n_kept)
    _, timestamp_end, _ = _native.read_varints(data, value_end, header.n_kept)
    return StreamLayout(
        header=HEADER_SIZE,
        value_block=value_end - HEADER_SIZE,
        timestamp_block=timestamp_end - value_end,
        trailing=len(data) - timestamp_end,
    )


def evaluate_curve(
    kept_timestamps: npt.NDArray[np.int64],
    kept_values: npt.NDArray[np.float64],
    at: npt.NDArray[np.int64],
) -> npt.NDArray[np.float64]:
    """The piecewise-linear curve through the kept points, evaluated at ``at``.

    Clamped to the first and last kept values outside their range. Each step
    is the compressor's own: the time differences are formed exactly (on
    unsigned 64-bit integers) before conversion to double, and the value is
    ``(v[j+1] - v[j]) * frac + v[j]`` without a fused multiply-add.
    """
    kt = np.ascontiguousarray(kept_timestamps, dtype=np.int64)
    kv = np.ascontiguousarray(kept_values, dtype=np.float64)
    t = np.ascontiguousarray(at, dtype=np.int64)
    if kt.size == 0:
        raise ValueError("quillmere: empty ts")
    if kt.size == 1:
        return np.full(t.shape, kv[0])
    j = np.clip(np.searchsorted(kt, t, side="right") - 1, 0, kt.size - 2)
    kt_u = kt.view(np.uint64)
    d1 = (t.view(np.uint64) - kt_u[j]).astype(np.float64)
    d2 = (kt_u[j + 1] - kt_u[j]).astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        line = (kv[j + 1] - kv[j]) * (d1 / d2) + kv[j]
    out: npt.NDArray[np.float64] = np.where(t <= kt[0], kv[0], np.where(t >= kt[-1], kv[-1], line))
    return out


def measure_error(data: bytes, timestamps: Any, values: Any) -> float:
    """Largest absolute difference between ``values`` and the decoded curve
    of ``data`` at ``timestamps``: the compressor's ``max_error`` when these
    are the series it compressed."""
    kt, kv = decode_checked(data)
    t = to_nanoseconds(timestamps)
    v = np.ascontiguousarray(values, dtype=np.float64).ravel()
    if t.size == 0:
        return 0.0
    return float(np.max(np.abs(v - evaluate_curve(kt, kv, t))))
