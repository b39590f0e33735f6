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
import re
import socket
import sys
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal

from quillmere.errors import UserError, bare_message, require
from quillmere.files.temporary import remove_path, swap_into_place, temporary_beside
from quillmere.files.unchanged import InputState
from quillmere.interrupts import held_interrupts, last_step
from quillmere.progress import Progress
from quillmere.search.settings import Settings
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
    "Cluster",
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


@contextlib.contextmanager
def replace_atomically(target: Path, last: bool = False) -> Iterator[Path]:
    """Yield a path beside ``target`` that does not exist yet, for a file or
    a folder; on success it takes the place of ``target`` (a previous
    output, file or folder, is removed only once the new one is in place),
    on any failure or interrupt it is removed and ``target`` is untouched.
    ``last``: putting it in place ends the run, and Ctrl-C is ignored from
    then on (see ``quillmere.interrupts.last_step``)."""
    folder = target.parent if str(target.parent) else Path(".")
    if not folder.is_dir():
        raise FileNotFoundError(f"quillmere: cannot write {target}: folder {folder} does not exist")
    temporary = temporary_beside(target)
    try:
        yield temporary
        if not temporary.exists():
            raise RuntimeError(f"quillmere: nothing was written for {target}")
        with last_step() if last else contextlib.nullcontext():
            swap_into_place(temporary, target)
    except BaseException as error:
        remove_path(temporary)
        if isinstance(error, OSError) and str(temporary) in str(error):
            raise _naming(error, temporary, target) from None
        raise


def _naming(error: OSError, temporary: Path, target: Path) -> OSError:
    """``error`` about the temporary output (a part of it included), as
    about the output the user named: pyarrow's errors carry the path in
    their text only."""
    if error.errno is not None and error.strerror:
        return OSError(error.errno, error.strerror, str(target))
    text = " ".join(str(error).split()).replace(str(temporary), str(target))
    return OSError(f"quillmere: cannot write {target}: {text}")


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


@dataclass(frozen=True)
class Cluster:
    """Where the Dask or Spark engine runs, as the command line was told.

    ``scheduler``: a Dask scheduler's address or a Spark master URL;
    ``scheduler_file``: a Dask scheduler file; neither: the cluster the
    environment names, else a local one of ``workers`` processes. ``conf``:
    Spark settings. ``timeout``: seconds to wait with no worker left.
    ``announce`` receives the one line naming the cluster used; ``quiet``
    silences Spark's start-up lines."""

    scheduler: str | None = None
    scheduler_file: str | None = None
    workers: int | None = None
    conf: tuple[tuple[str, str], ...] = ()
    timeout: float = 120.0
    quiet: bool = False
    announce: Callable[[str], None] | None = None

    def say(self, text: str) -> None:
        if self.announce is not None:
            self.announce(text)


# Seconds to reach a named cluster: an address that answers nothing is
# reported in one line after this, not after the libraries' own retries.
CONNECT_SECONDS = 10.0
_SPARK_SCHEMES = ("spark://", "local", "yarn", "k8s://", "mesos://", "sc://")
_DASK_SCHEMES = ("tcp://", "tls://", "inproc://", "ucx://", "ws://", "wss://")


def _check_address_kind(address: str, engine: Engine) -> None:
    if engine == "dask" and address.startswith(_SPARK_SCHEMES):
        raise UserError(
            f"{address} is a Spark master's address; the Dask engine needs a Dask scheduler's "
            "(tcp://host:8786)"
        )
    if engine == "spark" and address.startswith(_DASK_SCHEMES):
        raise UserError(
            f"{address} is a Dask scheduler's address; the Spark engine needs a Spark master URL "
            "(spark://host:7077)"
        )


