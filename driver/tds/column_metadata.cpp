// Column metadata decoding: TYPE_INFO, names, COLMETADATA, COLNAME, COLFMT.
#include "driver/tds/column_metadata.h"

#include <algorithm>
#include <cstring>

namespace {

// Turns the column descriptions in a server reply into ColumnInfo records. On TDS 7.0,
// ReadColumnMetadataBody pulls the whole token into a buffer, and DecodeColumnMetadata then walks
// it, reading a type description and a name for each column. On TDS 4.2 the names come first and
// create the records, so DecodeColumnNames must run before DecodeColumnFormats, which fills them
// in order. Both paths meet in DecodeTypeInfo, which sets lengths and flags from the type byte and
// then derives the SQL and conversion types. It and ReadColumnName return the bytes they used, and
// that count alone places the next read.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The bytes are made unsigned before shifting because a byte of 0x80 or more, shifted by 24, would
// overflow a signed int. The result can be negative, so callers must check it: FF FF FF FF reads
// as -1.
int32_t ReadI32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

// Largest DECIMALN/NUMERICN value: a sign byte and 16 magnitude bytes.
constexpr int64_t kMaxDecimalBytes = 17;

// Longest name the name reader converts, in bytes.
constexpr size_t kMaxNameBytes = 256;

// Maps the variable-size integer and float types to the fixed type of the same width: INTN of
// length 8 becomes INT8, FLTN of length 4 becomes FLT4. Other lengths fall back to INT4 and FLT8.
uint8_t ReplaceVariableType(uint8_t tdsType, int64_t length) {
  if (tdsType == kTdsIntN) {
    if (length == 1) return kTdsInt1;
    if (length == 2) return kTdsInt2;
    if (length == 8) return kTdsInt8;
    return kTdsInt4;
  }
  if (tdsType == kTdsFltN) return length == 4 ? kTdsFlt4 : kTdsFlt8;
  return tdsType;
}

// Ties a type byte to the SQL type and the conversion source code. INTN and FLTN have no rows in
// the table, so a lookup has to go through ReplaceVariableType first.
struct TypeCodes {
  uint8_t tds;
  int16_t sql;
  int16_t conversion;
};

// bigint (INT8, and INTN of length 8) is reported as SQL_BIGINT with its own
// 8-byte conversion source, so values beyond 32 bits are never cut.
constexpr TypeCodes kTypeCodes[] = {
    {kTdsImage, -4, -2},       {kTdsText, -1, 1},          {kTdsGuid, -11, -11},
    {kTdsVarBinary, -3, -2},   {kTdsVarChar, 12, 1},       {kTdsBinary, -2, -2},
    {kTdsChar, 1, 1},          {kTdsInt1, -6, -28},        {kTdsBit, -7, -7},
    {kTdsInt2, 5, -15},        {kTdsInt4, 4, -16},         {kTdsDateTim4, 11, 11},
    {kTdsFlt4, 7, 7},          {kTdsMoney, 3, 2},          {kTdsDateTime, 11, 11},
    {kTdsFlt8, 6, 8},          {kTdsNText, -10, -8},       {kTdsBitN, -7, -7},
    {kTdsDecimalN, 3, 2},      {kTdsNumericN, 2, 2},       {kTdsMoneyN, 3, 2},
    {kTdsDateTimN, 11, 11},    {kTdsMoney4, 3, 2},         {kTdsInt8, -5, -25},
    {kTdsBigVarBinary, -3, -2}, {kTdsBigVarChar, 12, 1},   {kTdsBigBinary, -2, -2},
    {kTdsBigChar, 1, 1},       {kTdsNVarChar, -9, -8},     {kTdsNChar, -8, -8},
};

const TypeCodes* FindTypeCodes(uint8_t tdsType) {
  for (const TypeCodes& t : kTypeCodes)
    if (t.tds == tdsType) return &t;
  return nullptr;
}

void SetFlag(ColumnInfo& c, uint16_t bit, bool on) {
  c.columnFlags = static_cast<uint16_t>(on ? (c.columnFlags | bit) : (c.columnFlags & ~bit));
}

// Width 2 at position 12, counted from the most significant bit, is the mask 0x000C: value 2 is
// stored as 0x0008 and the other flags are kept.
void SetUpdatable(ColumnInfo& c, unsigned value) {
  c.columnFlags = SetBitField16(c.columnFlags, value, 2, 12);
}

}  // namespace

