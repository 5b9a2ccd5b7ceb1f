// The conversion engine: every value that changes representation inside the
// driver goes through Convert. Fetched values and output parameters go
// through ConvertToApplication, which also honours the application's
// wide-character mode.
//
// The engine needs a few connection settings (client code page, wide-character
// mode, date/time switches); they come in a ConversionContext so that the
// engine can be used and tested without a live connection. A null context
// means the defaults below.
#pragma once

#include <cstddef>
#include <cstdint>
#include "driver/messages/message_numbers.h"

struct UConverter;

// Conversion type codes. Most are the ODBC C type codes; the date/time and
// interval records use the ODBC 2 numbers and the driver adds its own codes
// for regional text, literal text and the server's datetime and money forms.
using ConversionTypeCode = int16_t;

constexpr int16_t kConvChar = 1;
constexpr int16_t kConvWChar = -8;
constexpr int16_t kConvRegionalChar = 98;
constexpr int16_t kConvRegionalWChar = 97;
constexpr int16_t kConvLiteralBase = 199;  // 199 + t: UTF-16 SQL literal text of a value of type t
constexpr int16_t kConvBinary = -2;
constexpr int16_t kConvNumeric = 2;
constexpr int16_t kConvLong = 4;
constexpr int16_t kConvSLong = -16;
constexpr int16_t kConvULong = -18;
constexpr int16_t kConvShort = 5;
constexpr int16_t kConvSShort = -15;
constexpr int16_t kConvUShort = -17;
constexpr int16_t kConvTinyInt = -6;
constexpr int16_t kConvSTinyInt = -26;
constexpr int16_t kConvUTinyInt = -28;
constexpr int16_t kConvBigInt = -5;
constexpr int16_t kConvSBigInt = -25;
constexpr int16_t kConvUBigInt = -27;
constexpr int16_t kConvBit = -7;
constexpr int16_t kConvReal = 7;
constexpr int16_t kConvDouble = 8;
constexpr int16_t kConvDate = 9;
constexpr int16_t kConvTime = 10;
constexpr int16_t kConvTimestamp = 11;
constexpr int16_t kConvServerDateTime = -13;
constexpr int16_t kConvMoney = -12;
constexpr int16_t kConvGuid = -11;
constexpr int16_t kConvIntervalYear = 13;
constexpr int16_t kConvIntervalMonth = 14;
constexpr int16_t kConvIntervalDay = 15;
constexpr int16_t kConvIntervalHour = 16;
constexpr int16_t kConvIntervalMinute = 17;
constexpr int16_t kConvIntervalSecond = 18;
constexpr int16_t kConvIntervalYearToMonth = 19;
constexpr int16_t kConvIntervalDayToHour = 20;
constexpr int16_t kConvIntervalDayToMinute = 21;
constexpr int16_t kConvIntervalDayToSecond = 22;
constexpr int16_t kConvIntervalHourToMinute = 23;
constexpr int16_t kConvIntervalHourToSecond = 24;
constexpr int16_t kConvIntervalMinuteToSecond = 25;
constexpr int16_t kConvDefault = 99;

// "No scale override" for Convert.
constexpr int16_t kNoScaleOverride = static_cast<int16_t>(0x8000);
// Source length of a NUL-terminated source.
constexpr int32_t kConvNts = -3;

// Value records: the layouts of the application buffers of the matching C
// types, little-endian and without padding.
#pragma pack(push, 1)
struct ConvDate {
  int16_t year;
  uint16_t month;
  uint16_t day;
};
struct ConvTime {
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
};
struct ConvTimestamp {
  int16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint32_t fraction;  // nanoseconds
};
struct ConvNumeric {
  uint8_t precision;
  int8_t scale;
  uint8_t sign;  // 1 positive, 0 negative
  uint8_t val[16];  // unsigned little-endian magnitude
};
// Interval record: kind = code - 12; year-month kinds use fields[0..1]
// (year, month), day-time kinds fields[0..4] (day, hour, minute, second,
// fraction in nanoseconds). In the caller's buffer it is followed by the
// leading and the seconds precision.
struct ConvInterval {
  int32_t kind;
  int16_t sign;  // 1 negative
  uint32_t fields[5];
};
struct ConvIntervalBuffer {
  ConvInterval value;
  int16_t leadingPrecision;
  int16_t secondsPrecision;
};
#pragma pack(pop)
static_assert(sizeof(ConvDate) == 6 && sizeof(ConvTime) == 6 && sizeof(ConvTimestamp) == 16);
static_assert(sizeof(ConvNumeric) == 19 && sizeof(ConvInterval) == 26 && sizeof(ConvIntervalBuffer) == 30);

