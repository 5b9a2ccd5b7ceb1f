// The describing exports: date, time, datetime2 and datetimeoffset columns,
// which the platform driver describes as Unicode text, are reported with the
// ODBC date/time types, and select-list literals the large-numeric
// emulation sent as text are reported as SQL_NUMERIC with their own alias.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"
#include "windows/mapper/rewrite/describe.h"
#include "windows/mapper/sql/analyser.h"

namespace {

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// columnInfo returns a reference, so it needs an object that outlives the call for column numbers
// it has no record of. Callers test reportedType first and leave the platform's description alone
// when it is zero.
const mapper::DateTimeColumnInfo kNotDateTime{};
const char16_t kIrdNotFound[] = u"IRD not found";

bool inList(int field, std::initializer_list<int> list) {
  for (int f : list)
    if (f == field) return true;
  return false;
}

// The truncation warning; the platform's own records of a successful call
// are copied first so that they stay readable beside it.
void postTruncation(SSErrorList* list, SQLSMALLINT type, SQLHANDLE real, SQLRETURN rc) {
  // The copy happens while the list is still empty, which puts the platform's records ahead of the
  // warning and keeps them from being copied twice.
  if (list->empty() && rc == SQL_SUCCESS_WITH_INFO) copyRealDiagRecords(list, type, real, rc);
  // The record goes to the installed list, not to the list argument, so callers need a ListInstall
  // for that same list in force.
  addWarning(153);
}

// Caps the upper end for callers whose length field is 16 bits: a full length of 40000 is reported
// as 32767 instead of wrapping to a negative number.
SQLSMALLINT clampShort(long long n) { return static_cast<SQLSMALLINT>(n > SHRT_MAX ? SHRT_MAX : n); }
SQLINTEGER clampInt(long long n) { return static_cast<SQLINTEGER>(n > INT_MAX ? INT_MAX : n); }

// The alias node a platform column name "Norvik_Numeric_Emulation<n>" names.
const mapper::NumericAliasNode* aliasFor(HstmtTable* stmt, const SQLWCHAR* name, long long length) {
  // Both steps can end in null: a name that carries no alias number gives 0, and a number with no
  // node in this statement's aliases gives whatever aliasNode finds. Callers treat null as an
  // ordinary column.
  if (!stmt || length <= 0) return nullptr;
  long n = mapper::numericAliasNumber(reinterpret_cast<const mapper::unit*>(name), static_cast<std::size_t>(length));
  return n ? mapper::aliasNode(stmt->aliases, n) : nullptr;
}

// Needs no statement, unlike aliasFor, so the descriptor functions can recognise an emulated
// column even when the descriptor has no owner to look the alias up in.
long aliasNumber(const SQLWCHAR* name, long long length) {
  return length > 0 ? mapper::numericAliasNumber(reinterpret_cast<const mapper::unit*>(name),
                                                  static_cast<std::size_t>(length))
                    : 0;
}

// Success means exactly 0 here. That is sufficient because analyseResultColumns turns a success
// with info from the analyser into 0, so any other value is a failure the caller hands back
// through rc.
bool analyseSaved(HstmtTable* stmt, SQLRETURN* rc) {
  *rc = analyseResultColumns(stmt, stmt->savedText, static_cast<long long>(stmt->savedTextLength));
  return *rc == 0;
}

}  // namespace

