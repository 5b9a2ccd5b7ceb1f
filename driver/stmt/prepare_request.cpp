/*
 * Turns a prepared, executed or cursor statement with ? markers into the bytes sent to the server,
 * replacing each marker with a parameter name declared beside the text. Recognise picks the
 * request's shape from the procedure name, and ConnUnicodeProtocol chooses between an RPC with
 * NTEXT parameters and the text of a create proc batch. DeclarationOf maps parameter records to
 * TDS types for the request and for the record kept in planDeclarations, which PlanDeclarationsFit
 * later compares with the current bindings. BuildCallEscape writes the call of a plan from the
 * name, name length and handle held in the statement, so those must be set first.
 */
#include "driver/stmt/prepare_request.h"

#include <sqlext.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/string_table.h"
#include "driver/stmt/descriptors.h"
#include "driver/tds/column_metadata.h"
#include "driver/stmt/parameter_values.h"
#include "driver/stmt/prepared_statements.h"
#include "driver/tds/rpc_writer.h"
#include "driver/stmt/server_cursors.h"
#include "driver/stmt/session_options.h"
#include "driver/stmt/statement.h"
#include "driver/sqltext/sql_lexer.h"
#include "driver/core/text_format.h"
#include "driver/tds/type_declarations.h"

namespace {

constexpr int kStrCreateProc = 342;
// Bytes of an NTEXT parameter header: name length, status, type, maximum
// length and value length.
constexpr int32_t kNTextHeaderBytes = 11;
constexpr uint8_t kTdsNTextParam = 0x63;
// Longest value a sized character or binary declaration can carry.
constexpr int32_t kLongestSizedBytes = 8000;

enum class Procedure { kExecuteSql, kPrepare, kCursorPrepare, kCursorOpen, kCursorExecute, kOther };

// Tells the procedures apart by single lowercase letters at positions 3 and 9, so
// "sp_cursorprepare" has 'c' and then 'p'. The length is counted first so that a short name is
// never read past its end.
Procedure Recognise(const SQLWCHAR* name) {
  int32_t n = 0;
  while (name[n] != 0) ++n;
  if (n > 3 && name[3] == 'e') return Procedure::kExecuteSql;
  if (n > 3 && name[3] == 'p') return Procedure::kPrepare;
  if (n > 9 && name[3] == 'c') {
    if (name[9] == 'p') return Procedure::kCursorPrepare;
    if (name[9] == 'o') return Procedure::kCursorOpen;
    if (name[9] == 'e') return Procedure::kCursorExecute;
  }
  return Procedure::kOther;
}

bool Tds7(const ConnectionHandle* conn) { return ConnUnicodeProtocol(conn); }

// Writes the low byte first whatever the host's byte order, and needs no alignment, as the length
// fields sit at odd places in the buffer.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The declared TDS type, size and scale of a parameter record; false when
// the record's type has no declaration.
struct Declared {
  uint8_t type;
  int32_t size;
  int32_t scale;
};

// Both the request and the plan record take type, size and scale from here, so a change in this
// mapping also changes which plans PlanDeclarationsFit accepts. A length of zero or less counts as
// 1.
bool DeclarationOf(const ConnectionHandle* conn, const ParamDescRecord& rec, Declared& d) {
  const int32_t size = rec.head.length > 0 ? rec.head.length : 1;
  d.size = size;
  d.scale = rec.head.scale;
  const bool newDateTypes = ConnNewDateTimeTypes(conn);
  switch (rec.head.type) {
    case SQL_GUID: d.type = 0x24; return true;
    case SQL_WLONGVARCHAR: d.type = 0x63; return true;
    case SQL_WVARCHAR:
    case SQL_WCHAR:
      // Sizes are held in bytes for the wide types; beyond what a sized
      // declaration can carry the long form is declared.
      d.type = size > kLongestSizedBytes ? 0x63 : (rec.head.type == SQL_WVARCHAR ? 0xE7 : 0xEF);
      // One wide character takes 2 bytes, so a missing length, already raised to 1, is raised
      // again here.
      if (size < 2) d.size = 2;
      return true;
    case SQL_BIT: d.type = 0x32; return true;
    case SQL_TINYINT: d.type = 0x30; return true;
    case SQL_BIGINT: d.type = 0x7F; return true;
    case SQL_LONGVARBINARY: d.type = 0x22; return true;
    case SQL_VARBINARY: d.type = size > kLongestSizedBytes ? 0x22 : 0x25; return true;
    case SQL_BINARY: d.type = size > kLongestSizedBytes ? 0x22 : 0x2D; return true;
    case SQL_LONGVARCHAR: d.type = 0x23; return true;
    case SQL_CHAR: d.type = size > kLongestSizedBytes ? 0x23 : 0x2F; return true;
    case SQL_VARCHAR: d.type = size > kLongestSizedBytes ? 0x23 : 0x27; return true;
    case SQL_NUMERIC: d.type = 0x6C; return true;
    case SQL_DECIMAL:
      if (conn->capabilityFlags & kCapDecimal38) d.type = 0x6A;
      else d.type = size < 11 ? 0x7A : 0x3C;
      return true;
    case SQL_INTEGER: d.type = 0x38; return true;
    case SQL_SMALLINT: d.type = 0x34; return true;
    case SQL_FLOAT:
    case SQL_DOUBLE: d.type = 0x3E; return true;
    case SQL_REAL: d.type = 0x3B; return true;
    case 11:  // timestamp
      // This test comes first: a value to be treated as a datetime keeps that type even where the
      // newer date types are available.
      if (TimestampParamIsDateTime(conn, rec)) {
        d.type = 0x3D;
      } else if (newDateTypes) {
        d.type = 0xE7;
        // The size is in bytes, as for the other wide types: 54 bytes are 27 characters.
        d.size = 54;
        d.scale = 7;
      } else {
        // Tests the record's own length, not size: a length of 0 has become 1 in size and would
        // wrongly select 0x3A. Lengths 1 to 16 give 0x3A; 17, or none, gives 0x3D.
        d.type = rec.head.length > 0 && rec.head.length <= 16 ? 0x3A : 0x3D;
      }
      return true;
    case 9:  // date
      if (newDateTypes) {
        d.type = 0xE7;
        d.size = 20;
        return true;
      }
      // Older servers have no date type: the value travels as a datetime.
      d.type = 0x3D;
      return true;
    case 10:  // time
      // Both conditions are needed for the character form; with either one missing the time is
      // declared as 0x3D.
      if (newDateTypes && conn->fetchTimeWithFractionAsTime) {
        d.type = 0xE7;
        d.size = 32;
        d.scale = 7;
        return true;
      }
      d.type = 0x3D;
      return true;
    // BuildPrepareRequest answers this false with 1, before it has allocated anything.
    default:
      return false;
  }
}

// A return value counts as output too, so its declaration gets OUTPUT; BuildPrepareRequest
// excludes it separately when writing the statement text.
bool IsOutput(const ParamDescRecord& rec) {
  return rec.paramType == SQL_PARAM_OUTPUT || rec.paramType == SQL_PARAM_INPUT_OUTPUT ||
         rec.paramType == SQL_RETURN_VALUE;
}

// Whether the text after a marker names its direction itself ("? OUTPUT",
// "? OUT"): the keyword is then not written a second time.
bool TextSaysOutput(const ConnectionHandle* conn, const char16_t* after, int32_t length) {
  const auto* text = reinterpret_cast<const SQLWCHAR*>(after);
  int32_t blanks = 0, len = 0;
  // A marker at the very end of the text leaves length 0, which returns before the lexer is
  // called.
  if (length <= 0 || NextSqlToken(conn, text, length, &blanks, &len) != kTokenName) return false;
  // The token's length is compared as well, so a longer name that merely begins with "out" does
  // not match.
  return (len == 6 && WideEqualsAscii(text + blanks, 6, "output")) ||
         (len == 3 && WideEqualsAscii(text + blanks, 3, "out"));
}

// The parameter name of marker i: the record's own, else "@P" and i.
std::u16string ParameterName(const ParamDescRecord& rec, int i) {
  std::u16string name;
  for (int k = 0; k < kParamNameUnits && rec.name[k] != 0; ++k) name.push_back(char16_t(rec.name[k]));
  if (!name.empty()) return name;
  SQLWCHAR digits[24];
  IntToWide(i, digits, 10);
  name = u"@P";
  for (int k = 0; digits[k] != 0; ++k) name.push_back(char16_t(digits[k]));
  return name;
}

// Counts UTF-16 units and appends two bytes for each. The limit keeps count * 2 within int32_t; an
// empty piece succeeds without touching the buffer.
int AppendUnits(StatementHandle* stmt, ByteBuffer** buffer, const char16_t* units, size_t count) {
  if (count == 0) return 0;
  if (count > size_t(INT32_MAX / 2)) {
    PostDiagMessage(stmt, kMsgOutOfMemory);
    return -1;
  }
  return AppendBytes(stmt, buffer, units, int32_t(count * 2), 1) == 0 ? 0 : -1;
}

int AppendAscii(StatementHandle* stmt, ByteBuffer** buffer, const char* text) {
  std::u16string u;
  // The cast through uint8_t stops bytes above 0x7F from being sign-extended into other
  // characters.
  for (const char* c = text; *c != 0; ++c) u.push_back(char16_t(uint8_t(*c)));
  return AppendUnits(stmt, buffer, u.data(), u.size());
}

// Opens an NTEXT parameter whose lengths are filled in later; returns its
// offset in the buffer, or -1.
int32_t OpenNTextParameter(StatementHandle* stmt, ByteBuffer** buffer) {
  uint8_t header[kNTextHeaderBytes] = {0, 0, kTdsNTextParam};
  // An offset is kept instead of a pointer, because it stays right if a later append moves the
  // data.
  const int32_t offset = (*buffer)->used;
  if (AppendBytes(stmt, buffer, header, kNTextHeaderBytes, 0) != 0) return -1;
  return offset;
}

// Fills in the maximum length at offset 3 and the value length at offset 7, both in bytes: 15
// units give 30 and 30. No units means null, marked by 0xFFFFFFFF, which MeasureExecuteSqlRequest
// counts as no value bytes.
void CloseNTextParameter(ByteBuffer* buffer, int32_t offset, int64_t units) {
  if (units <= 0) {
    PutU32(buffer->data + offset + 3, 0x7FFFFFFF);
    PutU32(buffer->data + offset + 7, 0xFFFFFFFF);
    return;
  }
  PutU32(buffer->data + offset + 3, uint32_t(units * 2));
  PutU32(buffer->data + offset + 7, uint32_t(units * 2));
}

// One marker's part of a plan's declarations: everything the declaration
// list and the parameter's name in the text are written from. Built in
// zeroed storage, so that memcmp compares values only.
struct DeclarationKey {
  int32_t size;
  int16_t scale;
  uint8_t type;
  uint8_t output;       // OUTPUT in the declaration
  // Set when the binding carries kBindNoOutputKeyword, the flag that keeps BuildPrepareRequest
  // from adding the keyword to the text. PlanDeclarationsFit derives it in the same sense, so the
  // two must change together.
  uint8_t textOutput;   // OUTPUT after the name in the statement text
  SQLWCHAR name[kParamNameUnits + 1];
};

// False when the marker has no declaration.
bool KeyOf(const ConnectionHandle* conn, StatementHandle* stmt, DescriptorHandle* apd, int marker,
           DeclarationKey* key) {
  // Clears the padding and the unused fields as well, so equal declarations give equal bytes.
  std::memset(key, 0, sizeof *key);
  const ParamDescRecord* rec = ParamRecordAt(&stmt->ipd, marker);
  Declared d{};
  if (rec == nullptr || rec->head.type == 0 || !DeclarationOf(conn, *rec, d)) return false;
  key->size = d.size;
  key->scale = int16_t(d.scale);
  key->type = d.type;
  key->output = IsOutput(*rec) ? 1 : 0;
  const AppDescRecord* app = AppRecordAt(apd, marker);
  key->textOutput = app != nullptr && (app->bindFlags & kBindNoOutputKeyword) ? 1 : 0;
  std::memcpy(key->name, rec->name, sizeof key->name);
  return true;
}

// Keeps the declarations a plan is being made with.
void RecordPlanDeclarations(StatementHandle* stmt, DescriptorHandle* apd, int markers) {
  // The earlier plan's record goes first, so that an early return below cannot leave it standing
  // for the new plan.
  ForgetPlanDeclarations(stmt);
  ByteBuffer* kept = nullptr;
  // Room for at least one key is asked for even without markers. The buffer is then empty but not
  // null, which PlanDeclarationsFit can tell from nothing recorded.
  if (NewByteBuffer(stmt, &kept, int32_t(sizeof(DeclarationKey)) * (markers > 0 ? markers : 1), 100) != 0)
    return;
  for (int i = 1; i <= markers; ++i) {
    DeclarationKey key;
    if (!KeyOf(stmt->connection, stmt, apd, i, &key) ||
        AppendBytes(stmt, &kept, &key, int32_t(sizeof key), 0) != 0) {
      FreeByteBuffer(stmt, &kept);
      return;
    }
  }
  stmt->planDeclarations = kept;
}

}  // namespace

