#!/usr/bin/env bash
# Builds the engine tests and the binding's tests (the C interface, its C++ wrapper and the
# engine client) with AddressSanitizer and UndefinedBehaviorSanitizer and runs them.
# The files are compiled in unity batches: this build checks the running code, and the batches
# halve it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup"
build="$root/build-asan"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLIX_SANITIZE=ON \
  -DPELLIX_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$build" --target pellix_engine_tests pellix_ffi_tests pellix_bindings_tests \
  engine_bridge_tests -j "$(nproc 2>/dev/null || echo 2)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$root/scripts/gtest-shards.sh" "$build/pellix-engine/pellix_engine_tests" \
  "$build/pellix-ffi/pellix_ffi_tests" "$build/pellix-bindings/pellix_bindings_tests" \
  "$build/engine-bridge/engine_bridge_tests"
