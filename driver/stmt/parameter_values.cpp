/*
 * Finds the application memory behind a descriptor record, decides whether an input value can be
 * sent, and converts text between the application's encodings and the server's. LocateBoundBuffer
 * yields an address and effective length; CheckInputParameter takes data, length and C type and
 * leaves them, shortens the value or redirects it to a converted copy in the caller's work buffer.
 * ConvertServerText copies where encodings agree, otherwise goes through UTF-16, and may park the
 * rest of a value on the statement for the next call. The statement also remembers its first
 * DEFAULT parameter, so parameters must be checked in ascending order.
 */
#include "driver/stmt/parameter_values.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "driver/core/diagnostics.h"
#include "driver/convert/c_type_width.h"
#include "driver/core/handles.h"
#include "driver/convert/conversion_engine.h"
#include "driver/convert/connection_conversion.h"
#include "driver/stmt/binding.h"
#include "driver/stmt/descriptors.h"
#include "driver/core/codepage_convert.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/statement.h"

namespace {

// The masks nest: 0x1C000 contains the bits of 0x18000, which contains 0x10000. A test for any
// common bit therefore means "this level or a later one", even if a connection has just its
// highest bit set.
constexpr uint32_t kCap60OrLater = 0x1C000;
constexpr uint32_t kCap65OrLater = 0x18000;
constexpr uint32_t kCapUnicode = 0x10000;

bool IsNarrowTextSql(int t) { return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_LONGVARCHAR; }
bool IsTextSql(int t) { return IsNarrowTextSql(t) || IsWideSqlType(t); }
bool IsBinarySql(int t) { return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY; }

// Either sign is enough: the negotiated protocol version or the Unicode capability bit. A null
// connection counts as an older server.
bool Tds7(const ConnectionHandle* conn) {
  return conn != nullptr && (conn->io.tdsVersion == kTdsVersion70 || (conn->capabilityFlags & kCapUnicode) != 0);
}
bool WideModeUtf16(const ConnectionHandle* conn) {
  return conn != nullptr && conn->applicationWideCharMode == 1;
}


// A bound of 0 or less means the buffer size is unknown, and then the text must have a NUL. With a
// bound of 4, "abcdef" gives 4 and nothing past the buffer is read.
int64_t NarrowLengthBounded(const uint8_t* p, int64_t bound) {
  int64_t n = 0;
  if (bound > 0) {
    while (n < bound && p[n] != 0) ++n;
  } else {
    n = static_cast<int64_t>(std::strlen(reinterpret_cast<const char*>(p)));
  }
  return n;
}

// Returns units, not bytes, so callers double the result. A bound of 5 bytes allows at most 2
// units, as the odd byte cannot hold a whole one.
int64_t WideUnitsBounded(const uint8_t* p, int64_t boundBytes) {
  int64_t n = 0;
  // Read byte-wise: a bound buffer need not be aligned.
  if (boundBytes > 0) {
    while ((n + 1) * 2 <= boundBytes && (p[2 * n] | p[2 * n + 1]) != 0) ++n;
  } else {
    while ((p[2 * n] | p[2 * n + 1]) != 0) ++n;
  }
  return n;
}

// Server limit on the bytes of one text or binary value of sqlType.
int64_t ServerValueLimit(const ConnectionHandle* conn, int sqlType) {
  // Without a connection no capability bit is set, so the short types get the smallest limit, 255.
  const uint32_t caps = conn != nullptr ? conn->capabilityFlags : 0;
  if ((caps & kCap65OrLater) != 0) {
    if (sqlType == SQL_LONGVARCHAR || sqlType == SQL_LONGVARBINARY) return 2147483647;
    if (sqlType == SQL_WLONGVARCHAR) return 1073741823;
  } else if (sqlType == SQL_LONGVARCHAR || sqlType == SQL_LONGVARBINARY || sqlType == SQL_WLONGVARCHAR) {
    return 2147483647;
  }
  return (caps & kCapUnicode) != 0 ? 8000 : 255;
}

// Limit in bytes for a value of sqlType with the record's column size (0 or
// less: no size given, only the server limit applies).
int64_t ValueLimit(const ConnectionHandle* conn, int sqlType, int64_t columnSize) {
  // The smaller of both limits wins: on a Unicode server a VARCHAR of column size 10 gives 10,
  // while sizes 9000 and 0 both give 8000.
  const int64_t server = ServerValueLimit(conn, sqlType);
  return columnSize > 0 && columnSize < server ? columnSize : server;
}

bool IsHexDigit(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Conversion code of the form a value of sqlType is checked into.
int16_t CheckedFormOf(int sqlType) {
  // Wide text types share the 8-bit character form with the narrow ones. A result of 0 means that
  // no checked form exists, which CheckInputParameter reports as kMsgConvNotSupported.
  switch (sqlType) {
    case SQL_NUMERIC: case SQL_DECIMAL: return kConvNumeric;
    case SQL_INTEGER: return kConvSLong;
    case SQL_SMALLINT: return kConvSShort;
    case SQL_TINYINT: return kConvUTinyInt;
    case SQL_BIGINT: return kConvSBigInt;
    case SQL_BIT: return kConvBit;
    case SQL_REAL: return kConvReal;
    case SQL_FLOAT: case SQL_DOUBLE: return kConvDouble;
    case SQL_GUID: return kConvGuid;
    case kConvDate: return kConvDate;
    case kConvTime: return kConvTime;
    case kConvTimestamp: return kConvTimestamp;
    case SQL_CHAR: case SQL_VARCHAR: case SQL_LONGVARCHAR: return kConvChar;
    case SQL_WCHAR: case SQL_WVARCHAR: case SQL_WLONGVARCHAR: return kConvChar;
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY: return kConvBinary;
    default: return 0;
  }
}

// Size of the server form of sqlType that a raw binary value must have.
int64_t ServerFormSize(int sqlType, int64_t columnSize) {
  // Used for SQL_C_BINARY data bound to a type that is neither text nor binary: the bytes are
  // taken as they are, so their count is the one thing that can be checked.
  switch (sqlType) {
    case SQL_NUMERIC: return 19;
    case SQL_DECIMAL: return -1;  // several forms, checked by the caller
    case kConvTimestamp: return columnSize <= 16 ? 4 : 8;
    case SQL_GUID: return 16;
    default: break;
  }
  return CTypeWidth(static_cast<int16_t>(DefaultCTypeForSqlType(sqlType)), 0);
}

// Maps a conversion message of a character or timestamp source.
int MapFractionMessage(const ConnectionHandle* conn, int sqlType) {
  // The choice decides the value's fate: the conversion step in CheckInputParameter goes on with
  // kMsgConvFractionCut as a warning, while the other two messages refuse the value.
  if (ConnOdbc2(conn)) return kMsgConvFractionCut;
  if (sqlType == kConvTimestamp) return kMsgConvDateOutOfRange;
  if (sqlType == kConvDate && conn != nullptr && conn->serverVersion[0] >= 10 && conn->reportDateTimeType)
    return kMsgConvDateOutOfRange;
  return kMsgRightTruncated;
}

// The precisions under which an interval of code `code` (13 to 25) prints
// as its exact literal: the leading field's digits (at least 2, the usual
// default) and the fraction's significant digits. A field out of its range
// has no literal: kMsgConvIntervalMismatch; else 0.
int IntervalLiteralPrecisions(ConvIntervalBuffer* value, int16_t code) {
  // The record is packed: its fields are copied out, not read in place.
  uint32_t f[5];
  std::memcpy(f, value->value.fields, sizeof f);
  // Index of the leading field in the five slots: year and day share slot 0, month and hour slot
  // 1, then minute, second and fraction. Slots before the leading one are not looked at.
  int leadingIndex = 0;  // year or day
  switch (code) {
    case kConvIntervalMonth: case kConvIntervalHour: case kConvIntervalHourToMinute:
    case kConvIntervalHourToSecond:
      leadingIndex = 1;
      break;
    case kConvIntervalMinute: case kConvIntervalMinuteToSecond: leadingIndex = 2; break;
    case kConvIntervalSecond: leadingIndex = 3; break;
    default: break;
  }
  const bool withSeconds = code == kConvIntervalSecond || code == kConvIntervalDayToSecond ||
                           code == kConvIntervalHourToSecond || code == kConvIntervalMinuteToSecond;
  const bool yearMonth = code == kConvIntervalYear || code == kConvIntervalMonth || code == kConvIntervalYearToMonth;
  // The trailing fields the kind shows must be within their ranges.
  if (code == kConvIntervalYearToMonth && f[1] > 11) return kMsgConvIntervalMismatch;
  // The leading field may exceed its clock range, the fields after it may not. For hour to second,
  // leadingIndex is 1 and last is 3, so 30 hours pass but 60 minutes or 60 seconds do not.
  if (!yearMonth) {
    const int last = withSeconds ? 3 : code == kConvIntervalDayToMinute || code == kConvIntervalHourToMinute ? 2
                                   : code == kConvIntervalDayToHour ? 1 : leadingIndex;
    const uint32_t limit[4] = {0, 23, 59, 59};
    for (int i = leadingIndex + 1; i <= last; ++i)
      if (f[i] > limit[i]) return kMsgConvIntervalMismatch;
    if (withSeconds && f[4] > 999999999) return kMsgConvIntervalMismatch;
  }
  // Counts decimal digits: 7 gives 1, raised to 2 below, and 1234 gives 4. A 32-bit field can
  // reach ten digits, which is more than a leading precision may have.
  int digits = 1;
  for (uint32_t v = f[leadingIndex]; v >= 10; v /= 10) ++digits;
  if (digits > 9) return kMsgConvIntervalMismatch;
  value->leadingPrecision = static_cast<int16_t>(digits < 2 ? 2 : digits);
  int fraction = 0;
  // Trailing zeros do not count: 120000000 loses seven of them, leaving a precision of 2. The test
  // for zero is needed because the loop would not end on it.
  if (withSeconds && f[4] != 0) {
    fraction = 9;
    for (uint32_t v = f[4]; v % 10 == 0; v /= 10) --fraction;
  }
  value->secondsPrecision = static_cast<int16_t>(fraction);
  return 0;
}

}  // namespace

// Record 0 is the bookmark; index is the 1-based row or parameter set, and 0 is treated like 1.
// The returned pointers are application memory and may be unaligned. Callers may pass null for
// outputs they do not need; without effectiveLength the length elements are not read at all.
void* LocateBoundBuffer(DescriptorHandle* descriptor, int record, int16_t sqlType, int64_t index,
                                   SQLLEN** lengthElement, SQLLEN** indicatorElement, int64_t* effectiveLength,
                                   int ignore) {
  // The outputs are cleared first, so the early returns below leave null pointers and a zero
  // length instead of stale values.
  if (lengthElement != nullptr) *lengthElement = nullptr;
  if (indicatorElement != nullptr) *indicatorElement = nullptr;
  if (effectiveLength != nullptr) *effectiveLength = 0;
  if (descriptor == nullptr) return nullptr;
  AppDescRecord* rec = record == 0 ? &descriptor->bookmark : AppRecordAt(descriptor, record);
  if (rec == nullptr) return nullptr;
  // The bind offset is read on each call, so the application can move all its buffers between
  // executions without binding again.
  const int64_t offset = descriptor->bindOffsetPtr != nullptr ? *descriptor->bindOffsetPtr : 0;
  const int16_t cType =
      rec->head.type == kTypeDefault ? static_cast<int16_t>(DefaultCTypeForSqlType(sqlType)) : rec->head.type;
  // Width of one array element; for variable-length types it comes from the bound buffer size,
  // which is also the distance between two elements in column-wise binding.
  const int64_t element = CTypeWidth(cType, rec->head.octetLength);
  const bool rowWise = descriptor->bindType != 0;
  const int64_t row = index > 1 ? index - 1 : 0;
  // Column-wise, a 4-byte type at index 3 lies 8 bytes past its base and its SQLLEN element two
  // SQLLENs past its own. Row-wise with a bindType of 40, both lie 80 bytes further on.
  const int64_t dataStride = rowWise ? static_cast<int64_t>(descriptor->bindType) : element;
  const int64_t lengthStride = rowWise ? static_cast<int64_t>(descriptor->bindType) : int64_t{sizeof(SQLLEN)};
  // An unbound pointer stays null; adding the offset to it would make it look bound.
  auto at = [&](void* base, int64_t stride) -> uint8_t* {
    return base == nullptr ? nullptr : static_cast<uint8_t*>(base) + offset + row * stride;
  };
  auto* data = at(rec->dataPtr, dataStride);
  auto* lengthPtr = reinterpret_cast<SQLLEN*>(at(rec->octetLengthPtr, lengthStride));
  auto* indicatorPtr = reinterpret_cast<SQLLEN*>(at(rec->indicatorPtr, lengthStride));
  if (lengthElement != nullptr) *lengthElement = lengthPtr;
  if (indicatorElement != nullptr) *indicatorElement = indicatorPtr;
  if (effectiveLength == nullptr) return data;

  // Row-wise arrays may pack the length and indicator elements at any byte
  // offset, so they are read without assuming alignment.
  auto readLen = [](const SQLLEN* p) {
    SQLLEN v;
    std::memcpy(&v, p, sizeof v);
    return int64_t(v);
  };
  // NULL in the indicator outranks the length element. When the application bound no length
  // element, the value counts as NUL-terminated.
  int64_t value = indicatorPtr != nullptr ? readLen(indicatorPtr) : 0;
  if (value != SQL_NULL_DATA) value = lengthPtr != nullptr ? readLen(lengthPtr) : SQL_NTS;
  // These are markers, not byte counts, and must reach the caller unchanged. Values at or below
  // SQL_LEN_DATA_AT_EXEC_OFFSET carry a length for data supplied at execution. SQL_COLUMN_IGNORE
  // is a marker just where the caller asks for it.
  const bool special = value == SQL_DATA_AT_EXEC || value <= SQL_LEN_DATA_AT_EXEC_OFFSET ||
                       value == SQL_NULL_DATA || value == SQL_DEFAULT_PARAM ||
                       (value == SQL_COLUMN_IGNORE && ignore);
  if (!special) {
    // Asking for the width with a length of -1 tells the kinds apart: a result of 0 or more does
    // not depend on the length, so the type is of fixed size.
    const bool fixed = cType != SQL_C_CHAR && cType != SQL_C_WCHAR && cType != SQL_C_BINARY &&
                       CTypeWidth(cType, -1) >= 0;
    if (fixed) {
      // A fixed-size type has its own width whatever the length element says.
      value = element;
    } else if (value == SQL_NTS && data != nullptr) {
      const ConnectionHandle* conn = DescriptorConnection(descriptor);
      const int64_t bound = rec->head.octetLength;
      // The terminator depends on the layout: a zero unit for UTF-16, a zero byte for UTF-8 wide
      // text and 8-bit data. Binary data for a wide column is read as UTF-16, so a single zero
      // byte, as in the upper half of 'A', must not end it.
      if (cType == SQL_C_WCHAR) {
        value = WideModeUtf16(conn) ? 2 * WideUnitsBounded(data, bound) : NarrowLengthBounded(data, bound);
      } else if (cType == SQL_C_BINARY && IsWideSqlType(sqlType)) {
        value = 2 * WideUnitsBounded(data, bound);
      } else {
        value = NarrowLengthBounded(data, bound);
      }
    }
  }
  *effectiveLength = value;
  return data;
}

// set is 1-based, so set 3 marks element 2. Nothing is written without a parameter array, without
// a status array, or for a set outside the array.
void MarkParameterSetFailed(StatementHandle* statement, int32_t set) {
  if ((statement->kindFlags & kKindParameterArray) && statement->ipd.arrayStatusPtr != nullptr && set >= 1 &&
      set <= statement->setCount)
    statement->ipd.arrayStatusPtr[set - 1] = SQL_PARAM_ERROR;
}

// Returns 0, a warning or an error number, and posts nothing itself. data, length and cType are
// changed in place. Afterwards data may point to application memory, to workBuffer
// (kInputWorkBufferBytes are assumed) or to a static constant, so it must not be written through,
// and workBuffer must outlive the use of the value.
int CheckInputParameter(StatementHandle* statement, AppDescRecord* application,
                                   ParamDescRecord* implementation, void** data, int64_t* length,
                                   int16_t* cType, int16_t sqlType, int kind, uint32_t* flags,
                                   void* workBuffer) {
  ConnectionHandle* conn = statement != nullptr ? statement->connection : nullptr;
  const uint32_t caps = conn != nullptr ? conn->capabilityFlags : 0;
  const bool server65 = (caps & kCap65OrLater) != 0;
  bool isDefault = false;

  if (*length == SQL_DEFAULT_PARAM) {
    // DEFAULT has a meaning for procedure parameters; in other statements it is refused.
    if (statement == nullptr || !(statement->kindFlags & kKindProcedureCall)) return kMsgInputDefaultNotAllowed;
    *flags |= kInputIsDefault;
    isDefault = true;
    // For servers below this level the position of the first DEFAULT is kept and the value is left
    // as it is. On later servers DEFAULT goes on to the NULL branch below and differs from NULL
    // just by its flag.
    if (!server65) {
      if (statement->firstDefaultParameter == 0) statement->firstDefaultParameter = statement->currentParameter;
      return 0;
    }
  }
  // If parameter 3 was the first DEFAULT, a value for parameter 3 or later is refused here. A
  // further DEFAULT has already returned above and is accepted.
  if (!server65 && statement != nullptr && statement->firstDefaultParameter != 0 &&
      statement->currentParameter >= statement->firstDefaultParameter)
    return kMsgInputAfterDefault;
  // A null data pointer counts as NULL whatever the length says, and an output-only parameter has
  // no input value to look at. data still gets a non-null address.
  if (isDefault || *data == nullptr || *length == SQL_NULL_DATA || kind == SQL_PARAM_OUTPUT) {
    *length = SQL_NULL_DATA;
    *data = workBuffer;
    return 0;
  }

  const int64_t columnSize = implementation != nullptr ? implementation->head.length : 0;
  const int16_t scale = implementation != nullptr ? implementation->head.scale : 0;
  int16_t type = *cType;
  // The default type is resolved once and handed back, so the caller and the branches below work
  // with a concrete type.
  if (type == kTypeDefault) type = static_cast<int16_t>(DefaultCTypeForSqlType(sqlType));
  *cType = type;
  const uint8_t* bytes = static_cast<const uint8_t*>(*data);
  ConversionContext ctx = ConnectionConversionContext(conn);

  // Converts the value into the work buffer in the form of sqlType.
  auto convert = [&](const void* source, int16_t sourceType, int64_t sourceLength) -> int {
    // The three outputs are changed near the end, once the result is accepted. When a message
    // returns before that point, they still describe the application's value.
    int16_t target = CheckedFormOf(sqlType);
    if (target == 0) return kMsgConvNotSupported;
    int32_t room = kInputWorkBufferBytes;
    if (target == kConvChar) {
      // Character targets hold at most the column's characters.
      const int64_t limit = ValueLimit(conn, sqlType, IsWideSqlType(sqlType) ? columnSize / 2 : columnSize);
      // One byte more than the limit, for the NUL. The size of a wide column is held in bytes and
      // is halved first: 20 bytes are 10 characters, so room is 11 and at most 10 are kept.
      if (limit + 1 < room) room = static_cast<int32_t>(limit + 1);
    } else if (target == kConvBinary) {
      const int64_t limit = ValueLimit(conn, sqlType, columnSize);
      if (limit < room) room = static_cast<int32_t>(limit);
    }
    // Convert takes a 32-bit length; a larger one would wrap in the cast below.
    if (sourceLength > INT32_MAX) return kMsgRightTruncated;
    int32_t out = 0;
    // A column size outside 1 to 38 is no usable numeric precision, so the largest one is taken.
    const uint8_t precision = static_cast<uint8_t>(columnSize > 0 && columnSize <= 38 ? columnSize : 38);
    if (target == kConvNumeric) {
      // A numeric target takes its precision and scale from its first bytes.
      static_cast<uint8_t*>(workBuffer)[0] = precision;
      static_cast<uint8_t*>(workBuffer)[1] = static_cast<uint8_t>(scale);
    }
    uint16_t fractionCut = 0;
    // The fraction of a timestamp, given as a structure or as text, must fit
    // the seconds precision the parameter was bound with: its record holds
    // the column size (19, or 20 + the digits), or the digits themselves
    // when set as the precision alone. An ODBC 2 application gets the value
    // cut, with a warning.
    const bool fractionChecked = sqlType == kConvTimestamp && target == kConvTimestamp &&
                                 (sourceType == kConvTimestamp || sourceType == kConvChar || sourceType == kConvWChar);
    uint32_t fractionUnit = 1;
    if (fractionChecked) {
      // Scales 3 and 23 both mean three digits: the loop runs for d = 3 to 8 and gives a unit of
      // 1000000 nanoseconds. A fraction of 123456789 then leaves a remainder of 456789 and counts
      // as cut. Scales 10 to 20 mean no fraction digits.
      const int digits = scale > 9 ? (scale > 20 ? std::min(scale - 20, 9) : 0) : std::max<int>(scale, 0);
      for (int d = digits; d < 9; ++d) fractionUnit *= 10;
    }
    // A structure shows its fraction already, so it is tested before Convert and does not depend
    // on how Convert treats surplus digits. It is copied out because a bound buffer need not be
    // aligned.
    if (fractionChecked && sourceType == kConvTimestamp) {
      SQL_TIMESTAMP_STRUCT ts;
      std::memcpy(&ts, source, sizeof ts);
      if (ts.fraction % fractionUnit != 0) fractionCut = static_cast<uint16_t>(MapFractionMessage(conn, sqlType));
      if (fractionCut != 0 && fractionCut != kMsgConvFractionCut) return fractionCut;
    }
    uint16_t rc = Convert(&ctx, source, sourceType, static_cast<int32_t>(sourceLength), workBuffer, target, room,
                          &out, kNoScaleOverride);
    // The fraction of a text source is first known here. For an ODBC 2 application 123456789 at
    // three digits becomes 123000000 with a warning; others get the error.
    if (fractionChecked && rc == 0) {
      ConvTimestamp ts;
      std::memcpy(&ts, workBuffer, sizeof ts);
      if (ts.fraction % fractionUnit != 0) {
        if (fractionCut == 0) fractionCut = static_cast<uint16_t>(MapFractionMessage(conn, sqlType));
        if (fractionCut != kMsgConvFractionCut) return fractionCut;
        ts.fraction -= ts.fraction % fractionUnit;
        std::memcpy(workBuffer, &ts, sizeof ts);
      }
    }
    // A message from Convert itself takes precedence over the fraction warning.
    if (rc == 0) rc = fractionCut;
    // Timestamp structures are grouped with text because MapFractionMessage picks the message for
    // both.
    const bool textSource = sourceType == kConvChar || sourceType == kConvWChar || sourceType == kConvTimestamp;
    // A bit holds 0 or 1: another value below 2 is a truncation, not a cut fraction.
    if (rc == kMsgConvFractionCut && sqlType == SQL_BIT) return kMsgRightTruncated;
    // A value whose text does not fit a text column is a string truncation.
    if (rc == kMsgConvOutOfRange && target == kConvChar) return kMsgRightTruncated;
    // Text that is no valid date or time literal.
    if ((rc == kMsgConvBadDate || rc == kMsgConvBadTime) && (sourceType == kConvChar || sourceType == kConvWChar))
      return kMsgConvBadValue;
    if (rc == kMsgConvFractionCut && textSource) rc = static_cast<uint16_t>(MapFractionMessage(conn, sqlType));
    // The three codes listed are warnings that keep the value. With any other code the function
    // ends here and the outputs stay untouched.
    if (rc != 0 && rc != kMsgConvFractionCut && rc != kMsgTruncated && rc != kMsgConvPaddingCut) return rc;
    // The record gets the precision and scale of the parameter, whatever Convert left in its
    // header.
    if (target == kConvNumeric) {
      auto* num = static_cast<ConvNumeric*>(workBuffer);
      num->precision = precision;
      num->scale = static_cast<int8_t>(scale);
    }
    // After a truncation the reported length can exceed what was stored. It is cut to the stored
    // part, for text without the NUL.
    if (target == kConvChar && out > room - 1) out = room - 1;
    if (target == kConvBinary && out > room) out = room;
    *data = workBuffer;
    *length = out;
    *cType = target;
    return rc;
  };

  // With equal precision and scale in both records the application's structure already has the
  // wanted form and is used in place. Any other numeric goes through convert at the end.
  if (type == SQL_C_NUMERIC && (sqlType == SQL_NUMERIC || sqlType == SQL_DECIMAL) && application != nullptr &&
      application->head.length == columnSize && application->head.scale == scale)
    return 0;

  if (IsIntervalCode(type)) {
    // The application's SQL_INTERVAL_STRUCT is read field by field: the
    // engine's record is packed and lays its fields out otherwise.
    // Its kind is read as the 32-bit number it is (the application may
    // hold any value there) and must be the C type's own.
    static_assert(offsetof(SQL_INTERVAL_STRUCT, interval_type) == 0 && sizeof(SQLINTERVAL) == sizeof(int32_t));
    int32_t kind = 0;
    std::memcpy(&kind, bytes, sizeof kind);
    // The internal codes start at 13 and the ODBC interval kinds at 1, so code 13 must come with
    // kind 1.
    if (kind != type - 12) return kMsgConvBadValue;
    SQL_INTERVAL_STRUCT given;
    std::memcpy(&given, bytes, sizeof given);
    ConvIntervalBuffer value{};
    value.value.kind = kind;
    value.value.sign = given.interval_sign != 0 ? 1 : 0;
    // The structure holds a union, so the kind decides which half is read. Month goes to slot 1,
    // where IntervalLiteralPrecisions expects it.
    if (kind == SQL_IS_YEAR || kind == SQL_IS_MONTH || kind == SQL_IS_YEAR_TO_MONTH) {
      value.value.fields[0] = given.intval.year_month.year;
      value.value.fields[1] = given.intval.year_month.month;
    } else {
      value.value.fields[0] = given.intval.day_second.day;
      value.value.fields[1] = given.intval.day_second.hour;
      value.value.fields[2] = given.intval.day_second.minute;
      value.value.fields[3] = given.intval.day_second.second;
      value.value.fields[4] = given.intval.day_second.fraction;
    }
    if (IsTextSql(sqlType)) {
      // A character column gets the interval's literal, whole or not at
      // all: its size is no interval precision.
      const int rc = IntervalLiteralPrecisions(&value, type);
      if (rc != 0) return rc;
      // A literal cut short would read as another interval, so the truncation warning is turned
      // into an error. convert has already redirected the outputs by then, and the caller must not
      // use them after this return.
      const int converted = convert(&value, type, sizeof value);
      return converted == kMsgTruncated ? kMsgRightTruncated : converted;
    }
    // For the remaining targets the column size is the precision of the leading field and the
    // scale that of the seconds.
    value.leadingPrecision = static_cast<int16_t>(columnSize);
    value.secondsPrecision = scale;
    return convert(&value, type, sizeof value);
  }

  if (type == SQL_C_CHAR || type == SQL_C_WCHAR) {
    // Three layouts are possible: SQL_C_CHAR in the client code page, and SQL_C_WCHAR as UTF-16 or
    // as UTF-8, depending on the connection's wide character mode.
    const bool wide = type == SQL_C_WCHAR;
    const bool utf16 = wide && WideModeUtf16(conn);
    if (*length == SQL_NTS && bytes != nullptr) {
      const int64_t bound = application != nullptr ? application->head.octetLength : 0;
      *length = utf16 ? 2 * WideUnitsBounded(bytes, bound) : NarrowLengthBounded(bytes, bound);
    }
    if (*length < 0) return kMsgInvalidLength;
    // Half a UTF-16 unit at the end is dropped, so 7 bytes become 6.
    if (utf16) *length &= ~int64_t{1};
    const int64_t n = *length;
    // Text for a text column is measured and perhaps shortened here, but not converted: data and
    // cType still describe the application's encoding.
    if (IsTextSql(sqlType)) {
      // Characters the value has once it is UTF-16.
      const int unit = utf16 ? 2 : 1;
      int64_t chars = n / unit;
      if (!utf16) {
        UConverter* cnv = wide ? (conn ? conn->utf8Converter : nullptr) : (conn ? conn->clientConverter : nullptr);
        // The limit counts characters, not source bytes: a two-byte UTF-8 letter is one unit. Text
        // that the converter cannot read is refused.
        chars = CountUtf16Units(cnv, bytes, n);
        if (chars < 0) return kMsgConvCodePage;
      }
      // Wide columns hold their size in bytes, so 20 becomes 10 characters.
      int64_t limit = ValueLimit(conn, sqlType, columnSize);
      if (IsWideSqlType(sqlType)) limit /= 2;
      if (chars > limit) {
        // Only trailing blanks may go.
        const int64_t blanks = TrailingBlanks(bytes, n / unit, unit);
        if (chars - blanks > limit) return kMsgRightTruncated;
        *length = n - (chars - limit) * unit;
      }
      return 0;
    }
    // Text for a binary column must be hexadecimal digits. It stays text, and length keeps
    // counting its bytes, not the bytes of the binary value.
    if (IsBinarySql(sqlType)) {
      const int unit = utf16 ? 2 : 1;
      const int64_t digits = n / unit;
      auto digitAt = [&](int64_t i) -> uint32_t {
        return unit == 1 ? bytes[i] : static_cast<uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      };
      // An odd count of digits reads as if led by a zero, as a server reads
      // a 0x literal: "ABC" is 0x0ABC.
      const int64_t lead = digits % 2;
      // The limit is in digits, and the implied leading zero uses one place. For a column of 2
      // bytes "ABC00" has a limit of 3: both surplus digits are '0', so "ABC" is kept and stands
      // for 0x0ABC.
      const int64_t limit = 2 * ValueLimit(conn, sqlType, columnSize) - lead;
      int64_t keep = digits;
      // Surplus digits may be dropped just when they are zeros, the counterpart of trailing blanks
      // in text.
      if (digits > limit) {
        for (int64_t i = limit; i < digits; ++i)
          if (digitAt(i) != '0') return kMsgRightTruncated;
        keep = limit;
      }
      // The dropped digits were found to be '0' above, so checking the kept ones covers the whole
      // value.
      for (int64_t i = 0; i < keep; ++i)
        if (!IsHexDigit(digitAt(i))) return kMsgConvBadValue;
      *length = keep * unit;
      // For a server before TDS 7 an empty binary value becomes a single zero byte. The
      // replacement is 8-bit text, so cType must change too when the application gave UTF-16.
      if (keep == 0 && !Tds7(conn)) {
        static const char kZeroByte[] = "00";
        *data = const_cast<char*>(kZeroByte);
        *length = 2;
        *cType = SQL_C_CHAR;
      }
      return 0;
    }
    // Numbers, dates and the rest: the text is parsed here, so a bad value is
    // refused before anything is sent. UTF-8 wide text reads as 8-bit text.
    return convert(bytes, wide && !utf16 ? kConvChar : type, n);
  }

  // Binary data is taken as already being in the server's form: the length is checked and surplus
  // padding cut, but no conversion takes place.
  if (type == SQL_C_BINARY) {
    if (*length < 0) return kMsgInvalidLength;
    const int64_t n = *length;
    if (IsNarrowTextSql(sqlType)) {
      // The blanks at the end must cover the whole surplus: "abc  " with a limit of 3 is cut to
      // "abc", while "abcd " is refused.
      const int64_t limit = ValueLimit(conn, sqlType, columnSize);
      if (n > limit) {
        if (TrailingBlanks(bytes, n, 1) < n - limit) return kMsgRightTruncated;
        *length = limit;
      }
      return 0;
    }
    if (IsWideSqlType(sqlType)) {
      // The bytes are UTF-16: an odd count ends inside a unit, which the
      // server cannot read.
      if (n % 2 != 0) return kMsgValueEndsInsideCharacter;
      const int64_t limit = sqlType == SQL_WLONGVARCHAR ? 1073741823 : 8000;
      if (n > limit) {
        // The surplus in whole units, rounded up so that an odd limit is kept as well: 8004 bytes
        // against 8000 give 2 units.
        const int64_t over = (n - limit + 1) / 2;
        if (TrailingBlanks(bytes, n / 2, 2) < over) return kMsgRightTruncated;
        *length = n - over * 2;
      }
      return 0;
    }
    if (IsBinarySql(sqlType)) {
      const int64_t limit = ValueLimit(conn, sqlType, columnSize);
      // Here the padding is zero bytes: a surplus made of zeros is cut, any other byte in it
      // refuses the value.
      if (n > limit) {
        if (TailHasNonZeroByte(bytes, static_cast<int32_t>(limit), static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n)))
          return kMsgRightTruncated;
        *length = limit;
      }
      return 0;
    }
    int64_t need = ServerFormSize(sqlType, columnSize);
    // A decimal may come as the 19-byte numeric record or as an integer form, of 4 bytes up to
    // precision 10 and 8 bytes above.
    if (sqlType == SQL_DECIMAL) {
      if (n == 19 || n == (columnSize <= 10 ? 4 : 8)) return 0;
      return kMsgConvOutOfRange;
    }
    return n == need ? 0 : kMsgConvOutOfRange;
  }

