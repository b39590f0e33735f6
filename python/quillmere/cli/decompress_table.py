"""``quillmere decompress-table``: a table of streams, as compress-table
writes it, back into the long table of key, time and value."""

from __future__ import annotations

import argparse
from pathlib import Path

from quillmere.tables.table_files import decompress_table, stored_names

from ._common import Parser
from .compress_table import (
    TABLE_SUFFIX,
    add_engine,
    add_output,
    check_engine,
    columns_of_the_wrong_kind,
    finish,
    key_columns,
    output_path,
    show_progress,
)

NAME = "decompress-table"


def register(commands: argparse._SubParsersAction[Parser]) -> None:
    p = commands.add_parser(
        NAME,
        help="decompress a Parquet table of streams into a long table",
        description="Decode every stream of a table written by compress-table into a long "
        "Parquet table of key, time and value. Rows without a stream (series that failed) "
        "give no points.",
    )
    p.add_argument("input", type=Path, help="Parquet file or folder of parts with a stream column")
    add_output(p, "a Parquet file (pandas engine) or a folder of parts (dask, spark)", TABLE_SUFFIX)
    p.add_argument(
        "--by",
        metavar="KEY",
        help="key columns, separated by commas (default: every column compress-table did not add)",
    )
    p.add_argument("--stream", default="stream", metavar="NAME", help="stream column (default stream)")
    p.add_argument(
        "--time", metavar="T", help="time column to write (default: the compressed table's, else time)"
    )
    p.add_argument(
        "--value", metavar="V", help="value column to write (default: the compressed table's, else value)"
    )
    p.add_argument(
        "--time-type",
        choices=["datetime64[ns]", "int64"],
        default="datetime64[ns]",
        help="times as timestamps (UTC; on Spark to the microsecond) or as integer nanoseconds "
        "(default datetime64[ns])",
    )
    add_engine(p)
    p.set_defaults(func=run)


def run(args: argparse.Namespace) -> int:
    cluster = check_engine(args)
    output = output_path(args, TABLE_SUFFIX)
    with columns_of_the_wrong_kind():
        time, value = stored_names(args.input) if args.input.exists() else (None, None)
        summary = decompress_table(
            args.input,
            output,
            by=key_columns(args.by) if args.by else None,
            stream=args.stream,
            time=args.time or time or "time",
            value=args.value or value or "value",
            time_type=args.time_type,
            engine=args.engine,
            progress=show_progress(args),
            last=True,
            cluster=cluster,
        )
    return finish(summary, args, output, f"decompressed {summary.series:,} series, {summary.points:,} points")
