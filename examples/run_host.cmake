# Runs the example host again and again on one base directory and channel,
# on both sides: a first run, restarts, a restart after a publication was
# lost, a state whose acknowledgement is past the log, a log that oxlog mend
# cut in the middle, and a log that oxlog renew replaced. Every run must
# succeed without the channel stopping, and each host must process every
# item of both sides exactly once, told by its side and origin. Checks with
# oxlog that the logs left behind are valid.
#   -DHOST= -DLIBRARY= -DOXLOG= -DPYTHON= -DWORK_DIR= [-DEMULATOR=]
#   [-DWINDOWS_PATHS=1]
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
# Kernel objects are named by channel and shared machine-wide, so the name
# must not collide with another build running the same test.
string(RANDOM LENGTH 12 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 suffix)
set(channel "host_${suffix}")
set(base "${WORK_DIR}")
if(WINDOWS_PATHS)
  set(base "Z:${WORK_DIR}")  # Wine's drive for the host file system
endif()
set(channel_dir "${WORK_DIR}/VYN703_${channel}")
set(events "${channel_dir}/events.wal")
set(published_1 0)
set(published_2 0)

# run_side(NAME SIDE ITEMS EXPECTED_STATUS PATTERN...): every pattern must
# match. Counts the side's new items and keeps the items each side
# processed.
function(run_side name side items expected)
  execute_process(COMMAND ${EMULATOR} "${HOST}" "${LIBRARY}" "${base}"
                          "${channel}" ${items} ${side} ${host_option}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" out "${out}")
  message("-- ${name} (side ${side})\n${out}${err}")
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "${name}: host exited with ${status}, not ${expected}")
  endif()
  foreach(pattern IN LISTS ARGN)
    if(NOT "${out}${err}" MATCHES "${pattern}")
      message(FATAL_ERROR "${name}: no \"${pattern}\" in the output")
    endif()
  endforeach()
  if(forbidden AND "${out}${err}" MATCHES "${forbidden}")
    message(FATAL_ERROR "${name}: \"${CMAKE_MATCH_0}\" in the output")
  endif()
  file(APPEND "${WORK_DIR}/processed_by_${side}.txt" "${out}")
  if(status EQUAL 0)
    math(EXPR count "${published_${side}} + ${items}")
    set(published_${side} ${count} PARENT_SCOPE)
  endif()
endfunction()

function(run_host name expected)
  run_side("${name}" 1 5 ${expected} ${ARGN})
  set(published_1 ${published_1} PARENT_SCOPE)
endfunction()

