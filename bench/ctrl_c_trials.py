"""Ctrl-C at random moments of real runs, and what each run did.

    .venv/bin/python bench/ctrl_c_trials.py [--trials 30] [--seed 1] [--only compress|dask]

Each trial starts a run in a session of its own, as a terminal starts a job,
over an output that already exists, sends SIGINT to the whole process group
at a moment drawn uniformly from the start (imports included) to a little
past the time an uninterrupted run takes, and sorts the outcome:

* interrupted: status 130, stderr exactly "quillmere: interrupted", the
  previous output untouched;
* finished: status 0 and the new output complete (the signal came too late
  to matter, or during the last step);
* not started: killed by the signal before the interpreter could handle it
  (its first milliseconds), stderr empty, the previous output untouched;
* anything else is a fault, printed in full: a traceback, another status, a
  damaged or missing output, a temporary left behind, a process left over.
"""

from __future__ import annotations

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

SCRIPT = Path(sys.executable).with_name("quillmere")
OLD = b"the previous output"


def big_csv(folder: Path) -> Path:
    path = folder / "big.csv"
    rng = np.random.default_rng(1)
    n = 2_000_000
    frame = pd.DataFrame({"time_ns": np.arange(n) * 1_000_000, "value": np.cumsum(rng.normal(0, 1, n))})
    frame.to_csv(path, index=False)
    return path


def long_table(folder: Path) -> Path:
    path = folder / "readings.parquet"
    rng = np.random.default_rng(2)
    series, points = 40, 20_000
    pd.DataFrame(
        {
            "tag": np.repeat([f"s{i}" for i in range(series)], points),
            "time": np.tile(np.arange(points), series) * 1_000_000_000,
            "value": np.cumsum(rng.normal(0, 1, series * points)),
        }
    ).to_parquet(path)
    return path


def commands(folder: Path) -> dict[str, tuple[list[str], Path]]:
    csv, table = big_csv(folder), long_table(folder)
    stream, streams = folder / "out" / "big.qlmr", folder / "out" / "streams.parquet"
    return {
        "compress": (
            [str(SCRIPT), "compress", str(csv), "-o", str(stream), "-f", "-q", "--max-error", "0.5%"],
            stream,
        ),
        "dask": (
            [str(SCRIPT), "compress-table", str(table), "--by", "tag", "--n-out", "500", "-o", str(streams)]
            + ["-f", "-q", "--engine", "dask", "-j", "1"],
            streams,
        ),
    }


def trial(argv: list[str], output: Path, delay: float | None) -> tuple[str, str]:
    output.parent.mkdir(exist_ok=True)
    for leftover in output.parent.iterdir():
        subprocess.run(["rm", "-rf", str(leftover)], check=True)
    output.write_bytes(OLD)
    process = subprocess.Popen(
        argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True
    )
    if delay is not None:
        time.sleep(delay)
        os.killpg(process.pid, signal.SIGINT)
    try:
        _, err = process.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        return "fault", "still running 300 s after the signal"
    text = err.decode(errors="replace")
    # A cluster's processes take a moment to wind down after the run ends.
    deadline = time.monotonic() + 60
    while True:
        try:
            os.killpg(process.pid, 0)
        except ProcessLookupError:
            break
        if time.monotonic() > deadline:
            os.killpg(process.pid, signal.SIGKILL)
            return "fault", f"processes left over\n{text}"
        time.sleep(0.1)
    # A finished compress also writes the manifest beside its stream.
    sidecar = output.with_suffix(".table.json")
    others = sorted(p.name for p in output.parent.iterdir() if p not in (output, sidecar))
    if sidecar.exists() and process.returncode != 0:
        others.append(sidecar.name)
    if others:
        return "fault", f"left behind: {others}\n{text}"
    if process.returncode == 130 and text == "quillmere: interrupted\n" and output.read_bytes() == OLD:
        return "interrupted", ""
    if process.returncode == -signal.SIGINT and text == "" and output.read_bytes() == OLD:
        # Killed before the interpreter set up its handling of SIGINT: nothing ran.
        return "not started", ""
    if text.startswith("Fatal Python error: init_import_site") and output.read_bytes() == OLD:
        # Interrupted in the interpreter's own start-up, which says so its own way.
        return "not started", ""
    if process.returncode == 0 and "Traceback" not in text and output.exists():
        complete = output.is_dir() or output.read_bytes() != OLD
        if complete and (not output.is_file() or output.suffix != ".parquet" or len(pd.read_parquet(output))):
            return "finished", ""
    return "fault", f"status {process.returncode}\n{text}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=30)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", choices=["compress", "dask"])
    args = parser.parse_args()
    # Started in the background by a shell without job control, this
    # process (and every child) would ignore SIGINT, and the trials would
    # watch every run finish. A handler, unlike an ignored signal, is reset
    # to the default in a child.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as scratch:
        for name, (argv, output) in commands(Path(scratch)).items():
            if args.only and name != args.only:
                continue
            started = time.monotonic()
            outcome, detail = trial(argv, output, None)
            whole = time.monotonic() - started
            assert outcome == "finished", detail
            counts = {"interrupted": 0, "finished": 0, "not started": 0, "fault": 0}
            for _ in range(args.trials):
                delay = rng.uniform(0.0, whole * 1.1)
                outcome, detail = trial(argv, output, delay)
                counts[outcome] += 1
                if outcome == "fault":
                    print(f"{name}: fault at {delay:.2f} s:\n{detail}", flush=True)
            span = f"{args.trials} interrupts at 0 to {whole * 1.1:.1f} s"
            print(
                f"{name}: an uninterrupted run {whole:.1f} s; {span}: "
                + ", ".join(f"{k} {v}" for k, v in counts.items()),
                flush=True,
            )


if __name__ == "__main__":
    main()
