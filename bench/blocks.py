"""Block files: size, append cost, writer memory, reads by time, window
statistics and crashes, against one packed bounded stream of the whole series.

    .venv/bin/python bench/blocks.py [--quick] [--kills 200]

Writes bench/results/blocks.md (with --quick: bench/results/quick/blocks.md).
"""

from __future__ import annotations

import argparse
import functools
import json
import os
import platform
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import quillmere
from quillmere.series.aggregates import Aggregates

sys.path.insert(0, str(Path(__file__).resolve().parent))
from inputs import SERIES, make_series  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"
EPOCH = 1_704_067_200_000_000_000
YEAR = 365 * 86_400
HOUR = 3_600_000_000_000
CHUNK = 10_000


def year_at_1hz(n: int = YEAR) -> tuple[np.ndarray, np.ndarray]:
    """A plant sensor at 1 Hz: a daily cycle and a slow drift, with
    measurement noise, recorded to two decimals."""
    rng = np.random.default_rng(2026)
    i = np.arange(n)
    drift = np.cumsum(rng.normal(0.0, 0.002, n))
    values = 12.0 + drift + 6.0 * np.sin(2.0 * np.pi * i / 86_400.0) + rng.normal(0.0, 0.05, n)
    return EPOCH + i.astype(np.int64) * 1_000_000_000, np.round(values, 2)


def bound_of(vs: np.ndarray, share: float = 0.01) -> float:
    return share * float(vs.max() - vs.min())


def write_blocks(path: Path, ts: np.ndarray, vs: np.ndarray, bound: float, **options: int) -> float:
    path.unlink(missing_ok=True)
    start = time.perf_counter()
    with quillmere.Writer(path, max_error=bound, **options) as writer:
        for i in range(0, ts.size, CHUNK):
            writer.append(ts[i : i + CHUNK], vs[i : i + CHUNK])
    return time.perf_counter() - start


def whole_packed(ts: np.ndarray, vs: np.ndarray, bound: float) -> tuple[bytes, float]:
    start = time.perf_counter()
    packed = quillmere.pack(quillmere.compress_to_error(ts, vs, bound, method="bounded").data)
    return packed, time.perf_counter() - start


def size_rows(work: Path, n: int) -> list[dict[str, object]]:
    rows = []
    cases = [(name, share, *make_series(name, n)) for name in SERIES for share in (0.01, 0.001)]
    # The ECG tiled repeats itself exactly every 108,000 points, which zstd
    # finds across a whole stream but not across blocks: the record itself
    # shows what a block file costs on it.
    cases += [("ecg_record", share, *make_series("ecg", 108_000)) for share in (0.01, 0.001)]
    cases.append(("year_1hz", 0.0, *year_at_1hz()))
    for name, share, ts, vs in cases:
        bound = 0.05 if name == "year_1hz" else bound_of(vs, share)
        path = work / f"{name}.qlms"
        append_s = write_blocks(path, ts, vs, bound)
        packed, whole_s = whole_packed(ts, vs, bound)
        with quillmere.open(path) as reader:
            kt, kv = reader.read()
            blocks = reader.n_blocks
        error = float(np.max(np.abs(quillmere.evaluate_curve(kt, kv, ts) - vs)))
        rows.append(
            {
                "series": name,
                "bound_share": share,
                "points": int(ts.size),
                "bound": bound,
                "blocks": blocks,
                "file_bytes": path.stat().st_size,
                "packed_bytes": len(packed),
                "size_ratio": path.stat().st_size / len(packed),
                "append_s": append_s,
                "whole_s": whole_s,
                "max_error": error,
            }
        )
        print(rows[-1], flush=True)
    return rows


MEMORY_CHILD = """
import sys, numpy as np, quillmere
n, path = int(sys.argv[1]), sys.argv[2]
rng = np.random.default_rng(1)
with quillmere.Writer(path, max_error=0.05) as w:
    level = 0.0
    for first in range(0, n, 10_000):
        i = np.arange(first, first + 10_000, dtype=np.int64)
        v = level + np.cumsum(rng.normal(0.0, 0.02, i.size))
        level = float(v[-1])
        w.append(1_704_067_200_000_000_000 + i * 1_000_000_000, v)
# VmHWM belongs to this process image; ru_maxrss would carry the parent's
# peak over from before exec.
peak = next(line for line in open("/proc/self/status") if line.startswith("VmHWM"))
print(int(peak.split()[1]) * 1024)
"""


def writer_peak(n: int, work: Path) -> int:
    path = work / f"memory_{n}.qlms"
    path.unlink(missing_ok=True)
    done = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, str(n), str(path)], capture_output=True, text=True, check=True
    )
    return int(done.stdout.strip())


