#!/bin/sh
# Runs a cross-built program under wine with a time limit of its own
# (PW_WINE_TIMEOUT seconds, 120 by default): a program stuck under wine (a
# dialog nobody answers) is ended, and its test fails instead of waiting.
# Its output goes through a file: a process it leaves behind (wine's helpers,
# a client's daemon) would otherwise hold ctest's pipe open after it ended.
out=$(mktemp) || exit 1
timeout --foreground -k 10 "${PW_WINE_TIMEOUT:-120}" wine "$@" >"$out" 2>&1
rc=$?
cat "$out"
rm -f "$out"
exit $rc
