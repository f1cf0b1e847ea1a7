#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build into a temporary prefix, checks the installed files, then
# builds the tiny consumer in consumer/ against that copy twice, once with
# CMake's find_package and once with pkg-config, and runs both: each must
# print the library's version and must have loaded the installed shared
# object, not the one in the build tree.
#
# Usage: install_test.sh BUILD_DIR CONSUMER_DIR VERSION LIBDIR CC [SANITIZE]
# SANITIZE is the build's sanitizer list; the consumers are built with it so
# that an instrumented library finds its runtime in the program.
set -euo pipefail

build=$1 consumer=$2 version=$3 libdir_rel=$4 cc=$5 sanitize=${6:-}
major=${version%%.*}
minor=${version#*.}; minor=${minor%%.*}
san_flags=""
[ -n "$sanitize" ] && san_flags="-fsanitize=$sanitize -fno-omit-frame-pointer"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$(realpath "$tmp")/prefix
lib=$prefix/$libdir_rel

tree=$prefix tree_how="installed under"
source "$(dirname "$0")/consumer_check.sh"

for tool in cmake pkg-config readelf "$cc"; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh test installs it)"
done

step "install into $prefix"
# Named with a detour, as a person may type it: the files that name the
# prefix must name it plainly.
mkdir -p "$tmp/detour"
cmake --install "$build" --prefix "$tmp/detour/../prefix/" >"$tmp/install.log" ||
  { cat "$tmp/install.log"; fail "cmake --install"; }

step "installed files"
for f in "$lib/libntpserver.so.$version" "$prefix/include/ntpserver.h" \
         "$lib/cmake/ntpserver/ntpserverConfig.cmake" \
         "$lib/cmake/ntpserver/ntpserverConfigVersion.cmake" \
         "$lib/cmake/ntpserver/ntpserverTargets.cmake" "$lib/cmake/ntpserver/ntpserveTargets.cmake" \
         "$lib/pkgconfig/ntpserver.pc" "$prefix/bin/ntpserve" \
         "$prefix/share/man/man1/ntpserve.1.gz" "$prefix/lib/systemd/system/ntpserve.service"; do
  [ -f "$f" ] && [ ! -L "$f" ] || fail "missing or not a regular file: $f"
done
[ "$(readlink "$lib/libntpserver.so.$major")" = "libntpserver.so.$version" ] ||
  fail "libntpserver.so.$major does not point to libntpserver.so.$version"
[ "$(readlink "$lib/libntpserver.so")" = "libntpserver.so.$major" ] ||
  fail "libntpserver.so does not point to libntpserver.so.$major"
soname=$(readelf -d "$lib/libntpserver.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libntpserver.so.$major" ] || fail "SONAME is '$soname'"
grep -q "$(realpath "$build")" "$lib/cmake/ntpserver/ntpserverTargets.cmake" "$lib/pkgconfig/ntpserver.pc" &&
  fail "an installed package file names the build tree"
grep -qx "License: MIT" "$lib/pkgconfig/ntpserver.pc" || fail "the pkg-config file names no licence"

step "installed systemd unit"
exec_start=$(sed -n 's/^ExecStart=//p' "$prefix/lib/systemd/system/ntpserve.service")
[ "$exec_start" = "$prefix/bin/ntpserve --port 123 --upstream \${UPSTREAM} --json" ] ||
  fail "the unit runs '$exec_start', not the installed ntpserve"
echo "ExecStart=$exec_start"

step "installed ntpserve"
(unset LD_LIBRARY_PATH; check_ntpserve "$prefix/bin/ntpserve")

step "consumer built with CMake (find_package(ntpserver $major.$minor))"
cmake -S "$consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$san_flags" -DNTPSERVER_WANT="$major.$minor" \
  >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "configuring the CMake consumer"; }
cmake --build "$tmp/cmake-build" >>"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "building the CMake consumer"; }
check_output "CMake consumer" "$(env -u LD_LIBRARY_PATH "$tmp/cmake-build/consumer")"
grep -q "ntpserver::ntpserve: $prefix/bin/ntpserve$" "$tmp/cmake.log" ||
  { cat "$tmp/cmake.log"; fail "find_package did not name the installed ntpserve"; }

step "find_package(ntpserver $((major + 1)).0) must refuse this copy"
if cmake -S "$consumer" -B "$tmp/cmake-next" -DCMAKE_PREFIX_PATH="$prefix" \
     -DCMAKE_C_COMPILER="$cc" -DNTPSERVER_WANT="$((major + 1)).0" >"$tmp/next.log" 2>&1; then
  fail "find_package accepted version $version for a request of $((major + 1)).0"
fi
grep -q "ntpserverConfig.cmake, version: $version" "$tmp/next.log" ||
  { cat "$tmp/next.log"; fail "the refusal did not come from the version check"; }

step "consumer built with pkg-config"
export PKG_CONFIG_LIBDIR="$lib/pkgconfig"  # this copy only, never the system's
unset PKG_CONFIG_PATH
[ "$(pkg-config --modversion ntpserver)" = "$version" ] || fail "pkg-config --modversion ntpserver"
flags=$(pkg-config --cflags --libs ntpserver | sed "s/ *$//")
[ "$flags" = "-I$prefix/include -L$lib -lntpserver" ] ||
  fail "pkg-config --cflags --libs prints '$flags', not plain paths under $prefix"
echo "pkg-config: $flags"
# shellcheck disable=SC2046,SC2086
"$cc" $san_flags -o "$tmp/pc-consumer" "$consumer/main.c" \
  $(pkg-config --cflags --libs ntpserver) -Wl,-rpath,"$(pkg-config --variable=libdir ntpserver)" ||
  fail "building the pkg-config consumer"
check_output "pkg-config consumer" "$(env -u LD_LIBRARY_PATH "$tmp/pc-consumer")"

echo "installed copy works with CMake and pkg-config"