  // What is left are C types such as numbers, dates and GUIDs. SQL_NTS is let through because it
  // also stands for "no length given".
  if (*length < 0 && *length != SQL_NTS) return kMsgInvalidLength;
  return convert(bytes, type, CTypeWidth(type, *length));
}

namespace {

// A non-null carriedText is what marks a pending rest, so it is cleared together with the
// counters. Calling this with nothing pending does no harm.
void FreeCarry(StatementHandle* stmt) {
  free(stmt->carriedText);
  stmt->carriedText = nullptr;
  stmt->carriedOffset = 0;
  stmt->carriedRemaining = 0;
}

// Copies count bytes (cut to fit capacity with a NUL of nulBytes).
int CopyCut(const uint8_t* source, int64_t count, uint8_t* target, int64_t capacity, int nulBytes) {
  // Returns 1 when something did not fit. Without a target any data at all counts as not fitting.
  if (target == nullptr || capacity <= 0) return count > 0 ? 1 : 0;
  int64_t room = capacity - nulBytes;
  // A cut must not split a UTF-16 unit: a capacity of 7 leaves 5 bytes after the NUL, of which 4
  // are used.
  if (nulBytes == 2) room &= ~int64_t{1};
  if (room < 0) room = 0;
  const int64_t n = count < room ? count : room;
  // Source and target may be the same buffer or overlap, hence memmove.
  if (n > 0 && target != source) std::memmove(target, source, static_cast<size_t>(n));
  // The bound on n + i matters for a tiny target: with a capacity of 1 and a two-byte NUL, one
  // zero byte is written.
  for (int i = 0; i < nulBytes && n + i < capacity; ++i) target[n + i] = 0;
  return n < count ? 1 : 0;
}

// Returns -1 in each case, so callers can return its result directly. The more exact message is
// used if characters were lost and the connection asks for such reports; without a statement
// nothing is posted.
int PostConversionFailure(ConnectionHandle* conn, StatementHandle* stmt, bool substituted) {
  int msg = kMsgConvCodePage;
  if (substituted && conn != nullptr && (conn->reportConversionErrors == 1 || conn->reportConversionErrors == 2))
    msg = kMsgConvCodePageUnmappable;
  if (stmt != nullptr) PostDiagMessage(stmt, msg);
  return -1;
}

}  // namespace

