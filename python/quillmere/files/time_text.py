"""Times written as text the way people write them, read with pyarrow's
``strptime``.

pyarrow's CSV reader already types ISO 8601 date-times (with a ``T`` or a
space) and dates. Everything else arrives as text: ``2012/01/01``,
``Jan 1 2000``, ``30.03.2024 22:00:00``. Those are read here by trying a
short table of formats, each with pyarrow's own parser, and taking the
first that reads every cell. A day-first and a month-first format that
both read every cell (``01/02/2000``) are a question only the user can
answer (``--dayfirst``, or ``--time-format``); they are never guessed.

Also here: YYYYMMDD integers (``19580329``), which look like numbers but
are dates, and the time of day of a file that keeps it in a column of its
own, where ``24:00`` is the midnight that ends the day.
"""

from __future__ import annotations

import re
from typing import Any

import numpy as np
import numpy.typing as npt

from quillmere.errors import require

__all__ = [
    "AmbiguousDates",
    "DURATION_UNITS",
    "duration_to_ns",
    "YYYYMMDD",
    "infer_text_format",
    "is_yyyymmdd",
    "parse_with_format",
    "time_of_day_to_ns",
    "write_with_format",
]

# A calendar date as an integer: 19580329.
YYYYMMDD = "%Y%m%d"

# Date parts, in the order they are tried. A pair is (day first, month
# first): the same text in the two orders, which the data may not settle.
_DATES: tuple[str | tuple[str, str], ...] = (
    "%Y/%m/%d",
    "%Y.%m.%d",
    "%Y-%m-%d",
    ("%d.%m.%Y", "%m.%d.%Y"),
    ("%d/%m/%Y", "%m/%d/%Y"),
    ("%d-%m-%Y", "%m-%d-%Y"),
    "%b %d %Y",
    "%b %d, %Y",
    "%d %b %Y",
    "%d-%b-%Y",
)
# Time-of-day parts that may follow a date, after a space or a T.
_TIMES = ("", " %H:%M:%S", " %H:%M", "T%H:%M:%S", "T%H:%M")
_SECONDS = 1_000_000_000
_DAY = 86_400 * _SECONDS
_TIME_OF_DAY = re.compile(r"^(?P<h>\d{1,2}):(?P<m>\d{2})(?::(?P<s>\d{2}))?$")


class AmbiguousDates(ValueError):
    """Dates that read both day first and month first."""

    def __init__(self, example: str, dayfirst: str, monthfirst: str) -> None:
        super().__init__(example)
        self.example = example
        self.dayfirst = dayfirst
        self.monthfirst = monthfirst


def _candidates() -> list[str | tuple[str, str]]:
    found: list[str | tuple[str, str]] = []
    for date in _DATES:
        for time in _TIMES:
            if isinstance(date, tuple):
                found.append((date[0] + time, date[1] + time))
            else:
                found.append(date + time)
    return found


def _reads_all(texts: Any, fmt: str) -> Any | None:
    """The texts as int64 seconds' timestamps by ``fmt``, or None when one of
    them does not read."""
    pc = require("pyarrow.compute", "parquet", "reading times")
    parsed = pc.strptime(texts, format=fmt, unit="s", error_is_null=True)
    return None if parsed.null_count else parsed


def infer_text_format(texts: Any, dayfirst: bool = False) -> str | None:
    """The first format of the table that reads every text (a pyarrow array
    of strings without nulls), or None when none does. Raises
    ``AmbiguousDates`` for dates that read both ways, unless ``dayfirst``."""
    pa = require("pyarrow", "parquet", "reading times")
    texts = pa.chunked_array([texts]) if isinstance(texts, pa.Array) else texts
    pc = require("pyarrow.compute", "parquet", "reading times")
    texts = pc.utf8_trim_whitespace(texts)
    if len(texts) == 0:
        return None
    # Most columns are decided by their first cell; only formats that read
    # it are tried on the whole column.
    head = texts.slice(0, 1)
    for candidate in _candidates():
        if isinstance(candidate, tuple):
            day, month = candidate
            day_ok = _reads_all(head, day) is not None and _reads_all(texts, day) is not None
            month_ok = _reads_all(head, month) is not None and _reads_all(texts, month) is not None
            if day_ok and month_ok and not dayfirst:
                raise AmbiguousDates(str(texts[0].as_py()), day, month)
            if day_ok:
                return day
            if month_ok:
                return month
        elif _reads_all(head, candidate) is not None and _reads_all(texts, candidate) is not None:
            return candidate
    return None


