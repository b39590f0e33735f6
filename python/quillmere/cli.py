"""The ``quillmere`` command line.

    quillmere compress  DATA [-o OUT] [--method vw] [--max-error 0.05 | --epsilon E | --n-out N | --max-bytes B]
    quillmere decompress STREAM [-o OUT.csv|OUT.parquet]
    quillmere info      STREAM [--original DATA]
    quillmere plot      DATA [-o OUT.png] [--stream STREAM]
    quillmere bench     DATA [--max-error 0.05]

DATA is a CSV (optionally gzipped), Parquet or NPY file with a time column
and one or more value columns, or (for compress) a folder of such files.
Every failure the user can cause ends in one line on stderr starting with
"quillmere: " and a non-zero exit status; outputs are written to a temporary
file and renamed into place, so an interrupted run leaves no partial file.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NoReturn

import numpy as np
import numpy.typing as npt

from _quillmere import decompress, version

from ._files import (
    SERIES_SUFFIXES,
    Table,
    UserError,
    atomic_output,
    file_kind,
    read_table,
    safe_column_name,
    strip_suffix,
    write_bytes,
    write_series,
)
from ._plot import PlotInput, plot_compression
from ._progress import Progress
from ._search import Compressed, compress, compress_to_error
from ._stream import measure_error, read_header, stream_layout
from ._time import UNIT_NS

__all__ = ["main"]

STREAM_SUFFIX = ".qlmr"
DEFAULT_METHOD = "vw"
DEFAULT_MAX_ERROR = "1%"
_DEFAULT_HELP = DEFAULT_MAX_ERROR.replace("%", "%%")  # argparse help is %-formatted

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


# ---------------------------------------------------------------- settings


@dataclass(frozen=True)
class Settings:
    """What to compress with, as given on the command line. A relative
    ``max_error`` is a percentage of each series' value range."""

    method: str
    epsilon: float | None = None
    n_out: int | None = None
    max_error: float | None = None
    relative: bool = False
    max_bytes: int | None = None

    def bound_for(self, values: npt.NDArray[np.float64]) -> float | None:
        if self.max_error is None:
            return None
        if not self.relative:
            return self.max_error
        spread = float(np.ptp(values)) if values.size and np.isfinite(values).all() else 0.0
        return self.max_error / 100.0 * spread

    def run(self, timestamps: npt.NDArray[np.int64], values: npt.NDArray[np.float64]) -> Compressed:
        return compress(timestamps, values, self.method, epsilon=self.epsilon, n_out=self.n_out,
                        max_error=self.bound_for(values), max_bytes=self.max_bytes)


def describe_setting(result: Compressed) -> str:
    if result.method == "rdp":
        return f"epsilon={result.epsilon:.4g}"
    if result.method == "rdpn" and result.epsilon:
        return f"n_out={result.n_out:,} epsilon={result.epsilon:.4g}"
    return f"n_out={result.n_out:,}"


def _parse_max_error(text: str) -> tuple[float, bool]:
    relative = text.strip().endswith("%")
    number = text.strip().removesuffix("%")
    try:
        value = float(number)
    except ValueError:
        raise UserError(f"quillmere: --max-error {text!r} is not a number (or a percentage like 1%)") from None
    if not np.isfinite(value) or value < 0:
        raise UserError(f"quillmere: --max-error must be finite and >= 0, not {text!r}")
    return value, relative


