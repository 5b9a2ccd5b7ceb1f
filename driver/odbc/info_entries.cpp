// Entry bodies of driver and data source information.
// Each calls the function that does the work.
#include "driver/odbc/entries.h"

#include "driver/core/handles.h"
#include "driver/stmt/statement_entries.h"
#include "driver/odbc/get_info.h"

int OdbcGetInfo(SQLHDBC hdbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue, SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue) {
  return GetInfoInternal(hdbc, fInfoType, rgbInfoValue, cbInfoValueMax, pcbInfoValue);
}

int OdbcGetFunctions(SQLHDBC ConnectionHandle, SQLUSMALLINT FunctionId, SQLUSMALLINT* Supported) {
  return DrvGetFunctions(ConnectionHandle, FunctionId, Supported);
}
