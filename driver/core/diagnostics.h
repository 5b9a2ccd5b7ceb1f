// Diagnostic records of a handle: posting driver messages, server messages
// and text records, and reading them back for SQLGetDiagRecW /
// SQLGetDiagFieldW. A driver message stores only its number; its SQLSTATE
// pair and text are looked up each time the record is read, so the ODBC
// version in force at read time picks the ODBC 2 or ODBC 3 SQLSTATE.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "driver/core/handle_types.h"
#include "driver/core/text_copier.h"
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;
struct EnvironmentHandle;

// List flags.
inline constexpr uint16_t kDiagOutOfMemory = 0x01;  // record 1 reads as 20157
inline constexpr uint16_t kDiagHeld = 0x04;         // records hidden, not cleared
inline constexpr uint16_t kDiagOrderFixed = 0x08;   // do not sort again
inline constexpr uint16_t kDiagHasRecords = 0x10;

struct DiagRecord;

// Embedded in every handle record of types 1 to 6, right after the type word.
struct DiagList {
  DiagRecord* head;
  DiagRecord* tail;
  uint16_t flags;
  // Records in the list, and the messages dropped since it reached
  // kDiagRecordLimit; dropNotice is the record that tells of them.
  uint32_t count;
  uint32_t dropped;
  DiagRecord* dropNotice;
};

// Most records a handle keeps for server messages; further server messages
// of the call are counted in one last record instead, so a reply of any
// number of messages costs bounded memory and time.
constexpr uint32_t kDiagRecordLimit = 1000;

// First member of every handle record of types 1 to 6: the type word and the
// handle's diagnostics.
struct HandleHeader {
  HandleTag tag;
  DiagList diag;
};
static_assert(std::is_standard_layout_v<HandleHeader> && offsetof(HandleHeader, tag) == 0);

// One record, allocated to fit from the heap of the handle's connection. The
// server part that follows the fixed fields is byte-packed exactly like the
// body of a TDS 7.0 ERROR/INFO token: number (4, little-endian), state (1),
// class (1), text length in units (2), text (UTF-16), server name (1-byte
// count, UTF-16), procedure name (1-byte count, UTF-16), line number (2).
// A driver message record has this part all zero (state 0 marks "no text").
struct DiagRecord {
  DiagRecord* next;
  uint16_t messageNumber;  // 0 for a record that carries its own text
  uint16_t sequence;
  int32_t nativeError;     // 0: the server number stands in for it
  int32_t rowNumber;       // -1 none
  int32_t columnNumber;    // -1 none
  int32_t noServerTag;     // non-zero: no "[SQL Server]" before the text
  // A server message read while an array of parameter sets executes: 1 +
  // the DONEs of the reply that had closed a set before it; 0 otherwise.
  // The set it belongs to is known from it once the reply is whole.
  int32_t replyPosition;
  SQLWCHAR sqlstate[5];
  uint8_t serverPart[];    // see above
};

// The list of a handle record (types 1 to 6), else null.
DiagList* DiagListOf(void* handle);

// Posting. Each returns 0, or -1 when no record could be allocated (the
// list's out-of-memory and has-records flags are then set).
int PostDiagMessage(void* handle, int number);
int PostDiagMessageAt(void* handle, int number, int32_t row, int32_t column);
int PostDiagMessageNative(void* handle, int number, int32_t native);
// A record with its own NUL-terminated UTF-16 text and 5-unit SQLSTATE.
int PostDiagText(void* handle, const SQLWCHAR* text, const SQLWCHAR* sqlstate, int32_t row,
                 int32_t column, int32_t native, int noServerTag);
// A plain text of the string table (one without a SQLSTATE pair) with its
// "%s" replaced by what (bytes taken as Latin-1, at most 513 of them;
// added after a blank when the text has none), posted with sqlstate.
int PostTextNaming(ConnectionHandle* connection, int id, const std::string& what, const char16_t* sqlstate);
// Turns the body of a TDS ERROR or INFO token (tokenLength bytes) into a
// record. A non-zero number is stored as the record's message number. The
// token's state and class bytes may be rewritten in place. -2 when the
// handle is not a handle record of types 1 to 6.
int PostServerMessage(void* handle, int number, uint8_t* token, int tokenLength, int32_t row,
                      int32_t column, int noServerTag);
// Counts n server messages dropped before they reached the handle (a
// login keeps a bounded number) in the handle's notice of dropped messages,
// made as the last record when there is none yet.
void CountDroppedServerMessages(void* handle, uint32_t n);
// Posts a driver message directly behind the record after (at the head when
// after is null); the records that followed keep their order behind it.
int InsertDiagMessage(void* handle, DiagRecord* after, int number);
// Moves all records of source to the end of destination; source ends empty.
void MoveDiagRecords(void* destination, void* source);
// Frees every record unless the list is held.
void ClearDiagRecords(void* handle);
// Takes a handle's records (and list flags) out of its list, which is left
// empty for what a step posts next; PutDiagRecordsBack puts them in front
// of whatever is in the list by then.
DiagList SetDiagRecordsAside(void* handle);
void PutDiagRecordsBack(void* handle, const DiagList& kept);
// 0 with the first record's number and native error (20157 and 0 when only
// the out-of-memory flag is set), else SQL_NO_DATA.
int PeekFirstDiag(void* handle, int* number, int32_t* native);
void SortDiagRecords(void* handle);

// Composes prefix, optional "[SQL Server]" and the text of a record and
// copies it into out through the text copier (bufferLength counted in unit,
// out may be null; nothing posted). loadedText is the looked-up text of a
// driver message (SQLSTATE pair first) with its length in units. Returns the
// copier's result; totalBytes gets the full length in bytes.
int BuildMessageText(EnvironmentHandle* environment, const DiagRecord* record,
                     const SQLWCHAR* loadedText, int loadedLength, SQLPOINTER out,
                     int64_t bufferLength, TextUnit unit, int64_t* totalBytes);

// Widens an 8-bit NUL-terminated string unit by unit; returns the position
// of the terminator written.
SQLWCHAR* CopyNarrowToWide(SQLWCHAR* destination, const char* source);


// Accessors of the packed server part.
// Fixed bytes of a server part: number, state, class, text length, two name
// counts and the line number.
inline constexpr int kDiagServerPartFixed = 12;
// Server and procedure name fields behind the text (a count of units, then
// the units) and the line number behind them.
const uint8_t* DiagServerNameField(const DiagRecord* record);
const uint8_t* DiagProcedureNameField(const DiagRecord* record);
uint16_t DiagLineNumber(const DiagRecord* record);
int32_t DiagServerNumber(const DiagRecord* record);
uint8_t DiagState(const DiagRecord* record);
uint8_t DiagClass(const DiagRecord* record);
uint16_t DiagTextLength(const DiagRecord* record);
const uint8_t* DiagText(const DiagRecord* record);  // UTF-16 bytes, unaligned

// Posts "not implemented yet" (HYC00) on the handle when it has a diagnostic
// list; returns SQL_ERROR.
int PostNotImplemented(void* handle);
