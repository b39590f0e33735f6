"""Reading CSV files with pyarrow's CSV reader.

Python's csv module and per-cell parsing took minutes and gigabytes on a
file of ten million rows. pyarrow reads it in a few seconds on all cores,
types the columns (numbers, ISO date-times with or without a zone, dates,
text) and marks empty cells and the usual missing-value words ("NA",
"nan", "null", ...) as missing.

Around the reader, this module finds what pyarrow needs told: the
delimiter (comma, semicolon, tab or bar, sniffed from the first lines; a
semicolon file may use a decimal comma), whether the first line is a header,
and, only when something is wrong, the file line of a data row, counted the
way an editor counts it (blank lines and line breaks inside quotes
included), so that every message can name the line.
"""

from __future__ import annotations

import contextlib
import csv
import gzip
import io
import re
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, cast

from quillmere.errors import require

__all__ = [
    "CsvColumns",
    "DELIMITERS",
    "file_line",
    "looks_like_table",
    "read_csv_column_text",
    "read_csv_columns",
    "sniff_delimiter",
]

# Candidates, in the order ties are settled: a semicolon file often has
# decimal commas too, so the semicolon goes before the comma.
DELIMITERS = ("\t", ";", ",", "|")
_SAMPLE_BYTES = 64 * 1024
_SAMPLE_LINES = 50
_QUOTED = re.compile(r'"(?:[^"]|"")*"')
_DATE_START = re.compile(r"\s*[+-]?\d{4}-\d{2}-\d{2}")
_DECIMAL_COMMA = re.compile(r"(?:^|[^\d,])[+-]?\d+,\d+(?:$|[^\d,])")
_DECIMAL_POINT = re.compile(r"\d\.\d")
# Dates and times with dots or colons (30.03.2024, 22:00:00.5), which say
# nothing about the decimal mark of the numbers beside them.
_DOTTED_DATE = re.compile(r"\d{1,4}\.\d{1,2}\.\d{1,4}|\d{1,2}:\d{2}(?::\d{2})?(?:[.,]\d+)?")


@dataclass
class CsvColumns:
    """The columns of one CSV file, as pyarrow ChunkedArrays in file order."""

    source: str
    columns: dict[str, Any]
    first_data_line: int  # file line of data row 0 when no blank lines come before it
    delimiter: str
    decimal_comma: bool
    rows: int
    skip_rows: int = 0  # lines before the header (or the first data row) left unread


@contextlib.contextmanager
def _open_binary(path: Path) -> Iterator[IO[bytes]]:
    """The file's bytes, gunzipped when it starts with the gzip magic."""
    with open(path, "rb") as handle:
        gzipped = handle.read(2) == b"\x1f\x8b"
        handle.seek(0)
        if gzipped:
            with gzip.GzipFile(fileobj=handle, mode="rb") as unzipped:
                yield cast("IO[bytes]", unzipped)
        else:
            yield handle


def _sample_lines(path: Path, skip_rows: int = 0) -> list[str]:
    with _open_binary(path) as handle:
        sample = handle.read(_SAMPLE_BYTES)
    text = sample.decode("utf-8", errors="replace").lstrip("\ufeff")
    lines = [line for line in text.splitlines()[skip_rows:] if line.strip()]
    if len(sample) == _SAMPLE_BYTES and lines:
        lines = lines[:-1]  # the last line may be cut short
    return lines[:_SAMPLE_LINES]


def sniff_delimiter(lines: list[str]) -> str:
    """The delimiter that splits every sampled line into the same number of
    fields (quoted text aside), or else the one most frequent in the first
    line; a comma when there is nothing to go by."""
    unquoted = [_QUOTED.sub("", line) for line in lines]
    if not unquoted:
        return ","
    for candidate in DELIMITERS:
        counts = {line.count(candidate) for line in unquoted}
        if len(counts) == 1 and counts.pop() > 0:
            return candidate
    best = max(DELIMITERS, key=lambda d: unquoted[0].count(d))
    return best if unquoted[0].count(best) else ","


def looks_like_table(path: Path) -> bool:
    """Whether a text file reads as a table: its sampled lines split into
    the same number (two or more) of fields on one delimiter. Prose, such
    as a README beside the data, does not."""
    try:
        lines = _sample_lines(path)
    except OSError:
        return False
    if len(lines) < 2:
        return False
    unquoted = [_QUOTED.sub("", line) for line in lines]
    for candidate in DELIMITERS:
        counts = {line.count(candidate) for line in unquoted}
        if len(counts) == 1 and counts.pop() > 0:
            return True
    return False