function(oxlog expected)
  execute_process(COMMAND ${EMULATOR} "${OXLOG}" ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("-- oxlog ${ARGN}\n${out}${err}")
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "oxlog ${ARGN}: exit ${status}, not ${expected}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_records count)
  oxlog(0 verify "${base}/VYN703_${channel}/events.wal")
  if(NOT out MATCHES "^valid: event log, ${count} records")
    message(FATAL_ERROR "oxlog verify of the event log: ${out}")
  endif()
endfunction()

# A state file as a host that died at some point would leave it.
function(write_state origin acked)
  file(WRITE "${WORK_DIR}/host_side1.state" "${origin} ${acked}\n")
endfunction()

# Each host processed every item of both sides exactly once: the subjects
# side*1000 + 1 ... side*1000 + published.
function(expect_each_item_once)
  set(expected "")
  foreach(side 1 2)
    if(published_${side} GREATER 0)
      foreach(n RANGE 1 ${published_${side}})
        math(EXPR subject "${side} * 1000 + ${n}")
        list(APPEND expected "${side}:${subject}")
      endforeach()
    endif()
  endforeach()
  list(SORT expected)
  foreach(consumer 1 2)
    file(STRINGS "${WORK_DIR}/processed_by_${consumer}.txt" lines
         REGEX "^item [0-9]+: side [12], origin [0-9]+, subject [0-9]+")
    set(seen "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^item [0-9]+: side ([12]), origin [0-9]+, subject ([0-9]+).*"
             "\\1:\\2" key "${line}")
      list(APPEND seen "${key}")
    endforeach()
    set(unique "${seen}")
    list(REMOVE_DUPLICATES unique)
    if(NOT seen STREQUAL unique)
      list(SORT seen)
      message(FATAL_ERROR "host ${consumer} processed an item twice: ${seen}")
    endif()
    list(SORT seen)
    if(NOT seen STREQUAL expected)
      message(FATAL_ERROR "host ${consumer} processed ${seen}, not ${expected}")
    endif()
  endforeach()
endfunction()

run_host("first run" 0 "OX_Init gave 1 \\(registered\\)"
  "published origin_seq 1\\.\\.5 as pub_seq 1\\.\\.5"
  "item 5: side 1, origin 5, subject 1005" "acknowledged up to 5"
  "magic number of EURUSD/1: 100" "host: done")
expect_records(11)  # registration, 5 publications, 5 acknowledgements

run_host("restart" 0 "OX_Init gave 2 \\(re-attached\\)"
  "published origin_seq 6\\.\\.10 as pub_seq 6\\.\\.10"
  "acknowledged up to 10" "magic number of EURUSD/1: 100" "host: done")
expect_records(21)

# As if the host had died after noting origin_seq 11 and before publishing.
write_state(11 10)
math(EXPR published_1 "${published_1} + 1")
run_host("restart after a lost publication" 0
  "origin_seq 11 was not in the log; published again as pub_seq 11"
  "published origin_seq 12\\.\\.16 as pub_seq 12\\.\\.16"
  "acknowledged up to 16" "host: done")
expect_records(33)

# An acknowledgement past the stream, as a log cut by a mend leaves it: the
# host acknowledges what the log ends with instead, and the channel runs.
write_state(16 999)
run_host("state ahead of the log" 0
  "noted acknowledgement 999 is past the log's last_pub_seq 16; acknowledging 16"
  "published origin_seq 17\\.\\.21 as pub_seq 17\\.\\.21" "host: done")
expect_records(43)

# The other side joins and reads the whole stream; then side 1 reads side
# 2's items.
run_side("side 2 joins" 2 4 0 "OX_Init gave 1 \\(registered\\)"
  "published origin_seq 1\\.\\.4 as pub_seq 22\\.\\.25"
  "item 25: side 2, origin 4, subject 2004" "acknowledged up to 25")
run_side("side 1 reads on" 1 3 0
  "published origin_seq 22\\.\\.24 as pub_seq 26\\.\\.28" "acknowledged up to 28")
run_side("side 2 reads on" 2 2 0 "acknowledged up to 30")
run_side("side 1 reads the rest" 1 0 0 "acknowledged up to 30")
expect_each_item_once()

# A record in the middle is damaged, and the log is mended and swapped in:
# both hosts come back by themselves, publish again what the cut took, and
# process nothing twice.
file(SIZE "${events}" size)
math(EXPR records "(${size} - 24) / 2152")
math(EXPR damaged "${records} / 2")
math(EXPR offset "24 + 2152 * (${damaged} - 1) + 40")
execute_process(COMMAND "${PYTHON}" -c
  "import sys; f=open(sys.argv[1],'r+b'); f.seek(int(sys.argv[2])); b=f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0]^0x5A]))"
  "${events}" ${offset} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot damage the log")
endif()
oxlog(1 verify "${base}/VYN703_${channel}/events.wal")
oxlog(0 mend "${base}/VYN703_${channel}/events.wal"
  "--out=${base}/VYN703_${channel}/events.mended")
file(RENAME "${events}" "${channel_dir}/events.damaged")
file(RENAME "${channel_dir}/events.mended" "${events}")
# What the mended log keeps, as each host's first run after it is told.
oxlog(5 status "${base}" "${channel}" --json)
if(NOT out MATCHES "\"figures\":{\"source\":\"log\",\"log_stamp\":[0-9]+,\"last_pub_seq\":([0-9]+)")
  message(FATAL_ERROR "status gives no figures of the mended log: ${out}")
endif()
set(host_option "--kept-pub-seq=${CMAKE_MATCH_1}")
# Coming back, here and after the renewal, the hosts never stop the
# channel, not even for a moment.
set(forbidden "the channel is stopped|opening again")
run_side("side 1 after the mend" 1 2 0 "was not in the log; published again"
  "host: done")
run_side("side 2 after the mend" 2 2 0 "host: done")
set(host_option "")
run_side("side 1 reads after the mend" 1 0 0 "host: done")
expect_each_item_once()

# The log is renewed: both hosts follow the new log by themselves.
oxlog(0 renew "${base}" "${channel}")
if(NOT out MATCHES "kept as [^\n]*events-archive-[0-9]+\\.wal")
  message(FATAL_ERROR "renew named no archive: ${out}")
endif()
file(GLOB archives "${channel_dir}/events-archive-*.wal")
list(LENGTH archives count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one archive, found ${count}")
endif()
run_side("side 1 in the new log" 1 3 0 "OX_Init gave 2 \\(re-attached\\)"
  "a new log \\(stamp" "published origin_seq 1\\.\\.3 as pub_seq 1\\.\\.3")
run_side("side 2 in the new log" 2 2 0 "OX_Init gave 2 \\(re-attached\\)"
  "a new log \\(stamp" "published origin_seq 1\\.\\.2 as pub_seq 4\\.\\.5"
  "acknowledged up to 5")
run_side("side 1 reads the new log" 1 0 0 "acknowledged up to 5")
expect_each_item_once()
expect_records(17)  # 2 registrations, 5 publications, 3 + 5 + 2 acknowledgements

set(forbidden "")

# A log that every open refuses: the host tries again a bounded number of
# times, then gives up and says so.
file(READ "${events}" unused LIMIT 1)
file(SIZE "${events}" size)
math(EXPR offset "${size} - 100")
execute_process(COMMAND "${PYTHON}" -c
  "import sys; f=open(sys.argv[1],'r+b'); f.seek(int(sys.argv[2])); f.write(b'x')"
  "${events}" ${offset} RESULT_VARIABLE status)
run_side("a log every open refuses" 1 1 1 "OX_Init gave -3"
  "the channel stayed stopped")

file(GLOB reservation_logs "${WORK_DIR}/MagicReservations/*.wal")
list(LENGTH reservation_logs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one reservation log, found ${count}")
endif()
set(reservation_log "${reservation_logs}")
if(WINDOWS_PATHS)
  set(reservation_log "Z:${reservation_logs}")
endif()
execute_process(COMMAND ${EMULATOR} "${OXLOG}" verify "${reservation_log}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "^valid: reservation log, 1 record[\r\n]")
  message(FATAL_ERROR "oxlog verify of the reservation log: ${status} ${out}${err}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
