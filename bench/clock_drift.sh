#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What clients are served when the server's host clock runs at the wrong
# rate between syncs: an oscillator that runs fast or slow (every clock of
# the process drifts, CLOCK_MONOTONIC_RAW and the kernel's receive stamps
# included), a slew that lasts 10 minutes, and a jittery path to the
# upstream.
#
# Each case runs RUNS times (slews once), on loopback, with fresh processes:
#   upstream  chronyd -x as local stratum 1 on the true clock (jitter: behind
#             bench/udp_relay.py, 15 ms +- 5 ms each way, a 30 ms round trip).
#   servers   SERVERS side by side, each under the clock shim
#             (tests/support/programs/clock_shim.c, LD_PRELOAD) with the
#             case's schedule, each synced every INTERVAL s: ntpserve, libhost
#             (the library's own sync thread, tests/support/programs/lib_host)
#             and chronyd -x as a server (minpoll = maxpoll = the poll nearest
#             INTERVAL; it tracks the frequency, which the tracking log shows).
#   probes    one bench/clock_probe per server on the true clock, RATE a
#             second: each reply's error (served minus true time), LI and
#             bound (root delay/2 + root dispersion + the probe's delay/2).
#   clients   (slews) for ntpserve and libhost each, a chronyd -x client
#             (its own clock untouched, no port of its own) with three
#             sources: this server at 127.0.0.2 and two accurate responders
#             (bench/accurate_responder) at 127.0.0.1, polled every 16 s; its
#             `chronyc sources` state for this server is read every 10 s.
#
# Cases (CASES picks some, in any order):
#   drift0 drift+20 drift-20 drift+50 drift-50 drift+100 drift-100
#   drift+400 drift-400   drift@0:RATEppm, from the start, for the whole run
#                         (INTERVALS intervals after the first sync)
#   slew+500ppm slew-500ppm
#                         realtime, monotonic and boottime +-500 ppm from 20 s
#                         for SLEW_S s (600), raw untouched (a daemon slewing
#                         the host clock at the kernel's maximum rate); the
#                         run goes on 60 s after it
#   jitter                no drift; the upstream behind the jittery relay
#
# Per case, run and server, one row (bench/clock_probe.cpp, intervals):
#   beyond bound (all)  synchronised replies whose bound did not cover their
#                       error / all synchronised ones, the first interval in
#   from sync 2         the same from the second sync on
#   error before next sync, bound then
#                       the error and bound of the last synchronised reply
#                       before each sync from the third on (the end of each
#                       interval from the second sync on): lowest..highest
#   worst 2+            the largest |error| from the second sync on
#   settled             s after the start until |error| <= 100 us for good
#   syncs               syncs seen (a reply with a newer reference time)
#   error 2+            the errors' standard deviation from the second sync
#                       on, and the range of the middle 90 % of them
# For chronyd, its tracking log's frequency at the end and, under a drift,
# when it first came within 10 % (or 2 ppm) of the drift. For slews, the replies beyond
# their bound in each minute from the slew's start, and what each client's
# chronyd made of this server (state counts: * selected, + combined,
# - not combined, x falseticker, ~ too variable, ? unusable).
#
# No clock of the machine is ever set (bench/clock_lib.sh). Loopback only.
#
# Usage: bench/clock_drift.sh
# Environment: CASES, SERVERS (default "ntpserve libhost chronyd"), RUNS
# (default 2), INTERVAL (s, default 64), INTERVALS (default 6), SLEW_S
# (default 600), RATE (probe requests/s, default 10), JOBS (runs at once,
# default 24: each is light), BUILD_DIR (default build/bench, a release tree
# configured and built here), OUT (default $BUILD_DIR/clock_drift/<date>).
# All cases at once take about 12 minutes (the slews' length).
set -euo pipefail
# Read whole before any of it runs, so that editing the file during a run
# cannot change what the run does.
{
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build/bench}")
all_cases="drift0 drift+20 drift-20 drift+50 drift-50 drift+100 drift-100 drift+400 drift-400 slew+500ppm slew-500ppm jitter"
cases=${CASES:-$all_cases}
servers=${SERVERS:-ntpserve libhost chronyd}
runs=${RUNS:-2}
interval=${INTERVAL:-64}
intervals=${INTERVALS:-6}
slew_s=${SLEW_S:-600}
rate=${RATE:-10}
jobs=${JOBS:-24}
out=${OUT:-$build/clock_drift/$(date -u +%Y%m%dT%H%M%SZ)}

