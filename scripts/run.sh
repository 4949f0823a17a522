#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
talvex_install_packages

build_dir=${TALVEX_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "$(nproc)"

exec "$build_dir/src/VorniqTalvex" "$@"
