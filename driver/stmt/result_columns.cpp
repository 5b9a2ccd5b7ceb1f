// SQLDescribeColW and SQLColAttributeW: answers about a statement's result
// columns, read from the ColumnInfo records of its row descriptor.
#include <unicode/ucnv.h>

#include <climits>
#include <cstring>

#include "driver/stmt/statement_attribute_checks.h"
#include "driver/stmt/statement_entries.h"
#include "driver/stmt/statement_execution.h"
#include "driver/stmt/user_types.h"
#include "driver/tds/type_declarations.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/wide_string.h"
#include "driver/stmt/datetime_retyping.h"
#include "driver/stmt/describe_only.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/result_columns.h"
#include "driver/sqltext/statement_rewrites.h"
#include "driver/tds/column_info.h"
#include "driver/tds/compute_rows.h"
#include "driver/core/growable_buffers.h"
#include "driver/core/text_copier.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/token_loop.h"
#include "driver/messages/message_numbers.h"
#include "driver/stmt/async_state.h"

namespace {

// The TDS type a column answers as: nullable forms by their length.
uint8_t EffectiveTdsType(const ColumnInfo& c) {
  // Lengths not listed in a case fall to its last choice: a kTdsFltN column of length 4 answers
  // kTdsFlt4 and one of any other length kTdsFlt8, while a kTdsIntN column of an unlisted length
  // stays kTdsIntN, which the callers below must still handle.
  const int64_t n = c.tdsMaxLength;
  switch (c.tdsType) {
    case kTdsIntN:
      return n == 1 ? kTdsInt1 : n == 2 ? kTdsInt2 : n == 4 ? kTdsInt4 : n == 8 ? kTdsInt8 : kTdsIntN;
    case kTdsFltN: return n == 4 ? kTdsFlt4 : kTdsFlt8;
    case kTdsMoneyN: return n == 4 ? kTdsMoney4 : kTdsMoney;
    case kTdsDateTimN: return n == 4 ? kTdsDateTim4 : kTdsDateTime;
    default: return c.tdsType;
  }
}

bool IsBinaryTds(uint8_t t) {
  return t == kTdsImage || t == kTdsVarBinary || t == kTdsBinary || t == kTdsBigVarBinary ||
         t == kTdsBigBinary;
}
bool IsCharTds(uint8_t t) {
  return t == kTdsText || t == kTdsVarChar || t == kTdsChar || t == kTdsBigVarChar ||
         t == kTdsBigChar;
}
bool IsNCharTds(uint8_t t) { return t == kTdsNText || t == kTdsNVarChar || t == kTdsNChar; }

// Bytes one character may take in the application's 8-bit encoding.
int MaxBytesPerChar(const ConnectionHandle* conn) {
  // Without a converter the factor is 1, so the size calculations that multiply by it give one
  // byte for each character.
  return conn->clientConverter != nullptr ? ucnv_getMaxCharSize(conn->clientConverter) : 1;
}

// The COMPUTE clause whose row is current; null when none is.
ComputeInfo* CurrentCompute(StatementHandle* stmt) {
  // A currentComputeId of 0 means an ordinary row is current. The callers then answer from the row
  // descriptor instead of a clause's columns.
  auto* list = static_cast<ComputeList*>(stmt->computeList);
  if (list == nullptr || list->currentComputeId == 0) return nullptr;
  return FindComputeInfo(*list, list->currentComputeId);
}

// Built on the stack for one call and passed to the helpers below. When wide is false, Unicode
// columns are described as their 8-bit counterparts, with sizes scaled by MaxBytesPerChar.
struct Context {
  StatementHandle* stmt;
  ConnectionHandle* conn;
  bool wide;  // EnableSQLWCHAR
};

// A numeric literal of more than 38 digits the statement sent as text:
// the column answers as a numeric of the literal's precision and scale,
// named by the application's own alias.
struct Emulated {
  int32_t precision;
  int32_t scale;
  const SQLWCHAR* alias;  // null when the application gave none
};

// Recognises an emulated column by its name: the prefix followed by one to four digits, which are
// the index into the statement's LargeNumericTable. DIDave_Numeric_Emulation12 gives entry 12.
// *out is written only when the answer is true, so callers must not read it otherwise.
bool EmulatedColumn(const Context& x, const ColumnInfo& c, Emulated* out) {
  static const char kPrefix[] = "DIDave_Numeric_Emulation";
  constexpr int kPrefixLength = sizeof kPrefix - 1;
  const auto* table = static_cast<const LargeNumericTable*>(x.stmt->largeNumerics);
  if (x.conn->precisionOver38 != 1 || table == nullptr) return false;
  const auto* name = reinterpret_cast<const SQLWCHAR*>(c.name);
  // The comparison stops at the first unit that differs, so a name shorter than the prefix ends
  // the loop at its terminator and nothing behind it is read.
  for (int i = 0; i < kPrefixLength; ++i)
    if (name[i] != SQLWCHAR(kPrefix[i])) return false;
  int64_t entry = 0;
  int digits = 0;
  // Four digits at most keep entry at 9999 or below. With a fifth digit the loop stops early and
  // the terminator test below rejects the name.
  for (const SQLWCHAR* p = name + kPrefixLength; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits)
    entry = entry * 10 + (*p - '0');
  // The bound matters because entry indexes three parallel arrays. A name with no digits, with
  // trailing characters or with an index past the table is treated as an ordinary column.
  if (digits == 0 || name[kPrefixLength + digits] != 0 || entry >= table->count) return false;
  *out = {table->precision[entry], table->scale[entry], table->alias[entry]};
  return true;
}

// Gives the ODBC type code of a column, with date/time codes still in the record's own form;
// callers convert those. It takes the record by non-const reference because the user type lookup
// may correct head.type in place.
int16_t SqlType(const Context& x, ColumnInfo& c) {
  // A type 80 column arrives as variable-length binary but answers as fixed-length SQL_BINARY
  // (-2). It returns before the steps below, none of which applies to it.
  if (c.tdsType == kTdsVarBinary && c.userType == 80 && ConnServerMajor(x.conn) >= 6) return -2;
  if (!ConnUnicodeProtocol(x.conn) && (c.head.type == 12 || c.head.type == -3) && c.userType > 99) {
    // A nullable column of a user type arrives in the variable-length form;
    // the type's base says whether it is of fixed length. The answer stays
    // in the record.
    uint8_t base = 0;
    // When the type is not found, or has another base, the variable-length code stands. Once
    // head.type is 1 or -2 the condition above no longer holds, so later calls skip the lookup.
    if (FindUserType(x.conn, c.userType, nullptr, &base)) {
      if (base == kTdsChar) c.head.type = 1;
      else if (base == kTdsBinary) c.head.type = -2;
    }
  }
  int16_t t = c.head.type;
  // The wide codes become their narrow counterparts: -8 to 1, -9 to 12, -10 to -1. Only the local
  // copy changes. The record must keep its wide code, because DescribedSize and
  // DescribeColumnRecord test it to know that the length counts two-byte units.
  if (!x.wide) t = t == -8 ? 1 : t == -9 ? 12 : t == -10 ? -1 : t;
  // Comes last so that the numeric answer replaces whatever type the text column arrived with.
  if (Emulated e; EmulatedColumn(x, c, &e)) t = SQL_NUMERIC;
  return t;
}

// Sizes and lengths are answered within 0 .. 2^31 - 1, the most the
// descriptor's length fields hold: a long text column counted in bytes of a
// multi-byte code page would pass it.
int64_t FieldRange(int64_t value) { return value < 0 ? 0 : value > INT32_MAX ? INT32_MAX : value; }

// Column size in characters or digits. A Unicode column's head.length counts bytes: 100 gives 50
// when wide, or 150 when the application's encoding may take 3 bytes for a character.
int64_t DescribedSize(const Context& x, const ColumnInfo& c) {
  if (Emulated e; EmulatedColumn(x, c, &e)) return e.precision;
  int64_t size = c.head.length;
  if (IsWideSqlType(c.head.type)) {
    size /= 2;
    if (!x.wide) size *= MaxBytesPerChar(x.conn);
  }
  return FieldRange(size);
}

// The ODBC 3 date/time type of a column retyped from the server's text
// (91 date, 92 time, 93 timestamp); 0 for any other column.
int RetypedDateTime(const ColumnInfo& c) {
  // A non-zero result makes the callers use the date/time rules for length, display size,
  // precision and literal prefix in place of those of the TDS type. Time columns answer 93 unless
  // the record's own code is a time code, and a datetimeoffset column without a timestamp code
  // answers 0, so the ordinary rules apply to it.
  const int16_t t = c.head.type;
  switch (c.retypeKind) {
    case kRetypeDate: return 91;
    case kRetypeTime: return t == 92 || t == 10 ? 92 : 93;
    case kRetypeDateTime2: return 93;
    case kRetypeDateTimeOffset: return t == 93 || t == 11 ? 93 : 0;
    default: return 0;
  }
}

// Characters needed to show a value as text. The integer widths leave room for the sign: -32768
// takes 6, -2147483648 takes 11 and the lowest 8-byte integer 20.
int64_t DisplaySize(const Context& x, const ColumnInfo& c) {
  // A date/time value shows in as many characters as its column size.
  if (RetypedDateTime(c) != 0) return c.head.length;
  const int64_t n = c.tdsMaxLength;
  switch (EffectiveTdsType(c)) {
    case kTdsInt1: return 3;
    case kTdsInt2: return 6;
    case kTdsInt4: return 11;
    case kTdsIntN: case kTdsInt8: return 20;
    case kTdsFlt4: return 14;
    case kTdsFlt8: return 24;
    case kTdsMoney: return 21;
    case kTdsMoney4: return 12;
    case kTdsDateTime: return 23;
    case kTdsDateTim4: return 19;
    case kTdsBit: case kTdsBitN: return 1;
    // The precision plus two places, for the sign and the decimal point: a precision of 18 shows
    // in 20 characters.
    case kTdsDecimalN: case kTdsNumericN: return c.head.length + 2;
    case kTdsGuid: return 36;
    case kTdsImage: case kTdsVarBinary: case kTdsBinary: case kTdsBigVarBinary: case kTdsBigBinary:
      // Each byte shows as two hexadecimal digits.
      return n * 2;
    case kTdsNText: case kTdsNVarChar: case kTdsNChar:
      // n counts bytes, two for each unit. A length of 100 gives 50 when wide, and 150 with a
      // client code page of up to 3 bytes a character. FieldRange caps the product for long text
      // columns.
      return FieldRange(x.wide ? n / 2 : n / 2 * MaxBytesPerChar(x.conn));
    case kTdsText: case kTdsVarChar: case kTdsChar: case kTdsBigVarChar: case kTdsBigChar:
      return n;
    default: return 0;
  }
}

// The type comes in as t and not from the record, because TypeName may already have replaced a
// Unicode type by its narrow one. User type 80 is tested before the switch, which would call the
// same columns binary or varbinary.
const char* BuiltinTypeName(const ColumnInfo& c, uint8_t t) {
  if (c.userType == 80 && (t == kTdsVarBinary || t == kTdsBinary || t == kTdsBigBinary ||
                           t == kTdsBigVarBinary))
    return "timestamp";
  switch (t) {
    case kTdsImage: return "image";
    case kTdsText: return "text";
    case kTdsGuid: return "uniqueidentifier";
    case kTdsVarBinary: case kTdsBigVarBinary: return "varbinary";
    case kTdsBinary: case kTdsBigBinary: return "binary";
    case kTdsVarChar: case kTdsBigVarChar: return "varchar";
    case kTdsChar: case kTdsBigChar: return "char";
    case kTdsInt1: return "tinyint";
    case kTdsInt2: return "smallint";
    // kTdsIntN gets here only when EffectiveTdsType could not settle it by length, and it is then
    // named int.
    case kTdsInt4: case kTdsIntN: return "int";
    case kTdsInt8: return "bigint";
    case kTdsBit: case kTdsBitN: return "bit";
    case kTdsDateTim4: return "smalldatetime";
    case kTdsDateTime: return "datetime";
    case kTdsFlt4: return "real";
    case kTdsFlt8: return "float";
    case kTdsMoney: return "money";
    case kTdsMoney4: return "smallmoney";
    case kTdsDecimalN: return "decimal";
    case kTdsNumericN: return "numeric";
    case kTdsNText: return "ntext";
    case kTdsNVarChar: return "nvarchar";
    case kTdsNChar: return "nchar";
    default: return "";
  }
}

// Later steps overwrite earlier ones: the built-in name, then the identity suffix, then the
// emulated numeric, then the retyped date/time name. Their order therefore decides which name
// wins. Capacity counts units and must be at least 1, for the terminator.
void TypeName(const Context& x, ColumnInfo& c, SQLWCHAR* out, int capacity) {
  // User type numbers above this limit are looked up by name; the limit depends on the protocol in
  // use. Numbers up to it go straight to the built-in names.
  if (c.userType > (ConnUnicodeProtocol(x.conn) ? 256 : 99)) {
    // A user-defined type answers its own name; one the server does not
    // list is taken for its base type from here on.
    SQLWCHAR name[kUserTypeNameUnits] = {};
    if (FindUserType(x.conn, c.userType, name, nullptr)) {
      WStrCopyN(out, name, capacity - 1);
      out[capacity - 1] = 0;
      return;
    }
    // This changes the record itself: later calls skip the lookup, and kColFieldUserType answers 0
    // for this column from then on.
    c.userType = 0;
  }
  uint8_t t = EffectiveTdsType(c);
  if (!x.wide) {
    if (t == kTdsNText) t = kTdsText;
    else if (t == kTdsNVarChar) t = kTdsVarChar;
    else if (t == kTdsNChar) t = kTdsChar;
  }
  char text[64];
  // The buffer has room to spare: the longest built-in name has 16 characters and the identity
  // suffix adds 9. A longer name added to BuiltinTypeName must still fit, since these copies are
  // unbounded.
  std::strcpy(text, BuiltinTypeName(c, t));
  if (IsIdentity(c)) {
    // Decimal and numeric identity columns read "decimal() identity" and "numeric() identity";
    // other types get the suffix alone, as in "int identity".
    if (t == kTdsDecimalN || t == kTdsNumericN) std::strcat(text, "()");
    std::strcat(text, " identity");
  }
  if (Emulated e; EmulatedColumn(x, c, &e)) std::strcpy(text, "numeric");
  // A column retyped from the server's text has its server type's name.
  switch (c.retypeKind) {
    case kRetypeDate: std::strcpy(text, "date"); break;
    case kRetypeTime: std::strcpy(text, "time"); break;
    case kRetypeDateTime2: std::strcpy(text, "datetime2"); break;
    case kRetypeDateTimeOffset: std::strcpy(text, "datetimeoffset"); break;
    default: break;
  }
  CopyNarrowToWideN(out, capacity - 1, text);
}

// The part of the column's table name a field asks for.
void TablePart(const Context& x, const ColumnInfo& c, int field, SQLWCHAR* out, int capacity) {
  // Set first so that each early return below leaves an empty string: for a column of no table,
  // for a table without a recorded name, and for a name that lacks the part asked for.
  out[0] = 0;
  if (c.tableNumber == 0 || x.stmt->tableNames == nullptr) return;
  const auto* name = static_cast<const SQLWCHAR*>(ElementAt(x.stmt->tableNames, c.tableNumber));
  if (name == nullptr) return;
  int32_t length = 0;
  // The field identifier itself tells SplitQualifiedName which part to find. The part comes back
  // as a pointer with a length, so it is copied by length and terminated here.
  const SQLWCHAR* part = SplitQualifiedName(name, &length, field);
  if (part == nullptr || length <= 0) return;
  if (length > capacity - 1) length = capacity - 1;
  std::memcpy(out, part, size_t(length) * sizeof(SQLWCHAR));
  out[length] = 0;
}

// ColumnAttribute and GetColumnAttribute both branch on this, and they must agree: for a field not
// listed here ColumnAttribute supplies an 8-byte buffer. A field added here also needs a case in
// TextAnswer, or it answers an empty string.
bool IsTextField(int field) {
  switch (field) {
    case SQL_DESC_TYPE_NAME:
    case SQL_DESC_TABLE_NAME:
    case SQL_DESC_SCHEMA_NAME:
    case SQL_DESC_CATALOG_NAME:
    case SQL_DESC_LABEL:
    case SQL_DESC_BASE_COLUMN_NAME:
    case SQL_DESC_BASE_TABLE_NAME:
    case SQL_DESC_LITERAL_PREFIX:
    case SQL_DESC_LITERAL_SUFFIX:
    case SQL_DESC_LOCAL_TYPE_NAME:
    case SQL_DESC_NAME:
    case kColFieldBaseColumnName:
      return true;
    default:
      return false;
  }
}

// The name a column answers: an emulated column's is the application's alias.
const SQLWCHAR* ColumnName(const Context& x, const ColumnInfo& c) {
  // An emulated column without an alias answers this empty string and not the generated name in
  // its record. Callers can thus read the first unit without testing for null, as SQL_DESC_UNNAMED
  // does.
  static const SQLWCHAR kEmpty[1] = {0};
  if (Emulated e; EmulatedColumn(x, c, &e)) return e.alias != nullptr ? e.alias : kEmpty;
  return reinterpret_cast<const SQLWCHAR*>(c.name);
}

// The text answer of a text field.
void TextAnswer(const Context& x, ColumnInfo& c, int field, SQLWCHAR* out, int capacity) {
  // The record is not const because the type name branch may clear its user type. Capacity counts
  // units, terminator included.
  out[0] = 0;
  const uint8_t t = EffectiveTdsType(c);
  switch (field) {
    case SQL_DESC_TYPE_NAME:
    case SQL_DESC_LOCAL_TYPE_NAME:
      TypeName(x, c, out, capacity);
      break;
    case SQL_DESC_TABLE_NAME:
    case SQL_DESC_SCHEMA_NAME:
    case SQL_DESC_CATALOG_NAME:
    case SQL_DESC_BASE_TABLE_NAME:
      TablePart(x, c, field, out, capacity);
      break;
    case SQL_DESC_LABEL:
    case SQL_DESC_NAME:
      WStrCopyN(out, ColumnName(x, c), capacity - 1);
      out[capacity - 1] = 0;
      break;
    case SQL_DESC_BASE_COLUMN_NAME:
    case kColFieldBaseColumnName:
      WStrCopyN(out, reinterpret_cast<const SQLWCHAR*>(c.baseName), capacity - 1);
      out[capacity - 1] = 0;
      break;
    case SQL_DESC_LITERAL_PREFIX: {
      const char* p = "";
      // The tests use the effective type, so a kTdsMoneyN column gets the same prefix as the fixed
      // money types.
      if (t == kTdsMoney || t == kTdsMoney4) p = "$";
      else if (IsBinaryTds(t)) p = "0x";
      else if (IsCharTds(t) || t == kTdsGuid || t == kTdsDateTim4 || t == kTdsDateTime) p = "'";
      else if (IsNCharTds(t)) p = x.wide ? "N'" : "'";
      // Placed after the chain so that it overrides it: a date/time column that arrived as Unicode
      // text would otherwise get the N' prefix.
      if ((ConnNewDateTimeTypes(x.conn) && IsDateTimeCode(c.head.type)) || RetypedDateTime(c) != 0) p = "'";
      CopyNarrowToWideN(out, capacity - 1, p);
      break;
    }
    case SQL_DESC_LITERAL_SUFFIX: {
      // The prefixes $ and 0x have no closing counterpart, so money and binary columns answer an
      // empty suffix.
      const bool quoted = IsCharTds(t) || IsNCharTds(t) || t == kTdsGuid || t == kTdsDateTim4 ||
                          t == kTdsDateTime;
      CopyNarrowToWideN(out, capacity - 1, quoted ? "'" : "");
      break;
    }
    default: break;
  }
}

// The numeric answer of a numeric field; 0, or a driver message number.
int NumericAnswer(const Context& x, ColumnInfo& c, int field, int64_t* value) {
  // Returns a message number instead of posting it, so that the caller chooses the handle the
  // diagnostic goes to. *value is not set on every path; callers initialise it to 0.
  const uint8_t t = EffectiveTdsType(c);
  const int64_t n = c.tdsMaxLength;
  const bool odbc3 = !ConnOdbc2(x.conn);
  switch (field) {
    case SQL_COLUMN_TYPE: case SQL_DESC_TYPE: {
      // ODBC 3 defines SQL_DESC_CONCISE_TYPE as SQL_COLUMN_TYPE, so that field answers the full
      // code: 11 becomes 11 + 82 = 93. SQL_DESC_TYPE answers 9 for the same column, and also when
      // the record already holds 91 to 93.
      const int16_t type = SqlType(x, c);
      *value = IsDateTimeCode(type) ? (field == SQL_COLUMN_TYPE ? type + 82 : 9) : type;
      // The verbose type of every date/time type is SQL_DATETIME.
      if (field == SQL_DESC_TYPE && type >= 91 && type <= 93) *value = 9;
      return 0;
    }
    // The order of the tests matters. A retyped column is caught before its TDS type is looked at:
    // 16 bytes for a timestamp structure, 6 for a date or time. The narrow case comes before the
    // applicationWideCharMode case, which therefore sees wide columns alone and allows three bytes
    // a unit: 100 bytes give 150.
    case SQL_COLUMN_LENGTH: case SQL_DESC_OCTET_LENGTH:
      // A date/time value transfers as its structure.
      if (const int dt = RetypedDateTime(c); dt != 0) *value = dt == 93 ? 16 : 6;
      else if (t == kTdsDecimalN || t == kTdsNumericN) *value = c.head.length + 2;
      else if (t == kTdsDateTim4 || t == kTdsDateTime) *value = 16;
      else if (t == kTdsMoney) *value = 21;
      else if (t == kTdsMoney4) *value = 12;
      // Described as character types, Unicode columns transfer as text of
      // the client code page.
      else if (IsNCharTds(t) && !x.wide) *value = FieldRange(n / 2 * MaxBytesPerChar(x.conn));
      else if ((t == kTdsNVarChar || t == kTdsNChar) && x.conn->applicationWideCharMode != 1) *value = n / 2 * 3;
      else *value = n;
      return 0;
    case SQL_COLUMN_PRECISION: *value = DescribedSize(x, c); return 0;
    // The first matching branch wins. The date/time branches answer SQL_DESC_PRECISION alone, so
    // SQL_DESC_LENGTH of such a column falls through to DescribedSize. For ODBC 3 applications
    // real and float answer their precision in bits, 24 and 53; ODBC 2 applications get the
    // record's length.
    case SQL_DESC_LENGTH: case SQL_DESC_PRECISION:
      if (Emulated e; EmulatedColumn(x, c, &e)) {
        *value = e.precision;
      } else if (field == SQL_DESC_PRECISION && RetypedDateTime(c) != 0) {
        // A date/time type's precision is its fractional-second digits.
        NumericAnswer(x, c, SQL_DESC_SCALE, value);
      } else if (field == SQL_DESC_PRECISION && ConnNewDateTimeTypes(x.conn) &&
          (c.head.type == 9 || c.head.type == 10)) {
        *value = 0;
      } else if (field == SQL_DESC_PRECISION && ConnNewDateTimeTypes(x.conn) && c.head.type == 11 &&
                 t != kTdsDateTime && t != kTdsDateTim4) {
        // datetime2 and kin; datetime and smalldatetime answer their own
        // fractional digits (3 and 0) below.
        *value = x.conn->fetchTimeWithFractionAsTime ? 0 : 27;
      } else if (field == SQL_DESC_PRECISION && c.head.type == 11) {
        *value = c.head.scale;
      } else if (odbc3 && c.head.type == 7) {
        *value = 24;
      } else if (odbc3 && c.head.type == 6) {
        *value = 53;
      } else {
        *value = DescribedSize(x, c);
      }
      return 0;
    case SQL_COLUMN_SCALE: case SQL_DESC_SCALE:
      *value = c.head.scale;
      // An emulated column takes its scale from the literal, since the record describes the text
      // the server sent.
      if (Emulated e; EmulatedColumn(x, c, &e)) *value = e.scale;
      // Runs last and replaces the record's scale. SQL_DESC_PRECISION of a retyped column calls
      // this case, so the two answers stay equal.
      if (ConnNewDateTimeTypes(x.conn) && x.conn->fetchTimeWithFractionAsTime) {
        if (c.head.type == 10) *value = 7;
        if (c.head.type == 11) *value = 0;
      }
      return 0;
    case SQL_DESC_DISPLAY_SIZE: *value = DisplaySize(x, c); return 0;
    // The unknown flag is tested first and wins over IsNullable. The values are ODBC's: 0 no
    // nulls, 1 nullable, 2 unknown.
    case SQL_COLUMN_NULLABLE: case SQL_DESC_NULLABLE:
      *value = (c.columnFlags & kColNullabilityUnknown) ? 2 : IsNullable(c) ? 1 : 0;
      return 0;
    case SQL_DESC_UNSIGNED: *value = (c.head.type >= 2 && c.head.type <= 8) ? 0 : 1; return 0;
    case SQL_DESC_FIXED_PREC_SCALE: *value = (t == kTdsMoney || t == kTdsMoney4) ? 1 : 0; return 0;
    case SQL_DESC_UPDATABLE: *value = Updatable(c); return 0;
    case SQL_DESC_AUTO_UNIQUE_VALUE: *value = IsIdentity(c) ? 1 : 0; return 0;
    case SQL_DESC_CASE_SENSITIVE: *value = (c.columnFlags & kColCaseSensitive) ? 1 : 0; return 0;
    // ODBC's search classes: 0 cannot be used in a WHERE clause, 1 with LIKE alone, 2 with
    // everything except LIKE, 3 with any comparison.
    case SQL_DESC_SEARCHABLE:
      if (t == kTdsImage) *value = 0;
      else if (t == kTdsText || t == kTdsNText) *value = 1;
      else if (IsCharTds(t) || t == kTdsNVarChar || t == kTdsNChar || t == kTdsDateTim4 || t == kTdsDateTime) *value = 3;
      else *value = 2;
      return 0;
    case SQL_DESC_MAXIMUM_SCALE: case SQL_DESC_MINIMUM_SCALE:
      *value = (t == kTdsMoney || t == kTdsMoney4) ? 4 : t == kTdsDateTime ? 3
               : (t == kTdsDecimalN || t == kTdsNumericN) ? 28 : 0;
      return 0;
    // The radix says what the precision counts: bits for real and float, decimal digits for the
    // other numeric types. 0 marks a type that is not numeric.
    case SQL_DESC_NUM_PREC_RADIX:
      if (t == kTdsFlt4 || t == kTdsFlt8) *value = 2;
      else if (t == kTdsIntN || t == kTdsInt1 || t == kTdsBit || t == kTdsInt2 || t == kTdsInt4 ||
               t == kTdsMoney || t == kTdsBitN || t == kTdsDecimalN || t == kTdsNumericN ||
               t == kTdsMoney4 || t == kTdsInt8)
        *value = 10;
      else *value = 0;
      return 0;
    case SQL_DESC_ROWVER: *value = c.userType == 80 ? 1 : 0; return 0;
    // Goes through ColumnName, so an emulated column without an alias counts as unnamed although
    // its record holds a generated name.
    case SQL_DESC_UNNAMED: *value = ColumnName(x, c)[0] == 0 ? 1 : 0; return 0;
    case kColFieldTdsType: *value = c.tdsType; return 0;
    case kColFieldUserType: *value = c.userType; return 0;
    // Looks at two bits of the raw type byte, not at the effective type: 0x27 & 0x30 is 0x20 and
    // answers 1, while 0x38 & 0x30 is 0x30 and answers 0.
    case kColFieldVariableLength: *value = (c.tdsType & 0x30) == 0x20 ? 1 : 0; return 0;
    case kColFieldTdsMaxLength: *value = n; return 0;
    case kColFieldHidden: *value = (c.columnFlags & kColHidden) ? 1 : 0; return 0;
    case kColFieldKey: *value = (c.columnFlags & kColKey) ? 1 : 0; return 0;
    case kColFieldOrderPosition: *value = x.stmt->orderColumns != 0 ? c.orderPosition : 0; return 0;
    case kColFieldComputeCount: {
      const auto* list = static_cast<const ComputeList*>(x.stmt->computeList);
      *value = list != nullptr ? int64_t(list->Count()) : 0;
      return 0;
    }
    case kColFieldComputeId: {
      const auto* list = static_cast<const ComputeList*>(x.stmt->computeList);
      *value = list != nullptr ? list->currentComputeId : 0;
      return 0;
    }
    case kColFieldByList: {
      // The address of the clause's BY column numbers (unsigned 16-bit).
      ComputeInfo* info = CurrentCompute(x.stmt);
      // Without a current COMPUTE row there is no BY list. An existing clause with an empty list
      // succeeds and answers 0. The address points into the clause's own vector, so it is good
      // only as long as that vector is neither changed nor freed.
      if (info == nullptr) return kMsgBadDescriptorIndex;
      *value = info->byColumns.empty() ? 0 : reinterpret_cast<intptr_t>(info->byColumns.data());
      return 0;
    }
    case kColFieldComputeOperand: case kColFieldComputeOperator: {
      // The aggregate is found by comparing addresses, which works because SelectColumn returned a
      // pointer into this same columns vector. A copy of the record would match nothing and leave
      // *value as the caller set it.
      const ComputeInfo* info = CurrentCompute(x.stmt);
      if (info == nullptr) return kMsgBadDescriptorIndex;
      // c is one of the clause's columns: find its aggregate.
      for (const ComputeColumn& cc : info->columns)
        if (&cc.info == &c) *value = field == kColFieldComputeOperand ? cc.operand : cc.op;
      return 0;
    }
    default: return kMsgFieldNotAccepted;
  }
}

// While a COMPUTE row is current, its columns stand in for those of the result set: a clause with
// two aggregates counts 2, however wide the ordinary rows are.
int ColumnCount(StatementHandle* stmt) {
  if (const ComputeInfo* info = CurrentCompute(stmt); info != nullptr) return int(info->columns.size());
  return ResultColumnCount(stmt);
}

// Chooses the column a call asks about: the bookmark column for 0.
// Returns 0 with *column set, SQL_NO_DATA when the statement has no such
// column, or a driver message number.
int SelectColumn(StatementHandle* stmt, int number, ColumnInfo* bookmark, ColumnInfo** column) {
  const int count = ColumnCount(stmt);
  // Tested before the bookmark case, so column 0 of a statement without columns is SQL_NO_DATA
  // even when bookmarks are on.
  if (count == 0 || number < 0) return SQL_NO_DATA;
  if (number == 0) {
    const int64_t use = GetStatementAttributeValue(stmt, SQL_ATTR_USE_BOOKMARKS);
    if (use == SQL_UB_OFF) return kMsgBadDescriptorIndex;
    // The caller's storage arrives uninitialised. Clearing it leaves flags, scale, user type and
    // table number at 0, and the fields below then describe the bookmark. *column points at this
    // storage, so it must outlive the use of the result.
    std::memset(bookmark, 0, sizeof *bookmark);
    bookmark->tdsMaxLength = 8;
    bookmark->head.octetLength = 8;
    // A fixed bookmark is an 8-byte integer (SQL_BIGINT, 19 digits); the other setting makes it 8
    // bytes of SQL_VARBINARY.
    if (use == 1) {
      bookmark->head.type = -5;
      bookmark->tdsType = kTdsIntN;
      bookmark->head.length = 19;
    } else {
      bookmark->head.type = -3;
      bookmark->tdsType = kTdsVarBinary;
      bookmark->head.length = 8;
    }
    *column = bookmark;
    return 0;
  }
  if (number > count) return SQL_NO_DATA;
  // The clause's vector counts from 0, so column 1 is columns[0]. DescRecordAt below takes the
  // column number unchanged.
  if (ComputeInfo* info = CurrentCompute(stmt); info != nullptr) {
    *column = &info->columns[size_t(number - 1)].info;
    return 0;
  }
  *column = static_cast<ColumnInfo*>(DescRecordAt(&stmt->ird, number));
  return *column == nullptr ? SQL_NO_DATA : 0;
}

// Width in bytes of a numeric field's answer.
int FieldWidth(int field) {
  // GetColumnAttribute writes this many bytes and reports the width as the length, from which
  // ColumnAttribute picks the integer type to read back. A width too small for a field's values
  // would cut them off.
  switch (field) {
    case SQL_COLUMN_TYPE: case SQL_DESC_TYPE: case SQL_COLUMN_SCALE: case SQL_DESC_SCALE:
    case SQL_COLUMN_NULLABLE: case SQL_DESC_NULLABLE: case SQL_DESC_UNSIGNED:
    case SQL_DESC_FIXED_PREC_SCALE: case SQL_DESC_UPDATABLE: case SQL_DESC_SEARCHABLE:
    case SQL_DESC_ROWVER: case SQL_DESC_UNNAMED:
      return 2;
    case SQL_COLUMN_PRECISION: case SQL_DESC_AUTO_UNIQUE_VALUE: case SQL_DESC_CASE_SENSITIVE:
    case SQL_DESC_MAXIMUM_SCALE: case SQL_DESC_MINIMUM_SCALE: case SQL_DESC_NUM_PREC_RADIX:
    case kColFieldOrderCount:
      return 4;
    default:
      // The driver's own fields in this range take 4 bytes, except kColFieldByList, whose answer
      // is an address and needs 8. The remaining fields answer 8 bytes.
      return field >= kColFieldTdsType && field <= kColFieldKey && field != kColFieldByList ? 4 : 8;
  }
}

// Narrow widths keep the low bytes of the value. Copying with memcpy puts no alignment demand on
// the application's buffer.
void WriteWidth(SQLPOINTER out, int width, int64_t value) {
  if (out == nullptr) return;
  if (width == 2) {
    const int16_t v = int16_t(value);
    std::memcpy(out, &v, 2);
  } else if (width == 4) {
    const int32_t v = int32_t(value);
    std::memcpy(out, &v, 4);
  } else {
    std::memcpy(out, &value, 8);
  }
}

// The columns of a statement are known: a prepared statement that has not run
// is described, and date/time columns found in the catalog are retyped.
// 0, or -1 with the statement's diagnostics posted.
int KnowColumns(StatementHandle* stmt, int functionCode) {
  // SQL_STILL_EXECUTING is passed on unchanged so that the application repeats the call; other
  // failures become SQL_ERROR. The callers return a non-zero result as it is.
  if (const int described = DescribeResultColumns(stmt, functionCode); described != 0)
    return described == SQL_STILL_EXECUTING ? described : SQL_ERROR;
  // For an open result set only. Columns of a prepared statement that has not run are resolved
  // within DescribeResultColumns.
  if (stmt->resultState == kResultSet) RetypeResolvedColumns(stmt);
  return 0;
}

int Fail(void* handle, int message) {
  PostDiagMessage(handle, message);
  return SQL_ERROR;
}

// A statement that has neither been prepared nor run has nothing to describe.
bool NothingToDescribe(const StatementHandle* stmt) {
  // Lets GetColumnAttribute report an error for such a statement, while one that ran or was
  // described without producing columns answers SQL_NO_DATA.
  return !(stmt->flags & kStmtPrepared) && !(stmt->ird.stateFlags & kDescConsistent) &&
         stmt->resultState == kResultNone;
}

}  // namespace

