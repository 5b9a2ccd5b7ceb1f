// The statement record: everything a statement keeps between calls, its
// life (allocation, reset, free), the entry protocol every statement entry
// point follows, and the wire-busy test.
#pragma once

#include <pthread.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <atomic>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "driver/core/critical_section.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/stmt/descriptors.h"
#include "driver/core/growable_buffers.h"
#include <optional>
#include <string>
#include <vector>

struct ConnectionHandle;

// Statement flags.
inline constexpr uint32_t kStmtKeepColumnBindings = 0x1;
inline constexpr uint32_t kStmtKeepParamBindings = 0x2;
inline constexpr uint32_t kStmtKeepResultState = 0x4;
inline constexpr uint32_t kStmtKeepText = 0x8;
inline constexpr uint32_t kStmtKeepMask = 0xF;
// One name of the connection's queue of generated procedures to drop at
// disconnect: a whole procedure name with its terminator (UTF-16).
inline constexpr uint16_t kQueuedDropBytes = 62;
inline constexpr uint32_t kStmtRequestUnderWay = 0x10;
inline constexpr uint32_t kStmtAsyncPending = 0x30;  // both bits
inline constexpr uint32_t kStmtCancelRequested = 0x40;
inline constexpr uint32_t kStmtDiscardData = 0x80;
inline constexpr uint32_t kStmtDataAtExecAwaited = 0x100;
inline constexpr uint32_t kStmtPrepared = 0x200;
inline constexpr uint32_t kStmtCursorOpening = 0x400;
inline constexpr uint32_t kStmtCursorOpen = 0x800;
inline constexpr uint32_t kStmtCursorNamed = 0x1000;
inline constexpr uint32_t kStmtDescribedOrNamed = 0x2000;
inline constexpr uint32_t kStmtGetDataReading = 0x4000;
inline constexpr uint32_t kStmtExtendedFetchRowset = 0x8000;
inline constexpr uint32_t kStmtFetchScrollRowset = 0x10000;
inline constexpr uint32_t kStmtCurrentRow = 0x20000;
inline constexpr uint32_t kStmtPreparingThroughProc = 0x40000;
inline constexpr uint32_t kStmtLongColumnOptionsSent = 0x80000;
inline constexpr uint32_t kStmtRowPartlyRead = 0x100000;
inline constexpr uint32_t kStmtCursorRpcOutstanding = 0x200000;
inline constexpr uint32_t kStmtCursorRefused = 0x400000;
inline constexpr uint32_t kStmtRowReaderState = 0x800000;
inline constexpr uint32_t kStmtCursorRowCountValid = 0x1000000;

// Replaces the mask bits of the statement flags with bits in one atomic
// step: a cancel flag raised by another thread meanwhile is not lost.
inline void ReplaceFlags(std::atomic<uint32_t>& flags, uint32_t mask, uint32_t bits) {
  uint32_t old = flags.load();
  while (!flags.compare_exchange_weak(old, (old & ~mask) | (bits & mask))) {
  }
}

// The keep bits of a reset that drops only the results: bindings stay, and
// so does the text of a prepared plan.
inline uint32_t KeepAllButResults(uint32_t flags) {
  return (flags & kStmtPrepared) ? (kStmtKeepColumnBindings | kStmtKeepParamBindings | kStmtKeepText)
                                 : (kStmtKeepColumnBindings | kStmtKeepParamBindings);
}

// Statement kind flags.
// The text goes to the server exactly as given (no translation, no marker
// scan); set by callers inside the driver.
inline constexpr uint16_t kKindSendAsGiven = 0x0001;
// Never run the parameters as an array of sets.
inline constexpr uint16_t kKindNoParameterArray = 0x0400;
inline constexpr uint16_t kKindExecutingPrepared = 0x0002;
inline constexpr uint16_t kKindSpecialForOldServers = 0x0004;
inline constexpr uint16_t kKindLongDataMode = 0x0008;
inline constexpr uint16_t kKindPrepareUnderWay = 0x0020;
inline constexpr uint16_t kKindRpcCall = 0x0040;
inline constexpr uint16_t kKindCatalogProcedure = 0x0080;
inline constexpr uint16_t kKindProcedureCall = 0x0200;
inline constexpr uint16_t kKindParameterArray = 0x0800;
inline constexpr uint16_t kKindCursorPrepared = 0x1000;
inline constexpr uint16_t kKindDropPlanAndRescan = 0x2000;
inline constexpr uint16_t kKindPreparedByProc = 0x4000;

