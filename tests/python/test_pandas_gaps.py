"""Series with gaps, as real tables have them: refused by name and position,
or left out with dropna=True and counted."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest

import _quillmere
from quillmere import Compressed, SeriesCompressed, compress_pandas

INDEX = pd.date_range("2024-01-01", periods=6, freq="min")

GAPS = [
    (
        "NaN",
        pd.Series([1.0, 2.0, np.nan, 4.0, 5.0, 6.0], index=INDEX, name="co2"),
        "column 'co2': missing value at 2024-01-01 00:02:00 (index 2)",
        [2],
    ),
    (
        "nullable NA",
        pd.Series([1.0, None, 3.0, None, 5.0, 6.0], index=INDEX, name="close", dtype="Float64"),
        "column 'close': missing value at 2024-01-01 00:01:00 (index 1)",
        [1, 3],
    ),
    (
        "infinity",
        pd.Series([1.0, 2.0, 3.0, 4.0, -np.inf, 6.0], index=INDEX),
        "the series: non-finite value -inf at 2024-01-01 00:04:00 (index 4)",
        [4],
    ),
    (
        "missing time",
        pd.Series(
            [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], index=pd.DatetimeIndex([*INDEX[:3], pd.NaT, *INDEX[4:]]), name=7
        ),
        "column 7: missing time (NaT) (index 3)",
        [3],
    ),
    (
        "gaps at both ends",
        pd.Series([np.nan, 2.0, 3.0, 4.0, 5.0, np.nan], index=INDEX, name="x"),
        "column 'x': missing value at 2024-01-01 00:00:00 (index 0)",
        [0, 5],
    ),
]


@pytest.mark.parametrize("series, message, gaps", [g[1:] for g in GAPS], ids=[g[0] for g in GAPS])
def test_a_gap_is_refused_by_name_and_position_or_dropped_and_counted(series, message, gaps):
    with pytest.raises(ValueError, match=f"^{re.escape(f'quillmere: {message}; give dropna=True')}"):
        compress_pandas(series, "vw", n_out=3)
    result = compress_pandas(series, "vw", n_out=3, dropna=True)
    assert isinstance(result, SeriesCompressed) and isinstance(result, Compressed)
    assert result.dropped == len(gaps)
    keep = np.ones(len(series), dtype=bool)
    keep[gaps] = False
    ts = INDEX.as_unit("ns").asi8[keep]
    vs = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])[keep]
    assert result.data == _quillmere.compress_vw(ts, vs, 3)
    assert result.stats["n_input"] == keep.sum()


def test_a_series_without_gaps_drops_nothing_and_searches_as_before():
    series = pd.Series(np.sin(np.arange(200) / 7.0), index=pd.date_range("2024", periods=200, freq="s"))
    plain = compress_pandas(series, "rdp", max_error=0.05)
    dropping = compress_pandas(series, "rdp", max_error=0.05, dropna=True)
    assert plain.dropped == dropping.dropped == 0
    assert plain.data == dropping.data and plain.trials == dropping.trials


def test_a_series_of_nothing_but_gaps_reaches_the_compressors_message():
    series = pd.Series([np.nan, np.nan], index=INDEX[:2], name="empty")
    with pytest.raises(ValueError, match="^quillmere: empty input$"):
        compress_pandas(series, "vw", n_out=2, dropna=True)
