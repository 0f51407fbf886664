#!/usr/bin/env bash
# Builds the engine tests with ThreadSanitizer and runs them: the runtime, its primitives, the
# job registry and the engine's open and shutdown under concurrent load; and the binding's frame
# (handles, futures, callbacks answered from other threads) and its C++ wrapper.
# The libraries build at -O1 (PELLIX_TSAN), and the files are compiled in unity batches.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup"
build="$root/build-tsan"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLIX_TSAN=ON \
  -DPELLIX_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$build" --target pellix_engine_tests pellix_ffi_tests pellix_bindings_tests \
  -j "$(nproc 2>/dev/null || echo 2)"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
"$root/scripts/gtest-shards.sh" "$build/pellix-engine/pellix_engine_tests" \
  "$build/pellix-ffi/pellix_ffi_tests" "$build/pellix-bindings/pellix_bindings_tests"
