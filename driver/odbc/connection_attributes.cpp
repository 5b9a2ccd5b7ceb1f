#include "driver/odbc/connection_attributes.h"

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstring>
#include <vector>

#include "driver/odbc/connect.h"
#include "driver/core/critical_section.h"
#include "driver/core/diagnostics.h"
#include "driver/odbc/get_info.h"
#include "driver/core/handles.h"
#include "driver/core/heap.h"
#include "driver/odbc/statement_attributes.h"
#include "driver/core/string_table.h"
#include "driver/odbc/transactions.h"
#include "driver/core/growable_buffers.h"
#include "driver/core/text_copier.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_attribute_checks.h"
#include "driver/stmt/session_options.h"
#include "driver/tds/socket_netlib.h"

namespace {

constexpr int kWorkBufferUnits = 8196;
constexpr int kCatalogUnits = 129;
constexpr uint64_t kMaxTimeout = 65534;
constexpr int64_t kTxnSnapshot = 32;
constexpr int kIsolationStringBase = 477;  // SET text of level v is string v + 477

bool Connected(const ConnectionHandle* connection) { return connection->transport != nullptr; }

int Refuse(ConnectionHandle* connection, int message) {
  PostDiagMessage(connection, message);
  return SQL_ERROR;
}

void Store(ConnectionHandle* connection, int32_t attribute, int64_t value) {
  int slot = ConnectionAttributeSlot(attribute);
  if (slot < 0) return;
  // Other threads' statements read the slot without the connection's lock.
  __atomic_store_n(&connection->attributes[slot], value, __ATOMIC_RELAXED);
  connection->setByApplication |= uint64_t(1) << slot;
}

int64_t Stored(const ConnectionHandle* connection, int32_t attribute) {
  return GetConnectionAttributeSlot(connection, attribute);
}

size_t WideLength(const SQLWCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Runs a session statement on the connection's internal statement (not
// through the execution path, which would apply the session options of the
// internal statement first); its diagnostics move to the connection when it
// does not simply succeed. A SET statement neither begins nor ends a
// transaction: one that is open stays open, and the driver keeps knowing it
// (a server message that reports it rolled back clears the flag meanwhile).
int RunSessionStatement(ConnectionHandle* connection, const SQLWCHAR* text) {
  const int slot = StatementAttributeSlot(SQL_ATTR_QUERY_TIMEOUT);
  const int64_t timeout = slot >= 0 ? connection->defaultStatementAttributes[slot] : 0;
  const TransactionStateKept transaction(connection);
  int rc = RunInternalStatementBatch(connection, connection, text, int32_t(WideLength(text)),
                                     timeout > 0 && timeout < INT32_MAX ? int(timeout)
                                                                        : ConnectionRequestTimeout(connection));
  transaction.Restore();
  return rc;
}

// Replaces the block held in a slot by a copy of bytes (null frees it).
int StoreBlock(ConnectionHandle* connection, int32_t attribute, const void* bytes, size_t size) {
  int slot = ConnectionAttributeSlot(attribute);
  int64_t& held = connection->attributes[slot];
  if (held != 0) {
    HandleFree(connection, reinterpret_cast<void*>(held));
    held = 0;
  }
  connection->setByApplication |= uint64_t(1) << slot;
  if (bytes == nullptr) return SQL_SUCCESS;
  void* copy = HandleAlloc(connection, int64_t(size));
  if (copy == nullptr) return SQL_ERROR;
  std::memcpy(copy, bytes, size);
  held = reinterpret_cast<int64_t>(copy);
  return SQL_SUCCESS;
}

int StoreText(ConnectionHandle* connection, int32_t attribute, const SQLWCHAR* text) {
  if (text == nullptr) return StoreBlock(connection, attribute, nullptr, 0);
  return StoreBlock(connection, attribute, text, (WideLength(text) + 1) * sizeof(SQLWCHAR));
}

int SetAutocommit(ConnectionHandle* connection, int64_t value) {
  int rc = SQL_SUCCESS;
  // Only on and off exist; the mode's SET text is chosen by the value.
  if (value != SQL_AUTOCOMMIT_OFF && value != SQL_AUTOCOMMIT_ON)
    return Refuse(connection, kMsgValueNotValid);
  if (value == Stored(connection, SQL_ATTR_AUTOCOMMIT)) return rc;
  if (value == SQL_AUTOCOMMIT_ON && (connection->flags & kConnTransactionOpen)) {
    // Switching autocommit on ends the open transaction with a commit.
    int commit = EndTransaction(connection, SQL_COMMIT);
    if (commit != SQL_SUCCESS && commit != SQL_SUCCESS_WITH_INFO) return commit;
    PostDiagMessage(connection, kMsgGeneralWarning);
    rc = SQL_SUCCESS_WITH_INFO;
  }
  if (Connected(connection) && (connection->capabilityFlags & kCapImplicitTransactions))
    connection->flags |= kConnAutocommitPending;
  Store(connection, SQL_ATTR_AUTOCOMMIT, value);
  return rc;
}

int SetIsolation(ConnectionHandle* connection, int32_t attribute, int64_t value) {
  if (connection->flags & kConnTransactionOpen) return Refuse(connection, kMsgCannotSetNow);
  // Only the levels ODBC defines are taken; the SET text is chosen from them.
  if (value != SQL_TXN_READ_UNCOMMITTED && value != SQL_TXN_READ_COMMITTED &&
      value != SQL_TXN_REPEATABLE_READ && value != SQL_TXN_SERIALIZABLE && value != kTxnSnapshot)
    return Refuse(connection, kMsgValueNotValid);
  const uint8_t major = connection->serverVersion[0];
  if (connection->capabilityFlags & kCapBelow60) {
    if (value != SQL_TXN_READ_COMMITTED && value != SQL_TXN_SERIALIZABLE)
      return Refuse(connection, kMsgNotSupportedByServer);
    Store(connection, attribute, value);
    return SQL_SUCCESS;
  }
  if (value == kTxnSnapshot && major <= 8) return Refuse(connection, kMsgNotSupportedByServer);
  if (major > 8 && connection->snapshotSerializable && attribute == SQL_ATTR_TXN_ISOLATION &&
      value == SQL_TXN_SERIALIZABLE)
    value = kTxnSnapshot;
  SQLWCHAR text[128];
  // A text that is not a SET statement (a catalog without the level's text
  // gives numbers) is never sent.
  if (LoadDriverString(connection, int(value) + kIsolationStringBase, text, 128) <= 0 ||
      (text[0] != 'S' && text[0] != 's'))
    return Refuse(connection, kMsgNotSupportedByServer);
  int rc = Connected(connection) ? RunSessionStatement(connection, text) : SQL_SUCCESS;
  Store(connection, attribute, value);
  return rc;
}

int SetQuotedIdentifiers(ConnectionHandle* connection, int64_t value) {
  if (uint64_t(value) > 1) return Refuse(connection, kMsgValueNotValid);
  int rc = SQL_SUCCESS;
  if (Connected(connection)) {
    if (!(connection->capabilityFlags & kCapAtLeast60)) return Refuse(connection, kMsgValueNotValid);
    if (value != Stored(connection, kAttrQuotedIdentifiers)) {
      const char16_t* text = value ? u"set quoted_identifier on" : u"set quoted_identifier off";
      rc = RunSessionStatement(connection, reinterpret_cast<const SQLWCHAR*>(text));
    }
  }
  Store(connection, kAttrQuotedIdentifiers, value);
  return rc;
}

int SetCurrentCatalog(ConnectionHandle* connection, const SQLWCHAR* name) {
  if (name == nullptr || name[0] == 0) return Refuse(connection, kMsgCatalogRefused);
  if (WideLength(name) >= kCatalogUnits) return Refuse(connection, kMsgCatalogRefused);
  if (Connected(connection)) {
    if (IsConnectionBusy(connection, nullptr)) return Refuse(connection, kMsgInvalidCursorState);
    int rc = UseDatabase(connection, name, true);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
      // The server's refusal of the name is this attribute's HY024: its
      // own message keeps its text under that SQLSTATE. Any other failure
      // (a time-out, a cancel, a lost link) keeps its own records, which
      // an application or a pool acts on.
      DiagRecord* first = connection->head.diag.head;
      if (first != nullptr && first->messageNumber == 0 && first->noServerTag == 0) {
        first->messageNumber = kMsgValueNotValid;
      } else if (first == nullptr || first->messageNumber == kMsgServerRefused) {
        ClearDiagRecords(connection);
        PostDiagMessage(connection, kMsgCatalogRefused);
      }
      return SQL_ERROR;
    }
    int stored = StoreText(connection, SQL_ATTR_CURRENT_CATALOG, name);
    return stored == SQL_SUCCESS ? rc : stored;
  }
  return StoreText(connection, SQL_ATTR_CURRENT_CATALOG, name);
}

// Remote passwords: a list of NUL-terminated strings ended by an empty one
// (server, password, ...). The block holds a count byte, then per string a
// length byte and its UTF-16 text.
int SetRemotePasswords(ConnectionHandle* connection, const SQLWCHAR* list) {
  if (list == nullptr) return StoreBlock(connection, kAttrRemotePasswords, nullptr, 0);
  uint8_t block[kRemotePasswordBlock] = {};
  size_t used = 1, budget = 0;
  int count = 0;
  for (const SQLWCHAR* s = list; *s != 0; s += WideLength(s) + 1) {
    size_t length = WideLength(s);
    budget += length + 1;
    if (budget > 255 || used + 1 + length * 2 > sizeof block) {
      StoreBlock(connection, kAttrRemotePasswords, nullptr, 0);
      return Refuse(connection, kMsgValueNotValid);
    }
    block[used++] = uint8_t(length);
    std::memcpy(block + used, s, length * 2);
    used += length * 2;
    ++count;
  }
  block[0] = uint8_t(count);
  int rc = StoreBlock(connection, kAttrRemotePasswords, block, sizeof block);
  std::memset(block, 0, sizeof block);
  return rc;
}

// Attributes checked and stored like statement attributes, then applied to
// every statement of the connection.
int SetThroughStatements(ConnectionHandle* connection, SQLINTEGER attribute, SQLPOINTER value) {
  SQLULEN v = SQLULEN(reinterpret_cast<uintptr_t>(value));
  int check = ValidateStatementAttribute(connection, nullptr, attribute, &v);
  if (check != 0 && check != kMsgOptionValueChanged) {
    if (check != 1) PostDiagMessage(connection, check);
    return SQL_ERROR;
  }
  if (check == kMsgOptionValueChanged) PostDiagMessage(connection, check);
  int rc = SQL_SUCCESS;
  // Statements of other threads come and go meanwhile: the walk holds each
  // one as a call on it would, never one being freed.
  ForEachStatement(connection, [&](StatementHandle* statement) {
    // The internal body, not the export: inside the driver library an
    // exported name could resolve to the driver manager's function.
    int one = SetStatementAttribute(statement, attribute, reinterpret_cast<SQLPOINTER>(uintptr_t(v)), 0);
    if (one != SQL_SUCCESS) {
      SectionLock wire(&connection->wireLock);
      MoveDiagRecords(connection, statement);
    }
    rc = CombineResults(rc, one);
    return one != SQL_ERROR;
  }, true);
  int slot = StatementAttributeSlot(attribute);
  if (slot >= 0) connection->defaultStatementAttributes[slot] = int64_t(v);
  if (rc == SQL_SUCCESS && check == kMsgOptionValueChanged) rc = SQL_SUCCESS_WITH_INFO;
  return rc;
}

int SetAttribute(ConnectionHandle* connection, SQLINTEGER attribute, SQLPOINTER value,
                 SQLINTEGER stringLength) {
  const int64_t number = int64_t(reinterpret_cast<intptr_t>(value));
  const uint64_t unsignedNumber = uint64_t(reinterpret_cast<uintptr_t>(value));
  const bool connected = Connected(connection);

  // Text values: a length of 0 or more is a byte count; the text is copied
  // and terminated so that nothing beyond it is read.
  SQLWCHAR work[kWorkBufferUnits + 1];
  const SQLWCHAR* text = static_cast<const SQLWCHAR*>(value);
  const bool textValue = attribute == SQL_ATTR_CURRENT_CATALOG || attribute == kAttrRemotePasswords ||
                         attribute == kAttrAttachFile || attribute == SQL_ATTR_TRACEFILE ||
                         attribute == kAttrSetReplicationServer ||
                         attribute == kAttrSetRemoteUserServer;
  // Any other negative length is no length at all: refused, not read as
  // a terminated text.
  if (value != nullptr && textValue && stringLength < 0 && stringLength != SQL_NTS)
    return Refuse(connection, kMsgInvalidLength);
  if (value != nullptr && stringLength >= 0 && textValue) {
    size_t units = size_t(stringLength) / sizeof(SQLWCHAR);
    if (units > kWorkBufferUnits - 2) units = kWorkBufferUnits - 2;
    std::memcpy(work, value, units * sizeof(SQLWCHAR));
    work[units] = 0;
    work[units + 1] = 0;  // ends a list of remote passwords too
    text = work;
  }

  switch (attribute) {
    case SQL_ATTR_ACCESS_MODE:
      if (number == SQL_MODE_READ_WRITE && connected) {
        int readOnly = 0;
        int rc = IsDataSourceReadOnly(connection, &readOnly);
        if (rc != SQL_SUCCESS) return SQL_ERROR;
        if (readOnly) return Refuse(connection, kMsgValueNotValid);
      }
      Store(connection, attribute, number);
      return SQL_SUCCESS;
    case SQL_ATTR_AUTOCOMMIT:
      return SetAutocommit(connection, number);
    case SQL_ATTR_LOGIN_TIMEOUT:
    case SQL_ATTR_CONNECTION_TIMEOUT:
      if (unsignedNumber > kMaxTimeout) {
        Store(connection, attribute, int64_t(kMaxTimeout));
        PostDiagMessage(connection, kMsgTimeoutChanged);
        return SQL_SUCCESS_WITH_INFO;
      }
      Store(connection, attribute, number);
      return SQL_SUCCESS;
    case SQL_ATTR_TRACE:
      Store(connection, attribute, number);
      return SQL_SUCCESS;
    case SQL_ATTR_TRACEFILE:
      return StoreText(connection, attribute, text);
    case SQL_ATTR_TXN_ISOLATION:
    case kAttrIsolationNoSnapshot:
      return SetIsolation(connection, attribute, number);
    case SQL_ATTR_CURRENT_CATALOG:
      return SetCurrentCatalog(connection, text);
    case SQL_ATTR_PACKET_SIZE: {
      if (connected) return Refuse(connection, kMsgCannotSetNow);
      if (unsignedNumber == 0 || (unsignedNumber >= 512 && unsignedNumber <= 32767)) {
        Store(connection, attribute, number);
        return SQL_SUCCESS;
      }
      Store(connection, attribute, unsignedNumber < 512 ? 512 : 32767);
      PostDiagMessage(connection, kMsgPacketSizeChanged);
      return SQL_SUCCESS_WITH_INFO;
    }
    case SQL_ATTR_ANSI_APP:  // the application declares itself ANSI: noted, then refused
      connection->applicationIsAnsi = number == 1 ? 1 : 0;
      return Refuse(connection, kMsgAttributeUnknown);
    case kAttrWideCharMode:
      connection->applicationWideCharMode = number == 1 ? kWideCharUtf16 : kWideCharUtf8;
      return SQL_SUCCESS;
    case kAttrPreConnectSwitch:
    case kAttrIntegratedLogin:
    case kAttrFallbackConnect:
    case kAttrAnsiNulls:
    case kAttrConcatNullYieldsNull:
    case kAttrSerialiseCalls:
      if (connected) return Refuse(connection, kMsgCannotSetNow);
      if (unsignedNumber > 1) return Refuse(connection, kMsgValueNotValid);
      // The lock exists from the moment calls are serialised; this call
      // did not take it.
      if (attribute == kAttrSerialiseCalls && number == 1 && !IsConnectionSerialised(connection))
        CritSecInit(&connection->serialisationLock);
      Store(connection, attribute, number);
      return SQL_SUCCESS;
    case kAttrRemotePasswords:
      if (connected) return Refuse(connection, kMsgCannotSetNow);
      return SetRemotePasswords(connection, text);
    case kAttrProceduresForPrepare:
      if (unsignedNumber > 2) return Refuse(connection, kMsgValueNotValid);
      if (!(connection->capabilityFlags & kCapTds70)) {
        connection->capabilityFlags &= ~(kCapPrepareProcedures | kCapPrepareProceduresDrop);
        if (number >= 1) connection->capabilityFlags |= kCapPrepareProcedures;
        if (number == 2) connection->capabilityFlags |= kCapPrepareProceduresDrop;
      }
      Store(connection, attribute, number);
      return SQL_SUCCESS;
    case kAttrCursorCommitBehaviour:
      if (unsignedNumber > 1) return Refuse(connection, kMsgValueNotValid);
      Store(connection, attribute, number);
      return SQL_SUCCESS;
    case kAttrUserData:
    case kAttrStoredValue:
    case kAttrPerfQueryInterval:
      Store(connection, attribute, number);
      return SQL_SUCCESS;
    case kAttrQuotedIdentifiers:
      return SetQuotedIdentifiers(connection, number);
    case kAttrSessionFlag:
      if (unsignedNumber > 1) return Refuse(connection, kMsgValueNotValid);
      if (number) connection->flags |= kConnSessionFlag;
      else connection->flags &= ~kConnSessionFlag;
      Store(connection, attribute, number);
      return SQL_SUCCESS;
    case kAttrAttachFile:
    case kAttrSetReplicationServer:
    case kAttrSetRemoteUserServer:
      if (connected) return Refuse(connection, kMsgCannotSetNow);
      return StoreText(connection,
                       attribute == kAttrAttachFile              ? kAttrAttachFile
                       : attribute == kAttrSetReplicationServer ? kAttrReplicationServer
                                                                 : kAttrRemoteUserServer,
                       text);
    case kAttrSetReplicationServerNarrow: {
      if (connected) return Refuse(connection, kMsgCannotSetNow);
      if (value == nullptr) return StoreText(connection, kAttrReplicationServer, nullptr);
      const char* narrow = static_cast<const char*>(value);
      size_t length = stringLength >= 0 ? size_t(stringLength) : std::strlen(narrow);
      if (length > kWorkBufferUnits - 1) length = kWorkBufferUnits - 1;
      for (size_t i = 0; i < length; ++i) work[i] = SQLWCHAR(uint8_t(narrow[i]));
      work[length] = 0;
      return StoreText(connection, kAttrReplicationServer, work);
    }
    case kAttrSetClientId:
      if (connected) return Refuse(connection, kMsgCannotSetNow);
      return StoreBlock(connection, kAttrClientId, value, value != nullptr ? kClientIdBytes : 0);
    case kAttrServerCodePage:
      if (!connected) return Refuse(connection, kMsgCannotSetNow);
      connection->serverCodePage = int32_t(number);
      return SQL_SUCCESS;
    case SQL_ATTR_AUTO_IPD:
      return Refuse(connection, kMsgAttributeUnknown);
    case kAttrReportMessage: {
      int message = int(unsignedNumber & 0xFFFF);
      if (message == 0) return SQL_SUCCESS;
      if (message == 1) return SQL_ERROR;
      return Refuse(connection, message);
    }
  }
  return SetThroughStatements(connection, attribute, value);
}

// Copies a UTF-16 text out through the one text copier: byte capacity,
// byte length out. A negative length (SQL_IS_POINTER too) is refused.
int CopyWideOut(ConnectionHandle* connection, const SQLWCHAR* text, SQLPOINTER value,
                SQLINTEGER bufferLength, SQLINTEGER* stringLength) {
  static const SQLWCHAR kEmpty[1] = {0};
  // No text (an attribute never set) is the empty text.
  int64_t bytes = 0;
  const int rc = CopyOutText(connection, text != nullptr ? text : kEmpty, -3, value, bufferLength, &bytes);
  if (rc != SQL_ERROR && stringLength != nullptr) *stringLength = SQLINTEGER(bytes);
  return rc;
}

int GetAttribute(ConnectionHandle* connection, SQLINTEGER attribute, SQLPOINTER value,
                 SQLINTEGER bufferLength, SQLINTEGER* stringLength) {
  bool answered = true;
  int64_t number = 0;
  switch (attribute) {
    case SQL_ATTR_ACCESS_MODE:
      number = Stored(connection, attribute);
      if (Connected(connection)) {
        int readOnly = 0;
        if (IsDataSourceReadOnly(connection, &readOnly) != SQL_SUCCESS) return SQL_ERROR;
        if (readOnly) number = SQL_MODE_READ_ONLY;
      }
      break;
    case SQL_ATTR_CURRENT_CATALOG:
    case kAttrCurrentCatalogAlias: {
      const SQLWCHAR* name = connection->currentDatabase;
      if (!Connected(connection) && Stored(connection, SQL_ATTR_CURRENT_CATALOG) != 0)
        name = reinterpret_cast<const SQLWCHAR*>(Stored(connection, SQL_ATTR_CURRENT_CATALOG));
      return CopyWideOut(connection, name, value, bufferLength, stringLength);
    }
    case kAttrAttachFile:
    case SQL_ATTR_TRACEFILE:
      return CopyWideOut(connection, reinterpret_cast<const SQLWCHAR*>(Stored(connection, attribute)),
                         value, bufferLength, stringLength);
    case SQL_ATTR_PACKET_SIZE:
      number = Stored(connection, attribute);
      if (number == 0) number = 8192;
      break;
    case kAttrWideCharMode:
      number = ApplicationWideCharMode(connection);
      break;
    case kAttrConnectionDead: {
      // Alive while the transport is open, no read or write has marked the
      // session dead and the socket reports no error. (The slot starts at 1
      // for every connection, so it cannot tell a live session from a dead
      // one.)
      number = SQL_CD_TRUE;
      if (Connected(connection) && !connection->io.connectionDead) {
        int32_t ready = 0;
        int64_t error = 0;
        if (ConnectionCheckForData(connection->transport, &ready, &error) != 0 || error == 0)
          number = SQL_CD_FALSE;
      }
      break;
    }
    case SQL_ATTR_AUTO_IPD:
      number = 1;
      break;
    case SQL_ATTR_ASYNC_ENABLE:
    case SQL_ATTR_METADATA_ID:
      number = connection->defaultStatementAttributes[StatementAttributeSlot(attribute)];
      break;
    case SQL_ATTR_AUTOCOMMIT:
    case SQL_ATTR_LOGIN_TIMEOUT:
    case SQL_ATTR_CONNECTION_TIMEOUT:
    case SQL_ATTR_TRACE:
    case SQL_ATTR_TXN_ISOLATION:
    case kAttrIsolationNoSnapshot:
    case kAttrPreConnectSwitch:
    case kAttrProceduresForPrepare:
    case kAttrIntegratedLogin:
    case kAttrCursorCommitBehaviour:
    case kAttrUserData:
    case kAttrStoredValue:
    case kAttrFallbackConnect:
    case kAttrPerfQueryInterval:
    case kAttrQuotedIdentifiers:
    case kAttrAnsiNulls:
    case kAttrSessionFlag:
    case kAttrConcatNullYieldsNull:
      number = Stored(connection, attribute);
      break;
    default:
      answered = false;
  }
  if (!answered) return Refuse(connection, kMsgAttributeUnknown);
  if (value != nullptr) *static_cast<SQLUINTEGER*>(value) = SQLUINTEGER(number);
  if (stringLength != nullptr) *stringLength = sizeof(SQLUINTEGER);
  return SQL_SUCCESS;
}

}  // namespace

