"""compress_to_error and compress_to_size: the goal holds on the measured
statistics, and the stream is not larger (or poorer) than it needs to be."""

from __future__ import annotations

import gzip
from pathlib import Path

import numpy as np
import pytest

import quillmere
from conftest import method_rows
from quillmere import EPSILON_RTOL, compress, compress_to_error, compress_to_size, measure_error
from quillmere.streams.methods import Drive, MethodSpec

ECG = Path(__file__).resolve().parents[2] / "data" / "ecg_mitdb208_excerpt.csv.gz"


def _ecg_excerpt(n: int = 3000) -> tuple[np.ndarray, np.ndarray]:
    with gzip.open(ECG, "rt") as handle:
        table = np.loadtxt(handle, delimiter=",", skiprows=1, max_rows=n)
    return table[:, 0].astype(np.int64), table[:, 1]


def _noisy_sine(n: int = 2000) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(7)
    ts = np.arange(n, dtype=np.int64) * 1_000_000 + 1_700_000_000_000_000_000
    vs = 10.0 * np.sin(np.arange(n) / 50.0) + rng.normal(0.0, 0.3, n)
    return ts, vs


def _steps(n: int = 1500) -> tuple[np.ndarray, np.ndarray]:
    ts = np.cumsum(np.random.default_rng(3).integers(1, 5000, n)).astype(np.int64)
    vs = np.floor(np.arange(n) / 97.0) % 5 * 2.5
    return ts, vs


SERIES = {"ecg": _ecg_excerpt, "noisy_sine": _noisy_sine, "steps": _steps}
# Bounds as fractions of each series' value range: tight, moderate, loose.
FRACTIONS = [0.002, 0.02, 0.2]


def _recompress(spec: MethodSpec, ts: np.ndarray, vs: np.ndarray, epsilon: float, n_out: int) -> dict:
    """The statistics of one plain compression at a setting."""
    return spec.run(ts, vs, epsilon, n_out)[1]


# The methods a goal is searched for; bounded's own tests are in test_bounded.py.
SEARCHED = method_rows(Drive.TOLERANCE, Drive.COUNT)


@pytest.mark.parametrize("spec", SEARCHED)
@pytest.mark.parametrize("fraction", FRACTIONS)
@pytest.mark.parametrize("name", SERIES)
def test_error_bound_holds_and_the_next_cheaper_setting_breaks_it(name, fraction, spec):
    ts, vs = SERIES[name]()
    bound = fraction * float(np.ptp(vs))
    result = compress_to_error(ts, vs, bound, spec.name)

    # The bound holds on the statistics and on an independent measurement of
    # the stream itself.
    assert result.stats["max_error"] <= bound
    assert measure_error(result.data, ts, vs) <= bound
    # The recorded setting reproduces the stream.
    again = _recompress(spec, ts, vs, result.epsilon, result.n_out)
    assert again["bytes_compressed"] == len(result.data)

    # Not needlessly large: unless no cheaper stream exists, the neighbouring
    # cheaper setting was tried and broke the bound.
    rejected = result.rejected
    if rejected is None:
        assert result.stats["n_kept"] <= 2 and result.stats["quant_bits"] == 1
        return
    assert rejected.max_error > bound
    assert _recompress(spec, ts, vs, rejected.epsilon, rejected.n_out)["max_error"] > bound
    if spec.drive is Drive.TOLERANCE:
        assert result.epsilon < rejected.epsilon <= result.epsilon * (1 + EPSILON_RTOL) * (1 + 1e-12)
    else:
        assert rejected.n_out == result.n_out - 1
    # And it is the smallest of the accepted trials.
    assert all(t.bytes_compressed >= len(result.data) for t in result.trials if t.max_error <= bound)


@pytest.mark.parametrize("spec", SEARCHED)
def test_a_straight_line_gives_the_cheapest_stream_at_once(spec):
    ts = np.arange(1000, dtype=np.int64) * 10
    vs = 0.5 * np.arange(1000.0)
    result = compress_to_error(ts, vs, 1.0, spec.name)
    assert result.stats["n_kept"] == 2
    assert result.rejected is None
    assert result.evaluations == 1


@pytest.mark.parametrize("spec", SEARCHED)
def test_a_zero_bound_falls_back_to_the_lossless_most_setting(spec):
    # A zigzag between two levels: every point is a corner, and the two levels
    # are quantised exactly, so only keeping every point meets a bound of 0.
    n = 200
    ts = np.arange(n, dtype=np.int64) * 1000
    vs = (np.arange(n) % 2).astype(np.float64)
    result = compress_to_error(ts, vs, 0.0, spec.name)
    assert result.stats["max_error"] == 0.0
    assert result.stats["n_kept"] == n
    if spec.drive is Drive.COUNT:
        assert result.n_out == n
        assert result.rejected is not None and result.rejected.n_out == n - 1


