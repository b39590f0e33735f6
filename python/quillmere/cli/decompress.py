"""``quillmere decompress``: streams back into series files."""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import os
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt

from quillmere.errors import UserError, bare_message
from quillmere.files.columns import MANIFEST_SUFFIX, TIME_NAMES, TableError, TableManifest, join_series
from quillmere.files.formats import (
    TableToWrite,
    all_suffixes,
    file_kind,
    format_titles,
    read_table,
    write_csv_to,
    write_table,
)
from quillmere.files.time_text import DURATION_UNITS, duration_to_ns
from quillmere.interrupts import last_step
from quillmere.streams.blocks import SERIES_SUFFIX
from quillmere.streams.header import evaluate_curve

from ._common import (
    EXIT_OK,
    STREAM_SUFFIXES,
    Parser,
    check_not_input,
    check_output_free,
    decode,
    output_dir,
)

NAME = "decompress"


def register(commands: argparse._SubParsersAction[Parser]) -> None:
    suffixes = all_suffixes()
    p = commands.add_parser(
        NAME,
        help=f"decompress streams into {format_titles()} files",
        description="Decode streams back into series files.",
    )
    p.add_argument(
        "streams",
        type=Path,
        nargs="+",
        help="stream files, plain or packed, or folders of .qlmr and .qlmz files; a table compressed "
        "into a folder comes back as one table (its .table.json names the columns)",
    )
    p.add_argument(
        "-o",
        "--output",
        type=Path,
        help=f"output file ({', '.join(suffixes[:-1])} or {suffixes[-1]}), - for CSV on standard "
        "output, or a folder (default: beside each stream, ending .decoded.csv); several streams "
        "into one file make one table",
    )
    p.add_argument("-f", "--force", action="store_true", help="overwrite existing outputs")
    p.add_argument(
        "--format",
        choices=[s.removeprefix(".") for s in suffixes],
        default="csv",
        help="file type when -o does not name a file (default csv)",
    )
    p.add_argument(
        "--iso",
        action="store_true",
        help="write times as ISO 8601 UTC date-times (default: as the compressed table had them, "
        "or integer nanoseconds)",
    )
    p.add_argument(
        "--time-name",
        help="name of the time column (default: the compressed table's, else time_ns, or time with --iso)",
    )
    p.add_argument(
        "--value-name",
        help="name of the value column (default: the compressed table's, else value)",
    )
    rows = p.add_mutually_exclusive_group()
    rows.add_argument(
        "--every",
        metavar="STEP",
        help="the decoded curve on a regular grid from the first kept time, every STEP "
        f"(a number and one of {', '.join(DURATION_UNITS)}: 1h, 15min, 0.5s) "
        "(default: the kept points)",
    )
    rows.add_argument(
        "--at",
        type=Path,
        metavar="FILE",
        help="the decoded curve at the times of another series file (its time column, chosen as "
        "compress chooses it); empty outside the stream's first and last kept time",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    p.set_defaults(func=run)


@dataclass(frozen=True)
class _Job:
    """One output: a single stream, or the streams of one table."""

    stem: str  # names the output
    streams: tuple[tuple[str, Path], ...]  # (column name, stream file)
    manifest: TableManifest | None = None  # how the compressed table named and wrote its columns
    beside: Path = Path(".")  # where the output goes without -o
    manifest_path: Path | None = None  # the file of ``manifest``


def _stream_files(folder: Path) -> list[Path]:
    return sorted(p for p in folder.iterdir() if p.name.endswith(STREAM_SUFFIXES))


def _stem(name: str) -> str:
    """A stream file's name without its suffix, plain or packed, or a
    block file's."""
    for suffix in (*STREAM_SUFFIXES, SERIES_SUFFIX):
        if name.endswith(suffix):
            return name.removesuffix(suffix)
    return name


def _jobs(paths: list[Path], value_name: str | None) -> list[_Job]:
    """The outputs the arguments ask for. A folder's table manifests each
    give one table of their streams; its other streams one file each."""
    jobs: list[_Job] = []
    for path in paths:
        if path.is_dir():
            listed: set[str] = set()
            for manifest_path in sorted(path.glob(f"*{MANIFEST_SUFFIX}")):
                manifest = _read_manifest(manifest_path)
                listed.update(stream for _, stream in manifest.columns)
                stem = manifest_path.name.removesuffix(MANIFEST_SUFFIX)
                streams = tuple((name, path / stream) for name, stream in manifest.columns)
                jobs.append(_Job(stem, streams, manifest, path, manifest_path))
            loose = [p for p in _stream_files(path) if p.name not in listed]
            if not loose and not listed:
                raise UserError(f"{path}: no {' or '.join(STREAM_SUFFIXES)} files in this folder")
            jobs.extend(_single(p, value_name) for p in loose)
        elif path.name.endswith(MANIFEST_SUFFIX):
            manifest = _read_manifest(path)
            streams = tuple((name, path.parent / stream) for name, stream in manifest.columns)
            stem = path.name.removesuffix(MANIFEST_SUFFIX)
            jobs.append(_Job(stem, streams, manifest, path.parent, path))
        else:
            jobs.append(_single(path, value_name))
    return jobs


def _single(stream: Path, value_name: str | None) -> _Job:
    """One stream; named as its manifest beside it says, when it has one
    (``x.table.json`` beside ``x.qlmr``), else ``value``."""
    sidecar = stream.with_name(_stem(stream.name) + MANIFEST_SUFFIX)
    if sidecar.is_file():
        manifest = _read_manifest(sidecar)
        listed = [name for name, file in manifest.columns if file == stream.name]
        if len(manifest.columns) == 1 and listed:
            return _Job(
                _stem(stream.name), ((value_name or listed[0], stream),), manifest, stream.parent, sidecar
            )
    return _Job(_stem(stream.name), ((value_name or "value", stream),), beside=stream.parent)


def _read_manifest(path: Path) -> TableManifest:
    try:
        return TableManifest.from_json(path.read_text(encoding="utf-8"), str(path))
    except (TableError, UnicodeDecodeError) as error:
        raise UserError(bare_message(error)) from None


def _joined(jobs: list[_Job]) -> _Job:
    """Loose streams written to one file: one table, each column named by
    its stream (without the part of the name they all share)."""
    streams = [path for job in jobs for _, path in job.streams]
    stems = [_stem(p.name) for p in streams]
    shared = os.path.commonprefix(stems)
    shared = shared[: shared.rfind(".") + 1] if "." in shared else ""
    names = [stem[len(shared) :] or stem for stem in stems]
    if len(set(names)) != len(names):
        names = stems
    return _Job("joined", tuple(zip(names, streams)))


def _is_file_name(output: Path) -> bool:
    """Whether -o names one output file rather than a folder: "-", an
    existing file, or a name with a suffix that is not an existing folder."""
    if str(output) == "-":
        return True
    if output.is_dir():
        return False
    return output.exists() or output.suffix != ""


def run(args: argparse.Namespace) -> int:
    jobs = _jobs(args.streams, args.value_name)
    to_stdout = args.output is not None and str(args.output) == "-"
    one_file = args.output is not None and _is_file_name(args.output)
    if one_file and len(jobs) > 1:
        if any(len(job.streams) > 1 for job in jobs):
            raise UserError(f"{len(jobs)} tables to decompress; give a folder with -o")
        jobs = [_joined(jobs)]
    suffix = "." + args.format
    folder = None
    if args.output is not None and not one_file:
        folder = output_dir(args.output, f"{len(jobs)} outputs")
    outputs: list[Path] = []
    for job in jobs:
        if args.output is None:
            outputs.append(job.beside / f"{job.stem}.decoded{suffix}")
        elif folder is not None:
            outputs.append(folder / f"{job.stem}{suffix}")
        else:
            outputs.append(args.output)
    if not to_stdout:
        for job, output in zip(jobs, outputs):
            check_not_input(output, [path for _, path in job.streams])
            check_output_free(output, args.force)
    for number, (job, output) in enumerate(zip(jobs, outputs), start=1):
        table = _decoded(job, args, output)
        if to_stdout:
            write_csv_to(sys.stdout.buffer, table)
            sys.stdout.flush()
            continue
        with last_step() if number == len(jobs) else contextlib.nullcontext():
            write_table(output, table)
        if not args.quiet:
            print(f"{', '.join(str(p) for _, p in job.streams)} -> {output}: {table.times.size:,} rows")
    return EXIT_OK


def _decoded(job: _Job, args: argparse.Namespace, output: Path) -> TableToWrite:
    decoded = []
    # What the table's manifest says each of its streams holds, by file name.
    written = {}
    if job.manifest is not None and job.manifest.digests:
        written = dict(zip((name for _, name in job.manifest.columns), job.manifest.digests, strict=True))
    for _, path in job.streams:
        data, timestamps, values = decode(path)
        if path.name in written and hashlib.sha256(data).hexdigest() != written[path.name]:
            raise UserError(
                f"{path} is not the stream {job.manifest_path or 'its table manifest'} was written with "
                "(a later run replaced it); "
                "compress the table again"
            )
        decoded.append((timestamps, values))
    manifest = job.manifest
    if args.iso:
        time_format = "datetime"
    elif manifest is None or manifest.time_format == "none":
        time_format = "ns"
    else:
        time_format = manifest.time_format
    shift = manifest.year_shift if manifest is not None and time_format == "year" else 0
    if args.iso and manifest is not None and manifest.time_format == "year" and manifest.year_shift:
        raise UserError(
            f"{job.streams[0][1]}: its times are years outside 1678 to 2261, stored {manifest.year_shift:+} "
            "years away; ISO date-times cannot show them (drop --iso)"
        )
    # Parquet stores times as timestamps whatever the unit they were read
    # in, so its column is not named for nanoseconds.
    timestamp = time_format == "datetime" or (time_format != "year" and _is_parquet(output))
    default_name = "time" if timestamp else "time_ns"
    original = manifest.time_column if manifest is not None else None
    time_name = args.time_name or original or default_name
    if args.every is not None or args.at is not None:
        times = _rows_asked(args, decoded)
        columns = [_curve_within(ts, vs, times) for ts, vs in decoded]
    elif len(decoded) == 1:
        times, columns = decoded[0][0], [decoded[0][1]]
    else:
        times, columns = join_series(decoded)
    names = [name for name, _ in job.streams]
    as_written = manifest is not None and not args.iso and time_format == "datetime"
    return TableToWrite(
        times,
        tuple(zip(names, columns)),
        time_name,
        time_format,
        manifest.time_pattern if as_written and manifest is not None else None,
        shift,
        manifest.time_of_day_column if as_written and manifest is not None and not args.time_name else None,
        manifest.time_of_day_pattern if as_written and manifest is not None else None,
    )


def _is_parquet(output: Path) -> bool:
    return str(output) != "-" and file_kind(output) == "parquet"


def _rows_asked(
    args: argparse.Namespace, decoded: list[tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]]
) -> npt.NDArray[np.int64]:
    """The times --every or --at asks for."""
    first = min(int(ts[0]) for ts, _ in decoded)
    last = max(int(ts[-1]) for ts, _ in decoded)
    if args.at is not None:
        table = read_table(args.at)
        names = table.names
        name = next((n for n in names if n.strip().lower() in TIME_NAMES), names[0])
        return table.times(name)
    step = duration_to_ns(args.every)
    if step is None or step <= 0:
        raise UserError(
            f"--every {args.every!r} is not a step like 1h, 15min or 0.5s "
            f"(units: {', '.join(DURATION_UNITS)})"
        )
    count = (last - first) // step + 1
    if count > _MAX_GRID_ROWS:
        raise UserError(
            f"--every {args.every} gives {count:,} rows over the stream's range; "
            f"at most {_MAX_GRID_ROWS:,} are written (give a longer step)"
        )
    return first + np.arange(count, dtype=np.int64) * step


# A grid step far finer than the data would fill the disk without meaning.
_MAX_GRID_ROWS = 100_000_000


def _curve_within(
    ts: npt.NDArray[np.int64], vs: npt.NDArray[np.float64], at: npt.NDArray[np.int64]
) -> npt.NDArray[np.float64]:
    """The decoded curve at ``at``; NaN (an empty cell) outside the stream's
    first and last kept time, where it has no data."""
    values = evaluate_curve(ts, vs, at)
    values[(at < ts[0]) | (at > ts[-1])] = np.nan
    return values
