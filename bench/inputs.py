"""The four input series of the benchmark, built deterministically for any n.

Every series has int64 nanosecond timestamps and float64 values. The three
synthetic ones are generated from a seed fixed per series and size, so a
rerun measures exactly the same points; the ECG is the real recording the
demo uses, tiled end to end with increasing timestamps to reach large n.
"""

from __future__ import annotations

import gzip
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
ECG_PATH = REPO / "data" / "ecg_mitdb208_excerpt.csv.gz"

# 2024-01-01T00:00:00Z in ns: present-day epoch magnitudes, so the benchmark
# sees the same double rounding of timestamps that real data brings.
EPOCH_NS = 1_704_067_200_000_000_000

SERIES = ("random_walk", "noisy_sine", "sensor_steps", "ecg")

DESCRIPTIONS = {
    "random_walk": "Gaussian random walk, unit steps, one point per ms",
    "noisy_sine": "sine of amplitude 1 and period 5,000 points plus N(0, 0.05) noise, one point per ms",
    "sensor_steps": "piecewise-constant levels (a jump every ~500 points) plus N(0, 0.02) noise rounded "
    "to 0.01, irregular timestamps 100 ms +/- 5 ms apart",
    "ecg": "MIT-BIH record 208 excerpt (108,000 points, 360 Hz), tiled with increasing timestamps",
}

_ecg_cache: tuple[np.ndarray, np.ndarray] | None = None


def _rng(name: str, n: int) -> np.random.Generator:
    return np.random.default_rng(np.random.SeedSequence([SERIES.index(name), n, 20240101]))


def _load_ecg() -> tuple[np.ndarray, np.ndarray]:
    global _ecg_cache
    if _ecg_cache is None:
        with gzip.open(ECG_PATH, "rt") as f:
            table = np.loadtxt(f, delimiter=",", skiprows=1, dtype=np.float64)
        ts = np.rint(table[:, 0]).astype(np.int64)
        _ecg_cache = (ts, np.ascontiguousarray(table[:, 1]))
    return _ecg_cache


def _ecg(n: int) -> tuple[np.ndarray, np.ndarray]:
    ts0, v0 = _load_ecg()
    m = len(ts0)
    # Each copy starts one sampling period after the previous one ends.
    period = int(round((ts0[-1] - ts0[0]) / (m - 1)))
    copy_span = int(ts0[-1] - ts0[0]) + period
    copies = -(-n // m)
    ts = (ts0[None, :] + (np.arange(copies, dtype=np.int64) * copy_span)[:, None]).ravel()[:n]
    v = np.tile(v0, copies)[:n]
    return np.ascontiguousarray(ts), np.ascontiguousarray(v)


def make_series(name: str, n: int) -> tuple[np.ndarray, np.ndarray]:
    """(timestamps int64 ns, values float64) of series `name` with n points."""
    if name == "ecg":
        return _ecg(n)
    rng = _rng(name, n)
    i = np.arange(n, dtype=np.int64)
    if name == "random_walk":
        ts = EPOCH_NS + i * 1_000_000
        v = np.cumsum(rng.standard_normal(n))
    elif name == "noisy_sine":
        ts = EPOCH_NS + i * 1_000_000
        v = np.sin(i * (2.0 * np.pi / 5000.0)) + rng.normal(0.0, 0.05, n)
    elif name == "sensor_steps":
        gaps = 100_000_000 + rng.integers(-5_000_000, 5_000_001, n)
        gaps[0] = 0
        ts = EPOCH_NS + np.cumsum(gaps)
        jumps = np.where(rng.random(n) < 1.0 / 500.0, rng.normal(0.0, 2.0, n), 0.0)
        jumps[0] = 20.0
        v = np.round(np.cumsum(jumps) + rng.normal(0.0, 0.02, n), 2)
    else:
        raise ValueError(f"unknown series {name!r}")
    return np.ascontiguousarray(ts, dtype=np.int64), np.ascontiguousarray(v, dtype=np.float64)


def value_scale(values: np.ndarray) -> float:
    """max(1, largest - smallest value): the extent quillmere gives the time axis."""
    return max(1.0, float(values.max()) - float(values.min()))


def normalised_plane(ts: np.ndarray, values: np.ndarray) -> np.ndarray:
    """(n, 2) float64 array of the plane quillmere measures in.

    x = (double(t) - double(t0)) * (value_scale / (double(t_last) - double(t0))),
    y = the raw values. The factor is formed once and each difference is taken
    after converting the timestamps, exactly as the compressor does, so a peer
    measuring Euclidean distances in (x, y) does the same work.
    """
    scale = value_scale(values)
    tf = ts.astype(np.float64)
    x = tf - tf[0]
    span = float(tf[-1]) - float(tf[0])
    if span > 0.0:
        x *= scale / span
    else:
        x[:] = 0.0
    out = np.empty((len(ts), 2), dtype=np.float64)
    out[:, 0] = x
    out[:, 1] = values
    return out
