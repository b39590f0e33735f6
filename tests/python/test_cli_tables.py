"""The compress-table and decompress-table commands, run as a user runs
them: in a subprocess, on Parquet files, interrupted or with a worker
killed halfway, never leaving a partial output."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quillmere import compress as quillmere_compress
from quillmere import compress_frame, decompress_frame

REPO = Path(__file__).resolve().parents[2]
T0 = 1_700_000_000_000_000_000


def quillmere(*args: object, **kwargs) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quillmere", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=600,
        **kwargs,
    )


def readings(series: int, points: int, seed: int = 4) -> pd.DataFrame:
    """A long table, rows of all series interleaved in time order as a
    historian exports them."""
    rng = np.random.default_rng(seed)
    tags = np.repeat(np.arange(series), points)
    ts = (
        T0
        + np.tile(np.arange(points, dtype=np.int64), series) * 1_000_000_000
        + rng.integers(0, 500_000_000, series * points)
    )
    frame = pd.DataFrame(
        {
            "tag": np.array([f"tag-{t:04d}" for t in range(series)], dtype=object)[tags],
            "time": ts.view("datetime64[ns]"),
            "reading": np.cumsum(rng.normal(0.0, 1.0, series * points)),
        }
    )
    return frame.sort_values("time", kind="stable").reset_index(drop=True)


@pytest.fixture(scope="module")
def small(tmp_path_factory) -> tuple[pd.DataFrame, Path]:
    """Twelve series in a folder of two files, two of them bad."""
    table = readings(12, 300)
    table.loc[table.index[table["tag"] == "tag-0003"][5], "reading"] = np.nan
    dup = table.index[table["tag"] == "tag-0007"]
    table.loc[dup[9], "time"] = table.loc[dup[8], "time"]
    folder = tmp_path_factory.mktemp("small") / "readings"
    folder.mkdir()
    table.iloc[:2000].to_parquet(folder / "part-0.parquet")
    table.iloc[2000:].to_parquet(folder / "part-1.parquet")
    return table, folder


def by_key(frame: pd.DataFrame, *columns: str) -> pd.DataFrame:
    return frame.sort_values(list(columns)).reset_index(drop=True)


def test_a_table_goes_to_streams_and_back_with_each_bad_series_named(small, tmp_path):
    table, folder = small
    streams = tmp_path / "streams.parquet"
    done = quillmere(
        "compress-table",
        folder,
        "--by",
        "tag",
        "--time",
        "time",
        "--value",
        "reading",
        "--max-error",
        "0.25",
        "-o",
        streams,
    )

    assert done.returncode == 1, "a failed series makes the run fail, after writing the others"
    expected = compress_frame(table, by="tag", time="time", value="reading", max_error=0.25)
    errors = sorted(expected["error"].dropna())
    assert done.stderr.splitlines() == errors and len(errors) == 2
    assert done.stdout.startswith("compressed 10 of 12 series (2 failed), 3,600 points;")
    written = by_key(pd.read_parquet(streams), "tag")
    assert [None if pd.isna(s) else bytes(s) for s in written["stream"]] == [
        None if pd.isna(s) else s for s in expected["stream"]
    ]

    back = tmp_path / "back.parquet"
    done = quillmere("decompress-table", streams, "-o", back)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("decompressed 10 series, ")
    pd.testing.assert_frame_equal(
        by_key(pd.read_parquet(back), "tag", "time"),
        # The value column comes back under the name it had.
        by_key(decompress_frame(expected, by="tag", value="reading"), "tag", "time"),
        check_dtype=False,
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["back.parquet", "streams.parquet"]


@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_a_percentage_bound_is_taken_of_each_series_own_range(small, tmp_path, engine):
    table, folder = small
    streams = tmp_path / "streams.parquet"
    done = quillmere(
        "compress-table", folder, "--by", "tag", "--value", "reading", "--max-error", "2.5%",
        "-o", streams, "--engine", engine, "-j", "1",
    )  # fmt: skip
    assert done.returncode == 1, done.stderr  # the two bad series
    written = pd.read_parquet(streams).set_index("tag")
    good = list(written.index[written["error"].isna()])
    assert len(good) == 10
    for tag in good:
        series = table[table["tag"] == tag].sort_values("time")
        vs = series["reading"].to_numpy()
        bound = 2.5 / 100 * float(np.ptp(vs))
        expected = quillmere_compress(series["time"].to_numpy().view(np.int64), vs, max_error=bound)
        assert bytes(written.loc[tag, "stream"]) == expected.data, tag
        assert written.loc[tag, "max_error"] <= bound


ERRORS = [
    ("a column that is not there", ["--value", "level", "--n-out", "5"], "quillmere: no column 'level'"),
    (
        "a setting the method does not take",
        ["--value", "reading", "--method", "rdp", "--n-out", "5"],
        "quillmere: --n-out is for",
    ),
    (
        "reading options for a Parquet table",
        ["--value", "reading", "--skip-rows", "1"],
        "quillmere: --skip-rows is for CSV input",
    ),
    (
        "a scheduler for the pandas engine",
        ["--value", "reading", "--n-out", "5", "--scheduler", "tcp://127.0.0.1:1"],
        "quillmere: --scheduler is for --engine dask or spark",
    ),
    (
        "a value column of text",
        ["--value", "tag", "--by", "time", "--time", "reading", "--n-out", "5"],
        "quillmere: value column 'tag' holds",
    ),
]


@pytest.mark.parametrize("extra, phrase", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_a_mistake_is_one_line_and_writes_nothing(small, tmp_path, extra, phrase):
    _, folder = small
    done = quillmere(
        "compress-table", folder, "--by", "tag", "--time", "time", *extra, "-o", tmp_path / "out.parquet"
    )
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and done.stderr.startswith(phrase), done.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.fixture(scope="module")
def large(tmp_path_factory) -> Path:
    """Enough work to interrupt: 300 series of 20,000 points."""
    folder = tmp_path_factory.mktemp("large") / "readings"
    folder.mkdir()
    table = readings(300, 20_000, seed=8)
    for i, part in enumerate(np.array_split(np.arange(len(table)), 6)):
        table.iloc[part].to_parquet(folder / f"part-{i}.parquet")
    return folder


def start(*args: object) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [sys.executable, "-m", "quillmere", *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )


def wait_for(process: subprocess.Popen[str], phrase: str) -> str:
    """Read stderr until ``phrase`` appears (the progress bar's label)."""
    assert process.stderr is not None
    seen = ""
    deadline = time.monotonic() + 300
    while phrase not in seen:
        char = process.stderr.read(1)
        assert char and time.monotonic() < deadline, f"never saw {phrase!r}: {seen!r}"
        seen += char
    return seen


# What each engine's progress shows once the compression is under way:
# Spark's console progress bar names its stages.
UNDER_WAY = {"pandas": "compressing", "dask": "compressing", "spark": "[Stage"}
# How long after that the interrupt comes: the cluster engines need a moment
# before their tasks run; the in-process engine is interrupted almost at once.
SETTLE_SECONDS = {"pandas": 0.1, "dask": 1.0, "spark": 1.0}


@pytest.mark.parametrize("engine", ["pandas", "dask", "spark"])
@pytest.mark.usefixtures("sigint_at_default")
def test_ctrl_c_midway_leaves_the_previous_output_and_nothing_else(large, tmp_path, engine):
    target = tmp_path / "streams.parquet"
    target.write_bytes(b"yesterday's output")
    process = start(
        "compress-table",
        large,
        "--by",
        "tag",
        "--time",
        "time",
        "--value",
        "reading",
        # The costliest work per point there is (VW's removal down to a few
        # points, searched for a byte budget) on one worker, so that it
        # outlasts the wait below by seconds: about 3 s in process and 5 s
        # on Dask on this machine, where a bound searched on two workers
        # finished within the wait once the searches got faster.
        "--max-bytes",
        "200",
        "--method",
        "vw",
        "-j",
        "1",
        "-o",
        target,
        "-f",
        "--engine",
        engine,
        "--progress",
    )
    wait_for(process, UNDER_WAY[engine])
    time.sleep(SETTLE_SECONDS[engine])
    os.killpg(process.pid, signal.SIGINT)  # as Ctrl-C does: the whole foreground group
    _, err = process.communicate(timeout=120)

    assert process.returncode == 130, err
    assert err.rstrip().endswith("quillmere: interrupted") and "Traceback" not in err
    assert target.read_bytes() == b"yesterday's output"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["streams.parquet"]


def test_a_worker_killed_midway_still_gives_the_whole_output(large, tmp_path):
    psutil = pytest.importorskip("psutil")
    target = tmp_path / "streams.parquet"
    process = start(
        "compress-table",
        large,
        "--by",
        "tag",
        "--time",
        "time",
        "--value",
        "reading",
        "--epsilon",
        "0.5",
        "--method",
        "rdp",
        "-o",
        target,
        "--engine",
        "dask",
        "--progress",
    )
    wait_for(process, "compressing")
    # The worker processes the local cluster spawned (not its resource tracker).
    workers = [
        p
        for p in psutil.Process(process.pid).children(recursive=True)
        if "spawn_main" in " ".join(p.cmdline())
    ]
    assert len(workers) == 2, [" ".join(p.cmdline()) for p in workers]
    workers[0].kill()
    out, err = process.communicate(timeout=600)

    assert process.returncode == 0, err
    table = pd.read_parquet(large)
    expected = compress_frame(table, by="tag", time="time", value="reading", method="rdp", epsilon=0.5)
    written = by_key(pd.read_parquet(target), "tag")
    assert [bytes(s) for s in written["stream"]] == list(expected["stream"])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["streams.parquet"]


def test_outputs_default_to_names_beside_the_input_and_never_replace_it(small, tmp_path):
    _, folder = small
    readings = tmp_path / "readings"
    shutil.copytree(folder, readings)
    compressed = quillmere("compress-table", readings, "--by", "tag", "--value", "reading", "--n-out", "5")
    assert (
        compressed.returncode == 1 and "-> " + str(tmp_path / "readings.streams.parquet") in compressed.stdout
    )
    decompressed = quillmere("decompress-table", tmp_path / "readings.streams.parquet")
    assert decompressed.returncode == 0, decompressed.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "readings",
        "readings.streams.parquet",
        "readings.table.parquet",
    ]

    # The output's folder would be replaced, and the input with it.
    refused = quillmere(
        "compress-table", readings / "part-0.parquet", "--by", "tag", "--n-out", "5", "-o", readings
    )
    assert refused.returncode == 1
    assert (
        refused.stderr == f"quillmere: refusing to replace {readings}, which holds the input "
        f"{readings / 'part-0.parquet'}\n"
    )
    assert sorted(p.name for p in readings.iterdir()) == ["part-0.parquet", "part-1.parquet"]