// Result states.
inline constexpr int32_t kResultNone = 0;
inline constexpr int32_t kResultSet = 1;
inline constexpr int32_t kResultRowCount = 2;
inline constexpr int32_t kResultMessages = 3;

// Size of the request buffer every statement keeps.
inline constexpr int32_t kOutgoingMessageSize = 16378;

// Cursor RPC integers: row count, return status, handle, three outputs.
struct CursorState {
  int32_t rowCount;
  int32_t returnStatus;
  int32_t handle;
  int32_t outputs[3];
};

struct OutgoingMessage {
  uint8_t* buffer;
  int32_t capacity;
  int32_t used;
  // Packets of the message in writing are already on the wire (the packet
  // number in the header wraps at 256, so it cannot tell).
  bool partSent;
};

// The message in writing starts again: its packets number from 1 and
// nothing of it is on the wire.
inline void RestartOutgoing(OutgoingMessage& msg) {
  if (msg.buffer != nullptr) msg.buffer[6] = 0;
  msg.partSent = false;
}

struct StatementHandle {
  HandleHeader head;  // type 3
  ConnectionHandle* connection;
  // Converted text that did not fit the caller's buffer on the last call.
  uint8_t* carriedText;
  int32_t carriedOffset;
  int32_t carriedRemaining;
  CriticalSection mainLock;
  // Read by a cancelling thread while the executing thread writes them.
  std::atomic<pthread_t> ownerThread;  // thread inside an entry point; 0 when idle
  std::atomic<pthread_t> lastThread;
  CriticalSection cancelLock;
  std::atomic<int32_t> cancelWaiting;  // 1 while a canceller waits for the main lock
  int32_t entryDepth;                  // nested entries of the owner; under the main lock
  // Walks over the connection's statements (ForEachStatement) that hold on
  // to this one, and whether it is being freed: both under the connection's
  // wire lock. A free waits until no walk holds the statement.
  int32_t walkPins;
  bool retired;
  // Set on the internal statement, under its lock, while it sends the
  // batch that ends the transaction: that request opens none.
  bool endsTransaction;
  uint16_t* markerOffsets;
  ByteBuffer* text;         // text last prepared or executed
  ByteBuffer* restoreText;  // text with its markers while text holds a rewritten form
  DescriptorHandle ipd;
  DescriptorHandle apd;
  int32_t currentSet;
  int32_t setCount;
  int64_t requestStart;  // ms since the epoch
  void* longDataBuffers[2];
  int32_t preparedHandle;
  uint16_t markerCount;
  uint16_t currentParameter;
  uint16_t firstDefaultParameter;
  uint16_t returnStatusMarker;
  // Procedure results of a request of several calls counted so far, from 1
  // for the first call; 0 when the request is not such a call.
  uint16_t procedureResults;
  uint16_t kindFlags;
  uint16_t cursorRequestCode;
  int16_t planState;
  uint16_t commandNumber;
  uint16_t lastDoneCommand;
  uint16_t kindCode;  // first keyword of the statement
  SQLWCHAR procedureName[31];
  // A generated procedure made in manual-commit mode is part of the
  // transaction open on the server: the connection's end and rollback
  // counts when it was made tell whether a rollback may have undone it.
  bool planInTransaction;
  uint32_t planEnds;
  uint32_t planRollbacks;
  SQLWCHAR closingCharacter;
  DescriptorHandle ird;
  int64_t rowsInRowset;
  int32_t resultSetRow;
  ElementArray* tableNames;
  int32_t cursorTypeRequested;
  int32_t cursorTypeInEffect;
  int32_t concurrencyRequested;
  int32_t concurrencyInEffect;
  void* computeList;
  int64_t rowReadPosition[3];
  int32_t cursorRows;
  int32_t rowsetFillIndex;
  SQLUSMALLINT* extendedFetchStatus;
  int32_t fetchRowsetSize;
  int64_t highestBookmark;
  uint16_t currentColumn;
  uint16_t rowColumns;
  uint16_t describedColumns;
  uint16_t orderColumns;
  // 1-based; as wide as the rowset sizes a fetch accepts.
  uint32_t currentRowsetRow;
  uint16_t computeCount;
  uint16_t currentComputeId;
  DescriptorHandle ard;
  DescriptorHandle* currentApd;
  DescriptorHandle* currentArd;
  ByteBuffer* keptRequests[3];
  void* executeBuffer;
  int32_t pendingTextBytes;
  int32_t parametersComplete;
  CursorState cursor;
  // Atomic: a cancelling thread raises kStmtCancelRequested while the
  // executing thread updates the other bits.
  std::atomic<uint32_t> flags;
  int64_t attributes[kStmtAttrSlotCount];
  int32_t resultState;
  int32_t savedResultState;
  int32_t rowCount;  // -1 unknown
  SQLWCHAR cursorName[129];
  uint8_t nextOutputSlot;
  uint8_t pendingFunction;
  // Status byte of the request being sent (end of message once its last
  // packet went out); read by a cancelling thread that waits for it.
  std::atomic<uint8_t> requestStatus;
  uint8_t narrowWorkBuffer[624];
  OutgoingMessage outgoing;
  void* conversionScratch;
  int64_t conversionScratchSize;
  int32_t dateTimeResolverState;
  void* dateTimeResolver;
  ElementArray* dateTimeColumns;
  // Numeric literals of more than 38 digits the last text's select list
  // held (LargeNumericTable, C heap); null until a text had one.
  void* largeNumerics;
  // What the reply loop keeps for this statement (its current row and
  // result bookkeeping); owned by the loop, freed with the statement.
  void* replyState;
  // The bound fetch's plan of the bound columns, kept across fetch calls
  // while what it was planned on stays the same; freed through its own
  // function with the statement.
  void* boundRowPlan;
  void (*freeBoundRowPlan)(void*);
  // Catalog request code recorded by the last catalog call (28: SQLColumns;
  // 0 for the query-text forms).
  uint8_t catalogRequestCode;
  // Values awaited at execution time (DataAtExecution); null when none.
  void* dataAtExecution;
  // Per parameter, the definition it was last bound with (kept through
  // SQL_RESET_PARAMS): a re-bind to the same one keeps the prepared plan.
  ElementArray* boundDefinitions;
  // The rows of the last server-cursor rowset, copied for SQLGetData and
  // positioning (server_cursors.cpp); null when none.
  void* cursorRowset;
  // The request plan of a prepared call (PreparedCallPlan, C++ heap), and
  // the recorder a translation fills while one is made; null when none.
  void* callPlan;
  void* callPlanRecorder;
  // The parameter declarations the server plan (prepared handle or
  // generated procedure) was made with, as BuildPrepareRequest recorded
  // them; null when none was recorded.
  ByteBuffer* planDeclarations;
};
static_assert(std::is_standard_layout_v<StatementHandle> && offsetof(StatementHandle, head) == 0);

