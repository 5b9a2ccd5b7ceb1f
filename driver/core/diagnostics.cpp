#include "driver/core/diagnostics.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "driver/core/handles.h"
#include "driver/odbc/pending_entries.h"
#include "driver/core/string_table.h"
#include "driver/core/growable_buffers.h"
#include "driver/stmt/statement.h"
#include "driver/core/text_format.h"

namespace {

// Offsets in the packed server part.
constexpr int kOffNumber = 0;
constexpr int kOffState = 4;
constexpr int kOffClass = 5;
constexpr int kOffTextLength = 6;
constexpr int kOffText = 8;
// Fixed bytes of the server part: number, state, class, text length, two
// name counts and the line number.
constexpr int kServerPartFixed = 12;

constexpr uint32_t kCapTds7 = 0x10000;
constexpr uint32_t kCapVersionMask = 0x4000 | 0x8000 | 0x10000;

constexpr int kServerDropObject = 3701;
constexpr int kServerDropIndex = 3703;
constexpr int kServerDatabaseUnavailable = 4060;
constexpr int kServerDeferredMessages = 16902;

// Prefix of every message text.
SQLWCHAR gPrefix[40];
int gPrefixLength = 0;
std::once_flag gPrefixOnce;

void BuildPrefix() {
  std::call_once(gPrefixOnce, [] {
    SQLWCHAR* end = CopyNarrowToWide(gPrefix, "[Zel][ODBC ");
    end = CopyNarrowToWide(end, "Marlwire Driver]");
    gPrefixLength = static_cast<int>(end - gPrefix);
  });
}

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
int32_t ReadI32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void WriteI32(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Layout of the names behind the text.
const uint8_t* ServerNameField(const DiagRecord* r) {
  return r->serverPart + kOffText + 2 * DiagTextLength(r);
}
const uint8_t* ProcedureNameField(const DiagRecord* r) {
  const uint8_t* server = ServerNameField(r);
  return server + 1 + 2 * server[0];
}
uint16_t LineNumberOf(const DiagRecord* r) {
  const uint8_t* procedure = ProcedureNameField(r);
  return ReadU16(procedure + 1 + 2 * procedure[0]);
}

int64_t RecordBytes(int64_t serverPart) {
  return static_cast<int64_t>(sizeof(DiagRecord)) + serverPart;
}

DiagRecord* NewRecord(void* handle, int64_t serverPart) {
  auto* record = static_cast<DiagRecord*>(HandleAlloc(handle, RecordBytes(serverPart)));
  if (record == nullptr) return nullptr;
  record->rowNumber = -1;
  record->columnNumber = -1;
  return record;
}

int NoteOutOfMemory(DiagList* list) {
  list->flags |= kDiagOutOfMemory | kDiagHasRecords;
  return -1;
}

void Append(DiagList* list, DiagRecord* record) {
  record->next = nullptr;
  record->sequence = list->tail != nullptr ? static_cast<uint16_t>(list->tail->sequence + 1) : 0;
  if (list->tail != nullptr)
    list->tail->next = record;
  else
    list->head = record;
  list->tail = record;
  list->flags |= kDiagHasRecords;
  ++list->count;
}

// Room for the notice text: the count and the fixed words.
constexpr int kDropNoticeUnits = 96;

// Writes the notice's text for the present count of dropped messages.
void WriteDropNotice(DiagList* list) {
  char narrow[kDropNoticeUnits];
  const int n = std::snprintf(narrow, sizeof narrow,
                              "%u further messages were dropped: a handle keeps at most %u records per call",
                              list->dropped, kDiagRecordLimit);
  const int units = n < 0 ? 0 : n >= kDropNoticeUnits ? kDropNoticeUnits - 1 : n;
  DiagRecord* notice = list->dropNotice;
  WriteI32(notice->serverPart + kOffNumber, static_cast<int32_t>(list->dropped));
  WriteU16(notice->serverPart + kOffTextLength, static_cast<uint16_t>(units));
  for (int i = 0; i < units; ++i) WriteU16(notice->serverPart + kOffText + 2 * i, uint8_t(narrow[i]));
  // The counts of server and procedure names and the line number follow.
  std::memset(notice->serverPart + kOffText + 2 * units, 0, 4);
}

// True when the list is full and a server message must be dropped: it is
// counted in the notice, made once as the last kept record.
// Counts n more dropped messages in the notice, made as the last record
// when the list has none yet.
void NoteDropped(void* handle, DiagList* list, uint32_t n) {
  list->dropped += n;
  if (list->dropNotice == nullptr) {
    DiagRecord* notice = NewRecord(handle, kServerPartFixed + 2 * kDropNoticeUnits);
    if (notice == nullptr) {
      NoteOutOfMemory(list);
      return;
    }
    notice->noServerTag = 1;
    for (int i = 0; i < 5; ++i) notice->sqlstate[i] = SQLWCHAR("01000"[i]);
    notice->serverPart[kOffState] = 10;
    Append(list, notice);
    list->dropNotice = notice;
  }
  WriteDropNotice(list);
}

// An error that finds the list full takes the place of the latest
// informational server record (that one is counted as dropped instead), so
// a call that fails after many messages still reports why. False when the
// list holds no informational server record.
bool MakeRoomForError(void* handle, DiagList* list) {
  DiagRecord* previous = nullptr;
  DiagRecord* victim = nullptr;
  DiagRecord* victimPrevious = nullptr;
  for (DiagRecord* r = list->head; r != nullptr; previous = r, r = r->next) {
    if (r == list->dropNotice || r->serverPart[kOffState] == 0 || r->serverPart[kOffClass] > 10) continue;
    victim = r;
    victimPrevious = previous;
  }
  if (victim == nullptr) return false;
  if (victimPrevious != nullptr) victimPrevious->next = victim->next;
  else list->head = victim->next;
  if (list->tail == victim) list->tail = victimPrevious;
  --list->count;
  HandleFree(handle, victim);
  NoteDropped(handle, list, 1);
  return true;
}

bool DropAtLimit(void* handle, DiagList* list) {
  if (list->count + 1 < kDiagRecordLimit && list->dropNotice == nullptr) return false;
  NoteDropped(handle, list, 1);
  return true;
}


int PostDriverMessage(void* handle, int number, int32_t row, int32_t column, int32_t native,
                      bool outOfMemoryIsFlag) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr) return -1;
  if (outOfMemoryIsFlag && number == kMsgOutOfMemory) return NoteOutOfMemory(list);
  DiagRecord* record = NewRecord(handle, kServerPartFixed);
  if (record == nullptr) return NoteOutOfMemory(list);
  record->messageNumber = static_cast<uint16_t>(number);
  record->nativeError = native;
  record->rowNumber = row;
  record->columnNumber = column;
  Append(list, record);
  return 0;
}

