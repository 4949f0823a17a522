#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the application (not the tests) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

# The window needs a display (an X server or a Wayland compositor); without one Qt can only abort. Said before
# anything is installed or built. A platform chosen by hand that draws without a display (offscreen, vnc, …) needs
# none.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    case "${QT_QPA_PLATFORM:-xcb}" in
    xcb* | wayland*)
        echo "未找到显示器（DISPLAY 与 WAYLAND_DISPLAY 均未设置）。请在桌面会话中运行 scripts/run.sh；" >&2
        echo "只想看一眼界面，也可以在虚拟显示器中运行（xvfb-run 在 Debian 软件包 xvfb 中）：" >&2
        echo "  xvfb-run -a -s \"-screen 0 1440x960x24\" scripts/run.sh" >&2
        exit 1
        ;;
    esac
fi

source scripts/packages.sh
talvex_install_packages

build_dir=${TALVEX_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only the application and the libraries it links: the tests and benchmarks are scripts/test.sh's to build. They stay
# switched on in the configuration, which the build folder shares with scripts/test.sh.
cmake --build "$build_dir" --target VorniqTalvex --parallel "$(nproc)"

exec "$build_dir/src/VorniqTalvex" "$@"
