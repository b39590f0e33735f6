"""``quillmere decompress``: streams back into series files."""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import os
import sys
from dataclasses import dataclass
from pathlib import Path

from quillmere.errors import UserError, bare_message
from quillmere.files.columns import MANIFEST_SUFFIX, TableError, TableManifest, join_series
from quillmere.files.formats import TableToWrite, all_suffixes, write_csv_to, write_table
from quillmere.interrupts import last_step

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
        help="decompress streams into CSV or Parquet",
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
    p.add_argument("--value-name", default="value", help="name of the value column (default value)")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    p.set_defaults(func=run)


@dataclass(frozen=True)
class _Job:
    """One output: a single stream, or the streams of one table."""

    stem: str  # names the output
    streams: tuple[tuple[str, Path], ...]  # (column name, stream file)
    time_name: str | None = None
    time_format: str | None = None
    beside: Path = Path(".")  # where the output goes without -o
    manifest: Path | None = None  # the table manifest naming the streams
    digests: tuple[str, ...] = ()  # what it says each stream holds


def _stream_files(folder: Path) -> list[Path]:
    return sorted(p for p in folder.iterdir() if p.name.endswith(STREAM_SUFFIXES))


def _stem(name: str) -> str:
    """A stream file's name without its suffix, plain or packed."""
    for suffix in STREAM_SUFFIXES:
        if name.endswith(suffix):
            return name.removesuffix(suffix)
    return name


def _jobs(paths: list[Path], value_name: str) -> list[_Job]:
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
                jobs.append(
                    _Job(
                        stem,
                        streams,
                        manifest.time_column,
                        manifest.time_format,
                        path,
                        manifest_path,
                        manifest.digests,
                    )
                )
            loose = [p for p in _stream_files(path) if p.name not in listed]
            if not loose and not listed:
                raise UserError(f"{path}: no {' or '.join(STREAM_SUFFIXES)} files in this folder")
            jobs.extend(_single(p, value_name) for p in loose)
        elif path.name.endswith(MANIFEST_SUFFIX):
            manifest = _read_manifest(path)
            streams = tuple((name, path.parent / stream) for name, stream in manifest.columns)
            stem = path.name.removesuffix(MANIFEST_SUFFIX)
            jobs.append(
                _Job(
                    stem,
                    streams,
                    manifest.time_column,
                    manifest.time_format,
                    path.parent,
                    path,
                    manifest.digests,
                )
            )
        else:
            jobs.append(_single(path, value_name))
    return jobs


def _single(stream: Path, value_name: str) -> _Job:
    return _Job(_stem(stream.name), ((value_name, stream),), beside=stream.parent)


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
        table = _decoded(job, args)
        if to_stdout:
            write_csv_to(sys.stdout.buffer, table)
            sys.stdout.flush()
            continue
        with last_step() if number == len(jobs) else contextlib.nullcontext():
            write_table(output, table)
        if not args.quiet:
            print(f"{', '.join(str(p) for _, p in job.streams)} -> {output}: {table.times.size:,} rows")
    return EXIT_OK


def _decoded(job: _Job, args: argparse.Namespace) -> TableToWrite:
    decoded = []
    for i, (_, path) in enumerate(job.streams):
        data, timestamps, values = decode(path)
        if job.digests and hashlib.sha256(data).hexdigest() != job.digests[i]:
            raise UserError(
                f"{path} is not the stream {job.manifest} was written with (a later run replaced it); "
                "compress the table again"
            )
        decoded.append((timestamps, values))
    if args.iso:
        time_format = "datetime"
    elif job.time_format in (None, "none"):
        time_format = "ns"
    else:
        time_format = job.time_format
    default_name = "time" if time_format == "datetime" else "time_ns"
    time_name = args.time_name or job.time_name or default_name
    if len(decoded) == 1:
        times, columns = decoded[0][0], [decoded[0][1]]
    else:
        times, columns = join_series(decoded)
    names = [name for name, _ in job.streams]
    return TableToWrite(times, tuple(zip(names, columns)), time_name, time_format)
