"""``quillmere compress-table``: a long Parquet table of many series into a
table of streams, one row per series, on pandas, Dask or Spark.

The engine options and the closing report are shared with
``decompress-table`` and live here."""

from __future__ import annotations

import argparse
import contextlib
import sys
from collections.abc import Iterator
from pathlib import Path

from quillmere.errors import PREFIX, UserError, bare_message
from quillmere.files.columns import TableOptions
from quillmere.files.formats import ReadOptions
from quillmere.tables.csv_tables import is_csv_table, parquet_of_csv
from quillmere.tables.table_files import ENGINES, Cluster, TableSummary, compress_table

from ._common import (
    EXIT_FAILED,
    EXIT_OK,
    Parser,
    add_method,
    add_reading,
    check_output_free,
    na_values,
    note,
    settings_from,
)

NAME = "compress-table"
# The names the two commands give their outputs when -o is not given.
STREAMS_SUFFIX = ".streams.parquet"
TABLE_SUFFIX = ".table.parquet"


def register(commands: argparse._SubParsersAction[Parser]) -> None:
    p = commands.add_parser(
        NAME,
        help="compress every series of a long Parquet or CSV table",
        description="Compress a long table (key, time, value; a Parquet file, a folder of "
        "parts, or a CSV file read as compress reads it; rows in any order) into a Parquet "
        "table with one row per series: the key, the stream, its counts and its error. A series "
        "that cannot be compressed keeps its row with the error; the others are written all "
        "the same.",
    )
    p.add_argument("input", type=Path, help="Parquet file, folder of Parquet files, or CSV file")
    add_output(p, "a Parquet file (pandas engine) or a folder of parts (dask, spark)", STREAMS_SUFFIX)
    p.add_argument(
        "--by", metavar="KEY", help="key column naming the series (required); several separated by commas"
    )
    p.add_argument(
        "--time",
        default="time",
        metavar="T",
        help="time column: timestamps of any unit, or integer nanoseconds (default time)",
    )
    p.add_argument("--value", default="value", metavar="V", help="value column (default value)")
    # As compress reads a file; the options about CSV cells apply to CSV input.
    add_reading(p.add_argument_group("reading"))
    add_method(p)
    p.add_argument(
        "--min-points",
        type=int,
        default=1,
        metavar="N",
        help="report series of fewer points as errors (default 1: every series is compressed)",
    )
    p.add_argument(
        "--pack",
        action="store_true",
        help="store each stream packed (quillmere.pack): smaller and checksummed; "
        "decompress-table reads both forms",
    )
    add_engine(p)
    p.set_defaults(func=run)


def add_output(parser: argparse.ArgumentParser, what: str, default_suffix: str) -> None:
    parser.add_argument(
        "-o",
        "--output",
        type=Path,
        help=f"{what} (default: beside the input, ending {default_suffix}); written beside its final "
        "name and put in its place, as a whole, only when complete",
    )
    parser.add_argument(
        "-f", "--force", action="store_true", help="replace the output (a file or a folder) if it exists"
    )


def output_path(args: argparse.Namespace, default_suffix: str) -> Path:
    """The output named, or the input's name with ``default_suffix``; never
    the input itself nor a folder holding it, which the output's renaming
    into place would remove."""
    source: Path = args.input
    if args.output is not None:
        output: Path = args.output
    else:
        stem = source.name
        for suffix in (".parquet", ".pq", STREAMS_SUFFIX.removesuffix(".parquet")):
            stem = stem.removesuffix(suffix)
        output = source.with_name(stem + default_suffix)
    if source.exists() and output.exists() and source.resolve().is_relative_to(output.resolve()):
        raise UserError(f"refusing to replace {output}, which holds the input {source}")
    # Whatever -o names, a file or a folder of someone's documents, is only
    # replaced when asked: the output takes its place as a whole.
    check_output_free(output, args.force, folders=True)
    return output


def add_engine(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("engine")
    group.add_argument(
        "--engine",
        choices=ENGINES,
        default="pandas",
        help="pandas: in this process; dask or spark: on their workers, for tables "
        "larger than memory (default pandas)",
    )
    group.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="dask: a scheduler's address (tcp://host:8786); spark: a master URL "
        "(spark://host:7077); default: the one the environment names (DASK_SCHEDULER_ADDRESS or "
        "Dask's configuration; Spark's session, PYSPARK_SUBMIT_ARGS or spark-defaults.conf), "
        "else a local cluster on this machine. The run names the one it uses",
    )
    group.add_argument(
        "--scheduler-file",
        metavar="FILE",
        help="dask: the scheduler file a scheduler wrote (dask scheduler --scheduler-file)",
    )
    group.add_argument(
        "--conf",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="spark: a setting of the session, as spark-submit --conf takes it; repeat for several",
    )
    group.add_argument(
        "--timeout",
        type=float,
        default=DEFAULT_TIMEOUT,
        metavar="SECONDS",
        help=f"dask: give up when no worker has been left for this long (default {DEFAULT_TIMEOUT:g})",
    )
    group.add_argument(
        "-j",
        "--workers",
        type=int,
        metavar="N",
        help="workers of the local cluster (dask, spark: default 2) or threads (pandas)",
    )
    group.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="progress bar (default: when stderr is a terminal)",
    )
    group.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")


