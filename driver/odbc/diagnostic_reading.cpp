// Reading diagnostic records back: the bodies of SQLGetDiagRecW and
// SQLGetDiagFieldW over the lists the lower floors post to.
#include "driver/odbc/diagnostic_reading.h"

#include <cstdio>
#include <cstring>

#include "driver/core/critical_section.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handle_types.h"
#include "driver/core/handles.h"
#include "driver/core/string_table.h"
#include "driver/core/text_copier.h"
#include "driver/stmt/statement.h"
#include "driver/messages/message_numbers.h"
#include "driver/odbc/scroll_fetch.h"

namespace {

// Text field out of SQLGetDiagFieldW: bufferLength in bytes, source units
// possibly unaligned. A diagnostic read posts nothing.
SQLRETURN CopyTextField(const void* source, int64_t units, SQLPOINTER value,
                        SQLSMALLINT bufferLength, SQLSMALLINT* stringLength) {
  const TextPiece piece{source, units};
  int64_t bytes = 0;
  const int rc = CopyOutPieces(nullptr, &piece, 1, value, bufferLength, &bytes, TextUnit::kBytes);
  // SQLSMALLINT ends at 32767, so a larger byte count is capped there rather than wrapping to a
  // negative length. After SQL_ERROR the caller's length is left untouched.
  if (rc != SQL_ERROR && stringLength != nullptr)
    *stringLength = static_cast<SQLSMALLINT>(bytes > 32767 ? 32767 : bytes);
  return static_cast<SQLRETURN>(rc);
}

// Widens plain text into a 64-unit buffer before copying it out. The callers pass fixed words or
// the short connection name, at most 17 characters; longer text would need a larger buffer.
SQLRETURN CopyNarrowField(const char* text, SQLPOINTER value, SQLSMALLINT bufferLength,
                          SQLSMALLINT* stringLength) {
  SQLWCHAR wide[64];
  SQLWCHAR* end = CopyNarrowToWide(wide, text);
  return CopyTextField(wide, end - wide, value, bufferLength, stringLength);
}

// ODBC has the single handle type SQL_HANDLE_DESC for descriptors, while the driver tells three
// kinds apart, so each of them has to match it.
bool IsDescriptorType(uint32_t type) {
  return type == kHandleImplParamDescriptor || type == kHandleImplRowDescriptor ||
         type == kHandleAppDescriptor;
}

// Resolves the handle of a diagnostic read, or false for a handle that does
// not match its ODBC handle type.
bool ResolveReadHandle(SQLSMALLINT handleType, SQLHANDLE handle, DiagList** list,
                       ConnectionHandle** connection, EnvironmentHandle** environment) {
  if (handle == nullptr) return false;
  uint32_t type = HandleTypeOf(handle);
  bool matches = (handleType == SQL_HANDLE_ENV && type == kHandleEnvironment) ||
                 (handleType == SQL_HANDLE_DBC && type == kHandleConnection) ||
                 (handleType == SQL_HANDLE_STMT && type == kHandleStatement) ||
                 (handleType == SQL_HANDLE_DESC && IsDescriptorType(type));
  // The three outputs are set only on success, so a caller must return at once on false. The
  // connection may be null even on success, which is why RecordField tests it.
  if (!matches) return false;
  *list = DiagListOf(handle);
  *connection = OwningConnection(handle);
  *environment = OwningEnvironment(handle);
  return true;
}

// Record recNumber as the application numbers them, or null. fake is used
// for the made-up out-of-memory record.
struct FakeRecord {
  // Room for the fixed server part follows the record because DiagServerNumber, DiagState and
  // similar readers are also called on the made-up record. The alignment lets the bytes be used as
  // a DiagRecord.
  alignas(DiagRecord) uint8_t storage[sizeof(DiagRecord) + kDiagServerPartFixed];
};

// The result points into the list or into fake, so it is good only while the records lock is held
// and fake is in scope.
const DiagRecord* FindRecord(void* handle, DiagList* list, EnvironmentHandle* environment,
                             int recNumber, FakeRecord* fake) {
  // A held list reads as empty. CountRecords applies the same test, so the count and the records
  // found agree.
  if (list->flags & kDiagHeld) return nullptr;
  bool outOfMemory = (list->flags & kDiagOutOfMemory) != 0;
  if (list->head == nullptr && !(recNumber == 1 && outOfMemory)) return nullptr;
  // The out-of-memory condition is kept as a flag rather than a list entry, so its record is built
  // here on demand. It takes number 1, ahead of the list.
  if (recNumber == 1 && outOfMemory) {
    std::memset(fake, 0, sizeof(*fake));
    auto* record = reinterpret_cast<DiagRecord*>(fake->storage);
    record->messageNumber = kMsgOutOfMemory;
    // -1 is SQL_NO_ROW_NUMBER, and for the column SQL_NO_COLUMN_NUMBER: the record belongs to no
    // row or column.
    record->rowNumber = -1;
    record->columnNumber = -1;
    return record;
  }
  // Sorting has to come before the walk, because the record number refers to the sorted order. It
  // is skipped for ODBC 2 environments, for a single record, and once the order is marked as
  // fixed.
  if (!IsOdbc2Environment(environment) && list->head != list->tail &&
      !(list->flags & kDiagOrderFixed))
    SortDiagRecords(handle);
  // The made-up record shifts the list by one. With it, record 3 takes 1 step and is the list's
  // second entry; without it, record 3 takes 2 steps and is the third. Walking past the end gives
  // null.
  int steps = recNumber - (outOfMemory ? 2 : 1);
  const DiagRecord* record = list->head;
  while (record != nullptr && steps-- > 0) record = record->next;
  return record;
}

// Counts the made-up out-of-memory record as one, matching the numbering in FindRecord.
int CountRecords(const DiagList* list) {
  if (list->flags & kDiagHeld) return 0;
  int count = (list->flags & kDiagOutOfMemory) ? 1 : 0;
  for (const DiagRecord* r = list->head; r != nullptr; r = r->next) ++count;
  return count;
}

// The SQLSTATE of a record as the environment's ODBC version reads it; for a
// driver message the looked-up text is left in text/textLength.
void RecordSqlstate(ConnectionHandle* connection, EnvironmentHandle* environment,
                    const DiagRecord* record, SQLWCHAR state[6], SQLWCHAR* text, int capacity,
                    int* textLength) {
  *textLength = 0;
  if (text != nullptr) text[0] = 0;
  if (record->messageNumber != 0 && text != nullptr) {
    *textLength = LoadDriverString(connection, record->messageNumber, text, capacity, false);
    // A driver message's text starts with two five-character states, the ODBC 2 one at 0 to 4 and
    // the ODBC 3 one at 5 to 9.
    int from = IsOdbc2Environment(environment) ? 0 : 5;
    // The record keeps the state last read, as the application saw it.
    auto* writable = const_cast<DiagRecord*>(record);
    // Positions past the end of the text become '0'. For an ODBC 3 environment a text of length 7
    // gives its characters 5 and 6 followed by "000", and an empty text gives "00000".
    for (int i = 0; i < 5; ++i)
      writable->sqlstate[i] = from + i < *textLength ? text[from + i] : SQLWCHAR('0');
  }
  // With message number 0 nothing was looked up, so the state already stored in the record is
  // returned.
  for (int i = 0; i < 5; ++i) state[i] = record->sqlstate[i];
  state[5] = 0;
}

}  // namespace

