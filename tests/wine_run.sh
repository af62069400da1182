#!/bin/sh
# Runs the test program under Wine for ctest: wine_run.sh WINE PROGRAM ARGS...
#
# Now and then, with many programs starting at once, a Wine launch fails
# before the program runs: it exits at once, printing nothing or only Wine's
# own loader errors ("err:virtual:... failed to map the shared user data").
# The test program prints before its first test begins, so a run that ended
# with nothing on standard output never reached a test: it is launched again
# (at most twice more) instead of being reported as a test's failure. A run
# that printed anything of its own is reported exactly as it ended.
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

# True when the run failed and printed nothing but Wine's own messages.
never_started() {
  [ "$1" -ne 0 ] && [ ! -s "$out" ] &&
    ! grep -qvE '^(err|fixme|warn):|^wine: ' "$err"
}

run "$@"
status=$?
for retry in 1 2; do
  never_started "$status" || break
  echo "wine_run: the launch ended with status $status before the program" \
    "ran ($(head -c 200 "$err" | tr '\n' ' ')); launching it again" >&2
  run "$@"
  status=$?
done
cat "$out"
cat "$err" >&2
exit "$status"
