# The README's power-loss figures, made from the suite's own output: runs
# PowerLossTest as ./run.sh test does (seed 1) and as the README's longer
# campaign does (seed 7, 200 random runs per choice), and writes the table
# and the totals between the README's markers (MODE=update) or fails when
# the README says anything else (MODE=check, the ctest).
#   cmake -DTESTS=build/linux/tests/oravex_tests -DREADME=README.md
#         -DMODE=check|update -P tests/packaging/readme_power_loss.cmake
cmake_minimum_required(VERSION 3.20)
set(begin_marker "<!-- power-loss figures: made by tests/packaging/readme_power_loss.cmake, do not edit -->\n")
set(end_marker "<!-- end of the power-loss figures -->\n")

# 1234567 as "1,234,567".
function(with_commas number out)
  set(text "")
  while(number GREATER_EQUAL 1000)
    math(EXPR group "${number} % 1000")
    math(EXPR number "${number} / 1000")
    string(LENGTH "${group}" length)
    if(length EQUAL 1)
      set(group "00${group}")
    elseif(length EQUAL 2)
      set(group "0${group}")
    endif()
    set(text ",${group}${text}")
  endwhile()
  set(${out} "${number}${text}" PARENT_SCOPE)
endfunction()

# Runs the campaign; sets <prefix>_<Workload>_<Layer>_<figure> and the
# totals <prefix>_crashes and <prefix>_items.
function(campaign prefix seed points)
  if(seed)
    set(ENV{ORAVEX_CRASH_SEED} ${seed})
    set(ENV{ORAVEX_CRASH_POINTS} ${points})
  else()
    unset(ENV{ORAVEX_CRASH_SEED})
    unset(ENV{ORAVEX_CRASH_POINTS})
  endif()
  execute_process(COMMAND "${TESTS}" --gtest_filter=*PowerLossTest*
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "PowerLossTest failed (${status}):\n${out}${err}")
  endif()
  # A list of lines: their semicolons would split them.
  string(REPLACE ";" "," out "${out}")
  string(REGEX MATCHALL "\\[ figures  \\] [^\n]+" lines "${out}")
  set(crashes 0)
  set(items 0)
  set(count 0)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "\\] ([A-Za-z]+)_([A-Za-z]+): ([0-9]+) calls per run, ([0-9]+) crashes, ([0-9]+) reported-done items found after them, none lost, [0-9]+ torn files, [0-9]+ lost entries, ([0-9]+) logs refused")
      message(FATAL_ERROR "a figures line in another form: ${line}")
    endif()
    set(key "${prefix}_${CMAKE_MATCH_1}_${CMAKE_MATCH_2}")
    set(${key}_calls ${CMAKE_MATCH_3} PARENT_SCOPE)
    set(${key}_crashes ${CMAKE_MATCH_4} PARENT_SCOPE)
    set(${key}_items ${CMAKE_MATCH_5} PARENT_SCOPE)
    set(${key}_cut ${CMAKE_MATCH_6} PARENT_SCOPE)
    math(EXPR crashes "${crashes} + ${CMAKE_MATCH_4}")
    math(EXPR items "${items} + ${CMAKE_MATCH_5}")
    math(EXPR count "${count} + 1")
  endforeach()
  if(NOT count EQUAL 6)
    message(FATAL_ERROR "${count} figures lines, not 6:\n${out}")
  endif()
  set(${prefix}_crashes ${crashes} PARENT_SCOPE)
  set(${prefix}_items ${items} PARENT_SCOPE)
endfunction()

campaign(suite "" "")
campaign(long 7 200)

set(block "| workload | calls per run | crashes (POSIX / NTFS model) | reported-done items found after them | logs refused for a torn tail, then cut |\n|---|---|---|---|---|\n")
foreach(row
    "TwoSides|two sides: 10 publications, polls and acknowledgements over 7 sessions"
    "Registry|registry: 13 calls over 3 accounts, each account's first reservation"
    "FirstInit|a channel's first `OX_Init`")
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} workload)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${row}" ${bar} -1 title)
  string(APPEND block "| ${title} | ${suite_${workload}_Posix_calls}")
  foreach(figure crashes items cut)
    with_commas(${suite_${workload}_Posix_${figure}} posix)
    with_commas(${suite_${workload}_Ntfs_${figure}} ntfs)
    string(APPEND block " | ${posix} / ${ntfs}")
  endforeach()
  string(APPEND block " |\n")
endforeach()
with_commas(${suite_crashes} suite_crashes)
with_commas(${suite_items} suite_items)
with_commas(${long_crashes} long_crashes)
with_commas(${long_items} long_items)
string(APPEND block "
${suite_crashes} crash points tried, ${suite_items} reported-done items checked after them,
none lost, none duplicated, no log under its name without its header.
`./run.sh crash --seed 7 --points 200` (200 random runs per choice) tried
${long_crashes} crash points and checked ${long_items} items: none lost.
")

file(READ "${README}" readme)
string(FIND "${readme}" "${begin_marker}" begin)
string(FIND "${readme}" "${end_marker}" end)
if(begin EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "${README} has no power-loss figures between the markers")
endif()
string(LENGTH "${begin_marker}" length)
math(EXPR start "${begin} + ${length}")
math(EXPR length "${end} - ${start}")
string(SUBSTRING "${readme}" ${start} ${length} current)
if(current STREQUAL block)
  message("the README's power-loss figures are the suite's:\n${block}")
elseif(MODE STREQUAL "update")
  string(SUBSTRING "${readme}" 0 ${start} head)
  string(SUBSTRING "${readme}" ${end} -1 tail)
  file(WRITE "${README}" "${head}${block}${tail}")
  message("updated ${README}:\n${block}")
else()
  message(FATAL_ERROR "the README's power-loss figures are not the suite's; "
    "rerun this script with -DMODE=update. The suite gives:\n${block}\n"
    "The README says:\n${current}")
endif()
