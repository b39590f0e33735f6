"""Many series in one long table: one row per series out, and the table back.

People hold series the way historians and fleets log them: one long table
with a key naming the series, a time and a value, rows in any order.
``compress_frame`` groups the rows by key, sorts each series by time and
compresses it with exactly the call ``quillmere.compress`` makes for one
series, so a series gives the same bytes here as there, whichever engine
ran it. The result has one row per series: the key, the ``stream`` and what
it cost, and ``error``, which names what was wrong with a series that could
not be compressed. One bad series never stops the others and is never
dropped: its row is there, with a null stream.

The engine is chosen by the type of the table:

* a pandas DataFrame is compressed in this process, series by series, on a
  pool of threads when the compressor releases the interpreter lock;
* a Dask DataFrame gives a lazy Dask DataFrame: a shuffle by key (of each
  series' rows packed into byte strings where the times allow), then the
  pandas code on each partition, with the output's columns declared up
  front, so ``.to_parquet()`` streams it without gathering anything;
* a Spark DataFrame gives a lazy Spark DataFrame: each series' rows in a
  window of each partition packed into one row of byte strings, a
  repartition of those by key, then the pandas code on each partition
  through ``mapInPandas`` with a declared schema.

Dask and Spark are optional; each is imported only when its kind of table
arrives.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Literal, cast

import numpy as np
import numpy.typing as npt

from quillmere import _native
from quillmere.errors import require
from quillmere.files.columns import DUPLICATE_RULES, merge_duplicates
from quillmere.search.goals import Stats, compress_with
from quillmere.search.settings import Settings
from quillmere.streams.header import decode_checked
from quillmere.streams.packed import pack
from quillmere.streams.timestamps import to_nanoseconds

__all__ = ["RESULT_COLUMNS", "TimeType", "compress_frame", "decompress_frame"]

# The columns compress_frame adds after the key columns, in order, with
# their Arrow types. Every engine's output schema is derived from this: the
# pandas one holds Arrow-backed columns, so that a failed series' nulls stay
# nulls and the stream column is binary for Parquet writers, which cannot
# tell what an empty column of Python objects would hold.
RESULT_COLUMNS: tuple[tuple[str, str], ...] = (
    ("stream", "binary"),
    ("n_input", "int64"),
    ("n_kept", "int64"),
    ("bytes", "int64"),
    ("max_error", "float64"),
    ("method", "string"),
    ("error", "string"),
)
_SPARK_TYPES = {
    "binary": "binary",
    "int64": "bigint",
    "float64": "double",
    "string": "string",
}

TimeType = Literal["datetime64[ns]", "int64"]
# Partitions the Dask and Spark engines shuffle the rows into, for each
# partition they read.
_SHUFFLED_PER_INPUT = 4
# The same for Dask's packed rows, which are compact until a partition is
# spread out to compress. On 10^8 rows in 20 partitions, two runs each: one
# worker 28.2 to 29.8 s at 1x, 2x and 35.0 to 42.8 s at 4x; two workers
# 18.0 and 18.8 s at 1x, 16.9 and 17.2 s at 2x, 19.3 to 24.2 s at 4x; peak
# memory per worker 1.58 GiB at 1x and 1.49 GiB at 2x.
_GATHERED_PER_INPUT = 2


@dataclass(frozen=True)
class _Job:
    """What to do with each series: everything a worker needs, picklable."""

    by: tuple[str, ...]
    time: str
    value: str
    settings: Settings
    pack: bool
    min_points: int
    # Integer times are multiplied by this to give nanoseconds (Spark hands
    # its timestamps over as microseconds).
    time_scale: int = 1
    # Rows with a missing time or value left out, instead of failing the series.
    dropna: bool = False
    # "first", "last" or "mean": rows of one series sharing a time become one.
    duplicates: str | None = None

    @property
    def method(self) -> str:
        return self.settings.spec.name


def _compress_series(
    job: _Job, ts: npt.NDArray[np.int64], vs: npt.NDArray[np.float64]
) -> tuple[bytes, Stats]:
    """The stream and statistics ``quillmere.compress`` gives for one series.

    At a given setting the GIL-releasing compiled module does the work (the
    same bytes, by its contract), so that the pandas engine's threads run
    side by side; a goal goes through the package's search, whose trials run
    on that module's sessions, which release the lock too (two threads
    searched 1.7 to 1.8 times as fast as one).
    """
    settings = job.settings
    if settings.goal is None:
        epsilon = 0.0 if settings.epsilon is None else settings.epsilon
        n_out = 0 if settings.n_out is None else settings.n_out
        data, stats = _native.compress(ts, vs, settings.spec.mode, epsilon, n_out)
        return data, cast(Stats, stats)
    result = compress_with(settings, ts, vs)
    return result.data, result.stats


def _default_workers() -> int:
    return min(os.cpu_count() or 1, 8)


def _plain(part: Any) -> Any:
    """A key part as people write it: None for any kind of missing, Python
    scalars instead of NumPy's (whose repr names their type)."""
    if require("pandas", "pandas", "compress_frame").isna(part):
        return None
    return part.item() if isinstance(part, np.generic) else part


