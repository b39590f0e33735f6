"""``quillmere compress``: series files into streams, in parallel for many."""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO

from quillmere.errors import PREFIX, UserError, one_line
from quillmere.files.columns import MANIFEST_SUFFIX, TableManifest, TableSeriesSet
from quillmere.files.formats import (
    all_suffixes,
    atomic_output,
    file_kind,
    format_titles,
    remove_partial_outputs,
    safe_column_name,
    strip_suffix,
    write_bytes,
)
from quillmere.interrupts import last_step
from quillmere.progress import Progress
from quillmere.search.goals import Compressed, is_constant
from quillmere.search.packed_budget import compress_to_packed_size
from quillmere.search.packed_error import smallest_packed
from quillmere.search.settings import Settings
from quillmere.streams.packed import pack

from . import appending
from ._common import (
    EXIT_FAILED,
    EXIT_OK,
    PACKED_SUFFIX,
    STREAM_SUFFIX,
    ColumnOptions,
    Parser,
    Series,
    Ticker,
    add_columns,
    add_method,
    check_not_input,
    check_output_free,
    compress_checked,
    describe_setting,
    map_parallel,
    note,
    output_dir,
    read_series,
    reading_progress,
    settings_from,
    show_notes,
    stop_when_out_of_room,
    table,
)

NAME = "compress"


def register(commands: argparse._SubParsersAction[Parser]) -> None:
    p = commands.add_parser(
        NAME,
        help="compress series files into streams",
        description=f"Compress a {format_titles()} series file, a wide table "
        "(one series per column) or a folder of files.",
    )
    p.add_argument("input", type=Path, help="series file, or folder of series files")
    p.add_argument(
        "-o",
        "--output",
        type=Path,
        help="stream file, or - for standard output (default: beside the input, ending .qlmr, "
        "or .qlmz with --pack); a folder when there are several series",
    )
    p.add_argument(
        "--pack",
        action="store_true",
        help="write packed streams (.qlmz): entropy-coded and checksummed, for keeping; "
        "plain .qlmr streams are the form for exchange",
    )
    p.add_argument("-f", "--force", action="store_true", help="overwrite existing outputs")
    add_columns(p, many=True)
    add_method(p)
    p.add_argument(
        "-j", "--jobs", type=int, default=0, help="worker processes for several series (default: one per CPU)"
    )
    p.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="progress while reading and compressing (default: when stderr is a terminal)",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    appending.add_options(p)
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
    setting = f"{result.method} {describe_setting(result)}"
    if is_constant(series.values):
        # A range of 0 makes any bound relative to it 0: say why that worked.
        setting += f" ({'one point' if series.values.size == 1 else 'one value throughout'}, stored exactly)"
    return Report(
        series.name,
        str(output),
        None,
        setting,
        s["n_input"],
        s["n_kept"],
        s["bytes_raw"],
        len(written),
        s["bytes_raw"] / len(written),
        s["max_error"],
    )


def _compress_to_file(series: Series, settings: Settings, packed: bool) -> tuple[Compressed, bytes]:
    """The stream and the bytes to write. A byte budget bounds what is
    written: with --pack the packed stream, whose plain stream may then be
    several times the budget."""
    if packed and settings.max_bytes is not None:
        try:
            return compress_to_packed_size(
                series.timestamps, series.values, settings.max_bytes, settings.spec.name
            )
        except (ValueError, TypeError, RuntimeError) as error:
            raise UserError(one_line(error, series.name)) from None
    result = compress_checked(series, settings)
    if not packed:
        return result, result.data
    bound = settings.bound_for(series.values)
    if bound is None:
        return result, pack(result.data)
    return smallest_packed(result, series.timestamps, series.values, bound)


def _compress_series_to(
    series: Series, output: Path, settings: Settings, force: bool, packed: bool
) -> Report:
    try:
        check_output_free(output, force)
        result, written = _compress_to_file(series, settings, packed)
        write_bytes(output, written)
    except (UserError, OSError) as error:
        stop_when_out_of_room(error)
        return Report(series.name, str(output), one_line(error))
    return _report(series, output, result, written)


@dataclass(frozen=True)
class FileJob:
    """One file of a folder, for a worker process."""

    path: Path
    output_dir: Path
    settings: Settings
    columns: ColumnOptions
    force: bool
    packed: bool


@dataclass(frozen=True)
class SeriesJob:
    """One series already read, for a worker process."""

    series: Series
    output: Path
    settings: Settings
    force: bool
    packed: bool


