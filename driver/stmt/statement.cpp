// Statement record life: allocation with the implicit descriptors, reset
// steered by the keep bits, release, plan drop, and the text copy-out.
#include "driver/stmt/statement.h"
#include "driver/stmt/prepared_call_plan.h"
#include "driver/stmt/server_cursors.h"

#include "driver/stmt/data_at_execution.h"
#include "driver/stmt/token_loop.h"

#include <cstdlib>
#include <cstring>

#include "driver/stmt/statement_attribute_checks.h"
#include "driver/sqltext/statement_rewrites.h"
#include "driver/stmt/datetime_retyping.h"
#include "driver/stmt/descriptors.h"
#include "driver/core/heap.h"
#include "driver/tds/packet_io.h"
#include "driver/tds/rpc_writer.h"
#include "driver/stmt/server_prepare.h"
#include "driver/stmt/statement_execution.h"
#include "driver/stmt/statement_results.h"
#include "driver/core/attribute_numbers.h"
#include "driver/stmt/async_state.h"
#include "driver/sqltext/parameter_markers.h"
#include "driver/stmt/prepare_request.h"

// Slot of a statement attribute in a value block; -1 when it has none.

namespace {

// Statement attributes read while allocating.
constexpr int32_t kAttrQueryTimeout = SQL_ATTR_QUERY_TIMEOUT;          // 0
constexpr int32_t kAttrRowBindType = SQL_ATTR_ROW_BIND_TYPE;           // 5
constexpr int32_t kAttrCursorType = SQL_ATTR_CURSOR_TYPE;              // 6
constexpr int32_t kAttrConcurrency = SQL_ATTR_CONCURRENCY;             // 7
constexpr int32_t kAttrRowsetSize = SQL_ROWSET_SIZE;                   // 9
constexpr int32_t kAttrParamBindType = SQL_ATTR_PARAM_BIND_TYPE;       // 18
constexpr int32_t kAttrParamBindOffset = SQL_ATTR_PARAM_BIND_OFFSET_PTR;  // 17
constexpr int32_t kAttrParamStatus = SQL_ATTR_PARAM_STATUS_PTR;        // 20
constexpr int32_t kAttrParamsProcessed = SQL_ATTR_PARAMS_PROCESSED_PTR;  // 21
constexpr int32_t kAttrParamsetSize = SQL_ATTR_PARAMSET_SIZE;          // 22
constexpr int32_t kAttrRowBindOffset = SQL_ATTR_ROW_BIND_OFFSET_PTR;   // 23
constexpr int32_t kAttrRowStatus = SQL_ATTR_ROW_STATUS_PTR;            // 25
constexpr int32_t kAttrRowsFetched = SQL_ATTR_ROWS_FETCHED_PTR;        // 26
constexpr int32_t kAttrRowArraySize = SQL_ATTR_ROW_ARRAY_SIZE;         // 27
constexpr int32_t kAttrAppRowDesc = SQL_ATTR_APP_ROW_DESC;             // 10010
constexpr int32_t kAttrAppParamDesc = SQL_ATTR_APP_PARAM_DESC;         // 10011

int64_t BlockValue(const int64_t* block, int32_t attribute) {
  int slot = StatementAttributeSlot(attribute);
  return slot >= 0 ? block[slot] : 0;
}

template <typename T>
T* BlockPointer(const int64_t* block, int32_t attribute) {
  return reinterpret_cast<T*>(static_cast<intptr_t>(BlockValue(block, attribute)));
}

// Removes stmt from its connection's statement list.
void Unregister(ConnectionHandle* conn, StatementHandle* stmt) {
  SectionLock wire(&conn->wireLock);
  ElementArray* list = conn->statements;
  if (list != nullptr) {
    for (int i = 1; i <= list->count; ++i) {
      StatementHandle* held = nullptr;
      GetElement(list, &held, i);
      if (held == stmt) {
        ClearElement(conn, list, i);
        break;
      }
    }
  }
}

void FreeBlock(void* handle, void** block) {
  if (*block != nullptr) {
    HandleFree(handle, *block);
    *block = nullptr;
  }
}

template <typename T>
void FreeTyped(void* handle, T** block) {
  void* b = *block;
  FreeBlock(handle, &b);
  *block = nullptr;
}

// Zeroes every record of an IRD; the records are ColumnInfo.
void ClearIrdRecords(StatementHandle* stmt) {
  ElementArray* records = stmt->ird.records;
  if (records == nullptr) return;
  std::memset(records->elements, 0, static_cast<size_t>(records->capacity) * records->elementSize);
  records->count = 0;
}

}  // namespace