def _split(line: str, delimiter: str) -> list[str]:
    return next(csv.reader([line], delimiter=delimiter), [])


def _looks_like_data(text: str, decimal_comma: bool) -> bool:
    """A number, a date-time or an empty cell, as opposed to a column name."""
    text = text.strip()
    if not text or _DATE_START.match(text):
        return True
    try:
        float(text.replace(",", ".") if decimal_comma else text)
    except ValueError:
        return False
    return True


class _CountingReader(io.RawIOBase):
    """A file that reports how many bytes were read from it, for progress."""

    def __init__(self, raw: IO[bytes], report: Callable[[int], None]) -> None:
        self._raw = raw
        self._report = report
        self.position = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        n = self._raw.readinto(buffer)  # type: ignore[attr-defined]
        self.position += n or 0
        self._report(self.position)
        return n or 0


def read_csv_columns(
    path: Path,
    delimiter: str | None = None,
    progress: Callable[[int, int], None] | None = None,
    skip_rows: int = 0,
    na_values: tuple[str, ...] = (),
) -> CsvColumns:
    """Read a CSV file (optionally gzipped) into typed pyarrow columns.

    ``delimiter`` None sniffs it. ``skip_rows`` lines before the header are
    not read (a title or metadata line); cells reading exactly as one of
    ``na_values`` are missing, beside the usual words. A first line made only of numbers and dates
    is data, and the columns are then named "0", "1", ... ``progress`` is
    called now and then with (bytes read, file size). Raises ``ValueError``
    with a one-line message (file, line, what is wrong) for a file pyarrow
    cannot read as a table.
    """
    pa = require("pyarrow", "parquet", "reading CSV files")
    pacsv = require("pyarrow.csv", "parquet", "reading CSV files")
    source = str(path)
    lines = _sample_lines(path, skip_rows)
    if not lines:
        raise ValueError(f"quillmere: {source}: empty file")
    chosen = delimiter if delimiter is not None else sniff_delimiter(lines)
    data_lines = lines[1:] or lines
    decimal_comma = (
        chosen != ","
        and any(_DECIMAL_COMMA.search(_DOTTED_DATE.sub(" ", line)) for line in data_lines)
        and not any(_DECIMAL_POINT.search(_DOTTED_DATE.sub(" ", line)) for line in data_lines)
    )
    first = _split(lines[0], chosen)
    has_header = not all(_looks_like_data(cell, decimal_comma) for cell in first)
    read_options = pacsv.ReadOptions(
        column_names=None if has_header else [str(i) for i in range(len(first))],
        block_size=8 << 20,
        skip_rows=skip_rows,
    )
    parse_options = pacsv.ParseOptions(delimiter=chosen)
    convert_options = pacsv.ConvertOptions(
        decimal_point="," if decimal_comma else ".",
        strings_can_be_null=True,
        null_values=[*pacsv.ConvertOptions().null_values, *na_values],
    )
    size = path.stat().st_size
    last_report = [0.0]

    def report(done: int) -> None:
        now = time.monotonic()
        if progress is not None and now - last_report[0] >= 0.2:
            last_report[0] = now
            progress(done, size)

    def read(streaming: bool) -> Any:
        with open(path, "rb") as raw, _CountingReader(raw, report) as counting:
            buffered = io.BufferedReader(counting, buffer_size=1 << 20)
            unzipped: io.BufferedIOBase = buffered
            if buffered.peek(2)[:2] == b"\x1f\x8b":
                unzipped = gzip.GzipFile(fileobj=buffered, mode="rb")
            options = {
                "read_options": read_options,
                "parse_options": parse_options,
                "convert_options": convert_options,
            }
            if not streaming:
                return pacsv.read_csv(unzipped, **options)
            reader = pacsv.open_csv(unzipped, **options)
            return pa.Table.from_batches(list(reader), schema=reader.schema)

    try:
        try:
            # Block by block: about half the memory of reading the whole file
            # at once. Column types come from the first block, so a later
            # cell that does not fit them sends us to the whole-file reader.
            table = read(streaming=True)
        except pa.ArrowInvalid as error:
            if "conversion error" not in str(error):
                raise
            table = read(streaming=False)
        names = [str(name).strip() for name in table.column_names]
    except (pa.ArrowInvalid, UnicodeDecodeError, OSError, EOFError) as error:
        raise ValueError(_describe_failure(path, chosen, has_header, error, skip_rows)) from None
    if progress is not None:
        progress(size, size)
    if len(set(names)) != len(names):
        repeated = sorted({n for n in names if names.count(n) > 1})
        raise ValueError(f"quillmere: {source}: the header repeats the column name {repeated[0]!r}")
    if table.num_rows == 0:
        raise ValueError(f"quillmere: {source}: no data rows")
    columns = {name: table.column(i) for i, name in enumerate(names)}
    if not decimal_comma:
        columns = {name: _without_thousands(column) for name, column in columns.items()}
    first_line = (2 if has_header else 1) + skip_rows
    return CsvColumns(source, columns, first_line, chosen, decimal_comma, table.num_rows, skip_rows)


