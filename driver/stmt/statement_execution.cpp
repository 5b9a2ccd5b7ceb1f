#include "driver/stmt/statement_execution.h"
#include "driver/stmt/prepared_call_plan.h"

#include <sqlext.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "driver/sqltext/escape_translation.h"
#include "driver/stmt/procedure_calls.h"
#include "driver/sqltext/statement_rewrites.h"
#include "driver/stmt/datetime_retyping.h"
#include "driver/stmt/rpc_parameter_values.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/data_at_execution.h"
#include "driver/stmt/long_data.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/parameter_literals.h"
#include "driver/sqltext/parameter_markers.h"
#include "driver/stmt/prepare_request.h"
#include "driver/stmt/prepared_statements.h"
#include "driver/tds/rpc_writer.h"
#include "driver/stmt/server_cursors.h"
#include "driver/sqltext/sql_lexer.h"
#include "driver/stmt/session_options.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/stmt/async_state.h"

namespace {

// Mode of the first reply call after a request was sent.
constexpr int kRequestSentMode = kLoopFreshReply | kLoopNewRequest;
// Server capability: statement-separating semicolons are blanked.
constexpr uint32_t kCapBlankSeparators = 0x0040;
// Command codes of positioned UPDATE and DELETE.
constexpr uint16_t kCommandPositionedUpdate = 125;
constexpr uint16_t kCommandPositionedDelete = 126;
// The separator between two parameter sets of a language batch: a line end,
// so that a set ending in a "--" comment cannot take in the next one.
constexpr SQLWCHAR kBatchSeparator[] = {u'\r', u'\n'};
// A parameter array's request goes out once this much of it is written.
constexpr int32_t kArrayFlushBytes = 32 * 1024;
// WriteSetsFrom: a cancel stopped the array before its end.
constexpr int kArrayCancelled = -2;

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Two results of successive steps: the later replaces the earlier when the
// earlier is 0, or when it is 1 and the later is not 0.
int Combine(int first, int second) {
  if (first == 0 || (first == SQL_SUCCESS_WITH_INFO && second != 0)) return second;
  return first;
}

bool Tds7(const ConnectionHandle* conn) { return ConnUnicodeProtocol(conn); }

DescriptorHandle* CurrentApd(StatementHandle* stmt) {
  return stmt->currentApd != nullptr ? stmt->currentApd : &stmt->apd;
}

void ClearAsync(StatementHandle* stmt) {
  stmt->flags &= ~kStmtAsyncPending;
  stmt->pendingFunction = 0;
}

// Length or indicator of a marker's value in parameter set `set` (1-based).
int64_t ValueLength(DescriptorHandle* apd, int marker, int64_t set) {
  AppDescRecord* rec = AppRecordAt(apd, marker);
  if (rec == nullptr) return 0;
  const int64_t offset = apd->bindOffsetPtr != nullptr ? *apd->bindOffsetPtr : 0;
  const int64_t stride = apd->bindType != 0 ? int64_t(apd->bindType) : int64_t(sizeof(SQLLEN));
  auto at = [&](SQLLEN* p) -> SQLLEN* {
    return p == nullptr ? nullptr
                        : reinterpret_cast<SQLLEN*>(reinterpret_cast<char*>(p) + offset +
                                                    (set - 1) * stride);
  };
  SQLLEN* indicator = at(rec->indicatorPtr);
  if (indicator != nullptr && *indicator < 0 && *indicator != SQL_NTS) return *indicator;
  SQLLEN* octets = at(rec->octetLengthPtr);
  return octets != nullptr ? *octets : 0;
}

bool IsDataAtExecution(int64_t length) {
  return length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET;
}

bool SetIgnored(const SQLUSMALLINT* operations, int64_t set) {
  return operations != nullptr && operations[set - 1] == SQL_PARAM_IGNORE;
}

// Everything one execution carries from step to step.
struct Execution {
  StatementHandle* stmt;
  ConnectionHandle* conn;
  int timeout = 0;
  bool async = false;
  bool prepared = false;
  bool asGiven = false;
  bool newText = false;
  bool rpcForm = false;
  const SQLWCHAR* text = nullptr;  // what goes to the server
  int32_t length = 0;
  const SQLWCHAR* given = nullptr;  // the text as the application gave it
  int32_t givenLength = 0;
  SQLWCHAR* unwrapped = nullptr;   // C-heap copy the date/time unwrapping edits
  ByteBuffer* translated = nullptr;  // a new text's translation: becomes the statement's text
  ByteBuffer* scratch = nullptr;     // a prepared call translated again
  ByteBuffer* largeNumerics = nullptr;  // a new text with its long numeric literals as text
  // The text a procedure call's request was translated from, before its
  // escapes: each further parameter set translates it again with its own
  // values. Null: the statement's kept text (a prepared statement's).
  const SQLWCHAR* callSource = nullptr;
  int32_t callSourceLength = 0;
  bool dataAtExec = false;           // some value comes at execution time
  bool executeSql = false;           // the request is an sp_executesql call of the text
  // A prepared call whose translation may fall back to text (and clear the
  // call flag for this execution): the next execution translates it again.
  bool restoreRpcCall = false;
  LiteralSettings settings;
  // Where writing stopped for a value awaited at execution time.
  int64_t parkSet = 0;
  int parkMarker = 0;
  int32_t parkPos = 0;
  int parkResult = 0;
  // A text that ends inside a string, a name or a comment goes with one
  // set alone (the one here): its outcome is the call's.
  int64_t aloneSet = 0;
};

// An execution stopped at a value awaited at execution time, kept until
// SQLParamData resumes it. The text is copied: the buffers it came from do
// not outlive the call that parked it.
struct SavedExecution {
  Execution ex;
  std::vector<SQLWCHAR> text;
};

void FreeSavedExecution(void* saved) { delete static_cast<SavedExecution*>(saved); }


// Appends UTF-16 text to the request as a language batch.
int AppendText(Execution& ex, const SQLWCHAR* units, int64_t count) {
  if (count <= 0) return 0;
  if (count > INT32_MAX / 2) {
    PostDiagMessage(ex.stmt, kMsgOutOfMemory);
    return -1;
  }
  return AppendToRequest(ex.conn, ex.stmt, units, int32_t(count * 2), ex.timeout, kPacketBatch);
}

// Drops whatever of the request has been written; nothing has gone out
// before the final send, so the wire is untouched.
void DropRequest(StatementHandle* stmt) { stmt->outgoing.used = 0; }

// Step: the markers of the text and the checks of their parameter records.
int CheckMarkers(Execution& ex) {
  StatementHandle* stmt = ex.stmt;
  if (ex.newText && ScanParameterMarkers(stmt, ex.text, ex.length) == -1) return -1;
  const int markers = stmt->markerCount;
  if (markers == 0) return 0;
  DescriptorHandle* apd = CurrentApd(stmt);
  if (DescRecordCount(&stmt->ipd) < markers || DescRecordCount(apd) < markers) {
    PostDiagMessage(stmt, kMsgWrongParameterCount);
    return -1;
  }
  if (!(stmt->ipd.stateFlags & kDescConsistent) && ValidateDescriptorRecords(stmt, &stmt->ipd) == -1)
    return -1;
  const uint32_t arraySize = apd->arraySize > 1 && !(stmt->kindFlags & kKindNoParameterArray)
                                 ? apd->arraySize
                                 : 1;
  for (int m = 1; m <= markers; ++m) {
    AppDescRecord* app = AppRecordAt(apd, m);
    ParamDescRecord* ipd = ParamRecordAt(&stmt->ipd, m);
    if (app == nullptr || app->head.type == 0 || ipd == nullptr) {
      PostDiagMessageAt(stmt, kMsgWrongParameterCount, 1, m);
      return -1;
    }
    if (ipd->paramType == SQL_RETURN_VALUE || ipd->paramType == SQL_PARAM_OUTPUT) continue;
    // Values supplied at execution time are written into the text as
    // they arrive, so such a statement goes as a language batch.
    for (uint32_t s = 1; s <= arraySize && !ex.dataAtExec; ++s) {
      if (SetIgnored(apd->arrayStatusPtr, s)) continue;
      if (IsDataAtExecution(ValueLength(apd, m, s))) ex.dataAtExec = true;
    }
  }
  if (!ex.prepared) stmt->flags &= ~kStmtPrepared;
  return 0;
}

// Step: one parameter set as an sp_executesql call. 0, 1, -1, or 2 when the
// statement cannot go this way (nothing written).
int WriteExecuteSql(Execution& ex) {
  StatementHandle* stmt = ex.stmt;
  // A timestamp parameter of column size 23 that is not only input is
  // declared as the server describes it (SQLExecute has done this itself).
  if (!ex.prepared && RedescribeParameters(stmt, ex.given, ex.givenLength) == SQL_ERROR) return -1;
  ByteBuffer* request = nullptr;
  static const char16_t kProcedure[] = u"sp_executesql";
  const int built = BuildPrepareRequest(stmt, &request, reinterpret_cast<const SQLWCHAR*>(kProcedure),
                                        ex.text, ex.length);
  if (built == -1) return -1;
  if (built == 1) return 2;
  ExecuteSqlLayout layout{};
  if (MeasureExecuteSqlRequest(request, &layout) != 0) {
    FreeByteBuffer(stmt, &request);
    PostDiagMessage(stmt, kMsgOutOfMemory);
    return -1;
  }
  // The server takes the statement text before the declarations.
  const uint8_t* p = request->data;
  int rc = AppendToRequest(ex.conn, stmt, p, layout.nameBytes, ex.timeout, kPacketRpc);
  if (rc == 0)
    rc = AppendToRequest(ex.conn, stmt, p + layout.nameBytes + layout.declarationBytes,
                         layout.textBytes, ex.timeout, kPacketRpc);
  if (rc == 0)
    rc = AppendToRequest(ex.conn, stmt, p + layout.nameBytes, layout.declarationBytes, ex.timeout,
                         kPacketRpc);
  FreeByteBuffer(stmt, &request);
  if (rc != 0) return -1;
  // A call's "?=" marker is here an OUTPUT parameter that the text assigns
  // ("EXEC @P1 = p"): its value comes back as that parameter's return
  // value, and the return statuses in the reply (the procedure's and
  // sp_executesql's own) are not it.
  stmt->returnStatusMarker = 0;
  int result = 0;
  DescriptorHandle* apd = CurrentApd(stmt);
  ByteBuffer* value = nullptr;
  for (int m = 1; m <= stmt->markerCount; ++m) {
    stmt->currentParameter = uint16_t(m);
    if (value != nullptr) value->used = 0;
    const int r = ParameterToLiteral(stmt, nullptr, 0, apd, m, &value, nullptr);
    if (r == -1 || value == nullptr ||
        AppendToRequest(ex.conn, stmt, value->data, value->used, ex.timeout, kPacketRpc) != 0) {
      FreeByteBuffer(stmt, &value);
      return -1;
    }
    result = Combine(result, r);
  }
  FreeByteBuffer(stmt, &value);
  stmt->currentParameter = 1;
  return result;
}

// Step: one parameter set as text with the values written as literals.
// settings: the connection's side of the literals, the same for every set.
// startMarker/startPos: continue after a value given at execution time.
// Returns 99 when a value is awaited (ex.parkMarker, ex.parkPos say where).
int WriteLiteralSet(Execution& ex, const LiteralSettings& settings, int startMarker = 1,
                    int32_t startPos = 0) {
  StatementHandle* stmt = ex.stmt;
  const int markers = stmt->markerCount;
  int result = 0;
  // pos: where the text not yet written begins; after: just past the last
  // marker, where the next marker's offset counts from (a return value's
  // "=" moves pos on, never the count).
  int32_t pos = startPos;
  int32_t after = startPos;
  const SQLWCHAR* text = ex.text;
  for (int m = startMarker; m <= markers; ++m) {
    stmt->kindFlags &= uint16_t(~kKindHeldComma);
    const int32_t at = after + stmt->markerOffsets[m - 1];
    if (at + 1 > ex.length || at < pos) {
      PostDiagMessage(stmt, kMsgWrongParameterCount);
      return -1;
    }
    int32_t piece = at - pos;
    // A comma with only blanks before the marker is left to the literal
    // writer, which drops it for a value that is left out. Only the comma
    // the server reads counts: one in a comment or literal is their text,
    // and a comment between it and the marker keeps it in place.
    const SqlToken last = LastSignificantToken(text + pos, piece, false);
    if (last.kind == SqlTokenKind::kOther && text[pos + last.start] == ',') {
      piece = last.start;
      stmt->kindFlags |= kKindHeldComma;
    }
    if (AppendText(ex, text + pos, piece) != 0) return -1;
    pos = after = at + 1;
    ParamDescRecord* ipd = ParamRecordAt(&stmt->ipd, m);
    if (ipd->paramType == SQL_RETURN_VALUE || m == stmt->returnStatusMarker) {
      // "? =" of a procedure call: the marker and its equals sign go.
      const int32_t q = SqlBlanksEnd(text, ex.length, pos);
      if (q < ex.length && text[q] == '=') pos = q + 1;
      if (stmt->returnStatusMarker == 0) stmt->returnStatusMarker = uint16_t(m);
      if (stmt->kindFlags & kKindHeldComma) {
        stmt->kindFlags &= uint16_t(~kKindHeldComma);
        static const SQLWCHAR kComma = u',';
        if (AppendText(ex, &kComma, 1) != 0) return -1;
      }
      continue;
    }
    if (ipd->paramType == SQL_PARAM_OUTPUT || ipd->paramType == SQL_PARAM_INPUT_OUTPUT) {
      PostDiagMessageAt(stmt, kMsgOutputParameterAsText, stmt->currentSet, m);
      result = Combine(result, SQL_SUCCESS_WITH_INFO);
    }
    if (Tds7(ex.conn)) stmt->parametersComplete = 0;
    stmt->currentParameter = uint16_t(m);
    const int r = WriteParameterLiteral(stmt, ex.conn, ex.timeout, nullptr, 0, 1, &settings);
    if (r == -1) return -1;
    if (r == SQL_NEED_DATA) {
      ex.parkMarker = m;
      ex.parkPos = pos;
      ex.parkResult = result;
      return SQL_NEED_DATA;
    }
    result = Combine(result, r);
  }
  if (AppendText(ex, text + pos, ex.length - pos) != 0) return -1;
  stmt->kindFlags &= uint16_t(~kKindHeldComma);
  stmt->currentParameter = stmt->returnStatusMarker == 1 ? 2 : 1;
  return result;
}

// Step: choose the text and the request form.
int PrepareText(Execution& ex, const SQLWCHAR* given, int32_t givenLength) {
  StatementHandle* stmt = ex.stmt;
  ConnectionHandle* conn = ex.conn;
  if (ex.asGiven) {
    ex.text = given;
    ex.length = givenLength;
    return 0;
  }
  int result = 0;
  if (ex.prepared) {
    if (stmt->text == nullptr) {
      PostDiagMessage(stmt, kMsgFunctionSequence);
      return -1;
    }
    ex.text = reinterpret_cast<const SQLWCHAR*>(stmt->text->data);
    ex.length = stmt->text->used / 2;
    if (stmt->kindFlags & kKindRpcCall) {
      ex.restoreRpcCall = true;
      // The request of the same call with the same bindings: from the
      // statement's plan, the text untranslated.
      const int planned = WriteFromCallPlan(stmt, &ex.text, &ex.length);
      if (planned == -1) return -1;
      if (planned != 2) {
        ex.rpcForm = true;
        return Combine(result, planned);
      }
      if (NewByteBuffer(stmt, &ex.scratch, stmt->text->used + 48, 100) != 0 ||
          AppendBytes(stmt, &ex.scratch, stmt->text->data, stmt->text->used, 0) != 0)
        return -1;
      BeginCallPlan(stmt);
      const int r = TranslateSqlText(stmt, conn, &ex.scratch);
      EndCallPlan(stmt, ex.text, ex.length, reinterpret_cast<const SQLWCHAR*>(ex.scratch->data),
                  ex.scratch->used / 2, r);
      if (r == -1) return -1;
      result = Combine(result, r);
      ex.rpcForm = (stmt->kindFlags & kKindRpcCall) != 0;
      ex.text = reinterpret_cast<const SQLWCHAR*>(ex.scratch->data);
      ex.length = ex.scratch->used / 2;
      if (!ex.rpcForm && ScanParameterMarkers(stmt, ex.text, ex.length) == -1) return -1;
    }
    if (!ex.rpcForm && (conn->capabilityFlags & kCapBlankSeparators))
      BlankStatementSeparators(const_cast<SQLWCHAR*>(ex.text), ex.length);
    return result;
  }
  if (stmt->keptRequests[0] != nullptr && given == nullptr) {
    ex.rpcForm = true;
    return 0;
  }
  // A new text.
  ex.newText = true;
  ReplaceFlags(stmt->flags, kStmtKeepMask, kStmtKeepColumnBindings | kStmtKeepParamBindings);
  ResetStatement(stmt, 1);
  stmt->flags &= ~kStmtKeepMask;
  stmt->kindFlags &= uint16_t(~(kKindHeldComma | kKindProcedureCall));
  stmt->returnStatusMarker = 0;
  if (RewriteLargeNumerics(stmt, stmt->connection, &stmt->largeNumerics, given, &givenLength, &ex.largeNumerics) == 0)
    given = reinterpret_cast<const SQLWCHAR*>(ex.largeNumerics->data);
  if (ConnNewDateTimeTypes(conn)) ResolveDateTimeColumns(stmt, given, givenLength, 1);
  const int64_t capacity = (int64_t(givenLength) + 24) * 2;
  if (capacity > INT32_MAX) {
    PostDiagMessage(stmt, kMsgInvalidLength);
    return -1;
  }
  if (NewByteBuffer(stmt, &ex.translated, int32_t(capacity), 100) != 0) return -1;
  const int inserted = DoInsertions(stmt, conn, &ex.translated, given, givenLength);
  if (inserted == -1) return -1;
  ex.callSource = given;
  ex.callSourceLength = givenLength;
  const int translated = TranslateSqlText(stmt, conn, &ex.translated);
  if (translated == -1) return -1;
  result = Combine(Combine(result, inserted), translated);
  ex.rpcForm = (stmt->kindFlags & kKindRpcCall) != 0;
  ex.text = reinterpret_cast<const SQLWCHAR*>(ex.translated->data);
  ex.length = ex.translated->used / 2;
  if (!ex.rpcForm && (conn->capabilityFlags & kCapBlankSeparators))
    BlankStatementSeparators(reinterpret_cast<SQLWCHAR*>(ex.translated->data), ex.length);
  return result;
}

int WriteSetsFrom(Execution& ex, int64_t first, bool resume);

// The procedure call of set s into the request: the call the translation
// built holds set 1's values; every later set translates the call's text
// again, which builds the call with the values of the current set. A call
// the driver built itself (no text behind it) goes as built.
int WriteCallOfSet(Execution& ex, int64_t s) {
  StatementHandle* stmt = ex.stmt;
  const SQLWCHAR* source = ex.callSource;
  int32_t length = ex.callSourceLength;
  if (source == nullptr && stmt->text != nullptr) {
    source = reinterpret_cast<const SQLWCHAR*>(stmt->text->data);
    length = stmt->text->used / 2;
  }
  if (s > 1 && source != nullptr) {
    ByteBuffer* again = nullptr;
    if (NewByteBuffer(stmt, &again, int32_t(std::min<int64_t>((int64_t(length) + 24) * 2, INT32_MAX)), 100) != 0)
      return -1;
    FreeByteBuffer(stmt, &stmt->keptRequests[0]);
    const bool failed = DoInsertions(stmt, ex.conn, &again, source, length) == -1 ||
                        TranslateSqlText(stmt, ex.conn, &again) == -1;
    FreeByteBuffer(stmt, &again);
    if (failed) return -1;
  }
  ByteBuffer* call = stmt->keptRequests[0];
  if (call == nullptr) {
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return -1;
  }
  return AppendToRequest(ex.conn, stmt, call->data, call->used, ex.timeout, kPacketRpc) != 0 ? -1 : 0;
}

// Step: every parameter set into the one request. Returns 0, 1, -1, or 99
// when a value is awaited at execution time.
int WriteSets(Execution& ex) {
  StatementHandle* stmt = ex.stmt;
  DescriptorHandle* apd = CurrentApd(stmt);
  SQLUSMALLINT* status = stmt->ipd.arrayStatusPtr;
  SQLULEN* processed = stmt->ipd.rowsProcessedPtr;
  stmt->commandNumber = 1;
  int64_t sets = 1;
  // A text without markers runs once whatever the array size says: the
  // sets would all be the same statement.
  const bool hasValues = ex.rpcForm || (!ex.asGiven && stmt->markerCount > 0);
  if (apd->arraySize > 1 && hasValues && !(stmt->kindFlags & kKindNoParameterArray)) {
    // The set counters are 32 bits wide: refuse what they cannot count.
    if (apd->arraySize > uint32_t(INT32_MAX)) {
      PostDiagMessage(stmt, kMsgTooManyParameterSets);
      return -1;
    }
    stmt->kindFlags |= kKindParameterArray;
    stmt->rowCount = -1;
    stmt->flags &= ~kStmtCursorRowCountValid;
    sets = apd->arraySize;
  } else {
    stmt->kindFlags &= uint16_t(~kKindParameterArray);
  }
  stmt->setCount = int32_t(sets);
  if (status != nullptr)
    for (int64_t s = 0; s < sets; ++s) status[s] = SQL_PARAM_UNUSED;
  if (!ex.rpcForm && !ex.asGiven && stmt->markerCount > 0) PrepareLiteralSettings(ex.conn, &ex.settings);
  (void)processed;
  return WriteSetsFrom(ex, 1, false);
}

// The sets from `first` on; resume: the first one was begun and stopped
// at ex.parkMarker, whose value is now complete.
int WriteSetsFrom(Execution& ex, int64_t first, bool resume) {
  StatementHandle* stmt = ex.stmt;
  DescriptorHandle* apd = CurrentApd(stmt);
  SQLUSMALLINT* operations = apd->arrayStatusPtr;
  SQLULEN* processed = stmt->ipd.rowsProcessedPtr;
  const int64_t sets = stmt->setCount;
  const int markers = ex.rpcForm || ex.asGiven ? 0 : stmt->markerCount;
  const bool sendIgnored = (stmt->kindFlags & kKindCatalogProcedure) != 0;
  const bool executeSql = markers > 0 && sets == 1 && markers <= kMaxExecuteSqlMarkers &&
                          Tds7(ex.conn) && !ex.dataAtExec;
  const LiteralSettings& settings = ex.settings;
  int result = resume ? ex.parkResult : 0;
  bool written = resume || first > 1;
  // An array goes to the wire as its packets fill, so the request buffer
  // holds a few packets whatever the number of sets. Not when a value comes
  // at execution time: the statement would hold the connection while it
  // waits for the application.
  const bool stream = sets > 1 && !ex.dataAtExec;
  // A text that ends inside a string, a name or a block comment would take
  // the next set's text, and its values, into that run: it goes once, alone,
  // and the server reports its error.
  const bool openEnd = sets > 1 && !ex.rpcForm && SqlTextEndsInOpenRun(ex.text, ex.length);
  const int32_t flushAt = std::max<int32_t>(kArrayFlushBytes, 2 * ex.conn->packetSize);
  for (int64_t s = first; s <= sets; ++s) {
    if (stream && stmt->outgoing.used >= flushAt) {
      // A cancel from another thread stops the array between sets; what
      // went out is abandoned.
      if (stmt->flags & kStmtCancelRequested) return kArrayCancelled;
      if (SendFullPackets(ex.conn, stmt, ex.timeout) != 0) return -1;
    }
    if (openEnd && written && !(resume && s == first)) break;
    if (openEnd) ex.aloneSet = s;
    stmt->currentSet = int32_t(s);
    if (processed != nullptr) *processed = SQLULEN(s);
    if (resume && s == first) {
      const int r = WriteLiteralSet(ex, settings, ex.parkMarker + 1, ex.parkPos);
      if (r == -1) return -1;
      if (r == SQL_NEED_DATA) {
        ex.parkSet = s;
        ex.parkResult = Combine(result, ex.parkResult);
        return SQL_NEED_DATA;
      }
      result = Combine(result, r);
      continue;
    }
    if (!sendIgnored && SetIgnored(operations, s)) continue;
    if (written) {
      int rc;
      if (ex.rpcForm) {
        rc = AppendToRequest(ex.conn, stmt, &kRpcCallSeparator, 1, ex.timeout, kPacketRpc);
      } else {
        rc = AppendText(ex, kBatchSeparator, 2);
      }
      if (rc != 0) return -1;
    }
    written = true;
    int r = 0;
    if (ex.rpcForm && markers == 0) {
      if (WriteCallOfSet(ex, s) != 0) return -1;
    } else if (markers > 0) {
      r = 2;
      if (executeSql) r = WriteExecuteSql(ex);
      ex.executeSql = executeSql && r != 2;
      if (r == 2) r = WriteLiteralSet(ex, settings);
      if (r == -1) return -1;
      if (r == SQL_NEED_DATA) {
        ex.parkSet = s;
        ex.parkResult = Combine(result, ex.parkResult);
        return SQL_NEED_DATA;
      }
    } else {
      const int rc = ex.rpcForm ? -1 : AppendText(ex, ex.text, ex.length);
      if (rc != 0) return -1;
    }
    result = Combine(result, r);
  }
  // The one set sent is no array: no set succeeded when it failed.
  if (openEnd && ex.aloneSet > 0) stmt->kindFlags &= uint16_t(~kKindParameterArray);
  return result;
}

// Step: what the first result of the reply makes of the call's result.
int SettleResult(StatementHandle* stmt, int rc) {
  if (rc != 0 && rc != SQL_SUCCESS_WITH_INFO) return rc;
  if (stmt->resultState == kResultSet) {
    rc = Combine(rc, CheckCursorOptions(stmt));
  } else if (stmt->resultState == kResultRowCount && stmt->rowCount == 0 &&
             !ConnOdbc2(stmt->connection) && stmt->lastDoneCommand != kCommandPositionedUpdate &&
             stmt->lastDoneCommand != kCommandPositionedDelete) {
    // A searched UPDATE or DELETE that touched no row.
    rc = SQL_NO_DATA;
  }
  // Without an array the one set's status follows the call's result.
  if (!(stmt->kindFlags & kKindParameterArray) && stmt->ipd.arrayStatusPtr != nullptr &&
      stmt->markerCount > 0)
    stmt->ipd.arrayStatusPtr[0] = rc == SQL_SUCCESS_WITH_INFO ? SQL_PARAM_SUCCESS_WITH_INFO
                                  : rc == SQL_ERROR           ? SQL_PARAM_ERROR
                                                              : SQL_PARAM_SUCCESS;
  return rc;
}

// After the first reply call: a cancel that came in meanwhile wins.
int AfterReply(StatementHandle* stmt, int rc) {
  if (ReportCancel(stmt)) return -1;
  if (rc == -1 && !(stmt->kindFlags & kKindParameterArray) && stmt->ipd.arrayStatusPtr != nullptr &&
      stmt->markerCount > 0)
    stmt->ipd.arrayStatusPtr[0] = SQL_PARAM_ERROR;
  return SettleResult(stmt, rc);
}

// An asynchronous call whose reply data has not come: still executing, or,
// past the query time-out, failed with the results discarded.
int StillExecuting(StatementHandle* stmt, int timeout) {
  if (timeout > 0 && NowMs() - stmt->requestStart > int64_t(timeout) * 1000) {
    // The attention goes out and the rest of the reply is thrown away, as
    // for a synchronous read that timed out.
    stmt->flags |= kStmtAsyncPending;
    DiscardPendingResults(stmt);
    ClearAsync(stmt);
    PostDiagMessage(stmt, kMsgTimeoutExpired);
    return -1;
  }
  return SQL_STILL_EXECUTING;
}

// A walk stopped where its next token has not come: the call is still
// executing, for `function`, timed from the request's start.
int ParkAsync(StatementHandle* stmt, uint8_t function, int timeout) {
  stmt->flags |= kStmtAsyncPending;
  stmt->pendingFunction = function;
  return StillExecuting(stmt, timeout);
}

// The asynchronous execution under way: poll, read when data came, or time
// out.
int ContinueAsync(StatementHandle* stmt, int timeout) {
  if (stmt->pendingFunction != kPendingExecDirect) {
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return -1;
  }
  if (ReportCancel(stmt)) {
    ClearAsync(stmt);
    return -1;
  }
  int32_t ready = 0;
  if (CheckForPendingData(stmt, &ready) == -1) {
    ClearAsync(stmt);
    return -1;
  }
  if (!ready) return StillExecuting(stmt, timeout);
  // The reply has begun: the walk goes on as far as its tokens have come.
  ClearAsync(stmt);
  const int rc = ProcessTokens(stmt, kRequestSentMode | kLoopStatementOutcome | kLoopMayPark, timeout);
  if (rc == 2) return ParkAsync(stmt, kPendingExecDirect, timeout);
  return AfterReply(stmt, rc);
}

int SendAndRead(Execution& ex, int result);
int ParkExecution(Execution& ex);

}  // namespace

