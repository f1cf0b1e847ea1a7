#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures how much of the legitimate clients' service survives requests
# forged from neighbours that never resolve: mode-3 requests from random
# addresses of the server's own link, where nothing answers ARP (or IPv6
# neighbour discovery) for them, so that every reply to them waits in the
# kernel's neighbour queue.
#
# Each point runs in private network namespaces made for it (and removed):
# the server's, with its address on one end of a veth pair and loopback; the
# link's, whose bridge joins the other end to a third namespace, the new
# host's. The spoofer
# (bench/spoof_load spoof) writes its requests onto the link's end with a
# packet socket, so they arrive at the server like a neighbour's. From 4 s
# after the forgery's start (when the neighbour queues have filled) for 10 s,
# legitimate clients (spoof_load client) ask at once:
#   loopback   in the server's namespace, on 127.0.0.1 or ::1, 1000/s;
#   reachable  on the link from .200 (::200), 1000/s: a neighbour that
#              answers, left as the kernel keeps it;
#   stale      on the link from .202 (::202), 1000/s, its neighbour entry
#              forced back to STALE every second;
#   new        on the link from .201 (::201), 1 request/s, starting 2 s into
#              the window, from a namespace of its own (a host that has just
#              come up, its neighbour cache empty): the time from its first
#              request to the first one answered.
# A point is the fraction of each client's requests answered within 1 s, the
# server's CPU time per request sent to it (spoofed and legitimate, from
# /proc/PID/stat over the window) beside its CPU per request of an unspoofed
# load at the same rate (loadgen on loopback, in a run of its own), and the
# rate of its netlink requests (sendto calls, counted by perf over the
# window; "-" without perf).
#
# Links (NETS): v4/24 (server 10.9.0.1/24, forged from 10.9.0.2-254), v4/16
# (10.9.0.1/16, forged from all of 10.9.0.0/16), v6/64 (fd00:9::1/64, forged
# from all of fd00:9::/64); the clients' own addresses are never forged.
#
# Servers: ntpserve from this tree (built in BUILD_DIR, default build/bench),
# BASELINE_NTPSERVE (the path of another build's ntpserve, e.g. of an older
# commit, shown as "baseline") when set, and chronyd -x (never touching the
# clock, without CAP_SYS_TIME, serving with "local stratum 10") when it is
# installed. Needs root.
#
# Usage: bench/spoofed_neighbours.sh    Environment: NETS (default "v4/24
# v4/16 v6/64"), RATES (spoofed requests/s, default "5000 20000 50000"),
# ROUNDS (default 1), WARMUP (s, default 4), MEASURE (s, default 10),
# CLIENT_RATE (default 1000), BUILD_DIR, BASELINE_NTPSERVE, SERVERS (default
# "ntpserve baseline chronyd").
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
nets=${NETS:-v4/24 v4/16 v6/64}
rates=${RATES:-5000 20000 50000}
rounds=${ROUNDS:-1}
warmup=${WARMUP:-4}
measure=${MEASURE:-10}
client_rate=${CLIENT_RATE:-1000}
wanted=" ${SERVERS:-ntpserve baseline chronyd} "
[ "$(id -u)" -eq 0 ] || { echo "spoofed_neighbours.sh: needs root (network namespaces, a packet socket)" >&2; exit 1; }
for net in $nets; do
  case $net in v4/24 | v4/16 | v6/64) ;; *) echo "spoofed_neighbours.sh: unknown link $net in NETS" >&2; exit 2 ;; esac
done
[ "$measure" -ge 5 ] || { echo "spoofed_neighbours.sh: MEASURE must be at least 5 s" >&2; exit 2; }

bench_build ntpserve spoof_load loadgen
load=$build/bench/spoof_load
loadgen=$build/bench/loadgen

servers=()
[[ $wanted == *" ntpserve "* ]] && servers+=(ntpserve)
if [[ $wanted == *" baseline "* ]] && [ -n "${BASELINE_NTPSERVE:-}" ]; then servers+=(baseline); fi
if [[ $wanted == *" chronyd "* ]] && command -v chronyd >/dev/null; then servers+=(chronyd); fi
have_perf=0
perf stat -e syscalls:sys_enter_sendto -- true >/dev/null 2>&1 && have_perf=1

tmp=$(mktemp -d /tmp/ntp-spoofed.XXXXXX)
tag=ntpsp$$
srv=$tag-srv lan=$tag-lan new=$tag-new
server_pid=""
bg_pids=()
cleanup() {
  for p in "${bg_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  del_link
  rm -rf "$tmp"
}
bench_on_exit cleanup

