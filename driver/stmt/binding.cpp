// Column and parameter binding.
#include "driver/stmt/binding.h"

#include <cstring>

#include "driver/core/diagnostics.h"
#include "driver/stmt/call_states.h"
#include "driver/stmt/descriptors.h"
#include "driver/stmt/parameter_description.h"
#include "driver/tds/column_info.h"
#include "driver/stmt/statement.h"
#include "driver/sqltext/parameter_markers.h"

namespace {

// ODBC type codes: 1, 12 and -1 are the narrow character types, -8, -9 and -10 the wide ones.
bool IsCharacterSql(int t) {
  return t == 1 || t == 12 || t == -1 || t == -8 || t == -9 || t == -10;
}

bool IsNumericSql(int t) {
  return t == -7 || t == -6 || t == -5 || t == 2 || t == 3 || t == 4 || t == 5 || t == 6 || t == 7 || t == 8;
}

// Types whose length is their size in characters or bytes.
bool IsLengthType(int t) {
  // DefineParamRecord uses this to decide whether a different length alone makes a new definition.
  switch (t) {
    case 1: case 12: case -1: case -2: case -3: case -4: case -8: case -9: case -10:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns 0 for a type without a default. No case of IsPermittedParamPair accepts 0, so
// BindParameter then refuses the bind as an unsupported conversion.
int DefaultCTypeForSqlType(int sqlType) {
  switch (sqlType) {
    case -11: case 1: case 2: case 3: case -1: case 12: return SQL_C_CHAR;
    case -10: case -9: case -8: return SQL_C_WCHAR;
    case -7: return SQL_C_BIT;
    case -6: return SQL_C_UTINYINT;
    case -5: return SQL_C_SBIGINT;
    case -4: case -3: case -2: return SQL_C_BINARY;
    case 4: return SQL_C_SLONG;
    case 5: return SQL_C_SSHORT;
    case 6: case 8: return SQL_C_DOUBLE;
    case 7: return SQL_C_FLOAT;
    case 9: case 10: case 11: return sqlType;
    default: return 0;
  }
}

// Expects date and time codes already brought down to 9, 10 and 11; 91 to 93 would match no case
// and be refused.
bool IsPermittedParamPair(int cType, int sqlType) {
  switch (cType) {
    case 1: case -2: case -8: case 99:
      return sqlType >= -11 && sqlType <= 12;
    case -28: case -27: case -26: case -25: case -18: case -17: case -16: case -15: case -12:
    case -7: case -6: case 2: case 4: case 5: case 7: case 8:
      return IsCharacterSql(sqlType) || IsNumericSql(sqlType);
    case 9: case 10: case 11: case -13: case -14:
      return IsCharacterSql(sqlType) || sqlType == 9 || sqlType == 10 || sqlType == 11;
    case -11:
      return IsCharacterSql(sqlType) || sqlType == -11;
    default:
      // Intervals of a single field (101 to 106) also convert to exact numbers, as one count can
      // stand for them; those spanning several fields (107 to 113) go to character types only.
      if (cType >= 101 && cType <= 106)
        return IsCharacterSql(sqlType) || sqlType == -6 || sqlType == -5 || sqlType == 2 ||
               sqlType == 3 || sqlType == 4 || sqlType == 5;
      if (cType >= 107 && cType <= 113) return IsCharacterSql(sqlType);
      return false;
  }
}

// Returns 0 or the number of the message to post. Size and digits are in-out: for an ODBC 2
// application a value out of range is replaced by a limit, while any other application gets an
// error. A type the server lacks is refused for both.
int CheckParamDefinition(const ConnectionHandle* conn, int sqlType, int64_t* size,
                         int64_t* digits) {
  const bool odbc2 = ConnOdbc2(conn);
  const bool unicode = ConnUnicodeProtocol(conn);
  const int major = ConnServerMajor(conn);
  const bool reportDateTime = conn != nullptr && conn->reportDateTimeType == 1;
  switch (sqlType) {
    case 1: case 12: case -2: case -3: case -8: case -9: {
      // The limit is in bytes, as DefineParamRecord doubles the size of wide types first: 4000
      // wide characters arrive as 8000 and just fit.
      const int64_t max = unicode ? 8000 : 255;
      if (*size < 1 || *size > max) {
        if (!odbc2) return kMsgInvalidSizeOrPrecision;
        *size = unicode ? 8000 : 255;
      }
      return 0;
    }
    case -1: case -4: case -10:
      if (*size == 0) {
        if (!odbc2) return kMsgInvalidSizeOrPrecision;
        *size = 2147483647;
      }
      return 0;
    case 2:
    case 3: {
      const bool wide = conn != nullptr && (conn->capabilityFlags & kCapDecimal38) != 0;
      // Without the 38-digit capability type 2 is refused outright, while type 3 stays usable with
      // up to 19 digits.
      if (sqlType == 2 && !wide) return kMsgNotSupportedByServer;
      const int64_t maxPrecision = wide ? 38 : 19;
      if (*size < 1 || *size > maxPrecision) {
        if (!odbc2) return kMsgInvalidSizeOrPrecision;
        *size = maxPrecision;
      }
      // Read after the precision has been brought into range, because the scale may not exceed it:
      // precision 10 allows a scale of up to 10. Without the capability the limit is 4, whatever
      // the precision.
      const int64_t maxScale = wide ? *size : 4;
      if (*digits < 0) {
        // A negative scale is never meaningful.
        if (!odbc2) return kMsgInvalidPrecisionScale;
        *digits = 0;
      }
      if (*digits > maxScale) {
        if (!odbc2) return kMsgInvalidPrecisionScale;
        *digits = maxScale;
      }
      return 0;
    }
    case 11: {
      const bool modern = reportDateTime && major > 9;
      // The sizes are text lengths: 19 characters up to the seconds, a point and the fraction
      // digits, so 19 + 1 + 7 = 27 or 19 + 1 + 3 = 23.
      const int64_t maxSize = modern ? 27 : 23;
      const int64_t maxScale = modern ? 7 : 3;
      if (*size == 0 || *size > maxSize) {
        if (!odbc2) return kMsgInvalidSizeOrPrecision;
        *size = maxSize;
      }
      if (*digits < 0 || *digits > maxScale) {
        if (!odbc2) return kMsgInvalidPrecisionScale;
        *digits = *digits < 0 ? 0 : maxScale;
      }
      return 0;
    }
    case 9:
      if (major <= 9) return kMsgNotSupportedByServer;
      // With reportDateTime off the case falls into the next one, whose test needs it on, so the
      // type is refused there.
      if (reportDateTime) return 0;
      [[fallthrough]];
    case 10:
      // reportDateTime is true only for a non-null conn, so it must be tested before the field is
      // read.
      if (major > 9 && reportDateTime && conn->fetchTimeWithFractionAsTime == 1) return 0;
      return kMsgNotSupportedByServer;
    case -11: case -7: case -6: case -5: case 4: case 5: case 6: case 7: case 8:
      return 0;
    default:
      return kMsgNotSupportedByServer;
  }
}

// Stores one application buffer, for a column or a parameter, in desc; errors are posted on
// diagHandle, which may be another handle. Record 0 is the bookmark and lives outside the record
// array. Null data with bindFlags 0 removes the binding, while with flags set it is stored like
// any other, so a parameter can have a null value pointer.
int BindAppRecord(DescriptorHandle* desc, void* diagHandle, int record, int cType, void* data,
                  SQLLEN bufferLength, int precision, int scale, SQLLEN* octetLengthPtr,
                  SQLLEN* indicatorPtr, uint16_t bindFlags) {
  if (record < 0 || record > 0xFFFF) {
    PostDiagMessageAt(diagHandle, kMsgBadDescriptorIndex, -2, record);
    return SQL_ERROR;
  }
  if (data == nullptr && bindFlags == 0) {
    if (record == 0) {
      desc->bookmark.dataPtr = nullptr;
      return SQL_SUCCESS;
    }
    const int count = DescRecordCount(desc);
    // A record beyond the count was never bound, and removing it succeeds without doing anything.
    // With 1, 2 and 5 bound, removing 5 steps back over the empty 4 and 3 and leaves a count of 2;
    // removing 2 instead leaves a zeroed gap and the count at 5.
    if (record <= count) {
      MarkDescRecordsChanged(desc);
      std::memset(ElementAt(desc->records, record), 0, desc->records->elementSize);
      if (record == count) {
        // The count follows the highest record still bound.
        int n = count - 1;
        while (n > 0 && AppRecordAt(desc, n)->dataPtr == nullptr) --n;
        desc->records->count = static_cast<uint16_t>(n);
      }
    }
    return SQL_SUCCESS;
  }

  const int16_t type = ToInternalType(cType);
  if (record == 0) {
    // A bookmark buffer is either a fixed 64-bit value or binary. The statement's bookmark
    // attribute narrows that to one of the two; with any other setting, or no statement, both
    // pass.
    bool ok = type == SQL_C_UBIGINT || type == SQL_C_BINARY;
    if (ok && desc->statement != nullptr) {
      const int64_t bookmarks = GetStatementAttributeValue(desc->statement, SQL_ATTR_USE_BOOKMARKS);
      if (bookmarks == SQL_UB_FIXED) ok = type == SQL_C_UBIGINT;
      else if (bookmarks == SQL_UB_VARIABLE) ok = type == SQL_C_BINARY;
    }
    if (!ok) {
      PostDiagMessageAt(diagHandle, kMsgConvNotSupported, -2, record);
      return SQL_ERROR;
    }
  }

  // Built aside from zero and stored only once all checks have passed, so a refused bind leaves
  // the earlier binding as it was and a successful one inherits nothing from it.
  AppDescRecord r{};
  SetRecordType(&r.head, type);
  r.dataPtr = data;
  r.head.octetLength = RecordOctetLength(bufferLength);
  // For date, time and interval types the precision counts fraction digits and is kept in the
  // scale field; the scale argument is ignored. For other types the length is written only when
  // bindFlags is 0, so a flagged bind keeps what SetRecordType put there.
  if (IsDateTimeCode(type) || IsIntervalCode(type)) {
    r.head.scale = static_cast<int16_t>(precision);
  } else {
    if (bindFlags == 0) r.head.length = precision;
    r.head.scale = static_cast<int16_t>(scale);
  }
  r.octetLengthPtr = octetLengthPtr;
  r.indicatorPtr = indicatorPtr;
  r.bindFlags = bindFlags;

  int msg = CheckRecordHead(desc, r.head);
  if (msg == 0) msg = CheckNewAppRecord(r);
  if (msg != 0) {
    PostDiagMessageAt(diagHandle, msg, -2, record);
    return SQL_ERROR;
  }
  if (record == 0) {
    desc->bookmark = r;
  } else {
    // Has to be read before the store, which creates the array on the first bind.
    const bool fresh = desc->records == nullptr;
    if (StoreDescRecord(desc, diagHandle, record, &r, record > 5 ? record : 5) != 0)
      return SQL_ERROR;
    if (fresh) desc->stateFlags |= kDescConsistent;
  }

  // Long columns of an open cursor need their per-column options again.
  StatementHandle* stmt = desc->statement;
  if (stmt != nullptr && record > 0 && (stmt->flags & kStmtCursorOpen)) {
    auto* column = static_cast<ColumnInfo*>(DescRecordAt(&stmt->ird, record));
    if (column != nullptr && (column->tdsType == kTdsText || column->tdsType == kTdsNText ||
                              column->tdsType == kTdsImage))
      stmt->flags &= ~kStmtLongColumnOptionsSent;
  }
  return SQL_SUCCESS;
}

// What decides whether a parameter's re-bind is a new definition.
struct BoundDefinition {
  int16_t type;
  int16_t paramType;
  int16_t scale;
  // Fills the two bytes before length, so the entry has no padding: 2 + 2 + 2 + 2 + 4 = 12 bytes.
  int16_t unused;
  int32_t length;
};

// Stores the SQL side of one parameter in ipd, then compares it with the previous definition and
// drops the prepared plan when they differ. With defineMarker false and bindFlags 0 it removes the
// record instead. Returns SQL_SUCCESS, or SQL_ERROR with the message on diagHandle.
int DefineParamRecord(DescriptorHandle* ipd, void* diagHandle, int parameter, int ioType,
                      int sqlType, bool defineMarker, SQLLEN octetLength, SQLULEN columnSize,
                      int decimalDigits, uint16_t bindFlags) {
  if (parameter <= 0 || parameter > 0xFFFF) {
    PostDiagMessageAt(diagHandle, kMsgBadDescriptorIndex, -2, parameter);
    return SQL_ERROR;
  }
  StatementHandle* stmt = ipd->statement;
  // Fills the whole descriptor before the first record is stored: once one record exists the count
  // is no longer 0 and this step is skipped.
  if (stmt != nullptr && GetStatementAttributeValue(stmt, SQL_ATTR_ENABLE_AUTO_IPD) == 1 &&
      DescRecordCount(ipd) == 0 && stmt->markerCount > 0) {
    if (PopulateParamDescriptor(stmt) != 0) return SQL_ERROR;
  }

  if (!defineMarker && bindFlags == 0) {
    const int count = DescRecordCount(ipd);
    if (parameter <= count) {
      std::memset(ElementAt(ipd->records, parameter), 0, ipd->records->elementSize);
      // Removing the last record also drops the empty ones before it. Type 0 marks an empty record
      // here, as parameter definitions carry no data pointer to test.
      if (parameter == count) {
        int n = count - 1;
        while (n > 0 && ParamRecordAt(ipd, n)->head.type == 0) --n;
        ipd->records->count = static_cast<uint16_t>(n);
        if (n == 0) FreeDescRecords(ipd);
      }
    }
    return SQL_SUCCESS;
  }

  int64_t size = static_cast<int64_t>(columnSize);
  // Wide sizes are kept in bytes from here on: 100 characters are checked, stored and compared as
  // 200.
  if (IsWideSqlType(sqlType)) size *= 2;
  int64_t digits = decimalDigits;
  const int msg = CheckParamDefinition(ipd->connection, sqlType, &size, &digits);
  if (msg != 0) {
    PostDiagMessageAt(diagHandle, msg, -2, parameter);
    return SQL_ERROR;
  }

  ParamDescRecord r = FreshParamRecord();
  const ParamDescRecord* old = ParamRecordAt(ipd, parameter);
  if (old != nullptr) r = *old;
  // The definition to compare with: the record's, or when the records were
  // reset since (applications re-bind for every execution) the one last bound.
  BoundDefinition before{r.head.type, r.paramType, r.head.scale, 0, r.head.length};
  if ((old == nullptr || old->head.type == 0) && stmt != nullptr && stmt->boundDefinitions != nullptr &&
      parameter <= stmt->boundDefinitions->count)
    GetElement(stmt->boundDefinitions, &before, parameter);

  // r starts as the stored record, so fields not set below keep their values; this is also why
  // before had to be copied out ahead of this line.
  SetRecordType(&r.head, static_cast<int16_t>(sqlType));
  r.paramType = static_cast<int16_t>(ioType);
  // Only an unflagged definition carries the fraction digits in the size. A flagged one takes the
  // last branch, with size as length and digits as scale, such as 23 and 3 for a timestamp.
  if (bindFlags == 0 && (IsDateTimeCode(sqlType) || IsIntervalCode(sqlType))) {
    r.head.scale = static_cast<int16_t>(size);
  } else if (sqlType == SQL_BIGINT) {
    // The largest 64-bit value, 9223372036854775807, has 19 digits; the size the application gave
    // is ignored.
    r.head.length = 19;
    r.head.scale = 0;
  } else {
    r.head.length = static_cast<int32_t>(size);
    r.head.scale = static_cast<int16_t>(digits);
  }
  r.head.octetLength = RecordOctetLength(octetLength);
  if (const int gate = CheckRecordHead(ipd, r.head); gate != 0) {
    PostDiagMessageAt(diagHandle, gate, -2, parameter);
    return SQL_ERROR;
  }

  if (StoreDescRecord(ipd, diagHandle, parameter, &r, parameter) != 0) return SQL_ERROR;
  ipd->stateFlags |= kDescConsistent | kDescFieldSet;

  // Type and direction always count. Length counts for character and binary types, length and
  // scale for 2 and 3. So going from 20 to 30 characters is a change, while an integer bound again
  // with another column size is not and keeps its plan.
  bool changed = r.head.type != before.type || r.paramType != before.paramType;
  if (!changed && IsLengthType(r.head.type)) changed = r.head.length != before.length;
  if (!changed && (r.head.type == 2 || r.head.type == 3))
    changed = r.head.length != before.length || r.head.scale != before.scale;
  if (stmt != nullptr) {
    const BoundDefinition now{r.head.type, r.paramType, r.head.scale, 0, r.head.length};
    if (stmt->boundDefinitions == nullptr)
      stmt->boundDefinitions = NewElementArray(stmt, 8, 8, uint16_t(sizeof(BoundDefinition)));
    // The array to use from now on is the one returned, so the field is set from it below.
    ElementArray* grown =
        stmt->boundDefinitions == nullptr ? nullptr : SetElement(stmt, stmt->boundDefinitions, parameter, &now);
    // Without room to remember it, every later re-bind counts as a change.
    if (grown != nullptr) stmt->boundDefinitions = grown;
    else FreeElementArray(stmt, &stmt->boundDefinitions);
  }

  // A new definition invalidates the server's plan for the old one.
  if (changed && stmt != nullptr && (stmt->flags & kStmtPrepared) && stmt->text != nullptr &&
      stmt->markerCount >= parameter && stmt->planState != -1) {
    // The plan goes first, then the markers are scanned again from the text. The text buffer
    // counts bytes, hence the division by 2 for UTF-16 units.
    DropPreparedStatement(stmt);
    if (stmt->text != nullptr) {
      const auto* text = reinterpret_cast<const SQLWCHAR*>(stmt->text->data);
      if (ScanParameterMarkers(stmt, text, stmt->text->used / 2) != 0) {
        // The scan works on the statement, so its messages are moved when the caller reports on
        // another handle.
        if (diagHandle != stmt) MoveDiagRecords(diagHandle, stmt);
        return SQL_ERROR;
      }
    }
  }
  return SQL_SUCCESS;
}

// Binds or, with a null target, unbinds a result column of the current row descriptor. The length
// is not checked when unbinding, and column 0 is the bookmark. The one indicator pointer serves as
// both length and indicator.
int BindColumn(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target,
               SQLLEN bufferLength, SQLLEN* indicator) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  int result;
  if (column > kMaxBindColumn) {
    PostDiagMessageAt(stmt, kMsgBadDescriptorIndex, -2, column);
    result = SQL_ERROR;
  } else if (!IsApplicationCType(targetType)) {
    PostDiagMessage(stmt, kMsgInvalidApplicationType);
    result = SQL_ERROR;
  } else if (target != nullptr && bufferLength < 0) {
    // Refused where it is given, not at the fetch that would write.
    PostDiagMessageAt(stmt, kMsgInvalidLength, -2, column);
    result = SQL_ERROR;
  } else {
    // BindAppRecord overwrites length and scale with its arguments, so the type's own defaults are
    // read from a scratch record and passed in. For date, time and interval types the default sits
    // in scale, the field that the precision argument ends up in.
    DescRecordHead defaults{};
    const int16_t type = ToInternalType(targetType);
    SetRecordType(&defaults, type);
    const int precision =
        (IsDateTimeCode(type) || IsIntervalCode(type)) ? defaults.scale : defaults.length;
    result = BindAppRecord(stmt->currentArd, stmt, column, targetType, target, bufferLength,
                           precision, defaults.scale, indicator, indicator, 0);
  }
  return result;
}

// Checks the call, then writes the SQL side to the ipd and the buffer side to the current
// application descriptor. The checks run from statement state to C type, SQL type, conversion and
// buffer length, and the first failure ends the call before either descriptor is touched.
int BindParameter(SQLHSTMT handle, SQLUSMALLINT parameter, SQLSMALLINT ioType,
                     SQLSMALLINT valueType, SQLSMALLINT parameterType, SQLULEN columnSize,
                     SQLSMALLINT decimalDigits, SQLPOINTER value, SQLLEN bufferLength,
                     SQLLEN* indicator) {
  if (!IsStatementHandle(handle)) return SQL_INVALID_HANDLE;
  auto* stmt = static_cast<StatementHandle*>(handle);
  StatementEntry entry(stmt);
  ConnectionHandle* conn = stmt->connection;
  int result = SQL_SUCCESS;
  int msg = StatementStateRefuses(stmt, StateCall::kBindParameter);
  if (msg != 0) {
    PostDiagMessage(stmt, msg);
    return SQL_ERROR;
  }

  if (!IsApplicationCType(valueType)) {
    PostDiagMessageAt(stmt, kMsgInvalidApplicationType, -2, parameter);
    return SQL_ERROR;
  }
  int sqlType = parameterType;
  // Brings the ODBC 3 date, time and timestamp codes to the older ones the checks here work with:
  // 91 becomes 9, 92 becomes 10, 93 becomes 11.
  if (sqlType >= 91 && sqlType <= 93) sqlType -= 82;
  if (!IsValidIpdType(conn, sqlType)) {
    // Separates types ODBC knows but this connection cannot take, such as intervals, from codes
    // that are no type at all; the two get different messages.
    const bool knownButUnavailable = (parameterType >= 101 && parameterType <= 113) ||
                                     (sqlType >= -11 && sqlType <= -8) || sqlType == 9 ||
                                     sqlType == 10;
    msg = knownButUnavailable ? kMsgNotSupportedByServer : kMsgInvalidSqlType;
  }
  int cType = valueType;
  if (msg == 0) {
    if (cType >= 91 && cType <= 93) cType -= 82;
    // Comes after the mapping of sqlType, as the default is looked up by the older codes, and
    // before the pair check, which then sees the real C type.
    if (cType == SQL_C_DEFAULT) cType = DefaultCTypeForSqlType(sqlType);
    if (!IsPermittedParamPair(cType, sqlType)) msg = kMsgConvNotSupported;
  }
  if (msg != 0) {
    PostDiagMessageAt(stmt, msg, -2, parameter);
    return SQL_ERROR;
  }

  // A buffer of characters or bytes has a length, and a negative one is
  // refused where it is given: -1 is the set-parameter form below, and
  // SQL_NTS (which driver managers pass on) is taken as no length, as the
  // value's own terminator then bounds it. Fixed-size types ignore it.
  if (value != nullptr && bufferLength < 0 && bufferLength != -1 &&
      (cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY)) {
    if (bufferLength != SQL_NTS) {
      PostDiagMessageAt(stmt, kMsgInvalidLength, -2, parameter);
      return SQL_ERROR;
    }
    bufferLength = 0;
  }

  int io = ioType;
  uint16_t flags = kBindByParameter;
  if (bufferLength == -1) {
    // The set-parameter form: the size says whether the value also comes back.
    io = SQL_PARAM_INPUT;
    // Bit 0x10000 asks for the value back: a size of 0x10014 means input and output with size 20.
    // The long types are left out because their size can itself exceed 65535, and clearing the bit
    // would alter it. The ioType argument plays no part in this form.
    if ((columnSize & 0x10000) && sqlType != -1 && sqlType != -4 && sqlType != -10) {
      io = SQL_PARAM_INPUT_OUTPUT;
      columnSize &= ~static_cast<SQLULEN>(0x10000);
    }
    bufferLength = static_cast<SQLLEN>(columnSize);
    flags = kBindSetParamForm;
  }

  // The definition goes first: when it is refused, the buffer is not bound and the earlier binding
  // stays.
  const int defined = DefineParamRecord(&stmt->ipd, stmt, parameter, io, sqlType, value != nullptr,
                                        0, columnSize, decimalDigits, flags);
  if (defined == SQL_SUCCESS || defined == SQL_SUCCESS_WITH_INFO) {
    const int bound = BindAppRecord(stmt->currentApd, stmt, parameter, cType, value, bufferLength, 0,
                                    decimalDigits, indicator, indicator, flags);
    result = (defined == SQL_SUCCESS || bound != SQL_SUCCESS) ? bound : SQL_SUCCESS_WITH_INFO;
    if (ConnNewDateTimeTypes(conn)) {
      if (ParamDescRecord* r = ParamRecordAt(&stmt->ipd, parameter)) {
        // Taken from the stored record, so the size is the one after any adjustment: in bytes for
        // wide types, and at the limit where an ODBC 2 value was replaced.
        r->declaredType = r->head.type;
        r->declaredSize = r->head.length;
      }
    }
  } else {
    result = defined;
  }
  return result;
}
