"""Peak memory of unpacking crafted packed blobs: each is mostly zero padding
and claims the longest stream the expansion bound allows (64 times its own
length), with the most points that length admits, the code deltas one
constant column and the timestamps one constant column, or a regular or
calendar clock whose index gaps and residuals are one constant column each
(in one blob the gaps are a pcodec column, which is decoded whole).
Where the deltas take more bytes than the claim the reader must refuse it
before building it; where one-byte deltas fill it, the reader builds it
(within a small multiple of the claimed length) before the checksum refuses
it.

    .venv/bin/python bench/packed_memory.py            # 2 MiB blobs, writes bench/results/packed_memory.md
    .venv/bin/python bench/packed_memory.py --mib 0.25 # printed only

Each blob is unpacked in a fresh process; its peak resident memory (less
the interpreter's own before unpacking), as MiB and as a multiple of the
claimed stream, and the message are printed.
"""

from __future__ import annotations

import argparse
import json
import struct
import subprocess
import sys
import textwrap
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pcodec

RESULTS = Path(__file__).resolve().parent / "results" / "packed_memory.md"
DEFAULT_MIB = 2.0

# The peak is the process's own high-water mark (VmHWM, in KiB): its
# getrusage figure would start from the size of the parent that forked it,
# which has just built the crafted columns.
CHILD = textwrap.dedent(
    """
    import json, re, sys, time
    from quillmere.streams import packed

    def peak_kib():
        with open("/proc/self/status") as status:
            return int(re.search(r"VmHWM:\\s*(\\d+)", status.read()).group(1))

    blob = sys.stdin.buffer.read()
    before = peak_kib()
    start = time.perf_counter()
    try:
        packed.unpack(blob)
        outcome = "restored"
    except Exception as error:
        outcome = str(error)
    seconds = time.perf_counter() - start
    extra = peak_kib() - before
    print(json.dumps({"outcome": outcome, "seconds": seconds, "peak_extra_kib": extra}))
    """
)


def varint(value: int) -> bytes:
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def constant(value: int) -> bytes:
    """A column every value of which is ``value``."""
    return bytes([7]) + varint(len(varint(value))) + varint(value)


def no_clock(delta: int) -> bytes:
    return bytes([0]) + constant(delta)


def pcodec_column(values: np.ndarray) -> bytes:
    coded = pcodec.standalone.simple_compress(values, pcodec.ChunkConfig())
    return bytes([5]) + varint(len(coded)) + coded


def regular_clock(gap: int, residual: int, gaps: bytes | None = None) -> bytes:
    """A clock of 1 ns a tick; its gaps one constant column unless given."""
    gaps = constant(gap) if gaps is None else gaps
    return bytes([1]) + varint(1) + varint(1) + gaps + constant(residual)


def calendar_clock(gap: int, residual: int) -> bytes:
    """A clock of one month a step (version 2)."""
    return bytes([2]) + varint(1) + constant(gap) + constant(residual)


def crafted(blob_size: int, code_delta: int, timestamp_section: Callable[[int], bytes]) -> bytes:
    length = 64 * blob_size
    n = (length - 32) // 2
    timestamps = timestamp_section(n - 1)
    tail = bytes([0, 8, 0]) + struct.pack("<ddII", 0.0, 1.0, n, n)
    body = tail + varint(0) + varint(0) + constant(code_delta) + timestamps
    version = 2 if timestamps[0] == 2 else 1
    head = b"QLPK" + bytes([version, 1]) + struct.pack("<I", 0) + varint(length)
    for size in range(1, 11):
        padding = blob_size - len(head) - len(body) - size
        if len(varint(padding)) == size:
            return head + varint(padding) + body + bytes(padding)
    raise ValueError(blob_size)


# Each blob's code delta and its timestamp section for a number of deltas.
CASES: dict[str, tuple[int, Callable[[int], bytes]]] = {
    "ten-byte code deltas": (2**64 - 1, lambda _: no_clock(0)),
    "ten-byte timestamp deltas": (0, lambda _: no_clock(2**64 - 1)),
    "ten-byte deltas on a clock": (0, lambda _: regular_clock(2**63, 0)),
    "month-long deltas on a calendar clock": (0, lambda _: calendar_clock(1, 0)),
    "one-byte deltas filling the claim": (0, lambda _: no_clock(0)),
    "one-byte deltas on a clock filling the claim": (0, lambda _: regular_clock(1, 0)),
    "one-byte deltas on a calendar clock filling the claim": (0, lambda _: calendar_clock(0, 2)),
    # A column a coder holds is decoded whole, 8 bytes a value.
    "one-byte deltas on a clock, its gaps a pcodec column": (
        0,
        lambda count: regular_clock(0, 0, pcodec_column(np.ones(count, dtype=np.uint64))),
    ),
}


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--mib", type=float, default=DEFAULT_MIB, help="size of each crafted blob in MiB")
    args = parser.parse_args()
    size = int(args.mib * 2**20)
    claim = 64 * size
    lines = [
        "# Unpacking crafted packed blobs",
        "",
        f"From `bench/packed_memory.py`: blobs of {size:,} bytes, each claiming {claim:,} bytes of",
        "stream; peak resident memory of unpacking each in a fresh process, less the interpreter's own.",
        "",
        "| blob | outcome | seconds | peak MiB | peak / claimed stream |",
        "|---|---|---|---|---|",
    ]
    print(f"blobs of {size:,} bytes, each claiming {claim:,} bytes of stream")
    for name, (code, timestamps) in CASES.items():
        done = subprocess.run(
            [sys.executable, "-c", CHILD],
            input=crafted(size, code, timestamps),
            capture_output=True,
            check=True,
        )
        r = json.loads(done.stdout)
        peak = r["peak_extra_kib"] * 1024
        row = [name, r["outcome"], f"{r['seconds']:.1f}", f"{peak / 2**20:,.0f}", f"{peak / claim:.2f}"]
        print(": ".join(row[:2]) + "; " + "; ".join(row[2:]))
        lines.append("| " + " | ".join(row) + " |")
    if args.mib == DEFAULT_MIB:
        RESULTS.write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
