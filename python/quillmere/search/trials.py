"""The trials of a search: one compression (or measurement) of a series at
each setting tried, remembered by setting, and what a search returns."""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Protocol, cast

import numpy as np
import numpy.typing as npt

from quillmere import _native
from quillmere.search.axes import EPSILON_RTOL, Key, axis_for
from quillmere.streams.methods import Drive, Method, MethodSpec, Stats
from quillmere.streams.plain import HEADER_SIZE

__all__ = ["Compressed", "PlainTrials", "Trial", "TrialLog", "Trials"]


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


class Trials(Protocol):
    """What a search asks of the series it tries (``_native.Session``)."""

    @property
    def value_scale(self) -> float: ...
    def compress(self, epsilon: float, n_out: int) -> tuple[bytes, dict[str, int | float]]: ...
    def measure(self, epsilon: float, n_out: int) -> dict[str, int | float]: ...
    def kept_points(self, epsilon: float, n_out: int, limit: int) -> int: ...
    def worst_segment_setting(self) -> float: ...


class PlainTrials:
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


class TrialLog:
    """Runs and remembers trials of one method on one series. The method's
    searched setting takes each trial's key; its other settings stay fixed
    (``epsilon`` at ``fixed_epsilon`` when the method takes one). ``Search``
    narrows between trials; this class only runs them and answers what
    they showed."""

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
        self.session: Trials = (
            PlainTrials(spec, ts, vs) if spec.drive is Drive.BOUND else _native.Session(ts, vs, spec.mode)
        )
        self.axis = axis_for(spec, vs, self.session.value_scale, rtol)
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

    def run_trial(self, key: Key) -> bool:
        """Measure (or, holding the best, compress) the series at ``key``
        unless that was done before, and say whether it met the goal."""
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


def _varint_length(value: int) -> int:
    """Bytes of an unsigned LEB128 varint."""
    return max(1, -(-value.bit_length() // 7))