// direction 0 converts from the application to the server, any other value the other way. length
// goes in as source bytes and comes back as the full converted size, even if less was stored.
// Returns 0, 1 when the text was cut, or -1 after a failed conversion.
int ConvertServerText(ConnectionHandle* connection, StatementHandle* statement, const void* source,
                      void* target, int64_t* length, int64_t capacity, int16_t sqlType, int16_t cType,
                      int direction, int flag) {
  ConnectionHandle* conn = connection != nullptr ? connection : (statement ? statement->connection : nullptr);
  auto* out = static_cast<uint8_t*>(target);
  const bool wideC = cType == SQL_C_WCHAR;
  // A length of zero has two meanings: deliver the rest parked by an earlier call or, with nothing
  // parked, write an empty string.
  if (*length == 0) {
    if (statement != nullptr && statement->carriedText != nullptr && capacity > 0) {
      const int64_t remaining = statement->carriedRemaining;
      *length = remaining;
      // With 10 bytes left and a capacity of 5, length reports 10, 4 bytes and a NUL are stored,
      // and 6 bytes stay for the next call.
      const int64_t n = remaining < capacity - 1 ? remaining : capacity - 1;
      if (out != nullptr) {
        std::memcpy(out, statement->carriedText + statement->carriedOffset, static_cast<size_t>(n));
        out[n] = 0;
      }
      statement->carriedOffset += static_cast<int32_t>(n);
      statement->carriedRemaining -= static_cast<int32_t>(n);
      if (statement->carriedRemaining <= 0) FreeCarry(statement);
      return 0;
    }
    if (out != nullptr && capacity > 0) {
      out[0] = 0;
      if (wideC && capacity > 1) out[1] = 0;
    }
    return 0;
  }
  // Other pairs of types are no business of the text converter: nothing is written and length
  // keeps its value.
  if (!IsTextSql(sqlType) || (cType != SQL_C_CHAR && cType != SQL_C_WCHAR)) return 0;
  // Servers before TDS 7 have no UTF-16 text, so their wide types are handled as 8-bit text in the
  // server code page.
  if (!Tds7(conn) && IsWideSqlType(sqlType)) sqlType = SQL_VARCHAR;
  const bool wideSql = IsWideSqlType(sqlType);
  const bool utf16App = WideModeUtf16(conn);
  const int64_t sourceBytes = *length;
  const auto* src = static_cast<const uint8_t*>(source);

  // Forms of both sides: UTF-16, or 8-bit text through a converter.
  const bool appUtf16 = wideC && utf16App;
  const bool serverUtf16 = wideSql;
  UConverter* appCnv = wideC ? (conn ? conn->utf8Converter : nullptr) : (conn ? conn->clientConverter : nullptr);
  // Without a server converter the client's one stands in. For SQL_C_CHAR both sides are then
  // equal and the copy below is taken.
  UConverter* serverCnv = conn ? (conn->serverConverter ? conn->serverConverter : conn->clientConverter) : nullptr;
  const bool sourceUtf16 = direction == 0 ? appUtf16 : serverUtf16;
  const bool targetUtf16 = direction == 0 ? serverUtf16 : appUtf16;
  UConverter* sourceCnv = direction == 0 ? appCnv : serverCnv;
  UConverter* targetCnv = direction == 0 ? serverCnv : appCnv;
  (void)flag;

  const bool samePages = conn != nullptr && conn->clientCodePage == conn->serverCodePage;
  // The code page comparison is limited to SQL_C_CHAR, because 8-bit SQL_C_WCHAR text is UTF-8 and
  // not in the client code page.
  if ((sourceUtf16 && targetUtf16) || (!wideC && !wideSql && (samePages || sourceCnv == targetCnv))) {
    return CopyCut(src, sourceBytes, out, capacity, targetUtf16 ? 2 : 1);
  }

  // ASCII needs no converter between two 8-bit sides.
  if (!sourceUtf16 && !targetUtf16) {
    // One byte of 0x80 or above sends the whole value through UTF-16.
    int64_t n = 0;
    while (n < sourceBytes && src[n] < 0x80) ++n;
    if (n == sourceBytes) {
      if (CopyCut(src, n, out, capacity, 1) != 0) {
        *length = sourceBytes;
        return 1;
      }
      return 0;
    }
  }

  // To UTF-16.
  SQLWCHAR* units = nullptr;
  int64_t unitCount = 0;
  // units either borrows the caller's source or is a buffer allocated by MultiByteToWide. The flag
  // keeps the borrowed one from being freed on each way out.
  bool ownUnits = false;
  if (sourceUtf16) {
    units = reinterpret_cast<SQLWCHAR*>(const_cast<uint8_t*>(src));
    unitCount = sourceBytes / 2;
  } else {
    if (sourceCnv == nullptr) return PostConversionFailure(conn, statement, false);
    if (!MultiByteToWide(conn, sourceCnv, reinterpret_cast<const char*>(src), sourceBytes, &units, kLengthNts,
                         &unitCount, 1, 1))
      return PostConversionFailure(conn, statement, conn && conn->substitutionNotice.lost);
    ownUnits = true;
  }
  int rc = 0;
  // length gets the full size even when CopyCut stored less, so the caller can tell how much there
  // was.
  if (targetUtf16) {
    rc = CopyCut(reinterpret_cast<const uint8_t*>(units), unitCount * 2, out, capacity, 2);
    *length = unitCount * 2;
  } else {
    if (targetCnv == nullptr) {
      if (ownUnits) free(units);
      return PostConversionFailure(conn, statement, false);
    }
    char* narrow = nullptr;
    int64_t produced = 0;
    // The size limit allows four bytes per UTF-16 unit, plus four.
    if (!WideToMultiByte(conn, statement, targetCnv, units, unitCount * 2, &narrow, unitCount * 4 + 4, &produced, 1,
                         1)) {
      if (ownUnits) free(units);
      return PostConversionFailure(conn, statement, conn && conn->substitutionNotice.lost);
    }
    *length = produced;
    // A rest is kept just for UTF-8 text going to the application; the UTF-16 target was handled
    // above. In the other cases the surplus is dropped and 1 returned.
    const bool keepRest = direction == 1 && wideC && statement != nullptr && out != nullptr;
    if (keepRest && produced > capacity - 1 && capacity > 0) {
      // The rest comes first on the next call without new data.
      CopyCut(reinterpret_cast<uint8_t*>(narrow), produced, out, capacity, 1);
      // The old rest must go before the new one is stored, or its buffer would leak.
      FreeCarry(statement);
      statement->carriedText = reinterpret_cast<uint8_t*>(narrow);
      // With 10 bytes produced and a capacity of 5, 4 were delivered, so the rest starts at offset
      // 4 and has 6 bytes.
      statement->carriedOffset = static_cast<int32_t>(capacity - 1);
      statement->carriedRemaining = static_cast<int32_t>(produced - (capacity - 1));
      // The statement owns the buffer now; clearing the local pointer makes the free below do
      // nothing.
      narrow = nullptr;
      rc = 1;
    } else {
      rc = CopyCut(reinterpret_cast<uint8_t*>(narrow), produced, out, capacity, 1);
    }
    free(narrow);
  }
  if (ownUnits) free(units);
  return rc;
}

