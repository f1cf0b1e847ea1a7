# SPDX-License-Identifier: MIT
# Passes only if the shared object defines exactly the ten ntp_ functions:
# anything else leaking out would become part of the ABI by accident.
# Usage: cmake -DNM=<nm> -DLIBRARY=<libntpserver.so> -P check_exports.cmake
set(expected
  ntp_last_error ntp_query ntp_set_upstream ntp_start ntp_stats
  ntp_status ntp_stop ntp_sync_now ntp_sync_status ntp_version)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

set(defined "")
string(REPLACE "\n" ";" lines "${output}")
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME"; versioned names carry "@..." after the name.
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ @]+)")
    list(APPEND defined "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT defined)
list(SORT expected)
if(NOT defined STREQUAL expected)
  set(extra ${defined})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${defined})
  message(FATAL_ERROR "exported symbols differ\n  extra: ${extra}\n  missing: ${missing}")
endif()
message(STATUS "exports: ${defined}")
