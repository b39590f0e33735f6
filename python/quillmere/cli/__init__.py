"""The ``quillmere`` command line.

    quillmere compress  DATA [-o OUT] [--method vw]
                        [--max-error 0.05 | --epsilon E | --n-out N | --max-bytes B]
    quillmere decompress STREAM [-o OUT]
    quillmere info      STREAM [--original DATA]
    quillmere query     SERIES [--from A] [--to B] [--every 1h [--agg mean,min,max]] [-o OUT]
    quillmere plot      DATA [-o OUT.png] [--stream STREAM]
    quillmere bench     DATA [--max-error 0.05]
    quillmere compress-table   TABLE --by KEY --time T --value V (--max-error X | ...) -o OUT
                               [--engine pandas|dask|spark] [--scheduler ADDRESS]
    quillmere decompress-table STREAMS -o OUT

DATA is a file of one of the formats of ``files.formats.FORMATS`` with a
time column and one or more value columns, or (for compress) a folder of
such files.
TABLE is a long Parquet table of many series (a file or a folder of parts).
Every failure the user can cause ends in one line on stderr starting with
"quillmere: " and a non-zero exit status; outputs are written to a temporary
file and renamed into place, so an interrupted run leaves no partial file.

Each command is one module of this package with ``register(commands)``,
which adds its parser and sets its handler ``run(args) -> int``; adding a
command is a new module and a line in ``COMMANDS``.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
from collections.abc import Sequence

from _quillmere import version
from quillmere.errors import PREFIX, UserError, one_line
from quillmere.files.formats import formats_with_suffixes

from . import bench, compress, compress_table, decompress, decompress_table, info, plot, query
from ._common import EXIT_BROKEN_PIPE, EXIT_FAILED, EXIT_INTERRUPTED, Parser, out_of_memory

__all__ = ["COMMANDS", "build_parser", "command", "main"]

COMMANDS = (compress, decompress, info, plot, query, bench, compress_table, decompress_table)


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog="quillmere",
        description="Lossy compression of numeric time series.",
        epilog=f"File formats, by name ending: {formats_with_suffixes()}.\n"
        "Run 'quillmere COMMAND --help' for the options of a command.",
    )
    parser.add_argument("--version", action="version", version=f"quillmere {version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=Parser)
    for command in COMMANDS:
        command.register(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run one command; its exit status. Ctrl-C as the run ends (see
    ``command``) is left to the caller: in a process that goes on, the
    handling of SIGINT is as it was before."""
    previous = signal.getsignal(signal.SIGINT)
    try:
        return _run(argv)
    finally:
        if previous is not None and threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, previous)


def command() -> int:
    """The ``quillmere`` command: ``main`` for a process that ends with it.
    Once the run's outcome is known, Ctrl-C is ignored, so that an interrupt
    while the interpreter shuts down (its pools and clusters winding up)
    cannot turn a finished run into a killed one."""
    try:
        return _run(None)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def _run(argv: Sequence[str] | None) -> int:
    try:
        args = build_parser().parse_args(argv)
        status: int = args.func(args)
        return status
    except KeyboardInterrupt:
        return _interrupted()
    except BrokenPipeError:
        # The reader went away (quillmere ... | head): nothing is wrong, and
        # there is no one to tell. Point stdout at /dev/null so that the
        # interpreter's last flush does not fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    except MemoryError as error:
        print(out_of_memory(error), file=sys.stderr)
        return EXIT_FAILED
    except (UserError, ModuleNotFoundError, OSError, ValueError, RuntimeError) as error:
        print(one_line(error), file=sys.stderr)
        return EXIT_FAILED


def _interrupted() -> int:
    """The one line of an interrupted run. A second Ctrl-C while it is
    printed would otherwise end in a traceback."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    print(f"{PREFIX}interrupted", file=sys.stderr)
    return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(command())
