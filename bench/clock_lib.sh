# SPDX-License-Identifier: MIT
# Sourced by the host-clock benchmarks (bench/clock_events.sh,
# bench/clock_drift.sh, bench/clock_load.sh) after bench/lib.sh, with `out`
# (the results) set. What they share: the build of their tools, the clock
# shim's self-check, the list of every process a run starts and its cleanup,
# the runs side by side, and how an upstream chronyd and each server under
# test are started.
#
# No clock of the machine is ever set: the shim moves clocks inside one
# process only (and makes every call that would set the clock fail), and
# every chronyd runs with -x and without CAP_SYS_TIME.

# clock_build TARGET...: the release tree, with the shim, lib_host, the
# probe and ntpserve among the targets; sets shim, probe, lib_host.
clock_build() {
  command -v chronyd >/dev/null || scripts/deps.sh interop || {
    echo "${0##*/}: chronyd is needed (the upstream); install chrony" >&2
    exit 1
  }
  bench_build ntpserve clock_shim clock_probe lib_host "$@"
  shim=$build/tests/support/programs/libclock_shim.so
  lib_host=$build/tests/support/programs/lib_host
  probe=$build/bench/clock_probe
  mkdir -p "$out"
}

# Every process a run starts is listed in $out/pids and ended on exit.
runners=()
clock_cleanup() {
  local p
  for p in "${runners[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -f "$out/pids" ]; then
    while read -r p; do kill "$p" 2>/dev/null || true; done <"$out/pids"
  fi
  for p in "${runners[@]}"; do wait "$p" 2>/dev/null || true; done
}
clock_trap() {
  bench_on_exit clock_cleanup
  : >"$out/pids"
}

# check_servers LIST KNOWN...: exits unless every server of LIST is known.
check_servers() {
  local list=$1 s
  shift
  for s in $list; do
    [[ " $* " == *" $s "* ]] || { echo "${0##*/}: unknown server $s (known: $*)" >&2; exit 2; }
  done
}

# spawn_run JOBS FUNCTION ARGS...: FUNCTION ARGS in the background once
# fewer than JOBS runs are going; wait_runs waits for them all.
spawn_run() {
  local jobs=$1
  shift
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  "$@" &
  runners+=($!)
}
wait_runs() {
  local p
  for p in "${runners[@]}"; do wait "$p" || true; done
}

# Inside one run (a subshell): run_begin DIR makes its directory and ends
# what it starts when it ends; started PID lists a process; stop_all ends
# them.
mine=()
run_begin() {
  mkdir -p "$1"
  mine=()
  trap stop_all EXIT
}
started() { mine+=("$1"); echo "$1" >>"$out/pids"; }
stop_all() {
  local p
  for p in "${mine[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${mine[@]}"; do wait "$p" 2>/dev/null || true; done
}

# The shim works here: a step and the kernel's stamps move together.
clock_check_shim() {
  local check
  check=$(LD_PRELOAD=$shim CLOCK_SHIM_EVENTS='step@0.3:+2' "$probe" clocks --count 4 --every-ms 200)
  if ! awk '/^t=/ { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                    if (n++ == 0) first = v["real-raw"]; last = v["real-raw"]; stamp = v["stampns-real"] }
            END { d = last - first; exit !(d > 1.99e9 && d < 2.01e9 && stamp > -1e7 && stamp < 1e7) }' <<<"$check"; then
    echo "${0##*/}: the clock shim does not move this process's clocks as expected:" >&2
    echo "$check" >&2
    exit 1
  fi
}

# upstream_chronyd DIR PORT [NAME SOCKET] [VAR=VALUE...]: chronyd -x as local
# stratum 1 on 127.0.0.1:PORT, in the environment given (e.g. under the
# shim), with a command socket at SOCKET when named (its directory root's
# alone: chronyc -h SOCKET serverstats counts the requests it saw); logs in
# DIR/NAME.* (default upstream).
upstream_chronyd() {
  local dir=$1 port=$2 name=upstream sock=/ user=()
  shift 2
  if [ $# -ge 2 ] && [[ $1 != *=* ]]; then
    name=$1 sock=$2 user=(-u root)
    shift 2
  fi
  chronyd_conf "$port" "$dir/$name.pid" "allow 127.0.0.1" "local stratum 1" "bindcmdaddress $sock" \
    >"$dir/$name.conf"
  "${no_time[@]}" env "$@" chronyd -x "${user[@]}" -d -f "$dir/$name.conf" >"$dir/$name.log" 2>&1 &
  started $!
}

# relay_ready OUT: waits (10 s at most) until bench/udp_relay.py, its
# standard output in OUT, listens; a server started before would lose its
# first sync's request, and with it the first interval.
relay_ready() {
  for _ in $(seq 1 200); do
    grep -q '^listening' "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "${0##*/}: the relay never started listening (see $1)" >&2
  return 1
}

# start_server KIND DIR PORT UPSTREAM_PORT INTERVAL SCHEDULE [VAR=VALUE...]:
# a server under test (ntpserve, libhost or chronyd) on 127.0.0.1:PORT,
# synced to 127.0.0.1:UPSTREAM_PORT every INTERVAL s (chronyd: the poll
# nearest it), under the shim with the schedule SCHEDULE; logs in
# DIR/KIND.*. The environment given comes on top (e.g. CLOCK_SHIM_OFFSET).
start_server() {
  local kind=$1 dir=$2 port=$3 up=$4 interval=$5 schedule=$6
  shift 6
  local shimmed=(env LD_PRELOAD="$shim" CLOCK_SHIM_EVENTS="$schedule" CLOCK_SHIM_LOG="$dir/$kind.shim" "$@")
  case $kind in
    ntpserve)
      "${shimmed[@]}" "$build/ntpserve" --port "$port" --upstream "127.0.0.1:$up" --interval "$interval" \
        >"$dir/$kind.log" 2>&1 &
      ;;
    libhost)
      "${shimmed[@]}" "$lib_host" "$port" 127.0.0.1 "$up" "$interval" >"$dir/$kind.log" 2>&1 &
      ;;
    chronyd)
      local poll
      poll=$(awk -v i="$interval" 'BEGIN { p = int(log(i) / log(2) + 0.5); print (p < 4 ? 4 : p > 17 ? 17 : p) }')
      chronyd_conf "$port" "$dir/chronyd.pid" "server 127.0.0.1 port $up iburst minpoll $poll maxpoll $poll" \
        "allow 127.0.0.1" "bindcmdaddress /" "logdir $dir" "log tracking" >"$dir/chronyd.conf"
      "${no_time[@]}" "${shimmed[@]}" chronyd -x -u root -d -f "$dir/chronyd.conf" >"$dir/$kind.log" 2>&1 &
      ;;
    *)
      echo "${0##*/}: unknown server $kind" >&2
      return 1
      ;;
  esac
  started $!
}