int ConvertServerName(const TokenDecodeContext& ctx, const uint8_t* src, size_t length,
                      char16_t* dst, size_t capacity) {
  // Even an empty name needs one unit for the terminator, and capacity - 1 below would wrap around
  // at zero.
  if (capacity == 0) return -1;
  size_t units = 0;
  if (ctx.convert != nullptr) {
    int n = ctx.convert(ctx.convertContext, src, length, dst, capacity - 1);
    if (n < 0) {
      dst[0] = 0;
      return -1;
    }
    units = std::min(static_cast<size_t>(n), capacity - 1);
  } else {
    units = std::min(length, capacity - 1);
    // Widening each byte is a full ISO-8859-1 conversion, since its codes equal the first 256
    // Unicode code points.
    for (size_t i = 0; i < units; ++i) dst[i] = src[i];
  }
  dst[units] = 0;
  return static_cast<int>(units);
}

int16_t SqlTypeOfTdsType(uint8_t tdsType, int64_t length) {
  const TypeCodes* t = FindTypeCodes(ReplaceVariableType(tdsType, length));
  return t ? t->sql : 0;
}

int16_t ConversionTypeOfTdsType(uint8_t tdsType, int64_t length) {
  const TypeCodes* t = FindTypeCodes(ReplaceVariableType(tdsType, length));
  return t ? t->conversion : 0;
}

namespace {

// The type description of a text, ntext or image column: its maximum
// length, then the name of its table. The bytes used, or -1.
int DecodeLongTypeInfo(const TokenDecodeContext& ctx, const uint8_t* data, size_t length, bool old,
                       bool caseSensitiveSort, ColumnInfo& c, TableNameList* tables) {
  // Eleven bytes are fixed: user type 2, flags 2, type 1, maximum length 4, table name character
  // count 2.
  if (length < 11) return -1;
  if (old) {
    SetFlag(c, kColNullabilityUnknown, true);
    if (c.tdsType == kTdsText) SetFlag(c, kColCaseSensitive, caseSensitiveSort);
  }
  c.tdsMaxLength = ReadI32(data + 5);
  if (c.tdsMaxLength < 0) return -1;
  c.head.length = static_cast<int32_t>(c.tdsMaxLength);
  c.decoderFlags &= static_cast<uint16_t>(~kDecFixedLengthPrefix);
  const size_t chars = ReadU16(data + 9);
  const size_t bytes = ctx.Unicode() ? chars * 2 : chars;
  if (length - 11 < bytes) return -1;
  // tableNumber is one byte, so no name is added beyond 255 entries; a later column keeps the 0
  // set by DecodeTypeInfo. The name's bytes still count in the return value, so the next field is
  // found in the right place.
  if (tables != nullptr && ctx.Unicode() && chars > 0 && tables->size() < 255) {
    // Table names are kept whole, whatever their length.
    std::u16string name(chars, u'\0');
    for (size_t i = 0; i < chars; ++i) name[i] = ReadU16(data + 11 + 2 * i);
    tables->push_back(std::move(name));
    c.tableNumber = static_cast<uint8_t>(tables->size());
  }
  return static_cast<int>(11 + bytes);
}

// What the application is told about a decoded column: its SQL type, the
// conversion its values take and its octet length. User types 1 (char) and
// 3 (binary) are fixed-length columns even when sent as variable types.
void SetDescribedTypes(const TokenDecodeContext& ctx, ColumnInfo& c) {
  // An nvarchar column of this size may carry a date or time as text. head.length is still in
  // bytes here, so a ten-character date counts as 20. This only marks a candidate; the type itself
  // changes in RetypeDateTimeColumn.
  c.dateTimeCandidate = (c.tdsType == kTdsNVarChar && ctx.serverMajor > 9 &&
                         ctx.reportDateTimeType && c.head.length >= 16 && c.head.length <= 69)
                            ? 1
                            : 0;

  if (c.userType == 1) {
    c.head.type = 1;
    c.conversionType = 1;
  } else if (c.userType == 3) {
    c.head.type = -2;
    c.conversionType = -2;
  } else {
    c.head.type = SqlTypeOfTdsType(c.tdsType, c.tdsMaxLength);
    // Date/time and money columns get conversion codes of their own instead of the table's 11 and
    // 2, so the result here differs from ConversionTypeOfTdsType for them.
    if (c.head.type == 11)
      c.conversionType = -13;
    else if (c.tdsType == kTdsMoney || c.tdsType == kTdsMoney4 || c.tdsType == kTdsMoneyN)
      c.conversionType = -12;
    else
      c.conversionType = ConversionTypeOfTdsType(c.tdsType, c.tdsMaxLength);
  }
  c.head.octetLength = static_cast<int32_t>(std::min<int64_t>(c.tdsMaxLength, INT32_MAX));
}

}  // namespace

