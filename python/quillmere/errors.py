"""Errors the user can cause, optional imports, and the command line's one line.

Library functions raise ``ValueError``, ``TypeError`` or ``RuntimeError``
with messages that already start with ``PREFIX``; those messages are part of
the interface and stay as they are. Where a failure has a kind a caller may
want to act on, the exception is one of the kinds below, each a subclass of
the built-in class it was raised as before (so ``except ValueError`` keeps
working) and of ``QuillmereError`` (so ``except QuillmereError`` catches
them all). The command line reports every failure as one line, and
``one_line`` is the only place that builds it, so the prefix appears exactly
once whatever the exception carried.
"""

from __future__ import annotations

import importlib
from typing import Any

__all__ = [
    "PREFIX",
    "CorruptStreamError",
    "InputError",
    "QuillmereError",
    "SettingError",
    "UnreachableGoalError",
    "UserError",
    "bare_message",
    "one_line",
    "require",
]

PREFIX = "quillmere: "


class QuillmereError(Exception):
    """What every kind of error below has in common: a failure quillmere
    words in one line starting with ``PREFIX``."""


class CorruptStreamError(QuillmereError, RuntimeError):
    """A stream, plain or packed, that no writer produced: damaged,
    truncated, or not a stream at all."""


class SettingError(QuillmereError, ValueError):
    """A setting (method, epsilon, n_out, max_error, max_bytes, ...) that no
    series could be compressed with. ``setting`` is its keyword, and
    ``problem`` the message after it, so the command line can name the
    option instead."""

    def __init__(self, message: str, setting: str | None = None, problem: str | None = None) -> None:
        super().__init__(message)
        self.setting = setting
        self.problem = problem

    @classmethod
    def of(cls, setting: str, problem: str) -> SettingError:
        """ "quillmere: SETTING PROBLEM"."""
        return cls(f"{PREFIX}{setting} {problem}", setting, problem)


class InputError(QuillmereError, ValueError):
    """A series or table that cannot be compressed as given: timestamps out
    of order, a value that is not finite, arrays of different lengths, ...
    Another setting would not help."""


class UnreachableGoalError(QuillmereError, ValueError):
    """A goal (a bound on the error, a budget of bytes) that no setting of
    the method meets on this series, though another goal might be met."""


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
