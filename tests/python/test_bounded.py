"""The bounded method: for every series and bound, every input value lies
within the bound of the decoded curve, or the call is refused with a message
that names the smallest bound a stream of that series can reach."""

import math
import re
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillmere
from property_support import (
    DBL_MAX,
    DENORM_MIN,
    PROFILE,
    ROOT,
    ecg_excerpt,
    range_overflows,
    series,
    timestamps,
)
from quillmere import _native
from quillmere.search import goals as _search

BOUNDED = 3
UNREACHABLE = re.compile(
    r"quillmere: bound (\S+) is finer than a stream can hold for this series "
    r"\(32-bit codes over its range\); the smallest reachable bound is (\S+)"
)

SHAPES = ("spikes", "steps", "constant_runs", "alternating", "ramp", "noise")


@st.composite
def shaped_series(draw, max_size=80):
    """Spikes, steps, constant runs, alternation, ramps and noise, at one
    magnitude from subnormal to near the largest double."""
    n = draw(st.integers(1, max_size))
    ts = draw(timestamps(n))
    shape = draw(st.sampled_from(SHAPES))
    scale = draw(st.sampled_from([DENORM_MIN, 1e-300, 1e-9, 1.0, 1e9, 1e300, DBL_MAX / 4]))
    offset = draw(st.sampled_from([0.0, 1.0, -1e6, 1e15]))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    i = np.arange(n)
    if shape == "spikes":
        base = np.zeros(n)
        base[rng.integers(0, n, size=max(1, n // 7))] = rng.choice([-1.0, 1.0], size=max(1, n // 7))
    elif shape == "steps":
        base = np.repeat(rng.integers(-5, 6, size=n // 5 + 1), 5)[:n].astype(float)
    elif shape == "constant_runs":
        base = np.cumsum(rng.random(n) < 0.1) * rng.choice([-1.0, 1.0])
    elif shape == "alternating":
        base = np.where(i % 2 == 0, 1.0, -1.0)
    elif shape == "ramp":
        base = np.where(i < n // 2, i, n - i).astype(float)
    else:
        base = rng.normal(size=n)
    with np.errstate(over="ignore"):
        vs = base * scale + offset
    vs = np.where(np.isfinite(vs), vs, 0.0)
    return ts, vs.tolist()


# Fractions of the value range, from far below what 32-bit codes reach to
# far above the range itself.
FRACTIONS = st.sampled_from([1e-15, 1e-10, 1e-6, 1e-3, 0.01, 0.05, 0.3, 1.0, 7.0])


def bound_for(values, fraction):
    rng = max(values) - min(values)
    bound = fraction * rng if rng > 0 else fraction
    if not math.isfinite(bound):
        return DBL_MAX
    return bound if bound > 0 else DENORM_MIN


@settings(PROFILE, max_examples=300)
@given(data=st.one_of(series(max_size=60), shaped_series()), fraction=FRACTIONS)
def test_every_value_stays_within_the_bound(data, fraction):
    ts = np.array(data[0], dtype=np.int64)
    vs = np.array(data[1], dtype=np.float64)
    if range_overflows(data[1]):
        with pytest.raises(ValueError, match="^quillmere: value range too wide"):
            _native.compress(ts, vs, BOUNDED, 1.0, 0)
        return
    bound = bound_for(data[1], fraction)
    try:
        stream, stats = _native.compress(ts, vs, BOUNDED, bound, 0)
    except ValueError as e:
        found = UNREACHABLE.fullmatch(str(e))
        assert found, str(e)
        reachable = float(found[2])
        assert reachable > bound
        # The bound the message names is one that holds.
        bound = reachable
        stream, stats = _native.compress(ts, vs, BOUNDED, bound, 0)
    measured = quillmere.measure_error(stream, ts, vs)
    assert measured <= bound
    assert measured == stats["max_error"]
    assert stream[5] == BOUNDED
    assert stats["n_kept"] <= len(ts)
    kept_ts, _ = quillmere.decompress(stream)
    assert kept_ts[0] == ts[0] and kept_ts[-1] == ts[-1]
    assert np.isin(kept_ts, ts).all()


def benchmarks_floor():
    """The size benchmark's floor on the points any polyline keeps within a
    bound (bench/fewest_kept.py)."""
    bench = str(ROOT / "bench")
    if bench not in sys.path:
        sys.path.insert(0, bench)
    from fewest_kept import fewest_possible_kept

    return fewest_possible_kept


@st.composite
def plain_series(draw):
    """Series as people record them, at ordinary magnitudes: readings to a
    tenth (collinear runs and repeats, where a fit has least room) or with
    noise, on a regular or an irregular clock."""
    n = draw(st.integers(2, 60))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if draw(st.booleans()):
        ts = np.arange(n, dtype=np.int64) * 86_400_000_000_000
    else:
        ts = np.cumsum(rng.integers(1, 10**6, n)).astype(np.int64)
    walk = np.cumsum(rng.normal(size=n)) * draw(st.sampled_from([0.3, 3.0]))
    vs = np.round(walk, 1) if draw(st.booleans()) else walk
    return ts, vs


@settings(PROFILE, max_examples=100)
@given(data=plain_series(), fraction=st.sampled_from([0.002, 0.01, 0.05, 0.3]))
def test_no_method_keeps_fewer_points_than_the_benchmarks_floor(data, fraction):
    # The size benchmark names this floor where another method keeps fewer
    # points than bounded, as the fewest any method could keep: a floor set
    # too high would excuse a fit that loses points.
    fewest_possible_kept = benchmarks_floor()
    ts, vs = data
    span = float(np.ptp(vs))
    if span == 0.0:
        return
    bound = fraction * span
    floor = fewest_possible_kept(ts, vs, bound)
    for method in ("bounded", "rdp", "vw", "rdpn"):
        assert floor <= quillmere.compress_to_error(ts, vs, bound, method=method).stats["n_kept"], method


def test_the_benchmarks_floor_on_hand_made_series():
    fewest_possible_kept = benchmarks_floor()
    ts = np.arange(7, dtype=np.int64)
    cases = [
        # A line needs its ends only; a zigzag wider than the band needs all.
        ([0, 1, 2, 3, 4, 5, 6], 0.01, 2),
        ([0, 1, 0, 1, 0, 1, 0], 0.4, 7),
        # Within a band of 0.5 the zigzag is one flat line.
        ([0, 1, 0, 1, 0, 1, 0], 0.5, 2),
        # A corner: up then down, each a line.
        ([0, 1, 2, 3, 2, 1, 0], 0.1, 3),
        # A step: no line within 0.2 holds three points across it, so the
        # pieces are 0-1, 1-2 and 2-6.
        ([0, 0, 1, 1, 1, 1, 1], 0.2, 4),
    ]
    for values, bound, expected in cases:
        assert fewest_possible_kept(ts, np.array(values, dtype=np.float64), bound) == expected, values
        # Three centuries apart (past 2^63 ns), as yearly series since 1700
        # are: the same shape, the same floor, and no endless loop.
        centuries = ts * 50 * 365 * 86_400_000_000_000 - 2**62
        assert fewest_possible_kept(centuries, np.array(values, dtype=np.float64), bound) == expected, values


# ------------------------------------------------------------ the package


@pytest.fixture(scope="module")
def ecg():
    return ecg_excerpt()


@pytest.mark.parametrize("bound", [0.01, 0.05, 0.2])
def test_compress_to_error_needs_one_compression_and_keeps_fewer_points(ecg, bound):
    ts, vs = ecg
    result = quillmere.compress_to_error(ts, vs, bound)
    assert result.method == "bounded" and result.evaluations == 1
    assert result.stats["max_error"] <= bound
    assert quillmere.read_header(result.data).method == "bounded"
    for method in ("rdp", "vw", "rdpn"):
        other = quillmere.compress_to_error(ts, vs, bound, method)
        assert result.stats["n_kept"] < other.stats["n_kept"], method
        assert result.stats["bytes_compressed"] < other.stats["bytes_compressed"], method


def test_compress_to_error_names_the_smallest_reachable_bound(ecg):
    ts, vs = ecg
    reachable = _native.smallest_reachable_bound(vs)
    with pytest.raises(ValueError, match=r"the smallest reachable bound is ") as refused:
        quillmere.compress_to_error(ts, vs, reachable / 2)
    assert UNREACHABLE.fullmatch(str(refused.value))[2] == repr(reachable)
    assert quillmere.compress_to_error(ts, vs, reachable).stats["max_error"] <= reachable


def check_budget_result(result, ts, vs, budget, rtol):
    """What a bounded search for a byte budget promises, with neighbouring
    bounds a relative ``rtol`` apart. The stream is the one its bound
    gives, though the search held it from a trial rather than compressing
    it again."""
    assert result.stats["bytes_compressed"] <= budget
    assert result.stats["max_error"] <= result.epsilon
    assert result.data == quillmere.compress_to_error(ts, vs, result.epsilon, "bounded").data
    if result.rejected is None:
        # Only the richest stream, at the smallest reachable bound, fits
        # every budget it is under.
        assert result.epsilon == _native.smallest_reachable_bound(vs)
    else:
        # The richer bound tried nearest the result did not fit, and the
        # bounds tried within the search's relative step above it did: the
        # result is one of them, or, since the error does not fall with the
        # bound everywhere, a still more faithful stream further up.
        rejected = result.rejected
        assert rejected.bytes_compressed > budget
        assert rejected.epsilon < result.epsilon
        step = rejected.epsilon * (1 + rtol) * (1 + 1e-12)
        neighbours = [t for t in result.trials if rejected.epsilon < t.epsilon <= step]
        assert neighbours
        assert all(t.bytes_compressed <= budget for t in neighbours)
        assert all(t.max_error >= result.stats["max_error"] for t in neighbours)


@pytest.mark.parametrize("budget", [1_000, 4_000, 12_000, 200_000])
def test_compress_to_size_searches_the_bound(ecg, budget):
    ts, vs = ecg
    result = quillmere.compress_to_size(ts, vs, budget, "bounded")
    check_budget_result(result, ts, vs, budget, quillmere.EPSILON_RTOL)


@pytest.fixture(scope="module")
def long_walks():
    """Random walks just long enough for a budget search to start on a
    sample: one even throughout, and one with a stretch of spikes that the
    sample's stretches miss, so that the sample's bound is far off."""
    n = _search._SAMPLED_BUDGET_FROM + 12_345
    rng = np.random.default_rng(21)
    even = np.cumsum(rng.standard_normal(n))
    spiky = even.copy()
    spiky[n // 3 + 20_000 : n // 3 + 60_000 : 7] += 40.0
    ts = 1_700_000_000_000_000_000 + np.arange(n, dtype=np.int64) * 1_000_000
    return {"even": (ts, even), "spiky": (ts, spiky)}


@pytest.mark.parametrize("shape", ["even", "spiky"])
@pytest.mark.parametrize("share", [0.002, 0.02, 0.3, 3.0])
def test_compress_to_size_on_a_long_series_starts_from_a_sample(long_walks, shape, share):
    """Past the sampling threshold the search brackets the sample's bound,
    and its promises hold at the coarser step, whether the sample's bound
    was close or far off."""
    ts, vs = long_walks[shape]
    budget = int(share * ts.size)
    result = quillmere.compress_to_size(ts, vs, budget, "bounded")
    check_budget_result(result, ts, vs, budget, _search._SAMPLED_RTOL)
    if shape == "even" and share >= 0.3:
        # A representative sample's bound is within the step: two trials
        # on the whole series settle it.
        assert result.evaluations == 2


def test_compress_to_size_on_a_long_series_refuses_a_budget_below_two_points(long_walks):
    ts, vs = long_walks["spiky"]
    with pytest.raises(ValueError, match=r"max_bytes 40 is too small: the smallest bounded stream"):
        quillmere.compress_to_size(ts, vs, 40, "bounded")


def test_compress_to_size_on_a_long_series_names_a_fault_by_its_place_in_the_series(long_walks):
    """The series is checked whole before any sample of it is searched, so
    a fault inside a sampled stretch is named at its own index."""
    ts, vs = long_walks["even"]
    bad = vs.copy()
    bad[_search._SAMPLE_STRETCH // 2] = np.nan
    with pytest.raises(ValueError, match=rf"non-finite value at index {_search._SAMPLE_STRETCH // 2}$"):
        quillmere.compress_to_size(ts, bad, ts.size, "bounded")


def test_compress_to_size_on_equal_values_is_one_setting():
    result = quillmere.compress_to_size(np.arange(10), np.full(10, 2.5), 100, "bounded")
    assert result.stats["max_error"] == 0.0 and result.stats["n_kept"] == 2


@pytest.mark.parametrize(
    ("method", "settings", "expected"),
    [
        pytest.param(None, {"max_error": 0.1}, "bounded", id="bound_without_method"),
        pytest.param("vw", {"max_error": 0.1}, "vw", id="bound_with_method"),
        pytest.param(None, {"n_out": 50}, "vw", id="count_without_method"),
        pytest.param(None, {"max_bytes": 5_000}, "vw", id="budget_without_method"),
        pytest.param("bounded", {"epsilon": 0.1}, "bounded", id="bound_as_setting"),
    ],
)
def test_the_method_when_none_is_named(ecg, method, settings, expected):
    ts, vs = ecg
    result = quillmere.compress(ts, vs, method, **settings)
    assert result.method == expected
    assert quillmere.read_header(result.data).method == expected


def test_the_command_line_uses_bounded_for_a_bound(tmp_path, ecg):
    ts, vs = ecg
    source = tmp_path / "ecg.npy"
    table = np.zeros(ts.size, dtype=[("time_ns", "<i8"), ("mv", "<f8")])
    table["time_ns"], table["mv"] = ts, vs
    np.save(source, table)
    for extra, method in (([], "bounded"), (["--max-error", "0.05"], "bounded"), (["--method", "vw"], "vw")):
        out = tmp_path / f"{method}{len(extra)}.qlmr"
        subprocess.run(
            [sys.executable, "-m", "quillmere", "compress", str(source), "-o", str(out), *extra],
            check=True,
            capture_output=True,
        )
        assert quillmere.read_header(out.read_bytes()).method == method
        bound = 0.05 if extra else 0.01 * float(np.ptp(vs))
        assert quillmere.measure_error(out.read_bytes(), ts, vs) <= bound
