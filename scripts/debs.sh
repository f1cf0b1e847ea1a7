#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian packages libntpserver1, libntpserver-dev, ntpserve and
# python3-ntpserver (cmake/debian.cmake) from this source tree: a release
# build configured for /usr with Debian's build flags, then cpack. Install
# them with apt:
# apt install ./build/debs/*.deb
#
# Usage: scripts/debs.sh [OUT_DIR [BUILD_DIR]]
# OUT_DIR (default build/debs) receives the .deb files; BUILD_DIR (default
# build/deb) holds the build. JOBS sets the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/debs}")
build=$(realpath -m "${2:-build/deb}")
scripts/deps.sh build debs
# Debian's own build flags, its hardening among them (fortified string and
# memory functions, stack protector, read-only relocations bound at start).
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
  -DCMAKE_STRIP="$PWD/packaging/debian/strip" \
  -DNTPSERVER_BUILD_TESTS=OFF -DNTPSERVER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" >/dev/null
rm -f "$out"/*.deb
log=$(cd "$build" && cpack -G DEB -B "$out" 2>&1) || { echo "$log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"

# cpack gives the package of a shared library postinst and postrm scripts
# that run ldconfig; the package activates the ldconfig trigger instead, so
# they go.
for deb in "$out"/libntpserver[0-9]*_*.deb; do
  unpacked=$(mktemp -d)
  dpkg-deb -R "$deb" "$unpacked/root"
  rm -f "$unpacked/root/DEBIAN/postinst" "$unpacked/root/DEBIAN/postrm"
  dpkg-deb --root-owner-group -b "$unpacked/root" "$deb" >/dev/null
  rm -rf "$unpacked"
done
ls "$out"/*.deb