int64_t GetStatementAttributeValue(const StatementHandle* stmt, int32_t attribute) {
  int slot = StatementAttributeSlot(attribute);
  return slot >= 0 ? stmt->attributes[slot] : 0;
}

int StatementQueryTimeout(const StatementHandle* stmt) {
  const int64_t t = GetStatementAttributeValue(stmt, SQL_ATTR_QUERY_TIMEOUT);
  return t > 0 && t < INT32_MAX / 1000 ? int(t) : 0;
}

int ConnectionRequestTimeout(const ConnectionHandle* connection) {
  const int64_t t = GetConnectionAttributeSlot(connection, SQL_ATTR_CONNECTION_TIMEOUT);
  return t > 0 && t < INT32_MAX / 1000 ? int(t) : 0;
}

int StatementReadTimeout(const StatementHandle* stmt) {
  const int t = StatementQueryTimeout(stmt);
  return t > 0 ? t : ConnectionRequestTimeout(stmt->connection);
}

int CombineReturnCodes(int a, int b) {
  if (a == SQL_ERROR || b == SQL_ERROR) return SQL_ERROR;
  if (a == SQL_SUCCESS_WITH_INFO || b == SQL_SUCCESS_WITH_INFO) return SQL_SUCCESS_WITH_INFO;
  return SQL_SUCCESS;
}

void InitStatementOptions(int64_t* values) {
  std::memset(values, 0, sizeof(int64_t) * kStmtAttrSlotCount);
  static const struct {
    int32_t attribute;
    int64_t value;
  } kDefaults[] = {
      {SQL_ATTR_CONCURRENCY, SQL_CONCUR_READ_ONLY},
      {SQL_ROWSET_SIZE, 1},
      {SQL_ATTR_SIMULATE_CURSOR, SQL_SC_TRY_UNIQUE},
      {SQL_ATTR_RETRIEVE_DATA, SQL_RD_ON},
      {SQL_ATTR_PARAMSET_SIZE, 1},
      {SQL_ATTR_ROW_ARRAY_SIZE, 1},
      {kStmtAttrTextPtrLogging, 1},
  };
  for (const auto& d : kDefaults) values[StatementAttributeSlot(d.attribute)] = d.value;
}

bool IsStatementHandle(const void* handle) { return HandleTypeOf(handle) == kHandleStatement; }

ConnectionHandle* StatementConnection(const StatementHandle* statement) {
  return statement != nullptr ? statement->connection : nullptr;
}

int64_t StatementRowCount(StatementHandle* statement) { return statement->rowCount; }

// The kind of the statement that ran last is the command code of its last
// DONE token (193 SELECT, 195 INSERT, ...); codes beyond the table are
// unknown (0).
int StatementKindCode(StatementHandle* statement) {
  const uint16_t kind = statement->lastDoneCommand;
  return kind > 258 ? 0 : kind;
}

