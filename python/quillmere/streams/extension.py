"""The extension's nine functions, as the package offers them.

Each one calls its namesake in ``_quillmere`` with the same arguments in the
same order and returns its result, so int64 nanosecond input gives the same
bytes. What they add is on the way in and out:

* timestamps go through ``to_nanoseconds``: the extension casts any array to
  int64 unchecked, so a ``datetime64[us]`` column (pandas' default) would be
  read as nanoseconds and decode to 1970, and ``1.5`` would be truncated to 1;
* a stream is decoded only when its header is one a writer can produce (see
  ``read_header``), since the decoder itself turns a damaged width, base or
  span into a series of ``inf`` or ``nan`` without complaint.

They are plain Python functions, so ``help()`` and editors show their real
parameters and these docstrings.
"""

from __future__ import annotations

import datetime
from typing import Any, SupportsFloat, SupportsIndex, cast

import numpy as np
import numpy.typing as npt

import _quillmere
from quillmere.search.goals import Stats
from quillmere.streams.header import decode_checked
from quillmere.streams.timestamps import to_nanoseconds

__all__ = [
    "compress_rdp",
    "compress_rdp_stats",
    "compress_rdpn",
    "compress_rdpn_stats",
    "compress_vw",
    "compress_vw_stats",
    "decompress",
    "interpolate",
    "version",
]


def compress_rdp(
    timestamps: npt.ArrayLike, values: npt.ArrayLike, epsilon: SupportsFloat | SupportsIndex
) -> bytes:
    """Compress with RDP (Ramer-Douglas-Peucker) at tolerance ``epsilon``.

    ``timestamps`` are int64 nanoseconds or ``datetime64``/``timedelta64`` of
    any unit (converted exactly; see ``to_nanoseconds``), strictly
    increasing; ``values`` are finite float64 of the same length. Returns the
    compressed stream. Raises ``ValueError`` for timestamps that cannot be
    converted exactly and for series the compressor refuses.
    """
    return _quillmere.compress_rdp(to_nanoseconds(timestamps), values, epsilon)


def compress_rdp_stats(
    timestamps: npt.ArrayLike, values: npt.ArrayLike, epsilon: SupportsFloat | SupportsIndex
) -> tuple[bytes, Stats]:
    """Like ``compress_rdp``; returns ``(stream, stats)``, where ``stats``
    holds n_input, n_kept, bytes_raw, bytes_compressed, ratio, max_error and
    quant_bits."""
    data, stats = _quillmere.compress_rdp_stats(to_nanoseconds(timestamps), values, epsilon)
    return data, cast(Stats, stats)


def compress_vw(timestamps: npt.ArrayLike, values: npt.ArrayLike, n_out: SupportsIndex) -> bytes:
    """Compress with Visvalingam-Whyatt, keeping ``n_out`` points (at least
    2, at most all of them).

    Timestamps and values as in ``compress_rdp``. Returns the compressed
    stream.
    """
    return _quillmere.compress_vw(to_nanoseconds(timestamps), values, n_out)


def compress_vw_stats(
    timestamps: npt.ArrayLike, values: npt.ArrayLike, n_out: SupportsIndex
) -> tuple[bytes, Stats]:
    """Like ``compress_vw``; returns ``(stream, stats)`` as
    ``compress_rdp_stats`` does."""
    data, stats = _quillmere.compress_vw_stats(to_nanoseconds(timestamps), values, n_out)
    return data, cast(Stats, stats)


def compress_rdpn(
    timestamps: npt.ArrayLike,
    values: npt.ArrayLike,
    n_out: SupportsIndex,
    epsilon: SupportsFloat | SupportsIndex,
) -> bytes:
    """Compress with RDP-N: the smallest RDP tolerance that keeps at most
    ``n_out`` points, found by bisection; ``epsilon`` is the quantisation
    tolerance used when the search ends at tolerance 0.

    Timestamps and values as in ``compress_rdp``. Returns the compressed
    stream.
    """
    return _quillmere.compress_rdpn(to_nanoseconds(timestamps), values, n_out, epsilon)


def compress_rdpn_stats(
    timestamps: npt.ArrayLike,
    values: npt.ArrayLike,
    n_out: SupportsIndex,
    epsilon: SupportsFloat | SupportsIndex,
) -> tuple[bytes, Stats]:
    """Like ``compress_rdpn``; returns ``(stream, stats)`` as
    ``compress_rdp_stats`` does."""
    data, stats = _quillmere.compress_rdpn_stats(to_nanoseconds(timestamps), values, n_out, epsilon)
    return data, cast(Stats, stats)


def decompress(data: bytes) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """Decode a stream, plain or packed (``quillmere.pack``), into
    ``(timestamps, values)``: int64 nanoseconds and float64, one entry per
    kept point.

    Raises ``RuntimeError`` ("quillmere: corrupt stream ...") for a damaged
    stream, including a header no writer produces: a width outside 1..32, a
    base or span that is not finite, or a negative span; and
    ("quillmere: corrupt packed stream ...") for a damaged packed one.
    """
    return decode_checked(data)


def interpolate(
    timestamps: npt.ArrayLike,
    values: npt.ArrayLike,
    t: SupportsIndex | np.datetime64 | np.timedelta64 | datetime.datetime | datetime.timedelta,
) -> float:
    """The value of the piecewise-linear curve through ``(timestamps,
    values)`` at time ``t``, clamped to the first and last values outside
    their range.

    Timestamps as in ``compress_rdp``; ``t`` is int nanoseconds or a
    ``datetime64``/``timedelta64`` scalar of any unit, a ``datetime`` (aware
    ones in UTC), a ``timedelta`` or their pandas forms, converted exactly.
    Raises ``ValueError`` for empty input.
    """
    return _quillmere.interpolate(to_nanoseconds(timestamps), values, _instant_ns(t))


def version() -> str:
    """The version of the compiled extension, e.g. "0.2.0"."""
    return _quillmere.version()


def _instant_ns(t: Any) -> Any:
    """One instant as int nanoseconds. Anything that is not time-like is
    handed to the extension unchanged, to be converted (or refused) there."""
    if hasattr(t, "to_datetime64"):  # pandas Timestamp, in UTC when aware
        t = t.to_datetime64()
    elif hasattr(t, "to_timedelta64"):  # pandas Timedelta
        t = t.to_timedelta64()
    elif isinstance(t, datetime.datetime):
        if t.tzinfo is not None:
            t = t.astimezone(datetime.UTC).replace(tzinfo=None)
        t = np.datetime64(t, "us")
    elif isinstance(t, datetime.timedelta):
        t = np.timedelta64(t, "us")
    if isinstance(t, (np.datetime64, np.timedelta64)):
        return int(to_nanoseconds(np.asarray(t))[0])
    return t
