// Running a statement on the server: the body of SQLExecDirectW (text
// translation, parameter markers, the choice between a language batch with
// literal values and an sp_executesql call, parameter arrays sent as one
// request, asynchronous execution) and the plain language batch the driver
// sends for its own statements.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <string>
#include <vector>
#include "driver/messages/message_numbers.h"
#include "driver/stmt/statement.h"
#include <cstddef>
#include <optional>

struct ConnectionHandle;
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
// The parameter set whose reply is being read (the set the next DONE or
// DONEPROC closes) while an array of parameter sets executes; -1 otherwise.
int32_t OpenParameterSet(StatementHandle* statement);
// The outcome of every DONE that closed a parameter set of one reply, two
// bits each (0 success, 1 success with information, 2 error): an array of
// 100,000 sets keeps 25 KB, not a status word per set.
class SetOutcomeList {
 public:
  void Clear() {
    packed_.clear();
    count_ = 0;
  }
  void Add(SQLUSMALLINT outcome) {
    const uint8_t rank = outcome == SQL_PARAM_ERROR ? 2 : outcome == SQL_PARAM_SUCCESS_WITH_INFO ? 1 : 0;
    if (count_ % 4 == 0) packed_.push_back(0);
    packed_.back() = uint8_t(packed_.back() | (rank << (2 * (count_ % 4))));
    ++count_;
  }
  int64_t Count() const { return count_; }
  // 0, 1 or 2 as above.
  int RankAt(int64_t i) const { return (packed_[size_t(i / 4)] >> (2 * (i % 4))) & 3; }

 private:
  std::vector<uint8_t> packed_;
  int64_t count_ = 0;
};
// At the end of the reply of an array of parameter sets, given the outcome
// of every DONE that closed a set: when a whole number k > 1 of DONEs came
// for each set sent (a text of k statements), the status array is written
// again so that each set has the worst outcome of its own k DONEs, and the
// server messages of the reply still on the statement take their own set
// as their row number.
void RegroupParameterSets(StatementHandle* statement, const SetOutcomeList& outcomes);

// Continues an execution that stopped for a value given at execution time,
// once that value is complete: 99 when a further value is awaited (its
// parameter is due and current), else the result of the execution.
int ResumeExecution(StatementHandle* statement);

// unixODBC widens an 8-bit application's text for this wide driver through
// UCS-2; a character outside the BMP makes that fail, and it then widens
// each byte on its own (and tells the driver nothing of the application's
// kind). With the UTF-8 code page, text whose units are all below 256 and
// which, read as bytes, is well-formed UTF-8 holding a four-byte sequence
// and a C1 control (U+0080 to U+009F, which real text does not hold) came
// that way: *out receives it decoded and the result is true. Otherwise
// false, and the text is used as it is.
bool UndoByteWidening(const ConnectionHandle* connection, const SQLWCHAR* text, SQLINTEGER length,
                      std::u16string* out);

// Body of SQLExecDirectW (also the resumption of an asynchronous execution
// and the execution of a prepared statement with a null text).
int ExecuteStatementText(SQLHSTMT statement, SQLWCHAR* text, SQLINTEGER length);

int ExecuteStatementText(SQLHSTMT, SQLWCHAR*, SQLINTEGER);

// --- asynchronous calls on a reply being read --------------------------------
// For an entry point that reads more of the statement's reply, when the
// statement runs asynchronously (SQL_ATTR_ASYNC_ENABLE on) or an
// asynchronous call of `function` is under way: 0 when reply data can be
// read now (the asynchronous state ends), SQL_STILL_EXECUTING while none has
// come (the statement stays asynchronous for `function`, timed from the
// first such answer), -1 when the wait failed, was cancelled (HY008) or
// outlived the query time-out (HYT00, the results discarded). A synchronous
// statement gets 0 at once. The caller checks first that no call of another
// function is under way.
int AwaitReplyData(StatementHandle* statement, uint8_t function);

// For an asynchronous call of `function` that found no more reply bytes to
// read part-way through a value: SQL_STILL_EXECUTING with the call recorded
// as under way (timed from its first such answer), or -1 once it outlived
// the query time-out (HYT00, the results discarded).
int AwaitMoreReplyBytes(StatementHandle* statement, uint8_t function);

// For an asynchronous call of `function` whose reply walk stopped where the
// next token has not come (ProcessTokens returned 2): as
// AwaitMoreReplyBytes, the walk's place kept for the next call.
int ParkReplyWalk(StatementHandle* statement, uint8_t function);

// For an entry point entered keeping its records: they stay only when the
// call goes on with the asynchronous call of `function` under way (what
// its earlier answers read, an error among it, is the call's outcome);
// otherwise they are cleared as on any entry.
void KeepRecordsOfAsyncCall(StatementHandle* statement, uint8_t function);

// Ends the asynchronous state of a call that finished.
void EndAsyncCall(StatementHandle* statement);
