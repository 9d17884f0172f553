#!/bin/sh
# Runs a cross-built program under wine with a time limit of its own
# (PW_WINE_TIMEOUT seconds, 120 by default): a program stuck under wine (a
# dialog nobody answers) is ended, and its test fails instead of waiting.
exec timeout --foreground -k 10 "${PW_WINE_TIMEOUT:-120}" wine "$@"