int SetConnectionAttribute(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                           SQLINTEGER stringLength) {
  auto* connection = static_cast<ConnectionHandle*>(handle);
  if (HandleTypeOf(connection) != kHandleConnection) return SQL_INVALID_HANDLE;
  SerialisedCall serial(connection);
  // Reporting message 1 keeps the records already posted.
  if (!(attribute == kAttrReportMessage && reinterpret_cast<uintptr_t>(value) == 1))
    ClearDiagRecords(connection);
  if (attribute == kAttrCurrentCatalogAlias) attribute = SQL_ATTR_CURRENT_CATALOG;
  return SetAttribute(connection, attribute, value, stringLength);
}

namespace {

// A catalog name holds no control characters.
bool HasControlByte(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (bytes[i] < 0x20) return true;
  return false;
}

// The bytes as UTF-16LE text without control characters and with whole
// surrogate pairs; empty when they are not.
std::vector<UChar> AsUtf16Name(const uint8_t* bytes, size_t length) {
  std::vector<UChar> units;
  if (length == 0 || length % 2 != 0) return units;
  for (size_t i = 0; i < length; i += 2) units.push_back(UChar(bytes[i] | (bytes[i + 1] << 8)));
  while (!units.empty() && units.back() == 0) units.pop_back();
  for (size_t i = 0; i < units.size(); ++i) {
    const UChar c = units[i];
    const bool lead = U16_IS_LEAD(c), trail = U16_IS_TRAIL(c);
    if (c < 0x20 || trail || (lead && (i + 1 == units.size() || !U16_IS_TRAIL(units[i + 1])))) return {};
    if (lead) ++i;
  }
  return units;
}

}  // namespace

