/*
 * Collects the errors and warnings of a call as a linked list of records on its handle, and turns
 * a record into message text on request. Driver messages store only a number whose text is loaded
 * later, while server messages and ready-made texts carry their text in a packed server part; a
 * nonzero state byte there tells the two kinds apart. New records go through NewRecord and Append,
 * which keep head, tail, count and sequence in step. Server messages are also subject to a record
 * limit, past which a single notice counts what was dropped.
 */
#include "driver/core/diagnostics.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "driver/core/codepage_convert.h"
#include "driver/core/handles.h"
#include "driver/core/string_table.h"
#include "driver/core/growable_buffers.h"
#include "driver/core/text_format.h"
#include "driver/core/text_copier.h"

namespace {

// Offsets in the packed server part.
constexpr int kOffNumber = 0;
constexpr int kOffState = 4;
constexpr int kOffClass = 5;
constexpr int kOffTextLength = 6;
// The text follows 4 bytes of number, 1 of state, 1 of class and 2 of text length. Behind it come
// a counted server name, a counted procedure name and a 2-byte line number.
constexpr int kOffText = 8;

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

// Fills the prefix once even when several threads build their first message together.
// CopyNarrowToWide returns the position of the terminator, so the second piece overwrites it; 11 +
// 16 gives a length of 27 units.
void BuildPrefix() {
  std::call_once(gPrefixOnce, [] {
    SQLWCHAR* end = CopyNarrowToWide(gPrefix, "[Zel][ODBC ");
    end = CopyNarrowToWide(end, "Marlwire Driver]");
    gPrefixLength = static_cast<int>(end - gPrefix);
  });
}

// Fields are read byte by byte because they are little-endian and may lie at odd addresses: 34 12
// gives 0x1234.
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


int64_t RecordBytes(int64_t serverPart) {
  return static_cast<int64_t>(sizeof(DiagRecord)) + serverPart;
}

// Row and column start at -1, meaning no position. The other fields count on HandleAlloc for
// zeroed memory, as a driver record is recognised by a state byte that nobody sets.
DiagRecord* NewRecord(void* handle, int64_t serverPart) {
  auto* record = static_cast<DiagRecord*>(HandleAlloc(handle, RecordBytes(serverPart)));
  if (record == nullptr) return nullptr;
  record->rowNumber = -1;
  record->columnNumber = -1;
  return record;
}

// Records the condition as a flag, since there may be no memory for a record. PeekFirstDiag
// reports it when the list is empty.
int NoteOutOfMemory(DiagList* list) {
  list->flags |= kDiagOutOfMemory | kDiagHasRecords;
  return -1;
}

void Append(DiagList* list, DiagRecord* record) {
  record->next = nullptr;
  // Sequence numbers rise along the list and serve CompareRecords as the last tie-break.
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
  // snprintf returns the length it wanted to write, so the value is cut to the 95 characters that
  // fit before the terminator, and an encoding error gives an empty text.
  const int units = n < 0 ? 0 : n >= kDropNoticeUnits ? kDropNoticeUnits - 1 : n;
  DiagRecord* notice = list->dropNotice;
  // The number of dropped messages doubles as the notice's server number, so it can be read
  // without parsing the text.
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
  // Counted before the notice is made, so that the count survives when there is no memory for it;
  // the next drop tries again.
  list->dropped += n;
  if (list->dropNotice == nullptr) {
    DiagRecord* notice = NewRecord(handle, kDiagServerPartFixed + 2 * kDropNoticeUnits);
    if (notice == nullptr) {
      NoteOutOfMemory(list);
      return;
    }
    notice->noServerTag = 1;
    for (int i = 0; i < 5; ++i) notice->sqlstate[i] = SQLWCHAR("01000"[i]);
    // Any nonzero state makes BuildMessageText take the text from the server part.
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
    // Passes over the notice itself, driver records (state 0) and errors (class above 10). The
    // loop runs on after a match, so the last candidate wins.
    if (r == list->dropNotice || r->serverPart[kOffState] == 0 || r->serverPart[kOffClass] > 10) continue;
    victim = r;
    victimPrevious = previous;
  }
  if (victim == nullptr) return false;
  if (victimPrevious != nullptr) victimPrevious->next = victim->next;
  else list->head = victim->next;
  // The tail must be right before NoteDropped runs, because that may append the notice behind it.
  if (list->tail == victim) list->tail = victimPrevious;
  --list->count;
  HandleFree(handle, victim);
  NoteDropped(handle, list, 1);
  return true;
}

// One place is reserved for the notice: with a limit of N, N - 1 records are kept and the notice
// becomes record N. Once a notice exists, further messages are dropped even if the count has
// fallen since.
bool DropAtLimit(void* handle, DiagList* list) {
  if (list->count + 1 < kDiagRecordLimit && list->dropNotice == nullptr) return false;
  NoteDropped(handle, list, 1);
  return true;
}


// Common path of the posting functions that take a message number. It does not look at the record
// limit, so driver messages are kept however full the list is.
int PostDriverMessage(void* handle, int number, int32_t row, int32_t column, int32_t native,
                      bool outOfMemoryIsFlag) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr) return -1;
  // An out-of-memory message becomes a flag, except for callers with a native error, which a flag
  // could not hold.
  if (outOfMemoryIsFlag && number == kMsgOutOfMemory) return NoteOutOfMemory(list);
  DiagRecord* record = NewRecord(handle, kDiagServerPartFixed);
  if (record == nullptr) return NoteOutOfMemory(list);
  record->messageNumber = static_cast<uint16_t>(number);
  record->nativeError = native;
  record->rowNumber = row;
  record->columnNumber = column;
  Append(list, record);
  return 0;
}

