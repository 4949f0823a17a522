#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
talvex_install_packages

build_dir=${TALVEX_BUILD_DIR:-build}
werror=OFF
if [ "${CI:-}" = "true" ]; then
    werror=ON
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEX_WERROR="$werror"
cmake --build "$build_dir" --parallel "$(nproc)"
talvex_fetch_fixtures "$build_dir/fixtures"
cd "$build_dir"
ctest --output-on-failure --parallel "$(nproc)"
