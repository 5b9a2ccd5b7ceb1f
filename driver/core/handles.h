// Environment and connection handle records and their life cycle.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unicode/ucnv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "driver/core/critical_section.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handle_types.h"
#include "driver/core/heap.h"
#include "driver/tds/tds_io_state.h"

struct ElementArray;
struct StatementHandle;
struct NetConnection;

// Environment attribute slots: 200 ODBC version, 201 connection pooling, 202
// pooling match.
inline constexpr int kEnvAttrSlotCount = 3;

// The driver manager hands every connection of the driver one environment,
// and connections are allocated, connected and freed from many threads at
// once: `lock` guards the environment's diagnostics, converter references
// and connection list. It is never held across a network wait, and no
// connection lock is taken while it is held. The attribute values are read
// without it (EnvironmentAttribute) and written under it.
struct EnvironmentHandle {
  HandleHeader head;  // type 1
  UConverter* clientConverter;  // of the connection that connected last (not owned)
  UConverter* utf8Converter;    // of the connection allocated last (not owned)
  UConverter* latin1Converter;  // of the connection allocated last (not owned)
  ElementArray* connections;    // ConnectionHandle* elements; freed slots stay null
  int64_t attributes[kEnvAttrSlotCount];
  CriticalSection lock;
  // Signalled under `lock` when a walk over the connections lets go of one
  // (a connection's free waits for that).
  pthread_cond_t walkLeft;
  // Connections being allocated on the environment and not yet in its list
  // (ReserveConnection); guarded by `lock`. The environment's free refuses
  // while any is.
  int32_t connectionsComing;
};
static_assert(std::is_standard_layout_v<EnvironmentHandle> && offsetof(EnvironmentHandle, head) == 0);

// Connection attribute slots: attribute a below 1200 in slot a - 101, 10001 in
// slot 14, a from 1200 in slot a - 1185; 1227 shares the slot of 108. Values
// are stored only for slots 0 to 55.
inline constexpr int kConnAttrSlotCount = 56;
// Statement attribute block kept on the connection for new statements.
inline constexpr int kStmtAttrSlotCount = 55;
// Slot of an attribute, or -1 when it has none.
int ConnectionAttributeSlot(int32_t attribute);

// Connection flag bits.
inline constexpr uint16_t kConnTransactionOpen = 0x0001;
inline constexpr uint16_t kConnSessionFlag = 0x0002;
inline constexpr uint16_t kConnOdbc2 = 0x0004;
inline constexpr uint16_t kConnReloadUserTypes = 0x0008;
inline constexpr uint16_t kConnNoBrowseTable = 0x0040;  // SET NO_BROWSETABLE ON in effect
inline constexpr uint16_t kConnAutocommitPending = 0x0080;

// Connection states.
inline constexpr int32_t kConnNotConnected = 0;
inline constexpr int32_t kConnConnecting = 1;
inline constexpr int32_t kConnConnected = 2;

// Sizes fixed at allocation.
inline constexpr int kInitialPacketSize = 8192;
// Holds several packets: a receive takes all the socket holds, up to this.
inline constexpr int kReadBufferSize = 65536;
inline constexpr int kConversionBufferSize = 16378;
inline constexpr int kTokenBufferSize = 269;
inline constexpr int kUserTypeBlockSize = 2642;
inline constexpr uint32_t kInitialCapabilityFlags = 0x2FF8;

// Substitution notice: context of the from-Unicode callback installed at
// connect, which notes lost characters and chains to the previous callback.
struct SubstitutionNotice {
  int32_t enabled;
  int32_t lost;
  UConverterFromUCallback previousCallback;
  const void* previousContext;
};

inline constexpr uint64_t kProfileNotUtf8TraceLevel = uint64_t(1) << 60;  // ZURizuzging
inline constexpr uint64_t kProfileNotUtf8TdsVersion = uint64_t(1) << 61;  // TDS

