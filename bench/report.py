"""Markdown tables and PNG charts from the results of bench/run.py.

`python bench/report.py bench/results/results.json` renders them again
without rerunning the measurements.
"""

from __future__ import annotations

import json
import sys
from collections import defaultdict
from pathlib import Path

import readme_block

SERIES_ORDER = ("random_walk", "noisy_sine", "sensor_steps", "ecg")


# -- formatting helpers -------------------------------------------------------


def pow10(n: int) -> str:
    e = len(str(n)) - 1
    return f"10^{e}" if n == 10**e else f"{n:,}"


def ms(s: float | None) -> str:
    if s is None:
        return "–"
    v = s * 1e3
    if v >= 100:
        return f"{v:,.0f}"
    if v >= 1:
        return f"{v:.2f}"
    return f"{v:.4f}"


def us(s: float | None) -> str:
    return "–" if s is None else f"{s * 1e6:.2f}"


def num(x: float | None, digits: int = 3) -> str:
    if x is None:
        return "–"
    if x == 0:
        return "0"
    return f"{x:.{digits}g}"


def bpp(nbytes: int, n: int) -> str:
    """Bytes per point with three significant digits, whatever the magnitude."""
    x = nbytes / n
    return f"{x:.3f}" if x >= 1 else f"{x:.3g}"


def ratio_cell(r: float | None, limit: float | None, strict: bool = False) -> str:
    if r is None:
        return "–"
    text = f"{r:.3g}"
    if limit is None:
        return text
    ok = r < limit if strict else r <= limit
    return text if ok else f"**{text}** ✗"


def table(header: list[str], rows: list[list[str]]) -> list[str]:
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return out


def series_of(results: dict) -> list[str]:
    names = results["meta"]["series"]
    return [s for s in SERIES_ORDER if s in names]


# -- target evaluation --------------------------------------------------------


def target_rows(results: dict) -> list[dict]:
    """One row per target: the measured figure per series and whether it holds everywhere."""
    meta = results["meta"]
    n_t, n_m = meta["target_n"], meta["memory_n"]
    names = series_of(results)
    rows = []

    def by(table_name: str, **match) -> list[dict]:
        return [r for r in results[table_name] if all(r.get(k) == v for k, v in match.items())]

    def rdp_ratio(series: str, case: str, peer: str) -> float | None:
        qrow = by("rdp", series=series, n=n_t, case=case, method="quillmere compress_rdp")
        prow = by("rdp", series=series, n=n_t, case=case, method=peer)
        if not qrow or not prow:
            return None
        return qrow[0]["time_s"] / prow[0]["time_s"]

    for case, label in (("rdp_1pct", "~1%"), ("rdp_10pct", "~10%")):
        for peer, peer_label in (
            ("simplification simplify_coords", "simplification RDP"),
            ("shapely simplify", "shapely simplify (GEOS DP)"),
        ):
            rows.append(
                {
                    "what": f"compress_rdp time / {peer_label} time, {label} kept",
                    "limit": 0.5,
                    "strict": False,
                    "n": n_t,
                    "values": {s: rdp_ratio(s, case, peer) for s in names},
                }
            )
    rows.append(
        {
            "what": "compress_rdpn time (n_out = 1%) / compress_rdp time at its final tolerance",
            "limit": 2.0,
            "strict": False,
            "n": n_t,
            "values": {
                s: (lambda r: r[0]["rdpn_time_s"] / r[0]["rdp_time_s"] if r else None)(
                    by("rdpn", series=s, n=n_t)
                )
                for s in names
            },
        }
    )

    def vw_ratio(series: str) -> float | None:
        qrow = by("vw", series=series, n=n_t, method="quillmere compress_vw")
        prow = by("vw", series=series, n=n_t, method="simplification simplify_coords_vw")
        return qrow[0]["time_s"] / prow[0]["time_s"] if qrow and prow else None

    rows.append(
        {
            "what": "compress_vw time (1%) / simplification VW time at the same count",
            "limit": 1.0,
            "strict": False,
            "n": n_t,
            "values": {s: vw_ratio(s) for s in names},
        }
    )
    rows.append(
        {
            "what": "decompress time / zstandard decompress time (same points, 16 B each)",
            "limit": 1.0,
            "strict": True,
            "n": n_t,
            "values": {
                s: (lambda r: r[0]["quillmere_time_s"] / r[0]["zstd_time_s"] if r else None)(
                    by("decompress", series=s, n=n_t)
                )
                for s in names
            },
        }
    )
    rows.append(
        {
            "what": "interpolate time / numpy.interp time, one query",
            "limit": 0.05,
            "strict": False,
            "n": n_t,
            "values": {
                s: (lambda r: r[0]["quillmere_time_s"] / r[0]["numpy_time_s"] if r else None)(
                    by("interpolate", series=s, n=n_t)
                )
                for s in names
            },
        }
    )
    rows.append(
        {
            "what": "compress_rdp peak memory, bytes per input point beyond the caller's arrays",
            "limit": 64.0,
            "strict": True,
            "n": n_m,
            "values": {
                s: (lambda r: r[0]["bytes_per_point"] if r else None)(
                    by("memory", series=s, n=n_m, method="quillmere_rdp")
                )
                for s in names
            },
        }
    )
    for row in rows:
        vals = [v for v in row["values"].values() if v is not None]
        ok = [(v < row["limit"]) if row["strict"] else (v <= row["limit"]) for v in vals]
        if not vals:
            row["status"] = "not measured"
        elif all(ok) and len(vals) == len(row["values"]):
            row["status"] = "met"
        elif all(ok):
            row["status"] = f"met where measured ({len(vals)} of {len(row['values'])})"
        else:
            row["status"] = f"**not met** ({len(vals) - sum(ok)} of {len(vals)} fail)"
    return rows


