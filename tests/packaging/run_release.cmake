# Makes the release artifacts of one target in a scratch directory and uses
# them as a developer would.
#   linux:   -DPLATFORM=linux -DLINUX_DIR= -DSOURCE_DIR= -DWORK_DIR= -DC_COMPILER=
#            the Debian package unpacked with dpkg -x into a scratch root, a
#            consumer built against it with find_package and with pkg-config;
#            the tarball's contents.
#   windows: -DPLATFORM=windows -DWINDOWS_DIR= -DSOURCE_DIR= -DWORK_DIR= -DWINE=
#            -DMINGW_CC=  the zip unpacked, its checksums checked, a C host
#            linked against its import library with mingw and run under Wine.
# Prints "SKIPPED: why" and ends when the Windows build is missing.
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/out" "${WORK_DIR}/data")

include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

function(expect_files root)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS "${root}/${file}")
      message(FATAL_ERROR "the package lacks ${file}")
    endif()
  endforeach()
endfunction()

if(PLATFORM STREQUAL "linux")
  execute_process(COMMAND cpack -B "${WORK_DIR}/out"
    WORKING_DIRECTORY "${LINUX_DIR}" RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpack failed: ${out}${err}")
  endif()
  file(GLOB deb "${WORK_DIR}/out/*.deb")
  file(GLOB tarball "${WORK_DIR}/out/*.tar.gz")
  if(NOT deb OR NOT tarball)
    message(FATAL_ERROR "cpack made no .deb or no .tar.gz:\n${out}")
  endif()

  set(root "${WORK_DIR}/root")
  run(dpkg -x "${deb}" "${root}")
  expect_files("${root}/usr" bin/oxlog include/oravex.h lib/liboravex.so
    lib/liboravex.so.1 lib/cmake/Oravex/OravexConfig.cmake
    lib/pkgconfig/oravex.pc)
  run(readelf -d "${root}/usr/lib/liboravex.so.1")
  if(NOT run_output MATCHES "Library soname: \\[liboravex\\.so\\.1\\]")
    message(FATAL_ERROR "no SONAME liboravex.so.1 in the package")
  endif()
  run(dpkg-deb -f "${deb}" Version)
  string(STRIP "${run_output}" deb_version)
  file(READ "${SOURCE_DIR}/CMakeLists.txt" top)
  string(REGEX MATCH "project\\(Oravex VERSION ([0-9.]+)" found "${top}")
  if(NOT deb_version STREQUAL CMAKE_MATCH_1)
    message(FATAL_ERROR "package version ${deb_version}, project ${CMAKE_MATCH_1}")
  endif()

  # find_package against the scratch root.
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/packaging" -B "${WORK_DIR}/consumer"
      -DCMAKE_PREFIX_PATH=${root}/usr -DCMAKE_BUILD_TYPE=Release)
  run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
  run("${WORK_DIR}/consumer/consumer" "${WORK_DIR}/data")
  # pkg-config against it.
  set(ENV{PKG_CONFIG_PATH} "${root}/usr/lib/pkgconfig")
  run(pkg-config --cflags --libs oravex)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  file(MAKE_DIRECTORY "${WORK_DIR}/data_pc")
  run(${C_COMPILER} "${SOURCE_DIR}/tests/packaging/consumer.c" ${flags}
      "-Wl,-rpath,${root}/usr/lib" -o "${WORK_DIR}/consumer_pc")
  run("${WORK_DIR}/consumer_pc" "${WORK_DIR}/data_pc")

  run(${CMAKE_COMMAND} -E tar tf "${tarball}")
  foreach(file bin/oxlog include/oravex.h lib/liboravex.so.1.0.0
          lib/pkgconfig/oravex.pc lib/cmake/Oravex/OravexConfig.cmake)
    if(NOT run_output MATCHES "/${file}\n")
      message(FATAL_ERROR "the tarball lacks ${file}:\n${run_output}")
    endif()
  endforeach()
elseif(PLATFORM STREQUAL "windows")
  set(script "${WINDOWS_DIR}/package_windows.cmake")
  if(NOT WINDOWS_DIR OR NOT EXISTS "${script}" OR
     NOT EXISTS "${WINDOWS_DIR}/Oravex.dll")
    message("SKIPPED: no Windows build with ${script}; ./run.sh test builds "
            "it, or configure with -DORAVEX_WINDOWS_BUILD_DIR=DIR")
    return()
  endif()
  if(NOT EXISTS "${WINE}" OR NOT MINGW_CC)
    message("SKIPPED: no Wine (${WINE}) or no mingw compiler (${MINGW_CC})")
    return()
  endif()
  run(${CMAKE_COMMAND} -DOUTPUT_DIR=${WORK_DIR}/out -P "${script}")
  file(GLOB zip "${WORK_DIR}/out/*.zip")
  if(NOT zip)
    message(FATAL_ERROR "no zip made:\n${run_output}")
  endif()
  file(MAKE_DIRECTORY "${WORK_DIR}/unzip")
  run(${CMAKE_COMMAND} -E chdir "${WORK_DIR}/unzip" ${CMAKE_COMMAND} -E tar xf "${zip}")
  file(GLOB release "${WORK_DIR}/unzip/Oravex-*")
  expect_files("${release}" bin/Oravex.dll bin/oxlog.exe include/oravex.h
    lib/Oravex.lib lib/oravex.def docs/reference.md SHA256SUMS)

  # Every file but the checksum list itself is listed, with its digest.
  file(STRINGS "${release}/SHA256SUMS" sums)
  file(GLOB_RECURSE files RELATIVE "${release}" "${release}/*")
  list(REMOVE_ITEM files SHA256SUMS)
  list(LENGTH files file_count)
  list(LENGTH sums sum_count)
  if(NOT file_count EQUAL sum_count)
    message(FATAL_ERROR "SHA256SUMS lists ${sum_count} of ${file_count} files")
  endif()
  foreach(line IN LISTS sums)
    string(REGEX MATCH "^([0-9a-f]+)  (.+)$" parsed "${line}")
    file(SHA256 "${release}/${CMAKE_MATCH_2}" digest)
    if(NOT digest STREQUAL CMAKE_MATCH_1)
      message(FATAL_ERROR "checksum of ${CMAKE_MATCH_2} does not match")
    endif()
  endforeach()

  # A C host linked against the import library alone, run under Wine next
  # to the DLL.
  run("${MINGW_CC}" -std=c99 -Wall -Werror -I "${release}/include"
      "${SOURCE_DIR}/tests/packaging/consumer.c" "${release}/lib/Oravex.lib"
      -o "${release}/bin/consumer.exe")
  if("$ENV{WINEPREFIX}" STREQUAL "" AND IS_DIRECTORY "${WINDOWS_DIR}/../wineprefix")
    set(ENV{WINEPREFIX} "${WINDOWS_DIR}/../wineprefix")
  endif()
  set(ENV{WINEDEBUG} "-all")
  execute_process(COMMAND "${WINE}" wineboot OUTPUT_QUIET ERROR_QUIET)
  # Through the launcher that starts a program again when Wine failed to.
  run("${CMAKE_CURRENT_LIST_DIR}/../wine_run.sh" "${WINE}"
      "${release}/bin/consumer.exe" "Z:${WORK_DIR}/data")
  if(NOT run_output MATCHES "consumer: ok")
    message(FATAL_ERROR "the consumer said: ${run_output}")
  endif()
else()
  message(FATAL_ERROR "PLATFORM is linux or windows")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