struct ConnectionHandle {
  HandleHeader head;  // type 2
  SQLWCHAR dataSourceName[33];
  SQLWCHAR server[129];
  SQLWCHAR loginId[129];
  SQLWCHAR password[129];  // wiped when the record is freed
  SQLWCHAR applicationName[129];
  SQLWCHAR workstationId[129];
  SQLWCHAR currentLanguage[129];
  SQLWCHAR currentDatabase[129];
  SQLWCHAR currentUser[129];
  SQLWCHAR network[4097];
  SQLWCHAR address[4097];
  SQLWCHAR attachFileName[4097];
  uint8_t postLoginSwitches;
  CriticalSection wireLock;
  CriticalSection attentionLock;
  // Wire buffers, allocated once per connection and reused for every
  // exchange (the packet layer grows them when needed).
  uint8_t* readBuffer;
  uint8_t* conversionBuffer;
  uint8_t* tokenBuffer;
  int32_t tokenBufferCapacity;
  int32_t packetSize;
  CriticalSection serialisationLock;  // exists only while attribute 1219 is 1
  int32_t clientCodePage;
  UConverter* clientConverter;
  int32_t serverCodePage;
  UConverter* serverConverter;
  // Whether each of the two converters above carries 7-bit text unchanged,
  // as the column reads last asked: the converter's address with the
  // answer in its low bits (1 no, 2 yes); 0 when not asked. Set to 0
  // whenever the converter is replaced.
  mutable std::atomic<uintptr_t> clientAsciiVerdict;
  mutable std::atomic<uintptr_t> serverAsciiVerdict;
  int32_t codePagesKnown;
  UConverter* secondClientConverter;
  UConverter* utf8Converter;
  UConverter* latin1Converter;
  NetConnection* transport;  // non-null exactly while the transport is open
  TdsIoState io;             // the wire: packet layer state
  void* browseState;
  EnvironmentHandle* environment;
  // Walks over the environment's connections now at this connection
  // (SQLEndTran on the environment); guarded by the environment's lock.
  int32_t environmentWalks;
  // Connects and disconnects under way on this connection; guarded by the
  // environment's lock. A walk over the environment passes such a
  // connection by.
  int32_t lifeCalls;
  // Held by every connect, disconnect and end of a transaction on this
  // connection, after the serialisation lock and before any statement's
  // lock: a transaction is ended only on a connection that is not being
  // connected or disconnected, and by one thread at a time, so that the
  // transaction bit a commit leaves is the one a disconnect reads.
  CriticalSection transactionLock;
  // Signalled under the wire lock when a walk over the statements lets go
  // of one that is being freed (the free waits for that).
  pthread_cond_t statementWalkLeft;
  // Application calls on the connection's statements under way (entered at
  // the exported entry points): a disconnect or free of the connection
  // refuses while any is.
  std::atomic<int32_t> statementCalls;
  // Transactions ended on this connection so far: a round trip of the
  // driver's own that keeps the transaction bit does not put back an open
  // transaction that a commit or rollback ended meanwhile.
  std::atomic<uint32_t> transactionEnds;
  // Of those, the rollbacks (sent by the application's end, or reported by
  // the server): a generated procedure made in manual-commit mode may have
  // gone with one.
  std::atomic<uint32_t> transactionRollbacks;
  // transactionEnds + 1 as it was when the driver's own statement (a
  // generated procedure's create or drop) last ran in manual-commit mode:
  // with implicit transactions that statement opens a transaction the bit
  // does not show, which switching autocommit on must still commit.
  std::atomic<uint32_t> ownWorkOpenAt;
  StatementHandle* internalStatement;
  StatementHandle* secondInternalStatement;
  ElementArray* statements;
  ElementArray* descriptors;  // 16-byte elements {u16 kind, descriptor pointer}
  ElementArray* queuedDrops;
  int64_t attributes[kConnAttrSlotCount];
  int64_t defaultStatementAttributes[kStmtAttrSlotCount];
  uint64_t setByApplication;
  int32_t textSizeSent;
  int32_t rowCountSent;  // SET ROWCOUNT value in effect on the session
  uint32_t capabilityFlags;
  uint8_t* userTypes;
  HeapHandle heap;
  // Connection flag bits (kConn...). Statements of the connection on other
  // threads set and clear their bits at any time: every change is one
  // atomic step on its own bits (SetConnectionFlags), never a write-back of
  // a word read earlier.
  std::atomic<uint16_t> flags;
  uint8_t browseStep;
  uint8_t serverVersion[4];  // major, minor, build (16-bit, little-endian)
  int32_t reportConversionErrors;
  SubstitutionNotice substitutionNotice;
  int32_t codePageFallback;
  int32_t precisionOver38;
  int32_t padVarbinary;
  int32_t state;
  int32_t enableSqlWchar;
  int32_t enableBigint;
  int32_t snapshotSerializable;
  int32_t octetSizeCalculation;
  int32_t reportDateTimeType;
  int32_t fetchTimeWithFractionAsTime;
  int32_t fetchTimestampWithTimeZoneAsTimestamp;
  int32_t queryTimeout;
  int32_t enableCancelTimeout;
  std::atomic<int32_t> attentionAcknowledged;  // written by the canceller and the reader
  int32_t infoOption;
  UConverter* messageConverter;  // cached by the string lookup
  int32_t messageCodePage;
  // The locale's codeset when it named the application code page but could
  // not serve as one (ISO-8859-1 is used instead); "" otherwise.
  char refusedLocaleCodeset[65];
  // The first application code-page keyword of the connection string whose
  // value is not a code page ("IACP=abc"), passed over; "" otherwise.
  char refusedCodePageValue[80];
  // Values of the data source that were not UTF-8 and were read in the
  // locale's code page, for the connect call to tell of: bit n for keyword
  // number n (the section's name counts as DSN), and the two bits below for
  // the values that are not keywords.
  uint64_t profileNotUtf8;
  int32_t timestampEscapesAsText;
  uint8_t outOfBandBehavior;
  // Server identity and properties (login, server-information batch).
  SQLWCHAR serverName[130];         // reported at login
  SQLWCHAR dbmsName[257];
  SQLWCHAR collationName[32];
  // This server's fallback server as it named it: held for the connection
  // only, never written into the user's odbc.ini.
  SQLWCHAR fallbackServer[130];
  SQLWCHAR specialCharacters[68];  // the longest identifier list (code page 850) is 67 units
  uint8_t readOnlyCache;            // known / "Y" bits (get_info.h)
  int32_t applicationWideCharMode;  // attribute 1061; UTF-16 from allocation, 0 reads as UTF-8
  int32_t applicationIsAnsi;        // attribute 115
};
static_assert(std::is_standard_layout_v<ConnectionHandle> && offsetof(ConnectionHandle, head) == 0);

