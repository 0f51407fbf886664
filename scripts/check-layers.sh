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
exit $status