StatementHandle* AllocStatementRecord(ConnectionHandle* conn) {
  auto* stmt = static_cast<StatementHandle*>(HandleAlloc(conn, sizeof(StatementHandle)));
  if (stmt == nullptr) return nullptr;
  stmt->head.tag.handleType = kHandleStatement;
  stmt->connection = conn;
  InitImplicitDescriptor(&stmt->ipd, kHandleImplParamDescriptor, conn, stmt);
  InitImplicitDescriptor(&stmt->apd, kHandleAppDescriptor, conn, stmt);
  InitImplicitDescriptor(&stmt->ird, kHandleImplRowDescriptor, conn, stmt);
  InitImplicitDescriptor(&stmt->ard, kHandleAppDescriptor, conn, stmt);
  stmt->ipd.stateFlags = kDescConsistent;
  stmt->apd.stateFlags = kDescConsistent;
  stmt->ard.stateFlags = kDescConsistent;
  stmt->currentSet = 1;
  stmt->setCount = 1;
  stmt->parametersComplete = 1;
  stmt->rowCount = -1;
  stmt->cursor.rowCount = -1;
  stmt->flags = kStmtKeepColumnBindings | kStmtKeepParamBindings;

  const int64_t* block = conn->defaultStatementAttributes;
  // Defaults first, so attributes the connection does not pass on keep
  // their documented starting values.
  InitStatementOptions(stmt->attributes);
  if (conn->internalStatement != nullptr) {
    for (int32_t a = -2; a <= 24; ++a)
      stmt->attributes[StatementAttributeSlot(a)] = block[StatementAttributeSlot(a)];
  } else {
    stmt->attributes[StatementAttributeSlot(kAttrQueryTimeout)] =
        block[StatementAttributeSlot(kAttrQueryTimeout)];
  }

  // The connection block as a whole is only meaningful once a first
  // statement exists; the internal statement keeps its own defaults.
  const int64_t* source = conn->internalStatement != nullptr ? block : stmt->attributes;
  stmt->cursorTypeRequested = stmt->cursorTypeInEffect =
      static_cast<int32_t>(BlockValue(source, kAttrCursorType));
  stmt->concurrencyRequested = stmt->concurrencyInEffect =
      static_cast<int32_t>(BlockValue(source, kAttrConcurrency));
  stmt->apd.arraySize = static_cast<uint32_t>(BlockValue(source, kAttrParamsetSize));
  stmt->ard.arraySize = static_cast<uint32_t>(BlockValue(source, kAttrRowArraySize));
  stmt->ard.rowsetSize = static_cast<uint32_t>(BlockValue(source, kAttrRowsetSize));
  stmt->apd.bindType = static_cast<uint64_t>(BlockValue(source, kAttrParamBindType));
  stmt->ard.bindType = static_cast<uint64_t>(BlockValue(source, kAttrRowBindType));
  stmt->apd.bindOffsetPtr = BlockPointer<SQLLEN>(source, kAttrParamBindOffset);
  stmt->ard.bindOffsetPtr = BlockPointer<SQLLEN>(source, kAttrRowBindOffset);
  stmt->ipd.rowsProcessedPtr = BlockPointer<SQLULEN>(source, kAttrParamsProcessed);
  stmt->ird.rowsProcessedPtr = BlockPointer<SQLULEN>(source, kAttrRowsFetched);
  stmt->ipd.arrayStatusPtr = BlockPointer<SQLUSMALLINT>(source, kAttrParamStatus);
  stmt->ird.arrayStatusPtr = BlockPointer<SQLUSMALLINT>(source, kAttrRowStatus);

  stmt->currentArd = &stmt->ard;
  stmt->currentApd = &stmt->apd;
  auto* explicitArd = BlockPointer<DescriptorHandle>(source, kAttrAppRowDesc);
  auto* explicitApd = BlockPointer<DescriptorHandle>(source, kAttrAppParamDesc);

  // Register in the connection's statement list, out of reach of the walks
  // over it until the record and its locks are built.
  stmt->retired = true;
  SectionLock wire(&conn->wireLock);
  if (conn->statements == nullptr)
    conn->statements = NewElementArray(conn, 5, 5, sizeof(StatementHandle*));
  ElementArray* grown = nullptr;
  if (conn->statements != nullptr) {
    grown = SetElement(conn, conn->statements, FirstEmptySlot(conn->statements), &stmt);
    if (grown != nullptr) conn->statements = grown;
  }
  if (grown != nullptr) {
    // An explicit descriptor set on the connection counts this statement.
    if (explicitArd != nullptr && explicitArd != &stmt->ard) {
      stmt->currentArd = explicitArd;
      ++explicitArd->useCount;
    }
    if (explicitApd != nullptr && explicitApd != &stmt->apd) {
      stmt->currentApd = explicitApd;
      ++explicitApd->useCount;
    }
  }
  wire.Release();
  if (grown == nullptr) {
    HandleFree(conn, stmt);
    return nullptr;
  }

  stmt->outgoing.buffer = static_cast<uint8_t*>(HandleAlloc(conn, kOutgoingMessageSize));
  if (stmt->outgoing.buffer == nullptr) {
    Unregister(conn, stmt);
    if (stmt->currentArd != &stmt->ard) --stmt->currentArd->useCount;
    if (stmt->currentApd != &stmt->apd) --stmt->currentApd->useCount;
    HandleFree(conn, stmt);
    return nullptr;
  }
  stmt->outgoing.capacity = kOutgoingMessageSize;
  stmt->outgoing.partSent = false;
  stmt->outgoing.used = 0;

  CritSecInit(&stmt->mainLock);
  CritSecInit(&stmt->cancelLock);
  SectionLock walks(&conn->wireLock);
  stmt->retired = false;
  return stmt;
}