// Prepares one empty record per select-list item; the types themselves are found later by
// columnInfo, one column at a time. The describing calls may all come through here, since
// resultAnalysed makes repeated calls cheap.
SQLRETURN analyseResultColumns(HstmtTable* stmt, const ushort* text, long long length) {
  // Once resultAnalysed is set the text argument is no longer looked at, so code that gives the
  // statement new text must also clear the flag or the old columns keep being reported.
  if (!stmt->dbc->options.reportDateTimeType || stmt->resultAnalysed) return 0;
  int rc = analyseStatement(stmt, text, length);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return static_cast<SQLRETURN>(rc);
  stmt->resultAnalysed = 1;
  // The pointer and count are reset before the new allocation, so if that fails columnInfo sees a
  // count of 0 and answers kNotDateTime rather than reading freed memory.
  std::free(stmt->columnInfos);
  stmt->columnInfos = nullptr;
  stmt->columnInfoCount = 0;
  int count = stmt->analyser ? stmt->analyser->itemCount() : 0;
  // At least one element is requested because calloc may return null for a size of zero, which the
  // next test would take for lack of memory.
  auto* records = static_cast<mapper::DateTimeColumnInfo*>(
      std::calloc(count > 0 ? static_cast<std::size_t>(count) : 1, sizeof(mapper::DateTimeColumnInfo)));
  if (!records) {
    WyErrorKeeper::addMemoryError();
    return SQL_ERROR;
  }
  // Bit 0 of unresolved marks a record whose type has yet to be looked up; columnInfo clears it on
  // first use.
  for (int i = 0; i < count; ++i) records[i].unresolved = 1;
  stmt->columnInfos = records;
  stmt->columnInfoCount = count;
  return 0;
}

// Column numbers are 1-based as in ODBC, so column 3 reads columnInfos[2]. Number 0, the bookmark
// column, and numbers past the analysed items get kNotDateTime. The returned reference points into
// the statement's array and is dead once a new analysis frees it.
const mapper::DateTimeColumnInfo& columnInfo(HstmtTable* stmt, long n) {
  if (n < 1 || n > stmt->columnInfoCount) return kNotDateTime;
  mapper::DateTimeColumnInfo& r = stmt->columnInfos[n - 1];
  // The lookup runs on first use, so a statement whose columns are not asked about does not pay
  // for it.
  if (r.unresolved & 1) {
    resolveColumnType(stmt, &r, static_cast<int>(n));
    // -9 is SQL_WVARCHAR. The value is still nonzero, so callers go on to kindAnswers, where the
    // same option is passed in and decides whether the column is described as text.
    if (r.kind == 8 && !stmt->dbc->options.fetchTSWTZasTimestamp) r.reportedType = -9;
    // Clears bit 0 alone and keeps the other bits of the field as they were.
    r.unresolved &= static_cast<std::uint8_t>(~1u);
  }
  return r;
}

// Called for its side effect: each columnInfo call fills its record, and the returned reference is
// dropped.
void resolveAllColumns(HstmtTable* stmt) {
  for (long n = 1; n <= stmt->columnInfoCount; ++n) columnInfo(stmt, n);
}

