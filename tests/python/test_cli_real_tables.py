"""The command line on tables as people have them: wide tables with text
columns, gaps, time units, no time column, other delimiters; settings that
make no sense; outputs it must not overwrite; pipes; Ctrl-C."""

from __future__ import annotations

import gzip
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
import pyarrow.parquet as pq  # noqa: E402

import quillmere  # noqa: E402
from quillmere.cli import main  # noqa: E402

SCRIPT = Path(sys.executable).with_name("quillmere")
S = 1_000_000_000


def run(capsys, *args: object) -> tuple[int, str, str]:
    code = main([str(a) for a in args])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def one_line(err: str) -> str:
    assert err.endswith("\n") and err.count("\n") == 1, err
    assert err.startswith("quillmere: ") and "Traceback" not in err
    return err


def files_in(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir())


def wide_csv(path: Path, rows: int = 300, gap: bool = False) -> Path:
    """A weather-station export: ISO times, three numeric columns (one with
    a unit in its name), and a text column."""
    rng = np.random.default_rng(3)
    lines = ["time,temp (°C),rain,wind,weather"]
    for i in range(rows):
        stamp = np.datetime_as_string(np.datetime64("2024-03-01T00:00:00") + np.timedelta64(600 * i, "s"))
        temp = "" if gap and i == 7 else f"{10 + 5 * np.sin(i / 20) + rng.normal(0, 0.1):.2f}"
        wind = "NA" if gap and i in (3, 4) else f"{abs(rng.normal(5, 2)):.1f}"
        lines.append(f"{stamp}Z,{temp},{max(0.0, rng.normal(0, 1)):.1f},{wind},{'rain' if i % 5 else 'sun'}")
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


# ------------------------------------------------------------ settings


SETTINGS = [
    (["--method", "rdp", "--epsilon", "-1"], "--epsilon must be a finite number >= 0, not -1"),
    (["--method", "rdp", "--epsilon", "nan"], "--epsilon must be a finite number >= 0, not nan"),
    (["--n-out", "0"], "--n-out must be 2 or more, not 0"),
    (["--n-out", "1"], "--n-out must be 2 or more, not 1"),
    (["--method", "rdpn", "--n-out", "1", "--epsilon", "0.1"], "--n-out must be 2 or more, not 1"),
    (["--max-bytes", "-5"], "--max-bytes must be 0 or more, not -5"),
    (["--max-error", "-1"], "--max-error must be finite and >= 0"),
    (["-j", "-2"], "--jobs must be 0 (one per CPU) or more, not -2"),
    (["--no-time", "--rate", "-3"], "--rate must be above 0 and at most 1e9 Hz"),
]


@pytest.mark.parametrize("extra, phrase", SETTINGS, ids=[" ".join(s[0]) for s in SETTINGS])
def test_settings_that_make_no_sense_are_refused_naming_the_range(tmp_path, capsys, extra, phrase):
    source = wide_csv(tmp_path / "w.csv", rows=20)
    code, out, err = run(capsys, "compress", source, "-o", tmp_path / "out", *extra)
    assert code == 1 and phrase in one_line(err) and out == ""
    assert files_in(tmp_path) == ["w.csv"]


# ------------------------------------------------------------ wide tables


