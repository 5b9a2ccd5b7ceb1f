// The diagnostic records of a statement as the mapper answers them, with
// the row and column numbers the rewrites set (the row number is an SQLLEN
// field on x64).
#pragma once

#include <windows.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>
#include <vector>

struct StatementDiag {
  std::wstring state, text;
  SQLLEN row = 0;
  SQLINTEGER column = 0;
};

inline std::vector<StatementDiag> statementDiags(SQLHSTMT handle) {
  std::vector<StatementDiag> out;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLWCHAR state[6] = {}, text[600] = {};
    SQLINTEGER native = 0;
    if (::SQLGetDiagRecW(SQL_HANDLE_STMT, handle, i, state, &native, text, 600, nullptr) != SQL_SUCCESS) break;
    StatementDiag d;
    d.state = reinterpret_cast<const wchar_t*>(state);
    d.text = reinterpret_cast<const wchar_t*>(text);
    ::SQLGetDiagFieldW(SQL_HANDLE_STMT, handle, i, SQL_DIAG_ROW_NUMBER, &d.row, sizeof d.row, nullptr);
    ::SQLGetDiagFieldW(SQL_HANDLE_STMT, handle, i, SQL_DIAG_COLUMN_NUMBER, &d.column, sizeof d.column, nullptr);
    out.push_back(d);
  }
  return out;
}
