"""The command line's error paths as transcripts: each case of
tests/cli/cases.toml is run as a subprocess, and its standard error and
exit status must be exactly the recorded ones (format: tests/cli/README.md)."""

from __future__ import annotations

import os
import platform
import signal
import subprocess
import sys
import time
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


# The system calls a process sleeps in while it waits for its standard
# input, by machine: read, and the select and poll family.
WAITS_FOR_INPUT = {"x86_64": {0, 7, 23, 270, 271}, "aarch64": {63, 72, 73}}


def _wait_until_waiting_for_input(process: subprocess.Popen[str]) -> None:
    """Returns once ``process`` sleeps waiting for its input: a Ctrl-C then
    meets the command itself, never the interpreter still starting up."""
    waits = WAITS_FOR_INPUT.get(platform.machine())
    if waits is None or not Path(f"/proc/{process.pid}/syscall").exists():
        pytest.skip("needs Linux's /proc/PID/syscall on x86_64 or aarch64")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        assert process.poll() is None, "the command ended before it was interrupted"
        fields = Path(f"/proc/{process.pid}/syscall").read_text().split()
        if fields and fields[0].isdigit() and int(fields[0]) in waits:
            return
        time.sleep(0.05)
    pytest.fail("the command never waited for its input")


@pytest.mark.parametrize("case", CASES, ids=[case["name"] for case in CASES])
def test_an_error_path_prints_its_recorded_line_and_status(tmp_path, case):
    _make_files(tmp_path)
    before = _contents(tmp_path)
    env = {**os.environ, "COLUMNS": "100", "PYTHONWARNINGS": "ignore"}
    process = subprocess.Popen(
        [sys.executable, "-m", "quillmere", *case["args"]],
        cwd=tmp_path,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    if case.get("interrupt") == "waiting for input":
        _wait_until_waiting_for_input(process)
        process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=120)
    assert (stderr, process.returncode) == (case["stderr"], case["status"])
    if case["status"] != 0:
        after = _contents(tmp_path)
        for name in case.get("leaves", []):
            assert after.pop(name), f"{name} should be there, as the series so far"
        assert after == before, "a refused run changed the files"
