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

status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if [ -z "${rank[$folder]+x}" ]; then
    echo "check-layers: src/$folder has no place in the layer list of $root/README.md"
    status=1
    continue
  fi
  while IFS= read -r hit; do
    file=${hit%%:*}
    case "$(basename "$file")" in *_test*|*test_support*|*_fuzz.cpp) continue ;; esac
    target=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*"([a-z_]+)\/.*/\1/' <<<"$hit")
    [ -n "${rank[$target]+x}" ] || continue  # a folder of another module (records, core)
    if [ "${rank[$target]}" -gt "${rank[$folder]}" ]; then
      echo "check-layers: ${file#"$src"/} reaches up into $target/: ${hit#*:}"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$dir" \
             --include='*.h' --include='*.cpp' | sed -E 's/^([^:]+):[0-9]+:/\1:/')
done
exit $status
