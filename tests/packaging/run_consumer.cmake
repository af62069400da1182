# Installs the build to a fresh prefix, then builds and runs the consumer
# project against it through find_package, and once more through
# pkg-config.
#   -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DC_COMPILER=
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(data "${WORK_DIR}/data")
# The registry creates its directory under an existing base directory.
file(MAKE_DIRECTORY "${data}/cmake" "${data}/pkgconfig")

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(file include/oravex.h bin/oxlog)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "${file} was not installed")
  endif()
endforeach()

# The library carries its major version in its SONAME.
file(GLOB libraries "${prefix}/lib*/liboravex.so*" "${prefix}/lib*/*/liboravex.so*")
if(NOT libraries)
  message(FATAL_ERROR "liboravex.so was not installed")
endif()
list(GET libraries 0 library)
run(readelf -d "${library}")
if(NOT run_output MATCHES "Library soname: \\[liboravex\\.so\\.1\\]")
  message(FATAL_ERROR "no SONAME liboravex.so.1:\n${run_output}")
endif()

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer" "${data}/cmake")

file(GLOB pc_dirs "${prefix}/*/pkgconfig" "${prefix}/*/*/pkgconfig")
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG AND pc_dirs)
  set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
  run(${PKG_CONFIG} --cflags --libs oravex)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  run(${PKG_CONFIG} --variable=libdir oravex)
  string(STRIP "${run_output}" libdir)
  run(${C_COMPILER} "${SOURCE_DIR}/consumer.c" ${flags}
      "-Wl,-rpath,${libdir}" -o "${WORK_DIR}/consumer_pc")
  run("${WORK_DIR}/consumer_pc" "${data}/pkgconfig")
elseif(NOT pc_dirs)
  message(FATAL_ERROR "no pkg-config file was installed")
endif()
