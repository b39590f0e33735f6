#!/usr/bin/env bash
# Prepares a fresh machine for building and testing: the project's own
# virtual environment with its Python build and test requirements, and the
# system packages the C++ tests and the Spark tests need. Safe to run again;
# it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/make-venv.sh .venv requirements-dev.txt

# GoogleTest comes from the system's packages, and so does clang with its
# sanitizer and libFuzzer runtimes (the sanitizer build and the fuzz targets).
# Install what is missing when we are allowed to (root, as on CI); otherwise
# say what to do.
packages=()
[ -f /usr/include/gtest/gtest.h ] || packages+=(libgtest-dev)
command -v clang++ >/dev/null 2>&1 || packages+=(clang)
compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-$(uname -m).a" >/dev/null \
  || packages+=(libclang-rt-14-dev)
# The Spark engine's tests run a local Spark session, which needs Java 17 or
# newer (the tests look for it under /usr/lib/jvm when `java` is older).
java_major=$( (java -XshowSettings:properties -version 2>&1 || true) \
  | sed -n 's/^ *java.specification.version = \([0-9]*\).*/\1/p')
[ "${java_major:-0}" -ge 17 ] || compgen -G "/usr/lib/jvm/java-1[7-9]-*/bin/java" >/dev/null \
  || compgen -G "/usr/lib/jvm/java-2[0-9]-*/bin/java" >/dev/null || packages+=(openjdk-17-jre-headless)
if [ ${#packages[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "==> installing ${packages[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}" >/dev/null
  else
    echo "quillmere: missing system packages; install ${packages[*]}" >&2
    exit 1
  fi
fi
