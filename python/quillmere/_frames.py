"""pandas and datetime64 in, pandas and datetime64 out.

pandas is optional: it is imported only when one of its helpers is called,
and a missing pandas is reported with the install command instead of a bare
ImportError.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from ._errors import require
from ._search import Compressed, compress
from ._stream import decompress
from ._time import to_nanoseconds

if TYPE_CHECKING:
    import pandas

__all__ = ["compress_pandas", "decompress_datetime64", "from_pandas", "to_pandas"]


def from_pandas(series: pandas.Series) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """(int64 UTC nanoseconds, float64 values) of a Series with a DatetimeIndex."""
    pd = require("pandas", "pandas", "from_pandas")
    if not isinstance(series, pd.Series):
        raise TypeError(f"quillmere: expected a pandas Series, got {type(series).__name__}")
    if not isinstance(series.index, pd.DatetimeIndex):
        raise TypeError(
            "quillmere: the Series needs a DatetimeIndex "
            f"(it has a {type(series.index).__name__}); set one with series.set_axis(...)"
        )
    values = np.asarray(series.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64)
    return to_nanoseconds(series.index), values


def compress_pandas(
    series: pandas.Series,
    method: str = "vw",
    *,
    epsilon: float | None = None,
    n_out: int | None = None,
    max_error: float | None = None,
    max_bytes: int | None = None,
) -> Compressed:
    """Compress a pandas Series indexed by time (a ``DatetimeIndex``, naive
    or timezone-aware; aware ones are stored as UTC). Settings as in
    ``quillmere.compress``."""
    ts, vs = from_pandas(series)
    return compress(ts, vs, method, epsilon=epsilon, n_out=n_out, max_error=max_error, max_bytes=max_bytes)


def decompress_datetime64(
    data: bytes,
) -> tuple[npt.NDArray[np.datetime64], npt.NDArray[np.float64]]:
    """Like ``decompress``, with the timestamps as ``datetime64[ns]``."""
    ts, vs = decompress(data)
    return ts.view("datetime64[ns]"), vs


def to_pandas(data: bytes, name: str | None = None, tz: str | None = None) -> pandas.Series:
    """Decompress into a pandas Series of float64 with a ``DatetimeIndex``
    named "time". With ``tz`` the index is read as UTC and shown in ``tz``."""
    pd = require("pandas", "pandas", "to_pandas")
    ts, vs = decompress(data)
    index = pd.DatetimeIndex(ts.view("datetime64[ns]"), name="time")
    if tz is not None:
        index = index.tz_localize("UTC").tz_convert(tz)
    return pd.Series(vs, index=index, name=name)
