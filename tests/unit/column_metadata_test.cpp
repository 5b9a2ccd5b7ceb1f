// Column metadata decoding over hand-made token bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/tds/column_metadata.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a context that sets kSrvTds70, which the name tests rely on for UTF-16 names. The major
// version is a parameter because the date/time candidate test needs a newer server than the
// default 8.
TokenDecodeContext Tds7(uint8_t major = 8) {
  TokenDecodeContext ctx;
  ctx.capabilities = kSrvTds70 | 0x0800;
  ctx.serverMajor = major;
  return ctx;
}

// user type, flags, type byte, then the type's length bytes.
Bytes TypeInfo(uint16_t userType, uint16_t flags, uint8_t type, Bytes extra = {}) {
  // Both 16-bit fields go out low byte first, so this header is 5 bytes long. That is why types
  // without length bytes consume exactly 5 in the tests below.
  Bytes b = {uint8_t(userType), uint8_t(userType >> 8), uint8_t(flags), uint8_t(flags >> 8), type};
  b.insert(b.end(), extra.begin(), extra.end());
  return b;
}

// The one-byte prefix counts UTF-16 units, not bytes, so a name can have at most 255 units. "id"
// becomes 2, 'i', 0, 'd', 0.
void AppendName16(Bytes& b, const std::u16string& name) {
  b.push_back(uint8_t(name.size()));
  for (char16_t c : name) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
}

// Stops at the first zero unit, so comparisons see the name and not what the array holds after it.
std::u16string Name(const ColumnInfo& c) { return std::u16string(c.name); }

// One type info body and what DecodeTypeInfo must make of it. The numeric types are ODBC codes,
// written out as numbers so that a changed constant cannot change the expectation with it.
struct TypeCase {
  const char* label;
  Bytes info;
  int consumed;
  int16_t sqlType;
  int16_t conversionType;
  // The column size as ODBC reports it, which can differ from the byte count in maxLength: a guid
  // is 36 characters but 16 bytes.
  int32_t size;
  int64_t maxLength;
  int16_t scale;
  // Not simply the flag bit: the intn rows send flags of 0 and are still nullable, while identity
  // makes the same type not null.
  bool nullable;
};