// Reads the five fixed bytes, resets scale and table number, and lets the switch set lengths and
// flags for the type. SetDescribedTypes has to come last, because it chooses the SQL type and the
// date/time candidates by those lengths. On -1 the record may be partly filled.
int DecodeTypeInfo(const TokenDecodeContext& ctx, const uint8_t* data, size_t length,
                   ColumnInfo& c, TableNameList* tables) {
  if (length < 5) return -1;
  c.userType = ReadU16(data);
  c.columnFlags = ReadU16(data + 2);
  c.tdsType = data[4];
  c.decoderFlags = static_cast<uint16_t>((c.decoderFlags | kDecFixedLengthPrefix) & ~kDecBit3);
  const bool old = ctx.BeforeServer60();
  if (old) {
    // Before 6.0 both nullability bits from the wire are dropped and updatability becomes unknown
    // (2); the cases below then set what the type and user type tell.
    SetFlag(c, kColNullable, false);
    SetFlag(c, kColNullabilityUnknown, false);
    SetUpdatable(c, 2);
  }
  c.head.scale = 0;
  c.tableNumber = 0;
  const bool caseSensitiveSort = (ctx.capabilities & kSrvCaseSensitiveSort) != 0;

  size_t used = 5;
  auto byteAt5 = [&]() -> int {
    if (length < 6) return -1;
    used = 6;
    return data[5];
  };

  switch (c.tdsType) {
    case kTdsText:
    case kTdsImage:
    case kTdsNText: {
      const int n = DecodeLongTypeInfo(ctx, data, length, old, caseSensitiveSort, c, tables);
      if (n < 0) return -1;
      used = size_t(n);
      break;
    }
    case kTdsGuid: {
      int n = byteAt5();
      if (n < 0) return -1;
      c.head.length = 36;
      c.tdsMaxLength = n;
      break;
    }
    case kTdsVarBinary: {
      int n = byteAt5();
      if (n < 0) return -1;
      if (c.userType == 3) {
        SetFlag(c, kColNullable, true);
      } else if (old) {
        SetFlag(c, kColNullabilityUnknown, true);
        if (c.userType == 80) SetUpdatable(c, 0);
      }
      c.tdsMaxLength = c.head.length = n;
      break;
    }
    case kTdsIntN: {
      int n = byteAt5();
      if (n < 0) return -1;
      // Other widths are refused because ReplaceVariableType would treat them as four-byte
      // integers.
      if (n != 1 && n != 2 && n != 4 && n != 8) return -1;
      c.tdsMaxLength = n;
      // These are the decimal digits of the largest value: 255 has 3, 32767 has 5, 2147483647 has
      // 10.
      c.head.length = n == 1 ? 3 : n == 2 ? 5 : n == 4 ? 10 : 19;
      if (!IsIdentity(c)) SetFlag(c, kColNullable, true);
      break;
    }
    case kTdsVarChar: {
      int n = byteAt5();
      if (n < 0) return -1;
      if (old) SetFlag(c, kColCaseSensitive, caseSensitiveSort);
      if (c.userType == 1)
        SetFlag(c, kColNullable, true);
      else if (old)
        SetFlag(c, kColNullabilityUnknown, true);
      c.tdsMaxLength = c.head.length = n;
      break;
    }
    case kTdsBinary: {
      int n = byteAt5();
      if (n < 0) return -1;
      c.tdsMaxLength = c.head.length = n;
      break;
    }
    case kTdsChar: {
      int n = byteAt5();
      if (n < 0) return -1;
      if (old) SetFlag(c, kColCaseSensitive, caseSensitiveSort);
      c.tdsMaxLength = c.head.length = n;
      break;
    }
    case kTdsInt1: c.tdsMaxLength = 1; c.head.length = 3; break;
    case kTdsBit: c.tdsMaxLength = 1; c.head.length = 1; break;
    case kTdsInt2: c.tdsMaxLength = 2; c.head.length = 5; break;
    case kTdsInt4: c.tdsMaxLength = 4; c.head.length = 10; break;
    case kTdsDateTim4: c.tdsMaxLength = 4; c.head.scale = 0; c.head.length = 16; c.head.intervalCode = 3; break;
    case kTdsFlt4: c.tdsMaxLength = 4; c.head.length = 7; break;
    case kTdsMoney: c.tdsMaxLength = 8; c.head.scale = 4; c.head.length = 19; break;
    case kTdsDateTime: c.tdsMaxLength = 8; c.head.scale = 3; c.head.length = 23; c.head.intervalCode = 3; break;
    case kTdsFlt8: c.tdsMaxLength = 8; c.head.length = 15; break;
    case kTdsMoney4: c.tdsMaxLength = 4; c.head.scale = 4; c.head.length = 10; break;
    case kTdsInt8: c.tdsMaxLength = 8; c.head.length = 19; break;
    case kTdsBitN: {
      if (byteAt5() < 0) return -1;
      c.tdsMaxLength = 1;
      c.head.length = 1;
      break;
    }
    case kTdsDecimalN:
    case kTdsNumericN: {
      if (length < 8) return -1;
      c.tdsMaxLength = data[5];
      // The value buffer holds a sign byte and at most 16 magnitude bytes.
      if (c.tdsMaxLength > kMaxDecimalBytes) return -1;
      c.head.length = data[6];
      c.head.scale = data[7];
      if (IsIdentity(c)) SetFlag(c, kColNullable, false);
      used = 8;
      break;
    }
    case kTdsFltN: {
      int n = byteAt5();
      if (n < 0) return -1;
      c.tdsMaxLength = n;
      c.head.length = n == 4 ? 7 : 15;
      SetFlag(c, kColNullable, true);
      break;
    }
    case kTdsMoneyN: {
      int n = byteAt5();
      if (n < 0) return -1;
      SetFlag(c, kColNullable, true);
      c.head.scale = 4;
      c.tdsMaxLength = n;
      c.head.length = n == 4 ? 10 : 19;
      break;
    }
    case kTdsDateTimN: {
      int n = byteAt5();
      if (n < 0) return -1;
      SetFlag(c, kColNullable, true);
      c.tdsMaxLength = n;
      c.head.intervalCode = 3;
      // Eight bytes are shown with milliseconds, yyyy-mm-dd hh:mm:ss.fff, in 23 characters;
      // otherwise yyyy-mm-dd hh:mm takes 16. The fixed types above use the same figures.
      if (n == 8) {
        c.head.scale = 3;
        c.head.length = 23;
      } else {
        c.head.scale = 0;
        c.head.length = 16;
      }
      break;
    }
    case kTdsBigVarBinary:
    case kTdsBigVarChar:
    case kTdsBigBinary:
    case kTdsBigChar:
    case kTdsNVarChar:
    case kTdsNChar: {
      if (length < 7) return -1;
      // For nvarchar and nchar this is a byte count, so nvarchar(10) gives 20; the date/time code
      // relies on that.
      c.tdsMaxLength = c.head.length = ReadU16(data + 5);
      c.decoderFlags &= static_cast<uint16_t>(~kDecFixedLengthPrefix);
      used = 7;
      break;
    }
    default:
      break;
  }

  SetDescribedTypes(ctx, c);
  return static_cast<int>(used);
}

