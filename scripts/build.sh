#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh [build-dir] [extra cmake args...]
# The default type is Release, the one the benchmarks are measured in, so that every test run
# also proves the optimised build compiles without warnings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
shift || true
# PELLIX_JOBS=N caps the compile jobs (several trees building on one machine at once).
jobs=${PELLIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Let clones of the repository share one compiler cache: paths are hashed relative to the root.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# Settings from the environment (CI sets them all):
#   PELLIX_UNITY_BUILD=ON     compiles the files in unity batches: far less work for a build from
#                             scratch, far more for an edit-compile cycle.
#   PELLIX_UNITY_BATCH=N      joins N files per unity batch instead of CMakeLists.txt's 24.
#   PELLIX_BENCHMARKS=OFF     leaves the benchmark programs out (ON brings them back).
#   PELLIX_TESTS_ELSEWHERE=a;b  leaves test programs a and b out of the build and of ctest.
#   PELLIX_RELEASE_FLAGS=...  replaces the Release build's -O3 -g1 (see CMakeLists.txt). Unset,
#                             a tree CI built goes back to -O3 -g1, so that no benchmark measures
#                             CI's build.
#   PELLIX_COMPILER=clang     builds with clang 16 instead of GCC 12 (CI's unoptimised build, see
#                             .ci/run). A tree built with the other compiler is configured afresh,
#                             so unset, a tree CI built goes back to GCC.
compiler=()
case "${PELLIX_COMPILER:-gcc}" in
  gcc) ;;
  clang) compiler=(-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16) ;;
  *) echo "PELLIX_COMPILER is gcc or clang" >&2; exit 2 ;;
esac
cache="$build/CMakeCache.txt"
cached_compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache" 2>/dev/null || true)
fresh=()
cached_clang=no
[[ $cached_compiler != *clang* ]] || cached_clang=yes
wanted_clang=no
[ ${#compiler[@]} -eq 0 ] || wanted_clang=yes
if [ -n "$cached_compiler" ] && [ "$cached_clang" != "$wanted_clang" ]; then
  fresh=(--fresh)
  cache=/dev/null
fi
settings=()
if [ -n "${PELLIX_UNITY_BUILD:-}" ]; then
  settings+=(-DCMAKE_UNITY_BUILD="$PELLIX_UNITY_BUILD")
fi
if [ -n "${PELLIX_UNITY_BATCH:-}" ]; then
  settings+=(-DCMAKE_UNITY_BUILD_BATCH_SIZE="$PELLIX_UNITY_BATCH")
fi
# Unset, a tree CI built gets its benchmarks and test programs back.
cached_elsewhere=$(sed -n 's/^PELLIX_TESTS_ELSEWHERE:STRING=//p' "$cache" 2>/dev/null || true)
if [ "${PELLIX_TESTS_ELSEWHERE:-}" != "$cached_elsewhere" ]; then
  settings+=(-DPELLIX_TESTS_ELSEWHERE="${PELLIX_TESTS_ELSEWHERE:-}")
fi
cached_benchmarks=$(sed -n 's/^PELLIX_BENCHMARKS:BOOL=//p' "$cache" 2>/dev/null || true)
if [ "${PELLIX_BENCHMARKS:-ON}" != "${cached_benchmarks:-ON}" ]; then
  settings+=(-DPELLIX_BENCHMARKS="${PELLIX_BENCHMARKS:-ON}")
fi
cached_flags=$(sed -n 's/^PELLIX_RELEASE_FLAGS:STRING=//p' "$cache" 2>/dev/null || true)
if [ "${PELLIX_RELEASE_FLAGS:-}" != "$cached_flags" ]; then
  settings+=(-DPELLIX_RELEASE_FLAGS="${PELLIX_RELEASE_FLAGS:-}")
fi
if [ ! -f "$build/build.ninja" ] || [ ${#fresh[@]} -gt 0 ]; then
  cmake "${fresh[@]}" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${compiler[@]}" \
    "${settings[@]}" "$@"
elif [ $# -gt 0 ] || [ ${#settings[@]} -gt 0 ]; then
  cmake -S "$root" -B "$build" "${settings[@]}" "$@"
fi
cmake --build "$build" -j "$jobs"
