/*
 * Routes a value to a converter by its target type code and adapts the results to application
 * buffers. Convert settles the source length and both type codes, then a switch hands the value to
 * the converter for that family of targets and returns its message number. ConvertToApplication
 * sits on top: it takes UTF-8 wide text through a UTF-16 scratch buffer, copies UTF-16 text raw
 * into binary targets, and makes intervals and fixed-size values in a local record that
 * PutFixedValue delivers. The trace level is the only mutable global; everything else travels in
 * the arguments and the ConversionContext.
 */
#include "driver/convert/conversion_engine.h"

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/convert/c_type_width.h"
#include "driver/convert/conversion_codepage.h"
#include "driver/convert/convert_binary.h"
#include "driver/convert/convert_datetime.h"
#include "driver/convert/convert_interval.h"
#include "driver/convert/convert_numeric.h"
#include "driver/convert/convert_text.h"

namespace {

std::atomic<int> g_trace{0};

// Starts a new prefixed line at each multiple of 16, so 20 bytes give one line of 16 and one of 4.
// A count of zero or less prints nothing.
void TraceDump(const char* opener, const void* data, int32_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (int32_t i = 0; i < count; ++i) {
    if (i % 16 == 0) std::fprintf(stderr, "%sZURizuz: Convert(): %s:", i == 0 ? "" : "\n", opener);
    std::fprintf(stderr, " %02x", p[i]);
  }
  if (count > 0) std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

// The result is in bytes, as Convert expects: UTF-16 "abc" gives 6, the same text in 8-bit form
// gives 3. A null source measures 0.
int32_t MeasureNts(const void* source, int16_t sourceType) {
  const uint8_t* p = static_cast<const uint8_t*>(source);
  if (!p) return 0;
  if (sourceType == kConvWChar) {
    return 2 * WideLengthUnaligned(p);
  }
  return static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(p)));
}

}  // namespace

void SetConversionTrace(int level) { g_trace.store(level, std::memory_order_relaxed); }
int ConversionTraceLevel() { return g_trace.load(std::memory_order_relaxed); }

// A code outside the range yields 0, which has no case in Convert's switch and so ends as
// kMsgConvNotSupported. kConvDefault itself comes back unchanged.
int16_t DefaultOtherSideType(int16_t code) {
  if (code < -28 || code > 113) return 0;
  switch (code) {
    case kConvServerDateTime: return kConvTimestamp;
    case kConvMoney: return kConvChar;
    case kConvTinyInt: return kConvUTinyInt;
    default: return code;
  }
}

int16_t DefaultCTypeOfSqlType(int16_t sqlType) {
  static const int16_t kDefaults[24] = {
      1,   // -11 GUID
      -8,  // -10 WLONGVARCHAR
      -8,  // -9 WVARCHAR
      -8,  // -8 WCHAR
      -7,  // -7 BIT
      -28, // -6 TINYINT
      -25, // -5 BIGINT
      -2,  // -4 LONGVARBINARY
      -2,  // -3 VARBINARY
      -2,  // -2 BINARY
      1,   // -1 LONGVARCHAR
      0,   // 0
      1,   // 1 CHAR
      1,   // 2 NUMERIC
      1,   // 3 DECIMAL
      -16, // 4 INTEGER
      -15, // 5 SMALLINT
      8,   // 6 FLOAT
      7,   // 7 REAL
      8,   // 8 DOUBLE
      9,   // 9 DATE
      10,  // 10 TIME
      11,  // 11 TIMESTAMP
      1,   // 12 VARCHAR
  };
  // The bounds match the table's 24 entries: -11 is index 0 and 12 is index 23. INTEGER, 4, reads
  // index 15 and gives -16.
  if (sqlType < -11 || sqlType > 12) return 0;
  return kDefaults[sqlType + 11];
}

// An empty range, with from at or past to, gives 0 without touching the buffer; the two functions
// below behave the same.
int TailHasNonZeroByte(const void* buffer, int32_t from, int32_t to) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  for (int32_t i = from; i < to; ++i)
    if (p[i] != 0) return 1;
  return 0;
}

int TailHasOtherByte(const void* buffer, int32_t from, int32_t to, uint8_t value) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  for (int32_t i = from; i < to; ++i)
    if (p[i] != value) return 1;
  return 0;
}

int TailHasOtherWideChar(const void* buffer, int32_t from, int32_t to, char16_t unit) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  for (int32_t i = from; i < to; ++i) {
    char16_t u;
    // Copied out because the buffer may start at an odd address, where a direct char16_t read is
    // not allowed.
    std::memcpy(&u, p + 2 * i, 2);
    if (u != unit) return 1;
  }
  return 0;
}

