"""quillmere: lossy compression of numeric time series.

The nine functions of the compiled extension ``_quillmere``, with the same
parameters and the same bytes for int64 nanosecond timestamps:

    compress_rdp, compress_rdp_stats, compress_vw, compress_vw_stats,
    compress_rdpn, compress_rdpn_stats, decompress, interpolate, version

Here they also take datetime64 timestamps of any unit (exactly), refuse
fractional ones, and refuse to decode a damaged header. Around them, this
package adds:

* ``compress(ts, vs, method, epsilon=/n_out=/max_error=/max_bytes=)``, one
  entry for every method of ``METHODS``, taking datetime64 timestamps too;
* ``compress_to_error`` and ``compress_to_size``, which search the method's
  setting for a bound on the error or a budget of bytes;
* pandas helpers ``compress_pandas``, ``to_pandas`` and ``from_pandas``
  (pandas optional), and ``decompress_datetime64``;
* ``compress_frame`` and ``decompress_frame`` for long tables of many
  series, on pandas, Dask or Spark;
* ``read_header``, ``stream_layout``, ``evaluate_curve`` and
  ``measure_error`` for looking into a stream.

The command line ``quillmere`` (also ``python -m quillmere``) is in
``quillmere.cli``.
"""

from . import _native
from ._frames import (
    SeriesCompressed,
    compress_pandas,
    decompress_datetime64,
    from_pandas,
    to_pandas,
)
from ._functions import (
    compress_rdp,
    compress_rdp_stats,
    compress_rdpn,
    compress_rdpn_stats,
    compress_vw,
    compress_vw_stats,
    decompress,
    interpolate,
    version,
)
from ._methods import METHODS, Method
from ._search import (
    EPSILON_RTOL,
    Compressed,
    Stats,
    Trial,
    compress,
    compress_to_error,
    compress_to_size,
)
from ._stream import (
    HEADER_SIZE,
    MAGIC,
    StreamHeader,
    StreamLayout,
    evaluate_curve,
    measure_error,
    read_header,
    stream_layout,
)
from ._tables import compress_frame, decompress_frame
from ._time import TimeParseError, parse_time_strings, to_nanoseconds

__version__ = _native.version()

__all__ = [
    "EPSILON_RTOL",
    "HEADER_SIZE",
    "MAGIC",
    "METHODS",
    "Compressed",
    "Method",
    "SeriesCompressed",
    "Stats",
    "StreamHeader",
    "StreamLayout",
    "TimeParseError",
    "Trial",
    "compress",
    "compress_frame",
    "compress_pandas",
    "compress_rdp",
    "compress_rdp_stats",
    "compress_rdpn",
    "compress_rdpn_stats",
    "compress_to_error",
    "compress_to_size",
    "compress_vw",
    "compress_vw_stats",
    "decompress",
    "decompress_datetime64",
    "decompress_frame",
    "evaluate_curve",
    "from_pandas",
    "interpolate",
    "measure_error",
    "parse_time_strings",
    "read_header",
    "stream_layout",
    "to_nanoseconds",
    "to_pandas",
    "version",
]
