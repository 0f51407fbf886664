#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup"
"$root/scripts/check-layers.sh"
build="$root/build"
"$root/scripts/build.sh" "$build"
cd "$build"
# As many tests at once as there are cores: one more (measured on two cores, 4 runs) took 172-208 s
# instead of 202 s, but two of the runs failed a shell test or the PulseAudio monitor test.
ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
