#!/usr/bin/env bash
# Builds plotWarden for 64-bit Windows: plotWarden.exe, plotwarden-headless.exe,
# pw-ca-service.exe, pw-publish.exe, the simulated client fork-sim.exe and the
# test programs, with mingw-w64 against the dependency prefix of
# build-windows-deps.sh, warnings as errors.
#   bash scripts/build-windows.sh [cmake options]
# Output in $PW_BUILD_DIR/win-program (default build/win-program). About 12
# processor-minutes; the first run also unpacks (or builds) the prefix.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PW_BUILD_DIR:-$root/build}/win-program"
[ "${PW_SKIP_DEPS:-}" = 1 ] || bash "$root/scripts/install-deps.sh" >&2
prefix="$(bash "$root/scripts/build-windows-deps.sh")"
# GCC 12's -O3 warns falsely about std::string copies (-Wrestrict): -O2.
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows-toolchain.cmake" -DPW_WIN_PREFIX="$prefix" \
    -DQT_HOST_PATH=/usr -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DPW_WERROR=ON -DPW_BUILD_BENCH=OFF "$@" >&2
cmake --build "$build" --parallel "$(nproc)" >&2
echo "$build"  # the only line on standard output