int ResetStatement(StatementHandle* stmt, int full) {
  const uint32_t keep = stmt->flags;
  stmt->parametersComplete = 1;
  if (full) {
    if (!(keep & kStmtKeepColumnBindings)) {
      DescriptorHandle* ard = stmt->currentArd;
      MarkDescRecordsChanged(ard);
      if (ard->records != nullptr) {
        std::memset(ard->records->elements, 0,
                    static_cast<size_t>(ard->records->capacity) * ard->records->elementSize);
        ard->records->count = 0;
      }
      ard->stateFlags = 0;
      ard->bookmark.dataPtr = nullptr;
    }
    if (!(keep & kStmtKeepParamBindings)) {
      DescriptorHandle* apd = stmt->currentApd;
      FreeDescRecords(apd);
      apd->stateFlags = 0;
      FreeDescRecords(&stmt->ipd);
      stmt->ipd.stateFlags = 0;
      stmt->currentParameter = 0;
      stmt->firstDefaultParameter = 0;
      stmt->kindFlags &= static_cast<uint16_t>(~kKindLongDataMode);
    }
    if (!(keep & kStmtKeepText)) {
      FreeByteBuffer(stmt, &stmt->restoreText);
      FreeByteBuffer(stmt, &stmt->text);
      FreeTyped(stmt, &stmt->markerOffsets);
      stmt->markerCount = 0;
      stmt->kindFlags &= static_cast<uint16_t>(~(kKindLongDataMode | kKindRpcCall));
      FreeBlock(stmt, &stmt->longDataBuffers[0]);
      FreeBlock(stmt, &stmt->longDataBuffers[1]);
    }
    const bool cursorPlan = stmt->preparedHandle != 0 && NeedsServerCursor(stmt) != 0;
    if (!(keep & kStmtKeepResultState) && (!cursorPlan || !(keep & kStmtKeepText))) {
      if (stmt->rowColumns != 0 && stmt->ird.records != nullptr && stmt->ird.records->count > 0) {
        ClearIrdRecords(stmt);
        // The types found for the columns of a kept text hold for its next
        // execution as well.
        if (stmt->dateTimeColumns != nullptr && !(keep & kStmtKeepText)) stmt->dateTimeColumns->count = 0;
      }
      FreeElementArray(stmt, &stmt->tableNames);
      FreeBlock(stmt, &stmt->executeBuffer);
      stmt->describedColumns = 0;
      stmt->rowColumns = 0;
      stmt->ird.stateFlags &= static_cast<uint16_t>(~kDescConsistent);
      stmt->rowCount = -1;
      stmt->flags &= ~kStmtCursorRowCountValid;
      if ((stmt->flags & kStmtAsyncPending) == kStmtAsyncPending &&
          !(stmt->flags & kStmtCancelRequested)) {
        stmt->flags &= ~kStmtAsyncPending;
        stmt->pendingFunction = 0;
      }
      if (stmt->computeCount != 0) FreeComputeList(stmt);
      stmt->cursorTypeInEffect = SQL_CURSOR_FORWARD_ONLY;
      stmt->concurrencyInEffect = SQL_CONCUR_READ_ONLY;
      stmt->dateTimeResolverState = 0;
    }
  }
  if (!full || ((keep & kStmtKeepColumnBindings) && (keep & kStmtKeepParamBindings))) {
    stmt->currentColumn = 0;
    std::memset(stmt->rowReadPosition, 0, sizeof(stmt->rowReadPosition));
  }
  return 0;
}

