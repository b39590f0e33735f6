"""Ctrl-C as the command line needs it: at any moment, the run either stops
with nothing replaced or has already finished.

Two places need more than Python's own ``KeyboardInterrupt``:

* Processes started for the run (a pool's workers, a local Dask cluster's
  workers) share the terminal's process group, so a terminal's Ctrl-C
  reaches each of them too; while one is still starting up, before it can
  choose to ignore the signal, the interrupt kills it with a traceback of
  its own. ``held_interrupts`` holds the signal back while they start: a
  child inherits the held signal through fork and exec, and this process
  receives it the moment it lets go, then stops them itself.
* The last step of a run, the one that puts its output in place. An
  interrupt raised just after it would report an interrupted run whose
  output has in fact been replaced; ``last_step`` makes the interrupt count
  only before the step, and ignores it once the output is complete.

Both act only in the main thread, where Python handles signals, and only
where the system can hold signals (POSIX).
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import multiprocessing.resource_tracker
import signal
import sys
import threading
from collections.abc import Iterator

__all__ = ["die_with_parent", "held_interrupts", "last_step", "workers_ignore_interrupts"]


def _can_hold() -> bool:
    return hasattr(signal, "pthread_sigmask") and threading.current_thread() is threading.main_thread()


@contextlib.contextmanager
def held_interrupts() -> Iterator[None]:
    """Hold SIGINT back for the body, which starts child processes that are
    to leave Ctrl-C to this one; one that arrives meanwhile is raised as
    ``KeyboardInterrupt`` as soon as the body is over."""
    if not _can_hold():
        yield
        return
    # multiprocessing starts its resource tracker the first time a child is
    # started, and unblocks SIGINT in the starting thread when it has done
    # so: every child started after that, from that thread, could be
    # interrupted while it imports. Started first, the tracker leaves the
    # held signal alone.
    multiprocessing.resource_tracker.ensure_running()
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


@contextlib.contextmanager
def last_step() -> Iterator[None]:
    """The body puts the run's output in place. Ctrl-C that came before it
    is raised as usual; one during or after it is ignored, since the run is
    then complete. The body's own failure leaves interrupts as they were."""
    if not _can_hold():
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
        raise
    # Ignoring a held signal discards it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def workers_ignore_interrupts() -> None:
    """In a worker process: leave Ctrl-C to the parent for good, then take
    back the signal the parent held while starting it (see
    ``held_interrupts``), and die with the parent (``die_with_parent``)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    die_with_parent()


def die_with_parent() -> None:
    """Have Linux kill this process when the process that started it ends,
    however it ends (``kill -9`` included): a worker left behind would go on
    with work nobody will collect, and fail loudly when it tries to hand it
    over. Elsewhere a worker notices its parent gone at its next task."""
    if not sys.platform.startswith("linux"):
        return
    libc_name = ctypes.util.find_library("c")
    if libc_name is None:
        return
    pr_set_pdeathsig = 1
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(libc_name, use_errno=True).prctl(pr_set_pdeathsig, int(signal.SIGKILL), 0, 0, 0)