def _suffix(packed: bool) -> str:
    return PACKED_SUFFIX if packed else STREAM_SUFFIX


def _output_name(stem: str, column: str, several: bool, packed: bool) -> str:
    suffix = _suffix(packed)
    return f"{stem}.{safe_column_name(column)}{suffix}" if several else f"{stem}{suffix}"


def _manifest_path(folder: Path, stem: str) -> Path:
    return folder / f"{stem}{MANIFEST_SUFFIX}"


def _write_manifest(path: Path, source: Path, found: TableSeriesSet, reports: list[Report]) -> None:
    """Name each column's stream, so that the folder decompresses back into
    one table with the original column names."""
    done = [(s.column, Path(r.output)) for s, r in zip(found.series, reports) if r.error is None]
    if not done:
        return
    written = tuple((column, output.name) for column, output in done)
    digests = tuple(hashlib.sha256(output.read_bytes()).hexdigest() for _, output in done)
    manifest = TableManifest.of(source.name, found, written, digests)
    with atomic_output(path) as temporary:
        temporary.write_text(manifest.to_json(), encoding="utf-8")


def run_file_job(job: FileJob) -> list[Report]:
    """Worker: read one file and compress each of its series."""
    try:
        found, table_set = read_series(job.path, job.columns)
    except (UserError, ValueError, RuntimeError, OSError) as error:
        return [Report(str(job.path), str(job.output_dir), one_line(error))]
    stem = strip_suffix(job.path)
    several = len(found) > 1
    outputs = [job.output_dir / _output_name(stem, s.column, several, job.packed) for s in found]
    manifest = _manifest_path(job.output_dir, stem)
    if manifest.exists() and not job.force:
        return [Report(str(job.path), str(manifest), one_line(UserError(_exists(manifest))))]
    show_notes(table_set, job.columns)
    reports = [
        _compress_series_to(s, out, job.settings, job.force, job.packed) for s, out in zip(found, outputs)
    ]
    try:
        _write_manifest(manifest, job.path, table_set, reports)
    except (UserError, OSError) as error:
        stop_when_out_of_room(error)
        reports.append(Report(str(job.path), str(manifest), one_line(error)))
    return reports


def run_series_job(job: SeriesJob) -> Report:
    """Worker: compress one series already in memory."""
    return _compress_series_to(job.series, job.output, job.settings, job.force, job.packed)


def _exists(path: Path) -> str:
    return f"{path} exists; give -f to overwrite it"


def _is_table_file(path: Path) -> bool:
    """Whether a file in a folder is a series table. A .txt or .tsv file
    must look like one (a header and rows of at least two fields), so that a
    README.txt beside the data is not taken for a table."""
    if file_kind(path) != "csv" or path.name.lower().endswith((".csv", ".csv.gz")):
        return True
    from quillmere.files.csv_reader import looks_like_table

    return looks_like_table(path)


def _series_files(folder: Path, notes: bool) -> list[Path]:
    files = []
    for path in sorted(folder.iterdir()):
        if path.name.startswith(".") or not path.is_file():
            continue
        try:
            file_kind(path)
        except UserError:
            continue
        if not _is_table_file(path):
            if notes:
                note(f"{path}: not a table, skipped")
            continue
        files.append(path)
    if not files:
        raise UserError(
            f"{folder}: no series files in this folder (looked for {', '.join(sorted(all_suffixes()))})"
        )
    return files