def test_a_wide_table_skips_text_and_comes_back_as_one_table(tmp_path, capsys):
    source = wide_csv(tmp_path / "w.csv")
    code, out, err = run(capsys, "compress", source, "-o", tmp_path / "out", "--max-error", "0.2")
    assert code == 0
    assert "skipping column 'weather'" in err and "Traceback" not in err
    assert "w.table.json" in files_in(tmp_path / "out")

    code, _, err = run(capsys, "decompress", tmp_path / "out", "-o", tmp_path / "back.csv")
    assert code == 0, err
    back = pa.csv.read_csv(tmp_path / "back.csv")
    assert back.column_names == ["time", "temp (°C)", "rain", "wind"]
    assert str(back.schema.field("time").type).startswith("timestamp")
    streams = {
        name: quillmere.decompress((tmp_path / "out" / f"w.{stem}.qlmr").read_bytes())
        for name, stem in (("temp (°C)", "temp_C"), ("rain", "rain"), ("wind", "wind"))
    }
    times = back.column("time").cast(pa.timestamp("ns", tz="UTC")).cast(pa.int64()).to_numpy()
    for name, (kept_ts, kept_vs) in streams.items():
        column = back.column(name).to_numpy(zero_copy_only=False)
        at_kept = np.isin(times, kept_ts)
        # Each column holds its own decoded points exactly.
        assert column[at_kept].tolist() == kept_vs.tolist()

    code, _, err = run(capsys, "decompress", tmp_path / "out", "-o", tmp_path / "back.parquet")
    assert code == 0, err
    assert (tmp_path / "back.parquet").is_file()
    table = pq.read_table(tmp_path / "back.parquet")
    assert table.column_names == ["time", "temp (°C)", "rain", "wind"]
    assert pa.types.is_timestamp(table.schema.field("time").type)


def test_a_single_decoded_series_in_parquet_has_a_timestamp_column(tmp_path, capsys):
    ts = 1_700_000_000 * S + np.arange(50, dtype=np.int64) * S
    (tmp_path / "s.qlmr").write_bytes(quillmere.compress_vw(ts, np.sin(np.arange(50.0)), 20))
    code, _, err = run(capsys, "decompress", tmp_path / "s.qlmr", "-o", tmp_path / "s.parquet")
    assert code == 0, err
    field = pq.read_table(tmp_path / "s.parquet").schema.field(0)
    assert pa.types.is_timestamp(field.type) and field.type.unit == "ns"


# ------------------------------------------------------------ gaps


def test_gaps_are_refused_by_column_and_line_or_dropped_and_counted(tmp_path, capsys):
    source = wide_csv(tmp_path / "w.csv", gap=True)
    code, _, err = run(capsys, "compress", source, "-o", tmp_path / "out", "--value-col", "temp (°C)")
    assert code == 1
    assert "w.csv: column 'temp (°C)': empty cell or missing value (line 9); give --dropna" in one_line(err)
    assert files_in(tmp_path) == ["w.csv"]

    code, _, err = run(capsys, "compress", source, "-o", tmp_path / "out", "--dropna")
    assert code == 0, err
    assert "column 'temp (°C)': left out 1 row with gaps" in err
    assert "column 'wind': left out 2 rows with gaps" in err
    header = quillmere.read_header((tmp_path / "out" / "w.wind.qlmr").read_bytes())
    assert header.n_input == 298


# ------------------------------------------------------------ time units and no time


def test_epoch_seconds_are_read_as_seconds_with_a_note(tmp_path, capsys):
    source = tmp_path / "e.csv"
    source.write_text("t,v\n" + "".join(f"{1_700_000_000 + 60 * i},{i % 7}\n" for i in range(20)))
    code, _, err = run(capsys, "compress", source, "-o", tmp_path / "e.qlmr", "--n-out", "20")
    assert code == 0 and "reading time column 't' as epoch s" in err
    kept_ts, _ = quillmere.decompress((tmp_path / "e.qlmr").read_bytes())
    assert kept_ts[0] == 1_700_000_000 * S and kept_ts[-1] == (1_700_000_000 + 60 * 19) * S


def test_decimal_seconds_keep_every_digit(tmp_path, capsys):
    source = tmp_path / "d.csv"
    source.write_text("t,v\n1700000010.25,1\n1700000010.5,2\n1700000011.125,0\n")
    code, _, err = run(
        capsys, "compress", source, "-o", tmp_path / "d.qlmr", "--time-unit", "s", "--n-out", "3"
    )
    assert (code, err) == (0, "")
    kept_ts, _ = quillmere.decompress((tmp_path / "d.qlmr").read_bytes())
    assert kept_ts.tolist() == [
        1_700_000_010_250_000_000,
        1_700_000_010_500_000_000,
        1_700_000_011_125_000_000,
    ]


