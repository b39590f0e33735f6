"""The fixed extension ``_quillmere`` as Python sees it: its names, order,
documentation, signatures and version, then its six compress functions:
argument conversion, errors and the statistics dictionary."""

import math
import struct
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

import _quillmere as q
from array_layouts import misaligned

TS_PARAMETER = "timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64]"
VS_PARAMETER = "values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
EPS = "epsilon: typing.SupportsFloat | typing.SupportsIndex"
N_OUT = "n_out: typing.SupportsInt | typing.SupportsIndex"
T = "t: typing.SupportsInt | typing.SupportsIndex"
STATS_RESULT = "tuple[bytes, dict]"

# (name, signature line, documentation text), in registration order.
FUNCTIONS = [
    (
        "compress_rdp",
        f"compress_rdp({TS_PARAMETER}, {VS_PARAMETER}, {EPS}) -> bytes",
        "Compress with RDP. Returns compressed bytes.",
    ),
    (
        "compress_rdp_stats",
        f"compress_rdp_stats({TS_PARAMETER}, {VS_PARAMETER}, {EPS}) -> {STATS_RESULT}",
        "Compress with RDP. Returns (bytes, stats_dict).",
    ),
    (
        "compress_vw",
        f"compress_vw({TS_PARAMETER}, {VS_PARAMETER}, {N_OUT}) -> bytes",
        "Compress with Visvalingam-Whyatt. Returns compressed bytes.",
    ),
    (
        "compress_vw_stats",
        f"compress_vw_stats({TS_PARAMETER}, {VS_PARAMETER}, {N_OUT}) -> {STATS_RESULT}",
        "Compress with VW. Returns (bytes, stats_dict).",
    ),
    (
        "compress_rdpn",
        f"compress_rdpn({TS_PARAMETER}, {VS_PARAMETER}, {N_OUT}, {EPS}) -> bytes",
        "Compress with RDP-N (binary-searched epsilon). Returns compressed bytes.",
    ),
    (
        "compress_rdpn_stats",
        f"compress_rdpn_stats({TS_PARAMETER}, {VS_PARAMETER}, {N_OUT}, {EPS}) -> {STATS_RESULT}",
        "Compress with RDP-N. Returns (bytes, stats_dict).",
    ),
    (
        "decompress",
        "decompress(data: bytes) -> tuple[numpy.typing.NDArray[numpy.int64], "
        "numpy.typing.NDArray[numpy.float64]]",
        "Decompress bytes into (timestamps_ns, values) numpy arrays.",
    ),
    (
        "interpolate",
        f"interpolate({TS_PARAMETER}, {VS_PARAMETER}, {T}) -> float",
        "Linear interpolation at timestamp t. Clamps outside data range.",
    ),
    ("version", "version() -> str", "Library version string."),
]

SAMPLE_TS = np.array([0, 1000, 2000, 3000, 4000], dtype=np.int64)
SAMPLE_VS = np.array([0.0, 1.0, 2.0, 1.0, 0.0])
SAMPLE_STREAM = q.compress_rdp(SAMPLE_TS, SAMPLE_VS, 0.01)

# (name, positional arguments, the same arguments by keyword)
CALLS = [
    ("compress_rdp", (SAMPLE_TS, SAMPLE_VS, 0.5), dict(timestamps=SAMPLE_TS, values=SAMPLE_VS, epsilon=0.5)),
    (
        "compress_rdp_stats",
        (SAMPLE_TS, SAMPLE_VS, 0.5),
        dict(timestamps=SAMPLE_TS, values=SAMPLE_VS, epsilon=0.5),
    ),
    ("compress_vw", (SAMPLE_TS, SAMPLE_VS, 3), dict(timestamps=SAMPLE_TS, values=SAMPLE_VS, n_out=3)),
    ("compress_vw_stats", (SAMPLE_TS, SAMPLE_VS, 3), dict(timestamps=SAMPLE_TS, values=SAMPLE_VS, n_out=3)),
    (
        "compress_rdpn",
        (SAMPLE_TS, SAMPLE_VS, 3, 0.5),
        dict(timestamps=SAMPLE_TS, values=SAMPLE_VS, n_out=3, epsilon=0.5),
    ),
    (
        "compress_rdpn_stats",
        (SAMPLE_TS, SAMPLE_VS, 3, 0.5),
        dict(timestamps=SAMPLE_TS, values=SAMPLE_VS, n_out=3, epsilon=0.5),
    ),
    ("decompress", (SAMPLE_STREAM,), dict(data=SAMPLE_STREAM)),
    ("interpolate", (SAMPLE_TS, SAMPLE_VS, 1500), dict(timestamps=SAMPLE_TS, values=SAMPLE_VS, t=1500)),
]