def settings_from(args: argparse.Namespace) -> Settings:
    method = args.method
    goals = [name for name, given in (("--max-error", args.max_error), ("--max-bytes", args.max_bytes))
             if given is not None]
    if len(goals) > 1:
        raise UserError("quillmere: give --max-error or --max-bytes, not both")
    if goals and (args.epsilon is not None or args.n_out is not None):
        raise UserError(f"quillmere: {goals[0]} chooses the setting itself; drop --epsilon and --n-out")
    if args.n_out is not None and method == "rdp":
        raise UserError("quillmere: --n-out is for vw and rdpn; rdp takes --epsilon")
    if args.epsilon is not None and method == "vw":
        raise UserError("quillmere: --epsilon is for rdp and rdpn; vw takes --n-out")
    if args.epsilon is not None and method == "rdpn" and args.n_out is None:
        raise UserError("quillmere: rdpn needs --n-out (its --epsilon is only a fallback tolerance)")
    if args.n_out is not None and args.n_out < 0:
        raise UserError("quillmere: --n-out must be >= 0")
    if args.max_bytes is not None and args.max_bytes < 0:
        raise UserError("quillmere: --max-bytes must be >= 0")
    if args.epsilon is not None or args.n_out is not None or args.max_bytes is not None:
        return Settings(method, args.epsilon, args.n_out, None, False, args.max_bytes)
    value, relative = _parse_max_error(args.max_error if args.max_error is not None else DEFAULT_MAX_ERROR)
    return Settings(method, max_error=value, relative=relative)


# ---------------------------------------------------------------- series


@dataclass(frozen=True)
class Series:
    name: str  # the file as given, and the column when the file has several
    timestamps: npt.NDArray[np.int64]
    values: npt.NDArray[np.float64]
    column: str
    short_name: str  # the same without the file's folders


def series_of(table: Table, args: argparse.Namespace, value_columns: Sequence[str] | None) -> list[Series]:
    time_name = table.time_column(args.time_col)
    names = table.value_columns(value_columns, time_name)
    timestamps = table.times(time_name, args.time_unit)
    several = len(table.names) > 2
    file_name = Path(table.source).name
    return [
        Series(f"{table.source} [{name}]" if several else table.source, timestamps,
               table.values(name), name, f"{file_name} [{name}]" if several else file_name)
        for name in names
    ]


def one_series(path: Path, args: argparse.Namespace) -> Series:
    table = read_table(path)
    chosen = [args.value_col] if args.value_col else None
    found = series_of(table, args, chosen)
    if len(found) > 1:
        raise UserError(
            f"quillmere: {path} has {len(found)} value columns "
            f"({', '.join(s.column for s in found)}); choose one with --value-col"
        )
    return found[0]


def _bare(error: BaseException) -> str:
    return " ".join(str(error).split()).removeprefix("quillmere: ")


def _compress_checked(series: Series, settings: Settings) -> Compressed:
    try:
        return settings.run(series.timestamps, series.values)
    except (ValueError, TypeError, RuntimeError) as error:
        raise UserError(f"quillmere: {series.name}: {_bare(error)}") from None


# ---------------------------------------------------------------- compress


@dataclass(frozen=True)
class Report:
    name: str
    output: str
    error: str | None = None
    setting: str = ""
    n_input: int = 0
    n_kept: int = 0
    bytes_raw: int = 0
    bytes_compressed: int = 0
    ratio: float = 0.0
    max_error: float = 0.0


def _report(series: Series, output: Path, result: Compressed) -> Report:
    s = result.stats
    return Report(series.name, str(output), None, f"{result.method} {describe_setting(result)}",
                  s["n_input"], s["n_kept"], s["bytes_raw"], s["bytes_compressed"], s["ratio"],
                  s["max_error"])


def _compress_series_to(series: Series, output: Path, settings: Settings) -> Report:
    try:
        result = _compress_checked(series, settings)
        write_bytes(output, result.data)
    except UserError as error:
        return Report(series.name, str(output), str(error))
    except OSError as error:
        return Report(series.name, str(output), f"quillmere: {_os_message(error)}")
    return _report(series, output, result)


@dataclass(frozen=True)
class FileJob:
    path: Path
    output_dir: Path
    settings: Settings
    args: dict[str, Any]


def _output_name(stem: str, column: str, several: bool) -> str:
    return f"{stem}.{safe_column_name(column)}{STREAM_SUFFIX}" if several else f"{stem}{STREAM_SUFFIX}"


