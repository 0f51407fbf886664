#!/usr/bin/env bash
# Builds the engine tests and the binding's tests (the C interface, its C++ wrapper and the
# engine client) with AddressSanitizer and UndefinedBehaviorSanitizer and runs them. With the Qt
# packages there (setup installs them), also three small programs of the application's tests: the
# capture preview's and playback's over the real engine, the screen target picker's on a virtual
# display, and the user's whole road through the window (rather than every model and window test).
# The files are compiled in unity batches: this build checks the running code, and the batches
# halve it.
# clang 16 builds it by default, in 45% less time than GCC 12 (see CMakeLists.txt);
# PELLIX_SANITIZE_COMPILER=gcc builds it with GCC instead.
# Usage: scripts/sanitize.sh [--configure]   (--configure: configure the tree and stop)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup"
build="$root/build-asan"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
case "${PELLIX_SANITIZE_COMPILER:-clang}" in
  clang) compilers=(-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16) ;;
  gcc)
    build="$root/build-asan-gcc"
    compilers=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc) ;;
  *) echo "PELLIX_SANITIZE_COMPILER is gcc or clang" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLIX_SANITIZE=ON \
  -DPELLIX_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD=ON \
  ${PELLIX_UNITY_BATCH:+-DCMAKE_UNITY_BUILD_BATCH_SIZE="$PELLIX_UNITY_BATCH"} "${compilers[@]}" \
  >/dev/null
[ "${1:-}" != --configure ] || exit 0
targets=(pellix_engine_tests pellix_ffi_tests pellix_bindings_tests engine_bridge_tests)
app_tests=()
listed=$(cmake --build "$build" --target help)
for program in models/pellix_app_preview_tests views/pellix_app_picker_tests \
  views/pellix_app_road_tests; do
  if grep -q "^${program#*/}:" <<<"$listed"; then
    targets+=("${program#*/}")
    app_tests+=("$build/pellix-app/$program")
  fi
done
source "$root/scripts/step-time.sh"
step_begin
cmake --build "$build" --target "${targets[@]}" -j "$(nproc 2>/dev/null || echo 2)"
step_end build
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A report names files and lines only through a symbolizer that reads the compiler's output.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
# The binaries whose longest shard runs longest start first, so that the short ones fill the
# cores at the end: the bridge's kill test alone runs 90 s under ASan, the engine's shards three
# to three and a half minutes each. Started last, the bridge's shards ran on after every other
# shard had ended (measured on two cores: about 340 s for the shards, where 300 s of them ran).
# The user's road (one language a shard) runs minutes on a busy machine, a recording's transcript
# among them: it starts first of all.
road=()
others=()
for program in "${app_tests[@]}"; do
  if [[ $program == */pellix_app_road_tests ]]; then road+=("$program"); else others+=("$program"); fi
done
step_begin
status=0
"$root/scripts/gtest-shards.sh" "${road[@]}" "$build/engine-bridge/engine_bridge_tests" \
  "$build/pellix-engine/pellix_engine_tests" "$build/pellix-ffi/pellix_ffi_tests" \
  "$build/pellix-bindings/pellix_bindings_tests" "${others[@]}" || status=$?
step_end tests
exit "$status"
