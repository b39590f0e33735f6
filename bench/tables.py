"""Many series at once: compress-table and compress_frame on Dask and Spark, over a long table
on disk.

Generates a table of SERIES series x POINTS points as a Parquet dataset under
build/bench-tables/ (one file per block of time, every file holding rows of
every series, as a historian's export does, so each engine has to shuffle),
then compresses it end to end, Parquet to Parquet:

* Dask, compress-table's engine (``--scheduler``) on a LocalCluster of 1 and
  then 2 single-threaded worker processes, each with a memory limit
  (--worker-memory);
* Spark, compress-table's engine (its Python workers read the row groups
  with Arrow) in a session of local[1] and then local[2];
* spark-frame, compress_frame on Spark's own reading of the table, in the
  same sessions: every row passes through the JVM on its way to Python.

Each engine first compresses one file of the table untimed, so that start-up
(worker processes importing pandas and quillmere, the JVM warming up) is not
counted. For each run it records the wall time, the points per second, and the peak
resident memory of every process the run started (Dask's workers; Spark's
JVM and its Python workers), taken as the larger of a 0.2 s sampling of RSS
and the kernel's high-water mark (VmHWM) read at the end. Writes
bench/results/tables.md (and .json); a run at another scale than the default
writes to bench/results/quick/ instead.

    .venv/bin/python bench/tables.py                          # 10^4 x 10^4 (10^8 rows)
    .venv/bin/python bench/tables.py --series 200 --points 20000
    .venv/bin/python bench/tables.py --engines dask --workers 1,2
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import sys
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import readme_block

REPO = Path(__file__).resolve().parents[1]
FULL_SERIES = 10_000
FULL_POINTS = 10_000
T0 = 1_700_000_000_000_000_000
# dask and spark: compress-table's engines, Parquet files in and out;
# spark-frame: compress_frame on Spark's own reading of the table.
ENGINES = ("dask", "spark", "spark-frame")


def generate(folder: Path, series: int, points: int, rows_per_file: int) -> int:
    """Writes the table once (kept between runs) and returns its row count.

    Each series is a random walk sampled every second with a jitter of up to
    0.2 s; within each file the rows are in time order across all series.
    """
    stamp = folder / "_complete"
    if stamp.exists() and stamp.read_text() == f"{series} {points}":
        return series * points
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    block = max(1, rows_per_file // series)
    rng = np.random.default_rng(7)
    level = np.zeros(series)
    keys = np.arange(series, dtype=np.int32)
    for number, start in enumerate(range(0, points, block)):
        count = min(block, points - start)
        steps = rng.normal(0.0, 1.0, size=(count, series))
        walk = level + np.cumsum(steps, axis=0)
        level = walk[-1]
        index = np.arange(start, start + count, dtype=np.int64)[:, None]
        jitter = rng.integers(0, 200_000_000, size=(count, series))
        ts = T0 + index * 1_000_000_000 + jitter
        table = pa.table(
            {
                "series": np.tile(keys, count),
                "time": pa.array(ts.ravel(), type=pa.timestamp("ns")),
                "value": walk.ravel(),
            }
        )
        pq.write_table(table, folder / f"part-{number:05d}.parquet", row_group_size=1_000_000)
    stamp.write_text(f"{series} {points}")
    return series * points


class PeakMemory:
    """Peak resident memory of every process below this one, by pid."""

    def __init__(self) -> None:
        import psutil

        self._psutil = psutil
        self.peaks: dict[int, tuple[str, int]] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self) -> None:
        me = self._psutil.Process()
        while not self._stop.wait(0.2):
            self.read(me.children(recursive=True))

    def read(self, processes: list[Any]) -> None:
        for process in processes:
            try:
                rss = process.memory_info().rss
                hwm = _vm_hwm(process.pid)
                name = " ".join(process.cmdline()[:3])
            except (self._psutil.NoSuchProcess, self._psutil.AccessDenied, FileNotFoundError):
                continue
            old = self.peaks.get(process.pid, (name, 0))[1]
            self.peaks[process.pid] = (name, max(old, rss, hwm))

    def __enter__(self) -> PeakMemory:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.read(self._psutil.Process().children(recursive=True))
        self._stop.set()
        self._thread.join()


def _vm_hwm(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def run_dask(
    source: Path, target: Path, workers: int, worker_memory: str, settings: dict[str, Any]
) -> dict[str, Any]:
    """compress-table's Dask engine on a cluster of ``workers`` processes
    with a memory limit each, as ``--scheduler`` runs it."""
    from distributed import Client, LocalCluster

    from quillmere.tables.table_files import compress_table

    with (
        LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            memory_limit=worker_memory,
            dashboard_address=None,
        ) as cluster,
        Client(cluster) as client,
    ):
        worker_pids = set(client.run(os.getpid).values())
        address = cluster.scheduler_address

        def run(part: Path, out: Path) -> None:
            compress_table(
                part,
                out,
                by=["series"],
                time="time",
                value="value",
                engine="dask",
                scheduler=address,
                **settings,
            )

        # Warm-up on one file: the workers import pandas, pyarrow and quillmere once.
        run(sorted(source.glob("*.parquet"))[0], Path(str(target) + "-warm-up"))
        shutil.rmtree(str(target) + "-warm-up")
        with PeakMemory() as memory:
            start = time.perf_counter()
            run(source, target)
            elapsed = time.perf_counter() - start
    peaks = [peak for pid, (_, peak) in memory.peaks.items() if pid in worker_pids]
    return {"elapsed": elapsed, "peak_per_worker": peaks}


def run_spark(
    source: Path, target: Path, cores: int, settings: dict[str, Any], from_files: bool
) -> dict[str, Any]:
    """compress-table's Spark engine (``from_files``: the Python workers read
    the row groups) in a session of ``cores`` local cores, or compress_frame
    on Spark's own reading of the table."""
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    import quillmere
    from quillmere.tables.table_files import compress_table

    session = (
        SparkSession.builder.master(f"local[{cores}]")
        .appName("quillmere-bench")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", str(4 * cores))
        .config("spark.sql.legacy.parquet.nanosAsLong", "true")
        .config("spark.driver.memory", "2g")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    try:

        def run(part: Path, out: Path) -> None:
            if from_files:
                compress_table(
                    part, out, by=["series"], time="time", value="value", engine="spark", **settings
                )
            else:
                table = session.read.parquet(str(part))
                result = quillmere.compress_frame(table, by="series", time="time", value="value", **settings)
                result.write.mode("overwrite").parquet(str(out))

        # Warm-up on one file: the JVM compiles its hot paths, and the Python
        # workers start and import pandas, pyarrow and quillmere.
        run(sorted(source.glob("*.parquet"))[0], Path(str(target) + "-warm-up"))
        shutil.rmtree(str(target) + "-warm-up")
        with PeakMemory() as memory:
            start = time.perf_counter()
            run(source, target)
            elapsed = time.perf_counter() - start
    finally:
        session.stop()
    jvm = [peak for name, peak in memory.peaks.values() if "java" in name]
    python_workers = [peak for name, peak in memory.peaks.values() if "java" not in name]
    return {"elapsed": elapsed, "peak_jvm": jvm, "peak_python_workers": python_workers}


@contextmanager
def fresh(folder: Path) -> Iterator[Path]:
    shutil.rmtree(folder, ignore_errors=True)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def parse_settings(text: str) -> dict[str, Any]:
    settings: dict[str, Any] = {}
    for item in text.split(","):
        name, _, raw = item.partition("=")
        settings[name.strip()] = (
            raw
            if name.strip() == "method"
            else (int(raw) if name.strip() in ("n_out", "max_bytes") else float(raw))
        )
    return settings


def gib(n: float) -> str:
    return f"{n / 2**30:.2f}"


def report(results: dict[str, Any]) -> str:
    lines = [
        "# Many series: compress-table and compress_frame on Dask and Spark",
        "",
        f"Table: {results['series']:,} series x {results['points']:,} points = {results['rows']:,} rows, "
        f"Parquet ({results['files']} files, {results['bytes_on_disk'] / 2**20:,.0f} MiB); "
        f"settings {results['settings']}; Parquet to Parquet, end to end.",
        f"Machine: {results['machine']}; {results['when']}. 1-minute load average "
        f"{results['load_before']:.1f} before the runs and {results['load_after']:.1f} after them "
        "(other work on the machine counts; the benchmark itself adds about its number of workers).",
        "",
        "| engine | workers | seconds | points/s | speed-up | peak memory per worker (GiB) |",
        "|---|---|---|---|---|---|",
    ]
    for engine in ENGINES:
        runs = [r for r in results["runs"] if r["engine"] == engine]
        base = runs[0]["points_per_second"] if runs else 1.0
        for run in runs:
            if engine == "dask":
                memory = ", ".join(gib(p) for p in run["peak_per_worker"])
            else:
                memory = (
                    # Short-lived helper processes (a version probe) are not workers.
                    f"JVM {', '.join(gib(p) for p in run['peak_jvm'] if p > 2**26)}; Python workers max "
                    f"{gib(max(run['peak_python_workers'], default=0))}"
                )
            lines.append(
                f"| {engine} | {run['workers']} | {run['elapsed']:.1f} | "
                f"{run['points_per_second']:,.0f} | {run['points_per_second'] / base:.2f}x | "
                f"{memory} |"
            )
    dask = {r["workers"]: r["points_per_second"] for r in results["runs"] if r["engine"] == "dask"}
    spark = {r["workers"]: r["points_per_second"] for r in results["runs"] if r["engine"] == "spark"}
    if 2 in dask and 2 in spark:
        lines += ["", f"Spark's throughput at 2 workers is {spark[2] / dask[2]:.2f}x Dask's."]
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--series", type=int, default=FULL_SERIES)
    parser.add_argument("--points", type=int, default=FULL_POINTS)
    parser.add_argument("--rows-per-file", type=int, default=5_000_000)
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--workers", default="1,2")
    parser.add_argument("--worker-memory", default="2GiB", help="Dask's memory limit per worker")
    parser.add_argument(
        "--settings",
        default="method=rdp,epsilon=0.05",
        help="compress_frame settings, e.g. method=vw,max_error=0.5",
    )
    parser.add_argument(
        "--output",
        type=Path,
        help="folder for tables.md and tables.json (default: "
        "bench/results for the full size, bench/results/quick otherwise)",
    )
    args = parser.parse_args(argv)

    full = (args.series, args.points) == (FULL_SERIES, FULL_POINTS)
    out_dir = args.output or (REPO / "bench" / "results" if full else REPO / "bench" / "results" / "quick")
    out_dir.mkdir(parents=True, exist_ok=True)
    work = REPO / "build" / "bench-tables"
    source = work / f"table-{args.series}x{args.points}"
    print(f"generating {args.series} x {args.points} under {source}", flush=True)
    rows = generate(source, args.series, args.points, args.rows_per_file)
    settings = parse_settings(args.settings)
    files = sorted(source.glob("*.parquet"))
    results: dict[str, Any] = {
        "series": args.series,
        "points": args.points,
        "rows": rows,
        "files": len(files),
        "bytes_on_disk": sum(f.stat().st_size for f in files),
        "settings": args.settings,
        "machine": f"{platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}",
        "when": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "load_before": os.getloadavg()[0],
        "runs": [],
    }
    runners: dict[str, Callable[[Path, int], dict[str, Any]]] = {
        "dask": lambda target, n: run_dask(source, target, n, args.worker_memory, settings),
        "spark": lambda target, n: run_spark(source, target, n, settings, from_files=True),
        "spark-frame": lambda target, n: run_spark(source, target, n, settings, from_files=False),
    }
    for engine in args.engines.split(","):
        for workers in (int(w) for w in args.workers.split(",")):
            with fresh(work / f"out-{engine}-{workers}") as target:
                print(f"{engine} with {workers} worker(s) ...", flush=True)
                run = runners[engine](target, workers)
            # What the run wrote (its output, a worker's spilled partitions)
            # reaches the disk before the next run starts, not during it.
            os.sync()
            time.sleep(5)
            run.update(engine=engine, workers=workers, points_per_second=rows / run["elapsed"])
            print(f"  {run['elapsed']:.1f} s, {run['points_per_second']:,.0f} points/s", flush=True)
            results["runs"].append(run)
    results["load_after"] = os.getloadavg()[0]
    (out_dir / "tables.json").write_text(json.dumps(results, indent=2) + "\n")
    (out_dir / "tables.md").write_text(report(results))
    if readme_block.is_results_dir(out_dir):
        # The README shows the report without its title.
        readme_block.update_readmes("tables", report(results).split("\n", 2)[2])
    print(report(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
