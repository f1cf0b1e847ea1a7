# SPDX-License-Identifier: MIT
# Sourced by the packaging tests that build the consumer in consumer/
# against a copy of the library outside the build tree. The sourcing script
# sets `version` (what the consumer must print), `tree` (where that copy
# is) and `tree_how` ("installed under", "unpacked under").

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

# A consumer prints "VERSION PATH-OF-THE-SHARED-OBJECT": the version of the
# library and, for the loaded shared object, a path inside the tree.
check_output() {
  local what=$1 out=$2 got_version got_path
  read -r got_version got_path <<<"$out"
  [ "$got_version" = "$version" ] || fail "$what printed version '$got_version', expected '$version'"
  got_path=$(realpath "$got_path")
  case "$got_path" in
    "$tree"/*) ;;
    *) fail "$what loaded $got_path, not the copy $tree_how $tree" ;;
  esac
  echo "$what: $out"
}

# The ntpserve at PROGRAM names itself and the library it loaded, of
# `version` both, and the loader finds that library inside the tree.
check_ntpserve() {
  local program=$1 said
  said=$("$program" --version)
  [ "$said" = "ntpserve $version (libntpserver $version)" ] ||
    fail "ntpserve --version printed '$said'"
  check_output "ntpserve" "$version $(
    ldd "$program" | sed -n 's/.*libntpserver\.so\.[0-9]* => \([^ ]*\).*/\1/p')"
}
