"""quillmere._native: the package's own extension module. Its compress
releases the GIL, and must still write the very bytes and statistics of
_quillmere's compress functions."""

from __future__ import annotations

import ast
import importlib.metadata
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import _quillmere
from array_layouts import misaligned
from quillmere import _native

STUB = Path(__file__).resolve().parents[2] / "python" / "quillmere" / "_native.pyi"

RDP, VW, RDPN = 0, 1, 2


def reference(ts, vs, mode, epsilon, n_out):
    """The same compression through _quillmere's function for the mode."""
    if mode == RDP:
        return _quillmere.compress_rdp_stats(ts, vs, epsilon)
    if mode == VW:
        return _quillmere.compress_vw_stats(ts, vs, n_out)
    return _quillmere.compress_rdpn_stats(ts, vs, n_out, epsilon)


# (mode, epsilon, n_out) as _quillmere's functions pass them to the core:
# VW always with epsilon 0.0, RDP with n_out 0.
SETTINGS = [
    pytest.param(RDP, 0.05, 0, id="rdp"),
    pytest.param(RDP, 0.0, 0, id="rdp_zero_epsilon"),
    pytest.param(VW, 0.0, 300, id="vw"),
    pytest.param(VW, 0.0, 10**9, id="vw_keeps_all"),
    pytest.param(RDPN, 0.01, 300, id="rdpn"),
    pytest.param(RDPN, 0.0, 10**9, id="rdpn_fallback_tolerance"),
]


@pytest.mark.parametrize(("mode", "epsilon", "n_out"), SETTINGS)
@pytest.mark.parametrize("series", ["ecg_series", "random_walk"])
def test_compress_writes_the_bytes_and_stats_of_quillmere(request, series, mode, epsilon, n_out):
    ts, vs = request.getfixturevalue(series)
    stream, stats = _native.compress(ts, vs, mode, epsilon, n_out)
    expected_stream, expected_stats = reference(ts, vs, mode, epsilon, n_out)
    assert stream == expected_stream
    assert list(stats.items()) == list(expected_stats.items())


@pytest.mark.parametrize(
    "layout",
    [
        pytest.param(lambda a: a[::-1].copy()[::-1], id="reversed_view"),
        pytest.param(lambda a: np.repeat(a, 2)[::2], id="strided"),
        pytest.param(misaligned, id="misaligned"),
        pytest.param(lambda a: a.tolist(), id="python_list"),
    ],
)
def test_any_array_layout_compresses_like_a_contiguous_array(random_walk, layout):
    ts, vs = random_walk
    expected = _native.compress(ts, vs, VW, 0.0, 200)
    assert _native.compress(layout(ts), layout(vs), VW, 0.0, 200) == expected


def test_threads_compress_side_by_side_with_identical_results(ecg_series, random_walk):
    jobs = [(series, setting.values) for series in (ecg_series, random_walk) for setting in SETTINGS]
    serial = [_native.compress(*series, *setting) for series, setting in jobs]
    with ThreadPoolExecutor(max_workers=4) as pool:
        for _ in range(3):
            parallel = list(pool.map(lambda job: _native.compress(*job[0], *job[1]), jobs))
            assert parallel == serial


@pytest.mark.parametrize("mode", [-1, 4, 256, 258, 259])
def test_unknown_mode_is_a_value_error(random_walk, mode):
    # 256, 258 and 259 would wrap around to RDP's, RDP-N's and bounded's
    # byte if the mode were narrowed before it is checked.
    ts, vs = random_walk
    with pytest.raises(ValueError, match="^quillmere: unknown simplify mode$"):
        _native.compress(ts, vs, mode, 0.1, 10)


@pytest.mark.parametrize(
    ("ts", "vs"),
    [
        pytest.param([], [], id="empty"),
        pytest.param([0, 2, 1], [0.0, 1.0, 2.0], id="unsorted"),
        pytest.param([0, 1], [0.0, float("nan")], id="nan"),
        pytest.param([0, 1, 2], [0.0, 1.0], id="lengths"),
    ],
)
def test_bad_series_fail_with_quillmere_message(ts, vs):
    with pytest.raises(ValueError) as expected:
        _quillmere.compress_rdp_stats(ts, vs, 0.1)
    with pytest.raises(ValueError) as raised:
        _native.compress(ts, vs, RDP, 0.1, 0)
    assert str(raised.value) == str(expected.value)


def test_version_is_the_installed_distribution_version():
    import quillmere

    assert _native.version() == importlib.metadata.version("quillmere")
    assert quillmere.__version__ == _native.version()


def test_stub_declares_the_signatures_pybind11_renders():
    tree = ast.parse(STUB.read_text())
    declared = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            params = ", ".join(f"{a.arg}: {ast.unparse(a.annotation)}" for a in node.args.args)
            declared[node.name] = f"{node.name}({params}) -> {ast.unparse(node.returns)}"
    public = {name for name in dir(_native) if not name.startswith("_")}
    assert set(declared) == public
    for name, line in declared.items():
        assert getattr(_native, name).__doc__.splitlines()[0] == line
