"""Inputs that must not change while they are read.

A file still being written (a logger appending to a CSV, a copy under way)
reads as a complete file with its last row cut short: ``871`` where the row
will say ``871.123456``. Nothing in the bytes read tells the two apart, so
the file's size and modification time are taken before the read and
compared after it; a difference refuses the run, naming the file. A folder
of parts (a Parquet dataset) is checked part by part, parts added or taken
away included.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

from quillmere.errors import UserError

__all__ = ["InputState", "unchanged_while_read"]


def _is_hidden(name: str) -> bool:
    """Names a dataset reader skips: scratch files and metadata of writers."""
    return name.startswith((".", "_"))


def _entries(path: Path) -> dict[str, tuple[int, int]]:
    """(size, modification time in ns) of ``path``, or of each file under it
    when it is a folder, by name relative to it."""
    if not path.is_dir():
        stat = path.stat()
        return {"": (stat.st_size, stat.st_mtime_ns)}
    found: dict[str, tuple[int, int]] = {}
    for folder, folders, files in os.walk(path):
        folders[:] = sorted(f for f in folders if not _is_hidden(f))
        for name in files:
            if _is_hidden(name):
                continue
            full = Path(folder, name)
            with contextlib.suppress(FileNotFoundError):  # gone: told as such below
                stat = full.stat()
                found[str(full.relative_to(path))] = (stat.st_size, stat.st_mtime_ns)
    return found


@dataclass(frozen=True)
class InputState:
    """What an input looked like when its reading began."""

    path: Path
    # None: there was nothing to read, which the reader itself reports.
    entries: tuple[tuple[str, tuple[int, int]], ...] | None

    @classmethod
    def of(cls, path: Path) -> InputState:
        try:
            return cls(path, tuple(sorted(_entries(path).items())))
        except FileNotFoundError:
            return cls(path, None)

    def check(self) -> None:
        """Raise a ``UserError`` naming the input when it is not as it was."""
        if self.entries is None:
            return
        try:
            now = _entries(self.path)
        except FileNotFoundError:
            raise UserError(f"{self.path} was removed while it was read") from None
        before = dict(self.entries)
        if now == before:
            return
        differ = {name for name in now.keys() & before.keys() if now[name] != before[name]}
        changed = sorted(set(now) ^ set(before) | differ)
        name = changed[0]
        where = self.path / name if name else self.path
        if name not in before:
            what = f"{where} appeared"
        elif name not in now:
            what = f"{where} disappeared"
        elif now[name][0] != before[name][0]:
            what = f"{where} went from {before[name][0]:,} to {now[name][0]:,} bytes"
        else:
            what = f"{where} was modified"
        subject = f"{self.path} changed while it was read ({what})" if name else f"{what} while it was read"
        raise UserError(f"{subject}; read it once it is complete, or read a copy")


@contextlib.contextmanager
def unchanged_while_read(path: Path) -> Iterator[None]:
    """Check, once the body has read ``path`` without failing, that the file
    (or every file of the folder) has the size and modification time it had
    when the body began."""
    state = InputState.of(path)
    yield
    state.check()
