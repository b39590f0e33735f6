"""compress_rdp on a real periodic series long enough that the extension
skips blocks of points in its search, against RDP written out plainly.

A year of hourly temperatures tiled end to end has the same peaks in every
copy, so long chords have their farthest points next to their ends and
distances that nearly tie across copies: where a search that prunes by
geometry could pick a different point than the computed distances do.
"""

import gzip
from functools import cache
from pathlib import Path

import numpy as np
import pytest

import _quillmere as q

ROOT = Path(__file__).resolve().parents[2]
STEP_NS = 1_000_000_000
EPOCH_NS = 1_704_067_200_000_000_000


@cache
def temperatures():
    with gzip.open(ROOT / "data" / "seattle_temps_2010_hourly.csv.gz", "rt") as f:
        rows = np.loadtxt(f, delimiter=",", skiprows=1)
    return rows[:, 1].copy()


def tiled_temperatures(n):
    year = temperatures()
    values = np.tile(year, -(-n // year.size))[:n].copy()
    timestamps = EPOCH_NS + np.arange(n, dtype=np.int64) * STEP_NS
    return timestamps, values


def plain_rdp(timestamps, values, epsilon):
    """Kept indices, one segment at a time, each step an IEEE operation on
    whole arrays in the extension's order (NumPy never fuses them)."""
    n = timestamps.size
    value_scale = max(1.0, float(values.max() - values.min()))
    as_double = timestamps.astype(np.float64)
    extent = as_double[-1] - as_double[0]
    t = (as_double - as_double[0]) * (value_scale / extent)
    v = values
    keep = np.zeros(n, dtype=bool)
    keep[[0, n - 1]] = True
    stack = [(0, n - 1)]
    while stack:
        a, b = stack.pop()
        if b <= a + 1:
            continue
        dt = t[b] - t[a]
        dv = v[b] - v[a]
        length_squared = dv * dv + dt * dt
        ti, vi = t[a + 1 : b], v[a + 1 : b]
        et, ev = ti - t[a], vi - v[a]
        assert length_squared != 0.0  # distinct times throughout
        s = (ev * dv + et * dt) / length_squared
        c = np.where(s > 1.0, 1.0, np.where(s < 0.0, 0.0, s))
        rv = vi - (c * dv + v[a])
        rt = ti - (c * dt + t[a])
        distance = np.sqrt(rv * rv + rt * rt)
        at = int(np.argmax(distance))  # first of the greatest
        if distance[at] > epsilon:
            at += a + 1
            keep[at] = True
            stack.append((a, at))
            stack.append((at, b))
    return np.flatnonzero(keep)


@pytest.mark.parametrize("epsilon", [0.0, 1e-5, 0.05, 0.5, 3.0])
def test_rdp_keeps_what_plain_rdp_keeps_on_tiled_temperatures(epsilon):
    # Two and a half years: long segments cross many 64-point blocks and
    # several copies of the year.
    timestamps, values = tiled_temperatures(22_000)
    kept_ts, _ = q.decompress(q.compress_rdp(timestamps, values, epsilon))
    np.testing.assert_array_equal(kept_ts, timestamps[plain_rdp(timestamps, values, epsilon)])
