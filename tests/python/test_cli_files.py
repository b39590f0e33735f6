"""The command line, run as a user runs it, on files shaped like the ones
people have: constant columns, calendar times in many forms, weather-year
files, stock tables, marker texts; and what comes back: the names, the way
the times were written, values on a grid or on another file's times."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
import pyarrow.parquet as pq  # noqa: E402

import quillmere  # noqa: E402
from quillmere.files.formats import read_table  # noqa: E402

SCRIPT = Path(sys.executable).with_name("quillmere")
S = 1_000_000_000
HOUR = 3_600 * S


def cli(*args: object, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(SCRIPT), *(str(a) for a in args)], capture_output=True, text=True, timeout=300, cwd=cwd
    )


def one_line(err: str) -> str:
    assert err.startswith("quillmere: ") and err.count("\n") == 1 and "Traceback" not in err, err
    return err


def ns(text: str) -> int:
    return int(np.datetime64(text, "ns").astype(np.int64))


# ------------------------------------------------------------ constant series

# A stock export whose open-interest column is all zeros, a constant tag,
# and a single reading.
CONSTANT = [
    (
        "a zero column beside a moving one",
        "Date,Open,OpenInt\n2024-01-02,10.5,0\n2024-01-03,10.7,0\n2024-01-04,10.2,0\n",
        "OpenInt",
    ),
    ("one value throughout", "time,level\n2024-01-02,3.7\n2024-01-03,3.7\n2024-01-04,3.7\n", "level"),
    ("one point", "time,level\n2024-01-02T10:00,-1e300\n", "level"),
]


@pytest.mark.parametrize("text, column", [c[1:] for c in CONSTANT], ids=[c[0] for c in CONSTANT])
def test_constant_series_compress_exactly_under_the_default_bound(tmp_path, text, column):
    source = tmp_path / "c.csv"
    source.write_text(text)
    done = cli("compress", source, "--value-col", column, "-o", tmp_path / "c.qlmr")
    assert done.returncode == 0, done.stderr
    assert "stored exactly" in done.stdout
    back = cli("decompress", tmp_path / "c.qlmr", "-o", "-")
    expected = [
        row.split(",")[[*text.splitlines()[0].split(",")].index(column)] for row in text.splitlines()[1:]
    ]
    assert [line.split(",")[1] for line in back.stdout.splitlines()[1:]][:1] == [repr(float(expected[0]))]


def test_plot_draws_a_constant_series_under_the_default_bound(tmp_path):
    pytest.importorskip("matplotlib")
    source = tmp_path / "c.csv"
    source.write_text(CONSTANT[0][1])
    picture = cli("plot", source, "--value-col", "OpenInt", "-o", tmp_path / "c.png")
    assert picture.returncode == 0, picture.stderr
    assert (tmp_path / "c.png").stat().st_size > 0


def test_compress_table_takes_its_default_bound_and_constant_series(tmp_path):
    table = pa.table(
        {
            "tag": ["flat", "flat", "flat", "single", "moving", "moving", "moving"],
            "time": pa.array([1, 2, 3, 1, 1, 2, 3], type=pa.int64()).cast(pa.timestamp("s")),
            "value": [0.0, 0.0, 0.0, 5.0, 1.0, 4.0, 2.0],
        }
    )
    pq.write_table(table, tmp_path / "t.parquet")
    done = cli("compress-table", tmp_path / "t.parquet", "--by", "tag", "-o", tmp_path / "s.parquet")
    assert done.returncode == 0, done.stderr
    streams = pq.read_table(tmp_path / "s.parquet").to_pandas().set_index("tag")
    assert streams["error"].isna().all()
    for tag, values in (("flat", [0.0]), ("single", [5.0])):
        assert set(quillmere.decompress(streams.loc[tag, "stream"])[1].tolist()) == set(values)


# ------------------------------------------------------------ times as written


# Every point kept: the times are what these tests look at.
KEEP_ALL = ("--n-out", "1000")

# (what, file text, extra options, first and last instant, how decompress
# writes the first time back)
TIMES = [
    (
        "slashes with a time of day",
        "date,value\n2010/01/01 00:00,1\n2010/01/01 01:00,2\n2010/01/01 02:00,4\n",
        [],
        ("2010-01-01T00:00", "2010-01-01T02:00"),
        "2010/01/01 00:00",
    ),
    (
        "month names",
        "Date,Close\nJan 1 2000,1.5\nFeb 1 2000,2.5\nMar 1 2000,2\n",
        [],
        ("2000-01-01", "2000-03-01"),
        "Jan 01 2000",
    ),
    (
        "day first in a semicolon file with decimal commas",
        "Datum;Wert\n30.03.2024 22:00:00;1,5\n30.03.2024 23:00:00;2,5\n31.03.2024 00:00:00;3,5\n",
        [],
        ("2024-03-30T22:00", "2024-03-31T00:00"),
        "30.03.2024 22:00:00",
    ),
    (
        "dates that read both ways, told day first",
        "date,value\n01/02/2000,1\n02/02/2000,2\n03/02/2000,4\n",
        ["--dayfirst"],
        ("2000-02-01", "2000-02-03"),
        "01/02/2000",
    ),
    (
        "YYYYMMDD integers",
        "date,co2\n19580329,316.1\n19580405,317.3\n19580412,317.6\n",
        [],
        ("1958-03-29", "1958-04-12"),
        "19580329",
    ),
    (
        "years before 1678",
        "YEAR,SUNACTIVITY\n1500,5\n1501,11\n1502,16\n",
        [],
        ("1900-01-01", "1902-01-01"),  # held 400 years on: the calendar repeats
        "1500",
    ),
    (
        "a format given",
        "when,value\n2000|01|02,1\n2000|01|03,2\n2000|01|05,8\n",
        ["--time-format", "%Y|%m|%d"],
        ("2000-01-02", "2000-01-05"),
        "2000|01|02",
    ),
    (
        "a weather year: a metadata line, date and hour apart, 24:00 ends the day",
        '690150,"TWENTYNINE PALMS",CA,-8.0,34.300\n'
        "Date (MM/DD/YYYY),Time (HH:MM),GHI (W/m^2)\n"
        "12/30/1988,24:00,0\n12/31/1988,12:00,500\n12/31/1988,24:00,1\n",
        ["--skip-rows", "1", "--time-col", "Date (MM/DD/YYYY)", "--time-col", "Time (HH:MM)"],
        ("1988-12-31T00:00", "1989-01-01T00:00"),
        "12/30/1988,24:00",
    ),
]


@pytest.mark.parametrize("text, options, span, first_back", [t[1:] for t in TIMES], ids=[t[0] for t in TIMES])
def test_times_as_people_write_them_are_read_and_written_back_so(tmp_path, text, options, span, first_back):
    source = tmp_path / "in.csv"
    source.write_text(text)
    done = cli("compress", source, "-o", tmp_path / "s.qlmr", *KEEP_ALL, *options)
    assert done.returncode == 0, done.stderr
    kept, _ = quillmere.decompress((tmp_path / "s.qlmr").read_bytes())
    assert (int(kept[0]), int(kept[-1])) == (ns(span[0]), ns(span[1]))
    back = cli("decompress", tmp_path / "s.qlmr", "-o", tmp_path / "back.csv")
    assert back.returncode == 0, back.stderr
    lines = (tmp_path / "back.csv").read_text().splitlines()
    header = text.splitlines()[1 if "--skip-rows" in options else 0]
    names = header.replace(";", ",").split(",")
    # The original names, and the times as the file wrote them.
    assert lines[0].split(",") == names
    assert lines[1].startswith(first_back + ",")


REFUSED_TIMES = [
    (
        "dates that read both ways",
        "date,value\n01/02/2000,1\n02/02/2000,2\n",
        "'01/02/2000' reads day first (%d/%m/%Y) and month first (%m/%d/%Y); give --dayfirst, "
        "or --time-format '%m/%d/%Y'",
    ),
    (
        "sample numbers in no unit",
        "t,v\n0,1\n1,2\n2,3\n",
        "time column 't' (0 to 2) has no unit in its name and its size fits none (the series would "
        "last 2 ns as ns, 2 us as us, 2 ms as ms or 2 s as s); give --time-unit ns|us|ms|s|year",
    ),
    ("a text that is no time", "time,v\n2024-01-01,1\nnoon,2\n", "cannot read 'noon' (line 3) as a time"),
    ("an hour past the day", "d,t,v\n2000-01-01,25:00,1\n", "time-of-day column 't': cannot read '25:00'"),
]


@pytest.mark.parametrize("text, phrase", [r[1:] for r in REFUSED_TIMES], ids=[r[0] for r in REFUSED_TIMES])
def test_times_that_cannot_be_read_for_sure_are_refused_in_one_line(tmp_path, text, phrase):
    source = tmp_path / "in.csv"
    source.write_text(text)
    extra = ["--time-col", "d", "--time-col", "t"] if text.startswith("d,t") else []
    done = cli("compress", source, "-o", tmp_path / "s.qlmr", *extra)
    assert done.returncode == 1 and phrase in one_line(done.stderr)
    assert not (tmp_path / "s.qlmr").exists()


# ------------------------------------------------------------ names and values back


def _ecg(tmp_path: Path) -> Path:
    """The first rows of the quick start's ECG: seconds in a named column."""
    rows = ["time_s,ecg_mv"] + [f"{i / 360:.9f},{np.sin(i / 9):.3f}" for i in range(360)]
    path = tmp_path / "ecg.csv"
    path.write_text("\n".join(rows) + "\n")
    return path


