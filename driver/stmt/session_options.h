// Keeping the server session in line with what a statement needs before it
// runs (transaction mode, row count limit, text size, browse mode), small
// batches the driver runs for itself on the connection's internal statement,
// adopting the cursor options a server chose, and blanking the statement
// separators older servers reject.
#pragma once

#include <mutex>


#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include "driver/messages/message_numbers.h"
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct ConnectionHandle;
struct StatementHandle;

// Statement attribute of the browse-table option (SET NO_BROWSETABLE).
inline constexpr int32_t kAttrBrowseTable = 1228;
// Statement attribute of the cursor options; bit 0x02 fetches the first
// rowset when the cursor is opened.
inline constexpr int32_t kAttrCursorOptions = 1230;

// Before a statement runs: sends, in one batch on the connection's internal
// statement, the SET and transaction statements whose effect differs from
// what the session already has. text/length is the statement's text (not
// probed when rpcForm is non-zero, or when text is null). Returns 0 when
// nothing had to be sent, else the batch's result (0, 1, or -1); a result
// other than 0 moves the batch's diagnostics to the statement and leaves the
// session bookkeeping as it was.
int ApplySessionOptions(StatementHandle* statement, const SQLWCHAR* text, int32_t length,
                        int rpcForm);

// In manual-commit mode on a server without implicit transactions the
// driver puts `IF @@TRANCOUNT = 0 BEGIN TRAN` before the application's
// work, in a batch of its own. The statement holds this lock of its
// connection from before that batch until its request is on the wire (and
// its first reply read), and the end of a transaction holds it around its
// own batch, so that no end falls between the two (the work would run
// outside any transaction and stay). One of a fixed set of locks, chosen by
// the connection's address; never held while waiting for another one.
std::recursive_mutex& TransactionWorkLock(const ConnectionHandle* connection);
// Whether a statement's execution takes that lock.
bool BeginsTransactionBeforeWork(const StatementHandle* statement);

// After a server cursor was opened: fetches the first rowset when the
// cursor options ask for it, takes over the cursor type, concurrency and row
// count the server chose, and reports a change (20455, 20456). 0, 1, 100 or
// -1.
int CheckCursorOptions(StatementHandle* statement);

// Replaces every ';' outside quotes and comments by a blank, except one
// followed by a digit (a numbered procedure such as "proc;1").
void BlankStatementSeparators(SQLWCHAR* text, int32_t length);

// --- session batches ---------------------------------------------------------
// Runs text (length units, -3 NUL-terminated) as one language batch on the
// connection's internal statement under its main lock, reads the whole reply
// and closes the internal statement. Returns the combined result (0, 1 or
// -1); messages of the reply are moved to diagTarget when the result is not
// 0.
int RunInternalStatementBatch(ConnectionHandle* connection, void* diagTarget, const SQLWCHAR* text,
                              int32_t length, int queryTimeout);
