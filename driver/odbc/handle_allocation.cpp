// Allocating and freeing handles of every type (SQLAllocHandle and
// SQLFreeHandle).
#include "driver/odbc/handle_allocation.h"

#include "driver/core/diagnostics.h"
#include "driver/core/handle_types.h"
#include "driver/core/handles.h"
#include "driver/stmt/connection_records.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_entries.h"

int DrvAllocHandle(SQLSMALLINT handleType, SQLHANDLE input, SQLHANDLE* out) {
  if (out == nullptr) return SQL_ERROR;
  *out = nullptr;
  switch (handleType) {
    case SQL_HANDLE_ENV:
      return AllocEnvironment(reinterpret_cast<EnvironmentHandle**>(out));
    case SQL_HANDLE_DBC:
      if (HandleTypeOf(input) != kHandleEnvironment) return SQL_INVALID_HANDLE;
      return AllocConnection(static_cast<EnvironmentHandle*>(input),
                             reinterpret_cast<ConnectionHandle**>(out));
    case SQL_HANDLE_STMT:
      if (HandleTypeOf(input) != kHandleConnection) return SQL_INVALID_HANDLE;
      return AllocStatement(static_cast<ConnectionHandle*>(input),
                            reinterpret_cast<StatementHandle**>(out));
    case SQL_HANDLE_DESC: {
      if (HandleTypeOf(input) != kHandleConnection) return SQL_INVALID_HANDLE;
      auto* connection = static_cast<ConnectionHandle*>(input);
      ClearConnectionDiagnosticsForChild(connection);
      return AllocExplicitDescriptor(connection, reinterpret_cast<DescriptorHandle**>(out));
    }
    default:
      return SQL_ERROR;
  }
}

int DrvFreeHandle(SQLSMALLINT handleType, SQLHANDLE handle) {
  switch (handleType) {
    case SQL_HANDLE_ENV:
      if (HandleTypeOf(handle) != kHandleEnvironment) return SQL_INVALID_HANDLE;
      return FreeEnvironment(static_cast<EnvironmentHandle*>(handle));
    case SQL_HANDLE_DBC:
      if (HandleTypeOf(handle) != kHandleConnection) return SQL_INVALID_HANDLE;
      return FreeConnection(static_cast<ConnectionHandle*>(handle));
    case SQL_HANDLE_STMT:
      if (HandleTypeOf(handle) != kHandleStatement) return SQL_INVALID_HANDLE;
      return FreeStatement(handle, SQL_DROP);
    case SQL_HANDLE_DESC: {
      uint32_t type = HandleTypeOf(handle);
      if (type < kHandleImplParamDescriptor || type > kHandleAppDescriptor)
        return SQL_INVALID_HANDLE;
      if (DiagListOf(handle)->flags & kDiagHasRecords) ClearDiagRecords(handle);
      return FreeExplicitDescriptor(static_cast<DescriptorHandle*>(handle), nullptr, 3);
    }
    default:
      return SQL_ERROR;
  }
}
