/*
 * Turns bound application values into typed parameters of a remote procedure call. For each value,
 * the SQL type of the describing record picks a wire type from a map built for the connection's
 * capabilities; the application's data is then located, checked, converted to that wire type and
 * written to the RPC buffer. Statement parameters and bound columns enter by separate functions
 * and share one writer, which posts errors and warnings against the set or row and the record
 * number. Both get 0, 1 for a value sent with a warning, or -1.
 */
#include "driver/stmt/rpc_parameter_values.h"

#include <unicode/ucnv.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/convert/connection_conversion.h"
#include "driver/convert/conversion_engine.h"
#include "driver/stmt/descriptors.h"
#include "driver/core/codepage_convert.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/parameter_values.h"
#include "driver/tds/rpc_writer.h"

namespace {

constexpr uint32_t kCapDecimals = 0x0080;
// This mask and the next hold several bits and are tested with a plain AND, so one of the bits is
// enough. Both contain 0x10000, the bit Unicode() tests, so a connection with that bit passes all
// three tests.
constexpr uint32_t kCap60OrLater = 0x1C000;
constexpr uint32_t kCap65OrLater = 0x18000;

// TDS types.
constexpr uint8_t kGuid = 36, kIntN = 38, kImage = 34, kText = 35, kVarBinary = 37, kVarChar = 39,
                  kBinary = 45, kChar = 47, kInt1 = 48, kBit = 50, kInt2 = 52, kInt4 = 56, kFlt4 = 59,
                  kMoney = 60, kDateTime = 61, kFlt8 = 62, kNText = 99, kBitN = 104, kDecimalN = 106,
                  kNumericN = 108, kFltN = 109, kMoneyN = 110, kDateTimN = 111, kInt8 = 127,
                  kBigVarBinary = 165, kBigVarChar = 167, kBigBinary = 173, kBigChar = 175, kNVarChar = 231,
                  kNChar = 239;

bool Unicode(const ConnectionHandle* conn) {
  return (conn->capabilityFlags & 0x10000) != 0 || conn->io.tdsVersion == kTdsVersion70;
}

bool IsWideWire(uint8_t t) { return t == kNVarChar || t == kNChar || t == kNText; }
bool IsBinaryWire(uint8_t t) {
  return t == kVarBinary || t == kBinary || t == kBigVarBinary || t == kBigBinary || t == kImage;
}
bool IsTextWire(uint8_t t) {
  return t == kVarChar || t == kChar || t == kBigVarChar || t == kBigChar || t == kText || IsWideWire(t);
}

// Mantissa bytes the server expects for a precision.
int MantissaBytes(int precision) {
  // Each limit is the largest count of digits that surely fits: 999,999,999 fits in 4 bytes, while
  // ten digits may not and take 8.
  if (precision <= 9) return 4;
  if (precision <= 19) return 8;
  if (precision <= 28) return 12;
  return 16;
}

// Widens 8-bit text byte by byte (used when no converter is open).
void WidenLatin1(const uint8_t* p, int64_t n, std::vector<uint8_t>* out) {
  // Each byte becomes the low half of a little-endian UTF-16 unit: 0x41 gives 41 00. This is right
  // only because the first 256 Unicode code points match Latin-1.
  out->resize(static_cast<size_t>(n) * 2);
  for (int64_t i = 0; i < n; ++i) {
    (*out)[2 * i] = p[i];
    (*out)[2 * i + 1] = 0;
  }
}

// Brings the checked value to the bytes of a text or binary wire type.
// Returns 0 or a driver message number.
int ToWireBytes(StatementHandle* stmt, ConnectionHandle* conn, uint8_t wire, const void* data, int64_t length,
                int16_t cType, std::vector<uint8_t>* out) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Only in mode 1 is SQL_C_WCHAR data UTF-16; in the other modes it is read through the
  // connection's UTF-8 converter below.
  const bool utf16App = conn->applicationWideCharMode == 1;
  // Empty input succeeds with no bytes. Null must be dealt with by the caller beforehand, since
  // its negative length would end here as an empty value.
  if (length <= 0) {
    out->clear();
    return 0;
  }
  if (IsBinaryWire(wire)) {
    if (cType == SQL_C_CHAR || cType == SQL_C_WCHAR) {
      // Hexadecimal digits (checked already) to bytes.
      const bool wideDigits = cType == SQL_C_WCHAR && utf16App;
      const int64_t digits = wideDigits ? length / 2 : length;
      // An odd count reads as if led by a zero, as a 0x literal does.
      const int64_t lead = digits % 2;
      out->resize(static_cast<size_t>((digits + lead) / 2));
      auto val = [](uint32_t c) -> int {
        if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
        return -1;
      };
      auto digitAt = [&](int64_t i) -> int {
        // Index -1 stands for the zero put in front of an odd count of digits.
        if (i < 0) return 0;
        return val(wideDigits ? static_cast<uint32_t>(p[2 * i] | (p[2 * i + 1] << 8)) : p[i]);
      };
      // For "ABC" digits is 3 and lead is 1: i = -1 pairs the assumed 0 with A and stores 0x0A at
      // index 0, then i = 1 pairs B with C and stores 0xBC at index 1.
      for (int64_t i = -lead; i + 1 < digits; i += 2) {
        const int hi = digitAt(i), lo = digitAt(i + 1);
        if (hi < 0 || lo < 0) return kMsgConvBadValue;
        (*out)[static_cast<size_t>((i + lead) / 2)] = static_cast<uint8_t>(hi * 16 + lo);
      }
      return 0;
    }
    out->assign(p, p + length);
    return 0;
  }
  // Text: first UTF-16 (unless it is there already or stays 8-bit).
  const bool wideWire = IsWideWire(wire);
  // Binary data bound to a text type is passed on byte for byte, even to a wide type; no code page
  // is applied.
  if (cType == SQL_C_BINARY) {
    out->assign(p, p + length);
    return 0;
  }
  const bool sourceUtf16 = cType == SQL_C_WCHAR && utf16App;
  UConverter* sourceCnv = cType == SQL_C_WCHAR ? conn->utf8Converter : conn->clientConverter;
  // Without a server converter, text is narrowed with the client's, as if both sides shared one
  // code page.
  UConverter* serverCnv = conn->serverConverter != nullptr ? conn->serverConverter : conn->clientConverter;
  // 8-bit text skips the detour through UTF-16 when there is no separate server code page to
  // convert to. Wide C data must not take this path, as its bytes are not in the client code page.
  if (!wideWire && !sourceUtf16 && cType != SQL_C_WCHAR &&
      (conn->serverConverter == nullptr || conn->clientCodePage == conn->serverCodePage)) {
    out->assign(p, p + length);
    return 0;
  }
  std::vector<uint8_t> units;
  if (sourceUtf16) {
    // Clearing the lowest bit drops a stray last byte, so 7 bytes become 3 whole units.
    units.assign(p, p + (length & ~int64_t{1}));
  } else if (sourceCnv == nullptr) {
    WidenLatin1(p, length, &units);
  } else {
    SQLWCHAR* w = nullptr;
    int64_t count = 0;
    // The converted text comes back in w as an allocation that this function frees once it is
    // copied. On failure the connection's substitution notice tells characters that could not be
    // mapped from other conversion errors.
    if (!MultiByteToWide(conn, sourceCnv, reinterpret_cast<const char*>(p), length, &w, kLengthNts, &count, 1, 1))
      return conn->substitutionNotice.lost ? kMsgConvCodePageUnmappable : kMsgConvCodePage;
    const auto* b = reinterpret_cast<const uint8_t*>(w);
    units.assign(b, b + count * 2);
    free(w);
  }
  if (wideWire) {
    out->swap(units);
    return 0;
  }
  // Reached, for example, when a one-byte wide value lost its only byte above; there is nothing to
  // hand to the converter.
  if (units.empty()) {
    out->clear();
    return 0;
  }
  if (serverCnv == nullptr) {
    // Without a converter only Latin-1 text can go.
    out->resize(units.size() / 2);
    for (size_t i = 0; i < out->size(); ++i) {
      if (units[2 * i + 1] != 0) return kMsgConvCodePageUnmappable;
      (*out)[i] = units[2 * i];
    }
    return 0;
  }
  char* narrow = nullptr;
  int64_t produced = 0;
  const int64_t count = static_cast<int64_t>(units.size() / 2);
  // Room is four bytes for each UTF-16 unit and four more, so 10 units get 44 bytes.
  if (!WideToMultiByte(conn, stmt, serverCnv, units.data(), count * 2, &narrow, count * 4 + 4, &produced, 1, 1))
    return conn->substitutionNotice.lost ? kMsgConvCodePageUnmappable : kMsgConvCodePage;
  out->assign(reinterpret_cast<uint8_t*>(narrow), reinterpret_cast<uint8_t*>(narrow) + produced);
  free(narrow);
  return 0;
}


