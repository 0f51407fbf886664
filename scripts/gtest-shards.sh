#!/usr/bin/env bash
# Runs GoogleTest binaries split into shards, as many side by side as there are cores, and fails
# when any shard fails. Each shard is one process that runs its share of a binary's tests in
# order, so the sanitizers still see tests sharing a process; a shard's output is printed whole
# when it ends. Usage: scripts/gtest-shards.sh <test binary>...
set -euo pipefail
jobs=${PELLIX_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

declare -A name_of=() log_of=()
failed=()
running=0
started=0
finish_one() {
  local pid status=0
  wait -n -p pid || status=$?
  running=$((running - 1))
  local name=${name_of[$pid]}
  echo "== $name"
  cat "${log_of[$pid]}"
  [ "$status" -eq 0 ] || failed+=("$name")
}
for binary in "$@"; do
  for ((shard = 0; shard < jobs; shard++)); do
    [ "$running" -lt "$jobs" ] || finish_one
    started=$((started + 1))
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard "$binary" >"$logs/$started.log" 2>&1 &
    log_of[$!]="$logs/$started.log"
    name_of[$!]="$(basename "$binary") shard $((shard + 1))/$jobs"
    running=$((running + 1))
  done
done
while [ "$running" -gt 0 ]; do finish_one; done
if [ ${#failed[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
