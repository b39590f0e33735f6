"""``quillmere compress-table``: a long Parquet table of many series into a
table of streams, one row per series, on pandas, Dask or Spark.

The engine options and the closing report are shared with
``decompress-table`` and live here."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .._errors import PREFIX, UserError
from .._table_files import ENGINES, TableSummary, compress_table
from ._common import EXIT_FAILED, EXIT_OK, Parser, add_method, settings_from

NAME = "compress-table"


def register(commands: argparse._SubParsersAction[Parser]) -> None:
    p = commands.add_parser(
        NAME,
        help="compress every series of a long Parquet table",
        description="Compress a long table (key, time, value; a Parquet file or a folder of "
        "parts, rows in any order) into a Parquet table with one row per series: the key, "
        "the stream, its counts and its error. A series that cannot be compressed keeps its "
        "row with the error; the others are written all the same.",
    )
    p.add_argument("input", type=Path, help="Parquet file or folder of Parquet files")
    add_output(p, "a Parquet file (pandas engine) or a folder of parts (dask, spark)")
    p.add_argument(
        "--by", required=True, metavar="KEY", help="key column naming the series; several separated by commas"
    )
    p.add_argument(
        "--time",
        required=True,
        metavar="T",
        help="time column: timestamps of any unit, or integer nanoseconds",
    )
    p.add_argument("--value", required=True, metavar="V", help="value column")
    add_method(p)
    p.add_argument(
        "--min-points",
        type=int,
        default=1,
        metavar="N",
        help="report series of fewer points as errors (default 1: every series is compressed)",
    )
    add_engine(p)
    p.set_defaults(func=run)


def add_output(parser: argparse.ArgumentParser, what: str) -> None:
    parser.add_argument(
        "-o",
        "--output",
        type=Path,
        required=True,
        help=f"{what}; written beside its final name and renamed into place when complete",
    )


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
        "(spark://host:7077); default: a local cluster on this machine",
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


def show_progress(args: argparse.Namespace) -> bool:
    return bool(args.progress if args.progress is not None else not args.quiet and sys.stderr.isatty())


def key_columns(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise UserError(f"--by {text!r} has an empty column name")
    return names


def finish(summary: TableSummary, args: argparse.Namespace, done: str) -> int:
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
        print(f"{done}; {summary.bytes_in:,} bytes in, {summary.bytes_out:,} bytes out -> {args.output}")
    return EXIT_FAILED if summary.failed else EXIT_OK


def run(args: argparse.Namespace) -> int:
    if args.max_error is None and args.max_bytes is None and args.epsilon is None and args.n_out is None:
        raise UserError(
            "compress-table needs a setting: --max-error X (in the values' units), "
            "--epsilon, --n-out or --max-bytes"
        )
    settings = settings_from(args)
    if settings.relative:
        raise UserError("compress-table takes --max-error in the values' units, not as a percentage")
    summary = compress_table(
        args.input,
        args.output,
        by=key_columns(args.by),
        time=args.time,
        value=args.value,
        method=settings.method,
        epsilon=settings.epsilon,
        n_out=settings.n_out,
        max_error=settings.max_error,
        max_bytes=settings.max_bytes,
        min_points=args.min_points,
        engine=args.engine,
        scheduler=args.scheduler,
        workers=args.workers,
        progress=show_progress(args),
    )
    return finish(
        summary,
        args,
        f"compressed {summary.series - summary.failed:,} of {summary.series:,} "
        f"series ({summary.failed:,} failed), {summary.points:,} points",
    )
