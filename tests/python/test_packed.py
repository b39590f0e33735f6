"""The packed stream: ``unpack(pack(s)) == s`` for every stream the decoder
accepts, and damage to a packed blob is always reported, never decoded."""

import json
import os
import re
import signal
import struct
import subprocess
import sys
import textwrap
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _quillmere as q
import quillmere
from model import padded_to
from property_support import (
    MODES,
    PROFILE,
    compress_plain,
    ecg_excerpt,
    golden_decode_streams,
    mutations,
    real_streams,
    series,
    stream_like_bytes,
)
from quillmere import _native
from quillmere.streams import packed as _packed
from test_golden import stream_of, vectors

CORRUPT = re.compile(r"quillmere: corrupt packed stream \([a-z ]+\)")
EPOCH = 1_704_067_200_000_000_000


def plain_header(n_kept, n_input=None, mode=0, bits=8, base=0.0, span=1.0):
    n_input = n_kept if n_input is None else n_input
    return b"QLMR" + bytes([1, mode, bits, 0]) + struct.pack("<ddII", base, span, n_kept, n_input)


def varint(value):
    out = bytearray()
    _packed._append_uvarint(out, value)
    return bytes(out)


def with_mode(stream, mode):
    return stream[:5] + bytes([mode]) + stream[6:]


def kept_all(ts, vs):
    """A stream of every point: VW asked for all of them keeps all."""
    return q.compress_vw(np.asarray(ts, dtype=np.int64), np.asarray(vs, dtype=np.float64), len(ts))


def clock_series(kind):
    """Timestamps of the regular and irregular clocks real series come with."""
    rng = np.random.default_rng(7)
    i = np.arange(3000, dtype=np.int64)
    if kind == "360_hz":  # the ECG's: round(i * 1e9 / 360), a non-integer step
        ts = (i * 25_000_000 + 4) // 9
    elif kind == "hourly_with_gaps":
        ts = EPOCH + np.sort(rng.choice(5000, 3000, replace=False)).astype(np.int64) * 3_600_000_000_000
    elif kind == "1_khz_few_late":
        ts = EPOCH + i * 1_000_000
        ts[5::97] += 1
    elif kind == "monthly_since_1749":  # calendar months: whole days, 260 years from before 1970
        ts = np.arange("1749-01", "2009-01", dtype="datetime64[M]").astype("datetime64[ns]").astype(np.int64)
        i = np.arange(ts.size, dtype=np.int64)
    elif kind == "quarterly_1700_to_2020":  # 320 years: elapsed times pass 2^63 ns
        ts = (
            np.arange("1700-01", "2020-01", 3, dtype="datetime64[M]")
            .astype("datetime64[ns]")
            .astype(np.int64)
        )
        i = np.arange(ts.size, dtype=np.int64)
    elif kind == "yearly_at_noon_few_late":
        ts = np.arange("1900", "2100", dtype="datetime64[Y]").astype("datetime64[ns]").astype(np.int64)
        ts += 12 * 3_600_000_000_000
        ts[7::31] += 1
        i = np.arange(ts.size, dtype=np.int64)
    elif kind == "jittered":
        ts = EPOCH + np.cumsum(rng.integers(90_000_000, 110_000_000, i.size))
    else:
        raise ValueError(kind)
    return ts, np.cumsum(rng.normal(0.0, 1.0, i.size))


CLOCK_KINDS = (
    "360_hz",
    "hourly_with_gaps",
    "1_khz_few_late",
    "monthly_since_1749",
    "quarterly_1700_to_2020",
    "yearly_at_noon_few_late",
    "jittered",
)


def ecg_streams():
    ts, vs = ecg_excerpt()
    return {
        "ecg_3000_rdp": q.compress_rdp(ts, vs, 0.02),
        "ecg_3000_vw": q.compress_vw(ts, vs, 700),
        "ecg_3000_rdpn": q.compress_rdpn(ts, vs, 400, 0.01),
        "ecg_3000_all_kept": kept_all(ts, vs),
        "ecg_3000_mode_byte_3": with_mode(q.compress_vw(ts, vs, 700), 3),
    }


def odd_streams():
    """Valid streams that the writer would never produce byte for byte."""
    base = q.compress_vw(*ecg_excerpt(), 300)
    n = struct.unpack_from("<I", base, 24)[0]
    rng = np.random.default_rng(3)
    return {
        "trailing_random_bytes": base + rng.integers(0, 256, 5000, dtype=np.uint8).tobytes(),
        "one_trailing_zero": base + b"\x00",
        "over_long_first_code": base[:32] + b"\x80" + bytes([base[32] | 0x80]) + b"\x00" + base[33:]
        if base[32] < 0x80
        else base + b"\x00",
        "tenth_byte_drops_bits": plain_header(1) + b"\x05" + b"\xff" * 9 + b"\x7f",
        "timestamps_wrap_downwards": plain_header(3)
        + b"\x01\x02\x02"
        + varint(10)
        + varint(2**64 - 3)
        + varint(1),
        "n_input_zero_mode_7": plain_header(n, n_input=0, mode=7, bits=base[6]) + base[32:],
    }