int AwaitReplyData(StatementHandle* stmt, uint8_t function) {
  const bool pending = (stmt->flags & kStmtAsyncPending) == kStmtAsyncPending;
  if (!pending && IsStatementActive(stmt) != 1) return 0;
  if (ReportCancel(stmt)) {
    ClearAsync(stmt);
    return -1;
  }
  int32_t ready = 1;
  if (ReplyOutstanding(stmt) && !ReplyTokenHeld(stmt) && CheckForPendingData(stmt, &ready) == -1) {
    ClearAsync(stmt);
    return -1;
  }
  if (ready) {
    ClearAsync(stmt);
    return 0;
  }
  return AwaitMoreReplyBytes(stmt, function);
}

void KeepRecordsOfAsyncCall(StatementHandle* stmt, uint8_t function) {
  const bool continuing =
      (stmt->flags & kStmtAsyncPending) == kStmtAsyncPending && stmt->pendingFunction == function;
  if (!continuing && (stmt->head.diag.flags & kDiagHasRecords)) ClearDiagRecords(stmt);
}

int ParkReplyWalk(StatementHandle* stmt, uint8_t function) {
  if ((stmt->flags & kStmtAsyncPending) != kStmtAsyncPending) stmt->requestStart = NowMs();
  return ParkAsync(stmt, function, StatementQueryTimeout(stmt));
}

