"""``quillmere compress``: series files into streams, in parallel for many."""

from __future__ import annotations

import argparse
import os
import sys
from dataclasses import dataclass
from pathlib import Path

from .._errors import PREFIX, UserError, one_line
from .._formats import all_suffixes, file_kind, read_table, safe_column_name, strip_suffix, write_bytes
from .._packed import pack
from .._progress import Progress
from .._search import Compressed
from ._common import (
    EXIT_FAILED,
    EXIT_OK,
    PACKED_SUFFIX,
    STREAM_SUFFIX,
    ColumnOptions,
    Parser,
    Series,
    Settings,
    add_columns,
    add_method,
    check_not_input,
    compress_checked,
    describe_setting,
    map_parallel,
    output_dir,
    series_of,
    settings_from,
    table,
)

NAME = "compress"


def register(commands: argparse._SubParsersAction[Parser]) -> None:
    p = commands.add_parser(
        NAME,
        help="compress series files into streams",
        description="Compress a CSV, Parquet or NPY series file, a wide table "
        "(one series per column) or a folder of files.",
    )
    p.add_argument("input", type=Path, help="series file, or folder of series files")
    p.add_argument(
        "-o",
        "--output",
        type=Path,
        help="stream file (default: beside the input, ending .qlmr, or .qlmz with --pack); "
        "a folder when there are several series",
    )
    p.add_argument(
        "--pack",
        action="store_true",
        help="write packed streams (.qlmz): entropy-coded and checksummed, for keeping; "
        "plain .qlmr streams are the form for exchange",
    )
    add_columns(p, many=True)
    add_method(p)
    p.add_argument(
        "-j", "--jobs", type=int, default=0, help="worker processes for several series (default: one per CPU)"
    )
    p.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="progress bar for several series (default: when stderr is a terminal)",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    p.set_defaults(func=run)


@dataclass(frozen=True)
class Report:
    name: str
    output: str
    error: str | None = None  # the one line to print, when the series failed
    setting: str = ""
    n_input: int = 0
    n_kept: int = 0
    bytes_raw: int = 0
    bytes_compressed: int = 0
    ratio: float = 0.0
    max_error: float = 0.0


def _report(series: Series, output: Path, result: Compressed, written: bytes) -> Report:
    """What was written: with --pack, the packed bytes and their ratio."""
    s = result.stats
    return Report(
        series.name,
        str(output),
        None,
        f"{result.method} {describe_setting(result)}",
        s["n_input"],
        s["n_kept"],
        s["bytes_raw"],
        len(written),
        s["bytes_raw"] / len(written),
        s["max_error"],
    )


def _stream_bytes(result: Compressed, packed: bool) -> bytes:
    return pack(result.data) if packed else result.data


def _compress_series_to(series: Series, output: Path, settings: Settings, packed: bool) -> Report:
    try:
        result = compress_checked(series, settings)
        written = _stream_bytes(result, packed)
        write_bytes(output, written)
    except (UserError, OSError) as error:
        return Report(series.name, str(output), one_line(error))
    return _report(series, output, result, written)


@dataclass(frozen=True)
class FileJob:
    """One file of a folder, for a worker process."""

    path: Path
    output_dir: Path
    settings: Settings
    columns: ColumnOptions
    packed: bool


@dataclass(frozen=True)
class SeriesJob:
    """One series already read, for a worker process."""

    series: Series
    output: Path
    settings: Settings
    packed: bool


def _suffix(packed: bool) -> str:
    return PACKED_SUFFIX if packed else STREAM_SUFFIX


def _output_name(stem: str, column: str, several: bool, packed: bool) -> str:
    suffix = _suffix(packed)
    return f"{stem}.{safe_column_name(column)}{suffix}" if several else f"{stem}{suffix}"


def run_file_job(job: FileJob) -> list[Report]:
    """Worker: read one file and compress each of its series."""
    try:
        found = series_of(read_table(job.path), job.columns)
    except (UserError, ValueError, RuntimeError, OSError) as error:
        return [Report(str(job.path), str(job.output_dir), one_line(error))]
    stem = strip_suffix(job.path)
    several = len(found) > 1
    return [
        _compress_series_to(
            s, job.output_dir / _output_name(stem, s.column, several, job.packed), job.settings, job.packed
        )
        for s in found
    ]


