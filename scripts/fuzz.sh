#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address + undefined sanitizers) and runs each for the
# given number of seconds (default 20) over its seeds:
#   records_fuzz             record readers       seeds written from the fuzzed kinds list
#   translation_output_fuzz  translation answers  pellix-core/fuzz/translation_output
#   summary_answer_fuzz      summary answers      pellix-core/fuzz/summary_answer
#   pcm_journal_fuzz         PCM journal blocks   pellix-engine/fuzz/pcm_journal
#   ffi_wire_engine_fuzz     binding values the engine reads   pellix-ffi/fuzz/wire_engine
#   ffi_wire_ui_fuzz         binding values the UI side reads  pellix-bindings/fuzz/wire_ui
#   sse_decoder_fuzz         streamed answers     pellix-engine/fuzz/sse_decoder
#   agent_messages_fuzz      agent output lines   pellix-engine/fuzz/agent_messages
#   picture_fuzz             imported pictures    pellix-app/platform/documents/fuzz/picture
# Usage: scripts/fuzz.sh [seconds per target] [target...]
# The objects are this script's own, at -O1, although scripts/sanitize.sh has just compiled most
# of the same sources with the same sanitizers: linked from that -O0 tree instead (its libraries
# built with -fsanitize=fuzzer-no-link), the fuzzers ran 4 to 40 times fewer inputs in their time,
# and the instrumentation slowed that tree's tests by a sixth. Measured on two cores, it took this
# script from 197 s to 125 s but added 27 s to the sanitizer tests; that tree's libraries at -O1
# compiled in four times the CPU time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
"$root/scripts/setup"
out="$root/build-fuzz"
mkdir -p "$out/obj" "$out/corpus"
cxx=clang++-16
jobs=$(nproc 2>/dev/null || echo 2)
# libstdc++ 12 hides std::expected from compilers that report older concepts support; clang 16
# implements what it needs, so the feature macro is raised to match.
flags=(-std=c++2b -O1 -gline-tables-only
       -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
       -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I"$root/pellix-records/src" -I"$root/pellix-core/src" -I"$root/pellix-engine/src"
       -I"$root/pellix-ffi/include" -I"$root/pellix-bindings/src"
       -I"$root/engine-bridge/src" -I"$root/pellix-app/platform/documents/src"
       $(pkg-config --cflags Qt6Gui libheif))
libs=(-licui18n -licuuc -lcrypto -lz -ldeflate -lsqlite3 -lsimdjson -lcurl)
# The application's readers are fuzzed with the one source they need, named here and compiled
# alone, rather than the closure of their headers: those reach the binding's codecs through the
# engine client's types, whose sources would join the shared libraries of every program.
declare -A own_sources_of=(
  [picture_fuzz]=pellix-app/platform/documents/src/platform/documents/picture.cpp
)
# Libraries only some programs need, beside those all of them link.
declare -A libs_of=(
  [picture_fuzz]="$(pkg-config --libs Qt6Gui libheif)"
)
# libpng prints each damaged picture's error itself, thousands of lines a run: the picture fuzzer's
# own stderr is closed, while libFuzzer and the sanitizers report on a copy of it.
declare -A options_of=(
  [picture_fuzz]=-close_fd_mask=2
)