# A number with commas between groups of three digits: "1,007.5", "-12,000".
# A plain number may stand beside them in the column; "1,5" reads no way
# for sure and stays text.
_GROUPED = r"^[+-]?(?:\d{1,3}(?:,\d{3})+|\d+)(?:\.\d*)?$"


def _without_thousands(column: Any) -> Any:
    """A text column of numbers written with thousands separators (quoted,
    in a file whose decimal mark is the point) as float64; any other column
    as it is."""
    pa = require("pyarrow", "parquet", "reading CSV files")
    pc = require("pyarrow.compute", "parquet", "reading CSV files")
    if not pa.types.is_string(column.type) or column.null_count == len(column):
        return column
    if not pc.all(pc.match_substring_regex(column, _GROUPED), skip_nulls=True).as_py():
        return column
    if not pc.any(pc.match_substring(column, ","), skip_nulls=True).as_py():
        return column
    return pc.replace_substring(column, ",", "").cast(pa.float64())


def _text_rows(path: Path, delimiter: str, skip_rows: int = 0) -> Iterator[tuple[int, list[str]]]:
    """(file line where the row ends, fields) for every non-blank row after
    the first ``skip_rows`` rows."""
    with _open_binary(path) as binary:
        text = io.TextIOWrapper(binary, encoding="utf-8", errors="replace", newline="")
        reader = csv.reader(text, delimiter=delimiter)
        for row in reader:
            if reader.line_num <= skip_rows:
                continue
            if any(cell.strip() for cell in row):
                yield reader.line_num, row


def file_line(path: Path, row: int, delimiter: str, has_header: bool = True, skip_rows: int = 0) -> int:
    """The file line of data row ``row`` (0-based, blank lines not counted as
    rows), read the slow way; meant for error messages only."""
    skip = 1 if has_header else 0
    for i, (line, _) in enumerate(_text_rows(path, delimiter, skip_rows)):
        if i == row + skip:
            return line
    return row + skip + skip_rows + 1


def _describe_failure(
    path: Path, delimiter: str, has_header: bool, error: BaseException, skip_rows: int = 0
) -> str:
    source = str(path)
    message = " ".join(str(error).split())
    if isinstance(error, UnicodeDecodeError):
        return f"quillmere: {source}: not a readable CSV file (not UTF-8 text)"
    if "Expected" in message and "columns" in message:
        try:
            rows = iter(_text_rows(path, delimiter, skip_rows))
            _, header = next(rows)
            for line, fields in rows:
                if len(fields) != len(header):
                    what = "the header has" if has_header else "the first row has"
                    return f"quillmere: {source}: line {line} has {len(fields)} fields, {what} {len(header)}"
        except (OSError, EOFError, csv.Error, StopIteration):
            pass
    return f"quillmere: {source}: not a readable CSV file ({message.removeprefix('CSV parse error: ')})"


def read_csv_column_text(path: Path, table: CsvColumns, name: str) -> Any:
    """One column of a file read by ``read_csv_columns``, again, as text
    (a pyarrow ChunkedArray of strings): for decimal times, whose digits a
    float64 would round."""
    pa = require("pyarrow", "parquet", "reading CSV files")
    pacsv = require("pyarrow.csv", "parquet", "reading CSV files")
    position = list(table.columns).index(name)
    generated = [f"c{i}" for i in range(len(table.columns))]
    read_options = pacsv.ReadOptions(
        column_names=generated,
        skip_rows=table.skip_rows + (1 if table.first_data_line == table.skip_rows + 2 else 0),
        block_size=8 << 20,
    )
    convert_options = pacsv.ConvertOptions(
        column_types={generated[position]: pa.string()},
        include_columns=[generated[position]],
        strings_can_be_null=True,
    )
    with _open_binary(path) as handle:
        found = pacsv.read_csv(
            handle,
            read_options=read_options,
            parse_options=pacsv.ParseOptions(delimiter=table.delimiter),
            convert_options=convert_options,
        )
    return found.column(0)