def run_file_job(job: FileJob) -> list[Report]:
    """Worker: read one file and compress each of its series."""
    args = argparse.Namespace(**job.args)
    try:
        table = read_table(job.path)
        found = series_of(table, args, args.value_col)
    except (UserError, ValueError, RuntimeError) as error:
        return [Report(str(job.path), str(job.output_dir), f"quillmere: {_bare(error)}")]
    except OSError as error:
        return [Report(str(job.path), str(job.output_dir), f"quillmere: {_os_message(error)}")]
    stem = strip_suffix(job.path)
    several = len(found) > 1
    return [_compress_series_to(s, job.output_dir / _output_name(stem, s.column, several), job.settings)
            for s in found]


def run_series_job(item: tuple[Series, Path, Settings]) -> Report:
    """Worker: compress one series already in memory."""
    series, output, settings = item
    return _compress_series_to(series, output, settings)


def _map_parallel(function: Callable[[Any], Any], items: list[Any], jobs: int, progress: Progress) -> list[Any]:
    """Run ``function`` over ``items`` in worker processes, in input order."""
    results: list[Any] = [None] * len(items)
    if jobs <= 1 or len(items) <= 1:
        for i, item in enumerate(items):
            results[i] = function(item)
            progress.update()
        return results
    # Workers start from a clean process rather than a fork of this one:
    # readers such as pyarrow run threads, and forking a threaded process can
    # deadlock the child.
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=min(jobs, len(items)),
                                                mp_context=context) as pool:
        futures = {pool.submit(function, item): i for i, item in enumerate(items)}
        try:
            for future in concurrent.futures.as_completed(futures):
                results[futures[future]] = future.result()
                progress.update()
        except BaseException:
            for future in futures:
                future.cancel()
            raise
    return results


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
            f"quillmere: {folder}: no series files in this folder "
            f"(looked for {', '.join(sorted(SERIES_SUFFIXES))})"
        )
    return files


def _check_not_input(output: Path, inputs: Sequence[Path]) -> None:
    for source in inputs:
        if output.exists() and source.exists() and output.resolve() == source.resolve():
            raise UserError(f"quillmere: refusing to overwrite the input {source} with the output")


def cmd_compress(args: argparse.Namespace) -> int:
    settings = settings_from(args)
    source: Path = args.input
    if not source.exists():
        raise UserError(f"quillmere: {source}: no such file or folder")
    progress_enabled = args.progress if args.progress is not None else sys.stderr.isatty()
    jobs = args.jobs if args.jobs else (os.cpu_count() or 1)
    worker_args = {k: getattr(args, k) for k in ("time_col", "value_col", "time_unit")}

    if source.is_dir():
        files = _series_files(source)
        output_dir = _output_dir(args.output, f"{len(files)} files to compress")
        names = [strip_suffix(p) for p in files]
        if len(set(names)) != len(names):
            raise UserError(f"quillmere: {source}: two files share a name apart from the suffix; "
                            "their outputs would collide")
        file_jobs = [FileJob(p, output_dir, settings, worker_args) for p in files]
        with Progress(len(file_jobs), "compressing", progress_enabled, unit="files") as progress:
            reports = [r for batch in _map_parallel(run_file_job, file_jobs, jobs, progress) for r in batch]
        return _finish(reports, args.quiet)

    table = read_table(source)
    found = series_of(table, args, args.value_col)
    stem = strip_suffix(source)
    if len(found) == 1:
        output = args.output if args.output is not None else source.with_name(stem + STREAM_SUFFIX)
        if output.is_dir():
            output = output / (stem + STREAM_SUFFIX)
        _check_not_input(output, [source])
        result = _compress_checked(found[0], settings)
        try:
            write_bytes(output, result.data)
        except OSError as error:
            raise UserError(f"quillmere: {_os_message(error)}") from None
        return _finish([_report(found[0], output, result)], args.quiet)

    output_dir = _output_dir(args.output, f"{len(found)} value columns in {source}")
    items = [(s, output_dir / _output_name(stem, s.column, True), settings) for s in found]
    with Progress(len(items), "compressing", progress_enabled) as progress:
        reports = _map_parallel(run_series_job, items, jobs, progress)
    return _finish(reports, args.quiet)