// Errors come before SQL_NO_DATA records, and those before warnings and
// information, as applications read the first record as the cause.
int SeverityRank(const DiagRecord* r) {
  // Examples: 42000 and 08001 rank 0, 02000 ranks 1, 01000 and 00000 rank 2. An SQLSTATE that was
  // never filled in holds zero units and so ranks as an error.
  if (r->sqlstate[0] != '0') return 0;
  if (r->sqlstate[1] == '0' || r->sqlstate[1] == '1') return 2;
  if (r->sqlstate[1] == '2') return 1;
  return 0;
}

// Orders by row first, so records without a row (-1) lead, then by rank, message number and
// sequence. The sequence is needed because qsort does not keep equal elements in their order.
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
  // A failed take changes neither the position nor the output pointer, so a pointer that was null
  // before stays null and marks the field as absent. Taking 0 bytes succeeds and does set the
  // pointer.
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
  // The connection's converter is shared between texts; the reset drops any partial character or
  // shift state left from the previous one.
  ucnv_resetToUnicode(converter);
  int32_t units = ucnv_toUChars(converter, out, capacity, reinterpret_cast<const char*>(text),
                                bytes, &error);
  if (U_SUCCESS(error) || error == U_STRING_NOT_TERMINATED_WARNING)
    MatchServerTableToUnicode(converter, reinterpret_cast<const char*>(text), bytes, out,
                              units < capacity ? units : capacity);
  // Closed before the error check, so that a failed conversion does not leak it.
  if (own != nullptr) ucnv_close(own);
  // A result that fills the buffer exactly has no terminator, which ICU reports as a warning. That
  // is accepted because callers work with the returned count; a real overflow is a failure.
  if (U_FAILURE(error) && error != U_STRING_NOT_TERMINATED_WARNING) return -1;
  return units;
}

}  // namespace

// Layout of the names behind the text.
const uint8_t* DiagServerNameField(const DiagRecord* r) {
  // With a text of 5 units the server name's count byte is at 8 + 10 = 18. If that name has 2
  // units, the procedure count is at 18 + 1 + 4 = 23, and with an empty procedure name the line
  // number is at 24.
  return r->serverPart + kOffText + 2 * DiagTextLength(r);
}
const uint8_t* DiagProcedureNameField(const DiagRecord* r) {
  const uint8_t* server = DiagServerNameField(r);
  return server + 1 + 2 * server[0];
}
uint16_t DiagLineNumber(const DiagRecord* r) {
  const uint8_t* procedure = DiagProcedureNameField(r);
  return ReadU16(procedure + 1 + 2 * procedure[0]);
}

