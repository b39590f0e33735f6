"""From the typed columns of a table to the series to compress.

Real tables are wide (several value columns, some of them text), have gaps
(empty cells, "NA"), keep time in seconds, milliseconds or bare years, or
have no time column at all. This module decides, column by column, what
becomes a series and says so:

* the time column is the one given, or one named like a time, or the first;
  with ``no_time`` there is none, and the row number is the time (or, with a
  ``rate`` in Hz, the row number over the rate, in nanoseconds);
* a numeric time column is read in the unit given, or else in the unit its
  name or its magnitudes make certain (``infer_time_unit``); when neither
  does, as nanoseconds, with a note naming ``--time-unit``;
* value columns are the ones given, or else every numeric column but the
  time; text columns are skipped with a note (a text column that was asked
  for is an error naming its first non-number and where it is);
* a gap (missing time or value, or a value that is not finite) is an error
  naming the column and the place, unless ``dropna``: then that row is left
  out of that series only, and a note counts them per column;
* times must increase strictly; the first place where they do not is named.

Places are named by the reader's ``where`` (file lines for text files, rows
for the others), so that every message counts rows the same way.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from quillmere.errors import require
from quillmere.files.time_text import (
    YYYYMMDD,
    AmbiguousDates,
    infer_text_format,
    is_yyyymmdd,
    parse_with_format,
    time_of_day_to_ns,
)
from quillmere.streams.timestamps import (
    UNIT_NS,
    TimeParseError,
    arrow_times_to_ns,
    decimal_strings_to_ns,
    infer_time_unit,
    named_like_years,
    year_shift_for,
    years_to_ns,
)

__all__ = ["TIME_NAMES", "TIME_UNITS", "TableOptions", "TableSeries", "TableSeriesSet", "table_series"]

# Column names taken as the time column when none is given.
TIME_NAMES = ("time_ns", "time", "timestamp", "timestamps", "datetime", "date", "t", "ts")
# Units a numeric time column may be read in.
TIME_UNITS = (*UNIT_NS, "year")
# A unit at the end of a column name: "time_ns", "t (ms)", "elapsed[s]".
_DECIMAL_TEXT = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?", re.ASCII)
_UNIT_IN_NAME = re.compile(r"[_\s(\[](ns|us|ms|s)[)\]]?$", re.IGNORECASE)


class TableError(ValueError):
    """A table that cannot give the series asked for; the message is one line."""


@dataclass(frozen=True)
class TableOptions:
    """How to read series out of a table (the command line's column options)."""

    time_column: str | None = None
    value_columns: tuple[str, ...] = ()
    time_unit: str | None = None  # None: from the column's name or magnitudes
    no_time: bool = False
    rate: float | None = None  # Hz, with no_time
    dropna: bool = False
    time_format: str | None = None  # strftime-style, for text times in no usual form
    dayfirst: bool = False  # dates that read both ways are day first
    time_of_day_column: str | None = None  # the time of day, when the time column holds dates
    sort: bool = False  # sort rows by time rather than refuse them out of order
    duplicates: str | None = None  # "first", "last" or "mean": rows sharing a time become one


@dataclass(frozen=True)
class TableSeries:
    column: str
    timestamps: npt.NDArray[np.int64]
    values: npt.NDArray[np.float64]
    dropped: int = 0


@dataclass
class TableSeriesSet:
    """The series of one table, the time column they share (None with
    ``no_time``) and the notes to show the user (one line each, without the
    "quillmere: " prefix)."""

    time_column: str | None
    series: list[TableSeries]
    notes: list[str] = field(default_factory=list)
    time_format: str = "ns"  # "datetime", the unit numbers were read in, or "none"
    # How the times were written, beyond time_format, to write them back so.
    time_pattern: str | None = None  # strftime-style, for text times not in ISO 8601
    year_shift: int = 0  # years added to bare years to fit int64 nanoseconds
    time_of_day_column: str | None = None
    time_of_day_pattern: str | None = None  # "%H:%M" or "%H:%M:%S"; "24:00" ends a day


@dataclass(frozen=True)
class TimeColumn:
    """A time column read: int64 ns, and how it was written."""

    ns: npt.NDArray[np.int64]
    format: str  # "datetime", or the unit its numbers were read in
    pattern: str | None = None
    year_shift: int = 0


def _arrow_column(column: Any) -> Any:
    pa = require("pyarrow", "parquet", "reading tables")
    if isinstance(column, pa.ChunkedArray):
        return column
    if isinstance(column, pa.Array):
        return pa.chunked_array([column])
    return pa.chunked_array([pa.array(np.asarray(column))])


def _resolve(names: Sequence[str], wanted: str, source: str) -> str:
    """The column called ``wanted``, or, for a number, the one at that 0-based position."""
    if wanted in names:
        return wanted
    if wanted.isdigit() and int(wanted) < len(names):
        return names[int(wanted)]
    raise TableError(f"quillmere: {source}: no column {wanted!r} (columns: {', '.join(names)})")


def _is_numeric(kind: Any) -> bool:
    pa = require("pyarrow", "parquet", "reading tables")
    return bool(
        pa.types.is_integer(kind)
        or pa.types.is_floating(kind)
        or pa.types.is_boolean(kind)
        or pa.types.is_decimal(kind)
        or pa.types.is_null(kind)
    )


def _first_non_number(column: Any) -> tuple[int, str]:
    """Position and text of the first cell of a text column that is not a
    number; read a block at a time, since it is usually near the start."""
    block = 4096
    for start in range(0, len(column), block):
        for i, text in enumerate(column.slice(start, block).to_pylist()):
            if text is None:
                continue
            try:
                float(_THOUSANDS.sub(r"\1", text))
            except (TypeError, ValueError):
                return start + i, str(text)
    return 0, ""


# A comma between groups of three digits, as in "1,007.5".
_THOUSANDS = re.compile(r"(\d),(?=\d{3}(?:\D|$))")


def _unit_for(name: str, times: npt.NDArray[Any], given: str | None, notes: list[str], source: str) -> str:
    """The unit of a numeric time column (or ``YYYYMMDD`` for integer
    dates): the one given, the one at the end of its name, the one its
    magnitudes make certain; else nanoseconds unless that would make the
    whole series last less than a second, which is refused naming the
    units it could be in."""
    if given is not None:
        return given
    in_name = _UNIT_IN_NAME.search(name)
    if in_name:
        return in_name.group(1).lower()
    if is_yyyymmdd(times):
        notes.append(f"{source}: reading time column {name!r} as dates written YYYYMMDD")
        return YYYYMMDD
    inferred = infer_time_unit(times, name)
    if inferred is None and named_like_years(times, name):
        inferred = "year"
    if inferred is not None:
        if inferred != "ns":
            shown = "years" if inferred == "year" else f"epoch {inferred}"
            notes.append(f"{source}: reading time column {name!r} as {shown} (give --time-unit to choose)")
        return inferred
    # Nanoseconds it is, unless that makes the whole series last less than
    # a second: 20 rows of epoch seconds or of sample numbers read as
    # nanoseconds would span 2e-08 s, which is no one's series.
    if times.size and float(times.max()) - float(times.min()) < 1e9:
        span = float(times.max()) - float(times.min())
        spans = [f"{_duration(span * scale)} as {unit}" for unit, scale in UNIT_NS.items()]
        raise TableError(
            f"quillmere: {source}: time column {name!r} ({_number(times.min())} to {_number(times.max())}) "
            f"has no unit in its name and its size fits none (the series would last "
            f"{', '.join(spans[:-1])} or {spans[-1]}); give --time-unit {'|'.join(TIME_UNITS)}, "
            "or --no-time if it is no time"
        )
    return "ns"


def _duration(ns: float) -> str:
    """A span of nanoseconds as people say it: 3.6 s, 1 h."""
    for unit, size in (("d", 86_400e9), ("h", 3_600e9), ("min", 60e9), ("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= size:
            return f"{ns / size:.3g} {unit}"
    return f"{ns:.3g} ns"


def _number(x: Any) -> str:
    return f"{x:.6g}" if isinstance(x, (float, np.floating)) else str(x)


def _years(source: str, name: str, years: npt.NDArray[np.float64]) -> TimeColumn:
    """Bare years of any era: shifted by whole 400-year cycles (which
    repeat the calendar exactly) into what int64 nanoseconds hold."""
    shift = year_shift_for(years)
    if shift is None:
        raise TableError(
            f"quillmere: {source}: time column {name!r}: years {_number(np.nanmin(years))} to "
            f"{_number(np.nanmax(years))} span more than int64 nanoseconds can hold (583 years)"
        )
    return TimeColumn(years_to_ns(years + shift), "year", None, shift)


def column_times(
    source: str,
    name: str,
    column: Any,
    options: TableOptions,
    where: Callable[[int], str],
    text_of: Callable[[str], Any] | None = None,
    notes: list[str] | None = None,
) -> TimeColumn:
    """A time column (without nulls) as int64 ns, and how it was written:
    "datetime", or the unit its numbers were read in, with the text format
    of dates not in ISO 8601. Notes about the unit go to ``notes``."""
    pa = require("pyarrow", "parquet", "reading tables")
    column = _arrow_column(column)
    kind = column.type
    notes = notes if notes is not None else []
    text = pa.types.is_string(kind) or pa.types.is_large_string(kind)
    try:
        if options.time_format is not None:
            texts = column if text else column.cast(pa.string())
            return TimeColumn(parse_with_format(texts, options.time_format), "datetime", options.time_format)
        if _is_numeric(kind):
            numbers = column.to_numpy()
            unit = _unit_for(name, numbers, options.time_unit, notes, source)
            if unit == YYYYMMDD:
                return TimeColumn(parse_with_format(column.cast(pa.string()), YYYYMMDD), "datetime", YYYYMMDD)
            if unit == "year":
                return _years(source, name, np.asarray(numbers, dtype=np.float64))
            if pa.types.is_floating(kind) and text_of is not None:
                # Decimal text read as float64 keeps about 16 digits; go back
                # to the text for the exact instants.
                texts = text_of(name).to_numpy(zero_copy_only=False).astype(np.str_)
                return TimeColumn(decimal_strings_to_ns(texts, unit), unit)
            return TimeColumn(arrow_times_to_ns(column, unit), unit)
        if text:
            if options.time_unit == "year":
                years = np.asarray(column.to_numpy(zero_copy_only=False), dtype=np.float64)
                return _years(source, name, years)
            first = column[0].as_py() if len(column) else ""
            numeric = bool(_DECIMAL_TEXT.fullmatch(str(first).strip()))
            unit = options.time_unit or "ns"
            try:
                return TimeColumn(arrow_times_to_ns(column, unit), unit if numeric else "datetime")
            except TimeParseError:
                found = None if numeric else infer_text_format(column, options.dayfirst)
                if found is None:
                    raise
                return TimeColumn(parse_with_format(column, found), "datetime", found)
        return TimeColumn(arrow_times_to_ns(column, options.time_unit), "datetime")
    except TableError:
        raise
    except AmbiguousDates as ambiguous:
        raise TableError(
            f"quillmere: {source}: time column {name!r}: {ambiguous.example!r} reads day first "
            f"({ambiguous.dayfirst}) and month first ({ambiguous.monthfirst}); give --dayfirst, or "
            f"--time-format {ambiguous.monthfirst!r}"
        ) from None
    except TimeParseError as error:
        raise TableError(
            f"quillmere: {source}: time column {name!r}: cannot read {error.text!r} "
            f"({where(error.index)}) as a time (give --time-format, such as '%d.%m.%Y %H:%M')"
        ) from None
    except (ValueError, TypeError) as error:
        message = " ".join(str(error).split()).removeprefix("quillmere: ")
        found_at = re.search(r" at index (\d+)", message)
        if found_at:
            message = message.replace(found_at.group(0), f" ({where(int(found_at.group(1)))})")
        raise TableError(f"quillmere: {source}: time column {name!r}: {message}") from None


def _with_time_of_day(
    source: str,
    name: str,
    dates: npt.NDArray[np.int64],
    column: Any,
    where: Callable[[int], str],
) -> tuple[npt.NDArray[np.int64], str, bool]:
    """Dates plus the time of day of another column; the pattern it was
    written in, and whether it wrote a day's last midnight as 24:00."""
    pa = require("pyarrow", "parquet", "reading tables")
    column = _arrow_column(column)
    if not (pa.types.is_string(column.type) or pa.types.is_large_string(column.type)):
        column = column.cast(pa.string())
    try:
        into_day = time_of_day_to_ns(column)
    except ValueError as error:
        message = " ".join(str(error).split()).removeprefix("quillmere: ")
        found_at = re.search(r" at index (\d+)", message)
        if found_at:
            message = message.replace(found_at.group(0), f" ({where(int(found_at.group(1)))})")
        raise TableError(f"quillmere: {source}: time-of-day column {name!r}: {message}") from None
    first = str(column[0].as_py()).strip() if len(column) else ""
    pattern = "%H:%M:%S" if first.count(":") == 2 else "%H:%M"
    return dates + into_day, pattern, bool((into_day == 86_400 * 1_000_000_000).any())


def _row_times(rows: int, rate: float | None) -> npt.NDArray[np.int64]:
    index = np.arange(rows, dtype=np.int64)
    if rate is None:
        return index
    if not (np.isfinite(rate) and 0 < rate <= 1e9):
        raise TableError(f"quillmere: --rate must be above 0 and at most 1e9 Hz, not {rate!r}")
    return np.rint(index * (1e9 / rate)).astype(np.int64)


def table_series(
    source: str,
    columns: Mapping[str, Any],
    options: TableOptions,
    where: Callable[[int], str],
    text_of: Callable[[str], Any] | None = None,
    only_one: bool = False,
) -> TableSeriesSet:
    """The series of a table of typed columns (pyarrow arrays, or NumPy
    arrays), by ``options``.

    ``where(row)`` names a 0-based data row for messages ("line 12");
    ``text_of(name)`` gives a column again as text, for exact decimal times.
    With ``only_one`` a table of several value columns is an error asking
    for one. Raises ``TableError`` with a one-line message.
    """
    names = list(columns)
    if not names:
        raise TableError(f"quillmere: {source}: no columns")
    if options.rate is not None and not options.no_time:
        raise TableError("quillmere: --rate goes with --no-time (it sets the time of each row)")
    if options.duplicates not in (None, *DUPLICATE_RULES):
        raise TableError(
            f"quillmere: --duplicates is {' or '.join(DUPLICATE_RULES)}, not {options.duplicates!r}"
        )
    arrow = {name: _arrow_column(columns[name]) for name in names}
    notes: list[str] = []
    time_name: str | None = None
    of_day: str | None = None
    if options.no_time:
        if options.time_column is not None:
            raise TableError("quillmere: give --time-col or --no-time, not both")
        if not options.value_columns:
            _refuse_dropping_times(source, arrow)
    elif options.time_column is not None:
        time_name = _resolve(names, options.time_column, source)
        if options.time_of_day_column is not None:
            of_day = _resolve(names, options.time_of_day_column, source)
    else:
        time_name = next((n for n in names if n.strip().lower() in TIME_NAMES), names[0])

    taken = {time_name, of_day}
    if options.value_columns:
        chosen = [_resolve(names, n, source) for n in options.value_columns]
        for name in chosen:
            if name in taken:
                raise TableError(f"quillmere: {source}: {name!r} is the time column")
    else:
        chosen = []
        for name in names:
            if name in taken:
                continue
            if _is_numeric(arrow[name].type):
                chosen.append(name)
            else:
                notes.append(_skipped(source, name, arrow[name], where))
        if not chosen:
            if time_name is None:
                raise TableError(f"quillmere: {source}: no numeric column")
            # A column of numbers spoilt by a marker text: say which and how.
            skipped = [n.removeprefix(f"{source}: ") for n in notes if "--na-values" in n]
            if skipped:
                raise TableError(
                    f"quillmere: {source}: no numeric column besides the time column "
                    f"{time_name!r}: {skipped[0]}"
                )
            raise TableError(
                f"quillmere: {source}: no numeric column besides the time column {time_name!r} "
                "(a series needs a time column and a value column; give --no-time if the file "
                "has no time column)"
            )
    if only_one and len(chosen) > 1:
        raise TableError(
            f"quillmere: {source} has {len(chosen)} value columns "
            f"({', '.join(chosen)}); choose one with --value-col"
        )
    for name in chosen:
        if not _is_numeric(arrow[name].type):
            row, text = _first_non_number(arrow[name])
            raise TableError(
                f"quillmere: {source}: column {name!r}: cannot read {text!r} ({where(row)}) as a number"
                f"{na_hint(arrow[name], text)}"
            )

    rows = len(arrow[names[0]])
    found_set = TableSeriesSet(time_name, [], notes, "none")
    if time_name is None:
        times = _row_times(rows, options.rate)
        time_missing = np.zeros(rows, dtype=bool)
    else:
        column = arrow[time_name]
        time_missing = np.asarray(column.is_null(), dtype=bool)
        if of_day is not None:
            time_missing |= np.asarray(arrow[of_day].is_null(), dtype=bool)
        if time_missing.any():
            if not options.dropna:
                row = int(np.argmax(time_missing))
                raise TableError(
                    f"quillmere: {source}: time column {time_name!r}: empty cell "
                    f"({where(row)}); give --dropna to leave such rows out"
                )
            column = column.filter(~time_missing)
        read = column_times(
            source, time_name, column, options, where, None if time_missing.any() else text_of, notes
        )
        present = read.ns
        found_set.time_format = read.format
        found_set.time_pattern = read.pattern
        found_set.year_shift = read.year_shift
        if of_day is not None:
            of_day_column = arrow[of_day].filter(~time_missing) if time_missing.any() else arrow[of_day]
            present, pattern, midnight_24 = _with_time_of_day(source, of_day, present, of_day_column, where)
            found_set.time_of_day_column = of_day
            found_set.time_of_day_pattern = pattern + (MIDNIGHT_24 if midnight_24 else "")
            if found_set.time_pattern is None:
                found_set.time_pattern = "%Y-%m-%d"
        times = np.zeros(rows, dtype=np.int64)
        times[~time_missing] = present

    for name in chosen:
        values = np.asarray(arrow[name].to_numpy(zero_copy_only=False), dtype=np.float64)
        gaps = time_missing | ~np.isfinite(values)
        dropped = 0
        rows_kept: npt.NDArray[np.intp] | None
        if gaps.any():
            if not options.dropna:
                row = int(np.argmax(gaps))
                if time_missing[row]:
                    what = "empty time cell"
                elif np.isnan(values[row]):
                    what = "empty cell or missing value"
                else:
                    what = f"non-finite value {float(values[row])!r}"
                raise TableError(
                    f"quillmere: {source}: column {name!r}: {what} ({where(row)}); "
                    "give --dropna to leave such rows out"
                )
            keep = ~gaps
            dropped = int(gaps.sum())
            rows_kept = np.flatnonzero(keep)
            series_times, values = times[keep], values[keep]
            notes.append(
                f"{source}: column {name!r}: left out {dropped:,} "
                f"row{'s' if dropped != 1 else ''} with gaps (--dropna)"
            )
        else:
            rows_kept = np.arange(rows)
            series_times = times
        if options.sort:
            order = np.argsort(series_times, kind="stable")
            series_times, values, rows_kept = series_times[order], values[order], rows_kept[order]
        if options.duplicates is not None:
            series_times, values, merged = merge_duplicates(series_times, values, options.duplicates)
            if merged:
                notes.append(
                    f"{source}: column {name!r}: merged {merged:,} row{'s' if merged != 1 else ''} "
                    f"sharing a time into one (--duplicates {options.duplicates})"
                )
                rows_kept = None
        hint = _key_hint(source, arrow, taken, chosen)
        _check_increasing(source, time_name, series_times, rows_kept, where, options, hint)
        found_set.series.append(TableSeries(name, series_times, values, dropped))
    return found_set


# Rules for rows that share a time (--duplicates).
DUPLICATE_RULES = ("first", "last", "mean")
# Appended to a time-of-day pattern when the file ended its days at 24:00.
MIDNIGHT_24 = "|24:00"


def merge_duplicates(
    times: npt.NDArray[np.int64], values: npt.NDArray[np.float64], rule: str
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], int]:
    """Sorted times with runs of equal ones made one row by ``rule``
    ("first", "last" or "mean" of the run's values); and how many rows went.
    Times that go back are left as they are, for the caller to refuse."""
    if times.size < 2:
        return times, values, 0
    starts = np.flatnonzero(np.concatenate(([True], times[1:] != times[:-1])))
    if starts.size == times.size:
        return times, values, 0
    if rule == "first":
        merged = values[starts]
    elif rule == "last":
        merged = values[np.concatenate((starts[1:], [times.size])) - 1]
    else:
        merged = np.add.reduceat(values, starts) / np.diff(np.concatenate((starts, [times.size])))
    return times[starts], np.ascontiguousarray(merged, dtype=np.float64), int(times.size - starts.size)


def _refuse_dropping_times(source: str, arrow: Mapping[str, Any]) -> None:
    """--no-time replaces the times by row numbers; a column that holds
    times would then be dropped or taken for values, without a word."""
    pa = require("pyarrow", "parquet", "reading tables")
    for name, column in arrow.items():
        kind = column.type
        if pa.types.is_timestamp(kind) or pa.types.is_date(kind) or name.strip().lower() in TIME_NAMES:
            raise TableError(
                f"quillmere: {source}: --no-time would drop the time column {name!r}; give --time-col "
                f"{name!r} (with --sort if its rows are out of order), or name the values with --value-col"
            )


def _key_hint(source: str, arrow: Mapping[str, Any], taken: set[str | None], chosen: list[str]) -> str:
    """A pointer to compress-table when the table has a text column that
    repeats: a long table of several series, whose times interleave."""
    pa = require("pyarrow", "parquet", "reading tables")
    for name, column in arrow.items():
        if name in taken or name in chosen:
            continue
        if (
            pa.types.is_string(column.type)
            or pa.types.is_large_string(column.type)
            or pa.types.is_dictionary(column.type)
        ):
            distinct = column.unique() if len(column) <= 1_000_000 else column.slice(0, 1_000_000).unique()
            if 1 < len(distinct) < len(column):
                return (
                    f"; {name!r} looks like a key naming several series: "
                    f"compress them with compress-table {source} --by {name}"
                )
    return ""


def first_non_number(column: Any) -> tuple[int, str] | None:
    """Position and text of the first cell of a text column that is not a
    number, or None when every cell is one (or missing)."""
    row, text = _first_non_number(_arrow_column(column))
    return None if text == "" else (row, text)


def na_hint(column: Any, text: str) -> str:
    """A column of numbers with a few cells of one marker text ("ERR",
    "--"): the option that makes them gaps."""
    pc = require("pyarrow.compute", "parquet", "reading tables")
    number = r"^\s*[+-]?(\d{1,3}(,\d{3})+(\.\d*)?|\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$"
    numbers = pc.sum(pc.match_substring_regex(column, number)).as_py()
    if not numbers or numbers < (len(column) - column.null_count) / 2:
        return ""
    return f"; give --na-values {text} if it marks a missing value"


def _skipped(source: str, name: str, column: Any, where: Callable[[int], str]) -> str:
    pa = require("pyarrow", "parquet", "reading tables")
    if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
        row, text = _first_non_number(column)
        return (
            f"{source}: skipping column {name!r}: not numeric ({text!r}, {where(row)}){na_hint(column, text)}"
        )
    return f"{source}: skipping column {name!r}: not numeric ({column.type})"


def _check_increasing(
    source: str,
    time_name: str | None,
    times: npt.NDArray[np.int64],
    rows: npt.NDArray[np.intp] | None,
    where: Callable[[int], str],
    options: TableOptions,
    hint: str,
) -> None:
    if times.size < 2:
        return
    bad = times[1:] <= times[:-1]
    if not bad.any():
        return
    i = int(np.argmax(bad)) + 1
    place = f" ({where(int(rows[i]))})" if rows is not None else ""
    repeats = times[i] == times[i - 1]
    what = "repeats" if repeats else "goes back"
    if hint:
        advice = hint.removeprefix("; ")
    elif repeats:
        advice = f"give --duplicates {'|'.join(DUPLICATE_RULES)} to make rows sharing a time one"
    else:
        advice = "give --sort to sort the rows by time"
    raise TableError(
        f"quillmere: {source}: time column {time_name!r}: time {what}{place}; "
        f"times must increase strictly ({advice})"
    )


# ---------------------------------------------------------------- wide tables back


# Written beside the streams of a wide table, so that the folder can be
# decompressed back into one table with the original column names.
MANIFEST_SUFFIX = ".table.json"
_MANIFEST_KIND = "quillmere table"
# How the time column was written: a date-time, a number in a unit, or none.
TIME_FORMATS = ("datetime", *TIME_UNITS, "none")


@dataclass(frozen=True)
class TableManifest:
    """Which stream holds which column of a wide table."""

    source: str
    time_column: str | None
    time_format: str
    columns: tuple[tuple[str, str], ...]  # (column name, stream file name)
    # How text times were written, when not in ISO 8601; absent from
    # manifests that need none of them (and from those written before).
    time_pattern: str | None = None
    year_shift: int = 0
    time_of_day_column: str | None = None
    time_of_day_pattern: str | None = None
    # SHA-256 of each column's stream as the run that wrote this manifest
    # wrote it, so that a stream a later (interrupted, or failed) run
    # replaced is not read as part of this table; empty in older manifests.
    digests: tuple[str, ...] = ()

    @classmethod
    def of(
        cls,
        source: str,
        found: TableSeriesSet,
        columns: tuple[tuple[str, str], ...],
        digests: tuple[str, ...] = (),
    ) -> TableManifest:
        return cls(
            source,
            found.time_column,
            found.time_format,
            columns,
            found.time_pattern,
            found.year_shift,
            found.time_of_day_column,
            found.time_of_day_pattern,
            digests,
        )

    def to_json(self) -> str:
        import json

        optional = {
            name: value
            for name, value in (
                ("time_pattern", self.time_pattern),
                ("year_shift", self.year_shift or None),
                ("time_of_day_column", self.time_of_day_column),
                ("time_of_day_pattern", self.time_of_day_pattern),
            )
            if value is not None
        }
        return (
            json.dumps(
                {
                    "kind": _MANIFEST_KIND,
                    "version": 1,
                    "source": self.source,
                    "time_column": self.time_column,
                    "time_format": self.time_format,
                    **optional,
                    "columns": [
                        {"name": name, "stream": stream, **({"sha256": digest} if digest else {})}
                        for (name, stream), digest in zip(
                            self.columns, self.digests or ("",) * len(self.columns), strict=True
                        )
                    ],
                },
                indent=2,
                ensure_ascii=False,
            )
            + "\n"
        )

    @classmethod
    def from_json(cls, text: str, where: str) -> TableManifest:
        """Read a manifest; it is input like any other, so every field is
        checked and a stream must be a plain file name in the same folder."""
        import json

        def bad(why: str) -> TableError:
            return TableError(f"quillmere: {where}: not a table manifest ({why})")

        try:
            raw = json.loads(text)
        except ValueError as error:
            raise bad(f"not JSON: {error}") from None
        if not isinstance(raw, dict) or raw.get("kind") != _MANIFEST_KIND:
            raise bad("no kind 'quillmere table'")
        if raw.get("version") != 1:
            raise bad(f"version {raw.get('version')!r}, expected 1")
        source, time_column, time_format = raw.get("source"), raw.get("time_column"), raw.get("time_format")
        if not isinstance(source, str):
            raise bad("source is not text")
        if time_column is not None and not isinstance(time_column, str):
            raise bad("time_column is not text")
        if time_format not in TIME_FORMATS:
            raise bad(f"time_format {time_format!r} is none of {', '.join(TIME_FORMATS)}")
        entries = raw.get("columns")
        if not isinstance(entries, list) or not entries:
            raise bad("no columns")
        columns = []
        digests = []
        for entry in entries:
            name = entry.get("name") if isinstance(entry, dict) else None
            stream = entry.get("stream") if isinstance(entry, dict) else None
            if not isinstance(name, str) or not isinstance(stream, str):
                raise bad("a column without a name or a stream")
            digest = entry.get("sha256", "")
            if not isinstance(digest, str) or (digest and not re.fullmatch(r"[0-9a-f]{64}", digest)):
                raise bad(f"sha256 of {stream!r} is not 64 hexadecimal digits")
            digests.append(digest)
            if stream in ("", ".", "..") or "/" in stream or "\\" in stream or "\0" in stream:
                raise bad(f"stream {stream!r} is not a file name in this folder")
            columns.append((name, stream))
        names = [name for name, _ in columns]
        if len(set(names)) != len(names) or time_column in names:
            raise bad("repeated column names")
        if any(digests) and not all(digests):
            raise bad("sha256 given for some streams only")
        texts = {}
        for key in ("time_pattern", "time_of_day_column", "time_of_day_pattern"):
            value = raw.get(key)
            if value is not None and not isinstance(value, str):
                raise bad(f"{key} is not text")
            texts[key] = value
        shift = raw.get("year_shift", 0)
        if not isinstance(shift, int) or isinstance(shift, bool) or shift % 400 or abs(shift) > 20_000:
            raise bad(f"year_shift {shift!r} is not a whole number of 400-year cycles")
        return cls(
            source,
            time_column,
            time_format,
            tuple(columns),
            texts["time_pattern"],
            shift,
            texts["time_of_day_column"],
            texts["time_of_day_pattern"],
            tuple(digests) if all(digests) else (),
        )


def join_series(
    series: Sequence[tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]],
) -> tuple[npt.NDArray[np.int64], list[npt.NDArray[np.float64]]]:
    """Decoded series of one table on shared rows: every kept time of any
    series, each series' curve evaluated there (exactly its own values at
    its own kept points), and NaN (an empty cell) outside its own first to
    last kept time, where it has no data."""
    from quillmere.streams.header import evaluate_curve

    if not series:
        return np.zeros(0, dtype=np.int64), []
    times = np.unique(np.concatenate([ts for ts, _ in series]))
    columns = []
    for ts, vs in series:
        values = evaluate_curve(ts, vs, times)
        values[(times < ts[0]) | (times > ts[-1])] = np.nan
        columns.append(values)
    return times, columns