int AwaitMoreReplyBytes(StatementHandle* stmt, uint8_t function) {
  if ((stmt->flags & kStmtAsyncPending) != kStmtAsyncPending) {
    stmt->flags |= kStmtAsyncPending;
    stmt->pendingFunction = function;
    stmt->requestStart = NowMs();
    return SQL_STILL_EXECUTING;
  }
  return StillExecuting(stmt, StatementQueryTimeout(stmt));
}

void EndAsyncCall(StatementHandle* stmt) { ClearAsync(stmt); }

namespace {

int Execute(StatementHandle* stmt, SQLWCHAR* givenText, SQLINTEGER givenLength) {
  Execution ex;
  ex.stmt = stmt;
  ex.conn = stmt->connection;
  ex.timeout = StatementQueryTimeout(stmt);
  if ((stmt->flags & kStmtAsyncPending) == kStmtAsyncPending) return ContinueAsync(stmt, ex.timeout);
  ex.async = IsStatementActive(stmt) != 0;
  ex.prepared = (stmt->kindFlags & kKindExecutingPrepared) != 0;
  ex.asGiven = (stmt->kindFlags & kKindSendAsGiven) != 0;

  int64_t count = 0;
  if (givenText != nullptr) {
    if (givenLength == SQL_NTS) {
      while (givenText[count] != 0) ++count;
    } else if (givenLength < 0) {
      PostDiagMessage(stmt, kMsgInvalidLength);
      return -1;
    } else {
      count = givenLength;
    }
    if (count > INT32_MAX / 2 - 64) {
      PostDiagMessage(stmt, kMsgInvalidLength);
      return -1;
    }
  } else if (!ex.prepared && stmt->keptRequests[0] == nullptr) {
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return -1;
  }
  const SQLWCHAR* text = givenText;
  int32_t length = int32_t(count);
  ex.given = givenText;
  ex.givenLength = length;

  auto finish = [&](int rc) {
    // Clean-up whatever the result.
    if (ex.newText && ex.translated != nullptr) {
      FreeByteBuffer(stmt, &stmt->text);
      stmt->text = ex.translated;
      ex.translated = nullptr;
    }
    FreeByteBuffer(stmt, &ex.translated);
    FreeByteBuffer(stmt, &ex.scratch);
    FreeByteBuffer(stmt, &ex.largeNumerics);
    if (ex.rpcForm) FreeByteBuffer(stmt, &stmt->keptRequests[0]);
    if (rc == -1) {
      DropRequest(stmt);
      const bool holdsWire = stmt->connection->io.activeStatement == stmt &&
                             (stmt->connection->io.wireFlags & kWireHeld);
      if (!holdsWire) {
        stmt->flags &= ~kStmtCursorOpening;
        if (!ex.prepared) {
          ReplaceFlags(stmt->flags, kStmtKeepMask,
                       kStmtKeepColumnBindings | kStmtKeepParamBindings | kStmtKeepResultState);
          ResetStatement(stmt, 1);
          stmt->flags &= ~kStmtKeepMask;
        }
      }
    }
    std::free(ex.unwrapped);
    if (rc != SQL_STILL_EXECUTING) stmt->pendingFunction = 0;
    if (ex.restoreRpcCall && rc != SQL_NEED_DATA) stmt->kindFlags |= kKindRpcCall;
    return rc;
  };

  // Date/time escapes become plain literals for servers with those types;
  // a text the driver built itself (sent as given) holds none, and a
  // prepared execution runs the statement's kept text, not this one.
  if (text != nullptr && !ex.asGiven && !ex.prepared && ConnNewDateTimeTypes(ex.conn)) {
    SQLWCHAR* edited = const_cast<SQLWCHAR*>(text);
    int32_t editedLength = length;
    if (UnwrapDateTimeEscapes(stmt, &edited, &editedLength) == -1) return finish(-1);
    if (edited != text) {
      // A new text in a block of its own; the application's is never written.
      ex.unwrapped = edited;
      text = edited;
      length = editedLength;
    }
  }

  // State checks.
  if ((stmt->flags & (kStmtDataAtExecAwaited | kStmtCursorOpen)) ||
      (stmt->resultState == kResultSet && ReplyOutstanding(stmt))) {
    PostDiagMessage(stmt, kMsgInvalidCursorState);
    return finish(-1);
  }
  // What is left of this statement's own earlier reply (further row counts
  // or messages) goes first.
  if (ReplyOutstanding(stmt) && ProcessTokens(stmt, kDrainRestOfReply, ex.timeout) == -1)
    return finish(-1);
  ConnectionHandle* conn = ex.conn;
  StatementHandle* holder = conn->io.activeStatement;
  if ((conn->io.wireFlags & kWireHeld) && holder != nullptr && IsConnectionBusy(conn, stmt)) {
    PostDiagMessage(stmt, holder == stmt ? kMsgInvalidCursorState : kMsgConnectionBusy);
    return finish(-1);
  }
  stmt->currentSet = 1;
  // An execution that waited for values and was abandoned gives back what
  // it held.
  if (DataAtExecution* dae = DataAtExecutionOf(stmt, false);
      dae != nullptr && dae->saved != nullptr && static_cast<SavedExecution*>(dae->saved)->ex.restoreRpcCall)
    stmt->kindFlags |= kKindRpcCall;
  DropDataAtExecution(stmt);

  int result = PrepareText(ex, text, length);
  if (result == -1) return finish(-1);
  if (!ex.rpcForm && !ex.asGiven && CheckMarkers(ex) == -1) return finish(-1);

  // From the transaction begun before the work until the work is sent.
  std::unique_lock<std::recursive_mutex> work(TransactionWorkLock(conn), std::defer_lock);
  if (BeginsTransactionBeforeWork(stmt)) work.lock();
  const int session = ApplySessionOptions(stmt, ex.text, ex.length, ex.rpcForm ? 1 : 0);
  if (session != 0 && session != SQL_SUCCESS_WITH_INFO) return finish(session);
  result = Combine(result, session);

  // A scrollable or updatable cursor: the text opens a server cursor.
  if (!ex.rpcForm && !ex.asGiven) {
    const int opened = OpenServerCursor(stmt, ex.text, ex.length, ex.timeout);
    if (opened == -1) return finish(-1);
    if (opened != 100) {
      result = Combine(result, opened);
      if (stmt->flags & kStmtCursorOpen) result = Combine(result, CheckCursorOptions(stmt));
      return finish(result);
    }
  }

  // Values of text, ntext and image columns at execution time may go as
  // orphan texts: the statement is then held back until they are in.
  if (ex.dataAtExec && !ex.rpcForm && !ex.asGiven && CurrentApd(stmt)->arraySize <= 1) {
    PrepareLiteralSettings(conn, &ex.settings);
    const int held = PrepareLongDataStatement(stmt, ex.text, ex.length, ex.timeout, &ex.settings);
    if (held != 0) return finish(held);
  }

  const int written = WriteSets(ex);
  if (written < 0) {
    // Packets of the request already on the wire: the server is told to
    // ignore the message, and its answer is read, so the connection is
    // ready for the next request.
    if (stmt->outgoing.partSent) AbandonRequest(stmt);
    if (written == kArrayCancelled && !ReportCancel(stmt)) PostDiagMessage(stmt, kMsgCancelled);
    return finish(-1);
  }
  if (written == SQL_NEED_DATA) {
    ex.parkResult = Combine(result, ex.parkResult);
    return finish(ParkExecution(ex));
  }
  result = Combine(result, written);
  return finish(SendAndRead(ex, result));
}

}  // namespace