def parse_with_format(texts: Any, fmt: str) -> npt.NDArray[np.int64]:
    """Texts (a pyarrow array of strings without nulls) read by the
    strftime-style ``fmt``, as int64 UTC nanoseconds. Raises ``ValueError``
    naming the first text that does not read (``at index N``), or one
    outside what int64 nanoseconds can hold."""
    pa = require("pyarrow", "parquet", "reading times")
    pc = require("pyarrow.compute", "parquet", "reading times")
    texts = pc.utf8_trim_whitespace(texts)
    # Seconds first: a date before 1678 does not fit nanoseconds, and
    # pyarrow would turn it into a null like any text that does not read.
    parsed = pc.strptime(texts, format=fmt, unit="s", error_is_null=True)
    if parsed.null_count:
        i = int(np.argmax(np.asarray(parsed.is_null())))
        raise ValueError(f"quillmere: cannot read {texts[i].as_py()!r} at index {i} by --time-format {fmt!r}")
    seconds = np.asarray(parsed.cast(pa.int64()).to_numpy(), dtype=np.int64)
    limit = np.iinfo(np.int64).max // _SECONDS
    outside = (seconds > limit) | (seconds < -limit)
    if outside.any():
        i = int(np.argmax(outside))
        raise ValueError(
            f"quillmere: time {texts[i].as_py()!r} at index {i} lies outside what int64 nanoseconds "
            "can hold (years 1678 to 2261)"
        )
    return seconds * _SECONDS


def is_yyyymmdd(numbers: npt.NDArray[Any]) -> bool:
    """Whether integers are all calendar dates written as YYYYMMDD, between
    the years 1678 and 2261."""
    if numbers.size == 0 or numbers.dtype.kind not in "iu":
        return False
    if int(numbers.min()) < 16780101 or int(numbers.max()) > 22611231:
        return False
    month = (numbers // 100) % 100
    day = numbers % 100
    return bool(((month >= 1) & (month <= 12) & (day >= 1) & (day <= 31)).all())


def time_of_day_to_ns(texts: Any) -> npt.NDArray[np.int64]:
    """``HH:MM`` or ``HH:MM:SS`` (a pyarrow array of strings without nulls)
    as nanoseconds into the day. ``24:00`` is the midnight that ends the day
    (a day's length), as weather files write their last hour. Raises
    ``ValueError`` naming the first text that is no time of day (``at index
    N``)."""
    pa = require("pyarrow", "parquet", "reading times")
    pc = require("pyarrow.compute", "parquet", "reading times")
    texts = pc.utf8_trim_whitespace(texts)
    parts = pc.extract_regex(texts, _TIME_OF_DAY.pattern)
    if isinstance(parts, pa.ChunkedArray):
        parts = parts.combine_chunks()
    found = ~np.asarray(parts.is_null(), dtype=bool)

    def field(name: str) -> npt.NDArray[np.int64]:
        column = pc.if_else(pc.equal(parts.field(name), ""), "0", parts.field(name))
        return np.asarray(pc.fill_null(column, "99").cast(pa.int64()).to_numpy(), dtype=np.int64)

    hours, minutes, seconds = field("h"), field("m"), field("s")
    within = (hours < 24) & (minutes < 60) & (seconds < 60)
    midnight = (hours == 24) & (minutes == 0) & (seconds == 0)
    bad = ~found | ~(within | midnight)
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"quillmere: cannot read {texts[i].as_py()!r} at index {i} as a time of day")
    out: npt.NDArray[np.int64] = ((hours * 60 + minutes) * 60 + seconds) * _SECONDS
    return out


def write_with_format(ns: npt.NDArray[np.int64], fmt: str) -> npt.NDArray[np.str_]:
    """int64 UTC nanoseconds as texts by ``fmt`` (pyarrow's strftime); whole
    seconds are written without a fraction."""
    pa = require("pyarrow", "parquet", "writing times")
    pc = require("pyarrow.compute", "parquet", "writing times")
    whole = bool((ns % _SECONDS == 0).all())
    unit = "s" if whole else "ns"
    values = ns // _SECONDS if whole else ns
    stamps = pa.array(values, type=pa.int64()).cast(pa.timestamp(unit))
    texts: npt.NDArray[np.str_] = np.asarray(
        pc.strftime(stamps, format=fmt).to_numpy(zero_copy_only=False), dtype=np.str_
    )
    return texts


# Units of a duration (--every 15min, --zoom 10min:15min), in nanoseconds.
DURATION_UNITS: dict[str, int] = {
    "ns": 1,
    "us": 1_000,
    "ms": 1_000_000,
    "s": _SECONDS,
    "min": 60 * _SECONDS,
    "h": 3_600 * _SECONDS,
    "d": 86_400 * _SECONDS,
}
_DURATION = re.compile(r"\s*([0-9]*\.?[0-9]+(?:[eE][+-]?\d+)?)\s*([a-z]+)\s*")


def duration_to_ns(text: str) -> int | None:
    """A duration with its unit (``1h``, ``15min``, ``0.5s``) as whole
    nanoseconds (rounded), or None when the text is not one."""
    found = _DURATION.fullmatch(text)
    if found is None or found.group(2) not in DURATION_UNITS:
        return None
    return round(float(found.group(1)) * DURATION_UNITS[found.group(2)])
