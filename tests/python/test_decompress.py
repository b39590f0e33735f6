"""decompress: accepted argument types, errors, result arrays and round trips."""

import struct

import numpy as np
import pytest

import _quillmere as q


def header(n_kept, *, magic=b"QLMR", version=1, mode=0, bits=3, base=0.0, span=1.0, n_input=None):
    """A 32-byte stream header with the given fields."""
    if n_input is None:
        n_input = n_kept
    return struct.pack("<4sBBBBddII", magic, version, mode, bits, 0, base, span, n_kept, n_input)


# Three points at 1000, 2000, 3000 ns with codes 0, 7, 0 of a 3-bit width over
# [0, 1]: the first code, +7, -7, the first timestamp, then two steps of 1000.
THREE_POINT_PAYLOAD = bytes([0x00, 0x0E, 0x0D, 0xE8, 0x07, 0xE8, 0x07, 0xE8, 0x07])
THREE_POINT_STREAM = header(3) + THREE_POINT_PAYLOAD
ONE_POINT_STREAM = header(1, bits=1, base=2.5, span=0.0) + bytes([0x00, 0x05])


class BytesSubclass(bytes):
    pass


@pytest.fixture(scope="module")
def walk_stream(random_walk):
    ts, vs = random_walk
    return q.compress_rdp(ts, vs, 0.5)


def assert_fresh_array(arr, dtype, n):
    assert type(arr) is np.ndarray
    assert arr.dtype == dtype
    assert arr.shape == (n,)
    assert arr.flags.c_contiguous
    assert arr.flags.writeable
    assert arr.flags.owndata and arr.base is None


def test_hand_made_streams_decode():
    ts, vs = q.decompress(THREE_POINT_STREAM)
    assert ts.tolist() == [1000, 2000, 3000]
    assert vs.tolist() == [0.0, 1.0, 0.0]

    ts, vs = q.decompress(ONE_POINT_STREAM)
    assert ts.tolist() == [5] and vs.tolist() == [2.5]
    assert_fresh_array(ts, np.int64, 1)
    assert_fresh_array(vs, np.float64, 1)


def test_result_arrays_are_new_and_independent(walk_stream):
    result = q.decompress(walk_stream)
    assert type(result) is tuple and len(result) == 2
    ts, vs = result
    n = struct.unpack_from("<I", walk_stream, 24)[0]
    assert_fresh_array(ts, np.int64, n)
    assert_fresh_array(vs, np.float64, n)
    assert not np.shares_memory(ts, vs)
    source = np.frombuffer(walk_stream, dtype=np.uint8)
    assert not np.shares_memory(ts, source) and not np.shares_memory(vs, source)


def test_modifying_a_result_does_not_affect_a_later_decompress(walk_stream):
    ts, vs = q.decompress(walk_stream)
    expected_ts, expected_vs = ts.copy(), vs.copy()
    ts[:] = 0
    vs[:] = np.nan
    again_ts, again_vs = q.decompress(walk_stream)
    assert np.array_equal(again_ts, expected_ts)
    assert np.array_equal(again_vs, expected_vs)


def test_bytes_subclass_is_accepted(walk_stream):
    ts, vs = q.decompress(walk_stream)
    sub_ts, sub_vs = q.decompress(BytesSubclass(walk_stream))
    assert np.array_equal(sub_ts, ts) and np.array_equal(sub_vs, vs)
    sub_ts, sub_vs = q.decompress(data=BytesSubclass(walk_stream))
    assert np.array_equal(sub_ts, ts) and np.array_equal(sub_vs, vs)


@pytest.mark.parametrize(
    "convert",
    [
        bytearray,
        memoryview,
        lambda b: b.decode("latin-1"),
        lambda b: None,
        lambda b: np.frombuffer(b, dtype=np.uint8),
        list,
        lambda b: 0,
    ],
    ids=["bytearray", "memoryview", "str", "None", "numpy array", "list", "int"],
)
def test_non_bytes_data_is_refused(convert):
    with pytest.raises(TypeError):
        q.decompress(convert(THREE_POINT_STREAM))


