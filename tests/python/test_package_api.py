"""The quillmere package around the extension: its nine functions (the
extension's results for int64 input, timestamps in other units converted
exactly, real signatures for help(), damaged headers refused by name),
re-exports, timestamps in people's forms, pandas helpers, and looking into
a stream."""

from __future__ import annotations

import datetime
import inspect
import pydoc
import re
import struct
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import _quillmere
import quillmere
from quillmere import (
    compress,
    compress_pandas,
    decompress,
    decompress_datetime64,
    evaluate_curve,
    from_pandas,
    measure_error,
    read_header,
    stream_layout,
    to_nanoseconds,
    to_pandas,
)

NINE = [
    "compress_rdp",
    "compress_rdp_stats",
    "compress_vw",
    "compress_vw_stats",
    "compress_rdpn",
    "compress_rdpn_stats",
    "decompress",
    "interpolate",
    "version",
]


@pytest.fixture
def series() -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(11)
    n = 600
    ts = 1_700_000_000_000_000_000 + np.cumsum(rng.integers(1_000, 50_000, n)).astype(np.int64)
    vs = np.cumsum(rng.normal(0.0, 1.0, n))
    return ts, vs


def test_the_nine_functions_are_exported_beside_the_extensions_own():
    for name in NINE:
        assert callable(getattr(quillmere, name)) and callable(getattr(_quillmere, name))
        assert name in quillmere.__all__
    assert quillmere.__version__ == _quillmere.version() == "0.2.0"


@pytest.mark.parametrize(
    "stream",
    [
        _quillmere.compress_vw(np.arange(50, dtype=np.int64), np.sin(np.arange(50.0)), 12),
        b"QLMR\x01\x00\x08\x00" + bytes(16) + (1).to_bytes(4, "little") * 2 + b"\x05\x0a",
        b"",
        b"QLMR\x02" + bytes(40),
        b"QLMR\x01\x00\x08\x00" + bytes(16) + (3).to_bytes(4, "little") * 2 + b"\x05",
    ],
    ids=["written", "one_point", "empty", "version_2", "cut_short"],
)
def test_the_packages_decompress_is_the_extensions_on_plain_streams(stream):
    try:
        expected = _quillmere.decompress(stream)
    except RuntimeError as refused:
        with pytest.raises(RuntimeError) as raised:
            quillmere.decompress(stream)
        assert str(raised.value) == str(refused)
        return
    got = quillmere.decompress(stream)
    for a, b in zip(got, expected):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)


# ------------------------------------------------------------ timestamps

NS_CASES = [
    ("int64 as is", np.array([-5, 0, 7], dtype=np.int64), [-5, 0, 7]),
    ("int32 widened", np.array([1, 2], dtype=np.int32), [1, 2]),
    ("list of ints", [3, 4], [3, 4]),
    ("whole floats", np.array([1.0, 2e9]), [1, 2_000_000_000]),
    (
        "datetime64[ms]",
        np.array(["1970-01-01T00:00:00.001", "2024-03-01"], dtype="datetime64[ms]"),
        [1_000_000, 1_709_251_200_000_000_000],
    ),
    ("datetime64[s] before 1970", np.array(["1969-12-31T23:59:59"], dtype="datetime64[s]"), [-1_000_000_000]),
    ("timedelta64[us]", np.array([1, 2], dtype="timedelta64[us]"), [1_000, 2_000]),
    ("naive DatetimeIndex", pd.DatetimeIndex(["2024-03-01T00:00:00.000000001"]), [1_709_251_200_000_000_001]),
    (
        "aware DatetimeIndex in UTC",
        pd.DatetimeIndex(["2024-03-01T01:00:00"]).tz_localize("Europe/Paris"),
        [1_709_251_200_000_000_000],
    ),
    ("datetime Series", pd.Series(pd.to_datetime(["1970-01-01T00:00:01"])), [1_000_000_000]),
]


