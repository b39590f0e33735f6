"""What the commands share: settings, series, output names, tables, workers."""

from __future__ import annotations

import argparse
import errno
import sys
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import NoReturn

import numpy as np
import numpy.typing as npt

from quillmere.cli.workers import map_in_workers
from quillmere.errors import PREFIX, SettingError, UserError, bare_message, one_line
from quillmere.files.columns import DUPLICATE_RULES, TIME_UNITS, TableOptions, TableSeriesSet
from quillmere.files.formats import ReadOptions, read_table
from quillmere.files.unchanged import unchanged_while_read
from quillmere.progress import Progress
from quillmere.search.goals import Compressed, compress_with
from quillmere.search.settings import Settings
from quillmere.series.reader import open_series
from quillmere.streams.blocks import is_block_file
from quillmere.streams.header import decode_checked
from quillmere.streams.methods import (
    DEFAULT_FOR_BOUND,
    DEFAULT_METHOD,
    METHOD_TABLE,
    METHODS,
    Setting,
    and_list,
    method_named,
    option_flag,
    setting_names,
)

STREAM_SUFFIX = ".qlmr"
# A packed stream (quillmere.pack): smaller, checksummed, for keeping; the
# plain form stays the one for exchange.
PACKED_SUFFIX = ".qlmz"
STREAM_SUFFIXES = (STREAM_SUFFIX, PACKED_SUFFIX)
# Under a bound on the error (given, or the default one) or a byte budget
# the method needs no search for a bound and gives the smallest error for a
# budget (bench/budget_method.py); a setting without a method keeps VW.
BOUND_METHOD = DEFAULT_FOR_BOUND
DEFAULT_MAX_ERROR = "1%"
DEFAULT_HELP = DEFAULT_MAX_ERROR.replace("%", "%%")  # argparse help is %-formatted

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
# As a shell reports a program ended by SIGPIPE (128 + 13).
EXIT_BROKEN_PIPE = 141


# ---------------------------------------------------------------- settings


def describe_setting(result: Compressed) -> str:
    return method_named(result.method).describe(result.epsilon, result.n_out)


def parse_max_error(text: str) -> tuple[float, bool]:
    relative = text.strip().endswith("%")
    number = text.strip().removesuffix("%")
    try:
        value = float(number)
    except ValueError:
        raise UserError(f"--max-error {text!r} is not a number (or a percentage like 1%)") from None
    if not np.isfinite(value) or value < 0:
        raise UserError(f"--max-error must be finite and >= 0, not {text!r}")
    return value, relative


def settings_from(args: argparse.Namespace) -> Settings:
    given = {name: getattr(args, name) for name in setting_names()}
    method = args.method
    if method is None:
        by_setting = any(value is not None for value in given.values())
        method = DEFAULT_METHOD if by_setting else BOUND_METHOD
    spec = method_named(method)
    goals = [
        name
        for name, value in (("--max-error", args.max_error), ("--max-bytes", args.max_bytes))
        if value is not None
    ]
    if len(goals) > 1:
        raise UserError("give --max-error or --max-bytes, not both")
    if goals and any(value is not None for value in given.values()):
        flags = and_list([s.flag for s in _all_settings()])
        raise UserError(f"{goals[0]} chooses the setting itself; drop {flags}")
    for name, value in given.items():
        if value is not None and spec.setting(name) is None:
            users = [m.name for m in METHOD_TABLE if m.setting(name) is not None]
            wanted = and_list([s.flag for s in spec.required])
            raise UserError(f"{option_flag(name)} is for {and_list(users)}; {spec.name} takes {wanted}")
    missing = [s for s in spec.required if given[s.name] is None]
    if missing and any(given[s.name] is not None for s in spec.optional):
        optional = next(s for s in spec.optional if given[s.name] is not None)
        raise UserError(
            f"{spec.name} needs {and_list([s.flag for s in missing])} "
            f"(its {optional.flag} is only a {optional.help})"
        )
    try:
        if any(value is not None for value in given.values()) or args.max_bytes is not None:
            return Settings(spec.name, **given, max_bytes=args.max_bytes)
        text = args.max_error if args.max_error is not None else DEFAULT_MAX_ERROR
        value, relative = parse_max_error(text)
        return Settings(spec.name, max_error=value, relative=relative)
    except SettingError as error:
        # The checks are the package's; the words name the option.
        if error.setting is None or error.problem is None:
            raise
        raise UserError(f"{option_flag(error.setting)} {error.problem}") from None


