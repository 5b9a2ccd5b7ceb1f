// Server cursors through the sp_cursor procedures: when a statement runs as
// one, the open request and its output values, scrolling fetches with the
// hidden row-status column, the cursor's name, and its close.
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/server_cursor_internal.h"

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

using namespace server_cursor;

namespace {

// Return status of a fetch after which the server closed the cursor.
constexpr int32_t kStatusCursorClosed = 16;
// Row status bits of the trailing column of a cursor row.
constexpr uint32_t kRowStatusEndBits = 0x0C;
constexpr uint32_t kRowStatusDeleted = 2;
constexpr uint32_t kRowStatusAdded = 16;
constexpr uint32_t kRowStatusUpdated = 32;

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

// The status of a row that a refresh leaves alone: its buffers, status and
// bookmark stay as they were.
constexpr SQLUSMALLINT kRowLeftAlone = 0xFFFF;

// The bound bookmark column of a keyset or static cursor gets each row's
// absolute number (8 bytes, little-endian), a deleted row its own too. A
// place of the rowset that no row filled has no bookmark: NULL, and its
// bytes zero, so that no bookmark of an earlier rowset stays to name a row
// that is not there. 0, or -1 with the refusal posted.
int WriteBookmarks(StatementHandle* stmt, const std::vector<SQLUSMALLINT>& statuses, uint32_t places) {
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
  for (size_t i = 0; i < std::max<size_t>(places, statuses.size()); ++i) {
    const SQLUSMALLINT s = i < statuses.size() ? statuses[i] : SQLUSMALLINT(SQL_ROW_NOROW);
    if (s == kRowLeftAlone) continue;
    const bool placed = s != SQL_ROW_NOROW;
    SQLLEN* length = nullptr;
    SQLLEN* indicator = nullptr;
    void* data = LocateBoundBuffer(ard, 0, SQL_BIGINT, int64_t(i) + 1, &length, &indicator, nullptr, 0);
    const uint64_t value = placed ? uint64_t(first + int64_t(i)) : 0;
    uint8_t bytes[8];
    for (int k = 0; k < 8; ++k) bytes[k] = uint8_t(value >> (8 * k));
    if (data != nullptr) std::memcpy(data, bytes, 8);
    if (!placed) {
      const SQLLEN null = SQL_NULL_DATA;
      if (indicator != nullptr) std::memcpy(indicator, &null, sizeof null);
      else if (length != nullptr) std::memcpy(length, &null, sizeof null);
      continue;
    }
    const SQLLEN zero = 0, eight = 8;
    if (indicator != nullptr) std::memcpy(indicator, &zero, sizeof zero);
    if (length != nullptr) std::memcpy(length, &eight, sizeof eight);
    if (int64_t(value) > stmt->highestBookmark) stmt->highestBookmark = int64_t(value);
  }
  return 0;
}

constexpr int kNotFilled = -100;

}  // namespace