void DropPreparedStatement(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  const TransactionStateKept transaction(conn);
  // Releasing a plan is no execution: bounded as reads of results are.
  const int timeout = StatementReadTimeout(stmt);
  StatementHandle* internal = conn->internalStatement;
  const bool unicode = (conn->capabilityFlags & 0x10000) != 0;

  if (unicode) {
    if (stmt->preparedHandle != 0) {
      static const SQLWCHAR kUnprepare[] = {'s', 'p', '_', 'u', 'n', 'p', 'r', 'e', 'p', 'a', 'r',
                                            'e', 0};
      static const SQLWCHAR kCursorUnprepare[] = {'s', 'p', '_', 'c', 'u', 'r', 's', 'o', 'r',
                                                  'u', 'n', 'p', 'r', 'e', 'p', 'a', 'r', 'e', 0};
      const SQLWCHAR* name = (stmt->kindFlags & kKindCursorPrepared) ? kCursorUnprepare : kUnprepare;
      if (internal != nullptr) {
        StatementEntry entry(internal);
        ByteBuffer* request = nullptr;
        int32_t handle = stmt->preparedHandle;
        if (WriteRpcName(internal, &request, 0, name, 0) == 0 &&
            WriteRpcParam(internal, &request, nullptr, 0x38, &handle, 4, 4, 0, 0) == 0)
          SendRpc(internal, request, 0, timeout);
        FreeByteBuffer(internal, &request);
        ClearDiagRecords(internal);
      }
      stmt->kindFlags &= static_cast<uint16_t>(~kKindCursorPrepared);
      stmt->preparedHandle = 0;
    }
  } else if (stmt->procedureName[0] != 0) {
    // Every server generation drops its generated procedures as TDS 7
    // releases its plans: a temporary one would otherwise stay for the
    // whole session, one more for each new declaration.
    bool dropped = false;
    const bool autocommit = GetConnectionAttributeSlot(conn, SQL_ATTR_AUTOCOMMIT) != 0;
    // The drop is sent alone, never with a commit: in manual-commit mode
    // other threads' work may be in a transaction on the server whatever the
    // bit read a moment ago, and only the application ends it. Inside a
    // transaction the driver knows of, the name waits for the disconnect.
    if (!(conn->flags & kConnAutocommitPending) && (!transaction.WasOpen() || autocommit) &&
        internal != nullptr) {
      SQLWCHAR text[132];
      int n = 0;
      for (const char* p = "drop proc "; *p && n < 131; ++p) text[n++] = static_cast<SQLWCHAR>(*p);
      for (const SQLWCHAR* p = stmt->procedureName; *p && n < 131; ++p) text[n++] = *p;
      text[n] = 0;
      StatementEntry entry(internal);
      dropped = SendLanguageBatch(internal, text, n, timeout) != -1;
      if (!autocommit) NoteOwnWorkSent(conn);
      ClearDiagRecords(internal);
    }
    if (!dropped && stmt->procedureName[0] != '#') {
      // Queue the whole name (a cut one would name another procedure); it is
      // dropped at disconnect.
      uint8_t entry[kQueuedDropBytes] = {};
      static_assert(sizeof stmt->procedureName <= kQueuedDropBytes);
      std::memcpy(entry, stmt->procedureName, sizeof stmt->procedureName);
      entry[sizeof stmt->procedureName - 2] = entry[sizeof stmt->procedureName - 1] = 0;
      SectionLock wire(&conn->wireLock);
      if (conn->queuedDrops == nullptr) conn->queuedDrops = NewElementArray(conn, 3, 3, kQueuedDropBytes);
      if (conn->queuedDrops != nullptr) {
        ElementArray* grown =
            SetElement(conn, conn->queuedDrops, conn->queuedDrops->count + 1, entry);
        if (grown != nullptr) conn->queuedDrops = grown;
      }
    }
  }
  // Only the transaction bit goes back: the other bits belong to statements
  // of other threads, which may have changed them during the round trip.
  transaction.Restore();
  stmt->planState = 0;
  ForgetPlanDeclarations(stmt);
  if (stmt->restoreText != nullptr) {
    FreeByteBuffer(stmt, &stmt->text);
    stmt->text = stmt->restoreText;
    stmt->restoreText = nullptr;
  }
  stmt->kindFlags &= static_cast<uint16_t>(~(kKindDropPlanAndRescan | kKindRpcCall));
}