def headline_table(results: dict) -> list[str]:
    names = series_of(results)
    rows = []
    for row in target_rows(results):
        limit = ("< " if row["strict"] else "≤ ") + f"{row['limit']:g}"
        rows.append(
            [row["what"] + f" (n = {pow10(row['n'])})", limit]
            + [ratio_cell(row["values"][s], row["limit"], row["strict"]) for s in names]
            + [row["status"]]
        )
    return table(["Target", "limit"] + names + ["status"], rows)


def load_note(meta: dict) -> str:
    start = meta["load_start"][0]
    peak = meta.get("load_max_1min") or start
    end = meta.get("load_end", [start])[0]
    busy = meta.get("busy_processes") or []
    loaded = max(start, peak) > 1.5 or bool(busy)
    text = (
        f"1-minute load average {start:.2f} at the start, {peak:.2f} at most during the run, {end:.2f} at "
        f"the end, on {meta['cores']} cores (the benchmark itself accounts for about 1)."
    )
    if loaded:
        text = (
            "**Measured under load**: other work was running on this machine, so absolute times and ratios "
            "are noisier than on a quiet machine. " + text
        )
        if busy:
            text += " Busy at the start: " + ", ".join(busy) + "."
    return text


# -- the Markdown file --------------------------------------------------------


def render_markdown(results: dict) -> tuple[str, list[str]]:
    """The results file: the run, the targets, then one section per case."""
    meta = results["meta"]
    names = series_of(results)
    L: list[str] = []
    L.append("# quillmere side-by-side benchmark")
    L.append("")
    L.append(
        f"Run {meta['started_utc']} to {meta['finished_utc']} ({meta['wall_seconds'] / 60:.0f} min), "
        f"git {meta['git']}, quillmere {meta['quillmere']}, Python {meta['python']}, CPU {meta['cpu']}. "
        f"Sizes {', '.join(pow10(n) for n in meta['sizes'])}; medians of {meta['repeats']} timed calls "
        f"after a warm-up (at most 3 for calls over 2 s), single-threaded."
        + (
            " **Quick run**: the targets are judged at the largest size run, not at 10^6/10^7."
            if meta["target_n"] != 10**6
            else ""
        )
    )
    L.append("")
    L.append(load_note(meta))
    L.append("")
    L.append(
        "Peers: " + ", ".join(f"{k} {v}" for k, v in meta["versions"].items()) + ". Every peer ran in "
        f"the same Python {meta['python']} process (all publish wheels for it), so no Python 3.11 worker "
        "was needed."
    )
    L.append("")
    L.append(
        "Ratios are quillmere time / peer time: below 1 quillmere is faster. See bench/README.md for "
        "what each case measures and the fairness rules."
    )
    L.append("")
    L.append("## Targets")
    L.append("")
    headline = headline_table(results)
    L += headline
    L.append("")
    L += _rdp_section(results, names)
    L += _rdpn_section(results, names)
    L += _vw_section(results, names)
    L += _decompress_section(results, names)
    L += _interpolate_section(results, names)
    L += _memory_section(results, names)
    L += _size_section(results, names)
    L += _notes_section(results, names)
    return "\n".join(L), headline


