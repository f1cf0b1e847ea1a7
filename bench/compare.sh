#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the library's server (through ntpserve) against two minimal
# responders and chronyd on loopback, in three parts, and prints a table for
# each with the targets it is judged by. The two responders:
#   reference  bench/reference_responder: one recvmmsg, one clock reading and
#              one sendmmsg per batch, so its transmit times go stale within a
#              batch: the raw limit of this machine's loopback.
#   accurate   bench/accurate_responder: the smallest responder stamped as the
#              library stamps, recvmmsg with the kernel's receive stamps, one
#              clock reading and one sendmsg per reply (its transmit time read
#              just before its send), the source from IP_PKTINFO, and an idle
#              second thread beside the serving one, as in any library host:
#              the ceiling for a server stamped at its send.
#
# throughput: all four servers run at once on ports of their own, on one
# core; the load generator runs on other cores. Each round runs every load
# against each server in turn (A B C D, A B C D, ...): saturation with 64 and
# with 256 requests in flight, then a fixed 20000 requests/s. The table shows
# medians over the rounds, the ratios to the reference responder, to the
# accurate responder and to chronyd, and the server's CPU time per reply from
# /proc/PID/stat. Absolute figures move from run to run on a shared machine;
# the ratios from one run are what count.
#
# accuracy: the error of the time ntpserve, the accurate responder and
# chronyd serve, from
# accuracy_probe (requests one at a time, kernel-stamped replies; on one host
# the true offset is 0) on a core of its own, while loadgen holds a load on
# the same server: none, a fixed 20000/s, a fixed 100000/s, 64 in flight.
#
# ipv6: the throughput loads again on [::1], against ntpserve and chronyd
# only (the responders serve IPv4 alone), with chronyd's targets.
#
# sync: the library's own measurement of chronyd as its upstream
# (sync_accuracy, 20 syncs), once as it is and once with every name look-up
# made 20 ms slower by the slow_lookup shim; the offset must not move.
#
# reply: bench/reply_bench (Google Benchmark), the cost of one reply without
# the sockets: building it, and what the server loop adds per reply (the
# clock readings and the read of the sync picture), on the server's core;
# medians of 3 repetitions, in ns. Beside the throughput part's CPU time per
# reply it shows how much of a reply is the library's own work. Skipped when
# Google Benchmark is not installed (scripts/deps.sh test).
#
# chronyd runs with -x (it never touches the clock) and, like everything it
# could start, without CAP_SYS_TIME, from a temporary config of its own.
#
# Usage: bench/compare.sh     Environment: PARTS (default "throughput accuracy
# ipv6 sync reply"; any of the five), DURATION (s per throughput run, default 3), ROUNDS
# (throughput rounds, default 3), ACC_ROUNDS (default 2), ACC_COUNT (probe
# requests per accuracy run, default 1500), ACC_RATE (probe requests/s,
# default 500), LOOKUP_DELAY_MS (default 20), BUILD_DIR (default build/bench),
# NO_RT=1 to run without real-time priority, BASELINE_NTPSERVE (the path of
# another build's ntpserve, e.g. of an older commit: the throughput table
# then has it as "baseline", measured in turn with the others).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
duration=${DURATION:-3}
rounds=${ROUNDS:-3}
acc_rounds=${ACC_ROUNDS:-2}
acc_count=${ACC_COUNT:-1500}
acc_rate=${ACC_RATE:-500}
lookup_delay_ms=${LOOKUP_DELAY_MS:-20}
parts=" ${PARTS:-throughput accuracy ipv6 sync reply} "
for part in $parts; do
  case $part in throughput | accuracy | ipv6 | sync | reply) ;; *) echo "compare.sh: unknown part $part in PARTS" >&2; exit 2 ;; esac
done
want() { [[ $parts == *" $1 "* ]]; }

if ! command -v chronyd >/dev/null; then
  scripts/deps.sh interop || echo "compare.sh: chronyd could not be installed; its column stays empty" >&2
