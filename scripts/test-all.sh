#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test: a normal build, one under AddressSanitizer +
# UndefinedBehaviorSanitizer and one under ThreadSanitizer, each with the
# whole suite (the interop group with real NTP peers runs in the normal build
# only), then the fuzz targets for a bounded time. Any failure, sanitizer
# report or fuzz finding fails the run.
#
# The tests and the fuzz targets run offline, in a network namespace of their
# own with only loopback up (scripts/offline.sh), so that no slip in a test
# can send a packet off the machine. Packages are installed before that, and
# the three builds run outside it (the fuzz script builds its targets inside,
# which needs no network either).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh build test
# The interop group's peers are installed here, while there is a network;
# inside the namespace they could not be. When they cannot be had, those
# tests say so and skip, as they always have.
if [ "$(id -u)" -eq 0 ]; then
  scripts/deps.sh interop || echo "the interop peers could not be installed: the interop tests will skip"
fi

offline=()
if how=$(scripts/offline.sh --how); then
  echo "tests run offline: $how"
  offline=("$root/scripts/offline.sh")
else
  echo "tests run on the host's network: no private network namespace here ($how)"
fi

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
  if ! "${offline[@]}" "${runner[@]}" ctest "${args[@]}"; then failed+=("$name"); fi
}

# The main job first: the README's first command builds a release ntpserve,
# whose optimiser warns about things the test builds' does not.
echo "=== release build (scripts/run-server.sh) ==="
if ! scripts/run-server.sh --version >/dev/null; then failed+=(release); fi

run_build normal "" ""
run_build asan "address,undefined" "interop|nosan"
run_build tsan "thread" "interop|nosan"

if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz ==="
  "${offline[@]}" scripts/fuzz.sh || failed+=(fuzz)
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all builds passed"
