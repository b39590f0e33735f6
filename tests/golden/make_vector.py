#!/usr/bin/env python3
"""Write one new golden vector from the current build of _quillmere.

The golden vectors are append-only: this script refuses to touch a file that
already exists. Check a new vector's bytes by hand against the stream layout
before committing it; the script records what the implementation does, it
cannot tell whether that is right.

Examples:
  make_vector.py decode_ok NAME "what it pins" --stream 514c4d52...
  make_vector.py decode_fail NAME "what it pins" --stream 514c4d52...
  make_vector.py compress NAME "what it pins" --mode rdp --epsilon 0.25 \\
      --timestamps "1000 2000 3000" --values "0 1 0"
  make_vector.py compress NAME "what it pins" --mode vw --n-out 200 --ecg 2000

Run it with the project's environment, e.g. .venv/bin/python.
"""

import argparse
import csv
import gzip
import struct
import sys
from pathlib import Path

import numpy as np

import _quillmere
from quillmere import __version__
from quillmere.streams.methods import METHODS, method_named

GOLDEN = Path(__file__).resolve().parent
ECG = GOLDEN.parent.parent / "data" / "ecg_mitdb208_excerpt.csv.gz"


def bit_pattern(x: float) -> str:
    return struct.pack(">d", x).hex()


def write_new(kind: str, name: str, lines: list[str]) -> Path:
    path = GOLDEN / kind / f"{name}.txt"
    # "x" creates the file and fails if it exists: vectors are never rewritten.
    with open(path, "x", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    return path


def comment_lines(comment: str) -> list[str]:
    """The comment, then the release of quillmere that wrote the vector."""
    return [f"# {line}".rstrip() for line in comment.splitlines()] + [f"version: {__version__}"]


def decode_ok(args) -> list[str]:
    stream = bytes.fromhex(args.stream)
    timestamps, values = _quillmere.decompress(stream)
    return comment_lines(args.comment) + [
        f"stream: {stream.hex()}",
        "timestamps: " + " ".join(str(int(t)) for t in timestamps),
        "values: " + " ".join(bit_pattern(float(v)) for v in values),
    ]


def decode_fail(args) -> list[str]:
    stream = bytes.fromhex(args.stream)
    try:
        _quillmere.decompress(stream)
    except RuntimeError as e:
        message = str(e)
    else:
        sys.exit("the stream decodes; it belongs in decode_ok")
    return comment_lines(args.comment) + [f"stream: {stream.hex()}", f"message: {message}"]


def read_ecg(n: int) -> tuple[list[int], list[float]]:
    timestamps, values = [], []
    with gzip.open(ECG, "rt", encoding="ascii", newline="") as f:
        for row in csv.DictReader(f):
            if len(timestamps) == n:
                break
            timestamps.append(int(row["time_ns"]))
            values.append(float(row["ecg_mv"]))
    return timestamps, values


def compress(args) -> list[str]:
    if args.ecg:
        timestamps, values = read_ecg(args.ecg)
    else:
        timestamps = [int(t) for t in args.timestamps.split()]
        values = [float(v) for v in args.values.split()]
    ts = np.array(timestamps, dtype=np.int64)
    vs = np.array(values, dtype=np.float64)
    spec = method_named(args.mode)
    # A setting the method does not take reaches the core as 0, and is
    # recorded so.
    epsilon = float(args.epsilon) if spec.setting("epsilon") else 0.0
    n_out = args.n_out if spec.setting("n_out") else 0
    stream, _ = spec.run(ts, vs, epsilon, n_out)
    return comment_lines(args.comment) + [
        f"mode: {args.mode}",
        f"epsilon: {bit_pattern(epsilon)}",
        f"n_out: {n_out}",
        "timestamps: " + " ".join(str(t) for t in timestamps),
        "values: " + " ".join(bit_pattern(v) for v in values),
        f"stream: {stream.hex()}",
    ]


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("kind", choices=["decode_ok", "decode_fail", "compress"])
    parser.add_argument("name", help="file name without .txt")
    parser.add_argument("comment", help="what the vector pins (first comment line)")
    parser.add_argument("--stream", default="", help="hex bytes (decode vectors)")
    parser.add_argument("--mode", choices=METHODS)
    parser.add_argument("--epsilon", default="0.0", help="a Python float literal")
    parser.add_argument("--n-out", type=int, default=0)
    parser.add_argument("--timestamps", default="")
    parser.add_argument("--values", default="")
    parser.add_argument(
        "--ecg", type=int, default=0, help="use the first N points of the ECG excerpt in data/"
    )
    args = parser.parse_args()
    if args.kind == "compress" and args.mode is None:
        parser.error("compress needs --mode")
    lines = {"decode_ok": decode_ok, "decode_fail": decode_fail, "compress": compress}[args.kind](args)
    print(write_new(args.kind, args.name, lines))


if __name__ == "__main__":
    main()
