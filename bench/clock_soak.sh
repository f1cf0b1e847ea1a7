#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A soak of the server while its host clock misbehaves on a loop: steps of
# +-0.9 ms and +-2 s every 5 s, slews, a drift of +100 then -100 ppm, and the
# upstream silenced for a while, under judged load on IPv4 and IPv6. Is
# every synchronised reply within its bound, and does any say that its
# request arrived before it was sent (a negative round trip at the client)?
#
# One run on loopback, fresh processes:
#   upstream  chronyd -x as local stratum 1 on the true clock, behind
#             bench/udp_relay.py (no delay). The relay is stopped (SIGSTOP)
#             for SILENCE_S s from SILENCE_AT s after the load begins: the
#             server's syncs go unanswered, and a request still waiting
#             when the relay goes on is answered late (by default some
#             2.5 s after the resync that the -2 s step at 500 s asks for).
#   server    libhost (tests/support/programs/lib_host, the library's own
#             sync thread; LIB_HOST names another build's), under the clock
#             shim, interval INTERVAL s, with the schedule below; each
#             repeating step is one shim event.
#   load      bench/loadgen --judge at RATE requests/s to 127.0.0.1 and as
#             many to [::1], THREADS threads each: every reply judged against
#             the true clock. A synchronised one is beyond its bound when
#             |error| > root delay/2 + root dispersion + its delay/2; a delay
#             (T4 - T1) - (T3 - T2) below 0, with T1 read before the send and
#             T4 the kernel's stamp, is a reply whose receive time came
#             before its request was sent.
#   client    bench/clock_probe, 10 requests a second on IPv4: the error and
#             bound it was served, over the whole run.
#
# The schedule (s after the server's start):
#   steps     STEPS, by default +0.9 ms at 5 s and every 20 s after, -0.9 ms
#             from 10 s, +2 s from 15 s, -2 s from 20 s; STEPS= for none
#   slews     +500 ppm for 20 s at 62 s, -500 ppm for 20 s at 122 s
#   drift     +100 ppm from DRIFT_AT s for DRIFT_S s, then -100 ppm as long
#
# Output: per family, the replies judged synchronised, those beyond their
# bound (worst |error|, excess) and those with a negative delay; the size
# of the step before each of those and how long after it (bad.where); the
# client's largest synchronised error and bound per minute, and the replies
# of syncs whose round trip was over 100 ms.
#
# No clock of the machine is ever set (bench/clock_lib.sh). Loopback only;
# every process started is ended.
#
# Usage: bench/clock_soak.sh
# Environment: DURATION (s of load, default 600), RATE (per family, default
# 12000), INTERVAL (s, default 16), DRIFT_AT (s, default 180), DRIFT_S (s,
# default 120), SILENCE_AT (s, default 480; 0: never), SILENCE_S (s, default
# 22.5), STEPS, LIB_HOST, THREADS (default 2), BUILD_DIR (default build/bench),
# OUT (default $BUILD_DIR/clock_soak/<date>). About DURATION + 30 s.
set -euo pipefail
# Read whole before any of it runs.
{
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build/bench}")
duration=${DURATION:-600}
rate=${RATE:-12000}
interval=${INTERVAL:-16}
drift_at=${DRIFT_AT:-180}
drift_s=${DRIFT_S:-120}
silence_at=${SILENCE_AT:-480}
silence_s=${SILENCE_S:-22.5}
threads=${THREADS:-2}
out=${OUT:-$build/clock_soak/$(date -u +%Y%m%dT%H%M%SZ)}

steps=${STEPS-"step@5:+0.9ms:20;step@10:-0.9ms:20;step@15:+2:20;step@20:-2:20"}
schedule="${steps:+$steps;}slew@62:+500ppm:20;slew@122:-500ppm:20"
schedule+=";drift@$drift_at:+100ppm:$drift_s;drift@$((drift_at + drift_s)):-100ppm:$drift_s"

source "$root/bench/clock_lib.sh"
source "$root/bench/ports.sh"
clock_build loadgen
loadgen=$build/bench/loadgen
clock_trap
clock_check_shim

free_port p_up; free_port p_relay; free_port p_srv
dir=$out
mkdir -p "$dir"
echo "schedule $schedule; load $rate/s per family for $duration s; interval $interval s" >"$dir/about"
echo "series and logs in $dir"
mine=()
upstream_chronyd "$dir" "$p_up"
python3 "$root/bench/udp_relay.py" --listen "$p_relay" --to "$p_up" --log "$dir/relay.log" >"$dir/relay.out" 2>&1 &
relay=$!
started $relay
"$probe" wait --port "$p_up" --timeout 20 && relay_ready "$dir/relay.out" || {
  echo "clock_soak.sh: the upstream never answered as synchronised" >&2
  exit 1
}
lib_host=${LIB_HOST:-$lib_host}
start_server libhost "$dir" "$p_srv" "$p_relay" "$interval" "$schedule"
"$probe" wait --port "$p_srv" --timeout 10 || {
  echo "clock_soak.sh: the server never served as synchronised (see $dir/libhost.log)" >&2
  exit 1
}
if [ "$silence_at" != 0 ]; then
  (
    trap 'kill "$nap" 2>/dev/null; kill -CONT "$relay" 2>/dev/null; exit 0' TERM
    sleep "$silence_at" & nap=$!; wait "$nap"
    kill -STOP "$relay"
    sleep "$silence_s" & nap=$!; wait "$nap"
    kill -CONT "$relay"
  ) &
  started $!
