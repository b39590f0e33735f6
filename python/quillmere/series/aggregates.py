"""Time-weighted statistics of a decoded curve over windows, and durations.

The curve is piecewise linear between its knots, so a window's integral,
minimum and maximum follow from the pieces wholly inside it and the curve's
values at its two edges: O(knots + windows), never a value per sample time.
The reader hands the curve over stretch by stretch (``Stretch``): the knots of
one decoded block, or a run of blocks it did not decode, each standing as one
piece whose statistics its summary holds. Neighbouring stretches share a point,
so the straight line between two blocks belongs to one of them. A window edge
never falls strictly inside a block piece (the reader decodes every block an
edge cuts), so a piece an edge cuts is always a straight line.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Final

import numpy as np
import numpy.typing as npt

from quillmere.files.time_text import DURATION_UNITS
from quillmere.streams.blocks import segment_integrals
from quillmere.streams.header import evaluate_curve

__all__ = ["AGGREGATES", "Aggregates", "Stretch", "WindowStatistics", "parse_every"]

AGGREGATES: Final = ("mean", "min", "max", "integral", "count")

_DURATION = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([a-z]+)\s*")


def parse_every(every: int | str) -> int:
    """A window length in nanoseconds: an integer, or a number and a unit
    ("1h", "15min", "1s", "250ms"; the units of ``DURATION_UNITS``),
    exactly: a decimal that is not a whole number of nanoseconds is refused."""
    if isinstance(every, (int, np.integer)) and not isinstance(every, bool):
        ns = int(every)
    elif isinstance(every, str):
        match = _DURATION.fullmatch(every)
        if match is None or match.group(2) not in DURATION_UNITS:
            units = ", ".join(DURATION_UNITS)
            raise ValueError(
                f"quillmere: every={every!r} is not a duration (a number and one of {units}, "
                "like 1h or 15min, or integer nanoseconds)"
            )
        number, unit = match.groups()
        whole, _, fraction = number.partition(".")
        scale = DURATION_UNITS[unit]
        digits = len(fraction)
        exact = (int(whole or "0") * 10**digits + int(fraction or "0")) * scale
        if exact % 10**digits:
            raise ValueError(f"quillmere: every={every!r} is not a whole number of nanoseconds")
        ns = exact // 10**digits
    else:
        raise TypeError(
            f"quillmere: every must be nanoseconds or a duration string, not {type(every).__name__}"
        )
    if ns <= 0:
        raise ValueError(f"quillmere: every must be above 0, not {every!r}")
    return ns


@dataclass(frozen=True)
class Stretch:
    """Points of the curve in time order and, for each piece from one point
    to the next, its integral (value x seconds) and, where a piece is not a
    straight line, its smallest and largest value (``low``, ``high``; None
    when every piece is a line, whose extremes are its ends)."""

    times: npt.NDArray[np.int64]
    values: npt.NDArray[np.float64]
    integral: npt.NDArray[np.float64]
    low: npt.NDArray[np.float64] | None = None
    high: npt.NDArray[np.float64] | None = None

    @classmethod
    def lines(cls, times: npt.NDArray[np.int64], values: npt.NDArray[np.float64]) -> Stretch:
        """Straight lines through the points."""
        return cls(times, values, segment_integrals(times, values))


@dataclass(frozen=True)
class Aggregates:
    """Statistics of the curve over consecutive windows [starts[i], ends[i]).

    ``values[name]`` for each name asked: ``mean``, ``min`` and ``max`` are
    time-weighted over the part of the window the series covers (NaN where
    it covers none of it), ``integral`` is in value x seconds over that
    part, ``count`` is the kept points in the window. ``covered`` is that
    part's length in nanoseconds.

    Guarantee, for a series written with bound ``max_error``: mean, min and
    max are each within ``max_error`` of the same statistic of the original
    samples joined by straight lines over the same part of the window, and
    the integral within ``max_error`` x its length in seconds
    (``error_bound(name)`` gives these per window). ``count`` counts what the
    file keeps, not the original samples.
    """

    starts: npt.NDArray[np.int64]
    ends: npt.NDArray[np.int64]
    covered: npt.NDArray[np.int64]
    values: dict[str, npt.NDArray[np.float64] | npt.NDArray[np.int64]]
    max_error: float | None
    blocks_decoded: int = field(default=0)

    def __getitem__(self, name: str) -> npt.NDArray[np.float64] | npt.NDArray[np.int64]:
        return self.values[name]

    def error_bound(self, name: str) -> npt.NDArray[np.float64]:
        """How far each window's ``name`` may lie from the original's."""
        bound = np.nan if self.max_error is None else self.max_error
        if name == "count":
            return np.zeros(self.starts.size)
        if name == "integral":
            return bound * (self.covered / 1e9)
        return np.full(self.starts.size, bound)


def _trapezoid(
    t0: npt.NDArray[np.int64],
    v0: npt.NDArray[np.float64],
    t1: npt.NDArray[np.int64],
    v1: npt.NDArray[np.float64],
) -> npt.NDArray[np.float64]:
    """The integral of the straight line from (t0, v0) to (t1, v1), as
    ``segment_integrals`` forms it."""
    dt = (t1.view(np.uint64) - t0.view(np.uint64)).astype(np.float64) / 1e9
    out: npt.NDArray[np.float64] = dt * ((v0 + v1) * 0.5)
    return out


def _reduce_between(
    ufunc: np.ufunc,
    pieces: npt.NDArray[np.float64],
    lo: npt.NDArray[np.intp],
    hi: npt.NDArray[np.intp],
    empty: float,
) -> npt.NDArray[np.float64]:
    """``ufunc`` over pieces[lo[i] : hi[i]] for each i (``hi`` not
    decreasing), ``empty`` where that is no piece. One reduceat takes every
    range: it reduces from each index to the next, and from the last to the
    end."""
    out = np.full(lo.size, empty)
    has = hi > lo
    if has.any():
        at = np.empty(2 * int(has.sum()), dtype=np.intp)
        at[0::2], at[1::2] = lo[has], hi[has]
        # reduceat takes no index at the end; a range that reaches it is the
        # last one, and reduces to the end without it.
        rows = at[:-1] if at[-1] == pieces.size else at
        out[has] = ufunc.reduceat(pieces, rows)[0::2]
    return out


class WindowStatistics:
    """The statistics of the curve over consecutive windows between
    ``edges``, gathered stretch by stretch (``add``) and then read
    (``result``). Windows are clipped to [first, last], the times the curve
    covers; ``count`` uses the edges as they are, a point at an edge
    belonging to the window it starts."""

    def __init__(self, edges: npt.NDArray[np.int64], first: int, last: int) -> None:
        self.edges = edges
        self.clipped = np.clip(edges, first, last)
        m = edges.size - 1
        self.integral = np.zeros(m)
        self.low = np.full(m, np.nan)
        self.high = np.full(m, np.nan)
        self.count = np.zeros(m, dtype=np.int64)

    def add(self, s: Stretch) -> None:
        """The windows' shares of the curve over [s.times[0], s.times[-1]]."""
        t, v, c = s.times, s.values, self.clipped
        # Windows that overlap the stretch for a positive length.
        j0 = int(np.searchsorted(c[1:], t[0], side="right"))
        j1 = int(np.searchsorted(c[:-1], t[-1], side="left"))
        if j1 <= j0:
            return
        a = np.maximum(c[j0:j1], t[0])
        b = np.minimum(c[j0 + 1 : j1 + 1], t[-1])
        keep = a < b
        a, b, j = a[keep], b[keep], np.arange(j0, j1)[keep]
        va, vb = evaluate_curve(t, v, a), evaluate_curve(t, v, b)
        # Points in [a, b] are first..after-1; pieces first..after-2 lie
        # wholly inside, and the lines an edge cuts give the partial ends.
        first = np.searchsorted(t, a, side="left")
        after = np.searchsorted(t, b, side="right")
        any_point = after > first
        inner = np.minimum(first, t.size - 1)
        last_in = np.maximum(after - 1, 0)
        integral = np.where(
            any_point,
            _trapezoid(a, va, t[inner], v[inner])
            + _reduce_between(np.add, s.integral, first, after - 1, 0.0)
            + _trapezoid(t[last_in], v[last_in], b, vb),
            _trapezoid(a, va, b, vb),
        )
        # The extremes lie at the edges, at the points in between, or inside
        # a piece that is not a line.
        low = np.fmin(np.minimum(va, vb), _reduce_between(np.minimum, v, first, after, np.nan))
        high = np.fmax(np.maximum(va, vb), _reduce_between(np.maximum, v, first, after, np.nan))
        if s.low is not None and s.high is not None:
            low = np.fmin(low, _reduce_between(np.minimum, s.low, first, after - 1, np.nan))
            high = np.fmax(high, _reduce_between(np.maximum, s.high, first, after - 1, np.nan))
        self.integral[j] += integral
        self.low[j] = np.fmin(self.low[j], low)
        self.high[j] = np.fmax(self.high[j], high)

    def add_points(self, times: npt.NDArray[np.int64], counts: npt.NDArray[np.int64]) -> None:
        """Kept points to count: ``counts[i]`` of them at ``times[i]``
        (the first point of a block not decoded stands for all but its
        last, as none of them can fall in another window)."""
        at = np.searchsorted(self.edges, times, side="right") - 1
        inside = (at >= 0) & (at < self.count.size)
        np.add.at(self.count, at[inside], counts[inside])

    def add_knots(self, times: npt.NDArray[np.int64]) -> None:
        """Every knot of a decoded block, to count."""
        e = self.edges
        j0 = max(0, int(np.searchsorted(e, times[0], side="right")) - 1)
        j1 = min(self.count.size, int(np.searchsorted(e, times[-1], side="right")))
        if j1 > j0:
            self.count[j0:j1] += np.diff(np.searchsorted(times, e[j0 : j1 + 1], side="left"))

    def result(
        self, how: tuple[str, ...]
    ) -> tuple[npt.NDArray[np.int64], dict[str, npt.NDArray[np.float64] | npt.NDArray[np.int64]]]:
        """Each window's covered length in nanoseconds and the statistics ``how``."""
        c = self.clipped
        covered = (c[1:].view(np.uint64) - c[:-1].view(np.uint64)).astype(np.int64)
        has_length = covered > 0
        out: dict[str, npt.NDArray[np.float64] | npt.NDArray[np.int64]] = {}
        for name in how:
            if name == "integral":
                out[name] = self.integral
            elif name == "mean":
                with np.errstate(invalid="ignore", divide="ignore"):
                    out[name] = np.where(has_length, self.integral / (covered / 1e9), np.nan)
            elif name == "min":
                out[name] = np.where(has_length, self.low, np.nan)
            elif name == "max":
                out[name] = np.where(has_length, self.high, np.nan)
            elif name == "count":
                out[name] = self.count
            else:
                raise ValueError(
                    f"quillmere: unknown aggregate {name!r} (choose from {', '.join(AGGREGATES)})"
                )
        return covered, out
