"""Types: the extension's stub matches the signatures pybind11 renders, the
installed stubs are the ones mypy finds, and the package passes mypy --strict."""

from __future__ import annotations

import ast
import subprocess
import sys
from pathlib import Path

import _quillmere

REPO = Path(__file__).resolve().parents[2]
STUB = REPO / "python" / "quillmere" / "_quillmere.pyi"
NINE = {
    "compress_rdp",
    "compress_rdp_stats",
    "compress_vw",
    "compress_vw_stats",
    "compress_rdpn",
    "compress_rdpn_stats",
    "decompress",
    "interpolate",
    "version",
}


def _stub_signatures() -> dict[str, str]:
    """Each stub function as the one line pybind11 would render for it."""
    tree = ast.parse(STUB.read_text())
    lines = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            params = ", ".join(f"{a.arg}: {ast.unparse(a.annotation)}" for a in node.args.args)
            lines[node.name] = f"{node.name}({params}) -> {ast.unparse(node.returns)}"
    return lines


def test_the_stub_declares_exactly_the_nine_functions_with_their_rendered_signatures():
    signatures = _stub_signatures()
    assert set(signatures) == NINE
    for name, line in signatures.items():
        rendered = getattr(_quillmere, name).__doc__.splitlines()[0]
        assert line == rendered


def test_the_stub_is_installed_beside_the_extension_and_as_a_stub_package():
    site = Path(_quillmere.__file__).parent
    assert (site / "_quillmere.pyi").read_text() == STUB.read_text()
    assert (site / "_quillmere-stubs" / "__init__.pyi").read_text() == STUB.read_text()
    assert (site / "quillmere" / "py.typed").exists()
    assert not (site / "quillmere" / "_quillmere.pyi").exists()


USER_CODE = """\
import numpy as np
import numpy.typing as npt
import _quillmere
import quillmere

ts = np.arange(10, dtype=np.int64)
vs = np.zeros(10)
result = quillmere.compress_to_error(ts, vs, 0.1, method="vw")
kept: int = result.stats["n_kept"]
error: float = result.stats["max_error"]
stream: bytes = bytes(result)
times, values = quillmere.decompress(stream)
as_times: npt.NDArray[np.int64] = times
as_values: npt.NDArray[np.float64] = values
header = quillmere.read_header(stream)
width: int = header.bits
value: float = quillmere.interpolate(ts, vs, 3)
_quillmere.decompress("not bytes")
quillmere.compress_rdpn(ts, vs, 10)
wrong: str = result.stats["ratio"]
"""

EXPECTED_ERRORS = [
    'user_code.py:18: error: Argument 1 to "decompress" has incompatible type "str"; expected "bytes"',
    'user_code.py:19: error: Missing positional argument "epsilon" in call to "compress_rdpn"',
    'user_code.py:20: error: Incompatible types in assignment (expression has type "float", '
    'variable has type "str")',
]


def test_mypy_strict_passes_the_package_and_checks_user_code_against_the_stubs(tmp_path):
    """One mypy run over the package sources and a user's file: the package
    is clean under --strict, and in the user's file exactly the three
    deliberate mistakes are found, which proves the stubs are in use."""
    (tmp_path / "user_code.py").write_text(USER_CODE)
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--config-file",
            str(REPO / "pyproject.toml"),
            "--cache-dir",
            str(tmp_path / "cache"),
            "--no-error-summary",
            "--hide-error-context",
            "--exclude",
            r"_quillmere\.pyi$",
            str(REPO / "python" / "quillmere"),
            "user_code.py",
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert [e.rsplit("  [", 1)[0] for e in errors] == EXPECTED_ERRORS, done.stdout + done.stderr
