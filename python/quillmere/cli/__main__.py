"""``python -m quillmere.cli``, the same as ``python -m quillmere``."""

import sys

from . import command

# Guarded: worker processes of a batch import this module again.
if __name__ == "__main__":
    sys.exit(command())
