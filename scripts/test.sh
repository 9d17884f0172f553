#!/usr/bin/env bash
# Installs what is needed, builds plotWarden with warnings as errors and runs
# every test. Extra arguments go to CMake (e.g. -DPW_SANITIZE=ON).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PW_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPW_WERROR=ON "$@"
cmake --build "$build" --parallel "$(nproc)"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600

# The Windows platform layer, cross-compiled and run under wine.
PW_BUILD_DIR="$build" bash "$root/scripts/test-windows.sh"
