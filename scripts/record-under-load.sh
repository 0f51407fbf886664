#!/usr/bin/env bash
# Records several recordings at once (bench/recording_under_load_bench.cpp) while stress-ng
# loads the CPUs at the lowest priority, as a compile or a render does on a user's machine.
#   scripts/record-under-load.sh [build dir] [seconds] [stress workers]
# The defaults are build, 600 s and one worker per core (stress-ng --cpu 0). The recordings
# must all run to the end: the benchmark's "failed" counter is then 0.
set -euo pipefail
build=${1:-build}
seconds=${2:-600}
workers=${3:-0}
bench="$build/bench/recording_under_load_bench"
[[ -x $bench ]] || { echo "build $bench first (-DPELLIX_BENCHMARKS=ON)" >&2; exit 2; }
command -v stress-ng >/dev/null || { echo "stress-ng is not installed" >&2; exit 2; }
nice -n 19 stress-ng --cpu "$workers" --timeout "$((seconds + 60))s" --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true' EXIT
PELLIX_LOAD_SECONDS=$seconds "$bench" --benchmark_counters_tabular=true
