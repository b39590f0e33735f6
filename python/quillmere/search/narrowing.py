"""Narrowing a search between a setting that meets its goal and one that
does not, and choosing the result among the trials (see ``search.goals``
for the method)."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import cast

from quillmere.search.axes import Key
from quillmere.search.trials import Compressed, TrialLog
from quillmere.streams.methods import Stats

__all__ = ["Search"]

# How far past its bound (on the log scale of ``Search.excess``) a trial's
# error may lie for the stretch that broke it to be taken as the one that
# decides where the bound is met.
_CLOSE_TO_GOAL = math.log(1.1)
# Passes that narrow again around the best trial when it is not at the boundary.
_MAX_REFINEMENTS = 8


class Search(TrialLog):
    """A ``TrialLog`` that narrows towards its goal and returns the best
    trial as the result."""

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
                    if self.run_trial(untried):
                        return
                    continue
            if key is None or key in (good, bad):
                key = axis.middle(good, bad)
                if key is None:
                    return
            if self.run_trial(key):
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
            side = self.run_trial(key)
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
                self.run_trial(untried)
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