// The length byte counts characters, so a Unicode name can take 510 bytes. At most 128 units are
// stored, but the return value covers the whole name, which keeps the next column aligned when a
// name is cut.
int ReadColumnName(const TokenDecodeContext& ctx, const uint8_t* data, size_t length,
                   ColumnInfo& c) {
  if (length < 1) return -1;
  size_t n = data[0];
  if (ctx.Unicode()) n *= 2;
  if (length - 1 < n) return -1;
  const size_t take = std::min(n, kMaxNameBytes);
  if (ctx.Unicode()) {
    const size_t units = std::min(take / 2, kColumnNameMaxChars);
    for (size_t i = 0; i < units; ++i) c.name[i] = ReadU16(data + 1 + 2 * i);
    c.name[units] = 0;
  } else if (ConvertServerName(ctx, data + 1, take, c.name, kColumnNameUnits) < 0) {
    // A name that cannot be converted is left empty; the column stays aligned.
    c.name[0] = 0;
  }
  return static_cast<int>(n + 1);
}

int DecodeColumnNames(const TokenDecodeContext& ctx, const uint8_t* data, size_t length,
                      std::vector<ColumnInfo>& columns) {
  columns.clear();
  size_t pos = 0;
  while (pos < length) {
    ColumnInfo c{};
    int n = ReadColumnName(ctx, data + pos, length - pos, c);
    if (n < 0) {
      columns.clear();
      return -1;
    }
    pos += static_cast<size_t>(n);
    columns.push_back(c);
  }
  return 0;
}

