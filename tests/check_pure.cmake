# SPDX-License-Identifier: MIT
# Passes only if a static library that ntpserve links beside the shared
# object defines no writable data but what ALLOW (a regular expression over
# the mangled names) lets through: any state of the library's in it would be
# a second copy, silently apart from the library's own.
# Usage: cmake -DNM=<nm> -DLIBRARY=<libntpserver_pure.a> [-DALLOW=<regex>]
#              -P check_pure.cmake
execute_process(COMMAND ${NM} --defined-only ${LIBRARY}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

# "ADDRESS TYPE NAME" with the names mangled, so that no bracket of a C++
# name upsets CMake's lists. B/b bss, D/d data, V/v and u weak or unique
# objects (static members, function-local statics of inline functions).
string(REGEX MATCHALL "[0-9a-fA-F]+ [T] [^\n]+" functions "${output}")
string(REGEX MATCHALL "[0-9a-fA-F]+ [BbDdVvuGgSs] [^\n]+" state "${output}")
list(FILTER state EXCLUDE REGEX " DW\\.ref\\.")  # the unwinder's personality routine
if(ALLOW)
  list(FILTER state EXCLUDE REGEX "${ALLOW}")
endif()
list(LENGTH functions count)
if(count EQUAL 0)
  message(FATAL_ERROR "no functions found in ${LIBRARY}: is it the right file?")
endif()
if(state)
  string(REPLACE ";" "\n  " state "${state}")
  message(FATAL_ERROR "the pure library holds state:\n  ${state}")
endif()
message(STATUS "${count} functions, no state")
