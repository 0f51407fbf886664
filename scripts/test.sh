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
source "$root/scripts/step-time.sh"
build="$root/build"
step_begin
"$root/scripts/build.sh" "$build"
step_end build
step_begin
cd "$build"
# One test more than there are cores: most tests spend much of their time waiting on a child, a
# timer, the sound server or a display, and as many as there are cores left a third of the CPU
# idle. Measured on two cores, a fresh clone's CI tree, beside CI's own run on two other cores:
# 636, 652 and 657 s of wall time instead of 853 s, for 916-973 s of CPU, with every test passed;
# a fourth run, which ctest ordered longest first from the earlier runs' times, took 586 s. (An
# older suite, in December, failed a shell test or the PulseAudio monitor test in two runs of
# four this way.)
# The idle-cost tests are the exception: each leaves the application alone for 30 s and counts
# its wake-ups, three cases of 37-46 s that used next to no CPU but held one of the run's slots (on two
# cores, a tenth of its 590 s). They run one after another beside the run, outside its count;
# the two ctest runs share the tree's Testing logs, so the figures of both are printed here.
idle='^Desktops/IdleCost\.'
idle_log=$(mktemp)
ctest --output-on-failure -R "$idle" >"$idle_log" 2>&1 &
idle_run=$!
status=0
ctest --output-on-failure -j "$(($(nproc 2>/dev/null || echo 2) + 1))" -E "$idle" || status=$?
wait "$idle_run" || status=$?
step_end tests
echo "== the idle-cost tests"
cat "$idle_log"
rm -f "$idle_log"
exit "$status"
