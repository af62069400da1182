# A demo run, a renewal of the channel's log with oxlog renew, and a demo
# run that must follow the new log by itself: both sides re-attach, start
# again at origin_seq 1 and pub_seq 1, keep the old log's journals, and
# process every item of the new log exactly once.
#   -DDEMO= -DOXLOG= -DWORK_DIR= [-DEMULATOR=]
include("${CMAKE_CURRENT_LIST_DIR}/demo_test_steps.cmake")
fresh_base(demo_renew)
set(channel "demo_renew_${tag}")

set(demo "${DEMO}" --base "${base_arg}" --items 200 --batch 16
    --channel "${channel}")
run("first run" 0 ${demo})
expect("pub_seq this run: 1\\.\\.400" "the first run's stream is not 1..400")

run("oxlog renew" 0 "${OXLOG}" renew "${base_arg}" "${channel}")
expect("kept as [^\n]*events-archive-[0-9]+\\.wal" "renew named no archive")

run("run after the renewal" 0 ${demo})
foreach(side 1 2)
  expect("side ${side}: re-attached, 200 items published \\(origin_seq 1\\.\\.200\\)"
         "side ${side} did not start the new log at origin_seq 1")
  expect("side ${side} followed a new log \\(log_stamp [0-9]+, was [0-9]+\\)"
         "side ${side} did not say that it followed a new log")
  expect("side ${side} application journal: 400 items, 400 processed this run, 0 redelivered[^\n]*duplicates 0, gaps 0, altered items 0 -> ok"
         "side ${side}'s journal of the new log does not hold every item once")
  file(GLOB old_journal "${base}/demo_side${side}.journal.*")
  if(NOT old_journal)
    message(FATAL_ERROR "side ${side}'s journal of the old log is gone")
  endif()
  file(STRINGS "${old_journal}" old_lines)
  list(LENGTH old_lines count)
  if(NOT count EQUAL 400)
    message(FATAL_ERROR "side ${side}'s old journal holds ${count} items, not 400")
  endif()
endforeach()
expect("pub_seq this run: 1\\.\\.400" "the new log's stream is not 1..400")
file(REMOVE_RECURSE "${base}")
