"""`make demo`: the command line at work on a real electrocardiogram.

Runs the same `quillmere` commands a user would type, on the ECG excerpt
committed in data/ (MIT-BIH Arrhythmia Database record 208, 5 minutes at
360 Hz, 108,000 points; see data/README.md for its source and licence):

1. the low-level module: compress_rdp_stats at three tolerances;
2. bench: the four methods side by side at one bound on the error;
3. compress, info, decompress: a round trip through a stream file;
4. compress --pack, info: the same stream packed, and both sizes;
5. plot: the original, the reconstruction and the kept points, as a PNG;
6. a growing series: the ECG appended to a block file in chunks, as a
   monitor would deliver it, then one window and per-second statistics read
   back with `quillmere query`.

Everything it writes goes to build/demo/.
"""

from __future__ import annotations

import shlex
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DATA = Path("data/ecg_mitdb208_excerpt.csv.gz")
OUT = Path("build/demo")
# 0.05 mV: ten steps of the recording's 0.005 mV resolution, well under the
# amplitude of the smallest waves a reader looks for in an ECG.
MAX_ERROR = "0.05"
METHOD = "bounded"


def run(*args: str) -> None:
    print(f"\n$ quillmere {shlex.join(args)}", flush=True)
    done = subprocess.run([sys.executable, "-m", "quillmere", *args], cwd=ROOT)
    if done.returncode != 0:
        sys.exit(f"demo: 'quillmere {args[0]}' failed with exit status {done.returncode}")


def rdp_tolerances() -> None:
    """What the module itself returns: compress_rdp_stats at three epsilons."""
    import numpy as np

    import _quillmere

    table = np.loadtxt(ROOT / DATA, delimiter=",", skiprows=1)
    timestamps = table[:, 0].astype(np.int64)
    values = table[:, 1]
    print("\n_quillmere.compress_rdp_stats(timestamps, values, epsilon)")
    print(
        f"{'epsilon':>8}  {'points in':>9}  {'kept':>7}  {'bytes':>9}  "
        f"{'ratio':>6}  {'max error':>9}  {'bits':>4}"
    )
    for epsilon in (1e-05, 0.0001, 0.001):
        _, stats = _quillmere.compress_rdp_stats(timestamps, values, epsilon)
        print(
            f"{epsilon:>8}  {stats['n_input']:>9,}  {stats['n_kept']:>7,}  {stats['bytes_compressed']:>9,}"
            f"  {stats['ratio']:>6.2f}  {stats['max_error']:>9.4g}  {stats['quant_bits']:>4}"
        )
    print("epsilon is a distance in the plane where the series' duration spans its value range, and also")
    print("the quantisation step; max error is measured at every input point against the decoded curve,")
    print("and on the steep slopes of the heartbeats a small distance is a large vertical error.")


def main() -> None:
    (ROOT / OUT).mkdir(parents=True, exist_ok=True)
    print("quillmere demo: a real ECG, 108,000 points (5 minutes at 360 Hz, millivolts)")
    rdp_tolerances()
    print(f"\nEach method is asked for its smallest stream whose largest error stays within {MAX_ERROR} mV.")
    run("bench", str(DATA), "--max-error", MAX_ERROR)

    stream = OUT / "ecg.qlmr"
    # -f: a second run of the demo replaces the outputs of the first.
    run("compress", str(DATA), "--method", METHOD, "--max-error", MAX_ERROR, "-o", str(stream), "-f")
    run("info", str(stream), "--original", str(DATA))
    run("decompress", str(stream), "-o", str(OUT / "ecg_decoded.csv"), "-f")

    packed = OUT / "ecg.qlmz"
    print("\nThe same stream packed: its columns entropy-coded and the 360 Hz clock stored as index gaps.")
    run(
        "compress", str(DATA), "--method", METHOD, "--max-error", MAX_ERROR, "--pack", "-o", str(packed), "-f"
    )
    run("info", str(packed))

    picture = OUT / "ecg.png"
    run("plot", str(DATA), "--method", METHOD, "--max-error", MAX_ERROR, "-o", str(picture))
    print(
        f"\nThe plot is at {picture} (open it to see the original, the reconstruction and the kept points)."
    )
    growing_series()


def growing_series() -> None:
    """The ECG as a monitor delivers it: appended a second at a time to a
    block file, then read back by time."""
    import numpy as np

    import quillmere

    series = ROOT / OUT / "ecg.qlms"
    series.unlink(missing_ok=True)
    table = np.loadtxt(ROOT / DATA, delimiter=",", skiprows=1)
    ts, vs = np.rint(table[:, 0]).astype(np.int64), table[:, 1]
    print(f"\nThe same ECG appended to a block file a second (360 points) at a time, within {MAX_ERROR} mV:")
    print(f"  with quillmere.Writer({str(OUT / 'ecg.qlms')!r}, max_error={MAX_ERROR}) as w: w.append(ts, vs)")
    with quillmere.Writer(series, max_error=float(MAX_ERROR), block_points=36_000) as writer:
        for i in range(0, ts.size, 360):
            writer.append(ts[i : i + 360], vs[i : i + 360])
    with quillmere.open(series) as reader:
        error = float(np.max(np.abs(reader.at(ts) - vs)))
        print(f"  {reader.n_blocks} blocks, {series.stat().st_size:,} bytes, largest error {error:.4f} mV")
    run("info", str(OUT / "ecg.qlms"))
    start = int(ts[0]) + 60 * 10**9
    window = ("--from", str(start), "--to", str(start + 2 * 10**9))
    print("\nTwo seconds from the first minute, as kept (only the block holding them is read):")
    run("query", str(OUT / "ecg.qlms"), *window, "-o", str(OUT / "ecg_window.csv"), "-f")
    print("\nPer-second time-weighted mean, min and max of the first ten seconds (each within 0.05 mV of the")
    print("original's own statistics):")
    run(
        "query",
        str(OUT / "ecg.qlms"),
        "--to",
        str(int(ts[0]) + 10 * 10**9),
        "--every",
        "1s",
        "--agg",
        "mean,min,max,count",
    )


if __name__ == "__main__":
    main()