def compressor_streams():
    streams = dict(ecg_streams())
    for kind in CLOCK_KINDS:
        ts, vs = clock_series(kind)
        streams[f"{kind}_all_kept"] = kept_all(ts, vs)
        streams[f"{kind}_rdp"] = q.compress_rdp(ts, vs, 0.5)
    for path in vectors("compress"):
        streams[f"golden_compress_{path.id}"] = stream_of(path.values[0])
    streams.update({k: v for k, v in real_streams().items() if not k.startswith("golden_")})
    return streams


ALL_STREAMS = {**compressor_streams(), **golden_decode_streams(), **odd_streams()}


@pytest.mark.parametrize("name", sorted(ALL_STREAMS))
def test_unpack_restores_every_stream_byte_for_byte(name):
    stream = ALL_STREAMS[name]
    try:
        quillmere.decompress(stream)
    except RuntimeError as refused:
        # A header no writer produces (a width outside 1..32, a span that is
        # not finite): pack refuses it as decompress does, in its words.
        with pytest.raises(quillmere.CorruptStreamError) as raised:
            quillmere.pack(stream)
        assert str(raised.value) == str(refused)
        return
    for blob in (quillmere.pack(stream), _packed.pack_smallest(stream)):
        assert blob[:4] == b"QLPK"
        assert quillmere.unpack(blob) == stream
        assert len(stream) <= quillmere.MAX_EXPANSION * len(blob)


EARLIER_BLOBS = sorted((Path(__file__).parents[1] / "packed").glob("v*/*.qlmz"))


@pytest.mark.parametrize("blob", EARLIER_BLOBS, ids=lambda path: f"{path.parent.name}/{path.stem}")
def test_blobs_written_by_earlier_writers_still_unpack(blob):
    stream = blob.with_suffix(".qlmr").read_bytes()
    assert quillmere.unpack(blob.read_bytes()) == stream
    q.decompress(stream)


@pytest.mark.parametrize("blob", EARLIER_BLOBS, ids=lambda path: f"{path.parent.name}/{path.stem}")
def test_knots_straight_from_the_columns_of_every_earlier_blob_are_the_streams(blob):
    stream = blob.with_suffix(".qlmr").read_bytes()
    knots = _packed.unpack_knots(blob.read_bytes())
    if quillmere.packed_layout(blob.read_bytes()).layout != "columns":
        assert knots is None
        return
    header, times, codes = knots
    assert header == stream[:32]
    assert np.array_equal(times, q.decompress(stream)[0])
    values, _ = _packed._parse_plain(stream)
    n = times.size
    expected = np.concatenate([values[:1], _packed._codes_of(values[1:n], values[0])]) & np.uint64(0xFFFFFFFF)
    assert np.array_equal(codes, expected.astype(np.uint32))


@pytest.mark.parametrize(
    "name, own_form",
    [(name, True) for name in sorted(compressor_streams())]
    + [
        (name, False)
        for name in (
            "trailing_random_bytes",
            "one_trailing_zero",
            "over_long_first_code",
            "tenth_byte_drops_bits",
        )
    ]
    # Header fields travel as they are, and deltas are taken modulo 2^64.
    + [(name, True) for name in ("timestamps_wrap_downwards", "n_input_zero_mode_7")],
)
def test_written_streams_become_columns_and_odd_ones_are_kept_whole(name, own_form):
    # Streams in the writer's own form can be rebuilt from their columns;
    # any byte the columns cannot account for sends the stream whole to
    # zstd. Up to 4 KiB, the whole stream is also tried, and may be smaller.
    stream = ALL_STREAMS[name]
    assert _packed._parse_plain(stream)[1] is own_form
    layout = quillmere.packed_layout(quillmere.pack(stream)).layout
    if not own_form:
        assert layout == "verbatim"
    elif len(stream) > 4096:
        assert layout == "columns"


@pytest.mark.parametrize(
    "kind, step, months",
    [
        ("360_hz", (25_000_000, 9), None),
        ("hourly_with_gaps", (3_600_000_000_000, 1), None),
        ("1_khz_few_late", (1_000_000, 1), None),
        # Calendar months have no fixed step in nanoseconds; the calendar
        # clock counts them (and the blob is of version 2).
        ("monthly_since_1749", None, 1),
        ("quarterly_1700_to_2020", None, 3),
        ("yearly_at_noon_few_late", None, 12),
        ("jittered", None, None),
    ],
)
def test_timestamps_are_stored_against_the_clock_they_follow(kind, step, months):
    stream = q.compress_rdp(*clock_series(kind), 0.5)
    blob = as_columns(stream)
    layout = quillmere.packed_layout(blob)
    assert (layout.clock, layout.calendar_months) == (step, months)
    assert months is None or blob[4] == 2
    assert quillmere.unpack(blob) == stream
    if step is not None or months is not None:
        # Small index gaps and residuals of 0 (nearly all) instead of
        # deltas of millions of nanoseconds.
        assert layout.timestamp_bytes < quillmere.stream_layout(stream).timestamp_block / 3