def _all_settings() -> list[Setting]:
    """One ``Setting`` per setting name, from the first row that takes it."""
    seen: dict[str, Setting] = {}
    for spec in METHOD_TABLE:
        for setting in spec.settings:
            seen.setdefault(setting.name, setting)
    return list(seen.values())


# ---------------------------------------------------------------- series


@dataclass(frozen=True)
class ColumnOptions:
    """Which columns of a file to read and how, as given on the command
    line. Frozen and plain, so that worker processes receive it as it is."""

    time_col: str | None = None
    value_cols: tuple[str, ...] = ()
    time_unit: str | None = None  # None: from the column's name or magnitudes
    no_time: bool = False
    rate: float | None = None
    dropna: bool = False
    delimiter: str | None = None
    notes: bool = True  # print the notes about skipped columns, units and gaps
    time_of_day_col: str | None = None
    time_format: str | None = None
    dayfirst: bool = False
    skip_rows: int = 0
    na_values: tuple[str, ...] = ()
    sort: bool = False
    duplicates: str | None = None

    @classmethod
    def from_args(cls, args: argparse.Namespace) -> ColumnOptions:
        value_col = args.value_col
        values = tuple(value_col) if isinstance(value_col, list) else (value_col,) if value_col else ()
        time_cols = list(args.time_col or [])
        if len(time_cols) > 2:
            raise UserError("--time-col takes one column, or two: a date and a time of day")
        if args.skip_rows < 0:
            raise UserError(f"--skip-rows must be 0 or more, not {args.skip_rows}")
        return cls(
            time_cols[0] if time_cols else None,
            values,
            args.time_unit,
            args.no_time,
            args.rate,
            args.dropna,
            args.delimiter,
            not getattr(args, "quiet", False),
            time_cols[1] if len(time_cols) > 1 else None,
            args.time_format,
            args.dayfirst,
            args.skip_rows,
            na_values(args.na_values),
            args.sort,
            args.duplicates,
        )

    def table_options(self) -> TableOptions:
        return TableOptions(
            self.time_col,
            self.value_cols,
            self.time_unit,
            self.no_time,
            self.rate,
            self.dropna,
            self.time_format,
            self.dayfirst,
            self.time_of_day_col,
            self.sort,
            self.duplicates,
        )

    def read_options(self, progress: Callable[[int, int], None] | None = None) -> ReadOptions:
        return ReadOptions(self.delimiter, progress, self.skip_rows, self.na_values)


def na_values(text: str | None) -> tuple[str, ...]:
    """--na-values ERR,-9999: the cell texts, without empty ones."""
    return tuple(cell.strip() for cell in (text or "").split(",") if cell.strip())


@dataclass(frozen=True)
class Series:
    name: str  # the file as given, and the column when the file has several
    timestamps: npt.NDArray[np.int64]
    values: npt.NDArray[np.float64]
    column: str
    short_name: str  # the same without the file's folders
    dropped: int = 0  # rows left out by --dropna


def note(text: str) -> None:
    """A remark that is not an error, on stderr."""
    print(f"{PREFIX}note: {text}", file=sys.stderr)


def read_series(
    path: Path, columns: ColumnOptions, progress: Callable[[int, int], None] | None = None
) -> tuple[list[Series], TableSeriesSet]:
    """The series of one file, and what the table said about them (its
    notes are for ``show_notes``, once the run is sure to go ahead)."""
    # The table's series are taken inside: a CSV's text columns are read
    # again from the file as they are converted.
    with unchanged_while_read(path):
        table = read_table(path, columns.read_options(progress))
        found = table.series(columns.table_options())
    return series_of(table.source, found), found


