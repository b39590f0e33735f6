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

from array_layouts import misaligned
from quillmere import _native
from quillmere.streams.methods import METHOD_TABLE, Drive, MethodSpec

STUB = Path(__file__).resolve().parents[2] / "python" / "quillmere" / "_native.pyi"

# The methods that _quillmere compresses too, which _native must match.
IN_EXTENSION = [spec for spec in METHOD_TABLE if spec.in_extension]
RDP = next(spec.mode for spec in IN_EXTENSION if spec.drive is Drive.TOLERANCE)
VW = next(spec.mode for spec in IN_EXTENSION if spec.counts_by_removal)


def _setting(spec: MethodSpec, epsilon: float, n_out: int) -> tuple[int, float, int]:
    """(mode, epsilon, n_out) as _quillmere's functions pass them to the
    core: a setting the method does not take as 0."""
    return spec.mode, epsilon if spec.setting("epsilon") else 0.0, n_out if spec.setting("n_out") else 0


def reference(ts, vs, mode, epsilon, n_out):
    """The same compression through _quillmere's function for the mode."""
    spec = next(spec for spec in IN_EXTENSION if spec.mode == mode)
    given = {"epsilon": epsilon, "n_out": n_out}
    return spec.stats_function(ts, vs, *(given[name] for name in spec.arguments))


# A middling setting and the lossless-most one (RDP's epsilon 0, every
# point of a count, with the fallback tolerance) of each method.
SETTINGS = [
    pytest.param(*_setting(spec, epsilon, n_out), id=f"{spec.name}-{kind}")
    for spec in IN_EXTENSION
    for kind, epsilon, n_out in [("middling", 0.05, 300), ("lossless", 0.0, 10**9)]
]


@pytest.mark.parametrize(("mode", "epsilon", "n_out"), SETTINGS)
@pytest.mark.parametrize("series", ["ecg_series", "random_walk"])
def test_compress_writes_the_bytes_and_stats_of_quillmere(request, series, mode, epsilon, n_out):
    ts, vs = request.getfixturevalue(series)
    stream, stats = _native.compress(ts, vs, mode, epsilon, n_out)
    expected_stream, expected_stats = reference(ts, vs, mode, epsilon, n_out)
    assert stream == expected_stream
    assert list(stats.items()) == list(expected_stats.items())


def test_the_core_names_every_method_of_the_table_by_its_mode_byte():
    modes = _native.simplifier_modes()
    assert list(modes.values()) == list(range(len(modes)))
    assert {spec.name: spec.mode for spec in METHOD_TABLE} == modes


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


UNKNOWN_MODES = [-1, len(METHOD_TABLE), 255, *(256 + spec.mode for spec in METHOD_TABLE)]


@pytest.mark.parametrize("mode", UNKNOWN_MODES)
def test_unknown_mode_is_a_value_error(random_walk, mode):
    # 256 and up would wrap around to a method's byte if the mode were
    # narrowed before it is checked.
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
        reference(ts, vs, RDP, 0.1, 0)
    with pytest.raises(ValueError) as raised:
        _native.compress(ts, vs, RDP, 0.1, 0)
    assert str(raised.value) == str(expected.value)


# Settings for one session in the order a search might try them: the
# cheapest end, the richest, then inwards, with repeats and odd values; each
# method reads the setting it takes.
SESSION_SETTINGS = {
    Drive.TOLERANCE: [
        (3.0, 0),
        (0.0, 0),
        (0.05, 0),
        (-1.0, 0),
        (float("nan"), 0),
        (1e300, 0),
        (0.4, 0),
        (0.05, 0),
    ],
    Drive.COUNT: [
        (0.01, 2),
        (0.01, 10**9),
        (0.0, 1500),
        (0.01, 300),
        (0.0, 0),
        (0.0, 1),
        (0.5, 2999),
        (0.0, 3000),
        (0.01, 300),
    ],
}


