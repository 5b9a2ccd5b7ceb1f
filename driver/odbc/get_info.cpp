/*
 * Answers information-type questions about a connection from a constant table, adjusted to the
 * server's capabilities and the connection's settings. GetInfoInternal checks the handle and
 * clears old diagnostics, then AnswerInfo takes a text path or a numeric path, whose adjustments
 * run in a fixed order. Some answers need the server: QueryServerValue runs one query on an
 * internal statement, using a helper connection when another statement holds the wire. The
 * read-only answer, the user name and the cursor-behaviour flag stay on the connection, so earlier
 * calls can change later answers.
 */
#include "driver/odbc/get_info.h"

#include <unicode/ustring.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/odbc/connect.h"
#include "driver/odbc/connection_attributes.h"
#include "driver/stmt/row_fetch.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/statement_execution.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/odbc/info_tables.h"
#include "driver/core/string_table.h"
#include "driver/stmt/statement.h"
#include "driver/tds/tds_io_state.h"
#include "driver/core/wide_string.h"
#include "driver/core/text_copier.h"

namespace {

// Counts UTF-16 units for the string buffers, but bytes for the raw column buffer in QueryOn.
constexpr int kDriverStringCapacity = 1024;
// Keyword lists are driver strings from this id on, up to the first empty one.
constexpr int kFirstKeywordList = 540;

// One common bit is enough: a mask of several bits does not ask for all of them.
bool Has(uint32_t capabilities, uint32_t bits) { return (capabilities & bits) != 0; }

size_t WideLength(const SQLWCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Copies a UTF-16 text of length units into an application buffer of
// bufferLength bytes. The string length is the full length in bytes, so an
// application can size its buffer from a truncated answer. Returns 1 (and
// posts 20410) when the text did not fit.
SQLRETURN CopyTextOut(ConnectionHandle* connection, const SQLWCHAR* text, size_t length,
                      SQLPOINTER value, SQLSMALLINT bufferLength, SQLSMALLINT* stringLength) {
  int64_t bytes = 0;
  const int rc = CopyOutText(connection, text, static_cast<int32_t>(length), value, bufferLength, &bytes);
  // On SQL_ERROR the caller's length is left as it was. After a truncation it is still set.
  if (rc != SQL_ERROR && stringLength != nullptr) *stringLength = SQLSMALLINT(bytes);
  return static_cast<SQLRETURN>(rc);
}

// Hands out the connection's own text, not a copy. CurrentUserAnswer has to run before
// kCurrentUser is read, because it may refill that field.
const SQLWCHAR* ConnectionText(const ConnectionHandle* connection, InfoConnectionText field) {
  switch (field) {
    case InfoConnectionText::kDataSourceName: return connection->dataSourceName;
    case InfoConnectionText::kServerName: return connection->serverName;
    case InfoConnectionText::kCurrentDatabase: return connection->currentDatabase;
    case InfoConnectionText::kDbmsName: return connection->dbmsName;
    case InfoConnectionText::kCurrentUser: return connection->currentUser;
    case InfoConnectionText::kSpecialCharacters: return connection->specialCharacters;
    case InfoConnectionText::kCollationName: return connection->collationName;
    case InfoConnectionText::kNetwork: return connection->network;
  }
  return nullptr;
}

// The conversion bitmaps depend on what the server can convert and on the
// types a TDS 7.0 link adds.
uint32_t AdjustConversions(uint32_t bits, uint32_t capabilities) {
  // The masks only clear bits: 1 and 2 without kCapConversions, 21 to 24 without kCapTds70. On a
  // server with neither, 0x1E00007 becomes 0x1.
  if (!Has(capabilities, kCapConversions)) bits &= ~uint32_t(0x6);
  if (!Has(capabilities, kCapTds70)) bits &= ~uint32_t(0x1E00000);
  return bits;
}

// Without server cursors the statements of a connection have only the
// forward-only read-only result: the answers about scrolling, positioned
// changes and bookmarks claim nothing more.
uint32_t WithoutServerCursors(uint16_t infoType, uint32_t number) {
  // Types not listed here pass through unchanged, so a new cursor-related type must be added to be
  // limited.
  switch (infoType) {
    case SQL_LOCK_TYPES:
    case SQL_POS_OPERATIONS:
    case SQL_POSITIONED_STATEMENTS:
    case SQL_BOOKMARK_PERSISTENCE:
    case SQL_STATIC_SENSITIVITY:
    case SQL_DYNAMIC_CURSOR_ATTRIBUTES1:
    case SQL_DYNAMIC_CURSOR_ATTRIBUTES2:
    case SQL_KEYSET_CURSOR_ATTRIBUTES1:
    case SQL_KEYSET_CURSOR_ATTRIBUTES2:
    case SQL_STATIC_CURSOR_ATTRIBUTES1:
    case SQL_STATIC_CURSOR_ATTRIBUTES2:
      return 0;
    case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1:
      return number & SQL_CA1_NEXT;
    case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2:
      // Only the listed concurrency and sensitivity bits go; a read-only concurrency bit in the
      // number survives.
      return number & ~uint32_t(SQL_CA2_LOCK_CONCURRENCY | SQL_CA2_OPT_ROWVER_CONCURRENCY |
                                SQL_CA2_OPT_VALUES_CONCURRENCY | SQL_CA2_SENSITIVITY_ADDITIONS |
                                SQL_CA2_SENSITIVITY_DELETIONS | SQL_CA2_SENSITIVITY_UPDATES);
  }
  return number;
}

// Adjustment of a numeric answer by its information type.
uint32_t AdjustNumber(ConnectionHandle* connection, uint16_t infoType, uint32_t number) {
  const uint32_t caps = connection->capabilityFlags;
  const bool atLeast60 = Has(caps, kCapAtLeast60);
  const bool atLeast65 = Has(caps, kCapAtLeast65);
  const bool tds7 = Has(caps, kCapTds70);
  const bool cursors = Has(caps, kCapServerCursors);
  const uint8_t major = connection->serverVersion[0];
  switch (infoType) {
    case SQL_MAX_DRIVER_CONNECTIONS: return 0;  // no limit
    case SQL_FETCH_DIRECTION:
    case SQL_SCROLL_CONCURRENCY:
    case SQL_SCROLL_OPTIONS:
    case SQL_ODBC_API_CONFORMANCE:
    case SQL_ODBC_INTERFACE_CONFORMANCE:
      // For fetch directions, concurrency and scroll options, 1 is the single bit for fetch next,
      // read-only and forward-only.
      return cursors ? number : 1;
    case SQL_CONCAT_NULL_BEHAVIOR:
      // In ODBC, 0 says that concatenating a NULL gives NULL, and 1 that the NULL counts as an
      // empty string. The answer follows the current attribute, so it can change during a
      // connection.
      return tds7 && GetConnectionAttributeSlot(connection, kAttrAnsiNulls) == 1 ? 0 : 1;
    case SQL_CURSOR_COMMIT_BEHAVIOR:
    case SQL_CURSOR_ROLLBACK_BEHAVIOR:
      // This answer depends on earlier calls. From 6.0 on, both types report SQL_CB_PRESERVE until
      // the rollback question has been asked once; asking about commit does not set the flag.
      // After that the attribute slot decides: slot 0 gives 1 (SQL_CB_CLOSE), slot 1 gives 2
      // (SQL_CB_PRESERVE).
      if (atLeast60 && !(connection->flags & kConnCursorBehaviourReported)) {
        if (infoType == SQL_CURSOR_ROLLBACK_BEHAVIOR) connection->flags |= kConnCursorBehaviourReported;
        return SQL_CB_PRESERVE;
      }
      return uint32_t(GetConnectionAttributeSlot(connection, kAttrCursorCommitBehaviour) + 1);
    case SQL_IDENTIFIER_CASE:
      return Has(caps, kCapCaseSensitive) ? SQL_IC_SENSITIVE : SQL_IC_MIXED;
    case SQL_QUOTED_IDENTIFIER_CASE:
      if (GetConnectionAttributeSlot(connection, kAttrQuotedIdentifiers) == 0) return 0;
      return Has(caps, kCapCaseSensitive) ? SQL_IC_SENSITIVE : SQL_IC_MIXED;
    case SQL_TXN_CAPABLE: return atLeast65 ? number : SQL_TC_DML;
    case SQL_CREATE_VIEW:
    case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1:
    case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2:
      return atLeast60 ? number : 1;
    case SQL_NUMERIC_FUNCTIONS: return tds7 ? number : number & ~uint32_t(0x800000);
    case SQL_STRING_FUNCTIONS: return tds7 ? number : number & ~uint32_t(0x120);
    case SQL_TIMEDATE_FUNCTIONS: return atLeast60 ? number : number & ~uint32_t(0x8);
    case SQL_KEYSET_CURSOR_ATTRIBUTES1: return tds7 ? number : number & ~uint32_t(0x60000);
    case SQL_CONVERT_BINARY: case SQL_CONVERT_BIT: case SQL_CONVERT_CHAR:
    case SQL_CONVERT_DECIMAL: case SQL_CONVERT_FLOAT: case SQL_CONVERT_INTEGER:
    case SQL_CONVERT_LONGVARCHAR: case SQL_CONVERT_NUMERIC: case SQL_CONVERT_REAL:
    case SQL_CONVERT_SMALLINT: case SQL_CONVERT_TINYINT: case SQL_CONVERT_VARBINARY:
    case SQL_CONVERT_VARCHAR: case SQL_CONVERT_GUID:
      return AdjustConversions(number, caps);
    case SQL_TXN_ISOLATION_OPTION:
      if (!atLeast60) number &= ~uint32_t(SQL_TXN_READ_UNCOMMITTED | SQL_TXN_REPEATABLE_READ);
      if (major > 8) number |= 0x20;  // snapshot
      return number;
    case SQL_ALTER_TABLE:
      if (!atLeast60) return 1;
      return tds7 ? number : number & ~uint32_t(0x800);
    case SQL_MAX_INDEX_SIZE: return atLeast65 ? 900 : 256;
    case SQL_MAX_STATEMENT_LEN:
    case SQL_MAX_CHAR_LITERAL_LEN:
    case SQL_MAX_BINARY_LITERAL_LEN:
      // The limit follows the connection's packet size: 4096 bytes gives 4096 * 128 = 524288.
      // Older links keep the table's number.
      return tds7 ? uint32_t(connection->packetSize) * 128 : number;
    case SQL_OJ_CAPABILITIES: return Has(caps, kCapOuterJoins) ? number : 11;
  }
  return number;
}

// Adjustment of a one-character answer by its information type.
SQLWCHAR AdjustCharacter(const ConnectionHandle* connection, uint16_t infoType, SQLWCHAR c) {
  const uint32_t caps = connection->capabilityFlags;
  switch (infoType) {
    case SQL_IDENTIFIER_QUOTE_CHAR:
      // A space is ODBC's way of saying that quoted identifiers are not available.
      return GetConnectionAttributeSlot(connection, kAttrQuotedIdentifiers) == 0 ? SQLWCHAR(' ') : c;
    case SQL_OUTER_JOINS:
      return Has(caps, kCapAtLeast65) && !(connection->flags & kConnOdbc2) ? SQLWCHAR('F') : c;
    case SQL_LIKE_ESCAPE_CLAUSE: return Has(caps, kCapAtLeast65) ? c : SQLWCHAR('N');
    case SQL_INTEGRITY: return Has(caps, kCapAtLeast60) ? SQLWCHAR('Y') : c;
  }
  return c;
}

void WidenInto(SQLWCHAR* out, const char* text) {
  size_t i = 0;
  // The cast through uint8_t stops sign extension where char is signed: byte 0xE9 becomes 0x00E9,
  // not 0xFFE9. The output needs one unit more than the text, for the terminator.
  for (; text[i] != 0; ++i) out[i] = SQLWCHAR(uint8_t(text[i]));
  out[i] = 0;
}

// The keyword lists, one after the other, copied as far as the buffer goes.
SQLRETURN CopyKeywords(ConnectionHandle* connection, SQLPOINTER value, SQLSMALLINT bufferLength,
                       SQLSMALLINT* stringLength) {
  std::vector<SQLWCHAR> all;
  SQLWCHAR part[kDriverStringCapacity];
  for (int id = kFirstKeywordList;; ++id) {
    int n = LoadDriverString(connection, id, part, kDriverStringCapacity);
    // A failed load ends the list just as an empty string does, so the ids must follow each other
    // without a gap.
    if (n <= 0) break;
    all.insert(all.end(), part, part + n);
  }
  // The terminator is stored but left out of the length passed on. It also keeps the vector
  // non-empty when no list was loaded.
  all.push_back(0);
  return CopyTextOut(connection, all.data(), all.size() - 1, value, bufferLength, stringLength);
}

// The read-only answer: cached after the server has been asked once.
int ReadOnlyAnswer(ConnectionHandle* connection, SQLWCHAR* answer) {
  if (connection->readOnlyCache & kReadOnlyKnown) {
    *answer = (connection->readOnlyCache & kReadOnlyYes) ? SQLWCHAR('Y') : SQLWCHAR('N');
    return 0;
  }
  SQLWCHAR sql[kDriverStringCapacity];
  if (LoadDriverString(connection, 1125, sql, kDriverStringCapacity) <= 0) {
    PostDiagMessage(connection, kMsgNotSupportedByServer);
    return -1;
  }
  SQLWCHAR value[kDriverStringCapacity / sizeof(SQLWCHAR)];
  // A failed query leaves the cache untouched, so the next call asks the server again.
  if (QueryServerValue(connection, sql, value, int(std::size(value))) != 0) return -1;
  *answer = value[0] == SQLWCHAR('Y') ? SQLWCHAR('Y') : SQLWCHAR('N');
  // Whatever does not start with 'Y', an empty or NULL value included, is remembered as "N".
  // Nothing in this function resets the cache.
  connection->readOnlyCache = uint8_t(kReadOnlyKnown | (*answer == SQLWCHAR('Y') ? kReadOnlyYes : 0));
  return 0;
}

// The current user's name, asked of the server when none is known yet or
// when the user types changed: the first value of the user-type query.
int CurrentUserAnswer(ConnectionHandle* connection) {
  // An empty name counts as unknown, so a server that returned an empty one is asked again on the
  // next call.
  if (connection->currentUser[0] != 0 && !(connection->flags & kConnReloadUserTypes)) return 0;
  SQLWCHAR sql[kDriverStringCapacity + 8];
  int n = LoadDriverString(connection, 405, sql, kDriverStringCapacity);
  if (n <= 0) {
    PostDiagMessage(connection, kMsgNotSupportedByServer);
    return -1;
  }
  // The three digits overwrite the loaded string's terminator and complete the query. The 8 extra
  // units in sql hold them and the new terminator even after a string of full capacity.
  WidenInto(sql + n, Has(connection->capabilityFlags, kCapTds70) ? "257" : "100");
  // Sized exactly like the field, so the whole-array copy below fits. Reading into a local first
  // keeps the old name when the query fails.
  SQLWCHAR name[sizeof connection->currentUser / sizeof(SQLWCHAR)];
  if (QueryServerValue(connection, sql, name, int(std::size(name))) != 0) return -1;
  std::memcpy(connection->currentUser, name, sizeof name);
  // Cleared only after success, so a failed reload is tried again.
  connection->flags &= uint16_t(~kConnReloadUserTypes);
  return 0;
}

SQLRETURN AnswerInfo(ConnectionHandle* connection, uint16_t infoType, SQLPOINTER value,
                     SQLSMALLINT bufferLength, SQLSMALLINT* stringLength) {
  const int index = InfoEntryIndex(infoType);
  // The bound is tested before the table is read, and flags of 0 mark an empty entry. The message
  // depends on the index: below 197 or past the table the type is unknown, while an empty entry
  // from 197 on is reported as not supported by the server.
  if (index >= kInfoTableSize || GetInfoTable[index].flags == 0) {
    // A type without an entry is no information type ODBC 3.52 defines:
    // out of range (HY096), not an optional feature left out.
    PostDiagMessage(connection, index < 197 || index >= kInfoTableSize ? kMsgInfoTypeUnsupported
                                                                        : kMsgNotSupportedByServer);
    return SQL_ERROR;
  }
  const InfoEntry& entry = GetInfoTable[index];
  const uint16_t flags = entry.flags;
  const uint32_t caps = connection->capabilityFlags;
  // Types 174 to 198 share entries with the X/Open types and the driver's
  // own, and answer like them.
  uint16_t effectiveType = infoType == kInfoOuterJoinsPreRelease ? uint16_t(SQL_OJ_CAPABILITIES) : infoType;
  // Index 176, for example, becomes SQL_XOPEN_CLI_YEAR + 2, that is 10002. Later comparisons must
  // use effectiveType, since infoType may be another number for the same entry.
  if (index >= 174 && index <= 196) effectiveType = uint16_t(index - 174 + SQL_XOPEN_CLI_YEAR);
  else if (index >= 197) effectiveType = uint16_t(index - 197 + kInfoDriverFirst);

  // The flags decide what entry.value means on this path: which connection field to read, the id
  // of a driver string, or the character itself.
  if (flags & kInfoText) {
    SQLWCHAR text[kDriverStringCapacity + 8];
    size_t length = 0;
    // Handled apart because the joined lists may be longer than the fixed text buffer.
    if (effectiveType == SQL_KEYWORDS) return CopyKeywords(connection, value, bufferLength, stringLength);
    if (effectiveType == SQL_DATA_SOURCE_READ_ONLY) {
      if (ReadOnlyAnswer(connection, &text[0]) != 0) return SQL_ERROR;
      length = 1;
    } else if (flags & kInfoConnectionText) {
      if (effectiveType == SQL_USER_NAME && CurrentUserAnswer(connection) != 0) return SQL_ERROR;
      const SQLWCHAR* field = ConnectionText(connection, InfoConnectionText(entry.value));
      return CopyTextOut(connection, field, WideLength(field), value, bufferLength, stringLength);
    } else if (flags & kInfoDriverString) {
      length = size_t(LoadDriverString(connection, int(entry.value), text, kDriverStringCapacity));
      // The suffix goes over the terminator, within the 8 spare units of text.
      if (effectiveType == SQL_DRIVER_NAME) {
        WidenInto(text + length, ".so");
        length += 3;
      }
    } else if (flags & kInfoSize1) {
      // On the text path kInfoSize1 means a single character; on the numeric path below the same
      // flag means a one-byte number.
      text[0] = AdjustCharacter(connection, effectiveType, SQLWCHAR(entry.value));
      length = 1;
    } else if (effectiveType == SQL_DRIVER_VER) {
      WidenInto(text, kDriverVersionText);
      length = WideLength(text);
    } else if (effectiveType == SQL_DBMS_VER) {
      char version[32];
      // The build number is stored low byte first: bytes 0xC2 and 0x01 give 0x01C2 = 450, so
      // version 8.0 reads "08.00.0450".
      unsigned build = unsigned(connection->serverVersion[2]) | unsigned(connection->serverVersion[3]) << 8;
      std::snprintf(version, sizeof version, "%02u.%02u.%04u", unsigned(connection->serverVersion[0]),
                    unsigned(connection->serverVersion[1]), build);
      WidenInto(text, version);
      length = WideLength(text);
    }
    text[length] = 0;
    return CopyTextOut(connection, text, length, value, bufferLength, stringLength);
  }

  uint32_t number = entry.value;
  if (flags & kInfoDriverString) {
    SQLWCHAR text[kDriverStringCapacity];
    int n = LoadDriverString(connection, int(entry.value), text, kDriverStringCapacity);
    number = 0;
    // Takes the leading digits only: "128 KB" would give 128. A failed load or a text without
    // digits gives 0.
    for (int i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) number = number * 10 + (text[i] - '0');
  }
  // Two 16-bit answers share one entry, the low half for TDS 7.0 links and the high half for older
  // ones: 0x00FF1F40 gives 8000 or 255.
  if (flags & kInfoPaired) number = Has(caps, kCapTds70) ? (number & 0xFFFF) : (number >> 16);
  if (((flags & kInfoZeroBelow60) && !Has(caps, kCapAtLeast60)) ||
      ((flags & kInfoZeroBelow65) && !Has(caps, kCapAtLeast65)) ||
      ((flags & kInfoZeroWithoutTds7) && !Has(caps, kCapTds70)))
    number = 0;
  // Runs after the zeroing above, so a special type may replace that 0 with its own answer.
  if (flags & kInfoSpecial) number = AdjustNumber(connection, effectiveType, number);
  // Has to come last, so that no earlier adjustment brings back a claim that needs server cursors.
  if (!Has(caps, kCapServerCursors)) number = WithoutServerCursors(effectiveType, number);

  // Numbers have a fixed width of 1, 2 or 4 bytes, and the application's buffer must hold it:
  // bufferLength is not consulted on this path.
  SQLSMALLINT size = (flags & kInfoSize1) ? 1 : (flags & kInfoSize2) ? 2 : 4;
  if (value != nullptr) {
    if (size == 1) *static_cast<uint8_t*>(value) = uint8_t(number);
    else if (size == 2) *static_cast<SQLUSMALLINT*>(value) = SQLUSMALLINT(number);
    else *static_cast<SQLUINTEGER*>(value) = SQLUINTEGER(number);
  }
  if (stringLength != nullptr) *stringLength = size;
  return SQL_SUCCESS;
}

}  // namespace

int GetInfoInternal(SQLHDBC handle, SQLUSMALLINT infoType, SQLPOINTER value, SQLSMALLINT bufferLength,
                    SQLSMALLINT* stringLength) {
  if (HandleTypeOf(handle) != kHandleConnection) return SQL_INVALID_HANDLE;
  auto* connection = static_cast<ConnectionHandle*>(handle);
  SerialisedCall serial(connection);
  ClearDiagRecords(connection);
  // Without a buffer the call only asks for the length, whatever bufferLength said.
  if (value == nullptr) bufferLength = 0;
  SQLRETURN rc = AnswerInfo(connection, infoType, value, bufferLength, stringLength);
  return rc;
}

int IsDataSourceReadOnly(ConnectionHandle* connection, int* readOnly) {
  SQLWCHAR answer[4] = {};
  SQLSMALLINT length = 0;
  // One character and its terminator fit into answer, so the text is not truncated. When the call
  // fails, *readOnly is not written.
  int rc = GetInfoInternal(connection, SQL_DATA_SOURCE_READ_ONLY, answer, sizeof answer, &length);
  if (rc == SQL_SUCCESS) *readOnly = answer[0] == SQLWCHAR('Y') ? 1 : 0;
  return rc;
}

namespace {

// Another statement holds the connection's wire (its results are pending) or
// awaits data-at-execution values: a query now needs a connection of its own.
bool WireTakenByAnother(ConnectionHandle* connection) {
  StatementHandle* internal = connection->internalStatement;
  StatementHandle* active = connection->io.activeStatement;
  if (active == nullptr || active == internal) return false;
  // Enough on its own: the statement still waits for its values, whether or not the wire is marked
  // as held.
  if (active->flags & kStmtDataAtExecAwaited) return true;
  return (connection->io.wireFlags.load() & kWireHeld) && IsConnectionBusy(connection, internal) != 0;
}

// The query runs on used, while diagnostics go to connection, the handle the application can see.
// The two differ only when a helper connection is in use.
int QueryOn(ConnectionHandle* connection, ConnectionHandle* used, const SQLWCHAR* sql, SQLWCHAR* out,
            int capacity) {
  StatementHandle* internal = used->internalStatement;
  if (internal == nullptr) return PostNotImplemented(connection);
  // The first column of the first row, read as wide text.
  char raw[kDriverStringCapacity + 2] = {};
  SQLLEN indicator = 0;
  int rc = ExecuteStatementText(internal, const_cast<SQLWCHAR*>(sql), SQL_NTS);
  // Each step runs only if the one before succeeded, with or without information. Another code,
  // such as SQL_NO_DATA for a result without rows, ends in the failure branch.
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) rc = FetchRow(internal);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)
    rc = ReadColumn(internal, 1, SQL_C_WCHAR, raw, kDriverStringCapacity, &indicator);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    // The records are moved before the statement is closed, and before a helper connection that
    // owns it goes away.
    MoveDiagRecords(connection, internal);
    FreeStatement(internal, SQL_UNBIND);
    FreeStatement(internal, SQL_CLOSE);
    return -1;
  }
  FreeStatement(internal, SQL_CLOSE);
  // A NULL is a success with an empty text, because QueryServerValue terminated out beforehand.
  if (indicator == SQL_NULL_DATA) return 0;
  if (ApplicationWideCharMode(used) == kWideCharUtf8) {
    // Wide buffers of this application hold UTF-8.
    return Utf8ToWide(raw, out, capacity);
  }
  const auto* wide = reinterpret_cast<const SQLWCHAR*>(raw);
  int i = 0;
  // Stops one unit early to leave room for the terminator, so a longer value is cut without a
  // message.
  for (; i < capacity - 1 && wide[i] != 0; ++i) out[i] = wide[i];
  out[i] = 0;
  return 0;
}

}  // namespace

int QueryServerValue(ConnectionHandle* connection, const SQLWCHAR* sql, SQLWCHAR* out, int capacity) {
  // Makes out a valid empty string on every path, including failures; capacity must therefore be
  // at least 1.
  out[0] = 0;
  if (!WireTakenByAnother(connection)) return QueryOn(connection, connection, sql, out, capacity);
  // A read-only question is answered over a second connection to the same
  // server and login, open for this one query.
  ConnectionHandle* helper = nullptr;
  if (OpenHelperConnection(connection, &helper) < 0) {
    PostDiagMessage(connection, kMsgConnectionBusy);
    return -1;
  }
  const int rc = QueryOn(connection, helper, sql, out, capacity);
  // Closed whether the query succeeded or not. By then the value is in out and a failure's records
  // are on connection.
  CloseHelperConnection(helper);
  return rc;
}
