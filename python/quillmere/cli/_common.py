"""What the commands share: settings, series, output names, tables, workers."""

from __future__ import annotations

import argparse
import concurrent.futures
import multiprocessing
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import NoReturn

import numpy as np
import numpy.typing as npt

from .._errors import PREFIX, UserError, one_line
from .._formats import Table, read_table
from .._methods import (
    METHOD_TABLE,
    METHODS,
    Setting,
    and_list,
    method_named,
    option_flag,
    setting_names,
)
from .._progress import Progress
from .._search import Compressed, compress
from .._stream import decompress
from .._time import UNIT_NS

STREAM_SUFFIX = ".qlmr"
# A packed stream (quillmere.pack): smaller, checksummed, for keeping; the
# plain form stays the one for exchange.
PACKED_SUFFIX = ".qlmz"
STREAM_SUFFIXES = (STREAM_SUFFIX, PACKED_SUFFIX)
DEFAULT_METHOD = "vw"
DEFAULT_MAX_ERROR = "1%"
DEFAULT_HELP = DEFAULT_MAX_ERROR.replace("%", "%%")  # argparse help is %-formatted

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


# ---------------------------------------------------------------- settings


@dataclass(frozen=True)
class Settings:
    """What to compress with, as given on the command line. A relative
    ``max_error`` is a percentage of each series' value range."""

    method: str
    epsilon: float | None = None
    n_out: int | None = None
    max_error: float | None = None
    relative: bool = False
    max_bytes: int | None = None

    def bound_for(self, values: npt.NDArray[np.float64]) -> float | None:
        return None if self.max_error is None else error_bound(self.max_error, self.relative, values)

    def run(self, timestamps: npt.NDArray[np.int64], values: npt.NDArray[np.float64]) -> Compressed:
        return compress(
            timestamps,
            values,
            self.method,
            epsilon=self.epsilon,
            n_out=self.n_out,
            max_error=self.bound_for(values),
            max_bytes=self.max_bytes,
        )


def error_bound(max_error: float, relative: bool, values: npt.NDArray[np.float64]) -> float:
    """The bound in the values' units; a relative one is a percentage of their range."""
    if not relative:
        return max_error
    spread = float(np.ptp(values)) if values.size and np.isfinite(values).all() else 0.0
    return max_error / 100.0 * spread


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
    spec = method_named(args.method)
    given = {name: getattr(args, name) for name in setting_names()}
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
    counts = [s.name for s in _all_settings() if s.integer] + ["max_bytes"]
    for name in counts:
        value = getattr(args, name)
        if value is not None and value < 0:
            raise UserError(f"{option_flag(name)} must be >= 0")
    if any(value is not None for value in given.values()) or args.max_bytes is not None:
        return Settings(spec.name, args.epsilon, args.n_out, None, False, args.max_bytes)
    value, relative = parse_max_error(args.max_error if args.max_error is not None else DEFAULT_MAX_ERROR)
    return Settings(spec.name, max_error=value, relative=relative)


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
    """Which columns of a file to read, as given on the command line. Frozen
    and plain, so that worker processes receive it as it is."""

    time_col: str | None = None
    value_cols: tuple[str, ...] = ()
    time_unit: str = "ns"

    @classmethod
    def from_args(cls, args: argparse.Namespace) -> ColumnOptions:
        value_col = args.value_col
        values = tuple(value_col) if isinstance(value_col, list) else (value_col,) if value_col else ()
        return cls(args.time_col, values, args.time_unit)


@dataclass(frozen=True)
class Series:
    name: str  # the file as given, and the column when the file has several
    timestamps: npt.NDArray[np.int64]
    values: npt.NDArray[np.float64]
    column: str
    short_name: str  # the same without the file's folders


def series_of(table: Table, columns: ColumnOptions) -> list[Series]:
    time_name = table.time_column(columns.time_col)
    names = table.value_columns(list(columns.value_cols) or None, time_name)
    timestamps = table.times(time_name, columns.time_unit)
    several = len(table.names) > 2
    file_name = Path(table.source).name
    return [
        Series(
            f"{table.source} [{name}]" if several else table.source,
            timestamps,
            table.values(name),
            name,
            f"{file_name} [{name}]" if several else file_name,
        )
        for name in names
    ]


def one_series(path: Path, columns: ColumnOptions) -> Series:
    found = series_of(read_table(path), columns)
    if len(found) > 1:
        raise UserError(
            f"{path} has {len(found)} value columns "
            f"({', '.join(s.column for s in found)}); choose one with --value-col"
        )
    return found[0]


def compress_checked(series: Series, settings: Settings) -> Compressed:
    try:
        return settings.run(series.timestamps, series.values)
    except (ValueError, TypeError, RuntimeError) as error:
        raise UserError(one_line(error, series.name)) from None


# ---------------------------------------------------------------- streams


def read_stream(path: Path) -> bytes:
    try:
        return path.read_bytes()
    except IsADirectoryError:
        raise UserError(f"{path} is a folder, not a stream") from None
    except FileNotFoundError:
        raise UserError(f"{path}: no such file") from None


def decode(path: Path) -> tuple[bytes, npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    data = read_stream(path)
    try:
        timestamps, values = decompress(data)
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


# ---------------------------------------------------------------- workers


def map_parallel[Item, Result](
    function: Callable[[Item], Result], items: list[Item], jobs: int, progress: Progress
) -> list[Result]:
    """Run ``function`` over ``items`` in worker processes, in input order."""
    if jobs <= 1 or len(items) <= 1:
        done = []
        for item in items:
            done.append(function(item))
            progress.update()
        return done
    results: dict[int, Result] = {}
    # Workers start from a clean process rather than a fork of this one:
    # readers such as pyarrow run threads, and forking a threaded process can
    # deadlock the child.
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")
    with concurrent.futures.ProcessPoolExecutor(
        max_workers=min(jobs, len(items)), mp_context=context
    ) as pool:
        futures = {pool.submit(function, item): i for i, item in enumerate(items)}
        try:
            for future in concurrent.futures.as_completed(futures):
                results[futures[future]] = future.result()
                progress.update()
        except BaseException:
            for future in futures:
                future.cancel()
            raise
    return [results[i] for i in range(len(items))]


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
        help="time column, by name or 0-based position (default: a column named "
        "time_ns, time, timestamp, ... or else the first)",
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
        "--time-unit",
        choices=list(UNIT_NS),
        default="ns",
        help="unit of a numeric time column (default ns); ISO 8601 date-times are read as such",
    )


def add_method(parser: argparse.ArgumentParser) -> None:
    """--method, its settings and the goals, all from the method table."""
    group = parser.add_argument_group("method")
    rows = "; ".join(f"{spec.name}: {spec.summary}" for spec in METHOD_TABLE)
    group.add_argument(
        "--method",
        choices=list(METHODS),
        default=DEFAULT_METHOD,
        help=f"simplifier (default {DEFAULT_METHOD}). {rows}",
    )
    group.add_argument(
        "--max-error",
        metavar="X",
        help="bound on the largest error, in the values' units, or as a percentage "
        f"of each series' range like 0.5%% (the default, {DEFAULT_HELP}, "
        "applies when no other setting is given)",
    )
    group.add_argument("--max-bytes", type=int, metavar="B", help="budget for the stream in bytes")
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
