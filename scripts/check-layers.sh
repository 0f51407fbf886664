#!/usr/bin/env bash
# Fails when a file of the engine includes a folder placed above its own in the layer list of
# pellix-engine/README.md. Usage: scripts/check-layers.sh [engine-root]
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)/pellix-engine"}
src="$root/src"
# The numbered lines of the list give the order; a line's folders are in backticks, lower first.
order=$(awk '/^[0-9]+\. /{f=1} /^[0-9]+\. |^   /{ if (f) print } /^$/{f=0}' "$root/README.md" |
  grep -o '`[a-z_]*`' | tr -d '`')
[ -n "$order" ] || { echo "check-layers: no layer list in $root/README.md" >&2; exit 2; }
declare -A rank
i=0
for folder in $order; do rank[$folder]=$i; i=$((i + 1)); done

# The folders themselves: each has its place in the list.
status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if [ -z "${rank[$folder]+x}" ]; then
    echo "check-layers: src/$folder has no place in the layer list of $root/README.md"
    status=1
  fi
done
# Every include of a folder, in one pass over one grep (a process per line took minutes).
grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$src" \
    --include='*.h' --include='*.cpp' |
  awk -v src="$src/" -v order="${order//$'\n'/ }" '
    BEGIN { n = split(order, folders, " "); for (i = 1; i <= n; i++) rank[folders[i]] = i }
    {
      colon = index($0, ":"); file = substr($0, 1, colon - 1); rest = substr($0, colon + 1)
      text = substr(rest, index(rest, ":") + 1)
      relative = substr(file, length(src) + 1)
      folder = relative; sub(/\/.*/, "", folder)
      name = file; sub(/.*\//, "", name)
      # Tests and test-support headers may reach anything; a folder without a place is reported
      # above.
      if (name ~ /_test/ || name ~ /test_support/ || name ~ /_fuzz\.cpp$/ || !(folder in rank)) next
      target = text; sub(/^[^"]*"/, "", target); sub(/\/.*/, "", target)
      if (!(target in rank)) next  # a folder of another module (records, core)
      if (rank[target] > rank[folder]) {
        printf "check-layers: %s reaches up into %s/: %s\n", relative, target, text
        failed = 1
      }
    }
    END { exit failed }' || status=1

# The application and the engine client reach the engine only through the C interface: no file
# of pellix-app/ or engine-bridge/ outside the tests includes a header of the engine or of its
# core rules, and no target there but a test program links either library. The engine then
# exists once, inside libpellix_ffi.so. Test programs (files named *_test*, *test_support*, and
# everything under testing/, test_tools/, crash_child/ and exit_child/; targets named *_tests,
# *_child or *test*) may open the engine directly.
repo=$(dirname "$root")
engine_roots=("$repo/pellix-engine/src" "$repo/pellix-core/src")
own_roots=("$repo"/engine-bridge/src "$repo"/pellix-app/*/src "$repo"/pellix-app/platform/*/src)
is_test_file() {
  case "$1" in
    */testing/* | */test_tools/* | */crash_child/* | */exit_child/*) return 0 ;;
    *_test* | *test_support* | *_fuzz.cpp) return 0 ;;
  esac
  return 1
}
while IFS= read -r line; do
  file=${line%%:*}
  relative=${file#"$repo"/}
  is_test_file "$relative" && continue
  header=${line#*\"}
  header=${header%%\"*}
  engine_header=no
  for r in "${engine_roots[@]}"; do [ -e "$r/$header" ] && engine_header=yes; done
  [ $engine_header = yes ] || continue
  # The application's own folder of the same name (capture/) is not the engine's.
  for r in "${own_roots[@]}"; do [ -e "$r/$header" ] && engine_header=no; done
  [ $engine_header = yes ] || continue
  echo "check-layers: $relative includes the engine's $header (reach it through the C interface)"
  status=1
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' \
  "$repo/pellix-app" "$repo/engine-bridge" --include='*.h' --include='*.cpp')
# The targets that link the engine or its core rules, from every target_link_libraries and
# pellix_module call of the two folders' CMakeLists.txt.
linking=$(find "$repo/pellix-app" "$repo/engine-bridge" -name CMakeLists.txt -print0 |
  xargs -0 perl -0777 -ne '
    s/#[^\n]*//g;
    while (/\b(target_link_libraries|pellix_module)\s*\(\s*(\S+)([^)]*)\)/g) {
      my ($call, $target, $rest) = ($1, $2, $3);
      $target = "pellix_$target" if $call eq "pellix_module";
      $rest =~ s/\bPCH\b.*//s if $call eq "pellix_module";
      next if $target =~ /_tests$|_child$|test|\$\{name\}/;
      print "$target\n" if $rest =~ /\bpellix_(engine|core)\b/;
    }' | sort -u)
for target in $linking; do
  echo "check-layers: $target links the engine (reach it through the C interface)"
  status=1
done
exit $status
