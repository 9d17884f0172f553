#!/usr/bin/env bash
# Cross-compiles the Windows platform layer's Win32 part and its tests with
# mingw-w64 (warnings as errors) and runs them under wine. This covers the
# Windows platform layer only, not the whole program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PW_BUILD_DIR:-$root/build}/win"
bash "$root/scripts/install-deps.sh"

export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko prompts
# Non-ASCII file names need a locale the host has; C.UTF-8 always exists.
export LC_ALL=C.UTF-8
mkdir -p "$build" "$WINEPREFIX"
# A persistent server, and a prefix made before ctest runs: wine's services
# would otherwise inherit ctest's output pipe and hold every test up.
wineserver -k 2>/dev/null || true  # one left over from an interrupted run
wineserver --persistent
trap 'wineserver -k || true' EXIT
wineboot --init >"$build/wineboot.log" 2>&1 || true

cmake -S "$root/tests/win" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/tests/win/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --parallel "$(nproc)"
cd "$build"
ctest --output-on-failure --timeout 300