@pytest.mark.parametrize("spec", SEARCHED)
def test_an_unreachable_bound_raises_naming_the_best_error(spec):
    ts, vs = _noisy_sine(300)
    with pytest.raises(
        ValueError,
        match=f"^quillmere: no {spec.name} setting meets max_error 1e-15; the lossless-most one .* reaches ",
    ):
        compress_to_error(ts, vs, 1e-15, spec.name)


@pytest.mark.parametrize("search", [compress_to_error, compress_to_size])
def test_searches_refuse_an_unknown_method_and_pass_series_faults_through(search):
    ts, vs = _noisy_sine(50)
    with pytest.raises(ValueError, match="unknown method 'dp'"):
        search(ts, vs, 100, "dp")
    with pytest.raises(ValueError, match="^quillmere: timestamps not strictly increasing at index 3$"):
        search([0, 1, 2, 2, 4], [0.0, 1.0, 0.0, 1.0, 0.0], 100, "vw")


@pytest.mark.parametrize("n", [1, 2])
@pytest.mark.parametrize("spec", SEARCHED)
def test_one_and_two_point_series_are_searched_without_fuss(n, spec):
    ts = np.arange(n, dtype=np.int64)
    vs = np.array([3.0, 5.0][:n])
    result = compress_to_error(ts, vs, 0.5, spec.name)
    assert result.stats["n_kept"] == n and result.stats["max_error"] <= 0.5
    sized = compress_to_size(ts, vs, 1000, spec.name)
    assert sized.stats["n_kept"] == n


@pytest.mark.parametrize("spec", SEARCHED)
@pytest.mark.parametrize("name", SERIES)
def test_size_budget_holds_and_the_next_richer_setting_breaks_it(name, spec):
    ts, vs = SERIES[name]()
    lossless = len(compress_to_size(ts, vs, 10**9, spec.name).data)
    budget = lossless // 5
    result = compress_to_size(ts, vs, budget, spec.name)
    assert len(result.data) == result.stats["bytes_compressed"] <= budget
    rejected = result.rejected
    assert rejected is not None and rejected.bytes_compressed > budget
    if spec.drive is Drive.TOLERANCE:
        assert rejected.epsilon < result.epsilon
    else:
        assert rejected.n_out > result.n_out
    # The most faithful of the streams tried that fit.
    assert all(
        t.max_error >= result.stats["max_error"] for t in result.trials if t.bytes_compressed <= budget
    )


@pytest.mark.parametrize("spec", SEARCHED)
def test_a_generous_budget_gives_the_lossless_most_stream(spec):
    ts, vs = _noisy_sine(400)
    result = compress_to_size(ts, vs, 10**9, spec.name)
    assert result.stats["n_kept"] == 400
    assert result.rejected is None


@pytest.mark.parametrize("spec", SEARCHED)
def test_a_budget_below_the_two_point_stream_is_refused(spec):
    ts, vs = _noisy_sine(400)
    two_points = len(quillmere.compress_vw(ts, vs, 2))
    with pytest.raises(
        ValueError,
        match=f"max_bytes {two_points - 1} is too small: the smallest "
        f"{spec.name} stream of this series \\(2 points\\) takes",
    ):
        compress_to_size(ts, vs, two_points - 1, spec.name)


def test_compress_dispatches_goals_to_the_searches():
    ts, vs = _noisy_sine(500)
    assert compress(ts, vs, "vw", max_error=0.5).data == compress_to_error(ts, vs, 0.5, "vw").data
    assert compress(ts, vs, "rdp", max_bytes=900).data == compress_to_size(ts, vs, 900, "rdp").data


@pytest.mark.parametrize("search", [compress_to_error, compress_to_size])
@pytest.mark.parametrize("spec", SEARCHED)
def test_a_search_runs_the_simplifier_once_and_no_full_compression(monkeypatch, search, spec):
    from quillmere import _native

    sessions = []

    class RecordedSession(_native.Session):
        def __init__(self, *args: object) -> None:
            super().__init__(*args)
            sessions.append(self)

    def no_full_compression(*args: object) -> None:
        raise AssertionError("a trial ran a full compression")

    ts, vs = _noisy_sine()
    goal = {compress_to_error: 0.05 * np.ptp(vs), compress_to_size: 400}[search]
    monkeypatch.setattr(_native, "Session", RecordedSession)
    monkeypatch.setattr(MethodSpec, "run", no_full_compression)
    result = search(ts, vs, goal, spec.name)
    assert result.evaluations > 5
    assert len(sessions) == 1
    assert sessions[0].simplifier_runs == 1


