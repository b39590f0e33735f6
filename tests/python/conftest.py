"""Shared series for the Python tests of the _quillmere module."""

from pathlib import Path

import numpy as np
import pytest

ECG_PATH = Path(__file__).resolve().parents[2] / "data" / "ecg_mitdb208_excerpt.csv.gz"

# Ten thousand samples (about 28 s at 360 Hz) hold normal beats as well as
# artefacts, which is enough to exercise every simplifier while keeping the
# RDP-N bisection quick.
ECG_SLICE = slice(20_000, 30_000)


@pytest.fixture(scope="session")
def ecg_series():
    """A slice of the real ECG excerpt: int64 nanoseconds, float64 millivolts."""
    ts = np.loadtxt(ECG_PATH, delimiter=",", skiprows=1, usecols=0, dtype=np.int64)
    vs = np.loadtxt(ECG_PATH, delimiter=",", skiprows=1, usecols=1, dtype=np.float64)
    ts, vs = ts[ECG_SLICE].copy(), vs[ECG_SLICE].copy()
    ts.flags.writeable = False
    vs.flags.writeable = False
    return ts, vs


@pytest.fixture(scope="session")
def random_walk():
    """Irregularly sampled random walk with present-day nanosecond timestamps."""
    rng = np.random.default_rng(20240611)
    n = 3000
    gaps = rng.integers(1, 5_000_000, size=n)
    ts = 1_700_000_000_000_000_000 + np.cumsum(gaps)
    vs = np.cumsum(rng.normal(0.0, 1.0, size=n))
    ts.flags.writeable = False
    vs.flags.writeable = False
    return ts, vs
