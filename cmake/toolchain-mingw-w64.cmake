# Cross build for 64-bit Windows with mingw-w64 (Debian's posix-thread
# flavour, which has std::thread and std::mutex); test programs run under wine.
# Only x86-64 is built: every length the Windows code passes is 64 bits wide.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MARL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MARL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MARL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MARL_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${MARL_MINGW_PREFIX}-objdump)

# Headers and libraries come from the mingw-w64 sysroot only.
set(CMAKE_FIND_ROOT_PATH /usr/${MARL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests run the test programs through wine.
find_program(MARL_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MARL_WINE})
