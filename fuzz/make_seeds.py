"""Writes the fuzzers' seed inputs and named regression inputs.

    .venv/bin/python fuzz/make_seeds.py SEED_DIR

- fuzz/regressions/decode/: hand-made streams for the decoder's corners
  (every refusal message, width bytes 0, 33, 64 and 255, counts far beyond
  the payload, ten- and eleven-byte varints, odd header doubles).
- fuzz/regressions/round_trip/: inputs in the round-trip target's layout (see
  the comment at the top of round_trip.cpp) for the numeric corners every
  mode must survive: each odd epsilon, subnormal spans, a value range that
  overflows and one that just does not, timestamps 2^63 ns or more apart,
  extreme n_out, a single point.
- fuzz/regressions/packed_columns/: inputs in the packed-columns target's
  layout (see packed_columns.cpp): the clocks of real series and steps at
  the edge of the usable range, over-long, ten- and eleven-byte varints,
  counts and positions beyond the bytes.
- SEED_DIR/decode/: real streams written by the installed module from the
  ECG excerpt and a few synthetic series, plus the golden decode vectors
  when tests/golden exists. They start a campaign; the committed corpus is
  what libFuzzer's merge keeps of them (see fuzz/README.md).

The regression inputs are replayed by `make test` and are never minimised
away. The output is deterministic, so running this again rewrites the same
bytes.
"""

import gzip
import math
import struct
import sys
from pathlib import Path

import numpy as np

import _quillmere as q

ROOT = Path(__file__).resolve().parent.parent
# The tests' plain model of the stream writes the varints of the hand-made seeds.
sys.path.insert(0, str(ROOT / "tests" / "python"))
from model import varint  # noqa: E402

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
DBL_MAX = sys.float_info.max
DENORM_MIN = 5e-324


def f64_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


# --- the round-trip target's input layout --------------------------------


def epsilon_field(eps):
    """Encodes an epsilon: the named kinds, else any bit pattern."""
    if isinstance(eps, str):
        return bytes([{"zero": 0, "negzero": 1, "nan": 2, "inf": 3, "neginf": 4}[eps]])
    return bytes([5]) + struct.pack("<d", eps)


def n_out_field(n_out):
    if n_out == 2**64 - 1:
        return bytes([2])
    if 0 <= n_out < 256:
        return bytes([0, n_out])
    return bytes([1]) + struct.pack("<Q", n_out)


def value_field(v):
    """Any finite value as a raw bit pattern (kind 7)."""
    assert math.isfinite(v)
    return bytes([7]) + struct.pack("<d", v)


def step_field(step):
    if 1 <= step <= 0xF0:
        return bytes([step - 1])
    return bytes([0xF0]) + struct.pack("<Q", step - 1)


def round_trip_input(eps, n_out, timestamps, values):
    """The input that makes the target build exactly this series."""
    assert len(timestamps) == len(values) >= 1
    out = epsilon_field(eps) + n_out_field(n_out)
    out += struct.pack("<q", timestamps[0]) + value_field(values[0])
    for prev, t, v in zip(timestamps, timestamps[1:], values[1:]):
        step = t - prev
        assert 1 <= step <= INT64_MAX - prev
        out += step_field(step) + value_field(v)
    return out


def wave(n, start=0, step=1000):
    ts = [start + i * step for i in range(n)]
    vs = [math.sin(i / 3.0) + 0.05 * ((i * 7) % 5) for i in range(n)]
    return ts, vs


