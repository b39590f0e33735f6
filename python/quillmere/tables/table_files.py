"""Long tables on disk: Parquet in, Parquet out, on pandas, Dask or Spark.

What the ``compress-table`` and ``decompress-table`` commands run. The
input is a Parquet file or a folder of parts. The pandas engine reads it a
row group at a time into this process; Dask and Spark read it on their
workers, so a table larger than memory works there. The output appears in
one step: everything is written to a temporary path beside the target,
which is renamed into place only when the run finished, so an interrupt, a
failed run or a lost worker never leaves a partial output. The pandas engine
writes one file; Dask and Spark write a folder of parts, one per partition,
from the workers.
"""

from __future__ import annotations

import contextlib
import logging
import os
import shutil
import signal
import sys
import threading
import uuid
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal

from quillmere.errors import require
from quillmere.progress import Progress
from quillmere.tables.frames import (
    _SPARK_ROWS_PER_PARTITION,
    RESULT_COLUMNS,
    TimeType,
    _compress_gathered,
    _compress_job,
    _compress_partition,
    _decompress_partition,
    _default_workers,
    _gather_windows,
    _gathered_schema,
    _Job,
    _make_job,
    _nullable_integers,
    _spark_result_schema,
    _Unpack,
    decompress_frame,
)

__all__ = [
    "ENGINES",
    "TableSummary",
    "compress_table",
    "decompress_table",
    "replace_atomically",
    "stored_names",
]

Engine = Literal["pandas", "dask", "spark"]
ENGINES: tuple[Engine, ...] = ("pandas", "dask", "spark")
# Series per row group of the pandas engine's output.
_ROW_GROUP_SERIES = 10_000
# Failed series whose messages a worker sends back; the rest are counted.
_ERRORS_KEPT = 20


@dataclass
class TableSummary:
    """What a run did: series (or, decompressing, points) and sizes on disk."""

    series: int = 0
    failed: int = 0
    points: int = 0
    bytes_in: int = 0
    bytes_out: int = 0
    errors: list[str] = field(default_factory=list)

    def add(self, other: TableSummary) -> None:
        self.series += other.series
        self.failed += other.failed
        self.points += other.points
        self.errors.extend(other.errors[: max(0, _ERRORS_KEPT - len(self.errors))])


def size_on_disk(path: Path) -> int:
    if path.is_dir():
        return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())
    return path.stat().st_size if path.exists() else 0


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


@contextlib.contextmanager
def replace_atomically(target: Path) -> Iterator[Path]:
    """Yield a path beside ``target`` that does not exist yet, for a file or
    a folder; on success it takes the place of ``target`` (a previous
    output, file or folder, is removed only once the new one is in place),
    on any failure or interrupt it is removed and ``target`` is untouched."""
    folder = target.parent if str(target.parent) else Path(".")
    if not folder.is_dir():
        raise FileNotFoundError(f"quillmere: cannot write {target}: folder {folder} does not exist")
    temporary = folder / f".{target.name}.{uuid.uuid4().hex[:12]}.part"
    try:
        yield temporary
        if not temporary.exists():
            raise RuntimeError(f"quillmere: nothing was written for {target}")
        if target.exists() or target.is_symlink():
            aside = folder / f".{target.name}.{uuid.uuid4().hex[:12]}.old"
            os.rename(target, aside)
            try:
                os.rename(temporary, target)
            except BaseException:
                os.rename(aside, target)
                raise
            _remove(aside)
        else:
            os.rename(temporary, target)
    except BaseException:
        _remove(temporary)
        raise


def _dataset(source: Path) -> Any:
    ds = require("pyarrow.dataset", "parquet", "reading Parquet tables")
    if not source.exists():
        raise FileNotFoundError(f"quillmere: {source}: no such file or folder")
    pa = require("pyarrow", "parquet", "reading Parquet tables")
    try:
        return ds.dataset(str(source), format="parquet")
    except (pa.ArrowInvalid, OSError) as error:
        reason = " ".join(str(error).split()).split(". ")[0]
        raise ValueError(
            f"quillmere: {source}: not a Parquet file or folder of Parquet files ({reason}); "
            "a CSV table is read when its name ends .csv, .csv.gz, .tsv or .txt"
        ) from None


