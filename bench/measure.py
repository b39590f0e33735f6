"""Timing, achieved-error and parameter-search helpers shared by the cases."""

from __future__ import annotations

import gc
import math
import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np


@dataclass
class Timing:
    median_s: float
    min_s: float
    repeats: int
    loops: int  # calls per timed batch; > 1 only for calls far below a millisecond


def time_call(fn: Callable[[], object], repeats: int, min_batch_s: float = 0.02) -> Timing:
    """Median wall time of one call of fn, after one warm-up call.

    Calls shorter than min_batch_s are timed in batches long enough for the
    clock, and the batch time is divided by the batch size. Calls longer than
    two seconds get at most three repeats to keep the whole run bounded. The
    collector is off while timing so that no call pays for another's garbage.
    """
    gc.collect()
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        t0 = time.perf_counter()
        fn()  # warm-up: page faults, first-call imports, caches
        first = time.perf_counter() - t0
        if first > 2.0:
            repeats = min(repeats, 3)
        loops = 1
        if first < min_batch_s:
            loops = max(1, int(math.ceil(min_batch_s / max(first, 1e-7))))
            # The first call may have been slow for one-off reasons: calibrate on a second.
            t0 = time.perf_counter()
            for _ in range(loops):
                fn()
            per = (time.perf_counter() - t0) / loops
            loops = max(1, int(math.ceil(min_batch_s / max(per, 1e-7))))
        samples = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            for _ in range(loops):
                fn()
            samples.append((time.perf_counter() - t0) / loops)
    finally:
        if was_enabled:
            gc.enable()
    return Timing(statistics.median(samples), min(samples), repeats, loops)


def time_interleaved(fns: dict[str, Callable[[], object]], repeats: int) -> dict[str, Timing]:
    """Median wall time of one call of each function, timed in turns: one
    call of each, then again, ``repeats`` times, after one warm-up call each.

    On a shared machine the speed of the cores drifts over seconds; timing
    all repeats of one function and then all of the next lets a slow spell
    land on one side of a comparison. In turns, every function sees the
    same spells, and the ratio of the medians compares like with like.
    """
    gc.collect()
    was_enabled = gc.isenabled()
    gc.disable()
    samples: dict[str, list[float]] = {name: [] for name in fns}
    try:
        for fn in fns.values():
            fn()
        for _ in range(repeats):
            for name, fn in fns.items():
                t0 = time.perf_counter()
                fn()
                samples[name].append(time.perf_counter() - t0)
    finally:
        if was_enabled:
            gc.enable()
    return {name: Timing(statistics.median(s), min(s), repeats, 1) for name, s in samples.items()}


def max_abs_error(ts: np.ndarray, values: np.ndarray, kept_ts: np.ndarray, kept_values: np.ndarray) -> float:
    """Largest |value - curve(t)| over every input point.

    The curve is the piecewise-linear interpolation through the kept points,
    clamped to the end values outside them. The fraction is formed from int64
    differences converted to double and the line as (v1 - v0) * frac + v0,
    which is how the compressor measures its own error, so for a quillmere
    stream this reproduces its reported max_error.
    """
    kept_ts = np.asarray(kept_ts, dtype=np.int64)
    kept_values = np.asarray(kept_values, dtype=np.float64)
    if len(kept_ts) == 0:
        return math.inf
    if len(kept_ts) == 1:
        return float(np.max(np.abs(values - kept_values[0])))
    worst = 0.0
    # Chunked so that 10^7 points do not need several 80 MB temporaries at once.
    step = 1 << 20
    for start in range(0, len(ts), step):
        t = ts[start : start + step]
        v = values[start : start + step]
        j = np.searchsorted(kept_ts, t, side="right") - 1
        np.clip(j, 0, len(kept_ts) - 2, out=j)
        t0 = kept_ts[j]
        d1 = (t - t0).astype(np.float64)
        d2 = (kept_ts[j + 1] - t0).astype(np.float64)
        v0 = kept_values[j]
        line = (kept_values[j + 1] - v0) * (d1 / d2) + v0
        line = np.where(t <= kept_ts[0], kept_values[0], line)
        line = np.where(t >= kept_ts[-1], kept_values[-1], line)
        worst = max(worst, float(np.max(np.abs(v - line))))
    return worst