def _describe_key(key: tuple[Any, ...]) -> str:
    parts = tuple(_plain(part) for part in key)
    return repr(parts[0]) if len(parts) == 1 else repr(parts)


def _describe_time(ns: int) -> str:
    """Both forms, since every engine sees the times as integers at some
    point and the same series must give the same message everywhere."""
    return f"{np.datetime64(ns, 'ns')} ({ns} ns)"


def _check_settings(job: _Job) -> None:
    """Refuse settings that no series could satisfy, once, before any work.

    A one-point series at time 0 makes the smallest stream of all (the
    header, one code and the shortest time varint), so any setting it
    refuses (an unknown method, a missing or negative setting, a byte
    budget below that stream) would be refused for every series too.
    """
    compress_with(job.settings, np.zeros(1, dtype=np.int64), np.zeros(1))
    if job.min_points < 1:
        raise ValueError(f"quillmere: min_points must be at least 1, not {job.min_points}")


def _one_series(
    job: _Job,
    key: tuple[Any, ...],
    ts: npt.NDArray[np.int64],
    vs: npt.NDArray[np.float64],
    missing_time: npt.NDArray[np.bool_],
) -> tuple[Any, ...]:
    """(stream, n_input, n_kept, bytes, max_error, method, error) of one
    series, its rows already sorted by time."""
    if job.dropna:
        keep = ~missing_time & np.isfinite(vs)
        if not keep.all():
            ts, vs, missing_time = ts[keep], vs[keep], missing_time[keep]
    if job.duplicates is not None and not missing_time.any():
        ts, vs, _ = merge_duplicates(ts, vs, job.duplicates)
    n = int(ts.size)

    def failed(what: str) -> tuple[Any, ...]:
        return (None, n, None, None, None, job.method, f"quillmere: series {_describe_key(key)}: {what}")

    if n < job.min_points:
        return failed(f"too few points ({n}; at least {job.min_points} needed)")
    if missing_time.any():
        return failed(f"missing time ({int(missing_time.sum())} of {n} rows)")
    same = np.flatnonzero(ts[1:] == ts[:-1])
    if same.size:
        return failed(f"duplicate time {_describe_time(int(ts[same[0]]))}")
    bad = np.flatnonzero(~np.isfinite(vs))
    if bad.size:
        return failed(f"non-finite value {float(vs[bad[0]])!r} at time {_describe_time(int(ts[bad[0]]))}")
    try:
        data, stats = _compress_series(job, ts, vs)
    except ValueError as error:
        message = str(error)
        return failed(message.removeprefix("quillmere: "))
    if job.pack:
        data = pack(data)
    return (data, n, int(stats["n_kept"]), len(data), float(stats["max_error"]), job.method, None)


def _times(column: Any, scale: int) -> npt.NDArray[np.int64]:
    """A time column (no missing entries) as int64 nanoseconds."""
    ns = to_nanoseconds(column)
    if scale != 1:
        limit = np.iinfo(np.int64).max // scale
        if ns.size and int(np.abs(ns).max()) > limit:
            raise ValueError(
                "quillmere: timestamps lie outside what int64 nanoseconds can hold (years 1678 to 2261)"
            )
        ns = ns * scale
    return ns


def _result_frame(keys: dict[str, Any], rows: Sequence[tuple[Any, ...]]) -> Any:
    """The output table: the key columns ``keys`` (Series, one row per
    series) beside the result columns."""
    pd = require("pandas", "pandas", "compress_frame")
    pa = require("pyarrow", "parquet", "compress_frame")
    columns = list(zip(*rows, strict=True)) if rows else [()] * len(RESULT_COLUMNS)
    out = {name: column.reset_index(drop=True) for name, column in keys.items()}
    for (name, kind), values in zip(RESULT_COLUMNS, columns, strict=True):
        arrow_type = pa.string() if kind == "string" else getattr(pa, kind)()
        out[name] = pd.arrays.ArrowExtensionArray(pa.array(values, type=arrow_type))
    return pd.DataFrame(out, copy=False)


def _series_codes(part: Any, by: list[str]) -> npt.NDArray[np.intp]:
    """For each row, the number of its series in the order of the sorted
    keys; a null key is a series of its own."""
    pd = require("pandas", "pandas", "compress_frame")
    if len(by) == 1:  # the common case, several times quicker than a groupby
        codes, _ = pd.factorize(part[by[0]], sort=True, use_na_sentinel=False)
        return np.asarray(codes, dtype=np.intp)
    return np.asarray(
        part.groupby(by, sort=True, dropna=False, observed=True).ngroup().to_numpy(), dtype=np.intp
    )