TEST(DecodeTypeInfo, TypesTable) {
  // The consumed count is the 5-byte header plus the type's own length bytes: none for int4, one
  // for intn, two for nvarchar, and three (length, precision, scale) for decimal. The nvarchar
  // length 0x40, 0x1F is 0x1F40, or 8000 bytes.
  const TypeCase cases[] = {
      {"int4", TypeInfo(0, 0, kTdsInt4), 5, 4, -16, 10, 4, 0, false},
      {"intn 1", TypeInfo(0, 0, kTdsIntN, {1}), 6, -6, -28, 3, 1, 0, true},
      {"intn 2", TypeInfo(0, 0, kTdsIntN, {2}), 6, 5, -15, 5, 2, 0, true},
      {"intn 8 is bigint", TypeInfo(0, 0, kTdsIntN, {8}), 6, -5, -25, 19, 8, 0, true},
      {"int8 is bigint", TypeInfo(0, 0, kTdsInt8), 5, -5, -25, 19, 8, 0, false},
      {"identity intn stays not null", TypeInfo(0, kColIdentity, kTdsIntN, {4}), 6, 4, -16, 10, 4, 0, false},
      {"fltn 4", TypeInfo(0, 0, kTdsFltN, {4}), 6, 7, 7, 7, 4, 0, true},
      {"fltn 8", TypeInfo(0, 0, kTdsFltN, {8}), 6, 6, 8, 15, 8, 0, true},
      {"money", TypeInfo(0, 0, kTdsMoney), 5, 3, -12, 19, 8, 4, false},
      {"moneyn 4", TypeInfo(0, 0, kTdsMoneyN, {4}), 6, 3, -12, 10, 4, 4, true},
      {"datetime", TypeInfo(0, 0, kTdsDateTime), 5, 11, -13, 23, 8, 3, false},
      {"datetimn 4", TypeInfo(0, 0, kTdsDateTimN, {4}), 6, 11, -13, 16, 4, 0, true},
      {"decimal(18,4)", TypeInfo(0, 1, kTdsDecimalN, {9, 18, 4}), 8, 3, 2, 18, 9, 4, true},
      {"numeric identity", TypeInfo(0, kColIdentity | 1, kTdsNumericN, {5, 10, 0}), 8, 2, 2, 10, 5, 0, false},
      {"varchar user type 1 is char", TypeInfo(1, 0, kTdsVarChar, {10}), 6, 1, 1, 10, 10, 0, true},
      {"varbinary user type 3 is binary", TypeInfo(3, 0, kTdsVarBinary, {8}), 6, -2, -2, 8, 8, 0, true},
      {"nvarchar", TypeInfo(0, 1, kTdsNVarChar, {0x40, 0x1F}), 7, -9, -8, 8000, 8000, 0, true},
      {"bigbinary", TypeInfo(0, 0, kTdsBigBinary, {16, 0}), 7, -2, -2, 16, 16, 0, false},
      {"guid", TypeInfo(0, 1, kTdsGuid, {16}), 6, -11, -11, 36, 16, 0, true},
      {"bitn", TypeInfo(0, 1, kTdsBitN, {1}), 6, -7, -7, 1, 1, 0, true},
      {"unknown type", TypeInfo(0, 0, 0x30 + 3), 5, 0, 0, 0, 0, 0, false},
  };
  for (const TypeCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Starts zeroed for each row, so the unknown type's expected zeros also show that nothing was
    // filled in for it.
    ColumnInfo c{};
    // No row carries a table name, so no list is passed. A wrong count ends the whole test, since
    // the fields would mean little after it.
    ASSERT_EQ(tc.consumed, DecodeTypeInfo(Tds7(), tc.info.data(), tc.info.size(), c, nullptr));
    EXPECT_EQ(tc.sqlType, c.head.type);
    EXPECT_EQ(tc.conversionType, c.conversionType);
    EXPECT_EQ(tc.size, c.head.length);
    EXPECT_EQ(tc.maxLength, c.tdsMaxLength);
    EXPECT_EQ(tc.maxLength, c.head.octetLength);
    EXPECT_EQ(tc.scale, c.head.scale);
    EXPECT_EQ(tc.nullable, IsNullable(c));
  }
}

TEST(DecodeTypeInfo, LongTypesTakeTableNameAndClearFixedBit) {
  // Four bytes of maximum length (0x7FFFFFFF) come first, then a 16-bit count of 3 units for the
  // table name. With the 5-byte header and 6 bytes of name that makes 17.
  Bytes b = TypeInfo(0, 1, kTdsText, {0xFF, 0xFF, 0xFF, 0x7F, 3, 0});
  for (char16_t ch : std::u16string(u"t\u00e9x")) {
    b.push_back(uint8_t(ch));
    b.push_back(uint8_t(ch >> 8));
  }
  b.push_back(0xEE);  // the next field, not consumed
  // The list already holds a name, so the test can tell appending from overwriting.
  TableNameList tables = {u"first"};
  ColumnInfo c{};
  ASSERT_EQ(17, DecodeTypeInfo(Tds7(), b.data(), b.size(), c, &tables));
  EXPECT_EQ(-1, c.head.type);
  EXPECT_EQ(2147483647, c.head.length);
  EXPECT_EQ(0, c.decoderFlags & kDecFixedLengthPrefix);
  ASSERT_EQ(2u, tables.size());
  EXPECT_EQ(u"t\u00e9x", tables[1]);
  // Table numbers count from 1: the new name sits at index 1 and is number 2.
  EXPECT_EQ(2, c.tableNumber);

  // The counterpart to the cleared bit above. A zeroed ColumnInfo has the bit clear anyway, so a
  // fixed-length type must show that the decoder sets it.
  ColumnInfo fixed{};
  Bytes i4 = TypeInfo(0, 0, kTdsInt4);
  DecodeTypeInfo(Tds7(), i4.data(), i4.size(), fixed, nullptr);
  EXPECT_NE(0, fixed.decoderFlags & kDecFixedLengthPrefix);
}