int ResultColumnCount(StatementHandle* stmt) {
  // An open result set takes precedence. Otherwise the described columns count only while no reply
  // is outstanding; in any other state the answer is 0, which SelectColumn turns into SQL_NO_DATA.
  if (stmt->resultState == kResultSet) return DescRecordCount(&stmt->ird);
  // A prepared statement answers with the columns described for it.
  if ((stmt->flags & kStmtPrepared) && (stmt->ird.stateFlags & kDescConsistent) &&
      !ReplyOutstanding(stmt))
    return DescRecordCount(&stmt->ird);
  return 0;
}

namespace {

// The calls whose describe may be left running and resumed. AbandonDescribe uses the same test to
// tell a pending describe from another pending function, which it must leave alone.
bool StartsAsynchronously(int functionCode) {
  return functionCode == kFunctionColAttribute || functionCode == kFunctionDescribeCol ||
         functionCode == kFunctionNumResultCols;
}

// The describe text has run on the internal statement (result rc): its
// columns become the statement's, or its failure is moved over. The
// internal statement's lock is held.
int TakeDescribedColumns(StatementHandle* stmt, StatementHandle* internal, int rc) {
  ConnectionHandle* conn = stmt->connection;
  // SQL_NO_DATA counts as success here: the text ran and the statement simply has no columns.
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    MoveDiagRecords(stmt, internal);
    FreeStatement(internal, SQL_CLOSE);
    // The batch may have stopped before switching the option off again.
    SetFormatOnly(conn, stmt, 0);
    return -1;
  }
  // The columns of the reply become the statement's.
  if (internal->resultState == kResultSet && internal->ird.records != nullptr) {
    // The old arrays are freed before the new ones are taken over. Ownership moves with the
    // pointers, and the internal statement's are set to null so that closing it below cannot free
    // arrays that now belong to stmt.
    FreeElementArray(stmt, &stmt->ird.records);
    stmt->ird.records = internal->ird.records;
    internal->ird.records = nullptr;
    FreeElementArray(stmt, &stmt->tableNames);
    stmt->tableNames = internal->tableNames;
    internal->tableNames = nullptr;
    stmt->rowColumns = stmt->describedColumns = uint16_t(DescRecordCount(&stmt->ird));
    internal->rowColumns = internal->describedColumns = 0;
  } else if (stmt->ird.records != nullptr) {
    // No result set came back: the array is kept for reuse, but columns from an earlier describe
    // must no longer be counted.
    stmt->ird.records->count = 0;
    stmt->rowColumns = stmt->describedColumns = 0;
  }
  // Set even when there are no columns, so that the next call finds the statement described and
  // does not ask the server again.
  stmt->ird.stateFlags |= kDescConsistent;
  FreeStatement(internal, SQL_CLOSE);
  return 0;
}