// Finds the SQL_DIAG_DYNAMIC_FUNCTION_CODE value for a statement kind by a linear search: kind 193
// gives 85, and kinds 183 and 184 share -237.
int DynamicFunctionCode(int kindCode) {
  struct Entry {
    int16_t kind;
    int16_t code;
  };
  static constexpr Entry kTable[] = {
      {32, -209},  {33, -210},  {41, -228},  {43, -211},  {44, -212},  {57, -221},
      {119, -241}, {125, 81},   {126, 38},   {153, -254}, {176, 31},   {183, -237},
      {184, -237}, {185, -236}, {186, -236}, {187, -239}, {188, -239}, {189, -238},
      {190, -240}, {191, -242}, {192, -202}, {193, 85},   {194, -235}, {195, 50},
      {196, 19},   {197, 82},   {198, 77},   {199, 32},   {200, -201}, {201, -202},
      {202, -223}, {203, -203}, {204, -215}, {205, 48},   {206, 59},   {207, 84},
      {208, 36},   {210, -246}, {212, -243}, {213, -244}, {214, -247}, {216, 4},
      {219, -234}, {220, -233}, {221, -207}, {222, -205}, {223, -217}, {224, 7},
      {225, -219}, {226, -251}, {228, -220}, {229, -226}, {230, -213}, {231, -201},
      {232, -208}, {233, -204}, {234, -248}, {235, -222}, {236, -206}, {237, -218},
      {238, -216}, {239, -229}, {240, -224}, {241, -249}, {242, -214}, {243, -252},
      {244, -245}, {245, -225}, {246, -231}, {247, -230}, {248, -250}, {249, -236},
      {250, -227}, {251, -232}, {252, -253}, {257, -255},
  };
  for (const Entry& e : kTable)
    if (e.kind == kindCode) return e.code;
  // 0 is SQL_DIAG_UNKNOWN_STATEMENT, the answer for a kind that has no entry.
  return 0;
}

