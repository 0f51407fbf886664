#!/usr/bin/env bash
# Makes the Debian package of the application (pellix_<version>_<arch>.deb in the package tree,
# build-package/ unless a folder is given), from the same install rules as `cmake --install`.
# Install it with: sudo apt-get install ./build-package/pellix_*.deb
# Usage: scripts/package.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-package"}
"$root/scripts/setup"
PELLIX_BENCHMARKS=OFF "$root/scripts/build.sh" "$build" -DPELLIX_TESTS=OFF
cd "$build"
cpack -G DEB
ls "$build"/pellix_*.deb