def _rdp_section(results: dict, names: list[str]) -> list[str]:
    """RDP against its peers at the tolerances that keep ~1% and ~10% of the points."""
    L: list[str] = []
    L.append("## RDP at tolerances keeping ~1% and ~10% of the points")
    L.append("")
    L.append(
        "The tolerance is found per series and size by searching quillmere's kept count; every method "
        "then runs at that same tolerance in the same normalised plane. Max error is measured by linear "
        "interpolation at every input timestamp through the kept points (for quillmere, through the decoded "
        "stream, so quantisation is included). shapely's time is `shapely.simplify` on a prebuilt "
        "LineString; the column after it adds building the LineString and extracting the coordinates."
    )
    L.append("")
    for s in names:
        rows = []
        ref = {(r["n"], r["case"]): r for r in results["rdp"] if r["series"] == s and r.get("reference")}
        for r in [r for r in results["rdp"] if r["series"] == s]:
            qr = ref.get((r["n"], r["case"]))
            ratio = None if r.get("reference") or qr is None else qr["time_s"] / r["time_s"]
            extra = ms(r.get("time_with_conversion_s")) if "time_with_conversion_s" in r else ""
            rows.append(
                [
                    pow10(r["n"]),
                    r["case"].split("_")[1].replace("pct", "%"),
                    num(r["param"], 4),
                    r["method"],
                    f"{r['kept']:,}",
                    num(r["max_error"], 4),
                    ms(r["time_s"]),
                    extra,
                    ratio_cell(ratio, r.get("target")),
                ]
            )
        L.append(f"### {s}")
        L.append("")
        L += table(
            [
                "n",
                "kept",
                "epsilon",
                "method",
                "points kept",
                "max error",
                "time ms",
                "ms incl. conversion",
                "quillmere / peer",
            ],
            rows,
        )
        L.append("")
    return L


def _rdpn_section(results: dict, names: list[str]) -> list[str]:
    """RDP-N against RDP at the tolerance RDP-N ends on."""
    L: list[str] = []
    L.append("## RDP-N at n_out = 1% against RDP at the tolerance RDP-N ends on")
    L.append("")
    L.append(
        "The final tolerance comes from running RDP-N's own bisection in Python over `compress_rdp_stats` "
        "kept counts (interval [0, max(1, value_scale)], midpoint, stop when (hi - lo) / hi < 1e-9, at most "
        "50 trials after the run at the upper bound): it is the last trial tolerance that kept at most n_out "
        "points. 'same set' checks that `compress_rdp` at that tolerance keeps exactly the timestamps "
        "`compress_rdpn` keeps."
    )
    L.append("")
    rows = [
        [
            r["series"],
            pow10(r["n"]),
            f"{r['n_out']:,}",
            num(r["tolerance"], 6),
            str(r["rdp_runs"]),
            f"{r['kept']:,}",
            num(r["max_error"], 4),
            "yes" if r["same_kept_set"] else "**no**",
            ms(r["rdpn_time_s"]),
            ms(r["rdp_time_s"]),
            ratio_cell(r["rdpn_time_s"] / r["rdp_time_s"], 2.0),
        ]
        for s in names
        for r in results["rdpn"]
        if r["series"] == s
    ]
    L += table(
        [
            "series",
            "n",
            "n_out",
            "final tolerance",
            "RDP runs",
            "kept",
            "max error",
            "same set",
            "rdpn ms",
            "rdp ms",
            "rdpn / rdp",
        ],
        rows,
    )
    L.append("")
    return L


