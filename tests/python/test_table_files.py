"""Parquet tables on disk through compress_frame and back, on each engine,
with the output appearing whole or not at all."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from quillmere import Settings, compress_frame, decompress_frame
from quillmere.tables import table_files as _table_files
from quillmere.tables.table_files import compress_table, decompress_table, replace_atomically

T0 = 1_700_000_000_000_000_000


@pytest.fixture(scope="module")
def table() -> pd.DataFrame:
    rng = np.random.default_rng(9)
    n = 6_000
    frame = pd.DataFrame(
        {
            "tag": rng.choice([f"tag-{i}" for i in range(30)], n),
            # Whole microseconds, unique within every tag.
            "t": (T0 + rng.permutation(n).astype(np.int64) * 1_000).view("datetime64[ns]"),
            "v": np.cumsum(rng.normal(0.0, 1.0, n)),
        }
    )
    frame.loc[17, "v"] = np.inf
    return frame


@pytest.fixture(scope="module")
def dataset(table, tmp_path_factory):
    """The table as a folder of two Parquet files, as pandas writes them."""
    folder = tmp_path_factory.mktemp("in") / "readings"
    folder.mkdir()
    table.iloc[:2_500].to_parquet(folder / "a.parquet")
    table.iloc[2_500:].to_parquet(folder / "b.parquet")
    return folder


def by_tag(frame: pd.DataFrame) -> pd.DataFrame:
    return frame.sort_values(["tag", *(["time"] if "time" in frame else [])]).reset_index(drop=True)


@pytest.fixture(params=["pandas", "dask", "spark"])
def engine(request):
    """Each engine, its cluster or session started once for the whole run;
    the table functions start their own, which reuse what is running."""
    if request.param == "dask":
        request.getfixturevalue("dask_client")
    if request.param == "spark":
        request.getfixturevalue("spark")
    return request.param


def test_a_dataset_is_compressed_and_decompressed_to_what_the_frame_functions_give(
    engine, table, dataset, tmp_path
):
    streams_path = tmp_path / "streams.parquet"
    summary = compress_table(
        dataset,
        streams_path,
        by=["tag"],
        time="t",
        value="v",
        settings=Settings("vw", max_error=0.2),
        engine=engine,
        workers=2,
    )
    expected = compress_frame(table, by="tag", time="t", value="v", method="vw", max_error=0.2)

    streams = by_tag(pd.read_parquet(streams_path))
    assert [bytes(s) if s is not None and not pd.isna(s) else None for s in streams["stream"]] == [
        None if pd.isna(s) else s for s in by_tag(expected)["stream"]
    ]
    assert (summary.series, summary.failed, summary.points) == (30, 1, len(table))
    assert summary.errors == [expected.dropna(subset=["error"])["error"].iloc[0]]
    assert summary.bytes_in > 0 and summary.bytes_out > 0

    points_path = tmp_path / "points.parquet"
    back = decompress_table(streams_path, points_path, engine=engine, time_type="int64")
    points = by_tag(pd.read_parquet(points_path))
    wanted = by_tag(decompress_frame(expected, by="tag", time_type="int64"))
    pd.testing.assert_frame_equal(points, wanted, check_dtype=False)
    assert (back.series, back.points) == (29, len(wanted))
    leftovers = [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]
    assert leftovers == []


def test_a_run_that_fails_midway_leaves_the_previous_output_and_no_temporary(dataset, tmp_path, monkeypatch):
    target = tmp_path / "streams.parquet"
    target.write_bytes(b"the previous output")

    def broken(*args, **kwargs):
        raise KeyboardInterrupt  # as Ctrl-C would, in the middle of the work

    monkeypatch.setattr(_table_files, "_compress_partition", broken)
    with pytest.raises(KeyboardInterrupt):
        compress_table(dataset, target, by=["tag"], time="t", value="v", settings=Settings("vw", n_out=5))
    assert target.read_bytes() == b"the previous output"
    assert [p.name for p in tmp_path.iterdir()] == ["streams.parquet"]


@pytest.mark.parametrize("before", ["nothing", "a file", "a folder"])
def test_a_finished_output_takes_the_place_of_whatever_was_there(tmp_path, before):
    target = tmp_path / "out.parquet"
    if before == "a file":
        target.write_text("old")
    elif before == "a folder":
        target.mkdir()
        (target / "part-0.parquet").write_text("old")
    with replace_atomically(target) as temporary:
        temporary.mkdir()
        (temporary / "part-new.parquet").write_text("new")
    assert [p.name for p in target.iterdir()] == ["part-new.parquet"]
    assert [p.name for p in tmp_path.iterdir()] == ["out.parquet"]


def test_settings_and_columns_are_checked_before_anything_is_written(dataset, tmp_path):
    with pytest.raises(ValueError, match="quillmere: no column 'value'"):
        compress_table(
            dataset,
            tmp_path / "o.parquet",
            by=["tag"],
            time="t",
            value="value",
            settings=Settings("vw", n_out=5),
        )
    with pytest.raises(ValueError, match="quillmere: method rdp takes epsilon"):
        compress_table(
            dataset,
            tmp_path / "o.parquet",
            by=["tag"],
            time="t",
            value="v",
            settings=Settings("rdp", n_out=5),
        )
    with pytest.raises(FileNotFoundError, match="no such file or folder"):
        compress_table(
            tmp_path / "missing",
            tmp_path / "o.parquet",
            by=["tag"],
            time="t",
            value="v",
            settings=Settings("vw", n_out=5),
        )
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("fail", "reason"),
    [
        (
            lambda spark, tmp: spark.read.parquet(str(tmp / "missing")),
            "Path does not exist: file:{tmp}/missing.",
        ),
        (
            lambda spark, tmp: spark.sql("select raise_error('the disk is gone')").collect(),
            "the disk is gone",
        ),
        (
            lambda spark, tmp: (
                spark.range(2)
                .rdd.map(lambda _: (_ for _ in ()).throw(ValueError("quillmere: series 7: bad")))
                .collect()
            ),
            "series 7: bad",
        ),
        (
            lambda spark, tmp: spark.range(2).rdd.map(lambda x: 1 // 0).collect(),
            "ZeroDivisionError: integer division or modulo by zero",
        ),
    ],
    ids=["jvm", "sql", "ours_in_a_task", "python_in_a_task"],
)
def test_a_spark_failure_is_told_in_the_line_that_says_what_went_wrong(spark, tmp_path, fail, reason):
    """Spark's exceptions carry the JVM's stack or a task's traceback; the
    one line the command prints is the root cause, or the task's own last
    line (ours without its prefix). The tasks raise without naming anything
    of this module, which a Python worker could not import."""
    with pytest.raises(Exception) as failure:
        fail(spark, tmp_path)
    assert _table_files._spark_reason(failure.value) == reason.format(tmp=tmp_path)