def same_result(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same_result(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b)
    return type(a) is type(b) and a == b


def test_module_docstring_has_en_dash():
    assert q.__doc__ == "quillmere \u2013 lossy time-series compression (C++ core, pybind11 bindings)"
    assert q.__doc__.split(" ")[1] == "\u2013"


def test_public_names_are_the_nine_functions_in_registration_order():
    public = [name for name in vars(q) if not name.startswith("_")]
    assert public == [name for name, _, _ in FUNCTIONS]


def test_module_holds_nothing_beyond_the_functions_and_interpreter_attributes():
    interpreter_given = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    dunders = {name for name in vars(q) if name.startswith("_")}
    assert dunders <= interpreter_given
    assert not hasattr(q, "__version__")


@pytest.mark.parametrize(("name", "signature", "text"), FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function_doc_is_signature_line_blank_line_and_text(name, signature, text):
    # The binding layer closes every function docstring with a newline.
    assert getattr(q, name).__doc__ == f"{signature}\n\n{text}\n"


def test_version():
    assert q.version() == "0.2.0"
    assert type(q.version()) is str


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((None,), {})])
def test_version_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        q.version(*args, **kwargs)


@pytest.mark.parametrize(("name", "args", "kwargs"), CALLS, ids=[c[0] for c in CALLS])
def test_keyword_call_equals_positional_call(name, args, kwargs):
    fn = getattr(q, name)
    assert same_result(fn(*args), fn(**kwargs))


@pytest.mark.parametrize(("name", "args", "kwargs"), CALLS, ids=[c[0] for c in CALLS])
def test_every_argument_is_required(name, args, kwargs):
    fn = getattr(q, name)
    for missing in kwargs:
        partial = {k: v for k, v in kwargs.items() if k != missing}
        with pytest.raises(TypeError):
            fn(**partial)
    with pytest.raises(TypeError):
        fn(*args[:-1])


@pytest.mark.parametrize(("name", "args", "kwargs"), CALLS, ids=[c[0] for c in CALLS])
def test_unknown_or_surplus_arguments_are_refused(name, args, kwargs):
    fn = getattr(q, name)
    with pytest.raises(TypeError):
        fn(**kwargs, bogus=1)
    with pytest.raises(TypeError):
        fn(*args, 1)


@pytest.mark.parametrize("name", ["compress_rdpn", "compress_rdpn_stats"])
def test_rdpn_takes_n_out_before_epsilon(name):
    fn = getattr(q, name)
    with pytest.raises(TypeError):
        fn(SAMPLE_TS, SAMPLE_VS, 0.5, 10)
    assert same_result(fn(SAMPLE_TS, SAMPLE_VS, 10, 0.5), fn(SAMPLE_TS, SAMPLE_VS, epsilon=0.5, n_out=10))


