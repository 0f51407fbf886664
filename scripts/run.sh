#!/usr/bin/env bash
# Installs what is missing, builds and launches Pellix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup"
build="$root/build"
"$root/scripts/build.sh" "$build"
app="$build/pellix-app/pellix"
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "Pellix: the engine libraries and their tests are built in $build,"
echo "but the application itself is not built yet, so there is nothing to launch."
