# Runs one C example of the reference with a fresh base directory (a full
# path) and a channel of its own; it must exit 0.
#   -DPROGRAM= -DWORK_DIR= [-DEMULATOR=] [-DWINDOWS_PATHS=1]
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
string(RANDOM LENGTH 12 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 suffix)
set(base "${WORK_DIR}/data")
if(WINDOWS_PATHS)
  set(base "Z:${base}")
endif()
file(MAKE_DIRECTORY "${WORK_DIR}/data")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" "${base}" "ref_${suffix}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example exited with ${status}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
