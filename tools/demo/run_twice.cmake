# Runs the demo twice on one fresh base directory with a channel name of its
# own (kernel objects are named by channel, and tests run in parallel), and
# fails unless both runs succeed and the second one resumed.
string(RANDOM LENGTH 10 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 tag)
set(base "${WORK_DIR}/demo_test_${tag}")
file(REMOVE_RECURSE "${base}")
file(MAKE_DIRECTORY "${base}")
set(base_arg "${base}")
if(EMULATOR)
  # The Windows program wants a Windows path; Wine maps / to drive Z:.
  string(REPLACE "/" "\\" base_arg "Z:${base}")
endif()

foreach(run 1 2)
  execute_process(
    COMMAND ${EMULATOR} "${DEMO}" --base "${base_arg}" --items 300 --batch 16
            --channel "demo_${tag}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  message("${output}${errors}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "demo run ${run} failed with ${result}")
  endif()
  set(output_${run} "${output}")
endforeach()

if(NOT output_2 MATCHES "side 1: re-attached, 300 items published \\(origin_seq 301\\.\\.600\\)")
  message(FATAL_ERROR "the second run did not resume side 1 at origin_seq 301")
endif()
if(NOT output_2 MATCHES "pub_seq this run: 601\\.\\.1200")
  message(FATAL_ERROR "the second run did not continue the stream at 601")
endif()
string(REGEX MATCHALL "journal: 1200 items[^\n]*duplicates 0, gaps 0, altered items 0 -> ok"
       journals "${output_2}")
list(LENGTH journals journal_count)
if(NOT journal_count EQUAL 2)
  message(FATAL_ERROR "the journals after two runs are not 1..1200 exactly once")
endif()
file(REMOVE_RECURSE "${base}")