// The asynchronous describe this caller started goes on; a cancel of the
// statement meanwhile cancels it.
int ContinueDescribe(StatementHandle* stmt) {
  ConnectionHandle* conn = stmt->connection;
  StatementHandle* internal = conn->internalStatement;
  // The internal statement is shared by the connection, and another statement's describe may have
  // discarded this one. With nothing left to resume, the pending state is cleared, so that the
  // statement can be used again, and a sequence error is posted.
  if (internal == nullptr || internal == stmt ||
      (internal->flags & kStmtAsyncPending) != kStmtAsyncPending) {
    stmt->flags &= ~(kStmtAsyncPending | kStmtCancelRequested);
    stmt->pendingFunction = 0;
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return -1;
  }
  SectionLock internalLock(&internal->mainLock);
  // The application cancels its own statement, but the work runs on the internal one, so the
  // request is handed on before execution resumes.
  if (stmt->flags & kStmtCancelRequested) internal->flags |= kStmtCancelRequested;
  const TransactionStateKept transaction(conn);
  // A null text resumes the batch already under way instead of starting a new one.
  const int rc = ExecuteStatementText(internal, nullptr, SQL_NTS);
  transaction.Restore();
  // The pending flag and function stay set, so the application's next identical call arrives here
  // again.
  if (rc == SQL_STILL_EXECUTING) return rc;
  stmt->flags &= ~(kStmtAsyncPending | kStmtCancelRequested);
  stmt->pendingFunction = 0;
  const int result = TakeDescribedColumns(stmt, internal, rc);
  // The lock covers the take-over of the columns. The date/time lookup runs after it is released,
  // as in DescribeResultColumns.
  internalLock.Release();
  if (result == 0) ResolvePreparedDateTimeColumns(stmt);
  return result;
}

}  // namespace

