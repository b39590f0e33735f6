"""The command line's error paths as transcripts: each case of
tests/cli/cases.toml is run as a subprocess, and its standard error and
exit status must be exactly the recorded ones (format: tests/cli/README.md)."""

from __future__ import annotations

import os
import subprocess
import sys
import tomllib
from pathlib import Path

import numpy as np
import pytest

import quillmere

CASES_FILE = Path(__file__).resolve().parents[1] / "cli" / "cases.toml"
CASES = tomllib.loads(CASES_FILE.read_text(encoding="utf-8"))["case"]


def _make_files(folder: Path) -> None:
    seconds = np.arange(50)
    values = np.round(np.sin(seconds / 5.0) * 10, 3)
    lines = ["time_s,value", *(f"{t},{v}" for t, v in zip(seconds, values, strict=True))]
    (folder / "series.csv").write_text("\n".join(lines) + "\n")
    stream = quillmere.compress_vw(seconds.astype(np.int64) * 10**9, values, 10)
    (folder / "stream.qlmr").write_bytes(stream)
    (folder / "damaged.qlmr").write_bytes(stream[:-1])
    (folder / "not_a_stream.qlmr").write_text("time,value\n0,1\n")
    (folder / "existing.qlmr").write_bytes(b"an earlier output, kept unless -f is given")
    (folder / "notes.json").write_text("{}\n")


def _contents(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


@pytest.mark.parametrize("case", CASES, ids=[case["name"] for case in CASES])
def test_an_error_path_prints_its_recorded_line_and_status(tmp_path, case):
    _make_files(tmp_path)
    before = _contents(tmp_path)
    env = {**os.environ, "COLUMNS": "100", "PYTHONWARNINGS": "ignore"}
    done = subprocess.run(
        [sys.executable, "-m", "quillmere", *case["args"]],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert (done.stderr, done.returncode) == (case["stderr"], case["status"])
    if case["status"] != 0:
        assert _contents(tmp_path) == before, "a refused run changed the files"
