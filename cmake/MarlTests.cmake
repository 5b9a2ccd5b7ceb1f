# Helpers for registering tests.

# Every *_test.cpp in a directory becomes its own GoogleTest program linked
# against the given libraries.
function(marl_gtest_dir dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(_src IN LISTS _srcs)
    get_filename_component(_name ${_src} NAME_WE)
    add_executable(${_name} ${_src})
    target_link_libraries(${_name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${_name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
    # The test environment is a list, which gtest_discover_tests cannot pass
    # as one ENVIRONMENT value (it splits it into separate arguments); run
    # each test, and its discovery, through env(1) instead.
    set_property(TARGET ${_name} PROPERTY CROSSCOMPILING_EMULATOR /usr/bin/env ${MARL_TEST_ENV})
    gtest_discover_tests(${_name}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