// The platform describes the column first, straight into the caller's buffers, and the answers are
// then overwritten where the column turns out to be a date/time one or an emulated numeric. The
// date/time check comes first and returns, so a column is rewritten by one of the two at most.
extern "C" SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT h, SQLUSMALLINT col, SQLWCHAR* name, SQLSMALLINT length,
                                            SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLULEN* size,
                                            SQLSMALLINT* digits, SQLSMALLINT* nullable) {
  auto* stmt = static_cast<HstmtTable*>(h);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  const MapperOptions& o = stmt->dbc->options;
  if (!o.reportDateTimeType && !o.supportNumericPrecisionGreaterThan38)
    return REAL(SQLDescribeColW)(stmt->real, col, name, length, nameLength, type, size, digits, nullable);
  SSErrorList* list = &stmt->errors;
  ListInstall install(list);
  SQLRETURN rc;
  // Analysis has to come before columnInfo is used below, because it creates the records. A
  // failure ends the call before the platform is asked.
  if (o.reportDateTimeType && stmt->savedText && !analyseSaved(stmt, &rc)) return finalReturnCode(list, rc);
  SQLWCHAR platformName[30] = {};
  SQLSMALLINT platformNameLength = 0;
  bool haveName = false;
  // The alias number is read from the platform's column name, and the caller's name buffer may be
  // null or too short to hold it, so the name is fetched into a local buffer first. The other
  // outputs written here are overwritten by the main call below.
  if (o.supportNumericPrecisionGreaterThan38)
    haveName = succeeded(REAL(SQLDescribeColW)(stmt->real, col, platformName, 30, &platformNameLength, type, size,
                                               digits, nullable));
  SQLSMALLINT localType = 0;
  SQLULEN localSize = 0;
  // The test after the platform call reads both type and size, which a caller may pass as null, so
  // locals stand in for them.
  if (o.reportDateTimeType) {
    if (!type) type = &localType;
    if (!size) size = &localSize;
  }
  rc = REAL(SQLDescribeColW)(stmt->real, col, name, length, nameLength, type, size, digits, nullable);
  if (!succeeded(rc)) return finalReturnCode(list, rc);
  // A cheap filter on the character count before any type lookup: the shortest text is a time
  // without fraction, hh:mm:ss, 8 characters, and the longest a datetimeoffset with seven fraction
  // digits, 10 + 1 + 16 + 1 + 6 = 34. An ordinary nvarchar(10) passes too, so columnInfo has the
  // final word.
  if (o.reportDateTimeType && *type == SQL_WVARCHAR && *size >= 8 && *size <= 34) {
    const mapper::DateTimeColumnInfo& r = columnInfo(stmt, col);
    if (r.reportedType) {
      mapper::KindAnswers k = mapper::kindAnswers(r, o.fetchTWFVudTime, o.fetchTSWTZasTimestamp);
      // When the kind is to be seen as text, the platform's description already says so and is
      // left untouched.
      if (!k.asText) {
        *type = k.concise;
        *size = static_cast<SQLULEN>(k.size);
        if (digits) *digits = k.digits;
      }
      return finalReturnCode(list, rc);
    }
  }
  if (haveName) {
    // The platform reports the full length of a name even when it cut it, while the buffer holds
    // 29 units and a terminator. A 64-character column name reports 64, so the length is capped at
    // 29 to stay inside the buffer.
    if (const mapper::NumericAliasNode* node = aliasFor(stmt, platformName, platformNameLength < 29 ? platformNameLength : 29)) {
      if (type) *type = SQL_NUMERIC;
      if (size) *size = static_cast<SQLULEN>(node->precision);
      if (digits) *digits = node->scale;
      long long full = 0;
      int cut = mapper::copyTextChars(node->alias, node->aliasLength, reinterpret_cast<mapper::unit*>(name), length,
                                      &full);
      // The caller is told the alias's full length even when the copy was cut, which lets it retry
      // with a larger buffer.
      if (nameLength) *nameLength = clampShort(full);
      // The platform's own name may not have fitted where the alias does.
      rc = SQL_SUCCESS;
      if (cut) postTruncation(list, SQL_HANDLE_STMT, stmt->real, rc);
    }
  }
  return finalReturnCode(list, rc);
}

