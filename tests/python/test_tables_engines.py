"""compress_frame and decompress_frame on real Dask and Spark engines: the
same table gives the same bytes on pandas, on a Dask cluster of worker
processes and on a local Spark session."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from quillmere import Settings, compress_frame, decompress_frame

dd = pytest.importorskip("dask.dataframe")

T0 = 1_700_000_000_000_000_000
RESULT = ["stream", "n_input", "n_kept", "bytes", "max_error", "method", "error"]


def messy_table() -> pd.DataFrame:
    """Sixty series of two keys with rows shuffled across the whole table,
    some of them bad: a repeated time, a NaN, a missing time, one point."""
    rng = np.random.default_rng(2024)
    parts = []
    for i in range(60):
        n = int(rng.integers(2, 400))
        # Whole microseconds, which Spark's own timestamps can hold too.
        ts = T0 + np.cumsum(rng.integers(1, 5_000, n)) * 1_000
        vs = np.cumsum(rng.normal(0.0, 1.0, n))
        parts.append(
            pd.DataFrame({"site": f"site-{i % 7}", "unit": i, "t": ts.view("datetime64[ns]"), "v": vs})
        )
    table = pd.concat(parts, ignore_index=True)
    table.loc[table.index[table["unit"] == 3][:2], "t"] = table.loc[table["unit"] == 3, "t"].iloc[0]
    table.loc[table.index[table["unit"] == 5][7], "v"] = np.nan
    table.loc[table.index[table["unit"] == 8][1], "t"] = pd.NaT
    single = pd.DataFrame({"site": "lone", "unit": 99, "t": [np.datetime64(T0, "ns")], "v": [1.5]})
    table = pd.concat([table, single], ignore_index=True)
    return table.sample(frac=1.0, random_state=3).reset_index(drop=True)


BAD_UNITS = {3: "duplicate time", 5: "non-finite value nan", 8: "missing time (1 of"}
SETTINGS = dict(method="rdpn", n_out=40, epsilon=0.01)


def normalised(frame: pd.DataFrame) -> list[tuple[object, ...]]:
    """The rows as plain Python values, sorted by key, whatever engine and
    dtypes made them."""
    rows = []
    for row in frame.itertuples(index=False):
        record = row._asdict()
        rows.append(
            tuple(
                None
                if v is None or (not isinstance(v, bytes) and pd.isna(v))
                else (bytes(v) if isinstance(v, (bytes, bytearray)) else v)
                for v in (record[c] for c in ["site", "unit", *RESULT])
            )
        )
    return sorted(rows, key=lambda r: (r[0] is None, r[0] or "", r[1]))


@pytest.fixture(scope="module")
def table() -> pd.DataFrame:
    return messy_table()


@pytest.fixture(scope="module")
def reference(table) -> pd.DataFrame:
    return compress_frame(table, by=["site", "unit"], time="t", value="v", **SETTINGS)


@pytest.fixture(scope="module")
def table_on_disk(table, tmp_path_factory):
    """The table as a Parquet dataset of three files of several row groups."""
    folder = tmp_path_factory.mktemp("long") / "table"
    folder.mkdir()
    for i, part in enumerate(np.array_split(np.arange(len(table)), 3)):
        pq.write_table(
            pa.Table.from_pandas(table.iloc[part], preserve_index=False),
            folder / f"part-{i}.parquet",
            row_group_size=1_000,
        )
    return folder


def test_the_reference_reports_exactly_the_bad_series(reference):
    errors = reference.dropna(subset=["error"])
    assert sorted(errors["unit"]) == sorted(BAD_UNITS)
    for unit, phrase in BAD_UNITS.items():
        assert phrase in errors.set_index("unit").loc[unit, "error"]
    assert reference.set_index("unit").loc[99, "n_kept"] == 1


def test_dask_gives_the_pandas_bytes_from_a_lazily_read_dataset(
    dask_client, table_on_disk, reference, tmp_path
):
    lazy = dd.read_parquet(str(table_on_disk))
    assert lazy.npartitions > 1
    result = compress_frame(lazy, by=["site", "unit"], time="t", value="v", **SETTINGS)
    assert list(result.columns) == list(reference.columns)

    # Written part by part from the workers, never gathered here.
    result.to_parquet(str(tmp_path / "streams"), write_index=False)
    assert len(list((tmp_path / "streams").glob("*.parquet"))) > 1
    assert normalised(pd.read_parquet(tmp_path / "streams")) == normalised(reference)

    back = decompress_frame(dd.read_parquet(str(tmp_path / "streams")), by=["site", "unit"]).compute()
    expected = decompress_frame(reference, by=["site", "unit"])
    key = ["site", "unit", "time"]
    pd.testing.assert_frame_equal(
        back.sort_values(key).reset_index(drop=True),
        expected.sort_values(key).reset_index(drop=True),
        check_dtype=False,
    )


def test_dask_from_memory_spread_over_partitions_matches_pandas(dask_client, table, reference):
    lazy = dd.from_pandas(table, npartitions=5, sort=False)
    result = compress_frame(lazy, by=["site", "unit"], time="t", value="v", **SETTINGS).compute()
    assert normalised(result) == normalised(reference)


def test_spark_gives_the_pandas_bytes_from_a_parquet_dataset(spark, table_on_disk, reference):
    frame = spark.read.parquet(str(table_on_disk))
    assert dict(frame.dtypes)["t"] == "bigint", "nanoseconds, read as integers"
    result = compress_frame(frame, by=["site", "unit"], time="t", value="v", **SETTINGS)
    assert result.columns == list(reference.columns)
    assert dict(result.dtypes)["stream"] == "binary"
    assert normalised(result.toPandas()) == normalised(reference)

    back = decompress_frame(result, by=["site", "unit"], time_type="int64").toPandas()
    expected = decompress_frame(reference, by=["site", "unit"], time_type="int64")
    key = ["site", "unit", "time"]
    pd.testing.assert_frame_equal(
        back.sort_values(key).reset_index(drop=True),
        expected.sort_values(key).reset_index(drop=True),
        check_dtype=False,
    )
    # As timestamps: the same instants, every one a whole microsecond here.
    as_timestamps = decompress_frame(result, by=["site", "unit"]).toPandas()["time"]
    np.testing.assert_array_equal(
        np.sort(as_timestamps.to_numpy().astype("datetime64[ns]").view(np.int64)),
        np.sort(expected["time"].to_numpy()),
    )


@pytest.mark.parametrize("zone", ["UTC", "America/Los_Angeles"])
def test_spark_timestamps_are_instants_whatever_the_session_zone(spark, table, reference, zone):
    frame = spark.createDataFrame(table.astype({"t": "datetime64[us]"}))
    assert dict(frame.dtypes)["t"] == "timestamp"
    before = spark.conf.get("spark.sql.session.timeZone")
    spark.conf.set("spark.sql.session.timeZone", zone)
    try:
        result = compress_frame(frame, by=["site", "unit"], time="t", value="v", **SETTINGS).toPandas()
    finally:
        spark.conf.set("spark.sql.session.timeZone", before)
    assert normalised(result) == normalised(reference)


# The table on disk in other kinds of columns, as any Parquet writer leaves
# them (no pandas metadata to restore nullable integers from). Every engine
# gives the bytes compress_frame gives for the table in memory. Each form:
# what it does to the table, and whether Spark's Python workers read the
# files themselves (otherwise Spark's own reading is compressed).
FORMS = {
    "nanoseconds, a missing time": (lambda t: t, True),
    "microsecond instants": (
        lambda t: t.assign(t=t["t"].dt.tz_localize("UTC").astype("datetime64[us, UTC]")),
        True,
    ),
    # Integers with a null in them come back as floats by default, which
    # cannot hold nanoseconds since the epoch exactly.
    "integer times, integer values, a null key": (
        lambda t: t.assign(
            t=pd.arrays.IntegerArray(t["t"].to_numpy().view(np.int64), t["t"].isna().to_numpy()),
            v=pd.array((t["v"] * 1_000).round(), dtype="Int32"),
            site=t["site"].where(t["unit"] != 11, None),
        ),
        True,
    ),
    "decimal values": (
        lambda t: t.assign(
            v=pd.arrays.ArrowExtensionArray(
                pa.array(t["v"].round(3), from_pandas=True).cast(pa.decimal128(12, 3))
            )
        ),
        False,
    ),
}


@pytest.mark.parametrize("form", FORMS)
def test_compress_table_gives_the_frame_bytes_for_any_column_kinds(
    spark, dask_client, table, tmp_path, monkeypatch, form
):
    from quillmere.tables import table_files as _table_files
    from quillmere.tables.table_files import compress_table

    reshape, read_by_workers = FORMS[form]
    shaped = reshape(table.copy())
    expected = normalised(compress_frame(shaped, by=["site", "unit"], time="t", value="v", **SETTINGS))
    assert sum(row[RESULT.index("error") + 2] is not None for row in expected) == len(BAD_UNITS)
    folder = tmp_path / "table"
    folder.mkdir()
    on_disk = pa.Table.from_pandas(shaped, preserve_index=False).replace_schema_metadata(None)
    for i, rows in enumerate(np.array_split(np.arange(on_disk.num_rows), 3)):
        pq.write_table(on_disk.take(rows), folder / f"part-{i}.parquet", row_group_size=1_000)

    fallbacks = []
    through_spark = _table_files._compress_job
    monkeypatch.setattr(
        _table_files, "_compress_job", lambda *a, **k: fallbacks.append(a[0]) or through_spark(*a, **k)
    )
    for engine in ["pandas", "dask", "spark"]:
        out = tmp_path / f"{engine}.parquet"
        compress_table(
            folder,
            out,
            by=["site", "unit"],
            time="t",
            value="v",
            engine=engine,
            settings=Settings(**SETTINGS),
        )
        assert normalised(pd.read_parquet(out)) == expected, engine
    spark_reads = [f for f in fallbacks if "pyspark" in type(f).__module__]
    assert len(spark_reads) == (0 if read_by_workers else 1)


def test_64_bit_keys_beside_a_null_key_stay_apart_on_spark(spark):
    # As floats, which pandas makes integers with a null among them, keys
    # this large share values: five series once came back as one.
    big = 2**60
    keys = [*(big + j for j in range(20)), None]
    rows = [(key, T0 + i * 1_000, float(i)) for key in keys for i in range(10)]
    frame = spark.createDataFrame(rows, "id bigint, t bigint, v double").repartition(1)
    result = compress_frame(frame, by="id", time="t", value="v", method="vw", n_out=5).collect()
    assert sorted((r["id"] is None, r["id"] or 0, r["n_input"]) for r in result) == [
        (key is None, key or 0, 10) for key in keys
    ]