namespace {

// The lock an environment's or a statement's records are read under: other
// threads add to them (a connection allocated on the environment, a cancel
// of the statement).
CriticalSection* RecordsLockOf(SQLSMALLINT handleType, SQLHANDLE handle) {
  // The casts rely on ResolveReadHandle having matched the handle to its type, so call this only
  // after it succeeds. Descriptors get null.
  if (handleType == SQL_HANDLE_ENV) return &static_cast<EnvironmentHandle*>(handle)->lock;
  // A connection's records are cleared by the statements other threads
  // allocate on it, under its wire lock.
  if (handleType == SQL_HANDLE_DBC) return &static_cast<ConnectionHandle*>(handle)->wireLock;
  return handleType == SQL_HANDLE_STMT ? &static_cast<StatementHandle*>(handle)->mainLock : nullptr;
}

}  // namespace

SQLRETURN GetDiagRec(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recNumber,
                     SQLWCHAR* sqlstate, SQLINTEGER* native, SQLWCHAR* text,
                     SQLSMALLINT bufferLength, SQLSMALLINT* textLength) {
  // Cleared before any check, so the caller reads length 0 after an invalid handle, a bad argument
  // or SQL_NO_DATA.
  if (textLength != nullptr) *textLength = 0;
  DiagList* list;
  ConnectionHandle* connection;
  EnvironmentHandle* environment;
  if (!ResolveReadHandle(handleType, handle, &list, &connection, &environment))
    return SQL_INVALID_HANDLE;
  // A negative buffer length is refused only when there is a text buffer. Without one, the call
  // may still ask for the state, native error or length.
  if (recNumber < 1 || (text != nullptr && bufferLength < 0)) return SQL_ERROR;
  // The serialised call is entered before the records lock, as in GetDiagField. Keep the order the
  // same in both functions.
  SerialisedCall serial(connection, handleType == SQL_HANDLE_DBC);
  SectionLock records(RecordsLockOf(handleType, handle));

  SQLRETURN rc = SQL_NO_DATA;
  FakeRecord fake;
  const DiagRecord* record = FindRecord(handle, list, environment, recNumber, &fake);
  if (record != nullptr) {
    // A native error stored in the record wins; only when it is zero is the server's message
    // number used.
    if (native != nullptr)
      *native = record->nativeError != 0 ? record->nativeError : DiagServerNumber(record);
    SQLWCHAR loaded[257];
    int loadedLength = 0;
    SQLWCHAR state[6];
    // This must run before BuildMessageText, which takes the text loaded here.
    RecordSqlstate(connection, environment, record, state, loaded, 257, &loadedLength);
    // Copies six units, the five characters and the terminator, so the caller's buffer must hold
    // six.
    if (sqlstate != nullptr) std::memcpy(sqlstate, state, sizeof(state));
    int64_t total = 0;
    // The message text's lengths are in characters.
    rc = static_cast<SQLRETURN>(BuildMessageText(environment, record, loaded, loadedLength, text, bufferLength,
                                                 TextUnit::kUnits, &total));
    // The total is in bytes, so it is halved to get characters: 120 becomes 60. A total of 70000
    // would give 35000 and is capped at 32767.
    if (textLength != nullptr)
      *textLength = static_cast<SQLSMALLINT>(total / 2 > 32767 ? 32767 : total / 2);
  }
  return rc;
}

