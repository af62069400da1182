# Runs the example host in a fresh directory on a channel of its own, then
# checks with oxlog that the logs it left behind are valid.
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

execute_process(COMMAND ${EMULATOR} "${HOST}" "${LIBRARY}" "${base}"
                        "${channel}" 5
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "host exited with ${status}")
endif()
if(NOT out MATCHES "item 5: subject 1005" OR NOT out MATCHES "host: done")
  message(FATAL_ERROR "host did not run the whole loop")
endif()

# Registration, 5 publications, 5 acknowledgements.
set(event_log "${base}/VYN703_${channel}/events.wal")
execute_process(COMMAND ${EMULATOR} "${OXLOG}" verify "${event_log}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "^valid: event log, 11 records")
  message(FATAL_ERROR "oxlog verify of the event log: ${status} ${out}${err}")
endif()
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
if(NOT status EQUAL 0 OR NOT out MATCHES "^valid: reservation log, 1 records")
  message(FATAL_ERROR "oxlog verify of the reservation log: ${status} ${out}${err}")
endif()
