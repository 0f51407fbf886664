#!/usr/bin/env bash
# Builds the engine tests with ThreadSanitizer and runs them: the runtime, its primitives, the
# job registry and the engine's open and shutdown under concurrent load; and the binding's frame
# (handles, futures, callbacks answered from other threads) and its C++ wrapper. With the Qt
# packages there (setup installs them), also the application's models over the real engine: the
# engine client's thread pools, the capture pump and the models' coroutines.
# The libraries build at -O1 (PELLIX_TSAN), and the files are compiled in unity batches.
# GCC builds it, not clang 16 as for scripts/sanitize.sh: clang compiles this tree no faster
# (measured on two cores: 521 s of compile steps against GCC's 495 s), and its build does not run
# clean. Its ThreadSanitizer runtime stops the crash tests' children, which start threads after a
# fork, and at -O1 it once reported races inside Asio's per-thread cache of coroutine frames.
# GCC's build runs clean but for what scripts/tsan-suppressions.txt names (a task handed to Qt's
# thread pool, whose uninstrumented queue neither runtime can see).
# Usage: scripts/tsan.sh [--configure]   (--configure: configure the tree and stop)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup"
build="$root/build-tsan"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLIX_TSAN=ON \
  -DPELLIX_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD=ON \
  ${PELLIX_UNITY_BATCH:+-DCMAKE_UNITY_BUILD_BATCH_SIZE="$PELLIX_UNITY_BATCH"} >/dev/null
[ "${1:-}" != --configure ] || exit 0
targets=(pellix_engine_tests pellix_ffi_tests pellix_bindings_tests)
app_models=""
if cmake --build "$build" --target help | grep -q '^pellix_app_models_tests:'; then
  targets+=(pellix_app_models_tests)
  app_models="$build/pellix-app/models/pellix_app_models_tests"
fi
source "$root/scripts/step-time.sh"
step_begin
cmake --build "$build" --target "${targets[@]}" -j "$(nproc 2>/dev/null || echo 2)"
step_end build
# A kill test whose child starts threads starts it as a fresh process, this binary executed again
# as one of its child programs: a child that starts threads after a fork from a process that has
# run several stalls in ThreadSanitizer's copied registry of threads ("dup thread with used id"),
# which in a shard, after other tests, it did every time. die_after_fork=0 lets the forked
# children that start none (the storage layers' kill tests) run.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$root/scripts/tsan-suppressions.txt"
# The tests of the storage layers (storage, database, journal), which start no thread of their
# own, whose files start none either, run under AddressSanitizer alone: ThreadSanitizer has no
# second thread to find a race with. Their kill and power-cut tests cost 92 s of this run's 586 s
# of CPU time (measured on a busy machine), the whole of them 131 s. A file that starts a thread
# keeps its tests here, and so does a suite that another of the engine's test files shares.
suites_of() { sed -n -E 's/^(TEST|TEST_F|TEST_P|TYPED_TEST)\(([A-Za-z0-9_]+),.*/\2/p' "$@" | sort -u; }
engine_src="$root/pellix-engine/src"
lone=()
kept=()
while read -r file; do
  case "$file" in
    "$engine_src"/storage/* | "$engine_src"/database/* | "$engine_src"/journal/*)
      if ! grep -qE 'std::(j?thread|async)|asio::|thread_pool|Engine' "$file"; then
        lone+=("$file")
        continue
      fi ;;
  esac
  kept+=("$file")
done < <(find "$engine_src" -name '*_test.cpp')
filter=$(comm -23 <(suites_of "${lone[@]}") <(suites_of "${kept[@]}") |
           sed 's/.*/&.*:*\/&.*/' | paste -sd: -)
step_begin
GTEST_FILTER="-$filter" "$root/scripts/gtest-shards.sh" "$build/pellix-engine/pellix_engine_tests" \
  "$build/pellix-ffi/pellix_ffi_tests" "$build/pellix-bindings/pellix_bindings_tests"
step_end "engine tests"
# The model tests record in real time (a 20 ms pump, tones fed every 10 ms) and some wait on fixed
# timers (a readiness check of 800 ms that a quit must overtake): they run once the engine's shards
# are done, in shards of their own, one per core, so the machine's load does not starve them. Run
# beside the engine's shards (measured on two cores), a quit outlasted that check and a recording
# did not get ready in time; in two shards of their own they took 146 s instead of 225 s alone.
if [ -n "$app_models" ]; then
  step_begin
  "$root/scripts/gtest-shards.sh" "$app_models"
  step_end "model tests"
fi