def _output_dir(output: Path | None, what: str) -> Path:
    if output is None:
        raise UserError(f"quillmere: {what}; give an output folder with -o")
    if output.exists() and not output.is_dir():
        raise UserError(f"quillmere: {what}; -o {output} must be a folder")
    output.mkdir(parents=True, exist_ok=True)
    return output


def _finish(reports: list[Report], quiet: bool) -> int:
    failed = [r for r in reports if r.error]
    done = [r for r in reports if not r.error]
    for report in failed:
        print(report.error, file=sys.stderr)
    if not quiet and done:
        if len(reports) == 1:
            r = done[0]
            print(f"{r.name} -> {r.output}")
            print(f"  {r.setting}: {r.n_input:,} -> {r.n_kept:,} points, "
                  f"{r.bytes_raw:,} -> {r.bytes_compressed:,} bytes (ratio {r.ratio:.2f}), "
                  f"max error {r.max_error:.4g}")
        else:
            rows = [[r.name, r.setting, f"{r.n_kept:,}", f"{r.bytes_compressed:,}", f"{r.ratio:.2f}",
                     f"{r.max_error:.4g}", r.output] for r in done]
            print(_table(["series", "setting", "kept", "bytes", "ratio", "max error", "output"], rows,
                         right={2, 3, 4, 5}))
            raw = sum(r.bytes_raw for r in done)
            packed = sum(r.bytes_compressed for r in done)
            print(f"{len(done)} series: {raw:,} -> {packed:,} bytes (ratio {raw / packed:.2f})")
    if failed:
        if len(reports) > 1:
            print(f"quillmere: {len(failed)} of {len(reports)} series failed", file=sys.stderr)
        return EXIT_FAILED
    return EXIT_OK


# ---------------------------------------------------------------- decompress


def _read_stream(path: Path) -> bytes:
    try:
        return path.read_bytes()
    except IsADirectoryError:
        raise UserError(f"quillmere: {path} is a folder, not a stream") from None
    except FileNotFoundError:
        raise UserError(f"quillmere: {path}: no such file") from None