def show_notes(found: TableSeriesSet, columns: ColumnOptions) -> None:
    if columns.notes:
        for text in found.notes:
            note(text)


def series_of(source: str, found: TableSeriesSet) -> list[Series]:
    several = len(found.series) > 1
    file_name = Path(source).name
    return [
        Series(
            f"{source} [{s.column}]" if several else source,
            s.timestamps,
            s.values,
            s.column,
            f"{file_name} [{s.column}]" if several else file_name,
            s.dropped,
        )
        for s in found.series
    ]


def one_series(path: Path, columns: ColumnOptions) -> Series:
    with unchanged_while_read(path):
        table = read_table(path, columns.read_options())
        found = table.series(columns.table_options(), only_one=True)
    show_notes(found, columns)
    return series_of(table.source, found)[0]


def compress_checked(series: Series, settings: Settings) -> Compressed:
    try:
        return compress_with(settings, series.timestamps, series.values)
    except (ValueError, TypeError, RuntimeError) as error:
        raise UserError(one_line(error, series.name)) from None
    except MemoryError as error:
        points = series.timestamps.size
        doing = (
            f"compressing {series.name} ({points:,} points, {16 * points / 2**20:,.1f} MiB as "
            f"times and values) with {settings.method}"
        )
        raise UserError(out_of_memory(error, doing).removeprefix(PREFIX)) from None


def out_of_memory(error: MemoryError, doing: str | None = None) -> str:
    """The one line for memory that could not be had: what was being done,
    and how much was asked for where the allocator said (NumPy does; the
    compiled code's allocator says only "std::bad_alloc")."""
    detail = bare_message(error)
    asked = f" ({detail})" if detail and detail != "std::bad_alloc" else ""
    what = f" {doing}" if doing else ""
    return f"{PREFIX}out of memory{what}{asked}; free some memory, or compress a smaller piece"


# ---------------------------------------------------------------- streams


def read_stream(path: Path) -> bytes:
    try:
        with unchanged_while_read(path):
            return path.read_bytes()
    except IsADirectoryError:
        raise UserError(f"{path} is a folder, not a stream") from None
    except FileNotFoundError:
        raise UserError(f"{path}: no such file") from None


def decode(path: Path) -> tuple[bytes, npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """A stream file's bytes and kept points; for a block file, its first
    bytes and the kept points of all its blocks."""
    data = read_stream(path)
    try:
        if is_block_file(data):
            with open_series(path) as reader:
                timestamps, values = reader.read()
            return data, timestamps, values
        timestamps, values = decode_checked(data)
    except RuntimeError as error:
        raise UserError(one_line(error, path)) from None
    return data, timestamps, values


# ---------------------------------------------------------------- outputs


def output_dir(output: Path | None, what: str) -> Path:
    if output is None:
        raise UserError(f"{what}; give an output folder with -o")
    if output.exists() and not output.is_dir():
        raise UserError(f"{what}; -o {output} must be a folder")
    output.mkdir(parents=True, exist_ok=True)
    return output


def check_output_free(output: Path, force: bool, folders: bool = False) -> None:
    """Refuse to replace an existing file unless ``force`` (-f), as gzip and
    zstd do: two inputs that differ only in their suffix would otherwise
    share one output name, and the second run would destroy the first.
    ``folders``: the output replaces whatever is there as a whole, so an
    existing folder (or a link to anything) is refused too."""
    there = output.is_symlink() or (output.exists() and (folders or not output.is_dir()))
    if not force and there:
        raise UserError(f"{output} exists; give -f to overwrite it")


# A full disk (or a quota, or a limit on file sizes) fails every output
# that follows as well: the run stops at the first, in one line, instead of
# reporting it once per series.
_NO_ROOM = frozenset({errno.ENOSPC, errno.EDQUOT, errno.EFBIG})


def stop_when_out_of_room(error: BaseException) -> None:
    """Raise ``error`` as the run's one ``UserError`` when it says there is
    no room left to write; otherwise do nothing."""
    if isinstance(error, OSError) and error.errno in _NO_ROOM:
        raise UserError(f"{bare_message(error)}; the run stopped there") from None


def check_not_input(output: Path, inputs: Sequence[Path]) -> None:
    for source in inputs:
        if output.exists() and source.exists() and output.resolve() == source.resolve():
            raise UserError(f"refusing to overwrite the input {source} with the output")


def table(header: list[str], rows: list[list[str]], right: set[int]) -> str:
    widths = [max(len(str(c)) for c in column) for column in zip(header, *rows)]

    def line(cells: list[str]) -> str:
        return "  ".join(
            c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths))
        ).rstrip()

    return "\n".join([line(header), line(["-" * w for w in widths])] + [line(r) for r in rows])