// Widens each byte to one unit without any code page and returns the address of the terminator, so
// calls can be chained. The destination must have room for the text and the terminator.
SQLWCHAR* CopyNarrowToWide(SQLWCHAR* destination, const char* source) {
  while (*source != 0) *destination++ = static_cast<unsigned char>(*source++);
  *destination = 0;
  return destination;
}

// Gate for the whole list code: a handle without diagnostics gives null, which callers must test.
// The cast relies on such handles starting with a HandleHeader.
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

// Always makes a record, even for kMsgOutOfMemory, so that the native error is kept.
int PostDiagMessageNative(void* handle, int number, int32_t native) {
  return PostDriverMessage(handle, number, -1, -1, native, false);
}

// Stores a finished text as if it had come from the server. The native error goes into the server
// number field, where PeekFirstDiag finds it because nativeError is not set. A given sqlstate must
// have at least five units; a null one leaves zeros.
int PostDiagText(void* handle, const SQLWCHAR* text, const SQLWCHAR* sqlstate, int32_t row,
                 int32_t column, int32_t native, int noServerTag) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr) return -1;
  int64_t units = 0;
  if (text != nullptr)
    while (text[units] != 0) ++units;
  // The length field has 16 bits, so longer texts are cut to 65535 units.
  if (units > UINT16_MAX) units = UINT16_MAX;
  DiagRecord* record = NewRecord(handle, kDiagServerPartFixed + 2 * units);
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

// Puts what into the loaded text at the first %s, or behind a space when there is none: "No file
// %s" with "abc" becomes "No file abc", and so does "No file". At most 513 bytes of what are used,
// each widened to one unit.
int PostTextNaming(ConnectionHandle* connection, int id, const std::string& what, const char16_t* sqlstate) {
  constexpr int kUnits = 513;
  SQLWCHAR loaded[kUnits + 1];
  const int n = LoadDriverString(connection, id, loaded, kUnits + 1);
  // A string that could not be loaded counts as empty, so the message still names the item.
  std::u16string text(reinterpret_cast<const char16_t*>(loaded), size_t(n > 0 ? n : 0));
  std::u16string part;
  for (size_t i = 0; i < what.size() && i < size_t(kUnits); ++i)
    part.push_back(char16_t(static_cast<unsigned char>(what[i])));
  const size_t at = text.find(u"%s");
  if (at != std::u16string::npos) text.replace(at, 2, part);
  else text += u" " + part;
  return PostDiagText(connection, reinterpret_cast<const SQLWCHAR*>(text.c_str()),
                      reinterpret_cast<const SQLWCHAR*>(sqlstate), -1, -1, 0, 1);
}

