"""The module as Python sees it: names, order, documentation, signatures, version."""

import subprocess
import sys

import numpy as np
import pytest

import _quillmere as q

TS = "timestamps: typing.Annotated[numpy.typing.ArrayLike, numpy.int64]"
VS = "values: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
EPS = "epsilon: typing.SupportsFloat | typing.SupportsIndex"
N_OUT = "n_out: typing.SupportsInt | typing.SupportsIndex"
T = "t: typing.SupportsInt | typing.SupportsIndex"
STATS_RESULT = "tuple[bytes, dict]"

# (name, signature line, documentation text), in registration order.
FUNCTIONS = [
    (
        "compress_rdp",
        f"compress_rdp({TS}, {VS}, {EPS}) -> bytes",
        "Compress with RDP. Returns compressed bytes.",
    ),
    (
        "compress_rdp_stats",
        f"compress_rdp_stats({TS}, {VS}, {EPS}) -> {STATS_RESULT}",
        "Compress with RDP. Returns (bytes, stats_dict).",
    ),
    (
        "compress_vw",
        f"compress_vw({TS}, {VS}, {N_OUT}) -> bytes",
        "Compress with Visvalingam-Whyatt. Returns compressed bytes.",
    ),
    (
        "compress_vw_stats",
        f"compress_vw_stats({TS}, {VS}, {N_OUT}) -> {STATS_RESULT}",
        "Compress with VW. Returns (bytes, stats_dict).",
    ),
    (
        "compress_rdpn",
        f"compress_rdpn({TS}, {VS}, {N_OUT}, {EPS}) -> bytes",
        "Compress with RDP-N (binary-searched epsilon). Returns compressed bytes.",
    ),
    (
        "compress_rdpn_stats",
        f"compress_rdpn_stats({TS}, {VS}, {N_OUT}, {EPS}) -> {STATS_RESULT}",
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
        f"interpolate({TS}, {VS}, {T}) -> float",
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
