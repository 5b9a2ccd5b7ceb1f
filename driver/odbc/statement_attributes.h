// Statement attributes: SQLSetStmtAttrW and SQLGetStmtAttrW, and the checks
// shared with statement attributes set on a connection.
#pragma once


#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>

struct ConnectionHandle;
struct StatementHandle;



// Bodies of SQLSetStmtAttrW and SQLGetStmtAttrW.
int SetStatementAttribute(SQLHSTMT statement, SQLINTEGER attribute, SQLPOINTER value,
                          SQLINTEGER stringLength);
int GetStatementAttribute(SQLHSTMT statement, SQLINTEGER attribute, SQLPOINTER value,
                          SQLINTEGER bufferLength, SQLINTEGER* stringLength);

// Body of SQLCancel: interrupts a running request (attention), or on an
// idle statement closes its cursor (0; 1 with 20459 when it had one; or -1).
int DrvCancel(SQLHSTMT statement);