// Formats carry no column number: the nth format belongs to the nth name. Records are changed in
// place, so after -1 those before the bad format are already decoded. Fewer formats than names are
// accepted, and the remaining records keep only their names.
int DecodeColumnFormats(const TokenDecodeContext& ctx, const uint8_t* data, size_t length,
                        std::vector<ColumnInfo>& columns, TableNameList* tables) {
  size_t pos = 0;
  size_t i = 0;
  while (pos < length) {
    if (i >= columns.size()) return -1;
    int n = DecodeTypeInfo(ctx, data + pos, length - pos, columns[i], tables);
    if (n < 0) return -1;
    pos += static_cast<size_t>(n);
    ++i;
  }
  return 0;
}

int SpanByteReader::Read(uint8_t* dst, size_t n) {
  // pos_ stays within length_, so the subtraction cannot wrap, whereas pos_ + n could. A failed
  // read leaves the position unchanged.
  if (length_ - pos_ < n) return -1;
  if (dst != nullptr && n > 0) std::memcpy(dst, data_ + pos_, n);
  pos_ += n;
  return 0;
}

// Must agree with the byte counts DecodeTypeInfo uses: a difference for one type would shift every
// field after it. Unknown types count as having no length bytes in both.
size_t TypeInfoExtraBytes(uint8_t t) {
  switch (t) {
    case kTdsText:
    case kTdsImage:
    case kTdsNText:
      return 6;  // 4-byte maximum length and the table name's length
    case kTdsGuid:
    case kTdsVarBinary:
    case kTdsIntN:
    case kTdsVarChar:
    case kTdsBinary:
    case kTdsChar:
    case kTdsBitN:
    case kTdsFltN:
    case kTdsMoneyN:
    case kTdsDateTimN:
      return 1;
    case kTdsDecimalN:
    case kTdsNumericN:
      return 3;
    case kTdsBigVarBinary:
    case kTdsBigVarChar:
    case kTdsBigBinary:
    case kTdsBigChar:
    case kTdsNVarChar:
    case kTdsNChar:
      return 2;
    default:
      return 0;
  }
}

