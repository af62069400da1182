# Writes the manual page oxlog(1) (OUTPUT, and OUTPUT.gz as Debian wants
# it) from oxlog's own help: `oxlog --help` gives the synopsis, the
# description and the command list, and each command's `--help` its
# section. The page therefore says what the tool says, word for word.
#   cmake -DOXLOG= -DOUTPUT= -DCHANGELOG= [-DGZIP=] -P oxlog_manpage.cmake
cmake_minimum_required(VERSION 3.20)

function(oxlog_text out)
  execute_process(COMMAND "${OXLOG}" ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "oxlog ${ARGN} failed (${status}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text as roff: no request at a line's start, backslashes and minus signs
# as themselves.
function(roff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A block of help text kept line for line.
function(preformatted text out)
  roff("${text}" text)
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

oxlog_text(general --help)
oxlog_text(version_line --version)
string(STRIP "${version_line}" version_line)

# The general help: usage lines, description, "commands:" block, notes.
string(FIND "${general}" "\n\n" usage_end)
string(SUBSTRING "${general}" 0 ${usage_end} usage)
string(REGEX REPLACE "(^|\n)(usage:|      ) " "\\1" usage "${usage}")
string(FIND "${general}" "\ncommands:\n" commands_start)
if(commands_start EQUAL -1)
  message(FATAL_ERROR "oxlog --help has no command list:\n${general}")
endif()
math(EXPR description_start "${usage_end} + 2")
math(EXPR description_length "${commands_start} - ${description_start}")
string(SUBSTRING "${general}" ${description_start} ${description_length}
  description)
math(EXPR commands_start "${commands_start} + 11")
string(SUBSTRING "${general}" ${commands_start} -1 rest)
string(FIND "${rest}" "\n\n" commands_end)
string(SUBSTRING "${rest}" 0 ${commands_end} command_list)
math(EXPR notes_start "${commands_end} + 2")
string(SUBSTRING "${rest}" ${notes_start} -1 notes)

# Each command named at the start of a line of the list.
string(REGEX MATCHALL "(^|\n)  [a-z]+" names "${command_list}")
set(commands "")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  list(APPEND commands "${name}")
endforeach()
if(NOT commands)
  message(FATAL_ERROR "no commands found in oxlog --help")
endif()

# The date of this oxlog's version in the changelog; a version not yet
# released is dated today (or SOURCE_DATE_EPOCH), as its Debian changelog.
string(REGEX REPLACE "^oxlog " "" version "${version_line}")
file(READ "${CHANGELOG}" changelog)
string(REPLACE "." "\\." version_pattern "${version}")
if(changelog MATCHES "\n## \\[${version_pattern}\\] - ([0-9-]+)\n")
  set(date "${CMAKE_MATCH_1}")
else()
  string(TIMESTAMP date "%Y-%m-%d" UTC)
endif()

roff("${description}" description)
preformatted("${usage}" synopsis)
preformatted("${command_list}" summary)
roff("${notes}" notes)
set(page ".\\\" Made from the help texts of ${version_line}; do not edit.
.TH OXLOG 1 \"${date}\" \"${version_line}\" \"Oravex\"
.SH NAME
oxlog \\- check, show and mend Oravex logs, and watch live channels
.SH SYNOPSIS
${synopsis}.SH DESCRIPTION
${description}
.SH COMMANDS
${summary}")
foreach(command IN LISTS commands)
  oxlog_text(help ${command} --help)
  preformatted("${help}" help)
  string(APPEND page ".SS ${command}\n${help}")
endforeach()
string(APPEND page ".SH OPTIONS AND EXIT STATUS
${notes}
.SH SEE ALSO
The Oravex reference (docs/reference.md in the source and the Windows zip)
describes each log format, what every rule means and how to recover a
damaged log.
")
file(WRITE "${OUTPUT}" "${page}")
if(GZIP)
  file(COPY_FILE "${OUTPUT}" "${OUTPUT}.tmp")
  execute_process(COMMAND "${GZIP}" -9nf "${OUTPUT}.tmp" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${OUTPUT} failed")
  endif()
  file(RENAME "${OUTPUT}.tmp.gz" "${OUTPUT}.gz")
endif()
