// What a statement is doing between calls: an asynchronous call under way,
// a cancel to report, a reply to throw away before the next request.
#pragma once

#include <cstdint>

struct ConnectionHandle;
struct StatementHandle;

// Whether an asynchronous call of a function other than `function` is
// under way on the statement; HY010 is then posted.
bool AsyncCallOfAnother(StatementHandle* statement, uint8_t function);

// Whether any statement of the connection has an asynchronous call under
// way (the application polls it still): the connection must not go from
// under it.
bool ConnectionHasAsyncCall(ConnectionHandle* connection);

// 1 while an asynchronous execution is pending, 0 while a synchronous
// request is under way, else the statement's SQL_ATTR_ASYNC_ENABLE value.
int IsStatementActive(const StatementHandle* statement);

// Continues the pending asynchronous execution for the entry point with
// this function code.
int ResumeAsyncFunction(StatementHandle* statement, int functionCode);

// A cancel another thread raised while this call ran: the results go, HY008
// is posted and true comes back; false when no cancel is pending.
bool ReportCancel(StatementHandle* statement);

// Drains the rest of the statement's reply and clears its result state.
// 0 or -1.
int DiscardPendingResults(StatementHandle* statement);

// Pending function code while an asynchronous execution runs on.
inline constexpr uint8_t kPendingExecDirect = 12;

// Pending function codes of the calls that wait for more of a reply.
inline constexpr uint8_t kPendingFetch = 16;
inline constexpr uint8_t kPendingMoreResults = 21;
inline constexpr uint8_t kPendingGetData = 39;
inline constexpr uint8_t kPendingFetchScroll = 59;
inline constexpr uint8_t kPendingExtendedFetch = 40;

// Token-loop modes of a drain: a reply not yet started, the rest of one.
inline constexpr int kDrainNewReply = 138;
inline constexpr int kDrainRestOfReply = 386;
