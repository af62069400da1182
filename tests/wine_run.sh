#!/bin/sh
# Runs the test program under Wine for ctest: wine_run.sh WINE PROGRAM ARGS...
#
# Now and then, with many programs starting at once, a Wine launch ends with
# a failure status before the program has printed anything. The test program
# prints before its first test begins, so such a run never reached a test: it
# is made once more instead of being reported as a test's failure. A run that
# printed anything is reported exactly as it ended.
wine="$1"
shift
out="$(mktemp)" && err="$(mktemp)" || exit 1
child=
trap 'rm -f "$out" "$err"' EXIT
trap '[ -n "$child" ] && kill "$child" 2>/dev/null; exit 143' TERM INT

run() {
  "$wine" "$@" >"$out" 2>"$err" &
  child=$!
  wait "$child"
}

run "$@"
status=$?
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  echo "wine_run: the launch ended with status $status before the program" \
    "printed anything; launching it again" >&2
  run "$@"
  status=$?
fi
cat "$out"
cat "$err" >&2
exit "$status"
