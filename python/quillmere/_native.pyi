"""Compiled helpers of the quillmere package."""

# Type stub of quillmere._native. Every signature is written as pybind11
# renders it into the function's __doc__ (tests/python/test_native.py
# compares them).

import typing

import numpy
import numpy.typing

def version() -> str:
    """The quillmere package version."""

def compress(timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], mode: typing.SupportsInt | typing.SupportsIndex, epsilon: typing.SupportsFloat | typing.SupportsIndex, n_out: typing.SupportsInt | typing.SupportsIndex) -> tuple[bytes, dict[str, int | float]]:
    """Compress with the simplifier whose mode byte is mode (see simplifier_modes), without holding the GIL while the core works. Returns (bytes, stats_dict)."""

def compress_stream(timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], mode: typing.SupportsInt | typing.SupportsIndex, epsilon: typing.SupportsFloat | typing.SupportsIndex, n_out: typing.SupportsInt | typing.SupportsIndex) -> bytes:
    """compress without the statistics, which cost a further pass over the series. Returns the bytes."""

def simplifier_modes() -> dict[str, int]:
    """The mode byte of every simplifier, by method name, in mode order."""

def checked_value_scale(timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> float:
    """Check a series as compress does (ValueError naming the first fault) and return its value scale, max(1, largest value - smallest value), without holding the GIL."""

def smallest_reachable_bound(values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> float:
    """The smallest error bound the bounded method can promise for these values: 0 for equal values, infinite when their range overflows a double."""

def read_varints(data: bytes, position: typing.SupportsInt | typing.SupportsIndex, count: typing.SupportsInt | typing.SupportsIndex) -> tuple[numpy.typing.NDArray[numpy.uint64], int, bool]:
    """Read count varints from position on as decompress reads them. Returns (values, end, shortest): the values as uint64, the position after the last, and whether each is in the form the stream writer gives its value. Raises RuntimeError "quillmere: corrupt stream" when the bytes do not hold count varints."""

def write_varints(values: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64]) -> bytes:
    """The varints of the values (uint64), each in the form the stream writer gives it, one after the other."""

def varints_size(values: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64]) -> int:
    """The number of bytes write_varints gives for the values (uint64)."""

def fit_clock(deltas: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], step_num: typing.SupportsInt | typing.SupportsIndex, step_den: typing.SupportsInt | typing.SupportsIndex) -> tuple[numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.uint64], int]:
    """Timestamp deltas (uint64) against the clock whose tick I is round(I * step_num / step_den) ns, halves up, modulo 2^64. Returns (index_gaps, residuals, changes): the gaps between the nearest ticks, the ZigZag of each elapsed time minus its tick, and how many residuals differ from the one before (the first from 0)."""

def clock_deltas(index_gaps: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], residuals: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], step_num: typing.SupportsInt | typing.SupportsIndex, step_den: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.uint64]:
    """The timestamp deltas (uint64) that fit_clock's index gaps and residuals stand for."""

class Session:
    """One series compressed at many settings with one simplifier. The simplifier's work is shared between the settings; every compress returns the very bytes and statistics of compress at that setting."""

    def __init__(self, timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], mode: typing.SupportsInt | typing.SupportsIndex) -> None:
        """Copy and check the series for the simplifier whose mode byte is mode."""

    def compress(self, epsilon: typing.SupportsFloat | typing.SupportsIndex, n_out: typing.SupportsInt | typing.SupportsIndex) -> tuple[bytes, dict[str, int | float]]:
        """Compress at one setting without holding the GIL. Returns (bytes, stats_dict)."""

    def measure(self, epsilon: typing.SupportsFloat | typing.SupportsIndex, n_out: typing.SupportsInt | typing.SupportsIndex) -> dict[str, int | float]:
        """The stats_dict compress returns at this setting, without writing the stream (and without holding the GIL)."""

    def kept_points(self, epsilon: typing.SupportsFloat | typing.SupportsIndex, n_out: typing.SupportsInt | typing.SupportsIndex, limit: typing.SupportsInt | typing.SupportsIndex) -> int:
        """How many points compress keeps at this setting, or limit + 1 as soon as it is known to keep more than limit (often far cheaper than compressing)."""

    def worst_segment_setting(self) -> float:
        """RDP: when the largest error of the setting measured or compressed last lies between two kept points, that stretch's farthest distance (epsilon at or above it leaves the stretch whole, below it splits it). NaN otherwise, and for the other modes."""

    @property
    def value_scale(self) -> float:
        """max(1, largest value - smallest value) of the series, as compress has it."""

    @property
    def simplifier_runs(self) -> int:
        """How many times the simplifier has run over the series."""
