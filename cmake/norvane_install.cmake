# The installed tree as other programs use it: the public headers and the CMake package
# (find_package(Norvane CONFIG) gives Norvane::<library>), the Python modules, and the tests that use an
# installed tree. norvane_install_finish() runs once every folder has made its targets.

include(CMakePackageConfigHelpers)

# Where Python looks for the prefix: Debian's packaged folder for /usr, else the interpreter's version
# folder (Debian's python3 reads <prefix>/lib/python3.X/dist-packages for /usr/local; any other prefix
# goes on PYTHONPATH).
find_package(Python3 3.11 EXACT COMPONENTS Interpreter QUIET)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_norvane_py_default lib/python3/dist-packages)
else()
  set(_norvane_py_default lib/python3.${Python3_VERSION_MINOR}/dist-packages)
endif()
set(NORVANE_PYTHON_DIR "${_norvane_py_default}" CACHE STRING "Folder of the Python modules, relative to the prefix")

# The libraries a program outside the tree links, with what their headers need, and the simulators the
# installed stand-in commands run on. Loaded-by-name modules (zodata) and test doubles stay out.
set(_norvane_exported
  norvane_common norvane_frame_wire norvane_asio norvane_columnar signal_mill relay_link front_shell lot_sizer phrase_mask
  broker_desk datacenter zoclient datacenter_sim zoclient_sim brovik_kit_headers brovik_zodata_api brovik_kit zotrader zotype zoconstant
  brovik_zodata_core brovik_marketdata brovik_refdata brovik_subscribe brovik_calendar brovik_formula_batch
  brovik_formula brovik_metatable brovik_quoteserver brovik_zoview brovik_zoextend brovik_zotools
  brovik_plexotools)

# The folders of the exported libraries, whose headers are public (the window and updater stand-ins are
# modules, loaded by name, with no header of use to another program). A folder's own code sits in its
# internal/ folder and is never installed; test helpers' and fuzzers' headers stay out too.
set(_norvane_header_folders common columnar signal_mill network front_shell trade utils/phrase_mask brovik platform)
set(_norvane_header_excludes
    "(/internal/|_test\\.hpp|test_support|_testing\\.hpp|/fuzz/|/wire_fuzz/|/testdata/|/test_modules/|/consumer/)")