def run_series_job(job: SeriesJob) -> Report:
    """Worker: compress one series already in memory."""
    return _compress_series_to(job.series, job.output, job.settings, job.packed)


def _series_files(folder: Path) -> list[Path]:
    files = []
    for path in sorted(folder.iterdir()):
        if path.name.startswith(".") or not path.is_file():
            continue
        try:
            file_kind(path)
        except UserError:
            continue
        files.append(path)
    if not files:
        raise UserError(
            f"{folder}: no series files in this folder (looked for {', '.join(sorted(all_suffixes()))})"
        )
    return files


def run(args: argparse.Namespace) -> int:
    settings = settings_from(args)
    columns = ColumnOptions.from_args(args)
    source: Path = args.input
    if not source.exists():
        raise UserError(f"{source}: no such file or folder")
    progress_enabled = args.progress if args.progress is not None else sys.stderr.isatty()
    jobs = args.jobs if args.jobs else (os.cpu_count() or 1)

    if source.is_dir():
        files = _series_files(source)
        folder = output_dir(args.output, f"{len(files)} files to compress")
        names = [strip_suffix(p) for p in files]
        if len(set(names)) != len(names):
            raise UserError(
                f"{source}: two files share a name apart from the suffix; their outputs would collide"
            )
        file_jobs = [FileJob(p, folder, settings, columns, args.pack) for p in files]
        with Progress(len(file_jobs), "compressing", progress_enabled, unit="files") as progress:
            reports = [r for batch in map_parallel(run_file_job, file_jobs, jobs, progress) for r in batch]
        return _finish(reports, args.quiet)

    found = series_of(read_table(source), columns)
    stem = strip_suffix(source)
    if len(found) == 1:
        suffix = _suffix(args.pack)
        output = args.output if args.output is not None else source.with_name(stem + suffix)
        if output.is_dir():
            output = output / (stem + suffix)
        check_not_input(output, [source])
        result = compress_checked(found[0], settings)
        written = _stream_bytes(result, args.pack)
        write_bytes(output, written)
        return _finish([_report(found[0], output, result, written)], args.quiet)

    folder = output_dir(args.output, f"{len(found)} value columns in {source}")
    series_jobs = [
        SeriesJob(s, folder / _output_name(stem, s.column, True, args.pack), settings, args.pack)
        for s in found
    ]
    with Progress(len(series_jobs), "compressing", progress_enabled) as progress:
        reports = map_parallel(run_series_job, series_jobs, jobs, progress)
    return _finish(reports, args.quiet)


def _finish(reports: list[Report], quiet: bool) -> int:
    failed = [r for r in reports if r.error]
    done = [r for r in reports if not r.error]
    for report in failed:
        print(report.error, file=sys.stderr)
    if not quiet and done:
        if len(reports) == 1:
            r = done[0]
            print(f"{r.name} -> {r.output}")
            print(
                f"  {r.setting}: {r.n_input:,} -> {r.n_kept:,} points, "
                f"{r.bytes_raw:,} -> {r.bytes_compressed:,} bytes (ratio {r.ratio:.2f}), "
                f"max error {r.max_error:.4g}"
            )
        else:
            rows = [
                [
                    r.name,
                    r.setting,
                    f"{r.n_kept:,}",
                    f"{r.bytes_compressed:,}",
                    f"{r.ratio:.2f}",
                    f"{r.max_error:.4g}",
                    r.output,
                ]
                for r in done
            ]
            print(
                table(
                    ["series", "setting", "kept", "bytes", "ratio", "max error", "output"],
                    rows,
                    right={2, 3, 4, 5},
                )
            )
            raw = sum(r.bytes_raw for r in done)
            written = sum(r.bytes_compressed for r in done)
            print(f"{len(done)} series: {raw:,} -> {written:,} bytes (ratio {raw / written:.2f})")
    if failed:
        if len(reports) > 1:
            print(f"{PREFIX}{len(failed)} of {len(reports)} series failed", file=sys.stderr)
        return EXIT_FAILED
    return EXIT_OK
