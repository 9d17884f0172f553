#!/bin/sh
# Runs a cross-built program under wine with a time limit of its own
# (PW_WINE_TIMEOUT seconds, 120 by default): a program stuck under wine (a
# dialog nobody answers) is ended, and its test fails instead of waiting.
# Its output goes through a file: a process it leaves behind (wine's helpers,
# a client's daemon) would otherwise hold ctest's pipe open after it ended.
out=$(mktemp) || exit 1
listing=no
for arg in "$@"; do
    [ "$arg" = --gtest_list_tests ] && listing=yes
done
tries=0
while :; do
    started=$(date +%s)
    timeout --foreground -k 10 "${PW_WINE_TIMEOUT:-120}" wine "$@" >"$out" 2>&1
    rc=$?
    # A run that failed at once without a word never started the program
    # (wine itself could not, on a loaded machine): tried again, and said
    # so. A program that ran and failed or crashed always says something.
    if [ "$rc" != 0 ] && [ ! -s "$out" ] && [ $(($(date +%s) - started)) -le 2 ] && [ "$tries" -lt 2 ]; then
        tries=$((tries + 1))
        echo "run-under-wine: wine ended with status $rc before the program started; again" >&2
        sleep 1
        continue
    fi
    # A listing that came back empty (wine still setting itself up) would
    # drop the program's tests without a word: asked again, then an error.
    if [ "$listing" = no ] || tr -d '\r' <"$out" | grep -q '^[A-Za-z0-9_/]*\.$'; then
        break
    fi
    tries=$((tries + 1))
    if [ "$tries" -ge 3 ]; then
        echo "run-under-wine: $1 listed no tests" >&2
        rc=1
        break
    fi
done
cat "$out"
rm -f "$out"
[ "$rc" = 0 ] || echo "run-under-wine: status $rc" >&2
exit $rc
