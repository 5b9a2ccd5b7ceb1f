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
    gtest_discover_tests(${_name}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES ENVIRONMENT "${MARL_TEST_ENV}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
