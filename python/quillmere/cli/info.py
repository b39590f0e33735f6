"""``quillmere info``: a stream's header and what its bytes hold."""

from __future__ import annotations

import argparse
import json
from pathlib import Path
from typing import Any

import numpy as np

from .._errors import UserError, one_line
from .._packed import is_packed, pack, unpack
from .._stream import decompress, measure_error, read_header, stream_layout
from ._common import EXIT_OK, ColumnOptions, Parser, add_columns, one_series, read_stream

NAME = "info"


def register(commands: argparse._SubParsersAction[Parser]) -> None:
    p = commands.add_parser(
        NAME,
        help="show a stream's header and statistics",
        description="Show the header fields of streams, plain or packed, and what their bytes hold: "
        "the plain stream's blocks and the packed size (for a plain stream, what packing would give).",
    )
    p.add_argument("streams", type=Path, nargs="+", help="stream files")
    p.add_argument(
        "--original",
        type=Path,
        metavar="DATA",
        help="series file the stream was made from, to measure the max error",
    )
    add_columns(p, many=False)
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(func=run)


def stream_info(path: Path) -> dict[str, Any]:
    data = read_stream(path)
    packed = is_packed(data)
    try:
        plain = unpack(data) if packed else data
        header = read_header(plain)
        layout = stream_layout(plain)
        timestamps, values = decompress(plain)
    except RuntimeError as error:
        raise UserError(one_line(error, path)) from None
    bytes_packed = len(data) if packed else len(pack(plain))
    raw = 16 * header.n_input
    return {
        "file": str(path),
        "form": "packed" if packed else "plain",
        "bytes_file": len(data),
        "magic": header.magic.decode("ascii"),
        "version": header.version,
        "mode": header.mode,
        "method": header.method,
        "bits": header.bits,
        "base": header.base,
        "span": header.span,
        "n_kept": header.n_kept,
        "n_input": header.n_input,
        "bytes_compressed": len(plain),
        "bytes_packed": bytes_packed,
        "bytes_header": layout.header,
        "bytes_values": layout.value_block,
        "bytes_timestamps": layout.timestamp_block,
        "bytes_trailing": layout.trailing,
        "bytes_raw": raw,
        "ratio": raw / len(plain),
        "ratio_packed": raw / bytes_packed,
        "kept_fraction": header.n_kept / header.n_input if header.n_input else None,
        "time_first_ns": int(timestamps[0]),
        "time_last_ns": int(timestamps[-1]),
        "value_min": float(values.min()),
        "value_max": float(values.max()),
    }


def run(args: argparse.Namespace) -> int:
    if args.original is not None and len(args.streams) != 1:
        raise UserError("--original compares one stream; give one")
    infos = []
    for path in args.streams:
        info = stream_info(path)
        if args.original is not None:
            series = one_series(args.original, ColumnOptions.from_args(args))
            info["max_error"] = measure_error(read_stream(path), series.timestamps, series.values)
            info["original"] = series.name
            if series.timestamps.size != info["n_input"]:
                info["note"] = (
                    f"the original has {series.timestamps.size:,} points, "
                    f"the stream was made from {info['n_input']:,}"
                )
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
    packed_note = "this file" if info["form"] == "packed" else "if packed (quillmere compress --pack)"
    lines = [
        f"{info['file']} ({info['form']} stream, {info['bytes_file']:,} bytes)",
        ("magic", info["magic"] if info["form"] == "plain" else f"QLPK, holding {info['magic']}"),
        ("version", str(info["version"])),
        ("mode", f"{info['mode']} ({info['method']})"),
        ("bits", str(info["bits"])),
        ("base", repr(info["base"])),
        ("span", repr(info["span"])),
        ("n_kept", f"{info['n_kept']:,}"),
        ("n_input", f"{info['n_input']:,}"),
        (
            "bytes",
            f"{info['bytes_compressed']:,} (header {info['bytes_header']}, value codes "
            f"{info['bytes_values']:,}, timestamps {info['bytes_timestamps']:,}"
            + (f", trailing {info['bytes_trailing']:,}" if info["bytes_trailing"] else "")
            + ")",
        ),
        ("packed", f"{info['bytes_packed']:,} bytes (ratio {info['ratio_packed']:.2f}), {packed_note}"),
        ("ratio", f"{info['ratio']:.2f} plain (raw {info['bytes_raw']:,} bytes: 16 per input point)"),
        ("kept", f"{100 * kept:.2f} % of the points" if kept is not None else "n/a"),
        (
            "time",
            f"{_time_text(info['time_first_ns'])} to {_time_text(info['time_last_ns'])} "
            f"({span_ns / 1e9:,.6g} s)",
        ),
        ("values", f"{info['value_min']:.6g} to {info['value_max']:.6g} (reconstructed)"),
    ]
    if "max_error" in info:
        lines.append(("max_error", f"{info['max_error']:.6g} (against {info['original']})"))
    if "note" in info:
        lines.append(("note", info["note"]))
    return "\n".join(line if isinstance(line, str) else f"  {line[0]:<10} {line[1]}" for line in lines)
