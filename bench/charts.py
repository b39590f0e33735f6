"""The chart methods against tsdownsample: lttb and m4 beside LTTBDownsampler
and M4Downsampler on the same points.

For each of the benchmark's four series at each size and each point count,
quillmere's whole call (the method row's compiled function: validation, the
selection, the error that sets the quantisation, quantisation and the
finished stream) and
tsdownsample's call (parallel=False, the indices only) are timed in turns
(``time_interleaved``), so that both see the same spells of a shared
machine. The run also checks that both keep the same points (the peer's
indices and the two ends, which a stream always holds); on series whose
values repeat, ties may be settled differently, and the table says so.

    nice .venv-bench/bin/python bench/charts.py                    # 10^6 and 10^7, results/charts.{md,json}
    nice taskset -c 1 .venv-bench/bin/python bench/charts.py --label one_core
    .venv-bench/bin/python bench/charts.py --quick                 # 10^5, results/quick/

quillmere checks a series of 2^18 points or more on as many threads as the
machine has; under ``taskset -c N`` every thread shares one core, which
makes the comparison single-core on both sides.
"""

from __future__ import annotations

import os

for _var in ("RAYON_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import datetime as dt  # noqa: E402
import json  # noqa: E402
import platform  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
from collections.abc import Callable  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import tsdownsample  # noqa: E402

import quillmere  # noqa: E402
from inputs import SERIES, make_series  # noqa: E402
from measure import time_interleaved  # noqa: E402
from quillmere.streams.methods import method_named  # noqa: E402

# (method, the peer, n_out as the peer takes it)
PEERS: dict[str, tuple[Callable[[], object], Callable[[int], int]]] = {
    "lttb": (tsdownsample.LTTBDownsampler, lambda n_out: n_out),
    "m4": (tsdownsample.M4Downsampler, lambda n_out: n_out - n_out % 4),
}
N_OUTS = (1_000, 10_000)


def kept_indices(stream: bytes, ts: np.ndarray) -> np.ndarray:
    kept_ts, _ = quillmere.decompress(stream)
    return np.searchsorted(ts, kept_ts)


def measure(sizes: list[int], repeats: int) -> list[dict]:
    rows = []
    for n in sizes:
        for name in SERIES:
            ts, vs = make_series(name, n)
            for method, (peer_class, peer_n_out) in PEERS.items():
                spec = method_named(method)
                peer = peer_class()
                for n_out in N_OUTS:
                    timings = time_interleaved(
                        {
                            "quillmere": lambda: spec.compress_function(ts, vs, n_out),
                            "tsdownsample": lambda: peer.downsample(
                                ts, vs, n_out=peer_n_out(n_out), parallel=False
                            ),
                        },
                        repeats,
                    )
                    ours = kept_indices(spec.compress_function(ts, vs, n_out), ts)
                    theirs = np.union1d(
                        peer.downsample(ts, vs, n_out=peer_n_out(n_out), parallel=False), [0, n - 1]
                    )
                    q_s, p_s = timings["quillmere"].median_s, timings["tsdownsample"].median_s
                    row = {
                        "series": name,
                        "n": n,
                        "method": method,
                        "n_out": n_out,
                        "quillmere_ns_per_point": q_s / n * 1e9,
                        "tsdownsample_ns_per_point": p_s / n * 1e9,
                        "ratio": q_s / p_s,
                        "same_points": bool(np.array_equal(ours, theirs)),
                        "kept": int(ours.size),
                    }
                    rows.append(row)
                    print(
                        f"{name:12s} n={n:>10,} {method:4s} n_out={n_out:>6,}: quillmere "
                        f"{row['quillmere_ns_per_point']:.3f} ns/pt, tsdownsample "
                        f"{row['tsdownsample_ns_per_point']:.3f} ns/pt, ratio {row['ratio']:.3f}, "
                        f"same points {row['same_points']}",
                        flush=True,
                    )
    return rows


def render(meta: dict, rows: list[dict]) -> str:
    lines = [
        "# Chart methods against tsdownsample",
        "",
        f"Measured {meta['when']}, git {meta['git']}, {meta['cpu']}, {meta['cores']} cores available "
        f"to the process ({meta['label']}); 1-minute load average {meta['load_start']:.2f} at the start, "
        f"{meta['load_end']:.2f} at the end. tsdownsample {meta['tsdownsample']}, parallel=False. "
        "Medians of calls timed in turns; ns per input point; ratio = quillmere / tsdownsample "
        "(below 1 quillmere is faster). quillmere's time is the whole call to a finished stream, "
        "tsdownsample's the indices alone.",
        "",
        "| series | n | method | n_out | quillmere ns/pt | tsdownsample ns/pt | ratio | same points | kept |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(
            f"| {r['series']} | {r['n']:,} | {r['method']} | {r['n_out']:,} | "
            f"{r['quillmere_ns_per_point']:.3f} | {r['tsdownsample_ns_per_point']:.3f} | {r['ratio']:.3f} | "
            f"{'yes' if r['same_points'] else 'no'} | {r['kept']:,} |"
        )
    return "\n".join(lines) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--sizes", default="1e6,1e7", help="comma-separated point counts")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="10^5 points, written to results/quick/")
    parser.add_argument(
        "--label", default="all cores", help="how the run was placed, for the table and file name"
    )
    args = parser.parse_args()
    sizes = [100_000] if args.quick else [int(float(s)) for s in args.sizes.split(",")]
    load_start = os.getloadavg()[0]
    rows = measure(sizes, args.repeats)
    meta = {
        "when": dt.datetime.now(dt.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "git": subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True, cwd=HERE
        ).stdout.strip(),
        "cpu": platform.processor() or platform.machine(),
        "cores": len(os.sched_getaffinity(0)),
        "label": args.label,
        "load_start": load_start,
        "load_end": os.getloadavg()[0],
        "tsdownsample": tsdownsample.__version__,
    }
    out = HERE / "results" / ("quick" if args.quick else "")
    out.mkdir(parents=True, exist_ok=True)
    stem = "charts" if args.label == "all cores" else f"charts_{args.label.replace(' ', '_')}"
    (out / f"{stem}.json").write_text(json.dumps({"meta": meta, "rows": rows}, indent=1) + "\n")
    (out / f"{stem}.md").write_text(render(meta, rows))
    print(f"wrote {out / (stem + '.md')}")


if __name__ == "__main__":
    main()
