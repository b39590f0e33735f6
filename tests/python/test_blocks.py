"""Block files: the writer, reads by time and window statistics against a
plain-numpy model, damaged and torn files, a killed writer, the commands."""

import json
import re
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillmere
from property_support import PROFILE
from quillmere.streams import blocks as _blocks

EPOCH = 1_704_067_200_000_000_000
# Block files written by earlier releases, with the points they hold.
WRITTEN_BEFORE = Path(__file__).resolve().parents[1] / "blocks"
BLOCK_ERROR = re.compile(r"quillmere: .+: (block \d+: )?[a-z0-9 ()]+[a-z)]( at byte \d+)?( \(checksum\))?")


def walk(n, seed=0, step=1_000_000_000):
    rng = np.random.default_rng(seed)
    return EPOCH + np.arange(n, dtype=np.int64) * step, np.round(np.cumsum(rng.normal(0.0, 0.3, n)), 2)


def write(path, ts, vs, bound, chunk, block_points=500):
    with quillmere.Writer(path, max_error=bound, block_points=block_points) as w:
        for i in range(0, ts.size, chunk):
            w.append(ts[i : i + chunk], vs[i : i + chunk])


def original_line(ts, vs, at):
    """The samples joined by straight lines, exactly as the curve is evaluated."""
    return quillmere.evaluate_curve(ts, vs, at)


def model_statistics(kt, kv, a, b):
    """Time-weighted integral, min and max of the line through (kt, kv) over
    [a, b], with every knot inside and both ends as points."""
    grid = np.union1d(kt[(kt > a) & (kt < b)], [a, b])
    gv = quillmere.evaluate_curve(kt, kv, grid)
    return float(np.sum(np.diff(grid) / 1e9 * (gv[1:] + gv[:-1]) / 2)), float(gv.min()), float(gv.max())


@pytest.fixture(scope="module")
def series_file(tmp_path_factory):
    ts, vs = walk(6000, seed=1)
    path = tmp_path_factory.mktemp("blocks") / "walk.qlms"
    write(path, ts, vs, 0.2, 777)
    return path, ts, vs


# --- the container and the joins ---------------------------------------------


@pytest.mark.parametrize("chunk", [1, 7, 1000, 6000])
def test_every_point_is_within_the_bound_across_blocks_whatever_the_chunks(tmp_path, chunk):
    ts, vs = walk(2000 if chunk == 1 else 6000, seed=2)
    path = tmp_path / "s.qlms"
    write(path, ts, vs, 0.2, chunk)
    with quillmere.open(path) as r:
        assert r.n_blocks > 3 and r.n_input == ts.size
        kt, kv = r.read()
        assert r.time_range == (int(ts[0]), int(ts[-1]))
        # The curve between blocks is the line from one block's last knot to
        # the next one's first: it must keep the samples and their lines.
        halfway = ts[:-1] + (ts[1:] - ts[:-1]) // 2
        for at in (ts, halfway):
            assert np.max(np.abs(r.at(at) - original_line(ts, vs, at))) <= 0.2
        assert np.array_equal(r.at(ts), quillmere.evaluate_curve(kt, kv, ts))
        assert np.all(np.diff(kt) > 0)


def test_reopening_appends_after_the_last_block_and_refuses_contradicting_settings(tmp_path):
    ts, vs = walk(3000, seed=3)
    path = tmp_path / "s.qlms"
    write(path, ts[:1000], vs[:1000], 0.2, 300)
    with pytest.raises(
        ValueError, match=r"^quillmere: .*s\.qlms keeps its series within 0\.2; max_error 0\.3"
    ):
        quillmere.Writer(path, max_error=0.3)
    with pytest.raises(ValueError, match="method 'bounded'"):
        quillmere.Writer(path, method="vw")
    with quillmere.Writer(path) as w:
        assert w.max_error == 0.2 and w.last_time == ts[999]
        with pytest.raises(ValueError, match="open in another writer"):
            quillmere.Writer(path)
        w.append(ts[1000:], vs[1000:])
    with quillmere.open(path) as r:
        assert r.n_input == 3000
        assert np.max(np.abs(r.at(ts) - vs)) <= 0.2


