// Services of the server-cursor and column-describing units, which are not
// part of this build. They are declared weak so that their callers link
// without them; each call checks for null and, until the unit lands, does
// only the local part of the step (no server cursor is ever opened).
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>

struct StatementHandle;
struct DescriptorHandle;

extern "C" {

// Belongs to the server-cursor unit, not built yet: closes the statement's
// open server cursor; 0 or -1.
int CloseServerCursor(StatementHandle* stmt) __attribute__((weak));
// Belongs to the server-cursor unit, not built yet: whether a prepared
// statement runs through a server cursor.
int NeedsServerCursor(StatementHandle* stmt) __attribute__((weak));
// Belongs to the server-cursor unit, not built yet: row number of the
// current row of the statement's server cursor.
int GetCursorRowInfo(StatementHandle* statement, int64_t* rowNumber) __attribute__((weak));

// Belong to the column-describing unit, not built yet: answers for the IRD
// in SQLGetDescFieldW and SQLGetDescRecW.
int GetColumnAttribute(DescriptorHandle* ird, void* diagHandle, int column, int field,
                       SQLPOINTER value, SQLINTEGER bufferLength, SQLINTEGER* stringLength)
    __attribute__((weak));
int DescribeColumnRecord(DescriptorHandle* ird, void* diagHandle, int column, SQLWCHAR* name,
                         SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                         SQLLEN* size, SQLSMALLINT* precision, SQLSMALLINT* scale,
                         SQLSMALLINT* nullable, int functionCode) __attribute__((weak));
}
