"""A stream cannot make decompress allocate memory its bytes have not paid for.

A header may claim up to 4,294,967,295 points in a few bytes; an honest
decoder refuses such a stream before reserving room for the claim. The
decodes run in a child interpreter whose address space is capped at 1 GiB,
where a decoder that trusted the claim would fail with MemoryError (or die)
instead of raising the corrupt-stream RuntimeError.
"""

import json
import os
import struct
import subprocess
import sys
import textwrap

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

    results = {{}}
    for name, hex_stream in json.loads(sys.stdin.read()).items():
        try:
            ts, vs = _quillmere.decompress(bytes.fromhex(hex_stream))
            results[name] = ["ok", len(ts), len(vs)]
        except BaseException as e:
            results[name] = [type(e).__name__, str(e)]
    print(json.dumps({{"limit": "enforced", "results": results}}))
    """
).format(limit=LIMIT)


def claiming(n_kept, payload=b""):
    """A version-1 header claiming n_kept points, then the payload."""
    return b"QLMR" + bytes([1, 0, 3, 0]) + struct.pack("<ddII", 0.0, 1.0, n_kept, n_kept) + payload


def decode_in_capped_child(streams):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run(
        [sys.executable, "-c", CHILD],
        input=json.dumps({name: s.hex() for name, s in streams.items()}),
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
