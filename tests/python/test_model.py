"""The extension against the plain model in model.py, bit for bit.

- Given the points a simplifier kept, the model rebuilds the extension's
  stream byte for byte and its max_error exactly, in every mode.
- The model's decoder and the extension's agree on every stream: written by
  the model with any header fields, real ones damaged in every single way,
  and arbitrary bytes. Both refuse with the same message or both return the
  same bits.
- interpolate agrees with the model over the whole timestamp range.
- The numeric corners (odd tolerances, subnormal spans, timestamps 2^63 ns or
  more apart, damaged width bytes) are pinned in tables.
"""

import math
import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _quillmere as q
import model
from property_support import (
    DBL_MAX,
    DENORM_MIN,
    INT64_MAX,
    INT64_MIN,
    MODES,
    PROFILE,
    compress_stats,
    ecg_excerpt,
    epsilons,
    mutations,
    n_outs,
    pipeline_epsilon,
    range_overflows,
    real_streams,
    series,
    stream_like_bytes,
    timestamps,
)


def bits(values):
    return [model.bits_of(float(v)) for v in values]


def extension_decode(stream):
    """('ok', timestamps, value bits) or ('error', message)."""
    try:
        ts, vs = q.decompress(stream)
    except RuntimeError as e:
        return ("error", str(e))
    return ("ok", ts.tolist(), bits(vs))


def model_decode(stream):
    try:
        ts, vs = model.decode_stream(stream)
    except model.StreamError as e:
        return ("error", str(e))
    return ("ok", ts, bits(vs))


def rebuild(mode, ts, vs, epsilon, n_out):
    """Compress with the extension, then rebuild the stream with the model from
    the points the extension kept. Returns (extension, model) results."""
    stream, stats = compress_stats(mode, np.array(ts, dtype=np.int64), vs, epsilon, n_out)
    kept = set(q.decompress(stream)[0].tolist())
    keep = [t in kept for t in ts]
    rebuilt, error, width = model.compress_kept(
        ts, vs, keep, model.MODES[mode], pipeline_epsilon(mode, epsilon)
    )
    return (stream, model.bits_of(stats["max_error"]), stats["quant_bits"]), (
        rebuilt,
        model.bits_of(error),
        width,
    )


@pytest.mark.parametrize("mode", MODES)
@PROFILE
@given(data=series(), epsilon=epsilons, n_out=n_outs)
def test_model_rebuilds_the_stream_from_the_kept_points(mode, data, epsilon, n_out):
    ts, vs = data
    if range_overflows(vs):
        with pytest.raises(ValueError, match="value range too wide"):
            model.compress_kept(ts, vs, [True] * len(ts), model.MODES[mode], epsilon)
        return
    extension, modelled = rebuild(mode, ts, vs, epsilon, n_out)
    assert extension == modelled
    assert model_decode(extension[0]) == extension_decode(extension[0])


def assert_decoders_agree(stream):
    assert extension_decode(stream) == model_decode(stream)


@PROFILE
@given(
    mode=st.integers(0, 255),
    width=st.integers(0, 255),
    base=st.floats(),
    span=st.one_of(st.floats(), st.sampled_from([0.0, -0.0, DENORM_MIN, math.inf, math.nan])),
    codes_and_times=st.integers(1, 30).flatmap(
        lambda n: st.tuples(
            st.lists(st.integers(0, 2**32 - 1), min_size=n, max_size=n),
            st.lists(st.integers(INT64_MIN, INT64_MAX), min_size=n, max_size=n),
        )
    ),
    n_input=st.integers(0, 2**32 - 1),
    tail=st.binary(max_size=8),
)
def test_decoders_agree_on_streams_with_any_header(mode, width, base, span, codes_and_times, n_input, tail):
    codes, times = codes_and_times
    stream = model.encode_stream(mode, base, span, width, codes, times, n_input) + tail
    decoded = extension_decode(stream)
    assert decoded == model_decode(stream)
    # And they restore exactly what was written.
    assert decoded == ("ok", times, bits(model.dequantise(codes, base, span, width)))


@pytest.mark.parametrize("name", sorted(real_streams()))
def test_decoders_agree_on_every_single_damage_to_a_real_stream(name):
    for damaged in mutations(real_streams()[name]):
        assert_decoders_agree(damaged)


