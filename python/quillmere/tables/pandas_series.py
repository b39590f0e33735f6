"""pandas and datetime64 in, pandas and datetime64 out.

pandas is optional: it is imported only when one of its helpers is called,
and a missing pandas is reported with the install command instead of a bare
ImportError.
"""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from quillmere.errors import require
from quillmere.search.goals import Compressed, compress
from quillmere.streams.header import decode_checked
from quillmere.streams.timestamps import to_nanoseconds

if TYPE_CHECKING:
    import pandas

__all__ = [
    "SeriesCompressed",
    "compress_pandas",
    "decompress_datetime64",
    "from_pandas",
    "to_pandas",
]


def _checked_series(series: Any) -> None:
    """Make sure ``series`` is a pandas Series indexed by time."""
    pd = require("pandas", "pandas", "from_pandas")
    if not isinstance(series, pd.Series):
        raise TypeError(f"quillmere: expected a pandas Series, got {type(series).__name__}")
    if not isinstance(series.index, pd.DatetimeIndex):
        raise TypeError(
            "quillmere: the Series needs a DatetimeIndex "
            f"(it has a {type(series.index).__name__}); set one with series.set_axis(...)"
        )


def _float_values(series: pandas.Series) -> npt.NDArray[np.float64]:
    # Nullable dtypes (Float64, Int64) hold pd.NA, which becomes NaN here.
    return np.asarray(series.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64)


def from_pandas(series: pandas.Series) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """(int64 UTC nanoseconds, float64 values) of a Series with a DatetimeIndex."""
    _checked_series(series)
    return to_nanoseconds(series.index), _float_values(series)


@dataclass(frozen=True)
class SeriesCompressed(Compressed):
    """What ``compress_pandas`` returns: a ``Compressed`` that also counts
    the points ``dropna=True`` left out (missing or non-finite values,
    missing times)."""

    dropped: int = 0


def _points_of(
    series: pandas.Series, dropna: bool
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], int]:
    """Times, values and the number of points dropped. Without ``dropna`` a
    point with a gap is refused, naming the Series and the position."""
    _checked_series(series)
    values = _float_values(series)
    missing_time = np.asarray(series.index.isna(), dtype=bool)
    unusable = missing_time | ~np.isfinite(values)
    if not unusable.any():
        return to_nanoseconds(series.index), values, 0
    if not dropna:
        i = int(np.argmax(unusable))
        where = "the series" if series.name is None else f"column {series.name!r}"
        if missing_time[i]:
            what = "missing time (NaT)"
        else:
            value = float(values[i])
            what = "missing value" if np.isnan(value) else f"non-finite value {value!r}"
            what += f" at {series.index[i]}"
        raise ValueError(f"quillmere: {where}: {what} (index {i}); give dropna=True to leave such points out")
    keep = ~unusable
    return to_nanoseconds(series.index[keep]), values[keep], int(unusable.sum())


def compress_pandas(
    series: pandas.Series,
    method: str | None = None,
    *,
    epsilon: float | None = None,
    n_out: int | None = None,
    max_error: float | None = None,
    max_bytes: int | None = None,
    dropna: bool = False,
) -> SeriesCompressed:
    """Compress a pandas Series indexed by time (a ``DatetimeIndex``, naive
    or timezone-aware; aware ones are stored as UTC). Settings as in
    ``quillmere.compress``.

    A missing or non-finite value, or a missing time, is refused with a
    ``ValueError`` naming the Series and the position, unless ``dropna`` is
    true: then those points are left out and ``result.dropped`` counts them.
    """
    ts, vs, dropped = _points_of(series, dropna)
    result = compress(ts, vs, method, epsilon=epsilon, n_out=n_out, max_error=max_error, max_bytes=max_bytes)
    return SeriesCompressed(**{f.name: getattr(result, f.name) for f in fields(result)}, dropped=dropped)


def decompress_datetime64(
    data: bytes,
) -> tuple[npt.NDArray[np.datetime64], npt.NDArray[np.float64]]:
    """Like ``decompress``, with the timestamps as ``datetime64[ns]``."""
    ts, vs = decode_checked(data)
    return ts.view("datetime64[ns]"), vs


def to_pandas(data: bytes, name: str | None = None, tz: str | None = None) -> pandas.Series:
    """Decompress into a pandas Series of float64 with a ``DatetimeIndex``
    named "time". With ``tz`` the index is read as UTC and shown in ``tz``."""
    pd = require("pandas", "pandas", "to_pandas")
    ts, vs = decode_checked(data)
    index = pd.DatetimeIndex(ts.view("datetime64[ns]"), name="time")
    if tz is not None:
        index = index.tz_localize("UTC").tz_convert(tz)
    return pd.Series(vs, index=index, name=name)
