"""Compression by goal: a bound on the error, or a budget of bytes.

The three simplifiers take a setting (RDP a distance ``epsilon``, VW and
RDP-N a point count ``n_out``) that says little about the result people care
about. RDP measures its distance in a plane where time is stretched to the
series' value range, so on a steep stretch a tiny ``epsilon`` can still leave
a large vertical error. ``compress_to_error`` and ``compress_to_size`` search
the setting instead, compressing the series at each trial and judging the
trial by the statistics the compressor itself reports.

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

Since the settings tried depend on the trials' outcomes, a search of the
same series and goal by an earlier version, which bisected, may have tried
other settings and so returned another stream; every guarantee below holds
for either.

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
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, Protocol, cast

import numpy as np
import numpy.typing as npt

from quillmere import _native
from quillmere.streams.header import HEADER_SIZE
from quillmere.streams.methods import Drive, Method, MethodSpec, Stats, and_list, method_named
from quillmere.streams.timestamps import to_nanoseconds

__all__ = [
    "EPSILON_RTOL",
    "Compressed",
    "Stats",
    "Trial",
    "compress",
    "compress_to_error",
    "compress_to_size",
]

EPSILON_RTOL = 1e-3
# How far below the cheapest epsilon the downward scan may go before it
# takes epsilon 0 (the lossless-most end) as the answer.
_EPSILON_FLOOR = 2.0**-64
# How far past its bound (on the log scale of ``_Search.excess``) a trial's
# error may lie for the stretch that broke it to be taken as the one that
# decides where the bound is met.
_CLOSE_TO_GOAL = math.log(1.1)
# Passes that narrow again around the best trial when it is not at the boundary.
_MAX_REFINEMENTS = 8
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


@dataclass(frozen=True)
class Trial:
    """One setting tried by a search and what it gave."""

    epsilon: float
    n_out: int
    max_error: float
    bytes_compressed: int


@dataclass(frozen=True)
class Compressed:
    """A compressed stream with its statistics and the setting that made it.

    ``bytes(result)`` is the stream. ``evaluations`` counts the settings
    tried to find it (each in ``trials``), and ``rejected`` is the nearest cheaper setting that a
    search tried and found to break its goal (``None`` when no search ran,
    or when the stream is already the cheapest the method can make).
    """

    data: bytes
    stats: Stats
    method: Method
    epsilon: float
    n_out: int
    evaluations: int = 1
    rejected: Trial | None = None
    trials: tuple[Trial, ...] = field(default=(), repr=False)

    def __bytes__(self) -> bytes:
        return self.data


def _series(timestamps: Any, values: Any) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    ts = to_nanoseconds(timestamps)
    vs = np.ascontiguousarray(np.asarray(values, dtype=np.float64).ravel())
    return ts, vs


Key = float | int


class _Axis:
    """The range of a searched setting, from its richest (lossless-most) end
    to its cheapest, and how to pick settings between two of its values.

    ``position`` places a setting on a log scale that grows with richness:
    a stream's size and error follow a setting's logarithm far more closely
    than the setting itself, so interpolation there lands near the goal."""

    richest: Key
    cheapest: Key
    # Whether the search approaches the goal from the lossless-most end
    # (``_Search._scanned_from_richest``) rather than stepping from the
    # cheapest one.
    from_richest = False

    def richness(self, key: Key) -> float:
        """Larger for settings that keep more."""
        raise NotImplementedError

    def position(self, key: Key) -> float:
        """The logarithm of the setting, signed to grow with richness;
        infinite at a tolerance of 0."""
        raise NotImplementedError

    def settled(self, good: Key, bad: Key) -> bool:
        """Whether ``good`` and ``bad`` are neighbours: nothing between them
        is tried."""
        raise NotImplementedError

    # Where narrowing between two tried settings works: neighbours lie at
    # most twice ``resolution`` apart in coordinates.
    resolution: float

    def coordinate(self, key: Key) -> float:
        """Where narrowing interpolates: the setting itself, or its
        logarithm, whichever a stream's size and error follow more
        closely."""
        raise NotImplementedError

    def at(self, coordinate: float, good: Key, bad: Key) -> Key | None:
        """The setting at ``coordinate``, strictly between ``good`` and
        ``bad``; None when there is none."""
        raise NotImplementedError

    def around(self, setting: float) -> tuple[Key, Key]:
        """The settings just richer than ``setting`` and at it, where a
        trial's worst stretch of the series is split and still whole (see
        ``Session.worst_segment_setting``; RDP's tolerance alone has them)."""
        raise NotImplementedError

    def middle(self, good: Key, bad: Key) -> Key | None:
        """The setting that halves the gap (or, next to the lossless-most
        end, steps from the other end by a factor of 16); None when the
        search stops short of that end instead."""
        raise NotImplementedError

    def toward(self, good: Key, bad: Key, position: float) -> Key | None:
        """The setting nearest ``position`` strictly between ``good`` and
        ``bad``, far enough from both to narrow the gap; None when there is
        none."""
        raise NotImplementedError