namespace {

// Work sent in manual-commit mode is inside a transaction from the first
// statement on. Noted once the request is on the wire: a commit clears the
// bit before it sends its own batch, so a request noted after that clear
// keeps the bit set, and one noted before it went to the server first and
// is committed with the rest. The driver's own round trips (the end itself,
// its queries, prepares and unprepares) are not the application's work and
// note nothing.
void NoteWorkSent(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  if (stmt->endsTransaction || InDriverRoundTrip()) return;
  if (GetConnectionAttributeSlot(conn, SQL_ATTR_AUTOCOMMIT) == SQL_AUTOCOMMIT_OFF ||
      (conn->flags & kConnAutocommitPending))
    SetConnectionFlags(conn, kConnTransactionOpen, true);
}

// Sends the request written for ex and reads the first reply.
int SendAndRead(Execution& ex, int result) {
  StatementHandle* stmt = ex.stmt;
  ConnectionHandle* conn = ex.conn;
  if (stmt->outgoing.used == 0) {
    // Every set was ignored: nothing to send.
    stmt->resultState = kResultNone;
    return result;
  }
  stmt->currentSet = 1;
  stmt->currentParameter = 1;
  stmt->procedureResults = (stmt->kindFlags & kKindRpcCall) ? 1 : 0;
  if (stmt->ipd.rowsProcessedPtr != nullptr) *stmt->ipd.rowsProcessedPtr = 1;
  // A synchronous request reads the first reply packet in the same
  // exchange; an asynchronous one only sends.
  if (!ex.async) stmt->flags |= kStmtRequestUnderWay;
  const int sent = SendRequest(conn, stmt, kStatusEndOfMessage, ex.timeout);
  stmt->flags &= ~kStmtRequestUnderWay;
  if (sent != 0) return -1;
  NoteWorkSent(stmt);
  // sp_executesql, or the call of the statement's prepared plan (sp_execute
  // with its handle, or the procedure generated on TDS 4.2), runs the
  // client's own text: its statements end in DONEINPROC tokens.
  const bool planCall = ex.prepared && ex.rpcForm && stmt->planState > 0;
  BeginReply(stmt, (ex.executeSql || planCall) && !(stmt->kindFlags & kKindParameterArray));

  if (ex.async) {
    stmt->requestStart = NowMs();
    int32_t ready = 0;
    if (CheckForPendingData(stmt, &ready) == -1) return -1;
    if (!ready) {
      stmt->flags |= kStmtAsyncPending;
      stmt->pendingFunction = kPendingExecDirect;
      return SQL_STILL_EXECUTING;
    }
  }
  const int rc =
      ProcessTokens(stmt, kRequestSentMode | kLoopStatementOutcome | (ex.async ? kLoopMayPark : 0), ex.timeout);
  if (rc == 2) return ParkAsync(stmt, kPendingExecDirect, ex.timeout);
  const int settled = AfterReply(stmt, rc);
  if (ex.aloneSet > 1) {
    // The sets before it were set aside: the outcome is that set's.
    SQLUSMALLINT* status = stmt->ipd.arrayStatusPtr;
    if (status != nullptr) {
      status[ex.aloneSet - 1] = status[0];
      status[0] = SQL_PARAM_UNUSED;
    }
    if (stmt->ipd.rowsProcessedPtr != nullptr) *stmt->ipd.rowsProcessedPtr = SQLULEN(ex.aloneSet);
  }
  if (settled == -1) return -1;
  return settled == 0 ? result : Combine(result, settled);
}

// Keeps the execution for SQLParamData: the awaited parameter is due and
// the statement waits for values.
int ParkExecution(Execution& ex) {
  StatementHandle* stmt = ex.stmt;
  DataAtExecution* dae = DataAtExecutionOf(stmt, true);
  auto* saved = dae != nullptr ? new (std::nothrow) SavedExecution : nullptr;
  if (saved == nullptr) {
    PostDiagMessage(stmt, kMsgOutOfMemory);
    return -1;
  }
  saved->text.assign(ex.text, ex.text + ex.length);
  saved->ex = ex;
  saved->ex.text = saved->text.data();
  saved->ex.unwrapped = nullptr;
  saved->ex.given = nullptr;
  saved->ex.callSource = nullptr;
  saved->ex.translated = nullptr;
  saved->ex.scratch = nullptr;
  dae->saved = saved;
  dae->freeSaved = FreeSavedExecution;
  stmt->currentSet = int32_t(ex.parkSet);
  stmt->currentParameter = uint16_t(ex.parkMarker);
  dae->params[ex.parkMarker - 1].state = kDaeDue;
  stmt->flags |= kStmtDataAtExecAwaited;
  return SQL_NEED_DATA;
}

}  // namespace