// Keeps means the value arrived whole, cut padding included. Warns means it is still sent, but
// with a posted warning. Any other code stops the parameter.
bool Keeps(uint16_t rc) { return rc == 0 || rc == kMsgConvPaddingCut; }
bool Warns(uint16_t rc) { return rc == kMsgTruncated || rc == kMsgConvFractionCut; }

}  // namespace

void BuildParameterTypeMap(const ConnectionHandle* connection, uint8_t map[kParamTypeMapSize]) {
  // Indexed by SQL type code plus 11: the first of the 24 entries is for -11 (SQL_GUID) and the
  // last for 12 (SQL_VARCHAR). The adjustments below depend on this offset, and so does the lookup
  // in WriteRecordValue.
  static const uint8_t kBuiltIn[kParamTypeMapSize] = {
      kGuid,  kNText, kNVarChar, kNChar,  kBit,  kInt1, kInt8, kImage, kVarBinary, kBinary, kText, 170,
      kChar,  kNumericN, kDecimalN, kInt4, kInt2, kFlt8, kFlt4, kFlt8, 170, 170, kDateTime, kVarChar};
  std::memcpy(map, kBuiltIn, kParamTypeMapSize);
  const uint32_t caps = connection->capabilityFlags;
  const bool unicode = Unicode(connection);
  auto at = [&](int sqlType) -> uint8_t& { return map[sqlType + 11]; };
  if (unicode) {
    at(SQL_BIT) = kBitN;
    at(SQL_VARBINARY) = kBigVarBinary;
    at(SQL_BINARY) = kBigBinary;
    at(SQL_CHAR) = kBigChar;
    at(SQL_VARCHAR) = kBigVarChar;
  }
  // Replaces the table's entry on every connection; WriteRecordValue then sends the value with
  // precision 19 and scale 0, enough for each 64-bit signed integer.
  at(SQL_BIGINT) = kNumericN;
  if (!(caps & kCap60OrLater)) {
    at(SQL_LONGVARBINARY) = kParamTypeUnsendable;
    at(SQL_LONGVARCHAR) = kParamTypeUnsendable;
  }
  // Without this capability SQL_DECIMAL falls back on money, whereas SQL_NUMERIC is refused.
  if (!(caps & kCapDecimals)) {
    at(SQL_NUMERIC) = kParamTypeUnsendable;
    at(SQL_DECIMAL) = kMoney;
  }
  // These types then go as text, through the nvarchar branch of WriteRecordValue. A time does so
  // only when the connection asks for times with fractions.
  if (ConnNewDateTimeTypes(connection)) {
    at(kConvDate) = kNVarChar;
    at(kConvTimestamp) = kNVarChar;
    if (connection->fetchTimeWithFractionAsTime) at(kConvTime) = kNVarChar;
  }
}