def round_trip_regressions():
    ts, vs = wave(40)
    cases = {}
    for name, eps in [
        ("zero", "zero"),
        ("negative_zero", "negzero"),
        ("nan", "nan"),
        ("infinity", "inf"),
        ("negative_infinity", "neginf"),
        ("negative", -0.25),
        ("smallest_subnormal", DENORM_MIN),
        ("largest", DBL_MAX),
        ("ordinary", 0.05),
    ]:
        cases[f"epsilon_{name}"] = round_trip_input(eps, 5, ts, vs)

    # Kept values a few subnormals apart: the quantisation scale overflows.
    sub_vs = [DENORM_MIN * k for k in (0, 3, 1, 7, 2, 5, 0, 4)]
    sub_ts = list(range(0, 8000, 1000))
    for name, eps in [("zero", "zero"), ("ordinary", 1e-310), ("nan", "nan")]:
        cases[f"subnormal_span_epsilon_{name}"] = round_trip_input(eps, 4, sub_ts, sub_vs)
    cases["subnormal_and_negative_zero"] = round_trip_input(
        "zero", 3, [0, 1, 2, 3], [-0.0, DENORM_MIN, 0.0, -DENORM_MIN]
    )

    cases["range_overflows"] = round_trip_input(0.5, 2, [0, 1, 2], [DBL_MAX, 0.0, -DBL_MAX])
    cases["range_just_fits"] = round_trip_input(0.5, 2, [0, 1, 2, 3], [DBL_MAX, 0.0, DBL_MAX / 2, 1.0])
    cases["range_largest_both_signs_fit"] = round_trip_input(
        "zero", 3, [0, 1, 2], [DBL_MAX / 2, -DBL_MAX / 2, 0.0]
    )

    cases["timestamps_full_range"] = round_trip_input(0.1, 2, [INT64_MIN, INT64_MAX], [1.0, -1.0])
    cases["timestamps_2p63_apart_middle_dropped"] = round_trip_input(
        1.0, 2, [INT64_MIN, INT64_MIN + 1, -1, INT64_MAX], [0.0, 1e-9, 0.5, 1.0]
    )
    cases["timestamps_2p63_apart_middle_kept"] = round_trip_input(
        1e-6, 3, [INT64_MIN, 0, INT64_MAX], [0.0, 10.0, 0.0]
    )
    cases["timestamps_negative_first"] = round_trip_input(
        0.01, 10, [-5000 + 100 * i for i in range(20)], [float(i % 4) for i in range(20)]
    )

    for name, n_out in [("0", 0), ("1", 1), ("2", 2), ("max", 2**64 - 1), ("huge", 2**40)]:
        cases[f"n_out_{name}"] = round_trip_input(0.01, n_out, ts, vs)

    cases["single_point"] = round_trip_input(0.1, 1, [INT64_MAX], [-DBL_MAX])
    cases["two_points"] = round_trip_input("zero", 0, [INT64_MIN, INT64_MIN + 1], [DENORM_MIN, 0.0])
    cases["values_all_equal"] = round_trip_input(0.1, 3, list(range(10)), [2.5] * 10)
    saw_ts = list(range(0, 512 * 7, 7))
    saw_vs = [float((i * 37) % 101) / 7.0 for i in range(512)]
    cases["longest_series"] = round_trip_input(0.3, 60, saw_ts, saw_vs)
    return cases


# --- streams ---------------------------------------------------------------


def header(n_kept, bits=3, base=0.0, span=1.0, mode=0, n_input=None, magic=b"QLMR", version=1):
    n_input = n_kept if n_input is None else n_input
    return (
        magic
        + bytes([version, mode, bits, 0])
        + struct.pack("<dd", base, span)
        + struct.pack("<II", n_kept, n_input)
    )


def decode_regressions(real):
    base_stream = real["ecg_rdp"]
    cases = {
        "empty": b"",
        "too_short_31": base_stream[:31],
        "bad_magic_and_version": b"QLMX\x02" + base_stream[5:],
        "unsupported_version_0": base_stream[:4] + b"\x00" + base_stream[5:],
        "unsupported_version_2_n_kept_0": header(0, version=2) + b"\x00\x00",
        "n_kept_0": header(0) + b"\x00\x00",
        "header_only": header(1),
        "n_kept_max_few_bytes": header(0xFFFFFFFF) + b"\x00" * 6,
        "n_kept_max_continuations": header(0xFFFFFFFF) + b"\x80" * 40,
        "n_kept_2p31_no_payload": header(2**31) + b"\x00",
        "n_kept_one_beyond_payload": header(11) + b"\x00" * 20,
        "n_kept_exactly_payload": header(10) + b"\x00" * 20,
        "one_point": header(1) + b"\x05\x0a",
        "first_code_then_delta_1": header(2, bits=32) + b"\x00\x01\x00\x01",
        "ten_byte_varint_top_bit": header(1) + b"\x00" + b"\xff" * 9 + b"\x01",
        "ten_byte_varint_continues": header(1) + b"\x00" + b"\xff" * 9 + b"\x81\x00",
        "eleven_byte_varint": header(1) + b"\x00" + b"\x80" * 10 + b"\x00",
        "overlong_zero": header(1) + b"\x80\x00\x80\x80\x00",
        "timestamp_wraps": header(2) + b"\x00\x00" + varint(INT64_MAX) + b"\x01",
        "span_nan": header(3, span=math.nan) + b"\x00\x0e\x0d\x01\x01\x01",
        "span_negative": header(3, span=-1.0) + b"\x00\x0e\x0d\x01\x01\x01",
        "span_infinite_base_nan": header(3, span=math.inf, base=math.nan) + b"\x00\x0e\x0d\x01\x01\x01",
        "span_subnormal": header(3, bits=32, span=DENORM_MIN) + b"\x00\x0e\x0d\x01\x01\x01",
    }
    for width in (0, 33, 64, 255):
        damaged = bytearray(base_stream)
        damaged[6] = width
        cases[f"width_byte_{width}"] = bytes(damaged)
    return cases


def packed_columns_input(p, q, count, position, body):
    return struct.pack("<QQHB", p, q, count, position) + body


