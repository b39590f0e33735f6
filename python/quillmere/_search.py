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
bit; VW/RDP-N ``n_out`` 2). Both ends are tried first. Then the search
bisects between a setting that meets the goal and one that does not:

* ``n_out`` by integer bisection until the two are adjacent, n and n - 1;
* ``epsilon`` geometrically (it spans many orders of magnitude): from the
  cheapest end downwards by factors of 16 until one meets the goal, then by
  geometric means until the two lie within a relative 0.1 % of each other
  (``EPSILON_RTOL``).

The goal is not monotonic in the setting (the points kept and the
quantisation width interact), so the best trial found is not always the one
at that boundary. When it is not, the search bisects again between the best
trial and the nearest trial on its cheaper side that broke the goal, until
they are adjacent too. About 15 to 25 compressions are made in all; every
one is recorded in ``result.trials``.

What is guaranteed
------------------
* The returned stream was measured, never predicted: its ``stats`` meet the
  goal (``max_error <= bound``, ``bytes_compressed <= max_bytes``).
* Of all streams tried that meet the goal, it is the cheapest (fewest bytes;
  for ``compress_to_size``, the smallest ``max_error``).
* It is not needlessly large: unless it is already the cheapest stream the
  method can make, ``result.rejected`` holds the tried setting next to it on
  the cheaper side (``n_out - 1``, or an ``epsilon`` at most 0.1 % larger),
  and that setting broke the goal. (For ``compress_to_size`` the same holds
  on the richer side: the next richer setting did not fit.)
* A setting far from the result could in principle also meet the goal and be
  cheaper; the search does not try every setting.
* When no lossy setting meets the bound, the lossless-most setting is the
  answer; if even that misses it, ``ValueError`` says so and gives the
  smallest error the method reached.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, TypedDict, cast

import numpy as np
import numpy.typing as npt

import _quillmere

from ._stream import METHODS, Method
from ._time import to_nanoseconds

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
# Passes that re-bisect around the best trial when it is not at the boundary.
_MAX_REFINEMENTS = 8


class Stats(TypedDict):
    """The statistics dictionary of the ``*_stats`` functions."""

    n_input: int
    n_kept: int
    bytes_raw: int
    bytes_compressed: int
    ratio: float
    max_error: float
    quant_bits: int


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

    ``bytes(result)`` is the stream. ``evaluations`` counts the compressions
    made to find it, and ``rejected`` is the nearest cheaper setting that a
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


def _check_method(method: str) -> Method:
    if method not in METHODS:
        raise ValueError(f"quillmere: unknown method {method!r} (use rdp, vw or rdpn)")
    return method


def _run(
    method: Method,
    ts: npt.NDArray[np.int64],
    vs: npt.NDArray[np.float64],
    epsilon: float,
    n_out: int,
) -> tuple[bytes, Stats]:
    if method == "rdp":
        data, stats = _quillmere.compress_rdp_stats(ts, vs, epsilon)
    elif method == "vw":
        data, stats = _quillmere.compress_vw_stats(ts, vs, n_out)
    else:
        data, stats = _quillmere.compress_rdpn_stats(ts, vs, n_out, epsilon)
    return data, cast(Stats, stats)


def _value_scale(vs: npt.NDArray[np.float64]) -> float:
    if vs.size == 0 or not np.isfinite(vs).all():
        return 1.0  # the compressor will refuse the series with its own message
    with np.errstate(over="ignore"):
        return max(1.0, float(vs.max()) - float(vs.min()))