def _vw_section(results: dict, names: list[str]) -> list[str]:
    """VW against its peers and the downsamplers."""
    L: list[str] = []
    L.append("## VW to 1% of the points, against simplification's VW and the tsdownsample downsamplers")
    L.append("")
    L.append(
        "simplification's VW runs at the area threshold (searched) that keeps the same count as quillmere; "
        "LTTB and MinMaxLTTB get the same n_out. 'error / quillmere' compares the maximum error reached "
        "with the same number of points: above 1 the peer is less faithful."
    )
    L.append("")
    for s in names:
        rows = []
        ref = {r["n"]: r for r in results["vw"] if r["series"] == s and r.get("reference")}
        for r in [r for r in results["vw"] if r["series"] == s]:
            qr = ref.get(r["n"])
            ratio = None if r.get("reference") or qr is None else qr["time_s"] / r["time_s"]
            err_ratio = (
                None
                if r.get("reference") or qr is None or not qr["max_error"]
                else r["max_error"] / qr["max_error"]
            )
            rows.append(
                [
                    pow10(r["n"]),
                    r["method"],
                    f"{r['kept']:,}",
                    num(r["max_error"], 4),
                    num(err_ratio, 3) if err_ratio is not None else "",
                    ms(r["time_s"]),
                    ratio_cell(ratio, r.get("target")),
                ]
            )
        L.append(f"### {s}")
        L.append("")
        L += table(
            ["n", "method", "points kept", "max error", "error / quillmere", "time ms", "quillmere / peer"],
            rows,
        )
        L.append("")
    return L


def _decompress_section(results: dict, names: list[str]) -> list[str]:
    """Decoding against reading the raw arrays."""
    L: list[str] = []
    L.append(
        "## Decompress: a stream of n kept points against zstandard on the same points' raw 16 bytes each"
    )
    L.append("")
    L.append(
        "The stream keeps every point (`compress_rdpn` with n_out = n, quantisation tolerance 10^-4 of the "
        "value range). zstandard (level 3) compresses the decoded timestamps and values as raw int64 and "
        "float64 bytes; its time is `ZstdDecompressor.decompress` of that frame."
    )
    L.append("")
    rows = [
        [
            r["series"],
            pow10(r["n"]),
            ms(r["quillmere_time_s"]),
            f"{r['quillmere_bytes'] / r['n']:.2f}",
            ms(r["zstd_time_s"]),
            f"{r['zstd_bytes'] / r['n']:.2f}",
            ratio_cell(r["quillmere_time_s"] / r["zstd_time_s"], 1.0, strict=True),
        ]
        for s in names
        for r in results["decompress"]
        if r["series"] == s
    ]
    L += table(
        [
            "series",
            "kept points",
            "decompress ms",
            "stream B/point",
            "zstd ms",
            "zstd B/point",
            "quillmere / zstd",
        ],
        rows,
    )
    L.append("")
    return L


def _interpolate_section(results: dict, names: list[str]) -> list[str]:
    """Interpolation at many times."""
    L: list[str] = []
    L.append("## Interpolate: one query")
    L.append("")
    L.append(
        "Both get the caller's int64 timestamps and float64 values; `numpy.interp` converts the timestamps "
        "to float64 on every call. The last two columns give numpy the float64 timestamps ready-made, which "
        "leaves it only its binary search and call overhead."
    )
    L.append("")
    rows = [
        [
            r["series"],
            pow10(r["n"]),
            us(r["quillmere_time_s"]),
            us(r["numpy_time_s"]),
            ratio_cell(r["quillmere_time_s"] / r["numpy_time_s"], 0.05),
            us(r["numpy_float_time_s"]),
            num(r["quillmere_time_s"] / r["numpy_float_time_s"], 3),
        ]
        for s in names
        for r in results["interpolate"]
        if r["series"] == s
    ]
    L += table(
        [
            "series",
            "n",
            "quillmere µs",
            "numpy.interp µs",
            "quillmere / numpy",
            "numpy.interp, float64 ts µs",
            "quillmere / that",
        ],
        rows,
    )
    L.append("")
    return L


