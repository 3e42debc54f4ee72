# Project-wide build helpers: warnings, sanitizers, tests, fuzzers.

add_library(norvane_flags INTERFACE)
target_compile_options(norvane_flags INTERFACE -Wall -Wextra -Wpedantic)
if(NORVANE_WERROR)
  target_compile_options(norvane_flags INTERFACE -Werror)
endif()
# A target whose flags differ from the shared test header set parses the headers itself; that costs
# time, not correctness, so it is reported without failing the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(norvane_flags INTERFACE -Wno-error=invalid-pch)
endif()
target_compile_definitions(norvane_flags INTERFACE QT_NO_KEYWORDS)
# Qt's targets compile with -fPIC; clang refuses a shared header set made for another code model, so every
# target uses the one Qt needs.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(norvane_flags INTERFACE -fPIC)
endif()
# GCC 12 reports false -Wrestrict/-Wstringop-overflow inside libstdc++'s string code at -O2/-O3 (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(norvane_flags INTERFACE -Wno-restrict -Wno-stringop-overflow)
endif()

# The test trees compile each target's sources in batches (CMAKE_UNITY_BUILD): the instrumented code of
# the headers' templates is then made once per batch, not once per file. A source included into a batch is
# not the main file, so GCC takes its file-local types for a header's and warns on every use.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(norvane_flags INTERFACE -Wno-subobject-linkage)
endif()

if(NORVANE_SANITIZE)
  string(REPLACE "," ";" _san_list "${NORVANE_SANITIZE}")
  set(_san_flags "-fsanitize=${NORVANE_SANITIZE}" -fno-omit-frame-pointer)
  if("undefined" IN_LIST _san_list)
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(${_san_flags})
  # Test code and the platform's stand-ins may go without UBSan's null and alignment checks
  # (NORVANE_LEAN_TEST_CHECKS, on in the ci tree): those two checks are nearly all of UBSan's static data
  # and 40 % of a file's compile time, and a null dereference still stops the test under ASan. The
  # system's own libraries keep every check, and the fuzz tree keeps them everywhere.
  set(NORVANE_LEAN_CHECKS "")
  if(NORVANE_LEAN_TEST_CHECKS AND "undefined" IN_LIST _san_list)
    set(NORVANE_LEAN_CHECKS -fno-sanitize=null,alignment)
  endif()
  # Instrumented libraries carry a million and more relative relocations (the checks' static data);
  # packed, the loader applies them in half the time, and every test process pays it at its start.
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" NORVANE_HAVE_PACKED_RELOCS)
  if(NORVANE_HAVE_PACKED_RELOCS)
    add_link_options("-Wl,-z,pack-relative-relocs")
  endif()
endif()

# In the fuzz tree all code carries the fuzzer's coverage counters, not only the fuzzer's own file:
# without them a fuzzer learns nothing inside the libraries and never gets past a reader's first check.
if(NORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Asio's fences are not instrumented by the thread sanitizer; GCC warns about each one. The option that
# quiets it, for targets that compile Asio code.
set(NORVANE_NO_TSAN_WARNING "")
if(NORVANE_SANITIZE MATCHES "thread")
  set(NORVANE_NO_TSAN_WARNING $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
endif()

# The standard headers of every shared header set below.
set(_norvane_std_headers
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
  <variant> <vector>)

# The headers every test parses (gtest, gmock, the JSON library, the standard library), compiled once per
# tree and reused by each test target: parsing them was over a third of a test's compile time.
function(_norvane_test_pch)
  if(TARGET norvane_test_pch)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/norvane_test_pch.cpp "int main() { return 0; }\n")
  add_executable(norvane_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/norvane_test_pch.cpp)
  target_compile_options(norvane_test_pch PRIVATE ${NORVANE_LEAN_CHECKS})
  target_link_libraries(norvane_test_pch PRIVATE norvane_testing GTest::gmock GTest::gtest_main norvane_flags)
  target_precompile_headers(norvane_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    ${_norvane_std_headers})
endfunction()

# The interpreter's tests also share the binding library's headers (over 5 s of every such file).
function(_norvane_py_test_pch)
  if(TARGET norvane_py_test_pch)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/norvane_py_test_pch.cpp "int main() { return 0; }\n")
  add_executable(norvane_py_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/norvane_py_test_pch.cpp)
  target_compile_options(norvane_py_test_pch PRIVATE ${NORVANE_LEAN_CHECKS})
  target_link_libraries(norvane_py_test_pch PRIVATE pybind11::embed norvane_testing GTest::gmock GTest::gtest_main
                                                    norvane_flags)
  target_precompile_headers(norvane_py_test_pch PRIVATE
    <pybind11/embed.h> <pybind11/eval.h> <pybind11/pybind11.h> <pybind11/stl.h>
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    ${_norvane_std_headers})
endfunction()

