# What a user of the demo meets beyond a normal run: the usage and a
# refused value, the printed resume command, a channel of its own per base
# directory, a progress line that fits the terminal, and a result code shown
# with its name and a hint.
#   -DDEMO= -DWORK_DIR= [-DEMULATOR=]
set(work "${WORK_DIR}/user_facing")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

# The demo's name for a directory of the host file system.
function(demo_path path out)
  if(EMULATOR)
    string(REPLACE "/" "\\" path "Z:${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# run_demo(EXPECTED_STATUS ARGS...): sets `out` to stdout and `err` to stderr.
function(run_demo expected)
  execute_process(COMMAND ${EMULATOR} "${DEMO}" ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  message("-- demo ${ARGN}\n${stdout}${stderr}")
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "demo ${ARGN} ended with ${status}, not ${expected}")
  endif()
  set(out "${stdout}" PARENT_SCOPE)
  set(err "${stderr}" PARENT_SCOPE)
endfunction()

function(expect text pattern why)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${why}")
  endif()
endfunction()

# Usage: --help succeeds and lists every option; a bad value is named.
run_demo(0 --help)
foreach(option --base --items --batch --channel --crash-after)
  expect("${out}" "${option}" "--help does not list ${option}")
endforeach()
run_demo(2 --items abc)
expect("${err}" "--items: \"abc\" is not a number" "--items abc is not named")
run_demo(2 --channel "a.b")
expect("${err}" "--channel: \"a.b\"" "--channel a.b is not named")
run_demo(2 --base)
expect("${err}" "--base needs a value" "a missing value is not named")

# Without --base the demo makes a directory and prints how to resume; the
# printed base must take a second run to run 2 of the same channel.
run_demo(0 --items 40)
string(REGEX MATCH "to resume, run again: [^\n]* --base '([^']*)'" hint "${out}")
if(NOT hint)
  message(FATAL_ERROR "no resume command printed")
endif()
set(fresh_base "${CMAKE_MATCH_1}")
string(REGEX MATCH "channel \"(demo-[0-9a-f]+)\"" named "${out}")
if(NOT named)
  message(FATAL_ERROR "no channel named after the base directory")
endif()
set(fresh_channel "${CMAKE_MATCH_1}")
run_demo(0 --base "${fresh_base}" --items 40)
expect("${out}" "run 2:" "the printed --base did not resume")
expect("${out}" "channel \"${fresh_channel}\"" "the resumed run has another channel")
expect("${out}" "side 1: re-attached" "the resumed run registered afresh")
if(EMULATOR)
  # A Windows temporary directory lies in the Wine prefix's drive C:.
  set(prefix "$ENV{WINEPREFIX}")
  if(NOT prefix)
    set(prefix "$ENV{HOME}/.wine")
  endif()
  string(REGEX REPLACE "^[Cc]:" "${prefix}/drive_c" fresh_base "${fresh_base}")
  string(REPLACE "\\" "/" fresh_base "${fresh_base}")
endif()
if(NOT IS_DIRECTORY "${fresh_base}")
  message(FATAL_ERROR "the printed base ${fresh_base} is no directory")
endif()
file(REMOVE_RECURSE "${fresh_base}")

# Two demos at once on two base directories, neither naming a channel:
# each gets a channel of its own and both succeed.
demo_path("${work}/first" first)
demo_path("${work}/second" second)
# A shell starts them side by side; arguments in single quotes keep the
# backslashes of Windows paths.
set(launch "")
foreach(word IN LISTS EMULATOR ITEMS "${DEMO}")
  string(APPEND launch "'${word}' ")
endforeach()
set(starts "")
foreach(base IN ITEMS "${first}" "${second}")
  string(APPEND starts "${launch}--base '${base}' --items 200 & ")
endforeach()
execute_process(
  COMMAND sh -c "${starts} b=$!; wait %1; a=$?; wait $b; echo \"$a;$?\""
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCH "[0-9]+;[0-9]+\n$" statuses "${out}")
message("-- two demos at once: ${statuses}\n${out}${err}")
if(NOT statuses STREQUAL "0;0\n")
  message(FATAL_ERROR "two demos on two base directories: ${statuses}")
endif()

# The progress line fits the width COLUMNS gives.
set(ENV{COLUMNS} 50)
demo_path("${work}/narrow" narrow)
run_demo(0 --base "${narrow}" --items 100)
unset(ENV{COLUMNS})
string(REGEX MATCH "acknowledges every [0-9]+\n(.*)\n\nsummary" progress "${out}")
string(REPLACE "\n" ";" progress_lines "${CMAKE_MATCH_1}")
if(NOT progress_lines)
  message(FATAL_ERROR "no progress line")
endif()
foreach(line IN LISTS progress_lines)
  string(LENGTH "${line}" width)
  if(width GREATER 49)
    message(FATAL_ERROR "progress line of ${width} columns at COLUMNS=50: ${line}")
  endif()
endforeach()

# A log with a stray byte at its end: the sides are refused with -3, shown
# with its name and what to run.
file(GLOB event_log "${work}/narrow/VYN703_*/events.wal")
file(APPEND "${event_log}" "x")
run_demo(1 --base "${narrow}" --items 100)
expect("${err}" "OX_Init returned -3 OX_E_INCONSISTENT: [^\n]*run oxlog verify [^\n]*events.wal"
       "-3 is not shown with its name and the oxlog hint")

file(REMOVE_RECURSE "${work}")