void AbandonDescribe(StatementHandle* stmt) {
  // Does nothing unless the pending call is one that describes; a pending call of another kind is
  // left as it is.
  if ((stmt->flags & kStmtAsyncPending) != kStmtAsyncPending || !StartsAsynchronously(stmt->pendingFunction))
    return;
  // The statement's own state is cleared first, so it ends up idle even when the internal
  // statement is no longer pending and there is no reply to discard.
  stmt->flags &= ~kStmtAsyncPending;
  stmt->pendingFunction = 0;
  ConnectionHandle* conn = stmt->connection;
  StatementHandle* internal = conn->internalStatement;
  if (internal == nullptr || internal == stmt || (internal->flags & kStmtAsyncPending) != kStmtAsyncPending)
    return;
  SectionLock internalLock(&internal->mainLock);
  DiscardPendingResults(internal);
  internal->flags &= ~kStmtAsyncPending;
  internal->pendingFunction = 0;
  FreeStatement(internal, SQL_CLOSE);
  // The discarded batch may not have reached the point where it switches the option off again, so
  // it is done here for the connection.
  SetFormatOnly(conn, stmt, 0);
}

// Function code 0 names no calling function, so the describe cannot resume a pending one: a
// statement with an asynchronous call under way gets the sequence error.
int DescribePreparedColumns(StatementHandle* stmt) { return DescribeResultColumns(stmt, 0); }

