// Reading diagnostic records back (bodies of SQLGetDiagRecW and
// SQLGetDiagFieldW).
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

SQLRETURN GetDiagRec(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recNumber,
                     SQLWCHAR* sqlstate, SQLINTEGER* native, SQLWCHAR* text,
                     SQLSMALLINT bufferLength, SQLSMALLINT* textLength);
SQLRETURN GetDiagField(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recNumber,
                       SQLSMALLINT diagIdentifier, SQLPOINTER value, SQLSMALLINT bufferLength,
                       SQLSMALLINT* stringLength);


// Statement kind code (the statement's first keyword) -> dynamic function
// code; 0 for kinds not in the table or out of range.
int DynamicFunctionCode(int kindCode);