def test_names_come_back_and_older_streams_without_a_manifest_still_decode(tmp_path):
    source = _ecg(tmp_path)
    assert cli("compress", source, "--max-error", "0.01").returncode == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ecg.csv", "ecg.qlmr", "ecg.table.json"]
    for output, names in (("b.csv", ["time_s", "ecg_mv"]), ("b.parquet", ["time_s", "ecg_mv"])):
        assert cli("decompress", tmp_path / "ecg.qlmr", "-o", tmp_path / output).returncode == 0
        assert read_table(tmp_path / output).names == names
    assert (tmp_path / "b.csv").read_text().splitlines()[1].startswith("0,")  # seconds, as written
    # A stream as earlier versions wrote it: no manifest beside it.
    (tmp_path / "ecg.table.json").unlink()
    done = cli("decompress", tmp_path / "ecg.qlmr", "-o", "-")
    assert done.stdout.splitlines()[0] == "time_ns,value"
    assert cli("decompress", tmp_path / "ecg.qlmr", "-o", tmp_path / "old.parquet").returncode == 0
    assert pq.read_table(tmp_path / "old.parquet").column_names == ["time", "value"]


def test_info_shows_both_ends_of_the_time_range_alike(tmp_path):
    ts = np.array([0, 5 * 10**17], dtype=np.int64)
    (tmp_path / "s.qlmr").write_bytes(quillmere.compress_rdp(ts, np.array([1.0, 2.0]), 0.0))
    line = next(
        x for x in cli("info", tmp_path / "s.qlmr").stdout.splitlines() if x.strip().startswith("time")
    )
    assert "1970-01-01T00:00:00.000000000Z to 1985-11-05T00:53:20.000000000Z" in line


