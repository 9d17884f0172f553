#!/usr/bin/env bash
# The Windows side, cross-built with mingw-w64 (warnings as errors) and run
# under wine:
#   1. the platform layer's Win32 part and its own tests (tests/win);
#   2. the whole program and its test programs (build-windows.sh), the test
#      programs under wine on a virtual display, each with a time limit
#      (wine's crash dialog would wait for ever), as many at once as the
#      machine has cores; those with windows and the end-to-end ones three
#      times over;
#   3. the end-to-end smoke start of plotWarden.exe (smoke-windows.sh);
#   4. the zip and the installer, and the installed program's smoke start
#      and uninstall under wine.
# PW_WINE_TESTS: a ctest -R expression of the tests to run under wine (default:
# all of them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
base="${PW_BUILD_DIR:-$root/build}"
build="$base/win"
[ "${PW_SKIP_DEPS:-}" = 1 ] || bash "$root/scripts/install-deps.sh"

export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$base/wineprefix}"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko prompts
# Non-ASCII file names need a locale the host has; C.UTF-8 always exists.
export LC_ALL=C.UTF-8
mkdir -p "$build" "$WINEPREFIX"
# The virtual display comes first (see wine-session.sh).
. "$root/scripts/wine-session.sh"
start_virtual_display 100 149
# A persistent server, and a prefix made before ctest runs: wine's services
# would otherwise inherit ctest's output pipe and hold every test up.
wineserver -k 2>/dev/null || true  # one left over from an interrupted run
trap 'wineserver -k || true; kill "$xvfb" 2>/dev/null || true' EXIT
set_up_wine_prefix "$build/wineboot.log" desktop
wineserver --persistent

cmake -S "$root/tests/win" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/tests/win/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --parallel "$(nproc)"
(cd "$build" && ctest --output-on-failure --timeout 300)

program="$(PW_SKIP_DEPS=1 bash "$root/scripts/build-windows.sh")"
prefix="$(bash "$root/scripts/build-windows-deps.sh")"
export WINEPATH="$prefix/bin;/usr/lib/gcc/x86_64-w64-mingw32/12-posix;/usr/x86_64-w64-mingw32/lib"
tests="${PW_WINE_TESTS:-.*}"
# Wine starts its desktop process for a display with the first window there;
# started now, it holds no test's output pipe (ctest would wait for it).
timeout 60 wine "$program/tests/gui/gui_widgets_test.exe" --gtest_list_tests >/dev/null 2>&1 || true
(cd "$program" && ctest --output-on-failure --timeout 120 -j"$(nproc)" -R "^($tests)\$" -LE "gui|e2e")
# The programs with windows and the end-to-end ones three times over: a rare
# fault under load (a race with the system's thread pool, say) shows here
# rather than on a farmer's machine.
(cd "$program" && ctest --output-on-failure --timeout 120 -j"$(nproc)" -R "^($tests)\$" -L "gui|e2e" \
    --repeat until-fail:3)
kill "$xvfb" 2>/dev/null || true
unset DISPLAY
wineserver -k || true
bash "$root/scripts/smoke-windows.sh" "$program"
# The zip (every import of every file in it is in it or part of Windows) and
# the installer, which is run silently, smoke-tested and uninstalled.
setup="$(bash "$root/scripts/package-windows.sh" "$program" | tail -1)"
bash "$root/scripts/smoke-windows.sh" "$program" --setup "$setup"