// Copies len units (may be unaligned bytes) into the remaining room of out,
// always leaving it terminated; returns true when everything fitted.
bool CopyPiece(const void* source, int64_t len, SQLWCHAR*& out, int64_t& roomUnits) {
  if (out == nullptr || roomUnits < 1) return len == 0;
  int64_t n = len < roomUnits - 1 ? len : roomUnits - 1;
  if (n > 0) std::memcpy(out, source, static_cast<size_t>(n) * 2);
  out += n;
  roomUnits -= n;
  *out = 0;
  return n == len;
}

// Text field out of SQLGetDiagFieldW: bufferLength in bytes.
SQLRETURN CopyTextField(const void* source, int64_t units, SQLPOINTER value,
                        SQLSMALLINT bufferLength, SQLSMALLINT* stringLength) {
  if (value != nullptr && bufferLength < 0) return SQL_ERROR;
  bool fits = true;
  if (value != nullptr) {
    SQLWCHAR* out = static_cast<SQLWCHAR*>(value);
    int64_t room = bufferLength / 2;
    fits = CopyPiece(source, units, out, room);
  }
  if (stringLength != nullptr)
    *stringLength = static_cast<SQLSMALLINT>(units * 2 > 32767 ? 32767 : units * 2);
  return fits ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
}

SQLRETURN CopyNarrowField(const char* text, SQLPOINTER value, SQLSMALLINT bufferLength,
                          SQLSMALLINT* stringLength) {
  SQLWCHAR wide[64];
  SQLWCHAR* end = CopyNarrowToWide(wide, text);
  return CopyTextField(wide, end - wide, value, bufferLength, stringLength);
}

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
  if (!matches) return false;
  *list = DiagListOf(handle);
  *connection = OwningConnection(handle);
  *environment = OwningEnvironment(handle);
  return true;
}

// Record recNumber as the application numbers them, or null. fake is used
// for the made-up out-of-memory record.
struct FakeRecord {
  alignas(DiagRecord) uint8_t storage[sizeof(DiagRecord) + kServerPartFixed];
};

const DiagRecord* FindRecord(void* handle, DiagList* list, EnvironmentHandle* environment,
                             int recNumber, FakeRecord* fake) {
  if (list->flags & kDiagHeld) return nullptr;
  bool outOfMemory = (list->flags & kDiagOutOfMemory) != 0;
  if (list->head == nullptr && !(recNumber == 1 && outOfMemory)) return nullptr;
  if (recNumber == 1 && outOfMemory) {
    std::memset(fake, 0, sizeof(*fake));
    auto* record = reinterpret_cast<DiagRecord*>(fake->storage);
    record->messageNumber = kMsgOutOfMemory;
    record->rowNumber = -1;
    record->columnNumber = -1;
    return record;
  }
  if (!IsOdbc2Environment(environment) && list->head != list->tail &&
      !(list->flags & kDiagOrderFixed))
    SortDiagRecords(handle);
  int steps = recNumber - (outOfMemory ? 2 : 1);
  const DiagRecord* record = list->head;
  while (record != nullptr && steps-- > 0) record = record->next;
  return record;
}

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
    *textLength = LoadDriverString(connection, record->messageNumber, text, capacity);
    int from = IsOdbc2Environment(environment) ? 0 : 5;
    // The record keeps the state last read, as the application saw it.
    auto* writable = const_cast<DiagRecord*>(record);
    for (int i = 0; i < 5; ++i)
      writable->sqlstate[i] = from + i < *textLength ? text[from + i] : SQLWCHAR('0');
  }
  for (int i = 0; i < 5; ++i) state[i] = record->sqlstate[i];
  state[5] = 0;
}