fi
"$probe" poll --port "$p_srv" --rate 10 --duration "$duration" --out "$dir/probe.series" &
started $!
for family in 127.0.0.1 ::1; do
  tag=v4; [ "$family" = ::1 ] && tag=v6
  "$loadgen" --host "$family" --port "$p_srv" --rate "$rate" --threads "$threads" --duration "$duration" \
    --warmup 0 --bad-log "$dir/bad.$tag" >"$dir/loadgen.$tag" 2>&1 &
  started $!
done
wait "${mine[@]: -3}" 2>/dev/null || true
kill -CONT "$relay" 2>/dev/null || true  # a stopped process would never take its SIGTERM
stop_all

start_raw=$(sed -n 's/.* start comm=.* raw_ns=\([0-9]*\) .*/\1/p' "$dir/libhost.shim" | head -1)
echo
echo "== soak: $(cat "$dir/about")"
for tag in v4 v6; do
  sed -n 's/^RESULT.* synced=\([0-9]*\) beyond=\([0-9]*\) worst_err_us=\([^ ]*\) worst_excess_us=\([^ ]*\) negative_delay=\([0-9]*\).*/\1 \2 \3 \4 \5/p' \
    "$dir/loadgen.$tag" | while read -r synced beyond worst excess negative; do
    printf '%s: synchronised %d, beyond their bound %d (worst |error| %.1f us, excess %.1f us), negative delay %d\n' \
      "$tag" "$synced" "$beyond" "$worst" "$excess" "$negative"
  done
done
# Where the bad replies fell: the last step before each (its size and how
# long after it), on the shim's true raw clock, which the loader logs too.
cat "$dir"/bad.v4 "$dir"/bad.v6 2>/dev/null | awk -v s="$start_raw" -v steps="$steps" '
  BEGIN { n = split(steps, ev, ";")
          for (i = 1; i <= n; i++) { split(ev[i], f, "[@:]"); at[i] = f[2]; size[i] = f[3]; every[i] = f[4] } }
  function last_step(e,   i, k, best) {
    best = -1; name = "no step"
    for (i = 1; i <= n; i++) {
      if (e < at[i]) continue
      k = every[i] > 0 ? at[i] + every[i] * int((e - at[i]) / every[i]) : at[i]
      if (k > best) { best = k; name = size[i] }
    }
    since = best < 0 ? e : e - best
  }
  /^#/ { next }
  { last_step(($1 - s) / 1e9); tag = ($NF == "negative") ? "negative delay" : "beyond the bound"
    count[tag, name]++; tags[tag] = 1; names[name] = 1
    printf "%s, %.3f s after %s: error %s us, bound %s us, delay %s us, root delay %s us, root dispersion %s us\n",
      tag, since, name, $2, $3, $4, $6, $7 > "/dev/stderr" }
  END { for (t in tags) { line = t ":"; for (k in names) if (count[t, k]) line = line sprintf(" after %s %d;", k, count[t, k]); print line } }
' 2>"$dir/bad.where"
head -10 "$dir/bad.where"
# The client's view: per minute the largest synchronised |error|, the bound
# of that reply and the largest bound; then the replies of syncs whose round
# trip was over 100 ms.
awk -v s="$start_raw" '!/^#/ && $2 == "ok" && $5 != 3 {
    m = int(($1 - s) / 60e9); e = $3 < 0 ? -$3 : $3
    if (e > err[m]) { err[m] = e; b[m] = $9 } if ($9 > big[m]) big[m] = $9; if (m > last) last = m; n[m]++
    if ($7 > 100000) { slow++; if ($7 > slow_delay) slow_delay = $7; if (e > slow_err) slow_err = e } }
  END { for (m = 0; m <= last; m++) printf "client minute %d: %d synchronised, worst |error| %.1f us (bound %.1f us), largest bound %.1f us\n", m, n[m], err[m], b[m], big[m]
        printf "client: %d synchronised replies with a root delay over 100 ms (largest %.1f ms, worst |error| %.1f ms)\n", slow, slow_delay / 1e3, slow_err / 1e3 }' \
  "$dir/probe.series"
exit
}
