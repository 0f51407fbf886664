#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup"
"$root/scripts/check-layers.sh"
build="$root/build"
"$root/scripts/build.sh" "$build"
cd "$build"
# One test more than there are cores: many wait on timers, children or sockets, their core idle.
ctest --output-on-failure -j "$(($(nproc 2>/dev/null || echo 2) + 1))"
