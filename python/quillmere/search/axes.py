"""The range of a searched setting, from its lossless-most end to its
cheapest, and how a search picks settings between two of its values (see
``search.goals``)."""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

from quillmere import _native
from quillmere.streams.methods import Drive, MethodSpec

__all__ = [
    "EPSILON_RTOL",
    "Axis",
    "BoundAxis",
    "CountAxis",
    "Key",
    "RemovalAxis",
    "ToleranceAxis",
    "axis_for",
]

EPSILON_RTOL = 1e-3
# How far below the cheapest epsilon the downward scan may go before it
# takes epsilon 0 (the lossless-most end) as the answer.
_EPSILON_FLOOR = 2.0**-64

Key = float | int


class Axis:
    """The range of a searched setting, from its richest (lossless-most) end
    to its cheapest, and how to pick settings between two of its values.

    ``position`` places a setting on a log scale that grows with richness:
    a stream's size and error follow a setting's logarithm far more closely
    than the setting itself, so interpolation there lands near the goal."""

    richest: Key
    cheapest: Key
    # Whether the search approaches the goal from the lossless-most end
    # (``Search._scanned_from_richest``) rather than stepping from the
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


class CountAxis(Axis):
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


class ToleranceAxis(Axis):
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


class BoundAxis(ToleranceAxis):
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

    # Axis declares richest as a plain attribute, which the count axes set.
    @richest.setter
    def richest(self, key: Key) -> None:
        self._richest = float(key)


class RemovalAxis(CountAxis):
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


def axis_for(spec: MethodSpec, values: npt.NDArray[np.float64], value_scale: float, rtol: float) -> Axis:
    if spec.drive is Drive.TOLERANCE:
        return ToleranceAxis(value_scale, rtol)
    if spec.drive is Drive.BOUND:
        return BoundAxis(values, value_scale, rtol)
    return RemovalAxis(values.size) if spec.counts_by_removal else CountAxis(values.size)
