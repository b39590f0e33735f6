"""``quillmere compress --append`` and ``--follow``: series into block files.

``--append`` adds the rows of a series file to a block file (created when
missing); ``--follow`` reads "time,value" lines from standard input as they
arrive, as from ``tail -f``, and seals a block every ``--block-points``
points or ``--block-seconds`` seconds, whichever comes first, so a reader
sees the data at most that late.
"""

from __future__ import annotations

import argparse
import os
import select
import sys
import time
from pathlib import Path

import numpy as np

from quillmere.errors import UserError, bare_message
from quillmere.search.settings import Settings
from quillmere.series.writer import BLOCK_METHOD, MAX_BLOCK_POINTS, Writer
from quillmere.streams.blocks import SERIES_SUFFIX
from quillmere.streams.timestamps import parse_time_strings

from ._common import ColumnOptions, one_series, settings_from

__all__ = ["add_options", "run_appending"]

FOLLOW_BLOCK_POINTS = 1 << 16
FOLLOW_BLOCK_SECONDS = 60.0


def add_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--append",
        action="store_true",
        help=f"add the series to the block file -o ({SERIES_SUFFIX}), creating it when missing",
    )
    p.add_argument(
        "--follow",
        action="store_true",
        help="read time,value lines from standard input (input -) as they arrive and append them to -o",
    )
    p.add_argument(
        "--block-points",
        type=int,
        default=None,
        help=f"with --append/--follow: at most this many points a block (default {MAX_BLOCK_POINTS:,}; "
        f"{FOLLOW_BLOCK_POINTS:,} with --follow)",
    )
    p.add_argument(
        "--block-seconds",
        type=float,
        default=FOLLOW_BLOCK_SECONDS,
        help=f"with --follow: seal a block at least this often (default {FOLLOW_BLOCK_SECONDS:g} s)",
    )


def _bound(args: argparse.Namespace, settings: Settings, values: np.ndarray | None) -> float | None:
    """The bound to write with: --max-error (a percentage of the series'
    range, by default), or None to take the existing file's."""
    if settings.method != BLOCK_METHOD or settings.max_error is None:
        raise UserError(f"a block file is written with --method {BLOCK_METHOD} under --max-error")
    output: Path = args.output
    if args.max_error is None and output.exists() and output.stat().st_size > 0:
        return None
    if settings.relative:
        if values is None:
            raise UserError("--follow needs --max-error in the values' units, not a percentage")
        return settings.bound_for(values)
    return settings.max_error


def _writer(output: Path, bound: float | None, block_points: int) -> Writer:
    try:
        return Writer(output, max_error=bound, block_points=block_points)
    except (ValueError, RuntimeError) as error:
        raise UserError(bare_message(error)) from None


def run_appending(args: argparse.Namespace) -> int:
    if args.output is None or str(args.output) == "-":
        raise UserError(
            f"--append and --follow write to a block file; name it with -o (ending {SERIES_SUFFIX})"
        )
    if args.block_points is not None and args.block_points < 2:
        raise UserError(f"--block-points must be at least 2, not {args.block_points}")
    settings = settings_from(args)
    if args.follow:
        return _follow(args, settings)
    series = one_series(args.input, ColumnOptions.from_args(args))
    bound = _bound(args, settings, series.values)
    with _writer(args.output, bound, args.block_points or MAX_BLOCK_POINTS) as writer:
        try:
            writer.append(series.timestamps, series.values)
        except ValueError as error:
            raise UserError(f"{args.input}: {bare_message(error)}") from None
    if not args.quiet:
        print(f"{args.input} -> {args.output}: {series.values.size:,} points appended")
    return 0


def _parse(lines: list[bytes], first_line: int) -> tuple[np.ndarray, np.ndarray]:
    cells = [line.decode("utf-8", "replace").split(",") for line in lines]
    for i, row in enumerate(cells):
        if len(row) != 2:
            raise UserError(f"standard input line {first_line + i}: expected time,value, got {lines[i]!r}")
    try:
        times = parse_time_strings([row[0] for row in cells])
    except ValueError as error:
        raise UserError(
            f"standard input lines {first_line}-{first_line + len(lines) - 1}: {bare_message(error)}"
        ) from None
    try:
        values = np.array([float(row[1]) for row in cells], dtype=np.float64)
    except ValueError:
        raise UserError(
            f"standard input lines {first_line}-{first_line + len(lines) - 1}: a value is not a number"
        ) from None
    return times, values


def _follow(args: argparse.Namespace, settings: Settings) -> int:
    if str(args.input) != "-":
        raise UserError("--follow reads standard input; give - as the input")
    if not args.block_seconds > 0:
        raise UserError(f"--block-seconds must be above 0, not {args.block_seconds:g}")
    bound = _bound(args, settings, None)
    stdin = sys.stdin.buffer.fileno()
    pending = b""
    line_number = 0
    appended = 0
    with _writer(args.output, bound, args.block_points or FOLLOW_BLOCK_POINTS) as writer:
        sealed_at = time.monotonic()
        ended = False
        while not ended:
            wait = max(0.0, sealed_at + args.block_seconds - time.monotonic())
            ready, _, _ = select.select([stdin], [], [], wait)
            if ready:
                data = os.read(stdin, 1 << 16)
                ended = not data
                pending += data if data else b"\n"
                *complete, pending = pending.split(b"\n")
                lines = [line.strip() for line in complete]
                numbered = [(line_number + 1 + i, line) for i, line in enumerate(lines) if line]
                line_number += len(lines)
                if numbered and numbered[0][0] == 1 and numbered[0][1][:1] not in b"-0123456789":
                    numbered = numbered[1:]  # a header row
                if numbered:
                    times, values = _parse([line for _, line in numbered], numbered[0][0])
                    try:
                        writer.append(times, values)
                    except ValueError as error:
                        raise UserError(
                            f"standard input line {numbered[0][0]} on: {bare_message(error)}"
                        ) from None
                    appended += times.size
            if time.monotonic() - sealed_at >= args.block_seconds:
                writer.flush()
                sealed_at = time.monotonic()
    if not args.quiet:
        print(f"standard input -> {args.output}: {appended:,} points appended", file=sys.stderr)
    return 0
