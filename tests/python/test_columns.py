"""Which series a real table gives: wide tables with text columns, gaps,
time units, tables without a time column; and every refusal as one line
naming the column and the file line."""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("pyarrow")

from quillmere.files.columns import TableError, TableOptions, table_series  # noqa: E402
from quillmere.files.csv_reader import file_line, read_csv_columns  # noqa: E402

S = 1_000_000_000


def _ns(text: str) -> int:
    return int(np.datetime64(text, "ns").astype(np.int64))


def _series_of(tmp_path: Path, text: str, **options):
    path = tmp_path / "t.csv"
    path.write_text(text)
    table = read_csv_columns(path)
    header = table.first_data_line == 2

    def where(row: int) -> str:
        return f"line {file_line(path, row, table.delimiter, header)}"

    def text_of(name: str):
        import pyarrow.csv as pacsv

        again = pacsv.read_csv(
            path,
            parse_options=pacsv.ParseOptions(delimiter=table.delimiter),
            convert_options=pacsv.ConvertOptions(column_types={name: "string"}, include_columns=[name]),
        )
        return again.column(0)

    return table_series("t.csv", table.columns, TableOptions(**options), where, text_of)


READS = [
    (
        "wide table with a text column",
        "time,temp,weather,rain\n2024-01-01T00:00:00Z,1.5,drizzle,0\n2024-01-01T00:00:10Z,2.5,sun,1\n",
        {},
        "time",
        {"temp": [1.5, 2.5], "rain": [0.0, 1.0]},
        [1_704_067_200 * S, 1_704_067_210 * S],
        ["skipping column 'weather': not numeric ('drizzle', line 2)"],
    ),
    (
        "epoch seconds are inferred",
        "t,v\n1700000000,1\n1700000060,2\n",
        {},
        "t",
        {"v": [1.0, 2.0]},
        [1_700_000_000 * S, 1_700_000_060 * S],
        ["reading time column 't' as epoch s"],
    ),
    (
        "decimal epoch seconds stay exact",
        "t,v\n1700000010.25,1\n1700000011.5,2\n",
        {},
        "t",
        {"v": [1.0, 2.0]},
        [1_700_000_010_250_000_000, 1_700_000_011_500_000_000],
        ["as epoch s"],
    ),
    (
        "epoch milliseconds",
        "time,v\n1700000000000,1\n1700000000500,2\n",
        {},
        "time",
        {"v": [1.0, 2.0]},
        [1_700_000_000 * S, 1_700_000_000_500_000_000],
        ["as epoch ms"],
    ),
    (
        "unit in the column name",
        "elapsed_ms,v\n0,1\n5,2\n",
        {},
        "elapsed_ms",
        {"v": [1.0, 2.0]},
        [0, 5_000_000],
        [],
    ),
    (
        "bare years",
        "year,sunspots\n1749,96.7\n1750,104.3\n",
        {},
        "year",
        {"sunspots": [96.7, 104.3]},
        [
            np.datetime64("1749-01-01", "ns").astype(np.int64),
            np.datetime64("1750-01-01", "ns").astype(np.int64),
        ],
        ["as years"],
    ),
    (
        "dates with slashes and a time of day",
        "date,v\n2010/01/01 00:00,1\n2010/01/01 01:30,2\n",
        {},
        "date",
        {"v": [1.0, 2.0]},
        [_ns("2010-01-01T00:00"), _ns("2010-01-01T01:30")],
        [],
    ),
    (
        "month names",
        "Date,Close\nJan 1 2000,1\nFeb 29 2000,2\n",
        {},
        "Date",
        {"Close": [1.0, 2.0]},
        [_ns("2000-01-01"), _ns("2000-02-29")],
        [],
    ),
    (
        "day first, when the days say so",
        "date,v\n30.03.2024 22:00:00,1\n31.03.2024 01:00:00,2\n",
        {},
        "date",
        {"v": [1.0, 2.0]},
        [_ns("2024-03-30T22:00"), _ns("2024-03-31T01:00")],
        [],
    ),
    (
        "day first, when told",
        "date,v\n01/02/2000,1\n02/02/2000,2\n",
        {"dayfirst": True},
        "date",
        {"v": [1.0, 2.0]},
        [_ns("2000-02-01"), _ns("2000-02-02")],
        [],
    ),
    (
        "a format given",
        "when,v\n2000|01|02,1\n2000|01|03,2\n",
        {"time_format": "%Y|%m|%d"},
        "when",
        {"v": [1.0, 2.0]},
        [_ns("2000-01-02"), _ns("2000-01-03")],
        [],
    ),
    (
        "dates written as integers",
        "date,co2\n19580329,316.1\n19580405,317.3\n",
        {},
        "date",
        {"co2": [316.1, 317.3]},
        [_ns("1958-03-29"), _ns("1958-04-05")],
        ["as dates written YYYYMMDD"],
    ),
    (
        "years before int64 nanoseconds reach, shifted by whole 400-year cycles",
        "YEAR,SUNACTIVITY\n1500,5\n1600,11\n",
        {},
        "YEAR",
        {"SUNACTIVITY": [5.0, 11.0]},
        [_ns("1900-01-01"), _ns("2000-01-01")],
        ["as years"],
    ),
    (
        "a date column and a time-of-day column; 24:00 ends the day",
        "Date,Time,GHI\n12/31/1988,23:00,1\n12/31/1988,24:00,2\n",
        {"time_column": "Date", "time_of_day_column": "Time"},
        "Date",
        {"GHI": [1.0, 2.0]},
        [_ns("1988-12-31T23:00"), _ns("1989-01-01T00:00")],
        [],
    ),
    (
        "rows out of order, sorted when asked",
        "t,v\n3,30\n1,10\n2,20\n",
        {"time_unit": "s", "sort": True},
        "t",
        {"v": [10.0, 20.0, 30.0]},
        [S, 2 * S, 3 * S],
        [],
    ),
    (
        "repeated times made one by their mean",
        "t,v\n1,10\n1,20\n2,5\n",
        {"time_unit": "s", "duplicates": "mean"},
        "t",
        {"v": [15.0, 5.0]},
        [S, 2 * S],
        ["merged 1 row sharing a time into one (--duplicates mean)"],
    ),
    (
        "repeated times, the last kept",
        "t,v\n2,5\n1,10\n1,20\n",
        {"time_unit": "s", "duplicates": "last", "sort": True},
        "t",
        {"v": [20.0, 5.0]},
        [S, 2 * S],
        ["merged 1 row"],
    ),
    (
        "thousands separators in quoted numbers",
        't,price\n1,"1,007.5"\n2,"12,000"\n3,950\n',
        {"time_unit": "s"},
        "t",
        {"price": [1007.5, 12000.0, 950.0]},
        [S, 2 * S, 3 * S],
        [],
    ),
    ("a given unit needs no note", "t,v\n0,1\n1,2\n", {"time_unit": "s"}, "t", {"v": [1.0, 2.0]}, [0, S], []),
    (
        "no time column: the row number",
        "data,label\n5.5,a\n6.5,b\n7.5,c\n",
        {"no_time": True},
        None,
        {"data": [5.5, 6.5, 7.5]},
        [0, 1, 2],
        ["skipping column 'label'"],
    ),
    (
        "no time column at a rate",
        "data\n5\n6\n7\n",
        {"no_time": True, "rate": 360.0},
        None,
        {"data": [5.0, 6.0, 7.0]},
        [0, 2_777_778, 5_555_556],
        [],
    ),
    (
        "gaps dropped per column",
        "date,close,open\n2024-01-01,1.5,\n2024-01-02,NA,2\n2024-01-03,3,3\n",
        {"dropna": True},
        "date",
        {"close": [1.5, 3.0], "open": [2.0, 3.0]},
        None,
        ["column 'close': left out 1 row with gaps", "column 'open': left out 1 row with gaps"],
    ),
    (
        "value columns chosen by name and position",
        "t,a,b,c\n1,1,2,3\n2,4,5,6\n",
        {"value_columns": ("c", "1"), "time_unit": "ns"},
        "t",
        {"c": [3.0, 6.0], "a": [1.0, 4.0]},
        [1, 2],
        [],
    ),
]


