"""Timestamps in the forms people hold them, turned into int64 nanoseconds.

The extension takes int64 nanoseconds and casts anything else with NumPy's
unsafe cast, so a datetime64[ms] array would arrive as milliseconds and be
read as nanoseconds without complaint. These helpers do the unit conversion
explicitly and refuse what cannot be converted exactly.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["TimeParseError", "UNIT_NS", "parse_time_strings", "to_nanoseconds"]

# Nanoseconds per unit, for numeric time columns.
UNIT_NS: dict[str, int] = {"ns": 1, "us": 1_000, "ms": 1_000_000, "s": 1_000_000_000}

_INT_RE = re.compile(r"[+-]?\d+")
# A trailing UTC designator or offset: "Z", "+01:00", "-0530", "+01".
_OFFSET_RE = re.compile(r"(?:Z|z|([+-])(\d{2}):?(\d{2})?)$")


class TimeParseError(ValueError):
    """A text that is not a time; ``index`` is its 0-based position."""

    def __init__(self, index: int, text: str) -> None:
        super().__init__(f"quillmere: cannot read {text!r} at index {index} as a time")
        self.index = index
        self.text = text


def _datetime_like_to_ns(arr: npt.NDArray[Any]) -> npt.NDArray[np.int64]:
    """datetime64 or timedelta64 of any unit -> int64 ns, refusing NaT and overflow."""
    if np.datetime_data(arr.dtype)[0] == "generic":
        raise ValueError("quillmere: timestamps of datetime64 without a unit cannot be converted")
    nat = np.isnat(arr)
    if nat.any():
        raise ValueError(f"quillmere: missing timestamp (NaT) at index {int(np.argmax(nat.ravel()))}")
    kind = "datetime64[ns]" if arr.dtype.kind == "M" else "timedelta64[ns]"
    try:
        ns = arr.astype(kind)
    except OverflowError:
        raise ValueError(
            "quillmere: timestamps lie outside what int64 nanoseconds can hold (years 1678 to 2261)"
        ) from None
    return np.ascontiguousarray(ns.view(np.int64))


def _pandas_to_ns(obj: Any) -> npt.NDArray[np.int64] | None:
    """A pandas DatetimeIndex or datetime Series -> UTC ns; None for anything else."""
    if not type(obj).__module__.startswith("pandas"):
        return None
    if getattr(getattr(obj, "dtype", None), "tz", None) is not None:
        # Timezone-aware: express in UTC and drop the zone, so the wall-clock
        # values NumPy sees are UTC.
        if hasattr(obj, "dt"):
            obj = obj.dt.tz_convert("UTC").dt.tz_localize(None)
        else:
            obj = obj.tz_convert("UTC").tz_localize(None)
    arr = np.asarray(obj.to_numpy() if hasattr(obj, "to_numpy") else obj)
    if arr.dtype.kind in "Mm":
        return _datetime_like_to_ns(arr)
    return None


def to_nanoseconds(timestamps: Any) -> npt.NDArray[np.int64]:
    """Return ``timestamps`` as a one-dimensional int64 array of nanoseconds.

    Accepted: integers (taken as nanoseconds already), whole-number floats,
    NumPy ``datetime64``/``timedelta64`` of any unit (converted to
    nanoseconds since 1970-01-01 UTC), and pandas ``DatetimeIndex`` or
    datetime Series, timezone-aware ones converted to UTC. Raises
    ``ValueError`` for fractional floats, NaT, and dates outside the int64
    nanosecond range.
    """
    from_pandas = _pandas_to_ns(timestamps)
    if from_pandas is not None:
        return from_pandas.ravel()
    arr = np.asarray(timestamps)
    if arr.dtype == np.int64:
        return np.ascontiguousarray(arr.ravel())
    kind = arr.dtype.kind
    if kind in "Mm":
        return _datetime_like_to_ns(arr).ravel()
    if kind in "iub":
        if kind == "u" and arr.size and int(arr.max()) > np.iinfo(np.int64).max:
            raise ValueError("quillmere: timestamps above 2**63 - 1 do not fit int64 nanoseconds")
        return np.ascontiguousarray(arr.astype(np.int64).ravel())
    if kind == "f":
        flat = arr.ravel()
        bad = ~np.isfinite(flat) | (flat != np.trunc(flat))
        bad |= np.abs(flat) >= 2.0**63
        if bad.any():
            i = int(np.argmax(bad))
            raise ValueError(
                f"quillmere: timestamp {float(flat[i])!r} at index {i} is not a whole number of nanoseconds"
            )
        return flat.astype(np.int64)
    if kind == "O" and arr.size:
        try:
            converted = np.asarray(arr.ravel().tolist(), dtype="datetime64[ns]")
        except (TypeError, ValueError):
            pass
        else:
            return _datetime_like_to_ns(converted)
    raise TypeError(
        f"quillmere: cannot read timestamps of dtype {arr.dtype}; give int64 nanoseconds or datetime64"
    )


def _parse_iso(strings: Sequence[str]) -> npt.NDArray[np.int64]:
    """ISO 8601 date-times, with an optional trailing Z or UTC offset, -> UTC ns."""
    naive: list[str] = []
    offsets = np.zeros(len(strings), dtype=np.int64)
    for i, s in enumerate(strings):
        s = s.strip()
        m = _OFFSET_RE.search(s) if len(s) > 10 else None
        if m is not None:
            if m.group(1):
                minutes = int(m.group(2)) * 60 + int(m.group(3) or 0)
                offsets[i] = (minutes if m.group(1) == "+" else -minutes) * 60_000_000_000
            s = s[: m.start()]
        naive.append(s)
    try:
        # Let NumPy pick the unit from the text, then convert: parsing straight
        # to [ns] would wrap silently for dates beyond 2262.
        parsed = np.array(naive, dtype="datetime64")
    except ValueError:
        for i, s in enumerate(naive):
            try:
                np.datetime64(s)
            except ValueError:
                raise TimeParseError(i, strings[i]) from None
        raise
    missing = np.isnat(parsed)
    if missing.any():  # an empty cell or the text "NaT"
        i = int(np.argmax(missing))
        raise TimeParseError(i, strings[i])
    return _datetime_like_to_ns(parsed) - offsets


def parse_time_strings(strings: Sequence[str], unit: str = "ns") -> npt.NDArray[np.int64]:
    """Parse a text time column into int64 nanoseconds.

    A column of integers is taken in ``unit`` (ns, us, ms or s); a column of
    decimal numbers is scaled by ``unit`` and rounded to the nearest
    nanosecond; anything else must be ISO 8601 date-times (``2024-05-01``,
    ``2024-05-01T12:00:00.25``, ``2024-05-01 12:00:00+02:00``), read as UTC
    unless they carry an offset. Raises ``ValueError`` naming the first row
    that cannot be read.
    """
    if unit not in UNIT_NS:
        raise ValueError(f"quillmere: unknown time unit {unit!r} (use ns, us, ms or s)")
    scale = UNIT_NS[unit]
    texts = [s.strip() for s in strings]
    if all(_INT_RE.fullmatch(s) for s in texts):
        limit = np.iinfo(np.int64).max // scale
        try:
            ints: npt.NDArray[np.int64] | None = np.array(texts, dtype=np.int64)
        except OverflowError:
            ints = None
        # Bounds on both sides: np.abs of the most negative int64 is itself
        # negative and would pass a check on the magnitude.
        if ints is None or (scale > 1 and bool(((ints > limit) | (ints < -limit)).any())):
            scaled = [int(s) * scale for s in texts]
            for i, (s, value) in enumerate(zip(texts, scaled)):
                if not -(2**63) <= value < 2**63:
                    raise ValueError(f"quillmere: time {s!r} at index {i} does not fit int64 nanoseconds")
            return np.array(scaled, dtype=np.int64)
        return ints * scale
    try:
        as_float = np.array(texts, dtype=np.float64) * scale
    except ValueError:
        return _parse_iso(texts)
    bad = ~np.isfinite(as_float) | (np.abs(as_float) >= 2.0**63)
    if bad.any():
        i = int(np.argmax(bad))
        raise TimeParseError(i, strings[i])
    return np.rint(as_float).astype(np.int64)
