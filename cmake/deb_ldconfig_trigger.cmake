# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS): the
# library package gets Debian's ldconfig trigger in place of the postinst
# and postrm scripts that call ldconfig, which CPack writes for any
# library under /usr/lib and Debian no longer wants.
cmake_minimum_required(VERSION 3.20)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "/liboravex[0-9]+_[^/]*\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${package} failed")
  endif()
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
  file(CHMOD "${tree}/DEBIAN/triggers" PERMISSIONS OWNER_READ OWNER_WRITE
    GROUP_READ WORLD_READ)
  execute_process(COMMAND dpkg-deb --root-owner-group -b "${tree}" "${package}"
    RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${package} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
