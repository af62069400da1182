# Makes the release artifacts of one target in a scratch directory and uses
# them as a developer would.
#   linux:   -DPLATFORM=linux -DLINUX_DIR= -DSOURCE_DIR= -DWORK_DIR= -DC_COMPILER=
#            the three Debian packages: what each holds and depends on, its
#            copyright and changelog; installed with dpkg -i into a scratch
#            root, `man oxlog` there and a consumer built against it with
#            find_package and with pkg-config; the tarball's contents.
#   windows: -DPLATFORM=windows -DWINDOWS_DIR= -DSOURCE_DIR= -DWORK_DIR= -DWINE=
#            -DMINGW_CC= -DOBJDUMP= -DPYTHON=  the zip and the symbols zip
#            unpacked, the zip's checksums checked, each binary's debug link
#            matched against its debug file, the licence found in the DLL's
#            version resource, a C host linked against the import library
#            with mingw and run under Wine.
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
  file(GLOB tarball "${WORK_DIR}/out/*.tar.gz")
  file(READ "${SOURCE_DIR}/CMakeLists.txt" top)
  string(REGEX MATCH "project\\(Oravex VERSION ([0-9.]+)" found "${top}")
  set(version "${CMAKE_MATCH_1}")
  foreach(package liboravex1 liboravex-dev oravex-tools)
    set(deb_${package} "${WORK_DIR}/out/${package}_${version}_amd64.deb")
    if(NOT EXISTS "${deb_${package}}")
      message(FATAL_ERROR "cpack made no ${package} ${version}:\n${out}")
    endif()
  endforeach()
  if(NOT tarball)
    message(FATAL_ERROR "cpack made no .tar.gz:\n${out}")
  endif()

  # Each package alone holds its part, with its copyright and changelog.
  run(dpkg-architecture -qDEB_HOST_MULTIARCH)
  string(STRIP "${run_output}" triplet)
  set(libdir "usr/lib/${triplet}")
  set(runtime_files ${libdir}/liboravex.so.1 ${libdir}/liboravex.so.${version})
  set(development_files usr/include/oravex.h ${libdir}/liboravex.so
    ${libdir}/pkgconfig/oravex.pc ${libdir}/cmake/Oravex/OravexConfig.cmake)
  set(tools_files usr/bin/oxlog usr/share/man/man1/oxlog.1.gz)
  foreach(pair liboravex1:runtime liboravex-dev:development oravex-tools:tools)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 package)
    list(GET pair 1 part)
    run(dpkg-deb -c "${deb_${package}}")
    set(listing "${run_output}")
    set(others ${runtime_files} ${development_files} ${tools_files})
    list(REMOVE_ITEM others ${${part}_files})
    foreach(file IN LISTS ${part}_files)
      if(NOT listing MATCHES " \\./${file}( |\n)")
        message(FATAL_ERROR "${package} lacks ${file}:\n${listing}")
      endif()
    endforeach()
    foreach(file IN LISTS others)
      if(listing MATCHES " \\./${file}( |\n)")
        message(FATAL_ERROR "${package} holds ${file}, another package's")
      endif()
    endforeach()
    foreach(file copyright changelog.gz)
      if(NOT listing MATCHES " \\./usr/share/doc/${package}/${file}\n")
        message(FATAL_ERROR "${package} lacks /usr/share/doc/${package}/${file}")
      endif()
    endforeach()
    run(dpkg-deb -f "${deb_${package}}" Version Depends)
    set(fields_${package} "${run_output}")
    if(NOT run_output MATCHES "^Version: ${version}\n")
      message(FATAL_ERROR "${package}: version is not ${version}:\n${run_output}")
    endif()
  endforeach()
  # The development files need exactly their library; the library and the
  # tool get the system libraries they link, libcrypto among them.
  if(NOT fields_liboravex-dev MATCHES "Depends: liboravex1 \\(= ${version}\\)")
    message(FATAL_ERROR "liboravex-dev: ${fields_liboravex-dev}")
  endif()
  foreach(package liboravex1 oravex-tools)
    if(NOT fields_${package} MATCHES "Depends: [^\n]*libc6 [^\n]*libssl3")
      message(FATAL_ERROR "${package}: no computed dependencies:\n${fields_${package}}")
    endif()
  endforeach()

  # dpkg -i into a scratch root whose package database holds the system
  # libraries they depend on as this system has them, so that dpkg checks
  # every dependency, between the three packages too.
  set(root "${WORK_DIR}/root")
  set(admin "${root}/var/lib/dpkg")
  file(MAKE_DIRECTORY "${admin}/info" "${admin}/updates")
  string(REGEX MATCHALL "Depends: [^\n]+" depends
    "${fields_liboravex1}${fields_oravex-tools}")
  string(REGEX MATCHALL "[a-z0-9][a-z0-9.+-]+ \\(" names "${depends}")
  list(TRANSFORM names REPLACE " \\($" "")
  list(REMOVE_DUPLICATES names)
  set(status "")
  foreach(name IN LISTS names)
    run(dpkg-query -s ${name})
    string(APPEND status "${run_output}\n")
    run(dpkg-query -W "-f=\${binary:Package}" ${name})
    file(TOUCH "${admin}/info/${run_output}.list")
  endforeach()
  file(WRITE "${admin}/status" "${status}")
  run(dpkg --root=${root} --force-not-root --force-script-chrootless
      -i ${deb_liboravex1} ${deb_liboravex-dev} ${deb_oravex-tools})
  foreach(package liboravex1 liboravex-dev oravex-tools)
    run(dpkg-query --admindir=${admin} -W "-f=\${Status}" ${package})
    if(NOT run_output STREQUAL "install ok installed")
      message(FATAL_ERROR "dpkg -i left ${package} ${run_output}")
    endif()
  endforeach()
  run(readelf -d "${root}/${libdir}/liboravex.so.1")
  if(NOT run_output MATCHES "Library soname: \\[liboravex\\.so\\.1\\]")
    message(FATAL_ERROR "no SONAME liboravex.so.1 in the package")
  endif()
  # The copyright file is the licence, and the changelog's newest entry the
  # package's version.
  file(READ "${root}/usr/share/doc/liboravex1/copyright" copyright)
  if(NOT copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     OR NOT copyright MATCHES "\nCopyright: 2026 The Oravex authors\nLicense: Expat\n"
     OR NOT copyright MATCHES "Permission is hereby granted, free of charge")
    message(FATAL_ERROR "not a machine-readable MIT copyright file:\n${copyright}")
  endif()
  run(dpkg-parsechangelog -l "${root}/usr/share/doc/liboravex1/changelog.gz"
      -S Version)
  if(NOT run_output STREQUAL "${version}\n")
    message(FATAL_ERROR "the changelog's newest version is ${run_output}")
  endif()

  # man oxlog, where dpkg -i puts it, gives every command's own --help.
  set(ENV{MANPATH} "${root}/usr/share/man")
  set(ENV{LC_ALL} C)
  set(ENV{MANWIDTH} 80)
  run(man -P cat oxlog)
  set(page "${run_output}")
  run("${root}/usr/bin/oxlog" --help)
  string(REGEX MATCHALL "\n  [a-z]+" commands "${run_output}")
  if(NOT commands)
    message(FATAL_ERROR "oxlog --help lists no command")
  endif()
  foreach(command IN LISTS commands)
    string(STRIP "${command}" command)
    run("${root}/usr/bin/oxlog" ${command} --help)
    string(REGEX MATCH "^usage: [^\n]+" usage "${run_output}")
    string(FIND "${page}" "${usage}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "man oxlog lacks \"${usage}\":\n${page}")
    endif()
  endforeach()

  # find_package against the scratch root.
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/packaging" -B "${WORK_DIR}/consumer"
      -DCMAKE_PREFIX_PATH=${root}/usr -DCMAKE_BUILD_TYPE=Release)
  run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
  run("${WORK_DIR}/consumer/consumer" "${WORK_DIR}/data")
  # pkg-config against it.
  set(ENV{PKG_CONFIG_PATH} "${root}/${libdir}/pkgconfig")
  run(pkg-config --cflags --libs oravex)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  file(MAKE_DIRECTORY "${WORK_DIR}/data_pc")
  run(${C_COMPILER} "${SOURCE_DIR}/tests/packaging/consumer.c" ${flags}
      "-Wl,-rpath,${root}/${libdir}" -o "${WORK_DIR}/consumer_pc")
  run("${WORK_DIR}/consumer_pc" "${WORK_DIR}/data_pc")

  run(${CMAKE_COMMAND} -E tar tf "${tarball}")
  foreach(file usr/bin/oxlog usr/include/oravex.h ${libdir}/liboravex.so.${version}
          ${libdir}/pkgconfig/oravex.pc ${libdir}/cmake/Oravex/OravexConfig.cmake
          usr/share/man/man1/oxlog.1.gz usr/share/doc/oravex/LICENSE
          usr/share/doc/oravex/CHANGELOG.md)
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
  if(NOT EXISTS "${WINE}" OR NOT MINGW_CC OR NOT OBJDUMP OR NOT PYTHON)
    message("SKIPPED: no Wine (${WINE}), mingw compiler (${MINGW_CC}), "
            "mingw objdump (${OBJDUMP}) or Python (${PYTHON})")
    return()
  endif()
  run(${CMAKE_COMMAND} -DOUTPUT_DIR=${WORK_DIR}/out -P "${script}")
  file(READ "${SOURCE_DIR}/CMakeLists.txt" top)
  string(REGEX MATCH "project\\(Oravex VERSION ([0-9.]+)" found "${top}")
  set(name "Oravex-${CMAKE_MATCH_1}-win64")
  set(zip "${WORK_DIR}/out/${name}.zip")
  set(symbols_zip "${WORK_DIR}/out/${name}-symbols.zip")
  if(NOT EXISTS "${zip}" OR NOT EXISTS "${symbols_zip}")
    message(FATAL_ERROR "no ${name}.zip and ${name}-symbols.zip made")
  endif()
  file(MAKE_DIRECTORY "${WORK_DIR}/unzip" "${WORK_DIR}/symbols")
  run(${CMAKE_COMMAND} -E chdir "${WORK_DIR}/unzip" ${CMAKE_COMMAND} -E tar xf "${zip}")
  run(${CMAKE_COMMAND} -E chdir "${WORK_DIR}/symbols" ${CMAKE_COMMAND} -E tar xf
      "${symbols_zip}")
  set(release "${WORK_DIR}/unzip/${name}")
  expect_files("${release}" bin/Oravex.dll bin/oxlog.exe include/oravex.h
    lib/Oravex.lib lib/oravex.def docs/reference.md SHA256SUMS INSTALL.md
    LICENSE CHANGELOG.md)
  if(EXISTS "${release}/README.md")
    message(FATAL_ERROR "the zip holds the developer README")
  endif()
  expect_files("${WORK_DIR}/symbols/${name}" bin/Oravex.dll.debug
    bin/oxlog.exe.debug LICENSE)

  # The binaries carry no debug data, and each names its debug file in the
  # symbols zip by a checksum that file still has.
  foreach(binary Oravex.dll oxlog.exe)
    set(path "${release}/bin/${binary}")
    run(${OBJDUMP} -h "${path}")
    if(run_output MATCHES "\\.debug_[a-z]+")
      message(FATAL_ERROR "${binary} in the zip has ${CMAKE_MATCH_0}")
    endif()
    run(${OBJDUMP} --dwarf=links "${path}")
    if(NOT run_output MATCHES "Separate debug info file: ([^\n]+)\n +CRC value: 0x([0-9a-f]+)")
      message(FATAL_ERROR "${binary} has no debug link:\n${run_output}")
    endif()
    set(linked "${CMAKE_MATCH_1}")
    set(crc "${CMAKE_MATCH_2}")
    if(NOT linked STREQUAL "${binary}.debug")
      message(FATAL_ERROR "${binary} links ${linked}")
    endif()
    run("${PYTHON}" -c "import sys, zlib\nprint('%x' % zlib.crc32(open(sys.argv[1], 'rb').read()))"
        "${WORK_DIR}/symbols/${name}/bin/${linked}")
    string(STRIP "${run_output}" actual)
    string(REGEX REPLACE "^0+" "" crc "${crc}")
    if(NOT actual STREQUAL crc)
      message(FATAL_ERROR "${linked} has CRC ${actual}, ${binary} wants ${crc}")
    endif()
  endforeach()
  # The licence, in the DLL's version resource (UTF-16LE).
  file(READ "${release}/bin/Oravex.dll" dll HEX)
  foreach(text "LegalCopyright" "Copyright (c) 2026 The Oravex authors")
    string(HEX "${text}" hex)
    string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
    string(FIND "${dll}" "${hex}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "Oravex.dll's version resource lacks \"${text}\"")
    endif()
  endforeach()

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
