#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and ntpserve (release), then runs the server in the
# foreground. Arguments go to ntpserve, e.g. --port 12300 --upstream HOST.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DNTPSERVER_BUILD_TESTS=OFF -DNTPSERVER_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target ntpserve >/dev/null
exec build/release/ntpserve "$@"
