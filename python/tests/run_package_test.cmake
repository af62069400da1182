# Installs the package into a fresh virtual environment with pip, without a
# package index and with nothing else installed, then runs its tests there
# against the library the wheel carries.
#   -DPYTHON= -DSOURCE_DIR= (python/) -DWORK_DIR= -DLIBRARY= -DOXLOG=
#   [-DWINDOWS_LIBRARY=]  Oravex.dll, for a wheel tagged for Windows
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
# Nothing but the wheel may give the library.
unset(ENV{ORAVEX_LIBRARY})
unset(ENV{ORAVEX_WHEEL_LIBRARY})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}${err}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(venv "${WORK_DIR}/venv")
run("${PYTHON}" -m venv "${venv}")
set(python "${venv}/bin/python")
set(pip "${python}" -m pip install --no-index --no-cache-dir)
# The backend builds the library itself, needing nothing from an index.
run(${pip} --no-build-isolation "${SOURCE_DIR}")
run("${python}" -c "import oravex\nprint(oravex.load().protocol())")
if(NOT run_output STREQUAL "10\n")
  message(FATAL_ERROR "the wheel's own build did not load: ${run_output}")
endif()
run("${python}" -m pip uninstall -y oravex)
# Or it takes the library just built, also with build isolation.
run(${pip} --config-settings "library=${LIBRARY}" "${SOURCE_DIR}")
run("${python}" -c "import oravex\nprint(oravex.__file__)")
if(NOT run_output MATCHES "^${venv}/")
  message(FATAL_ERROR "oravex imported from outside the venv: ${run_output}")
endif()

# From the work directory, so that the installed package is the one found.
# oxlog renews logs for the tests of a new log.
set(ENV{ORAVEX_OXLOG} "${OXLOG}")
execute_process(COMMAND "${python}" -m unittest discover -v
                        -s "${SOURCE_DIR}/tests" -t "${SOURCE_DIR}/tests"
  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the package's tests failed")
endif()

# The wheel for Windows, from the Windows build's DLL: made and looked at
# here; nothing runs it on Windows.
if(WINDOWS_LIBRARY AND EXISTS "${WINDOWS_LIBRARY}")
  run("${python}" -m pip wheel --no-index --no-cache-dir --no-deps
      --config-settings "library=${WINDOWS_LIBRARY}" -w "${WORK_DIR}/wheels"
      "${SOURCE_DIR}")
  file(GLOB wheel "${WORK_DIR}/wheels/oravex-*-py3-none-win_amd64.whl")
  if(NOT wheel)
    message(FATAL_ERROR "no wheel tagged win_amd64 was made")
  endif()
  run(${CMAKE_COMMAND} -E tar tf "${wheel}")
  if(NOT run_output MATCHES "(^|\n)oravex/Oravex\\.dll\n")
    message(FATAL_ERROR "the Windows wheel lacks oravex/Oravex.dll:\n${run_output}")
  endif()
else()
  message("no Windows build: the wheel for Windows was not made")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
