"""Timestamps in the forms people hold them, turned into int64 nanoseconds.

The extension takes int64 nanoseconds and casts anything else with NumPy's
unsafe cast, so a datetime64[ms] array would arrive as milliseconds and be
read as nanoseconds without complaint. These helpers do the unit conversion
explicitly and refuse what cannot be converted exactly.
"""

from __future__ import annotations

import re
import warnings
from collections.abc import Sequence
from decimal import ROUND_HALF_UP, Decimal, localcontext
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = [
    "TimeParseError",
    "UNIT_NS",
    "arrow_times_to_ns",
    "decimal_strings_to_ns",
    "infer_time_unit",
    "named_like_years",
    "numbers_to_ns",
    "parse_time_strings",
    "to_nanoseconds",
    "year_shift_for",
    "years_to_ns",
]

# Nanoseconds per unit, for numeric time columns.
UNIT_NS: dict[str, int] = {"ns": 1, "us": 1_000, "ms": 1_000_000, "s": 1_000_000_000}

_INT_RE = re.compile(r"[+-]?\d+")
# A decimal number as text, optionally with an exponent: "12", "-0.25", ".5",
# "3.", "1.7e9". Only ASCII digits; no "nan", "inf" or digit separators.
_DECIMAL_RE = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?", re.ASCII)
_INT64_MAX = 2**63 - 1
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

    Accepted: integers (taken as nanoseconds already), whole-number floats
    (taken as nanoseconds too, with a ``UserWarning`` when that makes the
    series last under a second, as seconds would),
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
        flat = _whole_floats_to_ns(arr.ravel())
        if flat.size > 1 and int(flat.max()) - int(flat.min()) < 1_000_000_000:
            # Whole floats are taken as nanoseconds, as the extension takes
            # them; a series that lasts under a second that way is more
            # likely seconds (time.time(), a float column of a table).
            warnings.warn(
                f"quillmere: float timestamps are taken as nanoseconds, so this series lasts "
                f"{int(flat.max()) - int(flat.min())} ns; for seconds give "
                "np.round(t * 1e9).astype(np.int64), or datetime64",
                UserWarning,
                stacklevel=3,
            )
        return flat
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


