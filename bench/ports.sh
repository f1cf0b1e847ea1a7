# SPDX-License-Identifier: MIT
# Sourced by the bench scripts: free_port NAME puts into the variable NAME a
# UDP port from 20000..49999 that no socket listens on and that this script
# has not handed out before, so that servers started side by side never
# share one.
used_ports=" "
free_port() {
  local candidate
  for _ in $(seq 1 500); do
    candidate=$((20000 + RANDOM % 30000))
    [[ $used_ports == *" $candidate "* ]] && continue
    if command -v ss >/dev/null && ss -Hlun 2>/dev/null | awk '{print $4}' | grep -q ":$candidate\$"; then continue; fi
    used_ports+="$candidate "
    printf -v "$1" '%s' "$candidate"
    return
  done
  echo "${0##*/}: no free UDP port found" >&2
  exit 1
}