// Returns a count of units, or -1 on failure. A negative sourceBytes means NUL-terminated text.
int64_t MultiByteToWideBuffer(ConnectionHandle* connection, UConverter* converter, const char* source,
                              int64_t sourceBytes, SQLWCHAR* target, int64_t targetBytes) {
  if (source == nullptr) return -1;
  if (sourceBytes < 0) sourceBytes = static_cast<int64_t>(std::strlen(source));
  // Empty text yields 1, as its terminating zero unit is counted.
  if (sourceBytes == 0) {
    if (target != nullptr && targetBytes >= 2) target[0] = 0;
    return 1;
  }
  SQLWCHAR* units = nullptr;
  int64_t count = 0;
  if (converter == nullptr ||
      !MultiByteToWide(connection, converter, source, sourceBytes, &units, kLengthNts, &count, 1, 1))
    return -1;
  // Without a target the full count is returned, so a first call can ask for the size. With one,
  // the count is limited to the units stored.
  if (target != nullptr && targetBytes > 0) {
    const int64_t room = targetBytes / 2;
    const int64_t n = count < room ? count : room;
    std::memcpy(target, units, static_cast<size_t>(n) * 2);
    count = n;
  }
  free(units);
  return count;
}

// Returns bytes, or -1 on failure, and adds no NUL of its own. As above, a missing target makes
// this a query for the size, and a negative sourceUnits means terminated text.
int64_t WideToMultiByteBuffer(ConnectionHandle* connection, StatementHandle* statement, UConverter* converter,
                              const SQLWCHAR* source, int64_t sourceUnits, char* target, int64_t targetBytes,
                              int flag) {
  (void)flag;
  if (source == nullptr || converter == nullptr) return -1;
  if (sourceUnits < 0) {
    sourceUnits = 0;
    while (source[sourceUnits] != 0) ++sourceUnits;
  }
  char* narrow = nullptr;
  int64_t produced = 0;
  // Empty text skips the converter; narrow then stays null, and freeing it below is harmless.
  if (sourceUnits > 0 && !WideToMultiByte(connection, statement, converter, source, sourceUnits * 2, &narrow,
                                          sourceUnits * 4 + 4, &produced, 1, 1))
    return -1;
  if (target != nullptr && targetBytes > 0) {
    const int64_t n = produced < targetBytes ? produced : targetBytes;
    if (n > 0) std::memcpy(target, narrow, static_cast<size_t>(n));
    produced = n;
  }
  free(narrow);
  return produced;
}

