#!/usr/bin/env bash
# Usage: scripts/make-venv.sh DIR REQUIREMENTS...
# Creates (or recreates, when it is not Python 3.13) the virtual environment
# DIR and installs the requirement files into it whenever one of them is
# newer than the last install. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=$1
shift
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
  rm -rf "$venv"
  python=$(scripts/find-python.sh)
  echo "==> creating $venv with $python"
  "$python" -m venv "$venv"
fi

stamp="$venv/.requirements-installed"
stale=0
[ -f "$stamp" ] || stale=1
requirement_args=()
for requirements in "$@"; do
  [ "$requirements" -nt "$stamp" ] && stale=1
  requirement_args+=(-r "$requirements")
done
if [ "$stale" = 1 ]; then
  echo "==> installing $* into $venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "${requirement_args[@]}"
  touch "$stamp"
fi