class _CountAxis(_Axis):
    """A point count: 2 (or 1 for a one-point series) up to every point,
    narrowed until two counts are adjacent."""

    resolution = 0.5

    def __init__(self, n: int) -> None:
        self.richest = n
        self.cheapest = min(2, max(n, 1))

    def coordinate(self, key: Key) -> float:
        return float(key)

    def at(self, coordinate: float, good: Key, bad: Key) -> Key | None:
        low, high = min(int(good), int(bad)), max(int(good), int(bad))
        if high - low < 2 or not math.isfinite(coordinate):
            return None
        return min(max(round(coordinate), low + 1), high - 1)

    def richness(self, key: Key) -> float:
        return float(key)

    def position(self, key: Key) -> float:
        return math.log(max(int(key), 1))

    def settled(self, good: Key, bad: Key) -> bool:
        return abs(int(good) - int(bad)) <= 1

    def middle(self, good: Key, bad: Key) -> Key | None:
        low, high = min(int(good), int(bad)), max(int(good), int(bad))
        # Against the lossless-most end, step up from the cheaper one
        # first: a trial costs more the more points it keeps.
        return low * 16 if high == self.richest and low * 16 < high else (low + high) // 2

    def toward(self, good: Key, bad: Key, position: float) -> Key | None:
        low, high = min(int(good), int(bad)), max(int(good), int(bad))
        if high - low < 2 or not math.isfinite(position):
            return None
        return min(max(round(math.exp(min(position, 700.0))), low + 1), high - 1)


class _ToleranceAxis(_Axis):
    """A tolerance: 0 up to twice the value range (which keeps two points
    at one bit), searched on a log scale to a relative ``rtol``
    (``EPSILON_RTOL`` unless a search says otherwise)."""

    richest: Key = 0.0

    def __init__(self, value_scale: float, rtol: float = EPSILON_RTOL) -> None:
        self.top = 2.0 * value_scale
        self.cheapest = self.top
        self.rtol = rtol
        self.resolution = math.log1p(rtol) / 2.0

    def coordinate(self, key: Key) -> float:
        return self.position(key)

    def at(self, coordinate: float, good: Key, bad: Key) -> Key | None:
        lo, hi = min(float(good), float(bad)), max(float(good), float(bad))
        if lo == 0.0 or not math.isfinite(coordinate):
            return None
        key = math.exp(-coordinate)
        return key if lo < key < hi else None

    def around(self, setting: float) -> tuple[Key, Key]:
        return setting * (1.0 - self.rtol / 4), setting

    def richness(self, key: Key) -> float:
        return -float(key)

    def position(self, key: Key) -> float:
        return -math.log(float(key)) if float(key) > 0.0 else math.inf

    def settled(self, good: Key, bad: Key) -> bool:
        lo, hi = min(float(good), float(bad)), max(float(good), float(bad))
        return lo > 0.0 and hi <= lo * (1.0 + self.rtol)

    def middle(self, good: Key, bad: Key) -> Key | None:
        lo, hi = min(float(good), float(bad)), max(float(good), float(bad))
        if lo == 0.0:
            # One end is epsilon 0: walk the other end down by factors of
            # 16 until the goal changes side.
            mid = hi / 16.0
            return None if mid < self.top * _EPSILON_FLOOR else mid
        return math.sqrt(lo) * math.sqrt(hi)

    def toward(self, good: Key, bad: Key, position: float) -> Key | None:
        lo, hi = min(float(good), float(bad)), max(float(good), float(bad))
        if not math.isfinite(position):
            return None
        if lo == 0.0:
            key = math.exp(-position)
            return key if self.top * _EPSILON_FLOOR <= key < hi else None
        # A step that narrows the gap by less than half the tolerance is
        # wasted: keep that far from both ends.
        floor, ceiling = lo * (1.0 + self.rtol / 2), hi / (1.0 + self.rtol / 2)
        if floor >= ceiling:
            return None
        return min(max(math.exp(-position), floor), ceiling)


class _BoundAxis(_ToleranceAxis):
    """A bound on the error: from the smallest one the series can reach up
    to twice the value range, searched like a tolerance."""

    def __init__(self, values: npt.NDArray[np.float64], value_scale: float, rtol: float) -> None:
        super().__init__(value_scale, rtol)
        self._values = values
        self._richest: float | None = None

    @property
    def richest(self) -> Key:
        """Worked out on first use: it takes a pass over the series that
        costs about what a compression does, and a search that brackets an
        estimate never reaches that end."""
        if self._richest is None:
            values = self._values
            reachable = _native.smallest_reachable_bound(values) if values.size else 0.0
            # Equal values are exact at any bound, and a series the
            # compressor will refuse has no smallest bound: either way one
            # setting.
            self._richest = reachable if 0.0 < reachable < self.top else self.top
        return self._richest

    # _Axis declares richest as a plain attribute, which the count axes set.
    @richest.setter
    def richest(self, key: Key) -> None:
        self._richest = float(key)


