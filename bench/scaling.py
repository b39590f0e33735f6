"""How the cost per point of each compression grows with the series' length.

Measures ns per point at 10^5 .. 10^8 points on two series: a real year of
hourly temperatures tiled end to end (every period has the same peaks, the
shape that once made RDP quadratic) and a Gaussian random walk. The target:
compress_rdp, compress_rdpn and compress_vw cost at most 1.5 times per point
at 10^7 and 10^8 what they cost at 10^6.

Inputs of 10^7 points and more are generated once into build/scaling/ as
.npy files and memory-mapped, so the script itself holds no second copy;
every page is read once before anything is timed. The
machine may be shared: the load average is recorded around every
measurement and shown with the table, and the ratios are taken on CPU
time (the calls never wait; from 2^18 points the check of the series, and
bounded's fit, run on every core, and their CPU time counts every
thread's), which sharing the cores disturbs far less than wall time.

Even CPU time drifts, though: the same call at 10^6 points has measured
26 ns a point and 40 a minute later. So each targeted function at 10^7 and
10^8 is timed in turns with the same function at 10^6 (once before each run
and once after the last, each time just after an untimed call, so that it
runs with caches as warm as in the 10^6 column), and its ratio is taken to
that baseline rather than to the 10^6 column, measured minutes earlier.

    .venv-bench/bin/python bench/scaling.py                    # 10^5 .. 10^7
    nice .venv-bench/bin/python bench/scaling.py --sizes 1e8 --merge
    .venv-bench/bin/python bench/scaling.py --sizes 1e5,1e6 --only-searches --merge
"""

from __future__ import annotations

import argparse
import functools
import gzip
import json
import os
import platform
import statistics
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

import quillmere
import readme_block
from quillmere.streams.methods import method_named

REPO = Path(__file__).resolve().parent.parent
TEMPERATURES = REPO / "data" / "seattle_temps_2010_hourly.csv.gz"
INPUT_DIR = REPO / "build" / "scaling"
RESULTS = REPO / "bench" / "results"

# 2024-01-01T00:00:00Z. Hourly steps would overflow int64 nanoseconds past
# about 2.5 million points, so the tiled readings are one second apart; the
# simplifiers stretch time to the value range anyway, so only the spacing's
# evenness matters, not its unit.
EPOCH_NS = 1_704_067_200_000_000_000
STEP_NS = 1_000_000_000

SERIES = {
    "tiled_temperatures": "hourly Seattle temperatures of 2010 (8,759 readings, deg F), "
    "tiled end to end, one second apart",
    "random_walk": "Gaussian random walk, unit steps, one second apart",
}
REFERENCE_N = 10**6
TARGET_RATIO = 1.5
TARGET_FUNCTIONS = ("compress_rdp", "compress_rdpn", "compress_vw")


@dataclass(frozen=True)
class Case:
    name: str  # the table's row
    function: str  # the function the target names, or the search
    call: Callable[[np.ndarray, np.ndarray, int], Any]


def _kept(result: Any) -> int:
    stream = result.data if hasattr(result, "data") else result
    return int(quillmere.decompress(stream)[0].size)