TEST(DecodeTypeInfo, ServerBefore60ReportsUnknownNullabilityAndUpdatability) {
  TokenDecodeContext old;  // no capability bits
  old.capabilities = kSrvCaseSensitiveSort;
  ColumnInfo c{};
  Bytes b = TypeInfo(80, kColNullable, kTdsVarBinary, {8});  // timestamp
  ASSERT_EQ(6, DecodeTypeInfo(old, b.data(), b.size(), c, nullptr));
  // The wire sets the nullable flag here, yet without the newer capability bits it must not be
  // believed: the column is neither nullable nor known to be not null.
  EXPECT_FALSE(IsNullable(c));
  EXPECT_NE(0, c.columnFlags & kColNullabilityUnknown);
  EXPECT_EQ(0u, Updatable(c));

  ColumnInfo v{};
  Bytes vc = TypeInfo(2, 0, kTdsVarChar, {20});
  DecodeTypeInfo(old, vc.data(), vc.size(), v, nullptr);
  // In ODBC 2 means that updatability is unknown, and 0 above means read-only. The two columns
  // differ in type and user type, while the server is the same.
  EXPECT_EQ(2u, Updatable(v));
  // The column's own flags are 0, so case sensitivity comes from the server's capability bit.
  EXPECT_NE(0, v.columnFlags & kColCaseSensitive);
}

TEST(DecodeTypeInfo, DateTimeCandidateByServerSettingAndSize) {
  TokenDecodeContext ctx = Tds7(10);
  ctx.reportDateTimeType = true;
  // Sizes on both sides of each limit: 16 and 69 bytes still qualify, 14 and 70 do not.
  const struct { uint16_t bytes; uint8_t expected; } cases[] = {{20, 1}, {16, 1}, {69, 1}, {70, 0}, {14, 0}};
  for (auto tc : cases) {
    ColumnInfo c{};
    Bytes b = TypeInfo(0, 1, kTdsNVarChar, {uint8_t(tc.bytes), 0});
    DecodeTypeInfo(ctx, b.data(), b.size(), c, nullptr);
    EXPECT_EQ(tc.expected, c.dateTimeCandidate) << tc.bytes;
  }
  ColumnInfo c{};
  Bytes b = TypeInfo(0, 1, kTdsNVarChar, {20, 0});
  // The same 20-byte column that qualified above, but with major version 9 and without setting
  // reportDateTimeType.
  DecodeTypeInfo(Tds7(9), b.data(), b.size(), c, nullptr);
  EXPECT_EQ(0, c.dateTimeCandidate);
}

TEST(DecodeTypeInfo, RejectsTruncatedOrOversizedInfo) {
  const Bytes bad[] = {
      {1, 0, 0},                                              // header cut short
      TypeInfo(0, 0, kTdsIntN),                               // length byte missing
      TypeInfo(0, 0, kTdsIntN, {3}),                          // no integer is 3 bytes
      TypeInfo(0, 0, kTdsDecimalN, {18, 38, 0}),              // value over 17 bytes
      TypeInfo(0, 0, kTdsNVarChar, {8}),                      // u16 length cut short
      TypeInfo(0, 0, kTdsText, {0, 1, 0, 0, 200, 0, 'a', 0}), // table name overruns
      TypeInfo(0, 0, kTdsImage, {0, 0, 0, 0x80, 0, 0}),       // negative maximum length
  };
  for (const Bytes& b : bad) {
    ColumnInfo c{};
    TableNameList tables;
    EXPECT_EQ(-1, DecodeTypeInfo(Tds7(), b.data(), b.size(), c, &tables));
    // A rejected column must leave no table name behind, or the numbers of later tables would
    // shift.
    EXPECT_TRUE(tables.empty());
  }
}

