#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages with dpkg, uses them as root would (the
# installed ntpserve and an import of the binding, plain and optimised, which
# writes byte code of its own), purges them, and checks that nothing of
# them is left: every path they installed, and every path below those, is
# listed while they are installed and must be gone after the purge, the
# directories they share with other packages must still be there, dpkg -S
# must know the files while they are installed and none after, and the purge
# must not warn. It runs twice: with py3clean, and with py3clean gone (as
# when python3-minimal was removed first), so that the prerm script's own
# cleaning is checked too.
#
# Nothing of this reaches the machine: it runs in a mount namespace of its
# own, where /usr, /etc and /var are overlays whose changes live in a tmpfs
# that ends with it (dpkg's database, the loader's cache and the logs
# included). Needs root; without it the check says so and passes.
#
# Usage: purge_check.sh DEBS_DIR
set -euo pipefail

debs=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the install and purge are not checked (they need a private mount namespace)"
  exit 0
fi
if [ -z "${NTPSERVER_PURGE_SCRATCH:-}" ]; then
  # The namespace's mounts go with it; the empty directory under them is
  # removed here.
  scratch=$(mktemp -d)
  trap 'rmdir "$scratch"' EXIT
  NTPSERVER_PURGE_SCRATCH=$scratch unshare -m --propagation private bash "$0" "$@"
  exit
fi

scratch=$NTPSERVER_PURGE_SCRATCH
mount -t tmpfs tmpfs "$scratch"
for dir in usr etc var; do
  mkdir -p "$scratch/$dir/upper" "$scratch/$dir/work"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$scratch/$dir/upper,workdir=$scratch/$dir/work" "/$dir"
done

fail() { echo "FAILED: $*" >&2; exit 1; }
packages=() files=()
for deb in "$debs"/*.deb; do
  packages+=("$(dpkg-deb -f "$deb" Package)")
  files+=("$deb")
done
# Every path the packages hold, directories included, without the leading ".".
content=$(for deb in "${files[@]}"; do dpkg-deb -c "$deb"; done |
  awk '{ p = $6; sub(/^\./, "", p); sub(/\/$/, "", p); if (p != "") print p }' | sort -u)
existing() { while read -r p; do [ -e "$p" ] && echo "$p"; done <<<"$content"; true; }
shared=$(existing)
# The paths that are the packages' own: theirs alone, and whatever appears below them.
own=$(comm -13 <(echo "$shared") <(echo "$content"))
own_tops=$(awk 'NR == 1 || index($0, top "/") != 1 { top = $0; print }' <<<"$own")
listing() { while read -r p; do [ -e "$p" ] && find "$p"; done <<<"$own_tops" | LC_ALL=C sort -u; true; }
[ -z "$(listing)" ] || fail "installed already:"$'\n'"$(listing)"
module=$(grep '/dist-packages/ntpserver/__init__\.py$' <<<"$content")

round() {
  local how=$1 log
  echo "--- $how"
  log=$(dpkg -i "${files[@]}" 2>&1) || fail "dpkg -i:"$'\n'"$log"
  # The library through the loader's cache, which the ldconfig trigger wrote.
  echo "ntpserve --version: $(env -u LD_LIBRARY_PATH /usr/bin/ntpserve --version)"
  for flags in "" -O -OO; do
    (cd / && env -u PYTHONPATH -u NTPSERVER_LIBRARY -u LD_LIBRARY_PATH \
      -u PYTHONDONTWRITEBYTECODE /usr/bin/python3 $flags -c 'import ntpserver; ntpserver.version()') ||
      fail "/usr/bin/python3 $flags: import ntpserver"
  done
  echo "installed (below the packages' own paths):"
  listing | sed 's/^/  /'
  listing | grep -q '/__pycache__/__init__\.cpython-[0-9]*\.opt-2\.pyc$' ||
    fail "no byte code of the import with -OO"
  [ "$(dpkg -S "$module")" = "python3-ntpserver: $module" ] || fail "dpkg -S $module"
  echo "dpkg -S: $(dpkg -S "$module")"
  log=$(dpkg --purge "${packages[@]}" 2>&1) || fail "dpkg --purge:"$'\n'"$log"
  if grep -i 'warning' <<<"$log"; then fail "the purge warned"; fi
  local left
  left=$(listing)
  echo "after the purge: ${left:-nothing}"
  [ -z "$left" ] || fail "left behind by the purge:"$'\n'"$left"
  [ "$(existing)" = "$shared" ] || fail "shared directories changed"
  while read -r p; do
    if dpkg -S "$p" >/dev/null 2>&1; then fail "dpkg -S still knows $p"; fi
  done <<<"$own"
  echo "dpkg -S: none of the $(wc -l <<<"$own") paths is known"
  for p in "${packages[@]}"; do
    ! dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^[ihrc]' ||
      fail "$p is still known to dpkg"
  done
}

round "with py3clean"
command -v py3clean >/dev/null || fail "py3clean is missing (it comes with python3-minimal)"
rm "$(command -v py3clean)"
round "without py3clean (the prerm script cleans by itself)"
echo "installed and purged twice: nothing left"
