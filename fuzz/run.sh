#!/usr/bin/env bash
# Runs every libFuzzer target side by side for SECONDS each:
#
#   fuzz/run.sh BUILD_DIR SECONDS [extra libFuzzer flags...]
#
# BUILD_DIR is a build configured with QUILLMERE_FUZZ=ON (make fuzz-short and
# make fuzz prepare build/fuzz). Each target starts from the committed corpus
# and the regression inputs and writes what it discovers to a working corpus
# under BUILD_DIR/corpus/<target>, never into the source tree; inputs that
# fail are saved under BUILD_DIR/artifacts/<target>/. Exits non-zero when any
# target found something, after showing the end of its log.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [libFuzzer flags...]" >&2
  exit 2
fi
build=$1
seconds=$2
shift 2

targets=(decode round_trip packed_columns)
pids=()
for target in "${targets[@]}"; do
  binary=$build/fuzz/fuzz_$target
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing; configure $build with -DQUILLMERE_FUZZ=ON and build it" >&2
    exit 2
  fi
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  # Any single allocation above 64 MB is a finding: no input of at most
  # 8 KB may make the core ask for that much.
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=64 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" "$@" \
    "$build/corpus/$target" "fuzz/corpus/$target" "fuzz/regressions/$target" \
    >"$build/fuzz_$target.log" 2>&1 &
  pids+=($!)
done

echo "==> fuzzing ${targets[*]} for ${seconds} s each (logs in $build/fuzz_<target>.log)"
status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log=$build/fuzz_$target.log
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "    $target: no finding in ${runs:-?} runs"
  else
    status=1
    echo "    $target: FAILED; end of $log:" >&2
    tail -n 40 "$log" >&2
  fi
done
exit $status
