/*
 * Answers the ODBC catalog functions by turning each call into a stored-procedure request or a
 * query text and running it on the caller's statement. An entry body resolves the handle, folds
 * identifier arguments, fills a CatalogRequest and hands it to RunCatalogProcedure, which checks
 * lengths and state, lets RunOnce write the request, and retries once without the catalog after a
 * failure. Newer date and time types and the type list are answered by query texts built from
 * numbered pieces of the driver's strings. On success the result's column records are edited in
 * place: nullability first, then names.
 */
#include "driver/stmt/catalog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/core/diagnostic_removal.h"
#include "driver/stmt/row_fetch.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/statement_entries.h"
#include "driver/stmt/statement_execution.h"
#include "driver/tds/rpc_writer.h"
#include "driver/core/critical_section.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/string_table.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/descriptors.h"
#include "driver/sqltext/sql_lexer.h"
#include "driver/core/codepage_convert.h"
#include "driver/tds/column_info.h"
#include "driver/core/growable_buffers.h"
#include "driver/stmt/statement.h"
#include "driver/tds/tds_io_state.h"
#include "driver/core/text_format.h"
#include "driver/stmt/token_loop.h"
#include "driver/core/wide_string.h"
#include "util/text/utf16_runs.h"

namespace {

// {local procedure, linked-server procedure} per request code - 27.
const char* const kProcedures[][2] = {
    {"sp_tables", "sp_tables_ex"},
    {"sp_columns", "sp_columns_ex"},
    {"sp_statistics", "sp_indexes"},
    {"sp_special_columns", nullptr},
    {"sp_pkeys", "sp_primarykeys"},
    {"sp_fkeys", "sp_foreignkeys"},
    {"sp_table_privileges", "sp_table_privileges_ex"},
    {"sp_column_privileges", "sp_column_privileges_ex"},
    {"sp_stored_procedures", nullptr},
    {"sp_sproc_columns", nullptr},
    {"sp_tableswc", nullptr},
};

// Indexed by Rename, so the two orders must stay in step. A RenameList keeps each index in four
// bits, so the table cannot grow past 16 names without a wider encoding.
const char16_t* const kRenameTable[16] = {
    u"TABLE_CAT",      u"TABLE_SCHEM",   u"PKTABLE_CAT",      u"PKTABLE_SCHEM",
    u"FKTABLE_CAT",    u"FKTABLE_SCHEM", u"PROCEDURE_CAT",    u"PROCEDURE_SCHEM",
    u"COLUMN_SIZE",    u"BUFFER_LENGTH", u"DECIMAL_DIGITS",   u"NUM_PREC_RADIX",
    u"FIXED_PREC_SCALE", u"AUTO_UNIQUE_VALUE", u"ORDINAL_POSITION", u"ASC_OR_DESC"};

// Positions in kRenameTable, in the same order; each value has to fit the four bits Renames gives
// it.
enum Rename : uint32_t {
  kTableCat, kTableSchem, kPkTableCat, kPkTableSchem, kFkTableCat, kFkTableSchem,
  kProcedureCat, kProcedureSchem, kColumnSize, kBufferLength, kDecimalDigits, kNumPrecRadix,
  kFixedPrecScale, kAutoUniqueValue, kOrdinalPosition, kAscOrDesc
};

// Column numbers (1-based) to a bit mask.
constexpr uint32_t Bits(std::initializer_list<int> columns) {
  // Column 1 is bit 0, so {3, 4, 5} gives 0x1C. Columns must lie in 1 to 32, the width of the
  // mask.
  uint32_t m = 0;
  for (int c : columns) m |= 1u << (c - 1);
  return m;
}

// Renames as (column, name) pairs in increasing column order.
struct RenameList {
  // Bit c - 1 is set when column c gets a new name.
  int32_t mask = 0;
  // One four-bit kRenameTable index per set bit of mask, the lowest column in the lowest four
  // bits, which leaves room for eight renames.
  uint32_t indices = 0;
};
// The SQLColumns list {1, 2, 7, 8, 9, 10} gives mask 0x3C3 and indices 0xBA9810. The pairs must
// come in rising column order because RenameResultColumns walks the mask upwards and takes the
// next four bits at each set bit; a pair out of order would give two columns each other's names.
RenameList Renames(std::initializer_list<std::pair<int, Rename>> list) {
  RenameList r;
  int n = 0;
  for (const auto& [column, name] : list) {
    r.mask |= int32_t(1u << (column - 1));
    r.indices |= uint32_t(name) << (4 * n++);
  }
  return r;
}

constexpr int kNts = SQL_NTS;
constexpr int kMetadataIdAttr = 10014;

bool Odbc3(const ConnectionHandle* conn) { return !ConnOdbc2(conn); }
bool Tds7(const ConnectionHandle* conn) { return IsUnicodeProtocol(conn); }

// Units before the terminating zero. The text must be non-null and terminated, so callers test for
// null and for SQL_NTS first.
int32_t WideLength(const SQLWCHAR* s) {
  int32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Longest name: 128 characters on TDS 7 servers above 6.x, else 30.
int16_t NameLimit(const ConnectionHandle* conn) {
  return Tds7(conn) && ConnServerMajor(conn) > 6 ? 128 : 30;
}

// With the attribute on, arguments are plain identifiers: their wildcards and backslashes have no
// special meaning when they are counted, formatted or split.
bool MetadataId(const StatementHandle* stmt) {
  return GetStatementAttributeValue(stmt, kMetadataIdAttr) == SQL_TRUE;
}

// Characters counted against a limit: in a pattern a backslash that escapes
// a backslash, "_" or "%" does not count.
int32_t CountedLength(const SQLWCHAR* text, int32_t length, bool pattern) {
  // The inner step skips the escaped character as well, so a pair counts once: "a\_b" is four
  // units and counts as three. A backslash before any other character, or at the end, counts as
  // itself.
  if (!pattern) return length;
  int32_t n = 0;
  for (int32_t i = 0; i < length; ++i, ++n) {
    if (text[i] == '\\' && i + 1 < length &&
        (text[i + 1] == '\\' || text[i + 1] == '_' || text[i + 1] == '%'))
      ++i;
  }
  return n;
}

// Text with the escaping backslashes of an ODBC pattern removed.
std::u16string Unescaped(const SQLWCHAR* text, int32_t length) {
  // The character after a backslash is kept whatever it is, and a backslash at the very end stays:
  // "my\_db" becomes "my_db".
  std::u16string out;
  for (int32_t i = 0; i < length; ++i) {
    if (text[i] == '\\' && i + 1 < length) ++i;
    out.push_back(char16_t(text[i]));
  }
  return out;
}

// "[name]" with every "]" doubled; false when the name cannot stand there.
bool BracketQuote(const std::u16string& name, std::u16string& out) {
  // The 128 limit applies to the name before doubling: "a]b" becomes "[a]]b]". On a zero unit the
  // function fails after it has already appended to out, so a caller must drop out when it gets
  // false.
  if (name.empty() || name.size() > 128) return false;
  out.push_back(u'[');
  for (char16_t c : name) {
    if (c == 0) return false;
    out.push_back(c);
    if (c == u']') out.push_back(u']');
  }
  out.push_back(u']');
  return true;
}

// The cast through unsigned char keeps a byte above 0x7F from being sign-extended into a 0xFFxx
// unit.
void AppendAscii(std::u16string& out, const char* s) {
  while (*s) out.push_back(char16_t(static_cast<unsigned char>(*s++)));
}

// The statement of a catalog entry; null when the handle is not one.
StatementHandle* AsStatement(SQLHSTMT handle) {
  return IsStatementHandle(handle) ? static_cast<StatementHandle*>(handle) : nullptr;
}

// 20130 or 20152 when the statement cannot start a new request; else 0.
int CheckStatementState(StatementHandle* stmt) {
  // The statement's own obstacles come first: parameter data still awaited, a cursor left open, or
  // a result whose reply has not been read to its end.
  if ((stmt->flags & (kStmtDataAtExecAwaited | kStmtCursorOpen)) ||
      (stmt->resultState == kResultSet && ReplyOutstanding(stmt)))
    return kMsgInvalidCursorState;
  ConnectionHandle* conn = stmt->connection;
  StatementHandle* holder = conn->io.activeStatement;
  // The wire belongs to one statement at a time. If this statement holds it, its own earlier
  // result is in the way; if another one does, the connection as a whole is busy.
  if ((conn->io.wireFlags & kWireHeld) && holder != nullptr && IsConnectionBusy(conn, stmt))
    return holder == stmt ? kMsgInvalidCursorState : kMsgConnectionBusy;
  return 0;
}

// Clears what the statement's earlier result left, as a new text does.
void ResetForCatalog(StatementHandle* stmt) {
  // The keep marks are set just for the reset, asking it to leave the application's column and
  // parameter bindings in place, and cleared again afterwards so they do not carry over to a later
  // reset.
  stmt->flags = (stmt->flags & ~kStmtKeepMask) | kStmtKeepColumnBindings | kStmtKeepParamBindings;
  ResetStatement(stmt, 1);
  stmt->flags &= ~kStmtKeepMask;
}

// The statement takes the request over and runs it through the execute path.
int ExecuteRequest(StatementHandle* stmt, ByteBuffer* request) {
  // From here the request belongs to the statement: it sits in the first kept slot, and callers
  // must not free it, whatever this returns.
  ResetForCatalog(stmt);
  ByteBuffer* old = stmt->keptRequests[0];
  // The slots may share a buffer. One that slot 1 or 2 still points to is not freed here, as that
  // slot would be left dangling.
  if (old != nullptr && old != stmt->keptRequests[1] && old != stmt->keptRequests[2])
    FreeByteBuffer(stmt, &stmt->keptRequests[0]);
  stmt->keptRequests[0] = request;
  stmt->kindFlags |= kKindCatalogProcedure | kKindNoParameterArray;
  // The null text tells the execute path that there is nothing to parse: the call to send is the
  // buffer just put in the slot.
  const int rc = ExecuteStatementText(stmt, nullptr, kNts);
  // The marks only matter while the request is written: later executions
  // honour their parameter arrays again.
  stmt->kindFlags &= uint16_t(~(kKindCatalogProcedure | kKindNoParameterArray));
  return rc;
}

// Whether a catalog procedure runs inside sp_ddopen: the statement asks for
// a server cursor and the server has the cursor procedures (6.5 on).
bool UsesCursorForm(StatementHandle* stmt) {
  return NeedsServerCursor(stmt) && (ServerCapabilities(stmt->connection) & kCapServer65OrLater);
}

// The request opens a static server cursor over the procedure's result.
int ExecuteAsCursor(StatementHandle* stmt, ByteBuffer* request) {
  // Counterpart of ExecuteRequest with the same reset and the same marks around the run, but the
  // buffer goes to OpenCatalogCursor instead of a kept slot. Callers do not touch the request
  // after this either.
  ResetForCatalog(stmt);
  stmt->kindFlags |= kKindCatalogProcedure | kKindNoParameterArray;
  const int rc = OpenCatalogCursor(stmt, request);
  stmt->kindFlags &= uint16_t(~(kKindCatalogProcedure | kKindNoParameterArray));
  return rc;
}

// A query text sent as one language batch, exactly as built.
// The application's names inside it may have come widened byte by byte (an
// ANSI application's UTF-8 through the driver manager): those are undone
// here, and only a text with a unit above 0x7F can hold one.
int ExecuteText(StatementHandle* stmt, std::u16string& text) {
  // The text stays the caller's and is passed on by pointer, so it has to live until this returns.
  // A successful decoding is swapped into that same string, and the pointer is taken only after
  // the swap.
  ResetForCatalog(stmt);
  std::u16string decoded;
  if (kvAsciiSpan16(reinterpret_cast<const uint16_t*>(text.data()), text.size()) != text.size() &&
      UndoByteWidening(stmt->connection, reinterpret_cast<const SQLWCHAR*>(text.data()), SQLINTEGER(text.size()),
                       &decoded))
    text.swap(decoded);
  // Marks the text as finished, so that it goes out exactly as built, and keeps a parameter array
  // the application has set from repeating it. Both marks are taken off after the run.
  stmt->kindFlags |= kKindSendAsGiven | kKindNoParameterArray;
  const int rc = ExecuteStatementText(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQLINTEGER(text.size()));
  stmt->kindFlags &= uint16_t(~(kKindSendAsGiven | kKindNoParameterArray));
  return rc;
}

// One argument as an RPC parameter: (N)VARCHAR, or (N)CHAR when fixed.
int WriteArgument(StatementHandle* stmt, ByteBuffer** request, const std::u16string* value,
                  bool fixed) {
  // A null value pointer sends NULL, while an empty string sends a value of zero length; the
  // procedures can treat the two differently, so callers must not fold one into the other. On
  // failure a diagnostic is posted where the text itself is at fault, and the caller frees the
  // request.
  ConnectionHandle* conn = stmt->connection;
  if (Tds7(conn)) {
    const uint8_t type = fixed ? kTdsNChar : kTdsNVarChar;
    if (value == nullptr) return WriteRpcParam(stmt, request, nullptr, type, nullptr, kRpcNullLength, 2, kRpcParamInput, 0);
    // Two bytes per unit, so the 8000-byte bound allows 4000 units.
    const int32_t bytes = int32_t(value->size() * 2);
    if (bytes > 8000) {
      PostDiagMessage(stmt, kMsgInvalidLength);
      return -1;
    }
    // The declared size is at least one character (2 bytes here, 1 in the 8-bit form below), even
    // for an empty value.
    return WriteRpcParam(stmt, request, nullptr, type, value->data(), bytes, bytes > 0 ? bytes : 2,
                         kRpcParamInput, 0);
  }
  const uint8_t type = fixed ? kTdsChar : kTdsVarChar;
  if (value == nullptr) return WriteRpcParam(stmt, request, nullptr, type, nullptr, kRpcNullLength, 1, kRpcParamInput, 0);
  // 8-bit text in the server's code page, at most 622 bytes.
  std::string narrow;
  if (!value->empty()) {
    // The server's code page decides the bytes; the client's converter is used when the connection
    // has none for the server.
    UConverter* cnv = conn->serverConverter != nullptr ? conn->serverConverter : conn->clientConverter;
    if (cnv == nullptr) {
      for (char16_t c : *value) {
        // Without any converter a unit can only be carried over as the byte of the same value, so
        // anything above 0xFF is refused rather than cut.
        if (c > 0xFF) {
          PostDiagMessage(stmt, kMsgConvCodePage);
          return -1;
        }
        narrow.push_back(char(c));
      }
    } else {
      // The conversion writes into the statement's scratch buffer, and the result is copied out at
      // once.
      char* out = reinterpret_cast<char*>(stmt->narrowWorkBuffer);
      int64_t produced = 0;
      if (!WideToMultiByte(conn, stmt, cnv, value->data(), int64_t(value->size()) * 2, &out,
                           622, &produced, 0, 1) || produced > 622) {
        PostDiagMessage(stmt, kMsgConvCodePage);
        return -1;
      }
      narrow.assign(out, size_t(produced));
    }
  }
  // These servers hold at most 255 bytes in a (VAR)CHAR. The check is made on the converted bytes,
  // since one character may take several of them.
  if (narrow.size() > 255) {
    PostDiagMessage(stmt, kMsgInvalidLength);
    return -1;
  }
  const int32_t bytes = int32_t(narrow.size());
  return WriteRpcParam(stmt, request, nullptr, type, narrow.data(), bytes, bytes > 0 ? bytes : 1,
                       kRpcParamInput, 0);
}

// The parameters sp_ddopen takes before the procedure's own: the cursor
// handle (output), the procedure's name, and the scroll option (static),
// concurrency (read-only) and row count as outputs.
int WriteCursorHead(StatementHandle* stmt, ByteBuffer** request, const char* procedure) {
  std::u16string name;
  AppendAscii(name, procedure);
  auto output = [&](int32_t value) {
    return WriteRpcParam(stmt, request, nullptr, kTdsInt4, &value, 4, 4, kRpcParamOutput, 0) == 0;
  };
  // The && chain runs left to right, which is the order on the wire, and stops at the first
  // failure: 0 for the handle, the procedure's name, 8 for static, 1 for read-only, 1 for the row
  // count. The procedure finds these by position, so the order cannot change.
  return output(0) && WriteArgument(stmt, request, &name, false) == 0 && output(8) && output(1) &&
                 output(1)
             ? 0
             : -1;
}

// Sent by name, unlike the other arguments, which go by position with a null name. It therefore
// has to come after all of them, and it asks the procedure for ODBC 3 type codes.
int WriteOdbcVer(StatementHandle* stmt, ByteBuffer** request) {
  static const SQLWCHAR kOdbcVer[] = {'@', 'O', 'D', 'B', 'C', 'V', 'e', 'r', 0};
  const uint8_t three = 3;
  return WriteRpcParam(stmt, request, kOdbcVer, kTdsInt1, &three, 1, 1, kRpcParamInput, 0);
}

// Renames and nullability of each request's result. Every application,
// ODBC 2 ones too, gets the ODBC 3 column names.
struct ResultShape {
  // Bit c - 1 set means column c is reported as NOT NULL, in the form MarkColumnsNotNull takes.
  uint32_t notNull;
  RenameList renames;
};

// Keyed by the code kept in catalogRequestCode. The two table codes share one shape, and a code
// not listed here, such as the 0 that query texts leave, changes nothing.
ResultShape ShapeOf(uint8_t code) {
  switch (code) {
    case kCatTables:
    case kCatTablesWithCatalogPattern:
      return {0, Renames({{1, kTableCat}, {2, kTableSchem}})};
    case kCatColumns:
      // For SQLColumns these are, among others, the table name (3), column name (4) and data type
      // (5), which a row cannot lack.
      return {Bits({3, 4, 5, 6, 11, 14, 17}),
              Renames({{1, kTableCat}, {2, kTableSchem}, {7, kColumnSize}, {8, kBufferLength},
                       {9, kDecimalDigits}, {10, kNumPrecRadix}})};
    case kCatStatistics:
      return {0, Renames({{1, kTableCat}, {2, kTableSchem}, {8, kOrdinalPosition}, {10, kAscOrDesc}})};
    case kCatSpecialColumns:
      return {Bits({2, 3, 4}), Renames({{5, kColumnSize}, {6, kBufferLength}, {7, kDecimalDigits}})};
    case kCatPrimaryKeys:
      return {Bits({3, 4, 5}), Renames({{1, kTableCat}, {2, kTableSchem}})};
    case kCatForeignKeys:
      return {Bits({3, 4, 7, 8}), Renames({{1, kPkTableCat}, {2, kPkTableSchem}, {5, kFkTableCat},
                                           {6, kFkTableSchem}})};
    case kCatTablePrivileges:
      return {Bits({3, 5, 6}), Renames({{1, kTableCat}, {2, kTableSchem}})};
    case kCatColumnPrivileges:
      return {Bits({3, 4, 6, 7}), Renames({{1, kTableCat}, {2, kTableSchem}})};
    case kCatProcedures:
      return {Bits({3}), Renames({{1, kProcedureCat}, {2, kProcedureSchem}})};
    case kCatProcedureColumns:
      return {Bits({3, 4, 5, 6, 7, 12, 15, 18}),
              Renames({{1, kProcedureCat}, {2, kProcedureSchem}, {8, kColumnSize}, {9, kBufferLength},
                       {10, kDecimalDigits}, {11, kNumPrecRadix}})};
    default:
      return {0, {}};
  }
}

// Posts 20146 in place of a server error 2812 at the head of the list.
void MapMissingProcedure(StatementHandle* stmt) {
  // 2812 is the server's "could not find stored procedure". Only the first record is looked at, so
  // any other leading error reaches the application as the server sent it. The server's record is
  // removed before the driver's message is posted, so the two are not reported together.
  int number = 0;
  int32_t native = 0;
  if (PeekFirstDiag(stmt, &number, &native) != 0 || native != 2812) return;
  RemoveServerDiag(stmt, 2812);
  PostDiagMessage(stmt, kMsgServerErrorSevere);
}

// Declared ahead because RunOnce hands it catalog patterns on servers before TDS 7; its definition
// needs AppendFilled, which comes later.
int EnumerateCatalogTables(StatementHandle* stmt, const CatalogRequest& req, const std::u16string& catalogPattern);

// Builds and runs the procedure call; 0, 1, 2 (still executing) or -1.
// *sent tells whether the request reached the execute path.
int RunOnce(StatementHandle* stmt, CatalogRequest& req, bool* sent) {
  *sent = false;
  // Relies on RunCatalogProcedure having replaced SQL_NTS by real lengths and set a null bit for
  // each null argument. The argument slots are 0 linked server, 1 table or procedure, 2 schema, 3
  // catalog, then what the single call adds.
  ConnectionHandle* conn = stmt->connection;
  // Bit 0 set means that no linked server was split off. It selects the local procedure and leaves
  // slot 0 out of the call.
  const bool local = (req.nullBits & 1) != 0;
  const bool metadataId = MetadataId(stmt);
  uint8_t code = req.code;
  const bool catalogNull = (req.nullBits & (1u << 3)) != 0;
  // The special ODBC form that lists catalogs: catalog "%" with schema and table given but empty.
  // It has to be recognised before the wildcard test below, which would otherwise take the "%" for
  // a pattern and search every database for tables.
  const bool enumeration =
      code == kCatTables && !catalogNull && req.lengths[3] == 1 && req.args[3][0] == '%' &&
      !(req.nullBits & (1u << 2)) && req.lengths[2] == 0 && !(req.nullBits & (1u << 1)) &&
      req.lengths[1] == 0;

  std::u16string catalogText;  // the catalog as the prefix names it
  if (!catalogNull) catalogText.assign(reinterpret_cast<const char16_t*>(req.args[3]), size_t(req.lengths[3]));
  if (code == kCatTables && local && !catalogNull && Odbc3(conn) && !enumeration) {
    std::u16string probe;
    // The return value tells whether an unescaped wildcard is present: "my%" is a pattern,
    // "my\_db" is a single name. In identifier mode it is false for any text, so such a catalog
    // goes on as one name.
    const bool wild = FormatCatalogArgument(req.args[3], req.lengths[3], true, req, conn, probe, metadataId);
    if (wild) {
      if (!Tds7(conn)) {
        *sent = true;
        // Set here because this way returns before the common assignment below, and AfterSuccess
        // takes the shape of the result from it.
        stmt->catalogRequestCode = kCatTables;
        return EnumerateCatalogTables(stmt, req, probe);
      }
      code = kCatTablesWithCatalogPattern;
    } else if (!Tds7(conn)) {
      std::u16string bare;
      for (char16_t c : catalogText)
        if (c != u'\\') bare.push_back(c);
      catalogText = bare;
    }
  }

  // Procedure name, with the database prefix for a given catalog.
  const char* plain = kProcedures[code - kCatTables][local ? 0 : 1];
  // A null second name in kProcedures: the request has no linked-server form.
  if (plain == nullptr) {
    PostDiagMessage(stmt, kMsgNotSupportedByServer);
    return -1;
  }
  std::u16string name;  // the database prefix, then the procedure called
  // A procedure called through a database prefix looks into that database: catalog "sales" with
  // sp_columns gives "[sales]..sp_columns". The pattern form and the catalog listing are not about
  // one database, so they run unprefixed in the current one.
  if (local && !catalogNull && !catalogText.empty() && code != kCatTablesWithCatalogPattern &&
      !enumeration) {
    // Where the catalog was given as a pattern, its escapes go before quoting, since the prefix
    // needs the real name: "my\_db" becomes "[my_db]..".
    const std::u16string db =
        (req.patternBits & (1u << 3)) && !metadataId
            ? Unescaped(reinterpret_cast<const SQLWCHAR*>(catalogText.c_str()), int32_t(catalogText.size()))
            : catalogText;
    if (!BracketQuote(db, name)) {
      PostDiagMessage(stmt, kMsgCatalogNameUnusable);
      return -1;
    }
    name += u"..";
  }
  // A scrollable statement gets the result as a static server cursor: the
  // procedure runs inside sp_ddopen (sp_cursoropen for the linked-server
  // forms that ask for it).
  const bool cursorForm = UsesCursorForm(stmt);
  // Bit 0x80 of fixedBits is a flag of its own, set by SetCatalogArgument, not an argument mark:
  // argument numbers end at 6. In cursor form the database prefix stands before the cursor
  // procedure, and the catalog procedure's own name travels unprefixed as an argument.
  AppendAscii(name, !cursorForm ? plain : (req.fixedBits & 0x80) ? "sp_cursoropen" : "sp_ddopen");

  ByteBuffer* request = nullptr;
  // A failed write may leave a half-built request, and until the run at the end it belongs to this
  // function, so each early return below frees it.
  if (WriteRpcName(stmt, &request, 256, reinterpret_cast<const SQLWCHAR*>(name.c_str()), 0) != 0 ||
      (cursorForm && WriteCursorHead(stmt, &request, plain) != 0)) {
    FreeByteBuffer(stmt, &request);
    return -1;
  }
  // The arguments go by position. A local procedure has no server parameter, so its list starts at
  // slot 1.
  for (int i = local ? 1 : 0; i < req.count; ++i) {
    const bool isNull = (req.nullBits & (1u << i)) != 0;
    std::u16string value;
    if (!isNull) {
      const SQLWCHAR* text = req.args[i];
      int32_t length = req.lengths[i];
      // On servers before TDS 7 the catalog argument is the text with its backslashes already
      // taken out above, the same text the prefix was made from.
      if (i == 3 && code == kCatTables && !Tds7(conn) && local) {
        text = reinterpret_cast<const SQLWCHAR*>(catalogText.c_str());
        length = int32_t(catalogText.size());
      }
      // Only the formatted text matters here; whether it holds a wildcard was settled above.
      FormatCatalogArgument(text, length, (req.patternBits & (1u << i)) != 0, req, conn, value,
                            metadataId);
    }
    // The marked slots are the one-letter options, such as the Y or N of sp_statistics, which go
    // as (N)CHAR.
    const bool fixed = code != kCatTables && (req.fixedBits & (1u << i)) != 0;
    if (WriteArgument(stmt, &request, isNull ? nullptr : &value, fixed) != 0) {
      FreeByteBuffer(stmt, &request);
      return -1;
    }
  }
  // These are the requests whose rows carry type codes that depend on the ODBC version. The
  // linked-server forms are called without the parameter.
  if (local && Odbc3(conn) &&
      (code == kCatColumns || code == kCatSpecialColumns || code == kCatProcedureColumns) &&
      WriteOdbcVer(stmt, &request) != 0) {
    FreeByteBuffer(stmt, &request);
    return -1;
  }
  // Kept on the statement rather than in the request, because a repeated call that resumes an
  // asynchronous run comes with a new request. The pattern form is recorded as plain SQLTables,
  // whose result looks the same.
  stmt->catalogRequestCode = code == kCatTablesWithCatalogPattern ? kCatTables : code;
  *sent = true;
  // Both branches take over the request, so nothing here frees it, even on error.
  return cursorForm ? ExecuteAsCursor(stmt, request) : ExecuteRequest(stmt, request);
}

// Only for a run that returned success: it edits the column records of the result that has just
// arrived.
void AfterSuccess(StatementHandle* stmt, uint8_t code) {
  const ResultShape shape = ShapeOf(code);
  MarkColumnsNotNull(stmt, shape.notNull);
  RenameResultColumns(stmt, shape.renames.mask, shape.renames.indices);
}

// The linked-server split of a catalog argument: "srv.db" on TDS 7 with
// SQL_ATTR_METADATA_ID off.
void SplitLinkedServer(StatementHandle* stmt, CatalogRequest& req, const SQLWCHAR* catalog,
                       int16_t catalogLength) {
  // The parts point into the caller's text and are not copied, so they carry explicit lengths. The
  // first dot splits: "srv.db" gives server "srv" with length 3 and catalog "db" with length 2,
  // while "srv." gives the server and a null catalog.
  req.args[3] = catalog;
  req.lengths[3] = catalogLength;
  req.args[0] = nullptr;
  req.lengths[0] = 0;
  // Leaving slot 0 null makes the call a local one with the whole text as the catalog.
  if (catalog == nullptr || !Tds7(stmt->connection) || MetadataId(stmt)) return;
  // A negative length other than SQL_NTS skips the loop and stays in slot 3, where
  // RunCatalogProcedure refuses it.
  const int32_t length = catalogLength == kNts ? WideLength(catalog) : catalogLength;
  for (int32_t i = 0; i < length; ++i) {
    if (catalog[i] != '.') continue;
    req.args[0] = catalog;
    req.lengths[0] = int16_t(i);
    req.args[3] = i + 1 < length ? catalog + i + 1 : nullptr;
    req.lengths[3] = int16_t(i + 1 < length ? length - i - 1 : 0);
    return;
  }
}

// The catalog argument shared by the table-level requests: a linked server
// split off it (a null first argument when there is none), both parts held
// to the name limit.
void SetCatalogArgument(StatementHandle* stmt, CatalogRequest& req, const SQLWCHAR* catalog,
                        SQLSMALLINT catalogLength, int16_t limit) {
  SplitLinkedServer(stmt, req, catalog, catalogLength);
  // RunOnce reads the null bit as "local". The 0x80 flag makes a scrollable linked-server call
  // open through sp_cursoropen.
  if (req.args[0] == nullptr) req.nullBits |= 1;
  else req.fixedBits |= 0x80;
  req.limits[0] = req.limits[3] = limit;
}

const SQLWCHAR kPercent[] = {'%', 0};

// Appends one piece of a text query (looked up once per process).
bool AppendPiece(ConnectionHandle* conn, std::u16string& out, int id) {
  AppendQueryText(conn, out, id);
  return true;
}

// One piece of the type columns shared by the SQLColumns and
// SQLProcedureColumns queries, with the replacements the date and time
// settings ask for: time reported as SQL_TYPE_TIME (FetchTWFVudTime) and
// datetimeoffset as a timestamp (FetchTSWTZasTimestamp).
void AppendTypePiece(ConnectionHandle* conn, std::u16string& text, int id, bool odbc3) {
  // Each piece id of the plain query may be exchanged, preceded by another piece or left out, so
  // that callers can list the same ids whatever the settings are.
  const bool timeAsTime = conn->fetchTimeWithFractionAsTime != 0;
  const bool offsetAsTimestamp = conn->fetchTimestampWithTimeZoneAsTimestamp != 0;
  // The piece appended at the end; 0 stands for none.
  int use = id;
  switch (id) {
    // Both the time setting and the ODBC version count: with time reported as time ODBC 3 gets
    // 5700 and ODBC 2 gets 5706, otherwise 5038 and 5707.
    case 5038: use = timeAsTime ? (odbc3 ? 5700 : 5706) : (odbc3 ? 5038 : 5707); break;
    case 5039: use = offsetAsTimestamp ? (odbc3 ? 5701 : 5708) : 5039; break;
    // The offset setting adds a piece in front while the time setting replaces the piece itself,
    // so with both on the output is 5761 and then 5760. Id 5384 below works the same way.
    case 5143:
      if (offsetAsTimestamp) AppendPiece(conn, text, 5761);
      if (timeAsTime) use = 5760;
      break;
    // For this id and the next one the extra piece is chosen by the setting, and the listed piece
    // still follows it.
    case 5261: AppendPiece(conn, text, offsetAsTimestamp ? 5720 : 5721); break;
    case 5262: AppendPiece(conn, text, timeAsTime ? 5722 : 5723); break;
    case 5335: if (offsetAsTimestamp) use = 5730; break;
    case 5384:
      if (offsetAsTimestamp) AppendPiece(conn, text, 5741);
      if (timeAsTime) use = 5740;
      break;
    // With offsets reported as timestamps this piece is dropped altogether.
    case 5401: if (offsetAsTimestamp) use = 0; break;
    default: break;
  }
  if (use != 0) AppendPiece(conn, text, use);
}

// A name argument in a query text: an identifier (SQL_ATTR_METADATA_ID) is
// the name as it is, with no patterns and no escapes; else a pattern.
void AppendNameLiteral(std::u16string& out, const SQLWCHAR* value, int32_t length, bool identifiers) {
  // A null value goes to the pattern form even in identifier mode, because there it matches every
  // name, while an equality with null would be written as an equality with an empty string.
  if (identifiers && value != nullptr) AppendEqualsLiteral(out, value, length);
  else AppendMatchLiteral(out, value, length, true);
}

// SQLColumns as a query text (servers above version 9 with
// ReportDateTimeType): the columns of INFORMATION_SCHEMA.COLUMNS with the
// date and time types reported as the connection's settings ask.
int ColumnsAsText(StatementHandle* stmt, const SQLWCHAR* catalog, int32_t catalogLength,
                  const SQLWCHAR* schema, int32_t schemaLength, const SQLWCHAR* table,
                  int32_t tableLength, const SQLWCHAR* column, int32_t columnLength) {
  ConnectionHandle* conn = stmt->connection;
  const bool odbc3 = Odbc3(conn);
  const bool identifiers = MetadataId(stmt);
  // The catalog is compared for equality in the text, so a null or empty one has to be replaced by
  // the current database; an empty string would match no row.
  if (catalog == nullptr || catalogLength == 0 || (catalogLength == kNts && catalog[0] == 0)) {
    catalog = conn->currentDatabase;
    catalogLength = kNts;
  }
  if (odbc3 && schema == nullptr) {
    schema = kPercent;
    schemaLength = kNts;
  }
  // Piece ids of the query in order; the settings replace some of them.
  static const int kPieces[] = {5034, 5035, 5036, 5037, 5038, 5039, 5040, 5100, 5143, 5144,
                                5200, 5261, 5262, 5263, 5300, 5335, 5336, 5380, 5384, 5401,
                                5402, 5608};
  std::u16string text;
  text.reserve(8192);
  for (int id : kPieces) {
    // An ODBC 2 application gets another set of opening pieces, shifted by a fixed distance: 5036
    // becomes 5704. The remaining ids go through the date and time replacements for both versions.
    if (!odbc3 && id >= 5034 && id <= 5037) AppendPiece(conn, text, id - 5034 + 5702);
    else AppendTypePiece(conn, text, id, odbc3);
  }
  // The conditions follow in the order catalog, schema, table, column, each literal between its
  // own opening piece and a shared closing one. The catalog is compared as a plain name; the other
  // three may be patterns.
  AppendPiece(conn, text, 5691);
  AppendEqualsLiteral(text, catalog, catalogLength);
  AppendPiece(conn, text, 5690);
  AppendPiece(conn, text, 5693);
  AppendNameLiteral(text, schema, schemaLength, identifiers);
  AppendPiece(conn, text, 5690);
  AppendPiece(conn, text, 5692);
  AppendNameLiteral(text, table, tableLength, identifiers);
  AppendPiece(conn, text, 5690);
  AppendPiece(conn, text, 5694);
  AppendNameLiteral(text, column, columnLength, identifiers);
  AppendPiece(conn, text, 5690);
  AppendPiece(conn, text, 5900);
  // 0 marks a result that did not come from a catalog procedure, so no shape is tied to it. The
  // caller marks the NOT NULL columns through AfterTextCall.
  stmt->catalogRequestCode = 0;
  return ExecuteText(stmt, text);
}

// SQLProcedureColumns as a query text (the same servers as SQLColumns'):
// the parameters of procedure group 1 (INFORMATION_SCHEMA.PARAMETERS) with
// a return-value row per procedure, then those of numbered groups
// (sys.numbered_procedure_parameters). "name;N" asks for group N only.
int ProcedureColumnsAsText(StatementHandle* stmt, const SQLWCHAR* catalog, int32_t catalogLength,
                           const SQLWCHAR* schema, int32_t schemaLength, const SQLWCHAR* procedure,
                           int32_t procedureLength, const SQLWCHAR* column, int32_t columnLength) {
  ConnectionHandle* conn = stmt->connection;
  const bool odbc3 = Odbc3(conn);
  const bool identifiers = MetadataId(stmt);
  if (catalog == nullptr || catalogLength == 0 || (catalogLength == kNts && catalog[0] == 0)) {
    catalog = conn->currentDatabase;
    catalogLength = kNts;
  }
  int32_t nameLength = procedure == nullptr ? 0 : procedureLength == kNts ? WideLength(procedure) : procedureLength;
  // A group number is the digits after the last ";"; any other ";" is part
  // of the procedure's name.
  std::u16string group;
  // Walks back over the digits to the first other character. "a;b;2" gives group "2" and leaves
  // the name "a;b"; "p;" and "p2" have no group and keep their full text.
  for (int32_t i = nameLength - 1; i >= 0; --i) {
    if (procedure[i] >= '0' && procedure[i] <= '9') continue;
    if (procedure[i] == ';' && i + 1 < nameLength) {
      group.assign(reinterpret_cast<const char16_t*>(procedure) + i + 1, size_t(nameLength - i - 1));
      nameLength = i;
    }
    break;
  }
  // The group number stands in the text as a number.
  if (group.size() > 9) {
    // Nine digits at most keep the number within a 32-bit integer.
    PostDiagMessage(stmt, kMsgInvalidLength);
    return -1;
  }
  // The sum of the character codes tells the two special groups apart: "0" gives 48 and "1" gives
  // 49, and two digits already give 96 or more. Nine digits reach at most 513, so the 16-bit sum
  // does not wrap.
  uint16_t test = 0;
  for (char16_t c : group) test = uint16_t(test + c);
  const bool given = !group.empty();
  // Uses nameLength after the group number has been cut off, so it must not be moved above the
  // loop.
  auto name = [&](std::u16string& out) { AppendNameLiteral(out, procedure, nameLength, identifiers); };
  // The same catalog, schema and procedure conditions stand in both halves of the group 1 query,
  // once for the parameters and once for the return value.
  auto filters = [&](std::u16string& out, int catalogPiece, int schemaPiece, int namePiece) {
    AppendPiece(conn, out, catalogPiece);
    AppendEqualsLiteral(out, catalog, catalogLength);
    AppendPiece(conn, out, 6590);
    AppendPiece(conn, out, schemaPiece);
    AppendNameLiteral(out, schema, schemaLength, identifiers);
    AppendPiece(conn, out, 6590);
    AppendPiece(conn, out, namePiece);
    name(out);
    AppendPiece(conn, out, 6590);
  };
  // The type columns: the SQLColumns pieces from the type to the scale,
  // then this query's own, then the date/time subcode pieces.
  auto typeColumns = [&](std::u16string& out, int head, int odbc2Head, int middle, int scaleEnd, int tail) {
    AppendPiece(conn, out, odbc3 ? head : odbc2Head);
    AppendPiece(conn, out, middle);
    // These ids go through AppendTypePiece as in ColumnsAsText, so a setting changes the date and
    // time types alike in both results. A change to the list there usually needs the same change
    // here.
    for (int id : {5038, 5039, 5040, 5100, 5143, 5144, 5200, 5261, 5262, 5263, 5300, 5335})
      AppendTypePiece(conn, out, id, odbc3);
    AppendPiece(conn, out, scaleEnd);
    for (int id : {5380, 5384, 5401}) AppendTypePiece(conn, out, id, odbc3);
    AppendPiece(conn, out, tail);
  };
  auto groupFilter = [&](std::u16string& out) {
    // Without a group number nothing is added, and the query covers every numbered group. With
    // one, the digits go in unquoted; the scan above has let nothing but digits into group.
    if (!given) return;
    AppendPiece(conn, out, 6597);
    out += group;
    AppendPiece(conn, out, 6598);
  };
  std::u16string text;
  text.reserve(16384);
  // Skipped for a group such as "name;3", which is answered by the numbered groups alone.
  if (!given || test == 48 || test == 49) {
    // Group 1: the procedure's parameters, then its return value.
    typeColumns(text, 6000, 6800, 6001, 6002, 6205);
    AppendPiece(conn, text, 6206);
    // With no group given the comparison is "<=1"; with one it is "=0" or "=1".
    text += given ? u"=" : u"<=";
    text.push_back(given ? group[0] : u'1');
    filters(text, 6591, 6592, 6593);
    AppendPiece(conn, text, 6594);
    AppendNameLiteral(text, column, columnLength, identifiers);
    AppendPiece(conn, text, 6710);
    AppendNameLiteral(text, column, columnLength, identifiers);
    text += u") ";
    for (int id = 6700; id <= 6706; ++id) AppendPiece(conn, text, id);
    // This branch is entered for no group, "0" or "1", so the condition holds for ";0" alone.
    if (given && test != 49) text += u"+'BAD'";
    filters(text, 6591, 6592, 6593);
    AppendPiece(conn, text, 6595);
    AppendNameLiteral(text, column, columnLength, identifiers);
    AppendPiece(conn, text, 6590);
    AppendPiece(conn, text, 6700);
  }
  // Numbered groups: their parameters, then their return values.
  typeColumns(text, 6620, 6820, 6621, 6622, 6686);
  AppendPiece(conn, text, 6687);
  groupFilter(text);
  AppendPiece(conn, text, 6599);
  name(text);
  AppendPiece(conn, text, 6602);
  AppendEqualsLiteral(text, catalog, catalogLength);
  AppendPiece(conn, text, 6603);
  AppendNameLiteral(text, schema, schemaLength, identifiers);
  AppendPiece(conn, text, 6604);
  AppendNameLiteral(text, column, columnLength, identifiers);
  AppendPiece(conn, text, 6605);
  for (int id : {6613, 6614, 6615}) AppendPiece(conn, text, id);
  groupFilter(text);
  AppendPiece(conn, text, 6599);
  name(text);
  AppendPiece(conn, text, 6609);
  AppendEqualsLiteral(text, catalog, catalogLength);
  AppendPiece(conn, text, 6610);
  AppendNameLiteral(text, schema, schemaLength, identifiers);
  AppendPiece(conn, text, column != nullptr ? 6595 : 6604);
  AppendNameLiteral(text, column, columnLength, identifiers);
  AppendPiece(conn, text, 6900);
  stmt->catalogRequestCode = 0;
  return ExecuteText(stmt, text);
}

// Fills the "%s" places of a driver string in order: a value standing in a
// quoted literal has its quotes doubled, a database name standing as a
// name prefix is bracket-quoted ("]" doubled).
struct Fill {
  // Borrowed: the string has to outlive the AppendFilled call.
  const std::u16string* value;
  // True for a bracket-quoted name prefix, false for the inside of a quoted literal.
  bool asName;
};
// False when BracketQuote refuses a name; out then holds part of the piece, and callers give the
// whole text up. The values go to out and are not scanned again, so a "%s" inside a database name
// stays text.
bool AppendFilled(ConnectionHandle* conn, std::u16string& out, int id, std::initializer_list<Fill> fills) {
  std::u16string piece;
  AppendPiece(conn, piece, id);
  auto next = fills.begin();
  for (size_t i = 0; i < piece.size(); ++i) {
    // A "%" not followed by "s", or a place left after the last fill, is copied as it stands.
    if (piece[i] != u'%' || i + 1 >= piece.size() || piece[i + 1] != u's' || next == fills.end()) {
      out.push_back(piece[i]);
      continue;
    }
    ++i;
    const Fill& f = *next++;
    if (f.asName) {
      if (!BracketQuote(*f.value, out)) return false;
    } else {
      // As a literal a'b becomes a''b; the surrounding quotes are part of the piece.
      for (char16_t c : *f.value) {
        out.push_back(c);
        if (c == u'\'') out.push_back(c);
      }
    }
  }
  return true;
}

// The rows of the connection's internal statement after a query, column 1
// as wide text.
std::vector<std::u16string> FetchFirstColumn(ConnectionHandle* conn, StatementHandle* internal) {
  // A row whose value is NULL or cannot be read is left out. The loop ends at the first fetch that
  // does not succeed, whether that is the end of the rows or an error.
  std::vector<std::u16string> rows;
  SQLWCHAR value[129];
  SQLLEN indicator = 0;
  while (SQL_SUCCEEDED(FetchRow(internal))) {
    // The buffer is cleared for each row and the read is told of one unit less than it has, so the
    // last unit stays zero and the value is terminated even at 128 characters.
    std::memset(value, 0, sizeof value);
    if (!SQL_SUCCEEDED(ReadColumn(internal, 1, SQL_C_WCHAR, value, sizeof value - sizeof(SQLWCHAR), &indicator)) ||
        indicator == SQL_NULL_DATA)
      continue;
    // In this mode the driver delivers wide-character columns as UTF-8 bytes, so they are widened
    // back before being used as UTF-16.
    if (ApplicationWideCharMode(conn) == kWideCharUtf8) {
      SQLWCHAR wide[129];
      Utf8ToWide(reinterpret_cast<const char*>(value), wide, 129);
      std::memcpy(value, wide, sizeof value);
    }
    rows.emplace_back(reinterpret_cast<const char16_t*>(value));
  }
  return rows;
}

// SQLTables with a catalog pattern on TDS 4.2, where no procedure lists the
// tables of several databases: the databases matching the pattern, less
// those the login cannot use (error 916), then one query over their
// system tables.
int EnumerateCatalogTables(StatementHandle* stmt, const CatalogRequest& req, const std::u16string& catalogPattern) {
  ConnectionHandle* conn = stmt->connection;
  StatementHandle* internal = conn->internalStatement;
  // The lookups need the connection's own internal statement, as the caller's statement must stay
  // free for the final query.
  if (internal == nullptr) return PostNotImplemented(stmt);
  std::vector<std::u16string> databases;
  {
    // Held over both lookups, because they share the internal statement and its diagnostics. It is
    // released before the final text runs on the caller's statement.
    SectionLock internalLock(&internal->mainLock);
    std::u16string query;
    AppendFilled(conn, query, 466, {{&catalogPattern, false}});
    const int rc = ExecuteStatementText(internal, reinterpret_cast<SQLWCHAR*>(query.data()), SQLINTEGER(query.size()));
    if (!SQL_SUCCEEDED(rc)) {
      // The failure happened on a statement the application does not know, so its records move to
      // the caller's before the internal one is closed.
      MoveDiagRecords(stmt, internal);
      FreeStatement(internal, SQL_CLOSE);
      return -1;
    }
    // The names are copied out before the close, which frees the statement for the probe.
    databases = FetchFirstColumn(conn, internal);
    FreeStatement(internal, SQL_CLOSE);
    // Which of them the login may use: each select fails with 916 naming
    // the database it cannot use.
    std::u16string probe;
    // The probes of all databases are joined into one batch, so one round trip tests them all.
    for (const std::u16string& db : databases) {
      if (!AppendFilled(conn, probe, 475, {{&db, false}, {&db, true}})) {
        PostDiagMessage(stmt, kMsgCatalogNameUnusable);
        return -1;
      }
    }
    if (!probe.empty()) {
      int r = ExecuteStatementText(internal, reinterpret_cast<SQLWCHAR*>(probe.data()), SQLINTEGER(probe.size()));
      // An error is an expected answer here and must not stop the reading, so the loop goes on to
      // SQL_NO_DATA. The bound keeps it from running on without end should that never come.
      for (int guard = 0; r != SQL_NO_DATA && guard < 100000; ++guard) r = NextResult(internal);
      // The server's own texts of the refusals, read straight off the records.
      const DiagList* list = DiagListOf(internal);
      for (const DiagRecord* record = list != nullptr && !(list->flags & kDiagHeld) ? list->head : nullptr;
           record != nullptr; record = record->next) {
        const int32_t native = record->nativeError != 0 ? record->nativeError : DiagServerNumber(record);
        if (native != 916 || DiagState(record) == 0) continue;
        std::u16string message(DiagTextLength(record), u'\0');
        std::memcpy(message.data(), DiagText(record), message.size() * 2);
        // The database's name is what stands between the first two single quotes of the message; a
        // message without such a pair is passed over.
        const size_t open = message.find(u'\'');
        const size_t close = open == std::u16string::npos ? open : message.find(u'\'', open + 1);
        if (close == std::u16string::npos) continue;
        const std::u16string name = message.substr(open + 1, close - open - 1);
        // Lengths are compared first, then the names without regard to case.
        std::erase_if(databases, [&](const std::u16string& db) {
          return db.size() == name.size() &&
                 CompareWideNoCase(reinterpret_cast<const SQLWCHAR*>(db.c_str()),
                                   reinterpret_cast<const SQLWCHAR*>(name.c_str())) == 0;
        });
      }
      // The refusals have served their purpose and must not turn up as errors of the next use of
      // the internal statement.
      ClearDiagRecords(internal);
      FreeStatement(internal, SQL_UNBIND);
      FreeStatement(internal, SQL_CLOSE);
    }
  }
  const bool metadataId = MetadataId(stmt);
  // A null table or schema matches everything. Other texts get their escapes turned into the
  // server's bracket form, as in the procedure call.
  auto pattern = [&](int i) {
    std::u16string out;
    if (req.nullBits & (1u << i)) return std::u16string(u"%");
    FormatCatalogArgument(req.args[i], req.lengths[i], true, req, conn, out, metadataId);
    return out;
  };
  const std::u16string table = pattern(1), schema = pattern(2);
  std::u16string letters;
  // One letter per object kind, to be compared with the type in the system tables; with no list
  // given, all three kinds are wanted.
  if (req.nullBits & (1u << 4)) {
    letters = u"SUV";
  } else {
    std::u16string types(reinterpret_cast<const char16_t*>(req.args[4]), size_t(req.lengths[4]));
    // The caller's list is folded to capitals in a copy, since the kind names are looked up in it
    // by plain comparison.
    for (char16_t& c : types)
      if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    const std::pair<int, char16_t> kinds[] = {{472, u'S'}, {473, u'U'}, {474, u'V'}};
    for (const auto& [id, letter] : kinds) {
      std::u16string name;
      AppendPiece(conn, name, id);
      if (!name.empty() && types.find(name) != std::u16string::npos) letters.push_back(letter);
    }
  }
  std::u16string text;
  for (const std::u16string& db : databases) {
    // The same name is needed twice: as a value in a literal and bracket-quoted as a prefix. The
    // fills below go in the order of the places in the pieces, so neither list can be reordered
    // alone.
    const Fill literal{&db, false}, prefix{&db, true};
    if (!AppendFilled(conn, text, 467, {literal}) || !AppendFilled(conn, text, 468, {}) ||
        !AppendFilled(conn, text, 469, {prefix, prefix, prefix, {&table, false}, {&schema, false}, {&letters, false}}) ||
        !AppendFilled(conn, text, 470, {prefix})) {
      PostDiagMessage(stmt, kMsgCatalogNameUnusable);
      return -1;
    }
  }
  // Each database's select leaves a "union " for the next one, and the last has to go before the
  // closing piece is added.
  if (text.size() >= 6 && text.compare(text.size() - 6, 6, u"union ") == 0) {
    text.resize(text.size() - 6);
    AppendPiece(conn, text, 471);
  } else {
    // No database was left to search. This call still gives the application a result set to fetch
    // from.
    text = u"sp_tables ''";
  }
  return ExecuteText(stmt, text);
}

// A null text passes with any length, since the length has no meaning then.
bool ValidLength(const SQLWCHAR* text, int32_t length) {
  return text == nullptr || length >= 0 || length == kNts;
}

}  // namespace

// --- formatting ---------------------------------------------------------------

bool FormatCatalogArgument(const SQLWCHAR* text, int32_t length, bool isPattern,
                           const CatalogRequest& request, const ConnectionHandle* connection,
                           std::u16string& out, bool metadataId) {
  // The server's LIKE escapes a wildcard by putting it in brackets, while ODBC uses a backslash.
  // Local pattern arguments are rewritten to brackets; linked-server ones just lose the backslash.
  // The result goes to the end of out.
  const bool local = (request.nullBits & 1) != 0;
  const bool bareEscapes = request.code == kCatTablePrivileges &&
                           !(ServerCapabilities(connection) & kCapServer65OrLater);
  // An identifier has no wildcards, so those characters are bracketed where the procedure would
  // read them as such: "my_t" becomes "my[_]t". A backslash is an ordinary character here.
  if (metadataId) {
    for (int32_t i = 0; i < length; ++i) {
      const char16_t c = char16_t(text[i]);
      if (isPattern && local && (c == u'%' || c == u'_' || c == u'[')) {
        out.push_back(u'[');
        out.push_back(c);
        out.push_back(u']');
      } else {
        out.push_back(c);
      }
    }
    return false;
  }
  bool wildcard = false;
  for (int32_t i = 0; i < length; ++i) {
    const char16_t c = char16_t(text[i]);
    const char16_t next = i + 1 < length ? char16_t(text[i + 1]) : 0;
    // A complete escape pair. For a local pattern "a\_b%" becomes "a[_]b%", and only the "%"
    // counts as a wildcard. A backslash in the last position has nothing to escape and is copied
    // further down.
    if (isPattern && c == u'\\' && i + 1 < length) {
      if (!local) {
        out.push_back(next);
      } else if (next == u'[' || next == u'_' || next == u'%') {
        if (bareEscapes) {
          out.push_back(next);
        } else {
          out.push_back(u'[');
          out.push_back(next);
          out.push_back(u']');
        }
      } else if (next == u'\\') {
        out.push_back(u'\\');
      } else {
        // A backslash before an ordinary character escapes nothing, so both are kept.
        out.push_back(c);
        out.push_back(next);
      }
      // Passes over the escaped character, which would otherwise be read again as a bare wildcard.
      ++i;
      continue;
    }
    // "[" is no wildcard in ODBC but opens a character class on the server, so it is bracketed
    // itself.
    if (isPattern && local && c == u'[') {
      out += u"[[]";
      continue;
    }
    if ((c == u'%' || c == u'_') && isPattern) wildcard = true;
    out.push_back(c);
  }
  return wildcard;
}

// Follows the rule for identifier arguments: a quoted name keeps its case and inner blanks, with a
// doubled quote standing for one ("a""b" in quotes gives a"b), and an unquoted one is folded to
// capitals. Null gives an empty name; the text itself is not changed.
std::u16string IdentifierArgumentName(const SQLWCHAR* text, int32_t length) {
  if (text == nullptr) return {};
  if (length == kNts) length = WideLength(text);
  int32_t start = 0, end = length;
  while (start < end && text[start] == ' ') ++start;
  while (end > start && text[end - 1] == ' ') --end;
  std::u16string name;
  // At least two characters are asked for, so a lone quote is not taken for both the opening and
  // the closing one.
  if (end - start >= 2 && text[start] == '"' && text[end - 1] == '"') {
    for (int32_t i = start + 1; i < end - 1; ++i) {
      name.push_back(char16_t(text[i]));
      // The bound stops before the closing quote, so the last inner quote is not paired with it.
      if (text[i] == '"' && i + 1 < end - 1 && text[i + 1] == '"') ++i;
    }
    return name;
  }
  // Unquoted: only the trailing blanks go.
  for (int32_t i = 0; i < end; ++i) name.push_back(char16_t(WCharToUpper(text[i])));
  return name;
}

namespace {

// Writes just the inside of a literal: the caller must have opened it with N' and has to close it.
// A zero unit cannot stand in query text, so the literal is closed there, NCHAR(0) is joined on
// and a new literal is opened.
void AppendQuotedBody(std::u16string& out, const std::u16string& value) {
  for (char16_t c : value) {
    if (c == 0) {
      out += u"' + NCHAR(0) + N'";
      continue;
    }
    out.push_back(c);
    if (c == u'\'') out.push_back(u'\'');
  }
}

}  // namespace

// Appends an equality and returns the number of units added: it's becomes = N'it''s', which is 10.
// Null gives = N'', and a negative length other than SQL_NTS counts as empty.
int32_t AppendEqualsLiteral(std::u16string& out, const SQLWCHAR* value, int32_t length) {
  const size_t start = out.size();
  std::u16string v;
  if (value != nullptr) {
    if (length == kNts) length = WideLength(value);
    if (length < 0) length = 0;
    v.assign(reinterpret_cast<const char16_t*>(value), size_t(length));
  }
  out += u"= N'";
  AppendQuotedBody(out, v);
  out += u"'";
  return int32_t(out.size() - start);
}

// Chooses between LIKE and equality by looking for an unescaped wildcard, and returns the number
// of units added. A null value becomes "%", which matches every name that is not NULL.
int32_t AppendMatchLiteral(std::u16string& out, const SQLWCHAR* value, int32_t length,
                           bool patternsAllowed) {
  const size_t start = out.size();
  static const SQLWCHAR kAll[] = {'%', 0};
  if (value == nullptr) {
    value = kAll;
    length = 1;
  }
  if (length == kNts) length = WideLength(value);
  if (length < 0) length = 0;
  bool pattern = false;
  for (int32_t i = 0; i < length; ++i) {
    // The character after a backslash is skipped, so "a\_b" does not count as a pattern.
    if (value[i] == '\\') {
      ++i;
      continue;
    }
    if (value[i] == '%' || value[i] == '_') pattern = true;
  }
  std::u16string body;
  if (pattern && patternsAllowed) {
    // The application's escapes stay; a bare "[" must not open a class.
    for (int32_t i = 0; i < length; ++i) {
      const char16_t c = char16_t(value[i]);
      // Both units of an escape are copied together, so the second is not looked at again:
      // "x[1]\_%" goes in as x\[1]\_%.
      if (c == u'\\' && i + 1 < length) {
        body.push_back(c);
        body.push_back(char16_t(value[++i]));
      } else if (c == u'\\') {
        // A single backslash at the end would be an escape with nothing after it, so it is doubled
        // to stand for itself.
        body += u"\\\\";
      } else if (c == u'[') {
        body += u"\\[";
      } else {
        body.push_back(c);
      }
    }
    out += u"LIKE N'";
    AppendQuotedBody(out, body);
    // Names the backslash as the escape character, which the server's LIKE does not assume by
    // itself.
    out += u"' ESCAPE '\\'";
  } else {
    // Without a wildcard the name is compared for equality, so the escapes have to go: "a\_b"
    // becomes = N'a_b'.
    for (int32_t i = 0; i < length; ++i) {
      if (value[i] == '\\' && i + 1 < length) ++i;
      body.push_back(char16_t(value[i]));
    }
    out += u"= N'";
    AppendQuotedBody(out, body);
    out += u"'";
  }
  return int32_t(out.size() - start);
}

// --- result columns -----------------------------------------------------------

void MarkColumnsNotNull(StatementHandle* stmt, uint32_t mask) {
  // Works on the result's own description. Columns past the mask's 32 bits or past the end of the
  // result are left alone.
  const int count = DescRecordCount(&stmt->ird);
  for (int c = 1; c <= count && c <= 32; ++c) {
    if (!(mask & (1u << (c - 1)))) continue;
    auto* column = static_cast<ColumnInfo*>(DescRecordAt(&stmt->ird, c));
    // Both flags have to go: with either one left, the column would still be reported as nullable
    // or of unknown nullability.
    if (column != nullptr) column->columnFlags &= uint16_t(~(kColNullable | kColNullabilityUnknown));
  }
}

// With mask 0x3C3 and indices 0xBA9810, column 7 is the third set bit, so its index is the third
// group of four bits, 8, which is COLUMN_SIZE.
void RenameResultColumns(StatementHandle* stmt, int32_t mask, uint32_t indices) {
  const int count = DescRecordCount(&stmt->ird);
  int n = 0;
  for (int c = 1; c <= 32; ++c) {
    if (!(uint32_t(mask) & (1u << (c - 1)))) continue;
    // Counts set bits, not columns, and moves on before the tests below, so a missing record does
    // not shift the names of the columns after it.
    const uint32_t index = (indices >> (4 * n++)) & 0xF;
    // A result with fewer columns than expected ends the walk.
    if (c > count) break;
    auto* column = static_cast<ColumnInfo*>(DescRecordAt(&stmt->ird, c));
    if (column == nullptr) continue;
    const char16_t* name = kRenameTable[index];
    size_t k = 0;
    // The base name is changed along with the label so that both descriptor fields agree. Names
    // are cut at kColumnNameMaxChars, with the terminator written after them.
    for (; name[k] != 0 && k < kColumnNameMaxChars; ++k) column->name[k] = column->baseName[k] = name[k];
    column->name[k] = column->baseName[k] = 0;
  }
}

// --- the runner ---------------------------------------------------------------

int RunCatalogProcedure(StatementHandle* stmt, CatalogRequest& req) {
  // The application repeats a call to poll an asynchronous run. The arguments it passes this time
  // are not used; the run under way goes on, and the shape comes from the code kept on the
  // statement.
  if ((stmt->flags & kStmtAsyncPending) == kStmtAsyncPending) {
    const int rc = ExecuteStatementText(stmt, nullptr, kNts);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) AfterSuccess(stmt, stmt->catalogRequestCode);
    return rc;
  }
  // Lengths and limits.
  for (int i = 0; i < req.count; ++i) {
    // After this loop each argument has either a null bit and length -1 or a real length, which
    // RunOnce depends on.
    const SQLWCHAR* text = req.args[i];
    if (text == nullptr) {
      req.nullBits |= uint16_t(1u << i);
      req.lengths[i] = -1;
      continue;
    }
    int32_t length = req.lengths[i];
    if (length == kNts) length = WideLength(text);
    if (length < 0) {
      PostDiagMessage(stmt, kMsgInvalidLength);
      return SQL_ERROR;
    }
    // Escapes are left out of the count just where backslashes will be read as escapes, so a
    // 128-character name with an escaped underscore in it is still accepted.
    const bool pattern = (req.patternBits & (1u << i)) != 0 && !MetadataId(stmt);
    if (length > INT16_MAX || CountedLength(text, length, pattern) > req.limits[i]) {
      PostDiagMessage(stmt, kMsgInvalidLength);
      return SQL_ERROR;
    }
    req.lengths[i] = int16_t(length);
  }
  // Checked after the arguments but before anything is reset, so a refused call leaves the open
  // result as it was.
  if (const int state = CheckStatementState(stmt); state != 0) {
    PostDiagMessage(stmt, state);
    return SQL_ERROR;
  }
  // Forgets the code of an earlier call, so a run that fails before it is sent leaves none behind.
  stmt->catalogRequestCode = 0;
  bool sent = false;
  int rc = RunOnce(stmt, req, &sent);
  // A request that failed while being written has posted its own reason and is not tried again.
  if (rc == SQL_ERROR && sent) {
    if (req.nullBits & (1u << 3)) {
      MapMissingProcedure(stmt);
    } else {
      // A catalog the server does not know: the same call without it, for
      // an empty result with the usual columns.
      static const SQLWCHAR kBlank[] = {' ', 0};
      // The first failure must not be reported if the second run succeeds.
      ClearDiagRecords(stmt);
      req.nullBits |= uint16_t(1u << 3);
      req.args[3] = nullptr;
      req.lengths[3] = -1;
      req.args[1] = kBlank;
      req.lengths[1] = 1;
      // The table may have been null in the first run; its null bit has to go or the blank would
      // be sent as NULL, which could match every table.
      req.nullBits &= uint16_t(~(1u << 1));
      rc = RunOnce(stmt, req, &sent);
      if (rc == SQL_ERROR) MapMissingProcedure(stmt);
    }
  }
  // A run still executing returns neither value and is shaped by the call that completes it.
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) AfterSuccess(stmt, stmt->catalogRequestCode);
  return rc;
}

