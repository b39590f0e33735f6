"""Time-weighted statistics of a decoded curve over windows, and durations.

The curve is given as a *skeleton*: points in time order where the piece
from each point to the next is either a straight line or a whole block
whose statistics its summary already holds (``kind`` names the block, -1 a
line). Window edges never fall strictly inside a block piece (the reader
decodes every block an edge cuts), so the edges are added to the skeleton
as points on its lines, and each window's statistics are reductions over the
pieces between its edges.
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

__all__ = ["AGGREGATES", "Aggregates", "Skeleton", "parse_every", "window_statistics"]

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


@dataclass
class Skeleton:
    """Points of the curve in time order, what the piece from each to the
    next is (-1 a line, k block k's summary) and how many kept points each
    stands for (a block piece's first point, all of the block's but its
    last)."""

    times: npt.NDArray[np.int64]
    values: npt.NDArray[np.float64]
    kind: npt.NDArray[np.int64]
    counts: npt.NDArray[np.int64]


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


def _merge(skeleton: Skeleton, edges: npt.NDArray[np.int64]) -> tuple[Skeleton, npt.NDArray[np.intp]]:
    """The skeleton with a point on it at every edge (before any point of
    the same time), and where each edge went."""
    n, m = skeleton.times.size, edges.size
    at_edges = np.searchsorted(skeleton.times, edges, side="left") + np.arange(m)
    at_points = np.arange(n) + np.searchsorted(edges, skeleton.times, side="right")
    times = np.empty(n + m, dtype=np.int64)
    values = np.empty(n + m, dtype=np.float64)
    kind = np.full(n + m, -1, dtype=np.int64)
    times[at_points], times[at_edges] = skeleton.times, edges
    values[at_points] = skeleton.values
    values[at_edges] = evaluate_curve(skeleton.times, skeleton.values, edges)
    kind[at_points] = skeleton.kind
    counts = np.zeros(n + m, dtype=np.int64)
    counts[at_points] = skeleton.counts
    return Skeleton(times, values, kind, counts), at_edges


def _reduce(
    ufunc: np.ufunc, pieces: npt.NDArray[np.float64], first: npt.NDArray[np.intp], empty: float
) -> npt.NDArray[np.float64]:
    """``ufunc`` over pieces[first[i] : first[i + 1]] for each window i,
    ``empty`` where that is no piece."""
    out = np.full(first.size - 1, empty)
    lo, hi = first[:-1], first[1:]
    has = hi > lo
    if has.any():
        out[has] = ufunc.reduceat(pieces[: int(hi[has][-1])], lo[has])
    return out


def window_statistics(
    skeleton: Skeleton,
    summaries: npt.NDArray[np.void],
    edges: npt.NDArray[np.int64],
    how: tuple[str, ...],
) -> tuple[npt.NDArray[np.int64], dict[str, npt.NDArray[np.float64] | npt.NDArray[np.int64]]]:
    """The statistics ``how`` of the skeleton's curve between consecutive
    ``edges``, and each window's covered length in nanoseconds."""
    first_time, last_time = skeleton.times[0], skeleton.times[-1]
    clipped = np.clip(edges, first_time, last_time)
    merged, at_edges = _merge(skeleton, clipped)
    t, v, kind = merged.times, merged.values, merged.kind
    piece_kind = kind[:-1]
    blocks = piece_kind >= 0
    which = piece_kind[blocks]
    integral = segment_integrals(t, v)
    integral[blocks] = summaries["integral"][which]
    low = np.minimum(v[:-1], v[1:])
    high = np.maximum(v[:-1], v[1:])
    low[blocks] = summaries["minimum"][which]
    high[blocks] = summaries["maximum"][which]
    covered = (clipped[1:].view(np.uint64) - clipped[:-1].view(np.uint64)).astype(np.int64)
    out: dict[str, npt.NDArray[np.float64] | npt.NDArray[np.int64]] = {}
    sums = _reduce(np.add, integral, at_edges, 0.0)
    has_length = covered > 0
    for name in how:
        if name == "integral":
            out[name] = sums
        elif name == "mean":
            with np.errstate(invalid="ignore", divide="ignore"):
                out[name] = np.where(has_length, sums / (covered / 1e9), np.nan)
        elif name == "min":
            out[name] = np.where(has_length, _reduce(np.minimum, low, at_edges, np.nan), np.nan)
        elif name == "max":
            out[name] = np.where(has_length, _reduce(np.maximum, high, at_edges, np.nan), np.nan)
        elif name == "count":
            # Half-open windows on the unclipped edges: a point at an edge
            # belongs to the window it starts.
            running = np.concatenate([[0], np.cumsum(skeleton.counts)])
            at = np.searchsorted(skeleton.times, edges, side="left")
            out[name] = running[at[1:]] - running[at[:-1]]
        else:
            raise ValueError(f"quillmere: unknown aggregate {name!r} (choose from {', '.join(AGGREGATES)})")
    return covered, out