@pytest.mark.parametrize("piece", [1, 7])
def test_clock_deltas_rebuilt_piece_by_piece_restore_the_stream(monkeypatch, piece):
    # Each piece carries on from the tick index and elapsed time the pieces
    # before it reached; a piece of one delta, or pieces that do not divide
    # the column, must give the stream of the clock taken whole.
    monkeypatch.setattr(_packed, "_CLOCK_PIECE", piece)
    for kind in CLOCK_KINDS:
        stream = q.compress_rdp(*clock_series(kind), 0.5)
        assert quillmere.unpack(as_columns(stream)) == stream, kind
    for blob in EARLIER_BLOBS:
        assert quillmere.unpack(blob.read_bytes()) == blob.with_suffix(".qlmr").read_bytes(), blob.name


MIN_MONTH = np.datetime64("1677-10", "M").astype(np.int64)
MAX_MONTH = np.datetime64("2262-03", "M").astype(np.int64)


@PROFILE
@given(
    months=st.lists(st.integers(MIN_MONTH, MAX_MONTH), min_size=2, max_size=60, unique=True),
    offset=st.integers(0, 28 * 86_400_000_000_000 - 1),
    late=st.lists(st.integers(-(10**12), 10**12), max_size=60),
)
def test_any_times_of_whole_months_round_trip(months, offset, late):
    # Months across the whole int64 range of nanoseconds, with a time into
    # the month and some ticks early or late: whatever clock the writer
    # picks, the blob restores the stream.
    ts = np.sort(np.array(months, dtype="datetime64[M]")).astype("datetime64[ns]").astype(np.int64)
    ts = np.clip(ts, None, np.iinfo(np.int64).max - offset) + offset
    for k, shift in enumerate(late[: ts.size]):
        ts[k] += shift if 0 < k < ts.size - 1 else 0
    ts = np.unique(ts)
    stream = kept_all(ts, np.arange(ts.size, dtype=np.float64))
    assert quillmere.unpack(quillmere.pack(stream)) == stream


@pytest.mark.parametrize("n", [60, 3000, 20_000])
def test_codes_that_are_mostly_zero_are_stored_as_codes_not_differences(n):
    # Differencing turns each dry day after a wet one into a new value; the
    # codes themselves are mostly one value, which the coders squeeze. Past
    # the first stretch the choice is made from it, as for pcodec.
    stream = kept_all(*mostly_zero(n))
    values, _ = _packed._parse_plain(stream)
    codec, coded = _packed._code_column(values, n)
    assert codec == _packed._CODEC_RAW_CODES
    assert len(coded) < 0.9 * len(_packed._encode_column(values[1:n])[1])
    blob = quillmere.pack(stream)
    assert blob[4] == 2 and quillmere.unpack(blob) == stream


def column_edit(blob, codec, inner):
    """The blob with its code column replaced by one of ``codec`` whose data
    starts with ``inner`` and goes on as the blob's own column did."""
    start = _packed._PREFIX.size
    reader = _packed._Reader(blob, start)
    reader.uvarint()
    reader.uvarint()
    reader.take(_packed._HEADER_TAIL_SIZE)
    reader.uvarint()
    reader.uvarint()
    at = reader.position
    reader.take(1)
    data = reader.take(reader.uvarint())
    new_data = bytes(inner) + data[len(inner) :]
    return blob[:at] + bytes([codec]) + varint(len(new_data)) + new_data + blob[reader.position :]


@pytest.mark.parametrize(
    "version, inner, reason",
    [
        (1, b"", "unknown codec"),  # raw codes came with version 2
        (2, bytes([8]), "unknown codec"),  # nested in itself
        (2, bytes([0]), "unknown codec"),
        (2, bytes([9]), "unknown codec"),
    ],
)
def test_raw_codes_are_refused_where_they_cannot_stand(version, inner, reason):
    blob = BLOBS["columns_raw_codes"]
    damaged = column_edit(blob, 8, inner)
    damaged = damaged[:4] + bytes([version]) + damaged[5:]
    with pytest.raises(RuntimeError, match=rf"^quillmere: corrupt packed stream \({reason}\)$"):
        quillmere.unpack(damaged)


@pytest.mark.parametrize(
    "version, reason", [(1, "unknown clock"), (_packed.PACKED_VERSION + 1, "unsupported version")]
)
def test_a_calendar_clock_needs_a_version_2_reader(version, reason):
    blob = as_columns(q.compress_rdp(*clock_series("monthly_since_1749"), 0.5))
    assert blob[4] == 2
    with pytest.raises(RuntimeError, match=rf"^quillmere: corrupt packed stream \({reason}\)$"):
        quillmere.unpack(blob[:4] + bytes([version]) + blob[5:])


