"""``quillmere decompress``: streams back into series files."""

from __future__ import annotations

import argparse
from pathlib import Path

from .._errors import UserError
from .._formats import SeriesToWrite, all_suffixes, write_series
from ._common import EXIT_OK, STREAM_SUFFIXES, Parser, check_not_input, decode, output_dir

NAME = "decompress"


def register(commands: argparse._SubParsersAction[Parser]) -> None:
    suffixes = all_suffixes()
    p = commands.add_parser(
        NAME,
        help="decompress streams into CSV or Parquet",
        description="Decode streams back into series files.",
    )
    p.add_argument(
        "streams",
        type=Path,
        nargs="+",
        help="stream files (plain or packed), or folders of .qlmr and .qlmz files",
    )
    p.add_argument(
        "-o",
        "--output",
        type=Path,
        help=f"output file ({', '.join(suffixes[:-1])} or {suffixes[-1]}); a folder for "
        "several streams (default: beside each stream, ending .decoded.csv)",
    )
    p.add_argument(
        "--format",
        choices=[s.removeprefix(".") for s in suffixes],
        default="csv",
        help="file type when -o does not name a file (default csv)",
    )
    p.add_argument(
        "--iso",
        action="store_true",
        help="write times as ISO 8601 UTC date-times instead of integer nanoseconds",
    )
    p.add_argument("--time-name", help="name of the time column (default time_ns, or time with --iso)")
    p.add_argument("--value-name", default="value", help="name of the value column (default value)")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    p.set_defaults(func=run)


def _streams(paths: list[Path]) -> list[Path]:
    """The stream files named, with each folder replaced by its streams."""
    streams: list[Path] = []
    for path in paths:
        if path.is_dir():
            found = sorted(p for p in path.iterdir() if p.name.endswith(STREAM_SUFFIXES))
            if not found:
                raise UserError(f"{path}: no {' or '.join(STREAM_SUFFIXES)} files in this folder")
            streams.extend(found)
        else:
            streams.append(path)
    return streams


def _stem(name: str) -> str:
    for suffix in STREAM_SUFFIXES:
        if name.endswith(suffix):
            return name.removesuffix(suffix)
    return name


def run(args: argparse.Namespace) -> int:
    streams = _streams(args.streams)
    suffix = "." + args.format
    folder = None
    if len(streams) > 1 and args.output is not None:
        folder = output_dir(args.output, f"{len(streams)} streams to decompress")
    time_name = args.time_name or ("time" if args.iso else "time_ns")
    for stream in streams:
        _, timestamps, values = decode(stream)
        stem = _stem(stream.name)
        if args.output is None:
            output = stream.with_name(f"{stem}.decoded{suffix}")
        elif folder is not None:
            output = folder / f"{stem}{suffix}"
        elif args.output.is_dir():
            output = args.output / f"{stem}{suffix}"
        else:
            output = args.output
        check_not_input(output, [stream])
        write_series(output, SeriesToWrite(timestamps, values, time_name, args.value_name, args.iso))
        if not args.quiet:
            print(f"{stream} -> {output}: {timestamps.size:,} points")
    return EXIT_OK
