"""Series files for the command line: CSV (optionally gzipped), Parquet, NPY.

``FORMATS`` is the one list of file formats: each with the name endings it
is recognised by, its reader, its writer and the optional extra it needs.
Everything else (``file_kind`` and its message, the command line's
``--format`` choices, the folder scan of ``compress``) reads it.

A file is read into a ``Table`` of named columns; one column holds time, and
every other chosen column is one series. Writers never leave a half-written
file behind: ``write_series`` and ``write_bytes`` write into a temporary file
in the destination's folder (``atomic_output``) and rename it over the
destination only once it is complete.
"""

from __future__ import annotations

import contextlib
import csv
import gzip
import importlib
import io
import os
import re
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from quillmere.errors import UserError, bare_message, require
from quillmere.files.columns import (
    MIDNIGHT_24,
    TableError,
    TableOptions,
    TableSeriesSet,
    column_times,
    table_series,
)
from quillmere.files.csv_reader import file_line, read_csv_column_text, read_csv_columns
from quillmere.files.temporary import remove_stale, temporary_beside
from quillmere.files.time_text import write_with_format
from quillmere.streams.timestamps import UNIT_NS, ns_to_decimal_strings

__all__ = [
    "FORMATS",
    "FileFormat",
    "SeriesToWrite",
    "Table",
    "TableToWrite",
    "UserError",
    "all_suffixes",
    "atomic_output",
    "file_kind",
    "format_of",
    "formats_with_suffixes",
    "remove_partial_outputs",
    "read_table",
    "strip_suffix",
    "write_bytes",
    "write_csv_to",
    "write_series",
    "write_table",
]


@dataclass(frozen=True)
class SeriesToWrite:
    """One decoded series and how its columns are to be named."""

    timestamps: npt.NDArray[np.int64]
    values: npt.NDArray[np.float64]
    time_name: str = "time_ns"
    value_name: str = "value"
    iso_time: bool = False


@dataclass(frozen=True)
class TableToWrite:
    """Decoded series on shared rows: the times and one column per series
    (NaN where a series has no data), and how to write the time column:
    "datetime" (ISO 8601 UTC text in CSV, or by ``time_pattern``, with the
    time of day in a column of its own when ``time_of_day_name`` is set),
    "year" (bare years, less ``year_shift``, in every format), or the unit
    of its numbers in CSV ("s" writes 1700000010.25, exactly). Parquet
    always stores a UTC timestamp and NPY datetime64[ns] for "datetime",
    int64 ns for units."""

    times: npt.NDArray[np.int64]
    columns: tuple[tuple[str, npt.NDArray[np.float64]], ...]
    time_name: str = "time_ns"
    time_format: str = "ns"
    time_pattern: str | None = None
    year_shift: int = 0
    time_of_day_name: str | None = None
    time_of_day_pattern: str | None = None

    @classmethod
    def of(cls, series: SeriesToWrite) -> TableToWrite:
        time_format = "datetime" if series.iso_time else "ns"
        return cls(series.timestamps, ((series.value_name, series.values),), series.time_name, time_format)


# A reader takes the file; a writer takes the temporary file it fills, the
# suffix the destination ends with (lower case) and the table.
Reader = Callable[[Path, "ReadOptions"], "Table"]
Writer = Callable[[Path, str, TableToWrite], None]


@dataclass(frozen=True)
class FileFormat:
    name: str
    title: str  # as messages name it: "reading Parquet files"
    suffixes: tuple[str, ...]  # lower case, with the dot
    read: Reader
    write: Writer
    # Optional modules the reader and writer import, and the extra of the
    # package that installs them.
    modules: tuple[str, ...] = ()
    extra: str | None = None

    def load(self, doing: str) -> None:
        """Make sure the optional modules are there, or raise the one-line
        "install the extra" ModuleNotFoundError."""
        for module in self.modules:
            require(module, self.extra or "all", f"{doing} {self.title} files")