def _compress_partition(
    part: Any, job: _Job, workers: int = 1, on_series: Callable[[], None] | None = None
) -> Any:
    """compress_frame on one pandas DataFrame: the whole of the pandas
    engine, and what each Dask partition and Spark group runs.
    ``on_series`` is called (in this thread) as each series finishes."""
    by = list(job.by)
    if len(part) == 0:
        return _result_frame({name: part[name].iloc[:0] for name in by}, [])
    time_column = part[job.time]
    missing = time_column.isna().to_numpy()
    present = time_column[~missing] if missing.any() else time_column
    try:
        values = part[job.value].to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError):
        raise TypeError(
            f"quillmere: value column {job.value!r} holds {part[job.value].dtype}, not numbers"
        ) from None
    ns = np.zeros(len(part), dtype=np.int64)
    per_series_times = False
    try:
        ns[~missing] = _times(present, job.time_scale)
    except ValueError:
        # Some time cannot be held in nanoseconds: convert series by series
        # below, so that only the series holding it fails.
        per_series_times = True

    codes = _series_codes(part, by)
    # Rows grouped by series, each series' rows in table order; each is put
    # in time order on its own below, which is cheap when it already is (as
    # in most exports), where one sort by (key, time) of the whole table is not.
    order = np.argsort(codes.astype(np.min_scalar_type(max(int(codes.max()), 0))), kind="stable")
    sorted_codes = codes[order]
    starts = np.flatnonzero(np.r_[True, sorted_codes[1:] != sorted_codes[:-1]])
    ends = np.r_[starts[1:], len(order)]
    # Selecting columns one at a time: a frame of the key columns is a copy
    # of them, which costs more than compressing a short series.
    key_columns = {name: part[name].iloc[order[starts]] for name in by}
    keys = list(zip(*(column.tolist() for column in key_columns.values()), strict=True))
    # One gather per column here; each series below is then a slice.
    grouped_ns, grouped_values, grouped_missing = ns[order], values[order], missing[order]

    def run(g: int) -> tuple[Any, ...]:
        span = slice(starts[g], ends[g])
        rows = order[span]
        miss = grouped_missing[span]
        vs = grouped_values[span]
        if per_series_times:
            try:
                ts = np.zeros(rows.size, dtype=np.int64)
                ts[~miss] = _times(time_column.iloc[rows[~miss]], job.time_scale)
            except ValueError as error:
                return (
                    None,
                    int(rows.size),
                    None,
                    None,
                    None,
                    job.method,
                    f"quillmere: series {_describe_key(keys[g])}: {str(error).removeprefix('quillmere: ')}",
                )
        else:
            ts = grouped_ns[span]
        if ts.size > 1 and not bool((ts[1:] >= ts[:-1]).all()):
            within = np.argsort(ts, kind="stable")
            ts, vs, miss = ts[within], vs[within], miss[within]
        return _one_series(job, keys[g], ts, vs, miss)

    results: list[tuple[Any, ...]] = []
    if workers > 1 and len(starts) > 1:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            for result in pool.map(run, range(len(starts))):
                results.append(result)
                if on_series is not None:
                    on_series()
    else:
        for g in range(len(starts)):
            results.append(run(g))
            if on_series is not None:
                on_series()
    return _result_frame(key_columns, results)


def _engine(frame: Any) -> Literal["pandas", "dask", "spark"]:
    module = type(frame).__module__
    if module.startswith("pandas"):
        return "pandas"
    if module.startswith(("dask", "dask_expr")):
        return "dask"
    if module.startswith("pyspark"):
        return "spark"
    raise TypeError(f"quillmere: expected a pandas, Dask or Spark DataFrame, got {type(frame).__name__}")


def _column_names(by: str | Sequence[str]) -> tuple[str, ...]:
    names = (by,) if isinstance(by, str) else tuple(by)
    if not names:
        raise ValueError("quillmere: by names no key column")
    return names


def _require_columns(available: Sequence[str], wanted: Sequence[str]) -> None:
    for name in wanted:
        if name not in available:
            listed = ", ".join(map(str, available))
            raise ValueError(f"quillmere: no column {name!r} (the table has {listed})")


def _make_job(
    columns: Sequence[str],
    by: str | Sequence[str],
    time: str,
    value: str,
    *,
    settings: Settings,
    pack: bool,
    min_points: int,
    dropna: bool = False,
    duplicates: str | None = None,
) -> _Job:
    """The checked description of a compression of a table with ``columns``."""
    if duplicates not in (None, *DUPLICATE_RULES):
        raise ValueError(f"quillmere: duplicates is {' or '.join(DUPLICATE_RULES)}, not {duplicates!r}")
    job = _Job(
        _column_names(by),
        time,
        value,
        settings,
        bool(pack),
        int(min_points),
        dropna=bool(dropna),
        duplicates=duplicates,
    )
    _require_columns(columns, [*job.by, job.time, job.value])
    if job.time in job.by or job.value in job.by or job.time == job.value:
        raise ValueError("quillmere: the key, time and value columns must be different columns")
    _check_settings(job)
    return job