def _memory_section(results: dict, names: list[str]) -> list[str]:
    """Peak memory of each call."""
    L: list[str] = []
    L.append("## Peak memory of one call, in a fresh process")
    L.append("")
    L.append(
        "Resident high-water mark during the call minus the resident size just before it (the mark is "
        "reset first through /proc/self/clear_refs), after the caller's arrays are built and one small call "
        "has loaded the library. It counts C++ allocations and the returned object. The peers' inputs also "
        "include the (n, 2) normalised-plane array they need. Tolerance: the ~1% one."
    )
    L.append("")
    rows = [
        [
            r["series"],
            pow10(r["n"]),
            r["method"].replace("_", " "),
            f"{r['bytes_per_point']:.1f}",
            f"{r['peak_extra_bytes'] / 2**20:,.0f}",
            f"{r['input_bytes'] / r['n']:.0f}",
            "yes" if r["hwm_reset"] else "no (peak may be hidden)",
            ("met" if r["bytes_per_point"] < r["target"] else "**not met**") if r.get("target") else "",
        ]
        for s in names
        for r in results["memory"]
        if r["series"] == s
    ]
    L += table(
        [
            "series",
            "n",
            "method",
            "B/point beyond inputs",
            "extra MiB",
            "caller's input B/point",
            "mark reset",
            "target < 64",
        ],
        rows,
    )
    L.append("")
    return L


def _size_section(results: dict, names: list[str]) -> list[str]:
    """Stream sizes against the float codecs at the same bounds."""
    L: list[str] = []
    L.append("## Size at a fixed achieved maximum error")
    L.append("")
    L.append(
        "Bytes per input point (raw: 16) at the largest parameter whose achieved maximum error stays within "
        "the bound, searched per codec. quillmere: RDP epsilon, error measured through its decoded stream at "
        "every input timestamp. SZ3 (pysz, absolute bound) and zfp (zfpy, fixed accuracy) compress the "
        "values; the timestamps are added compressed losslessly (the smaller of zstd over int64 deltas and "
        "pcodec). Each cell: bytes/point (achieved max error)."
    )
    L.append("")
    for s in names:
        rows = []
        for r in [r for r in results["size"] if r["series"] == s]:
            n = r["n"]
            if "lossless" in r:
                rows.append(
                    [
                        "lossless",
                        "0",
                        "",
                        f"pcodec {bpp(r['lossless']['pcodec'], n)}",
                        f"zstandard {bpp(r['lossless']['zstandard'], n)}",
                    ]
                )
                continue

            def cell(key: str) -> str:
                c = r.get(key)
                if not c:
                    return "–"
                return f"{bpp(c['bytes'], n)} ({num(c['max_error'], 3)})"

            qk = r.get("quillmere", {}).get("kept")
            rows.append(
                [
                    f"{r['rel_error']:g} × range",
                    num(r["error_bound"], 4),
                    cell("quillmere") + (f", {100 * qk / n:.2f}% kept" if qk else ""),
                    cell("sz3"),
                    cell("zfp"),
                ]
            )
        n0 = next((r["n"] for r in results["size"] if r["series"] == s), None)
        ts_note = next(
            (
                f"timestamps {bpp(r['timestamps_bytes'], r['n'])} B/point by {r['timestamps_codec']}"
                for r in results["size"]
                if r["series"] == s and "timestamps_bytes" in r
            ),
            "",
        )
        L.append(f"### {s} (n = {pow10(n0) if n0 else '–'}; {ts_note})")
        L.append("")
        L += table(["max error bound", "absolute", "quillmere", "SZ3 + timestamps", "zfp + timestamps"], rows)
        L.append("")
    return L