@functools.cache
def year_packed() -> bytes:
    ts, vs = year_at_1hz()
    return whole_packed(ts, vs, 0.05)[0]


def hour_reads(path: Path, times: int = 50) -> tuple[list[float], list[float], list[int]]:
    """Open + read, and open + at on its seconds, of random hours of the year."""
    rng = random.Random(5)
    read_times, at_times, decoded = [], [], []
    for _ in range(times):
        hour = EPOCH + rng.randrange(YEAR // 3600 - 1) * HOUR
        start = time.perf_counter()
        with quillmere.open(path) as reader:
            reader.read(hour, hour + HOUR)
            decoded.append(reader.blocks_decoded)
        read_times.append(time.perf_counter() - start)
        grid = np.arange(hour, hour + HOUR, 1_000_000_000, dtype=np.int64)
        start = time.perf_counter()
        with quillmere.open(path) as reader:
            reader.at(grid)
        at_times.append(time.perf_counter() - start)
    return read_times, at_times, decoded


def hourly_aggregate(path: Path) -> tuple[float, Aggregates]:
    start = time.perf_counter()
    with quillmere.open(path) as reader:
        result = reader.aggregate(EPOCH, EPOCH + YEAR * 1_000_000_000, "1h", ("mean", "min", "max"))
    return time.perf_counter() - start, result


def block_sizes(work: Path, sizes_kib: list[int]) -> list[dict[str, object]]:
    """The year at several block sizes: file size against one packed
    stream, an hour's read and the hourly statistics."""
    ts, vs = year_at_1hz()
    packed = len(year_packed())
    rows = []
    for kib in sizes_kib:
        path = work / f"year_{kib}k.qlms"
        write_blocks(path, ts, vs, 0.05, block_bytes=kib << 10)
        read_times, _, decoded = hour_reads(path, 20)
        aggregate_s = min(hourly_aggregate(path)[0] for _ in range(2))
        with quillmere.open(path) as reader:
            blocks = reader.n_blocks
        rows.append(
            {
                "block_kib": kib,
                "blocks": blocks,
                "size_ratio": path.stat().st_size / packed,
                "read_hour_median_s": float(np.median(read_times)),
                "blocks_decoded_max": max(decoded),
                "aggregate_s": aggregate_s,
            }
        )
        path.unlink()
        print(rows[-1], flush=True)
    return rows


def reads(work: Path) -> dict[str, object]:
    ts, vs = year_at_1hz()
    bound = 0.05
    path = work / "year_1hz.qlms"
    if not path.exists():
        write_blocks(path, ts, vs, bound)
    packed_path = work / "year_1hz.qlmz"
    packed_path.write_bytes(year_packed())

    def decode_whole() -> tuple[np.ndarray, np.ndarray]:
        return quillmere.decompress(packed_path.read_bytes())

    whole = []
    for _ in range(3):
        start = time.perf_counter()
        decode_whole()
        whole.append(time.perf_counter() - start)
    read_times, at_times, decoded = hour_reads(path)

    # Hourly mean, min and max over the year.
    def baseline() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        kt, kv = decode_whole()
        curve = np.interp(ts.astype(np.float64), kt.astype(np.float64), kv).reshape(-1, 3600)
        return curve.mean(axis=1), curve.min(axis=1), curve.max(axis=1)

    # Alternated, so that both meet the same load on a shared machine.
    baselines, timed = [], []
    for _ in range(2):
        start = time.perf_counter()
        baseline()
        baselines.append(time.perf_counter() - start)
        timed.append(hourly_aggregate(path))
    baseline_s = min(baselines)
    agg_s = [seconds for seconds, _ in timed]
    result = timed[0][1]
    # The exact time-weighted statistics of the original: its samples
    # joined by straight lines, over each hour [h, h + 1 h), whose last
    # piece reaches the next hour's first sample.
    hours = vs.reshape(-1, 3600)
    following = np.append(hours[1:, 0], hours[-1, -1])
    pieces = (hours[:, :-1] + hours[:, 1:]) / 2.0
    mean = (pieces.sum(axis=1) + (hours[:, -1] + following) / 2.0) / 3600.0
    last_hour_len = 3599.0  # the series ends at its last sample
    mean[-1] = pieces[-1].sum() / last_hour_len
    low = np.minimum(hours.min(axis=1), following)
    high = np.maximum(hours.max(axis=1), following)
    low[-1], high[-1] = hours[-1].min(), hours[-1].max()
    errors = {
        "mean": float(np.max(np.abs(result["mean"] - mean))),
        "min": float(np.max(np.abs(result["min"] - low))),
        "max": float(np.max(np.abs(result["max"] - high))),
    }
    return {
        "decode_whole_s": min(whole),
        "read_hour_median_s": float(np.median(read_times)),
        "at_hour_median_s": float(np.median(at_times)),
        "read_speedup": min(whole) / float(np.median(read_times)),
        "at_speedup": min(whole) / float(np.median(at_times)),
        "blocks_decoded_max": max(decoded),
        "aggregate_s": min(agg_s),
        "baseline_s": baseline_s,
        "aggregate_speedup": baseline_s / min(agg_s),
        "aggregate_errors": errors,
        "bound": bound,
    }


CRASH_CHILD = """
import sys, numpy as np, quillmere
sys.path.insert(0, sys.argv[3])
from blocks import crash_series
path, chunk = sys.argv[1], int(sys.argv[2])
ts, vs = crash_series()
with quillmere.Writer(path, max_error=0.05, block_points=20_000) as w:
    start = 0 if w.last_time is None else int(np.searchsorted(ts, w.last_time, side="right"))
    print(start, flush=True)
    for i in range(start, ts.size, chunk):
        w.append(ts[i : i + chunk], vs[i : i + chunk])
"""


def crash_series() -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(9)
    n = 400_000
    return EPOCH + np.arange(n, dtype=np.int64) * 10_000_000, np.cumsum(rng.normal(0.0, 0.02, n))


def crashes(work: Path, kills: int) -> dict[str, object]:
    """Kill the appending writer with SIGKILL at random moments; after each,
    the file must open and hold only points within the bound, and a new
    writer must carry on to the whole series."""
    ts, vs = crash_series()
    path = work / "crash.qlms"
    path.unlink(missing_ok=True)
    rng = random.Random(11)
    killed = opened = 0
    while True:
        child = subprocess.Popen(
            [sys.executable, "-c", CRASH_CHILD, str(path), "2000", str(Path(__file__).parent)],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert child.stdout is not None
        child.stdout.readline()  # the writer has the file
        if killed < kills:
            time.sleep(rng.uniform(0.0, 0.4))
            child.send_signal(signal.SIGKILL)
        child.wait()
        if child.returncode == -signal.SIGKILL:
            killed += 1
        with quillmere.open(path) as reader:
            opened += 1
            if reader.n_blocks:
                kt, kv = reader.read()
                upto = int(np.searchsorted(ts, kt[-1], side="right"))
                error = float(np.max(np.abs(reader.at(ts[:upto]) - vs[:upto])))
                assert error <= 0.05, error
                complete = reader.n_input == ts.size
            else:
                complete = False
        if killed >= kills and child.returncode == 0 and complete:
            break
    return {"kills": killed, "opens": opened, "complete": complete}


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--memory", default="1000000,10000000", help="appended points for the memory probe")
    parser.add_argument("--block-kib", default="16,32,64,128", help="block sizes for the year's trade-off")
    parser.add_argument(
        "--only", help="sections to run (crashes,size,append,memory,reads,blocks), keeping the rest"
    )
    args = parser.parse_args()
    out_dir = RESULTS / "quick" if args.quick else RESULTS
    out_dir.mkdir(parents=True, exist_ok=True)
    results: dict[str, object] = {
        "machine": f"{platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}",
        "load_before": os.getloadavg()[0],
    }
    earlier = out_dir / "blocks.json"
    if args.only and earlier.exists():
        results = {**json.loads(earlier.read_text()), **results}
    sections = {"crashes", "size", "append", "memory", "reads", "blocks"}
    wanted = set(args.only.split(",")) if args.only else sections
    with tempfile.TemporaryDirectory() as temporary:
        work = Path(temporary)
        if "crashes" in wanted:
            results["crashes"] = crashes(work, 20 if args.quick else args.kills)
            print(results["crashes"], flush=True)
        if "size" in wanted:
            results["size"] = size_rows(work, 10**5 if args.quick else 10**6)
        if "append" in wanted:
            big = make_series("random_walk", 10**6 if args.quick else 10**7)
            bound = bound_of(big[1])
            append_s = write_blocks(work / "big.qlms", *big, bound)
            _, whole_s = whole_packed(*big, bound)
            results["append"] = {
                "points": int(big[0].size),
                "append_s": append_s,
                "whole_s": whole_s,
                "ratio": append_s / whole_s,
            }
            print(results["append"], flush=True)
            del big
        if "memory" in wanted:
            results["memory"] = {n: writer_peak(int(n), work) for n in args.memory.split(",")}
            print(results["memory"], flush=True)
        if "reads" in wanted:
            results["reads"] = reads(work)
            print(results["reads"], flush=True)
        if "blocks" in wanted and not args.quick:
            results["block_sizes"] = block_sizes(work, [int(k) for k in args.block_kib.split(",")])
    results["load_after"] = os.getloadavg()[0]
    (out_dir / "blocks.json").write_text(json.dumps(results, indent=2))
    (out_dir / "blocks.md").write_text(report(results))
    return 0


NOTES = """## Notes

- `random_walk` and `sensor_steps` at 1 % of their range pack 10^6 points
  into 2 to 6 KB, where 3 % is 70 to 180 bytes: less than one block's own
  header and index entry (160 bytes) with the file's header, index head and
  trailer (44 bytes). No block file of more than one block meets 3 % there.
- The tiled `ecg` repeats the same 108,000 points, which zstd finds across
  the whole stream but not across blocks: a fact of the input, not of a
  real record; `ecg_record` is the record itself.
- The year keeps half its samples as knots (bound 0.05, noise 0.05), so
  hourly statistics over the whole year decode 15.6 million knots, as
  decoding the whole stream does: O(knots) cannot be 20 times faster than
  the baseline's own decode. They would need per-block statistics at a
  finer grain than the window (an hourly table costs about 32 bytes an
  hour, 3.6 % of this file), which the size target leaves no room for.
- An hour's read decodes the one or two whole blocks that hold it, some
  65,000 knots each at 32 KiB. Smaller blocks read faster and cost size
  (the block size table): on this series 1,000x the whole decode and 3 %
  over the packed stream ask for blocks of about 8 and 32 KiB.
- Times depend on the load of the shared machine; the baseline and the
  hourly statistics are measured alternately so that both meet it.
"""


def report(r: dict) -> str:
    lines = [
        "# Block files",
        "",
        f"Machine: {r['machine']}; 1-minute load {r['load_before']:.1f} before, {r['load_after']:.1f} after "
        "(other work shares the machine).",
        "",
        "## Size and append cost (chunks of 10,000 points)",
        "",
        "| series | bound | points | blocks | block file bytes | one packed stream | ratio | append s "
        "| compress+pack s | max error / bound |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for s in r["size"]:
        lines.append(
            f"| {s['series']} | {s['bound']:.4g} | {s['points']:,} | {s['blocks']} | {s['file_bytes']:,} | "
            f"{s['packed_bytes']:,} | {s['size_ratio']:.3f} | {s['append_s']:.2f} | {s['whole_s']:.2f} | "
            f"{s['max_error'] / s['bound']:.4f} |"
        )
    a = r["append"]
    lines += [
        "",
        f"Append of {a['points']:,} points (random_walk) in chunks of 10,000: {a['append_s']:.2f} s against "
        f"{a['whole_s']:.2f} s for compress_to_error(bounded) + pack of the whole: {a['ratio']:.2f}x.",
        "",
        "Writer peak resident memory (whole process): "
        + ", ".join(f"{int(n):,} points: {v / 2**20:.1f} MiB" for n, v in r["memory"].items()),
        "",
    ]
    d = r["reads"]
    lines += [
        "## A year at 1 Hz (31,536,000 points, bound 0.05)",
        "",
        f"- decode the whole packed stream: {d['decode_whole_s'] * 1e3:.1f} ms",
        f"- one hour, open + read: median {d['read_hour_median_s'] * 1e3:.3f} ms ({d['read_speedup']:.0f}x); "
        f"open + at on the hour's 3,600 seconds: {d['at_hour_median_s'] * 1e3:.3f} ms "
        f"({d['at_speedup']:.0f}x); "
        f"at most {d['blocks_decoded_max']} blocks decoded",
        f"- hourly mean, min, max over the year: {d['aggregate_s'] * 1e3:.1f} ms against "
        f"{d['baseline_s'] * 1e3:.1f} ms for decode + numpy (interp at the samples' times, per-hour "
        f"reductions): {d['aggregate_speedup']:.1f}x; largest distance from the original's exact "
        f"time-weighted statistics: "
        + ", ".join(f"{k} {v:.4g}" for k, v in d["aggregate_errors"].items())
        + f" (bound {d['bound']})",
        "",
    ]
    if r.get("block_sizes"):
        lines += [
            "## Block size against reads (the year at 1 Hz)",
            "",
            "| block KiB | blocks | file / packed stream | one hour, open + read ms | blocks decoded "
            "| hourly mean, min, max s |",
            "|---|---|---|---|---|---|",
        ]
        for b in r["block_sizes"]:
            lines.append(
                f"| {b['block_kib']} | {b['blocks']} | {b['size_ratio']:.3f} | "
                f"{b['read_hour_median_s'] * 1e3:.2f} | {b['blocks_decoded_max']} | {b['aggregate_s']:.2f} |"
            )
        lines.append("")
    lines += [
        "## Crashes",
        "",
        f"SIGKILL of the appending writer at {r['crashes']['kills']} random moments: the file opened "
        f"{r['crashes']['opens']} times with every point within the bound, and appending resumed to the "
        f"whole series: {r['crashes']['complete']}.",
        "",
        NOTES,
    ]
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
