// Statement attributes: SQLSetStmtAttrW and SQLGetStmtAttrW, and the checks
// shared with statement attributes set on a connection.
#pragma once


#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>

struct ConnectionHandle;
struct StatementHandle;


// Checks a statement attribute value against the connection's server:
// 0 (accepted), 20452 (accepted after *value was changed in place) or the
// driver message that refuses it. The statement may be null (the value is
// set on the connection for all its statements).
int ValidateStatementAttribute(const ConnectionHandle* connection, const StatementHandle* statement,
                               int32_t attribute, SQLULEN* value);

// Bodies of SQLSetStmtAttrW and SQLGetStmtAttrW.
int SetStatementAttribute(SQLHSTMT statement, SQLINTEGER attribute, SQLPOINTER value,
                          SQLINTEGER stringLength);
int GetStatementAttribute(SQLHSTMT statement, SQLINTEGER attribute, SQLPOINTER value,
                          SQLINTEGER bufferLength, SQLINTEGER* stringLength);

// Body of SQLCancel: interrupts a running request (attention), or on an
// idle statement closes its cursor (0, 1 with 20459, or -1).
int DrvCancel(SQLHSTMT statement);

// --- statement state kept by the attribute code ------------------------------
// 1 while an asynchronous execution is pending, 0 while a synchronous
// request is under way, else the statement's SQL_ATTR_ASYNC_ENABLE value.
int IsStatementActive(const StatementHandle* statement);

// Continues the pending asynchronous execution for the entry point with
// this function code.
int ResumeAsyncFunction(StatementHandle* statement, int functionCode);

// Drains the rest of the statement's reply and clears its result state.
// 0 or -1.
int DiscardPendingResults(StatementHandle* statement);

// A cancel another thread raised while this call ran: the results go, HY008
// is posted and true comes back; false when no cancel is pending.
bool ReportCancel(StatementHandle* statement);

// Token-loop modes of a drain: a reply not yet started, the rest of one.
inline constexpr int kDrainNewReply = 138;

inline constexpr int kDrainRestOfReply = 386;