declare -A c_shim c_run c_runs c_ppm c_text
drift_run=$((interval * intervals + 12))
for r in 0 +20 -20 +50 -50 +100 -100 +400 -400; do
  name=drift$r
  c_shim[$name]="drift@0:${r}ppm" c_run[$name]=$drift_run c_runs[$name]=$runs c_ppm[$name]=${r#+}
  c_text[$name]="every clock ${r} ppm from the start"
done
for r in +500 -500; do
  name=slew${r}ppm
  c_shim[$name]="slew@20:${r}ppm:$slew_s" c_run[$name]=$((20 + slew_s + 60)) c_runs[$name]=1 c_ppm[$name]=0
  c_text[$name]="realtime, monotonic, boottime ${r} ppm from 20 s for $slew_s s"
done
c_shim[jitter]="drift@0:0ppm" c_run[jitter]=$drift_run c_runs[jitter]=$runs c_ppm[jitter]=0
c_text[jitter]="no drift; upstream behind a relay of 15 ms +- 5 ms each way"
for c in $cases; do
  [ -n "${c_shim[$c]:-}" ] || { echo "clock_drift.sh: unknown case $c (known: $all_cases)" >&2; exit 2; }
done
for s in $servers; do
  case $s in ntpserve | chronyd | libhost) ;; *) echo "clock_drift.sh: unknown server $s" >&2; exit 2 ;; esac
done

source "$root/bench/clock_lib.sh"
source "$root/bench/ports.sh"
clock_build accurate_responder
clock_trap
clock_check_shim
sockets=$(mktemp -d /tmp/clock_drift.XXXXXX)  # the clients' command sockets: short paths
trap 'clock_cleanup; rm -rf "$sockets"' EXIT

# A chronyd client of this server (at 127.0.0.2) and two good ones; its
# command socket's path into client_sock.
start_client() {  # DIR SERVER PORT GOOD1 GOOD2
  local dir=$1 s=$2 port=$3 g1=$4 g2=$5
  mkdir -p "$sockets/$s.$BASHPID" && chmod 700 "$sockets/$s.$BASHPID"
  local sock=$sockets/$s.$BASHPID/c.sock
  printf '%s\n' "server 127.0.0.2 port $port iburst minpoll 4 maxpoll 4" \
    "server 127.0.0.1 port $g1 iburst minpoll 4 maxpoll 4" "server 127.0.0.1 port $g2 iburst minpoll 4 maxpoll 4" \
    "port 0" "cmdport 0" "bindcmdaddress $sock" "pidfile $dir/client_$s.pid" >"$dir/client_$s.conf"
  "${no_time[@]}" chronyd -x -u root -d -f "$dir/client_$s.conf" >"$dir/client_$s.log" 2>&1 &
  started $!
  client_sock=$sock
}

