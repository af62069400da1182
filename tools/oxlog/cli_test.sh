#!/usr/bin/env bash
# Drives the oxlog program over logs that the example host writes through
# the library, and over torn and corrupted copies of them: exit codes,
# verdict lines, and a mend whose output verifies.
#   cli_test.sh OXLOG HOST LIBRARY WORK_DIR [EMULATOR]
# With an EMULATOR (Wine), paths given to the programs are on drive Z:.
set -u
OXLOG="$1" HOST="$2" LIBRARY="$3" WORK="$4" EMULATOR="${5:-}"
DRIVE=""
[ -z "$EMULATOR" ] || DRIVE="Z:"
failures=0

rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
channel="cli_$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"

run() {  # run PROGRAM ARGS...; sets out and rc
  out="$($EMULATOR "$@" 2>"$WORK/stderr")"
  rc=$?
  err="$(cat "$WORK/stderr")"
}

expect() {  # expect RC PATTERN DESCRIPTION  (pattern over stdout+stderr)
  if [ "$rc" -ne "$1" ] || ! grep -Eq -- "$2" <<<"$out$err"; then
    echo "FAIL: $3: exit $rc, output: $out $err" >&2
    failures=$((failures + 1))
  fi
}

oxlog() { run "$OXLOG" "$@"; }

run "$HOST" "$LIBRARY" "$DRIVE$WORK" "$channel" 3
expect 0 "host: done" "example host"
events="$WORK/VYN703_$channel/events.wal"
reservations="$(ls "$WORK"/MagicReservations/*.wal)"

# Valid logs: registration, 3 publications, 3 acknowledgements.
oxlog verify "$DRIVE$events"
expect 0 "^valid: event log, 7 records" "verify a valid event log"
oxlog verify "$DRIVE$reservations"
expect 0 "^valid: reservation log, 1 records" "verify a valid reservation log"
oxlog dump "$DRIVE$events" --json
expect 0 '^\{"record":1,' "dump --json"
[ "$(grep -c '^{"record":' <<<"$out")" -eq 7 ] ||
  { echo "FAIL: dump --json gave not 7 lines" >&2; failures=$((failures + 1)); }
oxlog dump "$DRIVE$events" --from 2 --count 1
expect 0 "^#2 @2176 publication side=1 pub_seq=1 origin_seq=1 subject_id=1001" \
  "dump --from --count"
oxlog dump "$DRIVE$reservations"
expect 0 "key_number=1 magic_number=100 check=valid" "dump a reservation log"
oxlog stats "$DRIVE$events"
expect 0 'acked_seq: side 1 3, side 2 0' "stats"

# Torn copies: one byte short.
cp "$events" "$WORK/events.torn" && truncate -s -1 "$WORK/events.torn"
oxlog verify "$DRIVE$WORK/events.torn"
expect 1 "^invalid: event log, record 7 at offset 12936: torn record" \
  "verify a torn event log"
cp "$reservations" "$WORK/res.torn" && truncate -s -1 "$WORK/res.torn"
oxlog verify "$DRIVE$WORK/res.torn"
expect 1 "^invalid: reservation log, record 1 at offset 16: torn record" \
  "verify a torn reservation log"

# Corrupted copies: one byte changed inside a record.
corrupt() {  # corrupt FILE OFFSET
  printf '\x7f' | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
cp "$events" "$WORK/events.bad" && corrupt "$WORK/events.bad" $((2176 + 30))
oxlog verify "$DRIVE$WORK/events.bad"
expect 1 "record 2 at offset 2176: checksum" "verify a corrupted event log"
cp "$reservations" "$WORK/res.bad" && corrupt "$WORK/res.bad" 20
oxlog verify "$DRIVE$WORK/res.bad"
expect 1 "record 1 at offset 16: digest" "verify a corrupted reservation log"

# Mend: a new file with the valid prefix, the original untouched.
cp "$WORK/events.bad" "$WORK/events.bad.orig"
oxlog mend "$DRIVE$WORK/events.bad" --out "$DRIVE$WORK/events.mended"
expect 0 "dropped 6 records and 0 trailing bytes from record 2" "mend"
cmp -s "$WORK/events.bad" "$WORK/events.bad.orig" ||
  { echo "FAIL: mend changed its input" >&2; failures=$((failures + 1)); }
oxlog verify "$DRIVE$WORK/events.mended"
expect 0 "^valid: event log, 1 records" "verify the mended log"
oxlog mend "$DRIVE$WORK/events.torn" --out "$DRIVE$WORK/events.mended"
expect 2 "exists" "mend onto an existing file"
oxlog mend "$DRIVE$WORK/res.torn" --out "$DRIVE$WORK/res.mended"
expect 0 "records, 16 bytes" "mend a torn reservation log"
oxlog verify "$DRIVE$WORK/res.mended"
expect 0 "^valid: reservation log, 0 records" "verify the mended reservations"

# Usage and unreadable files.
oxlog verify "$DRIVE$WORK/missing.wal"
expect 2 "cannot read" "verify a missing file"
oxlog
expect 2 "expects a command" "no command"
oxlog frobnicate
expect 2 "unknown command" "unknown command"
oxlog dump "$DRIVE$events" --from x
expect 2 "needs a number" "dump with a bad number"
oxlog region "no/such"
expect 2 "channel name" "region with an invalid channel name"
oxlog region "${channel}_closed"
expect 1 "no host has channel" "region of a channel nobody has open"
for command in verify dump stats region mend; do
  oxlog "$command" --help
  expect 0 "^usage: oxlog $command" "$command --help"
done

[ "$failures" -eq 0 ] || { echo "$failures checks failed" >&2; exit 1; }
echo "oxlog command-line checks passed"
