"""Outputs written beside their final name and put in place when complete.

A temporary file or folder is named after the output it will become, the
machine and the process writing it: ``.NAME.PID@HOST-TOKEN.part``. A run
killed with ``kill -9`` (or by a power cut) cannot remove its own, so every
run, as it writes into a folder, removes those whose writer was a process of
this machine that no longer exists: another run writing at the same time,
here or on another machine sharing the folder, keeps its own.

A folder takes the place of a previous output in one step where the system
can exchange two names (Linux's ``renameat2``), so that there is no moment
without an output under the name; elsewhere the previous output is first
moved aside, and a run killed in between leaves it under the aside name,
which the next run puts back.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import os
import re
import secrets
import shutil
import socket
import zlib
from pathlib import Path

__all__ = ["name_beside", "remove_path", "remove_stale", "swap_into_place", "temporary_beside"]

_PART = ".part"
_ASIDE = ".old"
_NAME = re.compile(r"^\.(?P<name>.+)\.(?P<pid>\d+)@(?P<host>[0-9a-f]{6})-[0-9a-f]{6}(?P<kind>\.part|\.old)$")
# Folders already cleared by this process: a folder run writes many outputs
# into one folder, and one look at it is enough.
_cleared: set[str] = set()


def _host() -> str:
    return f"{zlib.crc32(socket.gethostname().encode()) & 0xFFFFFF:06x}"


def name_beside(target: Path, pid: int, aside: bool = False) -> Path:
    """The name of a temporary of ``target`` written by the process ``pid``
    of this machine; ``aside``: of a previous output moved aside."""
    folder = target.parent if str(target.parent) else Path(".")
    kind = _ASIDE if aside else _PART
    return folder / f".{target.name}.{pid}@{_host()}-{secrets.token_hex(3)}{kind}"


def temporary_beside(target: Path) -> Path:
    """A name beside ``target`` for its output while it is written; nothing
    is created. Stale temporaries of dead writers in that folder are removed
    first (once per folder and process)."""
    folder = target.parent if str(target.parent) else Path(".")
    remove_stale(folder)
    return name_beside(target, os.getpid())


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # someone else's process
        return True
    return True


def remove_path(path: Path) -> None:
    """Remove a file, a link or a whole folder, whichever ``path`` is, if it is there."""
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def remove_stale(folder: Path, again: bool = False) -> None:
    """Remove the temporaries in ``folder`` whose writer, a process of this
    machine, is gone; a previous output left aside by a writer killed while
    it swapped outputs goes back to its name if nothing took it. ``again``:
    look even if this process looked before (after its own workers were
    stopped)."""
    key = str(folder.resolve()) if folder.exists() else str(folder)
    if key in _cleared and not again:
        return
    _cleared.add(key)
    host = _host()
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        found = _NAME.match(entry.name)
        if found is None or found["host"] != host or _alive(int(found["pid"])):
            continue
        path = Path(entry.path)
        target = folder / found["name"]
        if found["kind"] == _ASIDE and not (target.exists() or target.is_symlink()):
            with contextlib.suppress(OSError):
                os.rename(path, target)
                continue
        with contextlib.suppress(OSError):
            remove_path(path)


def _exchange(first: Path, second: Path) -> bool:
    """Swap two names in one step; False where the system cannot."""
    libc_name = ctypes.util.find_library("c")
    if libc_name is None:
        return False
    libc = ctypes.CDLL(libc_name, use_errno=True)
    renameat2 = getattr(libc, "renameat2", None)
    if renameat2 is None:
        return False
    at_fdcwd, rename_exchange = -100, 2
    done = renameat2(at_fdcwd, os.fsencode(first), at_fdcwd, os.fsencode(second), rename_exchange)
    if done == 0:
        return True
    errno = ctypes.get_errno()
    if errno in (22, 38, 95):  # EINVAL, ENOSYS, EOPNOTSUPP: not on this file system
        return False
    raise OSError(errno, os.strerror(errno), str(second))


def swap_into_place(temporary: Path, target: Path) -> None:
    """Put the complete output ``temporary`` (a file or a folder) in the
    place of ``target``, whatever was there (a file or a folder), which is
    removed once the new output holds the name."""
    there = target.exists() or target.is_symlink()
    a_folder_there = target.is_dir() and not target.is_symlink()
    if not there or (not temporary.is_dir() and not a_folder_there):
        os.replace(temporary, target)  # one step: onto a free name, or a file over a file
        return
    if _exchange(temporary, target):
        remove_path(temporary)  # now the previous output
        return
    aside = name_beside(target, os.getpid(), aside=True)
    os.rename(target, aside)
    try:
        os.rename(temporary, target)
    except BaseException:
        os.rename(aside, target)
        raise
    remove_path(aside)
