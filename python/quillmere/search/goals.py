"""Compression by goal: a bound on the error, or a budget of bytes.

Most methods take a setting (a distance ``epsilon`` for RDP, a point count
``n_out`` for VW and RDP-N; each row of ``METHOD_TABLE`` names its own) that
says little about the result people care about. RDP measures its distance
in a plane where time is stretched to the series' value range, so on a
steep stretch a tiny ``epsilon`` can still leave a large vertical error.
``compress_to_error`` and ``compress_to_size`` search the setting instead,
compressing the series at each trial and judging the trial by the
statistics the compressor itself reports.

How the search runs
-------------------
Each method's settings run from the lossless-most one (RDP ``epsilon`` 0,
VW/RDP-N ``n_out`` equal to the number of points) to the cheapest one
(RDP ``epsilon`` of twice the value range, which keeps two points at one
bit; VW/RDP-N ``n_out`` 2). The cheapest end is tried first. Then the
search narrows the gap between a setting that meets the goal and one that
does not, taking the lossless-most end for the side it is expected on
(meeting an error bound, breaking a byte budget), until the two are
neighbours: ``n_out`` adjacent, n and n - 1; ``epsilon`` within a relative
0.1 % of each other (``EPSILON_RTOL``).

Every trial costs about a pass over the series, so the search spends few:
a stream's size and error follow the logarithm of the setting closely, and
each step is placed on that scale.

* From the cheapest end the search steps towards the lossless-most one
  (trials that keep few points cost little): by a factor of 16 at first,
  then where the line through its last two trials meets the goal, aimed a
  tenth past it, by a factor of 2 to 16, until the goal changes side.
* VW is the exception: it reaches a count by removing points one at a time
  from the whole series, so a count costs the removals that reach it, and
  the process runs only as far as the trials so far need. Its search comes
  from the lossless-most end instead: a 64th of the points removed first,
  then more removals by a factor of 1.1 to 16 in the same way, until the
  goal changes side. (Its two-point end needs no removals and is tried
  first, as for every method.)
* Between a setting that meets the goal and one that does not it
  interpolates on that scale (regula falsi, where an end that stays put
  twice running counts for half at the next step, so that both ends close
  in), nudged towards the middle of the gap and held close enough to it
  that it needs hardly more trials than plain bisection where the goal
  moves in steps (the ITP method: interpolate, truncate, project; on the
  counts themselves for RDP-N, on their logarithm for VW, on the logarithm
  of ``epsilon``).
* For RDP under an error bound the session also names, for a trial that
  broke the bound by less than 10 %, the farthest distance of the stretch
  between two kept points where its largest error lies: RDP leaves that
  stretch whole at that ``epsilon`` and splits it just below. Near the
  bound that one stretch decides, so the search tries just below it and at
  it, which settles the gap in two trials where halving would take ten.
* A trial that keeps the same points as one tried before costs no pass:
  the session remembers what it measured by what decides the points (RDP's
  ``epsilon``, VW's count, and the RDP tolerance an RDP-N count resolves
  to). RDP-N counts keep the same points wherever distances tie, as in a
  series that repeats itself, and narrowing to a byte budget meets such
  counts again and again near the boundary.

A byte budget takes about 10 trials; an error bound, whose measured error
moves in steps, 15 to 25.

The lossless-most end is the costliest trial (for RDP it splits the series
all the way down), so it is compressed only when its result can matter:
when no other setting met the goal, when it is the neighbour the result
needs in ``rejected``, or when it could be the answer. It cannot be the
answer when the number of points it keeps already proves it too large: a
stream takes its 32-byte header and at least two bytes per kept point, and
counting the points stops as soon as the count is large enough. Its outcome
is otherwise exactly what the search takes for granted, so skipping it
changes no result; it is merely absent from ``result.trials``.

For bounded, counting its points at its smallest bound is itself a full
compression at the costliest setting, so a byte budget presumes that end
too large, and compresses it only once it is the result's neighbour.

Bounded's trials share nothing, so each costs a compression, and its trials
write their streams: the search holds the best so far instead of compressing
it again at the end. On a series of at least 2^21 points, a byte budget is
first searched on a sample of the series (``_sampled_bound``) with the budget
scaled to it. The whole series then tries the sample's bound and the one a
step richer or cheaper (towards where the budget changes side); when the
estimate was good those two are the settled pair. The step, and the gap
within which two bounds count as neighbours, is 1 % there
(``_SAMPLED_RTOL``) instead of ``EPSILON_RTOL``: the narrowing from a 1 % gap
down to 0.1 % would cost three or four more compressions.

The goal is not monotonic in the setting (the points kept and the
quantisation width interact), so the best trial found is not always the one
at that boundary. When it is not, the search narrows again towards the
nearest trial on its cheaper side that broke the goal, until that trial's
neighbour towards the best one has been tried and met the goal. Every
setting tried is recorded in ``result.trials``.

The settings tried depend on the trials' outcomes and on how each step is
placed, so the stream returned is the one this search finds, not the one
any search would: another way of narrowing may return another stream for
which every guarantee below holds as well.

The trials share the simplifier's work: every setting's kept points come
from one structure built once per search and grown as far as the trials
need (RDP's splits, which also give RDP-N's counts, and the order in which
VW removes points), so the simplifier runs once; the
errors of stretches between kept points that several trials share are
measured once too, so a late trial costs about its kept points. Each
trial's statistics are exactly those of the method's compress function at
that setting; a trial is sized without writing its stream, and only the
returned stream is written, so a search holds one stream, never one per
trial (bounded's trials write theirs, but the search keeps only the best).

What is guaranteed
------------------
* The returned stream was measured, never predicted: its ``stats`` meet the
  goal (``max_error <= bound``, ``bytes_compressed <= max_bytes``).
* Of all streams tried that meet the goal, it is the cheapest (fewest bytes;
  for ``compress_to_size``, the smallest ``max_error``).
* It is not needlessly large: unless it is already the cheapest stream the
  method can make, ``result.rejected`` is the tried setting nearest to it on
  the cheaper side that broke the goal, and the setting next to that one
  towards the result (``n_out`` one more, or an ``epsilon`` at most 0.1 %
  smaller; 1 % for bounded's sampled budget search) was tried and met it.
  That setting is usually the result itself; where the goal is not
  monotonic it can be a poorer stream, and the result lies further on.
  (For ``compress_to_size`` the same holds on the richer side: the nearest
  richer setting tried did not fit, and the one next to it did. When the
  lossless-most stream fits, it is the answer.)
* A setting far from the result could in principle also meet the goal and be
  cheaper; the search does not try every setting.
* When no lossy setting meets the bound, the lossless-most setting is the
  answer; if even that misses it, ``ValueError`` says so and gives the
  smallest error the method reached. (A lossy setting that meets the bound
  is returned even in the rare case that the lossless-most one does not.)
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import numpy as np
import numpy.typing as npt

from quillmere.errors import InputError, QuillmereError, SettingError, UnreachableGoalError
from quillmere.search.axes import EPSILON_RTOL, Key, ToleranceAxis
from quillmere.search.narrowing import Search
from quillmere.search.settings import Settings
from quillmere.search.trials import Compressed, Trial
from quillmere.streams.methods import DEFAULT_FOR_BOUND, DEFAULT_METHOD, Drive, MethodSpec, Stats
from quillmere.streams.plain import HEADER_SIZE
from quillmere.streams.timestamps import to_nanoseconds

__all__ = [
    "EPSILON_RTOL",
    "Compressed",
    "Stats",
    "Trial",
    "compress",
    "compress_to_error",
    "compress_to_size",
    "compress_with",
]

# A bounded search for a byte budget on a series of at least
# _SAMPLED_BUDGET_FROM points first finds the bound on a sample of it (a
# _SAMPLE_SHARE-th of the points, in stretches of _SAMPLE_STRETCH), then
# brackets that estimate on the whole series and narrows to a relative
# _SAMPLED_RTOL. On 10^7 points of a random walk and of tiled hourly
# temperatures the sample's bound lay within 0.2 % of the whole series'.
_SAMPLED_BUDGET_FROM = 1 << 21
_SAMPLE_SHARE = 32
_SAMPLE_STRETCH = 1 << 13
_SAMPLED_RTOL = 0.01


def _series(timestamps: Any, values: Any) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """The series as the core takes it. Values of another shape than one
    row, or that are not numbers, are refused rather than flattened or
    parsed."""
    ts = to_nanoseconds(timestamps)
    given = np.asarray(values)
    if given.ndim != 1:
        raise InputError(f"quillmere: values must be one row of numbers, not an array of shape {given.shape}")
    if given.dtype.kind not in "biuf":
        raise InputError(f"quillmere: values must be numbers, not {given.dtype}")
    return ts, np.ascontiguousarray(given, dtype=np.float64)


# Words of the core's messages (raised as ValueError) that tell a bound it
# cannot meet, or cannot take, from a fault of the series.
_UNREACHABLE_WORDS = "the smallest reachable bound is"
_BAD_BOUND_WORDS = "bound must be"


@contextmanager
def _error_kinds() -> Iterator[None]:
    """The core's ValueError as the kind of error it is: a bound finer than
    the series can reach, a bound the method cannot take, or (once the
    settings are checked, everything else) a fault of the series."""
    try:
        yield
    except ValueError as error:
        if isinstance(error, QuillmereError):
            raise
        message = str(error)
        if _UNREACHABLE_WORDS in message:
            raise UnreachableGoalError(message) from None
        if _BAD_BOUND_WORDS in message:
            raise SettingError(message) from None
        raise InputError(message) from None


def _log_ratio(value: float, goal: float) -> float:
    """log(value / goal); NaN where either is not positive."""
    if value > 0.0 and goal > 0.0:
        return math.log(value) - math.log(goal)
    return math.nan


def compress_to_error(
    timestamps: Any,
    values: Any,
    max_error: float,
    method: str = DEFAULT_FOR_BOUND,
) -> Compressed:
    """The cheapest stream whose measured ``max_error`` is at most ``max_error``.

    ``timestamps`` may be int64 nanoseconds, ``datetime64`` of any unit, or a
    pandas ``DatetimeIndex``; ``method`` is any of ``METHODS`` (bounded by
    default). A method whose setting is itself the bound (bounded) needs one
    compression; for the others the search (see the module's documentation)
    narrows the setting the method's row names (``epsilon`` or ``n_out``);
    a method that takes ``epsilon`` as a fallback quantisation tolerance
    runs with ``max_error`` there. The result's ``stats["max_error"]`` is
    always within the bound, and for a search ``result.rejected`` is the
    nearest cheaper setting tried, which broke it. Raises
    ``UnreachableGoalError`` (a ``ValueError``) when even the lossless-most
    setting misses the bound, naming the smallest error reached (for
    bounded: the smallest bound a stream of the series can reach).
    """
    return compress_with(Settings(method, max_error=max_error), timestamps, values)


def _to_error(
    spec: MethodSpec, bound: float, ts: npt.NDArray[np.int64], vs: npt.NDArray[np.float64]
) -> Compressed:
    if spec.drive is Drive.BOUND:
        # The method's setting is the bound: one compression, no search. A
        # series of one value (a constant tag, a single point) has a range
        # of 0, so a bound relative to it is 0, which bounded cannot take as
        # its setting; but its stream holds that value exactly at any bound,
        # so any positive one gives the exact stream.
        setting = 1.0 if bound == 0.0 and is_constant(vs) else bound
        data, stats = spec.run(ts, vs, setting, 0)
        trial = Trial(bound, 0, stats["max_error"], stats["bytes_compressed"])
        return Compressed(data, stats, spec.name, bound, 0, 1, None, (trial,))
    fixed_epsilon = bound if spec.epsilon_from_bound and bound > 0.0 else 0.0
    search = Search(
        spec,
        ts,
        vs,
        lambda s: s["max_error"] <= bound,
        lambda s: _log_ratio(s["max_error"], bound),
        fixed_epsilon,
    )
    search.hinted = True
    axis = search.axis
    if not search.run_trial(axis.cheapest):
        search.narrow(good=axis.richest, bad=axis.cheapest)
        if not search.accepted():
            if not search.run_trial(axis.richest):
                _unreachable(search, axis.richest, bound)
        else:
            fewest = min(s["bytes_compressed"] for s in search.results.values() if search.accept(s))
            if not search.larger_than(axis.richest, fewest):
                search.run_trial(axis.richest)  # it might be the cheapest stream that meets the bound
    # Fewest bytes, then smallest error, then the cheapest setting.
    return search.result(
        rank=lambda k, s: (s["bytes_compressed"], s["max_error"], axis.richness(k)), richer=False
    )


def _unreachable(search: Search, key: Key, bound: float) -> None:
    reached = search.results[key]["max_error"]
    setting = search.spec.setting(search.spec.searched)
    shown = f"{int(key)}" if setting is not None and setting.integer else f"{float(key):g}"
    raise UnreachableGoalError(
        f"quillmere: no {search.spec.name} setting meets max_error {bound:.6g}; "
        f"the lossless-most one ({search.spec.searched}={shown}) reaches {reached:.6g}"
    )


def compress_to_size(
    timestamps: Any,
    values: Any,
    max_bytes: int,
    method: str = DEFAULT_METHOD,
) -> Compressed:
    """The most faithful stream of at most ``max_bytes`` bytes.

    Searches ``n_out`` (VW, RDP-N) or ``epsilon`` (RDP; for bounded, its
    bound, from the smallest one the series can reach) the same way as
    ``compress_to_error``, judging each trial by its ``bytes_compressed``.
    Among the trials that fit it returns the one with the smallest
    ``max_error``; ``result.rejected`` is the nearest richer setting tried,
    which did not fit. Raises ``UnreachableGoalError`` (a ``ValueError``)
    when even the cheapest stream
    (two points, or one for a one-point series) is larger than ``max_bytes``.
    Bounded on a series of 2^21 points or more starts from the bound a
    sample of the series needs, and settles to 1 % instead of 0.1 % (see
    the module's documentation).
    """
    return compress_with(Settings(method, max_bytes=max_bytes), timestamps, values)


def _to_size(
    spec: MethodSpec, budget: int, ts: npt.NDArray[np.int64], vs: npt.NDArray[np.float64]
) -> Compressed:
    sampled = spec.drive is Drive.BOUND and ts.size >= _SAMPLED_BUDGET_FROM
    search = Search(
        spec,
        ts,
        vs,
        lambda s: s["bytes_compressed"] <= budget,
        lambda s: _log_ratio(s["bytes_compressed"], budget),
        fixed_epsilon=0.0,
        rtol=_SAMPLED_RTOL if sampled else EPSILON_RTOL,
    )
    axis = search.axis

    # Smallest error, then fewest bytes, then the richest setting.
    def smallest_error(k: Key, s: Stats) -> tuple[float, ...]:
        return (s["max_error"], s["bytes_compressed"], -axis.richness(k))

    search.hold_best(smallest_error)
    good: Key = axis.cheapest
    bad: Key | None = None  # the richest end, untried unless said below
    estimate = _sampled_bound(spec, ts, vs, budget) if sampled else None
    if estimate is not None and estimate < axis.cheapest:
        # The whole series' bound lies close to the sample's: bracket it
        # there, trying the axis' ends only should the steps reach them.
        good, bad = _bracket(search, estimate)
    if good == axis.cheapest and not search.run_trial(axis.cheapest):
        size = search.results[axis.cheapest]["bytes_compressed"]
        points = search.results[axis.cheapest]["n_kept"]
        raise UnreachableGoalError(
            f"quillmere: max_bytes {budget} is too small: the smallest {spec.name} stream of this "
            f"series ({points} point{'s' if points != 1 else ''}) takes {size} bytes"
        )
    if bad is not None:
        search.narrow(good=good, bad=bad)
        return search.result(rank=smallest_error, richer=True)
    if spec.drive is Drive.BOUND or search.larger_than(axis.richest, budget):
        # Bounded has no structure to count points from: counting them at
        # its smallest bound is a full compression, the costliest of all.
        # So the search presumes that end too large and compresses it once
        # it is the result's neighbour.
        search.refused_untried = axis.richest
        search.narrow(good=good, bad=axis.richest)
    elif not search.run_trial(axis.richest):
        search.narrow(good=axis.cheapest, bad=axis.richest)
    if axis.richest in search.results and search.accept(search.results[axis.richest]):
        # The lossless-most stream fits: it is the answer, and nothing
        # richer was refused.
        return search.result(rank=lambda k, s: (0.0 if k == axis.richest else 1.0,), richer=True)
    return search.result(rank=smallest_error, richer=True)


def _sampled_bound(
    spec: MethodSpec, ts: npt.NDArray[np.int64], vs: npt.NDArray[np.float64], budget: int
) -> float | None:
    """The bound that a sample of the series needs to fit the budget scaled
    to the sample: stretches of ``_SAMPLE_STRETCH`` points spread evenly
    over the series, a ``_SAMPLE_SHARE``-th of its points, the first at its
    start (where the fit chooses its grid). None when the sample cannot fit
    its share of the budget at all."""
    n = ts.size
    stretches = max(2, n // (_SAMPLE_SHARE * _SAMPLE_STRETCH))
    starts = np.linspace(0, n - _SAMPLE_STRETCH, stretches).round().astype(np.int64)
    picked = (starts[:, None] + np.arange(_SAMPLE_STRETCH, dtype=np.int64)).ravel()
    sample_budget = HEADER_SIZE + math.floor((budget - HEADER_SIZE) * picked.size / n)
    try:
        return compress_to_size(ts[picked], vs[picked], sample_budget, spec.name).epsilon
    except ValueError:
        return None


def _bracket(search: Search, estimate: float) -> tuple[Key, Key | None]:
    """Tries ``estimate`` and the bound a step of the search's tolerance
    richer or cheaper, towards the side where the budget changes: when the
    estimate was good, they are the settled pair. When both fall on one
    side, the nearer of them and an end of the axis are returned for the
    search to narrow, stepping by its own extrapolation: the cheapest end
    (the caller tries it first), or the richest, given as None (presumed
    too large, as in every bounded search for a budget)."""
    axis = search.axis
    assert isinstance(axis, ToleranceAxis)
    fits = search.run_trial(estimate)
    step = 1.0 + axis.rtol
    beyond = estimate / step if fits else min(estimate * step, axis.cheapest)
    # Below 2^-30 of the axis' top a bound may be out of reach; working
    # out the smallest reachable one takes a pass over the series, so it
    # is only asked for there.
    if fits and beyond < axis.top * 2.0**-30 and beyond <= axis.richest:
        return estimate, None
    if search.run_trial(beyond) != fits:
        return (estimate, beyond) if fits else (beyond, estimate)
    return (beyond, None) if fits else (axis.cheapest, beyond)


def is_constant(values: npt.NDArray[np.float64]) -> bool:
    """Whether a series holds one value throughout (or a single point): its
    range is 0, and every stream of it reproduces it exactly."""
    return bool(values.size) and bool(np.isfinite(values).all()) and float(np.ptp(values)) == 0.0


def compress(
    timestamps: Any,
    values: Any,
    method: str | None = None,
    *,
    epsilon: float | None = None,
    n_out: int | None = None,
    max_error: float | None = None,
    max_bytes: int | None = None,
) -> Compressed:
    """Compress with one method, driven by a setting or by a goal.

    Give exactly one of: the method's own settings (``epsilon``, ``n_out``;
    ``quillmere.METHODS`` and their rows say which each takes),
    ``max_error`` (see ``compress_to_error``) or ``max_bytes`` (see
    ``compress_to_size``). Without a method, ``max_error`` uses bounded and
    everything else VW. Timestamps may be int64 nanoseconds or
    ``datetime64``. A setting no series could be compressed with raises
    ``SettingError``, a series that cannot be compressed ``InputError``, a
    goal the method cannot meet ``UnreachableGoalError`` (all ``ValueError``).
    """
    settings = Settings(method, epsilon=epsilon, n_out=n_out, max_error=max_error, max_bytes=max_bytes)
    return compress_with(settings, timestamps, values)


def compress_with(settings: Settings, timestamps: Any, values: Any) -> Compressed:
    """Compress one series with checked ``settings``: at the method's own
    setting, or by a search for the goal."""
    spec = settings.spec
    with _error_kinds():
        ts, vs = _series(timestamps, values)
        bound = settings.bound_for(vs)
        if bound is not None:
            return _to_error(spec, bound, ts, vs)
        if settings.max_bytes is not None:
            return _to_size(spec, settings.max_bytes, ts, vs)
        epsilon = 0.0 if settings.epsilon is None else settings.epsilon
        count = 0 if settings.n_out is None else settings.n_out
        data, stats = spec.run(ts, vs, epsilon, count)
        return Compressed(data, stats, spec.name, epsilon, count)