def _dask_cluster_named(cluster: Cluster) -> tuple[str | None, str | None, str]:
    """(address, scheduler file, what named it) of the Dask cluster to use;
    no address nor file: none is named."""
    if cluster.scheduler is not None:
        return cluster.scheduler, None, "--scheduler"
    if cluster.scheduler_file is not None:
        return None, os.path.abspath(cluster.scheduler_file), "--scheduler-file"
    dask = require("dask", "dask", "the Dask engine")
    configured = dask.config.get("scheduler-address", None)
    if configured:
        named_by = (
            "DASK_SCHEDULER_ADDRESS" if os.environ.get("DASK_SCHEDULER_ADDRESS") else "Dask's configuration"
        )
        return str(configured), None, named_by
    return None, None, ""


@contextlib.contextmanager
def _dask_client(cluster: Cluster) -> Iterator[Any]:
    """A client of the cluster ``cluster`` names (or the environment does);
    without one, the client this process already has, or else a local
    cluster of ``workers`` processes for this run. Says which, in one line."""
    distributed = require("distributed", "dask", "the Dask engine")
    address, scheduler_file, named_by = _dask_cluster_named(cluster)
    if address is not None:
        _check_address_kind(address, "dask")
    if address is not None or scheduler_file is not None:
        where = address or f"in {scheduler_file}"
        try:
            client = distributed.Client(address, scheduler_file=scheduler_file, timeout=CONNECT_SECONDS)
        except (OSError, TimeoutError) as error:
            raise UserError(
                f"cannot reach the Dask scheduler {where} (from {named_by}): {bare_message(error)}"
            ) from None
        with client:
            cluster.say(f"on the Dask scheduler {client.scheduler.address} (from {named_by})")
            _fit_workers(client)
            try:
                yield client
            finally:
                # The cluster is shared: leave its workers as they were.
                with contextlib.suppress(Exception):
                    client.unregister_worker_plugin(_plugin_name())
        return
    try:
        client = distributed.default_client()
    except ValueError:  # no client yet
        pass
    else:
        cluster.say(f"on this process's Dask client of {client.scheduler.address}")
        yield client
        return
    workers = cluster.workers or 2
    with _local_cluster(distributed, workers) as local, distributed.Client(local) as client:
        cluster.say(f"on a local Dask cluster of {workers} worker process{'es' if workers != 1 else ''}")
        _fit_workers(client)
        yield client


def _plugin_name() -> str:
    from quillmere.tables.dask_workers import ArrowPerWorker

    return ArrowPerWorker.NAME


def _fit_workers(client: Any) -> None:
    """Fits pyarrow to each worker of the command's cluster, those that
    join later included."""
    from quillmere.tables.dask_workers import ArrowPerWorker

    client.register_plugin(ArrowPerWorker(), name=ArrowPerWorker.NAME)