// Statement attribute value (0 when the attribute has no slot).
int64_t GetStatementAttributeValue(const StatementHandle* stmt, int32_t attribute);

// The statement's query time-out in seconds, 0 for none (also when the value
// would overflow a time-out kept in milliseconds).
int StatementQueryTimeout(const StatementHandle* stmt);
// Seconds the connection waits for the server's answer to any request that
// is not a query's execution (SQL_ATTR_CONNECTION_TIMEOUT; 0: no limit).
int ConnectionRequestTimeout(const ConnectionHandle* connection);
// The wait for the rest of a result (rows, values, the next result): the
// query time-out, else the connection's.
int StatementReadTimeout(const StatementHandle* stmt);

// Two return codes combined: an error wins, then information.
int CombineReturnCodes(int a, int b);

// Fills a statement attribute value array with the defaults.
void InitStatementOptions(int64_t* values);

// Null when memory runs out (20157 noted on the connection).
StatementHandle* AllocStatementRecord(ConnectionHandle* connection);
// Called with the statement's main lock held; releases everything.
void FreeStatementRecord(StatementHandle* stmt);
// Resets what the keep bits of the statement flags do not protect.
int ResetStatement(StatementHandle* stmt, int full);
// Drops the prepared plan on the server (failures are not reported).
void DropPreparedStatement(StatementHandle* stmt);
bool IsNewReply(const StatementHandle* stmt);
int IsConnectionBusy(ConnectionHandle* connection, StatementHandle* stmt);


