"""The package's nine functions: the extension's results for int64 input,
timestamps in other units converted exactly, real signatures for help(),
and streams whose header no writer produces refused by name."""

from __future__ import annotations

import datetime
import inspect
import pydoc
import re
import struct
import warnings

import numpy as np
import pandas as pd
import pytest

import _quillmere
import quillmere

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
BASE_NS = 1_700_000_000_000_000_000


@pytest.fixture
def series() -> tuple[np.ndarray, np.ndarray]:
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
def test_int64_input_gives_the_extensions_bytes_and_other_units_the_same(series, name, settings):
    ts, vs = series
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


def test_keywords_and_round_trip_through_the_package(series):
    ts, vs = series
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


def test_whole_float_timestamps_are_taken_as_nanoseconds(series):
    ts, vs = series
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


def test_arguments_the_extension_refuses_are_still_refused_by_it(series):
    ts, vs = series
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


def _stream() -> bytes:
    return _quillmere.compress_vw([0, 10, 20, 30], [0.0, 1.0, 0.5, 2.0], 4)


def _with(offset: int, fmt: str, value: object) -> bytes:
    data = bytearray(_stream())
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
    truncated = _stream()[:-1]
    with pytest.raises(RuntimeError, match="^quillmere: corrupt stream$"):
        quillmere.decompress(truncated)
    zero_kept_and_bad_width = _with(6, "<B", 64)[:24] + bytes(4) + _stream()[28:]
    for check in (True, False):
        with pytest.raises(RuntimeError, match=r"^quillmere: corrupt stream \(n_kept=0\)$"):
            quillmere.read_header(zero_kept_and_bad_width, check=check)
