# Runs the example host again and again on one base directory and channel:
# a first run, a restart, a restart after a publication was lost, a run
# whose state contradicts the channel (it must stop), and a run after that.
# Checks with oxlog that the logs it left behind are valid.
#   -DHOST= -DLIBRARY= -DOXLOG= -DWORK_DIR= [-DEMULATOR=] [-DWINDOWS_PATHS=1]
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
set(state_file "${WORK_DIR}/host_side1.state")

# run_host(NAME EXPECTED_STATUS PATTERN...): every pattern must match.
function(run_host name expected)
  execute_process(COMMAND ${EMULATOR} "${HOST}" "${LIBRARY}" "${base}"
                          "${channel}" 5
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("-- ${name}\n${out}${err}")
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "${name}: host exited with ${status}, not ${expected}")
  endif()
  foreach(pattern IN LISTS ARGN)
    if(NOT "${out}${err}" MATCHES "${pattern}")
      message(FATAL_ERROR "${name}: no \"${pattern}\" in the output")
    endif()
  endforeach()
endfunction()

function(expect_records count)
  execute_process(COMMAND ${EMULATOR} "${OXLOG}" verify
                          "${base}/VYN703_${channel}/events.wal"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^valid: event log, ${count} records")
    message(FATAL_ERROR "oxlog verify of the event log: ${status} ${out}${err}")
  endif()
endfunction()

# A state file as a host that died at some point would leave it.
function(write_state origin acked)
  file(WRITE "${state_file}" "${origin} ${acked}\n")
endfunction()

run_host("first run" 0 "OX_Init gave 1 \\(registered\\)"
  "published origin_seq 1\\.\\.5 as pub_seq 1\\.\\.5"
  "item 5: side 1, subject 1005" "acknowledged up to 5"
  "magic number of EURUSD/1: 100" "host: done")
expect_records(11)  # registration, 5 publications, 5 acknowledgements

run_host("restart" 0 "OX_Init gave 2 \\(re-attached\\)"
  "published origin_seq 6\\.\\.10 as pub_seq 6\\.\\.10"
  "acknowledged up to 10" "magic number of EURUSD/1: 100" "host: done")
expect_records(21)

# As if the host had died after noting origin_seq 11 and before publishing.
write_state(11 10)
run_host("restart after a lost publication" 0
  "origin_seq 11 was lost; published again as pub_seq 11"
  "published origin_seq 12\\.\\.16 as pub_seq 12\\.\\.16"
  "acknowledged up to 16" "host: done")
expect_records(33)

# An acknowledgement beyond the stream contradicts the channel: the
# library records the fault, and the host must stop rather than go on.
write_state(16 999)
run_host("state ahead of the channel" 1
  "OX_Ack gave -3; the channel is stopped \\(-3\\)")
expect_records(33)

# Once every process has closed it, the channel opens again from its log.
write_state(16 16)
run_host("run after the fault" 0 "OX_Init gave 2 \\(re-attached\\)"
  "published origin_seq 17\\.\\.21 as pub_seq 17\\.\\.21" "host: done")
expect_records(43)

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
