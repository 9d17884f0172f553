#!/usr/bin/env bash
# Builds and runs the tests under a sanitizer: address (ASan + UBSan, the
# default) or thread (TSan). Extra arguments go to ctest (e.g. -R Store).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-address}"
shift || true
case "$kind" in
  address) opt="-DPW_SANITIZE=ON"; dir="$root/build-asan" ;;
  thread) opt="-DPW_TSAN=ON"; dir="$root/build-tsan" ;;
  *) echo "usage: $0 [address|thread] [ctest args]" >&2; exit 2 ;;
esac
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$dir" -G Ninja -DPW_WERROR=ON -DPW_BUILD_BENCH=OFF "$opt"
cmake --build "$dir" --parallel "$(nproc)"
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1"
cd "$dir"
ctest --output-on-failure --parallel "$(nproc)" "$@"
