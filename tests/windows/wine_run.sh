#!/bin/bash
# Runs one Windows test program under wine: wine_run.sh WINE PROGRAM [ARGS...].
#
# A GoogleTest program prints, and flushes, before its first test starts.
# A run that fails having printed nothing at all never reached the program's
# own code: wine failed to start it (seen once, on a loaded machine, with no
# reason given, since the tests run with WINEDEBUG=-all). Such a start is
# tried once more, with wine's error messages on, so that a second failure
# shows why. A program that printed anything keeps its result as it is.
set -o pipefail
wine=$1
shift
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
trap 'exit 143' TERM INT
"$wine" "$@" 2>&1 | tee "$out"
status=$?
if [ "$status" -ne 0 ] && [ ! -s "$out" ]; then
  echo "wine_run: $1 ended with status $status before printing anything; starting it again" >&2
  WINEDEBUG=fixme-all "$wine" "$@"
  exit $?
fi
exit "$status"