// Follows just enough structure to learn each column's size. Only the buffer outlives a call, so
// after a result of 2 the next call starts again at the first column and overwrites body. Names
// are measured at two bytes per character, so this suits Unicode connections only.
int ReadColumnMetadataBody(TokenByteReader& reader, uint16_t count, std::vector<uint8_t>& body) {
  size_t pos = 0;
  // Growing the vector can move its storage, so fields are reached by offset and no pointer is
  // held across a call.
  auto take = [&](size_t n) -> int {
    if (body.size() < pos + n) body.resize(pos + n);
    int rc = reader.Read(n ? body.data() + pos : nullptr, n);
    if (rc != 0) return rc;
    pos += n;
    return 0;
  };
  for (unsigned i = 0; i < count; ++i) {
    const size_t start = pos;
    int rc = take(5);
    if (rc != 0) return rc;
    const uint8_t type = body[start + 4];
    const size_t extra = TypeInfoExtraBytes(type);
    if (type == kTdsText || type == kTdsImage || type == kTdsNText) {
      if ((rc = take(extra)) != 0) return rc;
      const size_t chars = ReadU16(body.data() + pos - 2);
      if ((rc = take(chars * 2)) != 0) return rc;
    } else if ((rc = take(extra)) != 0) {
      return rc;
    }
    if ((rc = take(1)) != 0) return rc;
    const size_t nameChars = body[pos - 1];
    if ((rc = take(nameChars * 2)) != 0) return rc;
  }
  // A shorter token read into a used buffer would leave old bytes at the end, and
  // DecodeColumnMetadata refuses a body with bytes left over.
  body.resize(pos);
  return 0;
}

int DecodeColumnMetadata(const TokenDecodeContext& ctx, const uint8_t* body, size_t length,
                         uint16_t count, std::vector<ColumnInfo>& columns,
                         TableNameList* tables) {
  // Each column takes at least six bytes (user type, flags, type, name
  // length): a count the body cannot hold must not reserve memory for it.
  std::vector<ColumnInfo> decoded;
  decoded.reserve(std::min<size_t>(count, length / 6));
  size_t pos = 0;
  for (unsigned i = 0; i < count; ++i) {
    ColumnInfo c{};
    int n = DecodeTypeInfo(ctx, body + pos, length - pos, c, tables);
    if (n < 0) return -1;
    pos += static_cast<size_t>(n);
    n = ReadColumnName(ctx, body + pos, length - pos, c);
    if (n < 0) return -1;
    pos += static_cast<size_t>(n);
    decoded.push_back(c);
  }
  // Leftover bytes mean that count and body disagree. The caller's columns are replaced only after
  // this check, so a failure leaves them as they were.
  if (pos != length) return -1;
  columns = std::move(decoded);
  return 0;
}

namespace {

// Characters of a timestamp with `scale` fractional digits: the point
// stands only before digits.
int32_t TimestampSize(int16_t scale) { return scale > 0 ? 20 + scale : 19; }

}  // namespace

// Names are compared exactly, in lower case, and any other name changes nothing. Call it once per
// decoded column: the date branch halves the length it finds.
void RetypeDateTimeColumn(ColumnInfo& c, const char* typeName, int16_t scale,
                          bool fetchTimeAsTime, bool fetchOffsetAsTimestamp) {
  if (typeName == nullptr) return;
  const std::string name(typeName);
  if (name == "date") {
    c.retypeKind = kRetypeDate;
    // Turns bytes into characters: the 20 bytes of a ten-character date become 10.
    c.head.length /= 2;
    c.head.type = 91;
    c.conversionType = -8;
  } else if (name == "time") {
    c.retypeKind = kRetypeTime;
    c.conversionType = -8;
    if (fetchTimeAsTime) {
      // hh:mm:ss, then the point and the column's fractional digits.
      c.head.type = 92;
      c.head.length = scale > 0 ? 9 + scale : 8;
      c.head.scale = scale;
    } else {
      c.head.type = 93;
      c.head.length = TimestampSize(scale);
      c.head.scale = scale;
    }
  } else if (name == "datetime2") {
    c.retypeKind = kRetypeDateTime2;
    c.head.type = 11;
    c.conversionType = -8;
    // Scale 7 gives 20 + 7 = 27 characters; scale 0 gives 19, without the point.
    c.head.length = TimestampSize(scale);
    c.head.scale = scale;
  } else if (name == "datetimeoffset") {
    c.retypeKind = kRetypeDateTimeOffset;
    // Without this option only retypeKind changes, and the column stays described as the text it
    // arrived as.
    if (fetchOffsetAsTimestamp) {
      c.head.type = 11;
      c.head.length = TimestampSize(scale);
      c.head.scale = scale;
    }
  }
}