// Date/time columns are answered entirely from the analysis, without asking the platform for the
// field. For emulated numerics the platform is asked for the name and then for the field, and its
// answer is replaced afterwards.
extern "C" SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER text,
                                             SQLSMALLINT length, SQLSMALLINT* outLength, SQLLEN* numeric) {
  auto* stmt = static_cast<HstmtTable*>(h);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  const MapperOptions& o = stmt->dbc->options;
  SSErrorList* list = &stmt->errors;
  // Fields outside this list do not depend on the date/time type and go to the platform without
  // triggering the analysis.
  if (o.reportDateTimeType && stmt->savedText &&
      inList(field, {2, 3, 4, 5, 14, 27, 28, 29, 1002, 1003, 1005, 1006, 1007, 1013})) {
    ListInstall install(list);
    SQLRETURN rc;
    if (!analyseSaved(stmt, &rc)) return finalReturnCode(list, rc);
    const mapper::DateTimeColumnInfo& r = columnInfo(stmt, col);
    mapper::KindAnswers k{};
    if (r.reportedType) k = mapper::kindAnswers(r, o.fetchTWFVudTime, o.fetchTSWTZasTimestamp);
    // A kind without a subcode has no answer of its own for the interval code, so that one field
    // falls through to the platform.
    if (r.reportedType && !(field == SQL_DESC_DATETIME_INTERVAL_CODE && !k.hasSubcode)) {
      const char* answer = nullptr;
      long long value = 0;
      switch (field) {
        case SQL_DESC_CONCISE_TYPE: value = k.concise; break;
        // The ODBC 2 field SQL_COLUMN_LENGTH and the ODBC 3 field SQL_DESC_LENGTH are different
        // identifiers with different meanings, so they take their values from different members
        // and must not be merged.
        case SQL_COLUMN_LENGTH: value = k.columnLength; break;
        case SQL_COLUMN_PRECISION:
        case SQL_DESC_PRECISION: value = k.size; break;
        case SQL_COLUMN_SCALE:
        case SQL_DESC_SCALE: value = k.digits; break;
        case SQL_DESC_TYPE: value = k.verbose; break;
        case SQL_DESC_LENGTH: value = r.columnSize; break;
        case SQL_DESC_DATETIME_INTERVAL_CODE: value = k.subcode; break;
        case SQL_DESC_OCTET_LENGTH: value = k.octetLength; break;
        case SQL_DESC_TYPE_NAME:
        case SQL_DESC_LOCAL_TYPE_NAME: answer = k.typeName; break;
        case SQL_DESC_LITERAL_PREFIX: answer = k.prefix; break;
        // Of the fields let in by the list above, the literal suffix is the one left for this
        // branch. A field added to that list needs its own case, or it will be answered with the
        // suffix.
        default: answer = k.suffix; break;
      }
      // answer stays null for the numeric fields, so it also tells which of the caller's two
      // outputs is to be filled.
      if (!answer) {
        if (numeric) *numeric = static_cast<SQLLEN>(value);
        return finalReturnCode(list, SQL_SUCCESS);
      }
      long long bytes = 0;
      int cut = mapper::copyAsciiBytes(answer, text, length, &bytes);
      if (outLength) *outLength = clampShort(bytes);
      if (cut) addWarning(153);
      return finalReturnCode(list, SQL_SUCCESS);
    }
  }
  bool aliasField = o.supportNumericPrecisionGreaterThan38 &&
                    inList(field, {1, 3, 4, 5, 14, 1002, 1003, 1005, 1006, 1011});
  SQLWCHAR platformName[128] = {};
  SQLSMALLINT platformNameBytes = 0;
  if (aliasField) {
    // The requested field is usually not the name, so the name needs a question of its own. If it
    // fails, the platform's return code is passed on and the field is not asked for.
    SQLRETURN got = REAL(SQLColAttributeW)(stmt->real, col, SQL_DESC_NAME, platformName, sizeof platformName,
                                           &platformNameBytes, nullptr);
    if (!succeeded(got)) return got;
  }
  SQLRETURN rc = REAL(SQLColAttributeW)(stmt->real, col, field, text, length, outLength, numeric);
  if (!aliasField || !succeeded(rc)) return rc;
  // The platform counts bytes and the alias lookup counts UTF-16 units: Norvik_Numeric_Emulation7
  // comes back as 50 bytes, 25 units. The cap of 127 leaves out the terminator of the 128-unit
  // buffer.
  long long nameUnits = platformNameBytes / 2 < 127 ? platformNameBytes / 2 : 127;
  const mapper::NumericAliasNode* node = aliasFor(stmt, platformName, nameUnits);
  if (!node) return rc;
  ListInstall install(list);
  switch (field) {
    case SQL_COLUMN_NAME:
    case SQL_DESC_NAME: {
      long long bytes = 0;
      int cut = mapper::copyTextBytes(node->alias, node->aliasLength, text, length, &bytes);
      if (outLength) *outLength = clampShort(bytes);
      rc = SQL_SUCCESS;
      if (cut) postTruncation(list, SQL_HANDLE_STMT, stmt->real, rc);
      break;
    }
    case SQL_DESC_TYPE_NAME: {
      long long bytes = 0;
      // rc is still the platform's own here, so when it came with info its records are copied
      // ahead of the warning.
      if (mapper::copyAsciiBytes("numeric", text, length, &bytes)) postTruncation(list, SQL_HANDLE_STMT, stmt->real, rc);
      if (outLength) *outLength = clampShort(bytes);
      break;
    }
    case SQL_DESC_TYPE:
      if (numeric) *numeric = SQL_NUMERIC;
      break;
    case SQL_COLUMN_SCALE:
    case SQL_DESC_SCALE:
      if (numeric) *numeric = node->scale;
      break;
    default:  // lengths and precisions
      if (numeric) *numeric = node->precision;
      break;
  }
  return finalReturnCode(list, rc);
}