def test_blocks_aim_at_the_bytes_asked_for(tmp_path):
    ts, vs = walk(200_000, seed=6)
    lengths = {}
    for block_bytes in (2048, 16384):
        path = tmp_path / f"{block_bytes}.qlms"
        with quillmere.Writer(path, max_error=0.2, block_bytes=block_bytes, threads=1) as w:
            w.append(ts, vs)
        with _blocks.BlockFile(path) as f:
            # The first block's length is a guess; the later ones follow the
            # density seen (the last is what remains).
            lengths[block_bytes] = f.entries["length"][1:-1]
    for block_bytes, seen in lengths.items():
        assert seen.size and np.all(np.abs(seen / block_bytes - 1) < 0.25), (block_bytes, seen)
    with pytest.raises(
        ValueError, match=r"^quillmere: block_bytes must be an integer of at least 1024, not 10$"
    ):
        quillmere.Writer(tmp_path / "x.qlms", max_error=0.2, block_bytes=10)


@pytest.mark.parametrize(
    ("times", "values", "message"),
    [
        (
            [10, 20, 15],
            [0.0, 1.0, 2.0],
            r"time 1970-01-01T00:00:00\.000000015 \(15 ns\) is not after the time before it",
        ),
        ([10, 20, 20], [0.0, 1.0, 2.0], r"time .* \(20 ns\) is not after the time before it, .* \(20 ns\)"),
        ([5, 6], [0.0, 1.0], r"time .* \(5 ns\) is not after the last time appended, .* \(9 ns\)"),
        ([10, 11, 12], [0.0, np.nan, 1.0], r"value nan at time .* \(11 ns\) is not finite"),
        ([10, 11], [np.inf, 1.0], r"value inf at time .* \(10 ns\) is not finite"),
    ],
)
def test_a_bad_chunk_is_refused_whole_naming_its_time_and_nothing_is_lost(tmp_path, times, values, message):
    path = tmp_path / "s.qlms"
    with quillmere.Writer(path, max_error=0.1, block_points=4) as w:
        w.append([1, 2, 3, 4, 5, 9], [0.0, 1.0, 0.0, 1.0, 0.0, 2.0])
        with pytest.raises(ValueError, match="^quillmere: " + message):
            w.append(times, values)
        w.append([30, 31], [5.0, 5.0])
    with quillmere.open(path) as r:
        assert r.n_input == 8
        assert np.allclose(r.at([1, 2, 3, 4, 5, 9, 30, 31]), [0, 1, 0, 1, 0, 2, 5, 5], atol=0.1)


# --- reads and statistics against a model -------------------------------------


@settings(PROFILE, max_examples=60)
@given(
    a=st.integers(-50, 6100),
    length=st.integers(1, 1500),
    every=st.sampled_from([1, 7, 60, 997, 4000]),
)
def test_window_statistics_match_the_model_and_the_original_within_the_bound(series_file, a, length, every):
    path, ts, vs = series_file
    second = 1_000_000_000
    start, end = EPOCH + a * second + 123, EPOCH + (a + length) * second + 123
    with quillmere.open(path) as r:
        kt, kv = r.read()
        result = r.aggregate(start, end, every * second)
        # Only blocks that an edge cuts are decoded.
        assert result.blocks_decoded <= r.n_blocks
    for i, (s, e) in enumerate(zip(result.starts, result.ends)):
        lo, hi = max(s, kt[0]), min(e, kt[-1])
        inside = (kt >= s) & (kt < e)
        assert result["count"][i] == inside.sum()
        if hi <= lo:
            assert np.isnan(result["mean"][i]) and result["integral"][i] == 0
            continue
        integral, low, high = model_statistics(kt, kv, lo, hi)
        seconds = (hi - lo) / 1e9
        assert result["integral"][i] == pytest.approx(integral, rel=1e-9, abs=1e-9)
        assert result["min"][i] == low and result["max"][i] == high
        assert result["mean"][i] == pytest.approx(integral / seconds, rel=1e-9, abs=1e-9)
        # Against the original's own time-weighted statistics.
        o_integral, o_low, o_high = model_statistics(ts, vs, lo, hi)
        slack = 1e-9 * (1 + abs(o_integral))
        assert abs(result["integral"][i] - o_integral) <= 0.2 * seconds + slack
        assert abs(result["min"][i] - o_low) <= 0.2 + 1e-9 and abs(result["max"][i] - o_high) <= 0.2 + 1e-9
        assert result.error_bound("integral")[i] == pytest.approx(0.2 * seconds)


def test_windows_over_whole_blocks_are_answered_from_summaries(series_file):
    path, ts, vs = series_file
    with quillmere.open(path) as r:
        whole = r.aggregate(ts[0], ts[-1] + 1, int(ts[-1] - ts[0] + 1))
        assert whole.blocks_decoded == 0
        kt, kv = r.read()
        integral, low, high = model_statistics(kt, kv, kt[0], kt[-1])
        assert whole["integral"][0] == pytest.approx(integral, rel=1e-12)
        assert (whole["min"][0], whole["max"][0], whole["count"][0]) == (low, high, kt.size)


