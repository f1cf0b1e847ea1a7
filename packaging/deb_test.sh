#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian packages with scripts/debs.sh, checks their names, contents
# and dependencies, has lintian judge them (where it is installed: any error
# or warning fails), unpacks them into a throwaway root with dpkg -x (nothing
# is installed on this machine), and there builds the tiny consumer in
# consumer/ with CMake's find_package and with pkg-config, and runs both and
# the unpacked ntpserve: each must print the version and must have loaded
# the library from that root; the Python binding must import from there and
# load that library too. Last, purge_check.sh installs them with dpkg in a
# mount namespace of its own (the machine's files stay as they are), and
# purges them: nothing may be left, byte code included.
#
# Usage: deb_test.sh SOURCE_DIR CONSUMER_DIR VERSION CC PYTHON
set -euo pipefail

source=$1 consumer=$2 version=$3 cc=$4 python=$5
major=${version%%.*}
minor=${version#*.}; minor=${minor%%.*}
lib_pkg=libntpserver$major

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$(realpath "$tmp")/root
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
arch=$(dpkg --print-architecture)
libdir=usr/lib/$multiarch

tree=$root tree_how="unpacked under"
source "$(dirname "$0")/consumer_check.sh"

for tool in cmake cpack dpkg-deb dpkg-shlibdeps file readelf pkg-config "$cc"; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh test installs it)"
done

step "scripts/debs.sh"
JOBS=${JOBS:-2} "$source/scripts/debs.sh" "$tmp/debs" "$tmp/build" ||
  fail "scripts/debs.sh"
packages=("$lib_pkg" libntpserver-dev ntpserve python3-ntpserver)
deb() {
  local a=$arch
  [ "$1" = python3-ntpserver ] && a=all
  echo "$tmp/debs/${1}_${version}_$a.deb"
}
for p in "${packages[@]}"; do
  [ -f "$(deb "$p")" ] || fail "no package $(basename "$(deb "$p")")"
done
[ "$(find "$tmp/debs" -name '*.deb' | wc -l)" -eq 4 ] || fail "not four packages: $(ls "$tmp/debs")"