// The connection settings the converters read. The connection code fills
// one of these from its own record.
struct ConversionContext {
  // ICU converter name of the client code page; null is ISO-8859-1, the
  // driver's default client code page.
  const char* clientCharset = nullptr;
  // Connection attribute 1061: 1 = UTF-16 in wide application buffers,
  // anything else (default 2) = UTF-8.
  int wideCharMode = 2;
  bool reportDateTimeType = false;
  bool fetchTSWTZasTimestamp = false;
  // 0 ignore unmappable characters, 1 or 2 report them.
  int reportCodePageConversionErrors = 0;
  // Set by the code-page layer when a character had no mapping.
  bool unmappableSeen = false;
  // The connection's own converters, when it has them open: the client code
  // page's and its UTF-8 one. They are used as they are (their callbacks are
  // the connection's); the connection's conversion-error flag, when given,
  // tells of unmappable characters. Without them converters are opened by name.
  UConverter* clientConverter = nullptr;
  UConverter* utf8Converter = nullptr;
  const int32_t* connectionErrorFlag = nullptr;
  // Called with 20157 when ConvertToApplication cannot get its buffer, so the
  // owner of the handle can post it; may be null.
  void (*postMessage)(void* owner, uint16_t message) = nullptr;
  void* owner = nullptr;
};

// Convert a value. Lengths in bytes; source length kConvNts measures a
// NUL-terminated source. target may be null (nothing is written then).
// outLength may be null. scaleOverride is kNoScaleOverride or the scale a
// numeric source is read with / a NUMERIC target is given.
// Returns 0 or a driver message number.
uint16_t Convert(ConversionContext* ctx, const void* source, int16_t sourceType, int32_t sourceLength,
                 void* target, int16_t targetType, int32_t targetLength, int32_t* outLength,
                 int16_t scaleOverride = kNoScaleOverride);

// Convert into an application buffer: wide targets follow the application's
// wide-character mode; binary targets take UTF-16 text as raw bytes.
// Returns 0xFFFF when its own buffer cannot be had (20157 handed to
// ctx->postMessage).
uint16_t ConvertToApplication(ConversionContext* ctx, const void* source, int16_t sourceType,
                              int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                              int32_t* outLength);

// Convert into an application's SQL_INTERVAL_STRUCT (targetType an interval
// code): through the engine's record with the given precisions, then
// written field by field through the checked writer. A null target only
// converts. Returns 0 or a driver message number.
uint16_t ConvertToIntervalStruct(ConversionContext* ctx, const void* source, int16_t sourceType,
                                 int32_t sourceLength, void* target, int16_t targetType, int16_t leadingPrecision,
                                 int16_t secondsPrecision);

// Default code of the other side for codes -28..113; 0 for codes outside.
int16_t DefaultOtherSideType(int16_t code);
// Default C type code of an SQL type (-11..12); 0 for other types.
int16_t DefaultCTypeOfSqlType(int16_t sqlType);

// 1 when a byte at positions [from, to) of buffer is not 0 / differs from
// value; the wide form counts UTF-16 units and reads them byte by byte.
int TailHasNonZeroByte(const void* buffer, int32_t from, int32_t to);
int TailHasOtherByte(const void* buffer, int32_t from, int32_t to, uint8_t value);
int TailHasOtherWideChar(const void* buffer, int32_t from, int32_t to, char16_t unit);

// Value of the leading decimal digits (at most 5, at most count characters).
uint16_t ParseShortNumber(const char* text, int count);
// Units before the terminating 0 unit of UTF-16 text at any alignment.
int32_t WideLengthUnaligned(const void* text);

// Process-wide conversion trace switch (follows the data source's trace
// setting); trace lines go to standard error.
void SetConversionTrace(int level);
int ConversionTraceLevel();