namespace {

SQLRETURN HeaderField(SQLHANDLE handle, DiagList* list, ConnectionHandle* connection,
                      SQLSMALLINT identifier, SQLPOINTER value, SQLSMALLINT bufferLength,
                      SQLSMALLINT* stringLength) {
  // The cast on the next line means something only when this is true, so each statement field
  // tests it before using stmt and returns SQL_ERROR for other handles.
  bool statement = HandleTypeOf(handle) == kHandleStatement;
  auto* stmt = static_cast<StatementHandle*>(handle);
  switch (identifier) {
    case SQL_DIAG_NUMBER:
      if (value != nullptr) *static_cast<SQLINTEGER*>(value) = CountRecords(list);
      return SQL_SUCCESS;
    case SQL_DIAG_ROW_COUNT:
      if (!statement) return SQL_ERROR;
      if (value != nullptr) *static_cast<SQLLEN*>(value) = StatementRowCount(stmt);
      return SQL_SUCCESS;
    case SQL_DIAG_CURSOR_ROW_COUNT: {
      if (!statement) return SQL_ERROR;
      // -1 is what the application reads if the call leaves count unset; the value is stored
      // whatever the result code.
      int64_t count = -1;
      int rc = StatementCursorRowCount(stmt, &count);
      if (value != nullptr) *static_cast<SQLLEN*>(value) = count;
      return static_cast<SQLRETURN>(rc);
    }
    case SQL_DIAG_DYNAMIC_FUNCTION: {
      if (!statement) return SQL_ERROR;
      SQLWCHAR text[257];
      // The function's name is a catalog text numbered 2200 plus its code. Code 85 loads text
      // 2285, code -209 loads 1991, and an unknown kind loads 2200.
      int length =
          LoadDriverString(connection, DynamicFunctionCode(StatementKindCode(stmt)) + 2200, text, 257, false);
      return CopyTextField(text, length, value, bufferLength, stringLength);
    }
    case SQL_DIAG_DYNAMIC_FUNCTION_CODE:
      if (!statement) return SQL_ERROR;
      if (value != nullptr)
        *static_cast<SQLINTEGER*>(value) = DynamicFunctionCode(StatementKindCode(stmt));
      return SQL_SUCCESS;
    default:
      return SQL_ERROR;
  }
}

// SQL_DIAG_RETURNCODE is listed although HeaderField has no case for it and returns SQL_ERROR: the
// ODBC driver manager answers that field itself.
bool IsHeaderField(SQLSMALLINT identifier) {
  return identifier == SQL_DIAG_NUMBER || identifier == SQL_DIAG_ROW_COUNT ||
         identifier == SQL_DIAG_CURSOR_ROW_COUNT || identifier == SQL_DIAG_DYNAMIC_FUNCTION ||
         identifier == SQL_DIAG_DYNAMIC_FUNCTION_CODE || identifier == SQL_DIAG_RETURNCODE;
}

// Driver-specific record fields.
constexpr SQLSMALLINT kDiagSsState = -1150;
constexpr SQLSMALLINT kDiagSsSeverity = -1151;
constexpr SQLSMALLINT kDiagSsServerName = -1152;
constexpr SQLSMALLINT kDiagSsProcedureName = -1153;
constexpr SQLSMALLINT kDiagSsLineNumber = -1154;

SQLRETURN RecordField(const DiagRecord* record, ConnectionHandle* connection,
                      EnvironmentHandle* environment, SQLSMALLINT identifier, SQLPOINTER value,
                      SQLSMALLINT bufferLength, SQLSMALLINT* stringLength) {
  // A nonzero state marks a record whose server name, procedure name and line number may be read.
  // Otherwise those fields come back as empty text or 0.
  const bool ownText = DiagState(record) != 0;
  auto putInt = [&](SQLINTEGER v) {
    if (value != nullptr) *static_cast<SQLINTEGER*>(value) = v;
    return SQL_SUCCESS;
  };
  switch (identifier) {
    case SQL_DIAG_SQLSTATE:
    case SQL_DIAG_CLASS_ORIGIN:
    case SQL_DIAG_SUBCLASS_ORIGIN: {
      // Only the two states at the front of the text are needed here, ten characters in all, so a
      // short buffer is enough.
      SQLWCHAR loaded[12];
      int loadedLength = 0;
      SQLWCHAR state[6];
      RecordSqlstate(connection, environment, record, state, loaded, 12, &loadedLength);
      if (identifier == SQL_DIAG_SQLSTATE)
        return CopyTextField(state, 5, value, bufferLength, stringLength);
      // The class origin is ODBC only for class IM. The subclass origin is also ODBC for a third
      // character S and for HY1 and HYT. So 42S02 gives "ISO 9075" as class origin but "ODBC 3.0"
      // as subclass origin, and HY000 gives "ISO 9075" for both.
      bool odbc = state[0] == 'I' && state[1] == 'M';
      if (identifier == SQL_DIAG_SUBCLASS_ORIGIN)
        odbc = odbc || state[2] == 'S' ||
               (state[0] == 'H' && state[1] == 'Y' && (state[2] == '1' || state[2] == 'T'));
      return CopyNarrowField(odbc ? "ODBC 3.0" : "ISO 9075", value, bufferLength, stringLength);
    }
    case SQL_DIAG_NATIVE:
      return putInt(record->nativeError != 0 ? record->nativeError : DiagServerNumber(record));
    case SQL_DIAG_MESSAGE_TEXT: {
      SQLWCHAR loaded[301];
      int loadedLength = 0;
      SQLWCHAR state[6];
      RecordSqlstate(connection, environment, record, state, loaded, 301, &loadedLength);
      int64_t total = 0;
      const int rc = BuildMessageText(environment, record, loaded, loadedLength, value, bufferLength,
                                      TextUnit::kBytes, &total);
      // This length is in bytes, as SQLGetDiagFieldW counts, so it isn't halved as in GetDiagRec.
      if (rc != SQL_ERROR && stringLength != nullptr)
        *stringLength = static_cast<SQLSMALLINT>(total > 32767 ? 32767 : total);
      return static_cast<SQLRETURN>(rc);
    }
    case SQL_DIAG_CONNECTION_NAME: {
      if (connection == nullptr) return CopyTextField(nullptr, 0, value, bufferLength, stringLength);
      char name[32];
      // The cast keeps the low 32 bits of the transport's address, so the name is at most 9 + 8
      // characters and fits.
      std::snprintf(name, sizeof name, "NetConn: %08x",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(connection->transport)));
      return CopyNarrowField(name, value, bufferLength, stringLength);
    }
    case SQL_DIAG_SERVER_NAME: {
      if (connection == nullptr) return CopyTextField(nullptr, 0, value, bufferLength, stringLength);
      // The scan stops at 32 units, so a name that fills them needs no terminator.
      int64_t units = 0;
      while (units < 32 && connection->dataSourceName[units] != 0) ++units;
      return CopyTextField(connection->dataSourceName, units, value, bufferLength, stringLength);
    }
    case SQL_DIAG_ROW_NUMBER:
      // Rows are written as SQLLEN but columns as SQLINTEGER, so the application's variable must
      // have the matching width.
      if (value != nullptr) *static_cast<SQLLEN*>(value) = record->rowNumber;
      return SQL_SUCCESS;
    case SQL_DIAG_COLUMN_NUMBER:
      return putInt(record->columnNumber);
    case kDiagSsState:
      return putInt(DiagState(record));
    case kDiagSsSeverity:
      return putInt(DiagClass(record));
    case kDiagSsServerName:
    case kDiagSsProcedureName: {
      if (!ownText) return CopyTextField(nullptr, 0, value, bufferLength, stringLength);
      const uint8_t* field =
          identifier == kDiagSsServerName ? DiagServerNameField(record) : DiagProcedureNameField(record);
      // The first byte holds the length in characters and the text starts right after it, possibly
      // at an odd address. That is why CopyTextField takes an untyped pointer.
      return CopyTextField(field + 1, field[0], value, bufferLength, stringLength);
    }
    case kDiagSsLineNumber:
      // The line number is written as a 16-bit value, unlike the other numeric fields, so putInt
      // would overrun the application's variable.
      if (value != nullptr)
        *static_cast<SQLUSMALLINT*>(value) = ownText ? DiagLineNumber(record) : 0;
      return SQL_SUCCESS;
    default:
      return SQL_ERROR;
  }
}

}  // namespace