def packed_columns_regressions():
    i = np.array([0, 1, 2, 9, 10, 11, 40, 41, 1000, 1001, 10**6], dtype=np.int64)
    ecg_ticks = (i * 25_000_000 + 4) // 9
    ecg_deltas = b"".join(varint(int(d)) for d in np.diff(ecg_ticks))
    late = [1_000_000, 1_000_000, 1_000_001, 999_999, 1_000_000]
    wrapping = [2**64 - 1, 2**63, 2**63 + 1, 1, 0, 5]
    return {
        "ecg_clock": packed_columns_input(25_000_000, 9, i.size - 1, 0, ecg_deltas),
        "hourly_clock_one_tick_late": packed_columns_input(
            1_000_000, 1, len(late), 0, b"".join(varint(d) for d in late)
        ),
        "wrapping_deltas_step_below_a_nanosecond": packed_columns_input(
            7, 65536, len(wrapping), 0, b"".join(varint(d) for d in wrapping)
        ),
        "largest_usable_step_q_2": packed_columns_input(2**63 - 2, 2, 3, 0, b"\x01\x02\x03"),
        "first_unusable_step_q_2": packed_columns_input(2**63 - 1, 2, 3, 0, b"\x01\x02\x03"),
        "largest_usable_q": packed_columns_input(1, 6_148_914_691_236_517_205, 2, 0, b"\x7f\x01"),
        "step_0": packed_columns_input(0, 1, 1, 0, b"\x01"),
        "from_a_position": packed_columns_input(3, 2, 2, 2, b"\xaa\xbb\x05\x06"),
        "overlong_zero": packed_columns_input(1, 1, 1, 0, b"\x80\x00"),
        "ten_byte_top_bit": packed_columns_input(1, 1, 1, 0, b"\xff" * 9 + b"\x01"),
        "ten_byte_dropping_bits": packed_columns_input(1, 1, 1, 0, b"\xff" * 9 + b"\x7f"),
        "ten_byte_continues": packed_columns_input(1, 1, 1, 0, b"\xff" * 9 + b"\x81\x00"),
        "eleven_bytes": packed_columns_input(1, 1, 1, 0, b"\x80" * 10 + b"\x00"),
        "count_beyond_the_bytes": packed_columns_input(1, 1, 65535, 0, b"\x00" * 64),
        "position_past_the_end": packed_columns_input(1, 1, 0, 200, b"\x00" * 8),
        "fields_only": packed_columns_input(1, 1, 0, 0, b""),
    }


def ecg():
    with gzip.open(ROOT / "data" / "ecg_mitdb208_excerpt.csv.gz", "rt") as f:
        rows = np.loadtxt(f, delimiter=",", skiprows=1)
    return rows[:, 0].astype(np.int64), rows[:, 1]


def real_streams():
    ts, vs = ecg()
    ts, vs = ts[5000:5600], vs[5000:5600]
    rng = np.random.default_rng(7)
    walk_ts = 1_700_000_000_000_000_000 + np.cumsum(rng.integers(1, 10**9, 300))
    walk_vs = np.cumsum(rng.normal(size=300))
    wide_ts = np.array([INT64_MIN, -(2**62), 0, 2**62, INT64_MAX], dtype=np.int64)
    wide_vs = np.array([0.0, 1.0, -1.0, 0.5, 0.0])
    return {
        "ecg_rdp": q.compress_rdp(ts, vs, 0.05),
        "ecg_rdp_lossless_width": q.compress_rdp(ts[:80], vs[:80], 0.0),
        "ecg_vw": q.compress_vw(ts, vs, 60),
        "ecg_rdpn": q.compress_rdpn(ts, vs, 40, 0.01),
        "walk_rdp": q.compress_rdp(walk_ts, walk_vs, 0.5),
        "walk_vw": q.compress_vw(walk_ts, walk_vs, 30),
        "wide_timestamps": q.compress_vw(wide_ts, wide_vs, 5),
        "single_point": q.compress_rdp([-1], [3.25], 0.1),
    }


def golden_streams():
    folder = ROOT / "tests" / "golden" / "decode_ok"
    streams = {}
    for path in sorted(folder.glob("*.txt")) if folder.is_dir() else []:
        for line in path.read_text().splitlines():
            if line.startswith("stream:"):
                streams[f"golden_{path.stem}"] = bytes.fromhex(line.split(":", 1)[1].strip())
    return streams


def write_all(folder, cases):
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in cases.items():
        (folder / name).write_bytes(data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    seeds = Path(sys.argv[1])
    real = real_streams()
    write_all(ROOT / "fuzz" / "regressions" / "decode", decode_regressions(real))
    write_all(ROOT / "fuzz" / "regressions" / "round_trip", round_trip_regressions())
    write_all(ROOT / "fuzz" / "regressions" / "packed_columns", packed_columns_regressions())
    write_all(seeds / "decode", {**real, **golden_streams()})


if __name__ == "__main__":
    main()