// Any byte of 0x80 or above leaves its high bit in the combined value, so one comparison at the
// end is enough. Empty text counts as ASCII.
bool IsAsciiText(const uint8_t* bytes, int64_t count) {
  uint8_t any = 0;
  for (int64_t i = 0; i < count; ++i) any |= bytes[i];
  return any < 0x80;
}

bool IsAsciiText(const SQLWCHAR* units, int64_t count) {
  SQLWCHAR any = 0;
  for (int64_t i = 0; i < count; ++i) any |= units[i];
  return any < 0x80;
}

// count and the result are in units of unitBytes. UTF-16 is read bytewise, low byte first, so p
// need not be aligned. Text made of blanks alone gives count.
int64_t TrailingBlanks(const uint8_t* p, int64_t count, int unitBytes) {
  int64_t n = 0;
  while (n < count) {
    const uint8_t* u = p + (count - 1 - n) * unitBytes;
    const bool blank = unitBytes == 1 ? u[0] == ' ' : (u[0] == ' ' && u[1] == 0);
    if (!blank) break;
    ++n;
  }
  return n;
}

int64_t CountUtf16Units(UConverter* cnv, const uint8_t* p, int64_t bytes) {
  if (bytes <= 0) return 0;
  // Without a converter each byte is taken as one character.
  if (cnv == nullptr) return bytes;
  // ASCII text has one unit per byte in every code page that keeps ASCII.
  if (IsAsciiText(p, bytes) && ConverterKeepsAscii(cnv)) return bytes;
  UErrorCode err = U_ZERO_ERROR;
  if (bytes > INT32_MAX) return -1;
  // With no target, ICU just reports the length needed and sets U_BUFFER_OVERFLOW_ERROR; that code
  // is the expected result here, not a failure.
  const int32_t n = ucnv_toUChars(cnv, nullptr, 0, reinterpret_cast<const char*>(p), static_cast<int32_t>(bytes), &err);
  // The converter belongs to the connection and is used again, so no shift state may remain from
  // this count.
  ucnv_reset(cnv);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return -1;
  return n;
}