# ---------------------------------------------------------------- progress


def reading_progress(path: Path, enabled: bool) -> Callable[[int, int], None] | None:
    """A callback showing how much of a file has been read, or None."""
    if not enabled:
        return None
    shown = [False]

    def show(done: int, size: int) -> None:
        share = done / size if size else 1.0
        sys.stderr.write(f"\rreading {path.name}: {share:4.0%} of {size / 1e6:,.1f} MB")
        if done >= size and not shown[0]:
            shown[0] = True
            sys.stderr.write("\n")
        sys.stderr.flush()

    return show


class Ticker:
    """Shows that one long step is still running: its label and the seconds
    spent, refreshed from a thread. The compiled code holds the interpreter
    lock while it works, so the count moves between its calls (each trial of
    a search), which is also when there is news."""

    def __init__(self, label: str, enabled: bool) -> None:
        self.label = label
        self.enabled = enabled
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._started = 0.0

    def _show(self) -> None:
        seconds = time.monotonic() - self._started
        sys.stderr.write(f"\r{self.label}: {seconds:,.0f} s")
        sys.stderr.flush()

    def _run(self) -> None:
        while not self._stop.wait(0.5):
            self._show()

    def __enter__(self) -> Ticker:
        if self.enabled:
            self._started = time.monotonic()
            self._show()
            self._thread = threading.Thread(target=self._run, daemon=True)
            self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        if self._thread is not None:
            self._stop.set()
            self._thread.join()
            self._show()
            sys.stderr.write("\n")
            sys.stderr.flush()


# ---------------------------------------------------------------- workers


def map_parallel[Item, Result](
    function: Callable[[Item], Result], items: list[Item], jobs: int, progress: Progress
) -> list[Result]:
    """Run ``function`` over ``items`` in worker processes, in input order.
    Ctrl-C (or a failure) terminates every worker at once and is raised;
    the caller removes what they were writing (``remove_partial_outputs``)."""
    return map_in_workers(function, items, jobs, progress.update)


# ---------------------------------------------------------------- parsers


class Parser(argparse.ArgumentParser):
    """argparse, with its errors as one "quillmere: ..." line."""

    def error(self, message: str) -> NoReturn:
        sys.stderr.write(f"{PREFIX}{message} (see {self.prog} --help)\n")
        sys.exit(EXIT_USAGE)


def add_columns(parser: argparse.ArgumentParser, many: bool) -> None:
    group = parser.add_argument_group("columns")
    group.add_argument(
        "--time-col",
        metavar="NAME",
        action="append",
        help="time column, by name or 0-based position (default: a column named "
        "time_ns, time, timestamp, ... or else the first); give it twice for a date column "
        "and a time-of-day column (HH:MM, where 24:00 ends the day)",
    )
    if many:
        group.add_argument(
            "--value-col",
            metavar="NAME",
            action="append",
            help="value column; repeat for several (default: every other column, one series each)",
        )
    else:
        group.add_argument(
            "--value-col", metavar="NAME", help="value column (default: the only column besides time)"
        )
    group.add_argument(
        "--no-time",
        action="store_true",
        help="the file has no time column: the row number is the time (see --rate)",
    )
    group.add_argument(
        "--rate",
        type=float,
        metavar="HZ",
        help="with --no-time: rows per second, so that row i is at i/HZ seconds",
    )
    group.add_argument(
        "--sort",
        action="store_true",
        help="sort the rows by time (default: rows out of order are refused)",
    )
    add_reading(group)


