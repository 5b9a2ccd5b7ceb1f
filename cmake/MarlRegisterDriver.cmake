# Run by `cmake --install`: registers the installed driver with the driver
# manager (odbcinst -i -d), in the odbcinst.ini that ODBCSYSINI and
# ODBCINSTINI name, else the system's. Files staged under a DESTDIR for a
# package are not registered: the package does that where it lands.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "DESTDIR is set: the driver is not registered")
  return()
endif()
find_program(MARL_ODBCINST odbcinst)
if(NOT MARL_ODBCINST)
  message(FATAL_ERROR "odbcinst (unixODBC) is not installed: the driver cannot be registered")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/MarlCheckPrefix.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/MarlDriverEntry.cmake)
# A relative prefix names a directory below the working directory of the
# install; registered as it is, it would be looked up below each
# application's working directory instead.
get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(_driver "${_prefix}/lib/marl27/marl27.so")
set(_template "${MARL_REGISTER_TEMPLATE_DIR}/marl27-driver.ini")
set(_setup "${_prefix}/lib/marl27/marl27s.so")
if(NOT EXISTS "${_driver}")
  message(FATAL_ERROR "The installed driver is not at ${_driver}: it is not registered")
endif()
set(_entry "[marl27]\nDescription = marl27 ODBC driver for SQL Server\nDriver = ${_driver}\n${MARL_DRIVER_ENTRY_KEYS}")
# The setup library answers SQLConfigDataSource (ConfigDSN) for the driver.
if(EXISTS "${_setup}")
  string(APPEND _entry "Setup = ${_setup}\n")
endif()
file(WRITE "${_template}" "${_entry}")
execute_process(COMMAND "${MARL_ODBCINST}" -i -d -f "${_template}"
  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "odbcinst -i -d -f ${_template} failed (${_result}): ${_out}${_err}")
endif()
message(STATUS "Registered the driver marl27: ${_driver}")
