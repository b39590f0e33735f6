"""Long tables kept as CSV, for ``compress-table``.

A CSV long table is read with the reader and the options ``compress`` uses
(delimiter, header, skipped lines, missing-value texts, times as people
write them) and written once as a Parquet file beside the output, which
every engine then reads as it reads any Parquet table: a Dask or Spark
cluster gets the same typed columns the pandas engine gets, and each series
exactly the bytes it would get from a Parquet input.
"""

from __future__ import annotations

import contextlib
import uuid
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from quillmere.errors import UserError, bare_message, require
from quillmere.files.columns import TableError, TableOptions, column_times, first_non_number, na_hint
from quillmere.files.formats import ReadOptions, file_kind, read_table

__all__ = ["is_csv_table", "parquet_of_csv"]


def is_csv_table(source: Path) -> bool:
    """Whether ``source`` is a CSV file (by its name) rather than Parquet."""
    if source.is_dir():
        return False
    try:
        return file_kind(source) == "csv"
    except UserError:
        return False


@contextlib.contextmanager
def parquet_of_csv(
    source: Path,
    beside: Path,
    *,
    columns: Sequence[str],
    time: str,
    read: ReadOptions,
    times: TableOptions,
) -> Iterator[Path]:
    """The ``columns`` of a CSV long table as a temporary Parquet file in
    the folder of ``beside`` (removed afterwards), its ``time`` column read
    as UTC timestamps the way ``compress`` reads a time column; empty time
    cells stay empty, for the series they belong to to report (or, with
    --dropna, to leave out)."""
    pa = require("pyarrow", "parquet", "reading CSV tables")
    pq = require("pyarrow.parquet", "parquet", "reading CSV tables")
    table = read_table(source, read)
    missing = [name for name in columns if name not in table.columns]
    if missing:
        listed = ", ".join(repr(n) for n in table.names)
        raise UserError(f"{source}: no column {missing[0]!r} (the table has {listed})")
    arrays: dict[str, Any] = {}
    for name in columns:
        column = table.columns[name]
        if name != time:
            if name == columns[-1] and pa.types.is_string(column.type):
                found = first_non_number(column)
                if found is not None:
                    raise UserError(
                        f"{table.source}: value column {name!r}: cannot read {found[1]!r} "
                        f"({table.where(found[0])}) as a number{na_hint(column, found[1])}"
                    )
            arrays[name] = column
            continue
        present = ~np.asarray(column.is_null(), dtype=bool)
        try:
            read_times = column_times(table.source, name, column.filter(present), times, table.where)
        except TableError as error:
            raise UserError(bare_message(error)) from None
        ns = np.zeros(len(column), dtype=np.int64)
        ns[present] = read_times.ns
        arrays[name] = pa.array(ns, type=pa.int64(), mask=~present).cast(pa.timestamp("ns", tz="UTC"))
    folder = beside.parent if str(beside.parent) else Path(".")
    temporary = folder / f".{beside.name}.{uuid.uuid4().hex[:12]}.csv.parquet"
    try:
        pq.write_table(pa.table(arrays), temporary)
        yield temporary
    finally:
        with contextlib.suppress(FileNotFoundError):
            temporary.unlink()
