#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every file of the source tree names its licence in its first three lines
# (after a shebang or a roff header): "SPDX-License-Identifier: MIT". Left
# out are the files that hold no source of ours or have no room for a
# comment: LICENSE itself, the fuzz seeds (raw datagrams and reports) and the
# Debian control data, whose formats allow none (copyright names the licence
# in its own fields). The files are those git tracks or would (new ones not
# ignored); in a tree without git every file outside build directories.
#
# Usage: check_spdx.sh SOURCE_DIR   names each file without the line; fails
#                                   when there is one, or no file at all
#        check_spdx.sh --self-test  the check on a tree made for it
set -euo pipefail

skipped='^(LICENSE|fuzz/corpus/.*|packaging/debian/(changelog|copyright|[^/]*\.symbols|[^/]*\.triggers))$'

files_of() {
  if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$1" ls-files --cached --others --exclude-standard
  else
    (cd "$1" && find . \( -name build -o -name 'build-*' -o -name .git -o -name __pycache__ \) \
      -prune -o -type f -print | sed 's|^\./||' | sort)
  fi
}

# The files of DIR without the line, one a line; fails on an empty tree.
missing_in() {
  local dir=$1 count=0 path
  while IFS= read -r path; do
    [[ $path =~ $skipped ]] && continue
    [ -f "$dir/$path" ] || continue  # deleted, not yet committed
    count=$((count + 1))
    head -n 3 -- "$dir/$path" | grep -q 'SPDX-License-Identifier: MIT' || echo "$path"
  done < <(files_of "$dir")
  [ "$count" -gt 0 ] || { echo "no files found in $dir" >&2; return 2; }
}

if [ "${1:-}" = --self-test ]; then
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' EXIT
  mkdir -p "$tree/src" "$tree/fuzz/corpus/x" "$tree/build/normal"
  printf '// SPDX-License-Identifier: MIT\nint a;\n' >"$tree/src/good.cpp"
  printf '#!/bin/sh\n# SPDX-License-Identifier: MIT\n' >"$tree/src/good.sh"
  printf 'int b;\n\n\n// SPDX-License-Identifier: MIT, too late\n' >"$tree/src/late.cpp"
  printf '// SPDX-License-Identifier: Apache-2.0\n' >"$tree/src/other.h"
  printf 'a datagram\n' >"$tree/fuzz/corpus/x/seed"
  printf 'the licence\n' >"$tree/LICENSE"
  printf 'generated\n' >"$tree/build/normal/out.cpp"
  printf 'no licence\n' >"$tree/README.md"
  got=$(missing_in "$tree")
  expected=$'README.md\nsrc/late.cpp\nsrc/other.h'
  [ "$got" = "$expected" ] || { printf 'found:\n%s\nexpected:\n%s\n' "$got" "$expected"; exit 1; }
  echo "the check names exactly the files without the line: ${got//$'\n'/, }"
  exit 0
fi

[ $# -eq 1 ] || { echo "usage: check_spdx.sh SOURCE_DIR | --self-test" >&2; exit 2; }
missing=$(missing_in "$1")
if [ -n "$missing" ]; then
  echo "files without 'SPDX-License-Identifier: MIT' in their first three lines:"
  echo "$missing"
  exit 1
fi
echo "every source file names its licence"