int SetConnectionAttributeAnsi(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                               SQLINTEGER stringLength) {
  if (HandleTypeOf(handle) != kHandleConnection) return SQL_INVALID_HANDLE;
  // Only the catalog is 8-bit text here: unixODBC converts the text of the
  // attributes it knows to the application's 8-bit form, and hands the
  // driver's own attributes on as the application gave them (a Unicode
  // application's remote passwords stay UTF-16). Those, numbers, and
  // lengths the wide body refuses go on unchanged.
  if (attribute != SQL_ATTR_CURRENT_CATALOG || value == nullptr || (stringLength < 0 && stringLength != SQL_NTS))
    return SetConnectionAttribute(handle, attribute, value, stringLength);
  const char* bytes = static_cast<const char*>(value);
  const size_t length = stringLength >= 0 ? size_t(stringLength) : std::strlen(bytes);
  // A catalog set before connecting reaches this entry from unixODBC even
  // for a Unicode application: with an explicit length its bytes come as
  // the application gave them, UTF-16. Bytes that hold a control character
  // as 8-bit text (the zero high bytes of UTF-16 ASCII, say) but none as
  // UTF-16 are that application's UTF-16 name.
  if (stringLength > 0) {
    const auto* raw = reinterpret_cast<const uint8_t*>(bytes);
    size_t narrow = length;
    while (narrow > 0 && raw[narrow - 1] == 0) --narrow;
    if (HasControlByte(raw, narrow)) {
      std::vector<UChar> wide = AsUtf16Name(raw, length);
      if (!wide.empty()) {
        wide.push_back(0);
        return SetConnectionAttribute(handle, attribute, wide.data(), SQLINTEGER((wide.size() - 1) * sizeof(SQLWCHAR)));
      }
    }
  }
  // The application's 8-bit text is UTF-8 (ASCII included); a byte that
  // is not becomes U+FFFD, never a misread character.
  std::vector<UChar> wide(length + 2, 0);
  UErrorCode error = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8WithSub(wide.data(), int32_t(wide.size()), &units, bytes, int32_t(length), 0xFFFD, nullptr,
                       &error);
  if (U_FAILURE(error)) units = 0;
  return SetConnectionAttribute(handle, attribute, wide.data(), SQLINTEGER(units * sizeof(SQLWCHAR)));
}

int GetConnectionAttribute(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                           SQLINTEGER bufferLength, SQLINTEGER* stringLength) {
  auto* connection = static_cast<ConnectionHandle*>(handle);
  if (HandleTypeOf(connection) != kHandleConnection) return SQL_INVALID_HANDLE;
  SerialisedCall serial(connection);
  ClearDiagRecords(connection);
  if (attribute == kAttrCurrentCatalogAlias) attribute = SQL_ATTR_CURRENT_CATALOG;
  return GetAttribute(connection, attribute, value, bufferLength, stringLength);
}
