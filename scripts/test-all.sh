#!/usr/bin/env bash
# Builds and runs every test: a normal build, one under AddressSanitizer +
# UndefinedBehaviorSanitizer and one under ThreadSanitizer, each with the
# whole suite (the interop group with real NTP peers runs in the normal build
# only), then the fuzz targets for a bounded time. Any failure, sanitizer
# report or fuzz finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh build test

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

failed=()
run_build() {
  local name=$1 sanitize=$2 exclude=$3
  local dir="$root/build/$name"
  echo "=== $name build ==="
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNTPSERVER_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  local args=(--test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600)
  [ -n "$exclude" ] && args+=(-LE "$exclude")
  local runner=()
  # GCC 12's ThreadSanitizer cannot map its shadow memory on kernels that
  # randomise mmap with more than 28 bits; without address randomisation it
  # always can. The tests themselves do not depend on it.
  if [ "$sanitize" = thread ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    runner=(setarch "$(uname -m)" -R)
  fi
  if ! "${runner[@]}" ctest "${args[@]}"; then failed+=("$name"); fi
}

run_build normal "" ""
run_build asan "address,undefined" "interop|nosan"
run_build tsan "thread" "interop|nosan"

if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz ==="
  scripts/fuzz.sh || failed+=(fuzz)
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all builds passed"
