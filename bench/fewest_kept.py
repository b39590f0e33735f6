"""A floor on the points any polyline within a bound must keep, against which
the size benchmark weighs the methods where another keeps fewer than the
producer. Only numpy, so that the tests can check the floor itself."""

from __future__ import annotations

import numpy as np


def fewest_possible_kept(ts: np.ndarray, vs: np.ndarray, bound: float) -> int:
    """No polyline whose knots lie on points of the series and that stays
    within `bound` of every value keeps fewer points than this.

    Each of its segments is a line within the bound of every point from the
    knot it starts at to the one it ends at, so the fewest knots of pieces
    that need not even join is no more than the fewest of any such polyline.
    Those pieces are fitted exactly by a greedy pass: from each knot, the
    furthest point such that one line is within the bound of everything
    between. A line is within `bound` of points k < l exactly when its slope
    s obeys (v_l - v_k - 2 bound) / (t_l - t_k) <= s <= (v_l - v_k + 2 bound)
    / (t_l - t_k) for every pair, so extending a piece by one point narrows
    the range of slopes by its pairs with the points before it. The range
    is allowed a little rounding, which can only make the count lower, so
    it stays a floor for every method, the producer's included.
    """
    # Elapsed times as unsigned differences: three centuries of years pass
    # 2^63 ns, where a signed difference would wrap around.
    stamps = np.ascontiguousarray(ts, dtype=np.int64).view(np.uint64)
    t = (stamps - stamps[0]).astype(np.float64)
    v = np.asarray(vs, dtype=np.float64)
    n = v.size
    knots, start = 1, 0
    while start < n - 1:
        lowest, highest = -np.inf, np.inf
        end = start
        while end + 1 < n:
            j = end + 1
            dt = t[j] - t[start:j]
            rise = v[j] - v[start:j]
            lowest = max(lowest, float(np.max((rise - 2.0 * bound) / dt)))
            highest = min(highest, float(np.min((rise + 2.0 * bound) / dt)))
            slack = 1e-9 * (abs(lowest) + abs(highest) + bound / (t[j] - t[start]))
            if lowest > highest + slack:
                break
            end = j
        knots += 1
        # Two neighbours always make a piece, whatever rounding said.
        start = max(end, start + 1)
    return knots
