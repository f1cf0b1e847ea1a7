# SPDX-License-Identifier: MIT
# Sourced by every bench script, from the source tree's top: the set-up
# they share. The tree (root) and its release build (build: BUILD_DIR,
# default build/bench), the build of the tools, chronyd configured and run
# so that it can never set the clock, a process's CPU time, free ports
# (bench/ports.sh) and the cleanup on exit. bench/clock_lib.sh adds what the
# host-clock benchmarks share.

root=$(pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build/bench}")
export PATH="$PATH:/usr/sbin:/sbin"
# Whatever could set the clock runs without CAP_SYS_TIME (chronyd -x never
# tries; this makes sure).
no_time=(setpriv --bounding-set -sys_time --inh-caps -sys_time --)

# bench_build TARGET...: the release tree in $build, without tests, with
# the targets built.
bench_build() {
  scripts/deps.sh build
  echo "building release tools in $build ..."
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNTPSERVER_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "$@" >/dev/null
}

# chronyd_conf PORT PIDFILE LINE...: a chronyd configuration on standard
# output, serving NTP on PORT, with no command port (a command socket only
# where a line names one) and its pid in PIDFILE, then the lines given.
chronyd_conf() {
  printf '%s\n' "port $1" "cmdport 0" "pidfile $2"
  shift 2
  printf '%s\n' "$@"
}

# The CPU time (user + system) of process $1, in clock ticks of $hz a second.
hz=$(getconf CLK_TCK)
cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# bench_on_exit FUNCTION: runs FUNCTION when the script ends, also after
# Ctrl-C or a TERM.
bench_on_exit() {
  trap "$1" EXIT
  trap 'exit 130' INT TERM
}

source "$root/bench/ports.sh"
