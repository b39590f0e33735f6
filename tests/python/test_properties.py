"""Properties that hold for every valid series and every byte string.

- Compression in any mode, with any epsilon and n_out, either refuses a
  series whose value range overflows or writes a stream that decodes to the
  kept subsequence of the input (both ends included) with statistics that
  describe it; the reported max_error is exactly the largest distance of an
  input point from the decoded curve.
- Decompressing arbitrary or damaged bytes yields two arrays of the
  header's length or a RuntimeError whose message starts "quillmere: corrupt
  stream", and never anything else.
- No function modifies the caller's arrays.
"""

import math
import struct

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quillmere as q
import model
from property_support import (
    MODES,
    PROFILE,
    compress_plain,
    compress_stats,
    epsilons,
    header_n_kept,
    mutations,
    n_outs,
    range_overflows,
    real_streams,
    series,
    stream_like_bytes,
)


def as_arrays(ts, vs):
    return np.array(ts, dtype=np.int64), np.array(vs, dtype=np.float64)


def same_float(a, b):
    return struct.pack("<d", a) == struct.pack("<d", b)


@pytest.mark.parametrize("mode", MODES)
@PROFILE
@given(data=series(), epsilon=epsilons, n_out=n_outs)
def test_round_trip_holds_for_any_valid_series(mode, data, epsilon, n_out):
    ts, vs = as_arrays(*data)
    if range_overflows(data[1]):
        for compress in (compress_stats, compress_plain):
            with pytest.raises(ValueError) as raised:
                compress(mode, ts, vs, epsilon, n_out)
            assert str(raised.value) == model.RANGE_MESSAGE
        return

    stream, stats = compress_stats(mode, ts, vs, epsilon, n_out)
    assert compress_plain(mode, ts, vs, epsilon, n_out) == stream
    assert compress_stats(mode, ts, vs, epsilon, n_out)[0] == stream

    dts, dvs = q.decompress(stream)
    assert dts.dtype == np.int64 and dvs.dtype == np.float64
    assert len(dts) == len(dvs) == stats["n_kept"] == header_n_kept(stream)

    # The decoded timestamps are the kept subsequence, both ends included.
    position = {int(t): i for i, t in enumerate(ts)}
    kept = [position[int(t)] for t in dts]
    assert kept == sorted(set(kept))
    assert kept[0] == 0 and kept[-1] == len(ts) - 1

    assert stats["n_input"] == len(ts)
    assert stats["bytes_raw"] == 16 * len(ts)
    assert stats["bytes_compressed"] == len(stream)
    assert same_float(stats["ratio"], stats["bytes_raw"] / stats["bytes_compressed"])
    assert stats["quant_bits"] == stream[6]
    assert 1 <= stats["quant_bits"] <= 32

    recomputed = model.max_error(data[0], data[1], dts.tolist(), dvs.tolist())
    assert same_float(stats["max_error"], recomputed)


def assert_arrays_or_corrupt(stream):
    """Decompression gives the header's count of points or a corrupt-stream error."""
    try:
        dts, dvs = q.decompress(stream)
    except RuntimeError as e:
        assert str(e).startswith("quillmere: corrupt stream"), str(e)
        return
    assert isinstance(dts, np.ndarray) and isinstance(dvs, np.ndarray)
    assert dts.dtype == np.int64 and dvs.dtype == np.float64
    assert dts.ndim == dvs.ndim == 1
    assert len(dts) == len(dvs) == header_n_kept(stream)


@pytest.mark.parametrize("name", sorted(real_streams()))
def test_every_single_damage_to_a_real_stream_is_handled(name):
    for damaged in mutations(real_streams()[name]):
        assert_arrays_or_corrupt(damaged)


@PROFILE
@given(data=st.one_of(st.binary(max_size=120), stream_like_bytes()))
def test_arbitrary_bytes_are_handled(data):
    assert_arrays_or_corrupt(data)


@PROFILE
@given(
    name=st.sampled_from(sorted(real_streams())),
    edits=st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 255)), max_size=6),
    keep=st.one_of(st.none(), st.integers(0, 10**6)),
    tail=st.binary(max_size=12),
)
def test_several_damages_to_a_real_stream_are_handled(name, edits, keep, tail):
    damaged = bytearray(real_streams()[name])
    for offset, byte in edits:
        damaged[offset % len(damaged)] = byte
    if keep is not None:
        damaged = damaged[: keep % (len(damaged) + 1)]
    assert_arrays_or_corrupt(bytes(damaged) + tail)