function(norvane_install_finish)
  if(NORVANE_FUZZ)
    return()
  endif()
  set(_targets "")
  foreach(_t ${_norvane_exported})
    if(NOT TARGET ${_t})
      continue()
    endif()
    list(APPEND _targets ${_t})
    # Source and generated folders while building; include/norvane (INCLUDES below) once installed.
    get_target_property(_dirs ${_t} INTERFACE_INCLUDE_DIRECTORIES)
    if(_dirs)
      set(_wrapped "")
      foreach(_d ${_dirs})
        list(APPEND _wrapped "$<BUILD_INTERFACE:${_d}>")
      endforeach()
      set_property(TARGET ${_t} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${_wrapped}")
    endif()
    string(REGEX REPLACE "^norvane_" "" _name ${_t})
    set_property(TARGET ${_t} PROPERTY EXPORT_NAME ${_name})
  endforeach()
  install(TARGETS ${_targets} EXPORT NorvaneTargets LIBRARY DESTINATION lib/norvane
          INCLUDES DESTINATION include/norvane)
  install(EXPORT NorvaneTargets NAMESPACE Norvane:: DESTINATION lib/cmake/Norvane)

  set(_globs "")
  foreach(_dir ${_norvane_header_folders})
    list(APPEND _globs ${CMAKE_SOURCE_DIR}/src/${_dir}/*.hpp ${CMAKE_SOURCE_DIR}/src/${_dir}/*.h)
  endforeach()
  file(GLOB_RECURSE _headers RELATIVE ${CMAKE_SOURCE_DIR}/src CONFIGURE_DEPENDS ${_globs})
  list(FILTER _headers EXCLUDE REGEX "${_norvane_header_excludes}")
  foreach(_h ${_headers})
    get_filename_component(_dir ${_h} DIRECTORY)
    install(FILES ${CMAKE_SOURCE_DIR}/src/${_h} DESTINATION include/norvane/${_dir})
  endforeach()
  # Generated headers (the kit's constant tables) under the paths the public headers include.
  if(TARGET brovik_constants_gen)
    install(DIRECTORY ${CMAKE_BINARY_DIR}/gen/ DESTINATION include/norvane FILES_MATCHING PATTERN "*.hpp")
  endif()

  file(WRITE ${CMAKE_BINARY_DIR}/NorvaneConfig.cmake
    "# The Norvane libraries: one imported target Norvane::<library> each.\n"
    "include(CMakeFindDependencyMacro)\n"
    "find_dependency(Threads)\nfind_dependency(nlohmann_json 3.11)\nfind_dependency(spdlog)\nfind_dependency(fmt)\n"
    "find_dependency(OpenSSL)\nfind_dependency(Boost 1.81)\n"
    "include(\"\${CMAKE_CURRENT_LIST_DIR}/NorvaneTargets.cmake\")\n")
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/NorvaneConfigVersion.cmake COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/NorvaneConfig.cmake ${CMAKE_BINARY_DIR}/NorvaneConfigVersion.cmake
          DESTINATION lib/cmake/Norvane)

  # The Python modules beside Python's other modules, finding the kit's libraries (and with them the
  # kit files zodata.ini and config/metaInfo.json) in lib/norvane.
  file(RELATIVE_PATH _to_kit /p/${NORVANE_PYTHON_DIR} /p/lib/norvane)
  foreach(_m zodata plexotools)
    if(TARGET python_${_m})
      set_target_properties(python_${_m} PROPERTIES INSTALL_RPATH "$ORIGIN/${_to_kit}")
      install(TARGETS python_${_m} LIBRARY DESTINATION ${NORVANE_PYTHON_DIR})
    endif()
  endforeach()
  if(TARGET lot_sizer_demo)
    install(TARGETS lot_sizer_demo RUNTIME DESTINATION bin)
  endif()

  _norvane_installed_tests()
endfunction()

# Tests over one installed tree, <build>/installed, made by the fixture test norvane_install.
function(_norvane_installed_tests)
  if(NORVANE_TSAN_ONLY OR NOT TARGET python_zodata OR NOT TARGET norvane-simdata)
    return()
  endif()
  set(_prefix ${CMAKE_BINARY_DIR}/installed)
  # A fresh tree each time: files an earlier build installed and this one no longer makes must not stay.
  add_test(NAME norvane_install COMMAND sh -c "rm -rf \"$1\" && exec \"$2\" --install \"$3\" --prefix \"$1\""
                                        norvane_install ${_prefix} ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
  set_tests_properties(norvane_install PROPERTIES FIXTURES_SETUP norvane_installed LABELS "plexotools;broker_desk;run_norvane")
  # A plain python3 does not carry the sanitizers' runtime the instrumented libraries need.
  set(_preload "")
  if(NORVANE_SANITIZE MATCHES "address")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      set(_runtime libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
    else()
      set(_runtime libasan.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_runtime} OUTPUT_VARIABLE _preload
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(_python /usr/bin/python3)
  if(NOT EXISTS ${_python})
    set(_python ${Python3_EXECUTABLE})
  endif()
  set(_env "NORVANE_INSTALLED=${_prefix}" "NORVANE_PYTHON_DIR=${NORVANE_PYTHON_DIR}"
           "NORVANE_BUILD_DIR=${CMAKE_BINARY_DIR}" "NORVANE_PRELOAD=${_preload}" "NORVANE_BROVIK_INDEX_URL="
           "NORVANE_CMAKE_COMMAND=${CMAKE_COMMAND}" "NORVANE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
           "NORVANE_SANITIZE=${NORVANE_SANITIZE}")
  # One process per class, each under the label of what it checks.
  foreach(_case "run_norvane_installed_commands_test;Commands;run_norvane"
                "plexotools_python_modules_test;PythonModules;plexotools"
                "broker_desk_cmake_package_test;CMakePackage;broker_desk"
                "run_norvane_public_headers_test;PublicHeaders;run_norvane")
    list(GET _case 0 _name)
    list(GET _case 1 _class)
    list(GET _case 2 _label)
    add_test(NAME ${_name} COMMAND ${_python} ${CMAKE_SOURCE_DIR}/src/run_norvane/installed_tree_test.py ${_class})
    set_tests_properties(${_name} PROPERTIES FIXTURES_REQUIRED norvane_installed LABELS ${_label} TIMEOUT 300
                         ENVIRONMENT "${_env}")
  endforeach()
endfunction()