fi
bench_build ntpserve loadgen reference_responder accuracy_probe sync_accuracy slow_lookup accurate_responder
have_reply_bench=0
if want reply && cmake --build "$build" --target help | grep -w reply_bench >/dev/null; then
  cmake --build "$build" -j "$(nproc)" --target reply_bench >/dev/null
  have_reply_bench=1
fi
loadgen=$build/bench/loadgen
probe=$build/bench/accuracy_probe

# ---- cores: the server on one, the load on others, the rest for the shell ----
cpus=()
for part in $(taskset -pc $$ | sed 's/.*: //' | tr ',' ' '); do
  if [[ $part == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$part")
  fi
done
pin_server=() pin_load=() pin_probe=() rt=() threads=1
# The accuracy probe gets a core of its own when there is one to spare, else
# the shell's, which is idle while anything is measured.
if [ ${#cpus[@]} -ge 5 ]; then
  pin_probe=(taskset -c "${cpus[4]}")
elif [ ${#cpus[@]} -ge 3 ]; then
  pin_probe=(taskset -c "${cpus[0]}")
fi
if [ ${#cpus[@]} -ge 4 ]; then
  # Two load threads, so that the generator is never what limits the server.
  pin_server=(taskset -c "${cpus[1]}") pin_load=(taskset -c "${cpus[2]},${cpus[3]}") threads=2
elif [ ${#cpus[@]} -ge 3 ]; then
  pin_server=(taskset -c "${cpus[1]}") pin_load=(taskset -c "${cpus[2]}")
fi
# On pinned cores the fixed-rate runs (servers and generator alike) get
# real-time priority, so that other work on the machine cannot preempt one of
# them for a whole time slice and put milliseconds into the latency tail of
# whichever ran at the time. The saturation runs keep normal scheduling: a
# real-time task that never sleeps is throttled for 50 ms in every second and
# starves the kernel's softirq thread on its core.
if [ ${#pin_server[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ] && [ "${NO_RT:-0}" != 1 ] && command -v chrt >/dev/null; then
  rt=(chrt -f 10)
fi

tmp=$(mktemp -d /tmp/ntp-compare.XXXXXX)
pids=()
load_pid=""  # a load generator running in the background, until it is waited for
cleanup() {
  [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}" $load_pid; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
bench_on_exit cleanup

servers=()
declare -A port pid
start() {  # NAME PORT COMMAND...
  local name=$1 p=$2 child
  shift 2
  "$@" >"$tmp/$name.log" 2>&1 &
  child=$!
  pids+=("$child")
  if ! "$loadgen" --port "$p" --probe; then
    echo "compare.sh: $name did not answer on port $p:" >&2
    cat "$tmp/$name.log" >&2
    exit 1
  fi
  servers+=("$name")
  port[$name]=$p
  pid[$name]=$child
}

free_port p
start ntpserve "$p" "${pin_server[@]}" "$build/ntpserve" --port "$p"
if want throughput && [ -n "${BASELINE_NTPSERVE:-}" ]; then
  free_port p
  start baseline "$p" "${pin_server[@]}" "$BASELINE_NTPSERVE" --port "$p"
fi
if want throughput; then
  free_port p
  start reference "$p" "${pin_server[@]}" "$build/bench/reference_responder" "$p"
fi
if want throughput || want accuracy; then
  free_port p
  start accurate "$p" "${pin_server[@]}" "$build/bench/accurate_responder" "$p"
fi
if command -v chronyd >/dev/null; then
  free_port p
  chronyd_conf "$p" "$tmp/chronyd.pid" "allow 127.0.0.1" "allow ::1" "local stratum 1" >"$tmp/chrony.conf"
  # setpriv and taskset each exec the next, so the pid held is
  # chronyd's own (-d keeps it in the foreground).
  start chronyd "$p" "${no_time[@]}" "${pin_server[@]}" chronyd -x -d -f "$tmp/chrony.conf"
fi

# ---- shared by the tables ----
have_chr=0
[[ " ${servers[*]} " == *" chronyd "* ]] && have_chr=1
# The values of KEY in FILE over the rounds of SERVER and LOAD, one a line.
values() { grep "^server=$2 load=$3 " "$1" | tr ' ' '\n' | sed -n "s/^$4=//p"; }
median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a == a + 0) printf "%.2f", a / b; else printf "-" }'; }
# "met" when the awk expression holds; a missing figure (nan) never meets a
# target, although awk would read it as a variable worth 0.
verdict() {
  if [[ $1 == *nan* ]]; then echo "NOT met (no figure)"; return; fi
  if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi
}
# Fixed-rate runs get real-time priority on pinned cores; saturation does not
# (see above).
schedule() {  # NAME rt|normal
  [ ${#rt[@]} -gt 0 ] || return 0
  if [ "$2" = rt ]; then chrt -a -f -p 10 "${pid[$1]}"; else chrt -a -o -p 0 "${pid[$1]}"; fi
}

throughput_part() {  # [HOST NAME...]: on HOST (default 127.0.0.1), the servers NAME... (default all)
  local host=${1:-127.0.0.1}
  local names=("${servers[@]}")
  if [ $# -gt 1 ]; then names=("${@:2}"); fi
  local loads=(sat64 sat256 rate20k)
  local -A load_args=([sat64]="--inflight 64" [sat256]="--inflight 256" [rate20k]="--rate 20000")
  local results=$tmp/results-$host
  : >"$results"
  echo
  echo "== throughput on $host: $rounds rounds x ${#loads[@]} loads x ${#names[@]} servers, $duration s each"
  local r load name sched before after line
  for ((r = 1; r <= rounds; r++)); do
    for load in "${loads[@]}"; do
      sched=()
      [ "$load" = rate20k ] && sched=("${rt[@]}")
      for name in "${names[@]}"; do
        if [ ${#sched[@]} -gt 0 ]; then schedule "$name" rt; else schedule "$name" normal; fi
        before=$(cpu_ticks "${pid[$name]}")
        # shellcheck disable=SC2086
        line=$("${sched[@]}" "${pin_load[@]}" "$loadgen" --host "$host" --port "${port[$name]}" --threads "$threads" \
                 ${load_args[$load]} --duration "$duration" | grep '^RESULT' || true)
        after=$(cpu_ticks "${pid[$name]}")
        [ -n "$line" ] || line="RESULT replies_per_s=0 all_replies=0 sent=0 lost=0"
        echo "server=$name load=$load round=$r ticks=$((after - before)) ${line#RESULT }" >>"$results"
        printf '  round %d  %-8s %-10s %s\n' "$r" "$load" "$name" "$(tr ' ' '\n' <<<"$line" |
          awk -F= '$1 ~ /^(replies_per_s|loss_pct|p50_us|p99_us|p999_us)$/ { printf "%s=%s ", $1, $2 }')"
      done
    done
  done

  # Loss over all rounds together, in per cent of the requests sent.
  loss() {
    grep "^server=$1 load=$2 " "$results" | tr ' ' '\n' |
      awk -F= '$1 == "sent" { s += $2 } $1 == "lost" { l += $2 } END { printf "%.4f", s ? 100 * l / s : 100 }'
  }
  # Server CPU microseconds per reply in each round (ticks over every valid
  # reply of the run, warm-up and tail included), then their median.
  cpu_per_reply() {
    grep "^server=$1 load=$2 " "$results" | tr ' ' '\n' |
      awk -F= -v hz="$hz" '$1 == "ticks" { t = $2 } $1 == "all_replies" { print $2 ? t / hz / $2 * 1e6 : 0 }' | median
  }

  # The ratio of A's replies/s to B's in each round: their median, then
  # "min..max" of them.
  round_ratios() {
    local r a b list=()
    for ((r = 1; r <= rounds; r++)); do
      a=$(grep "^server=$1 load=$3 round=$r " "$results" | tr ' ' '\n' | sed -n 's/^replies_per_s=//p')
      b=$(grep "^server=$2 load=$3 round=$r " "$results" | tr ' ' '\n' | sed -n 's/^replies_per_s=//p')
      list+=("$(ratio "${a:-0}" "${b:-0}")")
    done
    printf '%s\n' "${list[@]}" | grep -v '^-$' | sort -g | awk '{ v[NR] = $1 } END {
      if (NR == 0) { print "nan -"; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.2f %.2f..%.2f\n", m, v[1], v[NR] }'
  }

  local -A m
  local k
  for name in "${names[@]}"; do
    for load in "${loads[@]}"; do
      m[$name,$load,rps]=$(values "$results" "$name" "$load" replies_per_s | median)
      m[$name,$load,loss]=$(loss "$name" "$load")
      m[$name,$load,cpu]=$(cpu_per_reply "$name" "$load")
      for k in p50_us p99_us p999_us; do m[$name,$load,$k]=$(values "$results" "$name" "$load" "$k" | median); done
    done
  done
  local ref=reference acc=accurate chr=chronyd x_chr64 x_chr256

  echo
  echo "medians of $rounds rounds of $duration s; x ref, x acc, x chr: ratio to the reference responder," \
    "to the accurate responder, to chronyd"
  printf '%-10s | %-41s | %-48s | %s\n' "" "saturation, 64 in flight" "saturation, 256 in flight" "fixed rate 20000/s"
  printf '%-10s | %9s %6s %6s %6s %9s | %9s %6s %6s %6s %8s %9s | %7s %7s %7s %7s %9s\n' "server" \
    "replies/s" "x ref" "x acc" "x chr" "cpu/reply" "replies/s" "x ref" "x acc" "x chr" "loss %" "cpu/reply" \
    "loss %" "p50" "p99" "p99.9" "cpu/reply"
  for name in "${names[@]}"; do
    x_chr64=- x_chr256=-
    if [ $have_chr = 1 ]; then
      x_chr64=$(ratio "${m[$name,sat64,rps]}" "${m[$chr,sat64,rps]}")
      x_chr256=$(ratio "${m[$name,sat256,rps]}" "${m[$chr,sat256,rps]}")
    fi
    printf '%-10s | %9.0f %6s %6s %6s %9.2f | %9.0f %6s %6s %6s %8.4f %9.2f | %7.4f %7.1f %7.1f %7.1f %9.2f\n' "$name" \
      "${m[$name,sat64,rps]}" "$(ratio "${m[$name,sat64,rps]}" "${m[$ref,sat64,rps]:-}")" \
      "$(ratio "${m[$name,sat64,rps]}" "${m[$acc,sat64,rps]:-}")" "$x_chr64" "${m[$name,sat64,cpu]}" \
      "${m[$name,sat256,rps]}" "$(ratio "${m[$name,sat256,rps]}" "${m[$ref,sat256,rps]:-}")" \
      "$(ratio "${m[$name,sat256,rps]}" "${m[$acc,sat256,rps]:-}")" "$x_chr256" \
      "${m[$name,sat256,loss]}" "${m[$name,sat256,cpu]}" \
      "${m[$name,rate20k,loss]}" "${m[$name,rate20k,p50_us]}" "${m[$name,rate20k,p99_us]}" \
      "${m[$name,rate20k,p999_us]}" "${m[$name,rate20k,cpu]}"
  done
  echo "(round trips p50/p99/p99.9 in microseconds; cpu/reply: server user + system microseconds per reply)"

  local n=ntpserve
  echo
  if [ "$host" != 127.0.0.1 ]; then
    echo "targets for ntpserve (throughput on $host):"
  else
    echo "targets for ntpserve (throughput):"
  fi
  if [[ " ${names[*]} " == *" $ref "* ]]; then
    echo "  64 in flight >= 0.95 x reference: $(ratio "${m[$n,sat64,rps]}" "${m[$ref,sat64,rps]}") $(verdict "${m[$n,sat64,rps]} >= 0.95 * ${m[$ref,sat64,rps]}")"
    # Judged on the ratio within each round, the two runs seconds apart, whose
    # median holds still where the machine's other work moves whole rounds.
    local paired
    for load in sat64 sat256; do
      paired=$(round_ratios "$n" "$acc" "$load")
      echo "  ntpserve >= 0.97 x accurate responder, $load: median of the rounds' ratios ${paired% *}" \
        "(${paired#* }; ratio of the medians $(ratio "${m[$n,$load,rps]}" "${m[$acc,$load,rps]}"))" \
        "$(verdict "${paired% *} >= 0.97")"
    done
  fi
  if [ $have_chr = 1 ]; then
    echo "  64 in flight >= 1.3 x chronyd: $(ratio "${m[$n,sat64,rps]}" "${m[$chr,sat64,rps]}") $(verdict "${m[$n,sat64,rps]} >= 1.3 * ${m[$chr,sat64,rps]}")"
    for load in sat64 sat256 rate20k; do
      echo "  CPU per reply <= 0.8 x chronyd's at $load: $(ratio "${m[$n,$load,cpu]}" "${m[$chr,$load,cpu]}") $(verdict "${m[$n,$load,cpu]} <= 0.8 * ${m[$chr,$load,cpu]}")"
    done
    echo "  20000/s p99 <= chronyd's: ${m[$n,rate20k,p99_us]} vs ${m[$chr,rate20k,p99_us]} us $(verdict "${m[$n,rate20k,p99_us]} <= ${m[$chr,rate20k,p99_us]}")"
  fi
  echo "  20000/s no loss: ${m[$n,rate20k,loss]} % $(verdict "${m[$n,rate20k,loss]} == 0")"
  echo "  20000/s p99.9 < 300 us: ${m[$n,rate20k,p999_us]} us $(verdict "${m[$n,rate20k,p999_us]} < 300")"
  if [[ " ${names[*]} " == *" $ref "* ]]; then
    echo "  256 in flight loss <= reference's: ${m[$n,sat256,loss]} vs ${m[$ref,sat256,loss]} % $(verdict "${m[$n,sat256,loss]} <= ${m[$ref,sat256,loss]}")"
  fi
}

accuracy_part() {
  local loads=(idle rate20k rate100k sat64)
  local -A load_args=([rate20k]="--rate 20000" [rate100k]="--rate 100000" [sat64]="--inflight 64")
  local -A load_text=([idle]="no load" [rate20k]="20000/s" [rate100k]="100000/s" [sat64]="64 in flight")
  local acc_servers=(ntpserve accurate)
  [ $have_chr = 1 ] && acc_servers+=(chronyd)
  local results=$tmp/accuracy
  : >"$results"
  # The load starts first and outlasts the probe (its 20 warm-up requests
  # included) by a margin; a probe that still ends after the load is said so.
  local probe_s load_s
  probe_s=$(awk -v c="$acc_count" -v r="$acc_rate" 'BEGIN { printf "%.3f", (c + 20) / r }')
  load_s=$(awk -v p="$probe_s" 'BEGIN { printf "%.3f", p + 1 }')
  echo
  echo "== accuracy: $acc_rounds rounds x ${#loads[@]} loads x ${#acc_servers[@]} servers," \
    "$acc_count requests at $acc_rate/s each (${probe_s} s)"
  local r load name sched started ended line load_line load_rps held
  for ((r = 1; r <= acc_rounds; r++)); do
    for load in "${loads[@]}"; do
      sched=("${rt[@]}")
      [ "$load" = sat64 ] && sched=()
      for name in "${servers[@]}"; do
        [[ " ${acc_servers[*]} " == *" $name "* ]] || continue
        if [ ${#sched[@]} -gt 0 ]; then schedule "$name" rt; else schedule "$name" normal; fi
        load_line="RESULT replies_per_s=0" held=1
        started=$EPOCHREALTIME
        if [ "$load" != idle ]; then
          # shellcheck disable=SC2086
          "${sched[@]}" "${pin_load[@]}" "$loadgen" --port "${port[$name]}" --threads "$threads" \
            ${load_args[$load]} --duration "$load_s" >"$tmp/load.out" 2>&1 &
          load_pid=$!
          sleep 0.5  # past the generator's warm-up
        fi
        line=$("${rt[@]}" "${pin_probe[@]}" "$probe" --port "${port[$name]}" --count "$acc_count" \
                 --rate "$acc_rate" | grep '^RESULT' || true)
        ended=$EPOCHREALTIME
        if [ -n "$load_pid" ]; then
          wait "$load_pid" || true
          load_pid=""
          load_line=$(grep '^RESULT' "$tmp/load.out" || echo "RESULT replies_per_s=0")
          # loadgen sends from 0.25 s after its start for load_s seconds.
          held=$(awk -v a="$started" -v b="$ended" -v l="$load_s" 'BEGIN { print (b - a <= l + 0.25) ? 1 : 0 }')
        fi
        [ -n "$line" ] || line="RESULT replies=0 bad=0 out_of_order=0"
        load_rps=$(tr ' ' '\n' <<<"$load_line" | sed -n 's/^replies_per_s=//p')
        echo "server=$name load=$load round=$r load_rps=${load_rps:-0} held=$held ${line#RESULT }" >>"$results"
        printf '  round %d  %-8s %-10s load/s=%s%s %s\n' "$r" "$load" "$name" "${load_rps:-0}" \
          "$([ "$held" = 1 ] || echo ' (ended before the probe)')" "$(tr ' ' '\n' <<<"$line" |
          awk -F= '$1 ~ /^(replies|bad|out_of_order|err_median_us|err_p99_us|abs_median_us|delay_median_us)$/ { printf "%s=%s ", $1, $2 }')"
      done
    done
  done

  sum() { values "$results" "$1" "$2" "$3" | awk '{ s += $1 } END { print s + 0 }'; }
  local -A a
  local k
  for name in "${acc_servers[@]}"; do
    for load in "${loads[@]}"; do
      for k in load_rps err_median_us err_p5_us err_p95_us err_p99_us err_max_us abs_median_us abs_p99_us delay_median_us; do
        a[$name,$load,$k]=$(values "$results" "$name" "$load" "$k" | median)
      done
      for k in replies bad out_of_order; do a[$name,$load,$k]=$(sum "$name" "$load" "$k"); done
      a[$name,$load,short]=$(values "$results" "$name" "$load" held | grep -c '^0$' || true)
    done
  done

  echo
  echo "error of the time served (offset against the host clock, whose true value is 0), in microseconds;"
  echo "medians of $acc_rounds rounds; replies, bad and out of order (T1 <= T2 <= T3 <= T4 broken) over all rounds"
  printf '%-9s %-13s %9s | %8s %8s %8s %8s %8s | %8s %8s | %8s | %7s %5s %5s\n' "server" "load" "load/s" \
    "median" "p5" "p95" "p99" "max" "|e| med" "|e| p99" "delay" "replies" "bad" "order"
  for name in "${acc_servers[@]}"; do
    for load in "${loads[@]}"; do
      printf '%-9s %-13s %9.0f | %8.2f %8.2f %8.2f %8.2f %8.2f | %8.2f %8.2f | %8.2f | %7d %5d %5d%s\n' "$name" \
        "${load_text[$load]}" "${a[$name,$load,load_rps]}" "${a[$name,$load,err_median_us]}" \
        "${a[$name,$load,err_p5_us]}" "${a[$name,$load,err_p95_us]}" "${a[$name,$load,err_p99_us]}" \
        "${a[$name,$load,err_max_us]}" "${a[$name,$load,abs_median_us]}" "${a[$name,$load,abs_p99_us]}" \
        "${a[$name,$load,delay_median_us]}" "${a[$name,$load,replies]}" "${a[$name,$load,bad]}" \
        "${a[$name,$load,out_of_order]}" \
        "$([ "${a[$name,$load,short]}" = 0 ] || echo "  (load ended early in ${a[$name,$load,short]} round(s))")"
    done
  done
  echo "(delay: median round trip less the server's own time, T4 - T1 - (T3 - T2))"

  local n=ntpserve chr=chronyd
  echo
  echo "targets for ntpserve (accuracy):"
  for load in "${loads[@]}"; do
    echo "  median |error| <= 2 us, ${load_text[$load]}: ${a[$n,$load,abs_median_us]} us $(verdict "${a[$n,$load,abs_median_us]} <= 2")"
  done
  if [ $have_chr = 1 ]; then
    for load in "${loads[@]}"; do
      echo "  p99 |error| <= chronyd's + 2 us, ${load_text[$load]}: ${a[$n,$load,abs_p99_us]} vs ${a[$chr,$load,abs_p99_us]} us" \
        "$(verdict "${a[$n,$load,abs_p99_us]} <= ${a[$chr,$load,abs_p99_us]} + 2")"
    done
  fi
  echo "ntpserve beside the accurate responder (the ceiling of a server stamped at its send; figures, no target):"
  for load in "${loads[@]}"; do
    echo "  ${load_text[$load]}: median |error| ${a[$n,$load,abs_median_us]} vs ${a[accurate,$load,abs_median_us]} us," \
      "p99 |error| ${a[$n,$load,abs_p99_us]} vs ${a[accurate,$load,abs_p99_us]} us"
  done
}

sync_part() {
  echo
  if [ $have_chr = 0 ]; then
    echo "== sync: skipped, chronyd is not installed"
    return
  fi
  local count=${SYNC_COUNT:-20}
  echo "== sync: the library measures chronyd on 127.0.0.1:${port[chronyd]}, $count syncs," \
    "as it is and with every name look-up $lookup_delay_ms ms slower"
  schedule chronyd rt
  local tool=$build/bench/sync_accuracy shim=$build/bench/libslow_lookup.so plain slow
  plain=$("${pin_probe[@]}" "$tool" --port "${port[chronyd]}" --count "$count" | grep '^RESULT' || true)
  slow=$("${pin_probe[@]}" env LD_PRELOAD="$shim" LOOKUP_DELAY_MS="$lookup_delay_ms" \
           "$tool" --port "${port[chronyd]}" --count "$count" | grep '^RESULT' || true)
  field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p" | grep . || echo nan; }
  local p_off p_abs p_del p_fail s_off s_abs s_del s_fail moved
  p_off=$(field "$plain" offset_median_us) p_abs=$(field "$plain" abs_offset_median_us)
  p_del=$(field "$plain" delay_median_us) p_fail=$(field "$plain" failed)
  s_off=$(field "$slow" offset_median_us) s_abs=$(field "$slow" abs_offset_median_us)
  s_del=$(field "$slow" delay_median_us) s_fail=$(field "$slow" failed)
  moved=$(awk -v a="$p_off" -v b="$s_off" 'BEGIN { if (a == a + 0 && b == b + 0) printf "%.1f", b - a; else print "nan" }')
  echo
  echo "the library's measurement of chronyd (true offset 0), medians of $count syncs, in microseconds"
  printf '%-26s | %8s %9s %9s | %6s\n' "look-up" "offset" "|offset|" "delay" "failed"
  printf '%-26s | %8s %9s %9s | %6s\n' "as it is" "$p_off" "$p_abs" "$p_del" "$p_fail"
  printf '%-26s | %8s %9s %9s | %6s\n' "$lookup_delay_ms ms slower (slow_lookup)" "$s_off" "$s_abs" "$s_del" "$s_fail"
  echo
  echo "targets for the library's sync:"
  echo "  median |offset| <= 5 us over $count syncs: $p_abs us $(verdict "$p_abs <= 5")"
  echo "  a $lookup_delay_ms ms look-up moves the median offset by < 50 us: $moved us $(verdict "$moved < 50 && $moved > -50")"
}

reply_part() {
  echo
  if [ $have_reply_bench = 0 ]; then
    echo "== reply: skipped, Google Benchmark is not installed (scripts/deps.sh test)"
    return
  fi
  echo "== reply: the cost of one reply without the sockets (bench/reply_bench on the server's core)"
  "${pin_server[@]}" "$build/bench/reply_bench" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/_median / { printf "  %-36s %9.1f ns\n", substr($1, 1, length($1) - 7), $2 }'
}

echo "cores: server ${pin_server[*]:-unpinned}; load ${pin_load[*]:-unpinned}, $threads thread(s);" \
  "probe ${pin_probe[*]:-unpinned}${rt:+; SCHED_FIFO at the fixed rates}"
if want throughput; then throughput_part; fi
if want ipv6; then
  if [ $have_chr = 1 ]; then throughput_part ::1 ntpserve chronyd; else throughput_part ::1 ntpserve; fi
fi
if want accuracy; then accuracy_part; fi
if want sync; then sync_part; fi
if want reply; then reply_part; fi
