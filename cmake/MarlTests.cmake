# Helpers for registering tests.

# All *_test.cpp files of a directory form one GoogleTest program, named
# after the directory (unit_tests, odbc_tests), linked against the given
# libraries: one link step per directory instead of one per file. ctest
# still sees every test case on its own (gtest_discover_tests) and runs each
# in a process of its own, so `ctest -R Suite.Case` works as before.
function(marl_gtest_dir dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  get_filename_component(_group ${dir} NAME)
  set(_name ${_group}_tests)
  add_executable(${_name} ${_srcs})
  target_link_libraries(${_name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${_name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
  # The test environment is a list, which gtest_discover_tests cannot pass
  # as one ENVIRONMENT value (it splits it into separate arguments); run
  # each test, and its discovery, through env(1) instead.
  set_property(TARGET ${_name} PROPERTY CROSSCOMPILING_EMULATOR /usr/bin/env ${MARL_TEST_ENV})
  gtest_discover_tests(${_name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 120)
  marl_label_threaded_tests(${_name} "${_srcs}")
endfunction()

# Every test of a source file that starts a thread carries the label
# `threads` (`ctest -L threads`), so that the ThreadSanitizer run takes them
# all by rule. The files are read at configure time (an edit configures
# again); the label is set on the discovered tests by a CTest include file
# that runs after the discovery's own.
function(marl_label_threaded_tests target sources)
  set(_suites "")
  foreach(_src IN LISTS sources)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_src})
    file(READ ${_src} _text)
    if(NOT _text MATCHES "std::thread|std::jthread|pthread_create|std::async")
      continue()
    endif()
    string(REGEX MATCHALL "\n(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(([A-Za-z0-9_]+)," _heads "${_text}")
    foreach(_head IN LISTS _heads)
      string(REGEX REPLACE "^\n[A-Z_]+\\(([A-Za-z0-9_]+),$" "\\1" _suite "${_head}")
      list(APPEND _suites ${_suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _suites)
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${target}_thread_labels.cmake)
  file(WRITE ${_include}
"# Generated: the tests of ${target} whose source files start threads.
set(_marl_threaded_suites \"${_suites}\")
foreach(_marl_test IN LISTS ${target}_TESTS)
  string(REGEX REPLACE \"^([^/.]*/)?([^./]+)\\\\..*$\" \"\\\\2\" _marl_suite \"\${_marl_test}\")
  list(FIND _marl_threaded_suites \"\${_marl_suite}\" _marl_at)
  if(NOT _marl_at EQUAL -1)
    set_tests_properties(\"\${_marl_test}\" PROPERTIES LABELS threads)
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()
