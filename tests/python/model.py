"""A slow, plain model of quantisation, the stream writer and the decoder.

Written for reading, not for speed: one loop per rule, Python integers for
everything that is integer arithmetic, and every floating-point step in the
same order as the extension performs it, so that results can be compared bit
for bit. It also models the parts of the compression pipeline that follow the
simplifier (the quantisation tolerance, the reconstruction error) and linear
interpolation, so that a stream can be rebuilt from the points a simplifier
kept. The simplifiers themselves are not modelled.

Python's float arithmetic is IEEE-754 binary64 with the hardware's own
rounding and NaN results, with one exception: dividing by zero raises instead
of giving an infinity or NaN. `divide` restores the IEEE result.
"""

import math
import struct

from quillmere.streams.methods import METHOD_TABLE, Drive, method_by_mode

UINT32_MASK = 2**32 - 1
UINT64_MASK = 2**64 - 1
HEADER_SIZE = 32
MAGIC = b"QLMR"
VERSION = 1
# The mode bytes of the methods modelled: those whose step chooses points
# and quantises them at a tolerance (bounded codes its own values).
MODES = {spec.name: spec.mode for spec in METHOD_TABLE if spec.drive is not Drive.BOUND}

RANGE_MESSAGE = "quillmere: value range too wide (largest minus smallest value overflows a double)"
CORRUPT = "quillmere: corrupt stream"


class StreamError(Exception):
    """The stream is refused; the argument is the decoder's message."""


# --- binary64 helpers ------------------------------------------------------


