"""Series files for the command line: CSV (optionally gzipped), Parquet, NPY.

A file is read into a ``Table`` of named columns; one column holds time, and
every other chosen column is one series. Writers never leave a half-written
file behind: they write into a temporary file in the destination's folder
and rename it over the destination only once it is complete.
"""

from __future__ import annotations

import contextlib
import csv
import gzip
import io
import os
import re
import tempfile
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ._frames import require
from ._time import UNIT_NS, TimeParseError, parse_time_strings, to_nanoseconds

__all__ = [
    "SERIES_SUFFIXES",
    "Table",
    "UserError",
    "atomic_output",
    "file_kind",
    "read_table",
    "write_bytes",
    "write_series",
]

# Recognised file types, by name ending.
SERIES_SUFFIXES: dict[str, str] = {
    ".csv": "csv",
    ".csv.gz": "csv",
    ".tsv": "csv",
    ".txt": "csv",
    ".parquet": "parquet",
    ".pq": "parquet",
    ".npy": "npy",
}
# Column names taken as the time column when none is given.
_TIME_NAMES = ("time_ns", "time", "timestamp", "timestamps", "datetime", "date", "t", "ts")


class UserError(Exception):
    """A problem with the user's input or files, reported as one line."""


def file_kind(path: Path) -> str:
    name = path.name.lower()
    for suffix in sorted(SERIES_SUFFIXES, key=len, reverse=True):
        if name.endswith(suffix):
            return SERIES_SUFFIXES[suffix]
    raise UserError(
        f"quillmere: {path}: unknown file type (use .csv, .csv.gz, .parquet or .npy)"
    )


def strip_suffix(path: Path) -> str:
    """The file name without its series suffix (``a.csv.gz`` -> ``a``)."""
    name = path.name
    for suffix in sorted(SERIES_SUFFIXES, key=len, reverse=True):
        if name.lower().endswith(suffix):
            return name[: -len(suffix)]
    return path.stem


@dataclass
class Table:
    """Named columns read from one file, in file order. A CSV column is a
    list of its texts; Parquet and NPY columns are NumPy arrays."""

    source: str
    columns: dict[str, Any] = field(default_factory=dict)

    @property
    def names(self) -> list[str]:
        return list(self.columns)

    def resolve(self, name: str) -> str:
        """The column called ``name``, or, for a number, the column at that
        0-based position."""
        if name in self.columns:
            return name
        if name.isdigit() and int(name) < len(self.columns):
            return self.names[int(name)]
        raise UserError(
            f"quillmere: {self.source}: no column {name!r} (columns: {', '.join(self.names)})"
        )

    def time_column(self, name: str | None) -> str:
        if name is not None:
            return self.resolve(name)
        for candidate in self.names:
            if candidate.strip().lower() in _TIME_NAMES:
                return candidate
        return self.names[0]

    def value_columns(self, names: Sequence[str] | None, time_name: str) -> list[str]:
        if names:
            chosen = [self.resolve(n) for n in names]
            if time_name in chosen:
                raise UserError(f"quillmere: {self.source}: {time_name!r} is the time column")
            return chosen
        chosen = [n for n in self.names if n != time_name]
        if not chosen:
            raise UserError(
                f"quillmere: {self.source}: only one column ({time_name!r}); "
                "a series needs a time column and a value column"
            )
        return chosen

    def times(self, name: str, unit: str = "ns") -> npt.NDArray[np.int64]:
        """The column as int64 nanoseconds (see ``parse_time_strings`` for text)."""
        column = self.columns[name]
        try:
            if isinstance(column, list):
                return parse_time_strings(column, unit)
            arr = np.asarray(column)
            if arr.dtype.kind in "iu" or arr.dtype.kind == "f":
                return _scale_numeric_times(arr, UNIT_NS[unit])
            if arr.dtype.kind in "USO":
                return parse_time_strings([str(x) for x in arr.tolist()], unit)
            return to_nanoseconds(arr)
        except TimeParseError as error:
            raise UserError(
                f"quillmere: {self.source}: time column {name!r}: cannot read {error.text!r} "
                f"(at index {error.index}) as a time"
            ) from None
        except (ValueError, TypeError) as error:
            raise UserError(f"quillmere: {self.source}: time column {name!r}: {_bare(error)}") from None

    def values(self, name: str) -> npt.NDArray[np.float64]:
        """The column as float64; empty CSV cells become NaN (which the
        compressor then refuses as non-finite, naming the index)."""
        column = self.columns[name]
        if isinstance(column, list):
            try:
                return np.array([x if x.strip() else "nan" for x in column], dtype=np.float64)
            except ValueError:
                for i, text in enumerate(column):
                    try:
                        float(text or "nan")
                    except ValueError:
                        raise UserError(
                            f"quillmere: {self.source}: column {name!r}: cannot read {text!r} "
                            f"(at index {i}) as a number"
                        ) from None
                raise
        arr = np.asarray(column)
        if arr.dtype.kind not in "iufb":
            raise UserError(
                f"quillmere: {self.source}: column {name!r} is not numeric ({arr.dtype})"
            )
        return np.ascontiguousarray(arr, dtype=np.float64)


