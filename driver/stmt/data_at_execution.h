// Parameter values supplied at execution time: the bodies of SQLParamData
// and SQLPutData, the per-parameter bookkeeping of the streamed pieces and
// the length check of each piece against its column.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include <sqlucode.h>
#include <cstddef>
#include <optional>

struct ConnectionHandle;
struct StatementHandle;

// Where a parameter stands in the exchange.
inline constexpr uint8_t kDaeDue = 0x10;        // execution stopped here; SQLParamData hands it out
inline constexpr uint8_t kDaeHandedOut = 0x40;  // token returned, no piece yet
inline constexpr uint8_t kDaeReceiving = 0x80;  // at least one piece taken
// Expected length of a value announced without its length.
inline constexpr int64_t kDaeLengthUnknown = 0x8000000;

// TDS 4.2: a row's text pointer as the server sent it. A row without one
// (the server's NULL, or a value of no bytes) has length 0; the bytes
// themselves may be anything, a leading 0 included.
struct TextPointer {
  std::array<uint8_t, 16> bytes{};
  uint8_t length = 0;
  bool present() const { return length != 0; }
};

struct DaeParameter {
  uint8_t state = 0;
  int64_t expected = 0;  // announced total, or kDaeLengthUnknown
  int64_t received = 0;  // bytes accounted; -1 after NULL, -5 after DEFAULT
  // Long-data mode only (values of text, ntext and image columns sent as
  // orphan texts on a TDS 7 connection).
  bool longData = false;      // this value travels as an orphan text
  bool oneMessage = false;    // its pieces fill one bulk message of the announced length
  int64_t orphan = 0;         // handle sp_createorphan gave out
  std::u16string column;      // the column, bracket-quoted
  int16_t carry = -1;         // a hexadecimal digit waiting for its pair, else -1
  std::string pending;        // the start of a character the next piece ends
  // Client text of a code page with shift states: the pieces are gathered
  // and the value is converted once, when it is complete.
  bool gathering = false;
  std::string gathered;
  // TDS 4.2: the text pointers of the value's column in the rows the
  // statement wrote (the value goes into the first, then is copied).
  std::vector<TextPointer> pointers;
};

// What one statement keeps while values are awaited. Valid only while the
// statement flag of awaited values is set; execution replaces it.
struct DataAtExecution {
  std::vector<DaeParameter> params;  // by marker, 0-based
  void* saved = nullptr;             // the execution to resume
  // Long-data mode: the held statement, where each orphan handle goes in
  // it (marker, offset in units, in marker order), the table
  // (bracket-quoted; an UPDATE's target alias resolved to its table, the
  // alias itself in `target`) and whether the server has begun the transaction that
  // holds the orphans (TDS 4.2: the rows written before their values).
  std::u16string longStatement;
  std::vector<std::pair<int, size_t>> handleSlots;
  std::u16string table;
  std::u16string target;
  bool transactionBegun = false;
  int32_t outerLevel = 0;
  int64_t writtenRows = 0;  // TDS 4.2: rows the statement wrote  // @@trancount before the driver began its transaction
  void (*freeSaved)(void*) = nullptr;
  ~DataAtExecution() {
    if (saved != nullptr) freeSaved(saved);
  }
};

// The statement's record (created with room for its markers when asked).
DataAtExecution* DataAtExecutionOf(StatementHandle* statement, bool create);
void DropDataAtExecution(StatementHandle* statement);

// The byte length of a piece given as SQL_NTS: counted to the terminator
// (a wide one in the application's wide-character mode 1 for SQL_C_WCHAR,
// else an 8-bit one); any other length is returned as given.
int64_t PieceLength(const ConnectionHandle* connection, int16_t cType, const void* data, int64_t givenLength);

// Checks a piece of cType data against the column (size as the IPD holds
// it, bytes for wide types) and accounts it in *received. A piece whose
// excess is only padding (blanks, zero bytes, "0" digits) is shortened in
// *pieceLength. Returns 0, 20122 (too long) or 20184 (no bookkeeping for
// this combination: the value cannot come in pieces).
int CheckPieceLength(ConnectionHandle* connection, int16_t cType, const void* data, int64_t columnSize,
                     int16_t sqlType, int64_t* received, int64_t* pieceLength);

// Entry-point bodies.
int ExchangeParamData(SQLHSTMT statement, SQLPOINTER* value);
int PutParamData(SQLHSTMT statement, SQLPOINTER data, SQLLEN length);

int ExchangeParamData(SQLHSTMT, SQLPOINTER*);

int PutParamData(SQLHSTMT, SQLPOINTER, SQLLEN);