def test_a_table_without_time_is_read_by_row_with_no_time(tmp_path, capsys):
    source = tmp_path / "ppg.csv"
    source.write_text(
        "data,label\n" + "".join(f"{np.sin(i / 9):.4f},{'beat' if i % 40 == 0 else ''}\n" for i in range(200))
    )
    code, _, err = run(capsys, "compress", source, "-o", tmp_path / "p.qlmr")
    assert code == 1 and "give --no-time" in one_line(err)
    code, _, err = run(capsys, "compress", source, "-o", tmp_path / "p.qlmr", "--no-time", "--rate", "100")
    assert code == 0 and "skipping column 'label'" in err
    kept_ts, _ = quillmere.decompress((tmp_path / "p.qlmr").read_bytes())
    assert kept_ts[0] == 0 and kept_ts[-1] == 199 * 10_000_000


# ------------------------------------------------------------ odd files


def test_a_semicolon_file_with_decimal_commas_is_sniffed_or_told(tmp_path, capsys):
    source = tmp_path / "eu.csv"
    source.write_text("zeit;wert\n" + "".join(f"{i};{i % 3},5\n" for i in range(30)))
    for extra in ([], ["--delimiter", ";"]):
        code, _, err = run(
            capsys,
            "compress",
            source,
            "-o",
            tmp_path / "eu.qlmr",
            "--time-unit",
            "s",
            "--n-out",
            "30",
            "-f",
            *extra,
        )
        assert (code, err) == (0, "")
        _, kept_vs = quillmere.decompress((tmp_path / "eu.qlmr").read_bytes())
        assert sorted(set(kept_vs.round(3).tolist())) == [0.5, 1.5, 2.5]


def test_a_folder_ignores_files_that_are_not_tables(tmp_path, capsys):
    folder = tmp_path / "in"
    folder.mkdir()
    wide_csv(folder / "a.csv", rows=50)
    (folder / "README.txt").write_text("Weather station exports, one file per month.\n")
    code, _, err = run(capsys, "compress", folder, "-o", tmp_path / "out", "--value-col", "rain")
    assert code == 0, err
    assert "README.txt" in err and "not a table" in err
    assert files_in(tmp_path / "out") == ["a.qlmr", "a.table.json"]


BAD_TABLES = [
    ("ragged line", "t,v\n1,2\n2,3,4\n", "bad.csv: line 3 has 3 fields, the header has 2"),
    ("empty file", "", "bad.csv: empty file"),
    ("header only", "t,v\n", "bad.csv: no data rows"),
    (
        "time that is no time",
        "time,v\n2024-01-01,1\nsoon,2\n",
        "time column 'time': cannot read 'soon' (line 3)",
    ),
    (
        "times that go back",
        "t,v\n1700000001,1\n1700000003,2\n1700000002,3\n",
        "time column 't': time goes back (line 4)",
    ),
    ("text value asked for", "t,v\n1,1\n2,n/a?\n", "column 'v': cannot read 'n/a?' (line 3) as a number"),
]


@pytest.mark.parametrize("text, phrase", [b[1:] for b in BAD_TABLES], ids=[b[0] for b in BAD_TABLES])
def test_bad_tables_are_one_line_naming_file_and_line(tmp_path, capsys, text, phrase):
    source = tmp_path / "bad.csv"
    source.write_text(text)
    code, out, err = run(capsys, "compress", source, "-o", tmp_path / "s.qlmr", "--value-col", "v")
    assert code == 1 and phrase in one_line(err) and out == ""
    assert files_in(tmp_path) == ["bad.csv"]


# ------------------------------------------------------------ outputs


def test_an_existing_output_is_kept_unless_forced(tmp_path, capsys):
    source = wide_csv(tmp_path / "sf-temps.csv", rows=40)
    pq.write_table(pa.csv.read_csv(source), tmp_path / "sf-temps.parquet")
    code, _, err = run(capsys, "compress", source, "--value-col", "rain")
    assert (code, err) == (0, "")
    first = (tmp_path / "sf-temps.qlmr").read_bytes()
    # The Parquet twin would land on the same name.
    code, _, err = run(capsys, "compress", tmp_path / "sf-temps.parquet", "--value-col", "wind")
    assert code == 1 and "sf-temps.qlmr exists; give -f to overwrite it" in one_line(err)
    assert (tmp_path / "sf-temps.qlmr").read_bytes() == first
    code, _, err = run(capsys, "compress", tmp_path / "sf-temps.parquet", "--value-col", "wind", "-f")
    assert (code, err) == (0, "")
    assert (tmp_path / "sf-temps.qlmr").read_bytes() != first

    code, _, _ = run(capsys, "decompress", tmp_path / "sf-temps.qlmr", "-o", tmp_path / "d.csv")
    code, _, err = run(capsys, "decompress", tmp_path / "sf-temps.qlmr", "-o", tmp_path / "d.csv")
    assert code == 1 and "d.csv exists; give -f to overwrite it" in one_line(err)