// Errors come before SQL_NO_DATA records, and those before warnings and
// information, as applications read the first record as the cause.
int SeverityRank(const DiagRecord* r) {
  if (r->sqlstate[0] != '0') return 0;
  if (r->sqlstate[1] == '0' || r->sqlstate[1] == '1') return 2;
  if (r->sqlstate[1] == '2') return 1;
  return 0;
}

int CompareRecords(const void* a, const void* b) {
  const DiagRecord* x = *static_cast<DiagRecord* const*>(a);
  const DiagRecord* y = *static_cast<DiagRecord* const*>(b);
  if (x->rowNumber != y->rowNumber) return x->rowNumber < y->rowNumber ? -1 : 1;
  const int rx = SeverityRank(x), ry = SeverityRank(y);
  if (rx != ry) return rx < ry ? -1 : 1;
  if (x->messageNumber != y->messageNumber) return x->messageNumber < y->messageNumber ? -1 : 1;
  if (x->sequence != y->sequence) return x->sequence < y->sequence ? -1 : 1;
  return 0;
}

// Reads a UTF-16 or 8-bit piece of a server token within its bounds.
struct TokenReader {
  const uint8_t* p;
  int left;
  bool Take(int n, const uint8_t** out) {
    if (n < 0 || n > left) return false;
    *out = p;
    p += n;
    left -= n;
    return true;
  }
};

// Converts 8-bit server text to UTF-16 with the connection's server
// converter (ISO-8859-1 when none is open). Returns units, -1 on failure.
int32_t ServerTextToWide(ConnectionHandle* connection, const uint8_t* text, int bytes,
                         UChar* out, int32_t capacity) {
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = connection != nullptr ? connection->serverConverter : nullptr;
  UConverter* own = nullptr;
  if (converter == nullptr) {
    own = ucnv_open("ISO-8859-1", &error);
    if (U_FAILURE(error)) return -1;
    converter = own;
  }
  ucnv_resetToUnicode(converter);
  int32_t units = ucnv_toUChars(converter, out, capacity, reinterpret_cast<const char*>(text),
                                bytes, &error);
  if (own != nullptr) ucnv_close(own);
  if (U_FAILURE(error) && error != U_STRING_NOT_TERMINATED_WARNING) return -1;
  return units;
}

}  // namespace

SQLWCHAR* CopyNarrowToWide(SQLWCHAR* destination, const char* source) {
  while (*source != 0) *destination++ = static_cast<unsigned char>(*source++);
  *destination = 0;
  return destination;
}

DiagList* DiagListOf(void* handle) {
  if (!HandleHasDiagnostics(handle)) return nullptr;
  return &static_cast<HandleHeader*>(handle)->diag;
}

int32_t DiagServerNumber(const DiagRecord* record) {
  return ReadI32(record->serverPart + kOffNumber);
}
uint8_t DiagState(const DiagRecord* record) { return record->serverPart[kOffState]; }
uint8_t DiagClass(const DiagRecord* record) { return record->serverPart[kOffClass]; }
uint16_t DiagTextLength(const DiagRecord* record) {
  return ReadU16(record->serverPart + kOffTextLength);
}
const uint8_t* DiagText(const DiagRecord* record) { return record->serverPart + kOffText; }

int PostDiagMessage(void* handle, int number) {
  return PostDriverMessage(handle, number, -1, -1, 0, true);
}

int PostDiagMessageAt(void* handle, int number, int32_t row, int32_t column) {
  return PostDriverMessage(handle, number, row, column, 0, true);
}

int PostDiagMessageNative(void* handle, int number, int32_t native) {
  return PostDriverMessage(handle, number, -1, -1, native, false);
}

