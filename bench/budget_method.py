"""Which method a byte budget should use when none is named: for each
series and budget, the error and time of compress_to_size with VW and with
bounded. Writes bench/results/budget_method.md.

    .venv/bin/python bench/budget_method.py
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import quillmere  # noqa: E402
from real_series import REAL_SERIES, load_real  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results" / "budget_method.md"
METHODS = ("vw", "bounded")
# Budgets as a share of the 16 bytes a raw point takes.
SHARES = (0.02, 0.05, 0.15)


def _series() -> dict[str, tuple[np.ndarray, np.ndarray]]:
    found = {name: load_real(name) for name in REAL_SERIES}
    ecg = Path(__file__).resolve().parent.parent / "data" / "ecg_mitdb208_excerpt.csv.gz"
    table = np.loadtxt(ecg, delimiter=",", skiprows=1)
    found["ecg"] = (table[:, 0].astype(np.int64), table[:, 1])
    rng = np.random.default_rng(0)
    n = 200_000
    found["random_walk"] = (np.arange(n, dtype=np.int64) * 1_000_000, np.cumsum(rng.normal(0, 1, n)))
    return found


def main() -> None:
    rows = []
    wins = 0
    for name, (ts, vs) in _series().items():
        for share in SHARES:
            budget = int(16 * ts.size * share)
            cells = [name, f"{ts.size:,}", f"{share:.0%}", f"{budget:,}"]
            errors = {}
            for method in METHODS:
                started = time.perf_counter()
                result = quillmere.compress_to_size(ts, vs, budget, method)
                seconds = time.perf_counter() - started
                errors[method] = result.stats["max_error"]
                cells += [f"{result.stats['max_error']:.4g}", f"{seconds * 1e3:,.0f}"]
            wins += errors["bounded"] <= errors["vw"]
            cells.append(f"{errors['vw'] / errors['bounded']:.2f}" if errors["bounded"] else "-")
            rows.append(cells)
    header = [
        "series",
        "points",
        "budget",
        "bytes",
        "vw max error",
        "vw ms",
        "bounded max error",
        "bounded ms",
        "vw error / bounded error",
    ]
    lines = [
        "# A byte budget without a method: VW or bounded",
        "",
        f"From `bench/budget_method.py`. Bounded gives the smaller error in {wins} of {len(rows)} cases.",
        "",
        "| " + " | ".join(header) + " |",
        "|" + "---|" * len(header),
        *("| " + " | ".join(row) + " |" for row in rows),
        "",
    ]
    RESULTS.write_text("\n".join(lines), encoding="utf-8")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