class _Search:
    """Runs and remembers trials of one method on one series."""

    def __init__(self, method: Method, ts: npt.NDArray[np.int64], vs: npt.NDArray[np.float64],
                 accept: Callable[[Stats], bool], rdpn_epsilon: float) -> None:
        self.method = method
        self.ts = ts
        self.vs = vs
        self.accept = accept
        self.rdpn_epsilon = rdpn_epsilon
        self.results: dict[float | int, tuple[bytes, Stats]] = {}

    def setting(self, key: float | int) -> tuple[float, int]:
        if self.method == "rdp":
            return float(key), 0
        return (self.rdpn_epsilon if self.method == "rdpn" else 0.0), int(key)

    def ok(self, key: float | int) -> bool:
        if key not in self.results:
            epsilon, n_out = self.setting(key)
            self.results[key] = _run(self.method, self.ts, self.vs, epsilon, n_out)
        return self.accept(self.results[key][1])

    def bisect_count(self, good: int, bad: int) -> None:
        while abs(good - bad) > 1:
            mid = (good + bad) // 2
            if self.ok(mid):
                good = mid
            else:
                bad = mid

    def bisect_epsilon(self, good: float, bad: float, top: float) -> None:
        while True:
            if good == 0.0 or bad == 0.0:
                # One end is epsilon 0: walk the other end down by factors of
                # 16 until the goal changes side.
                mid = max(good, bad) / 16.0
                if mid < top * _EPSILON_FLOOR:
                    return
            else:
                lo, hi = min(good, bad), max(good, bad)
                if hi <= lo * (1.0 + EPSILON_RTOL):
                    return
                mid = math.sqrt(lo) * math.sqrt(hi)
            if self.ok(mid):
                good = mid
            else:
                bad = mid

    def trial(self, key: float | int) -> Trial:
        epsilon, n_out = self.setting(key)
        stats = self.results[key][1]
        return Trial(epsilon, n_out, stats["max_error"], stats["bytes_compressed"])

    def result(
        self,
        rank: Callable[[float | int, Stats], tuple[float, ...]],
        beyond: Callable[[float | int, float | int], bool],
        top: float,
    ) -> Compressed:
        """The best accepted trial by ``rank``, after making sure that the
        refused trial nearest to it on the side ``beyond(key, best)`` names
        (the cheaper side when bounding the error, the richer side when
        bounding the size) is its immediate neighbour.

        Goals are not monotonic in the setting, so the best trial is not
        always the one at the boundary the bisection found; each pass
        bisects again between the best trial and its nearest refused one.
        """
        for _ in range(_MAX_REFINEMENTS):
            best = self._best(rank)
            nearest = self._nearest_refused(best, beyond)
            if nearest is None:
                break
            tried = len(self.results)
            if self.method == "rdp":
                self.bisect_epsilon(good=float(best), bad=float(nearest), top=top)
            else:
                self.bisect_count(good=int(best), bad=int(nearest))
            if len(self.results) == tried:
                break
        best = self._best(rank)
        nearest = self._nearest_refused(best, beyond)
        data, stats = self.results[best]
        epsilon, n_out = self.setting(best)
        return Compressed(data, stats, self.method, epsilon, n_out, len(self.results),
                          None if nearest is None else self.trial(nearest),
                          tuple(self.trial(k) for k in self.results))

    def _best(self, rank: Callable[[float | int, Stats], tuple[float, ...]]) -> float | int:
        accepted = [k for k, (_, s) in self.results.items() if self.accept(s)]
        return min(accepted, key=lambda k: rank(k, self.results[k][1]))

    def _nearest_refused(
        self, best: float | int, beyond: Callable[[float | int, float | int], bool]
    ) -> float | int | None:
        refused = [k for k, (_, s) in self.results.items() if not self.accept(s) and beyond(k, best)]
        if not refused:
            return None
        return min(refused, key=lambda k: abs(float(k) - float(best)))


def compress_to_error(
    timestamps: Any,
    values: Any,
    max_error: float,
    method: str = "vw",
) -> Compressed:
    """The cheapest stream whose measured ``max_error`` is at most ``max_error``.

    ``timestamps`` may be int64 nanoseconds, ``datetime64`` of any unit, or a
    pandas ``DatetimeIndex``; ``method`` is "rdp", "vw" or "rdpn". The search
    (see the module's documentation) bisects ``epsilon`` for RDP and ``n_out``
    for VW and RDP-N; RDP-N runs with ``max_error`` as its fallback
    quantisation tolerance. The result's ``stats["max_error"]`` is always
    within the bound, and ``result.rejected`` is the nearest cheaper setting
    tried, which broke it. Raises ``ValueError`` when even the lossless-most
    setting misses the bound, naming the smallest error reached.
    """
    chosen = _check_method(method)
    bound = float(max_error)
    if not bound >= 0.0 or math.isinf(bound):
        raise ValueError(f"quillmere: max_error must be a finite number >= 0, not {max_error!r}")
    ts, vs = _series(timestamps, values)
    search = _Search(chosen, ts, vs, lambda s: s["max_error"] <= bound,
                     rdpn_epsilon=bound if bound > 0.0 else 0.0)
    n = vs.size
    if chosen == "rdp":
        top = 2.0 * _value_scale(vs)
        if not search.ok(top):
            if not search.ok(0.0):
                _unreachable(search, 0.0, bound)
            search.bisect_epsilon(good=0.0, bad=top, top=top)
        # Fewest bytes, then smallest error, then the cheapest setting.
        return search.result(rank=lambda k, s: (s["bytes_compressed"], s["max_error"], -k),
                             beyond=lambda k, best: k > best, top=top)
    cheapest = min(2, max(n, 1))
    if not search.ok(cheapest):
        if not search.ok(n):
            _unreachable(search, n, bound)
        search.bisect_count(good=n, bad=cheapest)
    return search.result(rank=lambda k, s: (s["bytes_compressed"], s["max_error"], k),
                         beyond=lambda k, best: k < best, top=0.0)


