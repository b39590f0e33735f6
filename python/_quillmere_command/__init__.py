"""The ``quillmere`` command's entry point, outside the package on purpose.

Importing ``quillmere`` and its command line takes a noticeable part of a
second (NumPy, the extension, the readers). The console script imports its
entry point before any of our code runs, so an entry point inside the
package would leave that whole import open to Ctrl-C, which would end it in
a traceback. This module imports nothing, and catches the interrupt around
the import as the command does around its run.
"""

import sys

# The same line and status as the command line gives (quillmere.errors.PREFIX,
# quillmere.cli._common.EXIT_INTERRUPTED), repeated here so as to import nothing.


def main() -> int:
    try:
        from quillmere.cli import command
    except KeyboardInterrupt:
        print("quillmere: interrupted", file=sys.stderr)
        return 130
    return command()
