// Statement attributes: SQLSetStmtAttrW and SQLGetStmtAttrW, and the checks
// shared with statement attributes set on a connection.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>

struct ConnectionHandle;
struct StatementHandle;

// Driver statement attributes.
inline constexpr int32_t kStmtAttrTextPtrLogging = 1225;  // 1 until set
inline constexpr int32_t kStmtAttrCommandNumber = 1226;   // read only
inline constexpr int32_t kStmtAttrHiddenColumns = 1227;   // browse-mode key columns are described too
inline constexpr int32_t kStmtAttrKept1228 = 1228;  // 0/1, stored; needs a server from 6.5 on
inline constexpr int32_t kStmtAttrKept1229 = 1229;  // 0/1, stored
inline constexpr int32_t kStmtAttrFastForward = 1230;
inline constexpr int32_t kStmtAttrRowCountUnknown = 1231;  // read only

// Slot of a statement attribute in a statement's (and the connection's)
// block of statement-attribute values; -1 when it has none.
int StatementAttributeSlot(int32_t attribute);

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

// 1 while an asynchronous execution is pending, 0 while a synchronous
// request is under way, else the statement's SQL_ATTR_ASYNC_ENABLE value.
int IsStatementActive(const StatementHandle* statement);
// Continues the pending asynchronous execution for the entry point with
// this function code.
int ResumeAsyncFunction(StatementHandle* statement, int functionCode);
// Pending function code while an asynchronous execution runs on.
inline constexpr uint8_t kPendingExecDirect = 12;

extern "C" {
// Drains the rest of the statement's reply and clears its result state.
// 0 or -1.
int DiscardPendingResults(StatementHandle* statement);
}
// Token-loop modes of a drain: a reply not yet started, the rest of one.
inline constexpr int kDrainNewReply = 138;
inline constexpr int kDrainRestOfReply = 386;