// Describes a prepared statement by running a text built for it on the connection's internal
// statement and moving the resulting columns over. Returns 0 when done or when there is nothing to
// do, -1 with diagnostics posted, or SQL_STILL_EXECUTING, after which the same function must be
// called again.
int DescribeResultColumns(StatementHandle* stmt, int functionCode) {
  if ((stmt->flags & kStmtAsyncPending) == kStmtAsyncPending) {
    if (functionCode != 0 && stmt->pendingFunction == functionCode && StartsAsynchronously(functionCode))
      return ContinueDescribe(stmt);
    // Another function's asynchronous call: out of sequence.
    PostDiagMessage(stmt, kMsgFunctionSequence);
    return -1;
  }
  // A statement that is not prepared, already has a result or still awaits a reply is left alone,
  // and that is no error: its columns, if any, come from the execution.
  if (!(stmt->flags & kStmtPrepared) || stmt->resultState != kResultNone || ReplyOutstanding(stmt))
    return 0;
  if (stmt->ird.stateFlags & kDescConsistent) {
    // Described by the prepare itself.
    ResolvePreparedDateTimeColumns(stmt);
    return 0;
  }
  ConnectionHandle* conn = stmt->connection;
  StatementHandle* internal = conn->internalStatement;
  if (internal == nullptr || internal == stmt) return 0;
  SQLWCHAR* text = nullptr;
  int32_t length = 0;
  if (BuildDescribeText(stmt, &text, &length) != 0) return -1;
  if (text == nullptr) return 0;  // not describable without running it: no columns
  SectionLock internalLock(&internal->mainLock);
  // A describe another statement left under way (it was freed meanwhile)
  // is thrown away first: its reply is not this one's.
  if ((internal->flags & kStmtAsyncPending) == kStmtAsyncPending) {
    DiscardPendingResults(internal);
    internal->flags &= ~kStmtAsyncPending;
    internal->pendingFunction = 0;
    FreeStatement(internal, SQL_CLOSE);
  }
  // An asynchronous statement's describe runs asynchronously on the
  // internal statement; the caller resumes it.
  const int slot = StatementAttributeSlot(SQL_ATTR_ASYNC_ENABLE);
  const bool async = slot >= 0 && StartsAsynchronously(functionCode) && IsStatementActive(stmt) == 1;
  // The attribute belongs to the shared internal statement, so its value is saved, switched on for
  // this run alone and put back right after the execution, whatever that returned.
  const int64_t savedAsync = slot >= 0 ? internal->attributes[slot] : 0;
  if (async) internal->attributes[slot] = SQL_ASYNC_ENABLE_ON;
  const TransactionStateKept transaction(conn);
  const int rc = ExecuteStatementText(internal, text, length);
  transaction.Restore();
  if (slot >= 0) internal->attributes[slot] = savedAsync;
  // Can be freed even when the execution is still going on, because ContinueDescribe resumes with
  // a null text.
  HandleFree(stmt, text);
  if (rc == SQL_STILL_EXECUTING) {
    // Records which function started the describe. A call with another function code while this is
    // pending is refused as out of sequence.
    stmt->flags |= kStmtAsyncPending;
    stmt->pendingFunction = uint8_t(functionCode);
    return rc;
  }
  const int result = TakeDescribedColumns(stmt, internal, rc);
  internalLock.Release();
  if (result == 0) ResolvePreparedDateTimeColumns(stmt);
  return result;
}

