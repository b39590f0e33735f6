"""Methods that promise a peer library's selection keep exactly its points.

lttb and m4 keep the indices of tsdownsample's LTTBDownsampler and
M4Downsampler (given int64 times) wherever no two candidates tie, plus the
two ends of the series, which a stream always holds. The kept indices are
read back from the stream itself."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import pytest

import quillmere
from quillmere.streams.methods import method_named

tsdownsample = pytest.importorskip("tsdownsample")


def _kept_indices(method: str, ts: np.ndarray, vs: np.ndarray, n_out: int) -> np.ndarray:
    data, stats = method_named(method).run(ts, vs, 0.0, n_out)
    kept_ts, _ = quillmere.decompress(data)
    assert stats["n_kept"] == kept_ts.size
    return np.searchsorted(ts, kept_ts)


def _with_ends(indices: np.ndarray, n: int) -> np.ndarray:
    return np.union1d(indices, [0, n - 1])


def _lttb(ts: np.ndarray, vs: np.ndarray, n_out: int) -> np.ndarray:
    return _with_ends(tsdownsample.LTTBDownsampler().downsample(ts, vs, n_out=n_out), ts.size)


def _m4(ts: np.ndarray, vs: np.ndarray, n_out: int) -> np.ndarray:
    # The peer takes multiples of four only, and keeps n_out // 4 buckets'
    # worth; it may name a point twice (an extreme at a bucket's edge).
    return _with_ends(tsdownsample.M4Downsampler().downsample(ts, vs, n_out=n_out - n_out % 4), ts.size)


# (method, the peer's selection, the smallest n_out the peer takes)
PEERS: list[tuple[str, Callable[[np.ndarray, np.ndarray, int], np.ndarray], int]] = [
    ("lttb", _lttb, 3),
    ("m4", _m4, 8),
]


def _tie_free(n: int, seed: int, start: int = 1_700_000_000_000_000_000) -> tuple[np.ndarray, np.ndarray]:
    """A random walk at irregular nanosecond times: no two values, and (on
    such values) no two triangles, are equal."""
    rng = np.random.default_rng(seed)
    ts = start + np.cumsum(rng.integers(1, 2_000_000, n))
    vs = np.cumsum(rng.normal(0.0, 1.0, n))
    assert np.unique(vs).size == n
    return ts.astype(np.int64), vs


@pytest.mark.parametrize(("method", "peer", "smallest"), PEERS, ids=[p[0] for p in PEERS])
@pytest.mark.parametrize(
    ("n", "n_outs"),
    [
        pytest.param(12, [3, 4, 8, 9, 10, 11], id="short"),
        # Buckets of fractional width, lengths not divisible by the count.
        pytest.param(1_001, [3, 5, 8, 13, 100, 333, 999, 1_000], id="odd_length"),
        # Long enough that the check builds block boxes, which m4 reads its
        # buckets' extremes from.
        pytest.param(100_003, [8, 12, 64, 1_000, 4_099, 50_000], id="long"),
    ],
)
@pytest.mark.parametrize("seed", [1, 2])
def test_keeps_the_peers_points_on_tie_free_series(method, peer, smallest, n, n_outs, seed):
    ts, vs = _tie_free(n, seed)
    for n_out in (n_out for n_out in n_outs if n_out >= smallest):
        np.testing.assert_array_equal(
            _kept_indices(method, ts, vs, n_out), peer(ts, vs, n_out), err_msg=f"n_out {n_out}"
        )


@pytest.mark.parametrize("method", [p[0] for p in PEERS])
@pytest.mark.parametrize(
    ("n_out", "kept"),
    [
        # As many as the points, or more: every point, as the peers keep.
        pytest.param(50, "all", id="n_out_n"),
        pytest.param(10**9, "all", id="n_out_above_n"),
        # Below what the peers accept (they refuse, or panic): the two ends.
        pytest.param(2, "ends", id="n_out_2"),
        pytest.param(0, "ends", id="n_out_0"),
    ],
)
def test_counts_the_peers_refuse_or_that_keep_everything(method, n_out, kept):
    ts, vs = _tie_free(50, 3)
    expected = np.arange(50) if kept == "all" else np.array([0, 49])
    np.testing.assert_array_equal(_kept_indices(method, ts, vs, n_out), expected)


def test_m4_with_a_rounded_last_bucket_still_keeps_the_last_point():
    # The limit of the last of two buckets rounds to 19 ns before the last
    # time: the peer leaves the last point out, the stream keeps it.
    t0, last = 135951006097486908, 135951006098006419
    ts = np.array([t0 + k * 50_000 for k in range(9)] + [last], dtype=np.int64)
    vs = np.array([0, 5, -1, 2, 3, 1, 4, 0, 2, 7], dtype=np.float64)
    peer = tsdownsample.M4Downsampler().downsample(ts, vs, n_out=8)
    assert 9 not in peer
    np.testing.assert_array_equal(_kept_indices("m4", ts, vs, 8), _with_ends(peer, 10))


@pytest.mark.parametrize(("method", "peer", "smallest"), PEERS, ids=[p[0] for p in PEERS])
def test_real_series_with_repeated_values_keep_the_earliest_of_equals(method, peer, smallest, ecg_series):
    # The ECG's values repeat often (a 0.005 mV grid), so extremes and areas
    # tie: both take the earliest candidate.
    ts, vs = ecg_series
    for n_out in (smallest, 400, 2_000):
        np.testing.assert_array_equal(
            _kept_indices(method, ts, vs, n_out), peer(ts, vs, n_out), err_msg=f"n_out {n_out}"
        )