def test_read_at_and_resample_take_ranges_and_decode_only_what_they_need(series_file):
    path, ts, vs = series_file
    with quillmere.open(path) as r:
        kt, kv = r.read()
        assert r.blocks_decoded == r.n_blocks
        s, e = ts[2500], ts[2600]
        part_t, part_v = r.read(s, e)
        keep = (kt >= s) & (kt < e)
        assert np.array_equal(part_t, kt[keep]) and np.array_equal(part_v, kv[keep])
        assert r.blocks_decoded - r.n_blocks <= 2
    with quillmere.open(path) as r:
        grid, values = r.resample(s, e, "10s")
        assert np.array_equal(grid, np.arange(s, e, 10 * 10**9))
        assert np.array_equal(values, quillmere.evaluate_curve(kt, kv, grid))
        assert r.blocks_decoded <= 2
        outside = r.at([ts[0] - 10**12, ts[-1] + 10**12])
        assert np.array_equal(outside, [kv[0], kv[-1]])


@pytest.mark.parametrize(
    ("every", "ns"),
    [
        ("1h", 3_600 * 10**9),
        ("15min", 900 * 10**9),
        ("1s", 10**9),
        ("2.5ms", 2_500_000),
        (7, 7),
        ("1 d", 86_400 * 10**9),
    ],
)
def test_durations(every, ns):
    from quillmere.series.aggregates import parse_every

    assert parse_every(every) == ns


@pytest.mark.parametrize("every", ["1m", "h", "0s", "1.5ns", -3, "soon"])
def test_bad_durations_are_one_line(every):
    from quillmere.series.aggregates import parse_every

    with pytest.raises(ValueError, match=r"^quillmere: every"):
        parse_every(every)


def test_open_reads_plain_and_packed_streams_alike(tmp_path):
    ts, vs = walk(500, seed=4)
    stream = quillmere.compress_to_error(ts, vs, 0.2).data
    for name, data in (("s.qlmr", stream), ("s.qlmz", quillmere.pack(stream))):
        (tmp_path / name).write_bytes(data)
        with quillmere.open(tmp_path / name) as r:
            kt, kv = quillmere.decompress(stream)
            assert r.max_error is None and r.time_range == (kt[0], kt[-1])
            assert np.array_equal(r.at(ts), quillmere.evaluate_curve(kt, kv, ts))
            agg = r.aggregate(ts[0], ts[-1], "60s", "count")
            assert agg["count"].sum() == ((kt >= ts[0]) & (kt < ts[-1])).sum()


def _knot_cases():
    rng = np.random.default_rng(12)
    second = 1_000_000_000
    n = 3000
    regular = EPOCH + np.arange(n, dtype=np.int64) * second
    months = (np.datetime64("1749-01", "M") + np.arange(400)).astype("datetime64[ns]").astype(np.int64)
    ecg = EPOCH + np.round(np.arange(n) * 25_000_000 / 9).astype(np.int64)
    mostly_zero = np.where(rng.random(n) < 0.97, 0.0, rng.normal(0, 5, n))
    return {
        "clock of 1 s": (regular, np.cumsum(rng.normal(0, 0.3, n)), 0.05),
        "no clock": (EPOCH + np.cumsum(rng.integers(1, 10**9, n)), np.sin(np.arange(n) / 40.0), 0.01),
        "clock of 25e6/9 ns": (ecg, np.sin(np.arange(n) / 7.0) + rng.normal(0, 0.01, n), 0.005),
        "calendar months before 1970": (months, np.cumsum(rng.normal(0, 1, 400)), 0.3),
        "mostly zero": (regular, mostly_zero, 0.01),
        "one point": (regular[:1], np.array([-3.5]), 0.1),
        "short": (regular[:9], np.arange(9.0) ** 2, 0.1),
        "fine codes": (regular, np.cumsum(rng.normal(0, 1e6, n)), 0.02),
        # A short repeating stream packs whole (the verbatim layout).
        "kept whole": (
            EPOCH + np.cumsum(np.tile([1, 3, 7, 2], 75) * second),
            np.tile([0.0, 5, 1, 9], 75),
            0.1,
        ),
    }