// Stops at the first non-digit, so "12:30" gives 12. Text without a leading digit gives 0, which
// the caller cannot tell from a real "0".
uint16_t ParseShortNumber(const char* text, int count) {
  unsigned v = 0;
  for (int i = 0; i < count && i < 5; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<uint16_t>(v);
}

// Both bytes of a unit must be 0 to end the text, since a unit such as 0x0100 has one zero byte of
// its own. The pointer must not be null; the callers here test it first.
int32_t WideLengthUnaligned(const void* text) {
  const uint8_t* p = static_cast<const uint8_t*>(text);
  int32_t n = 0;
  while (p[2 * n] != 0 || p[2 * n + 1] != 0) ++n;
  return n;
}

uint16_t Convert(ConversionContext* ctx, const void* source, int16_t sourceType, int32_t sourceLength,
                 void* target, int16_t targetType, int32_t targetLength, int32_t* outLength,
                 int16_t scaleOverride) {
  bool trace = ConversionTraceLevel() != 0;
  if (trace) {
    std::fprintf(stderr, "ZURizuz: Convert(): lpIn=%p, fTypeIn=%hd, cbIn=%d, fTypeOut=%hd\n", source, sourceType,
                sourceLength, targetType);
    std::fflush(stderr);
  }
  int32_t localOut = 0;
  // From here on the converters and the trace can use outLength without testing it.
  if (!outLength) outLength = &localOut;
  if (sourceLength == kConvNts) sourceLength = MeasureNts(source, sourceType);
  if (!target) targetLength = 0;
  // The source is settled first and the target then follows from it. If both are kConvDefault,
  // both stay 99 and the range check below refuses the conversion.
  if (sourceType == kConvDefault) sourceType = DefaultOtherSideType(targetType);
  if (targetType == kConvDefault) targetType = DefaultOtherSideType(sourceType);
  int16_t subCode = targetType;
  // Literal requests are folded into the wide-text case, with subCode keeping the type to write.
  // For example 210 becomes kConvWChar with subCode 11, a timestamp literal. For all other targets
  // subCode equals targetType.
  if (targetType > kConvDefault) {
    subCode = static_cast<int16_t>(targetType - kConvLiteralBase);
    targetType = kConvWChar;
  }
  if (trace) TraceDump("*lpIn", source, source ? sourceLength : 0);
  const uint8_t* src = static_cast<const uint8_t*>(source);
  uint16_t msg = kMsgConvNotSupported;
  // A value without bytes can only be empty text or binary; nothing is made
  // up for a fixed-size source that is missing.
  static const uint8_t kEmpty[2] = {0, 0};
  if (!src) {
    bool textOrBinary = sourceType == kConvChar || sourceType == kConvWChar || sourceType == kConvBinary;
    if (!textOrBinary || sourceLength > 0) return kMsgConvNotSupported;
    // Two zero bytes serve as an empty string in 8-bit and in UTF-16 form alike, so the text
    // converters get a readable pointer.
    src = kEmpty;
    sourceLength = 0;
  }
  // Literal codes have already become kConvWChar here, so they pass this check.
  if (targetType < -28 || targetType > 98) {
    msg = kMsgConvNotSupported;
  } else {
    switch (targetType) {
      case kConvChar: case kConvRegionalChar:
        msg = ConvertToText(ctx, src, sourceType, sourceLength, target, subCode, targetLength, outLength,
                            scaleOverride);
        break;
      case kConvWChar: case kConvRegionalWChar:
        msg = ConvertToWideText(ctx, src, sourceType, sourceLength, target, subCode, targetLength, outLength,
                                scaleOverride);
        break;
      case kConvUTinyInt: case kConvUBigInt: case kConvSTinyInt: case kConvSBigInt: case kConvULong:
      case kConvUShort: case kConvSLong: case kConvSShort: case kConvBit: case kConvTinyInt: case kConvBigInt:
      case kConvLong: case kConvShort:
        msg = ConvertToIntegerTarget(ctx, src, sourceType, sourceLength, target, targetType, targetLength,
                                     outLength, scaleOverride);
        break;
      case kConvReal: case kConvDouble:
        msg = ConvertToFloatTarget(ctx, src, sourceType, sourceLength, target, targetType, targetLength,
                                   outLength, scaleOverride);
        break;
      case kConvNumeric:
        msg = ConvertToNumericTarget(ctx, src, sourceType, sourceLength, target, targetType, targetLength,
                                     outLength, scaleOverride);
        break;
      case kConvMoney:
        msg = ConvertToMoneyTarget(ctx, src, sourceType, sourceLength, target, targetType, targetLength,
                                   outLength, scaleOverride);
        break;
      case kConvDate: case kConvTime: case kConvTimestamp: case kConvServerDateTime:
        msg = ConvertToDateTimeTarget(ctx, src, sourceType, sourceLength, target, targetType, targetLength,
                                      outLength);
        break;
      case kConvBinary:
        msg = ConvertToBinaryTarget(src, sourceType, sourceLength, target, targetType, targetLength, outLength);
        break;
      case kConvGuid:
        msg = ConvertToGuidTarget(ctx, src, sourceType, sourceLength, target, targetType, targetLength,
                                  outLength);
        break;
      default:
        // The thirteen interval codes are contiguous, so a range test replaces their case labels.
        // Codes that belong to no family, such as 0 or 12, fall through to the refusal.
        if (targetType >= kConvIntervalYear && targetType <= kConvIntervalMinuteToSecond)
          msg = ConvertToIntervalTarget(ctx, src, sourceType, sourceLength, target, targetType, targetLength,
                                        outLength, scaleOverride);
        else
          msg = kMsgConvNotSupported;
        break;
    }
  }
  if (trace) {
    std::fprintf(stderr, "ZURizuz: Convert(): lpOut=%p, fTypeOut=%hd, cbOut=%d, *lpcbOutUsed=%d\n", target, targetType,
                targetLength, *outLength);
    // A converter may report the full length of a value that did not fit, so the dump is cut to
    // the buffer size.
    int32_t n = *outLength < targetLength ? *outLength : targetLength;
    if (target && n > 0) TraceDump("*lpOut", target, n);
    std::fflush(stderr);
  }
  return msg;
}

namespace {

// The value was made, whole or with a warning.
bool ValueMade(uint16_t msg) {
  // Any other number means the target holds no usable value, and the callers then skip their work
  // on the result.
  return msg == 0 || msg == kMsgTruncated || msg == kMsgConvPaddingCut || msg == kMsgConvFractionCut;
}

}  // namespace

uint16_t ConvertToApplication(ConversionContext* ctx, const void* source, int16_t sourceType,
                              int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                              int32_t* outLength) {
  int32_t localOut = 0;
  if (!outLength) outLength = &localOut;
  // Without a context the mode is 2, the same default as in ConversionContext, so wide targets get
  // UTF-8.
  int wideMode = ctx ? ctx->wideCharMode : 2;
  uint16_t msg;
  if ((targetType == kConvWChar || targetType == kConvRegionalWChar) && wideMode != 1) {
    // UTF-8 in wide application buffers: convert to UTF-16, then to UTF-8.
    if (!target || targetLength <= 0) {
      // With no room there is nothing to narrow, so the length reported is the one Convert gives,
      // not a UTF-8 length.
      return Convert(ctx, source, sourceType, sourceLength, nullptr, targetType, 0, outLength,
                     kNoScaleOverride);
    }
    std::vector<char16_t> wide;
    try {
      // One unit per target byte is enough: each UTF-16 unit takes at least one byte in UTF-8, so
      // a longer text could not fit anyway.
      wide.resize(static_cast<size_t>(targetLength));
    } catch (...) {
      if (ctx && ctx->postMessage) ctx->postMessage(ctx->owner, kMsgOutOfMemory);
      // The allocation failure ends here as a return value, so no exception leaves the function.
      return 0xFFFF;
    }
    int32_t wideOut = 0;
    msg = Convert(ctx, source, sourceType, sourceLength, wide.data(), targetType, 2 * targetLength, &wideOut,
                  kNoScaleOverride);
    if (ValueMade(msg)) {
      int32_t units = wideOut / 2;
      // wideOut can be the full length of a cut value; without this limit ConvNarrow would read
      // past the end of wide.
      if (units > targetLength) units = targetLength;
      bool overflow = false;
      char* out = static_cast<char*>(target);
      // One byte is held back for the terminator. With a targetLength of 10, up to 10 units are
      // read and at most 9 bytes written, so out[n] stays inside the buffer.
      int32_t n = ConvNarrow(ctx, wide.data(), units, out, targetLength - 1, true, &overflow);
      if (n < 0) return CodePageFailureMessage(ctx);
      out[n] = '\0';
      if (overflow) {
        *outLength = 2 * units;  // the full length in UTF-16 bytes tells the caller to retry
        // A warning from the first step is kept; truncation is reported only if there was none.
        if (msg == 0) msg = kMsgTruncated;
      } else {
        *outLength = n;
      }
    } else {
      *outLength = wideOut;
    }
  } else if (targetType == kConvBinary &&
             (sourceType == kConvWChar || sourceType == -9 || sourceType == -10)) {
    int32_t n = sourceLength;
    // This branch does not go through Convert, so it measures terminated text itself, and in
    // UTF-16 for all three source codes.
    if (n == kConvNts) n = source ? 2 * WideLengthUnaligned(source) : 0;
    if (n < 0) n = 0;
    int32_t copy = target ? (targetLength < n ? targetLength : n) : 0;
    if (copy > 0) std::memcpy(target, source, static_cast<size_t>(copy));
    *outLength = n;
    // The length reported is the full one: 10 source bytes into a 6-byte target copy 6, report 10
    // and return kMsgTruncated. A null target counts as having no room.
    msg = (target ? targetLength : 0) < n ? kMsgTruncated : 0;
  } else if (target != nullptr && targetType >= kConvIntervalYear && targetType <= kConvIntervalMinuteToSecond) {
    // The engine's interval record is not the application's structure.
    msg = ConvertToIntervalStruct(ctx, source, sourceType, sourceLength, target, targetType, 2, 6);
    if (ValueMade(msg)) *outLength = int32_t(sizeof(SQL_INTERVAL_STRUCT));
    return msg;
  } else if (target != nullptr && IsFixedWidthCType(targetType)) {
    // A fixed-size value is made in a record of the driver's own and reaches
    // the application through the checked writer: never more than the
    // width of its C type.
    alignas(8) uint8_t work[64] = {};
    // A numeric target takes its precision and scale from its first bytes.
    if (targetType == kConvNumeric) std::memcpy(work, target, 2);
    // Limits Convert to the smaller of the two sizes, so an oversized targetLength cannot take it
    // past the end of work.
    const int32_t room = targetLength < int32_t(sizeof work) ? targetLength : int32_t(sizeof work);
    msg = Convert(ctx, source, sourceType, sourceLength, work, targetType, room, outLength, kNoScaleOverride);
    if (ValueMade(msg)) {
      if (targetType == kConvNumeric) WireToHostOrder(work, targetType, room);
      // The target is written only once a value exists, so a failed conversion leaves it as it
      // was. A refusal by the writer replaces any warning.
      if (const uint16_t refused = PutFixedValue(target, targetType, work, *outLength)) msg = refused;
    }
    // Returning here keeps a numeric from going through WireToHostOrder a second time at the end
    // of the function.
    return msg;
  } else {
    msg = Convert(ctx, source, sourceType, sourceLength, target, targetType, targetLength, outLength,
                  kNoScaleOverride);
  }
  if (targetType == kConvNumeric && target) WireToHostOrder(target, targetType, targetLength);
  return msg;
}

// Runs Convert into a local record and maps the result to the ODBC structure. The target is not
// touched until the conversion has succeeded.
uint16_t ConvertToIntervalStruct(ConversionContext* ctx, const void* source, int16_t sourceType,
                                 int32_t sourceLength, void* target, int16_t targetType, int16_t leadingPrecision,
                                 int16_t secondsPrecision) {
  ConvIntervalBuffer work{};
  // The precisions are input to the conversion: they lie behind the record in the buffer passed as
  // its target, so they must be set before the call.
  work.leadingPrecision = leadingPrecision;
  work.secondsPrecision = secondsPrecision;
  int32_t out = 0;
  const uint16_t msg =
      Convert(ctx, source, sourceType, sourceLength, &work, targetType, int32_t(sizeof work), &out, kNoScaleOverride);
  if (!ValueMade(msg)) return msg;
  SQL_INTERVAL_STRUCT iv;
  // Clears the padding and the union members that the chosen kind leaves unset, so no stack bytes
  // reach the application.
  std::memset(&iv, 0, sizeof iv);
  // The record's kind is the type code minus 12, which is ODBC's own numbering: code 22 gives 10,
  // SQL_IS_DAY_TO_SECOND.
  iv.interval_type = SQLINTERVAL(work.value.kind);
  iv.interval_sign = work.value.sign != 0 ? SQL_TRUE : SQL_FALSE;
  // The engine's record is packed: its fields are copied out, not read in place.
  uint32_t f[5];
  std::memcpy(f, reinterpret_cast<const char*>(&work.value) + offsetof(ConvInterval, fields), sizeof f);
  // These three kinds use the year_month side of the union; the others use day_second, with fields
  // in the record's order.
  if (iv.interval_type == SQL_IS_YEAR || iv.interval_type == SQL_IS_MONTH ||
      iv.interval_type == SQL_IS_YEAR_TO_MONTH) {
    iv.intval.year_month.year = f[0];
    iv.intval.year_month.month = f[1];
  } else {
    iv.intval.day_second.day = f[0];
    iv.intval.day_second.hour = f[1];
    iv.intval.day_second.minute = f[2];
    iv.intval.day_second.second = f[3];
    iv.intval.day_second.fraction = f[4];
  }
  if (const uint16_t refused = PutFixedValue(target, targetType, &iv, sizeof iv)) return refused;
  return msg;
}
