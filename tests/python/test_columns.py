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
        "small numbers are nanoseconds, with a note",
        "t,v\n0,1\n1,2\n",
        {},
        "t",
        {"v": [1.0, 2.0]},
        [0, 1],
        ["reading time column 't' as nanoseconds (0 to 1); give --time-unit"],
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
        "time column 't': time goes back (line 4); times must increase strictly (give --no-time",
    ),
    ("a repeated time", "t,v\n1,1\n1,2\n", {"time_unit": "s"}, "time repeats (line 3)"),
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
