# Makes the Debian packages in a scratch directory and runs lintian, Debian's
# package checker, over them: any error or warning fails. A warning that
# stays must be overridden in the packaging, with the reason beside it.
#   -DLINUX_DIR= -DWORK_DIR= -DLINTIAN=
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${WORK_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")
if(NOT LINTIAN)
  message(FATAL_ERROR "lintian is not installed (./run.sh installs it)")
endif()
run(${CMAKE_COMMAND} -E chdir "${LINUX_DIR}" cpack -G DEB -B "${WORK_DIR}")
file(GLOB packages "${WORK_DIR}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "cpack made ${count} packages, not 3: ${packages}")
endif()
execute_process(COMMAND "${LINTIAN}" --fail-on error,warning --display-info
                        --info ${packages}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lintian found errors or warnings (${status})")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