@dataclass
class Table:
    """Named columns read from one file, in file order: pyarrow arrays for
    CSV and Parquet, NumPy arrays for NPY (``_columns`` reads both).

    ``where(row)`` names a 0-based data row in messages: the file line for
    CSV ("line 12"), the row counted from 1 otherwise ("row 12").
    ``text_of(name)``, for CSV, reads a column again as text, so that decimal
    times are read without going through a float.
    """

    source: str
    columns: dict[str, Any] = field(default_factory=dict)
    where: Callable[[int], str] = field(default=lambda row: f"row {row + 1}", repr=False)
    text_of: Callable[[str], Any] | None = field(default=None, repr=False)

    @property
    def names(self) -> list[str]:
        return list(self.columns)

    def series(self, options: TableOptions, only_one: bool = False) -> TableSeriesSet:
        """The series the options choose (see ``_columns.table_series``)."""
        try:
            return table_series(self.source, self.columns, options, self.where, self.text_of, only_one)
        except TableError as error:
            raise UserError(bare_message(error)) from None

    def times(self, name: str, unit: str | None = None) -> npt.NDArray[np.int64]:
        """One column as int64 nanoseconds, numbers read in ``unit``
        (default: as their name or magnitudes say, else nanoseconds)."""
        options = TableOptions(time_column=name, time_unit=unit)
        try:
            return column_times(self.source, name, self.columns[name], options, self.where, self.text_of).ns
        except TableError as error:
            raise UserError(bare_message(error)) from None

    def values(self, name: str) -> npt.NDArray[np.float64]:
        """One column as float64 (missing cells as NaN)."""
        column = self.columns[name]
        if not isinstance(column, np.ndarray):
            column = column.to_numpy(zero_copy_only=False)
        return np.ascontiguousarray(column, dtype=np.float64)


@dataclass(frozen=True)
class ReadOptions:
    """How to read a file: the CSV delimiter (None: sniffed), a progress
    callback taking (bytes read, file size), lines to skip before a CSV
    header and the cell texts that mean a missing value."""

    delimiter: str | None = None
    progress: Callable[[int, int], None] | None = None
    skip_rows: int = 0
    na_values: tuple[str, ...] = ()


# ---------------------------------------------------------------- reading


def read_table(path: Path, options: ReadOptions | None = None) -> Table:
    fmt = format_of(path)
    if not path.exists():
        raise UserError(f"{path}: no such file")
    if path.is_dir():
        raise UserError(f"{path} is a folder, not a series file")
    fmt.load("reading")
    table = fmt.read(path, options or ReadOptions())
    if not table.columns:
        raise UserError(f"{path}: no columns")
    return table


def _read_csv(path: Path, options: ReadOptions) -> Table:
    try:
        found = read_csv_columns(
            path, options.delimiter, options.progress, options.skip_rows, options.na_values
        )
    except ValueError as error:
        raise UserError(bare_message(error)) from None
    has_header = found.first_data_line == found.skip_rows + 2

    def where(row: int) -> str:
        return f"line {file_line(path, row, found.delimiter, has_header, found.skip_rows)}"

    def text_of(name: str) -> Any:
        return read_csv_column_text(path, found, name)

    return Table(found.source, found.columns, where, text_of)


def _read_parquet(path: Path, options: ReadOptions) -> Table:
    pq = importlib.import_module("pyarrow.parquet")
    try:
        arrow = pq.read_table(path)
    except Exception as error:  # pyarrow raises its own exception types
        raise UserError(f"{path}: not a readable Parquet file ({bare_message(error)})") from None
    # Arrow keeps timestamps as UTC instants, whatever zone they show in.
    return Table(str(path), {str(name): arrow.column(i) for i, name in enumerate(arrow.column_names)})


