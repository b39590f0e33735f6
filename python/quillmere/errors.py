"""Errors the user can cause, optional imports, and the command line's one line.

Library functions raise ``ValueError``, ``TypeError`` or ``RuntimeError``
with messages that already start with ``PREFIX``; those messages are part of
the interface and stay as they are. The command line reports every failure as
one line, and ``one_line`` is the only place that builds it, so the prefix
appears exactly once whatever the exception carried.
"""

from __future__ import annotations

import importlib
from typing import Any

__all__ = ["PREFIX", "UserError", "bare_message", "one_line", "require"]

PREFIX = "quillmere: "


class UserError(Exception):
    """A problem with the user's input or files, reported as one line.

    The message need not start with ``PREFIX``: ``one_line`` adds it."""


def require(module: str, extra: str, purpose: str) -> Any:
    """Import an optional dependency, or raise ModuleNotFoundError naming the
    extra that installs it."""
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError:
        raise ModuleNotFoundError(
            f"{PREFIX}{purpose} needs {module.split('.')[0]}; "
            f"install it with: pip install 'quillmere[{extra}]'",
            name=module,
        ) from None


def bare_message(error: BaseException) -> str:
    """The message of ``error`` on one line, without ``PREFIX``. An
    ``OSError`` is given as "file: reason", the way the system words it."""
    if isinstance(error, OSError):
        where = f"{error.filename}: " if error.filename else ""
        reason = error.strerror or " ".join(str(error).split()).removeprefix(PREFIX)
        return f"{where}{reason}"
    return " ".join(str(error).split()).removeprefix(PREFIX)


def one_line(error: BaseException, context: object = None) -> str:
    """The command line's report of ``error``: ``PREFIX``, then ``context``
    (a file or series name) when given, then the message."""
    where = f"{context}: " if context is not None else ""
    return f"{PREFIX}{where}{bare_message(error)}"