def compress_frame(
    frame: Any,
    *,
    by: str | Sequence[str],
    time: str,
    value: str,
    method: str | None = None,
    epsilon: float | None = None,
    n_out: int | None = None,
    max_error: float | None = None,
    max_bytes: int | None = None,
    pack: bool = False,
    min_points: int = 1,
    workers: int | None = None,
    dropna: bool = False,
    duplicates: str | None = None,
) -> Any:
    """Compress every series of a long table: one output row per series.

    ``frame`` holds one reading per row: the key column(s) ``by``, a
    ``time`` column (datetime64 of any unit, timezone-aware or not, or
    integer nanoseconds) and a numeric ``value`` column. Rows may come in
    any order; each series is sorted by time before it is compressed.
    Settings as in ``quillmere.compress``: a ``method`` and one of
    ``epsilon``/``n_out`` (or both, for rdpn), ``max_error`` or
    ``max_bytes``; without a method, ``max_error`` uses bounded and
    everything else VW. Settings that no series could meet raise ``ValueError``
    before any work starts.

    The result has the key columns, then ``stream`` (the bytes
    ``quillmere.compress`` gives for that series, or ``quillmere.pack`` of
    them with ``pack=True``), ``n_input``, ``n_kept``, ``bytes``,
    ``max_error``, ``method`` and ``error``. ``error`` is null for a series
    that was compressed; otherwise it is a one-line message (missing or
    duplicate times, a non-finite value, fewer than ``min_points`` points,
    a goal the method cannot meet) and ``stream``, ``n_kept``, ``bytes``
    and ``max_error`` are null. A series of one point is compressed (its
    stream holds it exactly) unless ``min_points`` asks for more. A null
    key is a series of its own. With ``dropna`` rows with a missing time or
    value are left out of their series instead of failing it; with
    ``duplicates`` ("first", "last" or "mean") rows of one series sharing
    a time become one row, instead of failing it.

    The engine follows the type of ``frame``: pandas (in this process;
    ``workers`` threads, by default as many as help), Dask (returns a lazy
    Dask DataFrame) or Spark (returns a lazy Spark DataFrame). Every engine
    gives the same bytes for the same series.
    """
    _engine(frame)  # a table of an unknown kind is refused before its columns are read
    job = _make_job(
        list(frame.columns),
        by,
        time,
        value,
        settings=Settings(method, epsilon=epsilon, n_out=n_out, max_error=max_error, max_bytes=max_bytes),
        pack=pack,
        min_points=min_points,
        dropna=dropna,
        duplicates=duplicates,
    )
    return _compress_job(frame, job, workers)


def _compress_job(frame: Any, job: _Job, workers: int | None = None) -> Any:
    """compress_frame of a checked job, on the engine ``frame`` calls for."""
    engine = _engine(frame)
    if engine == "pandas":
        return _compress_partition(frame, job, _default_workers() if workers is None else int(workers))
    if engine == "dask":
        return _compress_dask(frame, job)
    return _compress_spark(frame, job)


def _compress_dask(frame: Any, job: _Job) -> Any:
    require("dask.dataframe", "dask", "compress_frame on a Dask DataFrame")
    columns = [*job.by, job.time, job.value]
    selected = frame[columns]
    # The output's columns and types come from running the same code on the
    # input's empty stand-in, so they cannot drift from what the partitions give.
    meta = _compress_partition(selected._meta, job)
    if selected.npartitions > 1 and _gatherable(selected._meta, job):
        # Each series' points in each partition move as two byte strings
        # (see _packed_series); on 2x10^7 rows on one worker, shuffling them
        # as rows took three times as long as compressing them.
        gathered = selected.map_partitions(_gather_frame, job, meta=_gather_frame(selected._meta, job))
        shuffled = gathered.shuffle(
            on=list(job.by), npartitions=_GATHERED_PER_INPUT * selected.npartitions, shuffle_method="tasks"
        )
        return shuffled.map_partitions(_compress_gathered_part, job, meta=meta)
    if selected.npartitions > 1:
        # The task-based shuffle: its pieces are ordinary results, which a
        # worker spills to disk like any other when memory runs short. The
        # peer-to-peer one buffers up to a GiB per worker on top of the
        # partitions: on 3x10^7 rows (0.6 GB in memory) under a 1 GiB limit
        # its worker was killed for memory, where this one peaked at 0.76 GiB.
        # Input partitions are bounded in size (read_parquet splits and
        # combines files by their bytes), so a fixed number of outputs per
        # input keeps each output partition a fraction of one, whatever
        # the table's size: the partition code holds a few copies of it.
        shuffled = selected.shuffle(
            on=list(job.by),
            npartitions=_SHUFFLED_PER_INPUT * selected.npartitions,
            shuffle_method="tasks",
        )
    else:
        shuffled = selected
    return shuffled.map_partitions(_compress_partition, job, meta=meta)