void FreeStatementRecord(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  FreeTyped(stmt, &stmt->carriedText);
  stmt->carriedOffset = stmt->carriedRemaining = 0;
  if (stmt->planState > 0) DropPreparedStatement(stmt);
  FreeDescRecords(&stmt->ird);
  FreeElementArray(stmt, &stmt->tableNames);
  FreeElementArray(stmt, &stmt->boundDefinitions);
  FreeBlock(stmt, &stmt->executeBuffer);
  ForgetCursorRowset(stmt);
  std::free(stmt->conversionScratch);
  stmt->conversionScratch = nullptr;
  if (stmt->computeList != nullptr) FreeComputeList(stmt);
  // The reply loop's state of the statement goes with it.
  ForgetReplyState(stmt);
  if (stmt->boundRowPlan != nullptr) stmt->freeBoundRowPlan(stmt->boundRowPlan);
  stmt->boundRowPlan = nullptr;
  FreeCallPlan(stmt);

  // Explicit descriptors in use go back to their connection.
  if (stmt->currentApd != &stmt->apd) FreeExplicitDescriptor(stmt->currentApd, stmt, 2);
  if (stmt->currentArd != &stmt->ard) FreeExplicitDescriptor(stmt->currentArd, stmt, 1);
  ClearDiagRecords(&stmt->ard);
  ClearDiagRecords(&stmt->apd);
  ClearDiagRecords(&stmt->ipd);
  ClearDiagRecords(&stmt->ird);
  FreeDescRecords(&stmt->apd);
  FreeDescRecords(&stmt->ard);

  FreeByteBuffer(stmt, &stmt->text);
  FreeByteBuffer(stmt, &stmt->restoreText);
  ForgetPlanDeclarations(stmt);
  FreeBlock(stmt, &stmt->longDataBuffers[0]);
  FreeBlock(stmt, &stmt->longDataBuffers[1]);
  FreeTyped(stmt, &stmt->markerOffsets);
  FreeTyped(stmt, &stmt->outgoing.buffer);
  FreeDescRecords(&stmt->ipd);

  Unregister(conn, stmt);
  {
    SectionLock wire(&conn->wireLock);
    if (conn->io.activeStatement == stmt) conn->io.activeStatement = nullptr;
    if (conn->io.reportingStatement == stmt) conn->io.reportingStatement = nullptr;
  }
  // Kept requests may share one buffer: free each distinct one once.
  for (int i = 0; i < 3; ++i) {
    ByteBuffer* b = stmt->keptRequests[i];
    if (b == nullptr) continue;
    for (int j = i + 1; j < 3; ++j)
      if (stmt->keptRequests[j] == b) stmt->keptRequests[j] = nullptr;
    FreeByteBuffer(stmt, &stmt->keptRequests[i]);
  }
  if (stmt->dateTimeResolver != nullptr)
    DestroyDateTimeResolver(stmt);
  FreeElementArray(stmt, &stmt->dateTimeColumns);
  FreeLargeNumerics(&stmt->largeNumerics);
  DropDataAtExecution(stmt);

  stmt->head.diag.flags &= static_cast<uint16_t>(~kDiagHeld);
  ClearDiagRecords(stmt);
  CritSecLeave(&stmt->mainLock);
  CritSecDelete(&stmt->cancelLock);
  CritSecDelete(&stmt->mainLock);
  HandleFree(conn, stmt);
}