TEST(ReadColumnName, UnicodeSingleByteAndLongNames) {
  ColumnInfo c{};
  Bytes b;
  AppendName16(b, u"na\u00efve");
  // One count byte plus five units of two bytes each.
  ASSERT_EQ(11, ReadColumnName(Tds7(), b.data(), b.size(), c));
  EXPECT_EQ(u"na\u00efve", Name(c));

  // Without kSrvTds70 the count is in bytes and each byte is one character. No converter is set
  // here, and 0xE9 must come out as U+00E9.
  TokenDecodeContext tds42;
  tds42.capabilities = kSrvServer60;
  Bytes single = {3, 'a', 0xE9, 'z'};
  ASSERT_EQ(4, ReadColumnName(tds42, single.data(), single.size(), c));
  EXPECT_EQ(u"a\u00e9z", Name(c));

  // A 200-character name keeps its first 128 characters but consumes all.
  Bytes longName;
  AppendName16(longName, std::u16string(200, u'x'));
  ASSERT_EQ(401, ReadColumnName(Tds7(), longName.data(), longName.size(), c));
  EXPECT_EQ(std::u16string(128, u'x'), Name(c));

  // The count promises five units, or 10 bytes, but two bytes follow.
  Bytes cut = {5, 'a', 0};
  EXPECT_EQ(-1, ReadColumnName(Tds7(), cut.data(), cut.size(), c));
}

TEST(ReadColumnName, UnconvertibleNameStaysAligned) {
  TokenDecodeContext ctx;
  ctx.capabilities = kSrvServer60;
  // Stands in for a code page conversion that fails on every name.
  ctx.convert = [](void*, const uint8_t*, size_t, char16_t*, size_t) { return -1; };
  Bytes b = {2, 0xFF, 0xFE, 9};
  ColumnInfo c{};
  // A leftover name, to show that a failed conversion clears it instead of keeping the old text.
  c.name[0] = u'q';
  // The count byte and both name bytes are consumed although the name is lost. Returning an error
  // or a shorter count would make the next field start in the wrong place; the 9 stays unread.
  EXPECT_EQ(3, ReadColumnName(ctx, b.data(), b.size(), c));
  EXPECT_EQ(u"", Name(c));
}

// A COLMETADATA body of three columns: int not null, nvarchar(10) "nm", text with table.
Bytes ThreeColumns() {
  // The columns take 10, 12 and 16 bytes, 38 together. The truncation test cuts at positions
  // within this layout, so a change here moves what its cuts hit.
  Bytes b = TypeInfo(0, 0, kTdsInt4);
  AppendName16(b, u"id");
  Bytes nv = TypeInfo(0, 1 | 4, kTdsNVarChar, {20, 0});
  b.insert(b.end(), nv.begin(), nv.end());
  AppendName16(b, u"nm");
  Bytes tx = TypeInfo(0, 1, kTdsNText, {0xFE, 0xFF, 0xFF, 0x7F, 2, 0, 'd', 0, 't', 0});
  b.insert(b.end(), tx.begin(), tx.end());
  // An unnamed column still has its count byte, here 0.
  AppendName16(b, u"");
  return b;
}

// Works in two steps, as the driver functions are split: the first finds where the body ends and
// copies its raw bytes, the second decodes that copy without touching the reader.
TEST(ColumnMetadata, ReadPassThenDecode) {
  Bytes wire = ThreeColumns();
  wire.push_back(0xD1);  // the following ROW token stays unread
  SpanByteReader reader(wire.data(), wire.size());
  std::vector<uint8_t> body;
  ASSERT_EQ(0, ReadColumnMetadataBody(reader, 3, body));
  EXPECT_EQ(wire.size() - 1, reader.Position());

  // Seven columns to begin with, so the decoder has to replace the old list and not just fill its
  // front.
  std::vector<ColumnInfo> cols(7);
  TableNameList tables;
  ASSERT_EQ(0, DecodeColumnMetadata(Tds7(), body.data(), body.size(), 3, cols, &tables));
  ASSERT_EQ(3u, cols.size());
  EXPECT_EQ(u"id", Name(cols[0]));
  EXPECT_EQ(4, cols[0].head.type);
  EXPECT_EQ(u"nm", Name(cols[1]));
  EXPECT_EQ(-9, cols[1].head.type);
  EXPECT_EQ(1u, Updatable(cols[1]));
  EXPECT_EQ(-10, cols[2].head.type);
  EXPECT_EQ(1, cols[2].tableNumber);
  EXPECT_EQ(std::vector<std::u16string>{u"dt"}, tables);
}

