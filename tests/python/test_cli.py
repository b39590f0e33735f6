"""The quillmere command line: file formats, batches, its error messages and
its promise never to leave a half-written output file."""

from __future__ import annotations

import csv
import gzip
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import quillmere
from quillmere import compress_to_error, decompress
from quillmere.cli import main

REPO = Path(__file__).resolve().parents[2]
N = 400


def _series(seed: int = 5) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    ts = 1_600_000_000_000_000_000 + np.arange(N, dtype=np.int64) * 2_500_000
    vs = 3.0 * np.sin(np.arange(N) / 15.0) + rng.normal(0.0, 0.05, N)
    return ts, vs


def _write_csv(path: Path, header: list[str], rows: list[list[object]]) -> Path:
    opener = gzip.open if path.name.endswith(".gz") else open
    with opener(path, "wt", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows(rows)
    return path


def _write_input(path: Path, ts: np.ndarray, vs: np.ndarray) -> Path:
    """The series in the format that the name ends with, columns time_ns and level."""
    if path.name.endswith((".csv", ".csv.gz")):
        return _write_csv(path, ["time_ns", "level"], [[int(t), repr(float(v))] for t, v in zip(ts, vs)])
    if path.suffix == ".parquet":
        pd.DataFrame({"time_ns": ts, "level": vs}).to_parquet(path)
        return path
    table = np.empty(ts.size, dtype=[("time_ns", "<i8"), ("level", "<f8")])
    table["time_ns"], table["level"] = ts, vs
    np.save(path, table)
    return path


def run(capsys, *args: object) -> tuple[int, str, str]:
    code = main([str(a) for a in args])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def assert_one_line_error(code: int, err: str, phrase: str, status: int = 1) -> None:
    assert code == status
    assert err.endswith("\n") and err.count("\n") == 1, err
    assert err.startswith("quillmere: ")
    assert phrase in err
    assert "Traceback" not in err


def _files_in(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir())


# ------------------------------------------------------------ round trips


@pytest.mark.parametrize("name", ["in.csv", "in.csv.gz", "in.parquet", "in.npy"])
def test_each_input_format_compresses_exactly_what_it_holds(tmp_path, capsys, name):
    ts, vs = _series()
    source = _write_input(tmp_path / name, ts, vs)
    code, out, err = run(capsys, "compress", source, "--max-error", "0.1", "-o", tmp_path / "s.qlmr")
    assert (code, err) == (0, "")
    assert "max error" in out
    # The values and times were read without loss: the stream is the one the
    # library makes from the arrays themselves, with the default method.
    expected = compress_to_error(ts, vs, 0.1).data
    assert (tmp_path / "s.qlmr").read_bytes() == expected


@pytest.mark.parametrize(
    "name, iso",
    [
        ("out.csv", False),
        ("out.csv.gz", False),
        ("out.parquet", False),
        ("out.npy", False),
        ("out.csv", True),
        ("out.parquet", True),
    ],
)
def test_decompressed_files_hold_the_decoded_points_exactly(tmp_path, capsys, name, iso):
    ts, vs = _series()
    stream = tmp_path / "s.qlmr"
    stream.write_bytes(quillmere.compress_vw(ts, vs, 60))
    args = ["decompress", stream, "-o", tmp_path / name] + (["--iso"] if iso else [])
    code, out, err = run(capsys, *args)
    assert (code, err) == (0, "")
    # Read it back through the command line's own reader, as a user would
    # when compressing the decoded file again.
    back = quillmere.files.formats.read_table(tmp_path / name)
    # Parquet holds a timestamp, which is not named for nanoseconds.
    time_name = "time" if iso or name.endswith(".parquet") else "time_ns"
    assert back.names == [time_name, "value"]
    kept_ts, kept_vs = decompress(stream.read_bytes())
    assert back.times(time_name).tolist() == kept_ts.tolist()
    assert back.values("value").tolist() == kept_vs.tolist()


TIME_TEXTS = [
    ("integer ns", "ns", ["0", "1000", "2500"], [0, 1000, 2500]),
    ("integer seconds", "s", ["1", "2", "10"], [10**9, 2 * 10**9, 10**10]),
    ("decimal seconds", "s", ["0.5", "1.25", "2"], [500_000_000, 1_250_000_000, 2_000_000_000]),
    (
        "ISO with Z and nanoseconds",
        "ns",
        ["2024-05-01T00:00:00Z", "2024-05-01T00:00:00.000000001Z", "2024-05-01T00:00:01Z"],
        [1_714_521_600_000_000_000, 1_714_521_600_000_000_001, 1_714_521_601_000_000_000],
    ),
    (
        "ISO with offsets",
        "ns",
        ["2024-05-01T02:00:00+02:00", "2024-05-01 00:30:00+0000", "2024-04-30T20:00:00-05:00"],
        [1_714_521_600_000_000_000, 1_714_523_400_000_000_000, 1_714_525_200_000_000_000],
    ),
    (
        "ISO dates",
        "ns",
        ["1970-01-02", "1970-01-03", "1970-01-05"],
        [86_400 * 10**9, 2 * 86_400 * 10**9, 4 * 86_400 * 10**9],
    ),
]


@pytest.mark.parametrize("unit, texts, expected", [c[1:] for c in TIME_TEXTS], ids=[c[0] for c in TIME_TEXTS])
def test_time_columns_are_read_to_nanoseconds(tmp_path, capsys, unit, texts, expected):
    source = _write_csv(tmp_path / "t.csv", ["when", "v"], [[t, i * 1.5] for i, t in enumerate(texts)])
    code, _, err = run(
        capsys,
        "compress",
        source,
        "--time-col",
        "when",
        "--time-unit",
        unit,
        "--method",
        "vw",
        "--n-out",
        "3",
        "-o",
        tmp_path / "t.qlmr",
    )
    assert (code, err) == (0, "")
    assert decompress((tmp_path / "t.qlmr").read_bytes())[0].tolist() == expected


def test_a_headerless_csv_names_its_columns_by_position(tmp_path, capsys):
    source = tmp_path / "bare.csv"
    source.write_text("2024-01-01T00:00:00Z,1.0\n2024-01-01T00:00:01Z,2.0\n2024-01-01T00:00:02Z,0.5\n")
    code, _, err = run(
        capsys, "compress", source, "--value-col", "1", "--n-out", "3", "-o", tmp_path / "b.qlmr"
    )
    assert (code, err) == (0, "")
    assert decompress((tmp_path / "b.qlmr").read_bytes())[1].size == 3


# ------------------------------------------------------------ many series


def test_a_wide_table_gives_one_stream_per_column_in_parallel(tmp_path, capsys):
    ts, vs = _series()
    columns = {"a": vs, "b": 2 * vs + 1.0, "c/d": np.cos(np.arange(N) / 9.0)}
    pd.DataFrame({"time": ts.view("datetime64[ns]"), **columns}).to_parquet(tmp_path / "wide.parquet")
    code, out, err = run(
        capsys,
        "compress",
        tmp_path / "wide.parquet",
        "--max-error",
        "1%",
        "-o",
        tmp_path / "out",
        "--jobs",
        "2",
        "--no-progress",
    )
    assert (code, err) == (0, "")
    assert _files_in(tmp_path / "out") == ["wide.a.qlmr", "wide.b.qlmr", "wide.c_d.qlmr", "wide.table.json"]
    for name, values in columns.items():
        stream = (tmp_path / "out" / f"wide.{name.replace('/', '_')}.qlmr").read_bytes()
        bound = 0.01 * float(np.ptp(values))
        assert stream == compress_to_error(ts, values, bound).data
    assert "3 series:" in out


def test_a_folder_of_files_is_compressed_file_by_file(tmp_path, capsys):
    folder = tmp_path / "in"
    folder.mkdir()
    for i, name in enumerate(["x.csv", "y.parquet", "z.npy"]):
        ts, vs = _series(seed=i)
        _write_input(folder / name, ts, vs)
    (folder / "notes.md").write_text("not a series")
    code, out, err = run(
        capsys,
        "compress",
        folder,
        "--method",
        "rdp",
        "--epsilon",
        "0.01",
        "-o",
        tmp_path / "out",
        "--progress",
    )
    assert code == 0
    # Each stream with the manifest that names its columns as the file did.
    assert _files_in(tmp_path / "out") == [f"{n}.{e}" for n in "xyz" for e in ("qlmr", "table.json")]
    for i, name in enumerate("xyz"):
        ts, vs = _series(seed=i)
        assert (tmp_path / "out" / f"{name}.qlmr").read_bytes() == quillmere.compress_rdp(ts, vs, 0.01)
    assert "3/3" in err or "100%" in err  # the progress bar ran, plain or tqdm


def test_a_batch_reports_each_failed_series_and_still_writes_the_others(tmp_path, capsys):
    folder = tmp_path / "in"
    folder.mkdir()
    ts, vs = _series()
    _write_input(folder / "good.csv", ts, vs)
    _write_input(folder / "bad.csv", ts[::-1].copy(), vs)
    code, _, err = run(capsys, "compress", folder, "-o", tmp_path / "out", "--jobs", "2")
    assert code == 1
    lines = err.splitlines()
    assert lines[0].startswith("quillmere: ") and "bad.csv" in lines[0]
    assert "time column 'time_ns': time goes back (line 3)" in lines[0]
    assert lines[-1] == "quillmere: 1 of 2 series failed"
    assert _files_in(tmp_path / "out") == ["good.qlmr", "good.table.json"]


def test_several_series_need_an_output_folder(tmp_path, capsys):
    source = _write_csv(tmp_path / "w.csv", ["t", "a", "b"], [[0, 1.0, 2.0], [1, 2.0, 3.0]])
    code, out, err = run(capsys, "compress", source, "--time-unit", "s")
    assert_one_line_error(code, err, "2 value columns in")
    assert "give an output folder with -o" in err


# ------------------------------------------------------------ info, plot, bench


def test_info_shows_the_header_and_measures_against_the_original(tmp_path, capsys):
    ts, vs = _series()
    source = _write_input(tmp_path / "in.csv", ts, vs)
    data, stats = quillmere.compress_rdpn_stats(ts, vs, 50, 0.0)
    (tmp_path / "s.qlmr").write_bytes(data)
    code, out, err = run(capsys, "info", tmp_path / "s.qlmr", "--original", source, "--json")
    assert (code, err) == (0, "")
    info = json.loads(out)
    header = quillmere.read_header(data)
    for field in ("version", "mode", "bits", "base", "span", "n_kept", "n_input"):
        assert info[field] == getattr(header, field)
    assert (info["magic"], info["method"]) == ("QLMR", "rdpn")
    assert info["max_error"] == stats["max_error"]
    assert (
        info["bytes_compressed"]
        == len(data)
        == (info["bytes_header"] + info["bytes_values"] + info["bytes_timestamps"])
    )
    code, out, _ = run(capsys, "info", tmp_path / "s.qlmr")
    assert code == 0
    for label in ("magic", "version", "mode", "bits", "base", "span", "n_kept", "n_input", "ratio"):
        assert f"  {label} " in out
    assert "2 (rdpn)" in out


def test_plot_writes_a_png_from_settings_or_from_a_stream(tmp_path, capsys):
    ts, vs = _series()
    source = _write_input(tmp_path / "in.csv", ts, vs)
    code, out, err = run(capsys, "plot", source, "--max-error", "0.2", "-o", tmp_path / "a.png")
    assert (code, err) == (0, "")
    assert (tmp_path / "a.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    (tmp_path / "s.qlmr").write_bytes(quillmere.compress_vw(ts, vs, 30))
    code, out, err = run(
        capsys, "plot", source, "--stream", tmp_path / "s.qlmr", "--zoom", "0.1:0.5", "-o", tmp_path / "b.png"
    )
    assert (code, err) == (0, "")
    assert (tmp_path / "b.png").stat().st_size > 10_000
    assert "30 of 400 points kept" in out


def test_missing_matplotlib_is_one_line_with_the_install_command(tmp_path, capsys, monkeypatch):
    ts, vs = _series()
    source = _write_input(tmp_path / "in.csv", ts, vs)
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    code, _, err = run(capsys, "plot", source, "-o", tmp_path / "a.png")
    assert_one_line_error(code, err, "pip install 'quillmere[plot]'")
    assert _files_in(tmp_path) == ["in.csv"]


def test_bench_finds_each_methods_stream_within_the_bound(tmp_path, capsys):
    ts, vs = _series()
    source = _write_input(tmp_path / "in.npy", ts, vs)
    code, out, err = run(capsys, "bench", source, "--max-error", "0.1", "--repeat", "1", "--json")
    assert (code, err) == (0, "")
    report = json.loads(out)
    assert [m["method"] for m in report["methods"]] == ["rdp", "vw", "rdpn", "bounded"]
    for row in report["methods"]:
        assert row["max_error"] <= 0.1
        assert row["bytes"] == len(compress_to_error(ts, vs, 0.1, row["method"]).data)
    code, out, _ = run(capsys, "bench", source, "--max-error", "0.1", "--repeat", "1")
    assert code == 0 and "points kept" in out and "time (ms)" in out


# ------------------------------------------------------------ errors


def _csv(tmp_path: Path, rows: list[list[object]], header: tuple[str, str] = ("time_ns", "v")) -> Path:
    return _write_csv(tmp_path / "in.csv", list(header), rows)


ERRORS = [
    (
        "missing value column",
        [[0, 1.0], [1, 2.0]],
        ["--value-col", "w"],
        "no column 'w' (columns: time_ns, v)",
    ),
    ("missing time column", [[0, 1.0], [1, 2.0]], ["--time-col", "when"], "no column 'when'"),
    (
        "unparsable time",
        [[0, 1.0], ["noon", 2.0]],
        [],
        "time column 'time_ns': cannot read 'noon' (line 3)",
    ),
    (
        "unsorted timestamps",
        [[0, 1.0], [5, 2.0], [3, 0.0]],
        [],
        "time column 'time_ns': time goes back (line 4)",
    ),
    ("duplicate timestamps", [[0, 1.0], [0, 2.0]], [], "time column 'time_ns': time repeats (line 3)"),
    ("NaN value", [[0, 1.0], [1, "nan"]], [], "column 'v': empty cell or missing value (line 3)"),
    ("infinite value", [[0, "-inf"], [1, 1.0]], [], "column 'v': non-finite value -inf (line 2)"),
    ("empty cell", [[0, 1.0], [1, ""], [2, 0.0]], [], "column 'v': empty cell or missing value (line 3)"),
    ("missing-value word", [[0, 1.0], [1, "n/a"]], [], "column 'v': empty cell or missing value (line 3)"),
    (
        "text value",
        [[0, 1.0], [1, "lots"]],
        ["--value-col", "v"],
        "column 'v': cannot read 'lots' (line 3) as a number",
    ),
    (
        "unreachable bound",
        [[0, 0.0], [1, 0.3], [2, 1.0]],
        ["--max-error", "1e-300"],
        "bound 1e-300 is finer than a stream can hold for this series (32-bit codes over its range); "
        "the smallest reachable bound is 1.1641532182693481e-10",
    ),
    (
        "unreachable bound by search",
        [[0, 0.0], [1, 0.3], [2, 1.0]],
        ["--max-error", "1e-300", "--method", "vw"],
        "no vw setting meets",
    ),
    (
        "setting of another method",
        [[0, 1.0], [1, 2.0]],
        ["--method", "rdp", "--n-out", "5"],
        "rdp takes --epsilon",
    ),
    ("bad max error", [[0, 1.0], [1, 2.0]], ["--max-error", "lots"], "--max-error 'lots' is not a number"),
    ("budget too small", [[0, 1.0], [1, 2.0]], ["--max-bytes", "10"], "max_bytes 10 is too small"),
    # The most negative int64 has no positive counterpart: a check on the
    # magnitude alone let it through and the scaling wrapped it to 0.
    (
        "most negative time in microseconds",
        [[-(2**63), 1.0], [0, 2.0]],
        ["--time-unit", "us"],
        "time column 'time_ns': time -9223372036854775808 us (line 2) does not fit int64 nanoseconds",
    ),
]


@pytest.mark.parametrize("rows, extra, phrase", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_compress_errors_are_one_line_and_leave_no_output(tmp_path, capsys, rows, extra, phrase):
    source = _csv(tmp_path, rows)
    code, out, err = run(capsys, "compress", source, "-o", tmp_path / "s.qlmr", *extra)
    assert_one_line_error(code, err, phrase)
    assert out == ""
    assert _files_in(tmp_path) == ["in.csv"]


@pytest.mark.parametrize(
    "unit, first, fits",
    [
        ("us", -(2**63), False),
        ("us", -(2**63 // 1000), True),
        ("s", 2**63 // 10**9 + 1, False),
        ("ns", -(2**63), True),
    ],
)
def test_numeric_times_that_do_not_fit_nanoseconds_are_refused_not_wrapped(
    tmp_path, capsys, unit, first, fits
):
    table = np.empty(2, dtype=[("time", "<i8"), ("v", "<f8")])
    table["time"], table["v"] = [first, first + 1 if first < 0 else first + 2], [1.0, 2.0]
    np.save(tmp_path / "t.npy", table)
    code, _, err = run(
        capsys, "compress", tmp_path / "t.npy", "--time-unit", unit, "--n-out", "2", "-o", tmp_path / "t.qlmr"
    )
    if fits:
        assert (code, err) == (0, "")
        scale = {"ns": 1, "us": 1000, "s": 10**9}[unit]
        assert decompress((tmp_path / "t.qlmr").read_bytes())[0][0] == first * scale
    else:
        assert_one_line_error(code, err, f"time column 'time': time {first} {unit} (row 1) does not fit")


def test_a_file_that_is_not_there_or_not_a_series_file_is_named(tmp_path, capsys):
    code, _, err = run(capsys, "compress", tmp_path / "absent.csv")
    assert_one_line_error(code, err, "absent.csv: no such file")
    (tmp_path / "data.json").write_text("{}")
    code, _, err = run(capsys, "compress", tmp_path / "data.json")
    assert_one_line_error(code, err, "data.json: unknown file type")
    (tmp_path / "broken.parquet").write_bytes(b"not parquet at all")
    code, _, err = run(capsys, "compress", tmp_path / "broken.parquet")
    assert_one_line_error(code, err, "broken.parquet: not a readable Parquet file")


def _valid_stream() -> bytes:
    ts, vs = _series()
    return quillmere.compress_vw(ts, vs, 40)


STREAM_DAMAGE = [
    ("truncated payload", _valid_stream()[:-3], "corrupt stream"),
    ("too short", _valid_stream()[:20], "corrupt stream (too short)"),
    ("bad magic", b"XXXX" + _valid_stream()[4:], "corrupt stream (bad magic)"),
    ("text file", b"time_ns,value\n0,1.0\n1,2.0\n3,4.0\n", "corrupt stream (bad magic)"),
]


@pytest.mark.parametrize("command", ["decompress", "info"])
@pytest.mark.parametrize("data, phrase", [d[1:] for d in STREAM_DAMAGE], ids=[d[0] for d in STREAM_DAMAGE])
def test_a_damaged_stream_is_one_line_naming_the_file(tmp_path, capsys, command, data, phrase):
    (tmp_path / "s.qlmr").write_bytes(data)
    code, out, err = run(capsys, command, tmp_path / "s.qlmr")
    assert_one_line_error(code, err, f"s.qlmr: {phrase}")
    assert _files_in(tmp_path) == ["s.qlmr"]


def test_usage_errors_are_one_line_with_status_2(capsys):
    code = None
    with pytest.raises(SystemExit) as stop:
        main(["compress", "--method", "lttb", "x.csv"])
    code = stop.value.code
    err = capsys.readouterr().err
    assert_one_line_error(code, err, "invalid choice: 'lttb'", status=2)


def test_the_output_never_overwrites_the_input(tmp_path, capsys):
    stream = tmp_path / "s.qlmr"
    stream.write_bytes(_valid_stream())
    code, _, err = run(capsys, "decompress", stream, "-o", tmp_path / "s.qlmr")
    assert_one_line_error(code, err, "refusing to overwrite the input")
    assert stream.read_bytes() == _valid_stream()


# ------------------------------------------------------------ no partial files


class _DiskFull(OSError):
    def __init__(self) -> None:
        super().__init__(28, "No space left on device")


def test_a_failure_midway_through_a_csv_leaves_no_file_and_keeps_the_old_one(tmp_path, capsys, monkeypatch):
    stream = tmp_path / "s.qlmr"
    stream.write_bytes(_valid_stream())
    target = tmp_path / "out.csv"
    target.write_text("the previous contents\n")

    real_writer = csv.writer

    class HalfWriter:
        def __init__(self, handle, **kwargs):
            self.inner = real_writer(handle, **kwargs)

        def writerow(self, row):
            self.inner.writerow(row)

        def writerows(self, rows):
            rows = list(rows)
            self.inner.writerows(rows[: len(rows) // 2])
            raise _DiskFull()

    monkeypatch.setattr(quillmere.files.formats.csv, "writer", HalfWriter)
    code, _, err = run(capsys, "decompress", stream, "-o", target, "-f")
    assert_one_line_error(code, err, "No space left on device")
    assert target.read_text() == "the previous contents\n"
    assert _files_in(tmp_path) == ["out.csv", "s.qlmr"]  # no temporary left behind


def test_an_interrupted_stream_write_leaves_nothing(tmp_path, capsys, monkeypatch):
    ts, vs = _series()
    source = _write_input(tmp_path / "in.csv", ts, vs)
    real_open = open

    def open_then_stop(path, mode="r", *args, **kwargs):
        handle = real_open(path, mode, *args, **kwargs)
        if "w" in mode:
            real_write = handle.write

            def half_then_interrupt(data):
                real_write(data[: len(data) // 2])
                raise KeyboardInterrupt

            handle.write = half_then_interrupt
        return handle

    monkeypatch.setattr(quillmere.files.formats, "open", open_then_stop, raising=False)
    code, _, err = run(capsys, "compress", source, "-o", tmp_path / "s.qlmr")
    assert code == 130 and err == "quillmere: interrupted\n"
    assert _files_in(tmp_path) == ["in.csv"]


def test_a_missing_output_folder_is_reported_before_anything_is_written(tmp_path, capsys):
    ts, vs = _series()
    source = _write_input(tmp_path / "in.csv", ts, vs)
    code, _, err = run(capsys, "compress", source, "-o", tmp_path / "nowhere" / "s.qlmr")
    assert_one_line_error(code, err, "folder")
    assert _files_in(tmp_path) == ["in.csv"]


# ------------------------------------------------------------ as a program


def test_python_dash_m_and_the_console_script_run_the_same_command_line(tmp_path):
    ts, vs = _series()
    source = _write_input(tmp_path / "in.csv", ts, vs)
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "quillmere",
            "compress",
            str(source),
            "--n-out",
            "25",
            "-o",
            str(tmp_path / "s.qlmr"),
        ],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    script = Path(sys.executable).with_name("quillmere")
    done = subprocess.run(
        [str(script), "decompress", str(tmp_path / "s.qlmr"), "-o", str(tmp_path / "nope" / "x.csv")],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("quillmere: ")
    done = subprocess.run([str(script), "--version"], capture_output=True, text=True)
    assert done.stdout.strip() == "quillmere 0.2.0"
