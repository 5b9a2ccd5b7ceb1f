#include "driver/stmt/prepared_statements.h"

#include <cstdlib>
#include <cstring>

#include "driver/sqltext/escape_translation.h"
#include "driver/stmt/procedure_calls.h"
#include "driver/sqltext/sql_lexer.h"
#include "driver/sqltext/statement_rewrites.h"
#include "driver/stmt/datetime_retyping.h"
#include "driver/stmt/parameter_description.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/statement_entries.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/heap.h"
#include "driver/stmt/descriptors.h"
#include "driver/core/growable_buffers.h"
#include "driver/sqltext/parameter_markers.h"
#include "driver/stmt/prepare_request.h"
#include "driver/stmt/server_prepare.h"
#include "driver/stmt/session_options.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_execution.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/async_state.h"

namespace {

constexpr int kFunctionExecute = 11;
constexpr uint32_t kCapProcForPrepare = 0x0800;
constexpr uint32_t kCapVersion65 = 0x18000;
constexpr uint32_t kCapTds7 = 0x10000;
// Server errors a compile-only batch raises only because nothing ran.
constexpr int32_t kErrNoExecOnly[] = {273, 1003};

constexpr int kSlotNoScan = SQL_ATTR_NOSCAN + 2;
constexpr int kSlotAutoIpd = SQL_ATTR_ENABLE_AUTO_IPD + 2;

bool AutocommitOn(const ConnectionHandle* conn) {
  return GetConnectionAttributeSlot(conn, SQL_ATTR_AUTOCOMMIT) != SQL_AUTOCOMMIT_OFF;
}

bool Server65(const ConnectionHandle* conn) { return (conn->capabilityFlags & kCapVersion65) != 0; }

// Whether a prepared statement that runs as a server cursor can keep a plan
// (sp_cursorprepare on TDS 7). A generated procedure of TDS 4.2 cannot open
// a cursor: such a statement runs its text each time, opening the cursor as
// a direct execution does.
bool CursorPlans(const ConnectionHandle* conn) { return (conn->capabilityFlags & kCapTds7) != 0; }

const SQLWCHAR* TextOf(const ByteBuffer* b) { return reinterpret_cast<const SQLWCHAR*>(b->data); }
int32_t UnitsOf(const ByteBuffer* b) { return b->used / 2; }

bool HoldsBusyWire(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  return conn->io.activeStatement == stmt && (conn->io.wireFlags & kWireHeld) &&
         IsConnectionBusy(conn, stmt) != 0;
}

// Any statement's reply still being read on the connection.
bool WireBusy(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  return conn->io.activeStatement != nullptr && (conn->io.wireFlags & kWireHeld) &&
         IsConnectionBusy(conn, stmt) != 0;
}

// Removes the first record carrying this server error number; true when one went.
bool DropServerDiag(StatementHandle* stmt, int32_t number) {
  DiagList* list = &stmt->head.diag;
  DiagRecord* previous = nullptr;
  for (DiagRecord* r = list->head; r != nullptr; previous = r, r = r->next) {
    if (r->messageNumber != 0 && r->messageNumber < 20000) continue;
    if (DiagServerNumber(r) != number) continue;
    if (previous == nullptr) list->head = r->next; else previous->next = r->next;
    if (list->tail == r) list->tail = previous;
    --list->count;
    HandleFree(stmt, r);
    if (list->head == nullptr) list->flags &= uint16_t(~kDiagHasRecords);
    return true;
  }
  return false;
}

int AppendAscii(StatementHandle* stmt, ByteBuffer** b, const char* ascii) {
  for (; *ascii != 0; ++ascii) {
    const SQLWCHAR u = SQLWCHAR(*ascii);
    if (AppendBytes(stmt, b, &u, 2, 1) != 0) return -1;
  }
  return 0;
}

// What stands in for a marker in a text the server only compiles. Bound
// parameters give a literal of their type; an unbound marker becomes NULL,
// which every place that takes a parameter accepts.
const char* MarkerStandIn(const ParamDescRecord* record) {
  if (record == nullptr) return "NULL";
  switch (record->head.type) {
    case 0: return "NULL";
    case SQL_TIMESTAMP: return "'01-01-1992 01:01:01:000'";
    case SQL_GUID: return "'00000000-0000-0000-0000-000000000000'";
    case SQL_WLONGVARCHAR: return "convert(ntext,' ')";
    case SQL_WVARCHAR: case SQL_WCHAR: case SQL_CHAR: case SQL_DATE: case SQL_TIME:
    case SQL_VARCHAR: return "' '";
    case SQL_LONGVARBINARY: return "convert(image,0x0)";
    case SQL_VARBINARY: case SQL_BINARY: return "0x0";
    case SQL_LONGVARCHAR: return "convert(text,' ')";
    default: return "0";
  }
}

// The statement text with every marker replaced by a typed stand-in.
int FillMarkers(StatementHandle* stmt, const SQLWCHAR* text, int32_t length, ByteBuffer** out) {
  if (NewByteBuffer(stmt, out, length * 2 + 64, 100) != 0) return -1;
  ElementArray* records = stmt->ipd.records;
  int32_t pos = 0;
  for (int marker = 1; pos < length; ++marker) {
    const int32_t at = pos + SkipToMarker('?', text + pos, length - pos, 0, 0);
    if (AppendBytes(stmt, out, text + pos, (at - pos) * 2, 1) != 0) return -1;
    if (at >= length) return 0;
    const ParamDescRecord* record =
        records != nullptr && marker <= records->count
            ? static_cast<const ParamDescRecord*>(ElementAt(records, marker))
            : nullptr;
    if (AppendAscii(stmt, out, MarkerStandIn(record)) != 0) return -1;
    pos = at + 1;
  }
  return 0;
}

void DiscardResults(StatementHandle* stmt) {
  DiscardPendingResults(stmt);
}

// Builds the prepare request (sp_prepare, sp_cursorprepare for a text that
// runs as a server cursor, or the generated procedure on TDS 4.2): 0 built,
// 1 or -1 not possible (the caller decides what follows).
int BuildRequest(StatementHandle* stmt, ByteBuffer** request) {
  if (stmt->text == nullptr) return 1;
  static const char16_t kPrepare[] = u"sp_prepare";
  static const char16_t kCursorPrepare[] = u"sp_cursorprepare";
  const SQLWCHAR* text = TextOf(stmt->text);
  const int32_t length = UnitsOf(stmt->text);
  // The kind of plan decides how it is released: set anew by the builder.
  stmt->kindFlags &= uint16_t(~kKindCursorPrepared);
  const bool cursor = IsCursorable(stmt, text, length) != 0;
  const int rc = BuildPrepareRequest(stmt, request, reinterpret_cast<const SQLWCHAR*>(cursor ? kCursorPrepare : kPrepare),
                                     text, length);
  if (rc != 0) stmt->kindFlags &= uint16_t(~kKindCursorPrepared);
  return rc;
}

bool NeedsCursor(StatementHandle* stmt) {
  return NeedsServerCursor(stmt) != 0;
}

// The translated text of a prepare: insertions, then escapes.
int TranslateForPrepare(StatementHandle* stmt, const SQLWCHAR* text, int32_t length,
                        ByteBuffer** out) {
  ConnectionHandle* conn = stmt->connection;
  ByteBuffer* large = nullptr;
  if (RewriteLargeNumerics(stmt, stmt->connection, &stmt->largeNumerics, text, &length, &large) == 0)
    text = reinterpret_cast<const SQLWCHAR*>(large->data);
  const int64_t capacity = int64_t(length) * 2 + 48;
  int rc = capacity > INT32_MAX || NewByteBuffer(stmt, out, int32_t(capacity), 100) != 0
               ? -1
               : DoInsertions(stmt, conn, out, text, length);
  FreeByteBuffer(stmt, &large);
  if (rc == -1) return -1;
  const int translated = TranslateSqlText(stmt, conn, out);
  if (translated == -1) return -1;
  return CombineResults(rc, translated);
}

int PrepareBody(StatementHandle* stmt, SQLWCHAR* text, SQLINTEGER length) {
  ConnectionHandle* conn = stmt->connection;
  stmt->kindFlags &= uint16_t(~kKindPreparedByProc);
  if ((stmt->flags & kStmtAsyncPending) == kStmtAsyncPending) {
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return SQL_ERROR;
  }
  if ((stmt->flags & (kStmtDataAtExecAwaited | kStmtCursorOpen)) ||
      stmt->resultState == kResultSet || HoldsBusyWire(stmt)) {
    PostDiagMessage(stmt, kMsgInvalidCursorState);
    return SQL_ERROR;
  }
  if (text == nullptr || (length < 0 && length != SQL_NTS)) {
    PostDiagMessage(stmt, text == nullptr ? kMsgNullPointer : kMsgInvalidLength);
    return SQL_ERROR;
  }
  // A link given up earlier (a time-out the server never answered, a drop):
  // whether or not the prepare would reach the server, it cannot succeed.
  if (conn->transport == nullptr || conn->io.connectionDead) {
    PostDiagMessage(stmt, kMsgCommunicationLink);
    return SQL_ERROR;
  }

  if (stmt->text != nullptr || stmt->restoreText != nullptr || stmt->planState != 0 ||
      stmt->preparedHandle != 0) {
    // A plan of the earlier text is released before the text goes.
    if (stmt->planState > 0 || stmt->preparedHandle != 0) DropPreparedStatement(stmt);
    stmt->planState = 0;
    stmt->flags &= ~kStmtPrepared;
    stmt->returnStatusMarker = 0;
    ReplaceFlags(stmt->flags, kStmtKeepMask, kStmtKeepColumnBindings | kStmtKeepParamBindings);
    ResetStatement(stmt, 1);
    if (!(stmt->ipd.stateFlags & kDescFieldSet) && stmt->ipd.records != nullptr)
      stmt->ipd.records->count = 0;
  }

  int32_t count = length;
  if (length == SQL_NTS) {
    count = 0;
    while (text[count] != 0) ++count;
  }
  SQLWCHAR* copy = nullptr;
  const SQLWCHAR* source = text;
  if (ConnNewDateTimeTypes(conn)) {
    SQLWCHAR* edited = const_cast<SQLWCHAR*>(text);
    if (UnwrapDateTimeEscapes(stmt, &edited, &count) == -1) return SQL_ERROR;
    // A new text in a block of its own; the application's is never written.
    if (edited != text) copy = edited;
    source = edited;
  }
  if (stmt->attributes[kSlotAutoIpd] == SQL_TRUE && stmt->ipd.records != nullptr)
    stmt->ipd.records->count = 0;

  stmt->kindFlags |= kKindPrepareUnderWay;
  ByteBuffer* translated = nullptr;
  int result = TranslateForPrepare(stmt, source, count, &translated);
  std::free(copy);
  if (result == -1) {
    FreeByteBuffer(stmt, &translated);
    stmt->kindFlags &= uint16_t(~kKindPrepareUnderWay);
    return SQL_ERROR;
  }
  FreeByteBuffer(stmt, &stmt->text);
  stmt->text = translated;
  stmt->kindFlags &= uint16_t(~(kKindPrepareUnderWay | kKindSpecialForOldServers));

  const SQLWCHAR* t = TextOf(stmt->text);
  const int32_t n = UnitsOf(stmt->text);
  const bool call = (stmt->kindFlags & kKindRpcCall) != 0;
  if (call) {
    stmt->planState = -1;
    uint16_t markers = 0;
    for (int32_t pos = 0; pos < n; ++markers) {
      const int32_t at = pos + SkipToMarker('?', t + pos, n - pos, 0, 0);
      if (at >= n) break;
      pos = at + 1;
    }
    stmt->markerCount = markers;
  } else {
    stmt->planState = 0;
    if (ScanParameterMarkers(stmt, t, n) == -1) return SQL_ERROR;
    if (ProbeStatementKind(conn, t, n) != 0) stmt->kindFlags |= kKindSpecialForOldServers;
  }
  stmt->flags |= kStmtPrepared | kStmtKeepMask;

  if (!call) {
    const bool inTransaction = !AutocommitOn(conn) && (conn->flags & kConnTransactionOpen);
    bool skip = !(conn->capabilityFlags & kCapProcForPrepare) ||
                (!Server65(conn) && inTransaction) || (NeedsCursor(stmt) && !CursorPlans(conn));
    ByteBuffer* request = nullptr;
    if (!skip && BuildRequest(stmt, &request) != 0) skip = true;
    if (skip) {
      FreeByteBuffer(stmt, &request);
      ClearDiagRecords(stmt);
      result = PrepareCheckBatch(stmt);
    } else {
      int prepared = 0;
      result = PrepareOnServer(stmt, request, &prepared);
      FreeByteBuffer(stmt, &request);
      if (result != -1 && !prepared && !(conn->capabilityFlags & kCapTds7) && stmt->text != nullptr)
        result = CombineResults(result, PrepareCheckBatch(stmt));
    }
  }
  if (result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO) stmt->resultState = kResultNone;
  return result;
}

int ExecuteBody(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  stmt->parametersComplete = 1;
  if (!(stmt->flags & kStmtPrepared) || (stmt->text == nullptr && stmt->restoreText == nullptr)) {
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return SQL_ERROR;
  }
  // A plan made for other declarations than the bindings ask for now (the
  // application described the parameters, set descriptor fields, or bound
  // anew in between) would fit every value to the old ones: it is released
  // and the statement prepared again below.
  if (stmt->planState > 0 && !PlanDeclarationsFit(stmt)) stmt->kindFlags |= kKindDropPlanAndRescan;
  // A generated procedure made in manual-commit mode lasts once a commit
  // ended its transaction; a rollback since it was made may have undone the
  // create: the plan is released (its drop, harmless if the procedure is
  // gone) and the statement prepared again below.
  if (stmt->planState > 0 && stmt->planInTransaction) {
    if (conn->transactionRollbacks.load() != stmt->planRollbacks) {
      stmt->planInTransaction = false;
      stmt->kindFlags |= kKindDropPlanAndRescan;
    } else if (conn->transactionEnds.load() != stmt->planEnds) {
      stmt->planInTransaction = false;
    }
  }
  // A cursor asked for after a generated procedure was made: the procedure
  // cannot open it, the text run directly can.
  if (stmt->planState > 0 && NeedsCursor(stmt) && !CursorPlans(conn))
    stmt->kindFlags |= kKindDropPlanAndRescan;
  if (stmt->kindFlags & kKindDropPlanAndRescan) {
    DropPreparedStatement(stmt);
    if (stmt->text == nullptr ||
        ScanParameterMarkers(stmt, TextOf(stmt->text), UnitsOf(stmt->text)) == -1) {
      if (stmt->text == nullptr) PostDiagMessage(stmt, kMsgFunctionSequence);
      return SQL_ERROR;
    }
  }

  const bool call = (stmt->kindFlags & kKindRpcCall) != 0;
  const bool inTransaction = !AutocommitOn(conn) && (conn->flags & kConnTransactionOpen);
  if (stmt->planState == 0 && (conn->capabilityFlags & kCapProcForPrepare) &&
      (Server65(conn) || !inTransaction) && !call && (!NeedsCursor(stmt) || CursorPlans(conn))) {
    ByteBuffer* request = nullptr;
    const int built = BuildRequest(stmt, &request);
    if (built == -1) {
      FreeByteBuffer(stmt, &request);
      return SQL_ERROR;
    }
    if (built == 1) {
      FreeByteBuffer(stmt, &request);
      stmt->planState = -1;
    } else {
      stmt->kindFlags |= kKindPreparedByProc;
      int prepared = 0;
      const int rc = PrepareOnServer(stmt, request, &prepared);
      FreeByteBuffer(stmt, &request);
      if (rc == SQL_ERROR) return SQL_ERROR;
      // A plan's text becomes a call escape (kind flag RpcCall), which is
      // scanned below whatever the application's SQL_ATTR_NOSCAN; the
      // attribute itself stays as the application set it.
    }
  }

  if (const ByteBuffer* source = stmt->restoreText != nullptr ? stmt->restoreText : stmt->text;
      source != nullptr &&
      RedescribeParameters(stmt, reinterpret_cast<const SQLWCHAR*>(source->data), source->used / 2) == SQL_ERROR)
    return SQL_ERROR;

  if (stmt->text == nullptr) {
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return SQL_ERROR;
  }
  // The reply's date/time columns are retyped from the prepared text, as
  // those of a direct execution are from its text.
  ResolvePreparedDateTimeColumns(stmt, true);
  stmt->kindFlags |= kKindExecutingPrepared;
  const int64_t noScan = stmt->attributes[kSlotNoScan];
  if (stmt->kindFlags & kKindRpcCall) stmt->attributes[kSlotNoScan] = SQL_NOSCAN_OFF;
  const int rc = ExecuteStatementText(stmt, reinterpret_cast<SQLWCHAR*>(stmt->text->data), UnitsOf(stmt->text));
  stmt->attributes[kSlotNoScan] = noScan;
  if (rc == SQL_STILL_EXECUTING) stmt->pendingFunction = kFunctionExecute;
  stmt->kindFlags &= uint16_t(~kKindExecutingPrepared);
  return rc;
}

}  // namespace