set(NORVANE_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/norvane_test_suites.cmake)

# norvane_test(<name> SOURCES ... [LIBS ...] [DEPENDS ...] [DEFINES ...] [OPTIONS ...] LABEL <folder> [TSAN]
#              [PER_CASE] [TIMEOUT s] [ENV ...])
# DEPENDS: targets the test runs (programs, modules loaded by name) that must be built first.
# DEFINES, OPTIONS: the test's own compile definitions and options. A tree that does not define the test
# (fuzz, TSan for an unmarked test) ignores them all, so callers need no guard.
# One CTest test per gtest suite, a process running Suite.* (a process costs 0.3-0.6 s to start under the
# sanitizers, more than most cases): norvane_test_suites.cmake lists the suites after each build.
# PER_CASE keeps one process per case, for executables whose cases leave process-wide state behind.
# TIMEOUT bounds one case (a suite's bound grows with its cases). An executable that embeds the
# interpreter (it links pybind11::embed) is one process for all its cases, since starting the interpreter
# and pandas cost more than the cases themselves. TZ comes from CTest; Qt runs on the offscreen platform.
# With NORVANE_TSAN_ONLY only the TSAN-marked tests exist (the thread-sanitizer tree).
function(norvane_test name)
  cmake_parse_arguments(T "TSAN;PER_CASE" "LABEL;TIMEOUT" "SOURCES;LIBS;DEPENDS;DEFINES;OPTIONS;ENV" ${ARGN})
  if(NORVANE_FUZZ)
    return()
  endif()
  if(NORVANE_TSAN_ONLY AND NOT T_TSAN)
    return()
  endif()
  set(_one_process OFF)
  if("pybind11::embed" IN_LIST T_LIBS)
    set(_one_process ON)
  endif()
  if(NOT T_TIMEOUT)
    if(_one_process)
      set(T_TIMEOUT 900)
    else()
      set(T_TIMEOUT 120)
    endif()
  endif()
  if(NORVANE_PCH)
    _norvane_test_pch()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${NORVANE_LEAN_CHECKS} ${T_OPTIONS})
  # Test code links the simulators, which register themselves as the platform libraries' backends.
  target_link_libraries(${name} PRIVATE ${T_LIBS} norvane_simulators norvane_testing GTest::gmock GTest::gtest_main
                                        norvane_flags)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(T_DEFINES)
    target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  endif()
  if(NOT NORVANE_PCH)
  elseif(_one_process)
    _norvane_py_test_pch()
    target_precompile_headers(${name} REUSE_FROM norvane_py_test_pch)
  else()
    target_precompile_headers(${name} REUSE_FROM norvane_test_pch)
  endif()
  set(_tests_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  if(NOT _one_process)
    add_custom_command(TARGET ${name} POST_BUILD
      BYPRODUCTS ${_tests_file}
      COMMAND ${CMAKE_COMMAND}
        -D TEST_TARGET=${name}
        -D TEST_EXECUTABLE=$<TARGET_FILE:${name}>
        -D TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
        -D CTEST_FILE=${_tests_file}
        -D TEST_LABEL=${T_LABEL}
        -D CASE_TIMEOUT=${T_TIMEOUT}
        -D PER_CASE=${T_PER_CASE}
        -D DISCOVERY_TIMEOUT=60
        -P ${NORVANE_TEST_SUITES_SCRIPT}
      VERBATIM)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${NORVANE_TEST_SUITES_SCRIPT})
  endif()
  # A list-valued ENVIRONMENT cannot pass through a property list, so this file, which CTest reads
  # before the directory's own tests, sets it on the tests it registers.
  # TZ is chosen when CTest reads the tests: NORVANE_TEST_TZ runs a pass in another zone (default UTC+8).
  set(_env "TZ=\${_norvane_tz};QT_QPA_PLATFORM=offscreen;NORVANE_BROVIK_INDEX_URL=")
  if(T_ENV)
    string(APPEND _env ";${T_ENV}")
  endif()
  set(_env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  # A tree that has run its tests keeps their timings; _norvane_timed leaves the ordering to them.
  file(WRITE ${_env_file}
    "set(_norvane_tz Asia/Shanghai)\nif(DEFINED ENV{NORVANE_TEST_TZ})\n  set(_norvane_tz \"\$ENV{NORVANE_TEST_TZ}\")\nendif()\n"
    "set(_norvane_timed OFF)\nif(EXISTS \"${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt\")\n"
    "  set(_norvane_timed ON)\nendif()\n")
  if(_one_process)
    # Started first in an untimed tree (COST): these are the longest single tests of a pass.
    file(APPEND ${_env_file}
      "add_test(${name} \"${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}\")\n"
      "set_tests_properties(${name} PROPERTIES LABELS \"${T_LABEL}\" TIMEOUT ${T_TIMEOUT} "
      "WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\" ENVIRONMENT \"${_env}\")\n"
      "if(NOT _norvane_timed)\n  set_tests_properties(${name} PROPERTIES COST 1000)\nendif()\n")
  else()
    file(APPEND ${_env_file}
      "if(EXISTS \"${_tests_file}\")\n  include(\"${_tests_file}\")\nelse()\n"
      "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${_env}\")\nendif()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_env_file})
  set_property(GLOBAL APPEND PROPERTY NORVANE_TEST_TARGETS ${name})
endfunction()

# norvane_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir> [DICT <file>])
# Built only in the clang fuzz tree; scripts/test runs each listed fuzzer for a bounded time, with its
# dictionary when it has one.
function(norvane_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT NORVANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} norvane_simulators norvane_flags)
  set_property(GLOBAL APPEND PROPERTY NORVANE_FUZZERS "$<TARGET_FILE:${name}> ${F_CORPUS} ${F_DICT}")
  set_property(GLOBAL APPEND PROPERTY NORVANE_FUZZ_TARGETS ${name})
endfunction()

function(_norvane_targets_below dir out)
  get_property(_found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    _norvane_targets_below(${_sub} _below)
    list(APPEND _found ${_below})
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# The same for our libraries: every one includes the JSON library and much of the standard library.
# GCC only (a differing flag makes a target parse the headers itself, reported by -Winvalid-pch).
function(_norvane_library_pch)
  if(NOT NORVANE_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NORVANE_FUZZ)
    return()
  endif()
  _norvane_targets_below(${CMAKE_SOURCE_DIR} _targets)
  file(WRITE ${CMAKE_BINARY_DIR}/norvane_lib_pch.cpp "// the shared header set of the libraries\n")
  add_library(norvane_lib_pch STATIC EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/norvane_lib_pch.cpp)
  target_link_libraries(norvane_lib_pch PRIVATE norvane_flags)
  target_precompile_headers(norvane_lib_pch PRIVATE
    <nlohmann/json.hpp>
    ${_norvane_std_headers})
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(NOT _type MATCHES "^(SHARED|STATIC|MODULE)_LIBRARY$" OR _t MATCHES "^norvane_(py_)?lib_pch$")
      continue()
    endif()
    get_target_property(_libs ${_t} LINK_LIBRARIES)
    get_target_property(_reuse ${_t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT _libs OR NOT "norvane_flags" IN_LIST _libs OR _reuse)
      continue()
    endif()
    set(_host norvane_lib_pch)
    if("pybind11::embed" IN_LIST _libs)
      # The binding library's headers too, with the module's hidden symbols.
      if(NOT TARGET norvane_py_lib_pch)
        add_library(norvane_py_lib_pch STATIC EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/norvane_lib_pch.cpp)
        # The binding library's target is known only in its own folder: the flags come from the library.
        target_link_libraries(norvane_py_lib_pch PRIVATE norvane_flags)
        target_include_directories(norvane_py_lib_pch PRIVATE $<TARGET_PROPERTY:${_t},INCLUDE_DIRECTORIES>)
        target_compile_definitions(norvane_py_lib_pch PRIVATE $<TARGET_PROPERTY:${_t},COMPILE_DEFINITIONS>)
        target_compile_options(norvane_py_lib_pch PRIVATE $<TARGET_PROPERTY:${_t},COMPILE_OPTIONS>)
        set_target_properties(norvane_py_lib_pch PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
        target_precompile_headers(norvane_py_lib_pch PRIVATE
          <pybind11/embed.h> <pybind11/eval.h> <pybind11/pybind11.h> <pybind11/stl.h> <nlohmann/json.hpp>
          ${_norvane_std_headers})
      endif()
      set(_host norvane_py_lib_pch)
    endif()
    set_property(TARGET ${_t} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${_host})
    add_dependencies(${_t} ${_host})
  endforeach()
endfunction()

function(norvane_finish)
  _norvane_library_pch()
  get_property(_tests GLOBAL PROPERTY NORVANE_TEST_TARGETS)
  add_custom_target(all_tests)
  if(_tests)
    add_dependencies(all_tests ${_tests})
  endif()
  get_property(_fuzz GLOBAL PROPERTY NORVANE_FUZZERS)
  get_property(_fuzz_targets GLOBAL PROPERTY NORVANE_FUZZ_TARGETS)
  string(REPLACE ";" "\n" _fuzz_lines "${_fuzz}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${_fuzz_lines}\n")
  add_custom_target(fuzzers)
  if(_fuzz_targets)
    add_dependencies(fuzzers ${_fuzz_targets})
  endif()
endfunction()
