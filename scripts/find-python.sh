#!/usr/bin/env bash
# Prints the path of a Python 3.13 interpreter, or fails with a message.
# Looks where this kind of machine keeps one: on PATH, in pyenv's versions,
# and in the system's own directories.
set -euo pipefail

is_313() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' >/dev/null 2>&1
}

candidates=()
[ -n "${QUILLMERE_PYTHON:-}" ] && candidates+=("$QUILLMERE_PYTHON")
command -v python3.13 >/dev/null 2>&1 && candidates+=("$(command -v python3.13)")
pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
for dir in "$pyenv_root"/versions/3.13*/bin; do
  [ -x "$dir/python3.13" ] && candidates+=("$dir/python3.13")
done
candidates+=(/usr/bin/python3.13 /usr/local/bin/python3.13 python3)

for candidate in "${candidates[@]}"; do
  if is_313 "$candidate"; then
    command -v "$candidate" 2>/dev/null || echo "$candidate"
    exit 0
  fi
done
echo "quillmere: no Python 3.13 interpreter found (set QUILLMERE_PYTHON to one)" >&2
exit 1