int PostDiagText(void* handle, const SQLWCHAR* text, const SQLWCHAR* sqlstate, int32_t row,
                 int32_t column, int32_t native, int noServerTag) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr) return -1;
  int64_t units = 0;
  if (text != nullptr)
    while (text[units] != 0) ++units;
  if (units > UINT16_MAX) units = UINT16_MAX;
  DiagRecord* record = NewRecord(handle, kServerPartFixed + 2 * units);
  if (record == nullptr) return NoteOutOfMemory(list);
  record->rowNumber = row;
  record->columnNumber = column;
  record->noServerTag = noServerTag;
  for (int i = 0; i < 5; ++i) record->sqlstate[i] = sqlstate != nullptr ? sqlstate[i] : 0;
  WriteI32(record->serverPart + kOffNumber, native);
  record->serverPart[kOffState] = 10;
  WriteU16(record->serverPart + kOffTextLength, static_cast<uint16_t>(units));
  if (units > 0) std::memcpy(record->serverPart + kOffText, text, static_cast<size_t>(units) * 2);
  Append(list, record);
  return 0;
}

namespace {

// Deadlocks and similar roll the server's transaction back.
void NoteRolledBack(void* handle, ConnectionHandle* connection, int32_t serverNumber) {
  if (HandleTypeOf(handle) != kHandleConnection && connection != nullptr &&
      (connection->flags & kConnTransactionOpen)) {
    switch (serverNumber) {
      case 1205: case 1211: case 2625: case 3309: case 7112:
        connection->flags &= static_cast<uint16_t>(~kConnTransactionOpen);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void CountDroppedServerMessages(void* handle, uint32_t n) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr || n == 0) return;
  NoteDropped(handle, list, n);
}

int PostServerMessage(void* handle, int number, uint8_t* token, int tokenLength, int32_t row,
                      int32_t column, int noServerTag) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr) return -2;
  if (token == nullptr || tokenLength < 8) return -1;
  int32_t serverNumber = ReadI32(token);

  if (serverNumber == kServerDeferredMessages && list->head != nullptr) {
    // The server releases messages it held back: the first record leaves the
    // head; a server record is dropped, a driver record goes to the end.
    DiagRecord* first = list->head;
    list->flags &= static_cast<uint16_t>(~kDiagHeld);
    if (first->messageNumber == 0) {
      list->head = first->next;
      if (list->tail == first) list->tail = nullptr;
      if (list->dropNotice == first) list->dropNotice = nullptr;
      --list->count;
      HandleFree(handle, first);
      if (list->head == nullptr) list->flags = 0;
    } else if (first->next != nullptr) {
      list->head = first->next;
      first->next = nullptr;
      list->tail->next = first;
      list->tail = first;
    }
    return 0;
  }
  if (token[kOffState] == 0) token[kOffState] = 1;

  ConnectionHandle* connection = OwningConnection(handle);
  const bool full = list->count + 1 >= kDiagRecordLimit || list->dropNotice != nullptr;
  if (full && token[kOffClass] > 10 && MakeRoomForError(handle, list)) {
    // The error is kept below.
  } else if (DropAtLimit(handle, list)) {
    NoteRolledBack(handle, connection, serverNumber);
    return 0;
  }
  const bool tds7 = connection != nullptr && (connection->capabilityFlags & kCapTds7) != 0;

  // Take the token apart within its length; the server is not trusted.
  TokenReader reader{token + 8, tokenLength - 8};
  const uint16_t textField = ReadU16(token + kOffTextLength);
  const uint8_t* text = nullptr;
  const uint8_t* serverName = nullptr;
  const uint8_t* procedureName = nullptr;
  const uint8_t* count = nullptr;
  const uint8_t* line = nullptr;
  int textBytes = tds7 ? 2 * textField : textField;
  if (!reader.Take(textBytes, &text)) {
    textBytes = reader.left & (tds7 ? ~1 : ~0);
    reader.Take(textBytes, &text);
  }
  int serverBytes = 0, procedureBytes = 0;
  if (reader.Take(1, &count)) {
    serverBytes = tds7 ? 2 * count[0] : count[0];
    if (!reader.Take(serverBytes, &serverName)) serverBytes = 0;
  }
  if (serverName != nullptr && reader.Take(1, &count)) {
    procedureBytes = tds7 ? 2 * count[0] : count[0];
    if (!reader.Take(procedureBytes, &procedureName)) procedureBytes = 0;
  }
  uint16_t lineNumber = (procedureName != nullptr || procedureBytes == 0) && reader.Take(2, &line)
                            ? ReadU16(line)
                            : 0;

