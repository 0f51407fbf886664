#!/usr/bin/env bash
# Installs what is missing, builds the application and its tests, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The benchmark programs, which no test runs, are left out: compiled at -O3 they took 510 s of
# CPU time before their links (measured with GCC 12, 34 files of 12-35 s each), a twentieth of
# a build from scratch. scripts/build.sh builds them (PELLIX_BENCHMARKS=ON here keeps them).
export PELLIX_BENCHMARKS=${PELLIX_BENCHMARKS:-OFF}
"$root/scripts/setup"
"$root/scripts/check-layers.sh"
build="$root/build"
"$root/scripts/build.sh" "$build"
cd "$build"
# As many tests at once as there are cores: one more (measured on two cores, 4 runs) took 172-208 s
# instead of 202 s, but two of the runs failed a shell test or the PulseAudio monitor test.
ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
