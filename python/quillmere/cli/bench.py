"""``quillmere bench``: every method's smallest stream within a bound, timed."""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path
from typing import Any

from quillmere.errors import UserError, one_line
from quillmere.search.goals import compress, compress_to_error
from quillmere.search.settings import error_bound
from quillmere.streams.methods import METHOD_TABLE
from quillmere.streams.packed import pack

from ._common import (
    DEFAULT_HELP,
    DEFAULT_MAX_ERROR,
    EXIT_OK,
    ColumnOptions,
    Parser,
    add_columns,
    describe_setting,
    one_series,
    parse_max_error,
    table,
)

NAME = "bench"


def register(commands: argparse._SubParsersAction[Parser]) -> None:
    p = commands.add_parser(
        NAME,
        help="compare the methods on a series",
        description="Find, for each method, the smallest stream within a bound on the error, and time it; "
        "with the size of its packed form.",
    )
    p.add_argument("input", type=Path, help="series file")
    p.add_argument(
        "--max-error",
        default=DEFAULT_MAX_ERROR,
        metavar="X",
        help=f"bound on the error, absolute or in %% of the range (default {DEFAULT_HELP})",
    )
    p.add_argument("--repeat", type=int, default=3, help="timing runs per method (default 3)")
    p.add_argument("--json", action="store_true", help="print JSON")
    add_columns(p, many=False)
    p.set_defaults(func=run)


def run(args: argparse.Namespace) -> int:
    series = one_series(args.input, ColumnOptions.from_args(args))
    bound_value, relative = parse_max_error(args.max_error)
    bound = error_bound(bound_value, relative, series.values)
    repeat = max(1, args.repeat)
    rows: list[dict[str, Any]] = []
    for spec in METHOD_TABLE:
        started = time.perf_counter()
        try:
            found = compress_to_error(series.timestamps, series.values, bound, spec.name)
        except (ValueError, RuntimeError) as error:
            raise UserError(one_line(error, series.name)) from None
        searched = time.perf_counter() - started
        # The setting the search found, as compress takes it.
        setting = {s.name: getattr(found, s.name) for s in spec.settings}
        best = float("inf")
        for _ in range(repeat):
            started = time.perf_counter()
            again = compress(series.timestamps, series.values, spec.name, **setting)
            best = min(best, time.perf_counter() - started)
        if again.data != found.data:
            raise RuntimeError(
                f"quillmere: {spec.name} at {describe_setting(found)} made a different stream the second time"
            )
        s = found.stats
        rows.append(
            {
                "method": spec.name,
                "setting": describe_setting(found),
                "n_kept": s["n_kept"],
                "bytes": s["bytes_compressed"],
                "ratio": s["ratio"],
                "packed_bytes": len(pack(found.data)),
                "max_error": s["max_error"],
                "time_ms": best * 1e3,
                "search_s": searched,
                "evaluations": found.evaluations,
            }
        )
    if args.json:
        print(
            json.dumps(
                {
                    "series": series.name,
                    "n_input": int(series.values.size),
                    "max_error_bound": bound,
                    "methods": rows,
                },
                indent=2,
            )
        )
        return EXIT_OK
    lo, hi = float(series.values.min()), float(series.values.max())
    print(
        f"{series.name}: {series.values.size:,} points, values {lo:.6g} to {hi:.6g}; "
        f"bound on the max error {bound:.4g}" + (f" ({args.max_error} of the range)" if relative else "")
    )
    table_rows = [
        [
            r["method"],
            r["setting"],
            f"{r['n_kept']:,}",
            f"{r['bytes']:,}",
            f"{r['ratio']:.2f}",
            f"{r['packed_bytes']:,}",
            f"{r['max_error']:.4g}",
            f"{r['time_ms']:.1f}",
        ]
        for r in rows
    ]
    print(
        table(
            ["method", "setting", "points kept", "bytes", "ratio", "packed bytes", "max error", "time (ms)"],
            table_rows,
            right={2, 3, 4, 5, 6, 7},
        )
    )
    smallest = min(rows, key=lambda r: r["bytes"])
    print(
        f"Smallest stream within the bound: {smallest['method']}. Settings found by "
        f"compress_to_error; time is one compression at that setting, best of {repeat}. "
        "Packed: the same stream after quillmere.pack (what compress --pack writes)."
    )
    return EXIT_OK