SQLRETURN GetDiagField(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recNumber,
                       SQLSMALLINT diagIdentifier, SQLPOINTER value, SQLSMALLINT bufferLength,
                       SQLSMALLINT* stringLength) {
  DiagList* list;
  ConnectionHandle* connection;
  EnvironmentHandle* environment;
  if (!ResolveReadHandle(handleType, handle, &list, &connection, &environment))
    return SQL_INVALID_HANDLE;
  SerialisedCall serial(connection, handleType == SQL_HANDLE_DBC);
  SectionLock records(RecordsLockOf(handleType, handle));
  SQLRETURN rc;
  // Header fields need record number 0 and record fields a number from 1 up; any other pairing is
  // SQL_ERROR.
  if (IsHeaderField(diagIdentifier)) {
    rc = recNumber != 0 ? SQL_ERROR
                        : HeaderField(handle, list, connection, diagIdentifier, value,
                                      bufferLength, stringLength);
  } else if (recNumber < 1) {
    rc = SQL_ERROR;
  } else {
    // Must stay in the same block as its use, since record may point into it while RecordField
    // runs.
    FakeRecord fake;
    const DiagRecord* record = FindRecord(handle, list, environment, recNumber, &fake);
    rc = record == nullptr ? SQL_NO_DATA
                           : RecordField(record, connection, environment, diagIdentifier, value,
                                         bufferLength, stringLength);
  }
  return rc;
}
