# What the demo's ctest scripts share (include it; -DWORK_DIR=
# [-DEMULATOR=] as for them).

# fresh_base(PREFIX): a new, empty base directory under WORK_DIR, named by
# PREFIX and a random tag (kernel objects are named by channel, and tests
# run in parallel); sets `tag`, `base` and `base_arg`, the base as the demo
# takes it.
function(fresh_base prefix)
  string(RANDOM LENGTH 10 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 tag)
  set(base "${WORK_DIR}/${prefix}_${tag}")
  file(REMOVE_RECURSE "${base}")
  file(MAKE_DIRECTORY "${base}")
  set(base_arg "${base}")
  if(EMULATOR)
    # The Windows program wants a Windows path; Wine maps / to drive Z:.
    string(REPLACE "/" "\\" base_arg "Z:${base}")
  endif()
  set(tag "${tag}" PARENT_SCOPE)
  set(base "${base}" PARENT_SCOPE)
  set(base_arg "${base_arg}" PARENT_SCOPE)
endfunction()

# run(NAME EXPECTED COMMAND...): runs COMMAND, under the emulator if there
# is one, shows what it printed and fails unless it ends with EXPECTED;
# sets `output` to its standard output.
function(run name expected)
  execute_process(COMMAND ${EMULATOR} ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  message("${output}${errors}")
  if(NOT result EQUAL expected)
    message(FATAL_ERROR "${name} ended with ${result}, not ${expected}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

# expect(PATTERN WHY): fails with WHY unless the last run's output matches.
function(expect text why)
  if(NOT output MATCHES "${text}")
    message(FATAL_ERROR "${why}")
  endif()
endfunction()