TEST(ColumnMetadata, TruncatedBodyFailsAndKeepsColumns) {
  Bytes wire = ThreeColumns();
  // The cuts fall inside the first type header, after the first name's count byte but before its
  // letters, and just before the last column's empty-name count.
  for (size_t cut : {size_t(1), size_t(6), wire.size() - 1}) {
    SpanByteReader reader(wire.data(), cut);
    std::vector<uint8_t> body;
    EXPECT_EQ(-1, ReadColumnMetadataBody(reader, 3, body)) << cut;

    std::vector<ColumnInfo> cols(2);
    EXPECT_EQ(-1, DecodeColumnMetadata(Tds7(), wire.data(), cut, 3, cols, nullptr)) << cut;
    // A failed decode leaves the caller's two old columns in place, not a half-built list.
    EXPECT_EQ(2u, cols.size());
  }
  // Bytes left over after the announced columns are malformed too.
  std::vector<ColumnInfo> cols;
  EXPECT_EQ(-1, DecodeColumnMetadata(Tds7(), wire.data(), wire.size(), 2, cols, nullptr));
}

// A reader that has no data the first time each read position is reached,
// as an asynchronous wire does.
class StutteringReader : public TokenByteReader {
 public:
  // Keeps a reference, so the bytes must outlive the reader.
  explicit StutteringReader(const Bytes& data) : data_(data) {}
  int Read(uint8_t* dst, size_t n) override {
    if (pos_ + n > data_.size()) return -1;
    // A read that ends beyond the furthest point reached so far stalls once, then succeeds on the
    // next pass. A first read of 5 bytes stalls with stallAfter_ at 5; the retry gets those 5, and
    // a following 1-byte read stalls at 6.
    if (pos_ + n > stallAfter_) {
      stallAfter_ = pos_ + n;
      pos_ = 0;  // the caller starts the token again
      return 2;
    }
    // A null destination skips the bytes but still moves the position on.
    if (dst) std::copy(data_.begin() + long(pos_), data_.begin() + long(pos_ + n), dst);
    pos_ += n;
    return 0;
  }

 private:
  const Bytes& data_;
  size_t pos_ = 0;
  size_t stallAfter_ = 0;
};

TEST(ColumnMetadata, ReadPassResumesAfterNoData) {
  Bytes wire = ThreeColumns();
  StutteringReader reader(wire);
  std::vector<uint8_t> body;
  // The 2 is the reader's no-data code and gets the loop started. The limit of 100 calls makes a
  // read that never finishes fail the test instead of hanging it.
  int rc = 2, calls = 0;
  while (rc == 2 && ++calls < 100) rc = ReadColumnMetadataBody(reader, 3, body);
  ASSERT_EQ(0, rc);
  // Every retry reads from the start again, so bytes gathered before a stall must be dropped or
  // they would appear twice here.
  EXPECT_EQ(wire, body);
}