@pytest.mark.parametrize("search", [compress_to_error, compress_to_size])
@pytest.mark.parametrize("spec", SEARCHED)
def test_searches_stay_near_the_answer_and_leave_the_lossless_end_alone(search, spec):
    # The costly trials are the ones that keep many points: the scans from
    # the cheap end never overshoot the answer by more than one step of 16,
    # and the lossless-most end, plainly wrong for a moderate goal, is never
    # compressed.
    ts, vs = _noisy_sine(4000)
    goal = {compress_to_error: 0.05 * float(np.ptp(vs)), compress_to_size: 3000}[search]
    result = search(ts, vs, goal, spec.name)
    if spec.drive is Drive.TOLERANCE:
        assert all(t.epsilon > 0.0 for t in result.trials)
        assert min(t.epsilon for t in result.trials) >= result.epsilon / 16
    else:
        assert all(t.n_out < 4000 for t in result.trials)
        assert max(t.n_out for t in result.trials) <= 16 * result.n_out


def test_a_budget_that_only_the_lossless_end_breaks_still_reports_it_as_the_neighbour():
    # Constant values at unit steps: every kept point costs exactly two
    # bytes, so a budget one byte short of all n points proves without a
    # compression that keeping all of them breaks it. The result still
    # names that setting, compressed, as its richer neighbour.
    n = 300
    ts = np.arange(n, dtype=np.int64)
    vs = np.zeros(n)
    result = compress_to_size(ts, vs, 32 + 2 * n - 1, "vw")
    assert result.rejected is not None
    assert result.rejected.n_out == n
    assert result.rejected.bytes_compressed == 32 + 2 * n
    assert result.stats["bytes_compressed"] <= 32 + 2 * n - 1


@pytest.mark.parametrize("budget", [1000, 3000, 10000])
@pytest.mark.parametrize("spec", method_rows(Drive.COUNT))
@pytest.mark.parametrize("make", [_noisy_sine, _ecg_excerpt], ids=["noisy_sine", "ecg"])
def test_a_byte_budget_on_a_point_count_takes_few_trials(make, spec, budget):
    # A stream's size follows its point count closely, so interpolation
    # finds the adjacent pair of counts in far fewer trials than bisection,
    # which needs about 16 on 3000 to 4000 points (4 steps of 16 up from 2,
    # then 12 halvings). Each trial is a pass over the series: the count is
    # what a search costs.
    ts, vs = make(4000) if make is _noisy_sine else make()
    result = compress_to_size(ts, vs, budget, spec.name)
    assert result.stats["bytes_compressed"] <= budget
    # Narrowed all the way: the count next to the rejected one towards the
    # result was tried and fit (the result itself, or a poorer fit).
    rejected = result.rejected
    assert rejected is not None and rejected.n_out > result.n_out
    neighbour = [t for t in result.trials if t.n_out == rejected.n_out - 1]
    assert neighbour and neighbour[0].bytes_compressed <= budget
    assert result.evaluations <= 13


@pytest.mark.parametrize(
    ("search", "goal"),
    [
        (compress_to_error, 0.0005),  # of the value range: about 100 points removed
        (compress_to_error, 0.05),
        (compress_to_size, 3000),
        (compress_to_size, 19000),
    ],
)
@pytest.mark.parametrize("spec", [p for p in method_rows(Drive.COUNT) if p.values[0].counts_by_removal])
def test_a_search_by_removal_removes_little_more_than_its_answer_needs(search, goal, spec):
    # VW reaches a count by removing points one at a time, so a count costs
    # the removals that reach it: the search comes from the lossless-most
    # end and, but for the two-point end (which needs no removal process),
    # never asks for more than 16 times the answer's removals (or a 64th of
    # the series, its first step). A scan up from the two-point end would
    # ask for nearly all of them.
    n = 4000
    ts, vs = _noisy_sine(n)
    result = search(ts, vs, goal * float(np.ptp(vs)) if search is compress_to_error else goal, spec.name)
    removed = n - result.n_out
    assert all(n - t.n_out <= max(16 * removed, n // 64) for t in result.trials if t.n_out > 2)
