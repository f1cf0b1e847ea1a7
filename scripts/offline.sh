#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a network namespace of its own in which only loopback is
# up, so that nothing it starts can send a packet off the machine, not even a
# name lookup to the DNS server: such a lookup fails at once instead.
#
#   scripts/offline.sh COMMAND [ARG...]   run COMMAND offline
#   scripts/offline.sh --how              print how it can be done here, or
#                                         why not (exit 1); runs nothing
#
# As root, `unshare --net` makes the namespace. Otherwise a user namespace
# (`unshare --map-root-user --net`) gives the rights to make it and bring its
# loopback up, and a second user namespace inside it maps us back to our own
# user and group, without those rights, so that COMMAND runs as the same
# unprivileged user it would run as outside: whatever it does only as root
# (creating network namespaces of its own, installing packages) it still
# sees that it cannot do. When neither is allowed, COMMAND is not run and
# the exit status is 1.
set -euo pipefail
self=$(realpath "$0")
ip_tool=$(command -v ip || true)
for candidate in /usr/sbin/ip /sbin/ip; do
  [ -n "$ip_tool" ] && break
  [ -x "$candidate" ] && ip_tool=$candidate
done

# The steps inside the namespace.
case "${1:-}" in
  --lo-up)
    # Bring loopback up and make sure it is the only interface there is.
    shift
    "$ip_tool" link set lo up
    others=$("$ip_tool" -o link show | awk -F': ' '$2 != "lo"' || true)
    if [ -n "$others" ]; then
      echo "offline.sh: the namespace has more than loopback: $others" >&2
      exit 1
    fi
    exec "$@"
    ;;
  --lo-up-as)
    # The same, then back to our own user and group for the command.
    uid=$2 gid=$3
    shift 3
    exec "$self" --lo-up unshare --map-user="$uid" --map-group="$gid" -- "$@"
    ;;
esac

[ $# -gt 0 ] || { echo "usage: scripts/offline.sh COMMAND [ARG...] | --how" >&2; exit 2; }

if [ -z "$ip_tool" ]; then
  how="none: the ip command is missing (package iproute2)"
elif ! command -v unshare >/dev/null; then
  how="none: the unshare command is missing (package util-linux)"
elif [ "$(id -u)" -eq 0 ] && unshare --net -- "$self" --lo-up true 2>/dev/null; then
  how="root"
elif unshare --map-root-user --net -- "$self" --lo-up-as "$(id -u)" "$(id -g)" true 2>/dev/null; then
  how="user"
else
  how="none: this system allows neither a network namespace nor a user namespace to make one"
fi

if [ "${1:-}" = --how ]; then
  case "$how" in
    root) echo "a network namespace made as root, with only loopback up" ;;
    user) echo "a network namespace made in a user namespace, with only loopback up," \
               "the command running as $(id -un)" ;;
    *) echo "${how#none: }"; exit 1 ;;
  esac
  exit 0
fi
case "$how" in
  root) exec unshare --net -- "$self" --lo-up "$@" ;;
  user) exec unshare --map-root-user --net -- "$self" --lo-up-as "$(id -u)" "$(id -g)" "$@" ;;
  *) echo "offline.sh: cannot run offline: ${how#none: }" >&2; exit 1 ;;
esac