@pytest.mark.parametrize(
    "text, options, time_name, values, times, notes", [r[1:] for r in READS], ids=[r[0] for r in READS]
)
def test_a_table_gives_its_series(tmp_path, text, options, time_name, values, times, notes):
    found = _series_of(tmp_path, text, **options)
    assert found.time_column == time_name
    assert {s.column: s.values.tolist() for s in found.series} == values
    assert list(values) == [s.column for s in found.series]
    if times is not None:
        assert all(s.timestamps.tolist() == times for s in found.series)
    for phrase in notes:
        assert any(phrase in note for note in found.notes), found.notes
    if not notes:
        assert found.notes == []


def test_dropped_rows_keep_each_columns_own_times(tmp_path):
    found = _series_of(
        tmp_path, "date,close,open\n2024-01-01,1.5,\n2024-01-02,NA,2\n2024-01-03,3,3\n", dropna=True
    )
    day = 86_400 * S
    first = 19_723 * day
    close, opened = found.series
    assert close.timestamps.tolist() == [first, first + 2 * day] and close.dropped == 1
    assert opened.timestamps.tolist() == [first + day, first + 2 * day] and opened.dropped == 1


REFUSALS = [
    (
        "gap without --dropna",
        "date,close\n2024-01-01,1.5\n\n2024-01-02,\n",
        {},
        "t.csv: column 'close': empty cell or missing value (line 4); give --dropna",
    ),
    (
        "infinite value",
        "t,v\n1,1\n2,-inf\n",
        {"time_unit": "s"},
        "column 'v': non-finite value -inf (line 3)",
    ),
    ("empty time cell", "t,v\n1,1\n,2\n", {"time_unit": "s"}, "time column 't': empty cell (line 3)"),
    (
        "text asked for",
        "t,v,w\n1,1,x\n2,2,y\n",
        {"value_columns": ("w",)},
        "column 'w': cannot read 'x' (line 2) as a number",
    ),
    (
        "text among numbers asked for",
        "t,v\n1,1\n2,n/a?\n",
        {"value_columns": ("v",)},
        "column 'v': cannot read 'n/a?' (line 3) as a number",
    ),
    (
        "time that is no time",
        "time,v\n2024-01-01,1\nnoon,2\n",
        {},
        "time column 'time': cannot read 'noon' (line 3)",
    ),
    (
        "times that go back",
        "t,v\n1,1\n3,2\n2,3\n",
        {"time_unit": "s"},
        "time column 't': time goes back (line 4); times must increase strictly (give --sort",
    ),
    (
        "a repeated time",
        "t,v\n1,1\n1,2\n",
        {"time_unit": "s"},
        "time repeats (line 3); times must increase strictly (give --duplicates first|last|mean",
    ),
    (
        "small numbers in no unit",
        "t,v\n0,1\n1,2\n",
        {},
        "time column 't' (0 to 1) has no unit in its name and its size fits none (the series would "
        "last 1 ns as ns, 1 us as us, 1 ms as ms or 1 s as s); give --time-unit",
    ),
    (
        "dates that read both ways",
        "date,v\n01/02/2000,1\n02/02/2000,2\n",
        {},
        "'01/02/2000' reads day first (%d/%m/%Y) and month first (%m/%d/%Y); give --dayfirst, "
        "or --time-format '%m/%d/%Y'",
    ),
    (
        "a long table of several series",
        "time,sensor,v\n2024-01-01T00:00,a,1\n2024-01-01T00:00,b,2\n2024-01-01T00:10,a,3\n",
        {},
        "'sensor' looks like a key naming several series: "
        "compress them with compress-table t.csv --by sensor",
    ),
    (
        "--no-time would drop a time column",
        "time,v\n2024-01-02,1\n2024-01-01,2\n",
        {"no_time": True},
        "--no-time would drop the time column 'time'",
    ),
    (
        "a day of 25 hours",
        "d,t,v\n2000-01-01,25:00,1\n",
        {"time_column": "d", "time_of_day_column": "t"},
        "'25:00'",
    ),
    (
        "years that span more than int64 nanoseconds hold",
        "year,v\n1000,1\n1700,2\n",
        {},
        "years 1000 to 1700 span more than int64 nanoseconds can hold",
    ),
    (
        "no numeric column",
        "time,weather\n1,sun\n2,rain\n",
        {},
        "no numeric column besides the time column 'time'",
    ),
    ("one column", "v\n1\n2\n", {}, "give --no-time if the file has no time column"),
    ("unknown column", "t,v\n1,1\n", {"value_columns": ("w",)}, "no column 'w' (columns: t, v)"),
    ("time column as value", "t,v\n1,1\n", {"value_columns": ("t",)}, "'t' is the time column"),
    ("rate without --no-time", "t,v\n1,1\n", {"rate": 10.0}, "--rate goes with --no-time"),
    ("rate of zero", "v\n1\n", {"no_time": True, "rate": 0.0}, "--rate must be above 0"),
    ("seconds that overflow", "t,v\n1,1\n99999999999,2\n", {"time_unit": "s"}, "does not fit"),
]