bool IsNewReply(const StatementHandle* stmt) {
  // Nothing of a reply is left to read once the reply loop has passed its end.
  return !ReplyOutstanding(stmt);
}

int IsConnectionBusy(ConnectionHandle* conn, StatementHandle* stmt) {
  // The holder of the wire may be another thread's statement: it is looked
  // at only under the wire lock, which freeing a statement takes to leave
  // the wire before the record goes.
  SectionLock wire(&conn->wireLock);
  auto abandoned = [stmt](const StatementHandle* a) {
    const bool both = (a->flags & kStmtRowPartlyRead) && (a->flags & kStmtGetDataReading);
    return both || (a == stmt && (a->flags & kStmtRowPartlyRead));
  };
  StatementHandle* active = conn->io.activeStatement;
  if (active != nullptr && abandoned(active)) {
    // A row left half read: its results are thrown away so the wire frees.
    // The reply is read under its statement's own lock, only tried: a
    // holder whose thread is inside a call on it now is not abandoned, and
    // its reply is never read by two threads at once.
    SectionTryLock holder(&active->mainLock);
    if (holder.Held() && abandoned(active)) DiscardPendingResults(active);
  }
  if (!(conn->io.wireFlags & kWireHeld)) return 0;
  active = conn->io.activeStatement;
  if (active == nullptr) return 0;
  if (active->flags & (kStmtPreparingThroughProc | kStmtCursorOpen | kStmtCursorOpening)) return 0;
  if (!(active->flags & kStmtPrepared)) return 1;
  return NeedsServerCursor(active) != 0 ? 0 : 1;
}


namespace {

// A canceller announced itself while this thread took the main lock: it is
// let in first.
[[gnu::cold, gnu::noinline]] void LetCancellerIn(StatementHandle* stmt) {
  CritSecLeave(&stmt->mainLock);
  CritSecEnter(&stmt->cancelLock);
  CritSecEnter(&stmt->mainLock);
  CritSecLeave(&stmt->cancelLock);
}

// A cancel that came in after the last call had done its work found
// nothing to stop: it must not stop this call. The cancel lock makes the
// flag and its attention one step: a flag whose attention is out is kept,
// the reply that acknowledges it is still to be read. An asynchronous
// execution keeps it too: its next call is the one cancelled. The lock is
// only tried (the canceller takes it before the main lock): a canceller at
// work now is cancelling this call.
[[gnu::cold, gnu::noinline]] void DropStaleCancel(StatementHandle* stmt) {
  SectionTryLock cancel(&stmt->cancelLock);
  if (cancel.Held() && (stmt->flags & kStmtAsyncPending) != kStmtAsyncPending &&
      !(stmt->connection->io.wireFlags & kWireAttentionSent))
    stmt->flags &= ~kStmtCancelRequested;
}

}  // namespace

// The rare steps are out of line: every entry point passes here.
void EnterStatement(StatementHandle* stmt, EntryKind kind, bool handOver) {
  CritSecEnter(&stmt->mainLock);
  if (handOver && stmt->cancelWaiting == 1) LetCancellerIn(stmt);
  if (stmt->entryDepth++ == 0) {
    const pthread_t self = pthread_self();
    stmt->ownerThread = self;
    if (kind != EntryKind::kOnBehalf) stmt->lastThread = self;
    if (stmt->flags & kStmtCancelRequested) DropStaleCancel(stmt);
  }
  if (kind == EntryKind::kCall && (stmt->head.diag.flags & kDiagHasRecords)) ClearDiagRecords(stmt);
}

