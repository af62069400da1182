# run.sh's usage: --help succeeds and lists every command and option; a
# bad command, option or value is refused with exit 2, naming it. Every
# case ends before anything is built.
#   -DRUN_SH=
function(run_sh expected pattern)
  execute_process(COMMAND bash "${RUN_SH}" ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "run.sh ${ARGN}: exit ${status}, not ${expected}\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "run.sh ${ARGN}: no \"${pattern}\" in\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run_sh(0 "usage:" --help)
foreach(word test build demo bench package crash --linux-only --windows-only
        --base --items --batch --channel --crash-after --wine --json
        --rounds --only --smoke)
  if(NOT out MATCHES "${word}")
    message(FATAL_ERROR "run.sh --help does not list ${word}")
  endif()
endforeach()
run_sh(2 "unknown command frob" frob)
run_sh(2 "no command given")
run_sh(2 "test: unknown option --x" test --x)
run_sh(2 "demo: --items: \"abc\" is not a positive number" demo --items abc)
run_sh(2 "demo: --base needs a value" demo --base)
run_sh(2 "demo: unknown option --frob" demo --frob)
run_sh(2 "bench: --rounds: \"0\" is not a positive number" bench --rounds 0)
run_sh(2 "package: unknown option --x" package --x)
