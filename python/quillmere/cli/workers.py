"""Work spread over worker processes that stop at once on Ctrl-C.

With a process pool left to itself, Ctrl-C reaches every worker too (they
share the terminal's process group): each prints its own traceback, and
the pool then waits for the tasks already running, which for a big series
can take many seconds. Here the workers ignore the interrupt from the moment
they start (see ``quillmere.interrupts``) and leave it to the main process,
which terminates them the moment it arrives (or when anything else goes
wrong) and lets the exception go on, so the command line
can print one line and exit with 130.

A terminated worker runs no clean-up of its own, so a file it was writing
stays behind as a temporary file; the caller removes those (see
``atomic_output``, whose temporary files have names the caller can find).
"""

from __future__ import annotations

import functools
import multiprocessing
from collections.abc import Callable, Sequence
from typing import Any

from quillmere.interrupts import held_interrupts, workers_ignore_interrupts

__all__ = ["map_in_workers"]


def _call(function: Callable[[Any], Any], indexed: tuple[int, Any]) -> tuple[int, Any]:
    index, item = indexed
    return index, function(item)


def map_in_workers[Item, Result](
    function: Callable[[Item], Result],
    items: Sequence[Item],
    jobs: int,
    on_done: Callable[[], None] | None = None,
) -> list[Result]:
    """``[function(item) for item in items]``, in order, over up to ``jobs``
    worker processes (in this process when ``jobs`` <= 1 or there is one
    item). ``function`` and the items must be picklable. ``on_done`` is
    called in this process after each item. An exception in a worker, or
    an interrupt here, terminates every worker at once and is raised."""
    results: list[Any] = [None] * len(items)
    if jobs <= 1 or len(items) <= 1:
        for i, item in enumerate(items):
            results[i] = function(item)
            if on_done is not None:
                on_done()
        return results
    # Workers start from a clean process rather than a fork of this one:
    # readers such as pyarrow run threads, and forking a threaded process can
    # deadlock the child.
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")
    # Ctrl-C is held back while the pool starts: a worker (or the fork
    # server, which imports the command's modules first) that received it
    # before it could ignore it would die with a traceback.
    pool = None
    try:
        with held_interrupts():
            pool = context.Pool(processes=min(jobs, len(items)), initializer=workers_ignore_interrupts)
        for index, result in pool.imap_unordered(functools.partial(_call, function), enumerate(items)):
            results[index] = result
            if on_done is not None:
                on_done()
        pool.close()
    except BaseException:
        if pool is not None:
            pool.terminate()
        raise
    finally:
        if pool is not None:
            pool.join()
    return results
