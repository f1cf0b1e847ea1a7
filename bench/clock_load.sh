#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Steps of the server's host clock while the server is under load: is every
# reply honest (its error within the bound it states), and is the upstream
# spared however many steps come?
#
# Each case and server is one run on loopback, with fresh processes, one run
# at a time (a saturated server wants the machine's cores):
#   upstream  chronyd -x as local stratum 1 on the true clock, behind
#             bench/udp_relay.py (no delay), whose log holds the arrival of
#             every request the server sends it: the upstream's request gaps.
#   server    SERVERS, one per run, under the clock shim
#             (tests/support/programs/clock_shim.c) with the case's steps,
#             interval 64 s: libhost (tests/support/programs/lib_host, the
#             library's own sync thread) or ntpserve.
#   load      bench/loadgen --judge, open loop at the case's rate from the
#             true clock: every reply judged, a synchronised one (LI != 3)
#             beyond its bound when |error| > root delay/2 + root dispersion
#             + its own delay/2 (T1 its send, T4 the kernel's receive stamp).
#   client    bench/clock_probe, 10 requests a second, one at a time: what a
#             client saw around each step.
# The server syncs when it starts; the load begins once it serves as
# synchronised, the first step comes STEP_AT s after the server's start.
#
# Cases (CASES picks some):
#   step+2-sat     +2 s with 450,000 requests/s offered (past saturation)
#   still-sat      the same load with no clock moving, beside it
#   step+0.9ms     +0.9 ms at 50,000/s (below any step detection)
#   step-0.9ms     -0.9 ms at 50,000/s
#   steps+100s-x16 sixteen steps of +100 s, 0.3 s apart, at 50,000/s
#
# Per case and server:
#   load        replies judged synchronised, how many beyond their bound
#               (worst |error|, worst excess over the bound), replies whose
#               delay came out negative; the count beyond their bound after
#               each step (until the next step; steps+100s-x16: all together)
#   upstream    the requests the server sent it, and the gaps between them
#               (smallest, and every gap under 2 s)
#   client      bench/clock_probe summary around the first (and the last)
#               step: before, 1 s after, worst synchronised reply and its
#               bound, bound fails, time unsynchronised, right again
#
# No clock of the machine is ever set (bench/clock_lib.sh). Loopback only.
#
# Usage: bench/clock_load.sh
# Environment: CASES (default all four), SERVERS (default "libhost
# ntpserve"), STEP_AT (s, default 10), AFTER_S (s of load after the last
# step, default 20), THREADS (loader threads, default 4), BUILD_DIR (default
# build/bench), OUT (default $BUILD_DIR/clock_load/<date>). About 35 s a
# run, 8 runs: 5 minutes.
set -euo pipefail
# Read whole before any of it runs.
{
cd "$(dirname "$0")/.."
source bench/lib.sh
source bench/clock_lib.sh
all_cases="step+2-sat step+0.9ms step-0.9ms steps+100s-x16 still-sat"
cases=${CASES:-$all_cases}
servers=${SERVERS:-libhost ntpserve}
step_at=${STEP_AT:-10}
after_s=${AFTER_S:-20}
threads=${THREADS:-4}
out=${OUT:-$build/clock_load/$(date -u +%Y%m%dT%H%M%SZ)}

declare -A c_shim c_rate c_text c_last
a=$step_at
c_shim[step+2-sat]="step@$a:+2" c_rate[step+2-sat]=450000 c_last[step+2-sat]=$a
c_text[step+2-sat]="CLOCK_REALTIME +2 s at $a s, 450k requests/s offered"
c_shim[still-sat]="mark@$a" c_rate[still-sat]=450000 c_last[still-sat]=$a
c_text[still-sat]="no clock moves (a mark at $a s), 450k requests/s offered: saturation alone"
c_shim[step+0.9ms]="step@$a:+0.9ms" c_rate[step+0.9ms]=50000 c_last[step+0.9ms]=$a
c_text[step+0.9ms]="CLOCK_REALTIME +0.9 ms at $a s, 50k requests/s"
c_shim[step-0.9ms]="step@$a:-0.9ms" c_rate[step-0.9ms]=50000 c_last[step-0.9ms]=$a
c_text[step-0.9ms]="CLOCK_REALTIME -0.9 ms at $a s, 50k requests/s"
sixteen=""
for i in $(seq 0 15); do
  sixteen+="${sixteen:+;}step@$(awk -v a="$a" -v i="$i" 'BEGIN { printf "%.1f", a + 0.3 * i }'):+100"
done
c_shim[steps+100s-x16]=$sixteen c_rate[steps+100s-x16]=50000
c_last[steps+100s-x16]=$(awk -v a="$a" 'BEGIN { printf "%.1f", a + 4.5 }')
c_text[steps+100s-x16]="sixteen CLOCK_REALTIME steps of +100 s, 0.3 s apart from $a s, 50k requests/s"
for c in $cases; do
  [ -n "${c_shim[$c]:-}" ] || { echo "clock_load.sh: unknown case $c (known: $all_cases)" >&2; exit 2; }
done
check_servers "$servers" ntpserve libhost

clock_build loadgen
loadgen=$build/bench/loadgen
clock_trap
clock_check_shim

run_case() {  # CASE SERVER DIR UP RELAY PORT
  local name=$1 s=$2 dir=$3 up=$4 relay=$5 port=$6
  run_begin "$dir"
  echo "case $name, server $s: ${c_text[$name]}; schedule ${c_shim[$name]}" >"$dir/about"
  upstream_chronyd "$dir" "$up"
  python3 "$root/bench/udp_relay.py" --listen "$relay" --to "$up" --log "$dir/relay.log" >"$dir/relay.out" 2>&1 &
  started $!
  if ! "$probe" wait --port "$up" --timeout 20 || ! relay_ready "$dir/relay.out"; then
    echo "$name $s: the upstream never answered as synchronised" >"$dir/rows"
    return
  fi
  local began=$EPOCHREALTIME
  start_server "$s" "$dir" "$port" "$relay" 64 "${c_shim[$name]}"
  if ! "$probe" wait --port "$port" --timeout 10; then
    echo "$name $s: the server never served as synchronised (see $dir/$s.log)" >"$dir/rows"
    return
  fi
  # load and client from now until AFTER_S after the last step
  local run
  run=$(awk -v b="$began" -v now="$EPOCHREALTIME" -v last="${c_last[$name]}" -v after="$after_s" \
    'BEGIN { printf "%.1f", last + after - (now - b) }')
  "$probe" poll --port "$port" --rate 10 --duration "$run" --out "$dir/$s.series" &
  local client=$!
  started $client
  "$loadgen" --port "$port" --rate "${c_rate[$name]}" --threads "$threads" --duration "$run" --warmup 0 \
    --bad-log "$dir/bad.log" --timeline "$dir/timeline" >"$dir/loadgen.out" 2>&1 || true
  wait "$client" || true
  stop_all

  local label
  printf -v label '%-14s %-8s' "$name" "$s"
  {
    local steps
    steps=$(sed -n 's/.* applied \(step\|mark\).* raw_ns=\([0-9]*\) .*/\2/p' "$dir/$s.shim" | sort -n | tr '\n' ' ')
    if [ -z "$steps" ]; then
      echo "$label | no step took effect (see $dir/$s.shim)"
      return
    fi
    sed -n 's/^RESULT.* sent=\([0-9]*\) replies=\([0-9]*\) .* synced=\([0-9]*\) beyond=\([0-9]*\) worst_err_us=\([^ ]*\) worst_excess_us=\([^ ]*\) negative_delay=\([0-9]*\).*/\1 \2 \3 \4 \5 \6 \7/p' \
      "$dir/loadgen.out" | {
      read -r sent replies synced beyond worst excess negative || { echo "$label | the load gave no result (see $dir/loadgen.out)"; exit 0; }
      awk -v l="$label" -v sent="$sent" -v replies="$replies" -v synced="$synced" -v beyond="$beyond" \
        -v worst="$worst" -v excess="$excess" -v neg="$negative" -v steps="$steps" -v n16="$([ "$name" = steps+100s-x16 ] && echo 1 || echo 0)" '
        /^#/ { next }
        { t = $1; k = 0; for (i = 1; i <= ns; i++) if (t >= st[i]) k = i
          if ($NF == "negative") neg_at[k]++; else per[k]++ }
        BEGIN { ns = split(steps, st, " ") }
        END {
          printf "%s | load: sent %d, replies %d, synchronised %d, beyond their bound %d (worst |error| %.1f us, excess %.1f us), negative delay %d\n",
            l, sent, replies, synced, beyond, worst, excess, neg
          line = ""
          if (n16) { s = 0; for (i = 1; i <= ns; i++) s += per[i]; line = sprintf(" after the %d steps: %d", ns, s) }
          else for (i = 1; i <= ns; i++) line = line sprintf(" after step %d: %d", i, per[i])
          printf "%s |   beyond their bound before the first step: %d;%s\n", l, per[0], line
          line = ""
          if (n16) { s = 0; for (i = 1; i <= ns; i++) s += neg_at[i]; line = sprintf(" after the %d steps: %d", ns, s) }
          else for (i = 1; i <= ns; i++) line = line sprintf(" after step %d: %d", i, neg_at[i])
          if (neg > 0) printf "%s |   negative delay before the first step: %d;%s\n", l, neg_at[0], line
        }' "$dir/bad.log"
    }
    awk -v l="$label" -v steps="$steps" '
      BEGIN { ns = split(steps, st, " ") }
      { t[n++] = $2 }
      END {
        small = ""; min = -1
        for (i = 1; i < n; i++) { g = (t[i] - t[i-1]) / 1e9; if (min < 0 || g < min) min = g
                                  if (g < 2) small = small sprintf(" %.2f", g) }
        after = 0; for (i = 0; i < n; i++) if (t[i] >= st[1]) after++
        printf "%s |   upstream: %d requests (%d from the first step on), smallest gap %s; gaps under 2 s:%s\n",
          l, n, after, min < 0 ? "-" : sprintf("%.2f s", min), small == "" ? " none" : small }' "$dir/relay.log"
    local first last
    first=${steps%% *}
    last=$(awk '{ print $NF }' <<<"$steps")
    "$probe" summary --series "$dir/$s.series" --event-raw-ns "$first" --label "$label" | grep -v '^RESULT' |
      sed 's/^/client (first step) /'
    if [ "$first" != "$last" ]; then
      "$probe" summary --series "$dir/$s.series" --event-raw-ns "$last" --label "$label" | grep -v '^RESULT' |
        sed 's/^/client (last step)  /'
    fi
  } >"$dir/rows"
}

echo "series and logs in $out"
echo "cases: $cases; servers: $servers; one run at a time, loader threads $threads"
uptime
for c in $cases; do
  for s in $servers; do
    free_port p_up; free_port p_relay; free_port p_srv
    spawn_run 1 run_case "$c" "$s" "$out/$c/$s" "$p_up" "$p_relay" "$p_srv"
  done
done
wait_runs
uptime

echo
echo "== steps under load (the loader and the client on the true clock; error = served - true)"
for c in $cases; do
  for s in $servers; do cat "$out/$c/$s/rows" 2>/dev/null || echo "$c $s: no result (see $out/$c/$s)"; done
done
echo
echo "client rows (bench/clock_probe summary):"
"$probe" summary --header | sed 's/^/                    /'
for c in $cases; do echo "  $c: ${c_text[$c]}"; done
exit
}
