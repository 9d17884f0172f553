#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer, ASan and UBSan) and runs it.
# Usage: scripts/fuzz.sh [log|config|ranges] [seconds, default 600] [libFuzzer args]
#   log     the log-line parser and the statistics it feeds
#   config  config.yaml read, written and read again (round trip)
#   ranges  the services' allow lists against a bit-by-bit comparison
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="log"
if [ "${1:-}" = "log" ] || [ "${1:-}" = "config" ] || [ "${1:-}" = "ranges" ]; then
    target="$1"
    shift
fi
secs="${1:-600}"
shift || true
out="${PW_BUILD_DIR:-$root/build}/fuzz-$target"
mkdir -p "$out/corpus"
flags=(-std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
    -I "$root/src/core" $(pkg-config --cflags Qt6Core) -DQT_NO_KEYWORDS)
case "$target" in
log)
    cp -n "$root"/tests/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
    clang++ "${flags[@]}" "$root/tests/fuzz/log_parser_fuzz.cpp" \
        "$root/src/core/harvest/log_parser.cpp" "$root/src/core/harvest/statistics.cpp" \
        $(pkg-config --libs Qt6Core) -o "$out/fuzz"
    maxlen=4096
    ;;
config)
    cp -n "$root"/tests/fuzz/config-corpus/* "$out/corpus/" 2>/dev/null || true
    clang++ "${flags[@]}" "$root/tests/fuzz/config_roundtrip_fuzz.cpp" \
        "$root/src/core/forkconfig/config_tree.cpp" \
        $(pkg-config --libs Qt6Core yaml-cpp) -o "$out/fuzz"
    maxlen=8192
    ;;
ranges)
    clang++ "${flags[@]}" $(pkg-config --cflags Qt6Network) \
        "$root/tests/fuzz/address_ranges_fuzz.cpp" "$root/src/core/net/address_ranges.cpp" \
        $(pkg-config --libs Qt6Network) -o "$out/fuzz"
    maxlen=128
    ;;
esac
cd "$out"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ./fuzz -max_total_time="$secs" \
    -max_len="$maxlen" "$@" corpus
