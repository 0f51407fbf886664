#!/usr/bin/env bash
# Builds the engine tests and the binding's tests (the C interface, its C++ wrapper and the
# engine client) with AddressSanitizer and UndefinedBehaviorSanitizer and runs them.
# The files are compiled in unity batches: this build checks the running code, and the batches
# halve it.
# PELLIX_SANITIZE_COMPILER=clang builds it with clang 16, in 45% less time than GCC 12 (see
# CMakeLists.txt). GCC stays the default while a summary job retried the moment its failure is
# stored can be dropped (SummaryJob.AFailedGenerationLeavesTheJobInTheStateItsErrorCalls): the
# clang build's timing loses that race in 5 runs of 12.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup"
build="$root/build-asan"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
compilers=()
case "${PELLIX_SANITIZE_COMPILER:-gcc}" in
  gcc) ;;
  clang)
    build="$root/build-asan-clang"
    compilers=(-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16) ;;
  *) echo "PELLIX_SANITIZE_COMPILER is gcc or clang" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLIX_SANITIZE=ON \
  -DPELLIX_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD=ON "${compilers[@]}" >/dev/null
cmake --build "$build" --target pellix_engine_tests pellix_ffi_tests pellix_bindings_tests \
  engine_bridge_tests -j "$(nproc 2>/dev/null || echo 2)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$root/scripts/gtest-shards.sh" "$build/pellix-engine/pellix_engine_tests" \
  "$build/pellix-ffi/pellix_ffi_tests" "$build/pellix-bindings/pellix_bindings_tests" \
  "$build/engine-bridge/engine_bridge_tests"