// Sets (on) or clears the given connection flag bits in one atomic step,
// leaving the others as they are.
inline void SetConnectionFlags(ConnectionHandle* connection, uint16_t bits, bool on) {
  if (on) connection->flags.fetch_or(bits);
  else connection->flags.fetch_and(static_cast<uint16_t>(~bits));
}

// Depth of the driver's own round trips under way on this thread
// (TransactionStateKept): work sent inside one is the driver's (a query of
// its own, a prepare, an unprepare, a session setting), never the
// application's, and does not mark a transaction open.
inline thread_local int tDriverRoundTrips = 0;
inline bool InDriverRoundTrip() { return tDriverRoundTrips > 0; }

// A round trip the driver makes for itself (its own query on an internal
// statement, a prepare check, an unprepare), for the life of the scope: what
// it sends leaves the transaction bit alone, which only the application's
// work sets and only the end of a transaction clears. Restore() puts back an
// open bit that a server message cleared meanwhile, unless a commit or
// rollback ended the transaction in between; it never clears the bit, which
// other threads' work may have set meanwhile.
class TransactionStateKept {
 public:
  explicit TransactionStateKept(ConnectionHandle* connection)
      : connection_(connection),
        ends_(connection->transactionEnds.load()),
        open_((connection->flags & kConnTransactionOpen) != 0) {
    ++tDriverRoundTrips;
  }
  ~TransactionStateKept() { --tDriverRoundTrips; }
  TransactionStateKept(const TransactionStateKept&) = delete;
  TransactionStateKept& operator=(const TransactionStateKept&) = delete;
  bool WasOpen() const { return open_; }
  void Restore() const {
    if (open_ && connection_->transactionEnds.load() == ends_)
      SetConnectionFlags(connection_, kConnTransactionOpen, true);
  }

 private:
  ConnectionHandle* connection_;
  uint32_t ends_;
  bool open_;
};

