#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures how much of a legitimate client's service survives requests forged
# from neighbours that never resolve: mode-3 requests from random addresses
# 10.9.0.2-254 of the server's own link, where nothing answers ARP, so every
# reply to them waits in the kernel's neighbour queue.
#
# Each point runs in two private network namespaces made for it (and
# removed): the server's, with 10.9.0.1/24 on one end of a veth pair and
# loopback, and the link's, holding the other end with no address. The
# spoofer (bench/spoof_load spoof) writes its requests onto the link's end
# with a packet socket, so they arrive at the server like a neighbour's; the
# legitimate client (spoof_load client, 1000 requests/s) asks on the
# server's loopback while the forgery goes on, from 4 s after its start
# (when the neighbour queues have filled) for 10 s. A point is the fraction
# of the client's requests answered within 1 s.
#
# Servers: ntpserve from this tree (built in BUILD_DIR, default build/bench),
# BASELINE_NTPSERVE (the path of another build's ntpserve, e.g. of an older
# commit, shown as "baseline") when set, and chronyd -x (never touching the
# clock, without CAP_SYS_TIME, serving with "local stratum 10") when it is
# installed. Needs root.
#
# Usage: bench/spoofed_neighbours.sh    Environment: RATES (spoofed requests/s,
# default "2000 5000 10000 20000 50000"), ROUNDS (default 1), WARMUP (s,
# default 4), MEASURE (s, default 10), CLIENT_RATE (default 1000), BUILD_DIR,
# BASELINE_NTPSERVE, SERVERS (default "ntpserve baseline chronyd").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build/bench}
rates=${RATES:-2000 5000 10000 20000 50000}
rounds=${ROUNDS:-1}
warmup=${WARMUP:-4}
measure=${MEASURE:-10}
client_rate=${CLIENT_RATE:-1000}
wanted=" ${SERVERS:-ntpserve baseline chronyd} "
export PATH="$PATH:/usr/sbin:/sbin"
[ "$(id -u)" -eq 0 ] || { echo "spoofed_neighbours.sh: needs root (network namespaces, a packet socket)" >&2; exit 1; }

scripts/deps.sh build
echo "building release tools in $build ..."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNTPSERVER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 6 --target ntpserve spoof_load >/dev/null
load=$build/bench/spoof_load

servers=()
[[ $wanted == *" ntpserve "* ]] && servers+=(ntpserve)
if [[ $wanted == *" baseline "* ]] && [ -n "${BASELINE_NTPSERVE:-}" ]; then servers+=(baseline); fi
if [[ $wanted == *" chronyd "* ]] && command -v chronyd >/dev/null; then servers+=(chronyd); fi

tmp=$(mktemp -d /tmp/ntp-spoofed.XXXXXX)
tag=ntpsp$$
srv=$tag-srv lan=$tag-lan
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$lan" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_link() {
  ip netns add "$srv"
  ip netns add "$lan"
  ip -n "$srv" link set lo up
  ip -n "$srv" link add "$tag-a" type veth peer name "$tag-b" netns "$lan"
  ip -n "$srv" addr add 10.9.0.1/24 dev "$tag-a"
  ip -n "$srv" link set "$tag-a" up
  ip -n "$lan" link set "$tag-b" up
}

start_server() {  # NAME PORT
  local cmd=()
  case $1 in
    ntpserve) cmd=("$build/ntpserve" --port "$2") ;;
    baseline) cmd=("$BASELINE_NTPSERVE" --port "$2") ;;
    chronyd)
      printf '%s\n' "port $2" "allow" "local stratum 10" "cmdport 0" "pidfile $tmp/chronyd.pid" \
        >"$tmp/chrony.conf"
      cmd=(setpriv --bounding-set -sys_time --inh-caps -sys_time -- chronyd -x -d -f "$tmp/chrony.conf") ;;
  esac
  ip netns exec "$srv" "${cmd[@]}" >"$tmp/server.log" 2>&1 &
  server_pid=$!
  # Up when it answers the client.
  for _ in $(seq 1 50); do
    if ip netns exec "$srv" "$load" client --port "$2" --rate 20 --seconds 0.1 2>/dev/null |
        grep -q 'answered=[1-9]'; then
      return 0
    fi
    sleep 0.1
  done
  echo "spoofed_neighbours.sh: $1 did not answer:" >&2
  cat "$tmp/server.log" >&2
  exit 1
}

results=$tmp/results
: >"$results"
port=12390
echo "legitimate client: $client_rate requests/s on loopback for $measure s, from $warmup s into the forgery"
for ((r = 1; r <= rounds; r++)); do
  for rate in $rates; do
    for name in "${servers[@]}"; do
      make_link
      mac=$(ip -n "$srv" -o link show "$tag-a" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
      start_server "$name" "$port"
      ip netns exec "$lan" "$load" spoof --iface "$tag-b" --mac "$mac" --to 10.9.0.1 --port "$port" \
        --net 10.9.0 --rate "$rate" --seconds "$((warmup + measure + 2))" >"$tmp/spoof.out" &
      spoof_pid=$!
      sleep "$warmup"
      line=$(ip netns exec "$srv" "$load" client --port "$port" --rate "$client_rate" --seconds "$measure" |
             grep '^RESULT' || echo "RESULT sent=0 answered=0 fraction=0")
      wait "$spoof_pid" || true
      spoofed=$(sed -n 's/.*per_s=\([0-9]*\).*/\1/p' "$tmp/spoof.out")
      kill "$server_pid" 2>/dev/null || true
      wait "$server_pid" 2>/dev/null || true
      server_pid=""
      ip netns del "$srv"
      ip netns del "$lan"
      echo "server=$name rate=$rate round=$r spoofed_per_s=${spoofed:-0} ${line#RESULT }" >>"$results"
      printf '  round %d  %-9s %6d spoofed/s (%s sent): %s\n' "$r" "$name" "$rate" "${spoofed:-0}/s" "${line#RESULT }"
    done
  done
done

echo
echo "fraction of the legitimate client's requests answered (per cent; the lowest of $rounds round(s))"
printf '%-10s' "spoofed/s"
for name in "${servers[@]}"; do printf ' %10s' "$name"; done
echo
for rate in $rates; do
  printf '%-10s' "$rate"
  for name in "${servers[@]}"; do
    grep "^server=$name rate=$rate " "$results" | sed -n 's/.*fraction=\([0-9.]*\).*/\1/p' |
      sort -g | head -1 | awk '{ printf " %10.2f", 100 * $1 }'
  done
  echo
done
if [[ " ${servers[*]} " == *" ntpserve "* ]]; then
  echo
  echo "target for ntpserve: >= 99 % at 20000 and 50000 spoofed/s"
  for rate in 20000 50000; do
    worst=$(grep "^server=ntpserve rate=$rate " "$results" | sed -n 's/.*fraction=\([0-9.]*\).*/\1/p' | sort -g | head -1)
    [ -n "$worst" ] || continue
    if awk -v f="$worst" 'BEGIN { exit !(f >= 0.99) }'; then v=met; else v="NOT met"; fi
    echo "  $rate/s: $(awk -v f="$worst" 'BEGIN { printf "%.2f", 100 * f }') % $v"
  done
fi