// --- the bodies -----------------------------------------------------------------

namespace {

// Stores the pointer, not the text, so the text has to live until RunCatalogProcedure returns. The
// length may still be SQL_NTS.
void SetArg(CatalogRequest& req, int i, const SQLWCHAR* text, SQLSMALLINT length, int16_t limit) {
  req.args[i] = text;
  req.lengths[i] = length;
  req.limits[i] = limit;
}

// The catalog (with its linked server), table and schema arguments the
// table-level requests start with.
void SetTableArguments(StatementHandle* stmt, CatalogRequest& req, const SQLWCHAR* catalog,
                       SQLSMALLINT catalogLength, const SQLWCHAR* schema, SQLSMALLINT schemaLength,
                       const SQLWCHAR* table, SQLSMALLINT tableLength, int16_t limit) {
  // The slots follow the procedures' parameter order, not the ODBC one: the table comes before the
  // schema, and the catalog after both.
  SetCatalogArgument(stmt, req, catalog, catalogLength, limit);
  SetArg(req, 1, table, tableLength, limit);
  SetArg(req, 2, schema, schemaLength, limit);
}

// The schema argument; in ODBC 3 a null schema matches every schema.
void SetSchemaPattern(const ConnectionHandle* conn, CatalogRequest& req, const SQLWCHAR* schema,
                      SQLSMALLINT schemaLength, int16_t limit) {
  if (Odbc3(conn) && schema == nullptr) SetArg(req, 2, kPercent, kNts, limit);
  else SetArg(req, 2, schema, schemaLength, limit);
}

// The catalog (never split for a linked server), procedure and schema
// arguments the procedure-level requests start with. The procedure name's
// limit is six characters longer, room for a group number (";N").
void SetProcedureArguments(const ConnectionHandle* conn, CatalogRequest& req, const SQLWCHAR* catalog,
                           SQLSMALLINT catalogLength, const SQLWCHAR* schema, SQLSMALLINT schemaLength,
                           const SQLWCHAR* procedure, SQLSMALLINT procedureLength, int16_t limit) {
  // The request is fixed as a local one, so a dot in the catalog stays part of the name.
  req.nullBits = 1;
  SetArg(req, 3, catalog, catalogLength, limit);
  // With the usual limit of 128 this allows 134 units, enough for a full name followed by
  // ";32767".
  SetArg(req, 1, procedure, procedureLength, int16_t(limit + 6));
  SetSchemaPattern(conn, req, schema, schemaLength, limit);
}

// Before a catalog call runs as a query text: its catalog, schema, name and
// column arguments (all but the catalog patterns) each of a valid length
// within its limit, and the statement free for a new request. False, with
// the diagnostic posted, when not.
bool TextCallReady(StatementHandle* stmt, const SQLWCHAR* const (&texts)[4],
                   const SQLSMALLINT (&lengths)[4], const int32_t (&limits)[4]) {
  // Does for query texts what RunCatalogProcedure does for requests. The catalog at index 0 is
  // counted as it stands, while in the other three an escaping backslash is not counted.
  for (int i = 0; i < 4; ++i) {
    if (!ValidLength(texts[i], lengths[i]) ||
        (texts[i] != nullptr &&
         CountedLength(texts[i], lengths[i] == kNts ? WideLength(texts[i]) : lengths[i],
                       i > 0 && !MetadataId(stmt)) > limits[i])) {
      PostDiagMessage(stmt, kMsgInvalidLength);
      return false;
    }
  }
  if (const int state = CheckStatementState(stmt); state != 0) {
    PostDiagMessage(stmt, state);
    return false;
  }
  return true;
}

// After a catalog call ran as a query text: the columns ODBC declares NOT
// NULL are so whatever the server says of the query's expressions.
int AfterTextCall(StatementHandle* stmt, uint8_t code, int rc) {
  // Just the nullability is applied; the column names come from the query text itself.
  if ((rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && Odbc3(stmt->connection))
    MarkColumnsNotNull(stmt, ShapeOf(code).notNull);
  return rc;
}

// The identifier arguments of a catalog call. With SQL_ATTR_METADATA_ID on
// each stands for the name IdentifierArgumentName gives, kept here while
// the call runs, and none may be null; with it off they stay as given.
class IdentifierArguments {
 public:
  // Must be declared before the run and live until it ends, because the rewritten arguments point
  // into its strings. The attribute is read once, so all arguments of a call are treated alike.
  explicit IdentifierArguments(StatementHandle* stmt) : stmt_(stmt), on_(MetadataId(stmt)) {}

  // False, with HY009 posted, when any of the arguments is null.
  bool Take(std::initializer_list<std::pair<SQLWCHAR**, SQLSMALLINT*>> arguments) {
    if (!on_) return true;
    // All are tested before any is rewritten, so a refused call leaves the arguments as given.
    for (const auto& [text, length] : arguments) {
      if (*text == nullptr) {
        PostDiagMessage(stmt_, kMsgNullPointer);
        return false;
      }
    }
    for (const auto& [text, length] : arguments) {
      // A length the runner refuses stays for it to refuse.
      if (!ValidLength(*text, *length) || used_ == kMaxNames) continue;
      // The array does not grow or move, so pointers handed out for earlier names stay valid while
      // later ones are filled.
      std::u16string& name = names_[used_++];
      name = IdentifierArgumentName(*text, *length);
      *text = reinterpret_cast<SQLWCHAR*>(name.data());
      *length = SQLSMALLINT(name.size());
    }
    return true;
  }

 private:
  // SQLForeignKeys passes six, the most of the calls here.
  static constexpr int kMaxNames = 6;
  StatementHandle* stmt_;
  bool on_;
  // Number of names handed out so far, and so the next free place in names_.
  int used_ = 0;
  std::u16string names_[kMaxNames];
};

}  // namespace

int CatalogTables(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength, SQLWCHAR* schema,
                  SQLSMALLINT schemaLength, SQLWCHAR* table, SQLSMALLINT tableLength,
                  SQLWCHAR* tableTypes, SQLSMALLINT tableTypesLength) {
  StatementHandle* stmt = AsStatement(handle);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  StatementEntry entry(stmt);
  IdentifierArguments identifiers(stmt);
  if (!identifiers.Take({{&catalog, &catalogLength}, {&schema, &schemaLength}, {&table, &tableLength}})) return SQL_ERROR;
  ConnectionHandle* conn = stmt->connection;
  const int16_t limit = NameLimit(conn);
  // Checked here because the list is rewritten below, before RunCatalogProcedure could see its
  // length.
  if (!ValidLength(tableTypes, tableTypesLength)) {
    PostDiagMessage(stmt, kMsgInvalidLength);
    return SQL_ERROR;
  }
  CatalogRequest req;
  req.code = kCatTables;
  // Linked server, table, schema, catalog and the list of types. The first four may be patterns or
  // names; the list in slot 4 is not a pattern.
  req.count = 5;
  req.patternBits = (1u << 1) | (1u << 2) | (1u << 3);
  SplitLinkedServer(stmt, req, catalog, catalogLength);
  // Does not go through SetCatalogArgument, so bit 0x80 stays clear and a scrollable linked-server
  // call opens through sp_ddopen.
  if (req.args[0] == nullptr) req.nullBits |= 1;
  req.limits[0] = limit;
  req.limits[3] = limit;
  SetArg(req, 1, table, tableLength, limit);
  SetArg(req, 2, schema, schemaLength, limit);
  // In ODBC 3 a null schema means any schema, so it is sent as "%" and not as NULL.
  if (Odbc3(conn) && schema == nullptr) SetArg(req, 2, kPercent, kNts, limit);
  // Table types: each element of the list in single quotes.
  std::u16string types;
  if (tableTypes != nullptr) {
    const int32_t length = tableTypesLength == kNts ? WideLength(tableTypes) : tableTypesLength;
    // A lone "%" is the request to list the table types and must reach the procedure unquoted.
    if (length == 1 && tableTypes[0] == '%') {
      types = u"%";
    } else {
      // Inside the cursor procedure the list is itself part of a quoted text, so its quotes are
      // doubled once more.
      const bool cursor = NeedsServerCursor(stmt) != 0;
      int32_t start = 0;
      // Runs one step past the end so that the last element is closed like those before a comma.
      // TABLE, 'VIEW' becomes 'TABLE','VIEW', and in cursor form ''TABLE'',''VIEW''.
      for (int32_t i = 0; i <= length; ++i) {
        if (i < length && tableTypes[i] != ',') continue;
        int32_t a = start, b = i;
        while (a < b && tableTypes[a] == ' ') ++a;
        while (b > a && tableTypes[b - 1] == ' ') --b;
        // Quotes the application has already put round an element are taken off, so it does not
        // end up quoted twice.
        if (b - a >= 2 && tableTypes[a] == '\'' && tableTypes[b - 1] == '\'') {
          ++a;
          --b;
        }
        if (!types.empty()) types.push_back(u',');
        const char16_t* quote = cursor ? u"''" : u"'";
        types += quote;
        for (int32_t k = a; k < b; ++k) {
          types.push_back(char16_t(tableTypes[k]));
          // A quote inside an element comes out as two, or as four in cursor form.
          if (tableTypes[k] == '\'') {
            types.push_back(u'\'');
            if (cursor) types += u"''";
          }
        }
        types += quote;
        start = i + 1;
      }
    }
    // The list is held to its own size instead of the name limit, which does not apply to it. The
    // string lives in this function, so the pointer stays good through the run.
    SetArg(req, 4, reinterpret_cast<const SQLWCHAR*>(types.c_str()), SQLSMALLINT(types.size()),
           int16_t(types.size() > INT16_MAX ? INT16_MAX : types.size()));
  } else {
    SetArg(req, 4, nullptr, 0, 0);
  }
  return RunCatalogProcedure(stmt, req);
}

int CatalogColumns(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength, SQLWCHAR* schema,
                   SQLSMALLINT schemaLength, SQLWCHAR* table, SQLSMALLINT tableLength,
                   SQLWCHAR* column, SQLSMALLINT columnLength) {
  StatementHandle* stmt = AsStatement(handle);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  StatementEntry entry(stmt);
  IdentifierArguments identifiers(stmt);
  if (!identifiers.Take({{&catalog, &catalogLength}, {&schema, &schemaLength}, {&table, &tableLength}, {&column, &columnLength}})) return SQL_ERROR;
  ConnectionHandle* conn = stmt->connection;
  const int16_t limit = NameLimit(conn);
  // For these connections the procedure is bypassed: the query text reports the date and time
  // types in the way the connection's settings ask.
  if (ConnNewDateTimeTypes(conn)) {
    if (!TextCallReady(stmt, {catalog, schema, table, column},
                       {catalogLength, schemaLength, tableLength, columnLength}, {limit, limit, limit, limit}))
      return SQL_ERROR;
    return AfterTextCall(stmt, kCatColumns,
                         ColumnsAsText(stmt, catalog, catalogLength, schema, schemaLength, table,
                                       tableLength, column, columnLength));
  }
  CatalogRequest req;
  req.code = kCatColumns;
  req.count = 5;
  // Table, schema and column may be patterns. The catalog may not, so its backslashes are ordinary
  // characters.
  req.patternBits = (1u << 1) | (1u << 2) | (1u << 4);
  SplitLinkedServer(stmt, req, catalog, catalogLength);
  if (req.args[0] == nullptr) req.nullBits |= 1;
  req.limits[0] = req.limits[3] = limit;
  SetArg(req, 1, table, tableLength, limit);
  SetSchemaPattern(conn, req, schema, schemaLength, limit);
  SetArg(req, 4, column, columnLength, limit);
  return RunCatalogProcedure(stmt, req);
}

int CatalogStatistics(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                      SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                      SQLSMALLINT tableLength, SQLUSMALLINT unique, SQLUSMALLINT accuracy) {
  StatementHandle* stmt = AsStatement(handle);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  StatementEntry entry(stmt);
  IdentifierArguments identifiers(stmt);
  if (!identifiers.Take({{&catalog, &catalogLength}, {&schema, &schemaLength}, {&table, &tableLength}})) return SQL_ERROR;
  const int16_t limit = NameLimit(stmt->connection);
  static const SQLWCHAR kAllIndexes[] = {'%', 0};
  static const SQLWCHAR kY[] = {'Y', 0}, kN[] = {'N', 0}, kE[] = {'E', 0}, kQ[] = {'Q', 0};
  CatalogRequest req;
  req.code = kCatStatistics;
  req.count = 7;
  // The last two slots are one-letter options, written as fixed (N)CHAR.
  req.fixedBits = (1u << 5) | (1u << 6);
  SetTableArguments(stmt, req, catalog, catalogLength, schema, schemaLength, table, tableLength, limit);
  // The procedure also takes an index name, which ODBC has no argument for, so "%" asks for all
  // indexes.
  SetArg(req, 4, kAllIndexes, kNts, 1);
  // Any value other than SQL_INDEX_UNIQUE asks for all indexes, and below any other than
  // SQL_ENSURE accepts quick, possibly stale figures.
  SetArg(req, 5, unique == SQL_INDEX_UNIQUE ? kY : kN, kNts, 1);
  SetArg(req, 6, accuracy == SQL_ENSURE ? kE : kQ, kNts, 1);
  return RunCatalogProcedure(stmt, req);
}

int CatalogSpecialColumns(SQLHSTMT handle, SQLUSMALLINT identifierType, SQLWCHAR* catalog,
                          SQLSMALLINT catalogLength, SQLWCHAR* schema, SQLSMALLINT schemaLength,
                          SQLWCHAR* table, SQLSMALLINT tableLength, SQLUSMALLINT scope,
                          SQLUSMALLINT nullable) {
  StatementHandle* stmt = AsStatement(handle);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  StatementEntry entry(stmt);
  IdentifierArguments identifiers(stmt);
  if (!identifiers.Take({{&catalog, &catalogLength}, {&schema, &schemaLength}, {&table, &tableLength}})) return SQL_ERROR;
  ConnectionHandle* conn = stmt->connection;
  const int16_t limit = NameLimit(conn);
  // The one-letter options of sp_special_columns. kPlus takes the table's place in the case below
  // that has no row identifier to report.
  static const SQLWCHAR kR[] = {'R', 0}, kV[] = {'V', 0}, kC[] = {'C', 0}, kT[] = {'T', 0},
                        kU[] = {'U', 0}, kO[] = {'O', 0}, kPlus[] = {'+', 0};
  CatalogRequest req;
  req.code = kCatSpecialColumns;
  req.count = 7;
  // There is no linked-server form of this request, so the catalog is not split and the call is
  // always local.
  req.nullBits = 1;
  req.fixedBits = (1u << 4) | (1u << 5) | (1u << 6);
  SetArg(req, 3, catalog, catalogLength, limit);
  SetArg(req, 1, table, tableLength, limit);
  SetArg(req, 2, schema, schemaLength, limit);
  // A best row id that must outlive the current row has none to offer,
  // unless the transaction is serializable.
  if (identifierType == SQL_BEST_ROWID && scope != SQL_SCOPE_CURROW &&
      !(scope == SQL_SCOPE_TRANSACTION &&
        GetConnectionAttributeSlot(conn, SQL_ATTR_TXN_ISOLATION) == SQL_TXN_SERIALIZABLE))
    SetArg(req, 1, kPlus, 1, limit);
  // R asks for the best row identifier and V for the version columns; any type other than
  // SQL_BEST_ROWID is sent as V.
  SetArg(req, 4, identifierType == SQL_BEST_ROWID ? kR : kV, kNts, 1);
  // The procedure knows two scopes, so a session scope is sent as T, like a transaction one.
  SetArg(req, 5, scope == SQL_SCOPE_CURROW ? kC : kT, kNts, 1);
  SetArg(req, 6, nullable == SQL_NULLABLE ? kU : kO, kNts, 1);
  return RunCatalogProcedure(stmt, req);
}

int CatalogPrimaryKeys(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                       SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                       SQLSMALLINT tableLength) {
  StatementHandle* stmt = AsStatement(handle);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  StatementEntry entry(stmt);
  IdentifierArguments identifiers(stmt);
  if (!identifiers.Take({{&catalog, &catalogLength}, {&schema, &schemaLength}, {&table, &tableLength}})) return SQL_ERROR;
  const int16_t limit = NameLimit(stmt->connection);
  CatalogRequest req;
  req.code = kCatPrimaryKeys;
  // No pattern bits are set: the arguments are names, and FormatCatalogArgument copies them
  // unchanged.
  req.count = 4;
  SetTableArguments(stmt, req, catalog, catalogLength, schema, schemaLength, table, tableLength, limit);
  return RunCatalogProcedure(stmt, req);
}

int CatalogForeignKeys(SQLHSTMT handle, SQLWCHAR* pkCatalog, SQLSMALLINT pkCatalogLength,
                       SQLWCHAR* pkSchema, SQLSMALLINT pkSchemaLength, SQLWCHAR* pkTable,
                       SQLSMALLINT pkTableLength, SQLWCHAR* fkCatalog, SQLSMALLINT fkCatalogLength,
                       SQLWCHAR* fkSchema, SQLSMALLINT fkSchemaLength, SQLWCHAR* fkTable,
                       SQLSMALLINT fkTableLength) {
  StatementHandle* stmt = AsStatement(handle);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  StatementEntry entry(stmt);
  IdentifierArguments identifiers(stmt);
  if (!identifiers.Take({{&pkCatalog, &pkCatalogLength}, {&pkSchema, &pkSchemaLength}, {&pkTable, &pkTableLength},
                         {&fkCatalog, &fkCatalogLength}, {&fkSchema, &fkSchemaLength}, {&fkTable, &fkTableLength}})) return SQL_ERROR;
  const int16_t limit = NameLimit(stmt->connection);
  static const SQLWCHAR kEmpty[] = {0};
  // Checked ahead of RunCatalogProcedure because the lengths are used for the comparison right
  // below.
  if (!ValidLength(pkCatalog, pkCatalogLength) || !ValidLength(fkCatalog, fkCatalogLength)) {
    PostDiagMessage(stmt, kMsgInvalidLength);
    return SQL_ERROR;
  }
  const int32_t pkLen = pkCatalog == nullptr ? 0 : pkCatalogLength == kNts ? WideLength(pkCatalog) : pkCatalogLength;
  const int32_t fkLen = fkCatalog == nullptr ? 0 : fkCatalogLength == kNts ? WideLength(fkCatalog) : fkCatalogLength;
  const SQLWCHAR* catalog = pkCatalog;
  SQLSMALLINT catalogLength = pkCatalogLength;
  // The lengths are compared first, so memcmp does not read past the shorter name. The comparison
  // is exact: names that differ in case count as two databases.
  if (pkCatalog != nullptr && pkLen > 0 && fkCatalog != nullptr &&
      (pkLen != fkLen || std::memcmp(pkCatalog, fkCatalog, size_t(pkLen) * sizeof(SQLWCHAR)) != 0)) {
    // Keys never cross databases: nothing can match.
    pkTable = const_cast<SQLWCHAR*>(kEmpty);
    // The call is still made, with an empty primary key table, so the application gets a result
    // set without rows instead of an error.
    pkTableLength = 0;
  } else if ((pkCatalog == nullptr || pkLen == 0) && fkCatalog != nullptr) {
    // One catalog serves both sides, so the foreign side's is used when the primary side has none.
    catalog = fkCatalog;
    catalogLength = fkCatalogLength;
  }
  CatalogRequest req;
  req.code = kCatForeignKeys;
  req.count = 7;
  SplitLinkedServer(stmt, req, catalog, catalogLength);
  if (req.args[0] == nullptr) req.nullBits |= 1;
  // Gives every slot a limit first, including 0 and 3, which SplitLinkedServer fills without one.
  for (int i = 0; i < kCatalogArgs; ++i) req.limits[i] = limit;
  SetArg(req, 1, pkTable, pkTableLength, limit);
  SetArg(req, 2, pkSchema, pkSchemaLength, limit);
  SetArg(req, 4, fkTable, fkTableLength, limit);
  SetArg(req, 5, fkSchema, fkSchemaLength, limit);
  // The foreign key catalog is sent as NULL; the catalog in slot 3, or the database prefix made
  // from it, already says where to look.
  SetArg(req, 6, nullptr, 0, limit);
  return RunCatalogProcedure(stmt, req);
}

int CatalogTablePrivileges(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                           SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                           SQLSMALLINT tableLength) {
  StatementHandle* stmt = AsStatement(handle);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  StatementEntry entry(stmt);
  IdentifierArguments identifiers(stmt);
  if (!identifiers.Take({{&catalog, &catalogLength}, {&schema, &schemaLength}, {&table, &tableLength}})) return SQL_ERROR;
  const int16_t limit = NameLimit(stmt->connection);
  CatalogRequest req;
  req.code = kCatTablePrivileges;
  req.count = 4;
  // Table and schema may be patterns. This is the request for which FormatCatalogArgument leaves
  // an escaped wildcard bare on servers before 6.5.
  req.patternBits = (1u << 1) | (1u << 2);
  SetTableArguments(stmt, req, catalog, catalogLength, schema, schemaLength, table, tableLength, limit);
  return RunCatalogProcedure(stmt, req);
}

int CatalogColumnPrivileges(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                            SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* table,
                            SQLSMALLINT tableLength, SQLWCHAR* column, SQLSMALLINT columnLength) {
  StatementHandle* stmt = AsStatement(handle);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  StatementEntry entry(stmt);
  IdentifierArguments identifiers(stmt);
  if (!identifiers.Take({{&catalog, &catalogLength}, {&schema, &schemaLength}, {&table, &tableLength}, {&column, &columnLength}})) return SQL_ERROR;
  const int16_t limit = NameLimit(stmt->connection);
  CatalogRequest req;
  req.code = kCatColumnPrivileges;
  req.count = 5;
  // Only the column may be a pattern here; the table and schema are taken as names.
  req.patternBits = 1u << 4;
  SetTableArguments(stmt, req, catalog, catalogLength, schema, schemaLength, table, tableLength, limit);
  SetArg(req, 4, column, columnLength, limit);
  return RunCatalogProcedure(stmt, req);
}

int CatalogProcedures(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                      SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* procedure,
                      SQLSMALLINT procedureLength) {
  StatementHandle* stmt = AsStatement(handle);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  StatementEntry entry(stmt);
  IdentifierArguments identifiers(stmt);
  if (!identifiers.Take({{&catalog, &catalogLength}, {&schema, &schemaLength}, {&procedure, &procedureLength}})) return SQL_ERROR;
  ConnectionHandle* conn = stmt->connection;
  const int16_t limit = NameLimit(conn);
  CatalogRequest req;
  req.code = kCatProcedures;
  req.count = 4;
  // The pattern bits cover the procedure's name and the schema, not the catalog.
  req.patternBits = (1u << 1) | (1u << 2);
  SetProcedureArguments(conn, req, catalog, catalogLength, schema, schemaLength, procedure, procedureLength, limit);
  return RunCatalogProcedure(stmt, req);
}

int CatalogProcedureColumns(SQLHSTMT handle, SQLWCHAR* catalog, SQLSMALLINT catalogLength,
                            SQLWCHAR* schema, SQLSMALLINT schemaLength, SQLWCHAR* procedure,
                            SQLSMALLINT procedureLength, SQLWCHAR* column,
                            SQLSMALLINT columnLength) {
  StatementHandle* stmt = AsStatement(handle);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  StatementEntry entry(stmt);
  IdentifierArguments identifiers(stmt);
  if (!identifiers.Take({{&catalog, &catalogLength}, {&schema, &schemaLength}, {&procedure, &procedureLength},
                         {&column, &columnLength}})) return SQL_ERROR;
  ConnectionHandle* conn = stmt->connection;
  const int16_t limit = NameLimit(conn);
  // The same split as in CatalogColumns: the query text for connections with the newer date and
  // time types, the procedure for the others. The name gets six more characters for a group number
  // in both ways.
  if (ConnNewDateTimeTypes(conn)) {
    if (!TextCallReady(stmt, {catalog, schema, procedure, column},
                       {catalogLength, schemaLength, procedureLength, columnLength},
                       {limit, limit, limit + 6, limit}))
      return SQL_ERROR;
    return AfterTextCall(stmt, kCatProcedureColumns,
                         ProcedureColumnsAsText(stmt, catalog, catalogLength, schema, schemaLength,
                                                procedure, procedureLength, column, columnLength));
  }
  CatalogRequest req;
  req.code = kCatProcedureColumns;
  req.count = 5;
  req.patternBits = (1u << 1) | (1u << 2) | (1u << 4);
  SetProcedureArguments(conn, req, catalog, catalogLength, schema, schemaLength, procedure, procedureLength, limit);
  SetArg(req, 4, column, columnLength, limit);
  return RunCatalogProcedure(stmt, req);
}

// --- SQLGetTypeInfo -----------------------------------------------------------------

namespace {

// The all-types query: the rows of the type table that this connection
// reports, in DATA_TYPE order. The newer servers' date and time rows stand
// among the rows of their own DATA_TYPE: the -9 ones before nchar (-8),
// time (92) before datetime, the 93 ones after smalldatetime.
void AppendAllTypes(ConnectionHandle* conn, std::u16string& text) {
  const int major = ConnServerMajor(conn);
  const bool wide = conn->enableSqlWchar != 0;
  // Version 10 servers and later, when the connection wants their date and time types reported as
  // such.
  const bool newTypes = major > 9 && conn->reportDateTimeType == 1;
  std::vector<int> wideRows, timeRows, timestampRows;
  if (newTypes) {
    // Each optional row is put into the group whose DATA_TYPE it will carry under the current
    // settings: an offset type reported as a timestamp moves from the wide rows to the timestamp
    // rows.
    timestampRows.push_back(4401);
    if (conn->fetchTimestampWithTimeZoneAsTimestamp) timestampRows.push_back(4405);
    else wideRows.push_back(4404);
    if (conn->fetchTimeWithFractionAsTime) timeRows.push_back(4407);
    else timestampRows.push_back(4408);
  } else if (major > 9) {
    // The server has the new types but the connection does not report them as such, so all four
    // rows stand among the wide character ones.
    wideRows = {4400, 4402, 4404, 4406};
  }
  auto append = [&](const std::vector<int>& ids) {
    for (int id : ids) AppendPiece(conn, text, id);
  };
  // Version 7 opens with a piece of its own in place of rows 0 and 1.
  if (major == 7) AppendPiece(conn, text, 4220);
  for (int i = major == 7 ? 2 : 0; i < 40; ++i) {
    // The inserted rows come before the skip tests, because they are due even when the row at this
    // place is left out, as row 6 is with the wide types off.
    if (i == 6) append(wideRows);
    if (i == 38) append(timeRows);
    // The rest of the loop body decides whether row i (piece 4230 + i) exists on this connection:
    // 2 to 7 need the wide types, 12 and 13 bigint, 2, 4, 14 and 19 a version above 8, and 7 and
    // 35 to 37 the new date and time types.
    if (i >= 2 && i <= 7 && !wide) continue;
    if ((i == 12 || i == 13) && (!conn->enableBigint || major == 7)) continue;
    if ((i == 2 || i == 4 || i == 14 || i == 19) && major <= 8) continue;
    if ((i == 7 || (i >= 35 && i <= 37)) && !newTypes) continue;
    AppendPiece(conn, text, 4230 + i);
    // With the wide types off, their rows were skipped above, and replacement rows stand after
    // rows 20, 21 and 34 instead.
    if (!wide && i == 20) {
      if (major > 8) AppendPiece(conn, text, 4221);
      if (major >= 8) {
        AppendPiece(conn, text, 4222);
        AppendPiece(conn, text, 4223);
      }
    }
    if (!wide && i == 21) AppendPiece(conn, text, 4224);
    if (!wide && i == 34) {
      AppendPiece(conn, text, 4225);
      AppendPiece(conn, text, 4226);
    }
  }
  append(timestampRows);
}

// The one-type query, or false when the procedure answers this type.
bool AppendOneType(ConnectionHandle* conn, int type, std::u16string& text) {
  // A case that returns false has appended nothing, so the caller can turn to the procedure with
  // text still empty.
  switch (type) {
    case SQL_LONGVARCHAR: AppendPiece(conn, text, 4210); AppendPiece(conn, text, 4211); return true;
    case SQL_LONGVARBINARY: AppendPiece(conn, text, 4212); AppendPiece(conn, text, 4213); return true;
    case SQL_WLONGVARCHAR: AppendPiece(conn, text, 4214); AppendPiece(conn, text, 4215); return true;
    case SQL_WVARCHAR:
      if (!ConnNewDateTimeTypes(conn)) return false;
      AppendPiece(conn, text, 4150);
      AppendPiece(conn, text, 4151);
      if (!conn->fetchTimestampWithTimeZoneAsTimestamp) AppendPiece(conn, text, 4152);
      return true;
    case SQL_DATE: case SQL_TYPE_DATE: AppendPiece(conn, text, 4000); return true;
    case SQL_TIME: case SQL_TYPE_TIME:
      // Without this setting the time type is not reported under this code, and the procedure
      // gives the answer.
      if (!conn->fetchTimeWithFractionAsTime) return false;
      AppendPiece(conn, text, 4001);
      return true;
    case SQL_TIMESTAMP: case SQL_TYPE_TIMESTAMP:
      AppendPiece(conn, text, 4100);
      AppendPiece(conn, text, 4101);
      AppendPiece(conn, text, 4102);
      if (conn->fetchTimestampWithTimeZoneAsTimestamp) AppendPiece(conn, text, 4103);
      if (!conn->fetchTimeWithFractionAsTime) AppendPiece(conn, text, 4104);
      return true;
    default:
      return false;
  }
}

// The type rows of the query text carry the ODBC 3 date, time and
// timestamp codes in DATA_TYPE; an ODBC 2 application knows them as 9, 10
// and 11. Each row's DATA_TYPE is the value after its N'type name' (bare,
// or inside CAST(...)).
void UseOdbc2DateTimeCodes(std::u16string& text) {
  constexpr size_t npos = std::u16string::npos;
  size_t at = 0;
  for (;;) {
    // find gives the largest value when there is no match, so the smaller of the two is the next
    // row of either form, and the end is reached when both fail.
    const size_t row = std::min(text.find(u"SELECT N'", at), text.find(u"SELECT CAST(N'", at));
    if (row == npos) return;
    // The inner search finds the quote that opens the type name and the outer one the quote that
    // closes it.
    const size_t close = text.find(u'\'', text.find(u'\'', row) + 1);
    if (close == npos) return;
    // The next search starts behind this type name, so the loop moves forward even when nothing is
    // replaced.
    at = close + 1;
    size_t value = text.find(u", ", close);
    if (value == npos) return;
    value += 2;
    if (text.compare(value, 5, u"CAST(") == 0) value += 5;
    const bool dateTime = text.compare(value, 2, u"91") == 0 || text.compare(value, 2, u"92") == 0 ||
                          text.compare(value, 2, u"93") == 0;
    // The code has to end after two digits, so that a longer number beginning with 91, 92 or 93 is
    // left alone.
    if (!dateTime || value + 2 >= text.size() || (text[value + 2] != u',' && text[value + 2] != u' ')) continue;
    const char16_t last = text[value + 1];
    // "SELECT N'date', 91, ..." becomes "SELECT N'date', 9, ...". The length of the text changes,
    // but at lies before the change and stays valid.
    text.replace(value, 2, last == u'1' ? u"9" : last == u'2' ? u"10" : u"11");
  }
}

int TypeInfoProcedure(StatementHandle* stmt, int type) {
  ConnectionHandle* conn = stmt->connection;
  const bool cursorForm = UsesCursorForm(stmt);
  std::u16string name;
  AppendAscii(name, cursorForm ? "sp_ddopen" : "sp_datatype_info");
  ByteBuffer* request = nullptr;
  const int16_t value = int16_t(type);
  // ok carries the first failure through the optional cursor part to the single place below that
  // frees the request.
  bool ok = WriteRpcName(stmt, &request, 64, reinterpret_cast<const SQLWCHAR*>(name.c_str()), 0) == 0;
  if (ok && cursorForm) {
    // sp_ddopen hands the data type to sp_datatype_info as its seventh
    // argument: six NULL strings stand before it.
    ok = WriteCursorHead(stmt, &request, "sp_datatype_info") == 0;
    const bool wide = Tds7(conn) && ConnServerMajor(conn) > 6;
    for (int i = 0; ok && i < 6; ++i)
      ok = WriteRpcParam(stmt, &request, nullptr, wide ? kTdsNVarChar : kTdsVarChar, nullptr,
                         kRpcNullLength, wide ? 2 : 1, kRpcParamInput, 0) == 0;
  }
  // The type goes as a two-byte integer, after the NULLs in cursor form and as the first argument
  // otherwise; the named version parameter has to follow it.
  if (!ok || WriteRpcParam(stmt, &request, nullptr, kTdsInt2, &value, 2, 2, kRpcParamInput, 0) != 0 ||
      (Odbc3(conn) && WriteOdbcVer(stmt, &request) != 0)) {
    FreeByteBuffer(stmt, &request);
    return -1;
  }
  return cursorForm ? ExecuteAsCursor(stmt, request) : ExecuteRequest(stmt, request);
}

}  // namespace

int CatalogTypeInfo(SQLHSTMT handle, SQLSMALLINT dataType) {
  StatementHandle* stmt = AsStatement(handle);
  if (stmt == nullptr) return SQL_INVALID_HANDLE;
  StatementEntry entry(stmt);
  ConnectionHandle* conn = stmt->connection;
  // Shared by every way out that ran something on the server, so that an answer from the
  // procedure, from a query text or from a resumed run gets the same names and nullability.
  auto finish = [&](int rc) {
    if (rc == SQL_ERROR) MapMissingProcedure(stmt);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      MarkColumnsNotNull(stmt, Bits({1, 2, 7, 8, 9, 11, 16}));
      const RenameList r = Renames({{3, kColumnSize}, {11, kFixedPrecScale}, {12, kAutoUniqueValue}});
      RenameResultColumns(stmt, r.mask, r.indices);
    }
    return rc;
  };
  // Polling an asynchronous run: the type passed this time is not looked at.
  if ((stmt->flags & kStmtAsyncPending) == kStmtAsyncPending) return finish(ExecuteStatementText(stmt, nullptr, kNts));
  if (const int state = CheckStatementState(stmt); state != 0) {
    PostDiagMessage(stmt, state);
    return SQL_ERROR;
  }
  int type = dataType;
  // The ODBC 3 codes 91 to 93 are tested as the ODBC 2 codes 9 to 11, so one set of ranges covers
  // both.
  int checked = type >= 91 && type <= 93 ? type - 82 : type;
  if (checked < -79) {
    PostDiagMessage(stmt, kMsgNotSupportedByServer);
    return SQL_ERROR;
  }
  const int major = ConnServerMajor(conn);
  const bool tds7 = Tds7(conn);
  const bool newTypes = ConnNewDateTimeTypes(conn);
  // Two groups get through: types this connection supports, and below them types it may not have
  // but which are valid to ask about. The latter go on to the server and are not refused here.
  const bool supported = checked == 0 || (checked >= -7 && checked <= -1) ||
                         (checked >= 1 && checked <= 7) || checked == 11 || checked == 12 ||
                         (tds7 && checked >= -11 && checked <= -8) ||
                         ((checked == 9 || checked == 10) && newTypes);
  const bool passed = (!tds7 && checked >= -11 && checked <= -8) || checked == 8 || checked == 9 ||
                      checked == 10 || (checked >= 101 && checked <= 113);
  if (!supported && !passed) {
    PostDiagMessage(stmt, kMsgInvalidSqlType);
    return SQL_ERROR;
  }
  // An ODBC 2 application may have used the newer codes; the rest of the function and the
  // procedure then work with the older ones.
  if (!Odbc3(conn) && type >= 91 && type <= 93) type -= 82;
  stmt->catalogRequestCode = 0;
  const bool dateTimeType = (type >= 9 && type <= 11) || (type >= 91 && type <= 93);
  std::u16string text;
  bool asText = false;
  // The query texts serve servers above version 7 and connections with the wide types turned off;
  // everything else is left to the procedure.
  if (major > 7 || !conn->enableSqlWchar) {
    if (type == 0) {
      AppendAllTypes(conn, text);
      asText = true;
    } else if (!conn->enableSqlWchar && type >= -10 && type <= -8) {
      // The wide types are asked for while the connection has them turned off, so a text made for
      // this case answers instead of the procedure, which would report them.
      AppendPiece(conn, text, 4230);
      AppendPiece(conn, text, 4218);
      asText = true;
    } else if ((dateTimeType && newTypes) || (type == SQL_WVARCHAR && newTypes) || major > 8) {
      // The new date and time types and wide varchar need this on connections that report the new
      // types; above version 8 any type is tried. A false result leaves the request to the
      // procedure.
      asText = AppendOneType(conn, type, text);
    }
  }
  if (!asText) return finish(TypeInfoProcedure(stmt, type));
  // Done once on the finished rows, so the pieces can be kept in their ODBC 3 form alone. The
  // closing piece is added after it.
  if (!Odbc3(conn)) UseOdbc2DateTimeCodes(text);
  AppendPiece(conn, text, 4219);
  return finish(ExecuteText(stmt, text));
}
