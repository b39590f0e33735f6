"""quillmere: lossy compression of numeric time series.

The nine functions of the compiled extension ``_quillmere``, with the same
parameters and the same bytes for int64 nanosecond timestamps:

    compress_rdp, compress_rdp_stats, compress_vw, compress_vw_stats,
    compress_rdpn, compress_rdpn_stats, decompress, interpolate, version

Here they also take datetime64 timestamps of any unit (exactly), refuse
fractional ones, and refuse to decode a damaged header; ``decompress`` also
takes a packed stream. Around them, this package adds:

* ``compress(ts, vs, method, epsilon=/n_out=/max_error=/max_bytes=)``, one
  entry for every method of ``METHODS``, taking datetime64 timestamps too,
  and ``compress_with(Settings(...), ts, vs)`` for settings checked once and
  used for many series;
* ``compress_to_error`` and ``compress_to_size``, which search the method's
  setting for a bound on the error or a budget of bytes;
* pandas helpers ``compress_pandas``, ``to_pandas`` and ``from_pandas``
  (pandas optional), and ``decompress_datetime64``;
* ``compress_frame`` and ``decompress_frame`` for long tables of many
  series, on pandas, Dask or Spark;
* ``read_header``, ``stream_layout``, ``evaluate_curve`` and
  ``measure_error`` for looking into a stream, plain or packed;
* ``pack`` and ``unpack``, between a plain stream and its packed form
  (entropy-coded, with a checksum; ``unpack(pack(s)) == s``), and
  ``packed_layout`` for looking into a packed one;
* ``Writer``, which appends a growing series to a block file (``.qlms``)
  chunk by chunk, and ``open``, which reads any file quillmere writes by
  time: ``read``, ``at``, ``resample`` and ``aggregate``.

Failures have kinds a caller can catch apart (``quillmere.errors``):
``CorruptStreamError`` (a ``RuntimeError``), ``SettingError``,
``InputError`` and ``UnreachableGoalError`` (each a ``ValueError``), all
``QuillmereError``.

The command line ``quillmere`` (also ``python -m quillmere``) is in
``quillmere.cli``.
"""

from quillmere.errors import (
    CorruptStreamError,
    InputError,
    QuillmereError,
    SettingError,
    UnreachableGoalError,
)
from quillmere.search.goals import (
    EPSILON_RTOL,
    Compressed,
    Stats,
    Trial,
    compress,
    compress_to_error,
    compress_to_size,
    compress_with,
)
from quillmere.search.settings import Settings
from quillmere.series.aggregates import Aggregates
from quillmere.series.reader import SeriesReader
from quillmere.series.reader import open_series as open
from quillmere.series.writer import Writer
from quillmere.streams.extension import (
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
from quillmere.streams.header import (
    HEADER_SIZE,
    MAGIC,
    StreamHeader,
    StreamLayout,
    evaluate_curve,
    measure_error,
    read_header,
    stream_layout,
)
from quillmere.streams.methods import METHODS, Method
from quillmere.streams.packed import (
    MAX_EXPANSION,
    PACKED_MAGIC,
    PackedLayout,
    is_packed,
    pack,
    packed_layout,
    unpack,
)
from quillmere.streams.timestamps import TimeParseError, parse_time_strings, to_nanoseconds
from quillmere.tables.frames import compress_frame, decompress_frame
from quillmere.tables.pandas_series import (
    SeriesCompressed,
    compress_pandas,
    decompress_datetime64,
    from_pandas,
    to_pandas,
)

from . import _native

__version__ = _native.version()

__all__ = [
    "Aggregates",
    "SeriesReader",
    "Writer",
    "open",
    "EPSILON_RTOL",
    "HEADER_SIZE",
    "MAGIC",
    "MAX_EXPANSION",
    "METHODS",
    "PACKED_MAGIC",
    "Compressed",
    "CorruptStreamError",
    "InputError",
    "Method",
    "PackedLayout",
    "QuillmereError",
    "SeriesCompressed",
    "SettingError",
    "Settings",
    "Stats",
    "StreamHeader",
    "StreamLayout",
    "TimeParseError",
    "Trial",
    "UnreachableGoalError",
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
    "compress_with",
    "decompress",
    "decompress_datetime64",
    "decompress_frame",
    "evaluate_curve",
    "from_pandas",
    "interpolate",
    "is_packed",
    "measure_error",
    "pack",
    "packed_layout",
    "parse_time_strings",
    "read_header",
    "stream_layout",
    "to_nanoseconds",
    "to_pandas",
    "unpack",
    "version",
]