def _bare(error: BaseException) -> str:
    """The message of an exception without the "quillmere: " prefix."""
    text = " ".join(str(error).split())
    return text.removeprefix("quillmere: ")


def _scale_numeric_times(arr: npt.NDArray[Any], scale: int) -> npt.NDArray[np.int64]:
    if arr.dtype.kind in "iu":
        ints = to_nanoseconds(arr)
        if scale != 1 and bool((np.abs(ints) > np.iinfo(np.int64).max // scale).any()):
            raise ValueError("times do not fit int64 nanoseconds in that unit")
        return ints * scale
    scaled = arr.astype(np.float64) * scale
    bad = ~np.isfinite(scaled) | (np.abs(scaled) >= 2.0**63)
    if bad.any():
        i = int(np.argmax(bad))
        raise TimeParseError(i, str(arr.ravel()[i]))
    return np.rint(scaled).astype(np.int64)


# ---------------------------------------------------------------- reading


def read_table(path: Path) -> Table:
    kind = file_kind(path)
    if not path.exists():
        raise UserError(f"quillmere: {path}: no such file")
    if kind == "csv":
        table = _read_csv(path)
    elif kind == "parquet":
        table = _read_parquet(path)
    else:
        table = _read_npy(path)
    if not table.columns:
        raise UserError(f"quillmere: {path}: no columns")
    return table


def _open_text(path: Path) -> io.TextIOBase:
    with open(path, "rb") as probe:
        gzipped = probe.read(2) == b"\x1f\x8b"
    if gzipped:
        return io.TextIOWrapper(gzip.open(path, "rb"), encoding="utf-8", newline="")
    return open(path, encoding="utf-8", newline="")


_DATE_START = re.compile(r"\s*[+-]?\d{4}-\d{2}-\d{2}")


def _looks_like_data(text: str) -> bool:
    """A number or a date-time, as opposed to a column name."""
    if _DATE_START.match(text):
        return True
    try:
        float(text)
    except ValueError:
        return False
    return True


def _read_csv(path: Path) -> Table:
    source = str(path)
    try:
        with _open_text(path) as handle:
            sample = handle.read(64 * 1024)
            handle.seek(0)
            delimiter = "\t" if sample.count("\t") > sample.count(",") else ","
            rows = [row for row in csv.reader(handle, delimiter=delimiter)
                    if any(cell.strip() for cell in row)]
    except (UnicodeDecodeError, gzip.BadGzipFile, EOFError, csv.Error) as error:
        raise UserError(f"quillmere: {source}: not a readable CSV file ({_bare(error)})") from None
    if not rows:
        raise UserError(f"quillmere: {source}: empty file")
    # A first row made only of numbers and dates is data, not a header: such
    # columns are named by position, "0", "1", ...
    if all(_looks_like_data(cell) for cell in rows[0]):
        header = [str(i) for i in range(len(rows[0]))]
        body = rows
        first_line = 1
    else:
        header = [cell.strip() for cell in rows[0]]
        body = rows[1:]
        first_line = 2
    if not body:
        raise UserError(f"quillmere: {source}: no data rows")
    width = len(header)
    for i, row in enumerate(body):
        if len(row) != width:
            raise UserError(
                f"quillmere: {source}: data row {i + 1} (line {i + first_line}) has "
                f"{len(row)} fields, the header has {width}"
            )
    columns = {name: [row[j] for row in body] for j, name in enumerate(header)}
    if len(columns) != width:
        raise UserError(f"quillmere: {source}: repeated column names in the header")
    return Table(source, columns)


def _read_parquet(path: Path) -> Table:
    pq = require("pyarrow.parquet", "parquet", "reading Parquet files")
    try:
        arrow = pq.read_table(path)
    except Exception as error:  # pyarrow raises its own exception types
        raise UserError(f"quillmere: {path}: not a readable Parquet file ({_bare(error)})") from None
    columns: dict[str, Any] = {}
    for name in arrow.column_names:
        column = arrow.column(name)
        kind = str(column.type)
        if kind.startswith("timestamp"):
            # Arrow keeps timestamps as UTC instants: drop any zone, keep the instant.
            column = column.cast(f"timestamp[{column.type.unit}]")
        if kind.startswith(("string", "large_string")):
            columns[name] = [("" if x is None else str(x)) for x in column.to_pylist()]
        else:
            columns[name] = column.to_numpy()
    return Table(str(path), columns)


def _read_npy(path: Path) -> Table:
    try:
        arr = np.load(path, allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise UserError(f"quillmere: {path}: not a readable NPY file ({_bare(error)})") from None
    if arr.dtype.names:
        return Table(str(path), {name: arr[name].ravel() for name in arr.dtype.names})
    if arr.ndim != 2 or arr.shape[1] < 2:
        raise UserError(
            f"quillmere: {path}: an NPY series file holds a structured array or a 2-D array "
            f"of at least two columns (time first); this one has shape {arr.shape}"
        )
    return Table(str(path), {str(j): arr[:, j] for j in range(arr.shape[1])})


# ---------------------------------------------------------------- writing


@contextlib.contextmanager
def atomic_output(path: Path) -> Iterator[Path]:
    """Yield a temporary path beside ``path``; on success rename it to
    ``path``, on any failure delete it, leaving ``path`` as it was."""
    directory = path.parent if str(path.parent) else Path(".")
    if not directory.is_dir():
        raise UserError(f"quillmere: cannot write {path}: folder {directory} does not exist")
    fd, name = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part", dir=directory)
    os.close(fd)
    temporary = Path(name)
    try:
        yield temporary
        # mkstemp makes the file private; give it the permissions a plain
        # open() would have given it.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise


def write_bytes(path: Path, data: bytes) -> None:
    with atomic_output(path) as temporary:
        with open(temporary, "wb") as handle:
            handle.write(data)


def write_series(
    path: Path,
    timestamps: npt.NDArray[np.int64],
    values: npt.NDArray[np.float64],
    *,
    time_name: str = "time_ns",
    value_name: str = "value",
    iso_time: bool = False,
) -> None:
    """Write one series as CSV (gzipped for .csv.gz), Parquet or NPY. With
    ``iso_time`` the time column holds ISO 8601 UTC texts (CSV) or a UTC
    timestamp type (Parquet, NPY datetime64[ns])."""
    kind = file_kind(path)
    if kind == "parquet":
        _write_parquet(path, timestamps, values, time_name, value_name, iso_time)
        return
    with atomic_output(path) as temporary:
        if kind == "npy":
            dtype = np.dtype([(time_name, "datetime64[ns]" if iso_time else "<i8"), (value_name, "<f8")])
            out = np.empty(timestamps.size, dtype=dtype)
            out[time_name] = timestamps.view("datetime64[ns]") if iso_time else timestamps
            out[value_name] = values
            with open(temporary, "wb") as handle:
                np.save(handle, out, allow_pickle=False)
        else:
            _write_csv(temporary, path, timestamps, values, time_name, value_name, iso_time)


def _write_parquet(
    path: Path,
    timestamps: npt.NDArray[np.int64],
    values: npt.NDArray[np.float64],
    time_name: str,
    value_name: str,
    iso_time: bool,
) -> None:
    pa = require("pyarrow", "parquet", "writing Parquet files")
    pq = require("pyarrow.parquet", "parquet", "writing Parquet files")
    if iso_time:
        time_array = pa.array(timestamps.view("datetime64[ns]"), type=pa.timestamp("ns", tz="UTC"))
    else:
        time_array = pa.array(timestamps, type=pa.int64())
    table = pa.table({time_name: time_array, value_name: pa.array(values, type=pa.float64())})
    with atomic_output(path) as temporary:
        pq.write_table(table, temporary)


def _write_csv(
    temporary: Path,
    path: Path,
    timestamps: npt.NDArray[np.int64],
    values: npt.NDArray[np.float64],
    time_name: str,
    value_name: str,
    iso_time: bool,
) -> None:
    if iso_time:
        times: list[Any] = np.datetime_as_string(
            timestamps.view("datetime64[ns]"), unit="ns", timezone="UTC"
        ).tolist()
    else:
        times = timestamps.tolist()
    raw = open(temporary, "wb")
    try:
        binary: Any = gzip.GzipFile(fileobj=raw, mode="wb") if path.name.lower().endswith(".gz") else raw
        with io.TextIOWrapper(binary, encoding="utf-8", newline="") as text:
            writer = csv.writer(text, lineterminator="\n")
            writer.writerow([time_name, value_name])
            # repr of a float is the shortest text that reads back to the
            # same double, so the file round-trips exactly.
            writer.writerows(zip(times, map(repr, values.tolist())))
    finally:
        raw.close()


def safe_column_name(name: str) -> str:
    """A column name made safe to use in a file name."""
    cleaned = re.sub(r"[^A-Za-z0-9._-]+", "_", name).strip("._")
    return cleaned or "column"