def _spark_result_fields() -> str:
    return ", ".join(f"`{name}` {_SPARK_TYPES[kind]}" for name, kind in RESULT_COLUMNS)


def _gatherable(meta: Any, job: _Job) -> bool:
    """Whether ``_gather_frame`` takes partitions like ``meta``: times that
    are nanoseconds already (so that no time can fail to convert, which
    would have to fail its series alone) and values that are numbers."""
    pd = require("pandas", "pandas", "compress_frame")
    times, values = meta[job.time].dtype, meta[job.value].dtype
    nanoseconds = (
        times == np.dtype("int64")
        or times == pd.Int64Dtype()
        or times == np.dtype("datetime64[ns]")
        or (isinstance(times, pd.DatetimeTZDtype) and times.unit == "ns")
    )
    numbers = pd.api.types.is_float_dtype(values) or (
        pd.api.types.is_integer_dtype(values) and not pd.api.types.is_bool_dtype(values)
    )
    return job.time_scale == 1 and nanoseconds and numbers


def _compress_gathered_part(part: Any, job: _Job) -> Any:
    return _compress_partition(_spread_series([part], list(job.by), job.time, job.value), job)


def _compress_spark(frame: Any, job: _Job) -> Any:
    functions = require("pyspark.sql.functions", "spark", "compress_frame on a Spark DataFrame")
    types = require("pyspark.sql.types", "spark", "compress_frame on a Spark DataFrame")
    time_type = frame.schema[job.time].dataType
    time_column = functions.col(job.time)
    scale = 1
    if isinstance(time_type, types.TimestampType):
        # An instant: its microseconds since the epoch do not depend on the
        # session's time zone, unlike the local times Spark hands pandas.
        time_column = functions.unix_micros(time_column)
        scale = 1_000
    elif not isinstance(time_type, types.IntegralType):
        raise TypeError(
            f"quillmere: time column {job.time!r} is {time_type.simpleString()}; "
            "give a timestamp or integer nanoseconds"
        )
    selected = frame.select(
        *[functions.col(c) for c in job.by],
        time_column.alias(job.time),
        functions.col(job.value).cast("double").alias(job.value),
    )
    spark_job = _Job(**{**job.__dict__, "time_scale": scale})
    key_names = list(job.by)

    def gather_part(batches: Iterator[Any]) -> Iterator[Any]:
        yield from _gather_windows(batches, key_names, job.time, job.value)

    # Each series' rows in a window of each input partition first become
    # one row of two byte strings (its times and values), by Arrow in the
    # Python worker, and only those rows are shuffled by key: the JVM's
    # cost goes with the number of rows it moves, whatever they hold.
    gathered = selected.mapInArrow(gather_part, schema=_gathered_schema(frame, job))
    # A partition is held whole by a Python worker, so their number follows
    # the input's partitions, whose size Spark bounds
    # (spark.sql.files.maxPartitionBytes for files), as the Dask engine's does.
    partitions = _SHUFFLED_PER_INPUT * _spark_partitions(selected)
    return _compress_gathered(gathered, spark_job, partitions, _spark_result_schema(frame, job))


def _compress_gathered(gathered: Any, job: _Job, partitions: int, schema: str) -> Any:
    """compress_frame of the rows ``_gather_series`` made of a table, on
    Spark, shuffled by key into ``partitions``, with the result's ``schema``."""
    functions = require("pyspark.sql.functions", "spark", "compress_frame on a Spark DataFrame")
    pa = require("pyarrow", "parquet", "compress_frame on a Spark DataFrame")
    spark_types = require("pyspark.sql.pandas.types", "spark", "compress_frame on a Spark DataFrame")
    result_schema = spark_types.to_arrow_schema(gathered.sparkSession.createDataFrame([], schema).schema)

    def compress_part(batches: Iterator[Any]) -> Iterator[Any]:
        packed = list(batches)
        if packed:
            # Converted here rather than by Spark's pandas functions, which
            # make integer keys with a null among them floats: those cannot
            # tell 64-bit keys apart, and merged their series.
            frame = pa.Table.from_batches(packed).to_pandas(types_mapper=_nullable_integers().get)
            result = _compress_partition(_spread_series([frame], list(job.by), job.time, job.value), job)
            yield from pa.Table.from_pandas(result, schema=result_schema, preserve_index=False).to_batches()

    # Partitions of many whole series, by a hash of the key, each compressed
    # as one pandas DataFrame: a pandas function per series (groupBy's
    # applyInPandas) costs milliseconds a call whatever the series holds,
    # and the grouping sorts every row in the JVM first.
    by_key = gathered.repartition(partitions, *[functions.col(c) for c in job.by])
    return by_key.mapInArrow(compress_part, schema=schema)