def _summarise_streams(frame: Any) -> TableSummary:
    """Counts of one partition of compress_frame's output."""
    failed = frame["error"].notna()
    messages = [str(m) for m in frame.loc[failed, "error"].head(_ERRORS_KEPT)]
    return TableSummary(
        series=len(frame), failed=int(failed.sum()), points=int(frame["n_input"].sum()), errors=messages
    )


def _write_part(frame: Any, path: str, summarise: Callable[[Any], TableSummary]) -> TableSummary:
    """A worker writes its partition's file and sends back only its counts."""
    pa = require("pyarrow", "parquet", "writing Parquet tables")
    pq = require("pyarrow.parquet", "parquet", "writing Parquet tables")
    pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), path)
    return summarise(frame)


def _summarise_points(frame: Any) -> TableSummary:
    """Counts of one partition of decompress_frame's output, whose last two
    columns are the time and the value; each stream lies in one partition."""
    keys = list(frame.columns[:-2])
    return TableSummary(series=len(frame[keys].drop_duplicates()), points=len(frame))


@contextlib.contextmanager
def _dask_client(scheduler: str | None, workers: int | None) -> Iterator[Any]:
    """A client of ``scheduler``; without one, the client this process
    already has, or else a local cluster of ``workers`` processes for this run."""
    distributed = require("distributed", "dask", "the Dask engine")
    if scheduler is not None:
        with distributed.Client(scheduler) as client:
            _fit_workers(client)
            yield client
        return
    try:
        yield distributed.default_client()
        return
    except ValueError:  # no client yet
        pass
    with _local_cluster(distributed, workers or 2) as cluster, distributed.Client(cluster) as client:
        _fit_workers(client)
        yield client


def _fit_workers(client: Any) -> None:
    """Fits pyarrow to each worker of the command's cluster, those that
    join later included."""
    from quillmere.tables.dask_workers import ArrowPerWorker

    client.register_plugin(ArrowPerWorker(), name=ArrowPerWorker.NAME)


@contextlib.contextmanager
def _local_cluster(distributed: Any, workers: int) -> Iterator[Any]:
    """A cluster of this run's own worker processes, which leave Ctrl-C to
    this process: they share the terminal's process group, and would
    otherwise each print a traceback while this one shuts them down. A
    process started with SIGINT ignored keeps it ignored, so the handler is
    swapped only while the cluster starts. What the cluster logs while it
    stops workers mid-task (warnings, lost heartbeats) is noise on a command
    line: failures reach this process as exceptions anyway."""
    in_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN) if in_main_thread else None
    try:
        cluster = distributed.LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            silence_logs=logging.CRITICAL,
        )
    finally:
        if in_main_thread:
            signal.signal(signal.SIGINT, previous)
    with cluster:
        yield cluster


def _cluster_workers(client: Any) -> int:
    return max(1, len(client.scheduler_info().get("workers", {})))