namespace {

// Deadlocks and similar roll the server's transaction back.
void NoteRolledBack(void* handle, ConnectionHandle* connection, int32_t serverNumber) {
  // Applies only to handles below the connection and only while a transaction is marked open; the
  // listed server numbers then count a rollback and end the transaction on the driver's side too.
  if (HandleTypeOf(handle) != kHandleConnection && connection != nullptr &&
      (connection->flags & kConnTransactionOpen)) {
    switch (serverNumber) {
      case 1205: case 1211: case 2625: case 3309: case 7112:
        connection->transactionRollbacks.fetch_add(1);
        NoteTransactionEnded(connection);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void CountDroppedServerMessages(void* handle, uint32_t n) {
  DiagList* list = DiagListOf(handle);
  // Zero must not get through, or a notice of 0 dropped messages would appear.
  if (list == nullptr || n == 0) return;
  NoteDropped(handle, list, n);
}

// Turns one server message token into a record and classifies it. Returns -2 when the handle has
// no diagnostic list, -1 for a token that is too short, a failed conversion or lack of memory, and
// 0 otherwise, also when the message was dropped at the limit. The token is written to: its state
// and class bytes may change.
int PostServerMessage(void* handle, int number, uint8_t* token, int tokenLength, int32_t row,
                      int32_t column, int noServerTag) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr) return -2;
  // The fixed fields take 8 bytes and are read directly below, before the bounded reader starts.
  if (token == nullptr || tokenLength < 8) return -1;
  int32_t serverNumber = ReadI32(token);

  if (serverNumber == kServerDeferredMessages && list->head != nullptr) {
    // The server releases messages it held back: the first record leaves the
    // head; a server record is dropped, a driver record goes to the end.
    DiagRecord* first = list->head;
    // Without this flag ClearDiagRecords may empty the list again.
    list->flags &= static_cast<uint16_t>(~kDiagHeld);
    // A message number of 0 marks a record whose text and SQLSTATE came from the server.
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
  // State 0 is reserved for driver messages; left as it is, the server's text would be ignored
  // when the message is built.
  if (token[kOffState] == 0) token[kOffState] = 1;

  ConnectionHandle* connection = OwningConnection(handle);
  // The same test as in DropAtLimit, made first so that an error can claim a place. If no
  // informational record can give way, the error is dropped like any other message.
  const bool full = list->count + 1 >= kDiagRecordLimit || list->dropNotice != nullptr;
  if (full && token[kOffClass] > 10 && MakeRoomForError(handle, list)) {
    // The error is kept below.
  } else if (DropAtLimit(handle, list)) {
    // A dropped message still has its effect on the transaction, so the driver's state follows the
    // server's.
    NoteRolledBack(handle, connection, serverNumber);
    return 0;
  }
  // Decides the token's text format: with the flag, lengths count UTF-16 units, otherwise bytes in
  // the server's code page. A text field of 20 thus means 40 bytes or 20.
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
    // A length beyond the token's end is cut to what is left, rounded down to whole units for
    // UTF-16: 7 remaining bytes give 6.
    textBytes = reader.left & (tds7 ? ~1 : ~0);
    reader.Take(textBytes, &text);
  }
  int serverBytes = 0, procedureBytes = 0;
  if (reader.Take(1, &count)) {
    serverBytes = tds7 ? 2 * count[0] : count[0];
    // A name that runs past the end is treated as absent.
    if (!reader.Take(serverBytes, &serverName)) serverBytes = 0;
  }
  // An empty server name has a non-null pointer, so the procedure name is still read after it.
  if (serverName != nullptr && reader.Take(1, &count)) {
    procedureBytes = tds7 ? 2 * count[0] : count[0];
    if (!reader.Take(procedureBytes, &procedureName)) procedureBytes = 0;
  }
  uint16_t lineNumber = (procedureName != nullptr || procedureBytes == 0) && reader.Take(2, &line)
                            ? ReadU16(line)
                            : 0;

  // Texts as UTF-16 units.
  UChar* wideText = nullptr;
  // A count byte gives at most 255 units, so 256 are enough for either name.
  UChar wideServer[256], wideProcedure[256];
  int32_t textUnits = 0, serverUnits = 0, procedureUnits = 0;
  if (tds7) {
    textUnits = textBytes / 2;
    serverUnits = serverBytes / 2;
    procedureUnits = procedureBytes / 2;
    if (serverUnits) std::memcpy(wideServer, serverName, static_cast<size_t>(serverBytes));
    if (procedureUnits) std::memcpy(wideProcedure, procedureName, static_cast<size_t>(procedureBytes));
  } else {
    // One unit for each byte and one for the terminator; wideText stays null for UTF-16 tokens,
    // whose text is copied straight from the token.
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

  // The fixed share must cover 12 bytes: the 8 before the text, two count bytes and the line
  // number. A text of 5 units and a server name of 2 need 12 + 14 = 26.
  DiagRecord* record =
      NewRecord(handle, kDiagServerPartFixed + 2 * (textUnits + serverUnits + procedureUnits));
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
  // From here the order must match what DiagServerNameField, DiagProcedureNameField and
  // DiagLineNumber walk through.
  p += 2 * textUnits;
  *p++ = static_cast<uint8_t>(serverUnits);
  if (serverUnits) std::memcpy(p, wideServer, static_cast<size_t>(serverUnits) * 2);
  p += 2 * serverUnits;
  *p++ = static_cast<uint8_t>(procedureUnits);
  if (procedureUnits) std::memcpy(p, wideProcedure, static_cast<size_t>(procedureUnits) * 2);
  p += 2 * procedureUnits;
  WriteU16(p, lineNumber);
  std::free(wideText);
  // Joins the list before it is classified; the pointer stays valid, and the code below completes
  // the record in place.
  Append(list, record);

  NoteRolledBack(handle, connection, serverNumber);

  if (serverNumber == kServerDropObject || serverNumber == kServerDropIndex) {
    SQLWCHAR dropIndex[50];
    int length = LoadDriverString(connection, kMsgDropObjectText, dropIndex, 50);
    // The two drop numbers are told apart again by the text: one that begins with the loaded
    // string gets kServerDropIndex, everything else kServerDropObject. Only the string's own
    // length is compared, so an object name may follow.
    bool index = length > 0 && textUnits >= length &&
                 std::memcmp(DiagText(record), dropIndex, static_cast<size_t>(length) * 2) == 0;
    serverNumber = index ? kServerDropIndex : kServerDropObject;
    WriteI32(record->serverPart + kOffNumber, serverNumber);
  }
  // Renumbered when none of the three version capabilities is set. This comes before the SQLSTATE
  // lookup, which therefore uses 8134.
  if (serverNumber == 3607 && connection != nullptr &&
      (connection->capabilityFlags & kCapVersionMask) == 0) {
    serverNumber = 8134;
    WriteI32(record->serverPart + kOffNumber, serverNumber);
  }

  // Zero leaves the classification to this block; a caller's own number is stored unchanged.
  if (number == 0) {
    SQLWCHAR pair[300];
    // The entry holds two SQLSTATEs of five units, first the ODBC 2 one, then the ODBC 3 one. From
    // "S000242S02" an ODBC 2 environment takes S0002, others 42S02.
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
      // Class and SQLSTATE must agree, as the class decides whether a record can make way for an
      // error: class 14 with a 01 state becomes 10, class 10 with a 42 state becomes 16.
      if (warning && severity > 10) severity = 10;
      if (!warning && severity <= 10) severity = 16;
      record->serverPart[kOffClass] = severity;
      // The caller sees the corrected class in its token.
      token[kOffClass] = severity;
    } else {
      uint8_t severity = record->serverPart[kOffClass];
      // Without a catalog entry the class picks a driver message: 17 and 19 upward are severe, 11
      // to 16 and 18 count as syntax errors, 10 and below are warnings.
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
          // 11 units are 22 bytes; the copy adds the terminator that the packed text lacks.
          std::memcpy(got, DiagText(record), 22);
          got[11] = 0;
          if (CompareWideNoCase(got, kTypeAdded) == 0) connection->flags |= kConnReloadUserTypes;
        }
      }
    }
  }
  // Still 0 when a catalog entry supplied the SQLSTATE, which marks the record as the server's
  // own.
  record->messageNumber = static_cast<uint16_t>(number);
  record->rowNumber = row;
  record->columnNumber = column;
  record->noServerTag = noServerTag;
  list->flags |= kDiagHasRecords;
  return 0;
}