  // Texts as UTF-16 units.
  UChar* wideText = nullptr;
  UChar wideServer[256], wideProcedure[256];
  int32_t textUnits = 0, serverUnits = 0, procedureUnits = 0;
  if (tds7) {
    textUnits = textBytes / 2;
    serverUnits = serverBytes / 2;
    procedureUnits = procedureBytes / 2;
    if (serverUnits) std::memcpy(wideServer, serverName, static_cast<size_t>(serverBytes));
    if (procedureUnits) std::memcpy(wideProcedure, procedureName, static_cast<size_t>(procedureBytes));
  } else {
    wideText = static_cast<UChar*>(std::malloc(static_cast<size_t>(textBytes + 1) * 2));
    if (wideText == nullptr) return NoteOutOfMemory(list);
    textUnits = ServerTextToWide(connection, text, textBytes, wideText, textBytes + 1);
    serverUnits = ServerTextToWide(connection, serverName, serverBytes, wideServer, 255);
    procedureUnits = ServerTextToWide(connection, procedureName, procedureBytes, wideProcedure, 255);
    if (textUnits < 0 || serverUnits < 0 || procedureUnits < 0) {
      std::free(wideText);
      return -1;
    }
    if (textUnits > UINT16_MAX) textUnits = UINT16_MAX;
    if (serverUnits > 255) serverUnits = 255;
    if (procedureUnits > 255) procedureUnits = 255;
  }

  DiagRecord* record =
      NewRecord(handle, kServerPartFixed + 2 * (textUnits + serverUnits + procedureUnits));
  if (record == nullptr) {
    std::free(wideText);
    return NoteOutOfMemory(list);
  }
  uint8_t* p = record->serverPart;
  std::memcpy(p, token, 6);  // number, state, class
  WriteU16(p + kOffTextLength, static_cast<uint16_t>(textUnits));
  p += kOffText;
  if (textUnits) std::memcpy(p, tds7 ? static_cast<const void*>(text) : wideText,
                             static_cast<size_t>(textUnits) * 2);
  p += 2 * textUnits;
  *p++ = static_cast<uint8_t>(serverUnits);
  if (serverUnits) std::memcpy(p, wideServer, static_cast<size_t>(serverUnits) * 2);
  p += 2 * serverUnits;
  *p++ = static_cast<uint8_t>(procedureUnits);
  if (procedureUnits) std::memcpy(p, wideProcedure, static_cast<size_t>(procedureUnits) * 2);
  p += 2 * procedureUnits;
  WriteU16(p, lineNumber);
  std::free(wideText);
  Append(list, record);

  NoteRolledBack(handle, connection, serverNumber);

  if (serverNumber == kServerDropObject || serverNumber == kServerDropIndex) {
    SQLWCHAR dropIndex[50];
    int length = LoadDriverString(connection, kMsgDropObjectText, dropIndex, 50);
    bool index = length > 0 && textUnits >= length &&
                 std::memcmp(DiagText(record), dropIndex, static_cast<size_t>(length) * 2) == 0;
    serverNumber = index ? kServerDropIndex : kServerDropObject;
    WriteI32(record->serverPart + kOffNumber, serverNumber);
  }
  if (serverNumber == 3607 && connection != nullptr &&
      (connection->capabilityFlags & kCapVersionMask) == 0) {
    serverNumber = 8134;
    WriteI32(record->serverPart + kOffNumber, serverNumber);
  }

  if (number == 0) {
    SQLWCHAR pair[300];
    int length = serverNumber != 0
                     ? LoadDriverString(connection, serverNumber + kServerErrorStateOffset, pair, 300)
                     : 0;
    if (length > 0) {
      if (serverNumber == kServerDatabaseUnavailable) {
        // Five units, no terminator: the server number follows the field.
        for (int i = 0; i < 5; ++i) record->sqlstate[i] = SQLWCHAR("08001"[i]);
      } else {
        int from = IsOdbc2Environment(OwningEnvironment(handle)) ? 0 : 5;
        for (int i = 0; i < 5; ++i)
          record->sqlstate[i] = from + i < length ? pair[from + i] : SQLWCHAR('0');
      }
      // Severity follows the SQLSTATE: warnings are informational, the rest errors.
      uint8_t severity = record->serverPart[kOffClass];
      bool warning = record->sqlstate[0] == '0' &&
                     (record->sqlstate[1] == '0' || record->sqlstate[1] == '1');
      if (warning && severity > 10) severity = 10;
      if (!warning && severity <= 10) severity = 16;
      record->serverPart[kOffClass] = severity;
      token[kOffClass] = severity;
    } else {
      uint8_t severity = record->serverPart[kOffClass];
      if (severity == 17 || severity >= 19) {
        number = kMsgServerErrorSevere;
      } else if (severity >= 11) {
        number = kMsgSyntaxError;
      } else {
        number = kMsgGeneralWarning;
        static const SQLWCHAR kTypeAdded[] = {'T', 'y', 'p', 'e', ' ', 'a', 'd', 'd',
                                              'e', 'd', '.', 0};
        if (connection != nullptr && textUnits == 11) {
          SQLWCHAR got[12];
          std::memcpy(got, DiagText(record), 22);
          got[11] = 0;
          if (CompareWideNoCase(got, kTypeAdded) == 0) connection->flags |= kConnReloadUserTypes;
        }
      }
    }
  }
  record->messageNumber = static_cast<uint16_t>(number);
  record->rowNumber = row;
  record->columnNumber = column;
  record->noServerTag = noServerTag;
  list->flags |= kDiagHasRecords;
  return 0;
}