int CloseParameterSet(StatementHandle* stmt, int setFailed, int setWithInfo) {
  if (!(stmt->kindFlags & kKindParameterArray) || (stmt->flags & kStmtCursorOpen)) return 0;
  const int64_t sets = stmt->setCount;
  if (sets <= 1) return 0;
  DescriptorHandle* apd = CurrentApd(stmt);
  const SQLUSMALLINT* operations =
      (stmt->kindFlags & kKindCatalogProcedure) ? nullptr : apd->arrayStatusPtr;
  SQLUSMALLINT* status = stmt->ipd.arrayStatusPtr;
  SQLULEN* processed = stmt->ipd.rowsProcessedPtr;
  int64_t set = stmt->currentSet < 1 ? 1 : stmt->currentSet;
  // Ignored sets were not sent: no DONE belongs to them.
  while (set <= sets && SetIgnored(operations, set)) ++set;
  if (set > sets) {
    stmt->currentSet = int32_t(sets + 1);
    return 1;
  }
  if (status != nullptr)
    status[set - 1] = setFailed ? SQL_PARAM_ERROR
                      : setWithInfo ? SQL_PARAM_SUCCESS_WITH_INFO
                                    : SQL_PARAM_SUCCESS;
  if (processed != nullptr) *processed = SQLULEN(set);
  ++set;
  while (set <= sets && SetIgnored(operations, set)) ++set;
  if (set > sets && processed != nullptr) *processed = SQLULEN(sets);
  stmt->currentSet = int32_t(std::min<int64_t>(set, sets + 1));
  stmt->currentParameter = 1;
  return 1;
}

