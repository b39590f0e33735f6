"""What to compress with: a method and one setting or goal, checked once.

``compress``, ``compress_to_error``, ``compress_to_size``,
``compress_frame``, ``compress_table`` and the command line all build a
``Settings`` and hand it on, so a value is refused in the same words
whichever of them it was given to, before any series is read.
"""

from __future__ import annotations

import math
import numbers
from dataclasses import dataclass, fields
from typing import Any

import numpy as np
import numpy.typing as npt

from quillmere.errors import SettingError
from quillmere.streams.methods import DEFAULT_FOR_BOUND, DEFAULT_METHOD, MethodSpec, and_list, method_named

__all__ = ["GOALS", "Settings", "default_method", "error_bound"]

# The settings that are goals rather than a method's own: each replaces
# every method setting, and the search finds one.
GOALS = ("max_error", "max_bytes")

# Point counts and byte budgets reach the core as unsigned 64-bit integers.
_COUNT_LIMIT = 2**64


def default_method(method: str | None, max_error: float | None) -> str:
    """The method when none is named: bounded for a bound on the error (it
    needs no search and keeps the fewest points), VW for everything else.
    (The command line picks bounded for a byte budget too; the package keeps
    VW there, as callers have relied on since compress_to_size appeared.)"""
    if method is not None:
        return method
    return DEFAULT_FOR_BOUND if max_error is not None else DEFAULT_METHOD


def error_bound(max_error: float, relative: bool, values: npt.NDArray[np.float64]) -> float:
    """The bound in the values' units; a relative one is a percentage of their range."""
    if not relative:
        return max_error
    spread = float(np.ptp(values)) if values.size and np.isfinite(values).all() else 0.0
    return max_error / 100.0 * spread


@dataclass(frozen=True)
class Settings:
    """A method and the one way it is driven: its own settings (``epsilon``,
    ``n_out``), a bound on the error (``max_error``; with ``relative``, a
    percentage of each series' value range) or a budget of bytes
    (``max_bytes``). Checked when made: a value no series could be
    compressed with raises ``SettingError`` (a ``ValueError``) in one line.
    Plain and frozen, so worker processes receive it as it is."""

    method: str | None = None
    epsilon: float | None = None
    n_out: int | None = None
    max_error: float | None = None
    max_bytes: int | None = None
    relative: bool = False

    def __post_init__(self) -> None:
        spec = method_named(default_method(self.method, self.max_error))
        normal = {
            "method": spec.name,
            "epsilon": _tolerance("epsilon", self.epsilon),
            "n_out": _count("n_out", self.n_out),
            "max_error": _bound(self.max_error),
            "max_bytes": _budget(self.max_bytes),
        }
        for name, value in normal.items():
            object.__setattr__(self, name, value)
        if self.max_error is not None and self.max_bytes is not None:
            raise SettingError("quillmere: give max_error or max_bytes, not both")
        own = {f.name: getattr(self, f.name) for f in fields(self) if f.name in ("epsilon", "n_out")}
        if self.goal is not None and any(value is not None for value in own.values()):
            raise SettingError("quillmere: max_error and max_bytes replace epsilon and n_out; give one")
        if self.goal is None:
            taken = {s.name for s in spec.settings}
            missing = any(own[s.name] is None for s in spec.required)
            foreign = any(value is not None for name, value in own.items() if name not in taken)
            if missing or foreign:
                optional = "".join(f" and an optional {s.name}" for s in spec.optional)
                raise SettingError(
                    f"quillmere: method {spec.name} takes "
                    f"{and_list([s.name for s in spec.required])}{optional} "
                    "(or max_error, or max_bytes)"
                )

    @property
    def spec(self) -> MethodSpec:
        """The method's row."""
        return method_named(str(self.method))

    @property
    def goal(self) -> str | None:
        """ "max_error" or "max_bytes" when a goal drives the method."""
        return next((name for name in GOALS if getattr(self, name) is not None), None)

    def bound_for(self, values: npt.NDArray[np.float64]) -> float | None:
        """The bound on the error for one series, in its values' units."""
        return None if self.max_error is None else error_bound(self.max_error, self.relative, values)


def _tolerance(name: str, value: Any) -> float | None:
    """A tolerance: a finite number >= 0."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise SettingError.of(name, f"must be a number, not {value!r}")
    number = float(value)
    if not (math.isfinite(number) and number >= 0.0):
        raise SettingError.of(name, f"must be a finite number >= 0, not {number:g}")
    return number


def _whole(name: str, value: Any, problem: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise SettingError.of(name, f"{problem}, not {value!r}")
    number = int(value)
    if number >= _COUNT_LIMIT:
        raise SettingError.of(name, f"must be below 2**64, not {number}")
    return number


def _count(name: str, value: Any) -> int | None:
    """A point count: a whole number of at least 2 (the two ends are always kept)."""
    if value is None:
        return None
    number = _whole(name, value, "must be a whole number")
    if number < 2:
        raise SettingError.of(name, f"must be 2 or more, not {number}")
    return number


def _bound(value: Any) -> float | None:
    if value is None:
        return None
    number = math.nan if isinstance(value, bool) or not isinstance(value, numbers.Real) else float(value)
    if not (math.isfinite(number) and number >= 0.0):
        raise SettingError.of("max_error", f"must be a finite number >= 0, not {value!r}")
    return number


def _budget(value: Any) -> int | None:
    if value is None:
        return None
    number = _whole("max_bytes", value, "must be a whole number >= 0")
    if number < 0:
        raise SettingError.of("max_bytes", f"must be 0 or more, not {number}")
    return number
