"""``quillmere plot``: the original, its reconstruction and the kept points, as a PNG."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from quillmere.errors import UserError, one_line
from quillmere.files.formats import atomic_output, strip_suffix
from quillmere.files.time_text import duration_to_ns
from quillmere.plot import PlotInput, plot_compression, relative_axis_unit
from quillmere.series.reader import open_series
from quillmere.streams.blocks import is_block_file
from quillmere.streams.header import decode_checked, evaluate_curve, measure_error, read_header
from quillmere.streams.methods import setting_names
from quillmere.streams.timestamps import parse_time_strings

from ._common import (
    EXIT_OK,
    ColumnOptions,
    Parser,
    Series,
    add_columns,
    add_method,
    check_not_input,
    compress_checked,
    decode,
    describe_setting,
    one_series,
    read_stream,
    settings_from,
)

NAME = "plot"


def register(commands: argparse._SubParsersAction[Parser]) -> None:
    p = commands.add_parser(
        NAME,
        help="draw original, reconstruction and kept points to a PNG",
        description="Compress a series (or read --stream) and draw the original, "
        "the reconstruction and the kept points.",
    )
    p.add_argument("input", type=Path, help="series file")
    p.add_argument("-o", "--output", type=Path, help="PNG file (default: beside the input)")
    p.add_argument(
        "--stream",
        type=Path,
        help="plot this stream or block file instead of compressing (with --zoom, a block file is read "
        "only where the window reaches)",
    )
    p.add_argument(
        "--zoom",
        metavar="START:END",
        help="zoomed window: times from the start in the time axis' unit (10:15 on an axis in "
        "minutes), or with their own (10min:15min, 12.5s:20s), or date-times joined by .. "
        "(2024-05-01T10:00..2024-05-01T11:00) (default: around the largest error); on an axis of "
        "dates, plain numbers are seconds from the start",
    )
    add_columns(p, many=False)
    add_method(p)
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    p.set_defaults(func=run)


def run(args: argparse.Namespace) -> int:
    series = one_series(args.input, ColumnOptions.from_args(args))
    bound: float | None = None
    if args.stream is not None:
        chosen = [getattr(args, name) for name in (*setting_names(), "max_error", "max_bytes")]
        if any(value is not None for value in chosen):
            raise UserError("--stream plots an existing stream; drop the method settings")
        if args.zoom and is_block_file(read_stream(args.stream)[:4]):
            kept_ts, kept_vs, summary = _block_file_window(args, series)
        else:
            data, kept_ts, kept_vs = decode(args.stream)
            _check_overlap(args.stream, kept_ts, args.input, series.timestamps)
            if is_block_file(data):
                err = float(
                    np.max(np.abs(evaluate_curve(kept_ts, kept_vs, series.timestamps) - series.values))
                )
                summary = (
                    f"block file, {kept_ts.size:,} of {series.values.size:,} points kept, max error {err:.3g}"
                )
            else:
                header = read_header(data)
                err = measure_error(data, series.timestamps, series.values)
                summary = (
                    f"{header.method}, {header.n_kept:,} of {series.values.size:,} points kept, "
                    f"{len(data):,} bytes (ratio {16 * series.values.size / len(data):.1f}), "
                    f"max error {err:.3g}"
                )
    else:
        settings = settings_from(args)
        bound = settings.bound_for(series.values)
        result = compress_checked(series, settings)
        kept_ts, kept_vs = decode_checked(result.data)
        s = result.stats
        summary = (
            f"{result.method} {describe_setting(result)}: {s['n_kept']:,} of {s['n_input']:,} "
            f"points kept, {s['bytes_compressed']:,} bytes (ratio {s['ratio']:.1f}), "
            f"max error {s['max_error']:.3g}"
        )
    output = (
        args.output if args.output is not None else args.input.with_name(strip_suffix(args.input) + ".png")
    )
    check_not_input(output, [args.input])
    axis = relative_axis_unit(series.timestamps)
    unit_ns = int(axis[0]) if axis is not None else 1_000_000_000
    zoom = _parse_zoom(args.zoom, int(series.timestamps[0]), unit_ns) if args.zoom else None
    picture = PlotInput(
        series.timestamps,
        series.values,
        kept_ts,
        kept_vs,
        title=f"{series.short_name}\n{summary}",
        value_label=series.column,
        max_error_bound=bound,
    )
    try:
        with atomic_output(output) as temporary:
            plot_compression(temporary, picture, zoom)
    except ValueError as error:
        raise UserError(one_line(error)) from None
    if not args.quiet:
        print(f"wrote {output} ({summary})")
    return EXIT_OK


def _block_file_window(args: argparse.Namespace, series: Series) -> tuple[Any, Any, str]:
    """The kept points of a block file in the --zoom window, with the
    curve's values at its edges: only the blocks the window reaches are
    read, so the whole-series panel shows the reconstruction there alone."""
    axis = relative_axis_unit(series.timestamps)
    unit_ns = int(axis[0]) if axis is not None else 1_000_000_000
    start, end = _parse_zoom(args.zoom, int(series.timestamps[0]), unit_ns)
    try:
        with open_series(args.stream) as reader:
            kept_ts, kept_vs = reader.read(start, end)
            edges = np.array([start, end], dtype=np.int64)
            kept_ts = np.concatenate([edges[:1], kept_ts, edges[1:]])
            kept_vs = np.concatenate([reader.at(edges[:1]), kept_vs, reader.at(edges[1:])])
            inside = (series.timestamps >= start) & (series.timestamps <= end)
            err = float(
                np.max(np.abs(reader.at(series.timestamps[inside]) - series.values[inside]), initial=0.0)
            )
            summary = (
                f"block file, {reader.blocks_decoded} of {reader.n_blocks} blocks read for the window, "
                f"max error there {err:.3g}"
            )
    except (RuntimeError, ValueError) as error:
        raise UserError(one_line(error)) from None
    return kept_ts, kept_vs, summary


def _check_overlap(
    stream: Path, kept_ts: npt.NDArray[np.int64], source: Path, ts: npt.NDArray[np.int64]
) -> None:
    """A stream of another series would plot as a flat line far off the data."""
    if kept_ts[-1] < ts[0] or kept_ts[0] > ts[-1]:
        raise UserError(
            f"{stream}: the stream's times ({_instant(kept_ts[0])} to {_instant(kept_ts[-1])}) do not "
            f"overlap those of {source} ({_instant(ts[0])} to {_instant(ts[-1])}); is it the stream "
            "of another series?"
        )


def _instant(ns: np.int64) -> str:
    value = int(ns)
    return f"{np.datetime64(value, 'ns')}Z" if abs(value) >= 10**17 else f"{value:,} ns"


def _parse_zoom(text: str, origin: int, unit_ns: int) -> tuple[int, int]:
    """The window as a range of times (int ns): START:END from ``origin``,
    plain numbers counting ``unit_ns`` (the axis' unit), or START..END as
    date-times (or as such numbers)."""
    parts = text.split("..") if ".." in text else text.split(":")
    if len(parts) != 2:
        raise UserError(f"--zoom {text!r} is not START:END from the start or START..END as date-times")
    ends = []
    for part in parts:
        part = part.strip()
        try:
            ends.append(origin + round(float(part) * unit_ns))
            continue
        except ValueError:
            pass
        with_unit = duration_to_ns(part)
        if with_unit is not None:
            ends.append(origin + with_unit)
            continue
        try:
            ends.append(int(parse_time_strings([part])[0]))
        except ValueError:
            raise UserError(f"--zoom {text!r}: cannot read {part!r} as seconds or a date-time") from None
    start, stop = ends
    if not start < stop:
        raise UserError(f"--zoom {text!r}: START must be before END")
    return start, stop