// Answers one field of one column. Text fields go through CopyOutText and report their length in
// bytes; numeric fields are written in FieldWidth bytes and report that width. Diagnostics go to
// diag, except those of the describe step, which are posted on the statement.
int GetColumnAttribute(DescriptorHandle* ird, void* diag, int column, int field,
                       SQLPOINTER value, SQLINTEGER bufferLength, SQLINTEGER* lengthOut,
                       int functionCode) {
  StatementHandle* stmt = ird->statement;
  if (const int known = KnowColumns(stmt, functionCode); known != 0) return known;
  // These counts belong to the whole statement and are answered before a column is selected, so
  // the column number is not checked.
  if (field == SQL_DESC_COUNT || field == SQL_COLUMN_COUNT) {
    WriteWidth(value, 8, ColumnCount(stmt));
    if (lengthOut != nullptr) *lengthOut = 8;
    return SQL_SUCCESS;
  }
  if (field == kColFieldOrderCount) {
    WriteWidth(value, 4, stmt->orderColumns);
    if (lengthOut != nullptr) *lengthOut = 4;
    return SQL_SUCCESS;
  }
  const Context x{stmt, stmt->connection, stmt->connection->enableSqlWchar != 0};
  ColumnInfo bookmark;
  ColumnInfo* c = nullptr;
  if (const int selected = SelectColumn(stmt, column, &bookmark, &c); selected != 0) {
    if (selected != SQL_NO_DATA) return Fail(diag, selected);
    // SQL_NO_DATA alone would not tell a column number past the end from a statement that was
    // never prepared or run, so the latter gets a diagnostic of its own.
    if (ColumnCount(stmt) == 0 && NothingToDescribe(stmt)) return Fail(diag, kMsgNoResultDescribed);
    return SQL_NO_DATA;
  }
  if (IsTextField(field)) {
    SQLWCHAR answer[kColumnNameUnits * 3 + 8];
    TextAnswer(x, *c, field, answer, int(sizeof answer / sizeof answer[0]));
    int64_t bytes = 0;
    // The length -3 is SQL_NTS: the answer ends at its terminator.
    const int rc = CopyOutText(diag, answer, -3, value, bufferLength, &bytes);
    if (rc != SQL_ERROR && lengthOut != nullptr) *lengthOut = static_cast<int32_t>(bytes);
    return rc;
  }
  int64_t answer = 0;
  if (const int message = NumericAnswer(x, *c, field, &answer); message != 0)
    return Fail(diag, message);
  const int width = FieldWidth(field);
  WriteWidth(value, width, answer);
  if (lengthOut != nullptr) *lengthOut = width;
  return SQL_SUCCESS;
}

