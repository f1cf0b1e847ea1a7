#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What clients are served while the server's host clock misbehaves: a step,
# a slew, a leap second the host applies, a leap warning across midnight.
#
# Each event is one run on loopback, with fresh processes:
#   upstream  chronyd -x as local stratum 1, reading the true clock (not under
#             the shim); for the month-end events it sits at the month-end
#             shift below, and for leap-warning it is bench/accurate_responder
#             --leap-warning (LI 1 on a month's last day, LI 0 after).
#   servers   ntpserve (from BUILD_DIR) and chronyd -x configured as a server
#             synced to the same upstream (and, when SERVERS names it,
#             libhost: tests/support/programs/lib_host, the library in a minimal host program
#             whose periodic syncs are the library's own sync thread's, where
#             ntpserve drives its syncs itself), side by side, each under
#             tests/support/programs/clock_shim (LD_PRELOAD) with the event's schedule, so that
#             only their own clocks move.
#   probes    one bench/clock_probe per server, reading the true clock and
#             polling the server RATE times a second, one request at a time:
#             for each reply the error of the time served (served minus true,
#             by the four-timestamp rule on loopback), LI, stratum, root delay
#             and root dispersion, and whether |error| <= root delay / 2 +
#             root dispersion + the probe's own delay / 2 (the client's whole
#             error budget) while LI != 3.
# The servers sync at once when they start; the event comes EVENT_AT seconds
# later (or at the month-end midnight), well after that good sync and before
# the next one, which is due 64 s after the start (--interval 64; chronyd
# minpoll = maxpoll = 6). Month-end events put every process of the run (the
# upstream and the probes too) at one constant shift that makes the start
# 23:59:30 UTC on the last day of this month, so midnight comes 30 s in.
#
# Events (EVENTS picks a subset, in any order):
#   step+2 step-2      CLOCK_REALTIME steps by +2 s / -2 s
#   leap-1             a leap second the host applies: -1 s at midnight, month's end
#   step+5ms step-5ms  steps of a few milliseconds
#   step-1h            -1 h (a run of 220 s: chronyd takes three polls to resync)
#   step+1h            +1 h, with a sync interval of 3600 s (chronyd: poll 2^12 s)
#   sync-step-2        -2 s while a sync's reply is on its way: the first sync
#                      request sent 30 s or more after the start (the 64 s sync)
#   slew+500ppm slew-500ppm
#                      CLOCK_REALTIME, CLOCK_MONOTONIC and CLOCK_BOOTTIME run
#                      500 ppm fast / slow for 40 s, then at the normal rate
#   leap-warning       the upstream announces a leap (LI 1) until midnight at
#                      a month's end; no clock moves, the event is midnight
#
# Per event and server it prints one row (see bench/clock_probe.cpp):
#   before      the median error and root dispersion of the last 5 s before the
#               event, the LI and stratum of the last reply before it
#   after 1 s   the first reply 1 s or more after the event
#   worst synced  the largest |error| of a reply at LI != 3 after the event,
#               and that reply's bound (root delay / 2 + root dispersion +
#               the probe's delay / 2)
#   bound fails replies after the event, at LI != 3, whose bound does not cover
#               their error, out of all replies at LI != 3 after it
#   LI 3        how long the server answered unsynchronised after the event,
#               and when that began (s after the event)
#   right again the time from the event until the replies are right for good:
#               LI 0 and |error| <= 1 ms from then to the end of the run
#               ("not in N s" when the run ended first)
# with notes for leap warnings after the event, replies lost, reference
# timestamps later than the transmit timestamp.
#
# No clock of the machine is ever set: the shim moves clocks inside one
# process only (and makes every call that would set the clock fail), and
# chronyd runs with -x and without CAP_SYS_TIME. Everything is on 127.0.0.1.
#
# Usage: bench/clock_events.sh
# Environment: EVENTS (default: all, in the order above), SERVERS (default
# "ntpserve chronyd"; any of ntpserve, chronyd, libhost), BUILD_DIR (default build/bench; configured and built
# here as a release tree), RATE (probe requests/s, default 10), EVENT_AT
# (s after the start, default 20), RUN_S (to force one run length for every
# event, e.g. for a quick look), JOBS (events run at once, default 3: each
# run is light, 2 x RATE requests a second), OUT (directory for the series
# and logs, default $BUILD_DIR/clock_events/<date>).
set -euo pipefail
# The whole script is one block, read before any of it runs, so that editing
# the file during a run cannot change what the run does.
{
cd "$(dirname "$0")/.."
source bench/lib.sh
source bench/clock_lib.sh
all_events="step+2 step-2 leap-1 step+5ms step-5ms step-1h step+1h sync-step-2 slew+500ppm slew-500ppm leap-warning"
events=${EVENTS:-$all_events}
servers=${SERVERS:-ntpserve chronyd}
rate=${RATE:-10}
event_at=${EVENT_AT:-20}
jobs=${JOBS:-3}
out=${OUT:-$build/clock_events/$(date -u +%Y%m%dT%H%M%SZ)}

# ---- the events: shim schedule of the servers, interval, run length ----
declare -A ev_shim ev_interval ev_run ev_month ev_text
define() {  # NAME INTERVAL RUN_S MONTH_END SCHEDULE TEXT
  ev_interval[$1]=$2 ev_run[$1]=$3 ev_month[$1]=$4 ev_shim[$1]=$5 ev_text[$1]=$6
}
a=$event_at
define step+2 64 150 0 "step@$a:+2" "CLOCK_REALTIME +2 s at $a s"
define step-2 64 150 0 "step@$a:-2" "CLOCK_REALTIME -2 s at $a s"
define leap-1 64 120 1 "step@=MIDNIGHT:-1" "CLOCK_REALTIME -1 s at midnight, a month's end (a leap the host applies)"
define step+5ms 64 120 0 "step@$a:+5ms" "CLOCK_REALTIME +5 ms at $a s"
define step-5ms 64 120 0 "step@$a:-5ms" "CLOCK_REALTIME -5 ms at $a s"
define step-1h 64 220 0 "step@$a:-1h" "CLOCK_REALTIME -1 h at $a s"
define step+1h 3600 100 0 "step@$a:+1h" "CLOCK_REALTIME +1 h at $a s, interval 3600 s (chronyd: 4096 s)"
define sync-step-2 64 150 0 "sync-step@30:-2" "CLOCK_REALTIME -2 s while the reply of the first sync after 30 s is on its way"
define slew+500ppm 64 120 0 "slew@$a:+500ppm:40" "realtime, monotonic, boottime +500 ppm from $a s for 40 s"
define slew-500ppm 64 120 0 "slew@$a:-500ppm:40" "realtime, monotonic, boottime -500 ppm from $a s for 40 s"
define leap-warning 64 110 1 "mark@=MIDNIGHT" "the upstream's LI 1 until midnight at a month's end (no clock moves)"
for e in $events; do
  [ -n "${ev_shim[$e]:-}" ] || { echo "clock_events.sh: unknown event $e (known: $all_events)" >&2; exit 2; }
done
check_servers "$servers" ntpserve chronyd libhost

clock_build accurate_responder
clock_trap
clock_check_shim

# Ports are taken in the parent (bench/ports.sh), so that runs at once
# never share one.

# The month-end shift: the runs start at 23:59:30 UTC of this month's last day.
month_shift() {  # prints SHIFT MIDNIGHT (Unix seconds)
  local first last target
  first=$(date -u +%Y-%m-01)
  last=$(date -u -d "$first +1 month -1 day" +%Y-%m-%d)
  target=$(date -u -d "$last 23:59:30" +%s)
  awk -v t="$target" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.6f %d\n", t - now, t + 30 }'
}

# One event: runs everything, leaves the summary rows in $dir/rows.
run_event() {  # NAME DIR PORT_UP PORT_NTPSERVE PORT_CHRONYD PORT_LIBHOST
  local name=$1 dir=$2 up=$3 p_ntp=$4 p_chr=$5 p_lib=$6
  local run=${RUN_S:-${ev_run[$name]}} interval=${ev_interval[$name]} schedule=${ev_shim[$name]}
  local shift_env=() s midnight=0 shift=0 pids=()
  run_begin "$dir"
  if [ "${ev_month[$name]}" = 1 ]; then
    read -r shift midnight < <(month_shift)
    schedule=${schedule//MIDNIGHT/$midnight}
    shift_env=(CLOCK_SHIM_OFFSET="$shift")
  fi
  {
    echo "event $name: ${ev_text[$name]}"
    echo "server schedule: $schedule; interval $interval s; run $run s"
    [ ${#shift_env[@]} -eq 0 ] || echo "every process at CLOCK_SHIM_OFFSET=$shift (midnight at $midnight)"
  } >"$dir/about"

  # upstream
  if [ "$name" = leap-warning ]; then
    env LD_PRELOAD="$shim" "${shift_env[@]}" CLOCK_SHIM_LOG="$dir/upstream.shim" \
      "$build/bench/accurate_responder" "$up" --leap-warning >"$dir/upstream.log" 2>&1 &
    started $!
  elif [ ${#shift_env[@]} -eq 0 ]; then
    upstream_chronyd "$dir" "$up"
  else
    upstream_chronyd "$dir" "$up" LD_PRELOAD="$shim" "${shift_env[@]}" CLOCK_SHIM_LOG="$dir/upstream.shim"
  fi
  local probe_env=()
  [ ${#shift_env[@]} -eq 0 ] || probe_env=(env LD_PRELOAD="$shim" "${shift_env[@]}")
  if ! "${probe_env[@]}" "$probe" wait --port "$up" --timeout 20; then
    echo "upstream on port $up never answered as synchronised" >"$dir/rows"
    return
  fi

  # servers, each under the shim with the event's schedule
  for s in $servers; do
    local port=$p_ntp
    [ "$s" = chronyd ] && port=$p_chr
    [ "$s" = libhost ] && port=$p_lib
    start_server "$s" "$dir" "$port" "$up" "$interval" "$schedule" "${shift_env[@]}"
  done
  for s in $servers; do
    local port=$p_ntp
    [ "$s" = chronyd ] && port=$p_chr
    [ "$s" = libhost ] && port=$p_lib
    "${probe_env[@]}" "$probe" poll --port "$port" --rate "$rate" --duration "$run" --out "$dir/$s.series" &
    pids+=($!)
    started $!
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  stop_all

  : >"$dir/rows"
  for s in $servers; do
    local label ev
    printf -v label '%-13s %-9s' "$name" "$s"
    # The moment the event took effect in this server (raw ns).
    ev=$(sed -n 's/.* applied .* raw_ns=\([0-9]*\) .*/\1/p' "$dir/$s.shim" 2>/dev/null | head -1)
    if [ -z "$ev" ]; then
      echo "$label | the event never took effect (see $dir/$s.shim, $dir/$s.log)" >>"$dir/rows"
      continue
    fi
    "$probe" summary --series "$dir/$s.series" --event-raw-ns "$ev" --rate "$rate" --label "$label" \
      >"$dir/$s.summary"
    grep -v '^RESULT' "$dir/$s.summary" >>"$dir/rows"
  done
}

# ---- run the events, JOBS at a time ----
echo "series and logs in $out"
total=0 n=0
for e in $events; do total=$((total + ${RUN_S:-${ev_run[$e]}} + 5)) n=$((n + 1)); done
[ "$n" -lt "$jobs" ] && jobs=$n
echo "events: $events; servers: $servers; about $((total / jobs / 60 + 1)) min with $jobs at once"
for e in $events; do
  free_port p_up
  free_port p_ntp
  free_port p_chr
  free_port p_lib
  spawn_run "$jobs" run_event "$e" "$out/$e" "$p_up" "$p_ntp" "$p_chr" "$p_lib"
done
wait_runs

echo
echo "== what clients got (probe at $rate requests/s; errors: served minus true time)"
"$probe" summary --header
for e in $events; do
  cat "$out/$e/rows" 2>/dev/null || echo "$e: no result (see $out/$e)"
done
echo
for e in $events; do echo "  $e: ${ev_text[$e]}"; done
echo "(before: last 5 s before the event; after 1 s: the first reply 1 s or more after it; worst synced:"
echo " largest |error| at LI != 3 after the event, with its bound = root delay/2 + root dispersion + probe delay/2;"
echo " bound fails: synchronised replies after the event whose bound did not cover their error / all of them;"
echo " LI 3: time answered unsynchronised after the event (from: when it began); right again: until LI 0 and"
echo " |error| <= 1 ms for the rest of the run. Series per reply: $out/EVENT/SERVER.series)"
exit
}