step "lintian --pedantic"
if command -v lintian >/dev/null; then
  # Informational tags are shown and pass; an error or a warning fails.
  report=$(lintian --pedantic -I --tag-display-limit 0 "$tmp"/debs/*.deb 2>&1) || true
  echo "${report:-no tags}"
  if grep -q '^[EW]: ' <<<"$report"; then fail "lintian found errors or warnings"; fi
else
  echo "lintian is not installed (scripts/deps.sh test installs it): not judged"
fi

# The files and links of a package, one per line, sorted.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort; }
expect_contents() {
  local pkg=$1 got
  shift
  got=$(contents "$(deb "$pkg")")
  [ "$got" = "$(printf '%s\n' "$@" | sort)" ] ||
    fail "$pkg holds:"$'\n'"$got"$'\n'"expected:"$'\n'"$(printf '%s\n' "$@" | sort)"
  echo "$pkg: $# files"
}
field() { dpkg-deb -f "$(deb "$1")" "$2"; }

step "contents"
docs() { echo "/usr/share/doc/$1/copyright" "/usr/share/doc/$1/changelog.gz"; }
# shellcheck disable=SC2046
expect_contents "$lib_pkg" "/$libdir/libntpserver.so.$major" "/$libdir/libntpserver.so.$version" \
  $(docs "$lib_pkg")
# shellcheck disable=SC2046
expect_contents libntpserver-dev /usr/include/ntpserver.h "/$libdir/libntpserver.so" \
  "/$libdir/cmake/ntpserver/ntpserverConfig.cmake" \
  "/$libdir/cmake/ntpserver/ntpserverConfigVersion.cmake" \
  "/$libdir/cmake/ntpserver/ntpserverTargets.cmake" \
  "/$libdir/cmake/ntpserver/ntpserverTargets-release.cmake" \
  "/$libdir/pkgconfig/ntpserver.pc" $(docs libntpserver-dev)
# shellcheck disable=SC2046
expect_contents ntpserve /usr/bin/ntpserve /usr/share/man/man1/ntpserve.1.gz \
  /usr/lib/systemd/system/ntpserve.service \
  "/$libdir/cmake/ntpserver/ntpserveTargets.cmake" \
  "/$libdir/cmake/ntpserver/ntpserveTargets-release.cmake" $(docs ntpserve)
# shellcheck disable=SC2046
expect_contents python3-ntpserver /usr/lib/python3/dist-packages/ntpserver/__init__.py \
  "/usr/lib/python3/dist-packages/ntpserver-$version.dist-info/METADATA" \
  "/usr/lib/python3/dist-packages/ntpserver-$version.dist-info/WHEEL" \
  "/usr/lib/python3/dist-packages/ntpserver-$version.dist-info/licenses/LICENSE" \
  $(docs python3-ntpserver)

step "names and dependencies"
for p in "${packages[@]}"; do
  a=$arch
  [ "$p" = python3-ntpserver ] && a=all
  [ "$(field "$p" Package)" = "$p" ] && [ "$(field "$p" Version)" = "$version" ] &&
    [ "$(field "$p" Architecture)" = "$a" ] || fail "$p: wrong control fields"
  echo "$p $version $a: Depends: $(field "$p" Depends)"
done
dpkg-deb -x "$(deb "$lib_pkg")" "$tmp/lib-only"
soname=$(readelf -d "$tmp/lib-only/$libdir/libntpserver.so.$version" |
  sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libntpserver.so.$major" ] || fail "SONAME is '$soname'"
# dpkg-shlibdeps ran: the C and C++ run-time libraries are named, with versions.
for p in "$lib_pkg" ntpserve; do
  for dep in libc6 libstdc++6; do
    [[ ", $(field "$p" Depends)," == *", $dep (>= "* ]] || fail "$p does not depend on $dep"
  done
done
[[ "$(field "$lib_pkg" Depends)" != *libntpserver* ]] || fail "$lib_pkg depends on itself"
[ "$(field libntpserver-dev Depends)" = "$lib_pkg (= $version)" ] ||
  fail "libntpserver-dev depends on '$(field libntpserver-dev Depends)'"
[[ "$(field ntpserve Depends)" == "$lib_pkg (= $version), "* ]] ||
  fail "ntpserve does not need $lib_pkg $version"
[ "$(field python3-ntpserver Depends)" = "python3:any, $lib_pkg (>= $version)" ] ||
  fail "python3-ntpserver depends on '$(field python3-ntpserver Depends)'"
dpkg-deb -e "$(deb "$lib_pkg")" "$tmp/control"
[ "$(cat "$tmp/control/shlibs")" = "libntpserver $major $lib_pkg (>= $version)" ] ||
  fail "shlibs: $(cat "$tmp/control/shlibs")"
# ldconfig runs by trigger, not from maintainer scripts.
[ "$(cat "$tmp/control/triggers")" = "activate-noawait ldconfig" ] ||
  fail "$lib_pkg does not activate the ldconfig trigger"
[ ! -e "$tmp/control/postinst" ] && [ ! -e "$tmp/control/postrm" ] ||
  fail "$lib_pkg has maintainer scripts: $(ls "$tmp/control")"
# The symbols file lists exactly the ten functions the library exports.
exported=$(readelf --dyn-syms -W "$tmp/lib-only/$libdir/libntpserver.so.$version" |
  awk '$5 == "GLOBAL" && $7 != "UND" { print $8 "@Base" }' | sort)
listed=$(awk '/^ / { print $1 }' "$tmp/control/symbols" | sort)
[ "$listed" = "$exported" ] && [ "$(wc -l <<<"$listed")" -eq 10 ] ||
  fail "symbols lists:"$'\n'"$listed"$'\n'"the library exports:"$'\n'"$exported"
echo "shlibs: $(cat "$tmp/control/shlibs"); symbols: $(wc -l <<<"$listed") functions"
# The binding is byte-compiled by its postinst and cleaned by its prerm.
dpkg-deb -e "$(deb python3-ntpserver)" "$tmp/python-control"
grep -q '^	py3compile -p python3-ntpserver$' "$tmp/python-control/postinst" &&
  grep -q '^	py3clean -p python3-ntpserver$' "$tmp/python-control/prerm" ||
  fail "python3-ntpserver does not run py3compile and py3clean: $(ls "$tmp/python-control")"

step "the library and its development files unpacked into $root"
for p in "$lib_pkg" libntpserver-dev; do dpkg-deb -x "$(deb "$p")" "$root"; done

step "consumer built with CMake (find_package(ntpserver $major.$minor)), without ntpserve"
cmake -S "$consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_C_COMPILER="$cc" -DNTPSERVER_WANT="$major.$minor" >"$tmp/cmake.log" 2>&1 ||
  { cat "$tmp/cmake.log"; fail "configuring the CMake consumer"; }
cmake --build "$tmp/cmake-build" >>"$tmp/cmake.log" 2>&1 ||
  { cat "$tmp/cmake.log"; fail "building the CMake consumer"; }
check_output "CMake consumer" "$(env -u LD_LIBRARY_PATH "$tmp/cmake-build/consumer")"
if grep -q "ntpserver::ntpserve:" "$tmp/cmake.log"; then
  fail "find_package named ntpserver::ntpserve, which is not unpacked"
fi

step "consumer built with pkg-config"
export PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig"  # this root only, never the system's
export PKG_CONFIG_SYSROOT_DIR="$root"
unset PKG_CONFIG_PATH
[ "$(pkg-config --modversion ntpserver)" = "$version" ] || fail "pkg-config --modversion ntpserver"
flags=$(pkg-config --cflags --libs ntpserver | sed "s/ *$//")
[ "$flags" = "-I$root/usr/include -L$root/$libdir -lntpserver" ] ||
  fail "pkg-config --cflags --libs prints '$flags'"
echo "pkg-config: $flags"
# shellcheck disable=SC2046
"$cc" -o "$tmp/pc-consumer" "$consumer/main.c" \
  $(pkg-config --cflags --libs ntpserver) -Wl,-rpath,"$(pkg-config --variable=libdir ntpserver)" ||
  fail "building the pkg-config consumer"
check_output "pkg-config consumer" "$(env -u LD_LIBRARY_PATH "$tmp/pc-consumer")"

step "ntpserve unpacked beside them"
dpkg-deb -x "$(deb ntpserve)" "$root"
# The loader finds /usr/lib/$multiarch by itself; Debian wants no run path.
if readelf -d "$root/usr/bin/ntpserve" | grep -q 'R\(UN\)\?PATH'; then
  fail "ntpserve carries a run path"
fi
exec_start=$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/system/ntpserve.service")
[[ "$exec_start" == "/usr/bin/ntpserve "* ]] || fail "the unit runs '$exec_start'"
echo "ExecStart=$exec_start"
cmake -S "$consumer" -B "$tmp/cmake-tool" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_C_COMPILER="$cc" -DNTPSERVER_WANT="$major.$minor" >"$tmp/cmake-tool.log" 2>&1 ||
  { cat "$tmp/cmake-tool.log"; fail "configuring the CMake consumer with ntpserve there"; }
grep -q "ntpserver::ntpserve: $root/usr/bin/ntpserve$" "$tmp/cmake-tool.log" ||
  { cat "$tmp/cmake-tool.log"; fail "find_package did not name the unpacked ntpserve"; }
echo "find_package: ntpserver::ntpserve is $root/usr/bin/ntpserve"
export LD_LIBRARY_PATH="$root/$libdir"  # where the loader would look after apt install
check_ntpserve "$root/usr/bin/ntpserve"

step "the Python binding unpacked beside them"
dpkg-deb -x "$(deb python3-ntpserver)" "$root"
# Imported from the unpacked tree, never from python/ here; it loads the
# unpacked library, which the loader finds there as it would after install.
loaded=$(cd "$tmp" && env -u NTPSERVER_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" \
  LD_LIBRARY_PATH="$root/$libdir" "$python" -B -c 'import importlib.metadata, os, ntpserver
v = ntpserver.version()  # loads the library
maps = open("/proc/self/maps").read().split()
lib = next(p for p in maps if "/libntpserver.so" in p)
print(os.path.realpath(ntpserver.__file__), importlib.metadata.version("ntpserver"), v,
      os.path.realpath(lib))') ||
  fail "importing ntpserver from the unpacked python3-ntpserver"
echo "python: $loaded"
expected="$(realpath "$root/usr/lib/python3/dist-packages/ntpserver/__init__.py") $version"
expected+=" $version $(realpath "$root/$libdir/libntpserver.so.$major")"
[ "$loaded" = "$expected" ] || fail "the binding or the library it loaded is not the unpacked one"

step "installed with dpkg, used as root and purged"
bash "$(dirname "$0")/purge_check.sh" "$tmp/debs" || fail "the install and purge"

echo "the Debian packages work with CMake, pkg-config, as ntpserve and from Python, and a purge leaves nothing"
