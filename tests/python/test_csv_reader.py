"""CSV files as people export them, read through pyarrow: delimiters and
decimal commas sniffed, headers told from data, gaps as missing cells, and
every fault named by its file line."""

from __future__ import annotations

import gzip

import pytest

pa = pytest.importorskip("pyarrow")

from quillmere.files.csv_reader import file_line, read_csv_columns, sniff_delimiter  # noqa: E402

TABLES = [
    (
        "comma",
        "time,temp\n2024-01-01T00:00:00Z,1.5\n2024-01-01T00:00:01Z,2\n",
        ",",
        False,
        {"time": "timestamp[s, tz=UTC]", "temp": "double"},
        {"temp": [1.5, 2.0]},
    ),
    (
        "semicolon with decimal commas",
        "t;v;w\n1;2,5;-0,25\n2;3,75;1\n",
        ";",
        True,
        {"t": "int64", "v": "double", "w": "double"},
        {"v": [2.5, 3.75], "w": [-0.25, 1.0]},
    ),
    (
        "semicolon with decimal points",
        "t;v\n1;2.5\n2;3\n",
        ";",
        False,
        {"t": "int64", "v": "double"},
        {"v": [2.5, 3.0]},
    ),
    ("tab", "t\tv\n1\t2.5\n2\t3\n", "\t", False, {"t": "int64", "v": "double"}, {"v": [2.5, 3.0]}),
    (
        "quoted commas in text",
        't,v,note\n1,2,"a, b"\n2,3,"c"\n',
        ",",
        False,
        {"t": "int64", "v": "int64", "note": "string"},
        {"note": ["a, b", "c"]},
    ),
    (
        "no header",
        "2024-01-01,1.5\n2024-01-02,2.5\n",
        ",",
        False,
        {"0": "date32[day]", "1": "double"},
        {"1": [1.5, 2.5]},
    ),
    (
        "gaps and missing words",
        "date,close,open\n2024-01-01,1.5,\n2024-01-02,NA,2\n2024-01-03,nan,3\n",
        ",",
        False,
        {"date": "date32[day]", "close": "double", "open": "int64"},
        {"close": [1.5, None, None], "open": [None, 2, 3]},
    ),
    (
        "a text column among numbers",
        "time,temp,weather\n1,2.5,drizzle\n2,3,sun\n",
        ",",
        False,
        {"time": "int64", "temp": "double", "weather": "string"},
        {"weather": ["drizzle", "sun"]},
    ),
    (
        "byte order mark and CRLF",
        "\ufefftime,v\r\n1,2\r\n2,3\r\n",
        ",",
        False,
        {"time": "int64", "v": "int64"},
        {"v": [2, 3]},
    ),
]


@pytest.mark.parametrize("gzipped", [False, True], ids=["plain", "gzipped"])
@pytest.mark.parametrize(
    "text, delimiter, decimal_comma, types, values", [t[1:] for t in TABLES], ids=[t[0] for t in TABLES]
)
def test_tables_are_read_with_their_delimiter_header_and_types(
    tmp_path, gzipped, text, delimiter, decimal_comma, types, values
):
    path = tmp_path / ("t.csv.gz" if gzipped else "t.csv")
    data = text.encode("utf-8")
    path.write_bytes(gzip.compress(data) if gzipped else data)
    table = read_csv_columns(path)
    assert (table.delimiter, table.decimal_comma) == (delimiter, decimal_comma)
    assert {name: str(column.type) for name, column in table.columns.items()} == types
    for name, expected in values.items():
        assert table.columns[name].to_pylist() == expected


def test_a_given_delimiter_overrides_the_sniffed_one(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("a;b,c\n1;2,3\n")
    assert list(read_csv_columns(path, delimiter=",").columns) == ["a;b", "c"]
    assert list(read_csv_columns(path, delimiter=";").columns) == ["a", "b,c"]


@pytest.mark.parametrize(
    "lines, expected",
    [
        ([], ","),
        (["a"], ","),
        (["a,b;c", "1,2;3"], ";"),  # both consistent: the semicolon wins ties
        (["a,b,c", "1,2,3", "4,5"], ","),  # no consistent one: most frequent in the first line
        (['"x;y",b', '"1;2",3'], ","),  # delimiters inside quotes do not count
    ],
)
def test_sniffing_the_delimiter(lines, expected):
    assert sniff_delimiter(lines) == expected


FAULTS = [
    ("ragged row after a blank line", "t,v\n1,2\n\n2,3,4\n", "line 4 has 3 fields, the header has 2"),
    ("empty", "", "empty file"),
    ("blank only", "\n\n  \n", "empty file"),
    ("header only", "t,v\n", "no data rows"),
    ("repeated names", "t,v,v\n1,2,3\n", "repeats the column name 'v'"),
]


@pytest.mark.parametrize("text, phrase", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_unreadable_tables_are_one_line_naming_the_file(tmp_path, text, phrase):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(ValueError) as caught:
        read_csv_columns(path)
    message = str(caught.value)
    assert message.startswith(f"quillmere: {path}: ") and phrase in message and "\n" not in message


def test_not_utf8_is_named(tmp_path):
    path = tmp_path / "latin.csv"
    path.write_bytes("t,caf\xe9\n1,2\n".encode("latin-1"))
    with pytest.raises(ValueError, match="not a readable CSV file"):
        read_csv_columns(path)


def test_file_lines_count_blank_lines_and_quoted_line_breaks(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text('t,note\n1,a\n\n2,"two\nlines"\n3,c\n')
    assert [file_line(path, row, ",") for row in range(3)] == [2, 5, 6]
    headerless = tmp_path / "h.csv"
    headerless.write_text("1,a\n\n2,b\n")
    assert [file_line(headerless, row, ",", has_header=False) for row in range(2)] == [1, 3]


def test_progress_is_reported_up_to_the_file_size(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("t,v\n" + "".join(f"{i},{i * 0.5}\n" for i in range(200_000)))
    seen: list[tuple[int, int]] = []
    read_csv_columns(path, progress=lambda done, size: seen.append((done, size)))
    size = path.stat().st_size
    assert seen and seen[-1] == (size, size)
    assert all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))


def test_a_cell_late_in_a_big_file_that_breaks_the_first_blocks_types_is_still_read(tmp_path):
    path = tmp_path / "t.csv"
    rows = [f"{i},{i * 0.5}" for i in range(400_000)]
    rows[-2] = "399998,n/a?"  # far past the first block the column types come from
    path.write_text("t,v\n" + "\n".join(rows) + "\n")
    table = read_csv_columns(path)
    assert str(table.columns["t"].type) == "int64" and str(table.columns["v"].type) == "string"
    assert table.rows == 400_000 and table.columns["v"][399_998].as_py() == "n/a?"