@pytest.mark.parametrize("case", list(_knot_cases()))
def test_block_points_come_straight_from_the_columns_exactly_as_decoded(case):
    ts, vs, bound = _knot_cases()[case]
    stream = quillmere.compress_to_error(ts, vs, bound, method="bounded").data
    kt, kv, n_input = _blocks._decode_block(quillmere.pack(stream))
    expected_t, expected_v = quillmere.decompress(stream)
    assert np.array_equal(kt, expected_t) and n_input == ts.size
    assert np.array_equal(kv.view(np.uint64), expected_v.view(np.uint64))


@pytest.mark.parametrize("name", ["v1/walk"])
def test_files_written_by_earlier_releases_read_the_same_and_take_appends(tmp_path, name):
    expected = json.loads((WRITTEN_BEFORE / f"{name}.json").read_text())
    kt = np.array(expected["times"], dtype=np.int64)
    kv = np.array(expected["values"], dtype=np.float64)
    path = tmp_path / "old.qlms"
    shutil.copyfile(WRITTEN_BEFORE / f"{name}.qlms", path)
    with quillmere.open(path) as r:
        assert (r.n_blocks, r.n_input) == (expected["n_blocks"], expected["n_input"])
        got_t, got_v = r.read()
        assert np.array_equal(got_t, kt) and np.array_equal(got_v, kv)
        mid = int(kt[kt.size // 3]) + 500_000_000
        assert np.array_equal(r.at([mid, int(kt[-1])]), quillmere.evaluate_curve(kt, kv, [mid, int(kt[-1])]))
        windows = r.aggregate(int(kt[0]), int(kt[-1]) + 1, "97s", ("integral", "min", "max"))
    for i, (s, e) in enumerate(zip(windows.starts, windows.ends)):
        integral, low, high = model_statistics(kt, kv, max(s, kt[0]), min(e, kt[-1]))
        assert windows["integral"][i] == pytest.approx(integral, rel=1e-9, abs=1e-9)
        assert (windows["min"][i], windows["max"][i]) == (low, high)
    # A writer carries on after the old blocks, keeping them as they are.
    more_t = kt[-1] + np.arange(1, 401, dtype=np.int64) * 1_000_000_000
    more_v = np.round(np.sin(np.arange(400) / 30.0) * 3, 2)
    with quillmere.Writer(path) as w:
        w.append(more_t, more_v)
    with quillmere.open(path) as r:
        got_t, got_v = r.read()
        assert np.array_equal(got_t[: kt.size], kt) and np.array_equal(got_v[: kv.size], kv)
        assert np.max(np.abs(r.at(more_t) - more_v)) <= r.max_error


# --- damage, torn tails, missing index ----------------------------------------


@pytest.fixture(scope="module")
def small_file(tmp_path_factory):
    ts, vs = walk(900, seed=5)
    path = tmp_path_factory.mktemp("small") / "s.qlms"
    write(path, ts, vs, 0.2, 100, block_points=300)
    with quillmere.open(path) as r:
        return path.read_bytes(), r.read(), r.n_blocks


def open_bytes(tmp_path, data):
    path = tmp_path / "d.qlms"
    path.write_bytes(data)
    with quillmere.open(path) as r:
        return r.n_blocks, r.read()


def test_a_file_cut_anywhere_opens_with_its_complete_blocks(tmp_path, small_file):
    data, (kt, kv), n_blocks = small_file
    index_at = struct.unpack_from("<Q", data, len(data) - 12)[0]
    record_ends = []
    for cut in range(_blocks.FILE_HEADER_SIZE, len(data)):
        n, (t, v) = open_bytes(tmp_path, data[:cut])
        # Never a point that was not written, never a block misread.
        assert np.array_equal(t, kt[: t.size]) and np.array_equal(v, kv[: v.size])
        record_ends.append(n)
    assert record_ends[-1] == n_blocks and record_ends[index_at - _blocks.FILE_HEADER_SIZE] == n_blocks
    assert sorted(record_ends) == record_ends  # more bytes, never fewer blocks
    # A zero-filled tail, as a power cut may leave, is an unfinished block too.
    n, _ = open_bytes(tmp_path, data[:index_at] + bytes(500))
    assert n == n_blocks


def test_a_stale_or_damaged_index_falls_back_to_the_block_headers(tmp_path, small_file):
    data, (kt, _), n_blocks = small_file
    index_at = struct.unpack_from("<Q", data, len(data) - 12)[0]
    for damaged in (
        data[:-1] + b"\x00",  # trailer magic
        data[: index_at + 10] + bytes([data[index_at + 10] ^ 1]) + data[index_at + 11 :],  # index CRC
    ):
        path = tmp_path / "i.qlms"
        path.write_bytes(damaged)
        with quillmere.open(path) as r:
            assert r.n_blocks == n_blocks and np.array_equal(r.read()[0], kt)


def reads_or_reason(tmp_path, data):
    path = tmp_path / "m.qlms"
    path.write_bytes(data)
    try:
        with quillmere.open(path) as r:
            return r.read()
    except RuntimeError as error:
        assert BLOCK_ERROR.fullmatch(str(error)), str(error)
        assert "\n" not in str(error)
        return None


@PROFILE
@given(edits=st.lists(st.tuples(st.integers(0, 10**6), st.integers(1, 255)), min_size=1, max_size=4))
def test_damage_anywhere_is_a_one_line_error_or_the_same_points(tmp_path_factory, small_file, edits):
    data, (kt, kv), _ = small_file
    damaged = bytearray(data)
    for offset, flip in edits:
        damaged[offset % len(damaged)] ^= flip
    outcome = reads_or_reason(tmp_path_factory.mktemp("m"), bytes(damaged))
    if outcome is not None:
        # Only the index or bits no reader looks at can change without an
        # error, and then the points are the very same.
        assert np.array_equal(outcome[0], kt) and np.array_equal(outcome[1], kv)


def test_a_damaged_block_names_itself(tmp_path, small_file):
    data, _, _ = small_file
    second = data.index(_blocks.BLOCK_MAGIC, _blocks.FILE_HEADER_SIZE + 4)
    body = second + _blocks.BLOCK_HEADER_SIZE + 5
    with pytest.raises(RuntimeError, match=r"^quillmere: .*d\.qlms: block 1: corrupt block \(checksum\)$"):
        open_bytes(tmp_path, data[:body] + bytes([data[body] ^ 4]) + data[body + 1 :])
    bad_length = bytearray(data)
    bad_length[second + 5] ^= 0x40
    truncated = bytes(bad_length[: struct.unpack_from("<Q", data, len(data) - 12)[0]])
    with pytest.raises(RuntimeError, match=r"block 1: corrupt header at byte \d+ \(checksum\)$"):
        open_bytes(tmp_path, truncated)


def test_counts_the_file_cannot_pay_for_are_refused_before_allocating(tmp_path, small_file):
    data, _, _ = small_file
    index_at = struct.unpack_from("<Q", data, len(data) - 12)[0]
    huge = bytearray(data)
    struct.pack_into("<I", huge, index_at + 4, 2**32 - 1)  # an index of four billion entries
    n, _ = open_bytes(tmp_path, bytes(huge))  # not believed: the blocks are walked instead
    assert n > 0


# --- a killed writer ---------------------------------------------------------

CHILD = textwrap.dedent(
    """
    import sys, numpy as np, quillmere
    n = 200_000
    rng = np.random.default_rng(9)
    ts = 1_704_067_200_000_000_000 + np.arange(n, dtype=np.int64) * 10_000_000
    vs = np.cumsum(rng.normal(0.0, 0.02, n))
    with quillmere.Writer(sys.argv[1], max_error=0.05, block_points=5_000, threads=1) as w:
        start = 0 if w.last_time is None else int(np.searchsorted(ts, w.last_time, side="right"))
        print(start, flush=True)
        for i in range(start, n, 500):
            w.append(ts[i : i + 500], vs[i : i + 500])
    """
)


def test_a_writer_killed_mid_append_leaves_a_readable_file_that_appending_completes(tmp_path):
    path = tmp_path / "k.qlms"
    rng = np.random.default_rng(9)
    n = 200_000
    ts = EPOCH + np.arange(n, dtype=np.int64) * 10_000_000
    vs = np.cumsum(rng.normal(0.0, 0.02, n))
    for kill_after in (0.05, 0.3, 0.6, None):
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], stdout=subprocess.PIPE, text=True)
        child.stdout.readline()
        if kill_after is not None:
            time.sleep(kill_after)
            child.send_signal(signal.SIGKILL)
        child.wait(timeout=300)
        child.stdout.close()
        with quillmere.open(path) as r:
            if r.n_blocks:
                kt, _ = r.read()
                upto = int(np.searchsorted(ts, kt[-1], side="right"))
                assert r.n_input == upto
                assert np.max(np.abs(r.at(ts[:upto]) - vs[:upto])) <= 0.05
    assert child.returncode == 0
    with quillmere.open(path) as r:
        assert r.n_input == n and np.max(np.abs(r.at(ts) - vs)) <= 0.05


