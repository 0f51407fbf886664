#!/usr/bin/env bash
# Fails unless the library's dynamic symbol table defines exactly the contract's names.
set -euo pipefail
library=$1
names=$2
expected=$(mktemp)
actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT
"$names" | sort > "$expected"
nm -D --defined-only "$library" | awk '{print $3}' | grep -v '^$' | sort > "$actual"
if ! diff -u "$expected" "$actual"; then
  echo "exported names differ from the contract (- expected, + exported)" >&2
  exit 1
fi
echo "1 passed, 0 failed"
