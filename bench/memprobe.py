"""Peak memory of one call, measured in a fresh process.

Run by bench/run.py as `python memprobe.py SERIES N METHOD PARAM`; prints one
JSON object. The process builds the caller's arrays, makes a tiny call of the
same function so that libraries are loaded and first-use allocations done,
then resets the kernel's resident high-water mark (writing 5 to
/proc/self/clear_refs) and reads it again after the measured call. The
difference is what the call needed beyond the caller's arrays, counting the
C++ allocations that tracemalloc cannot see.
"""

from __future__ import annotations

import ctypes
import gc
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))


from inputs import make_series, normalised_plane  # noqa: E402


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def release_free_heap() -> None:
    """Give freed heap memory back to the system, so the call cannot hide in it.

    Building the inputs leaves freed temporaries in the allocator's heap; a
    call that reuses them would not raise the resident size, and its peak
    would be understated.
    """
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def reset_high_water_mark() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def main() -> None:
    series, n, method, param = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    ts, v = make_series(series, n)
    small_ts, small_v = make_series(series, 1000)

    if method == "quillmere_rdp":
        import _quillmere as q

        def call(a, b, xy):
            return q.compress_rdp(a, b, param)

        need_plane = False
    elif method == "simplification_rdp":
        from simplification.cutil import simplify_coords

        def call(a, b, xy):
            return simplify_coords(xy, param)

        need_plane = True
    elif method == "shapely_rdp":
        import shapely

        def call(a, b, xy):
            # Building the geometry copies the coordinates into GEOS: part of the call.
            return shapely.get_coordinates(
                shapely.simplify(shapely.linestrings(xy), param, preserve_topology=False)
            )

        need_plane = True
    else:
        raise SystemExit(f"unknown method {method}")

    xy = normalised_plane(ts, v) if need_plane else None
    small_xy = normalised_plane(small_ts, small_v) if need_plane else None
    call(small_ts, small_v, small_xy)
    del small_ts, small_v, small_xy
    gc.collect()
    release_free_heap()

    exact = reset_high_water_mark()
    before_rss = status_kib("VmRSS")
    before_hwm = status_kib("VmHWM")
    result = call(ts, v, xy)
    after_hwm = status_kib("VmHWM")
    # Without a reset the earlier peak (e.g. temporaries of building the input) may hide the call's.
    baseline = before_rss if exact else max(before_rss, before_hwm)
    peak_kib = max(0, after_hwm - baseline)
    out = {
        "series": series,
        "n": n,
        "method": method,
        "param": param,
        "baseline_rss_bytes": before_rss * 1024,
        "peak_extra_bytes": peak_kib * 1024,
        "bytes_per_point": peak_kib * 1024 / n,
        "hwm_reset": exact,
        "result_len": len(result),
        "input_bytes": int(ts.nbytes + v.nbytes + (xy.nbytes if xy is not None else 0)),
    }
    print(json.dumps(out))


if __name__ == "__main__":
    main()
