#!/usr/bin/env bash
# Runs GoogleTest binaries split into shards, as many side by side as there are cores, and fails
# when any shard fails. Each shard is one process that runs its share of a binary's tests in
# order, so the sanitizers still see tests sharing a process; a shard's output is printed whole
# when it ends. Usage: scripts/gtest-shards.sh <test binary>...
set -euo pipefail
source "$(dirname "$0")/parallel.sh"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
shards=$parallel_jobs
for binary in "$@"; do
  for ((shard = 0; shard < shards; shard++)); do
    name="$(basename "$binary") shard $((shard + 1))/$shards"
    parallel_start "$name" "$logs/$(basename "$binary").$shard.log" \
      env GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$shard" "$binary"
  done
done
parallel_wait
