// SQLGetFunctions: which ODBC functions this driver implements.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>

#include "driver/core/diagnostics.h"
#include "driver/odbc/get_info.h"
#include "driver/core/handles.h"
#include "driver/odbc/info_tables.h"

namespace {

bool IsSupported(const ConnectionHandle* connection, int functionId) {
  if (functionId < 0 || functionId >= kFunctionBitmapWords * 16) return false;
  // Positioned operations need server cursors.
  if ((functionId == SQL_API_SQLSETPOS || functionId == SQL_API_SQLBULKOPERATIONS) &&
      !(connection->capabilityFlags & kCapServerCursors))
    return false;
  return (SupportedFunctionsBitmap[functionId / 16] >> (functionId % 16)) & 1;
}

}  // namespace

int DrvGetFunctions(SQLHDBC handle, SQLUSMALLINT functionId, SQLUSMALLINT* supported) {
  auto* connection = static_cast<ConnectionHandle*>(handle);
  if (HandleTypeOf(connection) != kHandleConnection) return SQL_INVALID_HANDLE;
  ClearDiagRecords(connection);
  if (functionId == SQL_API_ODBC3_ALL_FUNCTIONS) {
    if (supported != nullptr) {
      // The bitmap word by word (the driver manager asks on every
      // connect), then the positioned operations' bits as IsSupported says.
      std::fill(supported, supported + SQL_API_ODBC3_ALL_FUNCTIONS_SIZE, SQLUSMALLINT(0));
      const int words = std::min<int>(kFunctionBitmapWords, SQL_API_ODBC3_ALL_FUNCTIONS_SIZE);
      for (int w = 0; w < words; ++w) supported[w] = SupportedFunctionsBitmap[w];
      for (int f : {SQL_API_SQLSETPOS, SQL_API_SQLBULKOPERATIONS})
        if (f / 16 < words && !IsSupported(connection, f)) supported[f / 16] &= SQLUSMALLINT(~(1u << (f % 16)));
    }
    return SQL_SUCCESS;
  }
  if (functionId == SQL_API_ALL_FUNCTIONS) {
    // The ODBC 2 form: one SQL_TRUE/SQL_FALSE per function id below 100.
    if (supported != nullptr)
      for (int f = 0; f < 100; ++f) supported[f] = IsSupported(connection, f) ? SQL_TRUE : SQL_FALSE;
    return SQL_SUCCESS;
  }
  if (!IsKnownFunctionId(functionId)) {
    PostDiagMessage(connection, kMsgFunctionIdOutOfRange);
    return SQL_ERROR;
  }
  if (supported != nullptr) *supported = IsSupported(connection, functionId) ? SQL_TRUE : SQL_FALSE;
  return SQL_SUCCESS;
}