def indices_from_x(x: np.ndarray, kept_x: np.ndarray) -> np.ndarray:
    """Input indices of points a peer returned as coordinates (x strictly increasing)."""
    idx = np.searchsorted(x, kept_x)
    idx = np.clip(idx, 0, len(x) - 1)
    if not np.array_equal(x[idx], kept_x):
        raise AssertionError("a peer returned a point that is not an input point")
    return idx


def search_parameter(
    count: Callable[[float], int],
    target: int,
    lo: float,
    hi: float,
    rel_tol: float = 0.005,
    max_iter: int = 40,
) -> tuple[float, int, int]:
    """Find a parameter p in [lo, hi] whose count(p) is as close to target as we can get.

    count must be non-increasing in p (a larger tolerance or area threshold
    keeps fewer points). The search brackets the target in log p and steps by
    interpolation in (log p, log count), falling back to bisection when the
    interpolated step would barely shrink the bracket. It stops when a count
    is within rel_tol of the target (exact for small targets) and returns
    (parameter, its count, number of evaluations).
    """
    evals = 0
    tol = max(0, int(rel_tol * target))

    def c(p: float) -> int:
        nonlocal evals
        evals += 1
        return count(p)

    c_lo, c_hi = c(lo), c(hi)
    best = min(((lo, c_lo), (hi, c_hi)), key=lambda pc: abs(pc[1] - target))
    # Widen until the bracket holds the target.
    while c_lo < target and evals < max_iter:
        lo /= 100.0
        c_lo = c(lo)
    while c_hi > target and evals < max_iter:
        hi *= 100.0
        c_hi = c(hi)
    for p, k in ((lo, c_lo), (hi, c_hi)):
        if abs(k - target) < abs(best[1] - target):
            best = (p, k)
    bisect_next = False
    while abs(best[1] - target) > tol and evals < max_iter:
        a, b = math.log(lo), math.log(hi)
        if b - a < 1e-12:
            break
        if not bisect_next and c_lo > c_hi > 0:
            la, lb, lt = math.log(c_lo), math.log(c_hi), math.log(target)
            m = a + (la - lt) * (b - a) / (la - lb)
            # Keep the step inside the bracket, away from its ends.
            m = min(max(m, a + 0.02 * (b - a)), b - 0.02 * (b - a))
        else:
            m = 0.5 * (a + b)
        p = math.exp(m)
        k = c(p)
        if abs(k - target) < abs(best[1] - target) or (k == best[1] and p > best[0]):
            best = (p, k)
        old_width = b - a
        if k > target:
            lo, c_lo = p, k
        elif k < target:
            hi, c_hi = p, k
        else:
            break
        new_width = math.log(hi) - math.log(lo)
        bisect_next = new_width > 0.7 * old_width
    return best[0], best[1], evals


def largest_parameter_within(
    error_of: Callable[[float], float],
    bound: float,
    start: float,
    step: float = 4.0,
    max_steps: int = 16,
    iters: int = 12,
) -> tuple[float | None, float | None]:
    """Largest parameter p (searched in log p) whose achieved error stays <= bound.

    The error of a lossy codec grows with its parameter, though not always
    monotonically, so this steps down from `start` by factors of `step` until
    the error fits, bisects between that parameter and the one above it, and
    keeps the largest feasible parameter seen. If `start` already fits it
    steps up instead. Returns (parameter, its error), or (None, None) when
    nothing within max_steps fits.
    """
    p = start
    e = error_of(p)
    if e <= bound:
        good, good_e, bad = p, e, None
        for _ in range(max_steps):
            p *= step
            e = error_of(p)
            if e > bound:
                bad = p
                break
            good, good_e = p, e
        if bad is None:
            return good, good_e
    else:
        bad, good, good_e = p, None, None
        for _ in range(max_steps):
            p /= step
            e = error_of(p)
            if e <= bound:
                good, good_e = p, e
                break
            bad = p
        if good is None:
            return None, None
    a, b = math.log(good), math.log(bad)
    for _ in range(iters):
        m = 0.5 * (a + b)
        e = error_of(math.exp(m))
        if e <= bound:
            a = m
            if math.exp(m) > good:
                good, good_e = math.exp(m), e
        else:
            b = m
    return good, good_e
