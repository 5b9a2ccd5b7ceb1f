/*
 * Answers two questions about a statement: its row count and the number of its result columns.
 * Both functions check the handle before casting it, then hold a StatementEntry until they return,
 * so the statement is read within that scope. A null output pointer is accepted and simply gets no
 * answer.
 */
#include "driver/odbc/fetch.h"

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/convert/conversion_engine.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/async_state.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/result_columns.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/statement_execution.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/row_fetch.h"

int DrvRowCount(SQLHSTMT handle, SQLLEN* rowCount) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  if (rowCount != nullptr) *rowCount = stmt->rowCount;
  return SQL_SUCCESS;
}

int DrvNumResultCols(SQLHSTMT handle, SQLSMALLINT* columnCount) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  // A prepared statement that has not run is described first.
  if (const int described = DescribeResultColumns(stmt, kFunctionNumResultCols); described != 0)
    return described == SQL_STILL_EXECUTING ? described : SQL_ERROR;
  // Reached only when describing returned 0. SQL_STILL_EXECUTING went back unchanged, so the
  // application can repeat the call.
  if (columnCount != nullptr) *columnCount = SQLSMALLINT(ResultColumnCount(stmt));
  return SQL_SUCCESS;
}