def _whole_floats_to_ns(flat: npt.NDArray[np.floating[Any]]) -> npt.NDArray[np.int64]:
    """Whole-number floats as int64, refusing fractions, non-finite values
    and what int64 cannot hold."""
    bad = ~np.isfinite(flat) | (flat != np.trunc(flat))
    bad |= np.abs(flat) >= 2.0**63
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(
            f"quillmere: timestamp {float(flat[i])!r} at index {i} is not a whole number of nanoseconds"
        )
    return flat.astype(np.int64)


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
    decimal numbers is read exactly in ``unit`` and rounded to the nearest
    nanosecond, halves away from zero (see ``decimal_strings_to_ns``);
    anything else must be ISO 8601 date-times (``2024-05-01``,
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
    if all(_DECIMAL_RE.fullmatch(s) for s in texts):
        return decimal_strings_to_ns(texts, unit)
    return _parse_iso(texts)


def decimal_strings_to_ns(
    strings: Sequence[str] | npt.NDArray[np.str_], unit: str = "s"
) -> npt.NDArray[np.int64]:
    """Decimal numbers as text (``"1700000010.25"``, ``"-0.5"``, ``"1.7e9"``)
    in ``unit`` -> int64 nanoseconds, exactly.

    The integer and fractional digits are read apart, never through a
    float64 (which holds only about 16 significant digits, so that
    ``1700000010.25`` s would come back as ``...10.249999872``). Digits
    finer than a nanosecond are rounded to the nearest nanosecond, halves
    away from zero (``0.0000000005`` s is 1 ns, ``-0.0000000005`` s is
    -1 ns). Raises ``TimeParseError`` for a text that is not a decimal
    number, ``ValueError`` for one beyond the int64 nanosecond range.
    """
    if unit not in UNIT_NS:
        raise ValueError(f"quillmere: unknown time unit {unit!r} (use ns, us, ms or s)")
    texts = np.strings.strip(np.asarray(strings, dtype=np.str_))
    if texts.size == 0:
        return np.zeros(0, dtype=np.int64)
    texts = np.ascontiguousarray(texts.ravel())
    digits = len(str(UNIT_NS[unit])) - 1  # fractional digits that are whole nanoseconds
    # Work on the code points, one column of characters at a time: a handful
    # of array operations per character position instead of one Python
    # conversion per text.
    width = texts.dtype.itemsize // 4
    codes = texts.view(np.uint32).reshape(texts.size, width)
    length = np.strings.str_len(texts)
    first = codes[:, 0]
    negative = first == ord("-")
    start = (negative | (first == ord("+"))).astype(np.int64)
    found = np.strings.find(texts, ".")
    point = np.where(found < 0, length, found)
    whole_digits = point - start
    fraction_digits = np.maximum(length - point - 1, 0)
    # 18 digits always fit int64, so only longer integer parts can overflow.
    plain = (whole_digits + fraction_digits > 0) & (whole_digits <= 18)
    whole = np.zeros(texts.size, dtype=np.int64)
    fraction = np.zeros(texts.size, dtype=np.int64)
    round_up = np.zeros(texts.size, dtype=bool)
    for j in range(width):
        digit = codes[:, j] - np.uint32(ord("0"))  # wraps above 9 for anything but 0-9
        in_whole = (j >= start) & (j < point)
        in_fraction = (j > point) & (j < length)
        plain &= ~(in_whole | in_fraction) | (digit <= 9)
        value = np.minimum(digit, 9).astype(np.int64)
        whole = np.where(in_whole, whole * 10 + value, whole)
        place = j - point  # 1 for the first fractional digit
        fraction = np.where(in_fraction & (place <= digits), fraction * 10 + value, fraction)
        # Half away from zero: the first dropped digit alone decides.
        round_up |= in_fraction & (place == digits + 1) & (digit >= 5) & (digit <= 9)
    if not plain.all():
        # Exponents, very long integer parts, or no number at all: one text
        # at a time, which also finds the first bad one.
        return np.array([_decimal_text_to_ns(i, str(t), unit) for i, t in enumerate(texts)], dtype=np.int64)
    fraction *= 10 ** (digits - np.minimum(fraction_digits, digits))
    scale = UNIT_NS[unit]
    too_big = whole > _INT64_MAX // scale
    magnitude = np.where(too_big, 0, whole) * scale + fraction + round_up
    too_big |= magnitude < 0  # wrapped past int64
    if too_big.any():
        # Near or past the int64 range: the exact path decides (it also
        # accepts -2**63, whose magnitude int64 cannot hold).
        return np.array([_decimal_text_to_ns(i, str(t), unit) for i, t in enumerate(texts)], dtype=np.int64)
    result: npt.NDArray[np.int64] = np.where(negative, -magnitude, magnitude)
    return result


def _decimal_text_to_ns(index: int, text: str, unit: str) -> int:
    if not _DECIMAL_RE.fullmatch(text):
        raise TimeParseError(index, text)
    number = Decimal(text)
    if number.adjusted() > 30:
        ns = Decimal(2**64)  # far beyond the range; saves a huge exact product
    else:
        # Enough digits that the product is exact before the one rounding.
        with localcontext(prec=len(text) + 40):
            ns = (number * UNIT_NS[unit]).to_integral_value(rounding=ROUND_HALF_UP)
    if not -_INT64_MAX - 1 <= ns <= _INT64_MAX:
        raise ValueError(f"quillmere: time {text!r} at index {index} does not fit int64 nanoseconds")
    return int(ns)


# Calendar years that int64 nanoseconds since 1970 can hold whole.
_FIRST_YEAR, _LAST_YEAR = 1678, 2261


def years_to_ns(years: npt.ArrayLike) -> npt.NDArray[np.int64]:
    """Years as numbers (``1958``, ``1958.5``) -> int64 nanoseconds (UTC).

    A whole year is its 1 January, 00:00; a fraction is that share of the
    calendar year it falls in (leap years are 366 days), rounded to the
    nearest nanosecond. Raises ``ValueError`` for a value that is not finite
    or lies outside the years 1678 to 2261.
    """
    arr = np.asarray(years, dtype=np.float64).ravel()
    bad = ~np.isfinite(arr) | (arr < _FIRST_YEAR) | (arr >= _LAST_YEAR + 1)
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(
            f"quillmere: year {float(arr[i])!r} at index {i} lies outside {_FIRST_YEAR} to {_LAST_YEAR}"
        )
    whole = np.floor(arr)
    start = (whole.astype(np.int64) - 1970).astype("datetime64[Y]").astype("datetime64[ns]")
    length = (start.astype("datetime64[Y]") + np.timedelta64(1, "Y")).astype("datetime64[ns]") - start
    into_year = np.rint((arr - whole) * length.astype(np.float64)).astype(np.int64)
    ns: npt.NDArray[np.int64] = start.view(np.int64) + into_year
    return ns


# Column names that say a numeric time column counts calendar years.
_YEAR_NAMES = re.compile(r"year|yr|date", re.IGNORECASE)


def _epoch_bounds(unit_ns: int) -> tuple[float, float, float]:
    """The years 1900 and 2200, and one year, as counts of a unit."""
    per_second = 1e9 / unit_ns
    return -2_208_988_800 * per_second, 7_258_118_400 * per_second, 31_536_000 * per_second


def infer_time_unit(times: npt.ArrayLike, name: str | None = None) -> str | None:
    """The unit of a numeric time column when its magnitudes leave no doubt:
    "s", "ms", "us" or "ns" for epoch times, "year" for bare years; None
    when they do.

    Epoch times: every value lies between the years 1900 and 2200 in that
    unit, at least a year away from 1970 and all on the same side of it.
    The four ranges do not overlap (the year 2200 in seconds is 7.3e9, less
    than one year in milliseconds, 3.2e10), so at most one unit fits.
    Relative times that start near 0 (elapsed seconds, sample offsets in ns)
    and series that cross 1970 fit none and give None: their unit cannot be
    told from their size.

    Years: every value between 1678 and 2261 and the column named like one
    ("year", "yr", "date", "decimal date"); without the name a column of
    1700 to 2000 could as well count seconds or samples.
    """
    arr = np.asarray(times, dtype=np.float64).ravel()
    if arr.size == 0 or not np.isfinite(arr).all():
        return None
    lo, hi = float(arr.min()), float(arr.max())
    if name is not None and _YEAR_NAMES.search(name) and lo >= _FIRST_YEAR and hi < _LAST_YEAR + 1:
        return "year"
    for unit in ("s", "ms", "us", "ns"):
        first, last, one_year = _epoch_bounds(UNIT_NS[unit])
        if first <= lo and hi < last and (lo >= one_year or hi <= -one_year):
            return unit
    return None


# The Gregorian calendar repeats every 400 years (146,097 days), so bare
# years shifted by whole cycles keep every date and every leap day.
_CALENDAR_CYCLE = 400
_LAST_ERA_YEAR = 9999


def named_like_years(years: npt.ArrayLike, name: str) -> bool:
    """Whether a numeric column is named like years ("year", "date", ...)
    and every value lies within the years -9999 to 9999, of any era."""
    arr = np.asarray(years, dtype=np.float64).ravel()
    if arr.size == 0 or not np.isfinite(arr).all() or not _YEAR_NAMES.search(name):
        return False
    return float(arr.min()) >= -_LAST_ERA_YEAR and float(arr.max()) <= _LAST_ERA_YEAR


def year_shift_for(years: npt.ArrayLike) -> int | None:
    """The whole number of 400-year cycles, in years, that moves bare years
    into the years 1678 to 2261 that int64 nanoseconds hold (0 when they
    are there already); None when they span too much for that."""
    arr = np.asarray(years, dtype=np.float64).ravel()
    if arr.size == 0 or not np.isfinite(arr).all():
        return None
    lo, hi = float(arr.min()), float(arr.max())
    if lo >= _FIRST_YEAR and hi < _LAST_YEAR + 1:
        return 0
    shift = int(np.ceil((_FIRST_YEAR - lo) / _CALENDAR_CYCLE)) * _CALENDAR_CYCLE
    return shift if hi + shift < _LAST_YEAR + 1 else None


def numbers_to_ns(numbers: npt.ArrayLike, unit: str) -> npt.NDArray[np.int64]:
    """A numeric time column in ``unit`` (ns, us, ms, s or year) -> int64
    nanoseconds. Integers are scaled exactly; floats must come to whole
    nanoseconds (give decimal text to ``decimal_strings_to_ns`` to keep
    digits a float64 cannot hold); years as in ``years_to_ns``."""
    if unit == "year":
        return years_to_ns(numbers)
    if unit not in UNIT_NS:
        raise ValueError(f"quillmere: unknown time unit {unit!r} (use ns, us, ms, s or year)")
    arr = np.asarray(numbers).ravel()
    scale = UNIT_NS[unit]
    if arr.dtype.kind == "f":
        with np.errstate(invalid="ignore", over="ignore"):
            return _whole_floats_to_ns(arr * float(scale))
    ns = to_nanoseconds(arr)
    if scale > 1 and ns.size:
        limit = _INT64_MAX // scale
        # Both sides: np.abs of the most negative int64 is itself negative.
        outside = (ns > limit) | (ns < -limit)
        if outside.any():
            i = int(np.argmax(outside))
            raise ValueError(
                f"quillmere: time {int(ns[i])} {unit} at index {i} does not fit int64 nanoseconds"
            )
        ns = ns * scale
    return ns


def arrow_times_to_ns(column: Any, unit: str | None = None) -> npt.NDArray[np.int64]:
    """A time column as pyarrow's CSV or Parquet reader gives it -> int64
    nanoseconds (UTC for zoned timestamps).

    Timestamps and dates of any unit are converted exactly, refusing what
    lies outside the years 1678 to 2261; numbers are read in ``unit`` as
    ``numbers_to_ns`` does (``None`` means nanoseconds); text as
    ``parse_time_strings`` does. The column must hold no nulls: drop or
    report them first. Raises ``ValueError`` (``TimeParseError`` for text
    that is not a time).
    """
    import pyarrow as pa

    kind = column.type
    if column.null_count:
        i = int(np.argmax(np.asarray(column.is_null())))
        raise ValueError(f"quillmere: missing time at index {i}")
    if pa.types.is_timestamp(kind) or pa.types.is_date(kind):
        target = pa.timestamp("ns", tz=getattr(kind, "tz", None))
        try:
            as_ns = column.cast(target)
        except pa.ArrowInvalid:
            raise ValueError(
                "quillmere: times lie outside what int64 nanoseconds can hold (years 1678 to 2261)"
            ) from None
        return np.ascontiguousarray(as_ns.cast(pa.int64()).to_numpy(), dtype=np.int64)
    if pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind):
        return numbers_to_ns(column.to_numpy(), unit or "ns")
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        texts = column.to_numpy(zero_copy_only=False).astype(np.str_)
        if unit == "year":
            try:
                return years_to_ns(texts.astype(np.float64))
            except ValueError:
                bad = [i for i, t in enumerate(texts) if not _DECIMAL_RE.fullmatch(str(t).strip())]
                raise TimeParseError(bad[0], str(texts[bad[0]])) from None
        return parse_time_strings(texts.tolist(), unit or "ns")
    raise TypeError(f"quillmere: cannot read times of type {kind}")


