// Server cursors through the sp_cursor procedures: when a statement runs as
// one, the open request and its output values, scrolling fetches with the
// hidden row-status column, the cursor's name, and its close.
#include "driver/stmt/server_cursors.h"

#include <sqlext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/sqltext/sql_lexer.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/parameter_values.h"
#include "driver/stmt/rpc_parameter_values.h"
#include "driver/stmt/server_prepare.h"
#include "driver/stmt/statement_execution.h"
#include "driver/tds/rpc_writer.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/stmt/descriptors.h"
#include "driver/core/codepage_convert.h"
#include "driver/tds/column_info.h"
#include "driver/stmt/data_at_execution.h"
#include "driver/core/growable_buffers.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/parameter_literals.h"
#include "driver/stmt/prepare_request.h"
#include "driver/stmt/session_options.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/async_state.h"

namespace {

constexpr int kFreshReplyMode = kLoopFreshReply | kLoopNewRequest;
constexpr int32_t kCursorFastForwardOnly = 8;
// The server no longer knows the cursor handle.
constexpr int32_t kServerMsgUnknownCursor = 16909;
// Return status of a fetch after which the server closed the cursor.
constexpr int32_t kStatusCursorClosed = 16;
// Row status bits of the trailing column of a cursor row.
constexpr uint32_t kRowStatusEndBits = 0x0C;
constexpr uint32_t kRowStatusDeleted = 2;
constexpr uint32_t kRowStatusAdded = 16;
constexpr uint32_t kRowStatusUpdated = 32;

// A change of rows through sp_cursor in progress (SQLSetPos update or add,
// SQLBulkOperations): one call per row, each sent once its values are all
// written. A value sent at execution time holds the call of its row open
// until SQLParamData completes it.
struct PositionedRun {
  int operation = 0;     // SQLSetPos / SQLBulkOperations operation
  bool rowset = false;   // several rows: a failed row does not end the run
  uint32_t row = 0;      // row of the rowset buffers being worked on (1-based)
  uint32_t last = 0;
  int column = 1;        // next column of the row to write
  bool tableWritten = false;
  ByteBuffer* request = nullptr;  // the row's call while it is built
  int result = SQL_SUCCESS;
  uint32_t rowsDone = 0;
  uint32_t rowsFailed = 0;
  // The column whose value is sent at execution time.
  int daeColumn = 0;
  uint8_t state = 0;     // kDae*
  int64_t expected = 0;
  int64_t received = 0;
  bool isNull = false;
  std::vector<uint8_t> value;
};

// What the statement keeps of its last cursor rowset: each row's values
// copied out of the reply, for SQLGetData on the row the application is on;
// and a positioned change under way.
struct CursorRowset {
  std::vector<CurrentRow> rows;
  // Rows changed on the server since they were read: their copy is read
  // again before SQLGetData hands out a value of them.
  std::vector<uint8_t> stale;
  // A refresh for SQLGetData: only the copy of the row is renewed, the
  // application's bound buffers and row status stay as they are.
  bool copyOnly = false;
  bool refreshedDeleted = false;
  PositionedRun* run = nullptr;
};

CursorRowset* RowsetOf(StatementHandle* stmt, bool create) {
  if (stmt->cursorRowset == nullptr && create) stmt->cursorRowset = new CursorRowset;
  return static_cast<CursorRowset*>(stmt->cursorRowset);
}

DescriptorHandle* Ard(StatementHandle* stmt) { return stmt->currentArd != nullptr ? stmt->currentArd : &stmt->ard; }
DescriptorHandle* Apd(StatementHandle* stmt) { return stmt->currentApd != nullptr ? stmt->currentApd : &stmt->apd; }

int32_t ScrollOptions(const StatementHandle* stmt, bool parameters) {
  int32_t type = stmt->cursorTypeRequested;
  if (type == SQL_CURSOR_DYNAMIC && GetStatementAttributeValue(stmt, SQL_ATTR_USE_BOOKMARKS) != SQL_UB_OFF)
    type = SQL_CURSOR_KEYSET_DRIVEN;
  int32_t options;
  switch (type) {
    case SQL_CURSOR_KEYSET_DRIVEN: options = 0x0001; break;
    case SQL_CURSOR_DYNAMIC: options = 0x0002; break;
    case SQL_CURSOR_STATIC: options = 0x0008; break;
    case kCursorFastForwardOnly: options = 0x4010; break;
    default: options = 0x4004; break;
  }
  // Rows are never fetched at open, and without that TDS 4.2 and servers
  // before build 530 take no 0x4000 bit.
  const ConnectionHandle* conn = stmt->connection;
  const uint32_t build = conn->serverVersion[2] | (uint32_t(conn->serverVersion[3]) << 8);
  if (!ConnUnicodeProtocol(conn) || build < 530) options &= ~0x4000;
  return parameters ? options | 0x1000 : options;
}

int32_t ConcurrencyOptions(const StatementHandle* stmt) {
  int32_t options;
  switch (stmt->concurrencyRequested) {
    case SQL_CONCUR_LOCK: options = 2; break;
    case SQL_CONCUR_ROWVER: options = 4; break;
    case SQL_CONCUR_VALUES: options = 8; break;
    default: options = 1; break;
  }
  return ConnUnicodeProtocol(stmt->connection) ? options | 0x2000 : options;
}

int WriteInt(StatementHandle* stmt, ByteBuffer** buffer, int32_t value, uint8_t status) {
  return WriteRpcParam(stmt, buffer, nullptr, kTdsInt4, &value, 4, 4, status, 0);
}

// Refuses what no server cursor can be: a keyset of a set size, and a
// static or fast forward-only cursor that is to change rows.
int CheckCursorRequest(StatementHandle* stmt) {
  const int32_t type = stmt->cursorTypeRequested;
  if ((type == SQL_CURSOR_KEYSET_DRIVEN && GetStatementAttributeValue(stmt, SQL_ATTR_KEYSET_SIZE) != 0) ||
      ((type == SQL_CURSOR_STATIC || type == kCursorFastForwardOnly) &&
       stmt->concurrencyRequested != SQL_CONCUR_READ_ONLY)) {
    PostDiagMessage(stmt, kMsgNotSupportedByServer);
    return -1;
  }
  return 0;
}

// The request bytes collected in the statement go out and its reply is
// begun; marked as a request under way, the send also reads the first
// reply packet in the same exchange. 0, or -1 with the failure posted.
int SendCursorBytes(StatementHandle* stmt, ByteBuffer* request, uint8_t firstSlot, int timeout, bool underWay) {
  ConnectionHandle* conn = stmt->connection;
  if (ReplyOutstanding(stmt) && ProcessTokens(stmt, kDrainRestOfReply, timeout) == -1) return -1;
  if (conn->transport == nullptr || conn->io.connectionDead) {
    PostDiagMessage(stmt, kMsgCommunicationLink);
    return -1;
  }
  stmt->nextOutputSlot = firstSlot;
  stmt->outgoing.used = 0;
  if (underWay) stmt->flags |= kStmtRequestUnderWay;
  int rc = AppendToRequest(conn, stmt, request->data, request->used, timeout, kPacketRpc);
  if (rc == 0) rc = SendRequest(conn, stmt, kStatusEndOfMessage, timeout);
  if (underWay) stmt->flags &= ~kStmtRequestUnderWay;
  if (rc != 0) {
    stmt->outgoing.used = 0;
    return -1;
  }
  stmt->currentParameter = 1;
  BeginReply(stmt);
  return 0;
}

// The request goes out, and the reply is read up to its first result.
int SendCursorRequest(StatementHandle* stmt, ByteBuffer* request, uint8_t firstSlot, int timeout) {
  if (SendCursorBytes(stmt, request, firstSlot, timeout, true) != 0) return -1;
  return ProcessTokens(stmt, kFreshReplyMode, timeout);
}

// The reply to a request sent by an asynchronous statement: SQL_STILL_EXECUTING
// while none of it has come (the call is then pending for function), -1 on a
// cancel or the query time-out (posted), else its first result read.
int AwaitCursorReply(StatementHandle* stmt, uint8_t function, int timeout) {
  const int waited = AwaitReplyData(stmt, function);
  if (waited != 0) return waited;
  stmt->kindFlags |= kKindProcedureCall;
  const int rc = ProcessTokens(stmt, kFreshReplyMode, timeout);
  stmt->kindFlags &= uint16_t(~kKindProcedureCall);
  return rc;
}

// Reads a cursor reply to its end (outputs and return status), keeping the
// result state the statement had.
int FinishReply(StatementHandle* stmt, int rc, int timeout) {
  const int32_t state = stmt->resultState;
  for (int guard = 0; rc != -1 && ReplyOutstanding(stmt) && guard < 100000; ++guard)
    rc = CombineResults(rc, ProcessTokens(stmt, kLoopNextResult, timeout));
  stmt->resultState = state;
  return rc;
}

// A cancel that cut the statement's cursor request short: what is left of
// the reply goes, the cursor stays open, and the call reports the cancel.
bool ReportCursorCancel(StatementHandle* stmt, int timeout) {
  if (!(stmt->flags & kStmtCancelRequested)) return false;
  FinishReply(stmt, 0, timeout);
  stmt->flags &= ~kStmtCancelRequested;
  stmt->resultState = kResultSet;
  PostDiagMessage(stmt, kMsgCancelled);
  return true;
}

// The request for the statement's cursor: name, handle and what follows.
int BeginCursorCall(StatementHandle* stmt, ByteBuffer** buffer, const char16_t* name, int32_t reserve,
                    uint16_t options) {
  if (WriteRpcName(stmt, buffer, reserve, reinterpret_cast<const SQLWCHAR*>(name), options) != 0) return -1;
  return WriteInt(stmt, buffer, stmt->cursor.handle, kRpcParamInput);
}

int32_t FetchType(int orientation) {
  switch (orientation) {
    case SQL_FETCH_NEXT: return 2;
    case SQL_FETCH_FIRST: return 1;
    case SQL_FETCH_LAST: return 8;
    case SQL_FETCH_PRIOR: return 4;
    case SQL_FETCH_ABSOLUTE:
    case SQL_FETCH_BOOKMARK: return 16;
    case SQL_FETCH_RELATIVE: return 32;
    default: return 0;
  }
}

// The integer value of a cursor row's status column.
uint32_t RowStatusValue(const CurrentRow& row) {
  if (row.values.empty()) return 1;
  const RowValue& v = row.values.back();
  if (!v) return 1;
  uint32_t value = 0;
  for (size_t k = 0; k < v->size() && k < 4; ++k) value |= uint32_t((*v)[k]) << (8 * k);
  return value;
}

// A copy of row whose values live in its own storage. The copy's earlier
// storage is written over, so rowset after rowset allocates nothing new.
void CopyRow(const CurrentRow& from, CurrentRow& to) {
  to.columns = from.columns;
  const size_t n = from.values.size();
  to.storage.resize(n);
  to.values.resize(n);
  for (size_t k = 0; k < n; ++k) {
    if (!from.values[k]) {
      to.values[k] = RowValue();
      continue;
    }
    const size_t length = from.values[k]->size();
    // The entry point's barrier turns this into HY001.
    if (!to.storage[k].Grow(length, length)) throw std::bad_alloc();
    if (length != 0) std::memcpy(to.storage[k].data(), from.values[k]->data(), length);
    to.values[k] = RowValue(ValueBytes(to.storage[k].data(), length));
  }
  ClearHandedOut(to, n);
}

// The bound bookmark column of a keyset or static cursor gets each row's
// absolute number (8 bytes, little-endian). 0, or -1 with the refusal posted.
int WriteBookmarks(StatementHandle* stmt, const std::vector<SQLUSMALLINT>& statuses) {
  DescriptorHandle* ard = Ard(stmt);
  const AppDescRecord& rec = ard->bookmark;
  const int64_t use = GetStatementAttributeValue(stmt, SQL_ATTR_USE_BOOKMARKS);
  if (rec.dataPtr == nullptr || use == SQL_UB_OFF ||
      (stmt->cursorTypeInEffect != SQL_CURSOR_KEYSET_DRIVEN && stmt->cursorTypeInEffect != SQL_CURSOR_STATIC))
    return 0;
  if (use == SQL_UB_VARIABLE ? rec.head.type != SQL_C_BINARY : rec.head.type != SQL_C_UBIGINT) {
    PostDiagMessage(stmt, kMsgConvNotSupported);
    return -1;
  }
  if (use == SQL_UB_VARIABLE && rec.head.octetLength < 8) {
    PostDiagMessage(stmt, kMsgRightTruncated);
    return -1;
  }
  // The absolute number of the rowset's first row, asked of the server.
  const int32_t keptStatus = stmt->cursor.returnStatus;
  const uint32_t current = stmt->currentRowsetRow;
  stmt->currentRowsetRow = 1;
  int64_t first = 0;
  const int rc = GetCursorRowInfo(stmt, &first);
  stmt->currentRowsetRow = current;
  stmt->cursor.returnStatus = keptStatus;
  if (rc == SQL_ERROR) return -1;
  for (size_t i = 0; i < statuses.size(); ++i) {
    const SQLUSMALLINT s = statuses[i];
    if (s == SQL_ROW_DELETED || s == SQL_ROW_ERROR || s == SQL_ROW_NOROW) continue;
    SQLLEN* length = nullptr;
    SQLLEN* indicator = nullptr;
    void* data = LocateBoundBuffer(ard, 0, SQL_BIGINT, int64_t(i) + 1, &length, &indicator, nullptr, 0);
    const uint64_t value = uint64_t(first + int64_t(i));
    uint8_t bytes[8];
    for (int k = 0; k < 8; ++k) bytes[k] = uint8_t(value >> (8 * k));
    if (data != nullptr) std::memcpy(data, bytes, 8);
    const SQLLEN zero = 0, eight = 8;
    if (indicator != nullptr) std::memcpy(indicator, &zero, sizeof zero);
    if (length != nullptr) std::memcpy(length, &eight, sizeof eight);
    if (int64_t(value) > stmt->highestBookmark) stmt->highestBookmark = int64_t(value);
  }
  return 0;
}

constexpr int kNotFilled = -100;

// Reads the rows of a fetch reply into the bound columns.
int ReadCursorRowset(StatementHandle* stmt, uint32_t limit, SQLULEN* rowsFetched, SQLUSMALLINT* status,
                     int entry, int firstRc, int timeout, uint32_t only = 0) {
  CursorRowset* kept = RowsetOf(stmt, true);
  // only: a refresh of that one row (1-based) of the rowset.
  std::vector<CurrentRow> earlier;
  if (only != 0) earlier.swap(kept->rows);
  // The copies of the previous rowset are reused for this one.
  size_t copies = 0;
  const bool copyOnly = only != 0 && kept->copyOnly;
  kept->refreshedDeleted = false;
  stmt->currentRowsetRow = 0;
  const int visible = DescRecordCount(&stmt->ird);
  const bool scroll = entry == kEntryFetchScroll;
  int result = firstRc == 1 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  uint32_t got = 0;
  bool failed = false;
  std::vector<SQLUSMALLINT> statuses;
  // Rows whose bound long values went straight into the buffers: their
  // copies lack those values, and SQLGetData reads such a row again.
  std::vector<uint32_t> cut;
  // A refresh for SQLGetData keeps every value; a fetch leaves long ones on
  // the wire for the bound columns to take only what their buffers hold.
  const int fetchMode = copyOnly ? kLoopFetch : kLoopFetch | kLoopStreamLong;
  for (; got < limit; ++got) {
    const int rc = ProcessTokens(stmt, fetchMode, timeout);
    CurrentRow* row = StatementCurrentRow(stmt);
    if (row == nullptr) {
      if (rc == -1) failed = true;
      else if (rc == 1) result = SQL_SUCCESS_WITH_INFO;
      break;
    }
    const uint32_t index = only != 0 ? only - 1 : got;
    int filledEarly = kNotFilled;
    if (row->open >= 0) [[unlikely]] {
      // The bound columns are filled from the wire, the rest of the row read
      // (its status is its last value).
      filledEarly = FillBoundRow(stmt, *row, index, visible);
      while (row->present && row->open >= 0)
        if (ReadOpenValueWhole(stmt, *row) != 0) break;
      if (!row->present) {
        failed = true;
        break;
      }
      if (std::find(row->done.begin(), row->done.end(), kColumnPassed) != row->done.end()) cut.push_back(index);
    }
    if (kept->rows.size() <= copies) kept->rows.emplace_back();
    CurrentRow& copy = kept->rows[copies++];
    CopyRow(*row, copy);
    const uint32_t value = RowStatusValue(*row) & ~kRowStatusEndBits;
    SQLUSMALLINT rowStatus;
    if (value == kRowStatusDeleted) {
      // A row gone from the keyset: nothing of it to hand out.
      rowStatus = SQL_ROW_DELETED;
      kept->refreshedDeleted = true;
    } else if (copyOnly) {
      rowStatus = SQL_ROW_SUCCESS;
    } else {
      const int filled = filledEarly != kNotFilled ? filledEarly : FillBoundRow(stmt, copy, index, visible);
      if (filled == SQL_ERROR) {
        rowStatus = SQL_ROW_ERROR;
        result = CombineReturnCodes(result, SQL_SUCCESS_WITH_INFO);
      } else if (filled == SQL_SUCCESS_WITH_INFO) {
        rowStatus = scroll ? SQL_ROW_SUCCESS_WITH_INFO : SQL_ROW_ERROR;
        result = CombineReturnCodes(result, SQL_SUCCESS_WITH_INFO);
      } else {
        rowStatus = value == kRowStatusAdded ? SQL_ROW_ADDED
                    : value == kRowStatusUpdated ? SQL_ROW_UPDATED : SQL_ROW_SUCCESS;
      }
    }
    if (status != nullptr && !copyOnly) status[index] = rowStatus;
    statuses.push_back(rowStatus);
    if (only != 0) {
      ++got;
      break;
    }
  }
  kept->rows.erase(kept->rows.begin() + std::ptrdiff_t(copies), kept->rows.end());
  // Rows the rowset has no room for stay on the server: the rest of the
  // reply holds only the procedure's outputs.
  const int end = FinishReply(stmt, 0, timeout);
  if (end == -1) failed = true;
  if (only != 0) {
    // The other rows of the rowset stay as they were.
    if (got == 1) {
      if (earlier.size() < only) earlier.resize(only);
      CopyRow(kept->rows.back(), earlier[only - 1]);
      if (only <= kept->stale.size()) kept->stale[only - 1] = cut.empty() ? 0 : 1;
    }
    kept->rows.swap(earlier);
    stmt->currentRowsetRow = only;
    stmt->resultState = kResultSet;
    if (failed) return SQL_ERROR;
    return got == 0 ? SQL_NO_DATA : result;
  }
  for (uint32_t i = got; i < limit; ++i) {
    if (status != nullptr) status[i] = SQL_ROW_NOROW;
    if (limit > 1) ClearBoundRow(stmt, i, visible);
  }
  if (rowsFetched != nullptr) *rowsFetched = got;
  kept->stale.assign(got, 0);
  for (const uint32_t r : cut)
    if (r < got) kept->stale[r] = 1;
  stmt->rowsInRowset = got;
  stmt->currentRowsetRow = 1;
  stmt->resultState = kResultSet;
  if (stmt->cursor.returnStatus == kStatusCursorClosed) stmt->cursor.handle = 0;
  if (got > 0 && !failed && WriteBookmarks(stmt, statuses) != 0) return SQL_ERROR;
  if (failed && got == 0) return SQL_ERROR;
  if (failed) result = SQL_SUCCESS_WITH_INFO;
  if (got == 0) return SQL_NO_DATA;
  return result;
}

// A cancel cut the open short (its reply is read): a cursor the server
// opened all the same is closed again, and the call reports the cancel.
int CancelledOpen(StatementHandle* stmt) {
  stmt->flags &= ~kStmtCancelRequested;
  if (stmt->cursor.handle != 0) CloseServerCursor(stmt);
  stmt->flags &= ~(kStmtCursorOpen | kStmtCursorOpening);
  stmt->cursor.handle = 0;
  stmt->resultState = kResultNone;
  PostDiagMessage(stmt, kMsgCancelled);
  return -1;
}

// Sends an open request (sp_cursoropen or sp_ddopen, cursor handle and the
// three options as its first outputs) and takes the cursor it opened;
// result carries what building the request reported.
int SendOpenRequest(StatementHandle* stmt, ByteBuffer* request, int timeout, int result) {
  stmt->cursor.handle = 0;
  stmt->cursor.returnStatus = 0;
  std::memset(stmt->cursor.outputs, 0, sizeof stmt->cursor.outputs);
  stmt->highestBookmark = 0;
  stmt->rowsInRowset = 0;
  ForgetCursorRowset(stmt);
  ReplaceFlags(stmt->flags, kStmtCursorOpening | kStmtLongColumnOptionsSent | kStmtCursorRefused,
               kStmtCursorOpening);
  int rc = SendCursorRequest(stmt, request, 1, timeout);
  FreeByteBuffer(stmt, &request);
  if (rc == -1) {
    stmt->flags &= ~kStmtCursorOpening;
    if (stmt->cursor.handle != 0 || ReplyOutstanding(stmt)) FinishReply(stmt, 0, timeout);
    return -1;
  }
  if (stmt->flags & kStmtCursorRefused) {
    // The server runs the text without a cursor: its rows follow as a
    // plain result set, and the application learns the cursor it got.
    stmt->flags &= ~kStmtCursorOpening;
    PostDiagMessage(stmt, kMsgCursorTypeChanged);
    if (stmt->concurrencyRequested != SQL_CONCUR_READ_ONLY) PostDiagMessage(stmt, kMsgConcurrencyChanged);
    return SQL_SUCCESS_WITH_INFO;
  }
  rc = FinishReply(stmt, rc, timeout);
  stmt->flags &= ~kStmtCursorOpening;
  if (rc != -1 && (stmt->flags & kStmtCancelRequested)) return CancelledOpen(stmt);
  if (rc == -1 || stmt->cursor.handle == 0) {
    if (rc != -1 && !ReplyErrorSeen(stmt)) PostDiagMessage(stmt, kMsgCommunicationLink);
    stmt->flags &= ~kStmtCursorOpen;
    stmt->resultState = kResultNone;
    return -1;
  }
  stmt->flags |= kStmtCursorOpen;
  stmt->resultState = kResultSet;
  return CombineReturnCodes(result, rc == 1 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
}

// The values of the statement's parameters (first set) as RPC parameters
// behind a cursor request; result gathers their warnings.
int AppendParameterValues(StatementHandle* stmt, ByteBuffer** request, ByteBuffer** value, int* result) {
  for (int m = 1; m <= stmt->markerCount; ++m) {
    stmt->currentParameter = uint16_t(m);
    if (*value != nullptr) (*value)->used = 0;
    const int r = ParameterToLiteral(stmt, nullptr, 0, Apd(stmt), m, value, nullptr);
    if (r == SQL_NEED_DATA) {
      // Values sent at execution time do not go into a cursor request.
      PostDiagMessage(stmt, kMsgNotSupportedByServer);
      return -1;
    }
    if (r == -1 || *value == nullptr || AppendBytes(stmt, request, (*value)->data, (*value)->used, 0) != 0)
      return -1;
    *result = CombineReturnCodes(*result, r);
  }
  return 0;
}

// sp_cursorexecute: the prepared handle, the cursor handle and options as
// outputs, then the parameter values (their declarations went with the
// prepare). Sent with full result metadata: the rows are read from it.
int ExecutePreparedCursor(StatementHandle* stmt, int timeout) {
  ByteBuffer* request = nullptr;
  ByteBuffer* value = nullptr;
  auto fail = [&]() {
    FreeByteBuffer(stmt, &request);
    FreeByteBuffer(stmt, &value);
    return -1;
  };
  stmt->fetchRowsetSize = int32_t(std::max<uint32_t>(Ard(stmt)->arraySize, 1));
  static const char16_t kExecute[] = u"sp_cursorexecute";
  int result = 0;
  if (WriteRpcName(stmt, &request, 330, reinterpret_cast<const SQLWCHAR*>(kExecute), 0) != 0 ||
      WriteInt(stmt, &request, stmt->preparedHandle, kRpcParamInput) != 0 ||
      WriteRpcParam(stmt, &request, nullptr, kTdsIntN, nullptr, kRpcNullLength, 4, kRpcParamOutput, 0) != 0 ||
      WriteInt(stmt, &request, ScrollOptions(stmt, stmt->markerCount > 0), kRpcParamOutput) != 0 ||
      WriteInt(stmt, &request, ConcurrencyOptions(stmt), kRpcParamOutput) != 0 ||
      WriteInt(stmt, &request, stmt->fetchRowsetSize, kRpcParamOutput) != 0 ||
      AppendParameterValues(stmt, &request, &value, &result) != 0)
    return fail();
  FreeByteBuffer(stmt, &value);
  return SendOpenRequest(stmt, request, timeout, result);
}

// The statement text with the values of its markers (first parameter set)
// written in as literals, into *out. 0, 1 (a value was written with a
// warning) or -1, with the diagnostics posted.
int SubstituteLiterals(StatementHandle* stmt, const SQLWCHAR* text, int32_t length, int timeout, ByteBuffer** out) {
  ConnectionHandle* conn = stmt->connection;
  if (NewByteBuffer(stmt, out, length * 2 + 64, 256) != 0) return -1;
  LiteralSettings settings;
  PrepareLiteralSettings(conn, &settings);
  stmt->currentSet = 1;
  int32_t pos = 0;
  int warned = 0;
  for (int m = 1; m <= stmt->markerCount; ++m) {
    const int32_t gap = stmt->markerOffsets[m - 1];
    ParamDescRecord* ipd = ParamRecordAt(&stmt->ipd, m);
    if (pos + gap + 1 > length || ipd == nullptr) {
      PostDiagMessage(stmt, kMsgWrongParameterCount);
      return -1;
    }
    // Only input values can stand in the text; values sent at execution
    // time do not go into a cursor request.
    if (ipd->paramType != SQL_PARAM_INPUT) {
      PostDiagMessage(stmt, kMsgNotSupportedByServer);
      return -1;
    }
    if (AppendBytes(stmt, out, text + pos, gap * 2, 0) != 0) return -1;
    pos += gap + 1;
    stmt->currentParameter = uint16_t(m);
    const int r = WriteParameterLiteral(stmt, conn, timeout, out, 0, 1, &settings);
    if (r == -1) return -1;
    if (r == SQL_NEED_DATA) {
      PostDiagMessage(stmt, kMsgNotSupportedByServer);
      return -1;
    }
    if (r == 1) warned = 1;
  }
  stmt->currentParameter = 1;
  return AppendBytes(stmt, out, text + pos, (length - pos) * 2, 0) == 0 ? warned : -1;
}

// On TDS 4.2 the statement text goes in the server's code page, VARCHAR
// while it fits in one length byte and TEXT beyond; the cursor handle is an
// INT4 output.
int OpenNarrowCursor(StatementHandle* stmt, const SQLWCHAR* text, int32_t length, int timeout) {
  if (length < 0) {
    length = 0;
    while (text[length] != 0) ++length;
  }
  ByteBuffer* substituted = nullptr;
  int result = SQL_SUCCESS;
  if (stmt->markerCount > 0) {
    const int written = SubstituteLiterals(stmt, text, length, timeout, &substituted);
    if (written == -1) {
      FreeByteBuffer(stmt, &substituted);
      return -1;
    }
    if (written == 1) result = SQL_SUCCESS_WITH_INFO;
    text = reinterpret_cast<const SQLWCHAR*>(substituted->data);
    length = substituted->used / 2;
  }
  ConnectionHandle* conn = stmt->connection;
  UConverter* converter = conn->serverConverter != nullptr ? conn->serverConverter : conn->clientConverter;
  char* narrow = nullptr;
  int64_t bytes = 0;
  const int converted = WideToMultiByte(conn, stmt, converter, text, int64_t(length) * 2, &narrow,
                                        int64_t(length) * 4 + 4, &bytes, 1, 1);
  FreeByteBuffer(stmt, &substituted);
  if (!converted) return -1;
  ByteBuffer* request = nullptr;
  static const char16_t kOpen[] = u"sp_cursoropen";
  stmt->kindFlags &= uint16_t(~kKindCursorForm);
  stmt->fetchRowsetSize = int32_t(std::max<uint32_t>(Ard(stmt)->arraySize, 1));
  const int32_t n = int32_t(std::min<int64_t>(bytes, INT32_MAX));
  const uint8_t type = n < 256 ? kTdsVarChar : kTdsText;
  const int built =
      WriteRpcName(stmt, &request, n + 64, reinterpret_cast<const SQLWCHAR*>(kOpen), 0) == 0 &&
      WriteInt(stmt, &request, 0, kRpcParamOutput) == 0 &&
      WriteRpcParam(stmt, &request, nullptr, type, narrow, n, type == kTdsVarChar ? 255 : n, kRpcParamInput, 0) ==
          0 &&
      WriteInt(stmt, &request, ScrollOptions(stmt, false), kRpcParamOutput) == 0 &&
      WriteInt(stmt, &request, ConcurrencyOptions(stmt), kRpcParamOutput) == 0 &&
      WriteInt(stmt, &request, stmt->fetchRowsetSize, kRpcParamOutput) == 0;
  free(narrow);
  if (!built) {
    FreeByteBuffer(stmt, &request);
    return -1;
  }
  return SendOpenRequest(stmt, request, timeout, result);
}

}  // namespace

int NeedsServerCursor(StatementHandle* stmt) {
  if (stmt->cursorTypeRequested != SQL_CURSOR_FORWARD_ONLY) return 1;
  if (stmt->concurrencyRequested != SQL_CONCUR_READ_ONLY) return 1;
  return 0;
}

int IsCursorable(StatementHandle* stmt, const SQLWCHAR* text, int32_t length) {
  if (!NeedsServerCursor(stmt) || text == nullptr) return 0;
  if (length < 0) {
    length = 0;
    while (text[length] != 0) ++length;
  }
  const ConnectionHandle* conn = stmt->connection;
  int32_t blanks = 0, len = 0;
  int kind = NextSqlToken(conn, text, length, &blanks, &len);
  int32_t pos = blanks;
  if (kind == kTokenChar && len == 1 && text[pos] == '?') {
    pos += len;
    if (NextSqlToken(conn, text + pos, length - pos, &blanks, &len) != kTokenChar || text[pos + blanks] != '=')
      return 0;
    pos += blanks + len;
    kind = NextSqlToken(conn, text + pos, length - pos, &blanks, &len);
    pos += blanks;
  }
  if (kind != kTokenName) return 0;
  const SQLWCHAR* word = text + pos;
  if (len == 6 && WideEqualsAscii(word, 6, "select"))
    return HasIntoBeforeFrom(conn, text + pos, length - pos) ? 0 : 1;
  return (len == 4 && (WideEqualsAscii(word, 4, "exec") || WideEqualsAscii(word, 4, "call"))) ||
         (len == 7 && WideEqualsAscii(word, 7, "execute"));
}

int OpenServerCursor(StatementHandle* stmt, const SQLWCHAR* text, int32_t length, int timeout) {
  if (!IsCursorable(stmt, text, length)) return 100;
  if (CheckCursorRequest(stmt) != 0) return -1;
  // A plan made by sp_cursorprepare opens its cursor by handle.
  if ((stmt->flags & kStmtPrepared) && (stmt->kindFlags & kKindCursorPrepared) && stmt->preparedHandle != 0)
    return ExecutePreparedCursor(stmt, timeout);
  const int markers = stmt->markerCount;
  if (!ConnUnicodeProtocol(stmt->connection)) return OpenNarrowCursor(stmt, text, length, timeout);
  // Statement text and declarations in the server's form; the cursor
  // handle goes as a NULL INTN output, which servers take for sp_cursoropen
  // and sp_cursorexecute alike.
  ByteBuffer* built = nullptr;
  ByteBuffer* request = nullptr;
  ByteBuffer* value = nullptr;
  auto fail = [&]() {
    FreeByteBuffer(stmt, &built);
    FreeByteBuffer(stmt, &request);
    FreeByteBuffer(stmt, &value);
    return -1;
  };
  static const char16_t kExecuteSql[] = u"sp_executesql";
  const int b = BuildPrepareRequest(stmt, &built, reinterpret_cast<const SQLWCHAR*>(kExecuteSql), text, length);
  if (b == -1) return fail();
  if (b == 1) {
    FreeByteBuffer(stmt, &built);
    return 100;
  }
  stmt->kindFlags &= uint16_t(~kKindCursorForm);
  ExecuteSqlLayout layout{};
  if (MeasureExecuteSqlRequest(built, &layout) != 0) {
    PostDiagMessage(stmt, kMsgOutOfMemory);
    return fail();
  }
  const uint8_t* p = built->data;
  static const char16_t kOpen[] = u"sp_cursoropen";
  DescriptorHandle* ard = Ard(stmt);
  stmt->fetchRowsetSize = int32_t(std::max<uint32_t>(ard->arraySize, 1));
  int result = 0;
  if (WriteRpcName(stmt, &request, layout.textBytes + layout.declarationBytes + 64,
                   reinterpret_cast<const SQLWCHAR*>(kOpen), 0) != 0 ||
      WriteRpcParam(stmt, &request, nullptr, kTdsIntN, nullptr, kRpcNullLength, 4, kRpcParamOutput, 0) != 0 ||
      AppendBytes(stmt, &request, p + layout.nameBytes + layout.declarationBytes, layout.textBytes, 0) != 0 ||
      WriteInt(stmt, &request, ScrollOptions(stmt, markers > 0), kRpcParamOutput) != 0 ||
      WriteInt(stmt, &request, ConcurrencyOptions(stmt), kRpcParamOutput) != 0 ||
      WriteInt(stmt, &request, stmt->fetchRowsetSize, kRpcParamOutput) != 0)
    return fail();
  if (markers > 0) {
    if (AppendBytes(stmt, &request, p + layout.nameBytes, layout.declarationBytes, 0) != 0) return fail();
    if (AppendParameterValues(stmt, &request, &value, &result) != 0) return fail();
  }
  FreeByteBuffer(stmt, &built);
  FreeByteBuffer(stmt, &value);
  return SendOpenRequest(stmt, request, timeout, result);
}

int WriteCursorPrepareOptions(StatementHandle* stmt, ByteBuffer** buffer) {
  return WriteInt(stmt, buffer, ScrollOptions(stmt, stmt->markerCount > 0), kRpcParamOutput) == 0 &&
                 WriteInt(stmt, buffer, ConcurrencyOptions(stmt), kRpcParamOutput) == 0
             ? 0
             : -1;
}

int OpenCatalogCursor(StatementHandle* stmt, ByteBuffer* request) {
  // A catalog result is read-only and scrolls as a static cursor whatever
  // the statement asked for.
  stmt->cursorTypeRequested = SQL_CURSOR_STATIC;
  stmt->concurrencyRequested = SQL_CONCUR_READ_ONLY;
  stmt->fetchRowsetSize = int32_t(std::max<uint32_t>(Ard(stmt)->arraySize, 1));
  const int timeout = StatementQueryTimeout(stmt);
  int rc = SendOpenRequest(stmt, request, timeout, SQL_SUCCESS);
  if ((rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && (stmt->flags & kStmtCursorOpen))
    rc = CombineReturnCodes(rc, CheckCursorOptions(stmt));
  return rc;
}

int CloseServerCursor(StatementHandle* stmt) {
  ForgetCursorRowset(stmt);
  if (stmt->cursor.handle == 0) {
    stmt->flags &= ~(kStmtCursorOpening | kStmtCursorOpen);
    stmt->resultState = kResultNone;
    return 0;
  }
  ByteBuffer* request = nullptr;
  int rc = -1;
  static const char16_t kClose[] = u"sp_cursorclose";
  const int timeout = StatementQueryTimeout(stmt);
  if (BeginCursorCall(stmt, &request, kClose, 15, 0) == 0) rc = SendRpc(stmt, request, 0, timeout);
  FreeByteBuffer(stmt, &request);
  if (rc != -1) rc = FinishReply(stmt, rc, timeout);
  ConnectionHandle* conn = stmt->connection;
  int number = 0;
  int32_t native = 0;
  if (rc == -1 && PeekFirstDiag(stmt, &number, &native) == 0 &&
      (native == kServerMsgUnknownCursor || number == kServerMsgUnknownCursor)) {
    // The server dropped the cursor already: closed all the same.
    ClearDiagRecords(stmt);
    rc = 0;
  }
  if (rc != -1 || conn->io.connectionDead) {
    DiscardPendingResults(stmt);
    stmt->flags &= ~(kStmtCursorOpening | kStmtCursorOpen);
    stmt->cursor.handle = 0;
    stmt->resultState = kResultNone;
    return 0;
  }
  return -1;
}

int GetCursorRowInfo(StatementHandle* stmt, int64_t* rowNumber) {
  if (!(stmt->flags & kStmtCursorOpen) || stmt->cursor.handle == 0 ||
      (stmt->cursorTypeInEffect != SQL_CURSOR_KEYSET_DRIVEN && stmt->cursorTypeInEffect != SQL_CURSOR_STATIC)) {
    if (rowNumber != nullptr) *rowNumber = stmt->resultSetRow;
    return SQL_SUCCESS;
  }
  ByteBuffer* request = nullptr;
  static const char16_t kFetch[] = u"sp_cursorfetch";
  const int timeout = StatementQueryTimeout(stmt);
  const int32_t rowCount = stmt->rowCount;
  const uint32_t valid = stmt->flags & kStmtCursorRowCountValid;
  int rc = -1;
  if (BeginCursorCall(stmt, &request, kFetch, 40, 0) == 0 && WriteInt(stmt, &request, 0x100, kRpcParamInput) == 0 &&
      WriteInt(stmt, &request, 0, kRpcParamOutput) == 0 && WriteInt(stmt, &request, 0, kRpcParamOutput) == 0)
    rc = SendRpc(stmt, request, 0, timeout);
  FreeByteBuffer(stmt, &request);
  if (rc != -1) rc = FinishReply(stmt, rc, timeout);
  stmt->rowCount = rowCount;
  ReplaceFlags(stmt->flags, kStmtCursorRowCountValid, valid);
  stmt->resultState = kResultSet;
  if (rc == -1) return SQL_ERROR;
  if (rowNumber != nullptr) *rowNumber = int64_t(stmt->currentRowsetRow) + stmt->cursor.outputs[0] - 1;
  const int32_t total = stmt->cursor.outputs[1];
  stmt->cursorRows = stmt->cursor.returnStatus == 1 || total < 0 ? -1 : total;
  return SQL_SUCCESS;
}

namespace {
int SendFetchRequest(StatementHandle* stmt, int orientation, int32_t type, int32_t n, int32_t rows, bool twoCalls,
                     uint8_t pending, int timeout);
int ReadFetchReply(StatementHandle* stmt, int orientation, int32_t rows, bool twoCalls, SQLULEN* rowsFetched,
                   SQLUSMALLINT* status, int entry, int rc, int timeout);
}  // namespace

int FetchRowset(StatementHandle* stmt, int orientation, SQLULEN* rowsFetched, SQLUSMALLINT* status,
                SQLLEN offset, int entry) {
  if (!(stmt->flags & (kStmtCursorOpen | kStmtCursorOpening)) || stmt->cursor.handle == 0) {
    PostDiagMessage(stmt, kMsgInvalidCursorState);
    return SQL_ERROR;
  }
  const int32_t type = FetchType(orientation);
  if (type == 0 || (orientation == SQL_FETCH_BOOKMARK &&
                    GetStatementAttributeValue(stmt, SQL_ATTR_USE_BOOKMARKS) == SQL_UB_OFF) ||
      (orientation != SQL_FETCH_NEXT && (stmt->cursorTypeInEffect == SQL_CURSOR_FORWARD_ONLY ||
                                         stmt->cursorTypeInEffect == kCursorFastForwardOnly))) {
    PostDiagMessage(stmt, kMsgFetchTypeOutOfRange);
    return SQL_ERROR;
  }
  if (Ard(stmt)->bookmark.dataPtr != nullptr) {
    // A bound bookmark column needs bookmarks, and a cursor that has them.
    if (GetStatementAttributeValue(stmt, SQL_ATTR_USE_BOOKMARKS) == SQL_UB_OFF ||
        stmt->cursorTypeInEffect == SQL_CURSOR_FORWARD_ONLY || stmt->cursorTypeInEffect == kCursorFastForwardOnly) {
      PostDiagMessage(stmt, kMsgBadDescriptorIndex);
      return SQL_ERROR;
    }
    if (orientation == SQL_FETCH_BOOKMARK && stmt->cursorTypeInEffect == SQL_CURSOR_DYNAMIC) {
      PostDiagMessage(stmt, kMsgNotSupportedByServer);
      return SQL_ERROR;
    }
  }
  if ((orientation == SQL_FETCH_ABSOLUTE || orientation == SQL_FETCH_RELATIVE ||
       orientation == SQL_FETCH_BOOKMARK) &&
      (offset > INT32_MAX || offset < INT32_MIN)) {
    PostDiagMessage(stmt, kMsgRowValueOutOfRange);
    return SQL_ERROR;
  }
  const int32_t n = int32_t(offset);
  const int32_t rows = entry == kEntryFetch && ConnOdbc2(stmt->connection) ? 1 : stmt->fetchRowsetSize;
  const int timeout = StatementQueryTimeout(stmt);
  const bool twoCalls = orientation == SQL_FETCH_ABSOLUTE && stmt->cursorTypeInEffect == SQL_CURSOR_DYNAMIC && n != 1;
  const uint8_t pending = entry == kEntryExtendedFetch ? kPendingExtendedFetch
                          : entry == kEntryFetch       ? kPendingFetch
                                                       : kPendingFetchScroll;
  int rc;
  if ((stmt->flags & kStmtAsyncPending) == kStmtAsyncPending) {
    // The same call again: the fetch went out before, its reply is awaited.
    rc = AwaitCursorReply(stmt, pending, timeout);
    if (rc == SQL_STILL_EXECUTING) return rc;
  } else {
    rc = SendFetchRequest(stmt, orientation, type, n, rows, twoCalls, pending, timeout);
    if (rc == SQL_STILL_EXECUTING) return rc;
  }
  return ReadFetchReply(stmt, orientation, rows, twoCalls, rowsFetched, status, entry, rc, timeout);
}

namespace {

// Builds and sends the sp_cursorfetch of a scroll. An asynchronous
// statement does not wait for the reply: SQL_STILL_EXECUTING until it has
// begun to come. Else the first result of the reply, or -1.
int SendFetchRequest(StatementHandle* stmt, int orientation, int32_t type, int32_t n, int32_t rows, bool twoCalls,
                     uint8_t pending, int timeout) {
  ByteBuffer* request = nullptr;
  static const char16_t kFetch[] = u"sp_cursorfetch";
  auto call = [&](int32_t fetchType, int32_t rowNumber, int32_t count) {
    return WriteInt(stmt, &request, fetchType, kRpcParamInput) == 0 &&
           WriteInt(stmt, &request, rowNumber, kRpcParamInput) == 0 &&
           WriteInt(stmt, &request, count, kRpcParamInput) == 0;
  };
  bool built = BeginCursorCall(stmt, &request, kFetch, 60, 2) == 0;
  if (built && twoCalls) {
    // A dynamic cursor has no absolute positions: go to an end, then move
    // from there, in one request.
    static const uint8_t kSeparator = 0x80;
    built = call(n >= 0 ? 1 : 8, 0, 0) && AppendBytes(stmt, &request, &kSeparator, 1, 0) == 0 &&
            BeginCursorCall(stmt, &request, kFetch, 60, 2) == 0 && call(32, n, rows);
  } else if (built) {
    built = call(orientation == SQL_FETCH_ABSOLUTE && stmt->cursorTypeInEffect == SQL_CURSOR_DYNAMIC ? 1 : type,
                 orientation == SQL_FETCH_NEXT || orientation == SQL_FETCH_PRIOR || orientation == SQL_FETCH_FIRST ||
                         orientation == SQL_FETCH_LAST
                     ? 0
                     : n,
                 rows);
  }
  if (!built) {
    FreeByteBuffer(stmt, &request);
    return SQL_ERROR;
  }
  stmt->cursorRequestCode = 1;
  int rc;
  if (IsStatementActive(stmt) == 1) {
    // Sent without reading its reply: the statement reads it on a later call.
    rc = SendCursorBytes(stmt, request, 2, timeout, false);
    if (rc == 0) rc = AwaitCursorReply(stmt, pending, timeout);
  } else {
    rc = SendRpc(stmt, request, 0, timeout);
  }
  FreeByteBuffer(stmt, &request);
  return rc;
}

// Reads the rowset of a fetch reply whose first result is rc.
int ReadFetchReply(StatementHandle* stmt, int orientation, int32_t rows, bool twoCalls, SQLULEN* rowsFetched,
                   SQLUSMALLINT* status, int entry, int rc, int timeout) {
  // The rows are those of the second call: the first one only moved.
  if (twoCalls && rc != -1) rc = CombineResults(rc, ProcessTokens(stmt, kLoopNextResult, timeout));
  if (ReportCursorCancel(stmt, timeout)) return SQL_ERROR;
  if (rc == -1) {
    FinishReply(stmt, 0, timeout);
    stmt->resultState = kResultSet;
    return SQL_ERROR;
  }
  ReplaceFlags(stmt->flags, kStmtExtendedFetchRowset | kStmtFetchScrollRowset,
               entry == kEntryExtendedFetch ? kStmtExtendedFetchRowset
               : entry == kEntryFetchScroll ? kStmtFetchScrollRowset : 0);
  int result = ReadCursorRowset(stmt, uint32_t(rows), rowsFetched, status, entry, rc, timeout);
  if (ReportCursorCancel(stmt, timeout)) return SQL_ERROR;
  if (result != SQL_ERROR && stmt->cursor.returnStatus == 2 && orientation != SQL_FETCH_LAST) {
    PostDiagMessage(stmt, kMsgFetchWarning);
    if (result == SQL_SUCCESS) result = SQL_SUCCESS_WITH_INFO;
  }
  if (result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO) {
    stmt->rowCount = stmt->cursorRows;
    stmt->flags |= kStmtCursorRowCountValid;
  }
  return result;
}

}  // namespace

int SetCursorNameOption(StatementHandle* stmt, const SQLWCHAR* name, int32_t byteLength) {
  if (stmt->cursor.handle == 0) return SQL_SUCCESS;
  int32_t units = 0;
  if (byteLength < 0) {
    while (name[units] != 0) ++units;
  } else {
    units = byteLength / 2;
  }
  ByteBuffer* request = nullptr;
  static const char16_t kOption[] = u"sp_cursoroption";
  const int timeout = StatementQueryTimeout(stmt);
  int rc = -1;
  bool written = BeginCursorCall(stmt, &request, kOption, units * 2 + 26, 0) == 0 &&
                 WriteInt(stmt, &request, 2, kRpcParamInput) == 0;
  if (written && ConnUnicodeProtocol(stmt->connection)) {
    written = WriteRpcParam(stmt, &request, nullptr, kTdsNVarChar, name, units * 2, std::max(units * 2, 2),
                            kRpcParamInput, 0) == 0;
  } else if (written) {
    // TDS 4.2: the name in the server's code page; one that does not
    // convert goes empty.
    ConnectionHandle* conn = stmt->connection;
    UConverter* converter = conn->serverConverter != nullptr ? conn->serverConverter : conn->clientConverter;
    char narrow[130] = {};
    char* out = narrow;
    int64_t bytes = 0;
    if (!WideToMultiByte(conn, stmt, converter, name, int64_t(units) * 2, &out, sizeof narrow, &bytes, 0, 0) ||
        bytes < 0 || bytes >= int64_t(sizeof narrow))
      bytes = 0;
    written = WriteRpcParam(stmt, &request, nullptr, kTdsVarChar, narrow, int32_t(bytes), 255, kRpcParamInput, 0) == 0;
  }
  if (written) rc = SendRpc(stmt, request, 0, timeout);
  FreeByteBuffer(stmt, &request);
  const int32_t state = stmt->resultState;
  if (rc != -1) rc = FinishReply(stmt, rc, timeout);
  stmt->resultState = state;
  return rc == -1 ? SQL_ERROR : rc == 1 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

CurrentRow* CursorCurrentRow(StatementHandle* stmt) {
  CursorRowset* kept = RowsetOf(stmt, false);
  if (kept == nullptr || stmt->currentRowsetRow == 0 || stmt->currentRowsetRow > kept->rows.size()) return nullptr;
  return &kept->rows[stmt->currentRowsetRow - 1];
}

int RefreshChangedCursorRow(StatementHandle* stmt) {
  CursorRowset* kept = RowsetOf(stmt, false);
  const uint32_t row = stmt->currentRowsetRow;
  if (kept == nullptr || !(stmt->flags & kStmtCursorOpen) || stmt->cursor.handle == 0 || row == 0 ||
      row > kept->stale.size() || kept->stale[row - 1] == 0)
    return SQL_SUCCESS;
  kept->copyOnly = true;
  int rc = PositionedOperation(stmt, row, SQL_REFRESH);
  kept = RowsetOf(stmt, false);
  if (kept == nullptr) return rc;
  kept->copyOnly = false;
  if (rc != SQL_ERROR && kept->refreshedDeleted) {
    PostDiagMessage(stmt, kMsgRowDeletedOrError);
    rc = SQL_ERROR;
  }
  stmt->currentRowsetRow = row;
  return rc;
}

void ForgetCursorRowset(StatementHandle* stmt) {
  DropPositionedRun(stmt);
  delete static_cast<CursorRowset*>(stmt->cursorRowset);
  stmt->cursorRowset = nullptr;
}

int ChangeRows(StatementHandle* stmt, int operation, uint32_t first, uint32_t last, bool rowset);

// Positioning on a row of the rowset starts SQLGetData over on it: each of
// its columns can be read again from its kept copy.
void RestartRowReads(StatementHandle* stmt, uint32_t row) {
  CursorRowset* kept = RowsetOf(stmt, false);
  if (kept == nullptr || row == 0 || row > kept->rows.size()) return;
  CurrentRow& r = kept->rows[row - 1];
  std::fill(r.taken.begin(), r.taken.end(), 0);
  std::fill(r.done.begin(), r.done.end(), 0);
  r.pieces = PieceCursor();
}

int PositionedOperation(StatementHandle* stmt, uint32_t row, int operation) {
  SQLUSMALLINT* status = (stmt->flags & kStmtExtendedFetchRowset) ? stmt->extendedFetchStatus : stmt->ird.arrayStatusPtr;
  const bool isStatic = stmt->cursorTypeInEffect == SQL_CURSOR_STATIC;
  if (operation == SQL_POSITION && isStatic) {
    stmt->currentRowsetRow = row;
    RestartRowReads(stmt, row);
    return SQL_SUCCESS;
  }
  if (operation == SQL_UPDATE || operation == SQL_ADD) {
    // Row 0: every row of the rowset (for an add, of the rowset buffers).
    const uint32_t last = row != 0                ? row
                          : operation == SQL_ADD ? uint32_t(std::max(stmt->fetchRowsetSize, 1))
                                                 : uint32_t(stmt->rowsInRowset);
    return ChangeRows(stmt, operation, row != 0 ? row : 1, last, row == 0);
  }
  int32_t code;
  switch (operation) {
    case SQL_POSITION: code = 0x20; break;
    case SQL_REFRESH: code = 0x08; break;
    case SQL_DELETE: code = 0x02; break;
    default:
      PostDiagMessage(stmt, kMsgNotImplemented);
      return SQL_ERROR;
  }
  if (row != 0 && operation != SQL_POSITION) code |= 0x20;
  ByteBuffer* request = nullptr;
  static const char16_t kCursor[] = u"sp_cursor";
  static const SQLWCHAR kNoTable[1] = {0};
  const int timeout = StatementQueryTimeout(stmt);
  int rc = -1;
  if (BeginCursorCall(stmt, &request, kCursor, 45, operation == SQL_REFRESH ? 2 : 0) == 0 &&
      WriteInt(stmt, &request, code, kRpcParamInput) == 0 && WriteInt(stmt, &request, int32_t(row), kRpcParamInput) == 0 &&
      WriteRpcParam(stmt, &request, nullptr, kTdsNVarChar, kNoTable, 0, 2, kRpcParamInput, 0) == 0) {
    if (operation != SQL_REFRESH) {
      stmt->rowCount = 0;
      stmt->flags |= kStmtCursorRowCountValid;
    }
    stmt->cursorRequestCode = uint16_t(operation);
    rc = SendRpc(stmt, request, 0, timeout);
  }
  FreeByteBuffer(stmt, &request);
  if (rc == -1) {
    FinishReply(stmt, 0, timeout);
    stmt->resultState = kResultSet;
    return SQL_ERROR;
  }
  if (operation == SQL_REFRESH) {
    const uint32_t rows = uint32_t(stmt->rowsInRowset);
    const int entry = (stmt->flags & kStmtExtendedFetchRowset) ? kEntryExtendedFetch : kEntryFetchScroll;
    int result = ReadCursorRowset(stmt, row == 0 ? rows : 1, nullptr, status, entry, rc, timeout, row);
    if (row == 0) stmt->rowsInRowset = int64_t(rows);
    if (result == SQL_NO_DATA) result = SQL_SUCCESS;
    if (row != 0 && status != nullptr && status[row - 1] == SQL_ROW_DELETED) {
      PostDiagMessage(stmt, kMsgRowDeletedOrError);
      return SQL_ERROR;
    }
    return result;
  }
  rc = FinishReply(stmt, rc, timeout);
  stmt->resultState = kResultSet;
  if (rc == -1) return SQL_ERROR;
  if (row != 0) stmt->currentRowsetRow = row;
  if (operation == SQL_POSITION) RestartRowReads(stmt, row);
  if (operation == SQL_DELETE && status != nullptr) {
    const uint32_t first = row == 0 ? 1 : row;
    const uint32_t last = row == 0 ? uint32_t(stmt->rowsInRowset) : row;
    if (stmt->rowCount > 0)
      for (uint32_t r = first; r <= last; ++r)
        if (status[r - 1] != SQL_ROW_NOROW) status[r - 1] = SQL_ROW_DELETED;
  }
  if (operation == SQL_DELETE && stmt->rowCount == 0) {
    PostDiagMessage(stmt, kMsgPositionedNoRow);
    return SQL_SUCCESS_WITH_INFO;
  }
  return rc == 1 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

// --- changes of rows: SQLSetPos update and add, SQLBulkOperations -----------

namespace {

constexpr int kEntryBulkOperations = 54;
// sp_cursor operation codes.
constexpr int32_t kOpUpdate = 0x01;
constexpr int32_t kOpDelete = 0x02;
constexpr int32_t kOpInsert = 0x04;
constexpr int32_t kOpPosition = 0x20;
constexpr int32_t kOpAbsolute = 0x40;
constexpr int32_t kServerMsgConcurrencyFailed = 16934;
const char16_t kCursorProc[] = u"sp_cursor";

PositionedRun* RunOf(StatementHandle* stmt) {
  CursorRowset* kept = RowsetOf(stmt, false);
  return kept != nullptr ? kept->run : nullptr;
}

SQLUSMALLINT* RowStatusArray(StatementHandle* stmt) {
  return (stmt->flags & kStmtExtendedFetchRowset) ? stmt->extendedFetchStatus : stmt->ird.arrayStatusPtr;
}

bool IsLongSqlType(int t) { return t == SQL_LONGVARCHAR || t == SQL_LONGVARBINARY || t == SQL_WLONGVARCHAR; }

bool ChangesValues(int operation) {
  return operation == SQL_UPDATE || operation == SQL_ADD || operation == SQL_UPDATE_BY_BOOKMARK;
}

bool ByBookmark(int operation) {
  return operation == SQL_UPDATE_BY_BOOKMARK || operation == SQL_DELETE_BY_BOOKMARK ||
         operation == SQL_FETCH_BY_BOOKMARK;
}

// The column as a parameter description: SQL type, size in bytes, scale.
void DescribeColumn(const ColumnInfo& c, ParamDescRecord* d) {
  std::memset(d, 0, sizeof *d);
  int16_t type = c.head.type;
  if (type == SQL_TYPE_DATE) type = SQL_DATE;
  else if (type == SQL_TYPE_TIME) type = SQL_TIME;
  else if (type == SQL_TYPE_TIMESTAMP) type = SQL_TIMESTAMP;
  d->head.type = type;
  const bool bytes = type == SQL_CHAR || type == SQL_VARCHAR || type == SQL_LONGVARCHAR || type == SQL_WCHAR ||
                     type == SQL_WVARCHAR || type == SQL_WLONGVARCHAR || type == SQL_BINARY ||
                     type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
  d->head.length = bytes ? int32_t(std::min<int64_t>(c.tdsMaxLength, INT32_MAX)) : c.head.length;
  d->head.octetLength = d->head.length;
  d->head.scale = c.head.scale;
  d->paramType = SQL_PARAM_INPUT;
}

// name as one bracket-quoted identifier, "]" doubled, after prefix.
std::u16string Bracketed(const char16_t* prefix, const char16_t* name) {
  std::u16string out(prefix);
  out += u'[';
  for (const char16_t* p = name; p != nullptr && *p != 0; ++p) {
    out += *p;
    if (*p == u']') out += u']';
  }
  out += u']';
  return out;
}

// The RPC parameter that carries a column's new value: "@" and the column's
// name as it is. The name travels as a counted parameter name, not as SQL
// text, and the server matches it against the column names.
std::u16string ValueParameterName(const ColumnInfo& c) {
  std::u16string out(u"@");
  out += c.baseName[0] != 0 ? c.baseName : c.name;
  return out;
}

const char16_t* TableName(StatementHandle* stmt, int number) {
  if (number <= 0 || stmt->tableNames == nullptr) return nullptr;
  return static_cast<const char16_t*>(ElementAt(stmt->tableNames, number));
}

ColumnInfo* IrdColumn(StatementHandle* stmt, int column) {
  return static_cast<ColumnInfo*>(DescRecordAt(&stmt->ird, column));
}

int WriteText(StatementHandle* stmt, ByteBuffer** buffer, const std::u16string& text) {
  const int32_t bytes = int32_t(text.size() * 2);
  return WriteRpcParam(stmt, buffer, nullptr, kTdsNVarChar, text.data(), bytes, std::max(bytes, 2), kRpcParamInput,
                       0);
}

// The bookmark in the bound bookmark column of row (1-based); 0 when none.
int64_t BookmarkOfRow(StatementHandle* stmt, uint32_t row) {
  DescriptorHandle* ard = Ard(stmt);
  if (ard->bookmark.dataPtr == nullptr) return 0;
  const void* data = LocateBoundBuffer(ard, 0, SQL_BIGINT, row, nullptr, nullptr, nullptr, 0);
  if (data == nullptr) return 0;
  uint8_t bytes[8];
  std::memcpy(bytes, data, 8);
  uint64_t value = 0;
  for (int k = 7; k >= 0; --k) value = value << 8 | bytes[k];
  return value > uint64_t(INT32_MAX) ? 0 : int64_t(value);
}

void SetRowStatus(StatementHandle* stmt, uint32_t row, SQLUSMALLINT value) {
  SQLUSMALLINT* status = RowStatusArray(stmt);
  if (status != nullptr && row != 0) status[row - 1] = value;
}

// Starts the sp_cursor call of the run's row: handle, operation, row.
int BeginRowCall(StatementHandle* stmt, PositionedRun* run) {
  int32_t code = 0;
  int32_t rowNumber = int32_t(run->row);
  switch (run->operation) {
    case SQL_UPDATE: code = run->rowset ? kOpUpdate : kOpUpdate | kOpPosition; break;
    case SQL_ADD: code = kOpInsert; break;
    case SQL_UPDATE_BY_BOOKMARK: code = kOpUpdate | kOpAbsolute; break;
    case SQL_DELETE_BY_BOOKMARK: code = kOpDelete | kOpAbsolute; break;
    default: break;
  }
  if (ByBookmark(run->operation)) rowNumber = int32_t(BookmarkOfRow(stmt, run->row));
  run->column = 1;
  run->tableWritten = false;
  if (BeginCursorCall(stmt, &run->request, kCursorProc, 45, 0) != 0 ||
      WriteInt(stmt, &run->request, code, kRpcParamInput) != 0 ||
      WriteInt(stmt, &run->request, run->operation == SQL_ADD ? 0 : rowNumber, kRpcParamInput) != 0)
    return -1;
  return 0;
}

// Writes the row's values from run->column on. SQL_NEED_DATA when a value
// is sent at execution time (the run waits at that column), 0 when the call
// is complete, -1 when the row cannot be changed (posted).
int WriteRowValues(StatementHandle* stmt, PositionedRun* run) {
  DescriptorHandle* ard = Ard(stmt);
  const int columns = std::min(DescRecordCount(ard), DescRecordCount(&stmt->ird));
  const int32_t row = int32_t(run->row);
  for (; run->column <= columns; ++run->column) {
    const int col = run->column;
    AppDescRecord* rec = AppRecordAt(ard, col);
    if (rec == nullptr || (rec->dataPtr == nullptr && rec->octetLengthPtr == nullptr && rec->indicatorPtr == nullptr))
      continue;
    ColumnInfo* c = IrdColumn(stmt, col);
    if (c == nullptr || c->tableNumber == 0 || Updatable(*c) == 0) continue;
    ParamDescRecord described;
    DescribeColumn(*c, &described);
    int64_t length = 0;
    const void* data = LocateBoundBuffer(ard, col, described.head.type, row, nullptr, nullptr, &length, 1);
    if (length == SQL_COLUMN_IGNORE) continue;
    if (!run->tableWritten) {
      if (WriteText(stmt, &run->request, Bracketed(u"", TableName(stmt, c->tableNumber))) != 0) return -1;
      run->tableWritten = true;
    }
    if (length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET) {
      // A long value must say how long it is: its end is checked against it.
      if (length == SQL_DATA_AT_EXEC && (described.head.type == SQL_LONGVARCHAR ||
                                         described.head.type == SQL_LONGVARBINARY)) {
        PostDiagMessageAt(stmt, kMsgInvalidLength, row, col);
        return -1;
      }
      run->daeColumn = col;
      run->state = kDaeDue;
      run->expected = length == SQL_DATA_AT_EXEC ? kDaeLengthUnknown : SQL_LEN_DATA_AT_EXEC_OFFSET - length;
      run->received = 0;
      run->isNull = false;
      run->value.clear();
      return SQL_NEED_DATA;
    }
    if (data == nullptr && length != SQL_NULL_DATA) {
      PostDiagMessageAt(stmt, kMsgInvalidLength, row, col);
      return -1;
    }
    const std::u16string name = ValueParameterName(*c);
    const int r = ColumnValueToRpc(stmt, ard, col, &described, row, &run->request,
                                   reinterpret_cast<const SQLWCHAR*>(name.c_str()));
    if (r == -1) return -1;
    if (r == 1) run->result = SQL_SUCCESS_WITH_INFO;
  }
  if (run->tableWritten || !ChangesValues(run->operation)) return 0;
  if (run->operation != SQL_ADD) {
    // Nothing to change the row with.
    PostDiagMessageAt(stmt, kMsgRowOperationNotPossible, row, -1);
    return -1;
  }
  // A row of defaults only.
  const std::u16string table = Bracketed(u"", TableName(stmt, 1));
  if (WriteText(stmt, &run->request, u" ") != 0 ||
      WriteText(stmt, &run->request, u"INSERT " + table + u" DEFAULT VALUES") != 0)
    return -1;
  return 0;
}

// An update changed a row on the server: the copy of it kept for SQLGetData
// is out of date. By bookmark the changed row may be anywhere in the rowset.
void MarkRowsStale(StatementHandle* stmt, const PositionedRun* run) {
  CursorRowset* kept = RowsetOf(stmt, false);
  if (kept == nullptr) return;
  if (run->operation == SQL_UPDATE_BY_BOOKMARK) {
    std::fill(kept->stale.begin(), kept->stale.end(), uint8_t(1));
  } else if (run->row >= 1 && run->row <= kept->stale.size()) {
    kept->stale[run->row - 1] = 1;
  }
}

// Sends the row's call and reads its reply; the row's status follows.
int SendRowCall(StatementHandle* stmt, PositionedRun* run) {
  const int timeout = StatementQueryTimeout(stmt);
  stmt->rowCount = 0;
  stmt->flags |= kStmtCursorRowCountValid;
  stmt->cursorRequestCode = uint16_t(run->operation);
  int rc = SendRpc(stmt, run->request, 0, timeout);
  FreeByteBuffer(stmt, &run->request);
  const int end = FinishReply(stmt, rc == -1 ? 0 : rc, timeout);
  if (rc != -1) rc = end;
  stmt->resultState = kResultSet;
  if (ReportCursorCancel(stmt, timeout)) return -1;
  if (rc == -1) return -1;
  if (stmt->rowCount == 0) {
    int number = 0;
    int32_t native = 0;
    if (run->operation != SQL_ADD &&
        !(PeekFirstDiag(stmt, &number, &native) == 0 && native == kServerMsgConcurrencyFailed))
      PostDiagMessageAt(stmt, kMsgPositionedNoRow, int32_t(run->row), -1);
    return SQL_SUCCESS_WITH_INFO;
  }
  if (run->operation == SQL_UPDATE || run->operation == SQL_UPDATE_BY_BOOKMARK) MarkRowsStale(stmt, run);
  SetRowStatus(stmt, run->row,
               run->operation == SQL_ADD                  ? SQLUSMALLINT(SQL_ROW_ADDED)
               : run->operation == SQL_DELETE_BY_BOOKMARK ? SQLUSMALLINT(SQL_ROW_DELETED)
                                                          : SQLUSMALLINT(SQL_ROW_UPDATED));
  if (run->operation == SQL_ADD && stmt->cursorTypeInEffect == SQL_CURSOR_KEYSET_DRIVEN && stmt->cursorRows >= 0) {
    // The new row joins the end of the keyset: its number is its bookmark.
    // A count the server gave at the top of the range leaves no number to
    // give: the count becomes unknown and the row gets no bookmark (0, NULL),
    // so that no earlier bookmark in the buffer stands for it.
    const bool numbered = stmt->cursorRows < INT32_MAX;
    stmt->cursorRows = numbered ? stmt->cursorRows + 1 : -1;
    DescriptorHandle* ard = Ard(stmt);
    if (ard->bookmark.dataPtr != nullptr && GetStatementAttributeValue(stmt, SQL_ATTR_USE_BOOKMARKS) != SQL_UB_OFF) {
      SQLLEN* length = nullptr;
      SQLLEN* indicator = nullptr;
      void* data = LocateBoundBuffer(ard, 0, SQL_BIGINT, run->row, &length, &indicator, nullptr, 0);
      const uint64_t number = numbered ? uint64_t(stmt->cursorRows) : 0;
      uint8_t bytes[8];
      for (int k = 0; k < 8; ++k) bytes[k] = uint8_t(number >> (8 * k));
      if (data != nullptr) std::memcpy(data, bytes, 8);
      const SQLLEN eight = numbered ? 8 : SQL_NULL_DATA;
      if (length != nullptr) std::memcpy(length, &eight, sizeof eight);
      if (!numbered && indicator != nullptr && indicator != length) std::memcpy(indicator, &eight, sizeof eight);
      if (stmt->cursorRows > stmt->highestBookmark) stmt->highestBookmark = stmt->cursorRows;
    }
  }
  return rc == 1 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

// Ends the run and gives its result.
int EndRun(StatementHandle* stmt, PositionedRun* run) {
  int result = run->result;
  if (run->rowset && run->rowsDone > 0 && run->rowsFailed == run->rowsDone) result = SQL_ERROR;
  if (!run->rowset && run->rowsFailed > 0) result = SQL_ERROR;
  if (!run->rowset && result != SQL_ERROR) stmt->currentRowsetRow = run->row;
  DropPositionedRun(stmt);
  return result;
}

// Works through the run's rows from where it stands. SQL_NEED_DATA when a
// value is awaited, else the result of the whole operation.
int ContinueRun(StatementHandle* stmt, PositionedRun* run) {
  SQLUSMALLINT* status = RowStatusArray(stmt);
  const SQLUSMALLINT* operations = Ard(stmt)->arrayStatusPtr;
  for (;;) {
    bool skip = false;
    if (run->request == nullptr) {
      // A new row: rows the application set aside, or that cannot change, stay.
      if (run->rowset && operations != nullptr && operations[run->row - 1] == SQL_ROW_IGNORE) {
        skip = true;
      } else if (run->rowset && run->operation != SQL_ADD && !ByBookmark(run->operation) && status != nullptr &&
                 (status[run->row - 1] == SQL_ROW_DELETED || status[run->row - 1] == SQL_ROW_ERROR)) {
        PostDiagMessageAt(stmt, kMsgRowDeletedOrError, int32_t(run->row), -1);
        run->result = CombineReturnCodes(run->result, SQL_SUCCESS_WITH_INFO);
        skip = true;
      } else if (BeginRowCall(stmt, run) != 0) {
        return EndRun(stmt, run);
      }
    }
    if (!skip) {
      int rc = WriteRowValues(stmt, run);
      if (rc == SQL_NEED_DATA) {
        stmt->flags |= kStmtDataAtExecAwaited;
        return SQL_NEED_DATA;
      }
      if (rc == 0) rc = SendRowCall(stmt, run);
      FreeByteBuffer(stmt, &run->request);
      ++run->rowsDone;
      if (rc == SQL_ERROR) {
        ++run->rowsFailed;
        SetRowStatus(stmt, run->row, SQL_ROW_ERROR);
        if (!run->rowset) return EndRun(stmt, run);
        run->result = CombineReturnCodes(run->result, SQL_SUCCESS_WITH_INFO);
      } else {
        run->result = CombineReturnCodes(run->result, rc);
      }
    }
    if (run->row >= run->last) return EndRun(stmt, run);
    ++run->row;
  }
}

// A failure in the middle of a value sent at execution time: the row's call
// never went out, so the connection is free; rows sent before stay changed.
int FailRun(StatementHandle* stmt, int message) {
  stmt->flags &= ~kStmtDataAtExecAwaited;
  DropPositionedRun(stmt);
  if (message > 0) PostDiagMessage(stmt, message);
  return SQL_ERROR;
}

// The address the application bound for the awaited column: its token.
void* AwaitedToken(StatementHandle* stmt, PositionedRun* run) {
  ColumnInfo* c = IrdColumn(stmt, run->daeColumn);
  return LocateBoundBuffer(Ard(stmt), run->daeColumn, c != nullptr ? c->head.type : 0, run->row, nullptr, nullptr,
                           nullptr, 0);
}

// Writes the completed value of the awaited column into the row's call.
int WriteAwaitedValue(StatementHandle* stmt, PositionedRun* run) {
  DescriptorHandle* ard = Ard(stmt);
  AppDescRecord* rec = AppRecordAt(ard, run->daeColumn);
  ColumnInfo* c = IrdColumn(stmt, run->daeColumn);
  if (rec == nullptr || c == nullptr) return -1;
  ParamDescRecord described;
  DescribeColumn(*c, &described);
  const std::u16string name = ValueParameterName(*c);
  // The record points at the collected value for the moment of the write.
  static uint8_t empty = 0;
  SQLLEN length = run->isNull ? SQL_NULL_DATA : SQLLEN(run->value.size());
  void* savedData = rec->dataPtr;
  SQLLEN* savedOctets = rec->octetLengthPtr;
  SQLLEN* savedIndicator = rec->indicatorPtr;
  SQLLEN* savedOffset = ard->bindOffsetPtr;
  rec->dataPtr = run->value.empty() ? &empty : run->value.data();
  rec->octetLengthPtr = &length;
  rec->indicatorPtr = nullptr;
  ard->bindOffsetPtr = nullptr;
  const int rc = ColumnValueToRpc(stmt, ard, run->daeColumn, &described, 1, &run->request,
                                  reinterpret_cast<const SQLWCHAR*>(name.c_str()));
  rec->dataPtr = savedData;
  rec->octetLengthPtr = savedOctets;
  rec->indicatorPtr = savedIndicator;
  ard->bindOffsetPtr = savedOffset;
  return rc;
}

}  // namespace

void DropPositionedRun(StatementHandle* stmt) {
  CursorRowset* kept = RowsetOf(stmt, false);
  if (kept == nullptr || kept->run == nullptr) return;
  FreeByteBuffer(stmt, &kept->run->request);
  delete kept->run;
  kept->run = nullptr;
}

int ChangeRows(StatementHandle* stmt, int operation, uint32_t first, uint32_t last, bool rowset) {
  DropPositionedRun(stmt);
  CursorRowset* kept = RowsetOf(stmt, true);
  auto* run = new PositionedRun;
  kept->run = run;
  run->operation = operation;
  run->rowset = rowset;
  run->row = first;
  run->last = last;
  if (operation == SQL_ADD && stmt->cursorTypeInEffect == SQL_CURSOR_KEYSET_DRIVEN &&
      Ard(stmt)->bookmark.dataPtr != nullptr && GetCursorRowInfo(stmt, nullptr) == SQL_ERROR) {
    // The new rows' bookmarks count from the rows the cursor has.
    DropPositionedRun(stmt);
    return SQL_ERROR;
  }
  return ContinueRun(stmt, run);
}

bool PositionedValueAwaited(StatementHandle* stmt) {
  const PositionedRun* run = RunOf(stmt);
  return run != nullptr && run->daeColumn != 0 && (stmt->flags & kStmtDataAtExecAwaited);
}

int PositionedParamData(StatementHandle* stmt, SQLPOINTER* value) {
  PositionedRun* run = RunOf(stmt);
  if (run == nullptr || run->daeColumn == 0) return FailRun(stmt, kMsgFunctionSequence);
  if (run->state == kDaeReceiving) {
    // The value is complete: into the call, and on with the row.
    ColumnInfo* c = IrdColumn(stmt, run->daeColumn);
    if (c != nullptr && IsLongSqlType(c->head.type) && !run->isNull && run->expected != run->received)
      return FailRun(stmt, kMsgLongValueShort);
    if (WriteAwaitedValue(stmt, run) != 0) return FailRun(stmt, 0);
    run->column = run->daeColumn + 1;
    run->daeColumn = 0;
    run->state = 0;
    stmt->flags &= ~kStmtDataAtExecAwaited;
    const int rc = ContinueRun(stmt, run);
    if (rc != SQL_NEED_DATA) return rc;
    run = RunOf(stmt);
  } else if (run->state != kDaeDue) {
    // Handed out, and no piece came.
    return FailRun(stmt, kMsgFunctionSequence);
  }
  run->state = kDaeHandedOut;
  run->received = 0;
  if (value != nullptr) *value = AwaitedToken(stmt, run);
  return SQL_NEED_DATA;
}

int PositionedPutData(StatementHandle* stmt, SQLPOINTER data, SQLLEN givenLength) {
  PositionedRun* run = RunOf(stmt);
  if (run == nullptr || run->daeColumn == 0 || (run->state != kDaeHandedOut && run->state != kDaeReceiving))
    return FailRun(stmt, kMsgFunctionSequence);
  ConnectionHandle* conn = stmt->connection;
  AppDescRecord* rec = AppRecordAt(Ard(stmt), run->daeColumn);
  ColumnInfo* c = IrdColumn(stmt, run->daeColumn);
  if (rec == nullptr || c == nullptr) return FailRun(stmt, kMsgFunctionSequence);
  ParamDescRecord described;
  DescribeColumn(*c, &described);
  const int16_t sqlType = described.head.type;
  const int16_t cType = rec->head.type == kTypeDefault ? ColumnDefaultCType(conn, *c) : rec->head.type;
  int64_t length = PieceLength(conn, cType, data, givenLength);
  const bool textual = cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY;
  if (data == nullptr && length != SQL_NULL_DATA && length != SQL_DEFAULT_PARAM && length != 0)
    return FailRun(stmt, kMsgNullPointer);
  if (textual && length < 0 && length != SQL_NULL_DATA && length != SQL_DEFAULT_PARAM)
    return FailRun(stmt, kMsgInvalidLength);
  const bool first = run->state == kDaeHandedOut;
  if (first) {
    // A column has no default to fall back on here.
    if (length == SQL_DEFAULT_PARAM) return FailRun(stmt, kMsgInputDefaultNotAllowed);
    run->isNull = length == SQL_NULL_DATA;
    run->received = run->isNull ? -1 : 0;
  } else if (length < 0 || run->isNull) {
    return FailRun(stmt, kMsgPieceAfterNull);
  }
  if (!run->isNull) {
    const int rc = CheckPieceLength(conn, cType, data, described.head.length, sqlType, &run->received, &length);
    if (rc != 0 && !(rc == kMsgPiecesNotAllowed && first)) return FailRun(stmt, rc);
    if (rc == kMsgPiecesNotAllowed && !textual) {
      // A value of a fixed-size type comes whole.
      const int64_t size = BoundElementSize(cType, rec->head.octetLength);
      if (size > 0) length = size;
    }
    if (IsLongSqlType(sqlType) && run->received > run->expected) return FailRun(stmt, kMsgRightTruncated);
    if (length > 0) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      run->value.insert(run->value.end(), bytes, bytes + length);
    }
  }
  run->state = kDaeReceiving;
  return SQL_SUCCESS;
}

namespace {

int BulkFetchByBookmark(StatementHandle* stmt, uint32_t rows) {
  const int timeout = StatementQueryTimeout(stmt);
  SQLUSMALLINT* status = stmt->ird.arrayStatusPtr;
  static const char16_t kFetch[] = u"sp_cursorfetch";
  int result = SQL_SUCCESS;
  uint32_t fetched = 0;
  for (uint32_t row = 1; row <= rows; ++row) {
    const int64_t bookmark = BookmarkOfRow(stmt, row);
    if (bookmark <= 0) {
      PostDiagMessageAt(stmt, kMsgInvalidBookmark, int32_t(row), -1);
      if (status != nullptr) status[row - 1] = SQL_ROW_ERROR;
      result = SQL_SUCCESS_WITH_INFO;
      continue;
    }
    ByteBuffer* request = nullptr;
    int rc = -1;
    if (BeginCursorCall(stmt, &request, kFetch, 60, 2) == 0 &&
        WriteInt(stmt, &request, FetchType(SQL_FETCH_BOOKMARK), kRpcParamInput) == 0 &&
        WriteInt(stmt, &request, int32_t(bookmark), kRpcParamInput) == 0 &&
        WriteInt(stmt, &request, 1, kRpcParamInput) == 0) {
      stmt->cursorRequestCode = 1;
      rc = SendRpc(stmt, request, 0, timeout);
    }
    FreeByteBuffer(stmt, &request);
    if (rc == -1) {
      FinishReply(stmt, 0, timeout);
      stmt->resultState = kResultSet;
      if (status != nullptr) status[row - 1] = SQL_ROW_ERROR;
      result = SQL_SUCCESS_WITH_INFO;
      continue;
    }
    rc = ReadCursorRowset(stmt, 1, nullptr, status, kEntryBulkOperations, rc, timeout, row);
    if (rc == SQL_NO_DATA) {
      // No row of that number.
      PostDiagMessageAt(stmt, kMsgInvalidBookmark, int32_t(row), -1);
      if (status != nullptr) status[row - 1] = SQL_ROW_ERROR;
      result = SQL_SUCCESS_WITH_INFO;
    } else if (rc == SQL_ERROR) {
      if (status != nullptr) status[row - 1] = SQL_ROW_ERROR;
      result = SQL_SUCCESS_WITH_INFO;
    } else {
      ++fetched;
      result = CombineReturnCodes(result, rc);
    }
  }
  return fetched == 0 && rows > 0 ? SQL_ERROR : result;
}

}  // namespace

int BulkOperation(StatementHandle* stmt, int operation) {
  const uint32_t rows = std::max<uint32_t>(Ard(stmt)->arraySize, 1);
  if (operation == SQL_FETCH_BY_BOOKMARK) return BulkFetchByBookmark(stmt, rows);
  return ChangeRows(stmt, operation, 1, rows, true);
}