def _gather_windows(batches: Iterator[Any], by: list[str], time: str, value: str) -> Iterator[Any]:
    """``_gather_series`` over ``batches`` a window of rows at a time. A
    window closes before the batch that would take it past _GATHER_ROWS,
    so that no short remainder is packed on its own."""
    window: list[Any] = []
    rows = 0
    for batch in batches:
        if window and rows + batch.num_rows > _GATHER_ROWS:
            yield from _gather_series(window, by, time, value)
            window, rows = [], 0
        window.append(batch)
        rows += batch.num_rows
    if window:
        yield from _gather_series(window, by, time, value)


# Rows of the table for each partition Spark compresses, where the number of
# rows is known: each costs tens of milliseconds in Spark whatever it holds
# (20 partitions of 10^6 rows took 5.1 to 5.6 s on local[2] where 80 took
# 8.3 s), and its Python worker holds a few copies of its points.
_SPARK_ROWS_PER_PARTITION = 1 << 21

# Rows an engine's Python worker gathers before packing each series' points
# among them into one row: a table interleaving 10^4 series row by row still
# gives rows of about 100 points each, while the worker holds about 20 MB.
_GATHER_ROWS = 1 << 20


def _spark_key_fields(frame: Any, job: _Job) -> str:
    """The key columns of the Spark DataFrame ``frame`` as schema fields."""
    return ", ".join(f"`{name}` {frame.schema[name].dataType.simpleString()}" for name in job.by)


def _gathered_schema(frame: Any, job: _Job) -> str:
    """The schema of ``_gather_series``'s rows of a Spark DataFrame."""
    return f"{_spark_key_fields(frame, job)}, `{job.time}` binary, `{job.value}` binary"


def _spark_result_schema(frame: Any, job: _Job) -> str:
    """The schema of compress_frame's result for a Spark DataFrame."""
    return f"{_spark_key_fields(frame, job)}, {_spark_result_fields()}"


def _gather_series(batches: list[Any], by: list[str], time: str, value: str) -> Iterator[Any]:
    """``_packed_series`` of the rows of ``batches`` (Arrow), a window at a
    time, as Arrow batches: the key columns, then the time and value
    columns holding each series' byte strings."""
    pa = require("pyarrow", "parquet", "compress_frame on a Spark DataFrame")
    pc = require("pyarrow.compute", "parquet", "compress_frame on a Spark DataFrame")
    whole = pa.Table.from_batches(batches)
    for start in range(0, whole.num_rows, _GATHER_ROWS):
        window = whole.slice(start, _GATHER_ROWS)
        keys = window.select(by)
        times = window[time]
        first_rows, time_bytes, value_bytes = _packed_series(
            # Integer keys with a null stay integers, which floats would
            # not tell apart beyond 2^53.
            _series_codes(keys.to_pandas(types_mapper=_nullable_integers().get), by),
            pc.fill_null(times.cast(pa.int64()), 0).to_numpy(),
            pc.is_null(times).to_numpy(zero_copy_only=False),
            pc.fill_null(window[value], np.nan).to_numpy(),
        )
        yield pa.RecordBatch.from_arrays(
            [*(c.combine_chunks() for c in keys.take(first_rows).columns), time_bytes, value_bytes],
            names=[*by, time, value],
        )


def _nullable_integers() -> dict[Any, Any]:
    """Arrow's integer types to pandas' nullable ones: by default pandas
    makes integers with a null among them floats, in which times since the
    epoch in nanoseconds lose their last digits."""
    pa = require("pyarrow", "parquet", "reading Parquet tables")
    pd = require("pandas", "pandas", "reading Parquet tables")
    return {
        getattr(pa, name)(): pd.api.types.pandas_dtype(name.capitalize().replace("Ui", "UI"))
        for name in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")
    }