@contextlib.contextmanager
def _local_cluster(distributed: Any, workers: int) -> Iterator[Any]:
    """A cluster of this run's own worker processes, which leave Ctrl-C to
    this process: they share the terminal's process group, and would
    otherwise each print a traceback while this one shuts them down. The
    signal is held back while the cluster starts, so that its processes
    (and the threads of this one that start them, then and later) inherit
    it held for good, and an interrupt meanwhile reaches this process once
    the cluster is up, rather than being lost. What the cluster logs while
    it stops workers mid-task (warnings, lost heartbeats) is noise on a
    command line: failures reach this process as exceptions anyway."""
    cluster = None
    try:
        with held_interrupts():
            cluster = distributed.LocalCluster(
                n_workers=workers,
                threads_per_worker=1,
                processes=True,
                dashboard_address=None,
                # The scheduler serves its health and metrics pages all the
                # same: on a free port, not on 8787 with a warning when
                # another cluster holds it.
                scheduler_kwargs={"dashboard_address": ":0"},
                silence_logs=logging.CRITICAL,
            )
        yield cluster
    finally:
        if cluster is not None:
            cluster.close()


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
    return max(1, -(-int(max(counts)) // per_file))


def _run_dask_parts(
    frame: Any,
    folder: Path,
    summarise: Callable[[Any], TableSummary],
    client: Any,
    progress: bool,
    what: str,
    timeout: float,
) -> TableSummary:
    """Each partition of ``frame`` computed and written by a worker as one
    part of ``folder``; the counts come back, never the data. With no worker
    left for ``timeout`` seconds the run gives up, rather than wait in
    silence for workers that may never come."""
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
            pending = set(futures)
            alone_since: float | None = None
            while pending:
                try:
                    done, pending = distributed.wait(pending, timeout=1.0, return_when="FIRST_COMPLETED")
                except TimeoutError:
                    done = set()
                for future in done:
                    summary.add(future.result())
                    bar.update()
                if done or client.nthreads():
                    alone_since = None
                    continue
                now = time.monotonic()
                alone_since = now if alone_since is None else alone_since
                if now - alone_since >= timeout:
                    raise UserError(
                        f"no Dask worker left for {timeout:g} s ({len(pending):,} of {len(futures):,} "
                        f"partitions to go); nothing was written (--timeout sets the wait)"
                    )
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
def _spark_session(cluster: Cluster, progress: bool) -> Iterator[Any]:
    """A session on the master ``cluster`` names, or the environment does
    (default local[workers]); the session this process already runs, when
    there is one and no master is named, with our settings for the length
    of the run."""
    require("pyspark", "spark", "the Spark engine")
    quiet = _FromPy4j()
    logging.getLogger().addFilter(quiet)
    try:
        with warnings.catch_warnings():
            # Spark warns, as it starts and on every pandas function, that it
            # has not been checked against this pandas; the tests check what
            # it does here.
            warnings.filterwarnings("ignore", "PySpark does not yet fully support pandas", FutureWarning)
            with _spark_session_of(cluster, progress) as session:
                yield session
    except Exception as error:
        if not _raised_by_spark(error):
            raise
        raise UserError(f"Spark failed: {_spark_reason(error)}") from None
    finally:
        logging.getLogger().removeFilter(quiet)


def _raised_by_spark(error: BaseException) -> bool:
    return type(error).__module__.split(".")[0] in ("py4j", "pyspark")


def _spark_reason(error: BaseException) -> str:
    """The line of a Spark or py4j failure that says what went wrong: a
    failure inside a task carries the worker's traceback, whose
    "quillmere: " line, or else last line, is the one to show; otherwise the message of the
    JVM's root cause, which names the setting or the host at fault where
    the outer exceptions only name the call that failed."""
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    for line in reversed(lines):
        if "quillmere: " in line:
            return line[line.index("quillmere: ") + len("quillmere: ") :]
    if type(error).__name__ == "PythonException" and lines:
        # A task's Python traceback: its last line is the exception.
        return lines[-1]
    reason = lines[0] if lines else type(error).__name__
    throwable: Any = getattr(error, "_origin", None) or getattr(error, "java_exception", None)
    with contextlib.suppress(Exception):  # the JVM may be gone already
        for _ in range(32):  # a cause chain can loop
            cause = throwable.getCause()
            if cause is None:
                break
            throwable = cause
        message = throwable.getMessage()
        if message:
            reason = str(message).strip().splitlines()[0]
    # "[ERROR_CLASS] text SQLSTATE: 22022": the class and state say nothing
    # a user can act on that the text does not.
    return re.sub(r"\s*SQLSTATE: \w+$", "", re.sub(r"^\[[\w.]+\] ", "", reason))


def _spark_defaults_master() -> str | None:
    """spark.master as spark-defaults.conf sets it, where Spark reads it."""
    conf_dir = os.environ.get("SPARK_CONF_DIR")
    if conf_dir is None:
        home = os.environ.get("SPARK_HOME")
        if home is None:
            import pyspark

            home = os.path.dirname(pyspark.__file__)
        conf_dir = os.path.join(home, "conf")
    with contextlib.suppress(OSError):
        for line in Path(conf_dir, "spark-defaults.conf").read_text().splitlines():
            fields = line.split(None, 1)
            if len(fields) == 2 and fields[0] == "spark.master":
                return fields[1].strip()
    return None


def _spark_master_named(cluster: Cluster) -> tuple[str | None, str]:
    """(master, what named it): --scheduler, else what Spark itself would
    read (spark-submit's, PYSPARK_SUBMIT_ARGS, spark-defaults.conf); no
    master: none is named."""
    if cluster.scheduler is not None:
        return cluster.scheduler, "--scheduler"
    given = dict(cluster.conf).get("spark.master")
    if given:
        return given, "--conf"
    submitted = re.search(r"--master[= ]+(\S+)", os.environ.get("PYSPARK_SUBMIT_ARGS", ""))
    if submitted:
        return submitted.group(1), "PYSPARK_SUBMIT_ARGS"
    defaults = _spark_defaults_master()
    if defaults:
        return defaults, "spark-defaults.conf"
    return None, ""


def _check_spark_master(master: str, named_by: str) -> None:
    """A standalone master that answers nothing, in one line now, rather
    than after the JVM's own retries and their tracebacks."""
    _check_address_kind(master, "spark")
    if not master.startswith("spark://"):
        return
    for host_port in master.removeprefix("spark://").split(","):
        host, _, port = host_port.rpartition(":")
        try:
            socket.create_connection((host, int(port)), timeout=CONNECT_SECONDS).close()
            return
        except (OSError, ValueError) as error:
            reason = bare_message(error) if isinstance(error, OSError) else f"no port in {host_port!r}"
    raise UserError(f"cannot reach the Spark master {master} (from {named_by}): {reason}")


@contextlib.contextmanager
def _stderr_to_nothing(enabled: bool) -> Iterator[None]:
    """Standard error (the file descriptor, which the JVM inherits as it
    starts) pointed at nothing for the body."""
    if not enabled:
        yield
        return
    sys.stderr.flush()
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)


@contextlib.contextmanager
def _spark_session_of(cluster: Cluster, progress: bool) -> Iterator[Any]:
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    settings = {**_SPARK_SETTINGS, **{k: v for k, v in cluster.conf if k != "spark.master"}}
    explicit = cluster.scheduler is not None or "spark.master" in dict(cluster.conf)
    active = None if explicit else SparkSession.getActiveSession()
    master, named_by = (None, "") if active is not None else _spark_master_named(cluster)
    if active is not None:
        before: dict[str, str | None] = {name: active.conf.get(name, None) for name in settings}
        for name, setting in settings.items():
            active.conf.set(name, setting)
        cluster.say(f"on this process's Spark session ({active.sparkContext.master})")
        try:
            yield active
        finally:
            for name, previous in before.items():
                if previous is None:
                    active.conf.unset(name)
                else:
                    active.conf.set(name, previous)
        return
    if master is not None:
        _check_spark_master(master, named_by)
    builder = (
        SparkSession.builder.master(master or f"local[{cluster.workers or 2}]")
        .appName("quillmere")
        .config("spark.ui.showConsoleProgress", "true" if progress else "false")
    )
    for name, setting in settings.items():
        builder = builder.config(name, setting)
    try:
        with _stderr_to_nothing(cluster.quiet):
            session = builder.getOrCreate()
    except Exception as error:  # py4j's and the JVM's, of many kinds
        where = master or "this machine"
        raise UserError(f"could not start Spark on {where}: {_spark_reason(error)}") from None
    session.sparkContext.setLogLevel("ERROR")
    where = (
        f"the Spark master {master} (from {named_by})"
        if master
        else f"local Spark ({cluster.workers or 2} cores)"
    )
    cluster.say(f"on {where}")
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
    settings: Settings,
    pack: bool = False,
    min_points: int = 1,
    engine: Engine = "pandas",
    scheduler: str | None = None,
    workers: int | None = None,
    progress: bool = False,
    last: bool = False,
    cluster: Cluster | None = None,
    dropna: bool = False,
    duplicates: str | None = None,
) -> TableSummary:
    """compress_frame from one Parquet dataset into another, with
    ``settings`` (checked when they were made); ``last``:
    see ``replace_atomically``; ``cluster``: where Dask or Spark runs
    (default: ``scheduler`` and ``workers``); ``dropna`` and ``duplicates``
    as in compress_frame."""
    cluster = cluster or Cluster(scheduler, workers=workers)
    # Workers may run in another folder, or on another machine.
    source, target = Path(os.path.abspath(source)), Path(os.path.abspath(target))
    # Taken before the first read of any part, checked before the output is
    # put in its place.
    state = InputState.of(source)
    columns = list(_dataset(source).schema.names)
    job = _make_job(
        columns,
        by,
        time,
        value,
        settings=settings,
        pack=pack,
        min_points=min_points,
        dropna=dropna,
        duplicates=duplicates,
    )
    wanted = [*job.by, job.time, job.value]
    bytes_in = size_on_disk(source)
    with replace_atomically(target, last) as temporary:
        if engine == "pandas":
            frame = _read_in_process(source, wanted, progress, "reading")
            threads = _default_workers() if cluster.workers is None else cluster.workers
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
            with _dask_client(cluster) as client:
                table = dd.read_parquet(
                    str(source),
                    columns=wanted,
                    arrow_to_pandas={"types_mapper": _nullable_integers().get},
                    split_row_groups=_row_groups_per_partition(source, _cluster_workers(client)),
                )
                result = _compress_job(table, job)
                summary = _run_dask_parts(
                    result, temporary, _summarise_streams, client, progress, "compressing", cluster.timeout
                )
        else:
            with _spark_session(cluster, progress) as spark:
                table = spark.read.parquet(str(source))
                result = _compress_spark_files(spark, table, source, job)
                if result is None:
                    result = _compress_job(table, job)
                result.write.parquet(str(temporary))
            summary = _summarise_streams(_read_in_process(temporary, ["n_input", "error"], False, ""))
        if temporary.is_dir():
            (temporary / _NAMES_FILE).write_text(_names_json(job.time, job.value).decode(), encoding="utf-8")
        state.check()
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
    last: bool = False,
    cluster: Cluster | None = None,
) -> TableSummary:
    """decompress_frame from a Parquet dataset of streams into a long table.
    ``by`` defaults to every column compress_frame did not add; ``last``:
    see ``replace_atomically``; ``cluster``: as for ``compress_table``."""
    cluster = cluster or Cluster(scheduler, workers=workers)
    source, target = Path(os.path.abspath(source)), Path(os.path.abspath(target))
    state = InputState.of(source)
    dataset = _dataset(source)
    keys = _stream_key_columns(dataset.schema.names, by, stream)
    options: dict[str, Any] = dict(by=keys, stream=stream, time=time, value=value, time_type=time_type)
    bytes_in = size_on_disk(source)
    with replace_atomically(target, last) as temporary:
        if engine == "pandas":
            summary = _decompress_in_process(
                dataset, temporary, _Unpack(tuple(keys), stream, time, value, time_type), progress
            )
        elif engine == "dask":
            dd = require("dask.dataframe", "dask", "the Dask engine")
            with _dask_client(cluster) as client:
                streams = dd.read_parquet(str(source), columns=[*keys, stream])
                result = decompress_frame(streams, **options)
                summary = _run_dask_parts(
                    result, temporary, _summarise_points, client, progress, "decompressing", cluster.timeout
                )
        else:
            with _spark_session(cluster, progress) as spark:
                result = decompress_frame(spark.read.parquet(str(source)), **options)
                result.write.parquet(str(temporary))
            summary = _summarise_points(_read_in_process(temporary, [*keys, time, value], False, ""))
        state.check()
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
