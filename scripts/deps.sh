#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages a build needs, when run as root and they are
# missing; otherwise names what is missing. Usage: scripts/deps.sh GROUP...
# Groups: build (library, tool), test (GoogleTest, Google Benchmark, clang for
# the fuzzers, Python with its venv module, pkg-config, the locale sources
# that localedef builds from, lintian, which judges the Debian packages, and
# what debs needs), interop (real NTP peers and a packet
# dissector), debs (dpkg-shlibdeps and file, with which cpack makes the
# Debian packages, and Python 3, which lays out the binding's package).
set -euo pipefail

packages_for() {
  case "$1" in
    build) echo "cmake g++ make" ;;
    test) echo "cmake g++ make libgtest-dev libbenchmark-dev clang libclang-rt-14-dev python3 python3-venv python3-prometheus-client pkgconf iproute2 util-linux locales dpkg-dev file lintian" ;;
    interop) echo "chrony ntpsec-ntpdig tshark iproute2 util-linux" ;;
    debs) echo "dpkg-dev file python3" ;;
    *) echo "scripts/deps.sh: unknown group $1" >&2; exit 2 ;;
  esac
}

missing=()
for group in "$@"; do
  for p in $(packages_for "$group"); do
    [[ " ${missing[*]} " == *" $p "* ]] && continue  # groups share packages
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Packages never start their services here: an installed chrony must not
  # run as a daemon that could touch the clock.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
  fi
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing Debian packages: ${missing[*]} (run as root, or install them: apt-get install ${missing[*]})" >&2
  exit 1
fi