def _packed_series(
    codes: npt.NDArray[np.intp],
    ts: npt.NDArray[np.int64],
    missing: npt.NDArray[np.bool_],
    vs: npt.NDArray[np.float64],
) -> tuple[npt.NDArray[np.intp], Any, Any]:
    """Rows of many series as one row per series: the position of its first
    row, then its times and its values, in row order, as the bytes of int64
    and float64 arrays (Arrow binary arrays). ``codes`` numbers each row's
    series from 0. Where any time is missing, each series' time bytes go on
    with one byte per point, 1 where its time is missing (its 8 bytes are
    then zero).

    Moving a series' points between workers as a few byte strings costs
    the engines far less than moving them as rows: their shuffles spend
    their time per row, whatever the row holds."""
    pa = require("pyarrow", "parquet", "compress_frame")
    order = np.argsort(codes.astype(np.min_scalar_type(max(int(codes.max()), 0))), kind="stable")
    offsets = np.r_[0, np.cumsum(np.bincount(codes))]
    ts = ts[order]
    if missing.any():
        flags = missing[order].view(np.uint8)
        time_bytes = pa.array(
            [
                ts[i:j].tobytes() + flags[i:j].tobytes()
                for i, j in zip(offsets[:-1], offsets[1:], strict=True)
            ],
            type=pa.binary(),
        )
    else:
        time_bytes = _byte_strings(ts, offsets)
    return order[offsets[:-1]], time_bytes, _byte_strings(vs[order], offsets)


def _gather_frame(part: Any, job: _Job) -> Any:
    """``_packed_series`` of a pandas DataFrame whose time column holds
    integer nanoseconds or datetime64[ns]: the key columns as they are,
    then the time and value columns holding each series' byte strings."""
    pd = require("pandas", "pandas", "compress_frame")
    by = list(job.by)
    if len(part) == 0:
        keys = {name: part[name].iloc[:0] for name in by}
        binary = require("pyarrow", "parquet", "compress_frame").binary()
        empty = pd.Series(pd.array([], dtype=pd.ArrowDtype(binary)))
        return pd.DataFrame({**keys, job.time: empty, job.value: empty})
    time_column = part[job.time]
    missing = time_column.isna().to_numpy()
    ns = np.zeros(len(part), dtype=np.int64)
    ns[~missing] = to_nanoseconds(time_column[~missing] if missing.any() else time_column)
    values = part[job.value].to_numpy(dtype=np.float64, na_value=np.nan)
    windows = []
    # A window at a time: gathering a series' rows from across a whole
    # partition of interleaved series jumps through memory at every row.
    for start in range(0, len(part), _GATHER_ROWS):
        rows = slice(start, start + _GATHER_ROWS)
        window = part.iloc[rows]
        first_rows, time_bytes, value_bytes = _packed_series(
            _series_codes(window, by), ns[rows], missing[rows], values[rows]
        )
        out = {name: window[name].iloc[first_rows].reset_index(drop=True) for name in by}
        out[job.time] = pd.arrays.ArrowExtensionArray(time_bytes)
        out[job.value] = pd.arrays.ArrowExtensionArray(value_bytes)
        windows.append(pd.DataFrame(out, copy=False))
    return windows[0] if len(windows) == 1 else pd.concat(windows, ignore_index=True)


def _byte_strings(numbers: npt.NDArray[Any], offsets: npt.NDArray[np.int64]) -> Any:
    """``numbers[offsets[i]:offsets[i + 1]]`` for each i as a byte string, the
    numbers' own memory being the strings' data."""
    pa = require("pyarrow", "parquet", "compress_frame on a Spark DataFrame")
    return pa.Array.from_buffers(
        pa.binary(),
        offsets.size - 1,
        [None, pa.py_buffer((offsets * numbers.itemsize).astype(np.int32)), pa.py_buffer(numbers)],
    )