TEST(ColumnNamesAndFormats, Tds42PairBuildsColumns) {
  TokenDecodeContext ctx;
  ctx.capabilities = kSrvServer65;
  // This body carries no column count: the names run until the bytes end, so two names shrink the
  // list of five to two.
  Bytes names = {1, 'a', 3, 'b', 'c', 'd'};
  std::vector<ColumnInfo> cols(5);
  ASSERT_EQ(0, DecodeColumnNames(ctx, names.data(), names.size(), cols));
  ASSERT_EQ(2u, cols.size());
  EXPECT_EQ(u"bcd", Name(cols[1]));

  Bytes fmt = TypeInfo(0, 0, kTdsInt4);
  Bytes vc = TypeInfo(2, 1, kTdsVarChar, {30});
  fmt.insert(fmt.end(), vc.begin(), vc.end());
  // Fills in the columns that the names created, in the same order, so the names must come first
  // and must survive this call.
  ASSERT_EQ(0, DecodeColumnFormats(ctx, fmt.data(), fmt.size(), cols, nullptr));
  EXPECT_EQ(4, cols[0].head.type);
  EXPECT_EQ(12, cols[1].head.type);
  EXPECT_EQ(30, cols[1].head.length);
  EXPECT_EQ(u"bcd", Name(cols[1]));

  // A format for a third column that COLNAME did not announce.
  Bytes extra = fmt;
  Bytes i2 = TypeInfo(0, 0, kTdsInt2);
  extra.insert(extra.end(), i2.begin(), i2.end());
  EXPECT_EQ(-1, DecodeColumnFormats(ctx, extra.data(), extra.size(), cols, nullptr));

  // The second name claims 9 bytes and has one.
  Bytes overrun = {1, 'a', 9, 'b'};
  EXPECT_EQ(-1, DecodeColumnNames(ctx, overrun.data(), overrun.size(), cols));
}

TEST(RetypeDateTimeColumn, ByRealTypeName) {
  // An nvarchar column as the decoder leaves it, with its length in bytes: 20 bytes hold the 10
  // characters of a date.
  auto nvarchar = [](int32_t bytes) {
    ColumnInfo c{};
    c.tdsType = kTdsNVarChar;
    c.head.type = -9;
    c.conversionType = -8;
    c.head.length = bytes;
    return c;
  };
  ColumnInfo d = nvarchar(20);
  RetypeDateTimeColumn(d, "date", 0, false, false);
  EXPECT_EQ(91, d.head.type);
  EXPECT_EQ(10, d.head.length);
  EXPECT_EQ(kRetypeDate, d.retypeKind);

  ColumnInfo t = nvarchar(32);
  RetypeDateTimeColumn(t, "time", 7, true, false);
  EXPECT_EQ(92, t.head.type);
  // hh:mm:ss takes 8 characters, and the point and 7 decimals make 16.
  EXPECT_EQ(16, t.head.length);
  ColumnInfo t2 = nvarchar(32);
  // With the first switch off, a time is reported as a timestamp (93) instead of a time (92). Its
  // length becomes 19 for date and time, plus a point and 3 decimals.
  RetypeDateTimeColumn(t2, "time", 3, false, false);
  EXPECT_EQ(93, t2.head.type);
  EXPECT_EQ(23, t2.head.length);
  EXPECT_EQ(3, t2.head.scale);

  ColumnInfo dt2 = nvarchar(54);
  RetypeDateTimeColumn(dt2, "datetime2", 7, false, false);
  EXPECT_EQ(11, dt2.head.type);
  EXPECT_EQ(27, dt2.head.length);

  ColumnInfo off = nvarchar(68);
  RetypeDateTimeColumn(off, "datetimeoffset", 7, false, false);
  // The column stays nvarchar with the last switch off, but its kind is still recorded. The second
  // call then retypes that same column.
  EXPECT_EQ(-9, off.head.type);
  EXPECT_EQ(kRetypeDateTimeOffset, off.retypeKind);
  RetypeDateTimeColumn(off, "datetimeoffset", 7, false, true);
  EXPECT_EQ(11, off.head.type);

  ColumnInfo other = nvarchar(20);
  // The type name must match as a whole: "dates" begins with "date" but changes nothing, even with
  // both switches on.
  RetypeDateTimeColumn(other, "dates", 0, true, true);
  EXPECT_EQ(-9, other.head.type);
  EXPECT_EQ(kRetypeNone, other.retypeKind);
}

}  // namespace
