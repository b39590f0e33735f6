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

import math
import struct
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _quillmere
from quillmere import _native
from quillmere.streams.methods import method_by_mode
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

MAGIC = b"QLMR"
HEADER_SIZE = 32
_HEADER = struct.Struct("<4sBBBBddII")


@dataclass(frozen=True)
class StreamHeader:
    """The 32 fixed bytes at the start of every stream."""

    magic: bytes
    version: int
    mode: int
    bits: int
    reserved: int
    base: float
    span: float
    n_kept: int
    n_input: int

    @property
    def method(self) -> str:
        """The simplifier named by the mode byte (see ``METHODS``), or "unknown"."""
        spec = method_by_mode(self.mode)
        return "unknown" if spec is None else spec.name

    @property
    def damage(self) -> str | None:
        """What makes this header one that no writer produces, naming the
        field ("width 64 outside 1..32"), or None for a sound header.

        The compiled decoder takes width, base and span as stored, so a
        damaged one decodes to values that are all ``inf`` or ``nan`` rather
        than failing; these checks are what stops that.
        """
        if not 1 <= self.bits <= 32:
            return f"width {self.bits} outside 1..32"
        if not math.isfinite(self.base):
            return f"base {self.base!r} is not finite"
        if not math.isfinite(self.span):
            return f"span {self.span!r} is not finite"
        if self.span < 0.0:
            return f"span {self.span!r} is negative"
        return None


def plain_stream(data: bytes) -> bytes:
    """``data`` itself when it is a plain stream (or not a stream at all, for
    the decoder to refuse); the plain stream it holds when it is packed,
    which raises ``RuntimeError`` ("quillmere: corrupt packed stream (...)")
    when the blob is damaged."""
    # The packed form is built on this module's plain header, so it is
    # imported here rather than at the top.
    from quillmere.streams.packed import is_packed, unpack

    return unpack(data) if is_packed(data) else data


def read_header(data: bytes, *, check: bool = True) -> StreamHeader:
    """Read the header of a stream, plain or packed: ``read_plain_header`` of
    the plain stream (a packed one is unpacked, and so checked, first)."""
    return read_plain_header(plain_stream(data), check=check)


def read_plain_header(data: bytes, *, check: bool = True) -> StreamHeader:
    """Read the header of a plain stream.

    First the checks ``_quillmere.decompress`` makes, in its order and with
    its messages: length, magic, version and a non-zero point count. Then,
    with ``check`` (the default), the fields the compiled decoder takes on
    trust: a width outside 1..32, a base or span that is not finite, or a
    negative span raise "quillmere: corrupt stream (width 64 outside 1..32)"
    and the like. With ``check=False`` such a header is returned as it is,
    for showing; its ``damage`` says what is wrong. All failures are
    ``RuntimeError``. The payload is not read; ``decompress`` checks it.
    """
    if len(data) < HEADER_SIZE:
        raise RuntimeError("quillmere: corrupt stream (too short)")
    header = StreamHeader(*_HEADER.unpack_from(data, 0))
    if header.magic != MAGIC:
        raise RuntimeError("quillmere: corrupt stream (bad magic)")
    if header.version != 1:
        raise RuntimeError("quillmere: corrupt stream (unsupported version)")
    if header.n_kept == 0:
        raise RuntimeError("quillmere: corrupt stream (n_kept=0)")
    if check and header.damage is not None:
        raise RuntimeError(f"quillmere: corrupt stream ({header.damage})")
    return header


def decode_checked(data: bytes) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """``_quillmere.decompress`` behind the header checks of ``read_header``,
    after unpacking a packed stream."""
    if isinstance(data, bytes):
        data = plain_stream(data)
        read_plain_header(data)
    # Anything but bytes is refused by the extension with its own TypeError.
    return _quillmere.decompress(data)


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