def _spread_series(parts: list[Any], by: list[str], time: str, value: str) -> Any:
    """The long table back from rows of ``_gather_series``: a row per point,
    with the time column nullable where any time was missing."""
    pd = require("pandas", "pandas", "compress_frame")
    packed = pd.concat(parts, ignore_index=True)
    value_bytes = packed[value].tolist()
    time_bytes = packed[time].tolist()
    counts = np.fromiter((len(b) // 8 for b in value_bytes), dtype=np.int64, count=len(value_bytes))
    values = np.frombuffer(b"".join(value_bytes), dtype=np.float64)
    flagged = [len(t) != 8 * n for t, n in zip(time_bytes, counts, strict=True)]
    if any(flagged):
        times = np.empty(values.size, dtype=np.int64)
        missing = np.zeros(values.size, dtype=bool)
        at = 0
        for data, n, has_flags in zip(time_bytes, counts.tolist(), flagged, strict=True):
            times[at : at + n] = np.frombuffer(data, dtype=np.int64, count=n)
            if has_flags:
                missing[at : at + n] = np.frombuffer(data, dtype=np.uint8, offset=8 * n, count=n) != 0
            at += n
        time_column: Any = pd.arrays.IntegerArray(times, missing)
    else:
        time_column = np.frombuffer(b"".join(time_bytes), dtype=np.int64)
    rows = np.repeat(np.arange(len(packed)), counts)
    out = {name: packed[name].iloc[rows].reset_index(drop=True) for name in by}
    out[time] = time_column
    out[value] = values
    return pd.DataFrame(out, copy=False)


def _spark_partitions(frame: Any) -> int:
    """The partitions Spark will read ``frame`` in; where the session cannot
    tell without running it (Spark Connect), its shuffle's partition count."""
    try:
        return max(1, int(frame.rdd.getNumPartitions()))
    except Exception:  # no RDDs over Spark Connect
        return max(1, int(frame.sparkSession.conf.get("spark.sql.shuffle.partitions", "200")))


# -- back to a long table -----------------------------------------------------


@dataclass(frozen=True)
class _Unpack:
    by: tuple[str, ...]
    stream: str
    time: str
    value: str
    time_type: TimeType


def _decompress_partition(part: Any, job: _Unpack) -> Any:
    """decompress_frame on one pandas DataFrame. A damaged stream stops the
    run with the decoder's message and the name of its series: the table
    it came from is damaged, and points that are not there cannot be
    reported in a column."""
    pd = require("pandas", "pandas", "decompress_frame")
    by = list(job.by)
    streams = part[job.stream]
    present = streams.notna().to_numpy()
    times: list[npt.NDArray[np.int64]] = []
    values: list[npt.NDArray[np.float64]] = []
    lengths = np.zeros(len(part), dtype=np.int64)
    for i, data in enumerate(streams.tolist()):
        if not present[i]:
            continue
        try:
            ts, vs = decode_checked(bytes(data))
        except (ValueError, RuntimeError) as error:
            key = tuple(part[name].iloc[i] for name in by)
            raise RuntimeError(
                f"quillmere: series {_describe_key(key)}: {str(error).removeprefix('quillmere: ')}"
            ) from None
        times.append(ts)
        values.append(vs)
        lengths[i] = ts.size
    out = part[by].iloc[np.repeat(np.arange(len(part)), lengths)].reset_index(drop=True)
    all_times = np.concatenate(times) if times else np.zeros(0, dtype=np.int64)
    out[job.time] = all_times.view("datetime64[ns]") if job.time_type == "datetime64[ns]" else all_times
    out[job.value] = np.concatenate(values) if values else np.zeros(0, dtype=np.float64)
    return pd.DataFrame(out)


def decompress_frame(
    streams: Any,
    *,
    by: str | Sequence[str],
    stream: str = "stream",
    time: str = "time",
    value: str = "value",
    time_type: TimeType = "datetime64[ns]",
) -> Any:
    """The long table back from ``compress_frame``'s output.

    One row per decoded point: the key column(s) ``by``, ``time`` and
    ``value``, each series in time order. Rows whose ``stream`` is null (the
    series that failed) give no points. Streams hold int64 nanoseconds
    since the epoch; ``time_type`` "datetime64[ns]" (the default) gives them
    as naive UTC datetimes, "int64" as the integers themselves. On Spark,
    whose timestamps hold microseconds, "datetime64[ns]" gives a timestamp
    column truncated to the microsecond; use "int64" to keep nanoseconds.
    The engine follows the type of ``streams``, as in ``compress_frame``.
    """
    engine = _engine(streams)
    if time_type not in ("datetime64[ns]", "int64"):
        raise ValueError(f"quillmere: time_type must be 'datetime64[ns]' or 'int64', not {time_type!r}")
    job = _Unpack(_column_names(by), stream, time, value, time_type)
    _require_columns(list(streams.columns), [*job.by, job.stream])
    if engine == "pandas":
        return _decompress_partition(streams, job)
    if engine == "dask":
        require("dask.dataframe", "dask", "decompress_frame on a Dask DataFrame")
        selected = streams[[*job.by, job.stream]]
        meta = _decompress_partition(selected._meta, job)
        return selected.map_partitions(_decompress_partition, job, meta=meta)
    return _decompress_spark(streams, job)


def _decompress_spark(streams: Any, job: _Unpack) -> Any:
    functions = require("pyspark.sql.functions", "spark", "decompress_frame on a Spark DataFrame")
    keys = ", ".join(f"`{name}` {streams.schema[name].dataType.simpleString()}" for name in job.by)
    schema = f"{keys}, `{job.time}` bigint, `{job.value}` double"
    as_ns = _Unpack(job.by, job.stream, job.time, job.value, "int64")

    def decompress_batches(batches: Iterator[Any]) -> Iterator[Any]:
        for batch in batches:
            yield _decompress_partition(batch, as_ns)

    out = streams.select(*job.by, job.stream).mapInPandas(decompress_batches, schema=schema)
    if job.time_type == "int64":
        return out
    # Whole microseconds, rounded down, in integer arithmetic: a double
    # cannot hold today's nanosecond counts exactly.
    column = f"`{job.time}`"
    return out.withColumn(
        job.time, functions.timestamp_micros(functions.expr(f"({column} - pmod({column}, 1000)) div 1000"))
    )