# The addresses of link $1: the server's with its prefix, the forged
# prefix, loopback, and the clients' (reachable, new, stale).
set_link() {
  case $1 in
    v4/24) server=10.9.0.1 plen=24 forged=10.9.0.0/24 lo_addr=127.0.0.1 c_reach=10.9.0.200 c_new=10.9.0.201 c_stale=10.9.0.202 ;;
    v4/16) server=10.9.0.1 plen=16 forged=10.9.0.0/16 lo_addr=127.0.0.1 c_reach=10.9.0.200 c_new=10.9.0.201 c_stale=10.9.0.202 ;;
    v6/64) server=fd00:9::1 plen=64 forged=fd00:9::/64 lo_addr=::1 c_reach=fd00:9::200 c_new=fd00:9::201 c_stale=fd00:9::202 ;;
  esac
  nodad=""
  if [[ $1 == v6/* ]]; then nodad=nodad; fi
}

make_link() {  # with attackers and clients: "clients"; the server's side alone: "alone"
  ip netns add "$srv"
  ip -n "$srv" link set lo up
  if [ "$1" = alone ]; then return; fi
  # The link: a bridge in the link's namespace, with the server's veth, the
  # new host's veth and the reachable and stale clients' addresses on it.
  ip netns add "$lan"
  ip netns add "$new"
  ip -n "$lan" link add "$tag-br" type bridge
  ip -n "$srv" link add "$tag-a" type veth peer name "$tag-b" netns "$lan"
  ip -n "$new" link add "$tag-d" type veth peer name "$tag-c" netns "$lan"
  ip -n "$lan" link set "$tag-b" master "$tag-br"
  ip -n "$lan" link set "$tag-c" master "$tag-br"
  # shellcheck disable=SC2086
  ip -n "$srv" addr add "$server/$plen" dev "$tag-a" $nodad
  local c
  for c in "$c_reach" "$c_stale"; do
    # shellcheck disable=SC2086
    ip -n "$lan" addr add "$c/$plen" dev "$tag-br" $nodad
  done
  # shellcheck disable=SC2086
  ip -n "$new" addr add "$c_new/$plen" dev "$tag-d" $nodad
  ip -n "$srv" link set "$tag-a" up
  for c in "$tag-b" "$tag-c" "$tag-br"; do ip -n "$lan" link set "$c" up; done
  ip -n "$new" link set "$tag-d" up
}

del_link() {
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$lan" 2>/dev/null || true
  ip netns del "$new" 2>/dev/null || true
}

start_server() {  # NAME PORT
  local cmd=()
  case $1 in
    ntpserve) cmd=("$build/ntpserve" --port "$2") ;;
    baseline) cmd=("$BASELINE_NTPSERVE" --port "$2") ;;
    chronyd)
      chronyd_conf "$2" "$tmp/chronyd.pid" "allow" "local stratum 10" >"$tmp/chrony.conf"
      cmd=("${no_time[@]}" chronyd -x -d -f "$tmp/chrony.conf") ;;
  esac
  ip netns exec "$srv" "${cmd[@]}" >"$tmp/server.log" 2>&1 &
  server_pid=$!
  # Up when it answers on loopback.
  for _ in $(seq 1 50); do
    if ip netns exec "$srv" "$load" client --to "$lo_addr" --port "$2" --rate 20 --seconds 0.1 2>/dev/null |
        grep -q 'answered=[1-9]'; then
      return 0
    fi
    sleep 0.1
  done
  # A server that does not serve this family (a baseline from before IPv6)
  # is left out of the point.
  echo "spoofed_neighbours.sh: $1 did not answer on $lo_addr; left out:" >&2
  cat "$tmp/server.log" >&2
  stop_server
  return 1
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

field() { tr ' ' '\n' <"$1" | sed -n "s/^$2=//p" | head -1; }

# The server's CPU per request of an unspoofed load at RATE on loopback,
# into $tmp/point.
no_attack_point() {  # NAME RATE PORT
  make_link alone
  if ! start_server "$1" "$3"; then
    del_link
    echo nan >"$tmp/point"
    return
  fi
  local before after line
  before=$(cpu_ticks "$server_pid")
  line=$(ip netns exec "$srv" "$loadgen" --host "$lo_addr" --port "$3" --rate "$2" --duration "$measure" |
         grep '^RESULT' || echo "RESULT sent=0")
  after=$(cpu_ticks "$server_pid")
  stop_server
  del_link
  awk -v t="$((after - before))" -v hz="$hz" -v s="$(tr ' ' '\n' <<<"$line" | sed -n 's/^sent=//p')" \
    'BEGIN { if (s > 0) printf "%.2f\n", t / hz / s * 1e6; else print "nan" }' >"$tmp/point"
}

# One point under the forgery: its line of results into $tmp/point.
attack_point() {  # NAME RATE PORT
  make_link clients
  local mac lan_mac
  mac=$(ip -n "$srv" -o link show "$tag-a" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  lan_mac=$(ip -n "$lan" -o link show "$tag-br" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  if ! start_server "$1" "$3"; then
    del_link
    echo "left_out=1" >"$tmp/point"
    return
  fi
  ip netns exec "$lan" "$load" spoof --iface "$tag-b" --mac "$mac" --to "$server" --port "$3" \
    --net "$forged" --avoid "$c_reach,$c_new,$c_stale" --rate "$2" \
    --seconds "$((warmup + measure + 2))" >"$tmp/spoof.out" &
  local spoof_pid=$!
  bg_pids=("$spoof_pid")
  sleep "$warmup"

  local before after perf_pid="" c
  before=$(cpu_ticks "$server_pid")
  if [ $have_perf = 1 ]; then
    perf stat -x, -e syscalls:sys_enter_sendto -p "$server_pid" -o "$tmp/perf.out" -- sleep "$measure" &
    perf_pid=$!
  fi
  ip netns exec "$srv" "$load" client --to "$lo_addr" --port "$3" --rate "$client_rate" \
    --seconds "$measure" >"$tmp/loopback.out" &
  bg_pids+=($!)
  ip netns exec "$lan" "$load" client --to "$server" --from "$c_reach" --port "$3" \
    --rate "$client_rate" --seconds "$measure" >"$tmp/reachable.out" &
  bg_pids+=($!)
  ip netns exec "$lan" "$load" client --to "$server" --from "$c_stale" --port "$3" \
    --rate "$client_rate" --seconds "$measure" >"$tmp/stale.out" &
  bg_pids+=($!)
  (
    for ((i = 0; i < measure; i++)); do
      ip -n "$srv" neigh replace "$c_stale" dev "$tag-a" lladdr "$lan_mac" nud stale 2>/dev/null || true
      sleep 1
    done
  ) &
  bg_pids+=($!)
  (
    sleep 2
    ip netns exec "$new" "$load" client --to "$server" --from "$c_new" --port "$3" --rate 1 \
      --seconds "$((measure - 3))" >"$tmp/new.out"
  ) &
  bg_pids+=($!)
  for c in "${bg_pids[@]:1}"; do wait "$c" || true; done
  after=$(cpu_ticks "$server_pid")
  [ -n "$perf_pid" ] && { wait "$perf_pid" || true; }
  wait "$spoof_pid" || true
  bg_pids=()
  stop_server
  del_link

  local spoofed sent netlink=- cpu
  spoofed=$(field "$tmp/spoof.out" per_s)
  sent=0
  for c in loopback reachable stale new; do
    c=$(field "$tmp/$c.out" sent)
    sent=$((sent + ${c:-0}))
  done
  cpu=$(awk -v t="$((after - before))" -v hz="$hz" -v r="${spoofed:-0}" -v m="$measure" -v s="$sent" \
    'BEGIN { n = r * m + s; if (n > 0) printf "%.2f", t / hz / n * 1e6; else printf "nan" }')
  if [ -n "$perf_pid" ]; then
    netlink=$(awk -F, -v m="$measure" '$3 ~ /sys_enter_sendto/ && $1 ~ /^[0-9]+$/ { printf "%.0f", $1 / m }' \
      "$tmp/perf.out")
    [ -n "$netlink" ] || netlink=-
  fi
  echo "spoofed_per_s=${spoofed:-0} loopback=$(field "$tmp/loopback.out" fraction)" \
    "reachable=$(field "$tmp/reachable.out" fraction) stale=$(field "$tmp/stale.out" fraction)" \
    "new_first=$(field "$tmp/new.out" first_answered) cpu_us=$cpu netlink_per_s=$netlink" \
    "unanswered_s=$(for c in loopback reachable stale; do
      printf '%s:%s..%s,' "$c" "$(field "$tmp/$c.out" unanswered_from)" "$(field "$tmp/$c.out" unanswered_to)"
    done)" >"$tmp/point"
}

results=$tmp/results
: >"$results"
port=12390
echo "legitimate clients: loopback, reachable and stale at $client_rate requests/s, new at 1/s, for $measure s from $warmup s into the forgery"
for ((r = 1; r <= rounds; r++)); do
  for net in $nets; do
    set_link "$net"
    for rate in $rates; do
      for name in "${servers[@]}"; do
        attack_point "$name" "$rate" "$port"
        line=$(cat "$tmp/point")
        echo "server=$name net=$net rate=$rate round=$r $line" >>"$results"
        printf '  round %d  %-6s %-9s %6d spoofed/s: %s\n' "$r" "$net" "$name" "$rate" "$line"
      done
    done
  done
done
# The unspoofed load, once per family, rate and server.
families=$(for net in $nets; do echo "${net%%/*}"; done | sort -u)
for family in $families; do
  [ "$family" = v4 ] && set_link v4/24 || set_link v6/64
  for rate in $rates; do
    for name in "${servers[@]}"; do
      no_attack_point "$name" "$rate" "$port"
      cpu=$(cat "$tmp/point")
      echo "server=$name family=$family rate=$rate no_attack_cpu_us=$cpu" >>"$results"
    done
  done
done
calm_of() { grep "^server=$1 family=${2%%/*} rate=$3 no_attack" "$results" | sed -n 's/.*no_attack_cpu_us=//p' | head -1; }

# The lowest fraction of the rounds, in per cent; the largest first answer
# and netlink rate; the median CPU.
worst() { grep "^server=$1 net=$2 rate=$3 " "$results" | tr ' ' '\n' | sed -n "s/^$4=//p" | sort -g | head -1; }
most() { grep "^server=$1 net=$2 rate=$3 " "$results" | tr ' ' '\n' | sed -n "s/^$4=//p" | sort -g | tail -1; }
pct() { awk -v f="$1" 'BEGIN { if (f == f + 0 && f != "") printf "%.2f", 100 * f; else printf "-" }'; }
echo
echo "per cent of each legitimate client's requests answered (the lowest of $rounds round(s)); new: seconds"
echo "to its first answered request (-1: none); CPU: server microseconds per request sent to it, under the"
echo "forgery and under an unspoofed load at the same rate; netlink: the server's netlink requests per second"
for net in $nets; do
  echo
  echo "link $net"
  printf '%-10s %-9s | %9s %9s %9s %7s | %8s %9s | %9s\n' "spoofed/s" "server" "loopback" "reachable" \
    "stale" "new (s)" "CPU" "CPU calm" "netlink/s"
  for rate in $rates; do
    for name in "${servers[@]}"; do
      calm=$(calm_of "$name" "$net" "$rate")
      printf '%-10s %-9s | %9s %9s %9s %7s | %8s %9s | %9s\n' "$rate" "$name" \
        "$(pct "$(worst "$name" "$net" "$rate" loopback)")" "$(pct "$(worst "$name" "$net" "$rate" reachable)")" \
        "$(pct "$(worst "$name" "$net" "$rate" stale)")" "$(most "$name" "$net" "$rate" new_first)" \
        "$(most "$name" "$net" "$rate" cpu_us)" "${calm:--}" "$(most "$name" "$net" "$rate" netlink_per_s)"
    done
  done
done
if [[ " ${servers[*]} " == *" ntpserve "* ]]; then
  echo
  echo "targets for ntpserve at 20000 and 50000 spoofed/s: every client >= 99 %, the new one answered"
  echo "within 2 s, CPU per request within 2 x its CPU calm"
  for net in $nets; do
    for rate in 20000 50000; do
      grep -q "^server=ntpserve net=$net rate=$rate " "$results" || continue
      verdict=met
      for c in loopback reachable stale; do
        awk -v f="$(worst ntpserve "$net" "$rate" "$c")" 'BEGIN { exit !(f >= 0.99) }' || verdict="NOT met"
      done
      awk -v t="$(most ntpserve "$net" "$rate" new_first)" 'BEGIN { exit !(t >= 0 && t <= 2) }' || verdict="NOT met"
      calm=$(calm_of ntpserve "$net" "$rate")
      awk -v c="$(most ntpserve "$net" "$rate" cpu_us)" -v k="${calm:-nan}" 'BEGIN { exit !(c <= 2 * k) }' ||
        verdict="NOT met"
      echo "  $net $rate/s: $verdict"
    done
  done
fi