@pytest.mark.parametrize("given, expected", [c[1:] for c in NS_CASES], ids=[c[0] for c in NS_CASES])
def test_to_nanoseconds_converts_units_exactly(given, expected):
    got = to_nanoseconds(given)
    assert got.dtype == np.int64 and got.ndim == 1
    assert got.tolist() == expected


NS_FAULTS = [
    ("fractional float", np.array([0.0, 1.5]), ValueError, "1.5 at index 1 is not a whole number"),
    ("NaN", np.array([np.nan]), ValueError, "not a whole number"),
    ("NaT", np.array(["2024-01-01", "NaT"], dtype="datetime64[s]"), ValueError, "NaT\\) at index 1"),
    ("beyond 2262", np.array(["3000-01-01"], dtype="datetime64[D]"), ValueError, "years 1678 to 2261"),
    ("uint64 above int64", np.array([2**63], dtype=np.uint64), ValueError, "2\\*\\*63"),
    ("strings", np.array(["a"]), TypeError, "dtype <U1"),
]


@pytest.mark.parametrize("given, error, message", [c[1:] for c in NS_FAULTS], ids=[c[0] for c in NS_FAULTS])
def test_to_nanoseconds_refuses_what_it_cannot_convert_exactly(given, error, message):
    with pytest.raises(error, match=message):
        to_nanoseconds(given)


