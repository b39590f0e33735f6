"""Shared pieces of the property tests: the hypothesis profile, strategies for
valid series and their parameters, real streams and their mutations, and
calls of the compress functions by mode name."""

import gzip
import math
import struct
import sys
from functools import cache
from itertools import accumulate
from pathlib import Path

import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

import _quillmere as q
import model
from quillmere.streams.methods import METHOD_TABLE, Drive, method_named

ROOT = Path(__file__).resolve().parents[2]
INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
DBL_MAX = sys.float_info.max
DENORM_MIN = 5e-324

# Deterministic, so that a failure reproduces on every machine and CI never
# flakes; no example database is written.
settings.register_profile(
    "quillmere",
    derandomize=True,
    max_examples=200,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
PROFILE = settings.get_profile("quillmere")

# The methods the model rebuilds streams of: those whose step chooses points
# and quantises them at a tolerance (not bounded, which codes its own values).
MODES = tuple(spec.name for spec in METHOD_TABLE if spec.drive is not Drive.BOUND)


# --- series ------------------------------------------------------------------


# The ends of the range and the points around zero, so that neighbours 2^63
# or more apart are common among short series.
EDGE_TIMESTAMPS = [INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX - 1, INT64_MAX]


def timestamps(n):
    """n strictly increasing int64 timestamps: anywhere in the whole range
    (so neighbours 2^63 or more apart occur), or regularly spaced ones."""
    spread = st.lists(
        st.one_of(st.sampled_from(EDGE_TIMESTAMPS), st.integers(INT64_MIN, INT64_MAX)),
        min_size=n,
        max_size=n,
        unique=True,
    ).map(sorted)
    stepped = st.tuples(
        st.integers(INT64_MIN, INT64_MAX - n * 10**6),
        st.lists(st.integers(1, 10**6), min_size=n, max_size=n),
    ).map(lambda s: list(accumulate(s[1], initial=s[0]))[1:])
    return st.one_of(stepped, spread)


# Each series draws its values from one family, so that most series have a
# value range that fits a double and some do not.
VALUE_FAMILIES = {
    "any_finite": st.one_of(
        st.floats(allow_nan=False, allow_infinity=False),
        st.sampled_from([DBL_MAX, -DBL_MAX, 0.0, -0.0, DENORM_MIN, -DENORM_MIN]),
    ),
    "moderate": st.floats(-1e6, 1e6),
    "small_integers": st.integers(-4, 4).map(float),
    "subnormal": st.one_of(st.floats(-1e-307, 1e-307), st.integers(-8, 8).map(lambda k: k * DENORM_MIN)),
    "huge": st.floats(-DBL_MAX / 2, DBL_MAX / 2),
}


@st.composite
def series(draw, max_size=40):
    """A valid series as two lists: int timestamps, float values."""
    n = draw(st.integers(1, max_size))
    ts = draw(timestamps(n))
    family = draw(st.sampled_from(sorted(VALUE_FAMILIES)))
    vs = draw(st.lists(VALUE_FAMILIES[family], min_size=n, max_size=n))
    return ts, vs


epsilons = st.one_of(
    st.sampled_from([0.0, -0.0, -1.0, math.nan, math.inf, -math.inf, DENORM_MIN, DBL_MAX]),
    st.floats(1e-9, 1e3),
    st.floats(),
)
n_outs = st.one_of(st.integers(0, 50), st.sampled_from([2**64 - 1, 2**63]), st.integers(0, 2**64 - 1))


def range_overflows(values):
    lo, hi = model.value_range(values)
    return math.isinf(hi - lo)


# --- calling the module by mode name -----------------------------------------


def _arguments(mode, epsilon, n_out):
    given = {"epsilon": epsilon, "n_out": n_out}
    return [given[name] for name in method_named(mode).arguments]


def compress_stats(mode, ts, vs, epsilon, n_out):
    return method_named(mode).stats_function(ts, vs, *_arguments(mode, epsilon, n_out))


def compress_plain(mode, ts, vs, epsilon, n_out):
    return method_named(mode).compress_function(ts, vs, *_arguments(mode, epsilon, n_out))


def pipeline_epsilon(mode, epsilon):
    """What the pipeline receives as epsilon: 0.0 from a method that does not take it."""
    return epsilon if method_named(mode).setting("epsilon") else 0.0


# --- streams -----------------------------------------------------------------


@cache
def ecg_excerpt():
    with gzip.open(ROOT / "data" / "ecg_mitdb208_excerpt.csv.gz", "rt") as f:
        rows = np.loadtxt(f, delimiter=",", skiprows=1, max_rows=3000)
    return rows[:, 0].astype(np.int64), rows[:, 1].copy()


def golden_decode_streams():
    folder = ROOT / "tests" / "golden" / "decode_ok"
    found = {}
    for path in sorted(folder.glob("*.txt")) if folder.is_dir() else []:
        for line in path.read_text().splitlines():
            if line.startswith("stream:"):
                found[f"golden_{path.stem}"] = bytes.fromhex(line.split(":", 1)[1].strip())
    return found


@cache
def real_streams():
    """Streams the compressor wrote from real and extreme series, keyed by name."""
    ts, vs = ecg_excerpt()
    ts, vs = ts[1000:1200], vs[1000:1200]
    wide_ts = np.array([INT64_MIN, -1, 2**62, INT64_MAX], dtype=np.int64)
    streams = {
        "ecg_rdp": q.compress_rdp(ts, vs, 0.05),
        "ecg_vw": q.compress_vw(ts, vs, 25),
        "ecg_rdpn_32_bits": q.compress_rdpn(ts[:40], vs[:40], 12, 0.0),
        "wide_timestamps": q.compress_vw(wide_ts, [DBL_MAX / 2, 0.0, -DBL_MAX / 2, 1.0], 4),
        "single_point": q.compress_rdp([-1], [DENORM_MIN], 0.1),
    }
    streams.update(golden_decode_streams())
    return streams


def mutations(stream):
    """Every truncation, every single-bit flip, and 0x00 and 0xFF at every offset."""
    for length in range(len(stream)):
        yield stream[:length]
    for offset in range(len(stream)):
        for bit in range(8):
            flipped = bytearray(stream)
            flipped[offset] ^= 1 << bit
            yield bytes(flipped)
        for byte in (0x00, 0xFF):
            replaced = bytearray(stream)
            replaced[offset] = byte
            yield bytes(replaced)


def header_n_kept(stream):
    return struct.unpack_from("<I", stream, 24)[0]


@st.composite
def stream_like_bytes(draw):
    """Bytes that pass the magic and version checks more often than not, with
    a small point count, so that the payload is what gets exercised."""
    head = draw(st.sampled_from([b"QLMR\x01", b"QLMR\x01", b"QLMR\x02", b"QLMX\x01"]))
    rest = draw(st.binary(min_size=19, max_size=19))
    n_kept = draw(st.one_of(st.integers(0, 6), st.integers(0, 2**32 - 1)))
    n_input = draw(st.integers(0, 2**32 - 1))
    payload = draw(st.binary(max_size=60))
    return head + rest + struct.pack("<II", n_kept, n_input) + payload
