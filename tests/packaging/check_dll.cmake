# Installs the Windows build to a fresh prefix and checks that the DLL
# there carries no debug sections.
#   -DBUILD_DIR= -DWORK_DIR= -DOBJDUMP=
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                        --prefix "${WORK_DIR}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed: ${out}${err}")
endif()
set(dll "${WORK_DIR}/bin/Oravex.dll")
execute_process(COMMAND ${OBJDUMP} -h "${dll}"
  RESULT_VARIABLE status OUTPUT_VARIABLE sections ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump -h ${dll}: ${err}")
endif()
if(sections MATCHES "\\.debug_[a-z]+")
  message(FATAL_ERROR "the installed Oravex.dll has ${CMAKE_MATCH_0}:\n${sections}")
endif()
file(SIZE "${dll}" size)
message("installed Oravex.dll: ${size} bytes, no debug sections")
file(REMOVE_RECURSE "${WORK_DIR}")