// Date/time fields are answered from the owner statement's analysis and return early. Otherwise
// the platform's answer is fetched and then corrected for emulated numerics, and a refused radix
// question is answered from the column's type.
extern "C" SQLRETURN SQL_API SQLGetDescFieldW(SQLHDESC h, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                                             SQLINTEGER length, SQLINTEGER* outLength) {
  auto* desc = static_cast<HdescTable*>(h);
  if (!desc) return SQL_INVALID_HANDLE;
  desc->errors.clear();
  // The column records and aliases belong to a statement, so a descriptor can use them only
  // through its owner, which may be null.
  HstmtTable* owner = desc->ownerStatement;
  // Without a connection there are no options to consult, so the call goes through unchanged.
  if (!desc->dbc) return REAL(SQLGetDescFieldW)(desc->real, record, field, value, length, outLength);
  const MapperOptions& o = desc->dbc->options;
  SSErrorList* list = &desc->errors;
  SQLWCHAR platformName[128] = {};
  SQLINTEGER platformNameBytes = 0;
  bool haveName = false;
  if (o.supportNumericPrecisionGreaterThan38 && inList(field, {14, 1002, 1003, 1005, 1006, 1011})) {
    // Only a name tells an emulated column: a descriptor that has none (or
    // refuses the question) gets the caller's field as it is.
    SQLRETURN got = REAL(SQLGetDescFieldW)(desc->real, record, SQL_DESC_NAME, platformName, sizeof platformName,
                                           &platformNameBytes);
    haveName = succeeded(got);
  }
  ListInstall install(list);
  // Stores a 16-bit field and its size, tolerating null for either output. It must be used just
  // for fields that ODBC defines as SQLSMALLINT.
  auto small = [&](long long v) {
    if (value) *static_cast<SQLSMALLINT*>(value) = static_cast<SQLSMALLINT>(v);
    if (outLength) *outLength = sizeof(SQLSMALLINT);
  };
  if (o.reportDateTimeType && owner && owner->savedText &&
      inList(field, {2, 14, 27, 28, 29, 1002, 1003, 1005, 1006, 1007})) {
    SQLRETURN rc;
    if (!analyseSaved(owner, &rc)) return finalReturnCode(list, rc);
    const mapper::DateTimeColumnInfo& r = columnInfo(owner, record);
    mapper::KindAnswers k{};
    if (r.reportedType) k = mapper::kindAnswers(r, o.fetchTWFVudTime, o.fetchTSWTZasTimestamp);
    if (r.reportedType && !(field == SQL_DESC_DATETIME_INTERVAL_CODE && !k.hasSubcode)) {
      const char* answer = nullptr;
      switch (field) {
        case SQL_DESC_CONCISE_TYPE: small(k.concise); break;
        case SQL_DESC_TYPE: small(k.verbose); break;
        case SQL_DESC_LENGTH:
          // SQL_DESC_LENGTH is a SQLULEN, wider than the neighbouring fields. Writing it through
          // small would leave the upper bytes of the caller's variable unset.
          if (value) *static_cast<SQLULEN*>(value) = static_cast<SQLULEN>(k.descLength);
          if (outLength) *outLength = sizeof(SQLULEN);
          break;
        case SQL_DESC_PRECISION: small(k.size); break;
        case SQL_DESC_SCALE: small(k.digits); break;
        case SQL_DESC_DATETIME_INTERVAL_CODE: small(k.subcode); break;
        case SQL_DESC_LITERAL_PREFIX: answer = k.prefix; break;
        case SQL_DESC_LITERAL_SUFFIX: answer = k.suffix; break;
        // Both type name fields, 14 and 29, end here.
        default: answer = k.typeName; break;
      }
      if (answer) {
        long long bytes = 0;
        if (mapper::copyAsciiBytes(answer, value, length, &bytes)) addWarning(153);
        if (outLength) *outLength = clampInt(bytes);
      }
      return finalReturnCode(list, SQL_SUCCESS);
    }
  }
  SQLRETURN rc = REAL(SQLGetDescFieldW)(desc->real, record, field, value, length, outLength);
  // Record 0 is the bookmark record and is left out.
  if (haveName && value && record > 0 && succeeded(rc)) {
    long long units = platformNameBytes / 2 < 127 ? platformNameBytes / 2 : 127;
    if (aliasNumber(platformName, units)) {
      // The name says the column is emulated, but the aliases are held by the statement. Without
      // an owner the true alias and precision cannot be found, so the call fails even though the
      // platform succeeded.
      if (!owner) {
        addError(209, reinterpret_cast<const ushort*>(kIrdNotFound));
        return finalReturnCode(list, SQL_ERROR);
      }
      if (const mapper::NumericAliasNode* node = aliasFor(owner, platformName, units)) {
        switch (field) {
          case SQL_DESC_TYPE_NAME: {
            long long bytes = 0;
            if (mapper::copyAsciiBytes("numeric", value, length, &bytes))
              postTruncation(list, SQL_HANDLE_DESC, desc->real, rc);
            if (outLength) *outLength = clampInt(bytes);
            break;
          }
          case SQL_DESC_TYPE: small(SQL_NUMERIC); break;
          case SQL_DESC_LENGTH:
            *static_cast<SQLULEN*>(value) = static_cast<SQLULEN>(node->precision);
            if (outLength) *outLength = sizeof(SQLULEN);
            break;
          case SQL_DESC_PRECISION: small(node->precision); break;
          case SQL_DESC_SCALE: small(node->scale); break;
          default: {  // the name
            long long bytes = 0;
            rc = SQL_SUCCESS;
            if (mapper::copyTextBytes(node->alias, node->aliasLength, value, length, &bytes))
              postTruncation(list, SQL_HANDLE_DESC, desc->real, rc);
            if (outLength) *outLength = clampInt(bytes);
            break;
          }
        }
      }
    }
  }
  // The platform's refusal of the radix field is replaced by an answer worked out from the type:
  // 10 for the exact numeric types, 2 for the approximate ones and 0 for the rest. An integer
  // column, type 4, gives 10; a varchar column, type 12, gives 0.
  if (rc == SQL_ERROR && field == SQL_DESC_NUM_PREC_RADIX && value) {
    SQLSMALLINT type = 0;
    // The failed type question has replaced the platform's records on this handle, so the original
    // question is asked again to bring back the code and records that belong to the caller's
    // field.
    if (!succeeded(REAL(SQLGetDescFieldW)(desc->real, record, SQL_DESC_TYPE, &type, sizeof type, nullptr)))
      return finalReturnCode(list, REAL(SQLGetDescFieldW)(desc->real, record, field, value, length, outLength));
    SQLINTEGER radix = 0;
    if (inList(type, {-150, -7, -6, -5, 2, 3, 4, 5}))
      radix = 10;
    else if (inList(type, {6, 7, 8}))
      radix = 2;
    *static_cast<SQLINTEGER*>(value) = radix;
    if (outLength) *outLength = sizeof(SQLINTEGER);
    rc = SQL_SUCCESS;
  }
  return finalReturnCode(list, rc);
}