// Cuts the list behind after, lets the normal post append there, then joins the rest again. For A,
// B, C with after = A, the list shrinks to A, grows to A, new, and ends as A, new, B, C. A null
// after puts the new record first.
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
  // When nothing was cut off, the new record is the tail and the remembered one would be out of
  // date. If the post failed, joining restores the old list.
  if (cutOff != nullptr) {
    if (list->tail != nullptr)
      list->tail->next = cutOff;
    else
      list->head = cutOff;
    list->tail = rememberedTail;
  }
  return rc;
}

// Moves the source's records behind the destination's. On a shared heap the chain is simply
// relinked; otherwise each record is copied and freed, as memory must go back to the heap it came
// from.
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
      // The notice is found by its address, so the pointer has to follow it to the copy.
      if (r == from->dropNotice) copiedNotice = copy;
      if (copiedTail != nullptr) copiedTail->next = copy; else copiedHead = copy;
      copiedTail = copy;
      DiagRecord* next = r->next;
      HandleFree(source, r);
      r = next;
    }
    // Null when everything was copied, otherwise the first record that found no memory.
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
      // Renumbered from the destination's last sequence, so a later sort keeps the moved records
      // behind the older ones.
      for (DiagRecord* r = moving; r != nullptr; r = r->next) r->sequence = ++sequence;
    } else {
      to->head = moving;
    }
    to->tail = movingTail;
  }
  // Flags are merged even without records, since out of memory may be noted by a flag alone.
  to->flags |= from->flags;
  if (leftBehind != nullptr) {
    // After a partial copy the source keeps a valid shorter list: head, tail and count describe
    // only the remaining records.
    from->head = leftBehind;
    DiagRecord* last = leftBehind;
    while (last->next != nullptr) last = last->next;
    from->tail = last;
    from->count -= moved;
    if (copiedNotice != nullptr && to->dropNotice == copiedNotice) from->dropNotice = nullptr, from->dropped = 0;
    return;
  }
  // The destination owns the records now; the source must forget them or they would be freed
  // twice.
  from->head = from->tail = nullptr;
  from->flags = 0;
  from->count = from->dropped = 0;
  from->dropNotice = nullptr;
}