CASES = (
    Case("compress_rdp epsilon=1e-5", "compress_rdp", lambda ts, vs, n: quillmere.compress_rdp(ts, vs, 1e-5)),
    Case("compress_rdp epsilon=1", "compress_rdp", lambda ts, vs, n: quillmere.compress_rdp(ts, vs, 1.0)),
    Case(
        "compress_rdpn n_out=n/100",
        "compress_rdpn",
        lambda ts, vs, n: quillmere.compress_rdpn(ts, vs, n // 100, 0.0),
    ),
    Case("compress_vw n_out=n/100", "compress_vw", lambda ts, vs, n: quillmere.compress_vw(ts, vs, n // 100)),
)
# A search's own target: its time divided by that of one compression at the
# setting it found, at most SEARCH_TARGET at 10^7 points. The byte budget is
# 2 % of the raw 16 bytes a point.
SEARCH_TARGET = 4.0
SEARCH_FUNCTIONS = ("compress_to_error", "compress_to_size")
SEARCH_CASES = tuple(
    Case(
        f"compress_to_error max_error=0.5 {method}",
        "compress_to_error",
        lambda ts, vs, n, method=method: quillmere.compress_to_error(ts, vs, 0.5, method=method),
    )
    for method in ("rdp", "vw", "rdpn", "bounded")
) + tuple(
    Case(
        f"compress_to_size max_bytes=0.32n {method}",
        "compress_to_size",
        lambda ts, vs, n, method=method: quillmere.compress_to_size(ts, vs, int(0.32 * n), method=method),
    )
    for method in ("rdp", "vw", "rdpn", "bounded")
)


def _one_compression(result: Any, ts: np.ndarray, vs: np.ndarray) -> None:
    """The plain compression at the setting a search found."""
    method_named(result.method).run(ts, vs, result.epsilon, result.n_out)


def _rejected_compression(result: Any, ts: np.ndarray, vs: np.ndarray) -> None:
    """The plain compression at the setting next to the result that broke
    the goal: the boundary the search had to settle, which can cost far
    more than the result itself (a byte budget met best by a small stream)."""
    method_named(result.method).run(ts, vs, result.rejected.epsilon, result.rejected.n_out)


def temperatures() -> np.ndarray:
    with gzip.open(TEMPERATURES, "rt") as f:
        table = np.loadtxt(f, delimiter=",", skiprows=1, dtype=np.float64)
    return np.ascontiguousarray(table[:, 1])


def generate(series: str, n: int) -> tuple[np.ndarray, np.ndarray]:
    ts = EPOCH_NS + np.arange(n, dtype=np.int64) * STEP_NS
    if series == "tiled_temperatures":
        one_year = temperatures()
        vs = np.tile(one_year, -(-n // one_year.size))[:n]
    else:
        rng = np.random.default_rng(np.random.SeedSequence([7, n]))
        vs = np.cumsum(rng.standard_normal(n))
    return ts, np.ascontiguousarray(vs)


def inputs(series: str, n: int) -> tuple[np.ndarray, np.ndarray]:
    """The series at n points; from memory-mapped .npy files from 10^7 up."""
    if n < 10**7:
        return generate(series, n)
    ts_path = INPUT_DIR / f"{series}_{n}_timestamps.npy"
    vs_path = INPUT_DIR / f"{series}_{n}_values.npy"
    if not (ts_path.exists() and vs_path.exists()):
        INPUT_DIR.mkdir(parents=True, exist_ok=True)
        ts, vs = generate(series, n)
        np.save(ts_path, ts)
        np.save(vs_path, vs)
        del ts, vs
    ts, vs = np.load(ts_path, mmap_mode="r"), np.load(vs_path, mmap_mode="r")
    # Touch every page once, untimed. The kernel maps a file's pages into the
    # process on first access, and at 10^8 points, timed once, that would be
    # counted as the first case's cost rather than the script's way of
    # holding its inputs.
    for column in (ts, vs):
        int(column[:: 4096 // column.itemsize].sum())
    return ts, vs


def repeats_for(n: int) -> int:
    return 5 if n <= 10**6 else (3 if n <= 10**7 else 1)


def _cpu_seconds(call: Callable[[], Any]) -> float:
    c0 = time.process_time()
    call()
    return time.process_time() - c0


def measure(
    case: Case, ts: np.ndarray, vs: np.ndarray, n: int, reference: Callable[[], Any] | None = None
) -> dict[str, Any]:
    """The case's cost at n points. With ``reference`` (the same case at
    REFERENCE_N points), that is timed in turns with it, once before each
    run and once after the last, and its median kept as the run's own
    baseline. Each timed reference call follows an untimed one, so that it
    finds the caches as warm as the repeated calls of the REFERENCE_N column
    do, not as the larger run left them."""
    load_before = os.getloadavg()[0]
    if n <= 10**6:
        case.call(ts, vs, n)  # warm-up: page faults and first-call imports
    wall = []
    cpu = []
    reference_cpu = []

    def time_reference() -> None:
        if reference is not None:
            reference()
            reference_cpu.append(_cpu_seconds(reference))

    result = None
    for _ in range(repeats_for(n)):
        time_reference()
        w0, c0 = time.perf_counter(), time.process_time()
        result = case.call(ts, vs, n)
        cpu.append(time.process_time() - c0)
        wall.append(time.perf_counter() - w0)
    time_reference()
    search: dict[str, Any] = {}
    if case.function in SEARCH_FUNCTIONS:
        one = []
        rejected = []
        for _ in range(repeats_for(n)):
            c0 = time.process_time()
            _one_compression(result, ts, vs)
            one.append(time.process_time() - c0)
            if result.rejected is not None:
                c0 = time.process_time()
                _rejected_compression(result, ts, vs)
                rejected.append(time.process_time() - c0)
        search = {
            "trials": result.evaluations,
            "one_compression_cpu_seconds": statistics.median(one),
            "compressions": statistics.median(cpu) / statistics.median(one),
        }
        if rejected:
            search["rejected_compression_cpu_seconds"] = statistics.median(rejected)
            search["rejected_compressions"] = statistics.median(cpu) / statistics.median(rejected)
    if reference_cpu:
        search["reference_ns_per_point"] = statistics.median(reference_cpu) * 1e9 / REFERENCE_N
    return search | {
        "wall_seconds": statistics.median(wall),
        "cpu_seconds": statistics.median(cpu),
        "ns_per_point": statistics.median(cpu) * 1e9 / n,
        "wall_ns_per_point": statistics.median(wall) * 1e9 / n,
        "repeats": len(cpu),
        "kept": _kept(result),
        "load_before": load_before,
        "load_after": os.getloadavg()[0],
    }


def ratio_and_status(results: dict[str, Any], series: str, case: str, n: int) -> tuple[float | None, str]:
    rows = results["measurements"].get(series, {}).get(case, {})
    here = rows.get(str(n))
    reference = rows.get(str(REFERENCE_N))
    if here is None:
        return None, ""
    # The baseline timed in turns with this run, where there is one.
    if "reference_ns_per_point" in here:
        baseline = here["reference_ns_per_point"]
    elif reference is not None:
        baseline = reference["ns_per_point"]
    else:
        return None, ""
    ratio = here["ns_per_point"] / baseline
    function = next(c.function for c in CASES + SEARCH_CASES if c.name == case)
    if function not in TARGET_FUNCTIONS or n <= REFERENCE_N:
        return ratio, ""
    return ratio, "met" if ratio <= TARGET_RATIO else "MISSED"


def render(results: dict[str, Any]) -> str:
    sizes = sorted(
        {int(n) for series in results["measurements"].values() for rows in series.values() for n in rows}
    )
    lines = [
        "# Cost per point against series length",
        "",
        "Written by `bench/scaling.py`; CPU ns per point of the whole module call (median of "
        "5 runs up to 10^6 points, 3 at 10^7, 1 at 10^8), and in brackets its ratio to the "
        "cost at 10^6 (for the targeted functions, to their cost at 10^6 timed in turns with "
        "that run, given in scaling.json); wall-clock figures are in scaling.json. Target: compress_rdp, "
        f"compress_rdpn and compress_vw at most {TARGET_RATIO}x their 10^6 cost at 10^7 and 10^8.",
        "",
        f"Machine: {results['machine']}. Shared with other work: load averages (1 min) around "
        "the measurements are given under each table.",
        "",
    ]
    for series, description in SERIES.items():
        rows = results["measurements"].get(series)
        if not rows:
            continue
        lines += [f"## {series}", "", description + ".", ""]
        header = "| function | " + " | ".join(f"{n:.0e}".replace("e+0", "e") for n in sizes) + " | target |"
        lines += [header, "|---" * (len(sizes) + 2) + "|"]
        loads: list[float] = []
        for case in [c.name for c in CASES + SEARCH_CASES if c.name in rows]:
            cells = []
            statuses = []
            for n in sizes:
                m = rows[case].get(str(n))
                if m is None:
                    cells.append("")
                    continue
                loads += [m["load_before"], m["load_after"]]
                ratio, status = ratio_and_status(results, series, case, n)
                cell = f"{m['ns_per_point']:,.0f}"
                if ratio is not None and n != REFERENCE_N:
                    cell += f" ({ratio:.2f}x)"
                cells.append(cell)
                if status:
                    statuses.append(f"{n:.0e}".replace("e+0", "e") + " " + status)
            lines.append(f"| {case} | " + " | ".join(cells) + " | " + ", ".join(statuses) + " |")
        searched = [c for c in SEARCH_CASES if c.name in rows]
        if searched:
            lines += [
                "",
                "What each search costs in compressions: its CPU time divided by that of one "
                "plain compression at the setting it found (target: at most "
                f"{SEARCH_TARGET:g} at 10^7). For comparison, the last two columns divide it by "
                "one compression at the refused setting next to the result instead: the "
                "boundary the search had to settle, where the result can be a far smaller "
                "stream (a byte budget met with the smallest error by few points).",
                "",
                "| search | n | trials | search CPU s | one compression CPU s | compressions | target "
                "| refused neighbour CPU s | compressions by it |",
                "|---|---:|---:|---:|---:|---:|---|---:|---:|",
            ]
            for c in searched:
                for n in sizes:
                    m = rows[c.name].get(str(n))
                    if m is None or "compressions" not in m:
                        continue
                    status = ""
                    if n >= 10**7:
                        status = "met" if m["compressions"] <= SEARCH_TARGET else "MISSED"
                    size = f"{n:.0e}".replace("e+0", "e")
                    by_refused = "  | "
                    if "rejected_compressions" in m:
                        seconds, times = m["rejected_compression_cpu_seconds"], m["rejected_compressions"]
                        by_refused = f" {seconds:.2f} | {times:.2f} "
                    lines.append(
                        f"| {c.name} | {size} | {m['trials']} | {m['cpu_seconds']:.2f} "
                        f"| {m['one_compression_cpu_seconds']:.2f} | {m['compressions']:.2f} | {status} "
                        f"|{by_refused}|"
                    )
        kept = []
        for case in rows:
            for n in sizes:
                m = rows[case].get(str(n))
                if m is not None and n == max(int(k) for k in rows[case]):
                    kept.append(f"{case}: {m['kept']:,} of {n:,}")
        lines += ["", "Points kept at the largest size run: " + "; ".join(kept) + ".", ""]
        if loads:
            lines += [
                f"Load average during these runs: {min(loads):.1f} to {max(loads):.1f} "
                f"(on {os.cpu_count()} cores).",
                "",
            ]
    return "\n".join(lines)


def readme_summary(results: dict[str, Any]) -> str:
    """The README's digest of a run: the targeted functions' cost per point
    at each size with its ratio to 10^6, and what each search cost in
    compressions at 10^7."""
    sizes = sorted(
        {int(n) for series in results["measurements"].values() for rows in series.values() for n in rows}
    )
    label = {n: f"{n:.0e}".replace("e+0", "e") for n in sizes}
    lines = [
        "CPU ns per point (ratio to 10^6); target: at most "
        f"{TARGET_RATIO}x at 10^7 and 10^8. From `bench/scaling.py`, all of it in "
        "[bench/results/scaling.md](bench/results/scaling.md).",
        "",
        "| series | function | " + " | ".join(label[n] for n in sizes) + " |",
        "|---|---" + "|---:" * len(sizes) + "|",
    ]
    searches: dict[str, dict[str, str]] = {}
    for series, rows in results["measurements"].items():
        for case in [c.name for c in CASES if c.name in rows]:
            cells = []
            for n in sizes:
                m = rows[case].get(str(n))
                ratio, _ = ratio_and_status(results, series, case, n)
                cell = "" if m is None else f"{m['ns_per_point']:,.0f}"
                if m is not None and ratio is not None and n != REFERENCE_N:
                    cell += f" ({ratio:.2f}x)"
                cells.append(cell)
            lines.append(f"| {series} | {case} | " + " | ".join(cells) + " |")
        for c in SEARCH_CASES:
            m = rows.get(c.name, {}).get(str(10**7))
            if m is not None and "compressions" in m:
                cell = f"{m['compressions']:.1f}"
                if "rejected_compressions" in m:
                    cell += f" ({m['rejected_compressions']:.1f})"
                searches.setdefault(c.name, {})[series] = cell
    if searches:
        names = list(results["measurements"])
        lines += [
            "",
            f"Searches at 10^7 points, in compressions at the setting found (target: at most "
            f"{SEARCH_TARGET:g}); in brackets, in compressions at the refused setting next to it:",
            "",
            "| search | " + " | ".join(names) + " |",
            "|---" + "|---:" * len(names) + "|",
        ]
        for case, by_series in searches.items():
            lines.append(f"| {case} | " + " | ".join(by_series.get(s, "") for s in names) + " |")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--sizes",
        default="1e5,1e6,1e7",
        help="comma-separated point counts (default 1e5,1e6,1e7; 1e8 takes minutes)",
    )
    parser.add_argument("--series", default=",".join(SERIES), help="comma-separated series names")
    parser.add_argument(
        "--searches",
        action="store_true",
        help="also time compress_to_error and compress_to_size with each method, and each "
        "against one compression at the setting it found",
    )
    parser.add_argument(
        "--only-searches",
        action="store_true",
        help="time only the searches (with --merge, to add them to a run)",
    )
    parser.add_argument(
        "--functions",
        default="",
        help="comma-separated function names to time (default: all of the run's cases)",
    )
    parser.add_argument(
        "--merge", action="store_true", help="add to the existing scaling.json instead of starting afresh"
    )
    parser.add_argument(
        "--render-only",
        action="store_true",
        help="only rewrite scaling.md from scaling.json (e.g. after an interrupted run)",
    )
    parser.add_argument("--out", type=Path, default=RESULTS)
    args = parser.parse_args(argv)
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    series_names = args.series.split(",")
    for name in series_names:
        if name not in SERIES:
            parser.error(f"unknown series {name!r}; choose from {', '.join(SERIES)}")
    cases = SEARCH_CASES if args.only_searches else CASES + (SEARCH_CASES if args.searches else ())
    if args.functions:
        cases = tuple(c for c in cases if c.function in args.functions.split(","))

    json_path = args.out / "scaling.json"
    if args.render_only:
        results = json.loads(json_path.read_text())
        (args.out / "scaling.md").write_text(render(results))
        if readme_block.is_results_dir(args.out):
            readme_block.update_readmes("scaling", readme_summary(results))
        return 0
    results: dict[str, Any] = {"measurements": {}}
    if args.merge and json_path.exists():
        results = json.loads(json_path.read_text())
    results["machine"] = f"{platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}"
    args.out.mkdir(parents=True, exist_ok=True)
    for series in series_names:
        reference_ts, reference_vs = generate(series, REFERENCE_N)
        for n in sizes:
            ts, vs = inputs(series, n)
            for case in cases:
                reference = None
                if case.function in TARGET_FUNCTIONS and n > REFERENCE_N:
                    reference = functools.partial(case.call, reference_ts, reference_vs, REFERENCE_N)
                m = measure(case, ts, vs, n, reference)
                results["measurements"].setdefault(series, {}).setdefault(case.name, {})[str(n)] = m
                print(
                    f"{series:20s} {n:>11,d} {case.name:40s} {m['ns_per_point']:9.1f} ns/pt "
                    f"(wall {m['wall_ns_per_point']:.1f}) "
                    f"kept {m['kept']:,} load {m['load_before']:.1f}",
                    flush=True,
                )
                json_path.write_text(json.dumps(results, indent=1))
            del ts, vs
    (args.out / "scaling.md").write_text(render(results))
    if readme_block.is_results_dir(args.out):
        readme_block.update_readmes("scaling", readme_summary(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
