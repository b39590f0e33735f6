"""``quillmere query``: a time range of a series file, as points, a grid or
window statistics."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

from quillmere.errors import UserError, one_line
from quillmere.files.formats import TableToWrite, all_suffixes, write_csv_to, write_table
from quillmere.series.aggregates import AGGREGATES
from quillmere.series.reader import SeriesReader, open_series
from quillmere.streams.timestamps import parse_time_strings

from ._common import EXIT_OK, Parser, check_not_input, check_output_free

NAME = "query"


def register(commands: argparse._SubParsersAction[Parser]) -> None:
    suffixes = all_suffixes()
    p = commands.add_parser(
        NAME,
        help="read a time range of a block file or stream",
        description="Read the kept points between two times, the curve on a grid (--every), or "
        "time-weighted statistics over windows (--every with --agg). Only the blocks the range "
        "needs are read.",
    )
    p.add_argument("series", type=Path, help="block file (.qlms), or a plain or packed stream")
    p.add_argument(
        "--from", dest="start", help="first time: integer ns or an ISO 8601 date-time (default: the first)"
    )
    p.add_argument("--to", dest="end", help="time the range ends before (default: after the last)")
    p.add_argument("--every", help="grid step or window length: integer ns or a duration (1h, 15min, 1s)")
    p.add_argument(
        "--agg",
        help=f"statistics per window, comma-separated: {','.join(AGGREGATES)} (needs --every)",
    )
    p.add_argument(
        "-o",
        "--output",
        type=Path,
        default=Path("-"),
        help=f"output file ({', '.join(suffixes[:-1])} or {suffixes[-1]}), or - for CSV on standard output "
        "(the default)",
    )
    p.add_argument("-f", "--force", action="store_true", help="overwrite an existing output")
    p.add_argument("--iso", action="store_true", help="write times as ISO 8601 UTC date-times")
    p.set_defaults(func=run)


def _time(text: str | None, option: str) -> int | None:
    if text is None:
        return None
    try:
        return int(parse_time_strings([text])[0])
    except ValueError:
        raise UserError(f"{option} {text!r} is not integer nanoseconds or an ISO 8601 date-time") from None


def _table(reader: SeriesReader, args: argparse.Namespace) -> TableToWrite:
    start, end = _time(args.start, "--from"), _time(args.end, "--to")
    time_format = "datetime" if args.iso else "ns"
    time_name = "time" if args.iso else "time_ns"
    if args.agg is not None and args.every is None:
        raise UserError("--agg gives statistics per window; give the window length with --every")
    if args.every is None:
        times, values = reader.read(start, end)
        return TableToWrite(times, (("value", values),), time_name, time_format)
    every: int | str = int(args.every) if args.every.strip().isdigit() else args.every
    span = reader.time_range
    if span is None:
        raise UserError(f"{reader.path} holds no points yet")
    lo = span[0] if start is None else start
    hi = span[1] + 1 if end is None else end
    if args.agg is None:
        grid, values = reader.resample(lo, hi, every)
        return TableToWrite(grid, (("value", values),), time_name, time_format)
    names = tuple(name.strip() for name in args.agg.split(",") if name.strip())
    result = reader.aggregate(lo, hi, every, names)
    columns = tuple((name, np.asarray(result[name], dtype=np.float64)) for name in names)
    return TableToWrite(result.starts, columns, time_name, time_format)


def run(args: argparse.Namespace) -> int:
    if not args.series.is_file():
        raise UserError(f"{args.series}: no such file")
    to_stdout = str(args.output) == "-"
    if not to_stdout:
        check_not_input(args.output, [args.series])
        check_output_free(args.output, args.force)
    try:
        with open_series(args.series) as reader:
            table = _table(reader, args)
    except (ValueError, RuntimeError) as error:
        raise UserError(one_line(error)) from None
    if to_stdout:
        write_csv_to(sys.stdout.buffer, table)
        sys.stdout.flush()
    else:
        write_table(args.output, table)
    return EXIT_OK