int32_t OpenParameterSet(StatementHandle* stmt) {
  if (!(stmt->kindFlags & kKindParameterArray) || (stmt->flags & kStmtCursorOpen)) return -1;
  const int64_t sets = stmt->setCount;
  if (sets <= 1) return -1;
  const SQLUSMALLINT* operations =
      (stmt->kindFlags & kKindCatalogProcedure) ? nullptr : CurrentApd(stmt)->arrayStatusPtr;
  int64_t set = stmt->currentSet < 1 ? 1 : stmt->currentSet;
  // Ignored sets were not sent: the reply speaks of the next one sent.
  while (set <= sets && SetIgnored(operations, set)) ++set;
  return set > sets ? -1 : int32_t(set);
}

void RegroupParameterSets(StatementHandle* stmt, const SetOutcomeList& outcomes) {
  const int64_t count = outcomes.Count();
  SQLUSMALLINT* status = stmt->ipd.arrayStatusPtr;
  const int64_t sets = stmt->setCount;
  if (sets <= 1 || count <= sets) return;
  DescriptorHandle* apd = CurrentApd(stmt);
  const SQLUSMALLINT* operations =
      (stmt->kindFlags & kKindCatalogProcedure) ? nullptr : apd->arrayStatusPtr;
  int64_t sent = 0;
  for (int64_t s = 1; s <= sets; ++s) sent += SetIgnored(operations, s) ? 0 : 1;
  if (sent == 0 || count % sent != 0) return;
  const int64_t perSet = count / sent;
  int64_t next = 0;
  // setOf[i]: the set (1-based) of the i-th set sent.
  std::vector<int32_t> setOf;
  setOf.reserve(size_t(sent));
  for (int64_t s = 1; s <= sets; ++s) {
    if (SetIgnored(operations, s)) continue;
    setOf.push_back(int32_t(s));
    int worst = 0;
    for (int64_t k = 0; k < perSet; ++k, ++next) worst = std::max(worst, outcomes.RankAt(next));
    if (status != nullptr)
      status[s - 1] = worst == 2 ? SQL_PARAM_ERROR : worst == 1 ? SQL_PARAM_SUCCESS_WITH_INFO : SQL_PARAM_SUCCESS;
  }
  // Messages were numbered by DONE, one set a DONE: each takes the set its
  // DONE belongs to.
  for (DiagRecord* r = stmt->head.diag.head; r != nullptr; r = r->next) {
    if (r->replyPosition <= 0) continue;
    const int64_t sentIndex = (int64_t(r->replyPosition) - 1) / perSet;
    if (sentIndex < sent) r->rowNumber = setOf[size_t(sentIndex)];
    r->replyPosition = 0;
  }
}

