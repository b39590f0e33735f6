"""``quillmere.open``: a series read by time, from any file quillmere writes.

A block file is read through its index (or a walk over its block headers):
a request decodes only the blocks whose stretch of time it cuts into, and
answers the rest from their summaries. A plain or packed stream file is read
as a file of one block, so the same calls work on every file.

Times are int64 nanoseconds (or datetime64); a range is [start, end), and
None leaves that side open.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from quillmere.series.aggregates import AGGREGATES, Aggregates, Stretch, WindowStatistics, parse_every
from quillmere.streams.blocks import (
    INDEX_ENTRY,
    SUMMARY_FIELDS,
    BlockFile,
    is_block_file,
    segment_integrals,
    summarise,
)
from quillmere.streams.header import decode_checked, evaluate_curve, read_header
from quillmere.streams.timestamps import to_nanoseconds

__all__ = ["SeriesReader", "open_series"]

_INT64_MIN = np.iinfo(np.int64).min
_INT64_MAX = np.iinfo(np.int64).max
_RECENT_BLOCKS = 4
# Points of the curve and how many kept points each stands for.
Counted = tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]


class _OneStream:
    """A plain or packed stream seen as a file of one block."""

    def __init__(self, path: Path, data: bytes) -> None:
        try:
            n_input = read_header(data).n_input
            self._kt, self._kv = decode_checked(data)
        except RuntimeError as error:
            raise RuntimeError(f"quillmere: {path}: {str(error).removeprefix('quillmere: ')}") from None
        if self._kt.size > 1 and not bool(np.all(self._kt[1:] > self._kt[:-1])):
            raise RuntimeError(f"quillmere: {path}: corrupt stream (times out of order)")
        s = summarise(self._kt, self._kv, n_input)
        entry = np.zeros(1, dtype=INDEX_ENTRY)
        for name in SUMMARY_FIELDS:
            entry[name] = getattr(s, name)
        self.entries = entry
        self.max_error: float | None = None

    def knots(self, k: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        return self._kt, self._kv

    def close(self) -> None:
        pass


def _summarised(run: npt.NDArray[np.void]) -> tuple[Stretch, Counted]:
    """A run of blocks not decoded, as their first and last points with a
    piece from their summary between them, and the kept points each point
    stands for (a block's first, all but its last)."""
    whole = run["n_kept"] > 1
    # Each block gives its first point and, with more than one kept point,
    # its last, the piece between them being the block.
    n_points = 1 + whole.astype(np.intp)
    at_first = np.concatenate([[0], np.cumsum(n_points)[:-1]]).astype(np.intp)
    size = int(n_points.sum())
    times = np.empty(size, dtype=np.int64)
    values = np.empty(size, dtype=np.float64)
    counts = np.ones(size, dtype=np.int64)
    block_piece = np.zeros(size, dtype=bool)
    times[at_first], values[at_first] = run["first_time"], run["first_value"]
    at_last = at_first[whole] + 1
    times[at_last], values[at_last] = run["last_time"][whole], run["last_value"][whole]
    counts[at_first[whole]] = run["n_kept"][whole].astype(np.int64) - 1
    block_piece[at_first[whole]] = True
    integral = segment_integrals(times, values)
    low = np.minimum(values[:-1], values[1:])
    high = np.maximum(values[:-1], values[1:])
    pieces = block_piece[:-1]
    integral[pieces] = run["integral"][whole]
    low[pieces] = run["minimum"][whole]
    high[pieces] = run["maximum"][whole]
    return Stretch(times, values, integral, low, high), (times, counts)


class SeriesReader:
    """A series opened for reading by time (``quillmere.open``).

    ``time_range`` is (first, last) kept time in int64 ns; ``max_error`` the
    bound the file's series was written with (None for a stream file, which
    does not record it). Every value a read gives is on the file's curve, the
    straight lines through its kept points in time order: for a block file
    written with ``max_error`` δ, the curve is within δ of every original
    sample and of the samples' own straight lines between them.
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        with open(self.path, "rb") as handle:
            start = handle.read(4)
            if is_block_file(start):
                self._source: BlockFile | _OneStream = BlockFile(self.path)
                self.max_error: float | None = self._source.header.bound
            else:
                self._source = _OneStream(self.path, start + handle.read())
                self.max_error = None
        self._entries = self._source.entries
        self._first = self._entries["first_time"]
        self._last = self._entries["last_time"]
        # How many blocks have been decoded, for those who watch the cost.
        self.blocks_decoded = 0
        self._recent: dict[int, tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]] = {}

    def close(self) -> None:
        self._source.close()

    def __enter__(self) -> SeriesReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def n_blocks(self) -> int:
        return int(self._entries.size)

    @property
    def n_kept(self) -> int:
        return int(self._entries["n_kept"].sum())

    @property
    def n_input(self) -> int:
        return int(self._entries["n_input"].sum())

    @property
    def time_range(self) -> tuple[int, int] | None:
        """(first, last) time in int64 ns, or None for a file of no blocks."""
        if self._entries.size == 0:
            return None
        return int(self._first[0]), int(self._last[-1])

    def _knots(self, k: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        # The last few blocks stay decoded: a window read, then its edges
        # evaluated, decodes its blocks once.
        if k in self._recent:
            return self._recent[k]
        self.blocks_decoded += 1
        knots = self._source.knots(k)
        self._recent[k] = knots
        if len(self._recent) > _RECENT_BLOCKS:
            del self._recent[next(iter(self._recent))]
        return knots

    def _bounds(self, start: Any, end: Any) -> tuple[int, int]:
        lo = _INT64_MIN if start is None else int(to_nanoseconds([start])[0])
        hi = _INT64_MAX if end is None else int(to_nanoseconds([end])[0])
        return lo, hi

    def read(
        self, start: Any = None, end: Any = None
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        """The kept points with start <= time < end (end None: to the last),
        as int64 ns and float64 arrays. Each is within the file's bound of
        the original sample at its time."""
        lo, hi = self._bounds(start, end)
        inclusive = end is None
        first_block = int(np.searchsorted(self._last, lo, side="left"))
        last_block = int(np.searchsorted(self._first, hi, side="right" if inclusive else "left"))
        times, values = [], []
        for k in range(first_block, last_block):
            kt, kv = self._knots(k)
            keep = (kt >= lo) & ((kt <= hi) if inclusive else (kt < hi))
            times.append(kt[keep])
            values.append(kv[keep])
        if not times:
            return np.empty(0, dtype=np.int64), np.empty(0, dtype=np.float64)
        return np.concatenate(times), np.concatenate(values)

    def _span(self, cut: npt.NDArray[np.int64], lo: int, hi: int) -> tuple[range, npt.NDArray[np.bool_]]:
        """The blocks whose curve reaches [lo, hi] (and the one on either
        side, for the lines that join them), and which of them a time of
        ``cut`` falls strictly inside, so that they must be decoded."""
        k0 = max(0, int(np.searchsorted(self._last, lo, side="left")) - 1)
        k1 = min(self.n_blocks, int(np.searchsorted(self._first, hi, side="right")) + 1)
        first, last = self._first[k0:k1], self._last[k0:k1]
        inside = np.searchsorted(cut, last, side="left") - np.searchsorted(cut, first, side="right")
        return range(k0, k1), inside > 0

    def _stretches(
        self, blocks: range, decode: npt.NDArray[np.bool_]
    ) -> Iterator[tuple[Stretch, npt.NDArray[np.int64] | None, Counted | None]]:
        """The curve over ``blocks`` as stretches that share their end
        points: each decoded block's knots (with its knots to count), and
        each run of blocks not decoded as their first and last points with a
        piece from their summary between them (with those points and the
        kept points each stands for)."""
        e = self._entries
        previous: tuple[int, float] | None = None
        k = blocks.start
        while k < blocks.stop:
            if decode[k - blocks.start]:
                kt, kv = self._knots(k)
                stretch, counted_knots, counted = Stretch.lines(kt, kv), kt, None
                k += 1
            else:
                end = k
                while end < blocks.stop and not decode[end - blocks.start]:
                    end += 1
                stretch, counted = _summarised(e[k:end])
                counted_knots = None
                k = end
            if previous is not None:
                # The straight line from the last point before.
                times = np.array([previous[0], stretch.times[0]], dtype=np.int64)
                values = np.array([previous[1], stretch.values[0]], dtype=np.float64)
                yield Stretch.lines(times, values), None, None
            yield stretch, counted_knots, counted
            previous = int(stretch.times[-1]), float(stretch.values[-1])

    def _points(self, cut: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        """Points of the curve over the times ``cut`` (sorted) spans, on
        which the curve is the straight lines between them at every time of
        ``cut``: the knots of each block a time falls strictly inside, the
        first and last points of the others."""
        blocks, decode = self._span(cut, int(cut[0]), int(cut[-1]))
        times: list[npt.NDArray[np.int64]] = []
        values: list[npt.NDArray[np.float64]] = []
        for stretch, _, _ in self._stretches(blocks, decode):
            skip = 1 if times else 0
            times.append(stretch.times[skip:])
            values.append(stretch.values[skip:])
        return np.concatenate(times), np.concatenate(values)

    def at(self, times: Any) -> npt.NDArray[np.float64]:
        """The curve's values at ``times``, evaluated as ``interpolate``
        evaluates it (held flat before the first and after the last kept
        point). Within the file's bound of the original's straight lines."""
        t = to_nanoseconds(times)
        if self.n_blocks == 0:
            raise ValueError(f"quillmere: {self.path} holds no points yet")
        if t.size == 0:
            return np.empty(0, dtype=np.float64)
        times, values = self._points(np.sort(t))
        return evaluate_curve(times, values, t)

    def resample(
        self, start: Any, end: Any, every: int | str
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        """The curve on the grid start, start + every, ... before end."""
        lo, hi = self._bounds(start, end)
        grid = np.arange(lo, hi, parse_every(every), dtype=np.int64)
        return grid, self.at(grid)

    def aggregate(
        self, start: Any, end: Any, every: int | str, how: tuple[str, ...] | list[str] | str = AGGREGATES
    ) -> Aggregates:
        """Time-weighted statistics of the curve over the windows [start +
        i * every, start + (i + 1) * every) that cover [start, end) (the last
        one ends at end). ``how``: any of mean, min, max, integral, count.

        Blocks that lie wholly inside one window are answered from their
        summaries; only the blocks a window edge cuts are decoded. See
        ``Aggregates`` for what each statistic means and how close it is to
        the original's.
        """
        names = (how,) if isinstance(how, str) else tuple(how)
        unknown = [n for n in names if n not in AGGREGATES]
        if unknown or not names:
            named = unknown[0] if unknown else ""
            raise ValueError(f"quillmere: unknown aggregate {named!r} (choose from {', '.join(AGGREGATES)})")
        lo, hi = self._bounds(start, end)
        if start is None or end is None:
            if self.n_blocks == 0:
                raise ValueError(f"quillmere: {self.path} holds no points yet")
            lo = self.time_range[0] if start is None else lo  # type: ignore[index]
            hi = self.time_range[1] + 1 if end is None else hi  # type: ignore[index]
        if hi <= lo:
            raise ValueError(f"quillmere: the range ends ({hi}) before it starts ({lo})")
        step = parse_every(every)
        edges = np.arange(lo, hi, step, dtype=np.int64)
        edges = np.append(edges, np.int64(hi))
        starts, ends = edges[:-1], edges[1:]
        before = self.blocks_decoded
        if self.n_blocks == 0:
            empty = np.zeros(starts.size, dtype=np.int64)
            values = {
                n: (
                    empty.copy() if n == "count" else np.full(starts.size, 0.0 if n == "integral" else np.nan)
                )
                for n in names
            }
            return Aggregates(starts, ends, empty, values, self.max_error)
        first, last = self.time_range  # type: ignore[misc]
        windows = WindowStatistics(edges, first, last)
        blocks, decode = self._span(edges, lo, hi)
        for stretch, knots, points in self._stretches(blocks, decode):
            windows.add(stretch)
            if knots is not None:
                windows.add_knots(knots)
            elif points is not None:
                windows.add_points(*points)
        covered, values = windows.result(names)
        return Aggregates(starts, ends, covered, values, self.max_error, self.blocks_decoded - before)


def open_series(path: str | os.PathLike[str]) -> SeriesReader:
    """Open a block file (``.qlms``), or a plain or packed stream file, for
    reads by time: ``time_range``, ``read``, ``at``, ``resample`` and
    ``aggregate``. A damaged file raises ``RuntimeError`` with one line
    naming the file (and the block)."""
    return SeriesReader(path)
