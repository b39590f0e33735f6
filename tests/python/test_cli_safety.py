"""Nothing lost, nothing hidden: outputs replaced only with -f, inputs that
change while they are read, and the temporaries of killed runs."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

from quillmere.cli import main  # noqa: E402
from quillmere.files import formats as _formats  # noqa: E402
from quillmere.files.temporary import name_beside, remove_stale  # noqa: E402
from quillmere.tables import table_files as _table_files  # noqa: E402

T0 = 1_700_000_000_000_000_000


def quillmere(*args: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quillmere", *map(str, args)], capture_output=True, text=True, timeout=600
    )


def run(capsys, *args: object) -> tuple[int, str, str]:
    code = main([str(a) for a in args])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def names(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir())


def long_table(series: int, points: int) -> pd.DataFrame:
    rng = np.random.default_rng(5)
    return pd.DataFrame(
        {
            "tag": np.repeat([f"s{i}" for i in range(series)], points),
            "time": (T0 + np.tile(np.arange(points), series) * 1_000_000_000).view("datetime64[ns]"),
            "value": np.cumsum(rng.normal(0, 1, series * points)),
        }
    )


@pytest.fixture(scope="module")
def tables(tmp_path_factory) -> tuple[Path, Path]:
    """A clean long table and the streams compress-table makes of it."""
    folder = tmp_path_factory.mktemp("tables")
    source = folder / "readings.parquet"
    long_table(4, 200).to_parquet(source)
    streams = folder / "readings.streams.parquet"
    done = quillmere("compress-table", source, "--by", "tag", "--n-out", "20", "-o", streams)
    assert done.returncode == 0, done.stderr
    return source, streams


# ------------------------------------------------------------ -f


def _precious_file(path: Path) -> None:
    path.write_text("notes nobody else has\n")


def _precious_folder(path: Path) -> None:
    path.mkdir()
    (path / "report.docx").write_bytes(b"a document")
    (path / "drafts").mkdir()
    (path / "drafts" / "one.txt").write_text("a draft")


def _contents(path: Path) -> dict[str, bytes]:
    if path.is_file():
        return {"": path.read_bytes()}
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("command", ["compress-table", "decompress-table"])
@pytest.mark.parametrize("make", [_precious_file, _precious_folder], ids=["file", "folder"])
def test_table_commands_replace_what_is_there_only_with_force(tables, tmp_path, command, make):
    source, streams = tables
    target = tmp_path / "precious.txt"
    make(target)
    before = _contents(target)
    args = [source, "--by", "tag", "--n-out", "20"] if command == "compress-table" else [streams]

    refused = quillmere(command, *args, "-o", target)
    assert (refused.returncode, refused.stdout) == (1, "")
    assert refused.stderr == f"quillmere: {target} exists; give -f to overwrite it\n"
    assert _contents(target) == before and names(tmp_path) == ["precious.txt"]

    done = quillmere(command, *args, "-o", target, "-f")
    assert done.returncode == 0, done.stderr
    assert target.is_file() and len(pd.read_parquet(target)) == (4 if command == "compress-table" else 80)
    assert names(tmp_path) == ["precious.txt"]


# ------------------------------------------------------------ inputs that change while read


def _grow(path: Path) -> None:
    with open(path, "a") as handle:
        handle.write(f"{T0 + 10**12},871.123456\n")


def _touch(path: Path) -> None:
    """The same size, a different modification time: rewritten in place."""
    stat = path.stat()
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))


def test_a_file_that_grows_or_is_rewritten_while_read_is_refused_by_name(tmp_path, capsys, monkeypatch):
    source = tmp_path / "live.csv"
    source.write_text("time_ns,value\n" + "".join(f"{T0 + i * 10**9},{np.sin(i):.6f}\n" for i in range(50)))
    size = source.stat().st_size
    original = _formats.read_csv_columns

    def read_then_grow(path, *args, **kwargs):
        found = original(path, *args, **kwargs)
        _grow(path)  # a logger appending its next row
        return found

    monkeypatch.setattr(_formats, "read_csv_columns", read_then_grow)
    code, out, err = run(capsys, "compress", source, "-o", tmp_path / "live.qlmr")
    grown = source.stat().st_size
    assert (code, out) == (1, "")
    assert err == (
        f"quillmere: {source} went from {size:,} to {grown:,} bytes while it was read; "
        "read it once it is complete, or read a copy\n"
    )
    assert names(tmp_path) == ["live.csv"]
    monkeypatch.undo()

    # A stream rewritten in place while decoded: the same size, a later time.
    stream = tmp_path / "s.qlmr"
    assert run(capsys, "compress", source, "-o", stream, "--n-out", "10")[0] == 0
    read_bytes = Path.read_bytes

    def read_then_touch(self):
        data = read_bytes(self)
        _touch(self)
        return data

    monkeypatch.setattr(Path, "read_bytes", read_then_touch)
    code, out, err = run(capsys, "decompress", stream, "-o", tmp_path / "back.csv")
    assert (code, out) == (1, "")
    assert err == (
        f"quillmere: {stream} was modified while it was read; read it once it is complete, or read a copy\n"
    )
    assert not (tmp_path / "back.csv").exists()


def test_a_part_added_to_a_table_while_it_is_read_is_refused_by_name(tables, tmp_path, capsys, monkeypatch):
    source, _ = tables
    folder = tmp_path / "readings"
    folder.mkdir()
    (folder / "part-0.parquet").write_bytes(source.read_bytes())
    target = tmp_path / "out.parquet"
    target.write_bytes(b"the previous output")
    compress_partition = _table_files._compress_partition

    def compress_while_a_part_arrives(*args, **kwargs):
        (folder / "part-1.parquet").write_bytes(source.read_bytes())
        return compress_partition(*args, **kwargs)

    monkeypatch.setattr(_table_files, "_compress_partition", compress_while_a_part_arrives)
    code, out, err = run(capsys, "compress-table", folder, "--by", "tag", "--n-out", "20", "-o", target, "-f")
    assert (code, out) == (1, "")
    assert err == (
        f"quillmere: {folder} changed while it was read ({folder / 'part-1.parquet'} appeared); "
        "read it once it is complete, or read a copy\n"
    )
    assert target.read_bytes() == b"the previous output"
    assert names(tmp_path) == ["out.parquet", "readings"]


# ------------------------------------------------------------ temporaries


def _dead_pid() -> int:
    """The id of a process of this machine that has ended."""
    process = subprocess.Popen([sys.executable, "-c", "pass"])
    process.wait()
    return process.pid


def test_a_run_removes_the_temporaries_of_dead_runs_and_keeps_those_of_live_ones(tmp_path):
    source = tmp_path / "series.csv"
    source.write_text("time_ns,value\n" + "".join(f"{i},{i % 7}\n" for i in range(100)))
    output = tmp_path / "series.qlmr"
    dead = _dead_pid()
    stale_file = name_beside(output, dead)
    stale_file.write_bytes(b"half a stream")
    stale_folder = name_beside(tmp_path / "table.parquet", dead)
    stale_folder.mkdir()
    (stale_folder / "part-00000.parquet").write_bytes(b"half a part")
    # A run still going (this process), and one of another machine sharing
    # the folder, which cannot be asked whether it is alive.
    live = name_beside(output, os.getpid())
    live.write_bytes(b"being written")
    elsewhere = tmp_path / f".series.qlmr.{dead}@000000-abcdef.part"
    elsewhere.write_bytes(b"being written elsewhere")

    done = quillmere("compress", source, "-o", output)
    assert done.returncode == 0, done.stderr
    assert names(tmp_path) == sorted(
        [live.name, elsewhere.name, "series.csv", "series.qlmr", "series.table.json"]
    )


def test_a_previous_output_left_aside_by_a_killed_swap_is_put_back(tmp_path):
    target = tmp_path / "table.parquet"
    aside = name_beside(target, _dead_pid(), aside=True)
    aside.mkdir()
    (aside / "part-0.parquet").write_bytes(b"yesterday")
    remove_stale(tmp_path, again=True)
    assert names(tmp_path) == ["table.parquet"] and _contents(target) == {"part-0.parquet": b"yesterday"}


@pytest.mark.skipif(sys.platform == "win32", reason="kill -9 is POSIX")
def test_litter_of_a_killed_dask_run_goes_with_the_next_run_and_its_workers_die_quietly(tables, tmp_path):
    pytest.importorskip("distributed")
    source, _ = tables
    big = tmp_path / "big.parquet"
    long_table(40, 20_000).to_parquet(big)
    target = tmp_path / "streams.parquet"
    args = ["compress-table", big, "--by", "tag", "--max-bytes", "200", "--method", "vw", "-o", target]
    process = subprocess.Popen(
        [sys.executable, "-m", "quillmere", *map(str, args), "--engine", "dask", "-j", "1", "--progress"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    assert process.stderr is not None
    seen = ""
    while "compressing" not in seen:
        char = process.stderr.read(1)
        assert char, seen
        seen += char
    # The parts' folder exists from the start of the compression.
    assert [p for p in tmp_path.iterdir() if p.name.endswith(".part")]
    process.kill()
    process.wait()
    # The rest of stderr: what the orphaned workers say until the last of
    # them is gone and the pipe closes.
    said: list[str] = []
    reader = threading.Thread(target=lambda: said.append(process.stderr.read()), daemon=True)
    reader.start()
    reader.join(timeout=120)
    if reader.is_alive():
        os.killpg(process.pid, signal.SIGKILL)
        pytest.fail("the workers of the killed run outlived it")
    assert "Traceback" not in said[0] and "Error" not in said[0], said[0]

    done = quillmere(*args)
    assert done.returncode == 0, done.stderr
    assert names(tmp_path) == ["big.parquet", "streams.parquet"]


# ------------------------------------------------------------ Ctrl-C at any moment

SCRIPT = Path(sys.executable).with_name("quillmere")
OLD = b"the previous output"


@pytest.fixture(scope="module")
def interruptible(tmp_path_factory) -> dict[str, list[str]]:
    """Runs of a few seconds over an output that exists: one series of a
    CSV in this process, and a long table on a local Dask cluster."""
    folder = tmp_path_factory.mktemp("interruptible")
    rng = np.random.default_rng(3)
    n = 400_000
    csv = folder / "big.csv"
    pd.DataFrame({"time_ns": np.arange(n) * 1000, "value": np.cumsum(rng.normal(0, 1, n))}).to_csv(
        csv, index=False
    )
    table = folder / "readings.parquet"
    long_table(20, 5_000).to_parquet(table)
    return {
        "compress": ["compress", str(csv), "--max-error", "0.5%", "-f", "-q", "-o"],
        "dask": [
            "compress-table",
            str(table),
            "--by",
            "tag",
            "--n-out",
            "50",
            "--engine",
            "dask",
            "-f",
            "-q",
            "-o",
        ],
    }


@pytest.mark.skipif(sys.platform == "win32", reason="process groups and SIGINT are POSIX")
@pytest.mark.usefixtures("sigint_at_default")
@pytest.mark.parametrize("delay", [0.0, 0.15, 0.5, 1.5, 4.0])
@pytest.mark.parametrize(
    "command",
    ["compress", "dask"],
)
def test_ctrl_c_at_any_moment_ends_in_one_line_or_a_finished_run(interruptible, tmp_path, command, delay):
    """From the first instant (the interpreter still importing) to the last
    (the output going into place): either the run stops, says so in one
    line with status 130 and leaves the previous output, or it had already
    finished and exits 0 with the new output (or it had not started). Never a traceback, never a
    run that goes on, never a process or a temporary left behind."""
    if command == "dask":
        pytest.importorskip("distributed")
    output = tmp_path / ("out.qlmr" if command == "compress" else "out.parquet")
    output.write_bytes(OLD)
    process = subprocess.Popen(
        [str(SCRIPT), *interruptible[command], str(output)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    time.sleep(delay)
    os.killpg(process.pid, signal.SIGINT)
    out, err = process.communicate(timeout=300)

    if process.returncode == 0:
        assert (out, err) == ("", "")
        assert output.is_dir() or output.read_bytes() != OLD
    elif process.returncode == -signal.SIGINT:
        # Before the interpreter has set up its handling of SIGINT (its
        # first milliseconds), the signal ends it as it ends any program:
        # nothing has run, and the shell reports status 130 itself.
        assert (out, err) == ("", "") and output.read_bytes() == OLD
    elif err.startswith("Fatal Python error: init_import_site"):
        # Still the interpreter's own start-up, before the first line of
        # the command: it reports the interrupt in its own words.
        assert process.returncode == 1 and err.rstrip().endswith("KeyboardInterrupt")
        assert output.read_bytes() == OLD
    else:
        assert (process.returncode, out, err) == (130, "", "quillmere: interrupted\n")
        assert output.read_bytes() == OLD
    # A finished compress also names its stream's column beside it.
    beside = ["out.table.json"] if process.returncode == 0 and command == "compress" else []
    assert names(tmp_path) == sorted([output.name, *beside])
    deadline = time.monotonic() + 60
    while True:
        try:
            os.killpg(process.pid, 0)
        except ProcessLookupError:
            break
        if time.monotonic() > deadline:
            os.killpg(process.pid, signal.SIGKILL)
            pytest.fail("processes of the interrupted run were left running")
        time.sleep(0.1)


# ------------------------------------------------------------ messages name the file


def _write_series(path: Path, n: int, seed: int) -> None:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"time_ns": np.arange(n) * 1000, "value": np.cumsum(rng.normal(0, 1, n))})
    frame.to_csv(path, index=False)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_FSIZE as Linux applies it")
def test_a_full_disk_stops_the_run_in_one_line_naming_the_output(tmp_path):
    """No room to write, simulated by a limit on file sizes below one
    stream's (the same failure of write() as a full disk, without filling
    one): one line for the run, not one per series, and nothing half
    written left behind."""
    import resource

    folder = tmp_path / "in"
    folder.mkdir()
    for k in range(4):
        _write_series(folder / f"s{k}.csv", 5_000, k)
    out = tmp_path / "out"
    limit = 1_000  # bytes; each stream below is several times that

    def limited() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    done = subprocess.run(
        [str(SCRIPT), "compress", str(folder), "-o", str(out), "--n-out", "2000", "-j", "2"],
        capture_output=True,
        text=True,
        preexec_fn=limited,
        timeout=300,
    )
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith(f"quillmere: {out}/s") and done.stderr.endswith(
        ".qlmr: File too large; the run stopped there\n"
    )
    assert [p.name for p in out.iterdir() if p.name.startswith(".")] == []


def test_a_table_folder_with_a_stream_from_another_run_does_not_decompress(tmp_path, capsys):
    source = tmp_path / "wide.csv"
    rng = np.random.default_rng(1)
    pd.DataFrame(
        {"time_ns": np.arange(500) * 1000, "a": rng.normal(0, 1, 500), "b": rng.normal(0, 1, 500)}
    ).to_csv(source, index=False)
    out = tmp_path / "out"
    assert run(capsys, "compress", source, "-o", out, "--n-out", "50")[0] == 0
    assert run(capsys, "decompress", out / "wide.table.json", "-o", tmp_path / "first.csv")[0] == 0
    # A later run, with other settings, got as far as one stream of the two.
    replaced = out / "wide.b.qlmr"
    assert run(capsys, "compress", source, "--value-col", "b", "--n-out", "9", "-f", "-o", replaced)[0] == 0

    code, out_text, err = run(capsys, "decompress", out / "wide.table.json", "-o", tmp_path / "back.csv")
    assert (code, out_text) == (1, "")
    assert err == (
        f"quillmere: {replaced} is not the stream {out / 'wide.table.json'} was written with "
        "(a later run replaced it); compress the table again\n"
    )
    assert not (tmp_path / "back.csv").exists()


def test_an_output_that_cannot_be_written_is_named_not_its_temporary(tables, tmp_path, capsys, monkeypatch):
    """A read-only destination, as its refusal reaches us (the tests may run
    as root, whom no folder refuses)."""
    import pyarrow.parquet as pq

    series = tmp_path / "series.csv"
    _write_series(series, 100, 0)
    real_open = os.open

    def refusing_open(path, *args, **kwargs):
        if str(path).endswith(".part"):
            raise PermissionError(13, "Permission denied", str(path))
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(os, "open", refusing_open)
    code, _, err = run(capsys, "compress", series, "-o", tmp_path / "s.qlmr")
    assert (code, err) == (1, f"quillmere: {tmp_path / 's.qlmr'}: Permission denied\n")
    monkeypatch.undo()

    def refusing_write(table, where, *args, **kwargs):
        raise OSError(f"Failed to open local file '{where}'. Detail: [errno 13] Permission denied")

    monkeypatch.setattr(pq, "write_table", refusing_write)
    source, _ = tables
    target = tmp_path / "streams.parquet"
    code, _, err = run(capsys, "compress-table", source, "--by", "tag", "--n-out", "20", "-o", target)
    assert code == 1
    assert err == (
        f"quillmere: cannot write {target}: Failed to open local file '{target}'. "
        "Detail: [errno 13] Permission denied\n"
    )
    assert names(tmp_path) == ["series.csv"]


def test_out_of_memory_says_what_was_being_done_and_how_big(tmp_path, capsys, monkeypatch):
    from quillmere.cli import _common

    series = tmp_path / "series.csv"
    _write_series(series, 1_000, 0)

    def no_memory(settings, timestamps, values):
        raise MemoryError("std::bad_alloc")  # as the extension's allocator reports it

    monkeypatch.setattr(_common, "compress_with", no_memory)
    code, _, err = run(capsys, "compress", series, "--method", "vw", "--n-out", "10")
    assert (code, err) == (
        1,
        f"quillmere: out of memory compressing {series} (1,000 points, 0.0 MiB as times and values) "
        "with vw; free some memory, or compress a smaller piece\n",
    )


def test_info_says_which_streams_carry_a_checksum(tmp_path, capsys):
    from quillmere.cli.info import CHECKSUM_NOTE

    series = tmp_path / "series.csv"
    _write_series(series, 200, 0)
    for flags, form in (([], "plain"), (["--pack"], "packed")):
        output = tmp_path / f"s.{form}"
        assert run(capsys, "compress", series, "--n-out", "20", *flags, "-o", output)[0] == 0
        code, out, _ = run(capsys, "info", output)
        assert code == 0 and f"  checksum   {CHECKSUM_NOTE[form]}\n" in out
    assert "no checksum" in Path(__file__).parents[2].joinpath("README.md").read_text()
