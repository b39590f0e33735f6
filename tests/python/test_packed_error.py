"""The smallest packed stream within a bound: bounded's knots, or every
sample on a grid of twice the bound where that packs smaller. Either way
the stream stays within the bound and unpacks to exactly the plain stream
that goes with it."""

import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillmere
from property_support import PROFILE
from quillmere.search.packed_error import compress_to_packed_error, every_sample_stream
from quillmere.streams.packed import pack_smallest

HOUR = 3_600_000_000_000


def hourly_readings(n=2000, seed=1):
    """Temperatures read to whole degrees every hour: a daily cycle with
    noise, so that knots sit on most samples while the readings repeat."""
    rng = np.random.default_rng(seed)
    hours = np.arange(n)
    vs = np.round(55 + 8 * np.sin(2 * np.pi * hours / 24) + rng.normal(0, 1.5, n))
    return hours.astype(np.int64) * HOUR, vs


def smooth_sine(n=2000):
    hours = np.arange(n)
    return hours.astype(np.int64) * HOUR, np.sin(hours / 200.0)


def decoded_error(stream, ts, vs):
    """The largest error at the samples, from the decoded points alone."""
    kept_ts, kept_vs = quillmere.decompress(stream)
    return float(np.max(np.abs(np.interp(ts.astype(np.float64), kept_ts.astype(np.float64), kept_vs) - vs)))


@pytest.mark.parametrize(
    ("make", "fraction", "every_sample"),
    [
        (hourly_readings, 0.01, True),
        (hourly_readings, 0.05, True),
        (smooth_sine, 0.01, False),
    ],
)
def test_the_smaller_packed_form_is_kept_and_stays_within_the_bound(make, fraction, every_sample):
    ts, vs = make()
    bound = fraction * float(np.ptp(vs))
    knots = quillmere.compress_to_error(ts, vs, bound)
    result, packed = compress_to_packed_error(ts, vs, bound)
    assert quillmere.unpack(packed) == result.data
    assert decoded_error(result.data, ts, vs) <= bound
    assert result.stats["max_error"] == quillmere.measure_error(result.data, ts, vs) <= bound
    assert result.stats["n_kept"] == quillmere.read_header(result.data).n_kept
    assert result.stats["bytes_compressed"] == len(result.data)
    knots_packed = quillmere.pack(knots.data)
    if every_sample:
        assert result.stats["n_kept"] == ts.size and len(packed) < len(knots_packed)
        assert np.array_equal(quillmere.decompress(result.data)[0], ts)
        assert quillmere.read_header(result.data).method == "bounded"
        assert packed == pack_smallest(result.data)
    else:
        assert (result.data, packed) == (knots.data, knots_packed)


def test_other_methods_keep_their_own_stream():
    ts, vs = hourly_readings()
    bound = 0.01 * float(np.ptp(vs))
    result, packed = compress_to_packed_error(ts, vs, bound, method="rdp")
    assert result.data == quillmere.compress_to_error(ts, vs, bound, method="rdp").data
    assert packed == quillmere.pack(result.data)


@pytest.mark.parametrize(
    ("ts", "vs", "bound"),
    [
        # All equal: two knots hold them, nothing to gain.
        ([0, 1, 2], [5.0, 5.0, 5.0], 0.1),
        # One point.
        ([0], [1.0], 0.1),
        # A range that 32-bit codes cannot cover at this bound.
        ([0, 1], [0.0, 1e12], 1e-3),
    ],
)
def test_no_every_sample_stream_where_none_is_possible(ts, vs, bound):
    assert every_sample_stream(np.array(ts, dtype=np.int64), np.array(vs), bound) is None


@pytest.mark.parametrize(
    "ts",
    [
        # Times before 1970 and deltas past 2^63 ns (three centuries apart).
        [-(2**62), 0, 2**62, 2**63 - 1],
        [-5, -4, -3, -2],
    ],
)
def test_every_sample_stream_keeps_every_timestamp_exactly(ts):
    ts = np.array(ts, dtype=np.int64)
    vs = np.array([0.0, 1.0, 0.25, 3.0])
    stream = every_sample_stream(ts, vs, 0.01)
    kept_ts, kept_vs = quillmere.decompress(stream)
    assert np.array_equal(kept_ts, ts)
    assert float(np.max(np.abs(kept_vs - vs))) <= 0.01
    assert quillmere.unpack(quillmere.pack(stream)) == stream


@settings(PROFILE, max_examples=200)
@given(
    seed=st.integers(0, 2**32 - 1),
    n=st.integers(2, 200),
    scale=st.sampled_from([1e-6, 1.0, 1e6]),
    fraction=st.sampled_from([1e-6, 0.002, 0.05, 0.4]),
    shift=st.sampled_from([0.0, 0.125, 0.5]),
)
def test_every_sample_stream_is_within_the_bound(seed, n, scale, fraction, shift):
    # Offsets far from the range's size, and bounds at the edge of what a
    # grid of twice the bound reaches in binary64.
    rng = np.random.default_rng(seed)
    vs = 1e3 * scale + np.cumsum(rng.normal(size=n)) * scale
    ts = np.cumsum(rng.integers(1, 10**9, n)).astype(np.int64)
    bound = fraction * float(np.ptp(vs)) or scale
    stream = every_sample_stream(ts, vs, bound, shift)
    if stream is None:
        return
    assert decoded_error(stream, ts, vs) <= bound
    assert quillmere.measure_error(stream, ts, vs) <= bound


def test_compress_pack_writes_the_smaller_stream(tmp_path):
    ts, vs = hourly_readings()
    path = tmp_path / "temps.csv"
    path.write_text("time_ns,f\n" + "".join(f"{t},{v!r}\n" for t, v in zip(ts.tolist(), vs.tolist())))
    bound = 0.01 * float(np.ptp(vs))
    done = subprocess.run(
        [sys.executable, "-m", "quillmere", "compress", path, "--max-error", repr(bound), "--pack"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    written = (tmp_path / "temps.qlmz").read_bytes()
    assert written == compress_to_packed_error(ts, vs, bound)[1]
    assert quillmere.measure_error(written, ts, vs) <= bound
    assert len(written) < len(quillmere.pack(quillmere.compress_to_error(ts, vs, bound).data))
