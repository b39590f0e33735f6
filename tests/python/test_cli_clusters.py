"""The table commands on clusters as their users run them: a `dask scheduler`
with a `dask worker`, a Spark standalone master with a worker, named the
ways their users name them, and what goes wrong with a wrong one."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

from quillmere import compress_frame  # noqa: E402
from quillmere.tables.dask_workers import ArrowPerWorker  # noqa: E402

T0 = 1_700_000_000_000_000_000


def quillmere(*args: object, cwd: Path | None = None, env: dict[str, str] | None = None):
    return subprocess.run(
        [sys.executable, "-m", "quillmere", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=900,
        cwd=cwd,
        env={**os.environ, **(env or {})},
    )


@pytest.fixture(scope="module")
def readings() -> pd.DataFrame:
    rng = np.random.default_rng(12)
    series, points = 6, 400
    return pd.DataFrame(
        {
            "tag": np.repeat([f"s{i}" for i in range(series)], points),
            "time": np.tile(np.arange(points, dtype=np.int64), series) * 1_000_000_000 + T0,
            "value": np.cumsum(rng.normal(0, 1, series * points)),
        }
    )


def streams_by_tag(path: Path) -> list[bytes]:
    frame = pd.read_parquet(path).sort_values("tag")
    return [bytes(s) for s in frame["stream"]]


def expected_streams(readings: pd.DataFrame) -> list[bytes]:
    frame = compress_frame(readings, by="tag", time="time", value="value", method="vw", n_out=30)
    return [bytes(s) for s in frame.sort_values("tag")["stream"]]


def plugins_on(address: str) -> list[str]:
    distributed = pytest.importorskip("distributed")
    with distributed.Client(address, timeout=60) as client:
        return list(client.run_on_scheduler(lambda dask_scheduler: sorted(dask_scheduler.worker_plugins)))


@pytest.mark.parametrize("named_by", ["DASK_SCHEDULER_ADDRESS", "--scheduler-file", "--scheduler"])
def test_dask_runs_on_the_scheduler_it_is_named_with_relative_paths(
    dask_scheduler, readings, tmp_path, named_by
):
    address, scheduler_file = dask_scheduler
    readings.to_parquet(tmp_path / "readings.parquet")
    env, extra = {}, []
    if named_by == "DASK_SCHEDULER_ADDRESS":
        env["DASK_SCHEDULER_ADDRESS"] = address
    elif named_by == "--scheduler-file":
        extra = ["--scheduler-file", scheduler_file]
    else:
        extra = ["--scheduler", address]
    # Relative names, from a folder the worker does not run in.
    done = quillmere(
        "compress-table", "readings.parquet", "--by", "tag", "--n-out", "30", "-o", "out.parquet",
        "--engine", "dask", *extra, cwd=tmp_path, env=env,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert done.stderr == f"quillmere: note: on the Dask scheduler {address} (from {named_by})\n"
    assert streams_by_tag(tmp_path / "out.parquet") == expected_streams(readings)
    # The cluster is shared: the command's worker plugin went with it.
    assert ArrowPerWorker.NAME not in plugins_on(address)


def test_with_no_worker_left_a_dask_run_ends_after_the_timeout_with_no_output(
    dask_scheduler_without_workers, readings, tmp_path
):
    readings.to_parquet(tmp_path / "readings.parquet")
    done = quillmere(
        "compress-table", tmp_path / "readings.parquet", "--by", "tag", "--n-out", "30",
        "-o", tmp_path / "out.parquet", "--engine", "dask", "--scheduler", dask_scheduler_without_workers,
        "--timeout", "2", "-q",
    )  # fmt: skip
    assert done.returncode == 1
    assert done.stderr.startswith("quillmere: no Dask worker left for 2 s (") and done.stderr.endswith(
        "partitions to go); nothing was written (--timeout sets the wait)\n"
    ), done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["readings.parquet"]


def _closed_port() -> int:
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


@pytest.mark.parametrize(
    ("engine", "address", "said"),
    [
        ("dask", "spark://127.0.0.1:7077", "{address} is a Spark master's address; the Dask engine"),
        ("spark", "tcp://127.0.0.1:8786", "{address} is a Dask scheduler's address; the Spark engine"),
        ("dask", "tcp://127.0.0.1:{port}", "cannot reach the Dask scheduler {address} (from --scheduler)"),
        ("spark", "spark://127.0.0.1:{port}", "cannot reach the Spark master {address} (from --scheduler)"),
    ],
)  # fmt: skip
def test_a_wrong_or_dead_cluster_address_is_one_line(readings, tmp_path, engine, address, said):
    address = address.format(port=_closed_port())
    readings.to_parquet(tmp_path / "readings.parquet")
    done = quillmere(
        "compress-table", tmp_path / "readings.parquet", "--by", "tag", "--n-out", "30",
        "-o", tmp_path / "out.parquet", "--engine", engine, "--scheduler", address,
    )  # fmt: skip
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and done.stderr.startswith(
        "quillmere: " + said.format(address=address)
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["readings.parquet"]


def test_spark_runs_on_the_master_the_environment_names_silently_with_q(spark_standalone, readings, tmp_path):
    import json
    import urllib.request

    master, status = spark_standalone
    readings.to_parquet(tmp_path / "readings.parquet")
    env = {
        "PYSPARK_SUBMIT_ARGS": f"--master {master} --conf spark.ui.enabled=false pyspark-shell",
        "PYSPARK_PYTHON": sys.executable,
        "SPARK_LOCAL_IP": "127.0.0.1",
    }
    # Relative names, from a folder the worker does not run in.
    done = quillmere(
        "compress-table", "readings.parquet", "--by", "tag", "--n-out", "30", "-o", "out.parquet",
        "--engine", "spark", "--conf", "spark.executor.memory=512m", "-q", cwd=tmp_path, env=env,
    )  # fmt: skip
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert streams_by_tag(tmp_path / "out.parquet") == expected_streams(readings)
    with urllib.request.urlopen(status, timeout=30) as answer:
        ran = json.load(answer)
    assert "quillmere" in [app["name"] for app in ran["activeapps"] + ran["completedapps"]]


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        ({}, (None, "")),
        ({"defaults": "spark://d:1"}, ("spark://d:1", "spark-defaults.conf")),
        ({"defaults": "spark://d:1", "submit": "spark://s:2"}, ("spark://s:2", "PYSPARK_SUBMIT_ARGS")),
        ({"submit": "spark://s:2", "conf": "spark://c:3"}, ("spark://c:3", "--conf")),
        ({"conf": "spark://c:3", "scheduler": "spark://m:4"}, ("spark://m:4", "--scheduler")),
    ],
)
def test_the_spark_master_is_the_one_spark_itself_would_take(monkeypatch, tmp_path, given, expected):
    """Without --scheduler, the master spark-submit and pyspark would use:
    --conf spark.master, then PYSPARK_SUBMIT_ARGS, then spark-defaults.conf."""
    from quillmere.tables.table_files import Cluster, _spark_master_named

    pytest.importorskip("pyspark")
    monkeypatch.setenv("SPARK_CONF_DIR", str(tmp_path))
    monkeypatch.delenv("PYSPARK_SUBMIT_ARGS", raising=False)
    if "defaults" in given:
        (tmp_path / "spark-defaults.conf").write_text(f"# ours\nspark.master   {given['defaults']}\n")
    if "submit" in given:
        monkeypatch.setenv("PYSPARK_SUBMIT_ARGS", f"--master {given['submit']} pyspark-shell")
    conf = (("spark.master", given["conf"]),) if "conf" in given else ()
    assert _spark_master_named(Cluster(given.get("scheduler"), conf=conf)) == expected
