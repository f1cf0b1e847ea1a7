#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What clients are served when the server's host clock runs at the wrong
# rate between syncs: an oscillator that runs fast or slow (every clock of
# the process drifts, CLOCK_MONOTONIC_RAW and the kernel's receive stamps
# included), a slew that lasts 10 minutes, and a jittery path to the
# upstream; and (the model cases, at the end) what breaks a clock model's
# assumption of a steady oscillator and a steady upstream.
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
# Model cases (CASES names them, or "model" for all), each at every interval
# of MODEL_INTERVALS (default "16 64"), one run each, EVENT_AT s (600) of
# steady history before the event and AFTER_S s (1800) after it:
#   rate0+100 rate+100-100 rate+10+60 rate0+20
#                         the oscillator (every clock) changes its rate at
#                         EVENT_AT: 0 -> +100 ppm, +100 -> -100, +10 -> +60,
#                         0 -> +20
#   wander10              from EVENT_AT, a sine of +-10 ppm of the rate,
#                         period 600 s
#   osc+1100              +1100 ppm from the start (the event is the start)
#   kernel+100            +100 ppm from the start, while the kernel claims a
#                         discipline at frequency 0 (CLOCK_SHIM_KERNEL)
#   upstep+5ms upslew10ms the upstream steps its own clock +5 ms, or slews it
#                         10 ms over 20 s (+500 ppm), at EVENT_AT; the probes
#                         read the upstream's time (the same shim schedule,
#                         at the same moment), so errors are against it
#   jitter+100            +100 ppm from the start, the upstream behind the
#                         jittery relay (15 ms +- 5 ms each way)
#   steady+10             +10 ppm from the start
# Each server has an upstream of its own (chronyd -x, as above, with a
# command socket), so that the requests each one sends can be counted. For
# rate0+100 each server also has a chronyd client (this server and two good
# ones, as for the slews). One row per case, interval and server
# (bench/clock_probe.cpp, model):
#   beyond/synced       synchronised replies after the event whose bound did
#                       not cover their error / all synchronised ones
#   from sync 2         the same from the second sync after the event on
#                       (after its end, for upslew10ms)
#   worst               the reply after the event most beyond its bound (or
#                       nearest to it): its error vs its bound
#   last beyond         the last reply beyond its bound, s after the event
#   event's interval    up to the first sync after the event: the reply whose
#                       excess over its bound most exceeds what the change
#                       allows by then (the change x the time since it), its
#                       excess / that allowance, OVER when beyond it
#   bound med, error    from the second sync after the event (jitter+100:
#                       from 540 s, the 10th minute): the bound's median, the
#                       error's standard deviation and 5..95 % range
#   first interval      replies beyond their bound / synchronised from the
#                       first sync to the second, and the bound at its end
# then the requests per hour the server's upstream saw (and how many in the
# 5 minutes after the event), and for rate0+100 the chronyd client's states
# for this server from its second poll after the change (32 s on).
#
# No clock of the machine is ever set (bench/clock_lib.sh). Loopback only.
#
# Usage: bench/clock_drift.sh
# Environment: CASES, SERVERS (default "ntpserve libhost chronyd"), RUNS
# (default 2), INTERVAL (s, default 64), INTERVALS (default 6), SLEW_S
# (default 600), RATE (probe requests/s, default 10), MODEL_INTERVALS,
# EVENT_AT, AFTER_S (the model cases, above), REANALYSE=1 (with OUT: no run,
# the model cases' rows again from the series there, by this tree's probe),
# JOBS (runs at once, default
# 48: each is light), BUILD_DIR (default build/bench, a release tree
# configured and built here), OUT (default $BUILD_DIR/clock_drift/<date>).
# All cases at once take about 40 minutes (the model cases' EVENT_AT +
# AFTER_S); the others alone about 12 minutes (the slews' length).
set -euo pipefail
# Read whole before any of it runs, so that editing the file during a run
# cannot change what the run does.
{
cd "$(dirname "$0")/.."
source bench/lib.sh
source bench/clock_lib.sh
model_cases="rate0+100 rate+100-100 rate+10+60 rate0+20 wander10 osc+1100 kernel+100 upstep+5ms upslew10ms jitter+100 steady+10"
all_cases="drift0 drift+20 drift-20 drift+50 drift-50 drift+100 drift-100 drift+400 drift-400 slew+500ppm slew-500ppm jitter $model_cases"
cases=${CASES:-$all_cases}
cases=${cases//model/$model_cases}
servers=${SERVERS:-ntpserve libhost chronyd}
runs=${RUNS:-2}
interval=${INTERVAL:-64}
intervals=${INTERVALS:-6}
slew_s=${SLEW_S:-600}
rate=${RATE:-10}
jobs=${JOBS:-48}
model_intervals=${MODEL_INTERVALS:-16 64}
event_at=${EVENT_AT:-600}
after_s=${AFTER_S:-1800}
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

# The model cases: the servers' schedule (E: the event's time), the
# upstream's and the probes' (at the moment EPOCH), the kernel's claim, the
# change for the analysis, whether the event is the start.
declare -A m_shim m_up m_kernel m_change m_start m_text
model() {  # NAME SERVERS UPSTREAM KERNEL CHANGE START TEXT
  m_shim[$1]=$2 m_up[$1]=$3 m_kernel[$1]=$4 m_change[$1]=$5 m_start[$1]=$6 m_text[$1]=$7
}
model rate0+100 "drift@E:+100ppm" "" "" rate:100 0 "every clock 0 -> +100 ppm at EVENT"
model rate+100-100 "drift@0:+100ppm;drift@E:-200ppm" "" "" rate:200 0 "every clock +100 -> -100 ppm at EVENT"
model rate+10+60 "drift@0:+10ppm;drift@E:+50ppm" "" "" rate:50 0 "every clock +10 -> +60 ppm at EVENT"
model rate0+20 "drift@E:+20ppm" "" "" rate:20 0 "every clock 0 -> +20 ppm at EVENT"
model wander10 "wander@E:10ppm:600" "" "" wander:10:600 0 "every clock +-10 ppm, a sine of period 600 s from EVENT"
model osc+1100 "drift@0:+1100ppm" "" "" none 1 "every clock +1100 ppm from the start"
model kernel+100 "drift@0:+100ppm" "" "disciplined:0ppm" none 1 \
  "every clock +100 ppm from the start; the kernel claims a discipline at frequency 0"
model upstep+5ms "" "step@=EPOCH:+5ms" "" shift:5000 0 "the upstream's clock +5 ms at EVENT"
model upslew10ms "" "slew@=EPOCH:+500ppm:20" "" shift:10000:20 0 "the upstream's clock +10 ms over 20 s from EVENT"
model jitter+100 "drift@0:+100ppm" "" "" none 1 \
  "every clock +100 ppm from the start; upstream behind a relay of 15 ms +- 5 ms each way"
model steady+10 "drift@0:+10ppm" "" "" none 1 "every clock +10 ppm from the start"
for c in $cases; do
  [ -n "${c_shim[$c]:-}" ] || [ -n "${m_change[$c]:-}" ] ||
    { echo "clock_drift.sh: unknown case $c (known: $all_cases, or model)" >&2; exit 2; }
done
check_servers "$servers" ntpserve chronyd libhost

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
  chronyd_conf 0 "$dir/client_$s.pid" "server 127.0.0.2 port $port iburst minpoll 4 maxpoll 4" \
    "server 127.0.0.1 port $g1 iburst minpoll 4 maxpoll 4" "server 127.0.0.1 port $g2 iburst minpoll 4 maxpoll 4" \
    "bindcmdaddress $sock" >"$dir/client_$s.conf"
  "${no_time[@]}" chronyd -x -u root -d -f "$dir/client_$s.conf" >"$dir/client_$s.log" 2>&1 &
  started $!
  client_sock=$sock
}

# start_clients DIR GOOD1 GOOD2 SERVER=PORT...: two good servers
# (accurate responders on ports GOOD1 and GOOD2) and a chronyd client of
# each server with them; their command sockets into the caller's socks.
start_clients() {
  local dir=$1 g1=$2 g2=$3 entry
  shift 3
  "$build/bench/accurate_responder" "$g1" >"$dir/good1.log" 2>&1 &
  started $!
  "$build/bench/accurate_responder" "$g2" >"$dir/good2.log" 2>&1 &
  started $!
  for entry in "$@"; do
    start_client "$dir" "${entry%%=*}" "${entry#*=}" "$g1" "$g2"
    socks+=("${entry%%=*}=$client_sock")
  done
}

# What each client's chronyd makes of this server, every 10 s, into
# DIR/SERVER.states ("epoch state"), for the clients' command sockets given
# as SERVER=SOCKET.
client_states() {  # DIR SERVER=SOCKET...
  local dir=$1 entry
  shift
  while :; do
    sleep 10
    for entry in "$@"; do
      chronyc -h "${entry#*=}" -n -c sources 2>/dev/null |
        awk -F, -v f="$dir/${entry%%=*}.states" -v t="$EPOCHSECONDS" '$3 == "127.0.0.2" { print t, $2 >> f }'
    done
  done
}

# watch_servers DIR RUN SERVER=PORT...: a probe of each server for RUN s,
# on the true clock or under the caller's probe_env, and meanwhile what the
# caller's clients (socks: SERVER=SOCKET) make of them; then every process
# of the run ends.
probe_env=()
watch_servers() {
  local dir=$1 run=$2 entry p pids=()
  shift 2
  for entry in "$@"; do
    "${probe_env[@]}" "$probe" poll --port "${entry#*=}" --rate "$rate" --duration "$run" \
      --out "$dir/${entry%%=*}.series" &
    pids+=($!)
    started $!
  done
  if [ ${#socks[@]} -gt 0 ]; then
    client_states "$dir" "${socks[@]}" &
    started $!
  fi
  for p in "${pids[@]}"; do wait "$p" || true; done
  stop_all
}

# One run of a case: everything started and ended, the rows in $dir/rows.
run_case() {  # CASE RUN DIR UP RELAY P_NTPSERVE P_LIBHOST P_CHRONYD G1 G2
  local name=$1 k=$2 dir=$3 up=$4 relay=$5 g1=$9 g2=${10} run=${c_run[$1]} s socks=()
  declare -A ports=([ntpserve]=$6 [libhost]=$7 [chronyd]=$8)
  run_begin "$dir"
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
    start_clients "$dir" "$g1" "$g2" $(for s in $servers; do [ "$s" = chronyd ] || echo "$s=${ports[$s]}"; done)
  fi
  watch_servers "$dir" "$run" $(for s in $servers; do echo "$s=${ports[$s]}"; done)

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

# The requests each upstream has seen so far, every 10 s, into
# DIR/SERVER.upstream ("epoch count"), for the servers' upstreams' command
# sockets given as SERVER=SOCKET.
count_upstream_requests() {  # DIR SERVER=SOCKET...
  local dir=$1 entry
  shift
  while :; do
    for entry in "$@"; do
      chronyc -h "${entry#*=}" -c serverstats 2>/dev/null |
        awk -F, -v f="$dir/${entry%%=*}.upstream" -v t="$EPOCHREALTIME" 'NR == 1 { print t, $1 >> f }'
    done
    sleep 10
  done
}

# One run of a model case at one interval: everything started and ended,
# the rows in $dir/rows.
run_model() {  # CASE INTERVAL DIR PORTS (ntpserve libhost chronyd: server up relay each) G1 G2
  local name=$1 interval=$2 dir=$3 s k=0 socks=() ups=()
  shift 3
  declare -A port up relay
  for s in ntpserve libhost chronyd; do
    port[$s]=$1 up[$s]=$2 relay[$s]=$3
    shift 3
  done
  local g1=$1 g2=$2 run=$((event_at + after_s))
  run_begin "$dir"
  local epoch schedule up_schedule
  epoch=$(awk -v now="$EPOCHREALTIME" -v e="$event_at" 'BEGIN { printf "%.3f", now + 3 + e }')
  schedule=${m_shim[$name]//@E:/@$event_at:}
  up_schedule=${m_up[$name]//EPOCH/$epoch}
  {
    echo "case $name, interval $interval s: ${m_text[$name]//EVENT/$event_at s}"
    echo "server schedule: ${schedule:-none}; upstream schedule: ${up_schedule:-none}; kernel: ${m_kernel[$name]:-as it is}"
    echo "run $run s (the event at $event_at s)"
  } >"$dir/about"
  local up_env=() server_env=()
  local probe_env=()
  [ -n "$up_schedule" ] && up_env=(LD_PRELOAD="$shim" CLOCK_SHIM_EVENTS="$up_schedule") &&
    probe_env=(env LD_PRELOAD="$shim" CLOCK_SHIM_EVENTS="$up_schedule")
  [ -n "${m_kernel[$name]}" ] && server_env=(CLOCK_SHIM_KERNEL="${m_kernel[$name]}")
  local sockdir=$sockets/$name.$interval.$BASHPID
  mkdir -p "$sockdir" && chmod 700 "$sockdir"
  for s in $servers; do
    upstream_chronyd "$dir" "${up[$s]}" "upstream_$s" "$sockdir/$s.sock" "${up_env[@]}" CLOCK_SHIM_LOG="$dir/upstream_$s.shim"
    ups+=("$s=$sockdir/$s.sock")
  done
  for s in $servers; do
    if ! "${probe_env[@]}" "$probe" wait --port "${up[$s]}" --timeout 20; then
      echo "$name/$interval: the upstream on port ${up[$s]} never answered as synchronised" >"$dir/rows"
      return
    fi
  done
  declare -A sync_to
  for s in $servers; do
    sync_to[$s]=${up[$s]}
    [ "$name" = jitter+100 ] || continue
    python3 "$root/bench/udp_relay.py" --listen "${relay[$s]}" --to "${up[$s]}" --one-way-ms 15 --jitter-ms 5 \
      --seed $((k += 1)) --log "$dir/relay_$s.log" >"$dir/relay_$s.out" 2>&1 &
    started $!
    relay_ready "$dir/relay_$s.out" || { echo "$name/$interval: no relay" >"$dir/rows"; return; }
    sync_to[$s]=${relay[$s]}
  done
  count_upstream_requests "$dir" "${ups[@]}" &
  started $!
  sleep 1  # a count before the servers start
  for s in $servers; do
    start_server "$s" "$dir" "${port[$s]}" "${sync_to[$s]}" "$interval" "$schedule" "${server_env[@]}"
  done
  if [ "$name" = rate0+100 ]; then
    start_clients "$dir" "$g1" "$g2" $(for s in $servers; do echo "$s=${port[$s]}"; done)
  fi
  watch_servers "$dir" "$run" $(for s in $servers; do echo "$s=${port[$s]}"; done)
  model_rows "$name" "$interval" "$dir"
}

# The rows of a model case's run in DIR, from its series and logs.
model_rows() {  # CASE INTERVAL DIR
  local name=$1 interval=$2 dir=$3 s
  : >"$dir/rows"
  for s in $servers; do
    local label start_raw start_real event_raw event_real steady=()
    printf -v label '%-15s %-8s' "$name/$interval" "$s"
    read -r start_raw start_real < <(sed -n 's/.* start .*raw_ns=\([0-9]*\) true_real_ns=\([0-9]*\) .*/\1 \2/p' "$dir/$s.shim" | head -1)
    if [ -z "$start_raw" ] || [ ! -s "$dir/$s.series" ]; then
      echo "$label | no series (see $dir/$s.log)" >>"$dir/rows"
      continue
    fi
    if [ "${m_start[$name]}" = 1 ]; then
      event_raw=$start_raw event_real=$start_real
    elif [ -n "${m_up[$name]}" ]; then
      read -r event_raw event_real < <(sed -n 's/.* scheduled .* raw_ns=\([0-9]*\) true_real_ns=\([0-9]*\).*/\1 \2/p' "$dir/upstream_$s.shim" | head -1)
    else
      event_raw=$((start_raw + event_at * 1000000000)) event_real=$((start_real + event_at * 1000000000))
    fi
    [ "$name" = jitter+100 ] && steady=(--steady-from-s 540)
    "$probe" model --series "$dir/$s.series" --start-raw-ns "$start_raw" --event-raw-ns "$event_raw" \
      --change "${m_change[$name]}" --label "$label" "${steady[@]}" >"$dir/$s.model"
    grep -v '^RESULT' "$dir/$s.model" >>"$dir/rows"
    if [ -f "$dir/$s.upstream" ]; then
      awk -v label="$label" -v ev="$event_real" '
        { t[NR - 1] = $1; c[NR - 1] = $2; n = NR }
        END { if (n < 2) exit
              at = ev / 1e9; before = c[0]; after = c[n - 1]
              for (i = 0; i < n; i++) { if (t[i] <= at) before = c[i]; if (t[i] <= at + 300) after = c[i] }
              printf "%s   upstream: %.0f requests/h over the run (%d in %.0f s); %d in the 5 min after the event\n",
                label, (c[n - 1] - c[0]) * 3600 / (t[n - 1] - t[0]), c[n - 1] - c[0], t[n - 1] - t[0], after - before }' \
        "$dir/$s.upstream" >>"$dir/rows"
    fi
    if [ -f "$dir/$s.states" ]; then
      awk -v label="$label" -v from="$((event_real / 1000000000 + 32))" '
        $1 >= from { n[$2]++; total++; last = $2 }
        END { line = ""; for (k in n) line = line " " k ":" n[k]
              printf "%s   chronyd client from its second poll after the change: this server%s (%d samples every 10 s), last %s\n",
                label, line, total, last }' "$dir/$s.states" >>"$dir/rows"
    elif [ "$name" = rate0+100 ]; then
      echo "$label   chronyd client: no state read" >>"$dir/rows"
    fi
  done
}

todo=()
longest=0
classic=() modelled=()  # the runs' directories, for the two tables
for c in $cases; do
  if [ -n "${m_change[$c]:-}" ]; then
    for i in $model_intervals; do todo+=("$c:@$i"); modelled+=("$out/$c/interval$i"); done
    [ $((event_at + after_s)) -gt "$longest" ] && longest=$((event_at + after_s))
    continue
  fi
  for k in $(seq 1 "${c_runs[$c]}"); do todo+=("$c:$k"); classic+=("$out/$c/run$k"); done
  [ "${c_run[$c]}" -gt "$longest" ] && longest=${c_run[$c]}
done
if [ -n "${REANALYSE:-}" ]; then
  echo "the rows again from the series in $out (model cases)"
  for item in "${todo[@]}"; do
    c=${item%:*} k=${item#*:}
    [[ $k == @* ]] && [ -d "$out/$c/interval${k#@}" ] && model_rows "$c" "${k#@}" "$out/$c/interval${k#@}"
  done
  classic=()
else
echo "series and logs in $out"
echo "cases: $cases; servers: $servers; ${#todo[@]} runs, $jobs at once; the longest $longest s"
uptime
for item in "${todo[@]}"; do
  c=${item%:*} k=${item#*:}
  if [[ $k == @* ]]; then
    ports=()
    for _ in 1 2 3 4 5 6 7 8 9 10 11; do free_port p; ports+=("$p"); done
    spawn_run "$jobs" run_model "$c" "${k#@}" "$out/$c/interval${k#@}" "${ports[@]}"
  else
    free_port p_up; free_port p_relay; free_port p_ntp; free_port p_lib; free_port p_chr
    free_port p_g1; free_port p_g2
    spawn_run "$jobs" run_case "$c" "$k" "$out/$c/run$k" "$p_up" "$p_relay" "$p_ntp" "$p_lib" "$p_chr" "$p_g1" "$p_g2"
  fi
done
wait_runs
uptime
fi

rows_of() {  # DIR...
  local d
  for d in "$@"; do cat "$d/rows" 2>/dev/null || echo "${d#"$out"/}: no result (see $d)"; done
}
if [ ${#classic[@]} -gt 0 ]; then
  echo
  echo "== served error under drift, slews and a jittery path (probe at $rate/s; error = served - true)"
  "$probe" intervals --header
  rows_of "${classic[@]}"
  echo
  for c in $cases; do [ -z "${c_text[$c]:-}" ] || echo "  $c: ${c_text[$c]}"; done
  echo "(bound = root delay/2 + root dispersion + probe delay/2; 'error before next sync' and 'bound then': the"
  echo " last synchronised reply before each sync from the third on; series per reply: $out/CASE/runN/SERVER.series)"
fi
if [ ${#modelled[@]} -gt 0 ]; then
  echo
  echo "== what breaks the clock model (probe at $rate/s; error = served - the upstream's time; the event at $event_at s, $after_s s after it)"
  "$probe" model --header
  rows_of "${modelled[@]}"
  echo
  for c in $cases; do [ -z "${m_text[$c]:-}" ] || echo "  $c: ${m_text[$c]//EVENT/$event_at s}"; done
  echo "(beyond/synced and from sync 2: synchronised replies beyond their bound after the event / all; worst: the reply"
  echo " most beyond its bound; event's interval: up to the first sync after it, excess over the bound / the change x the"
  echo " time since it; bound med and error: from the second sync after the event; first interval: from the first"
  echo " sync to the second. Series per reply: $out/CASE/intervalN/SERVER.series)"
fi
exit
}
