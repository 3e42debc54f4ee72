# Project-wide build helpers: warnings, sanitizers, tests, fuzzers.

add_library(norvane_flags INTERFACE)
target_compile_options(norvane_flags INTERFACE -Wall -Wextra -Wpedantic)
if(NORVANE_WERROR)
  target_compile_options(norvane_flags INTERFACE -Werror)
endif()
target_compile_definitions(norvane_flags INTERFACE QT_NO_KEYWORDS)
# GCC 12 reports false -Wrestrict/-Wstringop-overflow inside libstdc++'s string code at -O2/-O3 (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(norvane_flags INTERFACE -Wno-restrict -Wno-stringop-overflow)
endif()

if(NORVANE_SANITIZE)
  string(REPLACE "," ";" _san_list "${NORVANE_SANITIZE}")
  set(_san_flags "-fsanitize=${NORVANE_SANITIZE}" -fno-omit-frame-pointer)
  if("undefined" IN_LIST _san_list)
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(${_san_flags})
endif()

# norvane_test(<name> SOURCES ... [LIBS ...] LABEL <folder> [TSAN])
# One gtest process per test case; TZ pinned; Qt on the offscreen platform.
# With NORVANE_TSAN_ONLY only the TSAN-marked tests exist (the thread-sanitizer tree).
function(norvane_test name)
  cmake_parse_arguments(T "TSAN" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NORVANE_FUZZ)
    return()
  endif()
  if(NORVANE_TSAN_ONLY AND NOT T_TSAN)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} norvane_testing GTest::gmock GTest::gtest_main norvane_flags)
  gtest_discover_tests(${name}
    TEST_LIST ${name}_TESTS
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  # A list-valued ENVIRONMENT cannot pass through PROPERTIES (it is split into property names),
  # so it is set by a file that CTest includes after the discovered tests.
  # TZ is chosen when CTest reads the tests: NORVANE_TEST_TZ runs a pass in another zone (default UTC+8).
  set(_env "TZ=\${_norvane_tz};QT_QPA_PLATFORM=offscreen;NORVANE_BROVIK_INDEX_URL=;NORVANE_BUILD_DIR=${CMAKE_BINARY_DIR};NORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_ENV)
    string(APPEND _env ";${T_ENV}")
  endif()
  set(_env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  file(WRITE ${_env_file}
    "if(${name}_TESTS)\n  set(_norvane_tz Asia/Shanghai)\n  if(DEFINED ENV{NORVANE_TEST_TZ})\n    set(_norvane_tz \"\$ENV{NORVANE_TEST_TZ}\")\n  endif()\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${_env}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_env_file})
  set_property(GLOBAL APPEND PROPERTY NORVANE_TEST_TARGETS ${name})
endfunction()

# norvane_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir>)
# Built only in the clang fuzz tree; scripts/test runs each listed fuzzer for a bounded time.
function(norvane_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT NORVANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} norvane_flags)
  set_property(GLOBAL APPEND PROPERTY NORVANE_FUZZERS "$<TARGET_FILE:${name}> ${F_CORPUS}")
  set_property(GLOBAL APPEND PROPERTY NORVANE_FUZZ_TARGETS ${name})
endfunction()

function(norvane_finish)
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
