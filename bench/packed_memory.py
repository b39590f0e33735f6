"""Peak memory of unpacking crafted packed blobs: each is mostly zero padding
and claims the longest stream the expansion bound allows (64 times its own
length), with the most points that length admits, every code delta and
timestamp delta one constant column. With ten-byte varints the claim cannot
be met and the reader must refuse it before building it; with one-byte
varints it is met, and the reader builds it (within a small multiple of the
claimed length) before the checksum refuses it.

    .venv/bin/python bench/packed_memory.py            # 2 MiB blobs
    .venv/bin/python bench/packed_memory.py --mib 0.25

Each blob is unpacked in a fresh process; its peak resident memory (less
the interpreter's own before unpacking) and the message are printed.
"""

from __future__ import annotations

import argparse
import json
import struct
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    """
    import json, resource, sys, time
    from quillmere.streams import packed
    blob = sys.stdin.buffer.read()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    try:
        packed.unpack(blob)
        outcome = "restored"
    except Exception as error:
        outcome = str(error)
    seconds = time.perf_counter() - start
    extra = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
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


def crafted(blob_size: int, code_delta: int, timestamp_delta: int, clock: bool) -> bytes:
    length = 64 * blob_size
    n = (length - 32) // 2

    def constant(v: int) -> bytes:
        return bytes([7]) + varint(len(varint(v))) + varint(v)

    tail = bytes([0, 8, 0]) + struct.pack("<ddII", 0.0, 1.0, n, n)
    body = tail + varint(0) + varint(0) + constant(code_delta)
    if clock:
        body += bytes([1]) + varint(1) + varint(1) + constant(timestamp_delta) + constant(0)
    else:
        body += bytes([0]) + constant(timestamp_delta)
    head = b"QLPK" + bytes([1, 1]) + struct.pack("<I", 0) + varint(length)
    for size in range(1, 11):
        padding = blob_size - len(head) - len(body) - size
        if len(varint(padding)) == size:
            return head + varint(padding) + body + bytes(padding)
    raise ValueError(blob_size)


CASES = {
    "ten-byte code deltas": (2**64 - 1, 0, False),
    "ten-byte timestamp deltas": (0, 2**64 - 1, False),
    "ten-byte deltas on a clock": (0, 2**63, True),
    "one-byte deltas filling the claim": (0, 0, False),
    "one-byte deltas on a clock filling the claim": (0, 1, True),
}


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--mib", type=float, default=2.0, help="size of each crafted blob in MiB")
    args = parser.parse_args()
    size = int(args.mib * 2**20)
    print(f"blobs of {size:,} bytes, each claiming {64 * size:,} bytes of stream")
    for name, (code, timestamp, clock) in CASES.items():
        done = subprocess.run(
            [sys.executable, "-c", CHILD],
            input=crafted(size, code, timestamp, clock),
            capture_output=True,
            check=True,
        )
        r = json.loads(done.stdout)
        print(f"{name}: {r['outcome']}; {r['seconds']:.1f} s; peak +{r['peak_extra_kib'] / 1024:,.0f} MiB")


if __name__ == "__main__":
    main()