// Follows the same course as SQLDescribeColW, with two differences: lengths are in bytes, and
// date/time types are given in ODBC's verbose form, a general type plus a subcode.
extern "C" SQLRETURN SQL_API SQLGetDescRecW(SQLHDESC h, SQLSMALLINT record, SQLWCHAR* name, SQLSMALLINT nameMax,
                                           SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLSMALLINT* subtype,
                                           SQLLEN* lengthOut, SQLSMALLINT* precision, SQLSMALLINT* scale,
                                           SQLSMALLINT* nullable) {
  auto* desc = static_cast<HdescTable*>(h);
  if (!desc) return SQL_INVALID_HANDLE;
  desc->errors.clear();
  HstmtTable* owner = desc->ownerStatement;
  if (!desc->dbc || (!desc->dbc->options.reportDateTimeType && !desc->dbc->options.supportNumericPrecisionGreaterThan38))
    return REAL(SQLGetDescRecW)(desc->real, record, name, nameMax, nameLength, type, subtype, lengthOut, precision,
                                scale, nullable);
  const MapperOptions& o = desc->dbc->options;
  SSErrorList* list = &desc->errors;
  ListInstall install(list);
  SQLWCHAR platformName[30] = {};
  SQLSMALLINT platformNameLength = 0;
  bool haveName = false;
  // Fetches just the name, into a local buffer, so that a short or null name buffer from the
  // caller cannot hide the alias number.
  if (o.supportNumericPrecisionGreaterThan38 && record > 0)
    haveName = succeeded(REAL(SQLGetDescRecW)(desc->real, record, platformName, 30, &platformNameLength, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr));
  SQLSMALLINT localType = 0;
  SQLLEN localLength = 0;
  // The date/time test below reads both values, and it applies only when there is an owner, so the
  // locals are needed only then.
  if (owner) {
    if (!type) type = &localType;
    if (!lengthOut) lengthOut = &localLength;
  }
  SQLRETURN rc = REAL(SQLGetDescRecW)(desc->real, record, name, nameMax, nameLength, type, subtype, lengthOut,
                                      precision, scale, nullable);
  if (!succeeded(rc)) return finalReturnCode(list, rc);
  // The same filter as in SQLDescribeColW but in bytes, two per character: 8 characters are 16
  // bytes and 34 are 68, both within 15 to 69.
  if (owner && o.reportDateTimeType && *type == SQL_WVARCHAR && *lengthOut >= 15 && *lengthOut <= 69 &&
      owner->savedText) {
    SQLRETURN analysed;
    if (!analyseSaved(owner, &analysed)) return finalReturnCode(list, analysed);
    const mapper::DateTimeColumnInfo& r = columnInfo(owner, record);
    if (r.reportedType) {
      mapper::KindAnswers k = mapper::kindAnswers(r, o.fetchTWFVudTime, o.fetchTSWTZasTimestamp);
      // The outputs are set as a group in either branch, because the platform's values describe
      // its text form of the column.
      if (k.asText) {
        *type = SQL_WVARCHAR;
        if (subtype) *subtype = 0;
        *lengthOut = r.columnSize;
        if (precision) *precision = 0;
        if (scale) *scale = 0;
      } else {
        *type = SQL_DATETIME;
        // SQL_DATETIME alone does not tell a date from a timestamp; the subcode does. In ODBC a
        // timestamp is type 9 with subcode 3.
        if (subtype) *subtype = k.subcode;
        *lengthOut = 0;
        if (precision) *precision = static_cast<SQLSMALLINT>(k.size);
        if (scale) *scale = k.digits;
      }
      return finalReturnCode(list, rc);
    }
  }
  // Capped for the same reason as in SQLDescribeColW: the reported length may exceed the 29 units
  // held.
  long long units = platformNameLength < 29 ? platformNameLength : 29;
  // The number is checked apart from the lookup so that an emulated column without an owner gives
  // an error instead of passing as an ordinary text column.
  if (haveName && aliasNumber(platformName, units)) {
    if (!owner) {
      addError(209, reinterpret_cast<const ushort*>(kIrdNotFound));
      return finalReturnCode(list, SQL_ERROR);
    }
    if (const mapper::NumericAliasNode* node = aliasFor(owner, platformName, units)) {
      if (type) *type = SQL_NUMERIC;
      if (lengthOut) *lengthOut = node->precision;
      if (precision) *precision = node->precision;
      if (scale) *scale = node->scale;
      long long full = 0;
      int cut = mapper::copyTextChars(node->alias, node->aliasLength, reinterpret_cast<mapper::unit*>(name), nameMax,
                                      &full);
      if (nameLength) *nameLength = clampShort(full);
      rc = SQL_SUCCESS;
      if (cut) postTruncation(list, SQL_HANDLE_DESC, desc->real, rc);
    }
  }
  return finalReturnCode(list, rc);
}