def _notes_section(results: dict, names: list[str]) -> list[str]:
    """What was skipped, the checks, and the charts."""
    meta = results["meta"]
    L: list[str] = []
    L.append("## Skipped and notes")
    L.append("")
    pp = meta["pure_python_max_n"]
    L.append(
        "- Pure-Python peers are measured only at small sizes: "
        f"rdp up to {pp['rdp (pure Python)']:,} points, "
        f"visvalingamwyatt up to {pp['visvalingamwyatt (pure Python)']:,}. rdp 0.8 measures distance to the "
        "infinite line and, under NumPy 2, gets its points with a zero third coordinate (its np.cross needs "
        "3-vectors); the distances are unchanged."
    )
    L.append(
        f"- A method is skipped at a size where one call is predicted, from its previous size, to take over "
        f"{meta['max_call_seconds']:.0f} s."
    )
    for r in results["skipped"]:
        L.append(
            f"- Skipped {r['method']} ({r['case']}) on {r['series']} at n = {pow10(r['n'])}: {r['reason']}."
        )
    for r in results["checks"]:
        L.append(f"- **Check failed** on {r['series']} n = {pow10(r['n'])} ({r['case']}): {r['what']}.")
    if not results["checks"]:
        L.append(
            "- Consistency checks passed: quillmere's decoded streams reproduce its reported max_error "
            "exactly, and compress_rdpn keeps the same points as compress_rdp at its final tolerance."
        )
    L.append("")
    L.append("Charts: " + ", ".join(f"[{p}]({p})" for p in CHART_FILES))
    L.append("")
    return L


# -- charts -------------------------------------------------------------------

CHART_FILES = (
    "time_rdp.png",
    "time_rdpn.png",
    "time_vw.png",
    "time_decompress.png",
    "time_interpolate.png",
    "size_vs_error.png",
)

COLOURS = {
    "quillmere": "#d62728",
    "simplification": "#1f77b4",
    "shapely": "#2ca02c",
    "rdp": "#9467bd",
    "visvalingamwyatt": "#8c564b",
    "tsdownsample LTTB": "#ff7f0e",
    "tsdownsample MinMaxLTTB": "#bcbd22",
    "numpy": "#1f77b4",
    "zstandard": "#1f77b4",
    "SZ3": "#1f77b4",
    "zfp": "#2ca02c",
}


def colour(label: str) -> str:
    for key in sorted(COLOURS, key=len, reverse=True):
        if label.startswith(key):
            return COLOURS[key]
    return "#7f7f7f"


def _grid(plt, names):
    cols = 2 if len(names) > 1 else 1
    rows = (len(names) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(6.2 * cols, 4.4 * rows), squeeze=False)
    for ax in axes.flat[len(names) :]:
        ax.set_visible(False)
    return fig, list(axes.flat)


