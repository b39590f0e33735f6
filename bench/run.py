"""Side-by-side benchmark of quillmere against simplifiers, downsamplers and codecs.

One process measures everything on the same inputs and writes
bench/results/results.md, results.json and the PNG charts. `make bench` runs
it in .venv-bench; see bench/README.md for what is measured and why.

    python bench/run.py                 # full run: 10^4 .. 10^7 points
    python bench/run.py --quick         # smoke run: 10^4 and 10^5, results in bench/results/quick
    BENCH_SIZES=10000,1000000 python bench/run.py
"""

from __future__ import annotations

import os

# Single-threaded everywhere, set before any library that reads these is imported.
for _var in (
    "RAYON_NUM_THREADS",
    "OMP_NUM_THREADS",
    "OPENBLAS_NUM_THREADS",
    "MKL_NUM_THREADS",
    "NUMEXPR_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS",
    "POLARS_MAX_THREADS",
):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import datetime as dt  # noqa: E402
import importlib.metadata as md  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import pcodec  # noqa: E402
import pysz  # noqa: E402
import rdp as rdp_py  # noqa: E402
import shapely  # noqa: E402
import tsdownsample  # noqa: E402
import visvalingamwyatt  # noqa: E402
import zfpy  # noqa: E402
import zstandard  # noqa: E402
from simplification.cutil import (  # noqa: E402
    simplify_coords,
    simplify_coords_idx,
    simplify_coords_vw,
    simplify_coords_vw_idx,
)

import _quillmere as q  # noqa: E402
import report  # noqa: E402
from inputs import SERIES, make_series, normalised_plane, value_scale  # noqa: E402
from measure import (  # noqa: E402
    indices_from_x,
    largest_parameter_within,
    max_abs_error,
    search_parameter,
    time_call,
)

# Pure-Python peers are quadratic-ish or slow per point: measured only up to these sizes.
PURE_PYTHON_MAX_N = {"rdp (pure Python)": 10_000, "visvalingamwyatt (pure Python)": 100_000}

PEER_PACKAGES = (
    "simplification",
    "shapely",
    "rdp",
    "visvalingamwyatt",
    "tsdownsample",
    "pysz",
    "zfpy",
    "pcodec",
    "zstandard",
    "numpy",
    "matplotlib",
)