int InsertDiagMessage(void* handle, DiagRecord* after, int number) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr) return -1;
  DiagRecord* rememberedTail = list->tail;
  DiagRecord* cutOff;
  if (after != nullptr) {
    cutOff = after->next;
    after->next = nullptr;
    list->tail = after;
  } else {
    cutOff = list->head;
    list->head = list->tail = nullptr;
  }
  int rc = PostDiagMessage(handle, number);
  if (cutOff != nullptr) {
    if (list->tail != nullptr)
      list->tail->next = cutOff;
    else
      list->head = cutOff;
    list->tail = rememberedTail;
  }
  return rc;
}

void MoveDiagRecords(void* destination, void* source) {
  if (destination == source) return;
  DiagList* to = DiagListOf(destination);
  DiagList* from = DiagListOf(source);
  if (to == nullptr || from == nullptr) return;
  DiagRecord* moving = from->head;
  DiagRecord* movingTail = from->tail;
  DiagRecord* leftBehind = nullptr;
  DiagRecord* copiedNotice = from->dropNotice;
  if (moving != nullptr && HeapOfHandle(destination) != HeapOfHandle(source)) {
    // Copy every record into the destination's heap, keeping the order.
    DiagRecord* copiedHead = nullptr;
    DiagRecord* copiedTail = nullptr;
    DiagRecord* r = moving;
    copiedNotice = nullptr;
    while (r != nullptr) {
      int32_t bytes = DrvHeapSize(HeapOfHandle(source), 0, r);
      auto* copy = static_cast<DiagRecord*>(HandleAlloc(destination, bytes));
      if (copy == nullptr) break;  // the rest stays with the source
      std::memcpy(copy, r, static_cast<size_t>(bytes));
      copy->next = nullptr;
      if (r == from->dropNotice) copiedNotice = copy;
      if (copiedTail != nullptr) copiedTail->next = copy; else copiedHead = copy;
      copiedTail = copy;
      DiagRecord* next = r->next;
      HandleFree(source, r);
      r = next;
    }
    leftBehind = r;
    moving = copiedHead;
    movingTail = copiedTail;
  }
  uint32_t moved = 0;
  for (DiagRecord* r = moving; r != nullptr; r = r->next) {
    ++moved;
    if (r == copiedNotice) to->dropNotice = r, to->dropped += from->dropped;
  }
  to->count += moved;
  if (moving != nullptr) {
    if (to->tail != nullptr) {
      to->tail->next = moving;
      uint16_t sequence = to->tail->sequence;
      for (DiagRecord* r = moving; r != nullptr; r = r->next) r->sequence = ++sequence;
    } else {
      to->head = moving;
    }
    to->tail = movingTail;
  }
  to->flags |= from->flags;
  if (leftBehind != nullptr) {
    from->head = leftBehind;
    DiagRecord* last = leftBehind;
    while (last->next != nullptr) last = last->next;
    from->tail = last;
    from->count -= moved;
    if (copiedNotice != nullptr && to->dropNotice == copiedNotice) from->dropNotice = nullptr, from->dropped = 0;
    return;
  }
  from->head = from->tail = nullptr;
  from->flags = 0;
  from->count = from->dropped = 0;
  from->dropNotice = nullptr;
}

void ClearDiagRecords(void* handle) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr || (list->flags & kDiagHeld)) return;
  DiagRecord* r = list->head;
  while (r != nullptr) {
    DiagRecord* next = r->next;
    HandleFree(handle, r);
    r = next;
  }
  list->head = list->tail = nullptr;
  list->flags = 0;
  list->count = list->dropped = 0;
  list->dropNotice = nullptr;
}

int PeekFirstDiag(void* handle, int* number, int32_t* native) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr) return SQL_NO_DATA;
  if (list->head != nullptr) {
    if (number != nullptr) *number = list->head->messageNumber;
    if (native != nullptr)
      *native = list->head->nativeError != 0 ? list->head->nativeError
                                             : DiagServerNumber(list->head);
    return 0;
  }
  if (list->flags & kDiagOutOfMemory) {
    if (number != nullptr) *number = kMsgOutOfMemory;
    if (native != nullptr) *native = 0;
    return 0;
  }
  return SQL_NO_DATA;
}

