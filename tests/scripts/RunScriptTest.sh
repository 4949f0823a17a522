#!/usr/bin/env bash
# scripts/run.sh without a display says what to do instead and stops before it installs or builds anything; with
# an X display, a Wayland display or a platform that needs none it goes on to the build. The package and build
# tools are stand-ins that note each call, and the build folder is a temporary one.
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
# Every package counts as installed; cmake notes its call and fails, which ends the script there.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
echo "called dpkg-query" >>"$TALVEX_TEST_CALLS"
printf 'install ok installed'
STUB
cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
echo "called cmake $*" >>"$TALVEX_TEST_CALLS"
exit 1
STUB
cp "$work/bin/cmake" "$work/bin/apt-get"
chmod +x "$work/bin/"*

failures=0
# Runs the script with only the given variables besides the stand-ins; leaves its exit code, its error output
# and the noted calls.
run() {
    rm -f "$work/calls"
    env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" TALVEX_TEST_CALLS="$work/calls" \
        TALVEX_BUILD_DIR="$work/build" "$@" bash "$source_dir/scripts/run.sh" >"$work/out" 2>"$work/err"
    code=$?
    calls=$(cat "$work/calls" 2>/dev/null)
}
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for case in "" "QT_QPA_PLATFORM=xcb" "QT_QPA_PLATFORM=wayland" "DISPLAY="; do
    run $case
    [ "$code" -ne 0 ] || fail "[$case] exit code 0 without a display"
    grep -q "未找到显示器" "$work/err" || fail "[$case] no word of the missing display: $(cat "$work/err")"
    grep -q "桌面会话" "$work/err" || fail "[$case] no desktop session suggested"
    grep -q "xvfb-run" "$work/err" || fail "[$case] no xvfb-run suggested"
    [ -z "$calls" ] || fail "[$case] something ran before the refusal: $calls"
    [ ! -e "$work/build" ] || fail "[$case] a build folder was made"
done

for case in "DISPLAY=:0" "WAYLAND_DISPLAY=wayland-0" "QT_QPA_PLATFORM=offscreen"; do
    run $case
    grep -q "未找到显示器" "$work/err" && fail "[$case] refused although it can show the window"
    echo "$calls" | grep -q "called cmake -S" || fail "[$case] the build did not start: $calls"
done

[ "$failures" -eq 0 ] && echo "run.sh display checks passed"
exit $((failures > 0))