void ForgetPlanDeclarations(StatementHandle* stmt) { FreeByteBuffer(stmt, &stmt->planDeclarations); }

// Works out each marker's declaration again from the present descriptors and compares it with the
// one the plan was made with. A varchar length changed from 20 to 30, a new name or a changed
// direction makes the plan unfit. Nothing in the statement is altered.
bool PlanDeclarationsFit(StatementHandle* stmt) {
  const ByteBuffer* kept = stmt->planDeclarations;
  // Nothing recorded: the plan cannot be shown to fit.
  if (kept == nullptr) return false;
  // The record has no count of its own; it follows from the bytes used, as all keys have the same
  // size.
  const int markers = kept->used / int32_t(sizeof(DeclarationKey));
  if (markers != stmt->markerCount) return false;
  DescriptorHandle* apd = stmt->currentApd != nullptr ? stmt->currentApd : &stmt->apd;
  // Field by field: this runs at every execution.
  for (int i = 1; i <= markers; ++i) {
    const uint8_t* at = kept->data + size_t(i - 1) * sizeof(DeclarationKey);
    DeclarationKey was;
    // Copies only the fields before the name, so was.name stays unset and must not be read. The
    // name is compared straight from the kept bytes below.
    std::memcpy(&was, at, offsetof(DeclarationKey, name));
    const ParamDescRecord* rec = ParamRecordAt(&stmt->ipd, i);
    Declared d{};
    if (rec == nullptr || rec->head.type == 0 || !DeclarationOf(stmt->connection, *rec, d)) return false;
    const AppDescRecord* app = AppRecordAt(apd, i);
    const bool textOutput = app != nullptr && (app->bindFlags & kBindNoOutputKeyword);
    if (d.size != was.size || d.scale != was.scale || d.type != was.type ||
        IsOutput(*rec) != (was.output != 0) || textOutput != (was.textOutput != 0))
      return false;
    for (int k = 0; k <= kParamNameUnits; ++k) {
      SQLWCHAR unit;
      std::memcpy(&unit, at + offsetof(DeclarationKey, name) + size_t(k) * sizeof unit, sizeof unit);
      if (rec->name[k] != unit) return false;
      // Both names end here, so whatever follows the terminator in the record does not count as a
      // difference.
      if (unit == 0) break;
    }
  }
  return true;
}