void SortDiagRecords(void* handle) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr) return;
  ElementArray* array = NewElementArray(handle, 10, 5, sizeof(DiagRecord*));
  if (array == nullptr) return;
  int n = 0;
  ConnectionHandle* connection = OwningConnection(handle);
  for (DiagRecord* r = list->head; r != nullptr; r = r->next) {
    // A driver message takes its ODBC 3 SQLSTATE from its text, so that the
    // order can rank it (records are sorted only for ODBC 3 applications).
    if (r->messageNumber != 0) {
      SQLWCHAR text[257];
      // Without a message catalog the text is the bare number: no states.
      if (LoadDriverString(connection, r->messageNumber, text, 257) >= 10)
        for (int i = 0; i < 5; ++i) r->sqlstate[i] = text[5 + i];
    }
    ElementArray* grown = SetElement(handle, array, ++n, &r);
    if (grown == nullptr) {
      FreeElementArray(handle, &array);
      return;
    }
    array = grown;
  }
  auto** records = reinterpret_cast<DiagRecord**>(array->elements);
  // The notice of dropped messages stays behind every record.
  for (int i = 0; i + 1 < n; ++i)
    if (records[i] == list->dropNotice) std::swap(records[i], records[n - 1]);
  const int sorted = n > 0 && records[n - 1] == list->dropNotice ? n - 1 : n;
  std::qsort(array->elements, static_cast<size_t>(sorted), sizeof(DiagRecord*), CompareRecords);
  for (int i = 0; i < n; ++i) records[i]->next = i + 1 < n ? records[i + 1] : nullptr;
  if (n > 0) {
    list->head = records[0];
    list->tail = records[n - 1];
  }
  FreeElementArray(handle, &array);
  list->flags |= kDiagOrderFixed;
}

int BuildMessageText(EnvironmentHandle*, const DiagRecord* record, const SQLWCHAR* loadedText,
                     int loadedLength, SQLWCHAR* out, int64_t outBytes, int64_t* totalBytes) {
  BuildPrefix();
  int64_t room = out != nullptr && outBytes > 0 ? outBytes / 2 : 0;
  SQLWCHAR* cursor = room > 0 ? out : nullptr;
  bool fits = CopyPiece(gPrefix, gPrefixLength, cursor, room);
  int64_t total = 2 * static_cast<int64_t>(gPrefixLength);
  if (DiagState(record) != 0) {
    if (!record->noServerTag) {
      static const SQLWCHAR kServerTag[] = {'[', 'S', 'Q', 'L', ' ', 'S', 'e', 'r',
                                            'v', 'e', 'r', ']'};
      fits = CopyPiece(kServerTag, 12, cursor, room) && fits;
      total += 24;
    }
    fits = CopyPiece(DiagText(record), DiagTextLength(record), cursor, room) && fits;
    total += 2 * static_cast<int64_t>(DiagTextLength(record));
  } else if (record->messageNumber != 0 && loadedText != nullptr && loadedLength > 10) {
    fits = CopyPiece(loadedText + 10, loadedLength - 10, cursor, room) && fits;
    total += 2 * static_cast<int64_t>(loadedLength - 10);
  }
  if (totalBytes != nullptr) *totalBytes = total;
  return fits ? 0 : 1;
}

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
  return 0;
}

namespace {

CriticalSection* StatementLockOf(SQLSMALLINT handleType, SQLHANDLE handle) {
  return handleType == SQL_HANDLE_STMT ? &static_cast<StatementHandle*>(handle)->mainLock : nullptr;
}

}  // namespace

SQLRETURN GetDiagRec(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recNumber,
                     SQLWCHAR* sqlstate, SQLINTEGER* native, SQLWCHAR* text,
                     SQLSMALLINT bufferLength, SQLSMALLINT* textLength) {
  if (textLength != nullptr) *textLength = 0;
  DiagList* list;
  ConnectionHandle* connection;
  EnvironmentHandle* environment;
  if (!ResolveReadHandle(handleType, handle, &list, &connection, &environment))
    return SQL_INVALID_HANDLE;
  if (recNumber < 1 || (text != nullptr && bufferLength < 0)) return SQL_ERROR;
  SerialisedCall serial(connection, handleType == SQL_HANDLE_DBC);
  // A cancel from another thread may add to a statement's records: they
  // are read under the statement's lock.
  SectionLock records(StatementLockOf(handleType, handle));

  SQLRETURN rc = SQL_NO_DATA;
  FakeRecord fake;
  const DiagRecord* record = FindRecord(handle, list, environment, recNumber, &fake);
  if (record != nullptr) {
    if (native != nullptr)
      *native = record->nativeError != 0 ? record->nativeError : DiagServerNumber(record);
    SQLWCHAR loaded[257];
    int loadedLength = 0;
    SQLWCHAR state[6];
    RecordSqlstate(connection, environment, record, state, loaded, 257, &loadedLength);
    if (sqlstate != nullptr) std::memcpy(sqlstate, state, sizeof(state));
    int64_t total = 0;
    int truncated = BuildMessageText(environment, record, loaded, loadedLength, text,
                                     static_cast<int64_t>(bufferLength) * 2, &total);
    if (textLength != nullptr)
      *textLength = static_cast<SQLSMALLINT>(total / 2 > 32767 ? 32767 : total / 2);
    rc = truncated && text != nullptr ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  }
  return rc;
}