namespace server_cursor {

// Reads the rows of a fetch reply into the bound columns.
int ReadCursorRowset(StatementHandle* stmt, uint32_t limit, SQLULEN* rowsFetched, SQLUSMALLINT* status,
                     int entry, int firstRc, int timeout, uint32_t only, const SQLUSMALLINT* operations) {
  CursorRowset* kept = RowsetOf(stmt, true);
  // only: a refresh of that one row (1-based) of the rowset.
  std::vector<CurrentRow> earlier;
  if (only != 0) earlier.swap(kept->rows);
  // The copies of the previous rowset are reused for this one.
  size_t copies = 0;
  const bool copyOnly = only != 0 && kept->copyOnly;
  kept->refreshedGone = false;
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
  // A refresh of the rowset passes over the rows the application set aside.
  auto leftAlone = [&](uint32_t index) {
    return operations != nullptr && only == 0 && operations[index] == SQL_ROW_IGNORE;
  };
  const std::vector<uint8_t> earlierStale = operations != nullptr ? kept->stale : std::vector<uint8_t>();
  const std::vector<uint8_t> earlierGone = operations != nullptr ? kept->gone : std::vector<uint8_t>();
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
    const bool leave = leftAlone(index);
    int filledEarly = kNotFilled;
    if (row->open >= 0) [[unlikely]] {
      // The bound columns are filled from the wire, the rest of the row read
      // (its status is its last value).
      if (!leave) filledEarly = FillBoundRow(stmt, *row, index, visible);
      while (row->present && row->open >= 0)
        if (ReadOpenValueWhole(stmt, *row) != 0) break;
      if (!row->present) {
        failed = true;
        break;
      }
      if (!leave && std::find(row->done.begin(), row->done.end(), kColumnPassed) != row->done.end())
        cut.push_back(index);
    }
    if (leave) {
      // Its buffers, status and kept copy stay those of the fetch.
      if (kept->rows.size() <= copies) CopyRow(*row, kept->rows.emplace_back());
      ++copies;
      statuses.push_back(kRowLeftAlone);
      continue;
    }
    if (kept->rows.size() <= copies) kept->rows.emplace_back();
    CurrentRow& copy = kept->rows[copies++];
    CopyRow(*row, copy);
    const uint32_t value = RowStatusValue(*row) & ~kRowStatusEndBits;
    SQLUSMALLINT rowStatus;
    if (value == kRowStatusDeleted) {
      // A row gone from the keyset: nothing of it to hand out.
      rowStatus = SQL_ROW_DELETED;
      kept->refreshedGone = true;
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
    } else if (!failed) {
      // No row in its place: what was kept of it is not the row now.
      kept->refreshedGone = true;
    }
    if (!failed && only <= kept->gone.size()) kept->gone[only - 1] = kept->refreshedGone ? 1 : 0;
    kept->rows.swap(earlier);
    stmt->currentRowsetRow = only;
    stmt->resultState = kResultSet;
    if (failed) return SQL_ERROR;
    return got == 0 ? SQL_NO_DATA : result;
  }
  for (uint32_t i = got; i < limit; ++i) {
    if (leftAlone(i)) continue;
    if (status != nullptr) status[i] = SQL_ROW_NOROW;
    if (limit > 1) ClearBoundRow(stmt, i, visible);
  }
  if (rowsFetched != nullptr) *rowsFetched = got;
  kept->stale.assign(got, 0);
  for (const uint32_t r : cut)
    if (r < got) kept->stale[r] = 1;
  for (uint32_t r = 0; r < got && r < earlierStale.size(); ++r)
    if (statuses[r] == kRowLeftAlone) kept->stale[r] = earlierStale[r];
  kept->gone.assign(got, 0);
  for (uint32_t r = 0; r < got; ++r)
    kept->gone[r] = statuses[r] == kRowLeftAlone ? (r < earlierGone.size() ? earlierGone[r] : 0)
                    : statuses[r] == SQL_ROW_DELETED ? 1
                                                     : 0;
  stmt->rowsInRowset = got;
  stmt->currentRowsetRow = 1;
  stmt->resultState = kResultSet;
  if (stmt->cursor.returnStatus == kStatusCursorClosed) stmt->cursor.handle = 0;
  if (got > 0 && !failed && WriteBookmarks(stmt, statuses, limit) != 0) return SQL_ERROR;
  if (failed && got == 0) return SQL_ERROR;
  if (failed) result = SQL_SUCCESS_WITH_INFO;
  if (got == 0) return SQL_NO_DATA;
  return result;
}

}  // namespace server_cursor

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
  rc = FinishReply(stmt, rc, timeout);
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
  // A scroll fills the server's fetch buffer with the whole rowset again.
  if (CursorRowset* kept = RowsetOf(stmt, false)) kept->byBookmark = false;
  // The rows are those of the second call: the first one only moved.
  if (twoCalls && rc != -1) rc = CombineResults(rc, ProcessTokens(stmt, kLoopNextResult, timeout));
  if (ReportCursorCancel(stmt, timeout)) return SQL_ERROR;
  // An error before the rows: the cursor has moved past them all the same,
  // so they are delivered, with the error's record.
  if (rc == -1 && ReplyOutstanding(stmt) && stmt->resultState == kResultSet && !twoCalls) rc = 1;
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
    PostDiagMessage(stmt, kMsgFetchBeforeStart);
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
  rc = FinishReply(stmt, rc, timeout);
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
  if (kept == nullptr || row == 0) return SQL_SUCCESS;
  if (row <= kept->gone.size() && kept->gone[row - 1] != 0) {
    PostDiagMessage(stmt, kMsgRowDeletedOrError);
    return SQL_ERROR;
  }
  if (!(stmt->flags & kStmtCursorOpen) || stmt->cursor.handle == 0 || row > kept->stale.size() ||
      kept->stale[row - 1] == 0)
    return SQL_SUCCESS;
  kept->copyOnly = true;
  int rc = PositionedOperation(stmt, row, SQL_REFRESH);
  kept = RowsetOf(stmt, false);
  if (kept == nullptr) return rc;
  kept->copyOnly = false;
  if (rc != SQL_ERROR && kept->refreshedGone) {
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
  // After a fetch by bookmark a row number would name a row of the
  // server's buffer, not the application's row: refused until a scroll;
  // SQLGetData reads a changed row again by its bookmark instead.
  int64_t bookmark = 0;
  if (const CursorRowset* kept = RowsetOf(stmt, false);
      operation != SQL_ADD && kept != nullptr && kept->byBookmark) {
    if (operation == SQL_REFRESH && kept->copyOnly && row != 0) bookmark = RowBookmark(stmt, row);
    if (bookmark <= 0 || bookmark > INT32_MAX) {
      PostDiagMessage(stmt, kMsgInvalidCursorPosition);
      return SQL_ERROR;
    }
  }
  if (operation == SQL_UPDATE || operation == SQL_ADD || operation == SQL_DELETE) {
    // Row 0: every row of the rowset (for an add, of the rowset buffers),
    // one call per row, so that each row's operation entry and status count.
    const uint32_t last = row != 0                ? row
                          : operation == SQL_ADD ? uint32_t(std::max(stmt->fetchRowsetSize, 1))
                                                 : uint32_t(stmt->rowsInRowset);
    return ChangeRows(stmt, operation, row != 0 ? row : 1, last, row == 0);
  }
  int32_t code;
  switch (operation) {
    case SQL_POSITION: code = 0x20; break;
    case SQL_REFRESH: code = 0x08; break;
    default:
      PostDiagMessage(stmt, kMsgNotImplemented);
      return SQL_ERROR;
  }
  if (row != 0 && operation != SQL_POSITION) code |= 0x20;
  if (bookmark != 0) code = 0x08 | 0x40;  // that row by its absolute number
  ByteBuffer* request = nullptr;
  static const char16_t kCursor[] = u"sp_cursor";
  static const SQLWCHAR kNoTable[1] = {0};
  const int timeout = StatementQueryTimeout(stmt);
  int rc = -1;
  if (BeginCursorCall(stmt, &request, kCursor, 45, operation == SQL_REFRESH ? 2 : 0) == 0 &&
      WriteInt(stmt, &request, code, kRpcParamInput) == 0 &&
      WriteInt(stmt, &request, int32_t(bookmark != 0 ? bookmark : row), kRpcParamInput) == 0 &&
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
    int result = ReadCursorRowset(stmt, row == 0 ? rows : 1, nullptr, status, entry, rc, timeout, row,
                                  row == 0 ? Ard(stmt)->arrayStatusPtr : nullptr);
    if (row == 0) {
      stmt->rowsInRowset = int64_t(rows);
      return result == SQL_NO_DATA ? SQL_SUCCESS : result;
    }
    const CursorRowset* kept = RowsetOf(stmt, false);
    // SQLGetData's own refresh leaves the status and the report to its caller.
    if (result == SQL_ERROR || kept == nullptr || kept->copyOnly || !kept->refreshedGone) return result;
    // The row is deleted, or the server had no row in its place (a dynamic
    // cursor after rows before it went): an error in that row, whose
    // buffers no longer hold a row.
    if (result == SQL_NO_DATA && status != nullptr) status[row - 1] = SQL_ROW_ERROR;
    PostDiagMessage(stmt, kMsgRowDeletedOrError);
    return SQL_ERROR;
  }
  rc = FinishReply(stmt, rc, timeout);
  stmt->resultState = kResultSet;
  if (rc == -1) return SQL_ERROR;
  if (row != 0) stmt->currentRowsetRow = row;
  if (operation == SQL_POSITION) RestartRowReads(stmt, row);
  return rc == 1 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}
