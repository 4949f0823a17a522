#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the application need.
# Sourced by run.sh and test.sh; installs only what is missing.
set -euo pipefail

TALVEX_PACKAGES=(
    cmake ninja-build g++ pkg-config libgtest-dev libbenchmark-dev
    qt6-base-dev qt6-multimedia-dev qt6-svg-dev qt6-image-formats-plugins qt6-translations-l10n
    gstreamer1.0-plugins-good gstreamer1.0-libav libgstreamer1.0-dev
    libsqlite3-dev sqlite3
    nlohmann-json3-dev
    libssl-dev
    libexiv2-dev
    libraw-dev
    libheif-dev
    libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
    libpoppler-cpp-dev
    libzip-dev
    libplist-dev
    libdlib-dev libdlib-data
    libimage-exiftool-perl
    libfuse3-dev fuse3
    btrfs-progs
    fonts-noto-cjk breeze-icon-theme
    libfuse3-dev
)

talvex_missing_packages() {
    local missing=()
    local pkg
    for pkg in "${TALVEX_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    echo "${missing[@]:-}"
}

talvex_install_packages() {
    local missing
    missing=$(talvex_missing_packages)
    if [ -z "$missing" ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "缺少软件包。请以 root 身份运行：" >&2
        echo "  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing" >&2
        return 1
    fi
    echo "Installing: $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
}

# Test photographs that Debian ships inside other packages are taken out of the package files themselves,
# so the tests need not install those packages and all they pull in. Missing fixtures only make their
# tests skip.
talvex_fetch_fixtures() {
    local target=$1/faces/astronaut.png
    if [ -f "$target" ]; then
        return 0
    fi
    local work
    work=$(mktemp -d)
    if (cd "$work" && apt-get download -q python3-skimage >/dev/null 2>&1); then
        dpkg-deb --fsys-tarfile "$work"/python3-skimage_*.deb \
            | tar -x -C "$work" ./usr/lib/python3/dist-packages/skimage/data/astronaut.png 2>/dev/null || true
        if [ -f "$work/usr/lib/python3/dist-packages/skimage/data/astronaut.png" ]; then
            mkdir -p "$(dirname "$target")"
            mv "$work/usr/lib/python3/dist-packages/skimage/data/astronaut.png" "$target"
        fi
    fi
    rm -rf "$work"
    [ -f "$target" ] || echo "Face photograph not available; the face tests will skip." >&2
}