namespace {

SQLRETURN HeaderField(SQLHANDLE handle, DiagList* list, ConnectionHandle* connection,
                      SQLSMALLINT identifier, SQLPOINTER value, SQLSMALLINT bufferLength,
                      SQLSMALLINT* stringLength) {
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
      int64_t count = -1;
      int rc = StatementCursorRowCount(stmt, &count);
      if (value != nullptr) *static_cast<SQLLEN*>(value) = count;
      return static_cast<SQLRETURN>(rc);
    }
    case SQL_DIAG_DYNAMIC_FUNCTION: {
      if (!statement) return SQL_ERROR;
      SQLWCHAR text[257];
      int length =
          LoadDriverString(connection, DynamicFunctionCode(StatementKindCode(stmt)) + 2200, text, 257);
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
  const bool ownText = DiagState(record) != 0;
  auto putInt = [&](SQLINTEGER v) {
    if (value != nullptr) *static_cast<SQLINTEGER*>(value) = v;
    return SQL_SUCCESS;
  };
  switch (identifier) {
    case SQL_DIAG_SQLSTATE:
    case SQL_DIAG_CLASS_ORIGIN:
    case SQL_DIAG_SUBCLASS_ORIGIN: {
      SQLWCHAR loaded[12];
      int loadedLength = 0;
      SQLWCHAR state[6];
      RecordSqlstate(connection, environment, record, state, loaded, 12, &loadedLength);
      if (identifier == SQL_DIAG_SQLSTATE)
        return CopyTextField(state, 5, value, bufferLength, stringLength);
      bool odbc = state[0] == 'I' && state[1] == 'M';
      if (identifier == SQL_DIAG_SUBCLASS_ORIGIN)
        odbc = odbc || state[2] == 'S' ||
               (state[0] == 'H' && state[1] == 'Y' && (state[2] == '1' || state[2] == 'T'));
      return CopyNarrowField(odbc ? "ODBC 3.0" : "ISO 9075", value, bufferLength, stringLength);
    }
    case SQL_DIAG_NATIVE:
      return putInt(record->nativeError != 0 ? record->nativeError : DiagServerNumber(record));
    case SQL_DIAG_MESSAGE_TEXT: {
      if (value != nullptr && bufferLength < 0) return SQL_ERROR;
      SQLWCHAR loaded[301];
      int loadedLength = 0;
      SQLWCHAR state[6];
      RecordSqlstate(connection, environment, record, state, loaded, 301, &loadedLength);
      int64_t total = 0;
      int truncated = BuildMessageText(environment, record, loaded, loadedLength,
                                       static_cast<SQLWCHAR*>(value), bufferLength, &total);
      if (stringLength != nullptr)
        *stringLength = static_cast<SQLSMALLINT>(total > 32767 ? 32767 : total);
      return truncated && value != nullptr ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
    }
    case SQL_DIAG_CONNECTION_NAME: {
      if (connection == nullptr) return CopyTextField(nullptr, 0, value, bufferLength, stringLength);
      char name[32];
      std::snprintf(name, sizeof name, "NetConn: %08x",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(connection->transport)));
      return CopyNarrowField(name, value, bufferLength, stringLength);
    }
    case SQL_DIAG_SERVER_NAME: {
      if (connection == nullptr) return CopyTextField(nullptr, 0, value, bufferLength, stringLength);
      int64_t units = 0;
      while (units < 32 && connection->dataSourceName[units] != 0) ++units;
      return CopyTextField(connection->dataSourceName, units, value, bufferLength, stringLength);
    }
    case SQL_DIAG_ROW_NUMBER:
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
          identifier == kDiagSsServerName ? ServerNameField(record) : ProcedureNameField(record);
      return CopyTextField(field + 1, field[0], value, bufferLength, stringLength);
    }
    case kDiagSsLineNumber:
      if (value != nullptr)
        *static_cast<SQLUSMALLINT*>(value) = ownText ? LineNumberOf(record) : 0;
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
  // A cancel from another thread may add to a statement's records: they
  // are read under the statement's lock.
  SectionLock records(StatementLockOf(handleType, handle));
  SQLRETURN rc;
  if (IsHeaderField(diagIdentifier)) {
    rc = recNumber != 0 ? SQL_ERROR
                        : HeaderField(handle, list, connection, diagIdentifier, value,
                                      bufferLength, stringLength);
  } else if (recNumber < 1) {
    rc = SQL_ERROR;
  } else {
    FakeRecord fake;
    const DiagRecord* record = FindRecord(handle, list, environment, recNumber, &fake);
    rc = record == nullptr ? SQL_NO_DATA
                           : RecordField(record, connection, environment, diagIdentifier, value,
                                         bufferLength, stringLength);
  }
  return rc;
}

int PostNotImplemented(void* handle) {
  if (HandleHasDiagnostics(handle)) PostDiagMessage(handle, kMsgNotImplemented);
  return SQL_ERROR;
}