def test_values_on_a_regular_grid_and_on_another_files_times(tmp_path):
    source = _ecg(tmp_path)
    assert cli("compress", source, "--max-error", "0.01").returncode == 0
    kept, values = quillmere.decompress((tmp_path / "ecg.qlmr").read_bytes())
    grid = cli("decompress", tmp_path / "ecg.qlmr", "--every", "0.25s", "-o", "-")
    rows = [line.split(",") for line in grid.stdout.splitlines()]
    assert rows[0] == ["time_s", "ecg_mv"] and [r[0] for r in rows[1:]] == ["0", "0.25", "0.5", "0.75"]
    curve = quillmere.evaluate_curve(kept, values, np.array([0, S // 4, S // 2, 3 * S // 4]))
    assert [float(r[1]) for r in rows[1:]] == curve.tolist()
    # The times of another file, one of them outside the stream: empty there.
    (tmp_path / "at.csv").write_text("t_ms,other\n100,1\n5000,2\n")
    at = cli("decompress", tmp_path / "ecg.qlmr", "--at", tmp_path / "at.csv", "-o", tmp_path / "at.parquet")
    assert at.returncode == 0, at.stderr
    back = pq.read_table(tmp_path / "at.parquet")
    assert back.column("ecg_mv").to_pylist() == [
        float(quillmere.evaluate_curve(kept, values, np.array([S // 10]))[0]),
        None,
    ]
    bad = cli("decompress", tmp_path / "ecg.qlmr", "--every", "1 fortnight", "-o", "-")
    assert bad.returncode == 1 and "--every '1 fortnight' is not a step like 1h" in one_line(bad.stderr)


# ------------------------------------------------------------ order, keys, cells


def test_order_duplicates_and_keys_are_never_silently_wrong(tmp_path):
    shuffled = tmp_path / "shuffled.csv"
    shuffled.write_text(
        "time,temp\n2024-01-01T02:00,3\n2024-01-01T00:00,1\n2024-01-01T01:00,2\n2024-01-01T01:00,4\n"
    )
    done = cli("compress", shuffled, "-o", tmp_path / "s.qlmr")
    assert "time goes back (line 3); times must increase strictly (give --sort" in one_line(done.stderr)
    done = cli("compress", shuffled, "-o", tmp_path / "s.qlmr", "--sort")
    assert (
        "time repeats (line 5); times must increase strictly (give --duplicates first|last|mean"
        in one_line(done.stderr)
    )
    done = cli(
        "compress",
        shuffled,
        "-o",
        tmp_path / "s.qlmr",
        "--sort",
        "--duplicates",
        "mean",
        "--max-error",
        "0",
        "--method",
        "rdp",
    )
    assert done.returncode == 0, done.stderr
    kept, values = quillmere.decompress((tmp_path / "s.qlmr").read_bytes())
    assert kept.tolist() == [ns("2024-01-01T00:00"), ns("2024-01-01T01:00"), ns("2024-01-01T02:00")]
    assert values.tolist() == [1.0, 3.0, 3.0]
    # --no-time would number the shuffled rows and drop their times.
    done = cli("compress", shuffled, "-o", tmp_path / "n.qlmr", "--no-time")
    assert "--no-time would drop the time column 'time'" in one_line(done.stderr)
    # A long table: the key column points at compress-table.
    long = tmp_path / "long.csv"
    long.write_text("time,sensor,v\n2024-01-01T00:00,a,1\n2024-01-01T00:00,b,2\n2024-01-01T00:10,a,3\n")
    done = cli("compress", long, "-o", tmp_path / "l.qlmr")
    assert (
        f"'sensor' looks like a key naming several series: compress them with compress-table {long} "
        "--by sensor" in one_line(done.stderr)
    )


def test_marker_texts_and_thousands_separators(tmp_path):
    source = tmp_path / "prices.csv"
    source.write_text(
        'date,price,volume\n2024-01-02,"1,007.5",100\n2024-01-03,ERR,200\n2024-01-04,"1,010",-9999\n'
    )
    done = cli("compress", source, "-o", tmp_path / "volume.qlmr")
    assert "column 'price': not numeric ('ERR', line 3); give --na-values ERR" in done.stderr
    done = cli(
        "compress",
        source,
        "-o",
        tmp_path / "out",
        "--na-values",
        "ERR,-9999",
        "--dropna",
        "--max-error",
        "0",
        "--method",
        "rdp",
        "-f",
    )
    assert done.returncode == 0, done.stderr
    price = quillmere.decompress((tmp_path / "out" / "prices.price.qlmr").read_bytes())[1]
    volume = quillmere.decompress((tmp_path / "out" / "prices.volume.qlmr").read_bytes())[1]
    assert price.tolist() == [1007.5, 1010.0] and volume.tolist() == [100.0, 200.0]


# ------------------------------------------------------------ byte budgets


def test_a_byte_budget_bounds_the_bytes_written_packed_or_plain(tmp_path):
    source = _ecg(tmp_path)
    for extra, name in (([], "plain.qlmr"), (["--pack"], "packed.qlmz")):
        done = cli("compress", source, "--max-bytes", "600", "-o", tmp_path / name, *extra)
        assert done.returncode == 0, done.stderr
        assert (tmp_path / name).stat().st_size <= 600
        assert "bounded" in done.stdout  # the default method for a budget
    plain, packed = ((tmp_path / n).read_bytes() for n in ("plain.qlmr", "packed.qlmz"))
    # The packed budget is spent on the packed file: a richer stream.
    assert len(quillmere.unpack(packed)) > len(plain)
    assert quillmere.read_header(packed).n_kept > quillmere.read_header(plain).n_kept


# ------------------------------------------------------------ long tables from CSV


def test_compress_table_reads_a_csv_long_table_as_compress_reads_files(tmp_path):
    source = tmp_path / "stocks.csv"
    source.write_text(
        "symbol,date,price\n"
        "MSFT,Jan 1 2000,39.81\nMSFT,Feb 1 2000,36.35\nAMZN,Jan 1 2000,64.56\nAMZN,Feb 1 2000,68.87\n"
        'MSFT,Mar 1 2000,ERR\nIBM,Jan 1 2000,"1,007.5"\nIBM,Jan 1 2000,1009\n'
    )
    common = ["--by", "symbol", "--time", "date", "--value", "price"]
    done = cli("compress-table", source, *common, "-o", tmp_path / "s.parquet")
    assert "value column 'price': cannot read 'ERR' (line 6) as a number; give --na-values ERR" in one_line(
        done.stderr
    )
    done = cli("compress-table", source, *common, "-o", tmp_path / "s.parquet", "--na-values", "ERR")
    assert done.returncode == 1 and "series 'IBM': duplicate time" in done.stderr
    done = cli(
        "compress-table",
        source,
        *common,
        "-o",
        tmp_path / "s.parquet",
        "--na-values",
        "ERR",
        "--dropna",
        "--duplicates",
        "mean",
        "--n-out",
        "100",
        "-f",
    )
    assert done.returncode == 0, done.stderr
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]  # the Parquet copy is gone
    assert cli("decompress-table", tmp_path / "s.parquet", "-o", tmp_path / "back.parquet").returncode == 0
    back = pq.read_table(tmp_path / "back.parquet").to_pandas()
    assert list(back.columns) == ["symbol", "date", "price"]
    ibm = back[back.symbol == "IBM"]
    assert ibm.price.tolist() == [1008.25] and str(ibm.date.iloc[0]).startswith("2000-01-01")
    help_text = cli("compress-table", "--help").stdout
    assert "1%" in help_text and "--dropna" in help_text and "--na-values" in help_text


def test_dask_shares_one_parquet_file_among_its_workers_by_row_groups(tmp_path):
    pytest.importorskip("distributed")
    n = 40_000
    table = pa.table(
        {
            "k": np.repeat(np.arange(8), n // 8),
            "time": np.tile(np.arange(n // 8, dtype=np.int64) * S, 8),
            "value": np.sin(np.arange(n) / 50.0),
        }
    )
    pq.write_table(table, tmp_path / "one.parquet", row_group_size=n // 10)
    done = cli(
        "compress-table",
        tmp_path / "one.parquet",
        "--by",
        "k",
        "--engine",
        "dask",
        "-j",
        "2",
        "-o",
        tmp_path / "d",
    )
    assert done.returncode == 0, done.stderr
    pandas = cli("compress-table", tmp_path / "one.parquet", "--by", "k", "-o", tmp_path / "p.parquet")
    assert pandas.returncode == 0, pandas.stderr
    # One partition per worker at least twice over, each compressing its own
    # series; the bytes are the pandas engine's.
    parts = sorted((tmp_path / "d").glob("part-*.parquet"))
    assert len(parts) > 2
    dask_rows = pq.read_table(tmp_path / "d").to_pandas().sort_values("k")
    pandas_rows = pq.read_table(tmp_path / "p.parquet").to_pandas().sort_values("k")
    assert dask_rows.stream.tolist() == pandas_rows.stream.tolist()