def bits_of(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def float_of(pattern):
    return struct.unpack("<d", struct.pack("<Q", pattern))[0]


# x86's answer to an invalid operation such as 0/0: a quiet NaN, sign set.
DEFAULT_NAN = float_of(0xFFF8000000000000)


def divide(a, b):
    """a / b in IEEE-754, also when b is a zero."""
    if b != 0.0:
        return a / b
    if math.isnan(a):
        return a
    if a == 0.0:
        return DEFAULT_NAN
    negative = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
    return -math.inf if negative else math.inf


def round_half_away(x):
    """C's round(): to the nearest integer, halves away from zero."""
    if not math.isfinite(x) or abs(x) >= 2.0**52:
        return x  # infinities and NaN pass; such magnitudes are integers already
    whole = math.floor(abs(x))
    if abs(x) - whole >= 0.5:  # exact: the fraction of a double below 2^52
        whole += 1
    return math.copysign(float(whole), x)


def timestamp_difference(a, b):
    """The exact difference a - b, rounded once to the nearest double."""
    return float(a - b)


# --- quantisation ----------------------------------------------------------


def width(span, tolerance):
    """Bits per code: the fewest whose level spacing is at most the tolerance.

    With r = span / tolerance: ceil(log2(ceil(r) + 1)) clamped to 1 ... 32. A
    tolerance that is zero, negative or NaN, or a ratio that overflows, has
    no such width; it gets the most precise one, 32.
    """
    if not tolerance > 0.0:
        return 32
    r = span / tolerance
    if math.isinf(r):
        return 32
    bits = math.ceil(math.log2(float(math.ceil(r)) + 1.0))
    return min(max(bits, 1), 32)


def max_code(bits):
    """2^bits - 1 as a double; the shift is taken modulo 64."""
    return float((1 << (bits % 64)) - 1)


def value_range(values):
    lo, hi = math.inf, -math.inf
    for v in values:
        if v < lo:
            lo = v
        if v > hi:
            hi = v
    return lo, hi


def quantise(values, tolerance):
    """(base, span, bits, codes) for a non-empty list of finite values."""
    lo, hi = value_range(values)
    span = hi - lo
    if not span > 0.0:
        return lo, 0.0, 1, [0] * len(values)
    bits = width(span, tolerance)
    top = max_code(bits)
    scale = top / span
    codes = []
    for v in values:
        rounded = round_half_away((v - lo) * scale)
        # A subnormal span can make the scale infinite: lo itself then gives
        # NaN and anything above it infinity. Both are pinned to the ends.
        if not rounded > 0.0:
            codes.append(0)
        elif rounded >= top:
            codes.append(int(top))
        else:
            codes.append(int(rounded) & UINT32_MASK)
    return lo, span, bits, codes


def dequantise(codes, base, span, bits):
    if span <= 0.0 or bits == 0:
        return [base] * len(codes)
    scale = divide(max_code(bits), span)
    return [divide(float(c), scale) + base for c in codes]


# --- the stream --------------------------------------------------------------


def varint(value):
    """Unsigned LEB128 of a value taken modulo 2^64."""
    value &= UINT64_MASK
    out = bytearray()
    while True:
        group = value & 0x7F
        value >>= 7
        if value:
            out.append(group | 0x80)
        else:
            out.append(group)
            return bytes(out)


def padded_to(size, head, body):
    """``head``, the varint count of zero bytes that follow ``body``, ``body``
    and those zero bytes: a blob of exactly ``size`` bytes."""
    for width in range(1, 11):
        padding = size - len(head) - len(body) - width
        if len(varint(padding)) == width:
            return head + varint(padding) + body + bytes(padding)
    raise AssertionError(f"no padding makes {size} bytes")


def zigzag(d):
    return (d << 1) if d >= 0 else ((-d) << 1) - 1


def unzigzag(z):
    return (z >> 1) if z % 2 == 0 else -((z + 1) >> 1)


def encode_stream(mode, base, span, bits, codes, timestamps, n_input):
    """The complete stream for kept timestamps and their codes."""
    assert len(codes) == len(timestamps) >= 1
    out = bytearray(MAGIC)
    out += bytes([VERSION, mode, bits & 0xFF, 0])
    out += struct.pack("<dd", base, span)
    out += struct.pack("<II", len(codes), n_input)
    out += varint(codes[0])
    for prev, code in zip(codes, codes[1:]):
        out += varint(zigzag(code - prev))
    out += varint(timestamps[0])
    for prev, t in zip(timestamps, timestamps[1:]):
        out += varint(t - prev)
    return bytes(out)


def read_varint(data, pos):
    """(value, next position); StreamError when it runs out or exceeds ten bytes."""
    value = 0
    for i in range(10):
        if pos >= len(data):
            raise StreamError(CORRUPT)
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return value & UINT64_MASK, pos
    raise StreamError(CORRUPT)


def to_int64(u):
    u &= UINT64_MASK
    return u - 2**64 if u >= 2**63 else u


def decode_stream(data):
    """(timestamps, values) as Python lists; StreamError for a damaged stream."""
    data = bytes(data)
    if len(data) < HEADER_SIZE:
        raise StreamError(CORRUPT + " (too short)")
    if data[:4] != MAGIC:
        raise StreamError(CORRUPT + " (bad magic)")
    if data[4] != VERSION:
        raise StreamError(CORRUPT + " (unsupported version)")
    base, span = struct.unpack_from("<dd", data, 8)
    (n_kept,) = struct.unpack_from("<I", data, 24)
    if n_kept == 0:
        raise StreamError(CORRUPT + " (n_kept=0)")
    bits = data[6]

    pos = HEADER_SIZE
    codes = []
    for i in range(n_kept):
        z, pos = read_varint(data, pos)
        if i == 0:
            codes.append(z & UINT32_MASK)
        else:
            codes.append((codes[-1] + unzigzag(z)) & UINT32_MASK)
    values = dequantise(codes, base, span, bits)

    timestamps = []
    t = 0
    for i in range(n_kept):
        step, pos = read_varint(data, pos)
        t = step if i == 0 else (t + step) & UINT64_MASK
        timestamps.append(to_int64(t))
    return timestamps, values


# --- interpolation and the pipeline after the simplifier ---------------------


def line_at(ts, vs, j, t):
    """The line through points j and j + 1 at time t."""
    fraction = timestamp_difference(t, ts[j]) / timestamp_difference(ts[j + 1], ts[j])
    return (vs[j + 1] - vs[j]) * fraction + vs[j]


def interpolate(ts, vs, t):
    """Linear interpolation over ascending timestamps, clamped at the ends."""
    if len(ts) == 0:
        raise ValueError("quillmere: empty ts")
    if len(vs) < len(ts):
        raise ValueError("quillmere: values has fewer elements than timestamps")
    if t <= ts[0]:
        return vs[0]
    if t >= ts[-1]:
        return vs[len(ts) - 1]
    j = max(i for i in range(len(ts) - 1) if ts[i] <= t)
    return line_at(ts, vs, j, t)


def max_error(timestamps, values, curve_ts, curve_vs):
    """Largest distance of the input points from a piecewise-linear curve."""
    largest = 0.0
    for t, v in zip(timestamps, values):
        e = abs(v - interpolate(curve_ts, curve_vs, t))
        if e > largest:
            largest = e
    return largest


def tolerance(timestamps, values, keep, mode, epsilon):
    """The quantisation tolerance the pipeline chooses after simplifying: a
    method driven by a tolerance quantises with it as given, one driven by a
    point count with its own simplification error."""
    if method_by_mode(mode).drive is Drive.TOLERANCE:
        return epsilon
    kept_ts = [t for t, k in zip(timestamps, keep) if k]
    kept_vs = [v for v, k in zip(values, keep) if k]
    m = 0.0
    if len(kept_ts) != len(timestamps):
        for t, v, k in zip(timestamps, values, keep):
            if k:
                continue
            j = max(i for i in range(len(kept_ts) - 1) if kept_ts[i] <= t)
            e = abs(v - line_at(kept_ts, kept_vs, j, t))
            if e > m:
                m = e
    if m > 0.0:
        return m
    if epsilon > 0.0:
        return epsilon
    lo, hi = value_range(values)
    value_scale = 1.0 if hi - lo < 1.0 else hi - lo
    return value_scale / 1e6


def compress_kept(timestamps, values, keep, mode, epsilon):
    """(stream, max_error, bits) for the points a simplifier kept.

    `mode` is the mode's number and `epsilon` what the pipeline receives (0.0
    from a method that does not take it). Raises ValueError with the extension's message when the value
    range overflows.
    """
    lo, hi = value_range(values)
    if math.isinf(hi - lo):
        raise ValueError(RANGE_MESSAGE)
    kept_ts = [t for t, k in zip(timestamps, keep) if k]
    kept_vs = [v for v, k in zip(values, keep) if k]
    tol = tolerance(timestamps, values, keep, mode, epsilon)
    base, span, bits, codes = quantise(kept_vs, tol)
    restored = dequantise(codes, base, span, bits)
    error = max_error(timestamps, values, kept_ts, restored)
    stream = encode_stream(mode, base, span, bits, codes, kept_ts, len(timestamps))
    return stream, error, bits