int SendLanguageBatch(StatementHandle* stmt, const SQLWCHAR* text, int32_t length,
                                 int queryTimeout) {
  ConnectionHandle* conn = stmt->connection;
  if (text == nullptr) return -1;
  if (length == kNulTerminatedWide) {
    length = 0;
    while (text[length] != 0) ++length;
  }
  if (length < 0 || length > INT32_MAX / 2 - 64) {
    PostDiagMessage(stmt, kMsgInvalidLength);
    return -1;
  }
  // Whatever is left of an earlier reply on this statement goes first.
  if (ReplyOutstanding(stmt) && ProcessTokens(stmt, kDrainRestOfReply, queryTimeout) == -1)
    return -1;
  if (conn->transport == nullptr || conn->io.connectionDead) {
    PostDiagMessage(stmt, kMsgCommunicationLink);
    return -1;
  }
  // The driver's own batches are always read synchronously.
  const uint32_t asyncBits = stmt->flags & kStmtAsyncPending;
  ReplaceFlags(stmt->flags, kStmtAsyncPending, kStmtRequestUnderWay);
  stmt->outgoing.used = 0;
  int rc = AppendToRequest(conn, stmt, text, length * 2, queryTimeout, kPacketBatch);
  if (rc == 0) rc = SendRequest(conn, stmt, kStatusEndOfMessage, queryTimeout);
  if (rc != 0) {
    stmt->outgoing.used = 0;
    ReplaceFlags(stmt->flags, kStmtAsyncPending, asyncBits);
    return -1;
  }
  NoteWorkSent(stmt);
  BeginReply(stmt);
  rc = ProcessTokens(stmt, kRequestSentMode, queryTimeout);
  ReplaceFlags(stmt->flags, kStmtAsyncPending, asyncBits);
  return rc;
}