int NeedsParseOnly(const ConnectionHandle* conn, const SQLWCHAR* text, int32_t length) {
  int32_t blanks = 0, len = 0;
  if (NextSqlToken(conn, text, length, &blanks, &len) != kTokenName || len != 6 ||
      !WideEqualsAscii(text + blanks, 6, "create"))
    return 0;
  const int32_t pos = blanks + len;
  if (NextSqlToken(conn, text + pos, length - pos, &blanks, &len) != kTokenName || len < 2) return 0;
  const SQLWCHAR second = text[pos + blanks + 1];
  return (second == 'a' || second == 'A' || second == 'n' || second == 'N') ? 0 : 1;
}

int NeedsParameterRedescribe(StatementHandle* stmt) {
  ElementArray* records = stmt->ipd.records;
  if (records == nullptr) return 0;
  for (int i = 1; i <= stmt->markerCount && i <= records->count; ++i) {
    const auto* r = static_cast<const ParamDescRecord*>(ElementAt(records, i));
    if (r->head.type == SQL_TIMESTAMP &&
        r->paramType != SQL_PARAM_INPUT && r->head.length == 23)
      return 1;
  }
  return 0;
}

int RedescribeParameters(StatementHandle* stmt, const SQLWCHAR* text, int32_t length) {
  StatementHandle* second = stmt->connection->secondInternalStatement;
  if (second == nullptr || second == stmt || text == nullptr || !NeedsParameterRedescribe(stmt))
    return SQL_SUCCESS;
  SectionLock secondLock(&second->mainLock);
  int rc = FreeStatement(second, SQL_RESET_PARAMS);
  if (rc != SQL_ERROR) rc = PrepareStatement(second, const_cast<SQLWCHAR*>(text), length);
  SQLSMALLINT params = 0;
  if (rc != SQL_ERROR) rc = CountParameters(second, &params);
  if (rc != SQL_ERROR && params > 0) {
    SQLSMALLINT type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    rc = DescribeParameter(second, 1, &type, &size, &digits, &nullable);
  }
  if (rc == SQL_ERROR) {
    MoveDiagRecords(stmt, second);
    return SQL_ERROR;
  }
  CopyDescribedParams(stmt, second);
  return SQL_SUCCESS;
}

