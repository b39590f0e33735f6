"""Smallest stream at a guaranteed error: packed quillmere against the best
of what a user could do instead.

For every series (the benchmark's four at --n points, and the real series of
data/) and every bound of 0.2 %, 1 % and 5 % of the series' value range, this
measures

* the packed bytes of the stream the producer writes for that bound (the
  ``bounded`` method once it exists, otherwise ``compress_to_error`` with VW,
  see --producer) and the stream's measured largest error, which must be
  within the bound;
* three rivals, each keeping every timestamp, each decoded and its largest
  error measured (a rival over the bound is reported, never counted):
  - "sz3+zstd": SZ3 at the same absolute bound (pysz, the smallest of its
    algorithms) plus the timestamps under zstd (the smaller of the raw int64
    timestamps and their deltas, level 19);
  - "q+pcodec": the values quantised uniformly at a step of 2 * bound, the
    integer codes and the int64 timestamps each through pcodec (which finds
    its own delta order), plus the 16 bytes of origin and step;
  - "q+zstd": the same codes, as they are or as deltas, whichever is smaller,
    and the timestamps through zstd level 19, plus the same 16 bytes;
  and the ratio of the packed bytes to the best (smallest) rival;
* the points kept by the producer and by ``compress_to_error`` with RDP, VW
  and RDP-N at the same bound;

and, at --speed-n points, producing + packing against SZ3's compression, and
unpacking + decompressing against SZ3's decompression, timed in the same run.

    .venv-bench/bin/python bench/size_bounded.py             # writes bench/results/size_bounded.{md,json}
    .venv-bench/bin/python bench/size_bounded.py --quick     # 10^4 / 10^5 points, bench/results/quick/
"""

from __future__ import annotations

import os

