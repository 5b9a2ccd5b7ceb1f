// Column data of the current row handed to the application: SQLGetData,
// piece by piece for text and binary targets, and the same conversion for
// bound columns at fetch time.
#pragma once

#include "driver/sqltext/sql_services.h"

#include <sql.h>
#include <sqlext.h>

#include <cstdint>

struct StatementHandle;
struct CurrentRow;

// The common value/target pairs (same-size numbers, datetimes, binary and
// 7-bit text) skip the general conversion; off, every value takes it.
// On by default; the tests compare the two.
void SetDirectColumnReads(bool on);

// Whether a column of this TDS type may be read into this C type (internal
// code; dates 9..11, intervals 13..25): 0, kMsgConvNotSupported when the
// pair cannot convert, kMsgNotSupportedByServer for a C type outside the
// table.
uint16_t CheckTypeConversion(uint8_t tdsType, int cType);

// Body of SQLGetData.
int DrvGetData(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
               SQLLEN bufferLength, SQLLEN* lengthOrIndicator);