@pytest.mark.parametrize("name", sorted(real_streams()))
def test_appended_bytes_change_nothing(name):
    stream = real_streams()[name]
    dts, dvs = q.decompress(stream)
    for tail in (b"\x80", b"\x00" * 9, b"\xff" * 11, stream):
        ets, evs = q.decompress(stream + tail)
        assert ets.tobytes() == dts.tobytes() and evs.tobytes() == dvs.tobytes()


# --- the caller's arrays -------------------------------------------------------


def layouts(ts, vs):
    """The same series as contiguous arrays, strided views, and read-only arrays."""
    ts_c, vs_c = as_arrays(ts, vs)
    ts_wide = np.repeat(ts_c, 2)
    vs_wide = np.repeat(vs_c, 2)
    ts_ro, vs_ro = ts_c.copy(), vs_c.copy()
    ts_ro.flags.writeable = False
    vs_ro.flags.writeable = False
    return [(ts_c, vs_c), (ts_wide[::2], vs_wide[::2]), (ts_ro, vs_ro)]


def snapshot(*arrays):
    return [(a.tobytes(), a.flags.writeable, a.strides) for a in arrays]


@settings(PROFILE, max_examples=60)
@given(data=series(max_size=20), epsilon=epsilons, n_out=n_outs, t=st.integers(-(2**63), 2**63 - 1))
def test_caller_arrays_are_never_modified(data, epsilon, n_out, t):
    for ts, vs in layouts(*data):
        # A reversed copy fails validation for two or more points: the failing
        # path must leave the arrays alone as well.
        for ts_arg in (ts, ts[::-1]):
            before = snapshot(ts_arg, vs)
            for mode in MODES:
                for compress in (compress_stats, compress_plain):
                    try:
                        compress(mode, ts_arg, vs, epsilon, n_out)
                    except ValueError:
                        pass
            try:
                q.interpolate(ts_arg, vs, t)
            except ValueError:
                pass
            assert snapshot(ts_arg, vs) == before


@pytest.mark.parametrize("name", sorted(real_streams()))
def test_decompressed_arrays_are_the_callers_own(name):
    stream = real_streams()[name]
    original = bytes(stream)
    dts, dvs = q.decompress(stream)
    assert dts.flags.writeable and dvs.flags.writeable
    assert dts.flags.c_contiguous and dvs.flags.c_contiguous
    expected_ts, expected_vs = dts.copy(), dvs.copy()
    dts[:] = 7
    dvs[:] = -1.5
    again_ts, again_vs = q.decompress(stream)
    assert again_ts.tobytes() == expected_ts.tobytes()
    assert again_vs.tobytes() == expected_vs.tobytes()
    assert stream == original


# --- interpolate ---------------------------------------------------------------


@PROFILE
@given(data=series(max_size=12), short_by=st.integers(1, 12), t=st.integers(-(2**63), 2**63 - 1))
def test_interpolate_refuses_values_shorter_than_timestamps(data, short_by, t):
    ts, vs = as_arrays(*data)
    with pytest.raises(ValueError) as raised:
        q.interpolate(ts, vs[: max(len(vs) - short_by, 0)], t)
    assert str(raised.value) == "quillmere: values has fewer elements than timestamps"


@pytest.mark.parametrize(
    "ts, vs, t, expected",
    [
        # Neighbours 2^64 - 1 apart: the fraction is formed without overflow.
        ([-(2**63), 2**63 - 1], [0.0, 1.0], 0, 0.5),
        ([-(2**63), 2**63 - 1], [0.0, 1.0], -(2**63), 0.0),
        ([-(2**63), 2**63 - 1], [0.0, 1.0], 2**63 - 1, 1.0),
        ([-(2**63), 2**62, 2**63 - 1], [4.0, 0.0, 8.0], 2**62 + 2**61, 4.0),
        # Values longer than timestamps: the surplus is never read.
        ([0, 10], [1.0, 3.0, math.nan], 5, 2.0),
    ],
)
def test_interpolate_across_the_whole_timestamp_range(ts, vs, t, expected):
    assert same_float(q.interpolate(np.array(ts, dtype=np.int64), vs, t), expected)
