"""What a search costs, in compressions: ``compress_to_error`` and
``compress_to_size`` per method, timed against one plain compression at the
setting the search found.

    .venv/bin/python bench/search_cost.py                  # 10^6 and 10^7 points
    .venv/bin/python bench/search_cost.py --sizes 100000   # any sizes

Times are CPU seconds of this process (the searches run on one thread), so
other work on the machine inflates them less than wall-clock time would.
The target is a search cost of at most 4 compressions at 10^7 points.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import quillmere  # noqa: E402
from inputs import make_series  # noqa: E402
from quillmere._methods import method_named  # noqa: E402

METHODS = ("rdp", "vw", "rdpn")
SERIES = ("ecg", "random_walk")
# The error bound as a fraction of the value range, and the byte budget as
# a fraction of the raw size: goals a user would plausibly set.
ERROR_FRACTION = 0.01
SIZE_FRACTION = 0.005


def _cpu(call):  # type: ignore[no-untyped-def]
    start = time.process_time()
    result = call()
    return result, time.process_time() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000000,10000000")
    parser.add_argument("--series", default=",".join(SERIES))
    parser.add_argument("--methods", default=",".join(METHODS))
    args = parser.parse_args()
    print("| series | n | search | method | trials | search s | one compression s | cost (compressions) |")
    print("|---|---:|---|---|---:|---:|---:|---:|")
    for name in args.series.split(","):
        for n in (int(s) for s in args.sizes.split(",")):
            ts, vs = make_series(name, n)
            bound = ERROR_FRACTION * float(np.ptp(vs))
            budget = int(SIZE_FRACTION * 16 * n)
            for method in args.methods.split(","):
                spec = method_named(method)
                for search, goal in (
                    (quillmere.compress_to_error, bound),
                    (quillmere.compress_to_size, budget),
                ):
                    result, search_seconds = _cpu(lambda: search(ts, vs, goal, method))
                    _, one_seconds = _cpu(lambda: spec.run(ts, vs, result.epsilon, result.n_out))
                    print(
                        f"| {name} | {n:,} | {search.__name__} | {method} | {result.evaluations} "
                        f"| {search_seconds:.2f} | {one_seconds:.2f} "
                        f"| {search_seconds / max(one_seconds, 1e-9):.2f} |",
                        flush=True,
                    )


if __name__ == "__main__":
    main()
