"""``python -m quillmere``: the command line."""

import sys

# Guarded: worker processes of a batch import this module again.
if __name__ == "__main__":
    try:
        from .cli import command
    except KeyboardInterrupt:  # while importing, before the command can catch it
        print("quillmere: interrupted", file=sys.stderr)
        sys.exit(130)
    sys.exit(command())