# Seconds a Dask run waits with no worker left before it gives up.
DEFAULT_TIMEOUT = 120.0


def check_engine(args: argparse.Namespace) -> Cluster:
    """Where the engine is to run, the options checked against it."""
    if args.scheduler is not None and args.engine == "pandas":
        raise UserError("--scheduler is for --engine dask or spark; the pandas engine runs in this process")
    if args.scheduler_file is not None and args.engine != "dask":
        raise UserError("--scheduler-file is for --engine dask")
    if args.conf and args.engine != "spark":
        raise UserError("--conf is for --engine spark")
    if not args.timeout > 0:
        raise UserError(f"--timeout must be above 0 seconds, not {args.timeout:g}")
    conf = []
    for setting in args.conf:
        key, equals, value = setting.partition("=")
        if not equals or not key.strip():
            raise UserError(f"--conf {setting!r} is not KEY=VALUE")
        conf.append((key.strip(), value))
    return Cluster(
        args.scheduler,
        args.scheduler_file,
        args.workers,
        tuple(conf),
        args.timeout,
        args.quiet,
        None if args.quiet else note,
    )


def show_progress(args: argparse.Namespace) -> bool:
    return bool(args.progress if args.progress is not None else not args.quiet and sys.stderr.isatty())


def key_columns(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise UserError(f"--by {text!r} has an empty column name")
    return names


def finish(summary: TableSummary, args: argparse.Namespace, output: Path, done: str) -> int:
    """The failed series, one line each, then the summary; status 1 when
    any series failed."""
    for message in summary.errors:
        print(message, file=sys.stderr)
    if summary.failed > len(summary.errors):
        print(
            f"{PREFIX}... and {summary.failed - len(summary.errors):,} more failed series "
            f"(their errors are in the output's error column)",
            file=sys.stderr,
        )
    if not args.quiet:
        print(f"{done}; {summary.bytes_in:,} bytes in, {summary.bytes_out:,} bytes out -> {output}")
    return EXIT_FAILED if summary.failed else EXIT_OK


@contextlib.contextmanager
def columns_of_the_wrong_kind() -> Iterator[None]:
    """The library's TypeErrors for a column it cannot read (text values,
    times in no known form) are the user's table, and one line like any
    other mistake; a TypeError without our prefix is a fault and stays one."""
    try:
        yield
    except TypeError as error:
        if not str(error).startswith(PREFIX):
            raise
        raise UserError(bare_message(error)) from None


@contextlib.contextmanager
def _parquet_input(args: argparse.Namespace, output: Path, keys: list[str]) -> Iterator[Path]:
    """The input as Parquet: itself, or a CSV table read as compress reads
    it, written once beside the output."""
    source: Path = args.input
    if not is_csv_table(source):
        given = [
            flag
            for flag, value in (
                ("--delimiter", args.delimiter),
                ("--skip-rows", args.skip_rows),
                ("--na-values", args.na_values),
                ("--time-unit", args.time_unit),
                ("--time-format", args.time_format),
                ("--dayfirst", args.dayfirst),
            )
            if value
        ]
        if given:
            raise UserError(f"{given[0]} is for CSV input; a Parquet table's columns carry their types")
        yield source
        return
    if not source.exists():
        raise UserError(f"{source}: no such file")
    times = TableOptions(
        time_column=args.time, time_unit=args.time_unit, time_format=args.time_format, dayfirst=args.dayfirst
    )
    read = ReadOptions(args.delimiter, None, args.skip_rows, na_values(args.na_values))
    with parquet_of_csv(
        source, output, columns=[*keys, args.time, args.value], time=args.time, read=read, times=times
    ) as parquet:
        yield parquet


def run(args: argparse.Namespace) -> int:
    cluster = check_engine(args)
    if not args.by:
        raise UserError("compress-table needs --by KEY, the column naming each series")
    settings = settings_from(args)
    output = output_path(args, STREAMS_SUFFIX)
    keys = key_columns(args.by)
    with columns_of_the_wrong_kind(), _parquet_input(args, output, keys) as source:
        summary = compress_table(
            source,
            output,
            by=keys,
            time=args.time,
            value=args.value,
            settings=settings,
            min_points=args.min_points,
            pack=args.pack,
            engine=args.engine,
            progress=show_progress(args),
            last=True,
            cluster=cluster,
            dropna=args.dropna,
            duplicates=args.duplicates,
        )
    return finish(
        summary,
        args,
        output,
        f"compressed {summary.series - summary.failed:,} of {summary.series:,} "
        f"series ({summary.failed:,} failed), {summary.points:,} points",
    )
