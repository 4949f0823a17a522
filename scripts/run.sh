#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
talvex_install_packages

build_dir=${TALVEX_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "$(nproc)"

app="$build_dir/src/VorniqTalvex"
if [ ! -x "$app" ]; then
    echo "应用程序窗口尚未构建：目前只有核心库和它的测试（scripts/test.sh）。" >&2
    exit 1
fi
exec "$app" "$@"
