"""quillmere – lossy time-series compression (C++ core, pybind11 bindings)"""

# Type stub of the compiled extension. Every signature is written exactly as
# pybind11 renders it into the function's __doc__, so the stub can be checked
# against the extension line by line (tests/python/test_typing.py does that).
# It is installed twice: beside the extension, where editors look, and as the
# stub-only package _quillmere-stubs, where mypy looks for a top-level module.

import typing

import numpy
import numpy.typing

def compress_rdp(timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], epsilon: typing.SupportsFloat | typing.SupportsIndex) -> bytes:
    """Compress with RDP. Returns compressed bytes."""

def compress_rdp_stats(timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], epsilon: typing.SupportsFloat | typing.SupportsIndex) -> tuple[bytes, dict]:
    """Compress with RDP. Returns (bytes, stats_dict)."""

def compress_vw(timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], n_out: typing.SupportsInt | typing.SupportsIndex) -> bytes:
    """Compress with Visvalingam-Whyatt. Returns compressed bytes."""

def compress_vw_stats(timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], n_out: typing.SupportsInt | typing.SupportsIndex) -> tuple[bytes, dict]:
    """Compress with VW. Returns (bytes, stats_dict)."""

def compress_rdpn(timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], n_out: typing.SupportsInt | typing.SupportsIndex, epsilon: typing.SupportsFloat | typing.SupportsIndex) -> bytes:
    """Compress with RDP-N (binary-searched epsilon). Returns compressed bytes."""

def compress_rdpn_stats(timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], n_out: typing.SupportsInt | typing.SupportsIndex, epsilon: typing.SupportsFloat | typing.SupportsIndex) -> tuple[bytes, dict]:
    """Compress with RDP-N. Returns (bytes, stats_dict)."""

def decompress(data: bytes) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64]]:
    """Decompress bytes into (timestamps_ns, values) numpy arrays."""

def interpolate(timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], t: typing.SupportsInt | typing.SupportsIndex) -> float:
    """Linear interpolation at timestamp t. Clamps outside data range."""

def version() -> str:
    """Library version string."""