def _time_chart(plt, path: Path, names, title: str, lines_for, ylabel: str = "time per call (ms)") -> None:
    fig, axes = _grid(plt, names)
    for ax, s in zip(axes, names):
        for label, style, pts in lines_for(s):
            if not pts:
                continue
            pts = sorted(pts)
            ax.plot(
                [p[0] for p in pts],
                [p[1] for p in pts],
                style,
                color=colour(label),
                label=label,
                marker="o",
                ms=4,
            )
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(s)
        ax.set_xlabel("points n")
        ax.set_ylabel(ylabel)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def render_charts(results: dict, out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = series_of(results)

    def rdp_lines(s):
        groups = defaultdict(list)
        for r in results["rdp"]:
            if r["series"] == s:
                pct = r["case"].split("_")[1].replace("pct", "%")
                groups[(r["method"], pct)].append((r["n"], r["time_s"] * 1e3))
        return [(f"{m} ({pct})", "-" if pct == "1%" else "--", pts) for (m, pct), pts in groups.items()]

    _time_chart(
        plt, out / "time_rdp.png", names, "RDP: time per call (solid ~1% kept, dashed ~10%)", rdp_lines
    )

    def rdpn_lines(s):
        rows = [r for r in results["rdpn"] if r["series"] == s]
        return [
            ("quillmere compress_rdpn (n_out 1%)", "-", [(r["n"], r["rdpn_time_s"] * 1e3) for r in rows]),
            (
                "quillmere compress_rdp at the final tolerance",
                "--",
                [(r["n"], r["rdp_time_s"] * 1e3) for r in rows],
            ),
        ]

    _time_chart(
        plt, out / "time_rdpn.png", names, "RDP-N against RDP at the tolerance it ends on", rdpn_lines
    )

    def vw_lines(s):
        groups = defaultdict(list)
        for r in results["vw"]:
            if r["series"] == s:
                groups[r["method"]].append((r["n"], r["time_s"] * 1e3))
        return [(m, "-", pts) for m, pts in groups.items()]

    _time_chart(plt, out / "time_vw.png", names, "VW / downsampling to 1% of the points", vw_lines)

    def dec_lines(s):
        rows = [r for r in results["decompress"] if r["series"] == s]
        return [
            ("quillmere decompress", "-", [(r["n"], r["quillmere_time_s"] * 1e3) for r in rows]),
            ("zstandard decompress (raw 16 B/point)", "-", [(r["n"], r["zstd_time_s"] * 1e3) for r in rows]),
        ]

    _time_chart(plt, out / "time_decompress.png", names, "Decompress n kept points", dec_lines)

    def interp_lines(s):
        rows = [r for r in results["interpolate"] if r["series"] == s]
        return [
            ("quillmere interpolate", "-", [(r["n"], r["quillmere_time_s"] * 1e6) for r in rows]),
            ("numpy.interp (int64 timestamps)", "-", [(r["n"], r["numpy_time_s"] * 1e6) for r in rows]),
            (
                "numpy.interp (float64 timestamps)",
                "--",
                [(r["n"], r["numpy_float_time_s"] * 1e6) for r in rows],
            ),
        ]

    _time_chart(
        plt,
        out / "time_interpolate.png",
        names,
        "Interpolate: one query",
        interp_lines,
        ylabel="time per call (µs)",
    )

    fig, axes = _grid(plt, names)
    for ax, s in zip(axes, names):
        groups = defaultdict(list)
        n = None
        for r in results["size_sweep"]:
            if r["series"] == s and r["max_error"] > 0:
                groups[r["codec"]].append((r["max_error"], r["bytes"] / r["n"]))
                n = r["n"]
        for codec, pts in groups.items():
            pts = sorted(pts)
            ax.plot(
                [p[0] for p in pts],
                [p[1] for p in pts],
                "-",
                marker="o",
                ms=4,
                color=colour(codec),
                label=codec,
            )
        for r in results["size"]:
            if r["series"] == s and "lossless" in r:
                for (codec, b), style in zip(r["lossless"].items(), (":", "-.")):
                    ax.axhline(b / r["n"], color="#555555", linestyle=style, label=f"{codec} (lossless)")
        ax.axhline(16.0, color="black", linestyle="--", linewidth=0.8, label="raw (16 B/point)")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(f"{s} (n = {pow10(n) if n else '–'})")
        ax.set_xlabel("achieved maximum absolute error")
        ax.set_ylabel("bytes per input point")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.suptitle("Size against achieved maximum error (timestamps included)")
    fig.tight_layout()
    fig.savefig(out / "size_vs_error.png", dpi=110)
    plt.close(fig)


def render(results: dict, out: Path) -> str:
    text, headline = render_markdown(results)
    (out / "results.md").write_text(text + "\n")
    render_charts(results, out)
    meta = results["meta"]
    return "\n".join(
        [
            f"Measured {meta['started_utc']}, git {meta['git']}, {meta['cpu']}, {meta['cores']} cores. "
            + load_note(meta),
            "",
        ]
        + headline
    )


def update_readmes(headline: str) -> None:
    """Refreshes the headline table in bench/README.md and in the project's README."""
    readme_block.update_readmes("headline", headline)


if __name__ == "__main__":
    path = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "results" / "results.json")
    res = json.loads(path.read_text())
    text = render(res, path.parent)
    if readme_block.is_results_dir(path.parent):
        update_readmes(text)
    print(text)
