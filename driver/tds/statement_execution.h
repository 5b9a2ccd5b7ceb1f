// Running a statement on the server: the body of SQLExecDirectW (text
// translation, parameter markers, the choice between a language batch with
// literal values and an sp_executesql call, parameter arrays sent as one
// request, asynchronous execution) and the plain language batch the driver
// sends for its own statements.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include "driver/messages/message_numbers.h"
#include "driver/tds/statement.h"

struct StatementHandle;


// sp_executesql carries at most this many parameters.
inline constexpr int kMaxExecuteSqlMarkers = 1024;

// Sends text (length units, -3 NUL-terminated) as one language batch for
// the statement and reads the reply synchronously up to its first result.
// Returns the reply loop's result (0, 1 or -1 with diagnostics posted).
int SendLanguageBatch(StatementHandle* statement, const SQLWCHAR* text, int32_t length,
                      int queryTimeout);

// Called by the reply loop at each DONE or DONEPROC. While an array of
// parameter sets executes it records the set the token closes in the
// parameter status array (error, with information, or success; ignored
// sets are marked unused and skipped), advances the current set and the
// parameters-processed value, and returns 1; otherwise it returns 0.
int CloseParameterSet(StatementHandle* statement, int setFailed, int setWithInfo);
// At the end of the reply of an array of parameter sets, given the outcome
// of every DONE that closed a set: when a whole number k > 1 of DONEs came
// for each set sent (a text of k statements), the status array is written
// again so that each set has the worst outcome of its own k DONEs.
void RegroupParameterSets(StatementHandle* statement, const SQLUSMALLINT* outcomes, int64_t count);

// Continues an execution that stopped for a value given at execution time,
// once that value is complete: 99 when a further value is awaited (its
// parameter is due and current), else the result of the execution.
int ResumeExecution(StatementHandle* statement);

// Body of SQLExecDirectW (also the resumption of an asynchronous execution
// and the execution of a prepared statement with a null text).
int ExecDirect(SQLHSTMT statement, SQLWCHAR* text, SQLINTEGER length);