def ns_to_decimal_strings(ns: npt.ArrayLike, unit: str) -> npt.NDArray[np.str_]:
    """int64 nanoseconds -> decimal texts in ``unit`` (ns, us, ms or s),
    exactly and as short as the value allows: 1_700_000_010_250_000_000 ns is
    "1700000010.25" s. The inverse of ``decimal_strings_to_ns``."""
    if unit not in UNIT_NS:
        raise ValueError(f"quillmere: unknown time unit {unit!r} (use ns, us, ms or s)")
    arr = np.asarray(ns, dtype=np.int64).ravel()
    scale = UNIT_NS[unit]
    if scale == 1:
        return arr.astype(np.str_)
    digits = len(str(scale)) - 1
    # Work on magnitudes as Python-free unsigned arithmetic: -2**63 has no
    # int64 magnitude.
    magnitude = np.where(arr < 0, -(arr.astype(np.uint64)), arr.astype(np.uint64))
    whole, fraction = np.divmod(magnitude, np.uint64(scale))
    sign = np.where(arr < 0, "-", "")
    fraction_text = np.strings.rstrip(np.strings.zfill(fraction.astype(np.str_), digits), "0")
    text = np.strings.add(sign, whole.astype(np.str_))
    with_point = np.strings.add(np.strings.add(text, "."), fraction_text)
    result: npt.NDArray[np.str_] = np.where(fraction == 0, text, with_point)
    return result
