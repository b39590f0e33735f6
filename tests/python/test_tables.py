"""compress_frame and decompress_frame on pandas: many series in one long
table, each giving exactly the stream quillmere.compress gives alone."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import quillmere
from quillmere import compress_frame, decompress_frame

T0 = 1_700_000_000_000_000_000
SETTINGS = [
    ("vw n_out", dict(method="vw", n_out=12)),
    ("rdp epsilon", dict(method="rdp", epsilon=0.05)),
    ("rdpn n_out and epsilon", dict(method="rdpn", n_out=9, epsilon=0.01)),
    ("max_error", dict(method="vw", max_error=0.2)),
    ("max_bytes", dict(method="rdp", max_bytes=70)),
]


def walk(seed: int, n: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    ts = T0 + np.cumsum(rng.integers(1_000, 9_000_000, n)).astype(np.int64)
    return ts, np.cumsum(rng.normal(0.0, 1.0, n))


def long_table(series: dict[str, tuple[np.ndarray, np.ndarray]], seed: int = 5) -> pd.DataFrame:
    """The series as one long table, their rows interleaved in random order."""
    frame = pd.concat(
        [
            pd.DataFrame({"sensor": key, "t": ts.view("datetime64[ns]"), "v": vs})
            for key, (ts, vs) in series.items()
        ],
        ignore_index=True,
    )
    return frame.sample(frac=1.0, random_state=seed).reset_index(drop=True)


def with_bad_series() -> dict[str, tuple[np.ndarray, np.ndarray]]:
    series = {f"good-{i}": walk(i, n) for i, n in enumerate([300, 41, 2, 1000])}
    ts, vs = walk(50, 30)
    series["dup"] = (np.r_[ts, ts[7]], np.r_[vs, 1.0])
    ts, vs = walk(51, 30)
    series["nan"] = (ts, np.where(np.arange(30) == 4, np.nan, vs))
    ts, vs = walk(52, 30)
    series["inf"] = (ts, np.where(np.arange(30) == 0, -np.inf, vs))
    series["single"] = (np.array([T0], dtype=np.int64), np.array([2.5]))
    return series


BAD_SERIES = [
    ("dup", "quillmere: series 'dup': duplicate time {t}", 7),
    ("nan", "quillmere: series 'nan': non-finite value nan at time {t}", 4),
    ("inf", "quillmere: series 'inf': non-finite value -inf at time {t}", 0),
]


@pytest.mark.parametrize("settings", [s[1] for s in SETTINGS], ids=[s[0] for s in SETTINGS])
def test_each_series_gets_the_stream_compress_gives_it_alone(settings):
    series = with_bad_series()
    out = compress_frame(long_table(series), by="sensor", time="t", value="v", **settings)

    assert list(out.columns) == [
        "sensor",
        "stream",
        "n_input",
        "n_kept",
        "bytes",
        "max_error",
        "method",
        "error",
    ]
    assert sorted(out["sensor"]) == sorted(series), "every series has its row, bad ones too"
    rows = out.set_index("sensor")
    for key, (ts, vs) in series.items():
        row = rows.loc[key]
        assert row["n_input"] == ts.size and row["method"] == settings["method"]
        if key in {b[0] for b in BAD_SERIES}:
            assert pd.isna(row["stream"]) and pd.isna(row["n_kept"]) and pd.isna(row["max_error"])
            continue
        order = np.argsort(ts)
        alone = quillmere.compress(ts[order], vs[order], **settings)
        assert pd.isna(row["error"])
        assert row["stream"] == alone.data
        assert (row["n_kept"], row["bytes"], row["max_error"]) == (
            alone.stats["n_kept"],
            len(alone.data),
            alone.stats["max_error"],
        )


@pytest.mark.parametrize("key, message, index", BAD_SERIES, ids=[b[0] for b in BAD_SERIES])
def test_a_bad_series_is_reported_by_name_and_time(key, message, index):
    series = with_bad_series()
    out = compress_frame(long_table(series), by="sensor", time="t", value="v", n_out=5)
    ns = int(series[key][0][index])
    when = f"{np.datetime64(ns, 'ns')} ({ns} ns)"
    assert out.set_index("sensor").loc[key, "error"] == message.format(t=when)
    assert out["error"].notna().sum() == len(BAD_SERIES)


def test_a_goal_one_series_cannot_meet_fails_that_series_only():
    # Even 32-bit codes over a range of 1e300 are far coarser than 0.5.
    ts, vs = walk(1, 40)
    series = {"huge": (ts, vs * 1e299), "plain": walk(2, 40)}
    out = compress_frame(long_table(series), by="sensor", time="t", value="v", max_error=0.5)
    rows = out.set_index("sensor")
    assert rows.loc["huge", "error"].startswith("quillmere: series 'huge': no vw setting meets max_error 0.5")
    assert rows.loc["plain", "stream"] == quillmere.compress(*series["plain"], max_error=0.5).data


def test_min_points_turns_short_series_into_errors():
    series = {"one": (np.array([T0]), np.array([1.0])), "two": walk(3, 2)}
    table = long_table(series)
    kept = compress_frame(table, by="sensor", time="t", value="v", n_out=4).set_index("sensor")
    assert kept.loc["one", "stream"] == quillmere.compress(*series["one"], n_out=4).data
    refused = compress_frame(table, by="sensor", time="t", value="v", n_out=4, min_points=2).set_index(
        "sensor"
    )
    assert refused.loc["one", "error"] == "quillmere: series 'one': too few points (1; at least 2 needed)"
    assert refused.loc["two", "stream"] == kept.loc["two", "stream"]


TIME_FORMS = [
    ("datetime64[ns]", lambda ns: ns.view("datetime64[ns]")),
    ("datetime64[us]", lambda ns: ns.view("datetime64[ns]").astype("datetime64[us]")),
    ("datetime64[s]", lambda ns: ns.view("datetime64[ns]").astype("datetime64[s]")),
    ("int64 nanoseconds", lambda ns: ns),
    (
        "timezone-aware",
        lambda ns: pd.DatetimeIndex(ns.view("datetime64[ns]")).tz_localize("UTC").tz_convert("Asia/Kolkata"),
    ),
]


@pytest.mark.parametrize("form", [f[1] for f in TIME_FORMS], ids=[f[0] for f in TIME_FORMS])
def test_times_in_any_unit_or_zone_are_nanoseconds_since_the_epoch(form):
    # Whole seconds, so that every unit holds them exactly.
    ts = T0 + np.arange(50, dtype=np.int64)[::-1] * 1_000_000_000
    vs = np.sin(np.arange(50) / 5.0)
    table = pd.DataFrame({"k": 1, "t": form(ts), "v": vs})
    out = compress_frame(table, by="k", time="t", value="v", method="rdp", epsilon=0.01)
    assert out.loc[0, "stream"] == quillmere.compress(ts[::-1], vs[::-1], "rdp", epsilon=0.01).data


def test_a_time_beyond_nanoseconds_fails_its_series_only():
    table = pd.DataFrame(
        {
            "k": ["ok", "ok", "far", "far"],
            "t": np.array(["2024-01-01", "2024-01-02", "2024-01-01", "3000-01-01"], dtype="datetime64[s]"),
            "v": [1.0, 2.0, 3.0, 4.0],
        }
    )
    out = compress_frame(table, by="k", time="t", value="v", n_out=2).set_index("k")
    assert out.loc["far", "error"].startswith("quillmere: series 'far': timestamps lie outside")
    assert pd.isna(out.loc["ok", "error"])


def test_keys_of_several_columns_and_null_keys_are_series_of_their_own():
    ts, vs = walk(7, 40)
    table = pd.DataFrame(
        {
            "site": ["a"] * 20 + ["b"] * 10 + [None] * 10,
            "unit": np.r_[np.zeros(10), np.ones(10), np.zeros(20)].astype(np.int64),
            "t": ts,
            "v": vs,
        }
    )
    missing_time = table.astype({"t": "Int64"})
    missing_time.loc[35, "t"] = pd.NA
    out = compress_frame(missing_time, by=["site", "unit"], time="t", value="v", n_out=4)

    assert out["unit"].dtype == np.int64
    keys = list(zip(out["site"], out["unit"], strict=True))
    assert keys[:3] == [("a", 0), ("a", 1), ("b", 0)] and pd.isna(keys[3][0])
    for (lo, hi), stream in zip([(0, 10), (10, 20), (20, 30)], out["stream"], strict=False):
        assert stream == quillmere.compress(ts[lo:hi], vs[lo:hi], n_out=4).data
    assert out.loc[3, "error"] == "quillmere: series (None, 0): missing time (1 of 10 rows)"


def test_threads_give_the_same_table_as_one_thread():
    series = {f"s{i}": walk(i, 200 + i) for i in range(24)}
    table = long_table(series)
    one = compress_frame(table, by="sensor", time="t", value="v", max_error=0.3, workers=1)
    many = compress_frame(table, by="sensor", time="t", value="v", max_error=0.3, workers=4)
    pd.testing.assert_frame_equal(one, many)


def test_an_empty_table_gives_an_empty_result_with_every_column():
    table = pd.DataFrame(
        {
            "k": pd.Series([], dtype="int32"),
            "t": pd.Series([], dtype="datetime64[ns]"),
            "v": pd.Series([], dtype="float64"),
        }
    )
    out = compress_frame(table, by="k", time="t", value="v", n_out=3)
    assert len(out) == 0 and out["k"].dtype == np.int32 and "error" in out.columns
    back = decompress_frame(out, by="k")
    assert list(back.columns) == ["k", "time", "value"] and len(back) == 0


CALL_ERRORS = [
    ("unknown method", dict(method="spline", n_out=3), ValueError, "quillmere: unknown method 'spline'"),
    ("no setting", dict(method="vw"), ValueError, "quillmere: method vw takes n_out"),
    ("negative bound", dict(max_error=-1.0), ValueError, "quillmere: max_error must be a finite number"),
    ("budget below any stream", dict(max_bytes=20), ValueError, "quillmere: max_bytes 20 is too small"),
    ("missing column", dict(n_out=3, value="w"), ValueError, "quillmere: no column 'w'"),
    ("time is the key", dict(n_out=3, time="k"), ValueError, "must be different columns"),
    ("text values", dict(n_out=3, value="label"), TypeError, "quillmere: value column 'label' holds"),
    ("min_points 0", dict(n_out=3, min_points=0), ValueError, "min_points must be at least 1"),
]


@pytest.mark.parametrize(
    "arguments, error, phrase", [c[1:] for c in CALL_ERRORS], ids=[c[0] for c in CALL_ERRORS]
)
def test_a_call_no_series_could_satisfy_raises_before_any_work(arguments, error, phrase):
    table = pd.DataFrame({"k": [1, 1], "t": [1, 2], "v": [0.5, 0.25], "label": ["x", "y"]})
    with pytest.raises(error, match=phrase):
        compress_frame(table, **{"by": "k", "time": "t", "value": "v", **arguments})


def test_a_frame_of_an_unknown_kind_is_refused():
    with pytest.raises(TypeError, match="quillmere: expected a pandas, Dask or Spark DataFrame, got dict"):
        compress_frame({"k": [1]}, by="k", time="t", value="v", n_out=2)


@pytest.mark.parametrize("time_type", ["datetime64[ns]", "int64"])
def test_decompress_frame_gives_each_decoded_series_in_time_order(time_type):
    series = with_bad_series()
    streams = compress_frame(long_table(series), by="sensor", time="t", value="v", max_error=0.1)
    back = decompress_frame(streams, by="sensor", time_type=time_type)

    assert back["time"].dtype == np.dtype(time_type)
    assert set(back["sensor"]) == {k for k in series if k not in {b[0] for b in BAD_SERIES}}
    for key, stream in zip(streams["sensor"], streams["stream"], strict=True):
        if pd.isna(stream):
            continue
        ts, vs = quillmere.decompress(stream)
        rows = back[back["sensor"] == key]
        np.testing.assert_array_equal(rows["time"].to_numpy().view(np.int64), ts)
        np.testing.assert_array_equal(rows["value"].to_numpy(), vs)
        assert np.all(np.diff(rows.index) == 1), "each series' points are together"


def test_pack_stores_the_packed_form_and_decompress_frame_reads_it_back(monkeypatch):
    # A stand-in packed form, different from any version-1 stream's start.
    monkeypatch.setattr(quillmere, "pack", lambda data: b"PACKED" + data[::-1], raising=False)
    monkeypatch.setattr(quillmere, "unpack", lambda blob: blob[len(b"PACKED") :][::-1], raising=False)
    series = {"a": walk(1, 80), "b": walk(2, 50)}
    table = long_table(series)
    plain = compress_frame(table, by="sensor", time="t", value="v", n_out=10)
    packed = compress_frame(table, by="sensor", time="t", value="v", n_out=10, pack=True)

    assert list(packed["stream"]) == [quillmere.pack(s) for s in plain["stream"]]
    assert list(packed["bytes"]) == [len(s) + 6 for s in plain["stream"]]
    pd.testing.assert_frame_equal(decompress_frame(packed, by="sensor"), decompress_frame(plain, by="sensor"))


def test_a_damaged_stream_is_named_by_its_series():
    streams = compress_frame(
        long_table({"a": walk(1, 50), "b": walk(2, 50)}), by="sensor", time="t", value="v", n_out=10
    )
    damaged = streams.copy()
    damaged["stream"] = [
        s if k == "a" else b"QLMX" + s[4:] for k, s in zip(damaged["sensor"], damaged["stream"])
    ]
    with pytest.raises(RuntimeError, match=r"^quillmere: series 'b': corrupt stream \(bad magic\)$"):
        decompress_frame(damaged, by="sensor")
