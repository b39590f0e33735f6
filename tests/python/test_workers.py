"""Worker processes: results in order, and Ctrl-C stops every worker at once
with nothing but the interrupt reaching the caller."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from quillmere.cli.workers import map_in_workers


def _square(x: int) -> int:
    return x * x


def _fail_on_three(x: int) -> int:
    if x == 3:
        raise ZeroDivisionError("three")
    return x


@pytest.mark.parametrize("jobs", [1, 2])
def test_results_come_back_in_input_order_and_each_is_counted(jobs):
    done: list[int] = []
    assert map_in_workers(_square, list(range(12)), jobs, lambda: done.append(1)) == [
        x * x for x in range(12)
    ]
    assert len(done) == 12


def test_an_error_in_a_worker_reaches_the_caller():
    with pytest.raises(ZeroDivisionError, match="three"):
        map_in_workers(_fail_on_three, list(range(6)), 2)


SLOW_RUN = textwrap.dedent("""
    import sys, time
    from quillmere.cli.workers import map_in_workers

    def slow(x):
        time.sleep(60)
        return x

    if __name__ == "__main__":
        try:
            map_in_workers(slow, list(range(4)), 2, None)
        except KeyboardInterrupt:
            print("interrupted", file=sys.stderr)
            sys.exit(130)
""")


@pytest.mark.skipif(sys.platform == "win32", reason="process groups and SIGINT are POSIX")
@pytest.mark.usefixtures("sigint_at_default")
def test_ctrl_c_stops_the_workers_at_once_without_their_tracebacks(tmp_path):
    script = tmp_path / "slow.py"
    script.write_text(SLOW_RUN)
    # A session of its own, so that the signal goes to its whole process
    # group, as a terminal's Ctrl-C does.
    process = subprocess.Popen(
        [sys.executable, str(script)], stderr=subprocess.PIPE, text=True, start_new_session=True
    )
    time.sleep(3.0)  # long enough for the workers to start their tasks
    started = time.monotonic()
    os.killpg(process.pid, signal.SIGINT)
    _, err = process.communicate(timeout=30)
    assert process.returncode == 130
    assert time.monotonic() - started < 10
    assert err == "interrupted\n"
    # No worker outlives the run (the pool's helpers exit as soon as they
    # see the parent gone).
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            os.killpg(process.pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.1)
    else:
        left = subprocess.run(
            ["ps", "-o", "pid,args", "-g", str(process.pid)], capture_output=True, text=True
        )
        pytest.fail(f"processes left behind:\n{left.stdout}")