bool UndoByteWidening(const ConnectionHandle* connection, const SQLWCHAR* text, SQLINTEGER length,
                      std::u16string* out) {
  if (connection == nullptr || text == nullptr || connection->clientCodePage != 106) return false;
  size_t n = 0;
  if (length == SQL_NTS)
    while (text[n] != 0) ++n;
  else if (length > 0)
    n = size_t(length);
  bool fourByte = false, control = false;
  size_t i = 0;
  // Well-formed UTF-8 only: no overlong forms, surrogates or values above
  // U+10FFFF.
  while (i < n) {
    const SQLWCHAR b = text[i];
    if (b > 0xFF) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    int more;
    char32_t low;
    if (b >= 0xC2 && b <= 0xDF) more = 1, low = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) more = 2, low = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) more = 3, low = 0x10000;
    else return false;
    if (i + size_t(more) >= n) return false;
    char32_t c = b & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      const SQLWCHAR t = text[i + size_t(k)];
      if (t < 0x80 || t > 0xBF) return false;
      control = control || t < 0xA0;
      c = (c << 6) | (t & 0x3F);
    }
    if (c < low || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    fourByte = fourByte || more == 3;
    i += size_t(more) + 1;
  }
  if (!fourByte || !control) return false;
  out->clear();
  out->reserve(n);
  for (i = 0; i < n;) {
    const SQLWCHAR b = text[i];
    const int more = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = more == 0 ? b : char32_t(b & (0x3F >> more));
    for (int k = 1; k <= more; ++k) c = (c << 6) | (text[i + size_t(k)] & 0x3F);
    if (c >= 0x10000) {
      out->push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      out->push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out->push_back(char16_t(c));
    }
    i += size_t(more) + 1;
  }
  return true;
}

int ExecuteStatementText(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER length) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt, EntryKind::kKeepDiagnostics);
  KeepRecordsOfAsyncCall(stmt, kPendingExecDirect);
  // Only an application's text can have come widened byte by byte: not one
  // the driver built (its catalog texts undo their names' widening), nor a
  // prepared statement's (undone when prepared).
  std::u16string decoded;
  if (!(stmt->kindFlags & (kKindSendAsGiven | kKindExecutingPrepared)) &&
      UndoByteWidening(stmt->connection, text, length, &decoded))
    return Execute(stmt, reinterpret_cast<SQLWCHAR*>(decoded.data()), SQLINTEGER(decoded.size()));
  const int rc = Execute(stmt, text, length);
  return rc;
}

int ResumeExecution(StatementHandle* stmt) {
  DataAtExecution* dae = DataAtExecutionOf(stmt, false);
  if (dae == nullptr || dae->saved == nullptr) {
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return -1;
  }
  Execution& ex = static_cast<SavedExecution*>(dae->saved)->ex;
  // The held request is the work the BEGIN sent at SQLExecute began a
  // transaction for: from the end of the wait for values until it is sent,
  // no end of the transaction comes between (SQLEndTran checks that wait
  // under this lock).
  std::unique_lock<std::recursive_mutex> work(TransactionWorkLock(ex.conn), std::defer_lock);
  if (BeginsTransactionBeforeWork(stmt)) work.lock();
  int rc = WriteSetsFrom(ex, ex.parkSet, true);
  if (rc == SQL_NEED_DATA) {
    dae->params[ex.parkMarker - 1].state = kDaeDue;
    stmt->currentSet = int32_t(ex.parkSet);
    stmt->currentParameter = uint16_t(ex.parkMarker);
    return SQL_NEED_DATA;
  }
  stmt->flags &= ~kStmtDataAtExecAwaited;
  if (rc != -1) rc = SendAndRead(ex, rc);
  if (rc == -1) {
    AbandonRequest(stmt);
    stmt->outgoing.used = 0;
  }
  if (rc != SQL_STILL_EXECUTING) stmt->pendingFunction = 0;
  if (ex.restoreRpcCall) stmt->kindFlags |= kKindRpcCall;
  DropDataAtExecution(stmt);
  return rc;
}
