"""End-to-end timing of the command line on a big CSV file.

Writes a CSV of 10 million rows (about 270 MB: ISO date-times one second
apart and a temperature-like value with two decimals, the shape of a
weather station's export) under build/bench/, then runs

    quillmere compress FILE -o OUT --max-error 0.05 -f

as a subprocess and records its wall time and the peak resident memory of
the process and its workers. Targets: under 30 s and under 1.5 GB.

    .venv/bin/python bench/big_csv.py [--rows N] [--method vw] [--keep]

The file is generated once and reused while its row count matches.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
OUT_DIR = REPO / "build" / "bench"
START = np.datetime64("2020-01-01T00:00:00", "s")
TARGET_SECONDS = 30.0
TARGET_BYTES = 1.5e9


def write_csv(path: Path, rows: int, chunk: int = 1_000_000) -> None:
    """Write the table in chunks, so generating it needs little memory."""
    rng = np.random.default_rng(10_000_000)
    level = 12.0
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w", encoding="ascii") as out:
        out.write("time,temperature\n")
        for first in range(0, rows, chunk):
            n = min(chunk, rows - first)
            times = np.datetime_as_string(START + np.arange(first, first + n), unit="s")
            # A slow daily cycle plus a random walk, quantised like a sensor.
            t = np.arange(first, first + n) / 86_400.0
            walk = level + np.cumsum(rng.normal(0.0, 0.002, n))
            level = float(walk[-1])
            values = np.round(walk + 6.0 * np.sin(2.0 * np.pi * t), 2)
            lines = np.char.add(np.char.add(times, ","), np.char.mod("%.2f", values))
            out.write("\n".join(lines.tolist()))
            out.write("\n")
    tmp.replace(path)


def count_rows(path: Path) -> int:
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 24), b"")) - 1


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--method", default="vw")
    parser.add_argument("--max-error", default="0.05")
    parser.add_argument("--keep", action="store_true", help="keep the output stream")
    args = parser.parse_args()

    OUT_DIR.mkdir(parents=True, exist_ok=True)
    source = OUT_DIR / f"big_{args.rows}.csv"
    if not source.exists() or count_rows(source) != args.rows:
        print(f"writing {source} ...", flush=True)
        write_csv(source, args.rows)
    output = OUT_DIR / f"big_{args.rows}.qlmr"
    quillmere = Path(sys.executable).with_name("quillmere")
    command = [
        str(quillmere),
        "compress",
        str(source),
        "-o",
        str(output),
        "--method",
        args.method,
        "--max-error",
        args.max_error,
        "-f",
    ]
    print("running:", " ".join(command), flush=True)
    started = time.perf_counter()
    done = subprocess.run(command)
    seconds = time.perf_counter() - started
    # ru_maxrss of the children is the largest peak among the processes
    # waited for (the command and its workers), in KiB on Linux.
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    result = {
        "rows": args.rows,
        "file_bytes": source.stat().st_size,
        "method": args.method,
        "max_error": float(args.max_error),
        "exit_status": done.returncode,
        "seconds": round(seconds, 2),
        "peak_rss_bytes": peak,
        "stream_bytes": output.stat().st_size if output.exists() else None,
        "cpus": os.cpu_count(),
        "within_targets": done.returncode == 0 and seconds < TARGET_SECONDS and peak < TARGET_BYTES,
    }
    print(json.dumps(result, indent=2))
    if not args.keep and output.exists():
        output.unlink()
    return 0 if done.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