// Fills the outputs that are not null. The size follows the calling function: SQLDescribeCol gets
// characters for Unicode columns, other callers a figure based on bytes. The type is returned in
// the record's own date/time form, which DescribeResultColumn converts.
int DescribeColumnRecord(DescriptorHandle* ird, void* diag, int column, SQLWCHAR* name,
                         SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                         int64_t* size, SQLSMALLINT* precision, SQLSMALLINT* scale,
                         SQLSMALLINT* nullable, int functionCode) {
  StatementHandle* stmt = ird->statement;
  if (const int known = KnowColumns(stmt, functionCode); known != 0) return known;
  const Context x{stmt, stmt->connection, stmt->connection->enableSqlWchar != 0};
  ColumnInfo bookmark;
  ColumnInfo* c = nullptr;
  if (const int selected = SelectColumn(stmt, column, &bookmark, &c); selected != 0)
    return selected == SQL_NO_DATA ? SQL_NO_DATA : Fail(diag, selected);
  int result = SQL_SUCCESS;
  if (name != nullptr || nameLength != nullptr) {
    // The name's buffer length counts characters; a refused one leaves
    // every output as it was.
    int64_t bytes = 0;
    const int copied = CopyOutText(diag, ColumnName(x, *c), -3, name, bufferLength, &bytes, TextUnit::kUnits);
    if (copied == SQL_ERROR) return SQL_ERROR;
    // The copier reports bytes even though the buffer was given in units, so the count is halved.
    if (nameLength != nullptr) *nameLength = SQLSMALLINT(bytes / 2);
    // A truncated name is a warning, not a failure: the remaining outputs are still filled, and
    // the warning is returned at the end.
    if (copied == SQL_SUCCESS_WITH_INFO) result = SQL_SUCCESS_WITH_INFO;
  }
  if (nullable != nullptr)
    *nullable = (c->columnFlags & kColNullabilityUnknown) ? 2 : IsNullable(*c) ? 1 : 0;
  if (type != nullptr) *type = SqlType(x, *c);
  const bool odbc3 = !ConnOdbc2(x.conn);
  // The record's code and not the answer of SqlType, which may already have turned a wide code
  // into a narrow one and would hide that the length counts bytes. It is read after the SqlType
  // call, which may correct it.
  const int16_t code = c->head.type;
  if (size != nullptr) {
    int64_t n = c->head.length;
    if (odbc3 && code == 7) n = 24;
    else if (odbc3 && code == 6) n = 53;
    else if (IsWideSqlType(code)) {
      // For nvarchar(50), a length of 100 bytes, SQLDescribeCol gets 50. Other callers get 100, or
      // 150 when applicationWideCharMode is not 1; the long type -10 keeps its byte count. Without
      // wide characters the result is then multiplied by the client encoding's maximum.
      if (functionCode == kFunctionDescribeCol) n /= 2;
      else if (x.conn->applicationWideCharMode != 1 && code != -10) n = n / 2 * 3;
      if (!x.wide) n *= MaxBytesPerChar(x.conn);
    }
    if (Emulated e; EmulatedColumn(x, *c, &e)) n = e.precision;
    *size = FieldRange(n);
  }
  if (precision != nullptr) {
    // The same figure SQL_DESC_PRECISION answers.
    int64_t p = 0;
    // The result can be ignored because this field is answered for every column. The figure is
    // capped below, as a long column's size does not fit a SQLSMALLINT.
    NumericAnswer(x, *c, SQL_DESC_PRECISION, &p);
    *precision = SQLSMALLINT(p > SHRT_MAX ? SHRT_MAX : p);
  }
  if (scale != nullptr) {
    *scale = c->head.scale;
    if (Emulated e; EmulatedColumn(x, *c, &e)) *scale = SQLSMALLINT(e.scale);
  }
  return result;
}

