// Opening a statement's server cursor (sp_cursoropen, sp_cursorexecute,
// sp_ddopen) with the scroll and concurrency options it asks for, and its
// close.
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

// The server no longer knows the cursor handle.
constexpr int32_t kServerMsgUnknownCursor = 16909;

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
    // Each record names a change the application can read back: a
    // forward-only request keeps its type, a read-only one its concurrency.
    stmt->flags &= ~kStmtCursorOpening;
    if (stmt->cursorTypeInEffect != stmt->cursorTypeRequested) PostDiagMessage(stmt, kMsgCursorTypeChanged);
    if (stmt->concurrencyInEffect != stmt->concurrencyRequested) PostDiagMessage(stmt, kMsgConcurrencyChanged);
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
  rc = FinishReply(stmt, rc, timeout);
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