def add_reading(group: argparse._ArgumentGroup) -> None:
    """The options of how a file is read, shared by compress and
    compress-table: the cells, the time column's form, gaps and repeats."""
    group.add_argument(
        "--time-unit",
        choices=list(TIME_UNITS),
        default=None,
        help="unit of a numeric time column (default: the one its name or its magnitudes make "
        "certain, such as epoch seconds, else ns); ISO 8601 date-times are read as such",
    )
    group.add_argument(
        "--time-format",
        metavar="FORMAT",
        help="strftime-style format of text times in no usual form, such as '%%d.%%m.%%Y %%H:%%M' "
        "(default: ISO 8601, 2012/01/01, Jan 1 2000, 30.03.2024 22:00 and the like are recognised)",
    )
    group.add_argument(
        "--dayfirst",
        action="store_true",
        help="dates that read both ways (01/02/2000) are day first (without it they are refused)",
    )
    group.add_argument(
        "--duplicates",
        choices=list(DUPLICATE_RULES),
        help="rows sharing a time become one: the first, the last or the mean of their values "
        "(default: refused)",
    )
    group.add_argument(
        "--dropna",
        action="store_true",
        help="leave out rows with an empty or non-finite value (or an empty time) instead of "
        "refusing the file; counted per column",
    )
    group.add_argument(
        "--delimiter",
        metavar="CHAR",
        help="CSV field separator (default: sniffed among comma, semicolon, tab and |)",
    )
    group.add_argument(
        "--skip-rows",
        type=int,
        default=0,
        metavar="N",
        help="CSV: lines to skip before the header, such as a title or metadata line (default 0)",
    )
    group.add_argument(
        "--na-values",
        metavar="TEXTS",
        help="CSV: cell texts that mean a missing value, separated by commas, such as ERR,-9999 "
        "(beside empty cells, NA, nan, null, ...); with --dropna their rows are left out",
    )


def add_method(parser: argparse.ArgumentParser) -> None:
    """--method, its settings and the goals, all from the method table."""
    group = parser.add_argument_group("method")
    rows = "; ".join(f"{spec.name}: {spec.summary}" for spec in METHOD_TABLE)
    group.add_argument(
        "--method",
        choices=list(METHODS),
        default=None,
        help=f"simplifier (default {BOUND_METHOD} under --max-error, the default goal, or "
        f"--max-bytes; {DEFAULT_METHOD} with a setting). {rows}",
    )
    group.add_argument(
        "--max-error",
        metavar="X",
        help="bound on the largest error, in the values' units, or as a percentage "
        f"of each series' range like 0.5%% (the default, {DEFAULT_HELP}, "
        "applies when no other setting is given)",
    )
    group.add_argument(
        "--max-bytes",
        type=int,
        metavar="B",
        help="budget in bytes for what is written: the stream, or with --pack the packed stream",
    )
    for setting in _all_settings():
        # Methods that give a setting the same meaning share one description.
        meanings: dict[str, list[str]] = {}
        for spec in METHOD_TABLE:
            taken = spec.setting(setting.name)
            if taken is not None:
                meanings.setdefault(taken.help, []).append(spec.name)
        text = "; ".join(f"{', '.join(names)}: {meaning}" for meaning, names in meanings.items())
        group.add_argument(
            setting.flag, type=int if setting.integer else float, metavar=setting.name[0].upper(), help=text
        )
