#!/usr/bin/env bash
# Installs what is missing, builds the application and opens its window. Arguments go to Pellix.
# PELLIX_DATA_DIR chooses another library folder (the default is "Pellix Dev" in the XDG data
# folder). Without a sound server the window opens with no microphone to choose.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup"
build="$root/build"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target pellix -j "$(nproc 2>/dev/null || echo 2)"
exec "$build/pellix-app/pellix" "$@"
