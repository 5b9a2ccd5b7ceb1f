# Run by `cmake --install` before anything is installed, and again by the
# registration: the prefix becomes a value of odbcinst.ini, where a control
# character (a line feed above all) would end the value and start lines of
# its own, such as a further driver section.
string(ASCII 1 _marl_first)
string(ASCII 31 _marl_last)
string(ASCII 127 _marl_delete)
if(CMAKE_INSTALL_PREFIX MATCHES "[${_marl_first}-${_marl_last}${_marl_delete}]")
  message(FATAL_ERROR "The install prefix holds a control character: nothing is installed or registered")
endif()
