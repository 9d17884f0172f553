#!/usr/bin/env bash
# Builds the Debian package plotwarden_<version>_amd64.deb into the build
# folder (PW_BUILD_DIR, default ./build) and prints its path. Extra
# arguments go to CMake.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PW_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
# Installed under /usr: the programs then know their files belong to the package.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
cd "$build"
rm -f plotwarden_*.deb
cpack -G DEB >/dev/null
ls "$build"/plotwarden_*_amd64.deb