// Returns 0 with *request handed to the caller, 1 when the statement cannot go in this form and
// nothing has been built, or -1 on failure. *request is set on success alone. markerCount and
// markerOffsets must already describe this same text.
int BuildPrepareRequest(StatementHandle* stmt, ByteBuffer** request,
                                   const SQLWCHAR* procedureName, const SQLWCHAR* text,
                                   int32_t length) {
  ConnectionHandle* conn = stmt->connection;
  const Procedure proc = Recognise(procedureName);
  const bool tds7 = Tds7(conn);
  if (text != nullptr && length == kNulTerminatedWide) {
    length = 0;
    while (text[length] != 0) ++length;
  }
  if (text == nullptr) length = 0;
  // Other procedures may come without a text; it is then treated as empty.
  if (proc == Procedure::kPrepare && text == nullptr) {
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return -1;
  }
  const int markers = stmt->markerCount;
  DescriptorHandle* apd = stmt->currentApd != nullptr ? stmt->currentApd : &stmt->apd;
  if (markers > 0) {
    if (DescRecordCount(&stmt->ipd) < markers || DescRecordCount(apd) < markers) {
      PostDiagMessage(stmt, kMsgWrongParameterCount);
      return -1;
    }
    if (!(stmt->ipd.stateFlags & kDescConsistent) &&
        ValidateDescriptorRecords(stmt, &stmt->ipd) == -1)
      return -1;
    // Checks every marker before a buffer exists, so these returns have nothing to free. The later
    // loops rely on it: they use the record without a null test and ignore DeclarationOf's result.
    for (int i = 1; i <= markers; ++i) {
      const ParamDescRecord* rec = ParamRecordAt(&stmt->ipd, i);
      if (rec == nullptr || rec->head.type == 0) {
        PostDiagMessage(stmt, kMsgWrongParameterCount);
        return -1;
      }
      const bool longType = rec->head.type == SQL_LONGVARCHAR || rec->head.type == SQL_LONGVARBINARY ||
                            rec->head.type == SQL_WLONGVARCHAR;
      if (longType && !(conn->capabilityFlags & kSrvModernMask)) return 1;
      Declared d{};
      // A parameter whose type has no declaration goes as a literal instead.
      if (!DeclarationOf(conn, *rec, d)) return 1;
    }
  }
  // Markers and text sizes: the offsets of the marker table are 16 bits.
  const int64_t reserve = (int64_t(length) + 30 * int64_t(markers)) * 2;
  // The sum is made in 64 bits, and the margin of 4096 leaves room for the 233 or 200 bytes added
  // after the cast to int32_t. A text of 100 units with 2 markers reserves (100 + 60) * 2 = 320
  // bytes.
  if (reserve > INT32_MAX - 4096) {
    PostDiagMessage(stmt, kMsgOutOfMemory);
    return -1;
  }

  ByteBuffer* buffer = nullptr;
  // For use once the buffer has been created; it frees the partly built request.
  auto fail = [&]() {
    FreeByteBuffer(stmt, &buffer);
    return -1;
  };
  int32_t declarationOffset = -1;
  if (tds7) {
    if (NewByteBuffer(stmt, &buffer, int32_t(reserve) + 233, 100) != 0) return -1;
    if (WriteRpcName(stmt, &buffer, 0, procedureName, 0) != 0) return fail();
    // The handle comes before the other parameters. Executing a cursor passes the prepared handle
    // in; the other procedures send a null output here, for the server to fill. kExecuteSql has no
    // such parameter, which is why its NTEXT values directly follow the name.
    if (proc != Procedure::kExecuteSql) {
      const int32_t handle = stmt->preparedHandle;
      const bool input = proc == Procedure::kCursorExecute;
      if (WriteRpcParam(stmt, &buffer, nullptr, kTdsIntN, input ? &handle : nullptr,
                        input ? 4 : kRpcNullLength, 4, input ? kRpcParamInput : kRpcParamOutput,
                        0) != 0)
        return fail();
    }
    if (proc == Procedure::kCursorPrepare || proc == Procedure::kCursorOpen ||
        proc == Procedure::kCursorExecute)
      stmt->kindFlags |= kKindCursorForm;
    if (proc != Procedure::kCursorExecute) {
      // Only the header goes out now; the declarations are appended right behind it and their
      // length is known after the loop. Nothing else may be written in between.
      declarationOffset = OpenNTextParameter(stmt, &buffer);
      if (declarationOffset < 0) return fail();
    } else {
      // Executing a prepared cursor sends no declarations or text; an integer output parameter
      // takes their place.
      const int32_t zero = 0;
      if (WriteRpcParam(stmt, &buffer, nullptr, kTdsInt4, &zero, 4, 4, kRpcParamOutput, 0) != 0)
        return fail();
    }
  } else {
    // Has to stay ahead of NewByteBuffer, since returning 1 here frees nothing.
    if (text != nullptr && NeedsParseOnly(conn, text, length) != 0) return 1;
    int32_t nameLength = 0;
    GenerateProcName(conn, stmt->procedureName, &nameLength);
    if (nameLength <= 0 || nameLength > 30) return 1;
    // Keeps the length of the generated name, which BuildCallEscape reads back to write the call.
    stmt->planState = int16_t(nameLength);
    if (NewByteBuffer(stmt, &buffer, int32_t(reserve) + 200, 100) != 0) return -1;
    const char* create = BuiltInString(kStrCreateProc);
    if (AppendAscii(stmt, &buffer, create != nullptr ? create : "create proc ") != 0) return fail();
    std::u16string name(stmt->procedureName, stmt->procedureName + nameLength);
    if (AppendUnits(stmt, &buffer, name.data(), name.size()) != 0) return fail();
  }

  // Declarations.
  int64_t declarationUnits = 0;
  if (markers > 0 && proc != Procedure::kCursorExecute) {
    if (!tds7 && AppendAscii(stmt, &buffer, "(") != 0) return fail();
    for (int i = 1; i <= markers; ++i) {
      const ParamDescRecord* rec = ParamRecordAt(&stmt->ipd, i);
      Declared d{};
      DeclarationOf(conn, *rec, d);
      std::u16string piece = ParameterName(*rec, i);
      piece.push_back(u' ');
      SQLWCHAR type[64];
      SQLWCHAR* end = TypeDeclarationText(d.type, 0, d.size, d.scale, type);
      piece.append(type, end);
      // The piece ends in the comma that separates declarations, so the keyword has to go in
      // before it: "@P1 int," becomes "@P1 int OUTPUT,".
      if (IsOutput(*rec) && !piece.empty() && piece.back() == u',') {
        piece.pop_back();
        piece += u" OUTPUT,";
      }
      if (AppendUnits(stmt, &buffer, piece.data(), piece.size()) != 0) return fail();
      declarationUnits += int64_t(piece.size());
    }
    if (tds7) {
      // Drops the last comma, one unit of two bytes. declarationUnits must shrink with it, or the
      // length written into the header would reach one unit into the next parameter. "@P1 int,@P2
      // int," goes from 16 units to 15.
      buffer->used -= 2;
      declarationUnits -= 1;
    } else {
      buffer->used -= 2;
      if (AppendAscii(stmt, &buffer, ")") != 0) return fail();
    }
  }

  int32_t textOffset = -1;
  if (tds7 && proc != Procedure::kCursorExecute) {
    // Without markers declarationUnits is 0 and the declaration parameter is sent as null.
    CloseNTextParameter(buffer, declarationOffset, declarationUnits);
    textOffset = OpenNTextParameter(stmt, &buffer);
    if (textOffset < 0) return fail();
  } else if (!tds7) {
    if (AppendAscii(stmt, &buffer, " as ") != 0) return fail();
  }

  // The statement text with the parameter names in place of the markers.
  int64_t textUnits = 0;
  // Taken after the procedure header or the NTEXT header, so it marks the first byte of the
  // statement text itself.
  const int32_t textStart = buffer->used;
  if (proc != Procedure::kCursorExecute && text != nullptr) {
    const auto* units = reinterpret_cast<const char16_t*>(text);
    if (markers > 0 && stmt->markerOffsets != nullptr) {
      int32_t pos = 0;
      for (int i = 1; i <= markers; ++i) {
        // Each entry is the distance from the end of the previous marker, not from the start of
        // the text. In "a=? and b=?" the gaps are 2 and 7: pos goes from 0 to 3 and then to 11,
        // and the result is "a=@P1 and b=@P2", 15 units.
        const int32_t gap = stmt->markerOffsets[i - 1];
        // The gap and its marker must lie within the text. This also keeps length - pos from going
        // negative for the tail copied after the loop.
        if (pos + gap + 1 > length) {
          PostDiagMessage(stmt, kMsgWrongParameterCount);
          return fail();
        }
        if (AppendUnits(stmt, &buffer, units + pos, size_t(gap)) != 0) return fail();
        textUnits += gap;
        pos += gap + 1;
        const ParamDescRecord* rec = ParamRecordAt(&stmt->ipd, i);
        std::u16string name = ParameterName(*rec, i);
        const AppDescRecord* app = AppRecordAt(apd, i);
        // "?=" of a call: the marker is assigned to ("EXEC @P1 = p"), which
        // takes no OUTPUT keyword; its declaration says OUTPUT. Both
        // protocols write the same text: on TDS 4.2 it is the body of the
        // generated procedure, whose output parameter passes its value on
        // only when the inner call names it OUTPUT.
        const bool returnValue = rec->paramType == SQL_RETURN_VALUE || i == stmt->returnStatusMarker;
        // pos already stands behind the marker, so the lexer sees what follows it, and "? OUTPUT"
        // ends up with one keyword.
        if (!returnValue && IsOutput(*rec) && !(app != nullptr && (app->bindFlags & kBindNoOutputKeyword)) &&
            !TextSaysOutput(conn, units + pos, length - pos))
          name += u" OUTPUT";
        if (AppendUnits(stmt, &buffer, name.data(), name.size()) != 0) return fail();
        textUnits += int64_t(name.size());
      }
      if (AppendUnits(stmt, &buffer, units + pos, size_t(length - pos)) != 0) return fail();
      textUnits += length - pos;
    } else {
      if (AppendUnits(stmt, &buffer, units, size_t(length)) != 0) return fail();
      textUnits += length;
    }
  }

  const bool plan = proc == Procedure::kPrepare || proc == Procedure::kCursorPrepare;
  if (!tds7) {
    // Changes the finished text in place. Starting at textStart keeps the create header and the
    // parameter list out of it.
    BlankStatementSeparators(reinterpret_cast<SQLWCHAR*>(buffer->data + textStart),
                             int32_t(textUnits));
    // Done once the request is complete, so a build that fails earlier does not touch the record.
    if (plan) RecordPlanDeclarations(stmt, apd, markers);
    *request = buffer;
    return 0;
  }
  if (proc != Procedure::kCursorExecute) {
    if (textUnits * 2 > INT32_MAX) {
      PostDiagMessage(stmt, kMsgOutOfMemory);
      return fail();
    }
    // An empty text still carries an empty (not null) value.
    PutU32(buffer->data + textOffset + 3, uint32_t(textUnits > 0 ? textUnits * 2 : 2));
    // CloseNTextParameter is not used for the text because it would turn zero units into null.
    // Here an empty text gets a maximum length of 2 and a value length of 0.
    PutU32(buffer->data + textOffset + 7, uint32_t(textUnits * 2));
  }
  // RPC parameters are matched by position, so this one has to follow the text, and the cursor
  // options have to follow it.
  if (proc != Procedure::kCursorOpen) {
    const int32_t one = 1;
    if (WriteRpcParam(stmt, &buffer, nullptr, kTdsInt4, &one, 4, 4, kRpcParamInput, 0) != 0)
      return fail();
  }
  if (proc == Procedure::kCursorPrepare) {
    if (WriteCursorPrepareOptions(stmt, &buffer) != 0) return fail();
    stmt->flags &= ~kStmtCursorOpening;
  }
  if (plan) RecordPlanDeclarations(stmt, apd, markers);
  *request = buffer;
  return 0;
}

