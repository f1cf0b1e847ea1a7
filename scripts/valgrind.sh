#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the unit and api test cases once under valgrind's memcheck, each case
# in a process of its own as ctest runs them, from a build without
# sanitizers. Any memcheck error, leak or failed test fails the run. Too slow
# for every CI run; run it by hand.
#
# Usage: scripts/valgrind.sh [REGEX]   only the test names matching REGEX
#   VALGRIND_EXCLUDE=REGEX             skip the test names matching REGEX
#                                      (default: the two cases below; set it
#                                      to "" to run every case)
#
# Left out by default, because memcheck cannot judge them: the allocation
# test replaces the allocator itself, which memcheck replaces too (every
# free then looks mismatched), and the process-exit test deliberately ends
# a child with the server thread still running, whose thread stack memcheck
# then counts as possibly lost.
#   VALGRIND_JOBS=N                    cases run at once (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh build test
if ! command -v valgrind >/dev/null; then
  echo "valgrind is missing (apt-get install valgrind)" >&2
  exit 1
fi

dir="$root/build/valgrind"
logs="$dir/valgrind-logs"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNTPSERVER_SANITIZE= >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
rm -rf "$logs"
mkdir -p "$logs"

select=(-L 'unit|api')
[ -n "${1:-}" ] && select+=(-R "$1")
exclude=${VALGRIND_EXCLUDE-ReplyAllocation|ProcessExit}
[ -n "$exclude" ] && select+=(-E "$exclude")

# One line per case: name, working directory, command and arguments, with
# tabs between them.
ctest --test-dir "$dir" --show-only=json-v1 "${select[@]}" | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    print("\t".join([t["name"], props.get("WORKING_DIRECTORY", ".")] + t["command"]))
' > "$logs/cases.tsv"

run_case() {
  local name dir
  IFS=$'\t' read -r -a fields <<< "$1"
  name=${fields[0]}
  dir=${fields[1]}
  local start=$SECONDS rc=0
  (cd "$dir" && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
      --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
      --fair-sched=yes --log-file="$VALGRIND_LOGS/$name.valgrind" \
      "${fields[@]:2}" >"$VALGRIND_LOGS/$name.out" 2>&1) || rc=$?
  local summary
  summary=$(grep -h 'ERROR SUMMARY' "$VALGRIND_LOGS/$name.valgrind" | head -1 | sed 's/^==[0-9]*== //')
  printf '%-4s %4ds  %s  (%s)\n' "$([ $rc -eq 0 ] && echo ok || echo FAIL:$rc)" \
    $((SECONDS - start)) "$name" "$summary"
}
export -f run_case
export VALGRIND_LOGS="$logs"

count=$(wc -l < "$logs/cases.tsv")
echo "running $count test cases under memcheck (logs in $logs)"
tr '\n' '\0' < "$logs/cases.tsv" |
  xargs -0 -P "${VALGRIND_JOBS:-$(nproc)}" -I{} bash -c 'run_case "$1"' _ {} | tee "$logs/summary.txt"

failures=$(grep -c '^FAIL' "$logs/summary.txt" || true)
if [ "$failures" -ne 0 ]; then
  echo "FAILED: $failures of $count cases under memcheck"
  exit 1
fi
echo "all $count cases clean under memcheck"