void FillWideChars(SQLWCHAR* target, SQLWCHAR unit, int64_t count) {
  for (int64_t i = 0; i < count; ++i) target[i] = unit;
}

int GetTypeNameId(const ConnectionHandle* connection, uint8_t tdsType, uint16_t userType, int32_t length) {
  (void)connection;
  // Nullable types share one token for several sizes, so the length picks the name: 0x26 with
  // length 4 gives 379, the same as the fixed token 0x38. For character and binary tokens the user
  // type decides. Unknown tokens give 0.
  switch (tdsType) {
    case 0x26: case 0x30:
      return length == 1 ? 369 : length == 2 ? 380 : length == 4 ? 379 : 370;
    case 0x34: return 380;
    case 0x38: return length == 4 ? 379 : 370;
    case 0x7F: return 370;  // INT8
    case 0x3B: case 0x6D: return length == 4 ? 382 : 381;
    case 0x3E: return 381;
    case 0x3C: case 0x6E: case 0x7A: return 363;
    case 0x3A: case 0x3D: case 0x6F: return 386;
    case 0x32: case 0x68: return 368;
    case 0x6A: return 378;
    case 0x6C: return 377;
    case 0x24: return 364;
    case 0x25: case 0xA5: return userType == 80 ? 388 : userType == 3 ? 373 : 372;
    case 0x2D: case 0xAD: return userType == 80 ? 388 : 373;
    case 0x27: case 0xA7: return userType == 1 ? 376 : userType == 18 ? 389 : 387;
    case 0x2F: case 0xAF: return 376;
    case 0x22: return 371;
    case 0x23: return 374;
    case 0x63: return 365;
    case 0xE7: return 366;
    case 0xEF: return 367;
    default: return 0;
  }
}