void CopyDescribedParams(StatementHandle* stmt, StatementHandle* other) {
  ElementArray* mine = stmt->ipd.records;
  ElementArray* theirs = other->ipd.records;
  if (mine == nullptr || theirs == nullptr) return;
  const int n = stmt->markerCount < other->markerCount ? stmt->markerCount : other->markerCount;
  for (int i = 1; i <= n && i <= mine->count && i <= theirs->count; ++i) {
    auto* to = static_cast<ParamDescRecord*>(ElementAt(mine, i));
    const auto* from = static_cast<const ParamDescRecord*>(ElementAt(theirs, i));
    to->declaredType = from->head.type;
    to->declaredSize = from->head.length;
  }
}

int PrepareCheckBatch(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  // The check is a courtesy: with the wire taken it is left out.
  if (stmt->text == nullptr || WireBusy(stmt)) return 0;
  const SQLWCHAR* text = TextOf(stmt->text);
  const int32_t length = UnitsOf(stmt->text);
  ByteBuffer* filled = nullptr;
  if (stmt->markerCount > 0) {
    if (FillMarkers(stmt, text, length, &filled) != 0) {
      FreeByteBuffer(stmt, &filled);
      return SQL_ERROR;
    }
    text = TextOf(filled);
  }
  const int32_t units = filled != nullptr ? UnitsOf(filled) : length;
  const bool parseOnly = NeedsParseOnly(conn, text, units) != 0;
  ByteBuffer* batch = nullptr;
  int rc = NewByteBuffer(stmt, &batch, units * 2 + 70, 100);
  if (rc == 0 && !parseOnly) rc = AppendAscii(stmt, &batch, "SET NOEXEC ON ");
  if (rc == 0) rc = AppendBytes(stmt, &batch, text, units * 2, 1);
  // The switch back goes on a line of its own: a text that ends in a "--"
  // comment would otherwise swallow it and leave the session compiling only.
  if (rc == 0 && !parseOnly) rc = AppendAscii(stmt, &batch, "\r\nSET NOEXEC OFF");
  if (rc == 0) BlankStatementSeparators(reinterpret_cast<SQLWCHAR*>(batch->data), UnitsOf(batch));
  FreeByteBuffer(stmt, &filled);
  if (rc != 0) {
    FreeByteBuffer(stmt, &batch);
    return SQL_ERROR;
  }
  if (parseOnly) {
    static const SQLWCHAR kOn[] = {'S', 'E', 'T', ' ', 'P', 'A', 'R', 'S', 'E', 'O', 'N', 'L', 'Y',
                                   ' ', 'O', 'N', ' '};
    if (SendPrepareBatch(stmt, kOn, int32_t(sizeof kOn / 2)) == -1) {
      FreeByteBuffer(stmt, &batch);
      return SQL_ERROR;
    }
    DiscardResults(stmt);
  }
  const TransactionStateKept transaction(conn);
  int result = SendPrepareBatch(stmt, TextOf(batch), UnitsOf(batch));
  const bool batchFailed = result == -1;
  if (result == -1) {
    bool dropped = false;
    for (int32_t number : kErrNoExecOnly)
      if (!dropped && DropServerDiag(stmt, number)) dropped = true;
    if (dropped && stmt->head.diag.head == nullptr) result = 0;
  }
  DiscardResults(stmt);
  if (!parseOnly && batchFailed && conn->transport != nullptr && !conn->io.connectionDead) {
    // An error may stop the batch before its own switch back: switch again,
    // or the session would compile every later statement without running it.
    // A lost link has no session left to switch.
    static const SQLWCHAR kNoExecOff[] = {'S', 'E', 'T', ' ', 'N', 'O', 'E', 'X', 'E', 'C', ' ', 'O', 'F', 'F'};
    const int off = SendPrepareBatch(stmt, kNoExecOff, int32_t(sizeof kNoExecOff / 2));
    DiscardResults(stmt);
    if (off == -1 && result != -1) result = -1;
  }
  if (parseOnly) {
    static const SQLWCHAR kOff[] = {' ', 'S', 'E', 'T', ' ', 'P', 'A', 'R', 'S', 'E', 'O', 'N',
                                    'L', 'Y', ' ', 'O', 'F', 'F'};
    // The switch back must happen even after an error, or the session
    // would keep ignoring every later statement.
    const int off = SendPrepareBatch(stmt, kOff, int32_t(sizeof kOff / 2));
    DiscardResults(stmt);
    if (off == -1 && result != -1) result = -1;
  }
  transaction.Restore();
  stmt->resultState = kResultNone;
  FreeByteBuffer(stmt, &batch);
  return result;
}

int PrepareStatement(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER length) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  std::u16string decoded;
  if (UndoByteWidening(stmt->connection, text, length, &decoded))
    return PrepareBody(stmt, reinterpret_cast<SQLWCHAR*>(decoded.data()), SQLINTEGER(decoded.size()));
  const int rc = PrepareBody(stmt, text, length);
  return rc;
}

int ExecutePrepared(SQLHSTMT handle) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  int rc;
  if ((stmt->flags & kStmtAsyncPending) == kStmtAsyncPending)
    rc = ResumeAsyncFunction(stmt, kFunctionExecute);
  else
    rc = ExecuteBody(stmt);
  return rc;
}