@PROFILE
@given(data=st.one_of(st.binary(max_size=120), stream_like_bytes()))
def test_decoders_agree_on_arbitrary_bytes(data):
    assert_decoders_agree(data)


@pytest.mark.parametrize("width", [0, 1, 31, 32, 33, 63, 64, 65, 128, 255])
@pytest.mark.parametrize("name", ["ecg_rdp", "ecg_rdpn_32_bits"])
def test_damaged_width_byte_decodes_as_the_model_says(name, width):
    stream = bytearray(real_streams()[name])
    stream[6] = width
    decoded = extension_decode(bytes(stream))
    assert decoded == model_decode(bytes(stream))
    base = struct.unpack_from("<d", stream, 8)[0]
    if width == 0:
        assert set(decoded[2]) == {model.bits_of(base)}
    if width in (33, 65):
        assert all(math.isfinite(model.float_of(b)) for b in decoded[2])


# --- quantisation width --------------------------------------------------------


@pytest.mark.parametrize(
    "ratio, expected",
    [(0.3, 1), (4.0, 3), (100.0, 7), (255.0, 8), (255.5, 9), (1e6, 20), (2.0**32, 32), (1e12, 32)],
)
def test_width_grows_with_the_ratio_of_span_to_tolerance(ratio, expected):
    # Two points are always both kept, so RDP quantises the span [0, ratio]
    # at a tolerance of 1.
    stream, stats = q.compress_rdp_stats([0, 1], [0.0, ratio], 1.0)
    assert stats["quant_bits"] == expected == model.width(ratio, 1.0)


# --- the open numeric cases ----------------------------------------------------


def extreme_series():
    ecg_ts, ecg_vs = ecg_excerpt()
    sub = [DENORM_MIN * k for k in (0, 3, 1, 7, 2, 5, 0, 4)]
    return {
        "ecg": (ecg_ts[:300].tolist(), ecg_vs[:300].tolist()),
        "subnormal_span": (list(range(0, 8000, 1000)), sub),
        "subnormal_and_zeros": ([0, 1, 2, 3], [-0.0, DENORM_MIN, 0.0, -DENORM_MIN]),
        "largest_range": ([0, 1, 2, 3], [DBL_MAX, 0.0, DBL_MAX / 2, 1.0]),
        "timestamps_2p63_apart": ([INT64_MIN, INT64_MIN + 1, -1, INT64_MAX], [0.0, 1e-9, 0.5, 1.0]),
        "timestamps_2p64_minus_1_apart": ([INT64_MIN, INT64_MAX], [3.0, -3.0]),
        "single_point": ([INT64_MAX], [-DBL_MAX]),
    }


ODD_EPSILONS = [0.0, -0.0, -1.0, -1e300, math.nan, math.inf, -math.inf, DENORM_MIN]


@pytest.mark.parametrize("epsilon", ODD_EPSILONS, ids=repr)
@pytest.mark.parametrize("case", sorted(extreme_series()))
@pytest.mark.parametrize("mode", MODES)
def test_numeric_corners_match_the_model(mode, case, epsilon):
    ts, vs = extreme_series()[case]
    extension, modelled = rebuild(mode, ts, vs, epsilon, 3)
    assert extension == modelled


# --- interpolate ---------------------------------------------------------------


@PROFILE
@given(
    data=st.integers(1, 12).flatmap(
        lambda n: st.tuples(timestamps(n), st.lists(st.floats(-1e300, 1e300), min_size=n, max_size=n))
    ),
    t=st.one_of(st.integers(INT64_MIN, INT64_MAX), st.sampled_from([INT64_MIN, INT64_MAX, 0])),
)
def test_interpolate_matches_the_model(data, t):
    ts, vs = data
    got = q.interpolate(np.array(ts, dtype=np.int64), np.array(vs), t)
    assert model.bits_of(got) == model.bits_of(model.interpolate(ts, vs, t))
    # At a sample's own timestamp the curve is the sample.
    k = len(ts) // 2
    assert model.bits_of(q.interpolate(np.array(ts, dtype=np.int64), np.array(vs), ts[k])) == model.bits_of(
        vs[k]
    )
