# Installs the package into a fresh virtual environment with pip, without a
# package index, then runs its tests there against the library just built.
#   -DPYTHON= -DSOURCE_DIR= (python/) -DWORK_DIR= -DLIBRARY=
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}${err}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}")
  endif()
endfunction()

set(venv "${WORK_DIR}/venv")
run("${PYTHON}" -m venv "${venv}")
set(python "${venv}/bin/python")
# Both ways: the build backend needs nothing from an index.
run("${python}" -m pip install --no-build-isolation --no-index
    --no-cache-dir "${SOURCE_DIR}")
run("${python}" -m pip uninstall -y oravex)
run("${python}" -m pip install --no-index --no-cache-dir "${SOURCE_DIR}")
run("${python}" -c
    "import oravex; assert oravex.__file__.startswith(r'${venv}'), oravex.__file__")

set(ENV{ORAVEX_LIBRARY} "${LIBRARY}")
# From the work directory, so that the installed package is the one found.
execute_process(COMMAND "${python}" -m unittest discover -v
                        -s "${SOURCE_DIR}/tests" -t "${SOURCE_DIR}/tests"
  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the package's tests failed")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