namespace {
// The counter is shared by all connections of the process, so it is changed under this lock.
pthread_mutex_t gProcNameLock = PTHREAD_MUTEX_INITIALIZER;
uint32_t gProcNameCounter = 0;
}  // namespace

// Builds an optional '#', "odbc#", the login part and the counter in hexadecimal. The longest
// result is 5 + 17 + 8 = 30 characters, so output must hold 31 units with the terminator;
// outLength leaves the terminator out.
void GenerateProcName(ConnectionHandle* connection, SQLWCHAR* output, int32_t* outLength) {
  static const char kHex[] = "0123456789ABCDEF";
  const bool temporary = connection != nullptr && (connection->capabilityFlags & kCap60OrLater) != 0;
  // The '#' form leaves less room for the login: at most 1 + 5 + 6 + 8 = 20 characters.
  const int loginLimit = temporary ? 6 : 17;
  int32_t n = 0;
  auto put = [&](char c) { output[n++] = static_cast<SQLWCHAR>(c); };
  if (temporary) put('#');
  for (const char* p = "odbc#"; *p; ++p) put(*p);
  int written = 0;
  const SQLWCHAR* login = connection != nullptr ? connection->loginId : nullptr;
  for (int i = 0; login != nullptr && i < 128 && login[i] != 0 && written < loginLimit; ++i) {
    const SQLWCHAR c = login[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (plain) {
      put(static_cast<char>(c));
      ++written;
      continue;
    }
    // Other characters as their hex digits, as many as still fit.
    for (int shift = c > 0xFF ? 12 : 4; shift >= 0 && written < loginLimit; shift -= 4) {
      put(kHex[(c >> shift) & 0xF]);
      ++written;
    }
  }
  pthread_mutex_lock(&gProcNameLock);
  // Taking the number inside the lock gives two threads different names even with the same login.
  const uint32_t number = ++gProcNameCounter;
  pthread_mutex_unlock(&gProcNameLock);
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const int digit = (number >> shift) & 0xF;
    // Leading zeros are skipped, so 0x2F is written as "2F". The last digit is forced, so a
    // counter that wrapped to 0 still gives "0".
    if (digit != 0 || started || shift == 0) {
      put(kHex[digit]);
      started = true;
    }
  }
  output[n] = 0;
  if (outLength != nullptr) *outLength = n;
}