declare -A source_of=(
  [records_fuzz]=pellix-records/src/records/records_fuzz.cpp
  [translation_output_fuzz]=pellix-core/src/core/translation/output_fuzz.cpp
  [summary_answer_fuzz]=pellix-core/src/core/summary/summary_answer_fuzz.cpp
  [pcm_journal_fuzz]=pellix-engine/src/journal/pcm_journal_fuzz.cpp
  [ffi_wire_engine_fuzz]=pellix-ffi/src/ffi/wire_engine_fuzz.cpp
  [ffi_wire_ui_fuzz]=pellix-bindings/src/bindings/wire_ui_fuzz.cpp
  [sse_decoder_fuzz]=pellix-engine/src/inference/sse_decoder_fuzz.cpp
  [agent_messages_fuzz]=pellix-engine/src/agents/agent_messages_fuzz.cpp
  [picture_fuzz]=pellix-app/platform/documents/src/platform/documents/picture_fuzz.cpp
)
declare -A seeds_of=(
  [translation_output_fuzz]=pellix-core/fuzz/translation_output
  [summary_answer_fuzz]=pellix-core/fuzz/summary_answer
  [pcm_journal_fuzz]=pellix-engine/fuzz/pcm_journal
  [ffi_wire_engine_fuzz]=pellix-ffi/fuzz/wire_engine
  [ffi_wire_ui_fuzz]=pellix-bindings/fuzz/wire_ui
  [sse_decoder_fuzz]=pellix-engine/fuzz/sse_decoder
  [agent_messages_fuzz]=pellix-engine/fuzz/agent_messages
  [picture_fuzz]=pellix-app/platform/documents/fuzz/picture
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(records_fuzz translation_output_fuzz summary_answer_fuzz
                                     pcm_journal_fuzz ffi_wire_engine_fuzz ffi_wire_ui_fuzz
                                     sse_decoder_fuzz agent_messages_fuzz picture_fuzz)

# The sources a program needs: its own files and, transitively, the .cpp beside every project
# header they include (one concept, one file pair). The record framework's sources come along
# whole: several of its headers are served by a shared source. Each file's includes are read
# once, however many programs need it.
declare -A paired_of=()
paired_sources() {  # the .cpp files beside the project headers $1 includes, into paired_of[$1]
  local header paired list=""
  while read -r header; do
    paired=${header%.h}.cpp
    if [ -f "$paired" ]; then list+="$paired "; fi
  done < <(includes_of "$1" | tr ' \\' '\n\n' | grep -E "^$root/pellix-[a-z]+/src/.+\.h$" || true)
  paired_of[$1]=$list
}
includes_of() {  # the files source $1 includes: its object's dependency list while that is current
  local object
  object=$(object_of "$1")
  if [ -f "${object%.o}.d" ] && up_to_date "$object" $(dependencies_of "$object"); then
    cat "${object%.o}.d"
  else
    "$cxx" "${flags[@]}" -MM "$1"
  fi
}
closure() {  # into closure_files, the program's own file first
  local -A seen=()
  local queue=("$@")
  closure_files=()
  queue+=($(find "$root/pellix-records/src" -name '*.cpp' ! -name '*_test.cpp' ! -name '*_fuzz.cpp'))
  while [ ${#queue[@]} -gt 0 ]; do
    local file=${queue[0]}
    queue=("${queue[@]:1}")
    [ -z "${seen[$file]:-}" ] || continue
    seen[$file]=1
    closure_files+=("$file")
    [ -n "${paired_of[$file]+x}" ] || paired_sources "$file"
    queue+=(${paired_of[$file]})
  done
}

object_of() { local rel=${1#"$root"/}; echo "$out/obj/${rel//\//_}.o"; }

# An object is up to date when it is newer than this script (its flags) and than every file its
# dependency list (written beside it by -MD) names; a build that was stopped midway left no
# object or an older one.
up_to_date() {  # <object> [file...]: the object exists and is newer than each file
  local object=$1 file
  shift
  [ -f "$object" ] && [ ! "$root/scripts/fuzz.sh" -nt "$object" ] || return 1
  for file in "$@"; do
    [ ! "$file" -nt "$object" ] || return 1
  done
}
dependencies_of() {  # <object>: the files its dependency list names
  sed -e 's/^[^ ]*: //' -e 's/\\$//' "${1%.o}.d"
}

# The files compile in the order given, each once: a program's own file, which instantiates the
# most (records_fuzz.cpp alone is a third of this build), comes before its sources and does not
# start last, to run alone at the end.
compile_all() {
  local file object
  for file in "$@"; do
    object=$(object_of "$file")
    if [ ! -f "${object%.o}.d" ] || ! up_to_date "$object" $(dependencies_of "$object"); then
      echo "$file"
    fi
  done | awk '!seen[$0]++' | xargs -r -P "$jobs" -I{} sh -c \
    '"$0" "$@" -MD -c "{}" -o "$(echo "{}" | sed "s|^$ROOT/||; s|/|_|g; s|^|$OUT/obj/|; s|\$|.o|")"' \
    "$cxx" "${flags[@]}"
}

export ROOT="$root" OUT="$out"
# The programs' own files, and the union of the sources they need. The sources are compiled in one
# unity file per library rather than one by one: each file alone parsed the same heavy headers
# (nlohmann-json, the record framework) at -O1 under three sanitizers, 4-7 s of CPU for a small
# file. Measured side by side on two cores each, this script (2 s per fuzzer) took 322 s and
# 351 s of CPU time instead of 489 s and 470 s. Every program links against an archive of all of them, so a unity object one needs
# brings nothing that is not there.
harnesses=()
declare -A shared=()
for target in "${targets[@]}"; do
  main="$root/${source_of[$target]:?unknown fuzz target $target}"
  if [ -n "${own_sources_of[$target]:-}" ]; then
    harnesses+=("$main" "$root/${own_sources_of[$target]}")
    continue
  fi
  closure "$main"
  harnesses+=("$main")
  for file in "${closure_files[@]:1}"; do shared[$file]=1; done
done
mkdir -p "$out/unity"
units=()
mapfile -t shared_files < <(printf '%s\n' "${!shared[@]}" | sort)
for library in $(printf '%s\n' "${shared_files[@]}" | sed "s|^$root/||; s|/.*||" | sort -u); do
  unity="$out/unity/$library.cpp"
  content=$(printf '%s\n' "${shared_files[@]}" | grep "^$root/$library/" |
              grep -v '/records_instances_[^/]*\.cpp$' | sed 's|.*|#include "&"|' || true)
  [ -n "$content" ] || continue
  # Rewritten only when the list changes, so that its object stays up to date.
  if [ ! -f "$unity" ] || [ "$(cat "$unity")" != "$content" ]; then
    printf '%s\n' "$content" >"$unity"
  fi
  units+=("$unity")
done
# The record codecs' instance files each include the record headers in an order of their own
# (records/codec.h): inside a unity file, whose earlier files include the headers first, they
# would compile no codec. They compile alone.
for file in "${shared_files[@]}"; do
  [[ $file != */records_instances_*.cpp ]] || units+=("$file")
done
source "$root/scripts/step-time.sh"
step_begin
compile_all "${harnesses[@]}" "${units[@]}"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A crash report names files and lines only through the symbolizer of the compiler's own LLVM.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
shared_objects=()
for unit in "${units[@]}"; do shared_objects+=("$(object_of "$unit")"); done
# The linker takes from the archive only the objects a program uses.
if ! up_to_date "$out/shared.a" "${shared_objects[@]}"; then
  rm -f "$out/shared.a"
  ar qc "$out/shared.a" "${shared_objects[@]}"
fi
for target in "${targets[@]}"; do
  main="$root/${source_of[$target]}"
  objects=("$(object_of "$main")")
  [ -z "${own_sources_of[$target]:-}" ] || objects+=("$(object_of "$root/${own_sources_of[$target]}")")
  if ! up_to_date "$out/$target" "${objects[@]}" "$out/shared.a"; then
    "$cxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" "$out/shared.a" \
      "${libs[@]}" ${libs_of[$target]:-} -o "$out/$target"
  fi
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  if [ "$target" = records_fuzz ]; then
    # The seeds come from the fuzzed kinds list itself, so they follow any change to it.
    "$out/$target" --write-seeds "$root/pellix-records/fuzz/corpus" "$corpus"
  else
    cp "$root/${seeds_of[$target]}"/* "$corpus/"
  fi
done

step_end build
step_begin
# Each fuzzer is one process on one core: as many run side by side as there are cores, each for
# the full time, and each one's output is printed whole when it ends.
source "$root/scripts/parallel.sh"
for target in "${targets[@]}"; do
  parallel_start "$target: $seconds s" "$out/$target.log" \
    "$out/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 ${options_of[$target]:-} "$out/corpus/$target"
done
parallel_wait
step_end fuzzing
