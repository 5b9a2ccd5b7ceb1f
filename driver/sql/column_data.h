// Column data of the current row handed to the application: SQLGetData,
// piece by piece for text and binary targets, and the same conversion for
// bound columns at fetch time.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>

struct StatementHandle;
struct CurrentRow;

// Converts column (0-based) of row into the application's buffer. With
// piecewise set, text and binary targets continue where the previous call on
// this column stopped, and a column already read to its end gives
// SQL_NO_DATA. Returns an ODBC return code; diagnostics go on the statement
// (row and column numbers given).
int ReadColumnValue(StatementHandle* statement, CurrentRow& row, int column, SQLSMALLINT cType,
                    SQLPOINTER target, SQLLEN bufferLength, SQLLEN* lengthPtr, SQLLEN* indicatorPtr,
                    bool piecewise, int32_t rowNumber);

// The common value/target pairs (same-size numbers, datetimes, binary and
// 7-bit text) skip the general conversion; off, every value takes it.
// On by default; the tests compare the two.
void SetDirectColumnReads(bool on);

// Body of SQLGetData.
int DrvGetData(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
               SQLLEN bufferLength, SQLLEN* lengthOrIndicator);
