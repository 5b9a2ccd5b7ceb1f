// Changes of rows through a server cursor: SQLSetPos update, delete and
// add, SQLBulkOperations, and values sent at execution time for them.
#include "driver/stmt/server_cursor_internal.h"

#include <sqlext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/sqltext/sql_lexer.h"
#include "driver/convert/c_type_width.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/datetime_retyping.h"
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

// --- changes of rows: SQLSetPos update, delete and add, SQLBulkOperations ---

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

}  // namespace

int64_t RowBookmark(StatementHandle* stmt, uint32_t row) {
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

namespace {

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
    case SQL_DELETE: code = run->rowset ? kOpDelete : kOpDelete | kOpPosition; break;
    case SQL_ADD: code = kOpInsert; break;
    case SQL_UPDATE_BY_BOOKMARK: code = kOpUpdate | kOpAbsolute; break;
    case SQL_DELETE_BY_BOOKMARK: code = kOpDelete | kOpAbsolute; break;
    default: break;
  }
  if (ByBookmark(run->operation)) rowNumber = int32_t(RowBookmark(stmt, run->row));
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
  if (!ChangesValues(run->operation)) {
    // A delete names no values; the server takes the cursor's table.
    static const SQLWCHAR kNoTable[1] = {0};
    return WriteRpcParam(stmt, &run->request, nullptr, kTdsNVarChar, kNoTable, 0, 2, kRpcParamInput, 0) == 0 ? 0 : -1;
  }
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

// A change of a row on the server leaves the copy of it kept for SQLGetData
// out of date: an updated row's copy is read again before it is handed out,
// a deleted row's is not handed out at all. By bookmark the changed row may
// be anywhere in the rowset: every copy is read again first (a refresh finds
// a deleted one gone).
void MarkChangedRows(StatementHandle* stmt, const PositionedRun* run, bool deleted) {
  CursorRowset* kept = RowsetOf(stmt, false);
  if (kept == nullptr) return;
  if (run->operation == SQL_UPDATE_BY_BOOKMARK || run->operation == SQL_DELETE_BY_BOOKMARK) {
    std::fill(kept->stale.begin(), kept->stale.end(), uint8_t(1));
    return;
  }
  std::vector<uint8_t>& marks = deleted ? kept->gone : kept->stale;
  if (run->row >= 1 && run->row <= marks.size()) marks[run->row - 1] = 1;
}

// Sends the row's call and reads its reply; the row's status follows.
int SendRowCall(StatementHandle* stmt, PositionedRun* run) {
  const int timeout = StatementQueryTimeout(stmt);
  stmt->rowCount = 0;
  stmt->flags |= kStmtCursorRowCountValid;
  stmt->cursorRequestCode = uint16_t(run->operation);
  DiagList* diag = DiagListOf(stmt);
  DiagRecord* before = diag != nullptr ? diag->tail : nullptr;
  int rc = SendRpc(stmt, run->request, 0, timeout);
  FreeByteBuffer(stmt, &run->request);
  const int end = FinishReply(stmt, rc == -1 ? 0 : rc, timeout);
  if (rc != -1) rc = end;
  // The server's messages about the call are about its row.
  if (diag != nullptr)
    for (DiagRecord* r = before != nullptr ? before->next : diag->head; r != nullptr; r = r->next)
      if (r->rowNumber <= 0) r->rowNumber = int32_t(run->row);
  stmt->resultState = kResultSet;
  if (ReportCursorCancel(stmt, timeout)) return -1;
  if (rc == -1) return -1;
  run->affected += stmt->rowCount;
  if (stmt->rowCount == 0) {
    // Nothing changed (a row gone, a bookmark past the rows): the row's
    // status says so, not what it said before.
    int number = 0;
    int32_t native = 0;
    if (run->operation != SQL_ADD &&
        !(PeekFirstDiag(stmt, &number, &native) == 0 && native == kServerMsgConcurrencyFailed))
      PostDiagMessageAt(stmt, kMsgPositionedNoRow, int32_t(run->row), -1);
    SetRowStatus(stmt, run->row, SQL_ROW_ERROR);
    return SQL_SUCCESS_WITH_INFO;
  }
  const bool deletes = run->operation == SQL_DELETE || run->operation == SQL_DELETE_BY_BOOKMARK;
  if (deletes || run->operation == SQL_UPDATE || run->operation == SQL_UPDATE_BY_BOOKMARK)
    MarkChangedRows(stmt, run, deletes);
  SetRowStatus(stmt, run->row,
               run->operation == SQL_ADD ? SQLUSMALLINT(SQL_ROW_ADDED)
               : deletes                 ? SQLUSMALLINT(SQL_ROW_DELETED)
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
  // SQLRowCount: the rows of every call, not only of the last.
  if (run->rowsDone > 0) {
    stmt->rowCount = int32_t(std::min<int64_t>(run->affected, INT32_MAX));
    stmt->flags |= kStmtCursorRowCountValid;
  }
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
      } else if (ByBookmark(run->operation) && RowBookmark(stmt, run->row) <= 0) {
        // A bookmark that is no row number of the cursor (0, or past what a
        // row number holds) is refused before anything goes out: the server
        // would take it for another row.
        PostDiagMessageAt(stmt, kMsgInvalidBookmark, int32_t(run->row), -1);
        SetRowStatus(stmt, run->row, SQL_ROW_ERROR);
        ++run->rowsDone;
        ++run->rowsFailed;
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
  if (ChangesValues(operation)) {
    // Date and time columns the server sends as text are described with
    // their own types first (a prepared statement's looked up now, before
    // any part of the request goes out), so that their values take the
    // date/time conversion of parameters: a time in a date is refused, and
    // the text sent is the form every language reads alike.
    ResolvePreparedDateTimeColumns(stmt);
    RetypeResolvedColumns(stmt);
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
      const int64_t size = CTypeWidth(cType, rec->head.octetLength);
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
  RowsetOf(stmt, true)->byBookmark = true;
  for (uint32_t row = 1; row <= rows; ++row) {
    const int64_t bookmark = RowBookmark(stmt, row);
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