def _row_groups_per_partition(source: Path, workers: int) -> int | str:
    """How many row groups of a file make one Dask partition: Dask reads a
    small file as one partition, which one worker then compresses alone,
    however many row groups it has. With fewer files than two per worker,
    each file is split into runs of row groups so that every worker gets
    some; otherwise Dask's own choice ("infer") stands."""
    dataset = _dataset(source)
    counts = [fragment.metadata.num_row_groups for fragment in dataset.get_fragments()]
    wanted = 2 * workers
    if not counts or len(counts) >= wanted or max(counts) < 2:
        return "infer"
    per_file = -(-wanted // len(counts))
    return max(1, -(-max(counts) // per_file))


def _run_dask_parts(
    frame: Any, folder: Path, summarise: Callable[[Any], TableSummary], client: Any, progress: bool, what: str
) -> TableSummary:
    """Each partition of ``frame`` computed and written by a worker as one
    part of ``folder``; the counts come back, never the data."""
    dask = require("dask", "dask", "the Dask engine")
    distributed = require("distributed", "dask", "the Dask engine")
    folder.mkdir()
    parts = frame.to_delayed()
    writes = [
        dask.delayed(_write_part)(part, str(folder / f"part-{i:05d}.parquet"), summarise)
        for i, part in enumerate(parts)
    ]
    futures = client.compute(writes)
    summary = TableSummary()
    try:
        with Progress(len(futures), what, progress, unit="partitions") as bar:
            for future in distributed.as_completed(futures):
                summary.add(future.result())
                bar.update()
    except BaseException:
        client.cancel(futures)
        raise
    return summary


# Parquet's nanosecond timestamps, as pandas writes them, read as integer
# nanoseconds instead of being refused.
_SPARK_SETTINGS = {"spark.sql.legacy.parquet.nanosAsLong": "true"}


class _FromPy4j(logging.Filter):
    """Drops what py4j logs through the root logger: on Ctrl-C it logs the
    interrupted call to the JVM with its traceback, although the interrupt
    itself reaches this process as an exception and is reported as such."""

    def filter(self, record: logging.LogRecord) -> bool:
        return f"{os.sep}py4j{os.sep}" not in record.pathname


@contextlib.contextmanager
def _spark_session(scheduler: str | None, workers: int | None, progress: bool) -> Iterator[Any]:
    """A session on the master ``scheduler`` (default local[workers]); the
    session this process already runs, when there is one and no master is
    named, with our settings for the length of the run."""
    require("pyspark", "spark", "the Spark engine")
    quiet = _FromPy4j()
    logging.getLogger().addFilter(quiet)
    try:
        with warnings.catch_warnings():
            # Spark warns, as it starts and on every pandas function, that it
            # has not been checked against this pandas; the tests check what
            # it does here.
            warnings.filterwarnings("ignore", "PySpark does not yet fully support pandas", FutureWarning)
            with _spark_session_of(scheduler, workers, progress) as session:
                yield session
    finally:
        logging.getLogger().removeFilter(quiet)


@contextlib.contextmanager
def _spark_session_of(scheduler: str | None, workers: int | None, progress: bool) -> Iterator[Any]:
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    active = SparkSession.getActiveSession() if scheduler is None else None
    if active is not None:
        before: dict[str, str | None] = {name: active.conf.get(name, None) for name in _SPARK_SETTINGS}
        for name, setting in _SPARK_SETTINGS.items():
            active.conf.set(name, setting)
        try:
            yield active
        finally:
            for name, previous in before.items():
                if previous is None:
                    active.conf.unset(name)
                else:
                    active.conf.set(name, previous)
        return
    builder = (
        SparkSession.builder.master(scheduler or f"local[{workers or 2}]")
        .appName("quillmere")
        .config("spark.ui.showConsoleProgress", "true" if progress else "false")
    )
    for name, setting in _SPARK_SETTINGS.items():
        builder = builder.config(name, setting)
    session = builder.getOrCreate()
    session.sparkContext.setLogLevel("ERROR")
    try:
        yield session
    except BaseException:
        # The stop returns while tasks of an interrupted or failed run are
        # still winding down in the JVM, and those then log the stop's own
        # doing (blocks and scratch files gone) as errors, after and over
        # the one line that says what happened.
        session.sparkContext.setLogLevel("OFF")
        raise
    finally:
        session.stop()


def _read_in_process(source: Path, columns: list[str], progress: bool, what: str) -> Any:
    """The chosen columns of a Parquet dataset as one pandas DataFrame, read
    a row group at a time."""
    pa = require("pyarrow", "parquet", "reading Parquet tables")
    dataset = _dataset(source)
    batches = []
    with Progress(dataset.count_rows(), what, progress, unit="rows") as bar:
        for batch in dataset.to_batches(columns=columns):
            batches.append(batch)
            bar.update(batch.num_rows)
    schema = dataset.schema
    table = pa.Table.from_batches(batches, schema=pa.schema([schema.field(c) for c in columns]))
    del batches
    # Each column's Arrow memory is released as pandas takes it over, so the
    # table is not held twice.
    return table.to_pandas(self_destruct=True, split_blocks=True, types_mapper=_nullable_integers().get)


def compress_table(
    source: Path,
    target: Path,
    *,
    by: Sequence[str],
    time: str,
    value: str,
    method: str,
    epsilon: float | None = None,
    n_out: int | None = None,
    max_error: float | None = None,
    max_bytes: int | None = None,
    relative: bool = False,
    pack: bool = False,
    min_points: int = 1,
    engine: Engine = "pandas",
    scheduler: str | None = None,
    workers: int | None = None,
    progress: bool = False,
    dropna: bool = False,
    duplicates: str | None = None,
) -> TableSummary:
    """compress_frame from one Parquet dataset into another; ``relative``:
    ``max_error`` is a percentage of each series' value range; ``dropna``
    and ``duplicates`` as in compress_frame."""
    columns = list(_dataset(source).schema.names)
    job = _make_job(
        columns,
        by,
        time,
        value,
        method=method,
        epsilon=epsilon,
        n_out=n_out,
        max_error=max_error,
        max_bytes=max_bytes,
        pack=pack,
        min_points=min_points,
        relative=relative,
        dropna=dropna,
        duplicates=duplicates,
    )
    wanted = [*job.by, job.time, job.value]
    bytes_in = size_on_disk(source)
    with replace_atomically(target) as temporary:
        if engine == "pandas":
            frame = _read_in_process(source, wanted, progress, "reading")
            threads = _default_workers() if workers is None else workers
            with Progress(
                int(frame.groupby(list(job.by), dropna=False).ngroups), "compressing", progress
            ) as bar:
                result = _compress_partition(frame, job, threads, bar.update)
            del frame
            pa = require("pyarrow", "parquet", "writing Parquet tables")
            pq = require("pyarrow.parquet", "parquet", "writing Parquet tables")
            written = pa.Table.from_pandas(result, preserve_index=False)
            metadata = {**(written.schema.metadata or {}), _NAMES_KEY: _names_json(job.time, job.value)}
            pq.write_table(
                written.replace_schema_metadata(metadata), temporary, row_group_size=_ROW_GROUP_SERIES
            )
            summary = _summarise_streams(result)
        elif engine == "dask":
            dd = require("dask.dataframe", "dask", "the Dask engine")
            with _dask_client(scheduler, workers) as client:
                table = dd.read_parquet(
                    str(source),
                    columns=wanted,
                    arrow_to_pandas={"types_mapper": _nullable_integers().get},
                    split_row_groups=_row_groups_per_partition(source, _cluster_workers(client)),
                )
                result = _compress_job(table, job)
                summary = _run_dask_parts(
                    result, temporary, _summarise_streams, client, progress, "compressing"
                )
        else:
            with _spark_session(scheduler, workers, progress) as spark:
                table = spark.read.parquet(str(source))
                result = _compress_spark_files(spark, table, source, job)
                if result is None:
                    result = _compress_job(table, job)
                result.write.parquet(str(temporary))
            summary = _summarise_streams(_read_in_process(temporary, ["n_input", "error"], False, ""))
        if temporary.is_dir():
            (temporary / _NAMES_FILE).write_text(_names_json(job.time, job.value).decode(), encoding="utf-8")
    summary.bytes_in = bytes_in
    summary.bytes_out = size_on_disk(target)
    return summary


# Nanoseconds in one unit of each Parquet timestamp.
_NANOSECONDS_PER = {"s": 1_000_000_000, "ms": 1_000_000, "us": 1_000, "ns": 1}


def _compress_spark_files(spark: Any, table: Any, source: Path, job: _Job) -> Any:
    """compress_frame of the Parquet dataset ``source`` on Spark, with each
    task reading a run of its row groups with Arrow; None where its columns are
    of kinds only Spark's own reading takes (then ``table``, Spark's reading
    of it, is compressed instead).

    Spark hands a Python worker its rows by converting them one at a time
    to Arrow, which cost the JVM about 0.4 us a row on this machine: on a
    table of 10^8 rows, most of the run. Read here, the JVM only sees each
    series' points already gathered into a few byte strings, and a series
    gives exactly the bytes it gives on the other engines."""
    pa = require("pyarrow", "parquet", "reading Parquet tables")
    pq = require("pyarrow.parquet", "parquet", "reading Parquet tables")
    to_arrow_type = require("pyspark.sql.pandas.types", "spark", "the Spark engine").to_arrow_type
    dataset = _dataset(source)
    time_type = dataset.schema.field(job.time).type
    value_type = dataset.schema.field(job.value).type
    if pa.types.is_timestamp(time_type):
        scale = _NANOSECONDS_PER[time_type.unit]
    elif pa.types.is_signed_integer(time_type) or (
        pa.types.is_unsigned_integer(time_type) and time_type.bit_width <= 32
    ):
        scale = 1
    else:
        return None
    if not (pa.types.is_integer(value_type) or pa.types.is_floating(value_type)):
        return None
    # The key columns as Spark's own reading types them, so that the output
    # is the same whichever way the table was read.
    keys = [(name, to_arrow_type(table.schema[name].dataType)) for name in job.by]
    units = []
    rows = 0
    for fragment in dataset.get_fragments():
        for group in range(fragment.metadata.num_row_groups):
            # Absolute, for workers that run elsewhere than here.
            units.append((os.path.abspath(fragment.path), group))
            rows += fragment.metadata.row_group(group).num_rows
    if not units:
        return None
    wanted = [*job.by, job.time, job.value]

    def arrow_types(batch: Any) -> Any:
        return pa.RecordBatch.from_arrays(
            [
                *(batch.column(name).cast(kind, safe=False) for name, kind in keys),
                batch.column(job.time).cast(pa.int64()),
                batch.column(job.value).cast(pa.float64(), safe=False),
            ],
            names=wanted,
        )

    def gather_units(batches: Iterator[Any]) -> Iterator[Any]:
        def pieces() -> Iterator[Any]:
            for batch in batches:
                for path, group in zip(batch.column(0).to_pylist(), batch.column(1).to_pylist(), strict=True):
                    yield from pq.ParquetFile(path).iter_batches(row_groups=[group], columns=wanted)

        # One run of windows over the task's row groups, however small they are.
        yield from _gather_windows(map(arrow_types, pieces()), list(job.by), job.time, job.value)

    # As many tasks as partitions of rows, each a run of neighbouring row
    # groups: a dataset of many small row groups is not a task apiece.
    partitions = max(1, -(-rows // _SPARK_ROWS_PER_PARTITION))
    unit_rows = spark.sparkContext.parallelize(units, min(partitions, len(units)))
    gathered = spark.createDataFrame(unit_rows, "path string, row_group int").mapInArrow(
        gather_units, schema=_gathered_schema(table, job)
    )
    spark_job = _Job(**{**job.__dict__, "time_scale": scale})
    return _compress_gathered(gathered, spark_job, partitions, _spark_result_schema(table, job))


# The names of the time and value columns a table of streams came from, so
# that decompress-table gives them back: in the Parquet file's metadata, or
# in a file of a folder of parts that Parquet readers skip (its name starts
# with an underscore).
_NAMES_KEY = b"quillmere.columns"
_NAMES_FILE = "_quillmere.columns.json"


def _names_json(time: str, value: str) -> bytes:
    import json

    return json.dumps({"time": time, "value": value}, ensure_ascii=False).encode()


def stored_names(source: Path) -> tuple[str | None, str | None]:
    """The time and value column names compress-table stored with a table
    of streams; (None, None) for a table without them."""
    import json

    raw: bytes | None = None
    if source.is_dir():
        path = source / _NAMES_FILE
        raw = path.read_bytes() if path.is_file() else None
    else:
        metadata = _dataset(source).schema.metadata or {}
        raw = metadata.get(_NAMES_KEY)
    try:
        names = json.loads(raw) if raw else {}
    except ValueError:
        names = {}
    if not isinstance(names, dict):
        return None, None
    time, value = names.get("time"), names.get("value")
    return (time if isinstance(time, str) else None, value if isinstance(value, str) else None)


def _stream_key_columns(columns: Sequence[str], by: Sequence[str] | None, stream: str) -> list[str]:
    if by:
        return list(by)
    results = {name for name, _ in RESULT_COLUMNS}
    keys = [c for c in columns if c not in results and c != stream]
    if not keys:
        raise ValueError("quillmere: the streams table has no key columns; name them with --by")
    return keys


def decompress_table(
    source: Path,
    target: Path,
    *,
    by: Sequence[str] | None = None,
    stream: str = "stream",
    time: str = "time",
    value: str = "value",
    time_type: TimeType = "datetime64[ns]",
    engine: Engine = "pandas",
    scheduler: str | None = None,
    workers: int | None = None,
    progress: bool = False,
) -> TableSummary:
    """decompress_frame from a Parquet dataset of streams into a long table.
    ``by`` defaults to every column compress_frame did not add."""
    dataset = _dataset(source)
    keys = _stream_key_columns(dataset.schema.names, by, stream)
    options: dict[str, Any] = dict(by=keys, stream=stream, time=time, value=value, time_type=time_type)
    bytes_in = size_on_disk(source)
    with replace_atomically(target) as temporary:
        if engine == "pandas":
            summary = _decompress_in_process(
                dataset, temporary, _Unpack(tuple(keys), stream, time, value, time_type), progress
            )
        elif engine == "dask":
            dd = require("dask.dataframe", "dask", "the Dask engine")
            with _dask_client(scheduler, workers) as client:
                streams = dd.read_parquet(str(source), columns=[*keys, stream])
                result = decompress_frame(streams, **options)
                summary = _run_dask_parts(
                    result, temporary, _summarise_points, client, progress, "decompressing"
                )
        else:
            with _spark_session(scheduler, workers, progress) as spark:
                result = decompress_frame(spark.read.parquet(str(source)), **options)
                result.write.parquet(str(temporary))
            summary = _summarise_points(_read_in_process(temporary, [*keys, time, value], False, ""))
    summary.bytes_in = bytes_in
    summary.bytes_out = size_on_disk(target)
    return summary


def _decompress_in_process(dataset: Any, temporary: Path, job: _Unpack, progress: bool) -> TableSummary:
    """A batch of streams at a time, each batch's points appended to one file."""
    pa = require("pyarrow", "parquet", "writing Parquet tables")
    pq = require("pyarrow.parquet", "parquet", "writing Parquet tables")
    summary = TableSummary()
    writer = None
    try:
        with Progress(dataset.count_rows(), "decompressing", progress) as bar:
            for batch in dataset.to_batches(columns=[*job.by, job.stream], batch_size=1_000):
                part = batch.to_pandas()
                points = _decompress_partition(part, job)
                table = pa.Table.from_pandas(points, preserve_index=False)
                if writer is None:
                    writer = pq.ParquetWriter(str(temporary), table.schema)
                writer.write_table(table)
                summary.series += int(part[job.stream].notna().sum())
                summary.points += len(points)
                bar.update(len(part))
        if writer is None:  # no streams at all: an empty table of the right columns
            empty = _decompress_partition(_read_empty(dataset, [*job.by, job.stream]), job)
            pq.write_table(pa.Table.from_pandas(empty, preserve_index=False), str(temporary))
    finally:
        if writer is not None:
            writer.close()
    return summary


def _read_empty(dataset: Any, columns: list[str]) -> Any:
    return dataset.schema.empty_table().select(columns).to_pandas()
