// What the API subsystem offers the TDS and SQL subsystems: the functions
// they call in driver/api. The shared records (handles, diagnostic lists)
// and the shared helpers (heap, locks, string table, UTF-16 strings) stay
// in their own headers, which are the other service headers of this
// subsystem (being dissolved into the headers of the units that define each function).
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>

#include "driver/core/attribute_numbers.h"

struct ConnectionHandle;
struct StatementHandle;
struct DescriptorHandle;

// Posts "not implemented yet" (HYC00) on the handle when it has a diagnostic
// list; returns SQL_ERROR.
int PostNotImplemented(void* handle);

// --- statement attributes ----------------------------------------------------
// Slot of a statement attribute in a statement's (and the connection's)
// block of statement-attribute values; -1 when it has none.
int StatementAttributeSlot(int32_t attribute);

// --- application wide-character mode -----------------------------------------
// Application wide-character modes (kAttrWideCharMode): the application's
// SQL_C_WCHAR buffers hold UTF-16 (1, the default) or UTF-8 (2, any other value).
inline constexpr int32_t kWideCharUtf16 = 1;
inline constexpr int32_t kWideCharUtf8 = 2;
int32_t ApplicationWideCharMode(const ConnectionHandle* connection);

// --- second connection --------------------------------------------------------
// Opens a second connection to the same server, login, database and
// language, for a query the connection cannot run while a statement holds
// its wire. 0 or 1 with *out connected; -1 with nothing left open.
int OpenHelperConnection(ConnectionHandle* busy, ConnectionHandle** out);
// Disconnects and frees a connection OpenHelperConnection opened, with its
// environment.
void CloseHelperConnection(ConnectionHandle* helper);

// --- connection keywords -----------------------------------------------------
// Process-wide choices of the last connect.
bool OdbcAppCompatOn();
bool OdbcQiBehaviorNew();

// --- taking records off a diagnostic list ------------------------------------
// Removes the first record with this server error number. -1 when records
// remain afterwards, else 0.
int RemoveServerDiag(void* handle, int32_t number);
// Removes the first record with this driver message number. 1 when one was
// removed, else 0.
int RemoveDriverDiag(void* handle, int number);

// --- fetch -------------------------------------------------------------------
int DrvFetch(SQLHSTMT statement);
int DrvMoreResults(SQLHSTMT statement);

// --- text helpers ------------------------------------------------------------
// UTF-8 (terminated) to UTF-16 in out: at most capacity - 1 units and a
// terminator; malformed bytes become U+FFFD. 0, or -1 on failure.
int Utf8ToWide(const char* utf8, SQLWCHAR* out, int capacity);

// --- profile files -----------------------------------------------------------
// Reads one value (key non-null) or the NUL-separated key list of a section
// (key null, list ended by an extra NUL). Returns the bytes stored (for a
// list the total including each key's NUL, 1 for an empty list) or 0. A
// missing file, section or key yields the default.
int profileGetString(const char* section, const char* key, const char* def,
                     char* buffer, int size, const char* fileName);

// --- statement state kept by the attribute code ------------------------------
// 1 while an asynchronous execution is pending, 0 while a synchronous
// request is under way, else the statement's SQL_ATTR_ASYNC_ENABLE value.
int IsStatementActive(const StatementHandle* statement);
// Continues the pending asynchronous execution for the entry point with
// this function code.
int ResumeAsyncFunction(StatementHandle* statement, int functionCode);
// Pending function code while an asynchronous execution runs on.
inline constexpr uint8_t kPendingExecDirect = 12;
// Pending function codes of the calls that wait for more of a reply.
inline constexpr uint8_t kPendingFetch = 16;
inline constexpr uint8_t kPendingMoreResults = 21;
inline constexpr uint8_t kPendingGetData = 39;
inline constexpr uint8_t kPendingFetchScroll = 59;
inline constexpr uint8_t kPendingExtendedFetch = 40;
// Whether an asynchronous call of a function other than `function` is
// under way on the statement; HY010 is then posted.
bool AsyncCallOfAnother(StatementHandle* statement, uint8_t function);

// Drains the rest of the statement's reply and clears its result state.
// 0 or -1.
int DiscardPendingResults(StatementHandle* statement);
// A cancel another thread raised while this call ran: the results go, HY008
// is posted and true comes back; false when no cancel is pending.
bool ReportCancel(StatementHandle* statement);
// Token-loop modes of a drain: a reply not yet started, the rest of one.
inline constexpr int kDrainNewReply = 138;
inline constexpr int kDrainRestOfReply = 386;
