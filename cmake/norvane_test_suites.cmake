# Run after a test executable is built (cmake -P): lists its cases and writes the CTest file that
# registers one test per gtest suite (PER_CASE: one per case). Variables:
#   TEST_TARGET, TEST_EXECUTABLE, TEST_WORKING_DIR, CTEST_FILE, TEST_LABEL, CASE_TIMEOUT,
#   PER_CASE (ON/OFF), DISCOVERY_TIMEOUT.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${_rc}):\n${_out}${_err}")
endif()

# The comments after parameterised names hold arbitrary text; list syntax must not see it.
string(REGEX REPLACE "[ ]+#[^\n]*" "" _out "${_out}")
string(REGEX REPLACE "[][;\\\\]" "_" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")

set(_suites "")
set(_suite "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(_suite "${CMAKE_MATCH_1}")
    list(APPEND _suites "${_suite}")
    set(_cases_${_suite} "")
  elseif(_line MATCHES "^  ([A-Za-z0-9_/]+)$")
    set(_case "${CMAKE_MATCH_1}")
    if(_suite STREQUAL "")
      message(FATAL_ERROR "${TEST_EXECUTABLE}: case '${_case}' listed before any suite")
    endif()
    # Disabled cases do not run under Suite.*; they are left out of the counts.
    if(NOT _suite MATCHES "^DISABLED_" AND NOT _case MATCHES "^DISABLED_")
      list(APPEND _cases_${_suite} "${_case}")
    endif()
  endif()
endforeach()

set(_script "")
set(_names "")
# One CTest test running the given filter over `count` cases.
function(_add name filter count)
  # Skipped only when every case it ran was skipped: a suite with some cases run and one skipped passes
  # (gtest's summary counts the skipped cases; the count here must match it).
  if(count EQUAL 1)
    set(_skip "\\[  SKIPPED \\] 1 test, listed below")
  else()
    set(_skip "\\[  SKIPPED \\] ${count} tests, listed below")
  endif()
  # One case may take the whole per-case bound, each other a quarter of it; a hung suite still ends
  # within five bounds.
  math(EXPR _timeout "${CASE_TIMEOUT} + (${count} - 1) * ${CASE_TIMEOUT} / 4")
  math(EXPR _most "${CASE_TIMEOUT} * 5")
  if(_timeout GREATER _most)
    set(_timeout ${_most})
  endif()
  # COST (the case count) starts long suites first in a tree that has no timings of its own yet; once it
  # has, CTest's own timings order the tests (a COST that is set would override them).
  string(APPEND _script
    "add_test([==[${name}]==] \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS \"${TEST_LABEL}\" "
    "WORKING_DIRECTORY \"${TEST_WORKING_DIR}\" TIMEOUT ${_timeout} "
    "SKIP_REGULAR_EXPRESSION [==[${_skip}]==])\n"
    "if(NOT _norvane_timed)\n  set_tests_properties([==[${name}]==] PROPERTIES COST ${count})\nendif()\n")
  set(_script "${_script}" PARENT_SCOPE)
  set(_names "${_names};${name}" PARENT_SCOPE)
endfunction()

foreach(_suite IN LISTS _suites)
  set(_cases ${_cases_${_suite}})
  list(LENGTH _cases _n)
  if(_n EQUAL 0)
    continue()
  endif()
  if(PER_CASE)
    foreach(_case IN LISTS _cases)
      _add("${TEST_TARGET}:${_suite}.${_case}" "${_suite}.${_case}" 1)
    endforeach()
  else()
    _add("${TEST_TARGET}:${_suite}" "${_suite}.*" ${_n})
  endif()
endforeach()

list(REMOVE_ITEM _names "")
string(APPEND _script "set(${TEST_TARGET}_TESTS [==[${_names}]==])\n")
file(WRITE "${CTEST_FILE}" "${_script}")