def run(args: argparse.Namespace) -> int:
    if args.append or args.follow:
        return appending.run_appending(args)
    settings = settings_from(args)
    if args.jobs < 0:
        raise UserError(f"--jobs must be 0 (one per CPU) or more, not {args.jobs}")
    columns = ColumnOptions.from_args(args)
    if columns.rate is not None and not (0 < columns.rate <= 1e9):
        raise UserError(f"--rate must be above 0 and at most 1e9 Hz, not {columns.rate:g}")
    source: Path = args.input
    if not source.exists():
        raise UserError(f"{source}: no such file or folder")
    to_stdout = args.output is not None and str(args.output) == "-"
    progress_enabled = args.progress if args.progress is not None else sys.stderr.isatty()
    jobs = args.jobs if args.jobs else (os.cpu_count() or 1)

    if source.is_dir():
        if to_stdout:
            raise UserError("-o - writes one stream; a folder gives one per series, so give a folder")
        files = _series_files(source, columns.notes)
        folder = output_dir(args.output, f"{len(files)} files to compress")
        names = [strip_suffix(p) for p in files]
        if len(set(names)) != len(names):
            raise UserError(
                f"{source}: two files share a name apart from the suffix; their outputs would collide"
            )
        file_jobs = [FileJob(p, folder, settings, columns, args.force, args.pack) for p in files]
        try:
            with Progress(len(file_jobs), "compressing", progress_enabled, unit="files") as progress:
                batches = map_parallel(run_file_job, file_jobs, jobs, progress)
        except BaseException:
            remove_partial_outputs(folder, [f"{stem}." for stem in names])
            raise
        return _finish([r for batch in batches for r in batch], args.quiet)

    reading = reading_progress(source, progress_enabled)
    found, table_set = read_series(source, columns, reading)
    stem = strip_suffix(source)
    if len(found) == 1:
        return _compress_one(args, source, stem, found[0], table_set, settings, progress_enabled)

    if to_stdout:
        raise UserError(
            f"-o - writes one stream; {source} has {len(found)} value columns "
            "(choose one with --value-col, or give a folder)"
        )
    folder = output_dir(args.output, f"{len(found)} value columns in {source}")
    outputs = [folder / _output_name(stem, s.column, True, args.pack) for s in found]
    manifest = _manifest_path(folder, stem)
    for output in [*outputs, manifest]:
        check_output_free(output, args.force)
    show_notes(table_set, columns)
    series_jobs = [SeriesJob(s, out, settings, args.force, args.pack) for s, out in zip(found, outputs)]
    try:
        with Progress(len(series_jobs), "compressing", progress_enabled) as progress:
            reports = map_parallel(run_series_job, series_jobs, jobs, progress)
    except BaseException:
        remove_partial_outputs(folder, [f"{stem}."])
        raise
    with last_step():
        _write_manifest(manifest, source, table_set, reports)
    return _finish(reports, args.quiet)


def _compress_one(
    args: argparse.Namespace,
    source: Path,
    stem: str,
    series: Series,
    table_set: TableSeriesSet,
    settings: Settings,
    progress_enabled: bool,
) -> int:
    columns = ColumnOptions.from_args(args)
    if str(args.output) == "-":
        if sys.stdout.isatty() and not args.force:
            raise UserError("a stream is binary; not writing it to a terminal (give -f to do so anyway)")
        show_notes(table_set, columns)
        with Ticker(f"compressing {series.short_name}", progress_enabled):
            result, written = _compress_to_file(series, settings, args.pack)
        sys.stdout.buffer.write(written)
        sys.stdout.flush()
        return _finish([_report(series, Path("-"), result, written)], args.quiet, out=sys.stderr)
    suffix = _suffix(args.pack)
    output = args.output if args.output is not None else source.with_name(stem + suffix)
    if output.is_dir():
        output = output / (stem + suffix)
    # The names and the way the times were written, which a plain stream's
    # header has no room for, go beside it: decompress writes them back.
    manifest = sidecar_manifest(output)
    check_not_input(output, [source])
    check_output_free(output, args.force)
    check_output_free(manifest, args.force)
    show_notes(table_set, columns)
    with Ticker(f"compressing {series.short_name}", progress_enabled):
        result, written = _compress_to_file(series, settings, args.pack)
    with last_step():
        write_bytes(output, written)
        report = _report(series, output, result, written)
        _write_manifest(manifest, source, table_set, [report])
    return _finish([report], args.quiet)


def sidecar_manifest(stream: Path) -> Path:
    """The manifest beside a single stream: ``x.qlmr`` -> ``x.table.json``."""
    name = stream.name
    for suffix in (STREAM_SUFFIX, PACKED_SUFFIX):
        name = name.removesuffix(suffix)
    return stream.with_name(name + MANIFEST_SUFFIX)


def _finish(reports: list[Report], quiet: bool, out: TextIO | None = None) -> int:
    failed = [r for r in reports if r.error]
    done = [r for r in reports if not r.error]
    for report in failed:
        print(report.error, file=sys.stderr)
    if not quiet and done:
        with contextlib.redirect_stdout(out or sys.stdout):
            _print_reports(reports, done)
    if failed:
        if len(reports) > 1:
            print(f"{PREFIX}{len(failed)} of {len(reports)} series failed", file=sys.stderr)
        return EXIT_FAILED
    return EXIT_OK


def _print_reports(reports: list[Report], done: list[Report]) -> None:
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
        packed = sum(r.bytes_compressed for r in done)
        print(f"{len(done)} series: {raw:,} -> {packed:,} bytes (ratio {raw / packed:.2f})")
