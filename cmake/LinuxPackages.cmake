# The Linux release artifacts through CPack: a tarball of everything, and
# three Debian packages, split as Debian splits a library:
#   liboravex1     runtime: the library in the multiarch directory
#   liboravex-dev  header, .so link, pkg-config and CMake files
#   oravex-tools   oxlog and its manual page
# Each package carries the machine-readable copyright file and the
# changelog in /usr/share/doc/<package>; the tarball also has LICENSE and
# CHANGELOG.md in share/doc/oravex.

set(ORAVEX_MAINTAINER "The Oravex authors <maintainers@oravex.invalid>")
set(ORAVEX_DEB_RUNTIME liboravex${PROJECT_VERSION_MAJOR})
set(ORAVEX_DEB_DEVELOPMENT liboravex-dev)
set(ORAVEX_DEB_TOOLS oravex-tools)
set(ORAVEX_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package_files)
file(MAKE_DIRECTORY ${ORAVEX_PACKAGE_FILES})
find_program(ORAVEX_GZIP gzip REQUIRED)

# copyright, in the machine-readable format, with the licence's own text.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" found "${licence}")
set(copyright_holder "${CMAKE_MATCH_1}")
# The text after the copyright line, each line indented, blank lines " .".
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]+\n\n" "" licence_terms
  "${licence}")
string(REGEX REPLACE "\n+$" "" licence_terms "${licence_terms}")
string(REPLACE "\n\n" "\n.\n" licence_terms "${licence_terms}")
string(REPLACE "\n" "\n " licence_terms "${licence_terms}")
file(WRITE ${ORAVEX_PACKAGE_FILES}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Oravex
Upstream-Contact: ${ORAVEX_MAINTAINER}

Files: *
Copyright: ${copyright_holder}
License: Expat

License: Expat
 ${licence_terms}
")

# The changelog, in Debian's format, made from CHANGELOG.md.
execute_process(COMMAND ${CMAKE_COMMAND}
    -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
    -DVERSION=${PROJECT_VERSION} -DOUTPUT=${ORAVEX_PACKAGE_FILES}/changelog
    -DSOURCE_NAME=oravex "-DMAINTAINER=${ORAVEX_MAINTAINER}"
    -DGZIP=${ORAVEX_GZIP}
    -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the Debian changelog could not be made")
endif()

foreach(component runtime development tools)
  if(component STREQUAL "runtime")
    set(package ${ORAVEX_DEB_RUNTIME})
  elseif(component STREQUAL "development")
    set(package ${ORAVEX_DEB_DEVELOPMENT})
  else()
    set(package ${ORAVEX_DEB_TOOLS})
  endif()
  install(FILES ${ORAVEX_PACKAGE_FILES}/copyright
    ${ORAVEX_PACKAGE_FILES}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/oravex COMPONENT notes)

# oxlog(1), made from oxlog's own --help texts once oxlog is built, so
# that the two cannot differ.
if(TARGET oxlog AND NOT CMAKE_CROSSCOMPILING)
  set(ORAVEX_MANPAGE ${ORAVEX_PACKAGE_FILES}/oxlog.1)
  add_custom_command(OUTPUT ${ORAVEX_MANPAGE}.gz
    COMMAND ${CMAKE_COMMAND} -DOXLOG=$<TARGET_FILE:oxlog>
      -DOUTPUT=${ORAVEX_MANPAGE} -DGZIP=${ORAVEX_GZIP}
      -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
      -P ${PROJECT_SOURCE_DIR}/cmake/oxlog_manpage.cmake
    DEPENDS oxlog ${PROJECT_SOURCE_DIR}/cmake/oxlog_manpage.cmake
      ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    VERBATIM)
  add_custom_target(oxlog_manpage ALL DEPENDS ${ORAVEX_MANPAGE}.gz)
  install(FILES ${ORAVEX_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tools)
endif()

set(CPACK_PACKAGE_NAME oravex)
set(CPACK_PACKAGE_VENDOR "The Oravex authors")
set(CPACK_PACKAGE_CONTACT "${ORAVEX_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME "oravex-${PROJECT_VERSION}-Linux-x86_64")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian ships stripped binaries (debug data would go to -dbgsym packages).
set(CPACK_STRIP_FILES ON)
# The tarball holds every component; the .debs one each (see the options
# file, which sets the components per generator).
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools notes)
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake.in
  ${CMAKE_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackOptions.cmake)

set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_ldconfig_trigger.cmake)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORAVEX_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE oravex)
# Dependencies on system libraries computed by dpkg-shlibdeps, and a
# shlibs file so that packages built against liboravex1 get theirs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# liboravex-dev depends on exactly its own version of liboravex1.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Descriptions: the synopsis, then paragraphs, which CPack indents.
set(ORAVEX_DEB_ABOUT
  "Oravex gives host programs on one machine two services through plain C
exports: a channel bridge, on which two processes share one ordered,
durable stream of small publications written ahead to an event log, and a
registry that binds keys to magic numbers unique within an account.")

# 1.0.0 came as one package, oravex, which held the files of all three.
foreach(component RUNTIME DEVELOPMENT TOOLS)
  set(CPACK_DEBIAN_${component}_PACKAGE_CONFLICTS oravex)
  set(CPACK_DEBIAN_${component}_PACKAGE_REPLACES oravex)
endforeach()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ORAVEX_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "durable channel bridge and magic-number registry - library
${ORAVEX_DEB_ABOUT}

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${ORAVEX_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "durable channel bridge and magic-number registry - development files
${ORAVEX_DEB_ABOUT}

This package holds the header oravex.h, the link to the library, the
pkg-config file and the CMake package (find_package(Oravex)).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ORAVEX_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "durable channel bridge and magic-number registry - operator's tool
${ORAVEX_DEB_ABOUT}

This package holds oxlog, which verifies, dumps and mends the logs,
watches a live channel, gives a nearly full channel a new log and lists
shared-memory objects that killed processes left behind.")

include(CPack)
