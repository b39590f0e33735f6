"""``quillmere info``: a stream's header and what its bytes hold."""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any

import numpy as np

from quillmere.errors import PREFIX, UserError, bare_message, one_line
from quillmere.series.reader import open_series
from quillmere.series.writer import BLOCK_METHOD
from quillmere.streams.blocks import BlockFile, is_block_file
from quillmere.streams.header import StreamHeader, decode_checked, measure_error, read_header, stream_layout
from quillmere.streams.packed import is_packed, pack, unpack

from ._common import EXIT_FAILED, EXIT_OK, ColumnOptions, Parser, add_columns, one_series, read_stream

NAME = "info"


def register(commands: argparse._SubParsersAction[Parser]) -> None:
    p = commands.add_parser(
        NAME,
        help="show a stream's header and statistics",
        description="Show the header fields of streams, plain or packed, and what their bytes hold: "
        "the plain stream's blocks and the packed size (for a plain stream, what packing would give).",
    )
    p.add_argument("streams", type=Path, nargs="+", help="stream files, plain or packed")
    p.add_argument(
        "--original",
        type=Path,
        metavar="DATA",
        help="series file the stream was made from, to measure the max error",
    )
    add_columns(p, many=False)
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(func=run)


# What protects each form against damage: a plain stream decodes a flipped
# bit silently into other values, a packed one refuses it.
CHECKSUM_NOTE = {
    "plain": "none: a damaged plain stream can decode to other values (--pack writes checksummed ones)",
    "packed": "CRC-32 of the plain stream, checked as it is unpacked",
}


def stream_info(path: Path) -> dict[str, Any]:
    """What ``info`` shows of one stream. A header that no writer produces
    (a width outside 1..32, a base or span that is not finite, a negative
    span) is still shown, with "damage" saying what is wrong, and without
    the parts that decoding would give."""
    data = read_stream(path)
    if is_block_file(data):
        return _block_file_info(path)
    packed = is_packed(data)
    try:
        plain = unpack(data) if packed else data
        header = read_header(plain, check=False)
        if header.damage is not None:
            return {**_header_fields(path, header, plain, data), "damage": header.damage}
        layout = stream_layout(plain)
        timestamps, values = decode_checked(plain)
    except RuntimeError as error:
        raise UserError(one_line(error, path)) from None
    bytes_packed = len(data) if packed else len(pack(plain))
    return {
        **_header_fields(path, header, plain, data),
        "bytes_packed": bytes_packed,
        "ratio_packed": 16 * header.n_input / bytes_packed,
        "bytes_header": layout.header,
        "bytes_values": layout.value_block,
        "bytes_timestamps": layout.timestamp_block,
        "bytes_trailing": layout.trailing,
        "time_first_ns": int(timestamps[0]),
        "time_last_ns": int(timestamps[-1]),
        "value_min": float(values.min()),
        "value_max": float(values.max()),
    }


def _block_file_info(path: Path) -> dict[str, Any]:
    """What ``info`` shows of a block file: its bound, blocks and index,
    and the series its summaries describe (no block is decoded)."""
    try:
        with BlockFile(path) as blocks:
            e = blocks.entries
            n_input = int(e["n_input"].sum())
            size = blocks.size
            return {
                "file": str(path),
                "form": "block file",
                "bytes_file": size,
                "method": BLOCK_METHOD,
                "max_error_bound": blocks.header.bound,
                "blocks": int(e.size),
                "index": "present" if blocks.indexed else "missing (blocks found by their headers)",
                "bytes_torn": blocks.torn_bytes,
                "n_input": n_input,
                "n_kept": int(e["n_kept"].sum()),
                "bytes_raw": 16 * n_input,
                "ratio": 16 * n_input / size,
                "time_first_ns": int(e["first_time"][0]) if e.size else None,
                "time_last_ns": int(e["last_time"][-1]) if e.size else None,
                "value_min": float(e["minimum"].min()) if e.size else None,
                "value_max": float(e["maximum"].max()) if e.size else None,
            }
    except RuntimeError as error:
        raise UserError(bare_message(error)) from None


def _format_block_file(info: dict[str, Any]) -> str:
    lines: list[str | tuple[str, str]] = [
        f"{info['file']} (block file, {info['bytes_file']:,} bytes)",
        ("method", f"{info['method']}, every point within {info['max_error_bound']!r}"),
        ("blocks", f"{info['blocks']:,}, index {info['index']}"),
        ("points", f"{info['n_input']:,} appended, {info['n_kept']:,} kept"),
        ("ratio", f"{info['ratio']:.2f} (raw {info['bytes_raw']:,} bytes: 16 per input point)"),
    ]
    if info["time_first_ns"] is not None:
        lines.append(("time", _time_range_text(info["time_first_ns"], info["time_last_ns"])))
        lines.append(("values", f"{info['value_min']:.6g} to {info['value_max']:.6g} (reconstructed)"))
    if info["bytes_torn"]:
        lines.append(("torn", f"{info['bytes_torn']:,} bytes of an unfinished block at the end, left out"))
    if "max_error" in info:
        lines.append(("max_error", f"{info['max_error']:.6g} (against {info['original']})"))
    return _lines(lines)


