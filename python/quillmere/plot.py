"""Pictures of a compression: the original, its reconstruction, the kept points.

Drawn with matplotlib's object-oriented API on an Agg canvas, so plotting
neither needs a display nor changes the backend of a program that imports
quillmere.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from quillmere.errors import require
from quillmere.streams.header import evaluate_curve

__all__ = ["PlotInput", "default_zoom", "plot_compression", "relative_axis_unit"]

# Times at least this far from 1970 (about 3 years, in nanoseconds), or a
# series at least a year long, are shown as dates; others as time from the
# start of the series, in seconds, minutes, hours or days.
_EPOCH_LIKE = 10**17
_YEAR_NS = 365 * 86_400 * 10**9
# The zoomed panel shows about this many input points around the largest error.
_ZOOM_POINTS = 800

_ORIGINAL = "#7f7f7f"
_ORIGINAL_WIDE = "#c7c7c7"
_RECONSTRUCTED = "#1f5fbf"
_KEPT = "#e6550d"
_ERROR = "#756bb1"


@dataclass(frozen=True)
class PlotInput:
    timestamps: npt.NDArray[np.int64]
    values: npt.NDArray[np.float64]
    kept_timestamps: npt.NDArray[np.int64]
    kept_values: npt.NDArray[np.float64]
    title: str
    value_label: str
    max_error_bound: float | None = None


def default_zoom(timestamps: npt.NDArray[np.int64], errors: npt.NDArray[np.float64]) -> tuple[int, int]:
    """Index range [start, stop) of about ``_ZOOM_POINTS`` points centred on the largest error."""
    n = timestamps.size
    if n <= _ZOOM_POINTS:
        return 0, n
    centre = int(np.argmax(errors))
    start = min(max(centre - _ZOOM_POINTS // 2, 0), n - _ZOOM_POINTS)
    return start, start + _ZOOM_POINTS


def _calendar(timestamps: npt.NDArray[np.int64]) -> bool:
    if not timestamps.size:
        return False
    first, last = int(timestamps[0]), int(timestamps[-1])
    return abs(first) >= _EPOCH_LIKE or last - first >= _YEAR_NS


_RELATIVE_UNITS = ((86_400e9, "days"), (3_600e9, "h"), (60e9, "min"), (1e9, "s"))


def _axis_times(
    timestamps: npt.NDArray[np.int64], origin: int, calendar: bool, scale: tuple[float, str]
) -> Any:
    if calendar:
        return timestamps.view("datetime64[ns]")
    return (timestamps - origin) / scale[0]


def relative_axis_unit(timestamps: npt.NDArray[np.int64]) -> tuple[float, str] | None:
    """The unit the time axis counts in from the start of the series
    (nanoseconds in one, and its name), or None when it shows dates."""
    if _calendar(timestamps):
        return None
    return _relative_scale(float(int(timestamps[-1]) - int(timestamps[0])) if timestamps.size else 0.0)


def _relative_scale(span_ns: float) -> tuple[float, str]:
    """The largest unit of which the series spans at least three."""
    for ns, name in _RELATIVE_UNITS:
        if span_ns >= 3 * ns:
            return ns, name
    return 1e9, "s"


def plot_compression(path: Path, data: PlotInput, zoom: tuple[int, int] | None = None) -> None:
    """Write a PNG: overview, a zoomed window with the kept points, and the
    error in that window. ``zoom`` picks the window as a range of times (int
    ns); by default it surrounds the largest error."""
    figure_module = require("matplotlib.figure", "plot", "plotting")
    agg = require("matplotlib.backends.backend_agg", "plot", "plotting")

    ts, vs = data.timestamps, data.values
    reconstruction = evaluate_curve(data.kept_timestamps, data.kept_values, ts)
    errors = vs - reconstruction
    origin = int(ts[0])
    if zoom is None:
        start, stop = default_zoom(ts, np.abs(errors))
    else:
        start = int(np.searchsorted(ts, zoom[0], side="left"))
        stop = int(np.searchsorted(ts, zoom[1], side="right"))
        if stop - start < 2:
            raise ValueError("quillmere: the zoom window holds fewer than two points of the series")
    calendar = _calendar(ts)
    scale = _relative_scale(float(int(ts[-1]) - origin))
    x = _axis_times(ts, origin, calendar, scale)
    kx = _axis_times(data.kept_timestamps, origin, calendar, scale)
    x_label = "time (UTC)" if calendar else f"time ({scale[1]} from start)"
    window = slice(start, stop)
    in_window = (data.kept_timestamps >= ts[start]) & (data.kept_timestamps <= ts[stop - 1])

    figure = figure_module.Figure(figsize=(12, 8.5), dpi=110, layout="constrained")
    agg.FigureCanvasAgg(figure)
    grid = figure.add_gridspec(3, 1, height_ratios=[2.2, 3.2, 1.4])
    overview = figure.add_subplot(grid[0])
    detail = figure.add_subplot(grid[1])
    error_axes = figure.add_subplot(grid[2], sharex=detail)
    figure.suptitle(data.title, fontsize=11)

    # The reconstruction follows the original closely, so the original is
    # drawn wide and light beneath it and stays visible around it.
    overview.plot(x, vs, color=_ORIGINAL_WIDE, linewidth=2.2, label="original")
    overview.plot(x, reconstruction, color=_RECONSTRUCTED, linewidth=0.7, label="reconstruction")
    overview.axvspan(x[start], x[stop - 1], color=_KEPT, alpha=0.35, label="zoomed below")
    overview.set_ylabel(data.value_label)
    overview.set_title("whole series", fontsize=10, loc="left")
    overview.legend(
        loc="lower right", bbox_to_anchor=(1.0, 1.0), fontsize=8, ncols=3, frameon=False, borderaxespad=0.2
    )
    overview.margins(x=0.005)

    detail.plot(
        x[window],
        vs[window],
        color=_ORIGINAL,
        linewidth=0.9,
        marker=".",
        markersize=3,
        label=f"original ({stop - start:,} points)",
    )
    detail.plot(
        x[window], reconstruction[window], color=_RECONSTRUCTED, linewidth=1.4, label="reconstruction"
    )
    crowded = int(in_window.sum()) > 150
    detail.plot(
        kx[in_window],
        data.kept_values[in_window],
        linestyle="none",
        marker="o",
        markersize=3.2 if crowded else 4.5,
        markerfacecolor="white",
        markeredgecolor=_KEPT,
        markeredgewidth=1.3,
        label=f"kept points ({int(in_window.sum()):,} here)",
    )
    detail.set_ylabel(data.value_label)
    detail.set_title("zoom" + ("" if zoom else " on the largest error"), fontsize=10, loc="left")
    detail.legend(
        loc="lower right", bbox_to_anchor=(1.0, 1.0), fontsize=8, ncols=3, frameon=False, borderaxespad=0.2
    )
    detail.tick_params(labelbottom=False)

    error_axes.plot(x[window], errors[window], color=_ERROR, linewidth=0.9)
    error_axes.axhline(0.0, color="black", linewidth=0.5)
    if data.max_error_bound is not None:
        for sign in (1.0, -1.0):
            error_axes.axhline(sign * data.max_error_bound, color=_KEPT, linewidth=0.8, linestyle="--")
        error_axes.text(
            1.0,
            1.02,
            f"dashed: bound ±{data.max_error_bound:.4g}",
            transform=error_axes.transAxes,
            ha="right",
            va="bottom",
            fontsize=8,
        )
    error_axes.set_ylabel("original −\nreconstruction")
    error_axes.set_xlabel(x_label)
    for axes in (overview, detail, error_axes):
        axes.grid(True, linewidth=0.4, alpha=0.5)
    if x.dtype.kind == "M":
        dates = require("matplotlib.dates", "plot", "plotting")
        for axes in (overview, error_axes):
            locator = dates.AutoDateLocator()
            axes.xaxis.set_major_locator(locator)
            axes.xaxis.set_major_formatter(dates.ConciseDateFormatter(locator))

    figure.savefig(path, format="png")