void RetireStatement(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  CritSecEnter(&conn->wireLock);
  stmt->retired = true;
  Unregister(conn, stmt);
  if (stmt->walkPins == 0) {
    CritSecLeave(&conn->wireLock);
    return;
  }
  // A walk holds the statement and may be waiting for its main lock: the
  // caller's entries are let go until the walk has seen that the statement
  // is going and let go of it.
  const int32_t depth = stmt->entryDepth;
  const pthread_t owner = stmt->ownerThread;
  stmt->entryDepth = 0;
  stmt->ownerThread = 0;
  for (int32_t i = 0; i < depth; ++i) CritSecLeave(&stmt->mainLock);
  while (stmt->walkPins > 0) pthread_cond_wait(&conn->statementWalkLeft, &conn->wireLock.mutex);
  CritSecLeave(&conn->wireLock);
  for (int32_t i = 0; i < depth; ++i) CritSecEnter(&stmt->mainLock);
  stmt->entryDepth = depth;
  stmt->ownerThread = owner;
}

bool ForEachStatement(ConnectionHandle* conn, const std::function<bool(StatementHandle*)>& visit,
                      bool withSecondInternal) {
  for (int index = 1;; ++index) {
    StatementHandle* stmt = nullptr;
    {
      SectionLock wire(&conn->wireLock);
      const ElementArray* list = conn->statements;
      for (; list != nullptr && index <= list->count; ++index) {
        GetElement(list, &stmt, index);
        if (stmt != nullptr && stmt != conn->internalStatement &&
            (withSecondInternal || stmt != conn->secondInternalStatement) && !stmt->retired)
          break;
        stmt = nullptr;
      }
      if (stmt == nullptr) return true;
      ++stmt->walkPins;
    }
    bool go = true;
    {
      StatementEntry entry(stmt, EntryKind::kOnBehalf);
      bool retired = false;
      {
        SectionLock wire(&conn->wireLock);
        retired = stmt->retired;
      }
      if (!retired) go = visit(stmt);
    }
    {
      SectionLock wire(&conn->wireLock);
      if (--stmt->walkPins == 0 && stmt->retired) pthread_cond_broadcast(&conn->statementWalkLeft);
    }
    if (!go) return false;
  }
}

void WakeWireWaitersAndLeave(StatementHandle* stmt) {
  SignalWireEvent(stmt->connection);
  CritSecLeave(&stmt->mainLock);
}

int ScanParameterMarkers(StatementHandle* statement, const SQLWCHAR* text, int32_t length) {
  if (statement->markerOffsets != nullptr) {
    HandleFree(statement, statement->markerOffsets);
    statement->markerOffsets = nullptr;
  }
  statement->markerCount = 0;
  if (text == nullptr || length == 0) return 0;
  if (length == kNulTerminatedWide) {
    length = 0;
    while (text[length] != 0) ++length;
  }
  if (length <= 0) return 0;

  int32_t count = 0;
  for (int32_t pos = 0; pos < length;) {
    const int32_t found = SkipToMarker('?', text + pos, length - pos, 0, 0);
    if (found == length - pos) break;
    ++count;
    pos += found + 1;
  }
  if (count == 0) return 0;
  // Offsets and the count are 16 bits wide: refuse what they cannot hold
  // rather than let them wrap and cut the text in the wrong places.
  if (length > kMaxMarkedTextUnits || count > kMaxParameterMarkers) {
    PostDiagMessage(statement, kMsgTooManyMarkers);
    return -1;
  }
  auto* table = static_cast<uint16_t*>(HandleAlloc(statement, (count + 1) * int64_t{sizeof(uint16_t)}));
  if (table == nullptr) return -1;
  int32_t pos = 0;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t found = SkipToMarker('?', text + pos, length - pos, 0, 0);
    table[k] = static_cast<uint16_t>(found);
    pos += found + 1;
  }
  table[count] = static_cast<uint16_t>(length - pos);
  statement->markerOffsets = table;
  statement->markerCount = static_cast<uint16_t>(count);
  return 0;
}