def test_datetime64_timestamps_compress_like_their_nanoseconds(series):
    ts, vs = series
    as_us = (ts // 1000 * 1000).view("datetime64[ns]").astype("datetime64[us]")
    expected = quillmere.compress_vw(ts // 1000 * 1000, vs, 50)
    assert compress(as_us, vs, "vw", n_out=50).data == expected
    # The extension alone would have read the microseconds as nanoseconds.
    assert _quillmere.compress_vw(as_us, vs, 50) != expected


COMPRESS_MISUSE = [
    ("rdp", {}, "method rdp takes epsilon"),
    ("rdp", {"n_out": 5}, "method rdp takes epsilon"),
    ("vw", {"epsilon": 0.1, "n_out": 5}, "method vw takes n_out"),
    ("rdpn", {"epsilon": 0.1}, "method rdpn takes n_out and an optional epsilon"),
    ("vw", {"max_error": 1.0, "max_bytes": 100}, "not both"),
    ("vw", {"max_error": 1.0, "n_out": 5}, "replace epsilon and n_out"),
    ("lttb", {"epsilon": 0.1}, "method lttb takes n_out"),
    ("minmax", {"n_out": 5}, "unknown method 'minmax'"),
]


@pytest.mark.parametrize("method, kwargs, message", COMPRESS_MISUSE)
def test_compress_says_which_settings_a_method_takes(series, method, kwargs, message):
    ts, vs = series
    with pytest.raises(ValueError, match=message):
        compress(ts, vs, method, **kwargs)


@pytest.mark.parametrize(
    "method, kwargs, plain",
    [
        ("rdp", {"epsilon": 0.3}, lambda ts, vs: quillmere.compress_rdp(ts, vs, 0.3)),
        ("vw", {"n_out": 40}, lambda ts, vs: quillmere.compress_vw(ts, vs, 40)),
        ("rdpn", {"n_out": 40, "epsilon": 0.01}, lambda ts, vs: quillmere.compress_rdpn(ts, vs, 40, 0.01)),
    ],
)
def test_compress_with_a_setting_is_the_plain_function(series, method, kwargs, plain):
    ts, vs = series
    result = compress(ts, vs, method, **kwargs)
    assert result.data == bytes(result) == plain(ts, vs)
    assert result.stats["bytes_compressed"] == len(result.data)
    assert result.evaluations == 1 and result.rejected is None


# ------------------------------------------------------------ pandas


def test_pandas_round_trip_keeps_the_instants_and_the_zone(series):
    ts, vs = series
    index = pd.DatetimeIndex(ts.view("datetime64[ns]")).tz_localize("UTC").tz_convert("America/New_York")
    original = pd.Series(vs, index=index, name="level")
    result = compress_pandas(original, "vw", n_out=100)
    assert result.data == quillmere.compress_vw(ts, vs, 100)

    back = to_pandas(result.data, name="level", tz="America/New_York")
    kept_ts, kept_vs = decompress(result.data)
    assert back.name == "level" and back.index.name == "time"
    assert str(back.index.tz) == "America/New_York"
    assert to_nanoseconds(back.index).tolist() == kept_ts.tolist()
    assert np.array_equal(back.to_numpy(), kept_vs)
    naive = to_pandas(result.data)
    assert naive.index.tz is None and naive.index[0] == pd.Timestamp(int(kept_ts[0]))


@pytest.mark.parametrize(
    "given, error, message",
    [
        (pd.Series([1.0, 2.0]), TypeError, "needs a DatetimeIndex \\(it has a RangeIndex\\)"),
        (np.array([1.0, 2.0]), TypeError, "expected a pandas Series, got ndarray"),
    ],
)
def test_from_pandas_asks_for_a_time_indexed_series(given, error, message):
    with pytest.raises(error, match=message):
        from_pandas(given)


def test_missing_values_in_a_series_are_refused_naming_the_position():
    s = pd.Series([1.0, None, 3.0], index=pd.date_range("2024-01-01", periods=3, freq="s"))
    with pytest.raises(
        ValueError,
        match="^quillmere: the series: missing value at 2024-01-01 00:00:01 \\(index 1\\); give dropna=True",
    ):
        compress_pandas(s, "vw", n_out=2)


def test_missing_pandas_is_reported_with_the_install_command(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(
        ModuleNotFoundError,
        match=r"to_pandas needs pandas; install it with: "
        r"pip install 'quillmere\[pandas\]'",
    ):
        to_pandas(quillmere.compress_vw([0, 1], [0.0, 1.0], 2))


def test_decompress_datetime64_gives_nanosecond_datetimes(series):
    ts, vs = series
    data = quillmere.compress_rdp(ts, vs, 0.5)
    times, values = decompress_datetime64(data)
    assert times.dtype == np.dtype("datetime64[ns]")
    assert times.view(np.int64).tolist() == decompress(data)[0].tolist()


# ------------------------------------------------------------ looking into a stream


@pytest.mark.parametrize("method, mode", [("rdp", 0), ("vw", 1), ("rdpn", 2)])
def test_read_header_gives_the_fields_the_compressor_wrote(series, method, mode):
    ts, vs = series
    result = compress(ts, vs, method, max_error=0.5)
    header = read_header(result.data)
    assert (header.magic, header.version, header.mode, header.reserved) == (b"QLMR", 1, mode, 0)
    assert header.method == method
    assert header.bits == result.stats["quant_bits"]
    assert header.n_kept == result.stats["n_kept"] and header.n_input == ts.size
    kept = result.stats["n_kept"]
    _, kept_vs = decompress(result.data)
    assert header.base == kept_vs.min()
    assert header.span > 0
    layout = stream_layout(result.data)
    assert layout.total == len(result.data) and layout.header == 32
    # One byte at least per code and per timestamp; the first timestamp of
    # 2023 takes 9 bytes.
    assert layout.value_block >= kept and layout.timestamp_block >= kept + 8
    assert stream_layout(result.data + b"\x80\x80\x80").trailing == 3


def _stream() -> bytes:
    return quillmere.compress_vw([0, 10, 20], [0.0, 1.0, 0.0], 3)


DAMAGED = [
    ("empty", b""),
    ("31 bytes", _stream()[:31]),
    ("bad magic", b"QLMX" + _stream()[4:]),
    ("version 2", _stream()[:4] + b"\x02" + _stream()[5:]),
    ("n_kept 0", _stream()[:24] + struct.pack("<I", 0) + _stream()[28:]),
]


@pytest.mark.parametrize("data", [d[1] for d in DAMAGED], ids=[d[0] for d in DAMAGED])
def test_read_header_refuses_damage_exactly_as_decompress_does(data):
    with pytest.raises(RuntimeError) as from_decoder:
        decompress(data)
    with pytest.raises(RuntimeError) as from_header:
        read_header(data)
    assert str(from_header.value) == str(from_decoder.value)


def test_stream_layout_refuses_a_damaged_payload():
    with pytest.raises(RuntimeError, match="^quillmere: corrupt stream$"):
        stream_layout(_stream()[:-1])


@pytest.mark.parametrize(
    "method, setting", [("rdp", {"epsilon": 0.05}), ("vw", {"n_out": 37}), ("rdpn", {"n_out": 37})]
)
def test_measured_error_equals_the_compressors_bit_for_bit(series, method, setting):
    ts, vs = series
    result = compress(ts, vs, method, **setting)
    assert measure_error(result.data, ts, vs) == result.stats["max_error"]


def test_evaluate_curve_interpolates_and_clamps_like_interpolate():
    kept_ts = np.array([-(2**63), 0, 10, 2**63 - 1], dtype=np.int64)
    kept_vs = np.array([5.0, 1.0, 3.0, -2.0])
    at = np.array([-(2**63), -7, 0, 5, 10, 11, 2**63 - 1], dtype=np.int64)
    expected = [quillmere.interpolate(kept_ts, kept_vs, int(t)) for t in at]
    assert evaluate_curve(kept_ts, kept_vs, at).tolist() == expected
    assert evaluate_curve(kept_ts[:1], kept_vs[:1], at).tolist() == [5.0] * at.size


# ------------------------------------------------------------ the nine functions

BASE_NS = 1_700_000_000_000_000_000


@pytest.fixture
def whole_seconds() -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(12)
    n = 400
    # Whole seconds, so the same instants exist in every unit from s to ns.
    ts = BASE_NS + np.cumsum(rng.integers(1, 60, n)).astype(np.int64) * 1_000_000_000
    vs = np.cumsum(rng.normal(0.0, 1.0, n))
    return ts, vs


CALLS = [
    ("compress_rdp", (0.3,)),
    ("compress_rdp_stats", (0.3,)),
    ("compress_vw", (40,)),
    ("compress_vw_stats", (40,)),
    ("compress_rdpn", (40, 0.01)),
    ("compress_rdpn_stats", (40, 0.01)),
]


@pytest.mark.parametrize("name, settings", CALLS, ids=[c[0] for c in CALLS])
def test_int64_input_gives_the_extensions_bytes_and_other_units_the_same(whole_seconds, name, settings):
    ts, vs = whole_seconds
    ours, theirs = getattr(quillmere, name), getattr(_quillmere, name)
    expected = theirs(ts, vs, *settings)
    assert ours(ts, vs, *settings) == expected
    as_datetime = ts.view("datetime64[ns]")
    for unit in ("s", "ms", "us"):
        assert ours(as_datetime.astype(f"datetime64[{unit}]"), vs, *settings) == expected, unit
    # pandas 3 reads dates as microseconds; the extension alone takes those
    # counts for nanoseconds.
    column = pd.Series(as_datetime.astype("datetime64[us]"))
    assert ours(column, vs, *settings) == expected
    assert theirs(as_datetime.astype("datetime64[us]"), vs, *settings) != expected


def test_keywords_and_round_trip_through_the_package(whole_seconds):
    ts, vs = whole_seconds
    data = quillmere.compress_rdpn(timestamps=ts, values=vs, n_out=30, epsilon=0.0)
    kept_ts, kept_vs = quillmere.decompress(data)
    expected_ts, expected_vs = _quillmere.decompress(data)
    assert kept_ts.dtype == np.int64 and kept_vs.dtype == np.float64
    assert kept_ts.tolist() == expected_ts.tolist() and kept_vs.tolist() == expected_vs.tolist()
    assert quillmere.version() == _quillmere.version() == quillmere.__version__


TIMESTAMP_FAULTS = [
    ("fractional float", np.arange(10) * 1.5, ValueError, "1.5 at index 1 is not a whole number"),
    ("NaT", np.array(["2024-01-01", "NaT"], dtype="datetime64[s]"), ValueError, r"NaT\) at index 1"),
    (
        "beyond 2262",
        np.array(["2024-01-01", "2300-01-01"], dtype="datetime64[s]"),
        ValueError,
        "years 1678 to 2261",
    ),
    ("uint64 above int64", np.array([0, 2**63], dtype=np.uint64), ValueError, r"2\*\*63"),
]


@pytest.mark.parametrize("name, settings", CALLS[::2], ids=[c[0] for c in CALLS[::2]])
@pytest.mark.parametrize(
    "timestamps, error, message", [f[1:] for f in TIMESTAMP_FAULTS], ids=[f[0] for f in TIMESTAMP_FAULTS]
)
def test_timestamps_that_do_not_convert_exactly_are_refused(name, settings, timestamps, error, message):
    values = np.zeros(len(timestamps))
    with pytest.raises(error, match=message):
        getattr(quillmere, name)(timestamps, values, *settings)


def test_whole_float_timestamps_are_taken_as_nanoseconds(whole_seconds):
    ts, vs = whole_seconds
    small = np.arange(50, dtype=np.int64) * 1000
    # As nanoseconds they last 49 us, which seconds would: said, not refused.
    with pytest.warns(
        UserWarning, match="float timestamps are taken as nanoseconds, so this series lasts 49000 ns"
    ):
        floats = quillmere.compress_vw(small.astype(np.float64), vs[:50], 10)
    assert floats == _quillmere.compress_vw(small, vs[:50], 10)
    long_enough = small * 1_000_000
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quillmere.compress_vw(long_enough.astype(np.float64), vs[:50], 10)


INSTANTS = [
    ("int", 1_500),
    ("datetime64[us]", np.datetime64(1, "us") + np.timedelta64(500, "ns")),
    ("timedelta64[ns]", np.timedelta64(1_500, "ns")),
    ("naive pandas Timestamp", pd.Timestamp(1_500, unit="ns")),
    ("aware pandas Timestamp", pd.Timestamp(1_500, unit="ns", tz="UTC").tz_convert("Asia/Tokyo")),
    ("pandas Timedelta", pd.Timedelta(1_500, unit="ns")),
]


@pytest.mark.parametrize("t", [c[1] for c in INSTANTS], ids=[c[0] for c in INSTANTS])
def test_interpolate_takes_instants_in_any_form(t):
    ts = np.array([0, 1_000, 2_000], dtype=np.int64)
    vs = np.array([0.0, 10.0, 30.0])
    assert quillmere.interpolate(ts, vs, t) == _quillmere.interpolate(ts, vs, 1_500) == 20.0
    assert quillmere.interpolate(ts.view("datetime64[ns]").astype("datetime64[us]"), vs, t) == 20.0


def test_interpolate_takes_python_datetimes_in_utc():
    ts = np.array(["2024-01-01T00:00", "2024-01-01T01:00"], dtype="datetime64[m]")
    vs = np.array([0.0, 60.0])
    paris = datetime.timezone(datetime.timedelta(hours=1))
    assert quillmere.interpolate(ts, vs, datetime.datetime(2024, 1, 1, 0, 30)) == 30.0
    assert quillmere.interpolate(ts, vs, datetime.datetime(2024, 1, 1, 1, 45, tzinfo=paris)) == 45.0
    assert quillmere.interpolate([0, 2_000_000], vs, datetime.timedelta(milliseconds=1)) == 30.0


def test_arguments_the_extension_refuses_are_still_refused_by_it(whole_seconds):
    ts, vs = whole_seconds
    with pytest.raises(TypeError):
        quillmere.compress_rdpn(ts, vs, 0.5, 10)  # n_out refuses a float
    with pytest.raises(TypeError):
        quillmere.decompress("not bytes")
    with pytest.raises(ValueError, match="^quillmere: timestamps not strictly increasing at index 1$"):
        quillmere.compress_rdp([5, 5], [0.0, 1.0], 0.1)
    with pytest.raises(ValueError, match="^quillmere: empty ts$"):
        quillmere.interpolate([], [], 0)


def test_help_shows_real_signatures_and_docstrings():
    for name in NINE:
        function = getattr(quillmere, name)
        assert function is not getattr(_quillmere, name)
        assert inspect.isfunction(function) and function.__module__.startswith("quillmere")
        assert function.__doc__ and name in quillmere.__all__
    assert list(inspect.signature(quillmere.compress_rdpn).parameters) == [
        "timestamps",
        "values",
        "n_out",
        "epsilon",
    ]
    assert list(inspect.signature(quillmere.interpolate).parameters) == ["timestamps", "values", "t"]
    text = pydoc.render_doc(quillmere, renderer=pydoc.plaintext)
    assert re.search(r"compress_vw\(\s*timestamps", text) and "datetime64" in text
    # Functions of the binding layer show up as methods of its record type.
    assert "pybind11" not in text


# ------------------------------------------------------------ damaged headers


def _four_points() -> bytes:
    return _quillmere.compress_vw([0, 10, 20, 30], [0.0, 1.0, 0.5, 2.0], 4)


def _with(offset: int, fmt: str, value: object) -> bytes:
    data = bytearray(_four_points())
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


DAMAGED_FIELDS = [
    ("width 0", _with(6, "<B", 0), "width 0 outside 1..32"),
    ("width 33", _with(6, "<B", 33), "width 33 outside 1..32"),
    ("width 64", _with(6, "<B", 64), "width 64 outside 1..32"),
    ("base NaN", _with(8, "<d", float("nan")), "base nan is not finite"),
    ("base -inf", _with(8, "<d", float("-inf")), "base -inf is not finite"),
    ("span inf", _with(16, "<d", float("inf")), "span inf is not finite"),
    ("span NaN", _with(16, "<d", float("nan")), "span nan is not finite"),
    ("span negative", _with(16, "<d", -1.0), "span -1.0 is negative"),
]


@pytest.mark.parametrize("data, damage", [d[1:] for d in DAMAGED_FIELDS], ids=[d[0] for d in DAMAGED_FIELDS])
def test_a_header_no_writer_produces_is_refused_naming_the_field(data, damage):
    _quillmere.decompress(data)  # the compiled decoder takes it on trust
    message = f"^quillmere: corrupt stream \\({damage}\\)$".replace(".", "\\.")
    for read in (
        quillmere.decompress,
        quillmere.read_header,
        quillmere.stream_layout,
        quillmere.to_pandas,
        quillmere.decompress_datetime64,
    ):
        with pytest.raises(RuntimeError, match=message):
            read(data)
    with pytest.raises(RuntimeError, match=message):
        quillmere.measure_error(data, [0, 10], [0.0, 1.0])
    shown = quillmere.read_header(data, check=False)
    assert shown.damage == damage
    assert shown.n_kept == 4


@pytest.mark.parametrize("values", [[0.0, 1.0, 0.5, 2.0], [3.0, 3.0, 3.0, 3.0], [-5e300, 5e300, 0, 1]])
def test_sound_streams_pass_the_header_checks(values):
    data = _quillmere.compress_vw([0, 10, 20, 30], values, 4)
    assert quillmere.read_header(data).damage is None
    assert quillmere.decompress(data)[1].tolist() == _quillmere.decompress(data)[1].tolist()


def test_structural_faults_keep_the_decoders_messages_and_order():
    bad_width_short_payload = _with(6, "<B", 64)[:33]
    with pytest.raises(RuntimeError, match=r"^quillmere: corrupt stream \(width 64"):
        quillmere.decompress(bad_width_short_payload)
    truncated = _four_points()[:-1]
    with pytest.raises(RuntimeError, match="^quillmere: corrupt stream$"):
        quillmere.decompress(truncated)
    zero_kept_and_bad_width = _with(6, "<B", 64)[:24] + bytes(4) + _four_points()[28:]
    for check in (True, False):
        with pytest.raises(RuntimeError, match=r"^quillmere: corrupt stream \(n_kept=0\)$"):
            quillmere.read_header(zero_kept_and_bad_width, check=check)
