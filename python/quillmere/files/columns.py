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
from quillmere.streams.timestamps import (
    UNIT_NS,
    TimeParseError,
    arrow_times_to_ns,
    decimal_strings_to_ns,
    infer_time_unit,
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
                float(text)
            except (TypeError, ValueError):
                return start + i, str(text)
    return 0, ""


def _unit_for(name: str, times: npt.NDArray[Any], given: str | None, notes: list[str], source: str) -> str:
    if given is not None:
        return given
    in_name = _UNIT_IN_NAME.search(name)
    if in_name:
        return in_name.group(1).lower()
    inferred = infer_time_unit(times, name)
    if inferred is not None:
        if inferred != "ns":
            shown = "years" if inferred == "year" else f"epoch {inferred}"
            notes.append(f"{source}: reading time column {name!r} as {shown} (give --time-unit to choose)")
        return inferred
    # Nanoseconds it is. Say so when that makes the whole series last less
    # than a second: 20 rows of epoch seconds or of sample numbers read as
    # nanoseconds would span 2e-08 s without a word.
    if times.size and float(times.max()) - float(times.min()) < 1e9:
        notes.append(
            f"{source}: reading time column {name!r} as nanoseconds "
            f"({_number(times.min())} to {_number(times.max())}); give --time-unit "
            f"{'|'.join(TIME_UNITS)}, or --no-time if it is no time"
        )
    return "ns"


def _number(x: Any) -> str:
    return f"{x:.6g}" if isinstance(x, (float, np.floating)) else str(x)


def column_times(
    source: str,
    name: str,
    column: Any,
    options: TableOptions,
    where: Callable[[int], str],
    text_of: Callable[[str], Any] | None = None,
    notes: list[str] | None = None,
) -> tuple[npt.NDArray[np.int64], str]:
    """A time column (without nulls) as int64 ns, and how it was written:
    "datetime", or the unit its numbers were read in. Notes about the unit
    go to ``notes``."""
    pa = require("pyarrow", "parquet", "reading tables")
    column = _arrow_column(column)
    kind = column.type
    notes = notes if notes is not None else []
    try:
        if _is_numeric(kind):
            numbers = column.to_numpy()
            unit = _unit_for(name, numbers, options.time_unit, notes, source)
            if pa.types.is_floating(kind) and unit != "year" and text_of is not None:
                # Decimal text read as float64 keeps about 16 digits; go back
                # to the text for the exact instants.
                texts = text_of(name).to_numpy(zero_copy_only=False).astype(np.str_)
                return decimal_strings_to_ns(texts, unit), unit
            return arrow_times_to_ns(column, unit), unit
        if pa.types.is_string(kind) or pa.types.is_large_string(kind):
            if options.time_unit == "year":
                years = np.asarray(column.to_numpy(zero_copy_only=False), dtype=np.float64)
                return years_to_ns(years), "year"
            first = column[0].as_py() if len(column) else ""
            numeric = bool(_DECIMAL_TEXT.fullmatch(str(first).strip()))
            unit = options.time_unit or "ns"
            return arrow_times_to_ns(column, unit), unit if numeric else "datetime"
        return arrow_times_to_ns(column, options.time_unit), "datetime"
    except TimeParseError as error:
        raise TableError(
            f"quillmere: {source}: time column {name!r}: cannot read {error.text!r} "
            f"({where(error.index)}) as a time"
        ) from None
    except (ValueError, TypeError) as error:
        text = " ".join(str(error).split()).removeprefix("quillmere: ")
        found = re.search(r" at index (\d+)", text)
        if found:
            text = text.replace(found.group(0), f" ({where(int(found.group(1)))})")
        raise TableError(f"quillmere: {source}: time column {name!r}: {text}") from None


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
    arrow = {name: _arrow_column(columns[name]) for name in names}
    notes: list[str] = []
    time_name: str | None = None
    if options.no_time:
        if options.time_column is not None:
            raise TableError("quillmere: give --time-col or --no-time, not both")
    elif options.time_column is not None:
        time_name = _resolve(names, options.time_column, source)
    else:
        time_name = next((n for n in names if n.strip().lower() in TIME_NAMES), names[0])

    if options.value_columns:
        chosen = [_resolve(names, n, source) for n in options.value_columns]
        if time_name in chosen:
            raise TableError(f"quillmere: {source}: {time_name!r} is the time column")
    else:
        chosen = []
        for name in names:
            if name == time_name:
                continue
            if _is_numeric(arrow[name].type):
                chosen.append(name)
            else:
                notes.append(_skipped(source, name, arrow[name], where))
        if not chosen:
            if time_name is None:
                raise TableError(f"quillmere: {source}: no numeric column")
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
            )

    rows = len(arrow[names[0]])
    if time_name is None:
        times = _row_times(rows, options.rate)
        time_missing = np.zeros(rows, dtype=bool)
        time_format = "none"
    else:
        column = arrow[time_name]
        time_missing = np.asarray(column.is_null(), dtype=bool)
        if time_missing.any():
            if not options.dropna:
                row = int(np.argmax(time_missing))
                raise TableError(
                    f"quillmere: {source}: time column {time_name!r}: empty cell "
                    f"({where(row)}); give --dropna to leave such rows out"
                )
            column = column.filter(~time_missing)
        present, time_format = column_times(
            source, time_name, column, options, where, None if time_missing.any() else text_of, notes
        )
        times = np.zeros(rows, dtype=np.int64)
        times[~time_missing] = present

    found = []
    for name in chosen:
        values = np.asarray(arrow[name].to_numpy(zero_copy_only=False), dtype=np.float64)
        gaps = time_missing | ~np.isfinite(values)
        dropped = 0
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
            rows_kept = None
            series_times = times
        _check_increasing(source, time_name, series_times, rows_kept, where)
        found.append(TableSeries(name, series_times, values, dropped))
    return TableSeriesSet(time_name, found, notes, time_format)


def _skipped(source: str, name: str, column: Any, where: Callable[[int], str]) -> str:
    pa = require("pyarrow", "parquet", "reading tables")
    if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
        row, text = _first_non_number(column)
        return f"{source}: skipping column {name!r}: not numeric ({text!r}, {where(row)})"
    return f"{source}: skipping column {name!r}: not numeric ({column.type})"


def _check_increasing(
    source: str,
    time_name: str | None,
    times: npt.NDArray[np.int64],
    rows: npt.NDArray[np.intp] | None,
    where: Callable[[int], str],
) -> None:
    if times.size < 2:
        return
    bad = times[1:] <= times[:-1]
    if not bad.any():
        return
    i = int(np.argmax(bad)) + 1
    row = int(rows[i]) if rows is not None else i
    what = "repeats" if times[i] == times[i - 1] else "goes back"
    raise TableError(
        f"quillmere: {source}: time column {time_name!r}: time {what} ({where(row)}); "
        "times must increase strictly (give --no-time if the file has no time column)"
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
    # SHA-256 of each column's stream as the run that wrote this manifest
    # wrote it, so that a stream a later (interrupted, or failed) run
    # replaced is not read as part of this table; empty in older manifests.
    digests: tuple[str, ...] = ()

    def to_json(self) -> str:
        import json

        return (
            json.dumps(
                {
                    "kind": _MANIFEST_KIND,
                    "version": 1,
                    "source": self.source,
                    "time_column": self.time_column,
                    "time_format": self.time_format,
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
        return cls(source, time_column, time_format, tuple(columns), tuple(digests) if all(digests) else ())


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
