# cmake/debian_changelog.cmake over small changelogs and the version being
# built: the entries it makes, read back by dpkg-parsechangelog, and the
# changelogs it refuses because a package would carry changes its version
# does not name.
#   -DSOURCE_DIR= -DWORK_DIR= -DGZIP=
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/run_command.cmake")

set(intro "# Changelog\n\nWhat changed.\n\n")
set(released "## [1.0.0] - 2026-12-21\n\n### Added\n- The first release.\n")
set(unreleased "## [Unreleased]\n\n### Fixed\n- Hosts: a fix,\n  over two lines.\n\n")

# case(NAME VERSION TEXT EXPECT): EXPECT is "ok VERSION,DISTRIBUTION,DATE"
# for the newest entry, or "refused" and a word of the reason.
function(case name version text expect)
  set(changelog "${WORK_DIR}/${name}.md")
  set(output "${WORK_DIR}/${name}.changelog")
  file(WRITE "${changelog}" "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=1798761600
      ${CMAKE_COMMAND} -DCHANGELOG=${changelog} -DVERSION=${version}
      -DOUTPUT=${output} -DSOURCE_NAME=oravex "-DMAINTAINER=A <a@b.invalid>"
      -DGZIP=${GZIP} -P "${SOURCE_DIR}/cmake/debian_changelog.cmake"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect MATCHES "^refused (.+)$")
    if(status EQUAL 0)
      message(FATAL_ERROR "${name}: version ${version} accepted:\n${text}")
    endif()
    string(REPLACE "\n" " " reason "${err}")
    string(REGEX REPLACE " +" " " reason "${reason}")
    if(NOT reason MATCHES "${CMAKE_MATCH_1}")
      message(FATAL_ERROR "${name}: refused, but not for \"${CMAKE_MATCH_1}\": ${err}")
    endif()
    return()
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: refused (${status}): ${out}${err}")
  endif()
  set(got "")
  foreach(field Version Distribution Date)
    run(dpkg-parsechangelog -l "${output}.gz" -S ${field})
    string(STRIP "${run_output}" value)
    list(APPEND got "${value}")
  endforeach()
  string(REPLACE ";" "," got "${got}")
  if(NOT "ok ${got}" STREQUAL "${expect}")
    message(FATAL_ERROR "${name}: newest entry ${got}, not ${expect}:\n"
      "${output}.gz")
  endif()
endfunction()

set(stamp_released "Mon, 21 Dec 2026 00:00:00 +0000")
# SOURCE_DATE_EPOCH above: 2027-01-01.
set(stamp_today "Fri, 01 Jan 2027 00:00:00 +0000")
case(released_only 1.0.0 "${intro}${released}"
  "ok 1.0.0,unstable,${stamp_released}")
case(empty_unreleased 1.0.0 "${intro}## [Unreleased]\n\n${released}"
  "ok 1.0.0,unstable,${stamp_released}")
case(unreleased_changes 1.1.0 "${intro}${unreleased}${released}"
  "ok 1.1.0,UNRELEASED,${stamp_today}")
case(changes_under_a_released_version 1.0.0 "${intro}${unreleased}${released}"
  "refused raise the version")
case(changes_under_an_older_version 0.9.0 "${intro}${unreleased}${released}"
  "refused raise the version")
case(newer_version_without_changes 1.1.0 "${intro}${released}"
  "refused list its changes under Unreleased")
case(unreleased_below_a_version 1.1.0 "${intro}${released}\n${unreleased}"
  "refused Unreleased below a version")

# Both entries of the unreleased case, in order, the item's lines joined.
run("${GZIP}" -dc "${WORK_DIR}/unreleased_changes.changelog.gz")
set(text "${run_output}")
string(CONCAT entry "oravex (1.1.0) UNRELEASED; urgency=medium\n\n"
  "  * Fixed: Hosts: a fix, over two lines.\n\n"
  " -- A <a@b.invalid>  ${stamp_today}\n\noravex (1.0.0) unstable;")
string(FIND "${text}" "${entry}" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "the unreleased entry is not as expected:\n${text}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