// Entry protocol of every statement entry point: main lock with the
// canceller's hand-over, owner thread recorded, a cancel left over from an
// earlier call dropped, diagnostics cleared. Entries nest (the lock is
// recursive); the outermost one records the owner.
enum class EntryKind {
  kCall,             // an entry point: diagnostics cleared
  kKeepDiagnostics,  // an entry point that keeps the records posted so far
  kOnBehalf,         // a cancel from another thread: nothing of the caller's touched
};
// handOver false: the caller holds the main lock already (a cancel that
// found the statement idle), so a waiting canceller is not let in first: it
// would take the cancel lock while this thread keeps the main lock.
void EnterStatement(StatementHandle* stmt, EntryKind kind = EntryKind::kCall, bool handOver = true);
// Signals the wire event, then leaves the main lock: LeaveStatement's rare
// step, out of line.
[[gnu::cold, gnu::noinline]] void WakeWireWaitersAndLeave(StatementHandle* stmt);
// Inline: every entry point leaves through it.
inline void LeaveStatement(StatementHandle* stmt) {
  if (--stmt->entryDepth == 0) {
    stmt->ownerThread = 0;
    // A canceller waiting for a request this call left unfinished stops
    // waiting. The waiters are counted (sequentially consistent, after the
    // owner's store) before anything is signalled, as SignalWireEvent does.
    if (stmt->connection->io.wireWaiters.load() != 0) return WakeWireWaitersAndLeave(stmt);
  }
  CritSecLeave(&stmt->mainLock);
}

// EnterStatement for the life of a scope; LeaveStatement at its end.
class StatementEntry {
 public:
  explicit StatementEntry(StatementHandle* stmt, EntryKind kind = EntryKind::kCall, bool handOver = true)
      : stmt_(stmt) {
    EnterStatement(stmt_, kind, handOver);
  }
  ~StatementEntry() { Leave(); }
  StatementEntry(const StatementEntry&) = delete;
  StatementEntry& operator=(const StatementEntry&) = delete;
  // Leaves before the end of the scope.
  void Leave() {
    if (stmt_ != nullptr) LeaveStatement(stmt_);
    stmt_ = nullptr;
  }
  // The record was freed together with its lock: nothing is left to leave.
  void Forget() { stmt_ = nullptr; }

 private:
  StatementHandle* stmt_;
};
// True when handle is a statement record.
bool IsStatementHandle(const void* handle);

// Entry points of statement life (bodies of SQLAllocHandle / SQLFreeStmt /
// SQLCloseCursor).
int AllocStatement(ConnectionHandle* connection, StatementHandle** out);
int FreeStatement(SQLHSTMT statement, SQLUSMALLINT option);
int CloseCursor(SQLHSTMT statement);
// The work of SQLFreeStmt with SQL_CLOSE, for a caller already inside the
// statement: discards the results and closes the cursor.
int CloseStatement(StatementHandle* stmt);
// The work of SQLFreeStmt with SQL_DROP, for a caller inside the statement
// once: the record and its locks are gone when it returns.
void DropEnteredStatement(StatementHandle* stmt);

// Calls visit on every statement of the connection except the internal
// ones, in list order, each inside the statement as a call from another
// thread makes it (a call in progress is waited for; the statement's
// records are kept), never on one being freed. The list is read under the
// wire lock, which is not held while visit runs. visit returns false to
// end the walk; ForEachStatement then returns false. withSecondInternal
// takes the second internal statement (the one that describes parameters)
// in too.
bool ForEachStatement(ConnectionHandle* connection, const std::function<bool(StatementHandle*)>& visit,
                      bool withSecondInternal = false);
// Takes the statement out of its connection's list and out of reach of
// every walk over it, waiting for a walk that holds it (the caller's entry
// into the statement is let go meanwhile, so that the walk can enter).
void RetireStatement(StatementHandle* stmt);

// Frees the statements and explicit descriptors a connection still owns.
void ReleaseConnectionChildren(ConnectionHandle* connection);

StatementHandle* AllocStatementRecord(ConnectionHandle* connection);

ConnectionHandle* StatementConnection(const StatementHandle* statement);

// Diagnostic header fields of a statement.
int64_t StatementRowCount(StatementHandle* statement);

// Kind code of the statement's first keyword; a code above 258 is reset to
// 0 in the statement first.
int StatementKindCode(StatementHandle* statement);

// Replaces the statement's marker table by that of text (length in units,
// -3 NUL-terminated): markerCount markers and markerCount + 1 gap lengths.
// 0, or -1 with a diagnostic posted on the statement (out of memory, or a
// text whose markers the 16-bit table cannot hold: 20991).
int ScanParameterMarkers(StatementHandle* statement, const SQLWCHAR* text, int32_t length);
