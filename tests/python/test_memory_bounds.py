"""A stream cannot make decompress allocate memory its bytes have not paid for.

A header may claim up to 4,294,967,295 points in a few bytes; an honest
decoder refuses such a stream before reserving room for the claim. The
decodes run in a child interpreter whose address space is capped at 1 GiB,
where a decoder that trusted the claim would fail with MemoryError (or die)
instead of raising the corrupt-stream RuntimeError.

A packed blob may claim a stream 64 times its own size, which its clock can
fill from a few bytes of columns; unpacking it must stay within a small
multiple of that stream.
"""

import json
import os
import struct
import subprocess
import sys
import textwrap
import zlib

from model import padded_to, varint

LIMIT = 1 << 30

CHILD = textwrap.dedent(
    """
    import json, resource, struct, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))

    # The cap must really be in force, or the test proves nothing.
    try:
        bytearray(2 * {limit})
        print(json.dumps({{"limit": "not enforced"}}))
        sys.exit(0)
    except MemoryError:
        pass

    import numpy
    import _quillmere
    import quillmere

    READERS = {{
        "decompress": lambda data: [len(part) for part in _quillmere.decompress(data)],
        "unpack": lambda data: [len(quillmere.unpack(data))],
    }}
    request = json.loads(sys.stdin.read())
    results = {{}}
    for name, hex_stream in request["streams"].items():
        try:
            results[name] = ["ok", *READERS[request["reader"]](bytes.fromhex(hex_stream))]
        except BaseException as e:
            results[name] = [type(e).__name__, str(e)]
    print(json.dumps({{"limit": "enforced", "results": results}}))
    """
)


def claiming(n_kept, payload=b""):
    """A version-1 header claiming n_kept points, then the payload."""
    return b"QLMR" + bytes([1, 0, 3, 0]) + struct.pack("<ddII", 0.0, 1.0, n_kept, n_kept) + payload


def decode_in_capped_child(streams, reader="decompress", limit=LIMIT):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run(
        [sys.executable, "-c", CHILD.format(limit=limit)],
        input=json.dumps({"reader": reader, "streams": {name: s.hex() for name, s in streams.items()}}),
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["limit"] == "enforced"
    return report["results"]


HOSTILE = {
    "max_claim_no_payload": claiming(0xFFFFFFFF),
    "max_claim_six_bytes": claiming(0xFFFFFFFF, b"\x00" * 6),
    "max_claim_continuations": claiming(0xFFFFFFFF, b"\x80" * 64),
    "max_claim_64k_zeros": claiming(0xFFFFFFFF, b"\x00" * 65536),
    "two_to_the_31": claiming(2**31, b"\x01" * 100),
    "two_to_the_28": claiming(2**28, b"\x00" * 1000),
    "one_beyond_a_million": claiming(2**20 + 1, b"\x00" * (2 * 2**20)),
}


def test_claims_beyond_the_payload_are_refused_under_a_1_gib_cap():
    results = decode_in_capped_child(HOSTILE)
    assert results == {name: ["RuntimeError", "quillmere: corrupt stream"] for name in HOSTILE}


def test_claim_backed_by_the_payload_still_decodes_under_the_cap():
    # A million points, each paid for with two one-byte varints.
    results = decode_in_capped_child({"million": claiming(2**20, b"\x00" * (2 * 2**20))})
    assert results == {"million": ["ok", 2**20, 2**20]}


# --- packed blobs whose timestamps run on a clock -----------------------------

# Crafted blobs of 1 MiB claim a stream of 64 MiB. The interpreter with
# numpy, zstd and pcodec loaded takes about 100 MiB of address space; a
# reader that built the clock's index gaps, residuals and deltas whole
# would need 13 times the stream.
PACKED_BLOB_SIZE = 1 << 20
PACKED_LIMIT = 512 << 20


def constant_column(value):
    return bytes([7]) + varint(len(varint(value))) + varint(value)


def regular_clock(gap, residual):
    """Every index gap and every residual one value, on a clock of 1 ns."""
    return bytes([1]) + varint(1) + varint(1) + constant_column(gap) + constant_column(residual)


def calendar_clock(gap, residual):
    """The same on a calendar clock of one month a step."""
    return bytes([2]) + varint(1) + constant_column(gap) + constant_column(residual)


def packed_claiming(clock, timestamp_varints=None):
    """A packed blob of PACKED_BLOB_SIZE bytes, mostly zero padding, that
    claims the longest stream the expansion bound allows with the most points
    that length admits: every code delta 0, and the timestamps on ``clock``.
    Given the varints its timestamp deltas stand for (``timestamp_varints(n)``
    for n of them), the blob carries the checksum of the stream they make;
    otherwise the checksum is 0."""
    length = 64 * PACKED_BLOB_SIZE
    n = (length - 32) // 2
    header = claiming(n)
    checksum = 0
    if timestamp_varints is not None:
        checksum = zlib.crc32(header + b"\x00" * n + b"\x00" + timestamp_varints(n - 1))
    body = header[5:] + varint(0) + varint(0) + constant_column(0) + clock
    head = b"QLPK" + bytes([1 if clock[0] < 2 else 2, 1]) + struct.pack("<I", checksum) + varint(length)
    return padded_to(PACKED_BLOB_SIZE, head, body)


# Clocks whose one-byte deltas fill the claim exactly, and those deltas.
FILLING_CLOCKS = {
    "regular_clock_one_tick_apart": (regular_clock(1, 0), lambda n: b"\x01" * n),
    "calendar_clock_all_in_one_month": (calendar_clock(0, 2), lambda n: b"\x01" + b"\x00" * (n - 1)),
}
# Clocks whose deltas take more bytes than the claim has left.
OVERFLOWING_CLOCKS = {
    "regular_clock_ten_byte_deltas": regular_clock(2**63, 0),
    "regular_clock_nine_byte_first_delta": regular_clock(1, 2**63),
    "calendar_clock_a_month_apart": calendar_clock(1, 0),
    "calendar_clock_ten_byte_residual_jumps": calendar_clock(0, 2**64 - 1),
}


def test_clock_claims_the_blob_fills_are_built_within_a_small_multiple_of_the_stream():
    blobs = {}
    for name, (clock, deltas) in FILLING_CLOCKS.items():
        blobs[name] = packed_claiming(clock, deltas)
        blobs[f"{name}_damaged"] = packed_claiming(clock)
    results = decode_in_capped_child(blobs, "unpack", PACKED_LIMIT)
    damaged = ["CorruptStreamError", "quillmere: corrupt packed stream (checksum)"]
    for name in FILLING_CLOCKS:
        assert results.pop(name) == ["ok", 64 * PACKED_BLOB_SIZE], name
        assert results.pop(f"{name}_damaged") == damaged, name


def test_clock_claims_beyond_the_blob_are_refused_within_the_cap():
    results = decode_in_capped_child(
        {name: packed_claiming(clock) for name, clock in OVERFLOWING_CLOCKS.items()}, "unpack", PACKED_LIMIT
    )
    assert results == {
        name: ["CorruptStreamError", "quillmere: corrupt packed stream (length)"]
        for name in OVERFLOWING_CLOCKS
    }