@pytest.mark.parametrize(
    "step, indices",
    [
        ((25_000_000, 9), [0, 1, 8, 9, 10**6, 2**39]),  # I * P fits in 64 bits
        ((25_000_000, 9), [2**40, 2**45 + 7, 2**64 - 1]),  # it does not
        ((2**62 - 1, 2), [1, 3, 2**40]),
        ((7, 65536), [65535, 2**63 + 12345]),
        ((3_600_000_000_000, 1), [0, 5, 2**44]),
    ],
)
def test_clock_ticks_are_round_i_p_over_q_halves_up_modulo_2_to_64(step, indices):
    # Residuals of 0 leave the ticks themselves as elapsed times.
    p, q = step
    gaps = np.diff(np.array(indices, dtype=np.uint64), prepend=np.uint64(0))
    deltas = _native.clock_deltas(gaps, np.zeros_like(gaps), p, q)
    assert np.cumsum(deltas, dtype=np.uint64).tolist() == [((i * p + q // 2) // q) % 2**64 for i in indices]


def test_a_column_that_repeats_beyond_the_first_stretch_is_coded_by_what_finds_the_repeats():
    # 10,000 random codes over and over: coded alone, the first stretch is
    # about as small under pcodec as under zstd, but only zstd finds that the
    # rest repeats it.
    rng = np.random.default_rng(5)
    column = np.tile(rng.integers(0, 200, 10_000, dtype=np.uint64), 8)
    codec, data = _packed._encode_column(column)
    assert codec == 1 and len(data) < 2 * 10_000
    assert _packed._decode_column(codec, data, column.size).tolist() == column.tolist()


def test_threads_pack_side_by_side_with_identical_blobs():
    streams = [ALL_STREAMS[name] for name in sorted(compressor_streams())]
    serial = [quillmere.pack(s) for s in streams]
    with ThreadPoolExecutor(max_workers=4) as pool:
        for _ in range(2):
            assert list(pool.map(quillmere.pack, streams)) == serial


def wait_for_child(pid, seconds=120):
    """The exit status of a forked child, which is killed if it runs on."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "still running"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_long_stream_packs_alike_with_its_helper_alone_and_in_a_forked_child(monkeypatch):
    # Long enough for its value column to be coded on a helper thread.
    n = 3 * _packed._HELPED_FROM
    ts = EPOCH + np.round(np.arange(n) * 25_000_000 / 9).astype(np.int64)
    vs = np.cumsum(np.random.default_rng(3).normal(size=n))
    stream = kept_all(ts, vs)
    helped = quillmere.pack(stream)
    assert quillmere.unpack(helped) == stream
    with monkeypatch.context() as patch:
        patch.setattr(_packed, "_HELPED_FROM", n + 1)
        assert quillmere.pack(stream) == helped
    # The child inherits the pool the packing above made, but not its
    # threads: waiting on them would hang it.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if quillmere.pack(stream) == helped else 3
        finally:
            os._exit(code)
    assert wait_for_child(pid) == 0


@pytest.mark.parametrize(
    "data, count",
    [
        (b"\x80\x00", 1),  # 0 with a redundant byte
        (b"\xff" * 9 + b"\x7f", 1),  # a tenth byte with bits a reader drops
        (b"\xff" * 9 + b"\x81", 1),  # an eleventh byte
        (b"\x05\x06", 1),  # more bytes than values
        (b"\x05\x86", 2),  # fewer
        (b"", 1),
    ],
)
def test_a_varint_column_holds_its_values_in_shortest_form_and_nothing_else(data, count):
    with pytest.raises(RuntimeError, match=r"^quillmere: corrupt packed stream \(column\)$"):
        _packed._decode_column(_packed._CODEC_VARINTS, data, count)


@pytest.mark.parametrize("vector", vectors("decode_fail"))
def test_pack_refuses_what_decompress_refuses_with_its_message(vector):
    with pytest.raises(RuntimeError) as raised:
        quillmere.pack(stream_of(vector))
    assert str(raised.value) == vector["message"]


def test_each_form_passes_through_the_other_function_unchanged():
    stream = ALL_STREAMS["ecg_3000_vw"]
    blob = quillmere.pack(stream)
    assert quillmere.unpack(stream) == stream
    assert quillmere.pack(blob) == blob
    damaged = blob[:-1] + bytes([blob[-1] ^ 1])
    with pytest.raises(RuntimeError, match=CORRUPT):
        quillmere.pack(damaged)


def test_a_stream_that_packs_too_well_is_padded_to_the_expansion_bound():
    ts = EPOCH + np.arange(200_000, dtype=np.int64) * 1_000_000
    stream = kept_all(ts, np.zeros(ts.size))
    blob = quillmere.pack(stream)
    layout = quillmere.packed_layout(blob)
    assert layout.padding > 0
    assert len(blob) == -(-len(stream) // quillmere.MAX_EXPANSION)  # and not a byte more
    assert quillmere.unpack(blob) == stream
    grown = blob + b"\x00"
    with pytest.raises(RuntimeError, match=CORRUPT):
        quillmere.unpack(grown)


@PROFILE
@given(
    data=series(max_size=30),
    mode=st.sampled_from(MODES),
    n_out=st.integers(0, 40),
    epsilon=st.floats(0.0, 10.0),
)
def test_any_compressed_series_round_trips(data, mode, n_out, epsilon):
    ts, vs = data
    try:
        stream = compress_plain(mode, ts, vs, epsilon, n_out)
    except (ValueError, OverflowError):
        return  # value ranges that overflow a double are refused before any stream exists
    assert quillmere.unpack(quillmere.pack(stream)) == stream


@PROFILE
@given(data=stream_like_bytes())
def test_any_bytes_pack_exactly_when_they_decode(data):
    try:
        quillmere.decompress(data)
    except RuntimeError as refused:
        with pytest.raises(RuntimeError) as raised:
            quillmere.pack(data)
        assert str(raised.value) == str(refused)
        return
    assert quillmere.unpack(quillmere.pack(data)) == data


# --- damage ------------------------------------------------------------------


def as_columns(stream):
    """The columns blob of a stream, even where one zstd frame would be
    smaller (as it is for a few dozen points)."""
    return _packed._columns(stream, _packed._parse_plain(stream)[0])


def as_smallest_columns(stream):
    """The columns blob ``pack_smallest`` writes for a stream (version 3
    where it uses a clock of every tick or a frame without its magic)."""
    return _packed._columns(stream, _packed._parse_plain(stream)[0], smallest=True)


def mostly_zero(n):
    """Daily rain: 60 % of the days dry, the rest in steps of 0.1."""
    rng = np.random.default_rng(4)
    ts = EPOCH + np.arange(n, dtype=np.int64) * 86_400_000_000_000
    return ts, np.where(rng.random(n) < 0.6, 0.0, rng.exponential(5.0, n)).round(1)


def small_blobs():
    """Packed blobs of every layout and clock, small enough to damage at
    every byte."""
    ts, vs = ecg_excerpt()
    rng = np.random.default_rng(11)
    return {
        "columns_rational_clock": as_columns(q.compress_vw(ts[:200], vs[:200], 30)),
        "columns_integer_clock": as_columns(kept_all(*[a[:40] for a in clock_series("hourly_with_gaps")])),
        "columns_no_clock": as_columns(kept_all(*[a[:40] for a in clock_series("jittered")])),
        "columns_one_point": as_columns(golden_decode_streams()["golden_single_point_34_bytes"]),
        "columns_raw_codes": as_columns(kept_all(*mostly_zero(60))),
        "columns_calendar_clock": as_columns(
            q.compress_rdp(*[a[:40] for a in clock_series("yearly_at_noon_few_late")], 0.5)
        ),
        "columns_every_tick_short_frames": as_smallest_columns(
            kept_all(
                EPOCH + np.arange(120, dtype=np.int64) * 3_600_000_000_000, np.tile([1, 2, 3, 5, 3, 2], 20)
            )
        ),
        "columns_raw_codes_short_frames": as_smallest_columns(kept_all(*mostly_zero(120))),
        # Incompressible bytes make zstd store them raw, where a flipped bit
        # leaves a frame that still decodes: only the checksum sees it.
        "verbatim_raw_block": quillmere.pack(
            q.compress_rdp(ts[:20], vs[:20], 0.0) + rng.integers(0, 256, 150, dtype=np.uint8).tobytes()
        ),
    }


def every_tick(n, values=None):
    """A stream of every sample of a clean hourly clock."""
    values = np.arange(n) % 7 if values is None else values
    return kept_all(EPOCH + np.arange(n, dtype=np.int64) * 3_600_000_000_000, values)


def jittered_rain(n):
    ts, vs = mostly_zero(n)
    return ts + np.random.default_rng(6).integers(0, 1000, n), vs


@pytest.mark.parametrize(
    "stream, reason",
    [
        # One repeated code is one varint, so the clock is what is refused.
        (every_tick(10, np.zeros(10)), "unknown clock"),
        # Frames without their magic, for the code deltas or in raw codes,
        # and for timestamps off any clock.
        (every_tick(600), "unknown codec"),
        (kept_all(*jittered_rain(300)), "unknown codec"),
    ],
)
def test_what_pack_smallest_adds_needs_a_version_3_reader(stream, reason):
    blob = as_smallest_columns(stream)
    assert blob[4] == 3 and quillmere.unpack(blob) == stream
    assert quillmere.pack(stream)[4] < 3
    for version in (1, 2):
        with pytest.raises(RuntimeError, match=rf"^quillmere: corrupt packed stream \({reason}\)$"):
            quillmere.unpack(blob[:4] + bytes([version]) + blob[5:])


BLOBS = small_blobs()


def unpack_or_reason(blob):
    """The restored stream, or the reason a one-line RuntimeError gave."""
    try:
        return quillmere.unpack(blob)
    except RuntimeError as error:
        assert CORRUPT.fullmatch(str(error)), str(error)
        return str(error)


@pytest.mark.parametrize("name", sorted(BLOBS))
def test_every_single_damage_to_a_blob_is_reported(name):
    blob = BLOBS[name]
    original = quillmere.unpack(blob)
    reasons = set()
    for damaged in mutations(blob):
        if damaged == blob:
            continue
        outcome = unpack_or_reason(damaged)
        # Bits the coders never read (spare header bits of a zstd frame or
        # a pcodec file) may change without changing the stream.
        assert isinstance(outcome, str) or outcome == original, "damage decoded to another stream"
        reasons.add(outcome)
    if name == "verbatim_raw_block":
        assert "quillmere: corrupt packed stream (checksum)" in reasons


def test_columns_that_decode_cleanly_to_another_stream_are_caught_by_the_checksum():
    # The stream a plain payload bit flip makes (version 1 itself would
    # decode it silently), coded as well as the original: only the checksum
    # tells the two blobs apart.
    stream = ALL_STREAMS["ecg_3000_vw"]
    assert stream[33] < 0x80
    flipped = stream[:33] + bytes([stream[33] ^ 0x02]) + stream[34:]
    q.decompress(flipped)
    original, other = quillmere.pack(stream), quillmere.pack(flipped)
    assert quillmere.unpack(other) == flipped
    spliced = other[:6] + original[6:10] + other[10:]
    with pytest.raises(RuntimeError, match=r"^quillmere: corrupt packed stream \(checksum\)$"):
        quillmere.unpack(spliced)


@PROFILE
@given(
    name=st.sampled_from(sorted(BLOBS)),
    edits=st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 255)), min_size=1, max_size=8),
    cut=st.one_of(st.none(), st.integers(0, 10**6)),
    tail=st.binary(max_size=16),
)
def test_several_damages_to_a_blob_are_reported(name, edits, cut, tail):
    blob = bytearray(BLOBS[name])
    for offset, byte in edits:
        blob[offset % len(blob)] = byte
    if cut is not None:
        del blob[cut % len(blob) :]
    blob += tail
    outcome = unpack_or_reason(bytes(blob))
    if bytes(blob) != BLOBS[name]:
        assert isinstance(outcome, str) or outcome == quillmere.unpack(BLOBS[name])


@PROFILE
@given(body=st.binary(max_size=200), layout=st.integers(0, 2), length=st.integers(0, 2**64 - 1))
def test_random_bodies_behind_a_valid_prefix_are_reported(body, layout, length):
    blob = b"QLPK" + bytes([1, layout]) + struct.pack("<I", 0) + varint(length) + body
    assert isinstance(unpack_or_reason(blob), str)


# --- bounded memory ----------------------------------------------------------


def prefix(layout, length, padding=0, checksum=0, version=1):
    return b"QLPK" + bytes([version, layout]) + struct.pack("<I", checksum) + varint(length) + varint(padding)


def zstd_frame_claiming(size):
    """A zstd frame whose header claims `size` bytes and holds none."""
    return b"\x28\xb5\x2f\xfd" + b"\xe0" + struct.pack("<Q", size) + b"\x01\x00\x00"


def claiming_varints(blob_size, code_delta, timestamp_delta, clock=False):
    """A blob of ``blob_size`` bytes, mostly zero padding, that claims the
    longest stream the expansion bound allows, with the most points that
    length admits: every code delta and every timestamp delta the same, each
    column one constant (the timestamps directly, or with ``clock`` as index
    gaps on a 1 ns clock with residuals 0, or with ``clock`` "every tick"
    as the clock of that step that every point keeps to). Its varints fill
    the claimed length only when both deltas take one byte."""
    length = 64 * blob_size
    n = (length - 32) // 2

    def constant(v):
        return bytes([7]) + varint(len(varint(v))) + varint(v)

    body = plain_header(n)[5:] + varint(0) + varint(0) + constant(code_delta)
    version = 1
    if clock == "every tick":
        body += bytes([3]) + varint(timestamp_delta) + varint(1)
        version = 3
    elif clock:
        body += bytes([1]) + varint(1) + varint(1) + constant(timestamp_delta) + constant(0)
    else:
        body += bytes([0]) + constant(timestamp_delta)
    return padded_to(blob_size, prefix(1, length, version=version)[:-1], body)


@pytest.mark.parametrize("codec", [9, 10, 11, 12])
def test_a_frame_without_its_magic_must_declare_its_size(codec):
    # The size comes from the frame once its magic is put back: a claim of a
    # terabyte is refused before anything is allocated for it.
    with pytest.raises(RuntimeError, match=r"^quillmere: corrupt packed stream \(column\)$"):
        _packed._decode_column(codec, zstd_frame_claiming(2**40)[4:], 100, version=3)
    values = np.arange(300, dtype=np.uint64) % 5
    encoded_codec, data = _packed._encode_column(values, smallest=True)
    assert encoded_codec == 9 and not data.startswith(b"\x28\xb5\x2f\xfd")
    assert _packed._decode_column(encoded_codec, data, values.size, version=3).tolist() == values.tolist()


HOSTILE = {
    "stream_of_2_to_63_bytes": prefix(1, 2**63) + b"\x00" * 40,
    "four_billion_points_in_a_small_blob": prefix(1, 3000) + plain_header(2**32 - 1)[5:] + b"\x00" * 40,
    "zstd_frame_claiming_a_terabyte": prefix(0, 2**40) + b"\x01" + varint(16) + zstd_frame_claiming(2**40),
    "zstd_column_claiming_a_terabyte": prefix(1, 64 * 100)
    + plain_header(1000)[5:]
    + b"\x00\x00"
    + b"\x04"
    + varint(16)
    + zstd_frame_claiming(2**40),
    "frame_without_magic_claiming_a_terabyte": prefix(1, 64 * 100, version=3)
    + plain_header(1000)[5:]
    + b"\x00\x00"
    + b"\x0c"
    + varint(12)
    + zstd_frame_claiming(2**40)[4:],
    "padding_longer_than_the_blob": prefix(1, 100, padding=2**62) + b"\x00" * 40,
    # 64 Mi points of ten-byte varints, ten times the 128 MiB claimed: refused
    # from the column sizes before any of them is built.
    "ten_byte_code_deltas_in_2_mib": claiming_varints(2 << 20, 2**64 - 1, 0),
    "ten_byte_timestamp_deltas_in_2_mib": claiming_varints(2 << 20, 0, 2**64 - 1),
    "ten_byte_clock_deltas": claiming_varints(256 << 10, 0, 2**63, clock=True),
    "ten_byte_deltas_of_every_tick": claiming_varints(256 << 10, 0, 2**63, clock="every tick"),
    # Varints that do fill the claim: built, within a small multiple of it,
    # and then refused by the checksum.
    "one_byte_varints_filling_the_claim": claiming_varints(256 << 10, 0, 0),
    "one_byte_clock_deltas_filling_the_claim": claiming_varints(256 << 10, 0, 1, clock=True),
    "one_byte_deltas_of_every_tick_filling_the_claim": claiming_varints(256 << 10, 0, 1, clock="every tick"),
}

CHILD = textwrap.dedent(
    """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    try:
        bytearray(2 * {limit})
        print(json.dumps({{"limit": "not enforced"}}))
        sys.exit(0)
    except MemoryError:
        pass
    import quillmere
    results = {{}}
    for name, blob in json.loads(sys.stdin.read()).items():
        try:
            results[name] = ["ok", len(quillmere.unpack(bytes.fromhex(blob)))]
        except BaseException as e:
            results[name] = [type(e).__name__, str(e)]
    print(json.dumps({{"limit": "enforced", "results": results}}))
    """
).format(limit=1 << 30)


def test_claims_the_blob_cannot_pay_for_are_refused_under_a_1_gib_cap():
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run(
        [sys.executable, "-c", CHILD],
        capture_output=True,
        text=True,
        env=env,
        input=json.dumps({k: v.hex() for k, v in HOSTILE.items()}),
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["limit"] == "enforced"
    for name, (kind, message) in report["results"].items():
        assert kind == "CorruptStreamError" and CORRUPT.fullmatch(message), (name, kind, message)


# --- everywhere a stream is read ---------------------------------------------


@pytest.mark.parametrize(
    "read",
    [
        quillmere.decompress,
        quillmere.read_header,
        quillmere.stream_layout,
        quillmere.decompress_datetime64,
        lambda data: quillmere.measure_error(data, *ecg_excerpt()),
    ],
    ids=["decompress", "read_header", "stream_layout", "decompress_datetime64", "measure_error"],
)
def test_the_package_reads_a_packed_stream_as_the_plain_one_it_holds(read):
    stream = ALL_STREAMS["ecg_3000_rdp"]
    plain, packed = read(stream), read(quillmere.pack(stream))
    if isinstance(plain, tuple):
        for a, b in zip(plain, packed):
            np.testing.assert_array_equal(a, b)
    else:
        assert plain == packed


@pytest.mark.parametrize("read", [quillmere.decompress, quillmere.read_header, quillmere.stream_layout])
def test_the_package_reports_a_damaged_packed_stream_and_keeps_the_plain_messages(read):
    blob = quillmere.pack(ALL_STREAMS["ecg_3000_rdp"])
    with pytest.raises(RuntimeError, match=r"^quillmere: corrupt packed stream \(checksum\)$"):
        read(blob[:-1] + bytes([blob[-1] ^ 0x40]))
    with pytest.raises(RuntimeError, match=r"^quillmere: corrupt stream \(bad magic\)$"):
        read(b"QLMX" + ALL_STREAMS["ecg_3000_rdp"][4:])


def cli(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "quillmere", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=300,
    )


@pytest.fixture
def ecg_csv(tmp_path):
    ts, vs = ecg_excerpt()
    path = tmp_path / "ecg.csv"
    path.write_text("time_ns,mv\n" + "".join(f"{t},{v!r}\n" for t, v in zip(ts.tolist(), vs.tolist())))
    return path


def test_compress_pack_writes_what_every_command_reads_like_the_plain_stream(tmp_path, ecg_csv):
    done = cli("compress", ecg_csv, "--max-error", "0.05", "--pack", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    packed_path = tmp_path / "ecg.qlmz"  # the default name follows --pack
    assert cli("compress", ecg_csv, "--max-error", "0.05", "-o", "plain.qlmr", cwd=tmp_path).returncode == 0
    plain = (tmp_path / "plain.qlmr").read_bytes()
    packed = packed_path.read_bytes()
    assert quillmere.unpack(packed) == plain and len(packed) < len(plain)
    assert f"-> {len(packed):,} bytes" in done.stdout

    for stream, out in ((packed_path, "from_packed.csv"), ("plain.qlmr", "from_plain.csv")):
        done = cli("decompress", stream, "-o", out, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    assert (tmp_path / "from_packed.csv").read_text() == (tmp_path / "from_plain.csv").read_text()

    infos = {}
    for stream in (packed_path, "plain.qlmr"):
        done = cli("info", stream, "--json", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        infos[str(stream)] = json.loads(done.stdout)
    from_packed, from_plain = infos[str(packed_path)], infos["plain.qlmr"]
    assert (from_packed["form"], from_plain["form"]) == ("packed", "plain")
    assert from_packed["bytes_file"] == from_packed["bytes_packed"] == len(packed)
    assert from_plain["bytes_file"] == from_plain["bytes_compressed"] == len(plain)
    assert from_plain["bytes_packed"] == len(packed) and from_packed["bytes_compressed"] == len(plain)
    done = cli("info", packed_path, cwd=tmp_path)
    assert "packed stream" in done.stdout and f"{len(packed):,} bytes" in done.stdout
    assert "QLPK, holding QLMR" in done.stdout

    done = cli("plot", ecg_csv, "--stream", packed_path, "-o", "p.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_decompress_reads_a_folder_of_plain_and_packed_streams(tmp_path):
    ts, vs = ecg_excerpt()
    folder = tmp_path / "streams"
    folder.mkdir()
    (folder / "a.qlmr").write_bytes(q.compress_vw(ts, vs, 100))
    (folder / "b.qlmz").write_bytes(quillmere.pack(q.compress_vw(ts, vs, 200)))
    done = cli("decompress", folder, "-o", tmp_path / "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["a.csv", "b.csv"]
    assert len((tmp_path / "out" / "b.csv").read_text().splitlines()) == 201


@pytest.mark.parametrize("command", [["decompress", "-o", "out.csv"], ["info"]])
def test_a_damaged_packed_file_is_one_line_and_leaves_no_output(tmp_path, command):
    blob = bytearray(quillmere.pack(ALL_STREAMS["ecg_3000_vw"]))
    blob[len(blob) // 2] ^= 0x01
    (tmp_path / "bad.qlmz").write_bytes(bytes(blob))
    done = cli(command[0], "bad.qlmz", *command[1:], cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("quillmere: ")
    assert "corrupt packed stream" in done.stderr and "Traceback" not in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.qlmz"]


def test_compress_table_pack_stores_packed_streams_that_decompress_table_reads(tmp_path):
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    ts, vs = ecg_excerpt()
    table = pd.DataFrame(
        {
            "lead": np.repeat(["a", "b"], 1500),
            "time": np.concatenate([ts[:1500], ts[1500:]]).view("datetime64[ns]"),
            "mv": vs,
        }
    )
    table.to_parquet(tmp_path / "ecg.parquet")
    common = ["--by", "lead", "--value", "mv", "--max-error", "0.05"]
    for name, extra in (("plain.parquet", []), ("packed.parquet", ["--pack"])):
        done = cli("compress-table", "ecg.parquet", *common, *extra, "-o", name, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    plain = pd.read_parquet(tmp_path / "plain.parquet").sort_values("lead")
    packed = pd.read_parquet(tmp_path / "packed.parquet").sort_values("lead")
    assert [quillmere.unpack(bytes(s)) for s in packed["stream"]] == [bytes(s) for s in plain["stream"]]
    assert all(packed["bytes"] < plain["bytes"])
    for name in ("plain", "packed"):
        done = cli("decompress-table", f"{name}.parquet", "-o", f"{name}_back.parquet", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    pd.testing.assert_frame_equal(
        pd.read_parquet(tmp_path / "packed_back.parquet"), pd.read_parquet(tmp_path / "plain_back.parquet")
    )
