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
scripts/make-venv.sh "$venv" requirements-dev.txt bench/requirements.txt

# A build directory of its own, so this never collides with build/python.
echo "==> building quillmere into $venv"
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
  -C "build-dir=build/bench/{wheel_tag}" .