# One run of a case: everything started and ended, the rows in $dir/rows.
run_case() {  # CASE RUN DIR UP RELAY P_NTPSERVE P_LIBHOST P_CHRONYD G1 G2
  local name=$1 k=$2 dir=$3 up=$4 relay=$5 g1=$9 g2=${10} run=${c_run[$1]} s port pids=() socks=()
  declare -A ports=([ntpserve]=$6 [libhost]=$7 [chronyd]=$8)
  mkdir -p "$dir"
  mine=()
  trap stop_all EXIT
  echo "case $name run $k: ${c_text[$name]}; server schedule ${c_shim[$name]}; interval $interval s; run $run s" >"$dir/about"
  upstream_chronyd "$dir" "$up"
  local sync_to=$up
  if [ "$name" = jitter ]; then
    python3 "$root/bench/udp_relay.py" --listen "$relay" --to "$up" --one-way-ms 15 --jitter-ms 5 \
      --seed "$k" --log "$dir/relay.log" >"$dir/relay.out" 2>&1 &
    started $!
    sync_to=$relay
  fi
  if ! "$probe" wait --port "$up" --timeout 20 ||
     { [ "$name" = jitter ] && ! relay_ready "$dir/relay.out"; }; then
    echo "$name run $k: the upstream on port $up never answered as synchronised" >"$dir/rows"
    return
  fi
  for s in $servers; do
    start_server "$s" "$dir" "${ports[$s]}" "$sync_to" "$interval" "${c_shim[$name]}"
  done
  if [[ $name == slew* ]]; then
    "$build/bench/accurate_responder" "$g1" >"$dir/good1.log" 2>&1 &
    started $!
    "$build/bench/accurate_responder" "$g2" >"$dir/good2.log" 2>&1 &
    started $!
    for s in $servers; do
      [ "$s" = chronyd ] && continue
      start_client "$dir" "$s" "${ports[$s]}" "$g1" "$g2"
      socks+=("$s=$client_sock")
    done
  fi
  for s in $servers; do
    "$probe" poll --port "${ports[$s]}" --rate "$rate" --duration "$run" --out "$dir/$s.series" &
    pids+=($!)
    started $!
  done
  if [ ${#socks[@]} -gt 0 ]; then
    (
      while :; do
        sleep 10
        for entry in "${socks[@]}"; do
          chronyc -h "${entry#*=}" -n -c sources 2>/dev/null |
            awk -F, -v f="$dir/${entry%%=*}.states" -v t="$(date -u +%H:%M:%S)" \
              '$3 == "127.0.0.2" { print t, $2 >> f }'
        done
      done
    ) &
    started $!
  fi
  for p in "${pids[@]}"; do wait "$p" || true; done
  stop_all

  : >"$dir/rows"
  for s in $servers; do
    local label start slew_raw extra=()
    printf -v label '%-12s %d %-8s' "$name" "$k" "$s"
    start=$(awk '!/^#/ { print $1; exit }' "$dir/$s.series")
    if [ -z "$start" ]; then
      echo "$label | no series (see $dir/$s.log)" >>"$dir/rows"
      continue
    fi
    if [[ $name == slew* ]]; then
      slew_raw=$(sed -n 's/.* scheduled slew.* raw_ns=\([0-9]*\) .*/\1/p' "$dir/$s.shim" | head -1)
      extra=(--minutes-from-raw-ns "$slew_raw" --minutes $(((slew_s + 59) / 60 + 1)))
    fi
    "$probe" intervals --series "$dir/$s.series" --start-raw-ns "$start" --label "$label" "${extra[@]}" \
      >"$dir/$s.intervals"
    grep -v '^RESULT' "$dir/$s.intervals" >>"$dir/rows"
    if [ "$s" = chronyd ] && [ -f "$dir/tracking.log" ]; then
      awk -v ppm="${c_ppm[$name]}" -v label="$label" -v drift="$([[ $name == drift* ]] && echo 1 || echo 0)" '
        function secs(t) { split(t, a, ":"); return a[1] * 3600 + a[2] * 60 + a[3] }
        $1 ~ /^[0-9][0-9][0-9][0-9]-/ && NF >= 6 {
          f = $5 + 0; t = secs($2); if (n++ == 0) t0 = t
          want = ppm < 0 ? -ppm : ppm; got = f < 0 ? -f : f; tol = want / 10 < 2 ? 2 : want / 10
          if (tracked == "" && got - want <= tol && want - got <= tol) tracked = t - t0
          last = f }
        END { if (!n) exit
              printf "%s   chronyd frequency at the end %+.2f ppm", label, last
              if (drift) printf "; within 10 %% (or 2 ppm) of the drift %s",
                tracked == "" ? "never" : sprintf("%d s after its first clock update", tracked)
              printf "\n" }' \
        "$dir/tracking.log" >>"$dir/rows"
    fi
    if [[ $name == slew* ]]; then
      sed -n 's/^RESULT.* minute_fails=\([^ ]*\).*/\1/p' "$dir/$s.intervals" |
        awk -v label="$label" '{ gsub(/,/, " "); print label "   beyond bound per minute from the slew'"'"'s start: " $0 }' >>"$dir/rows"
      if [ -f "$dir/$s.states" ]; then
        awk -v label="$label" '{ n[$2]++; last = $2 }
          END { line = ""; for (k in n) line = line " " k ":" n[k]
                print label "   chronyd client: this server" line " (samples every 10 s), last " last }' \
          "$dir/$s.states" >>"$dir/rows"
      elif [ "$s" != chronyd ]; then
        echo "$label   chronyd client: no state read" >>"$dir/rows"
      fi
    fi
  done
}

echo "series and logs in $out"
todo=()
for c in $cases; do
  for k in $(seq 1 "${c_runs[$c]}"); do todo+=("$c:$k"); done
done
longest=0
for c in $cases; do [ "${c_run[$c]}" -gt "$longest" ] && longest=${c_run[$c]}; done
echo "cases: $cases; servers: $servers; ${#todo[@]} runs, $jobs at once; the longest $longest s"
uptime
for item in "${todo[@]}"; do
  c=${item%:*} k=${item#*:}
  free_port p_up; free_port p_relay; free_port p_ntp; free_port p_lib; free_port p_chr
  free_port p_g1; free_port p_g2
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_case "$c" "$k" "$out/$c/run$k" "$p_up" "$p_relay" "$p_ntp" "$p_lib" "$p_chr" "$p_g1" "$p_g2" &
  runners+=($!)
done
for p in "${runners[@]}"; do wait "$p" || true; done
uptime

echo
echo "== served error under drift, slews and a jittery path (probe at $rate/s; error = served - true)"
"$probe" intervals --header
for c in $cases; do
  for k in $(seq 1 "${c_runs[$c]}"); do
    cat "$out/$c/run$k/rows" 2>/dev/null || echo "$c run $k: no result (see $out/$c/run$k)"
  done
done
echo
for c in $cases; do echo "  $c: ${c_text[$c]}"; done
echo "(bound = root delay/2 + root dispersion + probe delay/2; 'error before next sync' and 'bound then': the"
echo " last synchronised reply before each sync from the third on; series per reply: $out/CASE/runN/SERVER.series)"
exit
}