// Finds the sizes of the name, declaration and text parts by reading the lengths back from the
// bytes. It fits kExecuteSql requests, where no handle stands between name and declarations;
// whatever follows the text is not measured. On -1 the layout may be partly filled and must not be
// used.
int MeasureExecuteSqlRequest(const ByteBuffer* request, ExecuteSqlLayout* layout) {
  if (request == nullptr || request->used < 4) return -1;
  const uint8_t* p = request->data;
  const int32_t used = request->used;
  const int32_t nameUnits = p[0] | (p[1] << 8);
  // Two bytes of name length, the name at two bytes a unit, and two bytes after it: 13 units make
  // 2 + 26 + 2 = 30.
  int32_t pos = 2 + nameUnits * 2 + 2;
  auto ntext = [&](int32_t at, int32_t* bytes) {
    // The header must fit before its type byte and lengths are read.
    if (at + kNTextHeaderBytes > used || p[at + 2] != kTdsNTextParam) return -1;
    const uint32_t valueLength = GetU32(p + at + 7);
    // A null value is its 11-byte header alone; 15 units of text make 11 + 30 = 41. The 64-bit
    // total keeps a huge length from wrapping past the next check.
    const int64_t total = kNTextHeaderBytes + (valueLength == 0xFFFFFFFF ? 0 : int64_t(valueLength));
    if (at + total > used) return -1;
    *bytes = int32_t(total);
    return 0;
  };
  if (pos > used) return -1;
  layout->nameBytes = pos;
  if (ntext(pos, &layout->declarationBytes) != 0) return -1;
  pos += layout->declarationBytes;
  if (ntext(pos, &layout->textBytes) != 0) return -1;
  return 0;
}