namespace {

// Declared ahead because both entry functions below call it before its definition.
int WriteRecordValue(StatementHandle* statement, DescriptorHandle* apd, int record, AppDescRecord* app,
                     ParamDescRecord* ipd, int32_t set, ByteBuffer** rpc, const SQLWCHAR* name);

}  // namespace

int ParameterToLiteral(StatementHandle* statement, const SQLWCHAR* marker, int32_t markerLength,
                       DescriptorHandle* application, int record, ByteBuffer** rpc, const SQLWCHAR* name) {
  const int32_t set = statement->currentSet > 0 ? statement->currentSet : 1;
  if (marker != nullptr) {
    // A marker text, when given, has to be exactly one question mark; literals and expressions in
    // its place are refused. A null marker skips this check.
    int32_t n = markerLength;
    if (n == SQL_NTS) {
      n = 0;
      while (marker[n] != 0) ++n;
    }
    if (n != 1 || marker[0] != u'?') {
      PostDiagMessageAt(statement, kMsgWrongParameterCount, set, record);
      return -1;
    }
  }
  // The descriptor passed in wins, then the one made current on the statement, then the
  // statement's own.
  DescriptorHandle* apd = application != nullptr ? application
                          : statement->currentApd != nullptr ? statement->currentApd
                                                             : &statement->apd;
  AppDescRecord* app = AppRecordAt(apd, record);
  ParamDescRecord* ipd = ParamRecordAt(&statement->ipd, record);
  if (app == nullptr || ipd == nullptr) {
    PostDiagMessageAt(statement, kMsgWrongParameterCount, set, record);
    return -1;
  }
  const int rc = WriteRecordValue(statement, apd, record, app, ipd, set, rpc, name);
  // Only a failure marks the parameter set; a value sent with a warning (1) leaves it unmarked.
  // ColumnValueToRpc has no parameter set and marks nothing.
  if (rc == -1) MarkParameterSetFailed(statement, set);
  return rc;
}

