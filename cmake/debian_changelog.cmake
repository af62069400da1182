# Writes the Debian changelog (OUTPUT, and OUTPUT.gz compressed as Debian
# wants it) from CHANGELOG.md: one entry per version, each item of the
# version one "*" line, prefixed with its kind (Added, Changed...). The
# changes under "Unreleased" are VERSION's, the version being built,
# distribution UNRELEASED and dated today (or SOURCE_DATE_EPOCH), as dch
# writes an entry not yet released. VERSION must be newer than every
# released one then, and else the newest released one, so that a package
# never carries changes its version does not name.
#   cmake -DCHANGELOG= -DVERSION= -DOUTPUT= -DSOURCE_NAME= -DMAINTAINER=
#         -DGZIP= -P debian_changelog.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT VERSION)
  message(FATAL_ERROR "debian_changelog.cmake needs -DVERSION=")
endif()
# Before rfc2822_date sets SOURCE_DATE_EPOCH for dates of its own.
string(TIMESTAMP today "%Y-%m-%d" UTC)

# Days since 1970-01-01 of a proleptic Gregorian date.
function(days_since_epoch year month day out)
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR month_from_march "(${month} + 9) % 12")
  math(EXPR day_of_year "(153 * ${month_from_march} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

# The date line's form, "Mon, 21 Dec 2026 00:00:00 +0000".
function(rfc2822_date iso out)
  string(REGEX MATCH "^([0-9]+)-0*([0-9]+)-0*([0-9]+)$" found "${iso}")
  if(NOT found)
    message(FATAL_ERROR "CHANGELOG.md: \"${iso}\" is not a YYYY-MM-DD date")
  endif()
  days_since_epoch(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} days)
  math(EXPR seconds "${days} * 86400")
  set(ENV{SOURCE_DATE_EPOCH} ${seconds})
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(${out} "${date}" PARENT_SCOPE)
endfunction()

# One "  * " item, its words wrapped at 78 columns.
function(append_item text out)
  string(REGEX REPLACE "[ \t]+" ";" words "${text}")
  set(line "  *")
  set(item "")
  foreach(word IN LISTS words)
    # Measured with each placeholder as the one character it stands for.
    string(REGEX REPLACE "@(SEMICOLON|OPEN|CLOSE)@" "x" measured "${line} ${word}")
    string(LENGTH "${measured}" length)
    if(length GREATER 78 AND NOT line STREQUAL "  *" AND NOT line STREQUAL "   ")
      string(APPEND item "${line}\n")
      set(line "   ")
    endif()
    string(APPEND line " ${word}")
  endforeach()
  set(${out} "${${out}}${item}${line}\n" PARENT_SCOPE)
endfunction()

file(READ "${CHANGELOG}" text)
# Line by line as a CMake list: the characters that lists give a meaning
# stand in for themselves as placeholders meanwhile.
string(REPLACE ";" "@SEMICOLON@" text "${text}")
string(REPLACE "[" "@OPEN@" text "${text}")
string(REPLACE "]" "@CLOSE@" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(result "")
set(version "")
set(distribution "")
set(released "")
set(kind "")
set(item "")
set(entry "")
macro(finish_item)
  if(NOT item STREQUAL "")
    append_item("${kind}: ${item}" entry)
    set(item "")
  endif()
endmacro()
macro(finish_version)
  finish_item()
  if(distribution STREQUAL "UNRELEASED" AND entry STREQUAL "")
    # An empty Unreleased heading: nothing is unreleased.
    set(version "")
  endif()
  if(NOT version STREQUAL "")
    if(entry STREQUAL "")
      message(FATAL_ERROR "CHANGELOG.md: version ${version} lists nothing")
    endif()
    if(distribution STREQUAL "UNRELEASED")
      set(unreleased_version "${version}")
    endif()
    rfc2822_date("${date}" stamp)
    string(APPEND result "${SOURCE_NAME} (${version}) ${distribution}; urgency=medium\n\n"
      "${entry}\n -- ${MAINTAINER}  ${stamp}\n\n")
  endif()
  set(version "")
  set(entry "")
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## ")
    finish_version()
    if(line MATCHES "^## @OPEN@([0-9][0-9.]*)@CLOSE@ - ([0-9-]+)$")
      set(version "${CMAKE_MATCH_1}")
      set(date "${CMAKE_MATCH_2}")
      set(distribution unstable)
      list(APPEND released "${version}")
    elseif(line MATCHES "^## @OPEN@Unreleased@CLOSE@$" AND result STREQUAL ""
           AND released STREQUAL "")
      set(version "${VERSION}")
      set(date "${today}")
      set(distribution UNRELEASED)
    else()
      message(FATAL_ERROR "CHANGELOG.md: not a version heading, or "
        "Unreleased below a version: ${line}")
    endif()
  elseif(version STREQUAL "")
    # The introduction.
  elseif(line MATCHES "^### (.+)$")
    finish_item()
    set(kind "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^- (.+)$")
    finish_item()
    set(item "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  +(.+)$" AND NOT item STREQUAL "")
    string(APPEND item " ${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "CHANGELOG.md: unexpected line in ${version}: ${line}")
  endif()
endforeach()
finish_version()
if(result STREQUAL "")
  message(FATAL_ERROR "CHANGELOG.md lists no version")
endif()
if(DEFINED unreleased_version)
  foreach(earlier IN LISTS released)
    if(NOT VERSION VERSION_GREATER earlier)
      message(FATAL_ERROR "CHANGELOG.md lists unreleased changes, but the "
        "version being built, ${VERSION}, is not newer than ${earlier}, "
        "released already: raise the version in CMakeLists.txt")
    endif()
  endforeach()
else()
  list(GET released 0 newest)
  if(NOT VERSION STREQUAL newest)
    message(FATAL_ERROR "CHANGELOG.md's newest version is ${newest}, not "
      "${VERSION}, the version being built: list its changes under "
      "Unreleased")
  endif()
endif()

string(REPLACE "@SEMICOLON@" ";" result "${result}")
string(REPLACE "@OPEN@" "[" result "${result}")
string(REPLACE "@CLOSE@" "]" result "${result}")
string(REGEX REPLACE "\n\n$" "\n" result "${result}")
file(WRITE "${OUTPUT}" "${result}")
execute_process(COMMAND "${GZIP}" -9nf "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${OUTPUT} failed")
endif()
