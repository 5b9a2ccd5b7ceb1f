// Allocating and freeing handles of every type (SQLAllocHandle and
// SQLFreeHandle).
#include "driver/odbc/handle_allocation.h"

#include "driver/core/diagnostics.h"
#include "driver/core/handle_types.h"
#include "driver/core/handles.h"
#include "driver/messages/message_numbers.h"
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
    case SQL_HANDLE_DBC: {
      // The environment is looked up among the live ones and kept until the
      // connection is in its list: its free on another thread either comes
      // first (and this allocation finds no environment) or refuses.
      if (!ReserveConnection(input)) return SQL_INVALID_HANDLE;
      auto* environment = static_cast<EnvironmentHandle*>(input);
      const int rc = AllocConnection(environment, reinterpret_cast<ConnectionHandle**>(out));
      EndConnectionReservation(environment);
      return rc;
    }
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
    case SQL_HANDLE_DBC: {
      if (HandleTypeOf(handle) != kHandleConnection) return SQL_INVALID_HANDLE;
      auto* connection = static_cast<ConnectionHandle*>(handle);
      // Its statements go with it: not while another thread is in a call
      // on one of them.
      // Nor while a browse is under way (it holds the keywords given so
      // far, the password among them): SQLDisconnect ends it first.
      if (connection->statementCalls.load() > 0 || connection->browseState != nullptr) {
        {
          SectionLock wire(&connection->wireLock);
          PostDiagMessage(connection, kMsgFunctionSequence);
        }
        return SQL_ERROR;
      }
      return FreeConnection(connection);
    }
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