def _unreachable(search: _Search, key: float | int, bound: float) -> None:
    reached = search.results[key][1]["max_error"]
    setting = "epsilon=0" if search.method == "rdp" else f"n_out={search.setting(key)[1]}"
    raise ValueError(
        f"quillmere: no {search.method} setting meets max_error {bound:.6g}; "
        f"the lossless-most one ({setting}) reaches {reached:.6g}"
    )


def compress_to_size(
    timestamps: Any,
    values: Any,
    max_bytes: int,
    method: str = "vw",
) -> Compressed:
    """The most faithful stream of at most ``max_bytes`` bytes.

    Searches ``n_out`` (VW, RDP-N) or ``epsilon`` (RDP) the same way as
    ``compress_to_error``, judging each trial by its ``bytes_compressed``.
    Among the trials that fit it returns the one with the smallest
    ``max_error``; ``result.rejected`` is the nearest richer setting tried,
    which did not fit. Raises ``ValueError`` when even the cheapest stream
    (two points, or one for a one-point series) is larger than ``max_bytes``.
    """
    chosen = _check_method(method)
    if isinstance(max_bytes, bool) or not isinstance(max_bytes, (int, np.integer)) or max_bytes < 0:
        raise ValueError(f"quillmere: max_bytes must be a whole number >= 0, not {max_bytes!r}")
    budget = int(max_bytes)
    ts, vs = _series(timestamps, values)
    search = _Search(chosen, ts, vs, lambda s: s["bytes_compressed"] <= budget, rdpn_epsilon=0.0)
    n = vs.size
    if chosen == "rdp":
        top = 2.0 * _value_scale(vs)
        cheapest: float | int = top
        richest: float | int = 0.0
    else:
        cheapest, richest = min(2, max(n, 1)), n
    if not search.ok(cheapest):
        size = search.results[cheapest][1]["bytes_compressed"]
        points = search.results[cheapest][1]["n_kept"]
        raise ValueError(
            f"quillmere: max_bytes {budget} is too small: the smallest {chosen} stream of this "
            f"series ({points} point{'s' if points != 1 else ''}) takes {size} bytes"
        )
    if not search.ok(richest):
        if chosen == "rdp":
            search.bisect_epsilon(good=top, bad=0.0, top=top)
        else:
            search.bisect_count(good=int(cheapest), bad=n)
    # Smallest error, then fewest bytes, then the richest setting.
    if chosen == "rdp":
        return search.result(rank=lambda k, s: (s["max_error"], s["bytes_compressed"], k),
                             beyond=lambda k, best: k < best, top=top)
    return search.result(rank=lambda k, s: (s["max_error"], s["bytes_compressed"], -k),
                         beyond=lambda k, best: k > best, top=0.0)


def compress(
    timestamps: Any,
    values: Any,
    method: str = "vw",
    *,
    epsilon: float | None = None,
    n_out: int | None = None,
    max_error: float | None = None,
    max_bytes: int | None = None,
) -> Compressed:
    """Compress with one method, driven by a setting or by a goal.

    Give exactly one of: ``epsilon`` (RDP), ``n_out`` (VW, RDP-N; RDP-N also
    takes ``epsilon`` as its fallback quantisation tolerance), ``max_error``
    (see ``compress_to_error``) or ``max_bytes`` (see ``compress_to_size``).
    Timestamps may be int64 nanoseconds or ``datetime64``.
    """
    chosen = _check_method(method)
    if max_error is not None or max_bytes is not None:
        if max_error is not None and max_bytes is not None:
            raise ValueError("quillmere: give max_error or max_bytes, not both")
        if epsilon is not None or n_out is not None:
            raise ValueError("quillmere: max_error and max_bytes replace epsilon and n_out; give one")
        if max_error is not None:
            return compress_to_error(timestamps, values, max_error, chosen)
        assert max_bytes is not None
        return compress_to_size(timestamps, values, max_bytes, chosen)
    ts, vs = _series(timestamps, values)
    if chosen == "rdp":
        if epsilon is None or n_out is not None:
            raise ValueError("quillmere: method rdp takes epsilon (or max_error, or max_bytes)")
        data, stats = _run(chosen, ts, vs, float(epsilon), 0)
        return Compressed(data, stats, chosen, float(epsilon), 0)
    if n_out is None or (chosen == "vw" and epsilon is not None):
        extra = " and an optional epsilon" if chosen == "rdpn" else ""
        raise ValueError(f"quillmere: method {chosen} takes n_out{extra} (or max_error, or max_bytes)")
    eps = 0.0 if epsilon is None else float(epsilon)
    data, stats = _run(chosen, ts, vs, eps, int(n_out))
    return Compressed(data, stats, chosen, eps, int(n_out))