CORRUPT_STREAMS = [
    ("empty", b"", "quillmere: corrupt stream (too short)"),
    ("31 bytes of a good header", THREE_POINT_STREAM[:31], "quillmere: corrupt stream (too short)"),
    ("short with a bad magic", b"XXXX" * 7, "quillmere: corrupt stream (too short)"),
    ("bad magic", header(3, magic=b"QLMX") + THREE_POINT_PAYLOAD, "quillmere: corrupt stream (bad magic)"),
    (
        "bad magic before bad version",
        header(3, magic=b"qlmr", version=9) + THREE_POINT_PAYLOAD,
        "quillmere: corrupt stream (bad magic)",
    ),
    (
        "version 0",
        header(3, version=0) + THREE_POINT_PAYLOAD,
        "quillmere: corrupt stream (unsupported version)",
    ),
    (
        "version 2",
        header(3, version=2) + THREE_POINT_PAYLOAD,
        "quillmere: corrupt stream (unsupported version)",
    ),
    ("no points", header(0) + THREE_POINT_PAYLOAD, "quillmere: corrupt stream (n_kept=0)"),
    ("header only", header(1), "quillmere: corrupt stream"),
    ("payload one byte short", THREE_POINT_STREAM[:-1], "quillmere: corrupt stream"),
    ("claims one point more", header(4) + THREE_POINT_PAYLOAD, "quillmere: corrupt stream"),
    # Eight bytes of payload cannot hold 2 x 4e9 varints; refused up front
    # rather than by reserving memory for four billion points.
    ("40 bytes claiming 4e9 points", header(4_000_000_000) + bytes(8), "quillmere: corrupt stream"),
    ("header claiming 2**32-1 points", header(2**32 - 1), "quillmere: corrupt stream"),
]


@pytest.mark.parametrize(
    ("data", "message"), [c[1:] for c in CORRUPT_STREAMS], ids=[c[0] for c in CORRUPT_STREAMS]
)
def test_corrupt_streams_raise_runtime_error_with_exact_message(data, message):
    with pytest.raises(RuntimeError) as excinfo:
        q.decompress(data)
    assert str(excinfo.value) == message


def test_every_truncation_of_a_real_stream_is_refused():
    stream = q.compress_rdp([10, 20, 30, 40, 50], [0.0, 3.0, -1.0, 2.0, 0.5], 0.01)
    for length in range(len(stream)):
        with pytest.raises(RuntimeError) as excinfo:
            q.decompress(stream[:length])
        assert str(excinfo.value).startswith("quillmere: corrupt stream"), length


def test_trailing_bytes_are_ignored(walk_stream):
    ts, vs = q.decompress(walk_stream)
    padded_ts, padded_vs = q.decompress(walk_stream + b"\xff" * 11)
    assert np.array_equal(padded_ts, ts) and np.array_equal(padded_vs, vs)


# ---------------------------------------------------------------- round trips


def curve_max_error(ts, vs, kept_ts, kept_vs):
    """Largest |value - curve| over the input, where the curve is the straight
    lines through the decoded points, held flat beyond both ends. The
    arithmetic follows the compressor's own order step by step, so the result
    must equal its max_error bit for bit."""
    kept_ts = [int(t) for t in kept_ts]
    kept_vs = [float(v) for v in kept_vs]
    last = len(kept_ts) - 1
    worst = 0.0
    j = 0
    for t, v in zip(ts.tolist(), vs.tolist()):
        if t <= kept_ts[0]:
            line = kept_vs[0]
        elif t >= kept_ts[last]:
            line = kept_vs[last]
        else:
            while j + 1 < last and kept_ts[j + 1] <= t:
                j += 1
            fraction = float(t - kept_ts[j]) / float(kept_ts[j + 1] - kept_ts[j])
            line = (kept_vs[j + 1] - kept_vs[j]) * fraction + kept_vs[j]
        worst = max(worst, abs(v - line))
    return worst


ROUND_TRIP_SERIES = {
    "one point": ([-7], [3.25]),
    "far-apart timestamps": ([-(2**63), -(2**62), 0, 2**62, 2**63 - 1], [0.0, 1.0, 4.0, 1.0, 0.5]),
    "negative timestamps": ([-50, -40, -30, -20, -10, 0], [1.0, -1.0, 2.0, 2.0, -3.0, 0.0]),
}


@pytest.fixture(params=list(ROUND_TRIP_SERIES) + ["random_walk", "ecg_series"])
def series(request):
    if request.param in ROUND_TRIP_SERIES:
        ts, vs = ROUND_TRIP_SERIES[request.param]
        return np.array(ts, dtype=np.int64), np.array(vs, dtype=np.float64)
    return request.getfixturevalue(request.param)


def test_round_trip_restores_kept_points_and_measured_error(spec, series):
    ts, vs = series
    # A tenth of the points, or a tolerance (a bound, for bounded) of 0.05.
    stream, stats = spec.run(ts, vs, 0.05, max(2, len(ts) // 10))
    kept_ts, kept_vs = q.decompress(stream)

    assert len(kept_ts) == len(kept_vs) == stats["n_kept"]
    assert kept_ts[0] == ts[0] and kept_ts[-1] == ts[-1]
    assert np.all(kept_ts[1:] > kept_ts[:-1])
    assert np.all(np.isin(kept_ts, ts))
    assert np.all(np.isfinite(kept_vs))
    assert curve_max_error(ts, vs, kept_ts, kept_vs) == stats["max_error"]