def _header_fields(path: Path, header: StreamHeader, data: bytes, file: bytes) -> dict[str, Any]:
    """The header's fields; ``data`` is the plain stream, ``file`` what the
    file holds (the same bytes, or their packed form)."""
    raw = 16 * header.n_input
    return {
        "file": str(path),
        "form": "packed" if is_packed(file) else "plain",
        "bytes_file": len(file),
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
        "bytes_raw": raw,
        "ratio": raw / len(data),
        "kept_fraction": header.n_kept / header.n_input if header.n_input else None,
    }


def run(args: argparse.Namespace) -> int:
    if args.original is not None and len(args.streams) != 1:
        raise UserError("--original compares one stream; give one")
    infos = []
    damaged = []
    for path in args.streams:
        info = stream_info(path)
        if "damage" in info:
            damaged.append(f"{PREFIX}{path}: corrupt stream ({info['damage']})")
        elif args.original is not None:
            series = one_series(args.original, ColumnOptions.from_args(args))
            if info["form"] == "block file":
                with open_series(path) as reader:
                    info["max_error"] = float(np.max(np.abs(reader.at(series.timestamps) - series.values)))
            else:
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
    else:
        for i, info in enumerate(infos):
            if i:
                print()
            print(_format_info(info))
    for line in damaged:
        print(line, file=sys.stderr)
    return EXIT_FAILED if damaged else EXIT_OK


def _time_range_text(first: int, last: int) -> str:
    """Both ends of a time range the same way: as UTC date-times when either
    looks like one (beyond about three years from 1970), else as
    nanoseconds; a range half one way and half the other reads as nonsense."""
    if max(abs(first), abs(last)) >= 10**17:
        return " to ".join(str(np.datetime64(ns, "ns")) + "Z" for ns in (first, last))
    return f"{first:,} ns to {last:,} ns"


def _format_info(info: dict[str, Any]) -> str:
    if info["form"] == "block file":
        return _format_block_file(info)
    kept = info["kept_fraction"]
    header: list[str | tuple[str, str]] = [
        f"{info['file']} ({info['form']} stream, {info['bytes_file']:,} bytes)",
        ("magic", info["magic"] if info["form"] == "plain" else f"QLPK, holding {info['magic']}"),
        ("version", str(info["version"])),
        ("mode", f"{info['mode']} ({info['method']})"),
        ("bits", str(info["bits"])),
        ("base", repr(info["base"])),
        ("span", repr(info["span"])),
        ("n_kept", f"{info['n_kept']:,}"),
        ("n_input", f"{info['n_input']:,}"),
        ("checksum", CHECKSUM_NOTE[info["form"]]),
    ]
    if "damage" in info:
        header.append(("damaged", f"{info['damage']}; a writer never makes this header, not decoded"))
        return _lines(header)
    span_ns = info["time_last_ns"] - info["time_first_ns"]
    lines = [
        *header,
        (
            "bytes",
            f"{info['bytes_compressed']:,} (header {info['bytes_header']}, value codes "
            f"{info['bytes_values']:,}, timestamps {info['bytes_timestamps']:,}"
            + (f", trailing {info['bytes_trailing']:,}" if info["bytes_trailing"] else "")
            + ")",
        ),
        (
            "packed",
            f"{info['bytes_packed']:,} bytes (ratio {info['ratio_packed']:.2f}), "
            + ("this file" if info["form"] == "packed" else "if packed (quillmere compress --pack)"),
        ),
        ("ratio", f"{info['ratio']:.2f} plain (raw {info['bytes_raw']:,} bytes: 16 per input point)"),
        ("kept", f"{100 * kept:.2f} % of the points" if kept is not None else "n/a"),
        (
            "time",
            f"{_time_range_text(info['time_first_ns'], info['time_last_ns'])} ({span_ns / 1e9:,.6g} s)",
        ),
        ("values", f"{info['value_min']:.6g} to {info['value_max']:.6g} (reconstructed)"),
    ]
    if "max_error" in info:
        lines.append(("max_error", f"{info['max_error']:.6g} (against {info['original']})"))
    if "note" in info:
        lines.append(("note", info["note"]))
    return _lines(lines)


def _lines(lines: list[str | tuple[str, str]]) -> str:
    return "\n".join(line if isinstance(line, str) else f"  {line[0]:<10} {line[1]}" for line in lines)
