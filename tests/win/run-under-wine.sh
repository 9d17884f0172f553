#!/bin/sh
# Runs a test program under wine with its output going to a file first: wine
# may start services during the run that inherit the program's output and
# outlive it, and ctest would wait for them if that output were its pipe.
out="$1.out"
wine "$@" >"$out" 2>&1
rc=$?
cat "$out"
exit $rc