// Ends the connection's transaction as far as the driver knows: the bit
// cleared and the end counted (TransactionStateKept).
inline void NoteOwnWorkSent(ConnectionHandle* connection) {
  connection->ownWorkOpenAt.store(connection->transactionEnds.load() + 1);
}
inline bool OwnWorkMayBeOpen(const ConnectionHandle* connection) {
  return connection->ownWorkOpenAt.load() == connection->transactionEnds.load() + 1;
}

inline void NoteTransactionEnded(ConnectionHandle* connection) {
  connection->transactionEnds.fetch_add(1);
  SetConnectionFlags(connection, kConnTransactionOpen, false);
}

// Value of a connection attribute slot (0 when the attribute has no slot).
int64_t GetConnectionAttributeSlot(const ConnectionHandle* connection, int32_t attribute);
// True when connection calls are serialised (attribute 1219 holds 1).
bool IsConnectionSerialised(const ConnectionHandle* connection);
void EnterConnectionSerialisation(ConnectionHandle* connection);
void LeaveConnectionSerialisation(ConnectionHandle* connection);

// A connection-level call's hold on the serialisation lock for the life of
// a scope: taken when the connection serialises its calls (and take is
// true), left at the end of the scope.
class SerialisedCall {
 public:
  explicit SerialisedCall(ConnectionHandle* connection, bool take = true)
      : connection_(take && IsConnectionSerialised(connection) ? connection : nullptr) {
    if (connection_ != nullptr) CritSecEnter(&connection_->serialisationLock);
  }
  ~SerialisedCall() {
    if (connection_ != nullptr) CritSecLeave(&connection_->serialisationLock);
  }
  SerialisedCall(const SerialisedCall&) = delete;
  SerialisedCall& operator=(const SerialisedCall&) = delete;

 private:
  ConnectionHandle* connection_;
};

// Clears the connection's records as the allocation of a statement or a
// descriptor does. Children of one connection may be allocated from several
// threads at once: the list is cleared under the wire lock, which guards the
// connection's lists of children too.
void ClearConnectionDiagnosticsForChild(ConnectionHandle* connection);

// The lock that guards the diagnostic list of a handle that other threads
// post on too: a connection's wire lock (its children clear its records
// under it), an environment's own lock; null for any other handle.
CriticalSection* DiagListLock(void* handle);

// Owning connection of a handle record (types 2 to 6), else null.
ConnectionHandle* OwningConnection(const void* handle);
// Environment of a handle record (through its connection for types 2 to 6).
EnvironmentHandle* OwningEnvironment(const void* handle);
// True when the environment's ODBC version attribute is 2.
bool IsOdbc2Environment(const EnvironmentHandle* environment);
// Environment attribute slot (0 ODBC version, 1 pooling, 2 pooling match),
// read and written whole; a write takes the environment's lock.
int64_t EnvironmentAttribute(const EnvironmentHandle* environment, int slot);
void SetEnvironmentAttribute(EnvironmentHandle* environment, int slot, int64_t value);
// Clears the environment's diagnostic records, as every call on it does,
// under its lock: connections of the environment add to them from other
// threads.
void ClearEnvironmentRecords(EnvironmentHandle* environment);

// Life cycle. Each returns 0, or -1 with *out null.
int AllocEnvironment(EnvironmentHandle** out);
// Refuses (HY010 on the environment, SQL_ERROR) while a connection of it is
// allocated or being allocated.
int FreeEnvironment(EnvironmentHandle* environment);
// A connection's allocation on an environment handle, which another thread
// may be freeing: true when the handle is a live environment, which then
// stays until EndConnectionReservation (its free refuses meanwhile); false
// when it is not (or no longer) one.
bool ReserveConnection(const void* environment);
void EndConnectionReservation(EnvironmentHandle* environment);

// Combines the running result of internal steps with a further one: an
// error or SQL_NO_DATA replaces success, information survives a success.
inline int CombineResults(int running, int next) {
  if (running == SQL_SUCCESS) return next;
  if (running == SQL_SUCCESS_WITH_INFO && next != SQL_SUCCESS) return next;
  return running;
}


// Application wide-character modes (kAttrWideCharMode): the application's
// SQL_C_WCHAR buffers hold UTF-16 (1, the default) or UTF-8 (2, any other value).
inline constexpr int32_t kWideCharUtf16 = 1;
inline constexpr int32_t kWideCharUtf8 = 2;
int32_t ApplicationWideCharMode(const ConnectionHandle* connection);