def _decode(path: Path) -> tuple[bytes, npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    data = _read_stream(path)
    try:
        timestamps, values = decompress(data)
    except RuntimeError as error:
        raise UserError(f"quillmere: {path}: {_bare(error)}") from None
    return data, timestamps, values


def cmd_decompress(args: argparse.Namespace) -> int:
    streams: list[Path] = []
    for path in args.streams:
        if path.is_dir():
            found = sorted(p for p in path.iterdir() if p.name.endswith(STREAM_SUFFIX))
            if not found:
                raise UserError(f"quillmere: {path}: no {STREAM_SUFFIX} files in this folder")
            streams.extend(found)
        else:
            streams.append(path)
    suffix = "." + args.format
    many = len(streams) > 1
    output_dir = None
    if many and args.output is not None:
        output_dir = _output_dir(args.output, f"{len(streams)} streams to decompress")
    time_name = args.time_name or ("time" if args.iso else "time_ns")
    for stream in streams:
        _, timestamps, values = _decode(stream)
        stem = stream.name.removesuffix(STREAM_SUFFIX)
        if args.output is None:
            output = stream.with_name(f"{stem}.decoded{suffix}")
        elif output_dir is not None:
            output = output_dir / f"{stem}{suffix}"
        elif args.output.is_dir():
            output = args.output / f"{stem}{suffix}"
        else:
            output = args.output
        _check_not_input(output, [stream])
        try:
            write_series(output, timestamps, values, time_name=time_name,
                         value_name=args.value_name, iso_time=args.iso)
        except OSError as error:
            raise UserError(f"quillmere: {_os_message(error)}") from None
        if not args.quiet:
            print(f"{stream} -> {output}: {timestamps.size:,} points")
    return EXIT_OK


# ---------------------------------------------------------------- info


def stream_info(path: Path) -> dict[str, Any]:
    data = _read_stream(path)
    try:
        header = read_header(data)
        layout = stream_layout(data)
        timestamps, values = decompress(data)
    except RuntimeError as error:
        raise UserError(f"quillmere: {path}: {_bare(error)}") from None
    raw = 16 * header.n_input
    return {
        "file": str(path),
        "magic": header.magic.decode("ascii"),
        "version": header.version,
        "mode": header.mode,
        "method": header.method,
        "bits": header.bits,
        "base": header.base,
        "span": header.span,
        "n_kept": header.n_kept,
        "n_input": header.n_input,
        "bytes_compressed": len(data),
        "bytes_header": layout.header,
        "bytes_values": layout.value_block,
        "bytes_timestamps": layout.timestamp_block,
        "bytes_trailing": layout.trailing,
        "bytes_raw": raw,
        "ratio": raw / len(data),
        "kept_fraction": header.n_kept / header.n_input if header.n_input else None,
        "time_first_ns": int(timestamps[0]),
        "time_last_ns": int(timestamps[-1]),
        "value_min": float(values.min()),
        "value_max": float(values.max()),
    }


def cmd_info(args: argparse.Namespace) -> int:
    if args.original is not None and len(args.streams) != 1:
        raise UserError("quillmere: --original compares one stream; give one")
    infos = []
    for path in args.streams:
        info = stream_info(path)
        if args.original is not None:
            series = one_series(args.original, args)
            info["max_error"] = measure_error(_read_stream(path), series.timestamps, series.values)
            info["original"] = series.name
            if series.timestamps.size != info["n_input"]:
                info["note"] = (f"the original has {series.timestamps.size:,} points, "
                                f"the stream was made from {info['n_input']:,}")
        infos.append(info)
    if args.json:
        print(json.dumps(infos if len(infos) > 1 else infos[0], indent=2))
        return EXIT_OK
    for i, info in enumerate(infos):
        if i:
            print()
        print(_format_info(info))
    return EXIT_OK


def _time_text(ns: int) -> str:
    """Nanoseconds as a number, and as a UTC date-time when they look like one."""
    if ns >= 10**17:
        return str(np.datetime64(ns, "ns")) + "Z"
    return f"{ns:,} ns"


def _format_info(info: dict[str, Any]) -> str:
    span_ns = info["time_last_ns"] - info["time_first_ns"]
    kept = info["kept_fraction"]
    lines = [
        info["file"],
        ("magic", info["magic"]),
        ("version", str(info["version"])),
        ("mode", f"{info['mode']} ({info['method']})"),
        ("bits", str(info["bits"])),
        ("base", repr(info["base"])),
        ("span", repr(info["span"])),
        ("n_kept", f"{info['n_kept']:,}"),
        ("n_input", f"{info['n_input']:,}"),
        ("bytes", f"{info['bytes_compressed']:,} (header {info['bytes_header']}, value codes "
                  f"{info['bytes_values']:,}, timestamps {info['bytes_timestamps']:,}"
                  + (f", trailing {info['bytes_trailing']:,}" if info["bytes_trailing"] else "") + ")"),
        ("ratio", f"{info['ratio']:.2f} (raw {info['bytes_raw']:,} bytes: 16 per input point)"),
        ("kept", f"{100 * kept:.2f} % of the points" if kept is not None else "n/a"),
        ("time", f"{_time_text(info['time_first_ns'])} to {_time_text(info['time_last_ns'])} "
                 f"({span_ns / 1e9:,.6g} s)"),
        ("values", f"{info['value_min']:.6g} to {info['value_max']:.6g} (reconstructed)"),
    ]
    if "max_error" in info:
        lines.append(("max_error", f"{info['max_error']:.6g} (against {info['original']})"))
    if "note" in info:
        lines.append(("note", info["note"]))
    return "\n".join(line if isinstance(line, str) else f"  {line[0]:<10} {line[1]}" for line in lines)


# ---------------------------------------------------------------- plot


def cmd_plot(args: argparse.Namespace) -> int:
    series = one_series(args.input, args)
    bound: float | None = None
    if args.stream is not None:
        if any(v is not None for v in (args.epsilon, args.n_out, args.max_error, args.max_bytes)):
            raise UserError("quillmere: --stream plots an existing stream; drop the method settings")
        data, kept_ts, kept_vs = _decode(args.stream)
        header = read_header(data)
        err = measure_error(data, series.timestamps, series.values)
        summary = (f"{header.method}, {header.n_kept:,} of {series.values.size:,} points kept, "
                   f"{len(data):,} bytes (ratio {16 * series.values.size / len(data):.1f}), "
                   f"max error {err:.3g}")
    else:
        settings = settings_from(args)
        bound = settings.bound_for(series.values)
        result = _compress_checked(series, settings)
        kept_ts, kept_vs = decompress(result.data)
        s = result.stats
        summary = (f"{result.method} {describe_setting(result)}: {s['n_kept']:,} of {s['n_input']:,} "
                   f"points kept, {s['bytes_compressed']:,} bytes (ratio {s['ratio']:.1f}), "
                   f"max error {s['max_error']:.3g}")
    output = args.output if args.output is not None else args.input.with_name(
        strip_suffix(args.input) + ".png")
    _check_not_input(output, [args.input])
    zoom = _parse_zoom(args.zoom) if args.zoom else None
    picture = PlotInput(series.timestamps, series.values, kept_ts, kept_vs,
                        title=f"{series.short_name}\n{summary}", value_label=series.column,
                        max_error_bound=bound)
    try:
        with atomic_output(output) as temporary:
            plot_compression(temporary, picture, zoom)
    except ValueError as error:
        raise UserError(f"quillmere: {_bare(error)}") from None
    except OSError as error:
        raise UserError(f"quillmere: {_os_message(error)}") from None
    if not args.quiet:
        print(f"wrote {output} ({summary})")
    return EXIT_OK


def _parse_zoom(text: str) -> tuple[float, float]:
    try:
        start, stop = (float(part) for part in text.split(":"))
    except ValueError:
        raise UserError(f"quillmere: --zoom {text!r} is not START:END in seconds") from None
    if not start < stop:
        raise UserError(f"quillmere: --zoom {text!r}: START must be before END")
    return start, stop


# ---------------------------------------------------------------- bench


def cmd_bench(args: argparse.Namespace) -> int:
    series = one_series(args.input, args)
    bound_value, relative = _parse_max_error(args.max_error)
    settings = Settings("rdp", max_error=bound_value, relative=relative)
    bound = settings.bound_for(series.values)
    assert bound is not None
    rows: list[dict[str, Any]] = []
    for method in ("rdp", "vw", "rdpn"):
        started = time.perf_counter()
        try:
            found = compress_to_error(series.timestamps, series.values, bound, method)
        except (ValueError, RuntimeError) as error:
            raise UserError(f"quillmere: {series.name}: {_bare(error)}") from None
        searched = time.perf_counter() - started
        best = float("inf")
        for _ in range(max(1, args.repeat)):
            started = time.perf_counter()
            again = compress(series.timestamps, series.values, method,
                             epsilon=found.epsilon if method != "vw" else None,
                             n_out=found.n_out if method != "rdp" else None)
            best = min(best, time.perf_counter() - started)
        assert again.data == found.data
        s = found.stats
        rows.append({
            "method": method, "setting": describe_setting(found), "n_kept": s["n_kept"],
            "bytes": s["bytes_compressed"], "ratio": s["ratio"], "max_error": s["max_error"],
            "time_ms": best * 1e3, "search_s": searched, "evaluations": found.evaluations,
        })
    if args.json:
        print(json.dumps({"series": series.name, "n_input": int(series.values.size),
                          "max_error_bound": bound, "methods": rows}, indent=2))
        return EXIT_OK
    lo, hi = float(series.values.min()), float(series.values.max())
    print(f"{series.name}: {series.values.size:,} points, values {lo:.6g} to {hi:.6g}; "
          f"bound on the max error {bound:.4g}" + (f" ({args.max_error} of the range)" if relative else ""))
    table_rows = [[r["method"], r["setting"], f"{r['n_kept']:,}", f"{r['bytes']:,}", f"{r['ratio']:.2f}",
                   f"{r['max_error']:.4g}", f"{r['time_ms']:.1f}"] for r in rows]
    print(_table(["method", "setting", "points kept", "bytes", "ratio", "max error", "time (ms)"],
                 table_rows, right={2, 3, 4, 5, 6}))
    smallest = min(rows, key=lambda r: r["bytes"])
    print(f"Smallest stream within the bound: {smallest['method']}. Settings found by "
          f"compress_to_error; time is one compression at that setting, best of {max(1, args.repeat)}.")
    return EXIT_OK


# ---------------------------------------------------------------- plumbing


def _table(header: list[str], rows: list[list[str]], right: set[int]) -> str:
    widths = [max(len(str(c)) for c in column) for column in zip(header, *rows)]
    def line(cells: list[str]) -> str:
        return "  ".join(c.rjust(w) if i in right else c.ljust(w)
                         for i, (c, w) in enumerate(zip(cells, widths))).rstrip()
    return "\n".join([line(header), line(["-" * w for w in widths])] + [line(r) for r in rows])


def _os_message(error: OSError) -> str:
    where = f"{error.filename}: " if error.filename else ""
    return f"{where}{error.strerror or error}"


class _Parser(argparse.ArgumentParser):
    """argparse, with its errors as one "quillmere: ..." line."""

    def error(self, message: str) -> NoReturn:
        sys.stderr.write(f"quillmere: {message} (see {self.prog} --help)\n")
        sys.exit(EXIT_USAGE)


def _add_columns(parser: argparse.ArgumentParser, many: bool) -> None:
    group = parser.add_argument_group("columns")
    group.add_argument("--time-col", metavar="NAME",
                       help="time column, by name or 0-based position (default: a column named "
                            "time_ns, time, timestamp, ... or else the first)")
    if many:
        group.add_argument("--value-col", metavar="NAME", action="append",
                           help="value column; repeat for several (default: every other column, "
                                "one series each)")
    else:
        group.add_argument("--value-col", metavar="NAME",
                           help="value column (default: the only column besides time)")
    group.add_argument("--time-unit", choices=list(UNIT_NS), default="ns",
                       help="unit of a numeric time column (default ns); "
                            "ISO 8601 date-times are read as such")


def _add_method(parser: argparse.ArgumentParser, default_hint: bool = True) -> None:
    group = parser.add_argument_group("method")
    group.add_argument("--method", choices=["rdp", "vw", "rdpn"], default=DEFAULT_METHOD,
                       help=f"simplifier (default {DEFAULT_METHOD})")
    group.add_argument("--max-error", metavar="X",
                       help="bound on the largest error, in the values' units, or as a percentage "
                            f"of each series' range like 0.5%% (the default, {_DEFAULT_HELP}, "
                            "applies when no other setting is given)")
    group.add_argument("--max-bytes", type=int, metavar="B", help="budget for the stream in bytes")
    group.add_argument("--epsilon", type=float, metavar="E",
                       help="rdp: distance tolerance; rdpn: fallback quantisation tolerance")
    group.add_argument("--n-out", type=int, metavar="N", help="vw, rdpn: number of points to keep")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="quillmere",
        description="Lossy compression of numeric time series.",
        epilog="Run 'quillmere COMMAND --help' for the options of a command.",
    )
    parser.add_argument("--version", action="version", version=f"quillmere {version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=_Parser)

    p = commands.add_parser("compress", help="compress series files into streams",
                            description="Compress a CSV, Parquet or NPY series file, a wide table "
                                        "(one series per column) or a folder of files.")
    p.add_argument("input", type=Path, help="series file, or folder of series files")
    p.add_argument("-o", "--output", type=Path,
                   help="stream file (default: beside the input, ending .qlmr); "
                        "a folder when there are several series")
    _add_columns(p, many=True)
    _add_method(p)
    p.add_argument("-j", "--jobs", type=int, default=0,
                   help="worker processes for several series (default: one per CPU)")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="progress bar for several series (default: when stderr is a terminal)")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    p.set_defaults(func=cmd_compress)

    p = commands.add_parser("decompress", help="decompress streams into CSV or Parquet",
                            description="Decode streams back into series files.")
    p.add_argument("streams", type=Path, nargs="+", help="stream files, or folders of .qlmr files")
    p.add_argument("-o", "--output", type=Path,
                   help="output file (.csv, .csv.gz, .parquet or .npy); a folder for several "
                        "streams (default: beside each stream, ending .decoded.csv)")
    p.add_argument("--format", choices=["csv", "csv.gz", "parquet", "npy"], default="csv",
                   help="file type when -o does not name a file (default csv)")
    p.add_argument("--iso", action="store_true",
                   help="write times as ISO 8601 UTC date-times instead of integer nanoseconds")
    p.add_argument("--time-name", help="name of the time column (default time_ns, or time with --iso)")
    p.add_argument("--value-name", default="value", help="name of the value column (default value)")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    p.set_defaults(func=cmd_decompress)

    p = commands.add_parser("info", help="show a stream's header and statistics",
                            description="Show the header fields of streams and what their bytes hold.")
    p.add_argument("streams", type=Path, nargs="+", help="stream files")
    p.add_argument("--original", type=Path, metavar="DATA",
                   help="series file the stream was made from, to measure the max error")
    _add_columns(p, many=False)
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(func=cmd_info)

    p = commands.add_parser("plot", help="draw original, reconstruction and kept points to a PNG",
                            description="Compress a series (or read --stream) and draw the original, "
                                        "the reconstruction and the kept points.")
    p.add_argument("input", type=Path, help="series file")
    p.add_argument("-o", "--output", type=Path, help="PNG file (default: beside the input)")
    p.add_argument("--stream", type=Path, help="plot this stream instead of compressing")
    p.add_argument("--zoom", metavar="START:END",
                   help="zoomed window, in seconds from the start (default: around the largest error)")
    _add_columns(p, many=False)
    _add_method(p)
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    p.set_defaults(func=cmd_plot)

    p = commands.add_parser("bench", help="compare the three methods on a series",
                            description="Find, for each method, the smallest stream within a bound "
                                        "on the error, and time it.")
    p.add_argument("input", type=Path, help="series file")
    p.add_argument("--max-error", default=DEFAULT_MAX_ERROR, metavar="X",
                   help=f"bound on the error, absolute or in %% of the range (default {_DEFAULT_HELP})")
    p.add_argument("--repeat", type=int, default=3, help="timing runs per method (default 3)")
    p.add_argument("--json", action="store_true", help="print JSON")
    _add_columns(p, many=False)
    p.set_defaults(func=cmd_bench)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status: int = args.func(args)
        return status
    except UserError as error:
        message = " ".join(str(error).split())
    except ModuleNotFoundError as error:
        message = " ".join(str(error).split())
    except OSError as error:
        message = f"quillmere: {_os_message(error)}"
    except (ValueError, RuntimeError, MemoryError) as error:
        message = f"quillmere: {_bare(error)}"
    except KeyboardInterrupt:
        print("quillmere: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    if not message.startswith("quillmere: "):
        message = f"quillmere: {message}"
    print(message, file=sys.stderr)
    return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