@pytest.mark.parametrize("spec", IN_EXTENSION, ids=lambda spec: spec.name)
@pytest.mark.parametrize("series", ["ecg_series", "random_walk"])
@pytest.mark.parametrize("order", [1, -1], ids=["forwards", "backwards"])
def test_a_session_measures_and_writes_the_bytes_and_stats_of_quillmere_at_every_setting(
    request, series, spec, order
):
    ts, vs = request.getfixturevalue(series)
    mode = spec.mode
    session = _native.Session(ts, vs, mode)
    for setting in SESSION_SETTINGS[spec.drive][::order]:
        _, epsilon, n_out = _setting(spec, *setting)
        # measure() is what a search judges settings by, and must report
        # exactly what compress() then writes.
        measured = session.measure(epsilon, n_out)
        stream, stats = session.compress(epsilon, n_out)
        expected_stream, expected_stats = reference(ts, vs, mode, epsilon, n_out)
        assert stream == expected_stream, (epsilon, n_out)
        assert list(stats.items()) == list(expected_stats.items()), (epsilon, n_out)
        assert list(measured.items()) == list(expected_stats.items()), (epsilon, n_out)
    assert session.simplifier_runs == 1


def test_a_session_copies_its_series(random_walk):
    ts, vs = random_walk
    values = vs.copy()
    session = _native.Session(ts, values, RDP)
    values[:] = 0.0
    assert session.compress(0.05, 0) == reference(ts, vs, RDP, 0.05, 0)


def test_threads_share_one_session_with_identical_results(random_walk):
    settings = [(0.0, n) for n in range(2, 3000, 150)]
    session = _native.Session(*random_walk, VW)
    serial = [session.compress(*setting) for setting in settings]
    with ThreadPoolExecutor(max_workers=4) as pool:
        for shared in [_native.Session(*random_walk, VW) for _ in range(3)]:
            assert list(pool.map(lambda setting, s=shared: s.compress(*setting), settings)) == serial


@pytest.mark.parametrize(
    ("ts", "vs", "mode"),
    [
        pytest.param([0, 1, 2], [0.0, 1.0, 0.0], len(METHOD_TABLE), id="unknown_mode"),
        pytest.param([0, 1, 2], [0.0, 1.0, 0.0], 256 + len(METHOD_TABLE) - 1, id="mode_that_wraps"),
        *(
            pytest.param(ts, vs, spec.mode, id=f"{fault}-{spec.name}")
            for fault, ts, vs in [
                ("empty", [], []),
                ("unsorted", [0, 2, 1], [0.0, 1.0, 2.0]),
                ("nan", [0, 1], [0.0, float("nan")]),
                ("lengths", [0, 1, 2], [0.0, 1.0]),
            ]
            for spec in METHOD_TABLE
        ),
    ],
)
def test_a_session_refuses_what_compress_refuses(ts, vs, mode):
    with pytest.raises(ValueError) as expected:
        _native.compress(ts, vs, mode, 0.1, 10)
    with pytest.raises(ValueError) as raised:
        _native.Session(ts, vs, mode)
    assert str(raised.value) == str(expected.value)


def test_version_is_the_installed_distribution_version():
    import quillmere

    assert _native.version() == importlib.metadata.version("quillmere")
    assert quillmere.__version__ == _native.version()


def _rendered(node: ast.FunctionDef, owner: str | None = None) -> str:
    """The first line pybind11 writes into the __doc__ of what the stub
    declares; a method's self is annotated with its class."""
    params = []
    for a in node.args.args:
        if a.annotation is None:
            params.append(f"{a.arg}: quillmere._native.{owner}")
        else:
            params.append(f"{a.arg}: {ast.unparse(a.annotation)}")
    return f"{node.name}({', '.join(params)}) -> {ast.unparse(node.returns)}"


def test_stub_declares_the_signatures_pybind11_renders():
    tree = ast.parse(STUB.read_text())
    declared = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            declared[node.name] = _rendered(node)
        elif isinstance(node, ast.ClassDef):
            declared[node.name] = None
            cls = getattr(_native, node.name)
            members = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
            assert members == {name for name in vars(cls) if not name.startswith("_")} | {"__init__"}
            for method in node.body:
                if not isinstance(method, ast.FunctionDef):
                    continue
                if any(ast.unparse(d) == "property" for d in method.decorator_list):
                    assert isinstance(vars(cls)[method.name], property)
                    assert vars(cls)[method.name].__doc__ == ast.get_docstring(method)
                else:
                    rendered = getattr(cls, method.name).__doc__.splitlines()[0]
                    assert rendered == _rendered(method, node.name)
    public = {name for name in dir(_native) if not name.startswith("_")}
    assert set(declared) == public
    for name, line in declared.items():
        if line is not None:
            assert getattr(_native, name).__doc__.splitlines()[0] == line
