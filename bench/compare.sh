#!/usr/bin/env bash
# Measures the library's server (through ntpserve) against the reference
# responder and chronyd on loopback, and prints one table.
#
# All three servers run at once on ports of their own, on one core; the load
# generator runs on other cores. Each round runs every load against each
# server in turn (A B C, A B C, ...): saturation with 64 and with 256
# requests in flight, then a fixed 20000 requests/s. The table shows medians
# over the rounds, the ratios to the reference responder and to chronyd, and
# the server's CPU time per reply from /proc/PID/stat. Absolute figures move
# from run to run on a shared machine; the ratios from one run are what count.
#
# chronyd runs with -x (it never touches the clock) and, like everything it
# could start, without CAP_SYS_TIME, from a temporary config of its own.
#
# Usage: bench/compare.sh     Environment: DURATION (s per run, default 3),
# ROUNDS (default 3), BUILD_DIR (default build/bench), NO_RT=1 to run without
# real-time priority.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build/bench}
duration=${DURATION:-3}
rounds=${ROUNDS:-3}
export PATH="$PATH:/usr/sbin:/sbin"

scripts/deps.sh build
if ! command -v chronyd >/dev/null; then
  scripts/deps.sh interop || echo "compare.sh: chronyd could not be installed; its column stays empty" >&2
fi
echo "building release tools in $build ..."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNTPSERVER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target ntpserve loadgen reference_responder >/dev/null
loadgen=$build/bench/loadgen

