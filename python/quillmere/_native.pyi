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
    """Compress with the simplifier that mode names (0 RDP, 1 VW, 2 RDP-N, 3 bounded, which takes epsilon as its bound on the error), without holding the GIL while the core works. Returns (bytes, stats_dict)."""

def smallest_reachable_bound(values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> float:
    """The smallest error bound the bounded method can promise for these values: 0 for equal values, infinite when their range overflows a double."""
