# Configures, builds and runs the add_subdirectory consumer.
#   -DORAVEX_SOURCE_DIR= -DWORK_DIR=
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/data")

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

run(${CMAKE_COMMAND} -S "${ORAVEX_SOURCE_DIR}/tests/packaging/subdirectory"
    -B "${WORK_DIR}/build" -DORAVEX_SOURCE_DIR=${ORAVEX_SOURCE_DIR}
    -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build" -j4)
run("${WORK_DIR}/build/consumer" "${WORK_DIR}/data")
file(REMOVE_RECURSE "${WORK_DIR}")