# ---- cores: the server on one, the load on others, the rest for the shell ----
cpus=()
for part in $(taskset -pc $$ | sed 's/.*: //' | tr ',' ' '); do
  if [[ $part == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$part")
  fi
done
pin_server=() pin_load=() rt=() threads=1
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
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A free UDP port, into the variable named by $1.
used_ports=" "
free_port() {
  local candidate
  for _ in $(seq 1 200); do
    candidate=$((20000 + RANDOM % 30000))
    [[ $used_ports == *" $candidate "* ]] && continue
    if command -v ss >/dev/null && ss -Hlun 2>/dev/null | awk '{print $4}' | grep -q ":$candidate\$"; then continue; fi
    used_ports+="$candidate "
    printf -v "$1" '%s' "$candidate"
    return
  done
  echo "compare.sh: no free UDP port found" >&2
  exit 1
}

cpu_ticks() {  # utime + stime of a process, in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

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
free_port p
start reference "$p" "${pin_server[@]}" "$build/bench/reference_responder" "$p"
if command -v chronyd >/dev/null; then
  free_port p
  printf '%s\n' "port $p" "allow 127.0.0.1" "local stratum 1" "cmdport 0" \
    "pidfile $tmp/chronyd.pid" >"$tmp/chrony.conf"
  # setpriv and taskset each exec the next, so the pid held is
  # chronyd's own (-d keeps it in the foreground).
  start chronyd "$p" setpriv --bounding-set -sys_time --inh-caps -sys_time -- \
    "${pin_server[@]}" chronyd -x -d -f "$tmp/chrony.conf"
fi

loads=(sat64 sat256 rate20k)
declare -A load_args=([sat64]="--inflight 64" [sat256]="--inflight 256" [rate20k]="--rate 20000")
results=$tmp/results
: >"$results"
echo "cores: server ${pin_server[*]:-unpinned}; load ${pin_load[*]:-unpinned}, $threads thread(s)${rt:+; SCHED_FIFO at the fixed rate}"
echo "$rounds rounds x ${#loads[@]} loads x ${#servers[@]} servers, $duration s each"
for ((r = 1; r <= rounds; r++)); do
  for load in "${loads[@]}"; do
    sched=()
    [ "$load" = rate20k ] && sched=("${rt[@]}")
    for name in "${servers[@]}"; do
      if [ ${#rt[@]} -gt 0 ]; then
        if [ ${#sched[@]} -gt 0 ]; then chrt -a -f -p 10 "${pid[$name]}"; else chrt -a -o -p 0 "${pid[$name]}"; fi
      fi
      before=$(cpu_ticks "${pid[$name]}")
      # shellcheck disable=SC2086
      line=$("${sched[@]}" "${pin_load[@]}" "$loadgen" --port "${port[$name]}" --threads "$threads" \
               ${load_args[$load]} --duration "$duration" | grep '^RESULT' || true)
      after=$(cpu_ticks "${pid[$name]}")
      [ -n "$line" ] || line="RESULT replies_per_s=0 all_replies=0 sent=0 lost=0"
      echo "server=$name load=$load round=$r ticks=$((after - before)) ${line#RESULT }" >>"$results"
      printf '  round %d  %-8s %-10s %s\n' "$r" "$load" "$name" "$(tr ' ' '\n' <<<"$line" |
        awk -F= '$1 ~ /^(replies_per_s|loss_pct|p50_us|p99_us|p999_us)$/ { printf "%s=%s ", $1, $2 }')"
    done
  done
done

# ---- the table ----
hz=$(getconf CLK_TCK)
# The values of KEY over the rounds of SERVER and LOAD, one a line.
values() { grep "^server=$1 load=$2 " "$results" | tr ' ' '\n' | sed -n "s/^$3=//p"; }
median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a == a + 0) printf "%.2f", a / b; else printf "-" }'; }

declare -A m
for name in "${servers[@]}"; do
  for load in "${loads[@]}"; do
    m[$name,$load,rps]=$(values "$name" "$load" replies_per_s | median)
    m[$name,$load,loss]=$(loss "$name" "$load")
    m[$name,$load,cpu]=$(cpu_per_reply "$name" "$load")
    for k in p50_us p99_us p999_us; do m[$name,$load,$k]=$(values "$name" "$load" "$k" | median); done
  done
done
ref=reference chr=chronyd
have_chr=0
[[ " ${servers[*]} " == *" chronyd "* ]] && have_chr=1

echo
echo "medians of $rounds rounds of $duration s; x ref, x chr: ratio to the reference responder, to chronyd"
printf '%-10s | %-34s | %-41s | %s\n' "" "saturation, 64 in flight" "saturation, 256 in flight" "fixed rate 20000/s"
printf '%-10s | %9s %6s %6s %9s | %9s %6s %6s %8s %9s | %7s %7s %7s %7s %9s\n' "server" \
  "replies/s" "x ref" "x chr" "cpu/reply" "replies/s" "x ref" "x chr" "loss %" "cpu/reply" \
  "loss %" "p50" "p99" "p99.9" "cpu/reply"
for name in "${servers[@]}"; do
  x_chr64=- x_chr256=-
  if [ $have_chr = 1 ]; then
    x_chr64=$(ratio "${m[$name,sat64,rps]}" "${m[$chr,sat64,rps]}")
    x_chr256=$(ratio "${m[$name,sat256,rps]}" "${m[$chr,sat256,rps]}")
  fi
  printf '%-10s | %9.0f %6s %6s %9.2f | %9.0f %6s %6s %8.4f %9.2f | %7.4f %7.1f %7.1f %7.1f %9.2f\n' "$name" \
    "${m[$name,sat64,rps]}" "$(ratio "${m[$name,sat64,rps]}" "${m[$ref,sat64,rps]}")" "$x_chr64" \
    "${m[$name,sat64,cpu]}" \
    "${m[$name,sat256,rps]}" "$(ratio "${m[$name,sat256,rps]}" "${m[$ref,sat256,rps]}")" "$x_chr256" \
    "${m[$name,sat256,loss]}" "${m[$name,sat256,cpu]}" \
    "${m[$name,rate20k,loss]}" "${m[$name,rate20k,p50_us]}" "${m[$name,rate20k,p99_us]}" \
    "${m[$name,rate20k,p999_us]}" "${m[$name,rate20k,cpu]}"
done
echo "(round trips p50/p99/p99.9 in microseconds; cpu/reply: server user + system microseconds per reply)"

verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo "NOT met"; fi; }
n=ntpserve
echo
echo "targets for ntpserve:"
echo "  64 in flight >= 0.95 x reference: $(ratio "${m[$n,sat64,rps]}" "${m[$ref,sat64,rps]}") $(verdict "${m[$n,sat64,rps]} >= 0.95 * ${m[$ref,sat64,rps]}")"
if [ $have_chr = 1 ]; then
  echo "  64 in flight >= 1.3 x chronyd: $(ratio "${m[$n,sat64,rps]}" "${m[$chr,sat64,rps]}") $(verdict "${m[$n,sat64,rps]} >= 1.3 * ${m[$chr,sat64,rps]}")"
  for load in sat64 sat256 rate20k; do
    echo "  CPU per reply <= 0.8 x chronyd's at $load: $(ratio "${m[$n,$load,cpu]}" "${m[$chr,$load,cpu]}") $(verdict "${m[$n,$load,cpu]} <= 0.8 * ${m[$chr,$load,cpu]}")"
  done
  echo "  20000/s p99 <= chronyd's: ${m[$n,rate20k,p99_us]} vs ${m[$chr,rate20k,p99_us]} us $(verdict "${m[$n,rate20k,p99_us]} <= ${m[$chr,rate20k,p99_us]}")"
fi
echo "  20000/s no loss: ${m[$n,rate20k,loss]} % $(verdict "${m[$n,rate20k,loss]} == 0")"
echo "  20000/s p99.9 < 300 us: ${m[$n,rate20k,p999_us]} us $(verdict "${m[$n,rate20k,p999_us]} < 300")"
echo "  256 in flight loss <= reference's: ${m[$n,sat256,loss]} vs ${m[$ref,sat256,loss]} % $(verdict "${m[$n,sat256,loss]} <= ${m[$ref,sat256,loss]}")"