void ClearDiagRecords(void* handle) {
  DiagList* list = DiagListOf(handle);
  // Held records survive until PostServerMessage handles the server's release message and clears
  // the flag.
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

// Hands the whole list to the caller and leaves the handle an empty one. The records remain
// allocated but the handle no longer reaches them, so the result has to go back through
// PutDiagRecordsBack.
DiagList SetDiagRecordsAside(void* handle) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr) return DiagList{};
  const DiagList kept = *list;
  *list = DiagList{};
  return kept;
}

void PutDiagRecordsBack(void* handle, const DiagList& kept) {
  DiagList* list = DiagListOf(handle);
  if (list == nullptr || kept.head == nullptr) {
    // An empty kept list can still carry the out-of-memory flag.
    if (list != nullptr) list->flags |= kept.flags;
    return;
  }
  if (list->head != nullptr) {
    // The kept records are older and go first; those posted meanwhile are renumbered to follow
    // them.
    kept.tail->next = list->head;
    uint16_t sequence = kept.tail->sequence;
    for (DiagRecord* r = list->head; r != nullptr; r = r->next) r->sequence = ++sequence;
  } else {
    list->tail = kept.tail;
  }
  list->head = kept.head;
  list->count += kept.count;
  list->flags |= kept.flags;
  // Each notice of dropped messages tells its own count; the list goes on
  // counting in the later one.
  if (list->dropNotice == nullptr) {
    list->dropped = kept.dropped;
    list->dropNotice = kept.dropNotice;
  }
}

// Reads without removing anything; either output may be null. A native error of 0 falls back to
// the server number.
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

// The links are rewritten only once the array holds all records, so running out of memory leaves
// the old order intact.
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
      if (LoadDriverString(connection, r->messageNumber, text, 257, false) >= 10)
        for (int i = 0; i < 5; ++i) r->sqlstate[i] = text[5 + i];
    }
    // Positions count from 1, hence the increment before the call; the array may be replaced as it
    // grows.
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
  // The notice, now in the last slot, is left out of the sort.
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

// Joins up to three pieces: the prefix, the server tag unless the record suppresses it, and the
// text. Empty pieces stay null with length 0.
int BuildMessageText(EnvironmentHandle*, const DiagRecord* record, const SQLWCHAR* loadedText,
                     int loadedLength, SQLPOINTER out, int64_t bufferLength, TextUnit unit,
                     int64_t* totalBytes) {
  BuildPrefix();
  static const SQLWCHAR kServerTag[] = {'[', 'S', 'Q', 'L', ' ', 'S', 'e', 'r', 'v', 'e', 'r', ']'};
  TextPiece pieces[3] = {{gPrefix, gPrefixLength}, {nullptr, 0}, {nullptr, 0}};
  if (DiagState(record) != 0) {
    if (!record->noServerTag) pieces[1] = {kServerTag, 12};
    pieces[2] = {DiagText(record), DiagTextLength(record)};
  } else if (record->messageNumber != 0 && loadedText != nullptr && loadedLength > 10) {
    // Skips the two SQLSTATEs in front of a catalog text: 42 loaded units leave 32 of message. A
    // shorter string yields the prefix alone.
    pieces[2] = {loadedText + 10, loadedLength - 10};
  }
  return CopyOutPieces(nullptr, pieces, 3, out, bufferLength, totalBytes, unit);
}

// Returns SQL_ERROR even when the handle cannot hold a message, so callers can return the result
// directly.
int PostNotImplemented(void* handle) {
  if (HandleHasDiagnostics(handle)) PostDiagMessage(handle, kMsgNotImplemented);
  return SQL_ERROR;
}
