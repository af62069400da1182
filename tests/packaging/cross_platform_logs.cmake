# Both kinds of log written by one platform's build and continued by the
# other's on the same files: Windows (the DLL under Wine) then Linux, and
# Linux then Windows. The channel re-attaches and its stream goes on; the
# registry finds every key and hands out no number twice. oxlog on Linux
# checks every log after each step, the Windows-written ones included.
#   -DLINUX_DIR= -DWINDOWS_DIR= -DWINE= -DWORK_DIR=
# Prints "SKIPPED: why" and ends when a part is missing.
cmake_minimum_required(VERSION 3.20)
set(windows_host "${WINDOWS_DIR}/examples/oravex_host.exe")
set(windows_registry "${WINDOWS_DIR}/oravex_registry_steps.exe")
foreach(program "${windows_host}" "${windows_registry}")
  if(NOT WINDOWS_DIR OR NOT EXISTS "${program}")
    message("SKIPPED: no Windows build (${program}); ./run.sh test builds "
            "it, or configure with -DORAVEX_WINDOWS_BUILD_DIR=DIR")
    return()
  endif()
endforeach()
if(NOT EXISTS "${WINE}")
  message("SKIPPED: no Wine at ${WINE}")
  return()
endif()
if("$ENV{WINEPREFIX}" STREQUAL "" AND IS_DIRECTORY "${WINDOWS_DIR}/../wineprefix")
  set(ENV{WINEPREFIX} "${WINDOWS_DIR}/../wineprefix")
endif()
set(ENV{WINEDEBUG} "-all")
# The first program of a new Wine server starts services that inherit its
# output; started here with its output elsewhere, they hold no pipe open.
execute_process(COMMAND "${WINE}" wineboot OUTPUT_QUIET ERROR_QUIET)

file(REMOVE_RECURSE "${WORK_DIR}")
string(RANDOM LENGTH 12 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 tag)

# step(PLATFORM WHAT ARGS... ): runs the example host or the registry steps
# of that platform on `base`; sets `out`.
function(step platform what)
  if(platform STREQUAL "windows")
    # Through the launcher that starts a program again when Wine failed to.
    set(launch "${CMAKE_CURRENT_LIST_DIR}/../wine_run.sh" "${WINE}")
    set(dir "Z:${base}")
    set(host "${windows_host}" Oravex.dll)
    set(registry "${windows_registry}")
  else()
    set(launch "")
    set(dir "${base}")
    set(host "${LINUX_DIR}/examples/oravex_host" "${LINUX_DIR}/liboravex.so")
    set(registry "${LINUX_DIR}/oravex_registry_steps")
  endif()
  if(what STREQUAL "host")
    set(command ${host} "${dir}" "${channel}" 5)
  else()
    set(command ${registry} "${dir}" ${ARGN})
  endif()
  execute_process(COMMAND ${launch} ${command}
    RESULT_VARIABLE status OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  message("-- ${platform} ${what}\n${stdout}${stderr}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${platform} ${what} exited with ${status}")
  endif()
  set(out "${stdout}" PARENT_SCOPE)
endfunction()

function(expect pattern why)
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "${why}: no \"${pattern}\"")
  endif()
endfunction()

function(verify file pattern)
  execute_process(COMMAND "${LINUX_DIR}/tools/oxlog/oxlog" verify "${file}"
    RESULT_VARIABLE status OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(NOT status EQUAL 0 OR NOT stdout MATCHES "^${pattern}")
    message(FATAL_ERROR "oxlog verify ${file}: ${status} ${stdout}${stderr}")
  endif()
endfunction()

function(verify_logs records reservations)
  verify("${base}/VYN703_${channel}/events.wal"
         "valid: event log, ${records} records")
  file(GLOB logs "${base}/MagicReservations/*.wal")
  verify("${logs}" "valid: reservation log, ${reservations} records")
endfunction()

foreach(order "windows;linux" "linux;windows")
  list(GET order 0 first)
  list(GET order 1 second)
  set(base "${WORK_DIR}/${first}_then_${second}")
  set(channel "cross_${first}_${tag}")
  file(MAKE_DIRECTORY "${base}")

  step(${first} host)
  expect("OX_Init gave 1 \\(registered\\)" "${first} did not register")
  expect("published origin_seq 1\\.\\.5 as pub_seq 1\\.\\.5" "${first} stream")
  step(${first} registry 3)
  # The host has reserved 100 in the same account.
  expect("key-1 reserved 101\nkey-2 reserved 102\nkey-3 reserved 103\n"
         "${first} reservations")
  verify_logs(11 4)

  step(${second} host)
  expect("OX_Init gave 2 \\(re-attached\\)" "${second} did not re-attach")
  expect("published origin_seq 6\\.\\.10 as pub_seq 6\\.\\.10"
         "${second} did not go on with the stream")
  expect("acknowledged up to 10" "${second} did not read the stream on")
  expect("magic number of EURUSD/1: 100" "${second} did not find the host's key")
  step(${second} registry 6)
  expect("key-1 found 101\nkey-2 found 102\nkey-3 found 103\n"
         "${second} did not find every key")
  expect("key-4 reserved 104\nkey-5 reserved 105\nkey-6 reserved 106\n"
         "${second} handed out a used number")
  verify_logs(21 7)
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