int ColumnValueToRpc(StatementHandle* statement, DescriptorHandle* ard, int column, ParamDescRecord* described,
                     int32_t row, ByteBuffer** rpc, const SQLWCHAR* name) {
  // The column's bound buffer plays the part of the parameter's, and row that of the set number,
  // in locating the data and in diagnostics. The wire type comes from described, which must not be
  // null.
  AppDescRecord* app = AppRecordAt(ard, column);
  if (app == nullptr) {
    PostDiagMessageAt(statement, kMsgBadDescriptorIndex, row, column);
    return -1;
  }
  return WriteRecordValue(statement, ard, column, app, described, row, rpc, name);
}

namespace {

int WriteRecordValue(StatementHandle* statement, DescriptorHandle* apd, int record, AppDescRecord* app,
                     ParamDescRecord* ipd, int32_t set, ByteBuffer** rpc, const SQLWCHAR* name) {
  ConnectionHandle* conn = statement->connection;
  auto fail = [&](int message) {
    // A code of zero or below gives -1 without a message being posted here.
    if (message > 0) PostDiagMessageAt(statement, message, set, record);
    return -1;
  };

  uint8_t map[kParamTypeMapSize];
  BuildParameterTypeMap(conn, map);
  const int16_t sqlType = ipd->head.type;
  const int index = sqlType + 11;
  // The range check guards the lookup: a type code below -11 or past the end of the map counts as
  // unsendable.
  uint8_t wire = index >= 0 && index < kParamTypeMapSize ? map[index] : kParamTypeUnsendable;
  // Has to follow the map lookup, because it overrides the text form the map may have chosen for
  // timestamps.
  if (TimestampParamIsDateTime(conn, *ipd)) wire = kDateTime;
  if (wire == kParamTypeUnsendable) return fail(kMsgConvNotSupported);

  // The record's own name goes first; the caller's is used only when the record has none.
  const SQLWCHAR* paramName = ipd->name[0] != 0 ? ipd->name : name;
  const bool output = ipd->paramType == SQL_PARAM_OUTPUT || ipd->paramType == SQL_PARAM_INPUT_OUTPUT;
  const uint8_t status = output ? kRpcParamOutput : kRpcParamInput;
  const int timeout = StatementQueryTimeout(statement);
  const bool unicode = Unicode(conn);

  // The application's value, checked.
  alignas(16) uint8_t checked[kInputWorkBufferBytes];
  void* data = nullptr;
  int64_t length = SQL_NULL_DATA;
  int16_t cType = app->head.type;
  int warning = 0;
  // For a pure output parameter the application's buffer is not read. The length keeps its initial
  // SQL_NULL_DATA, so the parameter goes out as a null that still declares type and size.
  const bool noInput = ipd->paramType == SQL_PARAM_OUTPUT;
  if (!noInput) {
    data = LocateBoundBuffer(apd, record, sqlType, set, nullptr, nullptr, &length, 0);
    // Values to be supplied at execution are not accepted here. SQL_LEN_DATA_AT_EXEC encodes a
    // length as the offset of -100 minus that length, so 10 arrives as -110 and is caught by the
    // second test.
    if (length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET) return fail(kMsgInvalidLength);
    // A missing buffer is acceptable only when no bytes would be read from it: null, default or
    // zero length.
    if (data == nullptr && length != SQL_NULL_DATA && length != SQL_DEFAULT_PARAM && length != 0)
      return fail(kMsgInvalidLength);
    uint32_t flags = 0;
    const int rc = CheckInputParameter(statement, app, ipd, &data, &length, &cType, sqlType, ipd->paramType, &flags,
                                       checked);
    if (rc == kMsgTruncated || rc == kMsgConvFractionCut) warning = rc;
    else if (rc != 0 && rc != kMsgConvPaddingCut) return fail(rc);
    // When the masked capabilities are absent, a default value is expressed by writing no
    // parameter at all, and that counts as success.
    if ((flags & kInputIsDefault) && !(conn->capabilityFlags & kCap65OrLater)) return 0;
  }
  const bool isNull = length == SQL_NULL_DATA;
  const int32_t sourceLength = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
  // UTF-8 wide text reads as 8-bit text for the number and date parsers.
  const int16_t sourceType = cType == SQL_C_WCHAR && conn->applicationWideCharMode != 1 ? SQL_C_CHAR : cType;
  ConversionContext ctx = ConnectionConversionContext(conn);
  alignas(16) uint8_t value[64] = {};
  int32_t valueLength = 0;

  // Leaves the result in value and its size in valueLength. A loss that only warns is remembered
  // in warning and returned as 0, so that the value is still sent.
  auto convert = [&](int16_t target, int32_t room, int16_t scale) -> int {
    const uint16_t rc = Convert(&ctx, data, sourceType, sourceLength, value, target, room, &valueLength, scale);
    if (Warns(rc)) {
      warning = rc;
      return 0;
    }
    return Keeps(rc) ? 0 : rc;
  };
  auto write = [&](uint8_t type, const void* bytes, int32_t n, int32_t maxLength) {
    // The warning is posted only after the parameter has been written, so a failed write gives -1
    // without it.
    if (WriteRpcParam(statement, rpc, paramName, type, bytes, n, maxLength, status, timeout) != 0) return -1;
    if (warning != 0) {
      PostDiagMessageAt(statement, warning, set, record);
      return 1;
    }
    return 0;
  };

  switch (wire) {
    case kInt1: case kBit: case kInt2: case kInt4: case kBitN: {
      const int32_t size = wire == kInt2 ? 2 : wire == kInt4 ? 4 : 1;
      if (isNull) {
        // A pure output bit without Unicode support goes as a plain bit of 0; the other nulls of
        // this group go as a nullable type with only the size declared.
        if (wire == kBit && noInput && !unicode) {
          const uint8_t zero = 0;
          return write(kBit, &zero, 1, 1);
        }
        return write(wire == kBitN ? kBitN : kIntN, nullptr, kRpcNullLength, size);
      }
      const int16_t target = wire == kInt1 ? kConvUTinyInt : wire == kInt2 ? kConvSShort
                             : wire == kInt4 ? kConvSLong : kConvBit;
      if (const int rc = convert(target, size, kNoScaleOverride); rc != 0) return fail(rc);
      return write(wire, value, size, size);
    }
    case kMoney: case kDateTime: case kFlt4: case kFlt8: {
      // These values travel as the nullable variant even when they are not null, and the size
      // tells the forms apart: 4 bytes for a real, 8 for a double.
      const uint8_t nullable = wire == kMoney ? kMoneyN : wire == kDateTime ? kDateTimN : kFltN;
      const int32_t size = wire == kFlt4 ? 4 : 8;
      if (isNull) return write(nullable, nullptr, kRpcNullLength, size);
      const int16_t target = wire == kMoney ? kConvMoney : wire == kDateTime ? kConvServerDateTime
                             : wire == kFlt4 ? kConvReal : kConvDouble;
      if (const int rc = convert(target, size, kNoScaleOverride); rc != 0) return fail(rc);
      return write(nullable, value, size, size);
    }
    case kDecimalN: case kNumericN: {
      // A declared precision outside 1 to 38 becomes 38.
      int precision = sqlType == SQL_BIGINT ? 19 : (ipd->head.length > 0 && ipd->head.length <= 38 ? ipd->head.length : 38);
      int scale = sqlType == SQL_BIGINT ? 0 : ipd->head.scale;
      if (scale < 0) scale = 0;
      // The precision is raised to hold the scale: precision 5 with scale 7 is sent as 7 and 7,
      // and a scale of 40 ends as 38 and 38.
      if (scale > precision) precision = scale > 38 ? 38 : scale;
      if (scale > 38) scale = 38;
      uint8_t bytes[2 + 1 + 16] = {static_cast<uint8_t>(precision), static_cast<uint8_t>(scale)};
      if (isNull) return write(wire, bytes, kRpcNullLength, 17);
      // The conversion target starts with precision and scale, so they are set first to shape the
      // result.
      value[0] = static_cast<uint8_t>(precision);
      value[1] = static_cast<uint8_t>(scale);
      if (const int rc = convert(kConvNumeric, sizeof(ConvNumeric), kNoScaleOverride); rc != 0) return fail(rc);
      ConvNumeric num;
      std::memcpy(&num, value, sizeof num);
      int mantissa = MantissaBytes(precision);
      // Bytes above the chosen size must be zero or digits would be lost. Should 5,000,000,000
      // arrive under precision 9, its fifth byte is 1, so all 16 bytes are sent and the precision
      // becomes 38.
      for (int i = mantissa; i < 16; ++i) {
        if (num.val[i] != 0) {
          // More digits than declared: the widest form carries them.
          mantissa = 16;
          bytes[0] = 38;
          break;
        }
      }
      bytes[2] = num.sign;
      std::memcpy(bytes + 3, num.val, static_cast<size_t>(mantissa));
      // The three leading bytes are precision, scale and sign; the maximum of 17 counts the sign
      // and the widest mantissa.
      return write(wire, bytes, 3 + mantissa, 17);
    }
    case kGuid: {
      if (isNull) return write(kGuid, nullptr, kRpcNullLength, 16);
      // Binary goes into every type: its 16 bytes (checked) are the GUID.
      if (cType == SQL_C_BINARY) return write(kGuid, data, 16, 16);
      if (const int rc = convert(kConvGuid, 16, kNoScaleOverride); rc != 0) return fail(rc);
      return write(kGuid, value, 16, 16);
    }
    case kInt8: {
      if (isNull) return write(kIntN, nullptr, kRpcNullLength, 8);
      if (const int rc = convert(kConvSBigInt, 8, kNoScaleOverride); rc != 0) return fail(rc);
      return write(kInt8, value, 8, 8);
    }
    default:
      break;
  }

  if (wire == kNVarChar && (sqlType == kConvDate || sqlType == kConvTime || sqlType == kConvTimestamp)) {
    // Date and time values travel as text that the server converts into the
    // column. A server reads yyyy-mm-dd into datetime and smalldatetime by
    // the session's date order (year-day-month under dmy), so a date goes in
    // the unseparated form of the SQL literals, yyyymmdd[ hh:mm:ss[.f]],
    // which every language and every date/time column reads alike. A time
    // has no date to misread.
    const int32_t limit = sqlType == kConvDate ? 20 : sqlType == kConvTime ? 32 : 54;
    if (isNull) return write(kNVarChar, nullptr, kRpcNullLength, limit);
    const bool unseparated = sqlType != kConvTime;
    const int16_t target = unseparated ? static_cast<int16_t>(kConvLiteralBase + sqlType) : kConvWChar;
    if (const int rc = convert(target, sizeof value, kNoScaleOverride); rc != 0) return fail(rc);
    const uint8_t* text = value;
    // For a date the literal has 8 digits and two quotes, 20 bytes in all; skipping one 2-byte
    // quote at each end leaves 16.
    if (unseparated && valueLength >= 4) {
      // The literal without its quotes.
      text += 2;
      valueLength -= 4;
    }
    // A time text with nine fraction digits would be 36 bytes; it is cut to 32 and the loss is
    // reported as a cut fraction.
    if (valueLength > limit) {
      valueLength = limit;
      warning = kMsgConvFractionCut;
    }
    return write(kNVarChar, text, valueLength, limit);
  }

  if (!IsTextWire(wire) && !IsBinaryWire(wire)) return fail(kMsgConvNotSupported);
  const bool isLong = wire == kText || wire == kNText || wire == kImage;
  // The big types handled here have type codes of 128 and above, the short ones below, so this bit
  // separates the 8000-byte limit from the 255-byte one.
  const bool big = (wire & 0x80) != 0;
  const int64_t cap = isLong ? INT32_MAX : big ? 8000 : 255;
  int64_t maxLength = ipd->head.length > 0 ? ipd->head.length : 0;
  if (isNull) {
    if (maxLength > cap) maxLength = cap;
    if (maxLength < 1) maxLength = IsWideWire(wire) ? 2 : 1;
    return write(wire, nullptr, kRpcNullLength, static_cast<int32_t>(maxLength));
  }
  std::vector<uint8_t> bytes;
  if (const int rc = ToWireBytes(statement, conn, wire, data, length, cType, &bytes); rc != 0) return fail(rc);
  const int64_t n = static_cast<int64_t>(bytes.size());
  // The limit applies to the converted bytes: 4001 UTF-16 units are 8002 bytes and are refused,
  // not cut.
  if (n > cap) return fail(kMsgRightTruncated);
  // A long type declares its actual size; the others keep the declared length unless the value
  // needs more.
  if (isLong || maxLength < n) maxLength = n;
  if (maxLength > cap) maxLength = cap;
  // A wide type holds whole 2-byte units, so an odd maximum of 51 becomes 52; at an odd cap it is
  // lowered instead.
  if (IsWideWire(wire) && (maxLength & 1)) maxLength = maxLength + 1 <= cap ? maxLength + 1 : maxLength - 1;
  // An empty value without a declared length still declares room for one character or byte.
  if (maxLength < 1) maxLength = IsWideWire(wire) ? 2 : 1;
  return write(wire, bytes.data(), static_cast<int32_t>(n), static_cast<int32_t>(maxLength));
}

}  // namespace
