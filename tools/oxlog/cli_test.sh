#!/usr/bin/env bash
# Drives the oxlog program over logs that the example host writes through
# the library, over torn and corrupted copies of them, over a live channel
# that two host processes use, and into outputs that fail: exit codes,
# verdict lines, messages, and mends whose output verifies.
#   cli_test.sh OXLOG HOST LIBRARY TESTS WORK_DIR [EMULATOR]
# TESTS is the test program, whose child role live_side is a running host.
# With an EMULATOR (Wine), paths given to the programs are on drive Z:.
set -u
OXLOG="$1" HOST="$2" LIBRARY="$3" TESTS="$4" WORK="$5" EMULATOR="${6:-}"
DRIVE=""
[ -z "$EMULATOR" ] || DRIVE="Z:"
failures=0
full=""
children=()
made_objects=()  # shared-memory objects this script makes by hand

cleanup() {
  [ -n "$full" ] && umount "$full" 2>/dev/null
  for object in "${made_objects[@]}"; do rm -f "$object"; done
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
suffix="$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
channel="cli_$suffix"

run() {  # run PROGRAM ARGS...; sets out, err and rc (line ends as on Linux)
  out="$($EMULATOR "$@" 2>"$WORK/stderr")"
  rc=$?
  out="${out//$'\r'/}"
  err="$(tr -d '\r' <"$WORK/stderr")"
}

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

expect() {  # expect RC PATTERN DESCRIPTION  (pattern over stdout+stderr)
  if [ "$rc" -ne "$1" ] || ! grep -Eq -- "$2" <<<"$out$err"; then
    fail "$3: exit $rc, output: $out $err"
  fi
}

oxlog() { run "$OXLOG" "$@"; }

# oxlog_into FILE ARGS...: standard output goes to FILE.
oxlog_into() {
  local target="$1"
  shift
  $EMULATOR "$OXLOG" "$@" >"$target" 2>"$WORK/stderr"
  rc=$?
  out=""
  err="$(cat "$WORK/stderr")"
}

run "$HOST" "$LIBRARY" "$DRIVE$WORK" "$channel" 3
expect 0 "host: done" "example host"
events="$WORK/VYN703_$channel/events.wal"
reservations="$(ls "$WORK"/MagicReservations/*.wal)"

# Valid logs: registration, 3 publications, 3 acknowledgements.
oxlog verify "$DRIVE$events"
expect 0 "^valid: event log, 7 records" "verify a valid event log"
oxlog verify "$DRIVE$reservations"
expect 0 "^valid: reservation log, 1 record$" "verify a valid reservation log"
oxlog dump "$DRIVE$events" --json
expect 0 '^\{"record":1,' "dump --json"
[ "$(grep -c '^{"record":' <<<"$out")" -eq 7 ] || fail "dump --json gave not 7 lines"
oxlog dump "$DRIVE$events" --from 2 --count 1
expect 0 "^#2 @2176 publication side=1 pub_seq=1 origin_seq=1 subject_id=1001" \
  "dump --from --count"
first="$out"
oxlog dump "$DRIVE$events" --from=2 --count=1
[ "$rc" -eq 0 ] && [ "$out" = "$first" ] || fail "dump --from=2 --count=1: $out"
oxlog dump "$DRIVE$reservations"
expect 0 "key_number=1 magic_number=100 check=valid" "dump a reservation log"
oxlog stats "$DRIVE$events"
expect 0 'acked_seq: side 1 3, side 2 0' "stats"
expect 0 'log_stamp: [0-9]+ \([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\.[0-9]{7} UTC\)' \
  "stats prints the stamp as UTC beside the raw count"
oxlog --version
expect 0 "^oxlog [0-9]+\.[0-9]+\.[0-9]+$" "--version"
cp "$events" "$WORK/-dash.wal"
cd "$WORK" && run "$OXLOG" verify -- -dash.wal
cd - >/dev/null || exit 1
expect 0 "^valid: event log, 7 records" "-- ends the options"

# Torn copies: one byte short.
cp "$events" "$WORK/events.torn" && truncate -s -1 "$WORK/events.torn"
oxlog verify "$DRIVE$WORK/events.torn"
expect 1 "^invalid: event log, record 7 at offset 12936: torn record" \
  "verify a torn event log"
oxlog dump "$DRIVE$WORK/events.torn"
expect 1 "ends in a torn record: 2151 of 2152 bytes at offset 12936, not shown" \
  "dump says that it skips a torn tail"
[ "$(grep -c '^#' <<<"$out")" -eq 6 ] || fail "dump of a torn log: not 6 lines"
cp "$reservations" "$WORK/res.torn" && truncate -s -1 "$WORK/res.torn"
oxlog verify "$DRIVE$WORK/res.torn"
expect 1 "^invalid: reservation log, record 1 at offset 16: torn record" \
  "verify a torn reservation log"
head -c 10 "$events" >"$WORK/events.header"
oxlog dump "$DRIVE$WORK/events.header"
expect 1 "is a torn event log header: 10 of 24 bytes" "dump of a partial header"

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

# Mend: a new file, the original untouched.
cp "$WORK/events.bad" "$WORK/events.bad.orig"
oxlog mend "$DRIVE$WORK/events.bad" --out "$DRIVE$WORK/events.mended"
expect 0 "dropped 6 records and 0 trailing bytes from record 2" "mend"
expect 0 "hosts will see: last_pub_seq 0, last_origin_seq side 1 0 side 2 0, acked_seq side 1 0 side 2 0" \
  "mend says what hosts will see"
expect 0 "side 1 acknowledged up to 3 in dropped records, past the last kept pub_seq 0" \
  "mend names the acknowledgements past the cut"
cmp -s "$WORK/events.bad" "$WORK/events.bad.orig" || fail "mend changed its input"
oxlog verify "$DRIVE$WORK/events.mended"
expect 0 "^valid: event log, 1 record$" "verify the mended log"
oxlog mend "$DRIVE$WORK/events.torn" --out="$DRIVE$WORK/events.mended"
expect 2 "exists" "mend onto an existing file"
oxlog mend "$DRIVE$WORK/events.torn" --out "$DRIVE$WORK"
expect 2 "is a folder" "mend onto a folder"
oxlog mend "$DRIVE$WORK/res.torn" --out "$DRIVE$WORK/res.mended"
expect 0 "1 record, 96 bytes" "mend a torn reservation log"
expect 0 "dropped record 1 at offset 16 \(torn record: 79 of 80 bytes\): magic_number 100, key_number 1, key_hash [0-9a-f]{64}: number held" \
  "mend holds the torn record's number"
oxlog verify "$DRIVE$WORK/res.mended"
expect 0 "^valid: reservation log, 1 record$" "verify the mended reservations"
oxlog dump "$DRIVE$WORK/res.mended"
expect 0 "key_number=100 magic_number=100 check=valid held-by-mend" \
  "dump marks a held number"
oxlog mend "$DRIVE$WORK/res.bad" --out "$DRIVE$WORK/res.bad.mended"
expect 0 "digest-mismatch\): magic_number 100, key_number 1, key_hash [0-9a-f]{64}: number held" \
  "mend lists a damaged record with what could be read"
ls "$WORK" | grep -q '\.new\.' && fail "mend left a temporary file"

# Messages give the system's reason.
oxlog verify "$DRIVE$WORK/missing.wal"
expect 2 "cannot read .*missing\.wal: [A-Za-z]" "verify a missing file"
if [ -z "$EMULATOR" ]; then
  expect 2 "No such file or directory" "the reason for a missing file"
fi
oxlog verify "$DRIVE$WORK"
expect 2 "cannot read .*: (Is a directory|is a folder)" "verify a folder"
if [ -z "$EMULATOR" ] && [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  cp "$events" "$WORK/denied.wal" && chmod 600 "$WORK/denied.wal" && chmod 755 "$WORK"
  run setpriv --reuid=65534 --regid=65534 --clear-groups "$OXLOG" verify "$WORK/denied.wal"
  expect 2 "cannot read .*denied\.wal: Permission denied" "verify a file another user may not read"
else
  echo "SKIP: the permission check runs the Linux tool as another user, which needs root"
fi

# Output that cannot be delivered is never reported as done.
oxlog_into /dev/full dump "$DRIVE$events"
[ "$rc" -eq 2 ] && grep -q "cannot write the output" <<<"$err" ||
  fail "dump into /dev/full: exit $rc, $err"
oxlog_into /dev/full verify "$DRIVE$events"
[ "$rc" -eq 2 ] || fail "verify into /dev/full: exit $rc, $err"

# A full disk: a small tmpfs, filled up (root only).
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: full-disk checks need root to mount a small tmpfs"
elif ! mkdir -p "$WORK/full" || ! mount -t tmpfs -o size=256k tmpfs "$WORK/full"; then
  echo "SKIP: full-disk checks: a tmpfs cannot be mounted here"
else
  full="$WORK/full"
  dd if=/dev/zero of="$full/filler" bs=4k status=none 2>/dev/null
  oxlog_into "$full/dump.txt" dump "$DRIVE$events"
  [ "$rc" -eq 2 ] && grep -q "cannot write the output" <<<"$err" ||
    fail "dump onto a full disk: exit $rc, $err"
  oxlog mend "$DRIVE$WORK/events.bad" --out "$DRIVE$full/mended.wal"
  expect 2 "cannot write .*mended\.wal: .*nothing was left under that name" \
    "mend onto a full disk"
  [ -e "$full/mended.wal" ] && fail "mend left a partial file on a full disk"
  ls "$full" | grep -q '\.new\.' && fail "mend left a temporary file on a full disk"
  rm -f "$full/filler"
  oxlog mend "$DRIVE$WORK/events.bad" --out "$DRIVE$full/mended.wal"
  expect 0 "wrote .*mended\.wal" "mend again once there is space"
  oxlog verify "$DRIVE$full/mended.wal"
  expect 0 "^valid: event log, 1 record$" "verify the mend made after a full disk"
  umount "$full" && full=""
fi

# A monitor tells every state apart by the exit code alone.
oxlog status "$DRIVE$WORK" "$channel"
expect 5 "^health: idle" "status of a channel whose host has ended"
expect 5 "side 1: acked_seq 3, last origin_seq 3, lag 0" \
  "status replays an idle channel's log for its figures"
oxlog status "$DRIVE$WORK" "$channel" --json
python3 -c 'import json,sys; s=json.loads(sys.stdin.read()); f=s["figures"]; assert s["health"]=="idle" and s["exit_code"]==5 and f["source"]=="log" and f["last_pub_seq"]==3 and f["sides"][0]["last_origin_seq"]==3 and f["sides"][0]["acked_seq"]==3 and f["sides"][1]["acked_seq"]==0 and s["log"]["valid"] and s["log"]["rate"]["basis"]=="since-creation"' <<<"$out" ||
  fail "status --json of an idle channel: $out"
oxlog status "$DRIVE$WORK" "${channel}x"
expect 4 "^health: missing" "status of a mistyped channel name"
expect 4 "no channel ${channel}x under" "status names what is missing"
oxlog status "$DRIVE$WORK/no-such-base" "$channel"
expect 4 "no base directory" "status of a missing base directory"
oxlog status "$DRIVE$WORK/no-such-base" "$channel" --json
python3 -c 'import json,sys; s=json.loads(sys.stdin.read()); assert s["health"]=="missing" and s["exit_code"]==4' <<<"$out" ||
  fail "status --json of a missing base: $out"
torn_channel="clitorn_$suffix"
mkdir -p "$WORK/VYN703_$torn_channel"
cp "$WORK/events.torn" "$WORK/VYN703_$torn_channel/events.wal"
oxlog status "$DRIVE$WORK" "$torn_channel"
expect 1 "the log is invalid \(record 7: torn record" \
  "status of an idle channel whose log every open refuses"
oxlog status --max-fill=0 "$DRIVE$WORK" "$channel"
expect 5 "oxlog renew" "a nearly full log's warning points to renew"
oxlog status --help
expect 0 "5 idle" "status --help gives the exit codes"

# renew refuses a channel whose items a side has not acknowledged, and
# changes nothing.
cp "$events" "$WORK/events.before"
oxlog renew "$DRIVE$WORK" "$channel"
expect 1 "refused: side 2 has not acknowledged pub_seq 1 to 3 \(3 items: 3 from side 1" \
  "renew names what is pending and who must acknowledge it"
cmp -s "$events" "$WORK/events.before" || fail "a refused renew changed the log"
ls "$WORK/VYN703_$channel"/events-* >/dev/null 2>&1 && fail "a refused renew left a file"
oxlog renew "$DRIVE$WORK" "${channel}x"
expect 4 "no channel log" "renew of a missing channel"
oxlog renew "$DRIVE$WORK"
expect 2 "expects BASE CHANNEL" "renew usage"
oxlog renew --help
expect 0 "events-archive-<stamp>.wal" "renew --help"

# A fault shown by region is an exit 1 (Linux: a region made by hand, held
# as a host holds it, over a channel directory with a log).
if [ -z "$EMULATOR" ]; then
  fault_channel="clifault_$suffix"
  fault_object="/dev/shm/VYN10_MAP_$fault_channel"
  made_objects+=("$fault_object")
  truncate -s 1317208 "$fault_object"
  printf '\xfd\xff\xff\xff' | dd of="$fault_object" bs=1 seek=1317200 conv=notrunc status=none
  oxlog region "$fault_channel"
  expect 1 "fault: -3 \(inconsistency\)" "region exits 1 on a fault"
  oxlog status "$DRIVE$WORK" "$fault_channel"
  expect 4 "no channel $fault_channel under" \
    "a fault in a region of a channel missing under BASE is not 'stopped'"
  mkdir -p "$WORK/VYN703_$fault_channel"
  cp "$events" "$WORK/VYN703_$fault_channel/events.wal"
  oxlog status "$DRIVE$WORK" "$fault_channel"
  expect 5 "health: idle" "a region nobody uses is a leftover: idle"
  exec {held}<"$fault_object"
  flock -s "$held"
  oxlog status "$DRIVE$WORK" "$fault_channel"
  expect 1 "health: stopped" "status of a faulted channel"
  exec {held}<&-
  rm -f "$fault_object"
fi

# Shared-memory objects (Linux; Windows has none that outlive their users).
oxlog shm --help
expect 0 "^Linux only" "shm --help says it is for Linux"
if [ -z "$EMULATOR" ]; then
  left_object="/dev/shm/VYN10_MAP_clileft_$suffix"
  made_objects+=("$left_object")
  truncate -s 1317208 "$left_object" && chmod 600 "$left_object"
  oxlog shm "VYN10_MAP_clileft_$suffix"
  expect 0 "^VYN10_MAP_clileft_$suffix  region, 1317208 bytes, owner [0-9]+, users: none$" \
    "shm lists a leftover object"
  oxlog shm --remove "VYN10_MAP_clileft_$suffix"
  expect 0 "users: none; removed" "shm --remove removes an unused object"
  [ -e "$left_object" ] && fail "shm --remove left the object"
  oxlog shm --json "VYN10_MAP_clileft_$suffix"
  expect 1 "no object VYN10_MAP_clileft_$suffix" "shm of a name that is gone"
else
  oxlog shm
  expect 0 "on Windows each object goes with its last handle" "shm on Windows"
fi

# A live channel of two host processes: status reports it while both run,
# and neither host's calls fail (each host checks every call).
live="$WORK/live"
live_channel="clilive_$suffix"
for side in 1 2; do
  $EMULATOR "$TESTS" --oravex-child live_side "$DRIVE$WORK" "$live_channel" \
    "$side" "$DRIVE$live" >"$WORK/side$side.out" 2>&1 &
  children+=("$!")
done
for _ in $(seq 600); do
  [ -e "$live.side1" ] && [ -e "$live.side2" ] && break
  sleep 0.1
done
[ -e "$live.side1" ] && [ -e "$live.side2" ] || fail "the live hosts did not start"
for _ in 1 2 3; do
  oxlog status "$DRIVE$WORK" "$live_channel"
  expect 0 "^health: healthy" "status of a live channel"
  expect 0 "side 1: acked_seq [0-9]+, last origin_seq [0-9]+, lag [0-9]+, ready (yes|not known), identity \"desk\"" \
    "status shows side 1"
  expect 0 "side 2: acked_seq [0-9]+, last origin_seq [0-9]+, lag [0-9]+, ready (yes|not known), identity \"desk\"" \
    "status shows side 2"
  expect 0 "log: [0-9]+ records? of 1000000" "status shows the log's fill"
done
oxlog status "$DRIVE$WORK" "$live_channel" --json
expect 0 '"health":"healthy"' "status --json"
python3 -c 'import json,sys; s=json.loads(sys.stdin.read()); assert s["region"]["fault"]==0 and len(s["region"]["sides"])==2 and s["log"]["capacity"]==1000000' <<<"$out" ||
  fail "status --json is not the expected JSON: $out"
oxlog status "$DRIVE$WORK" "$live_channel" --max-lag=0
expect 2 "^health: warning" "status warns past the lag threshold"
oxlog status "$DRIVE$WORK" "$live_channel" --follow --count=3
expect 0 "^health: healthy" "status --follow"
[ "$(grep -c '^#[0-9]* @' <<<"$out")" -eq 3 ] || fail "--follow --count=3 printed: $out"
oxlog status "$DRIVE$WORK" "$live_channel" --sample=1
expect 0 "rate: [0-9.e+-]+ records/s over the last 1 s, full in about" \
  "status --sample measures the recent rate"
touch "$live.stop"
for index in 0 1; do
  wait "${children[$index]}"
  status=$?
  [ "$status" -eq 0 ] || fail "live host $((index + 1)) had a call fail (exit $status): $(cat "$WORK/side$((index + 1)).out")"
done
children=()
oxlog status "$DRIVE$WORK" "$live_channel"
expect 5 "no host has the channel open" "status once the hosts are gone"
oxlog status "$DRIVE$WORK"
expect 3 "expects BASE CHANNEL" "status usage"

# Usage.
oxlog
expect 2 "expects a command" "no command"
oxlog frobnicate
expect 2 "unknown command" "unknown command"
oxlog dump "$DRIVE$events" --from x
expect 2 "needs a number" "dump with a bad number"
oxlog dump "$DRIVE$events" --json=yes
expect 2 "takes no value" "a flag given a value"
oxlog region "no/such"
expect 2 "channel name" "region with an invalid channel name"
oxlog region "${channel}_closed"
expect 1 "no host has channel" "region of a channel nobody has open"
for command in verify dump stats region status mend renew shm; do
  oxlog "$command" --help
  expect 0 "^usage: oxlog $command" "$command --help"
done

[ "$failures" -eq 0 ] || { echo "$failures checks failed" >&2; exit 1; }
echo "oxlog command-line checks passed"
