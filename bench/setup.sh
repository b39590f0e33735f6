#!/usr/bin/env bash
# Prepares .venv-bench, the benchmark's own environment: Python 3.13 with the
# build requirements, the peer libraries of bench/requirements.txt, and
# quillmere built from this tree. The peers stay out of .venv so that the
# tests never see them. Safe to run again: requirements are installed when
# they changed, and quillmere is rebuilt incrementally every time so the
# benchmark always measures the current sources.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv-bench
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
  rm -rf "$venv"
  python=$(scripts/find-python.sh)
  echo "==> creating $venv with $python"
  "$python" -m venv "$venv"
fi

stamp="$venv/.requirements-installed"
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ] || [ bench/requirements.txt -nt "$stamp" ]; then
  echo "==> installing build requirements and benchmark peers into $venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    -r requirements-dev.txt -r bench/requirements.txt
  touch "$stamp"
fi

# A build directory of its own, so this never collides with build/python.
echo "==> building quillmere into $venv"
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
  -C "build-dir=build/bench/{wheel_tag}" .