# --- the command line ----------------------------------------------------------


def cli(*args, stdin=None):
    return subprocess.run(
        [sys.executable, "-m", "quillmere", *map(str, args)], capture_output=True, text=True, input=stdin
    )


def test_append_query_info_and_decompress_on_a_block_file(tmp_path):
    ts, vs = walk(4000, seed=6)
    for part, rows in (("a", slice(0, 2500)), ("b", slice(2500, None))):
        lines = "\n".join(f"{t},{float(v)!r}" for t, v in zip(ts[rows], vs[rows]))
        (tmp_path / f"{part}.csv").write_text("time_ns,value\n" + lines + "\n")
    out = tmp_path / "s.qlms"
    assert cli("compress", tmp_path / "a.csv", "--append", "-o", out, "--max-error", "0.2").returncode == 0
    done = cli("compress", tmp_path / "b.csv", "--append", "-o", out)
    assert done.returncode == 0, done.stderr
    again = cli("compress", tmp_path / "b.csv", "--append", "-o", out)
    assert (
        again.returncode == 1
        and again.stderr.count("\n") == 1
        and "is not after the last time" in again.stderr
    )
    with quillmere.open(out) as r:
        assert r.n_input == 4000 and np.max(np.abs(r.at(ts) - vs)) <= 0.2
        expected = r.aggregate(ts[0], ts[-1], "10min", ("mean", "max"))
    query = cli("query", out, "--from", ts[0], "--to", ts[-1], "--every", "10min", "--agg", "mean,max")
    assert query.returncode == 0, query.stderr
    rows = [line.split(",") for line in query.stdout.splitlines()]
    assert rows[0] == ["time_ns", "mean", "max"]
    assert [int(r[0]) for r in rows[1:]] == expected.starts.tolist()
    assert np.allclose([float(r[2]) for r in rows[1:]], expected["max"], rtol=0, atol=1e-12)
    info = cli("info", out)
    assert "4,000 appended" in info.stdout and "index present" in info.stdout
    back = cli("decompress", out, "-o", tmp_path / "back.csv")
    assert back.returncode == 0, back.stderr
    assert cli("query", out, "--every", "1h", "--agg", "median").stderr.startswith(
        "quillmere: unknown aggregate"
    )
    # A window of the plot reads only the blocks it reaches.
    zoom = cli("plot", tmp_path / "b.csv", "--stream", out, "--zoom", "100:160", "-o", tmp_path / "z.png")
    assert zoom.returncode == 0, zoom.stderr
    assert re.search(r"block file, 1 of \d+ blocks read for the window", zoom.stdout), zoom.stdout


