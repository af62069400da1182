# Runs the demo on one fresh base directory with a channel name of its own
# (kernel objects are named by channel, and tests run in parallel): a run,
# a second run that must resume, a run whose side 1 dies on purpose, and a
# run that must recover from it. The journals must hold every pub_seq once.
include("${CMAKE_CURRENT_LIST_DIR}/demo_test_steps.cmake")
fresh_base(demo_test)

function(run_demo name expected_result)
  run("demo ${name}" ${expected_result} "${DEMO}" --base "${base_arg}"
      --items 300 --batch 16 --channel "demo_${tag}" ${ARGN})
  set(output "${output}" PARENT_SCOPE)
endfunction()

function(expect_clean_journals)
  foreach(side 1 2)
    expect("side ${side} application journal: [0-9]+ items[^\n]*duplicates 0, gaps 0, altered items 0 -> ok"
           "side ${side}'s journal does not hold every pub_seq exactly once")
  endforeach()
endfunction()

run_demo("first run" 0)
expect("side 1: registered, 300 items published \\(origin_seq 1\\.\\.300\\)"
       "the first run did not register side 1")
expect("pub_seq this run: 1\\.\\.600" "the first run's stream is not 1..600")

run_demo("second run" 0)
expect("side 1: re-attached, 300 items published \\(origin_seq 301\\.\\.600\\)"
       "the second run did not resume side 1 at origin_seq 301")
expect("pub_seq this run: 601\\.\\.1200" "the second run did not continue at 601")
expect("side 1 application journal: 1200 items, 600 processed this run, 0 redelivered"
       "the second run redelivered items that both sides had acknowledged")
expect_clean_journals()

run_demo("run with side 1 dying" 3 --crash-after 100)

run_demo("recovering run" 0)
expect("side 1: re-attached, 300 items published \\(origin_seq 701\\.\\.1000\\), its lost last publication sent again"
       "the recovering run did not send side 1's lost publication again")
expect("side 1 application journal: [0-9]+ items, [0-9]+ processed this run, [1-9][0-9]* redelivered"
       "the recovering run was not redelivered the unacknowledged items")
expect_clean_journals()

file(REMOVE_RECURSE "${base}")
