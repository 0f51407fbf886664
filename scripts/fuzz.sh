#!/usr/bin/env bash
# Builds the record readers' libFuzzer target with clang (address + undefined sanitizers) and runs
# it for the given number of seconds (default 60) over the seed corpus of real bodies.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/scripts/setup"
out="$root/build-fuzz"
mkdir -p "$out/corpus"
cxx=clang++-16
# libstdc++ 12 hides std::expected from compilers that report older concepts support; clang 16
# implements what it needs, so the feature macro is raised to match.
flags=(-std=c++2b -O1 -g -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/pellix-records/src")
mapfile -t sources < <(find "$root/pellix-records/src" -name '*.cpp' ! -name '*_test.cpp' ! -name '*_fuzz.cpp')
"$cxx" "${flags[@]}" "${sources[@]}" "$root/pellix-records/src/records/records_fuzz.cpp" \
  -o "$out/records_fuzz"
cp -n "$root"/pellix-records/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$out/records_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 "$out/corpus"