def test_follow_seals_blocks_as_lines_arrive(tmp_path):
    out = tmp_path / "f.qlms"
    child = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "quillmere",
            "compress",
            "-",
            "--follow",
            "-o",
            out,
            "--max-error",
            "0.1",
            "--block-seconds",
            "0.2",
        ],
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    child.stdin.write("time,value\n" + "".join(f"{i},{i % 5}.0\n" for i in range(1, 101)))
    child.stdin.flush()
    deadline = time.monotonic() + 60
    seen = 0
    while seen < 100 and time.monotonic() < deadline:
        time.sleep(0.2)
        try:
            with quillmere.open(out) as r:
                seen = r.n_input
        except (RuntimeError, OSError):
            pass  # not created yet
    assert seen == 100  # readable while the writer still runs
    child.stdin.write("101,3.0\n")
    child.stdin.close()
    assert child.wait(timeout=60) == 0, child.stderr.read()
    child.stderr.close()
    with quillmere.open(out) as r:
        assert r.n_input == 101
        assert np.max(np.abs(r.at(np.arange(1, 101)) - np.arange(1, 101) % 5)) <= 0.1


def test_a_damaged_block_file_is_one_line_on_every_command(tmp_path, small_file):
    data, _, _ = small_file
    body = _blocks.FILE_HEADER_SIZE + _blocks.BLOCK_HEADER_SIZE + 3
    path = tmp_path / "bad.qlms"
    path.write_bytes(data[:body] + bytes([data[body] ^ 1]) + data[body + 1 :])
    for command in (["query", path], ["decompress", path, "-o", tmp_path / "x.csv"]):
        done = cli(*command)
        assert done.returncode == 1
        assert re.fullmatch(r"quillmere: .*bad\.qlms: block 0: corrupt block \(checksum\)\n", done.stderr), (
            done.stderr
        )