def _read_npy(path: Path, options: ReadOptions) -> Table:
    try:
        arr = np.load(path, allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise UserError(f"{path}: not a readable NPY file ({bare_message(error)})") from None
    if arr.dtype.names:
        return Table(str(path), {name: arr[name].ravel() for name in arr.dtype.names})
    if arr.ndim != 2 or arr.shape[1] < 2:
        raise UserError(
            f"{path}: an NPY series file holds a structured array or a 2-D array "
            f"of at least two columns (time first); this one has shape {arr.shape}"
        )
    return Table(str(path), {str(j): arr[:, j] for j in range(arr.shape[1])})


# ---------------------------------------------------------------- writing


@contextlib.contextmanager
def atomic_output(path: Path) -> Iterator[Path]:
    """Yield a new temporary file beside ``path`` (see ``temporary_beside``);
    on success rename it to ``path``, on any failure delete it, leaving
    ``path`` as it was."""
    directory = path.parent if str(path.parent) else Path(".")
    if not directory.is_dir():
        raise UserError(f"cannot write {path}: folder {directory} does not exist")
    temporary = temporary_beside(path)
    # Created here with the permissions a plain open() gives, so that a
    # read-only folder is named by the output it was to hold.
    try:
        os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    except OSError as error:
        raise OSError(error.errno, error.strerror, str(path)) from None
    try:
        yield temporary
        os.replace(temporary, path)
    except BaseException as error:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        # The user knows the output, not its hidden temporary; a failed
        # write names no file at all.
        if isinstance(error, OSError) and error.filename in (None, str(temporary)) and error.errno:
            raise OSError(error.errno, error.strerror, str(path)) from None
        raise


def remove_partial_outputs(folder: Path, prefixes: Sequence[str]) -> None:
    """Remove the temporary files ``atomic_output`` left in ``folder`` when
    the processes writing them were stopped before they could clean up (see
    ``remove_stale``). ``prefixes`` are no longer needed: a temporary names
    its writer, and only those of processes that are gone are removed."""
    del prefixes
    remove_stale(folder, again=True)


def write_bytes(path: Path, data: bytes) -> None:
    with atomic_output(path) as temporary, open(temporary, "wb") as handle:
        handle.write(data)


def write_series(path: Path, series: SeriesToWrite) -> None:
    """Write one series in the format the name of ``path`` ends with. With
    ``iso_time`` the time column holds ISO 8601 UTC texts (CSV) or a UTC
    timestamp type (Parquet, NPY datetime64[ns])."""
    write_table(path, TableToWrite.of(series))


def write_table(path: Path, table: TableToWrite) -> None:
    """Write decoded series as one table, in the format ``path`` ends with."""
    suffix, fmt = _recognise(path)
    fmt.load("writing")
    with atomic_output(path) as temporary:
        fmt.write(temporary, suffix, table)


def _years_of(table: TableToWrite) -> npt.NDArray[Any]:
    """The times as the bare years they were read from: integers when all
    are whole years, else the shortest decimals that read back to them."""
    ns = table.times
    start = ns.view("datetime64[ns]").astype("datetime64[Y]")
    begin = start.astype("datetime64[ns]").view(np.int64)
    length = (start + np.timedelta64(1, "Y")).astype("datetime64[ns]").view(np.int64) - begin
    whole = start.astype(np.int64) + 1970 - table.year_shift
    if bool((ns == begin).all()):
        return whole
    years: npt.NDArray[Any] = whole + (ns - begin) / length
    return years


def _time_cells(table: TableToWrite) -> list[Any]:
    """The time column (or the date and time-of-day columns) as CSV cells."""
    if table.time_format == "year":
        return [_years_of(table).tolist()]
    if table.time_format == "datetime" and table.time_of_day_name is not None:
        return _date_and_time_of_day(table)
    if table.time_format == "datetime" and table.time_pattern is not None:
        return [write_with_format(table.times, table.time_pattern).tolist()]
    if table.time_format == "datetime":
        return [np.datetime_as_string(table.times.view("datetime64[ns]"), unit="ns", timezone="UTC").tolist()]
    if table.time_format in UNIT_NS and table.time_format != "ns":
        return [ns_to_decimal_strings(table.times, table.time_format).tolist()]
    return [table.times.tolist()]


def _date_and_time_of_day(table: TableToWrite) -> list[Any]:
    """Dates and times of day apart, as the file had them; a file that
    ended its days at 24:00 gets its midnights back that way."""
    day = 86_400_000_000_000
    pattern = table.time_of_day_pattern or "%H:%M"
    midnight_24 = pattern.endswith(MIDNIGHT_24)
    pattern = pattern.removesuffix(MIDNIGHT_24)
    times = table.times
    at_midnight = (times % day == 0) if midnight_24 else np.zeros(times.size, dtype=bool)
    dates = write_with_format(times - at_midnight * day, table.time_pattern or "%Y-%m-%d")
    of_day = write_with_format(times, pattern)
    of_day = np.where(at_midnight, "24:00:00" if pattern.count(":") == 2 else "24:00", of_day)
    return [dates.tolist(), of_day.tolist()]


def write_csv_to(handle: Any, table: TableToWrite, delimiter: str = ",") -> None:
    """Write the table as CSV text to a binary file object (standard output
    for ``-o -``)."""
    time_names = [table.time_name]
    if table.time_format == "datetime" and table.time_of_day_name is not None:
        time_names.append(table.time_of_day_name)
    times = _time_cells(table)
    text = io.TextIOWrapper(handle, encoding="utf-8", newline="", write_through=True)
    try:
        writer = csv.writer(text, delimiter=delimiter, lineterminator="\n")
        writer.writerow([*time_names, *(name for name, _ in table.columns)])
        # repr of a float is the shortest text that reads back to the same
        # double, so the file round-trips exactly; NaN (no data) is an empty
        # cell.
        cells = [[("" if v != v else repr(v)) for v in values.tolist()] for _, values in table.columns]
        writer.writerows(zip(*times, *cells))
        text.flush()
    finally:
        text.detach()


def _write_npy(temporary: Path, suffix: str, table: TableToWrite) -> None:
    calendar = table.time_format == "datetime"
    times: npt.NDArray[Any] = table.times.view("datetime64[ns]") if calendar else table.times
    if table.time_format == "year":
        times = _years_of(table)
    dtype = np.dtype([(table.time_name, times.dtype), *((name, "<f8") for name, _ in table.columns)])
    out = np.empty(table.times.size, dtype=dtype)
    out[table.time_name] = times
    for name, values in table.columns:
        out[name] = values
    with open(temporary, "wb") as handle:
        np.save(handle, out, allow_pickle=False)


def _write_parquet(temporary: Path, suffix: str, table: TableToWrite) -> None:
    pa = importlib.import_module("pyarrow")
    pq = importlib.import_module("pyarrow.parquet")
    # A timestamp type, so that every reader shows the times as times; bare
    # years stay the numbers they were (a year before 1678 has no timestamp).
    if table.time_format == "year":
        arrays = {table.time_name: pa.array(_years_of(table))}
    else:
        arrays = {table.time_name: pa.array(table.times, type=pa.int64()).cast(pa.timestamp("ns", tz="UTC"))}
    for name, values in table.columns:
        arrays[name] = pa.array(values, type=pa.float64(), from_pandas=True)  # NaN: no data, null
    pq.write_table(pa.table(arrays), temporary)


def _write_csv(temporary: Path, suffix: str, table: TableToWrite) -> None:
    with open(temporary, "wb") as raw:
        if suffix.endswith(".gz"):
            with gzip.GzipFile(fileobj=raw, mode="wb") as zipped:
                write_csv_to(zipped, table)
        else:
            # A .tsv file is tab-separated, as its name promises.
            write_csv_to(raw, table, "\t" if suffix == ".tsv" else ",")


def safe_column_name(name: str) -> str:
    """A column name made safe to use in a file name."""
    cleaned = re.sub(r"[^A-Za-z0-9._-]+", "_", name).strip("._")
    return cleaned or "column"


# ---------------------------------------------------------------- the registry

FORMATS: tuple[FileFormat, ...] = (
    FileFormat("csv", "CSV", (".csv", ".csv.gz", ".tsv", ".txt"), _read_csv, _write_csv),
    FileFormat("parquet", "Parquet", (".parquet", ".pq"), _read_parquet, _write_parquet),
    FileFormat("npy", "NPY", (".npy",), _read_npy, _write_npy),
)


def format_titles() -> str:
    """The formats as prose names them: "CSV, Parquet or NPY"."""
    titles = [fmt.title for fmt in FORMATS]
    return titles[0] if len(titles) == 1 else f"{', '.join(titles[:-1])} or {titles[-1]}"


def formats_with_suffixes() -> str:
    """Each format with its name endings: "CSV (.csv, .tsv), Parquet (.parquet)"."""
    return ", ".join(f"{fmt.title} ({', '.join(fmt.suffixes)})" for fmt in FORMATS)


def all_suffixes() -> tuple[str, ...]:
    """Every recognised name ending, in registry order."""
    return tuple(suffix for fmt in FORMATS for suffix in fmt.suffixes)


def _match(name: str) -> tuple[str, FileFormat] | None:
    """The longest registered suffix ``name`` ends with, and its format."""
    lowered = name.lower()
    found = [(suffix, fmt) for fmt in FORMATS for suffix in fmt.suffixes if lowered.endswith(suffix)]
    return max(found, key=lambda pair: len(pair[0])) if found else None


def _recognise(path: Path) -> tuple[str, FileFormat]:
    found = _match(path.name)
    if found is None:
        suffixes = all_suffixes()
        raise UserError(f"{path}: unknown file type (use {', '.join(suffixes[:-1])} or {suffixes[-1]})")
    return found


def format_of(path: Path) -> FileFormat:
    """The format a file name ends with, or a ``UserError`` listing them all."""
    return _recognise(path)[1]


def file_kind(path: Path) -> str:
    """The name of the format a file name ends with ("csv", "parquet", ...)."""
    return format_of(path).name


def strip_suffix(path: Path) -> str:
    """The file name without its series suffix (``a.csv.gz`` -> ``a``)."""
    found = _match(path.name)
    return path.name[: -len(found[0])] if found else path.stem
