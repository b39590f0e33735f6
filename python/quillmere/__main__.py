"""``python -m quillmere``: the command line."""

import sys

from .cli import main

# Guarded: worker processes of a batch import this module again.
if __name__ == "__main__":
    sys.exit(main())