class _RemovalAxis(_CountAxis):
    """A point count reached by removing points from the whole series, one
    at a time: a count costs the removals that reach it, so the search
    comes from the lossless-most end, removing more points at each step
    (n - count grows), and never steps from the cheapest end towards it.
    Between two tried counts it interpolates on their logarithm, which a
    stream's size follows closely, and halves the gap geometrically in the
    number of removals."""

    from_richest = True

    def __init__(self, n: int) -> None:
        super().__init__(n)
        # Neighbouring counts lie at least 1/n apart on that scale.
        self.resolution = 0.5 / max(n, 1)

    def coordinate(self, key: Key) -> float:
        return self.position(key)

    def at(self, coordinate: float, good: Key, bad: Key) -> Key | None:
        return super().at(math.exp(min(coordinate, 700.0)), good, bad)

    def middle(self, good: Key, bad: Key) -> Key | None:
        low, high = min(int(good), int(bad)), max(int(good), int(bad))
        fewest, most = self.richest - high, self.richest - low
        # Geometric in the removals; from the lossless-most end, a 64th of
        # the removals at the other end, as the scan's first step.
        removals = max(1, most // 64) if fewest == 0 else round(math.sqrt(fewest) * math.sqrt(most))
        return min(max(self.richest - removals, low + 1), high - 1)


def _axis(spec: MethodSpec, values: npt.NDArray[np.float64], value_scale: float, rtol: float) -> _Axis:
    if spec.drive is Drive.TOLERANCE:
        return _ToleranceAxis(value_scale, rtol)
    if spec.drive is Drive.BOUND:
        return _BoundAxis(values, value_scale, rtol)
    return _RemovalAxis(values.size) if spec.counts_by_removal else _CountAxis(values.size)


class _Trials(Protocol):
    """What a search asks of the series it tries (``_native.Session``)."""

    @property
    def value_scale(self) -> float: ...
    def compress(self, epsilon: float, n_out: int) -> tuple[bytes, dict[str, int | float]]: ...
    def measure(self, epsilon: float, n_out: int) -> dict[str, int | float]: ...
    def kept_points(self, epsilon: float, n_out: int, limit: int) -> int: ...
    def worst_segment_setting(self) -> float: ...


class _PlainTrials:
    """Bounded's trials share nothing, so each is the method's compress
    function on the series as given. A native session would copy the
    series first, which at 10^7 points costs most of a trial."""

    def __init__(self, spec: MethodSpec, ts: npt.NDArray[np.int64], vs: npt.NDArray[np.float64]) -> None:
        self.spec, self.ts, self.vs = spec, ts, vs
        self.value_scale = _native.checked_value_scale(ts, vs)

    def compress(self, epsilon: float, n_out: int) -> tuple[bytes, dict[str, int | float]]:
        return _native.compress(self.ts, self.vs, self.spec.mode, epsilon, n_out)

    def measure(self, epsilon: float, n_out: int) -> dict[str, int | float]:
        return self.compress(epsilon, n_out)[1]

    def kept_points(self, epsilon: float, n_out: int, limit: int) -> int:
        raise NotImplementedError("a bounded search never counts points ahead of a trial")

    def worst_segment_setting(self) -> float:
        return math.nan


class _Search:
    """Runs and remembers trials of one method on one series. The method's
    searched setting takes each trial's key; its other settings stay fixed
    (``epsilon`` at ``fixed_epsilon`` when the method takes one)."""

    def __init__(
        self,
        spec: MethodSpec,
        ts: npt.NDArray[np.int64],
        vs: npt.NDArray[np.float64],
        accept: Callable[[Stats], bool],
        excess: Callable[[Stats], float],
        fixed_epsilon: float,
        rtol: float = EPSILON_RTOL,
    ) -> None:
        self.spec = spec
        self.ts = ts
        self.vs = vs
        self.accept = accept
        # How far a trial lies from the goal on a log scale: positive when
        # it breaks it, NaN or infinite when that scale cannot say.
        self.excess = excess
        self.fixed_epsilon = fixed_epsilon if spec.setting("epsilon") is not None else 0.0
        # Every trial's stream is the one the method's compress function
        # writes at that setting; the session only shares the simplifier's
        # work between the trials. It checks the series first, as compress
        # does.
        self.session: _Trials = (
            _PlainTrials(spec, ts, vs) if spec.drive is Drive.BOUND else _native.Session(ts, vs, spec.mode)
        )
        self.axis = _axis(spec, vs, self.session.value_scale, rtol)
        # See hold_best.
        self.rank: Callable[[Key, Stats], tuple[float, ...]] | None = None
        self.held: tuple[Key, bytes] | None = None
        # Each trial's statistics; only the stream returned is ever written.
        self.results: dict[Key, Stats] = {}
        self._smallest_gap: int | None = None
        # The lossless-most setting when it is known to break a byte budget
        # without having been compressed.
        self.refused_untried: Key | None = None
        # For a bound on the error: where each refused trial's worst stretch
        # of the series stays whole (NaN where that cannot be said).
        self.hinted = False
        self.hints: dict[Key, float] = {}

    def hold_best(self, rank: Callable[[Key, Stats], tuple[float, ...]]) -> None:
        """Bounded has no structure for its trials to share: measuring a
        setting costs a whole compression. So its trials write their
        streams, and the search holds the one that meets the goal and ranks
        best by ``rank`` so far, which the result then need not compress
        again. (Other methods measure far more cheaply than they compress.)"""
        if self.spec.drive is Drive.BOUND:
            self.rank = rank

    def setting(self, key: Key) -> tuple[float, int]:
        """(epsilon, n_out) of the trial at ``key``."""
        given: dict[str, Key] = {"epsilon": self.fixed_epsilon, "n_out": 0, self.spec.searched: key}
        return float(given["epsilon"]), int(given["n_out"])

    def ok(self, key: Key) -> bool:
        if key not in self.results:
            epsilon, n_out = self.setting(key)
            if self.rank is None:
                self.results[key] = cast(Stats, self.session.measure(epsilon, n_out))
            else:
                data, stats = self.session.compress(epsilon, n_out)
                self.results[key] = cast(Stats, stats)
                if self.accept(self.results[key]) and (
                    self.held is None
                    or self.rank(key, self.results[key]) < self.rank(self.held[0], self.results[self.held[0]])
                ):
                    self.held = (key, data)
            if self.hinted and not self.accept(self.results[key]):
                self.hints[key] = self.session.worst_segment_setting()
        return self.accept(self.results[key])

    def narrow(self, good: Key, bad: Key) -> None:
        """Try settings between ``good`` (meets the goal) and ``bad`` (does
        not) until the two are neighbours.

        While one end is the untried lossless-most setting, the tried end
        steps towards it by extrapolation from its last two trials, by a
        factor of 2 to 16 (16 before there are two). Between two tried
        ends the search interpolates (regula falsi, with the Illinois rule),
        nudged towards the middle and held close enough to it that it never
        needs more than one step beyond plain bisection (the ITP method:
        interpolate, truncate, project). Size and error follow the setting's logarithm
        closely, so on a smooth goal a few steps land on the boundary; on
        one that moves in steps it is bisection."""
        axis = self.axis
        while not axis.settled(good, bad) and self._scanning(good, bad):
            if axis.from_richest:
                key = self._scanned_from_richest(good, bad)
            else:
                tried, untried = (good, bad) if good in self.results else (bad, good)
                key = self._extrapolated(tried, untried)
                if key == untried and untried == self.refused_untried:
                    # The scan reaches the end presumed to break the budget:
                    # try it. Should it fit, nothing richer exists to try.
                    self.refused_untried = None
                    if self.ok(untried):
                        return
                    continue
            if key is None or key in (good, bad):
                key = axis.middle(good, bad)
                if key is None:
                    return
            if self.ok(key):
                good = key
            else:
                bad = key
        steps = 0
        resolution = axis.resolution
        allowed: int | None = None  # steps ITP may take, once the gap is finite
        nudge = 0.0
        # An end that stays put twice running counts for half at the next
        # step (the Illinois rule), so that regula falsi does not creep up
        # on the boundary from one side.
        weights = {True: 1.0, False: 1.0}  # by side: meets the goal or not
        moved: bool | None = None
        use_hints = True
        while not axis.settled(good, bad):
            width = abs(axis.coordinate(good) - axis.coordinate(bad))
            if allowed is None and math.isfinite(width) and width > 0.0:
                allowed = math.ceil(math.log2(max(width / (2.0 * resolution), 1.0))) + 1
                nudge = 0.05 / width
                steps = 0
            hinted = self._hinted(good, bad) if use_hints else None
            key = None
            if hinted is not None:
                key = hinted[0]
            elif allowed is not None:
                key = self._itp_step(good, bad, resolution * 2.0 ** (allowed - steps), nudge, weights)
                steps += 1
            if key is None or key in (good, bad):
                key = axis.middle(good, bad)
                if key is None:
                    return
            side = self.ok(key)
            if side:
                good = key
            else:
                bad = key
            # A guess that proved wrong is followed by one interpolated step.
            use_hints = hinted is None or side == hinted[1]
            if side == moved:
                weights[not side] /= 2.0
            else:
                weights = {True: 1.0, False: 1.0}
            moved = side

    def _scanning(self, good: Key, bad: Key) -> bool:
        """Whether the gap still has an end that a scan must leave: the
        untried lossless-most setting, or, for a search that comes from
        the lossless-most end, the cheapest setting (which costs nothing to
        try and says little about where the goal changes side)."""
        if good not in self.results or bad not in self.results:
            return True
        return self.axis.from_richest and self.axis.cheapest in (good, bad)

    def _scanned_from_richest(self, good: Key, bad: Key) -> Key | None:
        """The next count of a scan from the lossless-most end: a 64th of
        the removals to the other end first, then more removals by a factor
        of 1.1 to 16, aimed a tenth past where the line through the last two
        trials (on the scale of the removals' logarithm) meets the goal."""
        axis = self.axis
        n = int(axis.richest)
        low, high = min(int(good), int(bad)), max(int(good), int(bad))
        removed = n - high
        if removed == 0:
            return max(low + 1, n - max(1, (n - low) // 64))
        factor = 16.0
        side = self.accept(self.results[high])
        before = [int(k) for k, s in self.results.items() if int(k) > high and self.accept(s) == side]
        if before and n - min(before) > 0:
            previous = min(before)
            there, here = math.log(n - previous), math.log(removed)
            y0, y1 = self.excess(self.results[previous]), self.excess(self.results[high])
            if all(math.isfinite(v) for v in (y0, y1)) and y1 != y0 and here > there:
                aimed = 1.1 * (-y1 * (here - there) / (y1 - y0))
                if aimed > 0.0:
                    # Removals cost far less than a trial's pass over the
                    # series only while they are few: a short step is
                    # cheaper than running past the goal.
                    factor = math.exp(min(max(aimed, math.log(1.1)), math.log(16.0)))
        return min(max(n - round(removed * factor), low + 1), high - 1)

    def _hinted(self, good: Key, bad: Key) -> tuple[Key, bool] | None:
        """For a bound on the error: the setting that splits the stretch of
        the series that broke the bound at ``bad`` (expected to meet it), or
        failing that the one where it is still whole (expected to break it),
        when that lies between the ends and is untried. At the boundary a
        single stretch decides, so the two settle it in two trials where
        narrowing by halves would take twenty."""
        setting = self.hints.get(bad, math.nan)
        # Far above the bound many stretches break it, and splitting one
        # leaves the others: only close to the bound does one decide.
        if not math.isfinite(setting) or not self.excess(self.results[bad]) <= _CLOSE_TO_GOAL:
            return None
        side = self.axis.richness
        low, high = sorted((side(good), side(bad)))
        split, whole = self.axis.around(setting)
        for key, expected in ((split, True), (whole, False)):
            if key not in self.results and low < side(key) < high:
                return key, expected
        return None

    def _itp_step(
        self, good: Key, bad: Key, reach: float, nudge: float, weights: dict[bool, float]
    ) -> Key | None:
        """The ITP step between ``good`` and ``bad``: the regula falsi
        point, moved towards the middle by ``nudge`` times the squared
        width, and kept within ``reach`` less half the width of it."""
        axis = self.axis
        a, b = axis.coordinate(good), axis.coordinate(bad)
        if not (math.isfinite(a) and math.isfinite(b)):
            return None
        width = abs(b - a)
        half = (a + b) / 2.0
        below = self.excess(self.results[good]) * weights[True]
        above = self.excess(self.results[bad]) * weights[False]
        if math.isfinite(below) and math.isfinite(above) and below <= 0.0 < above:
            falsi = (a * above - b * below) / (above - below)
        else:
            falsi = half
        towards = math.copysign(1.0, half - falsi)
        shift = nudge * width * width
        truncated = falsi + towards * shift if shift <= abs(half - falsi) else half
        radius = max(reach - width / 2.0, 0.0)
        chosen = truncated if abs(truncated - half) <= radius else half - towards * radius
        return axis.at(chosen, good, bad)

    def _extrapolated(self, end: Key, untried: Key) -> Key | None:
        """The next step from ``end`` towards ``untried``: aimed a tenth
        past where the line through ``end``'s trial and the previous one on
        its side meets the goal, by a factor of 2 to 16 (16 without such a
        line). ``untried`` itself when that step reaches it or goes past,
        None when there is no such step."""
        axis = self.axis
        here = axis.position(end)
        side = self.accept(self.results[end])
        behind = [
            k
            for k, s in self.results.items()
            if self.accept(s) == side and axis.richness(k) < axis.richness(end)
        ]
        step = math.log(16.0)
        if behind:
            last = max(behind, key=axis.richness)
            there = axis.position(last)
            y0, y1 = self.excess(self.results[last]), self.excess(self.results[end])
            if all(math.isfinite(v) for v in (there, here, y0, y1)) and here > there and y1 != y0:
                aimed = 1.1 * (-y1 * (here - there) / (y1 - y0))
                if aimed > 0.0:
                    step = min(max(aimed, math.log(2.0)), math.log(16.0))
        if here + step >= axis.position(untried):
            return untried
        return axis.toward(end, untried, here + step)

    def accepted(self) -> bool:
        return any(self.accept(s) for s in self.results.values())

    def larger_than(self, key: Key, limit: int) -> bool:
        """Whether the stream at ``key`` surely takes more than ``limit``
        bytes, judged from its number of points without compressing.

        The first point costs a byte of value code and its timestamp's
        varint; every further one at least a byte of code and the varint of
        the smallest gap between two input timestamps, since the gap between
        two kept ones can be no smaller."""
        if key in self.results:
            return self.results[key]["bytes_compressed"] > limit
        first = 1 + _varint_length(int(self.ts[0]) % 2**64)
        each = 1 + _varint_length(self.smallest_gap()) if self.ts.size > 1 else 2
        if limit < HEADER_SIZE + first:
            return True
        # More points than this take at least limit + 1 bytes.
        points = (limit - HEADER_SIZE - first) // each + 1
        epsilon, n_out = self.setting(key)
        return self.session.kept_points(epsilon, n_out, points) > points

    def smallest_gap(self) -> int:
        """The smallest gap between two consecutive timestamps (as unsigned
        64-bit), found a block at a time: one difference of the whole series
        would allocate and fault in as much memory as the series' times."""
        if self._smallest_gap is None:
            block = 1 << 16
            self._smallest_gap = min(
                int(np.diff(self.ts[start : start + block + 1]).view(np.uint64).min())
                for start in range(0, self.ts.size - 1, block)
            )
        return self._smallest_gap

    def trial(self, key: Key) -> Trial:
        epsilon, n_out = self.setting(key)
        stats = self.results[key]
        return Trial(epsilon, n_out, stats["max_error"], stats["bytes_compressed"])

    def result(self, rank: Callable[[Key, Stats], tuple[float, ...]], richer: bool) -> Compressed:
        """The best accepted trial by ``rank``, after making sure that the
        refused trial nearest to it on the richer side (``richer``, when
        bounding the size) or the cheaper side (when bounding the error) is
        its immediate neighbour.

        Goals are not monotonic in the setting, so the best trial is not
        always the one at the boundary the search found; each pass narrows
        again towards the refused trial nearest the best one, from the
        accepted trial nearest it on the best one's side, until the two are
        neighbours.
        """
        for _ in range(_MAX_REFINEMENTS):
            best = self._best(rank)
            nearest = self._nearest_refused(best, richer)
            if nearest is None and richer and self.refused_untried is not None:
                # Presumed to break the goal but not compressed; as the
                # result's neighbour it is needed after all, and should it
                # meet the goal it may be the answer.
                untried, self.refused_untried = self.refused_untried, None
                self.ok(untried)
                continue
            if nearest is None:
                break
            tried = len(self.results)
            self.narrow(good=self._nearest_accepted(nearest, best), bad=nearest)
            if len(self.results) == tried:
                break
        best = self._best(rank)
        nearest = self._nearest_refused(best, richer)
        epsilon, n_out = self.setting(best)
        if self.held is not None and self.held[0] == best:
            data, stats = self.held[1], self.results[best]
        else:
            data, compressed_stats = self.session.compress(epsilon, n_out)
            stats = cast(Stats, compressed_stats)
        return Compressed(
            data,
            stats,
            self.spec.name,
            epsilon,
            n_out,
            len(self.results),
            None if nearest is None else self.trial(nearest),
            tuple(self.trial(k) for k in self.results),
        )

    def _best(self, rank: Callable[[Key, Stats], tuple[float, ...]]) -> Key:
        accepted = [k for k, s in self.results.items() if self.accept(s)]
        return min(accepted, key=lambda k: rank(k, self.results[k]))

    def _nearest_accepted(self, refused: Key, best: Key) -> Key:
        """The accepted trial nearest ``refused`` on the side of ``best``
        (``best`` itself if none lies between them): where narrowing
        towards ``refused`` resumes."""
        side = self.axis.richness
        low, high = sorted((side(refused), side(best)))
        between = [
            k for k, s in self.results.items() if self.accept(s) and low <= side(k) <= high and k != refused
        ]
        return min(between, key=lambda k: abs(float(k) - float(refused)))

    def _nearest_refused(self, best: Key, richer: bool) -> Key | None:
        side = self.axis.richness
        refused = [
            k
            for k, s in self.results.items()
            if not self.accept(s) and (side(k) > side(best) if richer else side(k) < side(best))
        ]
        if not refused:
            return None
        return min(refused, key=lambda k: abs(float(k) - float(best)))


def _log_ratio(value: float, goal: float) -> float:
    """log(value / goal); NaN where either is not positive."""
    if value > 0.0 and goal > 0.0:
        return math.log(value) - math.log(goal)
    return math.nan


def _varint_length(value: int) -> int:
    """Bytes of an unsigned LEB128 varint."""
    return max(1, -(-value.bit_length() // 7))


def compress_to_error(
    timestamps: Any,
    values: Any,
    max_error: float,
    method: str = "bounded",
) -> Compressed:
    """The cheapest stream whose measured ``max_error`` is at most ``max_error``.

    ``timestamps`` may be int64 nanoseconds, ``datetime64`` of any unit, or a
    pandas ``DatetimeIndex``; ``method`` is "bounded" (the default), "rdp",
    "vw" or "rdpn". Bounded takes the bound as its own setting and needs one
    compression; for the others the search (see the module's documentation)
    narrows ``epsilon`` for RDP and ``n_out`` for VW and RDP-N; RDP-N runs
    with ``max_error`` as its fallback quantisation tolerance. The result's
    ``stats["max_error"]`` is always within the bound, and for a search
    ``result.rejected`` is the nearest cheaper setting tried, which broke it.
    Raises ``ValueError`` when even the lossless-most setting misses the
    bound, naming the smallest error reached (for bounded: the smallest bound
    a stream of the series can reach).
    """
    spec = method_named(method)
    bound = float(max_error)
    if not bound >= 0.0 or math.isinf(bound):
        raise ValueError(f"quillmere: max_error must be a finite number >= 0, not {max_error!r}")
    ts, vs = _series(timestamps, values)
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
    search = _Search(
        spec,
        ts,
        vs,
        lambda s: s["max_error"] <= bound,
        lambda s: _log_ratio(s["max_error"], bound),
        fixed_epsilon,
    )
    search.hinted = True
    axis = search.axis
    if not search.ok(axis.cheapest):
        search.narrow(good=axis.richest, bad=axis.cheapest)
        if not search.accepted():
            if not search.ok(axis.richest):
                _unreachable(search, axis.richest, bound)
        else:
            fewest = min(s["bytes_compressed"] for s in search.results.values() if search.accept(s))
            if not search.larger_than(axis.richest, fewest):
                search.ok(axis.richest)  # it might be the cheapest stream that meets the bound
    # Fewest bytes, then smallest error, then the cheapest setting.
    return search.result(
        rank=lambda k, s: (s["bytes_compressed"], s["max_error"], axis.richness(k)), richer=False
    )


def _unreachable(search: _Search, key: Key, bound: float) -> None:
    reached = search.results[key]["max_error"]
    setting = search.spec.setting(search.spec.searched)
    shown = f"{int(key)}" if setting is not None and setting.integer else f"{float(key):g}"
    raise ValueError(
        f"quillmere: no {search.spec.name} setting meets max_error {bound:.6g}; "
        f"the lossless-most one ({search.spec.searched}={shown}) reaches {reached:.6g}"
    )


def compress_to_size(
    timestamps: Any,
    values: Any,
    max_bytes: int,
    method: str = "vw",
) -> Compressed:
    """The most faithful stream of at most ``max_bytes`` bytes.

    Searches ``n_out`` (VW, RDP-N) or ``epsilon`` (RDP; for bounded, its
    bound, from the smallest one the series can reach) the same way as
    ``compress_to_error``, judging each trial by its ``bytes_compressed``.
    Among the trials that fit it returns the one with the smallest
    ``max_error``; ``result.rejected`` is the nearest richer setting tried,
    which did not fit. Raises ``ValueError`` when even the cheapest stream
    (two points, or one for a one-point series) is larger than ``max_bytes``.
    Bounded on a series of 2^21 points or more starts from the bound a
    sample of the series needs, and settles to 1 % instead of 0.1 % (see
    the module's documentation).
    """
    spec = method_named(method)
    if isinstance(max_bytes, bool) or not isinstance(max_bytes, (int, np.integer)) or max_bytes < 0:
        raise ValueError(f"quillmere: max_bytes must be a whole number >= 0, not {max_bytes!r}")
    budget = int(max_bytes)
    ts, vs = _series(timestamps, values)
    sampled = spec.drive is Drive.BOUND and ts.size >= _SAMPLED_BUDGET_FROM
    search = _Search(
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
    estimate = _sampled_bound(ts, vs, budget) if sampled else None
    if estimate is not None and estimate < axis.cheapest:
        # The whole series' bound lies close to the sample's: bracket it
        # there, trying the axis' ends only should the steps reach them.
        good, bad = _bracket(search, estimate)
    if good == axis.cheapest and not search.ok(axis.cheapest):
        size = search.results[axis.cheapest]["bytes_compressed"]
        points = search.results[axis.cheapest]["n_kept"]
        raise ValueError(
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
    elif not search.ok(axis.richest):
        search.narrow(good=axis.cheapest, bad=axis.richest)
    if axis.richest in search.results and search.accept(search.results[axis.richest]):
        # The lossless-most stream fits: it is the answer, and nothing
        # richer was refused.
        return search.result(rank=lambda k, s: (0.0 if k == axis.richest else 1.0,), richer=True)
    return search.result(rank=smallest_error, richer=True)


def _sampled_bound(ts: npt.NDArray[np.int64], vs: npt.NDArray[np.float64], budget: int) -> float | None:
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
        return compress_to_size(ts[picked], vs[picked], sample_budget, "bounded").epsilon
    except ValueError:
        return None


def _bracket(search: _Search, estimate: float) -> tuple[Key, Key | None]:
    """Tries ``estimate`` and the bound a step of the search's tolerance
    richer or cheaper, towards the side where the budget changes: when the
    estimate was good, they are the settled pair. When both fall on one
    side, the nearer of them and an end of the axis are returned for the
    search to narrow, stepping by its own extrapolation: the cheapest end
    (the caller tries it first), or the richest, given as None (presumed
    too large, as in every bounded search for a budget)."""
    axis = search.axis
    assert isinstance(axis, _ToleranceAxis)
    fits = search.ok(estimate)
    step = 1.0 + axis.rtol
    beyond = estimate / step if fits else min(estimate * step, axis.cheapest)
    # Below 2^-30 of the axis' top a bound may be out of reach; working
    # out the smallest reachable one takes a pass over the series, so it
    # is only asked for there.
    if fits and beyond < axis.top * 2.0**-30 and beyond <= axis.richest:
        return estimate, None
    if search.ok(beyond) != fits:
        return (estimate, beyond) if fits else (beyond, estimate)
    return (beyond, None) if fits else (axis.cheapest, beyond)


def is_constant(values: npt.NDArray[np.float64]) -> bool:
    """Whether a series holds one value throughout (or a single point): its
    range is 0, and every stream of it reproduces it exactly."""
    return bool(values.size) and bool(np.isfinite(values).all()) and float(np.ptp(values)) == 0.0


def error_bound(max_error: float, relative: bool, values: npt.NDArray[np.float64]) -> float:
    """The bound in the values' units; a relative one is a percentage of their range."""
    if not relative:
        return max_error
    spread = float(np.ptp(values)) if values.size and np.isfinite(values).all() else 0.0
    return max_error / 100.0 * spread


def default_method(method: str | None, max_error: float | None, max_bytes: int | None = None) -> str:
    """The method when none is named: bounded for a goal, a bound on the
    error (it needs no search and keeps the fewest points) or a byte budget
    (at the same size its error was 1.4 to 6 times smaller than VW's on
    every series of bench/budget_method.py), VW for a setting."""
    if method is not None:
        return method
    return "bounded" if max_error is not None or max_bytes is not None else "vw"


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

    Give exactly one of: ``epsilon`` (RDP; bounded, for which it is the bound
    on the error), ``n_out`` (VW, RDP-N; RDP-N also takes ``epsilon`` as its
    fallback quantisation tolerance), ``max_error`` (see
    ``compress_to_error``) or ``max_bytes`` (see ``compress_to_size``).
    Without a method, ``max_error`` and ``max_bytes`` use bounded and a
    setting VW.
    Timestamps may be int64 nanoseconds or ``datetime64``.
    """
    spec = method_named(default_method(method, max_error, max_bytes))
    if max_error is not None and max_bytes is not None:
        raise ValueError("quillmere: give max_error or max_bytes, not both")
    if (max_error is not None or max_bytes is not None) and (epsilon is not None or n_out is not None):
        raise ValueError("quillmere: max_error and max_bytes replace epsilon and n_out; give one")
    if max_error is not None:
        return compress_to_error(timestamps, values, max_error, spec.name)
    if max_bytes is not None:
        return compress_to_size(timestamps, values, max_bytes, spec.name)
    ts, vs = _series(timestamps, values)
    given = {"epsilon": epsilon, "n_out": n_out}
    taken = {s.name for s in spec.settings}
    missing = any(given[s.name] is None for s in spec.required)
    foreign = any(value is not None for name, value in given.items() if name not in taken)
    if missing or foreign:
        optional = "".join(f" and an optional {s.name}" for s in spec.optional)
        raise ValueError(
            f"quillmere: method {spec.name} takes "
            f"{and_list([s.name for s in spec.required])}{optional} "
            "(or max_error, or max_bytes)"
        )
    eps = 0.0 if epsilon is None else float(epsilon)
    count = 0 if n_out is None else int(n_out)
    data, stats = spec.run(ts, vs, eps, count)
    return Compressed(data, stats, spec.name, eps, count)
