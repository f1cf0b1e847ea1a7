#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (AddressSanitizer +
# UndefinedBehaviorSanitizer) in build/fuzz and runs each one for a bounded
# time on a scratch copy of its seed corpus, so the repository is left as it
# is. The status target's scratch corpus also gets a seed per name of the
# shared table of odd host names (tests/data/odd_hosts.txt, written by
# fuzz/status_seeds.cpp). Any crash, sanitizer report, leak or time-out fails
# the run; the input that caused it is kept in build/fuzz/findings/. Prints,
# per target, the executions run and the coverage reached.
#   FUZZ_SECONDS  seconds per target (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-20}
dir="$root/build/fuzz"
targets=(reply measure status)

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing (scripts/deps.sh test)" >&2; exit 1; }
done

echo "building the fuzz targets with clang in $dir"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DNTPSERVER_BUILD_FUZZ=ON -DNTPSERVER_BUILD_TESTS=OFF -DNTPSERVER_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

failed=()
summary=()
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t/corpus" "$scratch/$t/findings"
  cp "$root/fuzz/corpus/$t/"* "$scratch/$t/corpus/"
  if [ "$t" = status ]; then "$dir/fuzz/status_seeds" "$scratch/$t/corpus"; fi
  log="$scratch/$t/log"
  echo "=== fuzz_$t: ${seconds} s ==="
  status=0
  "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$scratch/$t/findings/" \
    "$scratch/$t/corpus" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | tr -dc '0-9')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | tr -dc '0-9')
  corpus=$(find "$scratch/$t/corpus" -type f | wc -l)
  line=$(printf '%-8s executions %s, coverage cov: %s ft: %s, corpus %s inputs' \
    "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$corpus")
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$scratch/$t/findings")" ]; then
    mkdir -p "$dir/findings"
    cp "$scratch/$t/findings/"* "$dir/findings/" 2>/dev/null || true
    tail -n 40 "$log"
    echo "fuzz_$t FAILED (exit $status); inputs kept in $dir/findings/"
    failed+=("$t")
    line="$line  FAILED"
  fi
  echo "$line"
  summary+=("$line")
done

echo "=== fuzz summary ==="
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz findings in: ${failed[*]}"
  exit 1
fi