int DescribeResultColumn(SQLHSTMT handle, SQLUSMALLINT column, SQLWCHAR* name,
                        SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                        SQLULEN* columnSize, SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable) {
  // No diagnostic is possible here: without a valid handle there is no list to post it on.
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  int64_t size = 0;
  SQLSMALLINT internalType = 0;
  int result = DescribeColumnRecord(&stmt->ird, stmt, column, name, bufferLength, nameLength,
                                    &internalType, &size, nullptr, decimalDigits, nullable,
                                    kFunctionDescribeCol);
  // Inside the driver SQL_NO_DATA means that the column does not exist. The application gets an
  // error instead, worded by whether the statement has any columns at all.
  if (result == SQL_NO_DATA)
    result = Fail(stmt, DescRecordCount(&stmt->ird) > 0 ? kMsgBadDescriptorIndex : kMsgNoColumns);
  if (SQL_SUCCEEDED(result)) {
    // Date/time codes are converted to the ODBC 3 values: 9, 10 and 11 become 91, 92 and 93.
    if (type != nullptr)
      *type = IsDateTimeCode(internalType) ? SQLSMALLINT(internalType + 82) : internalType;
    if (columnSize != nullptr) *columnSize = SQLULEN(size < 0 ? 0 : size);
  }
  return result;
}

int ColumnAttribute(SQLHSTMT handle, SQLUSMALLINT column, SQLUSMALLINT field,
                         SQLPOINTER text, SQLSMALLINT bufferLength, SQLSMALLINT* stringLength,
                         SQLLEN* numeric) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  int result;
  SQLINTEGER length = 0;
  // A text field writes straight into the application's buffer and leaves *numeric untouched; any
  // other field writes to *numeric and leaves the text buffer untouched.
  if (IsTextField(field)) {
    result = GetColumnAttribute(&stmt->ird, stmt, column, field, text, bufferLength, &length,
                                kFunctionColAttribute);
  } else {
    // Narrow answers are widened to 8 bytes with their sign.
    uint8_t raw[8] = {};
    result = GetColumnAttribute(&stmt->ird, stmt, column, field, raw, 8, &length,
                                kFunctionColAttribute);
    if (SQL_SUCCEEDED(result) && numeric != nullptr) {
      int64_t v = 0;
      // Reading at the reported width keeps the sign: a 2-byte -9 (0xFFF7) becomes -9 in 8 bytes,
      // where copying the raw bytes alone would give 65527 on a little-endian machine.
      if (length == 2) { int16_t n; std::memcpy(&n, raw, 2); v = n; }
      else if (length == 4) { int32_t n; std::memcpy(&n, raw, 4); v = n; }
      else std::memcpy(&v, raw, 8);
      *numeric = SQLLEN(v);
    }
    // The application receives a SQLLEN whatever the field's own width, so the length reported for
    // numeric fields is 8.
    length = 8;
  }
  if (result == SQL_NO_DATA)
    result = Fail(stmt, DescRecordCount(&stmt->ird) > 0 ? kMsgBadDescriptorIndex : kMsgNoColumns);
  // Set after a truncated text answer too, since SQL_SUCCESS_WITH_INFO counts as success. On an
  // error the output keeps its old value.
  if (SQL_SUCCEEDED(result) && stringLength != nullptr) *stringLength = SQLSMALLINT(length);
  return result;
}
