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
endfunction()
