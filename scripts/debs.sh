#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian packages libntpserver1, libntpserver-dev and ntpserve
# (cmake/debian.cmake) from this source tree: a release build configured for
# /usr, then cpack. Install them with apt: apt install ./build/debs/*.deb
#
# Usage: scripts/debs.sh [OUT_DIR [BUILD_DIR]]
# OUT_DIR (default build/debs) receives the .deb files; BUILD_DIR (default
# build/deb) holds the build. JOBS sets the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/debs}")
build=$(realpath -m "${2:-build/deb}")
scripts/deps.sh build debs
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DNTPSERVER_BUILD_TESTS=OFF -DNTPSERVER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" >/dev/null
rm -f "$out"/*.deb
log=$(cd "$build" && cpack -G DEB -B "$out" 2>&1) || { echo "$log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