def test_outputs_in_a_folder_are_checked_before_any_is_written(tmp_path, capsys):
    source = wide_csv(tmp_path / "w.csv", rows=40)
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "w.wind.qlmr").write_bytes(b"keep me")
    code, _, err = run(capsys, "compress", source, "-o", tmp_path / "out")
    assert code == 1 and "w.wind.qlmr exists; give -f to overwrite it" in one_line(err)
    assert files_in(tmp_path / "out") == ["w.wind.qlmr"]


def test_dash_writes_to_standard_output(tmp_path):
    source = wide_csv(tmp_path / "w.csv", rows=60)
    done = subprocess.run(
        [str(SCRIPT), "compress", str(source), "--value-col", "rain", "-o", "-", "--n-out", "10"],
        capture_output=True,
    )
    assert done.returncode == 0, done.stderr
    assert quillmere.read_header(done.stdout).n_kept == 10
    assert files_in(tmp_path) == ["w.csv"]
    stream = tmp_path / "s.qlmr"
    stream.write_bytes(done.stdout)
    done = subprocess.run([str(SCRIPT), "decompress", str(stream), "-o", "-"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("time") and len(lines) == 11
    assert files_in(tmp_path) == ["s.qlmr", "w.csv"]


def test_a_closed_pipe_ends_quietly(tmp_path):
    done = subprocess.run(f"'{SCRIPT}' --help | head -c 10", shell=True, capture_output=True, text=True)
    assert done.stderr == ""
    wide_csv(tmp_path / "w.csv", rows=2000)
    stream = tmp_path / "w.qlmr"
    subprocess.run(
        [
            str(SCRIPT),
            "compress",
            str(tmp_path / "w.csv"),
            "--value-col",
            "rain",
            "--n-out",
            "2000",
            "-o",
            str(stream),
        ],
        check=True,
        capture_output=True,
    )
    done = subprocess.run(
        f"'{SCRIPT}' decompress '{stream}' -o - | head -n 2", shell=True, capture_output=True, text=True
    )
    assert done.stderr == "" and done.stdout.count("\n") == 2


# ------------------------------------------------------------ progress and Ctrl-C


def test_progress_shows_reading_from_the_start(tmp_path):
    source = tmp_path / "big.csv.gz"
    with gzip.open(source, "wt") as handle:
        handle.write("time_ns,v\n")
        handle.writelines(f"{i * 1000},{np.sin(i / 50):.5f}\n" for i in range(300_000))
    done = subprocess.run(
        [
            str(SCRIPT),
            "compress",
            str(source),
            "-o",
            str(tmp_path / "b.qlmr"),
            "--progress",
            "--method",
            "rdp",
        ],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    assert "reading" in done.stderr and "compressing" in done.stderr


@pytest.mark.skipif(sys.platform == "win32", reason="process groups and SIGINT are POSIX")
@pytest.mark.usefixtures("sigint_at_default")
def test_ctrl_c_stops_the_workers_prints_one_line_and_leaves_no_output(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    rng = np.random.default_rng(0)
    for k in range(4):
        # Big enough that VW to a fixed count outlasts the wait below on
        # any machine: the searches are cheap now, so only the work of the
        # simplifier itself can be relied on to take seconds.
        values = np.cumsum(rng.normal(0, 1, 3_000_000))
        np.save(folder / f"s{k}.npy", np.column_stack([np.arange(values.size, dtype=np.float64), values]))
    out = tmp_path / "out"
    process = subprocess.Popen(
        [
            str(SCRIPT),
            "compress",
            str(folder),
            "-o",
            str(out),
            "-j",
            "2",
            "--method",
            "vw",
            "--n-out",
            "1000",
            "--time-unit",
            "ms",
        ],
        stderr=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    # Long enough for the pool to start and take the first two series, each
    # about two seconds of VW, well before either is done.
    time.sleep(1.5)
    started = time.monotonic()
    os.killpg(process.pid, signal.SIGINT)
    _, err = process.communicate(timeout=60)
    assert process.returncode == 130, err
    assert time.monotonic() - started < 5
    assert err == "quillmere: interrupted\n"
    assert not out.exists() or all(not name.endswith(".part") for name in files_in(out))


# ------------------------------------------------------------ damaged headers


def _damaged(offset: int, fmt: str, value: object) -> bytes:
    import struct

    data = bytearray(quillmere.compress_vw(np.arange(50, dtype=np.int64), np.sin(np.arange(50.0)), 20))
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


@pytest.mark.parametrize(
    "data, damage",
    [
        (_damaged(6, "<B", 64), "width 64 outside 1..32"),
        (_damaged(8, "<d", float("nan")), "base nan is not finite"),
        (_damaged(16, "<d", -2.0), "span -2.0 is negative"),
    ],
    ids=["width 64", "NaN base", "negative span"],
)
def test_a_damaged_header_is_refused_by_decompress_and_shown_marked_by_info(tmp_path, capsys, data, damage):
    (tmp_path / "s.qlmr").write_bytes(data)
    code, out, err = run(capsys, "decompress", tmp_path / "s.qlmr", "-o", tmp_path / "s.csv")
    assert code == 1 and f"s.qlmr: corrupt stream ({damage})" in one_line(err)
    assert files_in(tmp_path) == ["s.qlmr"]
    code, out, err = run(capsys, "info", tmp_path / "s.qlmr")
    assert code == 1 and f"s.qlmr: corrupt stream ({damage})" in one_line(err)
    assert "damaged" in out and damage in out and "n_kept" in out
    code, out, _ = run(capsys, "info", tmp_path / "s.qlmr", "--json")
    assert code == 1 and f'"damage": "{damage}"' in out


# ------------------------------------------------------------ plots


@pytest.mark.parametrize(
    "first, step, calendar, unit",
    [
        (1_700_000_000 * S, S, True, None),  # present-day epoch times
        (int(np.datetime64("1749-01-01", "ns").astype(np.int64)), 365 * 86_400 * S, True, None),
        (0, 30 * 86_400 * S, True, None),  # relative, but years long
        (0, 2_777_778, False, "s"),  # 360 Hz from 0
        (0, 60 * S, False, "h"),
        (0, 1, False, "s"),
    ],
)
def test_plots_show_dates_for_calendar_times_and_a_readable_unit_otherwise(first, step, calendar, unit):
    from quillmere.plot import _calendar, _relative_scale

    ts = first + np.arange(300, dtype=np.int64) * step
    assert _calendar(ts) == calendar
    if unit is not None:
        assert _relative_scale(float(ts[-1] - ts[0]))[1] == unit


def test_plot_zooms_by_date_and_refuses_a_stream_of_other_times(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    source = wide_csv(tmp_path / "w.csv", rows=300)
    code, _, err = run(
        capsys,
        "plot",
        source,
        "--value-col",
        "rain",
        "--zoom",
        "2024-03-01T06:00..2024-03-01T12:00",
        "-o",
        tmp_path / "a.png",
    )
    assert code == 0, err
    assert (tmp_path / "a.png").read_bytes()[:4] == b"\x89PNG"
    other = tmp_path / "other.qlmr"
    other.write_bytes(quillmere.compress_vw(np.arange(10, dtype=np.int64), np.arange(10.0), 5))
    code, _, err = run(
        capsys, "plot", source, "--value-col", "rain", "--stream", other, "-o", tmp_path / "b.png"
    )
    assert code == 1 and "the stream's times (0 ns to 9 ns) do not overlap those of" in one_line(err)
    assert not (tmp_path / "b.png").exists()