@pytest.mark.parametrize("text, options, phrase", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_a_table_that_cannot_give_its_series_is_one_line(tmp_path, text, options, phrase):
    with pytest.raises(TableError) as caught:
        _series_of(tmp_path, text, **options)
    message = str(caught.value)
    assert message.startswith("quillmere: ") and "\n" not in message
    assert phrase in message, message


def test_only_one_asks_to_choose_a_column(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("t,a,b\n1,1,2\n2,3,4\n")
    table = read_csv_columns(path)
    with pytest.raises(TableError, match="has 2 value columns \\(a, b\\); choose one with --value-col"):
        table_series("t.csv", table.columns, TableOptions(time_unit="s"), str, only_one=True)


def test_numpy_columns_are_read_like_arrow_ones():
    columns = {"time_ns": np.array([5, 9], dtype=np.int64), "v": np.array([1.0, np.nan])}
    found = table_series("x.npy", columns, TableOptions(dropna=True), lambda row: f"row {row + 1}")
    assert found.series[0].timestamps.tolist() == [5] and found.series[0].dropped == 1
    with pytest.raises(TableError, match="column 'v': empty cell or missing value \\(row 2\\)"):
        table_series("x.npy", columns, TableOptions(), lambda row: f"row {row + 1}")


# ------------------------------------------------------------ wide tables back


def test_joined_series_share_rows_and_keep_their_own_points_exactly():
    from quillmere.files.columns import join_series

    a = (np.array([0, 10, 20], dtype=np.int64), np.array([0.0, 1.0, 0.0]))
    b = (np.array([5, 15], dtype=np.int64), np.array([3.0, 5.0]))
    times, (va, vb) = join_series([a, b])
    assert times.tolist() == [0, 5, 10, 15, 20]
    assert va.tolist() == [0.0, 0.5, 1.0, 0.5, 0.0]
    assert np.isnan(vb[[0, 4]]).all() and vb[1:4].tolist() == [3.0, 4.0, 5.0]


def test_a_manifest_round_trips_and_its_fields_are_checked():
    from quillmere.files.columns import TableManifest

    manifest = TableManifest(
        "sf.csv", "time", "datetime", (("temp (°C)", "sf.temp_C.qlmr"), ("rain", "sf.rain.qlmr"))
    )
    assert TableManifest.from_json(manifest.to_json(), "m") == manifest
    good = '{"kind": "quillmere table", "version": 1, "source": "s", "time_column": "t", "time_format": "s", '
    for columns, phrase in [
        ('[{"name": "a", "stream": "../a.qlmr"}]', "is not a file name in this folder"),
        ('[{"name": "a", "stream": "/etc/passwd"}]', "is not a file name in this folder"),
        ('[{"name": "a", "stream": "x.qlmr"}, {"name": "a", "stream": "y.qlmr"}]', "repeated column names"),
        ('[{"name": 5, "stream": "x.qlmr"}]', "a column without a name or a stream"),
        ("[]", "no columns"),
    ]:
        with pytest.raises(TableError, match=f"^quillmere: m: not a table manifest \\(.*{re.escape(phrase)}"):
            TableManifest.from_json(good + f'"columns": {columns}}}', "m")
    for text, phrase in [
        ("{", "not JSON"),
        ("[]", "no kind"),
        (good.replace('"s",', '"hours",') + '"columns": []}', "time_format 'hours'"),
    ]:
        with pytest.raises(TableError, match=phrase):
            TableManifest.from_json(text, "m")