// Writes the escape that runs the plan, with a ? for each marker so that the bindings still apply.
// The caller receives the buffer on 0; on -1 *call is left as it was.
int BuildCallEscape(StatementHandle* stmt, ByteBuffer** call) {
  ConnectionHandle* conn = stmt->connection;
  const int markers = stmt->markerCount;
  // A planState of zero or less holds no name length and gives an empty name.
  const int32_t nameLength = stmt->planState > 0 ? stmt->planState : 0;
  ByteBuffer* buffer = nullptr;
  if (NewByteBuffer(stmt, &buffer, 4 * markers + 2 * nameLength + 16, 100) != 0) return -1;
  std::u16string t = u"{call ";
  t.append(stmt->procedureName, stmt->procedureName + std::min<int32_t>(nameLength, 30));
  if (Tds7(conn)) {
    // The unicode protocol passes the prepared handle as first argument, ahead of the markers:
    // handle 7 with two markers gives "(7,?,?)".
    t += u"(";
    SQLWCHAR digits[24];
    IntToWide(stmt->preparedHandle, digits, 10);
    for (int k = 0; digits[k] != 0; ++k) t.push_back(char16_t(digits[k]));
    for (int i = 0; i < markers; ++i) t += u",?";
    t += u")";
  } else if (markers > 0) {
    t += u"(?";
    // Starts at 1 because the first ? is written with the bracket. Without markers the brackets
    // are left out altogether.
    for (int i = 1; i < markers; ++i) t += u",?";
    t += u")";
  }
  t += u"}";
  if (AppendUnits(stmt, &buffer, t.data(), t.size()) != 0) {
    FreeByteBuffer(stmt, &buffer);
    return -1;
  }
  *call = buffer;
  return 0;
}