class Bench:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.results: dict = {
            k: []
            for k in (
                "rdp",
                "rdpn",
                "vw",
                "decompress",
                "interpolate",
                "memory",
                "size",
                "size_sweep",
                "skipped",
                "checks",
            )
        }
        self.loads: list[float] = []
        # (series, case, method) -> (n, seconds per call), to predict the next size's cost.
        self.last_time: dict[tuple[str, str, str], tuple[int, float]] = {}
        self.rdp_tolerances: dict[tuple[str, int, str], float] = {}

    # -- bookkeeping -------------------------------------------------------

    def log(self, msg: str) -> None:
        self.loads.append(os.getloadavg()[0])
        print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)

    def affordable(self, series: str, case: str, method: str, n: int) -> bool:
        """Whether a method's calls at size n fit the per-call budget, judged from its last size."""
        prev = self.last_time.get((series, case, method))
        if prev is None or n <= self.args.target_n:
            # Everything up to the size the targets are judged at always runs.
            return True
        n0, t0 = prev
        estimate = t0 * (n / n0) * (1.0 + math.log10(max(n / n0, 1.0)) * 0.1)
        if estimate > self.args.max_call_seconds:
            self.results["skipped"].append(
                {
                    "series": series,
                    "n": n,
                    "case": case,
                    "method": method,
                    "reason": f"estimated {estimate:.0f} s per call from {t0:.2f} s at n={n0:,}; "
                    f"budget {self.args.max_call_seconds:.0f} s",
                }
            )
            self.log(f"  skip {method} ({case}) at n={n:,}: estimated {estimate:.0f} s")
            return False
        return True

    def timed(self, series: str, case: str, method: str, n: int, fn, repeats: int | None = None):
        timing = time_call(fn, repeats or self.args.repeats)
        self.last_time[(series, case, method)] = (n, timing.median_s)
        return timing

    def record(self, table: str, **row) -> dict:
        self.results[table].append(row)
        return row

    # -- cases -------------------------------------------------------------

    def quillmere_kept(self, stream: bytes) -> tuple[np.ndarray, np.ndarray]:
        return q.decompress(stream)

    def rdp_case(self, name: str, n: int, ts, v, xy) -> None:
        scale = value_scale(v)
        x = xy[:, 0]
        for frac in (0.01, 0.10):
            case = f"rdp_{int(frac * 100)}pct"
            target = max(3, int(round(frac * n)))
            eps, found, evals = search_parameter(
                lambda e: q.compress_rdp_stats(ts, v, e)[1]["n_kept"],
                target,
                lo=scale * 1e-6,
                hi=scale,
                rel_tol=0.01,
            )
            self.rdp_tolerances[(name, n, case)] = eps
            self.log(
                f"{name} n={n:,} {case}: epsilon {eps:.6g} keeps {found:,} (target {target:,}, "
                f"{evals} searches)"
            )

            stream, stats = q.compress_rdp_stats(ts, v, eps)
            kt, kv = self.quillmere_kept(stream)
            err = max_abs_error(ts, v, kt, kv)
            if err != stats["max_error"]:
                self.record(
                    "checks",
                    series=name,
                    n=n,
                    case=case,
                    what=f"decoded max error {err!r} differs from stats max_error {stats['max_error']!r}",
                )
            t = self.timed(name, case, "quillmere", n, lambda: q.compress_rdp(ts, v, eps))
            self.record(
                "rdp",
                series=name,
                n=n,
                case=case,
                method="quillmere compress_rdp",
                param=eps,
                time_s=t.median_s,
                loops=t.loops,
                repeats=t.repeats,
                kept=len(kt),
                max_error=err,
                bytes=len(stream),
                reference=True,
            )

            if self.affordable(name, case, "simplification", n):
                t = self.timed(name, case, "simplification", n, lambda: simplify_coords(xy, eps))
                idx = np.asarray(simplify_coords_idx(xy, eps), dtype=np.int64)
                self.record(
                    "rdp",
                    series=name,
                    n=n,
                    case=case,
                    method="simplification simplify_coords",
                    param=eps,
                    time_s=t.median_s,
                    loops=t.loops,
                    repeats=t.repeats,
                    kept=len(idx),
                    max_error=max_abs_error(ts, v, ts[idx], v[idx]),
                    target=0.5,
                )

            if self.affordable(name, case, "shapely", n):
                line = shapely.linestrings(xy)
                t = self.timed(
                    name, case, "shapely", n, lambda: shapely.simplify(line, eps, preserve_topology=False)
                )
                t_all = time_call(
                    lambda: shapely.get_coordinates(
                        shapely.simplify(shapely.linestrings(xy), eps, preserve_topology=False)
                    ),
                    self.args.repeats,
                )
                coords = shapely.get_coordinates(shapely.simplify(line, eps, preserve_topology=False))
                idx = indices_from_x(x, coords[:, 0])
                self.record(
                    "rdp",
                    series=name,
                    n=n,
                    case=case,
                    method="shapely simplify",
                    param=eps,
                    time_s=t.median_s,
                    loops=t.loops,
                    repeats=t.repeats,
                    kept=len(idx),
                    max_error=max_abs_error(ts, v, ts[idx], v[idx]),
                    target=0.5,
                    time_with_conversion_s=t_all.median_s,
                )
                del line

            method = "rdp (pure Python)"
            if n <= PURE_PYTHON_MAX_N[method]:
                # rdp 0.8 computes distances with np.cross, which NumPy 2 accepts only for
                # 3-vectors: a zero third coordinate leaves every distance unchanged.
                xyz = np.column_stack([xy, np.zeros(n)])
                t = self.timed(
                    name,
                    case,
                    method,
                    n,
                    lambda: rdp_py.rdp(xyz, epsilon=eps, algo="iter", return_mask=True),
                    repeats=3,
                )
                mask = rdp_py.rdp(xyz, epsilon=eps, algo="iter", return_mask=True)
                idx = np.flatnonzero(mask)
                self.record(
                    "rdp",
                    series=name,
                    n=n,
                    case=case,
                    method=method,
                    param=eps,
                    time_s=t.median_s,
                    loops=t.loops,
                    repeats=t.repeats,
                    kept=len(idx),
                    max_error=max_abs_error(ts, v, ts[idx], v[idx]),
                    note="distance to the infinite line, not to the segment",
                )

    def rdpn_final_tolerance(self, ts, v, target: int) -> tuple[float, int]:
        """The tolerance RDP-N ends on, by running its bisection here over compress_rdp.

        Same interval, midpoint, stop test and cap as the simplifier: hi only
        moves on a trial that keeps at most target points, so the final hi is
        the tolerance of the result RDP-N returns.
        """
        hi = max(1.0, value_scale(v))
        lo = 0.0
        runs = 1  # the run at the upper bound
        for _ in range(50):
            mid = (hi + lo) * 0.5
            k = q.compress_rdp_stats(ts, v, mid)[1]["n_kept"]
            runs += 1
            if k <= target:
                hi = mid
            else:
                lo = mid
            if hi > 0 and (hi - lo) / hi < 1e-9:
                break
        return hi, runs

    def rdpn_case(self, name: str, n: int, ts, v) -> None:
        case = "rdpn_1pct"
        n_out = max(3, n // 100)
        if not self.affordable(name, case, "quillmere compress_rdpn", n):
            return
        tol, runs = self.rdpn_final_tolerance(ts, v, n_out)
        t_n = self.timed(name, case, "quillmere compress_rdpn", n, lambda: q.compress_rdpn(ts, v, n_out, 0.0))
        stream_n = q.compress_rdpn(ts, v, n_out, 0.0)
        kt_n, kv_n = self.quillmere_kept(stream_n)
        t_r = self.timed(name, case, "quillmere compress_rdp", n, lambda: q.compress_rdp(ts, v, tol))
        kt_r, kv_r = self.quillmere_kept(q.compress_rdp(ts, v, tol))
        same = bool(np.array_equal(kt_n, kt_r))
        if not same:
            self.record(
                "checks",
                series=name,
                n=n,
                case=case,
                what=f"compress_rdpn kept {len(kt_n)} points, compress_rdp at its final tolerance "
                f"{tol!r} kept {len(kt_r)}: the sets differ",
            )
        self.log(
            f"{name} n={n:,} {case}: final tolerance {tol:.6g} after {runs} RDP runs, "
            f"kept {len(kt_n):,}, same set as RDP: {same}"
        )
        self.record(
            "rdpn",
            series=name,
            n=n,
            case=case,
            n_out=n_out,
            tolerance=tol,
            rdp_runs=runs,
            rdpn_time_s=t_n.median_s,
            rdp_time_s=t_r.median_s,
            kept=len(kt_n),
            max_error=max_abs_error(ts, v, kt_n, kv_n),
            same_kept_set=same,
            target=2.0,
        )

    def vw_case(self, name: str, n: int, ts, v, xy) -> None:
        case = "vw_1pct"
        n_out = max(3, n // 100)
        x = xy[:, 0]
        if not self.affordable(name, case, "quillmere", n):
            return
        t = self.timed(name, case, "quillmere", n, lambda: q.compress_vw(ts, v, n_out))
        kt, kv = self.quillmere_kept(q.compress_vw(ts, v, n_out))
        self.record(
            "vw",
            series=name,
            n=n,
            case=case,
            method="quillmere compress_vw",
            param=n_out,
            time_s=t.median_s,
            loops=t.loops,
            repeats=t.repeats,
            kept=len(kt),
            max_error=max_abs_error(ts, v, kt, kv),
            reference=True,
        )
        kept_target = len(kt)

        # The area search costs a dozen or so full runs on top of the timed ones.
        if self.affordable(name, case, "simplification", n):
            t0 = time.perf_counter()
            scale = value_scale(v)
            thr, found, evals = search_parameter(
                lambda a: len(simplify_coords_vw_idx(xy, a)),
                kept_target,
                lo=scale * scale * 1e-12,
                hi=scale * scale,
                rel_tol=0.001,
            )
            self.log(
                f"{name} n={n:,} {case}: simplification VW area {thr:.6g} keeps {found:,} "
                f"(quillmere {kept_target:,}; {evals} searches, {time.perf_counter() - t0:.1f} s)"
            )
            t = self.timed(name, case, "simplification", n, lambda: simplify_coords_vw(xy, thr))
            idx = np.asarray(simplify_coords_vw_idx(xy, thr), dtype=np.int64)
            self.record(
                "vw",
                series=name,
                n=n,
                case=case,
                method="simplification simplify_coords_vw",
                param=thr,
                time_s=t.median_s,
                loops=t.loops,
                repeats=t.repeats,
                kept=len(idx),
                max_error=max_abs_error(ts, v, ts[idx], v[idx]),
                target=1.0,
            )

        for label, ds in (
            ("tsdownsample LTTB", tsdownsample.LTTBDownsampler()),
            ("tsdownsample MinMaxLTTB", tsdownsample.MinMaxLTTBDownsampler()),
        ):
            if not self.affordable(name, case, label, n):
                continue
            t = self.timed(name, case, label, n, lambda: ds.downsample(ts, v, n_out=n_out, parallel=False))
            idx = np.asarray(ds.downsample(ts, v, n_out=n_out, parallel=False), dtype=np.int64)
            self.record(
                "vw",
                series=name,
                n=n,
                case=case,
                method=label,
                param=n_out,
                time_s=t.median_s,
                loops=t.loops,
                repeats=t.repeats,
                kept=len(idx),
                max_error=max_abs_error(ts, v, ts[idx], v[idx]),
            )

        method = "visvalingamwyatt (pure Python)"
        if n <= PURE_PYTHON_MAX_N[method]:
            t = self.timed(
                name,
                case,
                method,
                n,
                lambda: visvalingamwyatt.Simplifier(xy).simplify(number=n_out),
                repeats=3,
            )
            coords = np.asarray(visvalingamwyatt.Simplifier(xy).simplify(number=n_out))
            idx = indices_from_x(x, coords[:, 0])
            self.record(
                "vw",
                series=name,
                n=n,
                case=case,
                method=method,
                param=n_out,
                time_s=t.median_s,
                loops=t.loops,
                repeats=t.repeats,
                kept=len(idx),
                max_error=max_abs_error(ts, v, ts[idx], v[idx]),
            )

    def decompress_case(self, name: str, n: int, ts, v) -> None:
        case = "decompress_all"
        # n_out >= n keeps every point and quantises at the given tolerance: a stream of n kept points.
        tol = value_scale(v) * 1e-4
        stream = q.compress_rdpn(ts, v, n, tol)
        kt, kv = q.decompress(stream)
        t = self.timed(name, case, "quillmere", n, lambda: q.decompress(stream))
        raw = kt.tobytes() + kv.tobytes()
        blob = zstandard.ZstdCompressor(level=3).compress(raw)
        dctx = zstandard.ZstdDecompressor()
        tz = self.timed(name, case, "zstandard", n, lambda: dctx.decompress(blob))
        assert dctx.decompress(blob) == raw
        self.record(
            "decompress",
            series=name,
            n=n,
            case=case,
            kept=len(kt),
            quillmere_time_s=t.median_s,
            quillmere_bytes=len(stream),
            zstd_time_s=tz.median_s,
            zstd_bytes=len(blob),
            raw_bytes=len(raw),
            quant_tolerance=tol,
            target=1.0,
        )

    def interpolate_case(self, name: str, n: int, ts, v) -> None:
        case = "interpolate_one"
        i = n // 2
        t_query = int(ts[i] + (ts[i + 1] - ts[i]) // 3)
        tq = self.timed(name, case, "quillmere", n, lambda: q.interpolate(ts, v, t_query))
        tn = self.timed(name, case, "numpy", n, lambda: np.interp(t_query, ts, v))
        tsf = ts.astype(np.float64)
        tf = float(t_query)
        tnf = time_call(lambda: np.interp(tf, tsf, v), self.args.repeats)
        self.record(
            "interpolate",
            series=name,
            n=n,
            case=case,
            quillmere_time_s=tq.median_s,
            numpy_time_s=tn.median_s,
            numpy_float_time_s=tnf.median_s,
            quillmere_value=q.interpolate(ts, v, t_query),
            numpy_value=float(np.interp(t_query, ts, v)),
            target=0.05,
        )

    def memory_case(self, name: str, n: int) -> None:
        eps = self.rdp_tolerances.get((name, n, "rdp_1pct"))
        if eps is None:
            return
        for method in ("quillmere_rdp", "simplification_rdp", "shapely_rdp"):
            cmd = [sys.executable, str(HERE / "memprobe.py"), name, str(n), method, repr(eps)]
            proc = subprocess.run(cmd, capture_output=True, text=True)
            if proc.returncode != 0:
                self.record(
                    "checks",
                    series=name,
                    n=n,
                    case="memory",
                    what=f"memory probe {method} failed: {proc.stderr.strip()[-300:]}",
                )
                continue
            row = json.loads(proc.stdout.strip().splitlines()[-1])
            row["target"] = 64.0 if method == "quillmere_rdp" else None
            self.results["memory"].append(row)
            self.log(f"{name} n={n:,} memory {method}: {row['bytes_per_point']:.1f} B/point")

    def size_case(self, name: str, n: int, ts, v) -> None:
        vrange = float(v.max() - v.min())
        cctx = zstandard.ZstdCompressor(level=3)
        deltas = np.diff(ts, prepend=np.int64(0))
        ts_zstd = len(cctx.compress(deltas.tobytes()))
        ts_pco = len(pcodec.standalone.simple_compress(ts, pcodec.ChunkConfig()))
        ts_bytes = min(ts_zstd, ts_pco)
        ts_codec = "zstd of deltas" if ts_zstd <= ts_pco else "pcodec"

        def quill(eps: float) -> tuple[int, float, int]:
            stream, stats = q.compress_rdp_stats(ts, v, eps)
            return len(stream), stats["max_error"], stats["n_kept"]

        def sz3(bound: float) -> tuple[int, float]:
            cfg = pysz.szConfig()
            cfg.errorBoundMode = pysz.szErrorBoundMode.ABS
            cfg.absErrorBound = bound
            cfg.openmp = False
            comp, _ = pysz.sz.compress(v, cfg)
            rec, _ = pysz.sz.decompress(comp, np.float64, v.shape)
            return len(comp), float(np.max(np.abs(rec - v)))

        def zfp(tol: float) -> tuple[int, float]:
            comp = zfpy.compress_numpy(v, tolerance=tol)
            rec = zfpy.decompress_numpy(comp)
            return len(comp), float(np.max(np.abs(rec - v)))

        for rel in self.args.error_levels:
            bound = rel * vrange
            row = {
                "series": name,
                "n": n,
                "rel_error": rel,
                "error_bound": bound,
                "timestamps_bytes": ts_bytes,
                "timestamps_codec": ts_codec,
            }
            # RDP measures perpendicular distance in the normalised plane, which on steep
            # stretches is far below the vertical error: start at the bound and step down.
            eps, _ = largest_parameter_within(lambda e: quill(e)[1], bound, bound)
            if eps is not None:
                b, e, k = quill(eps)
                row["quillmere"] = {"bytes": b, "max_error": e, "kept": k, "param": eps}
            b, e = sz3(bound)
            row["sz3"] = {"bytes": b + ts_bytes, "values_bytes": b, "max_error": e, "param": bound}
            tol, _ = largest_parameter_within(lambda p: zfp(p)[1], bound, bound)
            if tol is not None:
                b, e = zfp(tol)
                row["zfp"] = {"bytes": b + ts_bytes, "values_bytes": b, "max_error": e, "param": tol}
            self.results["size"].append(row)
            self.log(
                f"{name} n={n:,} size at error {rel:g} x range: "
                + ", ".join(
                    f"{k} {row[k]['bytes'] / n:.3f} B/pt" for k in ("quillmere", "sz3", "zfp") if k in row
                )
            )
        lossless = {
            "pcodec": len(pcodec.standalone.simple_compress(v, pcodec.ChunkConfig())) + ts_pco,
            "zstandard": len(cctx.compress(ts.tobytes() + v.tobytes())),
        }
        self.results["size"].append({"series": name, "n": n, "lossless": lossless})
        # quillmere's epsilon reaches a given error at much smaller values than the codecs'
        # bounds (see above), so its sweep starts lower; every curve is drawn by achieved error.
        for rel in np.logspace(-6.5, -0.7, 12):
            b, e, k = quill(float(rel * vrange))
            self.results["size_sweep"].append(
                {
                    "series": name,
                    "n": n,
                    "codec": "quillmere RDP",
                    "param": float(rel * vrange),
                    "bytes": b,
                    "max_error": e,
                }
            )
        for rel in np.logspace(-4, -0.7, 9):
            p = float(rel * vrange)
            b, e = sz3(p)
            self.results["size_sweep"].append(
                {
                    "series": name,
                    "n": n,
                    "codec": "SZ3 + timestamps",
                    "param": p,
                    "bytes": b + ts_bytes,
                    "max_error": e,
                }
            )
            b, e = zfp(p)
            self.results["size_sweep"].append(
                {
                    "series": name,
                    "n": n,
                    "codec": "zfp + timestamps",
                    "param": p,
                    "bytes": b + ts_bytes,
                    "max_error": e,
                }
            )

    # -- driver ------------------------------------------------------------

    def run(self) -> dict:
        args = self.args
        meta = collect_meta(args)
        self.log(f"benchmark: sizes {args.sizes}, series {args.series}, load {os.getloadavg()[0]:.2f}")
        for name in args.series:
            for n in args.sizes:
                ts, v = make_series(name, n)
                xy = normalised_plane(ts, v)
                self.log(f"== {name} n={n:,}")
                self.rdp_case(name, n, ts, v, xy)
                if n <= args.rdpn_max_n:
                    self.rdpn_case(name, n, ts, v)
                self.vw_case(name, n, ts, v, xy)
                self.decompress_case(name, n, ts, v)
                self.interpolate_case(name, n, ts, v)
                if n == args.size_n:
                    self.size_case(name, n, ts, v)
                del ts, v, xy
                if n == args.memory_n:
                    self.memory_case(name, n)
        meta["load_end"] = os.getloadavg()
        meta["load_max_1min"] = max(self.loads) if self.loads else None
        meta["finished_utc"] = dt.datetime.now(dt.UTC).strftime("%Y-%m-%d %H:%M UTC")
        self.results["meta"] = meta
        return self.results


def git(*cmd: str) -> str:
    try:
        return subprocess.run(
            ["git", *cmd], cwd=HERE.parent, capture_output=True, text=True, check=True
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def busy_processes() -> list[str]:
    """Other processes using the CPU when the run starts, to judge the load."""
    try:
        out = subprocess.run(
            ["ps", "-eo", "pid,pcpu,comm", "--sort=-pcpu", "--no-headers"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    rows = []
    for line in out.splitlines():
        pid, pcpu, comm = line.split(None, 2)
        if int(pid) != os.getpid() and float(pcpu) >= 10.0:
            rows.append(f"{comm} {pcpu}%")
    return rows[:6]


def collect_meta(args: argparse.Namespace) -> dict:
    versions = {}
    for pkg in PEER_PACKAGES:
        try:
            versions[pkg] = md.version(pkg)
        except md.PackageNotFoundError:
            versions[pkg] = "missing"
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    dirty = git("status", "--porcelain", "--", "core", "python", "CMakeLists.txt")
    return {
        "started_utc": dt.datetime.now(dt.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "python": platform.python_version(),
        "quillmere": q.version(),
        "quillmere_module": q.__file__,
        "git": git("rev-parse", "--short", "HEAD") + (" with uncommitted core changes" if dirty else ""),
        "cpu": cpu,
        "cores": os.cpu_count(),
        "load_start": os.getloadavg(),
        "busy_processes": busy_processes(),
        "versions": versions,
        "sizes": args.sizes,
        "series": args.series,
        "repeats": args.repeats,
        "quick": args.quick,
        "target_n": args.target_n,
        "memory_n": args.memory_n,
        "size_n": args.size_n,
        "max_call_seconds": args.max_call_seconds,
        "error_levels": args.error_levels,
        "pure_python_max_n": PURE_PYTHON_MAX_N,
        "threads_env": {k: os.environ[k] for k in ("RAYON_NUM_THREADS", "OMP_NUM_THREADS")},
    }


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument(
        "--quick",
        action="store_true",
        default=os.environ.get("BENCH_QUICK", "") not in ("", "0"),
        help="smoke run at 10^4 and 10^5 points (also BENCH_QUICK=1)",
    )
    p.add_argument(
        "--sizes",
        default=os.environ.get("BENCH_SIZES", ""),
        help="comma-separated point counts (also BENCH_SIZES)",
    )
    p.add_argument(
        "--series", default=",".join(SERIES), help="comma-separated subset of " + ", ".join(SERIES)
    )
    p.add_argument("--repeats", type=int, default=0, help="timed repeats per measurement (median taken)")
    p.add_argument(
        "--max-call-seconds",
        type=float,
        default=20.0,
        help="skip a method at a size where one call is predicted to take longer",
    )
    p.add_argument("--rdpn-max-n", type=int, default=10**7, help="largest size at which RDP-N is measured")
    p.add_argument("--out", default="", help="output folder (default bench/results, or bench/results/quick)")
    a = p.parse_args()
    if a.sizes:
        a.sizes = sorted({int(float(s)) for s in a.sizes.split(",") if s.strip()})
    else:
        a.sizes = [10**4, 10**5] if a.quick else [10**4, 10**5, 10**6, 10**7]
    a.series = [s for s in a.series.split(",") if s]
    for s in a.series:
        if s not in SERIES:
            p.error(f"unknown series {s}")
    if not a.repeats:
        a.repeats = 5 if a.quick else 7
    # The targets are stated at 10^6 points (memory at 10^7); a smaller run reports at its largest size.
    a.target_n = 10**6 if 10**6 in a.sizes else max(a.sizes)
    a.memory_n = 10**7 if 10**7 in a.sizes else max(a.sizes)
    a.size_n = (
        10**6
        if 10**6 in a.sizes
        else max(s for s in a.sizes if s <= 10**6)
        if any(s <= 10**6 for s in a.sizes)
        else min(a.sizes)
    )
    a.error_levels = [1e-3, 1e-2, 5e-2]
    if not a.out:
        a.out = str(
            HERE / "results" / ("quick" if a.quick or a.sizes != [10**4, 10**5, 10**6, 10**7] else "")
        )
    return a


def main() -> None:
    args = parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    bench = Bench(args)
    t0 = time.perf_counter()
    results = bench.run()
    results["meta"]["wall_seconds"] = time.perf_counter() - t0
    (out / "results.json").write_text(json.dumps(results, indent=1, default=float))
    headline = report.render(results, out)
    if out.resolve() == (HERE / "results").resolve():
        report.update_readmes(headline)
    print("\n" + headline)
    print(f"\nwrote {out / 'results.md'} ({results['meta']['wall_seconds'] / 60:.1f} min)")


if __name__ == "__main__":
    main()