for _var in ("RAYON_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import datetime as dt  # noqa: E402
import importlib.metadata as md  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from collections.abc import Callable  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import pcodec  # noqa: E402
import pysz  # noqa: E402
import zstandard  # noqa: E402

import quillmere  # noqa: E402
import readme_block  # noqa: E402
from fewest_kept import fewest_possible_kept  # noqa: E402
from inputs import SERIES, make_series  # noqa: E402
from measure import time_call, time_interleaved  # noqa: E402
from quillmere.search.packed_error import compress_to_packed_error  # noqa: E402
from quillmere.streams.methods import method_named  # noqa: E402
from real_series import REAL_SERIES, load_real  # noqa: E402

LEVELS = (0.002, 0.01, 0.05)
COMPARED = ("rdp", "vw", "rdpn")
# A producer gives the stream and its packed form.
Producer = Callable[[np.ndarray, np.ndarray, float], tuple[bytes, bytes]]


def log(msg: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def choose_producer(name: str) -> tuple[str, Producer]:
    """The stream producer: "bounded" when the package has it (its knots or
    every sample, whichever packs smaller, as ``compress --pack`` writes),
    else a compress_to_error search with the named method."""
    if name in ("auto", "bounded"):
        probe_ts = np.arange(16, dtype=np.int64)
        try:
            quillmere.compress_to_error(probe_ts, np.sin(probe_ts.astype(float)), 0.1, method="bounded")

            def smallest_packed(ts: np.ndarray, vs: np.ndarray, bound: float) -> tuple[bytes, bytes]:
                result, packed = compress_to_packed_error(ts, vs, bound, method="bounded")
                return result.data, packed

            return "bounded", smallest_packed
        except ValueError:
            if name == "bounded":
                raise
            name = "vw"
    method = name

    def searched(ts: np.ndarray, vs: np.ndarray, bound: float) -> tuple[bytes, bytes]:
        stream = bytes(quillmere.compress_to_error(ts, vs, bound, method=method))
        return stream, quillmere.pack(stream)

    return method, searched


def sz3_config(bound: float) -> pysz.szConfig:
    cfg = pysz.szConfig()
    cfg.errorBoundMode = pysz.szErrorBoundMode.ABS
    cfg.absErrorBound = bound
    cfg.openmp = False
    return cfg


def sz3_compress(vs: np.ndarray, bound: float) -> np.ndarray:
    """SZ3's compressed bytes, as the uint8 array pysz gives them."""
    comp, _ = pysz.sz.compress(vs, sz3_config(bound))
    return comp


def sz3_decompress(comp: np.ndarray, n: int) -> np.ndarray:
    rec, _ = pysz.sz.decompress(comp, np.float64, (n,))
    return rec


def sz3_smallest(vs: np.ndarray, bound: float) -> np.ndarray:
    """SZ3's smallest output at the bound over its algorithms; one whose
    decoded values break the bound is not a candidate."""
    best = None
    for algorithm in SZ3_ALGORITHMS:
        cfg = sz3_config(bound)
        cfg.cmprAlgo = algorithm
        try:
            comp, _ = pysz.sz.compress(vs, cfg)
        except Exception:  # an algorithm that refuses a 1-D series of this length
            continue
        if float(np.max(np.abs(sz3_decompress(comp, vs.size) - vs))) > bound:
            continue
        if best is None or comp.nbytes < best.nbytes:
            best = comp
    return best if best is not None else sz3_compress(vs, bound)


def _sz3_algorithms() -> tuple[object, ...]:
    kinds = getattr(pysz, "szAlgorithm", None)
    names = ("INTERP_LORENZO", "INTERP", "LORENZO_REG", "NOPRED")
    found = tuple(getattr(kinds, name) for name in names if kinds is not None and hasattr(kinds, name))
    return found or (sz3_config(1.0).cmprAlgo,)


SZ3_ALGORITHMS = _sz3_algorithms()
RIVALS = ("sz3+zstd", "q+pcodec", "q+zstd")


def timestamp_zstd_bytes(ts: np.ndarray) -> tuple[int, str]:
    cctx = zstandard.ZstdCompressor(level=19)
    raw = len(cctx.compress(np.ascontiguousarray(ts, dtype=np.int64).tobytes()))
    deltas = len(cctx.compress(np.diff(ts, prepend=np.int64(0)).astype(np.int64).tobytes()))
    return (raw, "raw") if raw <= deltas else (deltas, "deltas")


# A uniform quantiser's origin and step, which its decoder needs besides the
# codes: two float64.
QUANTISER_BYTES = 16


def uniform_codes(vs: np.ndarray, bound: float) -> tuple[np.ndarray, float, float, float]:
    """Codes round((v - origin) / step) at a step of 2 * bound, shrunk by a
    few ulps until every decoded value origin + code * step is within the
    bound (rounding in binary64 can push the exact half-step a hair past);
    returns (codes, origin, step, largest error)."""
    origin = float(vs.min())
    step = 2.0 * bound
    for _ in range(64):
        codes = np.rint((vs - origin) / step).astype(np.int64)
        error = float(np.max(np.abs(origin + codes * step - vs)))
        if error <= bound:
            return codes, origin, step, error
        step *= 1.0 - 2.0**-40
    raise AssertionError("no uniform step within the bound")


def pcodec_bytes(values: np.ndarray) -> bytes:
    coded: bytes = pcodec.standalone.simple_compress(
        np.ascontiguousarray(values), pcodec.ChunkConfig(compression_level=8)
    )
    return coded


def rivals(ts: np.ndarray, vs: np.ndarray, bound: float, sz3: np.ndarray) -> dict[str, dict]:
    """Each rival's total bytes and measured largest error; every one is
    decoded, and the timestamps checked exact."""
    out = {}
    ts_bytes, _ = timestamp_zstd_bytes(ts)
    sz3_error = float(np.max(np.abs(sz3_decompress(sz3, vs.size) - vs)))
    out["sz3+zstd"] = {"bytes": sz3.nbytes + ts_bytes, "max_error": sz3_error}
    codes, origin, step, error = uniform_codes(vs, bound)
    coded_codes, coded_ts = pcodec_bytes(codes), pcodec_bytes(ts)
    decoded = pcodec.standalone.simple_decompress(coded_codes)
    assert np.array_equal(decoded, codes) and np.array_equal(
        pcodec.standalone.simple_decompress(coded_ts), ts
    )
    pco_error = float(np.max(np.abs(origin + decoded * step - vs)))
    out["q+pcodec"] = {"bytes": len(coded_codes) + len(coded_ts) + QUANTISER_BYTES, "max_error": pco_error}
    cctx, dctx = zstandard.ZstdCompressor(level=19), zstandard.ZstdDecompressor()
    layouts = []
    for coded in (codes, np.diff(codes, prepend=np.int64(0))):
        # The narrowest signed width that holds every value codes smallest.
        width = next(w for w in (np.int8, np.int16, np.int32, np.int64) if _fits(coded, w))
        frame = cctx.compress(coded.astype(width).tobytes())
        restored = np.frombuffer(dctx.decompress(frame), dtype=width).astype(np.int64)
        layouts.append((len(frame), restored if coded is codes else np.cumsum(restored)))
    zstd_size, restored = min(layouts, key=lambda layout: layout[0])
    zstd_error = float(np.max(np.abs(origin + restored * step - vs)))
    out["q+zstd"] = {"bytes": zstd_size + ts_bytes + QUANTISER_BYTES, "max_error": zstd_error}
    return out


def _fits(values: np.ndarray, width: type) -> bool:
    info = np.iinfo(width)
    return bool(values.min() >= info.min and values.max() <= info.max)


def series_list(n: int) -> list[tuple[str, str, np.ndarray, np.ndarray]]:
    out = []
    for name in SERIES:
        ts, vs = make_series(name, n)
        out.append(("benchmark", name, ts, vs))
    for name in REAL_SERIES:
        ts, vs = load_real(name)
        out.append(("real", name, np.ascontiguousarray(ts), np.ascontiguousarray(vs)))
    return out


def size_rows(args: argparse.Namespace, producer_name: str, produce: Producer) -> list[dict]:
    rows = []
    for group, name, ts, vs in series_list(args.n):
        if args.only and name not in args.only:
            continue
        vrange = float(vs.max() - vs.min())
        ts_bytes, ts_form = timestamp_zstd_bytes(ts)
        for rel in LEVELS:
            bound = rel * vrange
            stream, packed = produce(ts, vs, bound)
            assert quillmere.unpack(packed) == stream, (name, rel)
            error = quillmere.measure_error(stream, ts, vs)
            layout = quillmere.packed_layout(packed)
            sz3 = sz3_smallest(vs, bound)
            sz3_error = float(np.max(np.abs(sz3_decompress(sz3, vs.size) - vs)))
            rival = rivals(ts, vs, bound, sz3)
            fair = {k: v for k, v in rival.items() if v["max_error"] <= bound}
            best_rival = min(fair, key=lambda k: fair[k]["bytes"])
            row = {
                "group": group,
                "series": name,
                "n": int(vs.size),
                "rel_error": rel,
                "bound": bound,
                "producer": producer_name,
                "kept": quillmere.read_header(stream).n_kept,
                # The fewest points the producer keeps within the bound (the
                # stream kept may hold every sample, where that packs smaller).
                "knots": quillmere.compress_to_error(ts, vs, bound, method=producer_name).stats["n_kept"],
                "plain_bytes": len(stream),
                "packed_bytes": len(packed),
                "packed_value_bytes": layout.value_bytes,
                "packed_timestamp_bytes": layout.timestamp_bytes,
                "clock": list(layout.clock) if layout.clock else None,
                "max_error": error,
                "within_bound": error <= bound,
                "sz3_value_bytes": sz3.nbytes,
                "sz3_max_error": sz3_error,
                "timestamps_zstd_bytes": ts_bytes,
                "timestamps_zstd_of": ts_form,
                "sz3_total_bytes": sz3.nbytes + ts_bytes,
                "sz3_ratio": len(packed) / (sz3.nbytes + ts_bytes),
                "rivals": rival,
                "best_rival": best_rival,
                "best_rival_bytes": fair[best_rival]["bytes"],
                "ratio": len(packed) / fair[best_rival]["bytes"],
                "compared": {},
            }
            for method in args.compare:
                try:
                    found = quillmere.compress_to_error(ts, vs, bound, method=method)
                except ValueError as refused:
                    row["compared"][method] = {"error": str(refused)}
                    continue
                row["compared"][method] = {
                    "kept": found.stats["n_kept"],
                    "plain_bytes": len(found.data),
                    "packed_bytes": len(quillmere.pack(found.data)),
                    "max_error": found.stats["max_error"],
                }
            if any(c.get("kept", row["knots"]) < row["knots"] for c in row["compared"].values()):
                row["fewest_possible_kept"] = fewest_possible_kept(ts, vs, bound)
            rows.append(row)
            kept = ", ".join(f"{m} {c.get('kept', '-')}" for m, c in row["compared"].items())
            log(
                f"{name} {rel:g}: {producer_name} kept {row['kept']} ({kept}); packed {len(packed)} B "
                f"vs {best_rival} {row['best_rival_bytes']} B -> ratio {row['ratio']:.3f}; "
                f"error {error:.4g} <= {bound:.4g}: {error <= bound}"
            )
    return rows


def one_compression(
    producer_name: str, produce: Producer, ts: np.ndarray, vs: np.ndarray, bound: float
) -> Callable[[], tuple[bytes, bytes]]:
    """The one compression that makes the producer's stream and its packed
    form: bounded needs no
    search; a searched method is timed at the setting its search found, as
    a user who knows the setting would call it."""
    if producer_name == "bounded":
        return lambda: produce(ts, vs, bound)
    found = quillmere.compress_to_error(ts, vs, bound, method=producer_name)
    setting = {s.name: getattr(found, s.name) for s in method_named(producer_name).settings}

    def compress_and_pack() -> tuple[bytes, bytes]:
        stream = bytes(quillmere.compress(ts, vs, producer_name, **setting))
        return stream, quillmere.pack(stream)

    return compress_and_pack


def speed_rows(args: argparse.Namespace, producer_name: str, produce: Producer) -> list[dict]:
    rows = []
    for name in args.speed_series:
        ts, vs = make_series(name, args.speed_n)
        bound = 0.01 * float(vs.max() - vs.min())
        compress_once = one_compression(producer_name, produce, ts, vs, bound)
        stream, packed = compress_once()
        sz3 = sz3_compress(vs, bound)
        # Each comparison is timed in turns (see time_interleaved); the
        # parts after it, on their own.
        timings = time_interleaved(
            {
                "produce_and_pack": compress_once,
                "sz3_compress": lambda: sz3_compress(vs, bound),
            },
            args.repeats,
        )
        timings |= time_interleaved(
            {
                "unpack_and_decompress": lambda: quillmere.decompress(quillmere.unpack(packed)),
                "sz3_decompress": lambda: sz3_decompress(sz3, vs.size),
            },
            args.repeats,
        )
        timings |= {
            "produce": time_call(
                lambda: quillmere.compress_to_error(ts, vs, bound, producer_name), args.repeats
            )
            if producer_name == "bounded"
            else time_call(compress_once, args.repeats),
            "pack": time_call(lambda: quillmere.pack(stream), args.repeats),
            "unpack": time_call(lambda: quillmere.unpack(packed), args.repeats),
        }
        row = {
            "series": name,
            "n": int(vs.size),
            "rel_error": 0.01,
            "producer": producer_name,
            "kept": quillmere.read_header(stream).n_kept,
            "seconds": {k: t.median_s for k, t in timings.items()},
            "compress_ratio": timings["produce_and_pack"].median_s / timings["sz3_compress"].median_s,
            "decompress_ratio": timings["unpack_and_decompress"].median_s
            / timings["sz3_decompress"].median_s,
        }
        rows.append(row)
        log(
            f"speed {name} n={vs.size:,}: produce+pack {row['seconds']['produce_and_pack'] * 1e3:.1f} ms vs "
            f"SZ3 {row['seconds']['sz3_compress'] * 1e3:.1f} ms (x{row['compress_ratio']:.2f}); "
            f"unpack+decompress {row['seconds']['unpack_and_decompress'] * 1e3:.1f} ms vs "
            f"SZ3 {row['seconds']['sz3_decompress'] * 1e3:.1f} ms (x{row['decompress_ratio']:.2f})"
        )
    return rows


def geomean(values: list[float]) -> float:
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else math.nan


def summary(rows: list[dict]) -> dict:
    return {
        "all": geomean([r["ratio"] for r in rows]),
        "benchmark": geomean([r["ratio"] for r in rows if r["group"] == "benchmark"]),
        "real": geomean([r["ratio"] for r in rows if r["group"] == "real"]),
        **{f"{rel:g}": geomean([r["ratio"] for r in rows if r["rel_error"] == rel]) for rel in LEVELS},
        "won": sum(r["ratio"] <= 1.0 for r in rows),
        "cases": len(rows),
        "sz3_all": geomean([r["sz3_ratio"] for r in rows]),
        "rivals_within_bound": all(v["max_error"] <= r["bound"] for r in rows for v in r["rivals"].values()),
        "all_within_bound": all(r["within_bound"] for r in rows),
        "fewest_kept_everywhere": all(
            r["knots"] <= c["kept"] for r in rows for c in r["compared"].values() if "kept" in c
        ),
    }


def summary_lines(s: dict) -> list[str]:
    return [
        f"**Against the best rival: geometric mean {s['all']:.3f}, smaller in {s['won']} of "
        f"{s['cases']} cases** (benchmark series {s['benchmark']:.3f}, real series {s['real']:.3f}; "
        + ", ".join(f"{float(rel) * 100:g} % of range {s[f'{rel:g}']:.3f}" for rel in LEVELS)
        + f"). Against sz3+zstd alone: {s['sz3_all']:.3f}. "
        f"Every stream within its bound: {'yes' if s['all_within_bound'] else 'NO'}; every rival "
        f"within it: {'yes' if s['rivals_within_bound'] else 'no (those over it are not counted)'}. "
        f"Producer keeps the fewest points everywhere: {'yes' if s['fewest_kept_everywhere'] else 'no'}.",
    ]


def speed_table(speed: list[dict]) -> list[str]:
    lines = [
        "| series | kept | produce + pack ms | SZ3 compress ms | ratio | unpack + decompress ms "
        "| SZ3 decompress ms | ratio | produce ms | pack ms | unpack ms |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in speed:
        t = {k: v * 1e3 for k, v in r["seconds"].items()}
        lines.append(
            f"| {r['series']} | {r['kept']:,} | {t['produce_and_pack']:.1f} | {t['sz3_compress']:.1f} | "
            f"{r['compress_ratio']:.2f} | {t['unpack_and_decompress']:.1f} | {t['sz3_decompress']:.1f} | "
            f"{r['decompress_ratio']:.2f} | {t['produce']:.1f} | {t['pack']:.1f} | {t['unpack']:.1f} |"
        )
    return lines


def markdown(result: dict) -> str:
    meta, rows, speed, s = result["meta"], result["size"], result["speed"], result["summary"]
    out = [
        "# Packed quillmere against the best rival at a guaranteed error",
        "",
        f"Run {meta['date']} on {meta['machine']}; producer `{meta['producer']}`; "
        f"benchmark series at {meta['n']:,} points, real series at full length; "
        f"quillmere {meta['versions']['quillmere']}, pysz {meta['versions']['pysz']}, "
        f"zstandard {meta['versions']['zstandard']}, pcodec {meta['versions']['pcodec']}.",
        "",
        *([meta["note"], ""] if meta.get("note") else []),
        "Ratio = packed bytes / the best rival's bytes, each rival keeping every timestamp at the "
        "same guaranteed error: `sz3+zstd` (SZ3 at the absolute bound, the smallest of its "
        "algorithms, + the timestamps under zstd), `q+pcodec` (uniform quantisation at 2 × bound, "
        "codes and timestamps through pcodec), `q+zstd` (the same codes, raw or as deltas, and the "
        "timestamps through zstd). Every rival is decoded and its largest error measured.",
        "",
        *summary_lines(s),
        "",
        "| series | n | bound | packed B | plain B | "
        + " | ".join(f"{name} B" for name in RIVALS)
        + " | best rival | ratio | vs sz3+zstd | max error / bound | kept | knots "
        + "".join(f"| {m} kept " for m in meta["compare"])
        + "|",
        "|---|---:|---:|---:|---:|"
        + "---:|" * len(RIVALS)
        + "---|---:|---:|---:|---:|---:"
        + "|---:" * len(meta["compare"])
        + "|",
    ]
    for r in rows:
        kept = "".join(f"| {r['compared'][m].get('kept', 'n/a')} " for m in meta["compare"])
        out.append(
            f"| {r['series']} | {r['n']:,} | {r['rel_error'] * 100:g} % | {r['packed_bytes']:,} | "
            f"{r['plain_bytes']:,} | "
            + " | ".join(f"{r['rivals'][name]['bytes']:,}" for name in RIVALS)
            + f" | {r['best_rival']} | {r['ratio']:.3f} | {r['sz3_ratio']:.3f} | "
            f"{r['max_error'] / r['bound']:.3f} | {r['kept']:,} | {r.get('knots', r['kept']):,} {kept}|"
        )
    beaten = [r for r in rows if "fewest_possible_kept" in r]
    if beaten:
        out += [
            "",
            "## Where another method keeps fewer points",
            "",
            "The fewest possible is a floor for any polyline whose knots are points of the series "
            "and that stays within the bound (`fewest_possible_kept` in bench/fewest_kept.py).",
            "",
            "| series | bound | knots | packed B | fewest kept by another method | fewest possible |",
            "|---|---:|---:|---:|---:|---:|",
        ]
        for r in beaten:
            m, c = min(
                ((m, c) for m, c in r["compared"].items() if "kept" in c), key=lambda mc: mc[1]["kept"]
            )
            out.append(
                f"| {r['series']} | {r['rel_error'] * 100:g} % | {r['knots']:,} | {r['packed_bytes']:,} | "
                f"{c['kept']:,} ({m}, packed {c['packed_bytes']:,} B) | {r['fewest_possible_kept']:,} |"
            )
    if speed:
        out += [
            "",
            f"## Speed ({meta['speed_n']:,} points, bound 1 % of range, median of {meta['repeats']} runs)",
            "",
            "quillmere and SZ3 are timed in turns, one call of each, so that both see the same "
            "spells of a shared machine; the parts (produce, pack, unpack) are timed on their own.",
            "",
            *speed_table(speed),
        ]
    return "\n".join(out) + "\n"


def readme_summary(result: dict) -> str:
    """The README's digest: the size ratio, the bound, the points kept and
    the speed rows; all of it is in size_bounded.md."""
    rows, speed, s = result["size"], result["speed"], result["summary"]
    beaten = [
        f"{r['series']} at {r['rel_error'] * 100:g} % ({r['knots']:,} against {m}'s {c['kept']:,}, "
        f"where no polyline on the series' points keeps fewer than {r['fewest_possible_kept']:,})"
        for r in rows
        for m, c in r["compared"].items()
        if "kept" in c and c["kept"] < r["knots"]
    ]
    lines = [
        f"Packed `{result['meta']['producer']}` bytes ÷ the best rival's (sz3+zstd, q+pcodec or "
        f"q+zstd, each keeping every timestamp at the same guaranteed error), {len(rows)} cases at "
        "bounds of " + ", ".join(f"{rel * 100:g} %" for rel in LEVELS) + " of the range:",
        "",
        *summary_lines(s),
        "",
        "| series | " + " | ".join(f"{rel * 100:g} %" for rel in LEVELS) + " |",
        "|---|" + "---|" * len(LEVELS),
    ]
    for series in dict.fromkeys(r["series"] for r in rows):
        cells = [
            f"{r['ratio']:.2f} ({r['best_rival']})"
            for rel in LEVELS
            for r in rows
            if r["series"] == series and r["rel_error"] == rel
        ]
        lines.append(f"| {series} | " + " | ".join(cells) + " |")
    if beaten:
        lines += [
            "",
            f"`{result['meta']['producer']}` keeps the fewest points in {len(rows) - len(beaten)} of "
            f"{len(rows)} cases; not in " + "; ".join(beaten) + ".",
        ]
    if speed:
        note = f" ({result['meta']['note']})" if result["meta"].get("note") else ""
        lines += ["", f"At {result['meta']['speed_n']:,} points and a bound of 1 % of the range{note}:", ""]
        lines += speed_table(speed)
    lines += [
        "",
        "From `bench/size_bounded.py`; every case in [bench/results/size_bounded.md]"
        "(bench/results/size_bounded.md).",
    ]
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--n", type=int, default=100_000, help="points of each benchmark series")
    parser.add_argument("--speed-n", type=int, default=1_000_000, help="points of the speed rows (0: none)")
    parser.add_argument("--speed-series", nargs="+", default=["ecg", "random_walk"], choices=SERIES)
    parser.add_argument(
        "--repeats",
        type=int,
        default=101,
        help="timed calls of each side (in turns for the comparisons); fewer than about 100 "
        "leave the ratio to this machine's drift",
    )
    parser.add_argument(
        "--producer",
        default="auto",
        help='"auto" (bounded if present, else vw), "bounded", or a method searched by compress_to_error',
    )
    parser.add_argument("--compare", nargs="*", default=list(COMPARED), choices=COMPARED)
    parser.add_argument(
        "--quick", action="store_true", help="10^4 / 10^5 points, results in bench/results/quick"
    )
    parser.add_argument("--only", nargs="*", default=[], help="measure only these series (a partial run)")
    parser.add_argument("--out", type=Path, default=None)
    parser.add_argument("--note", default="", help="a line on what was measured, kept with the results")
    args = parser.parse_args()
    if args.quick:
        args.n, args.speed_n = 10_000, 100_000
    out = args.out or (HERE / "results" / ("quick" if args.quick or args.only else ""))
    producer_name, produce = choose_producer(args.producer)
    log(f"producer: {producer_name}")
    rows = size_rows(args, producer_name, produce)
    speed = speed_rows(args, producer_name, produce) if args.speed_n else []
    result = {
        "meta": {
            "date": dt.datetime.now(dt.UTC).strftime("%Y-%m-%d %H:%M UTC"),
            "machine": f"{platform.machine()} {platform.processor() or ''} {os.cpu_count()} cpus".strip(),
            "producer": producer_name,
            "n": args.n,
            "speed_n": args.speed_n,
            "repeats": args.repeats,
            "compare": args.compare,
            "note": args.note,
            "versions": {p: md.version(p) for p in ("quillmere", "pysz", "zstandard", "pcodec", "numpy")},
        },
        "size": rows,
        "speed": speed,
        "summary": summary(rows),
    }
    out.mkdir(parents=True, exist_ok=True)
    (out / "size_bounded.json").write_text(json.dumps(result, indent=1) + "\n")
    (out / "size_bounded.md").write_text(markdown(result))
    if readme_block.is_results_dir(out):
        readme_block.update_readmes("size", readme_summary(result))
    log(f"geometric mean ratio {result['summary']['all']:.3f}; wrote {out / 'size_bounded.md'}")


if __name__ == "__main__":
    main()
