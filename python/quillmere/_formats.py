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
import tempfile
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ._errors import UserError, bare_message, require
from ._time import UNIT_NS, TimeParseError, parse_time_strings, to_nanoseconds

__all__ = [
    "FORMATS",
    "FileFormat",
    "SeriesToWrite",
    "Table",
    "UserError",
    "all_suffixes",
    "atomic_output",
    "file_kind",
    "format_of",
    "read_table",
    "strip_suffix",
    "write_bytes",
    "write_series",
]

# Column names taken as the time column when none is given.
_TIME_NAMES = ("time_ns", "time", "timestamp", "timestamps", "datetime", "date", "t", "ts")


@dataclass(frozen=True)
class SeriesToWrite:
    """One decoded series and how its columns are to be named."""

    timestamps: npt.NDArray[np.int64]
    values: npt.NDArray[np.float64]
    time_name: str = "time_ns"
    value_name: str = "value"
    iso_time: bool = False


# A reader takes the file; a writer takes the temporary file it fills, the
# suffix the destination ends with (lower case) and the series.
Reader = Callable[[Path], "Table"]
Writer = Callable[[Path, str, SeriesToWrite], None]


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
        raise UserError(f"{self.source}: no column {name!r} (columns: {', '.join(self.names)})")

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
                raise UserError(f"{self.source}: {time_name!r} is the time column")
            return chosen
        chosen = [n for n in self.names if n != time_name]
        if not chosen:
            raise UserError(
                f"{self.source}: only one column ({time_name!r}); "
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
                f"{self.source}: time column {name!r}: cannot read {error.text!r} "
                f"(at index {error.index}) as a time"
            ) from None
        except (ValueError, TypeError) as error:
            raise UserError(f"{self.source}: time column {name!r}: {bare_message(error)}") from None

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
                            f"{self.source}: column {name!r}: cannot read {text!r} (at index {i}) as a number"
                        ) from None
                raise
        arr = np.asarray(column)
        if arr.dtype.kind not in "iufb":
            raise UserError(f"{self.source}: column {name!r} is not numeric ({arr.dtype})")
        return np.ascontiguousarray(arr, dtype=np.float64)


def _scale_numeric_times(arr: npt.NDArray[Any], scale: int) -> npt.NDArray[np.int64]:
    if arr.dtype.kind in "iu":
        ints = to_nanoseconds(arr)
        limit = np.iinfo(np.int64).max // scale
        # Both sides: np.abs of the most negative int64 is itself negative.
        if scale != 1 and bool(((ints > limit) | (ints < -limit)).any()):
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
    fmt = format_of(path)
    if not path.exists():
        raise UserError(f"{path}: no such file")
    fmt.load("reading")
    table = fmt.read(path)
    if not table.columns:
        raise UserError(f"{path}: no columns")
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
            rows = [
                row for row in csv.reader(handle, delimiter=delimiter) if any(cell.strip() for cell in row)
            ]
    except (UnicodeDecodeError, gzip.BadGzipFile, EOFError, csv.Error) as error:
        raise UserError(f"{source}: not a readable CSV file ({bare_message(error)})") from None
    if not rows:
        raise UserError(f"{source}: empty file")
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
        raise UserError(f"{source}: no data rows")
    width = len(header)
    for i, row in enumerate(body):
        if len(row) != width:
            raise UserError(
                f"{source}: data row {i + 1} (line {i + first_line}) has "
                f"{len(row)} fields, the header has {width}"
            )
    columns = {name: [row[j] for row in body] for j, name in enumerate(header)}
    if len(columns) != width:
        raise UserError(f"{source}: repeated column names in the header")
    return Table(source, columns)


def _read_parquet(path: Path) -> Table:
    pq = importlib.import_module("pyarrow.parquet")
    try:
        arrow = pq.read_table(path)
    except Exception as error:  # pyarrow raises its own exception types
        raise UserError(f"{path}: not a readable Parquet file ({bare_message(error)})") from None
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
    """Yield a temporary path beside ``path``; on success rename it to
    ``path``, on any failure delete it, leaving ``path`` as it was."""
    directory = path.parent if str(path.parent) else Path(".")
    if not directory.is_dir():
        raise UserError(f"cannot write {path}: folder {directory} does not exist")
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
    with atomic_output(path) as temporary, open(temporary, "wb") as handle:
        handle.write(data)


def write_series(path: Path, series: SeriesToWrite) -> None:
    """Write one series in the format the name of ``path`` ends with. With
    ``iso_time`` the time column holds ISO 8601 UTC texts (CSV) or a UTC
    timestamp type (Parquet, NPY datetime64[ns])."""
    suffix, fmt = _recognise(path)
    fmt.load("writing")
    with atomic_output(path) as temporary:
        fmt.write(temporary, suffix, series)


def _write_npy(temporary: Path, suffix: str, series: SeriesToWrite) -> None:
    time_type = "datetime64[ns]" if series.iso_time else "<i8"
    dtype = np.dtype([(series.time_name, time_type), (series.value_name, "<f8")])
    out = np.empty(series.timestamps.size, dtype=dtype)
    out[series.time_name] = series.timestamps.view("datetime64[ns]") if series.iso_time else series.timestamps
    out[series.value_name] = series.values
    with open(temporary, "wb") as handle:
        np.save(handle, out, allow_pickle=False)


def _write_parquet(temporary: Path, suffix: str, series: SeriesToWrite) -> None:
    pa = importlib.import_module("pyarrow")
    pq = importlib.import_module("pyarrow.parquet")
    if series.iso_time:
        time_array = pa.array(series.timestamps.view("datetime64[ns]"), type=pa.timestamp("ns", tz="UTC"))
    else:
        time_array = pa.array(series.timestamps, type=pa.int64())
    table = pa.table(
        {series.time_name: time_array, series.value_name: pa.array(series.values, type=pa.float64())}
    )
    pq.write_table(table, temporary)


def _write_csv(temporary: Path, suffix: str, series: SeriesToWrite) -> None:
    if series.iso_time:
        times: list[Any] = np.datetime_as_string(
            series.timestamps.view("datetime64[ns]"), unit="ns", timezone="UTC"
        ).tolist()
    else:
        times = series.timestamps.tolist()
    with open(temporary, "wb") as raw:
        binary: Any = gzip.GzipFile(fileobj=raw, mode="wb") if suffix.endswith(".gz") else raw
        with io.TextIOWrapper(binary, encoding="utf-8", newline="") as text:
            # A .tsv file is tab-separated, as its name promises; the reader
            # tells the two apart by counting separators.
            writer = csv.writer(text, delimiter="\t" if suffix == ".tsv" else ",", lineterminator="\n")
            writer.writerow([series.time_name, series.value_name])
            # repr of a float is the shortest text that reads back to the
            # same double, so the file round-trips exactly.
            writer.writerows(zip(times, map(repr, series.values.tolist())))


def safe_column_name(name: str) -> str:
    """A column name made safe to use in a file name."""
    cleaned = re.sub(r"[^A-Za-z0-9._-]+", "_", name).strip("._")
    return cleaned or "column"


# ---------------------------------------------------------------- the registry

FORMATS: tuple[FileFormat, ...] = (
    FileFormat("csv", "CSV", (".csv", ".csv.gz", ".tsv", ".txt"), _read_csv, _write_csv),
    FileFormat(
        "parquet",
        "Parquet",
        (".parquet", ".pq"),
        _read_parquet,
        _write_parquet,
        modules=("pyarrow", "pyarrow.parquet"),
        extra="parquet",
    ),
    FileFormat("npy", "NPY", (".npy",), _read_npy, _write_npy),
)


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
