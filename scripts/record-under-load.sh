#!/usr/bin/env bash
# Records several recordings at once (bench/recording_under_load_bench.cpp) while stress-ng
# loads the CPUs at the lowest priority, as a compile or a render does on a user's machine.
#   scripts/record-under-load.sh [build dir] [seconds] [stress workers]
# The defaults are build, 600 s and one worker per core (stress-ng --cpu 0). The recordings
# must all run to the end and their tracks hold their tone in every millisecond: the
# benchmark's "failed" and "dips" counters are then 0, and the script fails otherwise.
set -euo pipefail
build=${1:-build}
seconds=${2:-600}
workers=${3:-0}
bench="$build/bench/recording_under_load_bench"
[[ -x $bench ]] || { echo "build $bench first (-DPELLIX_BENCHMARKS=ON)" >&2; exit 2; }
command -v stress-ng >/dev/null || { echo "stress-ng is not installed" >&2; exit 2; }
nice -n 19 stress-ng --cpu "$workers" --timeout "$((seconds + 60))s" --quiet &
stress=$!
report=$(mktemp)
trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true; rm -f "$report"' EXIT
PELLIX_LOAD_SECONDS=$seconds "$bench" --benchmark_counters_tabular=true \
  --benchmark_out="$report" --benchmark_out_format=json
# A run that was skipped (no sound server) has no counters, and fails too.
awk -F'[:,]' '/"(failed|dips)"/ { seen++; if ($2 + 0 != 0) bad = 1 }
  END { exit (seen == 2 && !bad) ? 0 : 1 }' "$report" || {
  echo "a recording failed, or a track fell silent for a millisecond" >&2
  exit 1
}