def test_import_does_not_import_numpy():
    # NumPy is loaded by the first call that handles an array, never at import.
    code = (
        "import sys, _quillmere\n"
        "assert 'numpy' not in sys.modules, 'numpy imported at module import'\n"
        "assert _quillmere.version() == '0.2.0'\n"
        "assert 'numpy' not in sys.modules, 'numpy imported by version()'\n"
        "_quillmere.interpolate([0, 10], [1.0, 3.0], 5)\n"
        "assert 'numpy' in sys.modules\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


# ------------------------------------------------------------ the compress functions

# Arguments after (timestamps, values) for each compress function; chosen so
# that the base series below is genuinely simplified and quantised.
COMPRESSORS = {
    "compress_rdp": (0.05,),
    "compress_rdp_stats": (0.05,),
    "compress_vw": (4,),
    "compress_vw_stats": (4,),
    "compress_rdpn": (4, 0.01),
    "compress_rdpn_stats": (4, 0.01),
}
MODE_BYTE = {"rdp": 0, "vw": 1, "rdpn": 2}
STATS_KEYS = ["n_input", "n_kept", "bytes_raw", "bytes_compressed", "ratio", "max_error", "quant_bits"]
INT_KEYS = {"n_input", "n_kept", "bytes_raw", "bytes_compressed", "quant_bits"}

TS = np.array([0, 10, 20, 30, 40, 50, 60, 70], dtype=np.int64)
VS = np.array([0.0, 2.0, -1.0, 3.5, 3.0, -2.0, 0.5, 1.0])

# Five points whose middle neighbours lie on the lines through 0-2 and 2-4.
TENT_TS = np.array([0, 1000, 2000, 3000, 4000], dtype=np.int64)
TENT_VS = np.array([0.0, 1.0, 2.0, 1.0, 0.0])


def compress(name, ts, vs):
    """The stream that compressor `name` makes of (ts, vs)."""
    result = getattr(q, name)(ts, vs, *COMPRESSORS[name])
    return result[0] if name.endswith("_stats") else result


def noncontiguous_source(arr):
    """`arr` as every second element of a larger array (a strided view)."""
    big = np.zeros(2 * arr.size, dtype=arr.dtype)
    big[::2] = arr
    view = big[::2]
    assert not view.flags.c_contiguous
    return view


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOnly:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class FloatSubclass(float):
    pass


@pytest.fixture(params=list(COMPRESSORS))
def compressor(request):
    return request.param


# (id, timestamps argument, values argument, equivalent int64/float64 arrays)
EQUIVALENT_INPUTS = [
    ("lists", TS.tolist(), VS.tolist(), TS, VS),
    ("tuples", tuple(TS.tolist()), tuple(VS.tolist()), TS, VS),
    ("scalars make a one-point series", 7, 2.5, [7], [2.5]),
    ("zero-dimensional arrays", np.array(7), np.array(2.5), [7], [2.5]),
    ("float timestamps truncated", [0.0, 1.9, 3.5], [1.0, 2.0, 0.0], [0, 1, 3], [1.0, 2.0, 0.0]),
    (
        "negative float timestamps truncated toward zero",
        [-2.9, -1.5, 0.7, 1.2],
        [1.0, 2.0, 0.0, 4.0],
        [-2, -1, 0, 1],
        [1.0, 2.0, 0.0, 4.0],
    ),
    ("integer values cast", [0, 1, 2], [1, 2, 3], [0, 1, 2], [1.0, 2.0, 3.0]),
    (
        "narrower dtypes",
        TS.astype(np.int32),
        VS.astype(np.float32),
        TS,
        VS.astype(np.float32).astype(np.float64),
    ),
    ("unsigned timestamps", TS.astype(np.uint16), VS, TS, VS),
    ("big-endian", TS.astype(">i8"), VS.astype(">f8"), TS, VS),
    ("column shape (n, 1)", TS.reshape(-1, 1), VS.reshape(-1, 1), TS, VS),
    ("2-D of different shapes", TS.reshape(2, 4), VS.reshape(4, 2), TS, VS),
    ("Fortran-ordered 2-D", np.asfortranarray(TS.reshape(2, 4)), np.asfortranarray(VS.reshape(4, 2)), TS, VS),
    ("strided views", noncontiguous_source(TS), noncontiguous_source(VS), TS, VS),
    ("every second element", np.arange(16, dtype=np.int64)[::2], VS, np.arange(0, 16, 2, dtype=np.int64), VS),
    ("reversed values", TS, VS[::-1], TS, VS[::-1].copy()),
    ("reversed 2-D values", TS, VS.reshape(2, 4)[::-1, ::-1], TS, VS[::-1].copy()),
    ("misaligned", misaligned(TS), misaligned(VS), TS, VS),
    ("misaligned strided", misaligned(np.repeat(TS, 2))[::2], misaligned(np.repeat(VS, 2))[1::2], TS, VS),
]


@pytest.mark.parametrize(
    ("ts", "vs", "ref_ts", "ref_vs"),
    [c[1:] for c in EQUIVALENT_INPUTS],
    ids=[c[0] for c in EQUIVALENT_INPUTS],
)
def test_array_like_inputs_compress_like_their_plain_arrays(compressor, ts, vs, ref_ts, ref_vs):
    expected = compress(compressor, np.array(ref_ts, dtype=np.int64), np.array(ref_vs, dtype=np.float64))
    assert compress(compressor, ts, vs) == expected


def test_plain_compressors_return_bytes():
    for name in ("compress_rdp", "compress_vw", "compress_rdpn"):
        assert type(compress(name, TS, VS)) is bytes
    assert type(q.compress_rdp([0, 1, 2], [0.0, 1.0, 0.0], 0.5)) is bytes


@pytest.mark.parametrize(
    ("ts", "vs"),
    [
        (TS, VS),
        (noncontiguous_source(TS), noncontiguous_source(VS)),
        (np.asfortranarray(TS.reshape(2, 4)), VS[::-1]),
        (misaligned(TS), misaligned(VS)),
        (TS.astype(np.float64), VS.astype(np.float32)),
        (TS[::-1], VS),  # refused, and still untouched
    ],
    ids=["contiguous", "strided", "fortran-and-reversed", "misaligned", "cast", "refused"],
)
def test_caller_arrays_are_never_modified(compressor, ts, vs):
    before = (ts.copy(), vs.copy())
    try:
        compress(compressor, ts, vs)
    except ValueError:
        pass
    assert np.array_equal(ts, before[0]) and ts.dtype == before[0].dtype
    assert np.array_equal(vs, before[1], equal_nan=True) and vs.dtype == before[1].dtype


NAN = math.nan
INF = math.inf
BAD_SERIES = [
    ("empty arrays", np.array([], dtype=np.int64), np.array([], dtype=np.float64), "quillmere: empty input"),
    ("empty lists", [], [], "quillmere: empty input"),
    ("lengths differ", [0, 1, 2], [0.0, 1.0], "quillmere: timestamps and values have different lengths"),
    ("one side empty", [], [1.0], "quillmere: timestamps and values have different lengths"),
    (
        "2-D counts differ",
        np.zeros((2, 3), dtype=np.int64),
        np.zeros((3, 3)),
        "quillmere: timestamps and values have different lengths",
    ),
    ("repeated timestamp", [5, 5], [0.0, 0.0], "quillmere: timestamps not strictly increasing at index 1"),
    (
        "first fault reported",
        [1, 3, 2, 2],
        [0.0] * 4,
        "quillmere: timestamps not strictly increasing at index 2",
    ),
    ("reversed view", TS[::-1], VS, "quillmere: timestamps not strictly increasing at index 1"),
    (
        "truncation makes a repeat",
        [0.2, 0.9],
        [0.0, 0.0],
        "quillmere: timestamps not strictly increasing at index 1",
    ),
    ("NaN", [0, 1], [1.0, NAN], "quillmere: non-finite value at index 1"),
    ("negative infinity first", [0, 1, 2], [-INF, 0.0, 0.0], "quillmere: non-finite value at index 0"),
    (
        "ordering fault wins over earlier NaN",
        [0, 1, 2, 3, 3],
        [NAN, 0.0, 0.0, 0.0, 0.0],
        "quillmere: timestamps not strictly increasing at index 4",
    ),
    (
        "value range overflows",
        [0, 1],
        [-1.7e308, 1.7e308],
        "quillmere: value range too wide (largest minus smallest value overflows a double)",
    ),
]


@pytest.mark.parametrize(("ts", "vs", "message"), [c[1:] for c in BAD_SERIES], ids=[c[0] for c in BAD_SERIES])
def test_bad_series_raise_value_error_with_core_message(compressor, ts, vs, message):
    with pytest.raises(ValueError) as excinfo:
        compress(compressor, ts, vs)
    assert str(excinfo.value) == message


UNCONVERTIBLE = [
    ("timestamps None", None, [1.0]),
    ("timestamps object", object(), [1.0]),
    ("timestamps text", "abc", [1.0]),
    ("timestamps ragged", [[0, 1], [2]], [1.0, 2.0, 3.0]),
    ("values text", [0, 1], ["x", "y"]),
    ("values object", [0], object()),
    ("values ragged", [0, 1, 2], [[1.0, 2.0], [3.0]]),
]


@pytest.mark.parametrize(("ts", "vs"), [c[1:] for c in UNCONVERTIBLE], ids=[c[0] for c in UNCONVERTIBLE])
def test_unconvertible_arrays_raise_type_error(compressor, ts, vs):
    with pytest.raises(TypeError):
        compress(compressor, ts, vs)


@pytest.mark.parametrize("name", ["compress_rdp", "compress_rdp_stats"])
@pytest.mark.parametrize("epsilon", ["0.5", None, b"0.5", [0.5]], ids=repr)
def test_rdp_epsilon_refuses_non_numbers(name, epsilon):
    with pytest.raises(TypeError):
        getattr(q, name)(TS, VS, epsilon)


@pytest.mark.parametrize("name", ["compress_rdpn", "compress_rdpn_stats"])
@pytest.mark.parametrize("epsilon", ["0.01", None], ids=repr)
def test_rdpn_epsilon_refuses_non_numbers(name, epsilon):
    with pytest.raises(TypeError):
        getattr(q, name)(TS, VS, 4, epsilon)


@pytest.mark.parametrize(
    ("epsilon", "same_as"),
    [
        (1, 1.0),
        (np.float32(0.5), 0.5),
        (np.int64(2), 2.0),
        (Fraction(1, 4), 0.25),
        (FloatOnly(0.125), 0.125),
        (IndexOnly(3), 3.0),
    ],
    ids=["int", "numpy float32", "numpy int64", "Fraction", "__float__", "__index__"],
)
def test_epsilon_accepts_numbers_as_their_float(epsilon, same_as):
    assert q.compress_rdp(TS, VS, epsilon) == q.compress_rdp(TS, VS, same_as)
    assert q.compress_rdpn(TS, VS, 4, epsilon) == q.compress_rdpn(TS, VS, 4, same_as)


@pytest.mark.parametrize("name", ["compress_vw", "compress_vw_stats", "compress_rdpn", "compress_rdpn_stats"])
@pytest.mark.parametrize(
    "n_out",
    [-1, 3.0, 2**64, 2**70, FloatSubclass(3.0), np.float64(3.0), "3", None],
    ids=["-1", "3.0", "2**64", "2**70", "float subclass", "numpy float64", "str", "None"],
)
def test_n_out_refuses_floats_negatives_and_values_beyond_64_bits(name, n_out):
    extra = (0.01,) if name.startswith("compress_rdpn") else ()
    with pytest.raises(TypeError):
        getattr(q, name)(TS, VS, n_out, *extra)


# The n_out values reach the simplifier unchanged: VW keeps exactly
# max(n_out, 2) points of the eight, or all of them for n_out >= 8.
@pytest.mark.parametrize(
    ("n_out", "kept"),
    [
        (0, 2),
        (1, 2),
        (3, 3),
        (np.int64(3), 3),
        (np.uint64(5), 5),
        (np.int8(6), 6),
        (IndexOnly(4), 4),
        (8, 8),
        (2**32 + 2, 8),
        (2**63, 8),
        (2**64 - 1, 8),
    ],
    ids=[
        "0",
        "1",
        "3",
        "numpy int64",
        "numpy uint64",
        "numpy int8",
        "__index__",
        "n",
        "2**32+2",
        "2**63",
        "2**64-1",
    ],
)
def test_n_out_accepts_unsigned_64_bit_integers(n_out, kept):
    stream, stats = q.compress_vw_stats(TS, VS, n_out)
    assert stats["n_kept"] == kept
    assert q.compress_vw(TS, VS, n_out) == stream
    assert q.compress_rdpn(TS, VS, n_out, 0.01) == q.compress_rdpn_stats(TS, VS, n_out, 0.01)[0]


# (function, arguments after the series, mode byte, n_kept, quant_bits) for the
# tent series: shows the mode, n_out and epsilon each reach the core, the
# unusual epsilons included (no clamping or checking on the way).
PASS_THROUGH = [
    ("compress_rdp_stats", (0.01,), 0, 3, 8),
    ("compress_rdp_stats", (0.5,), 0, 3, 3),
    ("compress_rdp_stats", (INF,), 0, 2, 1),
    ("compress_rdp_stats", (NAN,), 0, 2, 1),
    ("compress_rdp_stats", (0.0,), 0, 3, 32),
    ("compress_rdp_stats", (-1.0,), 0, 5, 32),
    ("compress_vw_stats", (3,), 1, 3, 20),
    ("compress_vw_stats", (5,), 1, 5, 20),
    ("compress_rdpn_stats", (10, 0.01), 2, 5, 8),
    ("compress_rdpn_stats", (10, 0.0), 2, 5, 20),
]


@pytest.mark.parametrize(
    ("name", "args", "mode", "n_kept", "bits"), PASS_THROUGH, ids=[f"{p[0]}{p[1]}" for p in PASS_THROUGH]
)
def test_mode_and_parameters_reach_the_core(name, args, mode, n_kept, bits):
    stream, stats = getattr(q, name)(TENT_TS, TENT_VS, *args)
    assert stream[:5] == b"QLMR\x01"
    assert stream[5] == mode
    assert (stats["n_kept"], stats["quant_bits"]) == (n_kept, bits)


# ---------------------------------------------------------------- statistics

STATS_FUNCTIONS = [
    # (stats function, plain function, arguments after the series given n)
    ("compress_rdp_stats", "compress_rdp", lambda n: (0.05,)),
    ("compress_vw_stats", "compress_vw", lambda n: (n // 8,)),
    ("compress_rdpn_stats", "compress_rdpn", lambda n: (n // 8, 0.01)),
]
SMALL_SERIES = {
    "one point": ([5], [1.0]),
    "constant": ([0, 10, 20, 30], [2.5, 2.5, 2.5, 2.5]),
    "base": (TS, VS),
    "far-apart timestamps": ([-(2**63), -(2**62), 0, 2**62, 2**63 - 1], [0.0, 1.0, 4.0, 1.0, 0.5]),
}


@pytest.fixture(params=list(SMALL_SERIES) + ["random_walk", "ecg_series"])
def series(request):
    if request.param in SMALL_SERIES:
        ts, vs = SMALL_SERIES[request.param]
        return np.array(ts, dtype=np.int64), np.array(vs, dtype=np.float64)
    return request.getfixturevalue(request.param)


@pytest.mark.parametrize(
    ("stats_name", "plain_name", "args_for"), STATS_FUNCTIONS, ids=[s[0] for s in STATS_FUNCTIONS]
)
def test_stats_dict_describes_the_stream(stats_name, plain_name, args_for, series):
    ts, vs = series
    args = args_for(len(ts))
    result = getattr(q, stats_name)(ts, vs, *args)
    assert type(result) is tuple and len(result) == 2
    stream, stats = result
    assert type(stream) is bytes and type(stats) is dict

    assert stream == getattr(q, plain_name)(ts, vs, *args)
    assert list(stats) == STATS_KEYS
    for key, value in stats.items():
        assert type(value) is (int if key in INT_KEYS else float), key

    assert stats["n_input"] == len(ts)
    assert 1 <= stats["n_kept"] <= len(ts)
    assert stats["bytes_raw"] == 16 * stats["n_input"]
    assert stats["bytes_compressed"] == len(stream)
    assert stats["ratio"] == float(stats["bytes_raw"]) / float(stats["bytes_compressed"])
    assert 1 <= stats["quant_bits"] <= 32
    assert stats["max_error"] >= 0.0
    # The counts and width agree with what the stream header carries.
    assert stream[6] == stats["quant_bits"]
    assert struct.unpack_from("<II", stream, 24) == (stats["n_kept"], stats["n_input"])


@pytest.mark.parametrize(
    ("stats_name", "plain_name", "args_for"), STATS_FUNCTIONS, ids=[s[0] for s in STATS_FUNCTIONS]
)
def test_one_point_series_stats(stats_name, plain_name, args_for):
    stream, stats = getattr(q, stats_name)(5, 1.0, *args_for(1))
    assert stats == {
        "n_input": 1,
        "n_kept": 1,
        "bytes_raw": 16,
        "bytes_compressed": 34,
        "ratio": 16.0 / 34.0,
        "max_error": 0.0,
        "quant_bits": 1,
    }
    assert type(stats["max_error"]) is float
    assert len(stream) == 34


@pytest.mark.parametrize(
    ("stats_name", "plain_name", "args_for"), STATS_FUNCTIONS, ids=[s[0] for s in STATS_FUNCTIONS]
)
def test_lossless_result_reports_float_zero_error(stats_name, plain_name, args_for):
    _, stats = getattr(q, stats_name)([0, 10, 20, 30], [2.5] * 4, *args_for(4))
    assert stats["max_error"] == 0.0 and type(stats["max_error"]) is float
    assert stats["quant_bits"] == 1


@pytest.mark.parametrize(
    ("stats_name", "plain_name", "args_for"), STATS_FUNCTIONS, ids=[s[0] for s in STATS_FUNCTIONS]
)
def test_each_call_returns_new_objects(stats_name, plain_name, args_for):
    fn = getattr(q, stats_name)
    first = fn(TS, VS, *args_for(len(TS)))
    second = fn(TS, VS, *args_for(len(TS)))
    assert first == second
    assert first is not second and first[1] is not second[1]
    first[1]["n_kept"] = -1
    first[1]["extra"] = 0
    assert list(second[1]) == STATS_KEYS and second[1]["n_kept"] >= 1
    assert fn(TS, VS, *args_for(len(TS))) == second
