#!/usr/bin/env bash
# Builds the log-line parser's fuzz target with clang (libFuzzer, ASan and
# UBSan) and runs it. Usage: scripts/fuzz.sh [seconds, default 600] [libFuzzer args]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${PW_BUILD_DIR:-$root/build}/fuzz"
secs="${1:-600}"
shift || true
mkdir -p "$out/corpus"
cp -n "$root"/tests/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
clang++ -std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I "$root/src/core" $(pkg-config --cflags Qt6Core) -DQT_NO_KEYWORDS \
    "$root/tests/fuzz/log_parser_fuzz.cpp" "$root/src/core/harvest/log_parser.cpp" \
    "$root/src/core/harvest/statistics.cpp" $(pkg-config --libs Qt6Core) -o "$out/log_parser_fuzz"
cd "$out"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ./log_parser_fuzz -max_total_time="$secs" \
    -max_len=4096 "$@" corpus
