// Reads of fetched values into application buffers: the direct reads of the
// common value/target pairs must give exactly what the general conversion
// gives (bytes, lengths, return codes, diagnostics, piece by piece, and
// through a fetch's filling of bound columns), under
// each wide-character mode and with several code-page set-ups.
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/stmt/column_data.h"
#include "driver/tds/column_metadata.h"
#include "driver/stmt/token_loop.h"
#include "tests/unit/statement_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

ColumnInfo Column(const Bytes& typeInfo) {
  TokenDecodeContext ctx;
  ctx.capabilities = kSrvTds70 | kSrvModernMask;
  ctx.serverMajor = 8;
  ColumnInfo c{};
  Bytes ti = {0, 0, 1, 0};  // user type 0, nullable
  ti.insert(ti.end(), typeInfo.begin(), typeInfo.end());
  EXPECT_GT(DecodeTypeInfo(ctx, ti.data(), ti.size(), c, nullptr), 0);
  return c;
}

Bytes Le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Utf16(const std::u16string& s) {
  Bytes b;
  for (char16_t u : s) {
    b.push_back(uint8_t(u));
    b.push_back(uint8_t(u >> 8));
  }
  return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Case {
  const char* name;
  Bytes typeInfo;
  std::optional<Bytes> value;
  SQLSMALLINT cType;
};

// The types a result set of the bench shape and its neighbours carry.
const Bytes kInt4 = {kTdsIntN, 4}, kInt8 = {kTdsInt8}, kBigAsNumeric = {kTdsNumericN, 9, 19, 0},
            kDecimal = {kTdsDecimalN, 9, 18, 4}, kWideNumeric = {kTdsNumericN, 17, 38, 0},
            kFloat = {kTdsFltN, 8}, kReal = {kTdsFltN, 4}, kDateTime = {kTdsDateTimN, 8},
            kSmallDateTime = {kTdsDateTimN, 4}, kVarChar = {kTdsBigVarChar, 40, 0},
            kNVarChar = {kTdsNVarChar, 80, 0}, kVarBinary = {kTdsBigVarBinary, 16, 0};

std::vector<Case> Cases() {
  const Bytes datetime = Cat(Le(45000, 4), Le(300 * 3600 * 10 + 7, 4));  // 2023-03-17 10:00:00.023
  return {
      {"int to long", kInt4, Le(12345, 4), SQL_C_SLONG},
      {"negative int to long", kInt4, Le(uint32_t(-7), 4), SQL_C_LONG},
      {"int to bigint", kInt4, Le(99, 4), SQL_C_SBIGINT},
      {"int to text", kInt4, Le(uint32_t(-12345), 4), SQL_C_CHAR},
      {"null int", kInt4, std::nullopt, SQL_C_SLONG},
      {"bigint to bigint", kInt8, Le(uint64_t(-5000000000LL), 8), SQL_C_SBIGINT},
      {"bigint to long", kInt8, Le(5000000000ULL, 8), SQL_C_SLONG},
      {"numeric(19,0) to bigint", kBigAsNumeric, Cat({1}, Le(123456789012ULL, 8)), SQL_C_SBIGINT},
      {"negative numeric(19,0)", kBigAsNumeric, Cat({0}, Le(42, 8)), SQL_C_SBIGINT},
      {"negative zero numeric", kBigAsNumeric, Cat({0}, Le(0, 8)), SQL_C_SBIGINT},
      {"numeric above bigint", kBigAsNumeric, Cat({1}, Le(0x8000000000000000ULL, 8)), SQL_C_SBIGINT},
      {"lowest bigint as numeric", kBigAsNumeric, Cat({0}, Le(0x8000000000000000ULL, 8)), SQL_C_SBIGINT},
      {"numeric to long", kBigAsNumeric, Cat({1}, Le(2147483647, 8)), SQL_C_SLONG},
      {"numeric over long", kBigAsNumeric, Cat({0}, Le(2147483649ULL, 8)), SQL_C_SLONG},
      {"wide numeric small value", kWideNumeric, Cat({1}, Le(77, 16)), SQL_C_SBIGINT},
      {"wide numeric high bytes", kWideNumeric, Cat(Cat({1}, Le(1, 8)), Le(1, 8)), SQL_C_SBIGINT},
      {"decimal with scale to bigint", kDecimal, Cat({1}, Le(123456, 8)), SQL_C_SBIGINT},
      {"decimal to text", kDecimal, Cat({1}, Le(1230500, 8)), SQL_C_CHAR},
      {"decimal zero to text", kDecimal, Cat({0}, Le(0, 8)), SQL_C_CHAR},
      {"decimal below one to text", kDecimal, Cat({0}, Le(5, 8)), SQL_C_CHAR},
      {"decimal to wide", kDecimal, Cat({0}, Le(98765432109ULL, 8)), SQL_C_WCHAR},
      {"decimal to binary", kDecimal, Cat({1}, Le(7, 8)), SQL_C_BINARY},
      {"numeric(19,0) to text", kBigAsNumeric, Cat({0}, Le(9000000000000000000ULL, 8)), SQL_C_CHAR},
      {"numeric(19,0) zero to text", kBigAsNumeric, Cat({1}, Le(0, 8)), SQL_C_CHAR},
      {"numeric(38,10) to text", Bytes{kTdsNumericN, 17, 38, 10}, Cat({1}, Cat(Le(~0ULL, 8), Le(0x7FFFULL, 8))),
       SQL_C_CHAR},
      {"float to double", kFloat, Le(0x400921FB54442D18ULL, 8), SQL_C_DOUBLE},
      {"float to real", kFloat, Le(0x400921FB54442D18ULL, 8), SQL_C_FLOAT},
      {"real to real", kReal, Le(0x40490FDB, 4), SQL_C_FLOAT},
      {"real to double", kReal, Le(0x40490FDB, 4), SQL_C_DOUBLE},
      {"datetime to timestamp", kDateTime, datetime, SQL_C_TYPE_TIMESTAMP},
      {"datetime at 1753", kDateTime, Cat(Le(uint32_t(-53690), 4), Le(0, 4)), SQL_C_TIMESTAMP},
      {"datetime last tick", kDateTime, Cat(Le(2958463, 4), Le(25919999, 4)), SQL_C_TYPE_TIMESTAMP},
      {"datetime ticks past the day", kDateTime, Cat(Le(1, 4), Le(25920000, 4)), SQL_C_TYPE_TIMESTAMP},
      {"datetime to date", kDateTime, datetime, SQL_C_TYPE_DATE},
      {"datetime to text", kDateTime, datetime, SQL_C_CHAR},
      {"smalldatetime to timestamp", kSmallDateTime, Cat(Le(45000, 2), Le(61, 2)), SQL_C_TYPE_TIMESTAMP},
      {"varchar to text", kVarChar, Text("row 17 row 17"), SQL_C_CHAR},
      {"empty varchar", kVarChar, Bytes{}, SQL_C_CHAR},
      {"varchar with nul byte", kVarChar, Bytes{'a', 0, 'b'}, SQL_C_CHAR},
      {"varchar latin-1 letters", kVarChar, Bytes{'c', 0xE9, 0xE8}, SQL_C_CHAR},
      {"varchar to wide", kVarChar, Text("plain words"), SQL_C_WCHAR},
      {"varchar latin-1 to wide", kVarChar, Bytes{'n', 0xE4, 'h'}, SQL_C_WCHAR},
      {"varchar to binary", kVarChar, Text("abc"), SQL_C_BINARY},
      {"varchar to long", kVarChar, Text("  42 "), SQL_C_SLONG},
      {"nvarchar to wide", kNVarChar, Utf16(u"row 5 row 5"), SQL_C_WCHAR},
      {"nvarchar two-byte UTF-8", kNVarChar, Utf16(u"caf\u00e9 \u00fc"), SQL_C_WCHAR},
      {"nvarchar three-byte UTF-8", kNVarChar, Utf16(u"\u4e2d\u6587 \u20ac"), SQL_C_WCHAR},
      {"nvarchar surrogate pair", kNVarChar, Utf16(u"a\U0001F600b"), SQL_C_WCHAR},
      {"nvarchar stray surrogate", kNVarChar, Utf16(std::u16string(u"x") + char16_t(0xD800) + u"y"),
       SQL_C_WCHAR},
      // Longer values go sixteen units at a time until a wide character.
      {"nvarchar long 7-bit", kNVarChar, Utf16(u"row 123456 row 123456 row 123456 row 1"), SQL_C_WCHAR},
      {"nvarchar wide unit in second block", kNVarChar, Utf16(u"0123456789abcdef0123é456789abcdef0123"),
       SQL_C_WCHAR},
      {"nvarchar pair after two blocks", kNVarChar, Utf16(u"0123456789abcdef0123456789abcdef😀x"),
       SQL_C_WCHAR},
      {"nvarchar to text", kNVarChar, Utf16(u"plain"), SQL_C_CHAR},
      {"nvarchar unmappable to text", kNVarChar, Utf16(u"\u4e2d"), SQL_C_CHAR},
      {"nvarchar latin-1 to text", kNVarChar, Utf16(u"\u00e9t\u00e9"), SQL_C_CHAR},
      {"nvarchar to binary", kNVarChar, Utf16(u"ab"), SQL_C_BINARY},
      {"nvarchar odd length", kNVarChar, Bytes{'a', 0, 'b'}, SQL_C_WCHAR},
      {"varbinary to binary", kVarBinary, Bytes{1, 2, 0, 0xFF, 0x80}, SQL_C_BINARY},
      {"varbinary to text", kVarBinary, Bytes{0xAB, 0x01}, SQL_C_CHAR},
      {"varbinary to wide", kVarBinary, Bytes{0xAB, 0x01}, SQL_C_WCHAR},
  };
}

// What one read left behind.
struct Outcome {
  int rc;
  Bytes buffer;
  SQLLEN length;
  SQLLEN indicator;
  int message;
  bool operator==(const Outcome&) const = default;
};

std::string Show(const Outcome& o) {
  std::string s = "rc " + std::to_string(o.rc) + " len " + std::to_string(o.length) + " ind " +
                  std::to_string(o.indicator) + " msg " + std::to_string(o.message) + " bytes";
  char hex[4];
  for (uint8_t b : o.buffer) {
    snprintf(hex, sizeof hex, " %02x", b);
    s += hex;
  }
  return s;
}

class ColumnValueReads : public StatementFixture {
 protected:
  void TearDown() override {
    SetDirectColumnReads(true);
    StatementFixture::TearDown();
  }

  void UseConverters(const char* server, const char* client) {
    UErrorCode e = U_ZERO_ERROR;
    ucnv_close(Conn()->serverConverter);
    ucnv_close(Conn()->clientConverter);
    Conn()->serverConverter = server ? ucnv_open(server, &e) : nullptr;
    Conn()->clientConverter = client ? ucnv_open(client, &e) : nullptr;
    ASSERT_TRUE(U_SUCCESS(e));
  }

  // A row of the case's one value (pointing into c), nothing of it read yet.
  static CurrentRow RowOf(const Case& c) {
    CurrentRow row;
    row.columns = {Column(c.typeInfo)};
    row.values = {c.value ? RowValue(ValueBytes(c.value->data(), c.value->size())) : RowValue()};
    row.taken = {0};
    row.done = {0};
    row.present = true;
    return row;
  }

  // An outcome before the read: its buffer filled with a marker byte. Fixed-
  // size targets ignore the buffer length, as ODBC has it: the storage
  // always has room for the largest record.
  static Outcome Fresh(SQLLEN buffer) {
    Outcome o{};
    o.buffer.assign(size_t(std::max<SQLLEN>(buffer, 64)), 0xCC);
    o.length = o.indicator = -99;
    return o;
  }

  // Reads the value the way SQLGetData does (pieces into a buffer of
  // `buffer` bytes until SQL_NO_DATA) or once, the way a bound column is.
  std::vector<Outcome> Read(const Case& c, SQLLEN buffer, bool pieces, bool direct) {
    SetDirectColumnReads(direct);
    CurrentRow row = RowOf(c);
    std::vector<Outcome> outcomes;
    for (int call = 0; call < 64; ++call) {
      ClearDiagRecords(Stmt());
      Outcome o = Fresh(buffer);
      if (pieces)
        o.rc = ReadColumnValue(Stmt(), row, 0, c.cType, o.buffer.data(), buffer, &o.length, &o.length,
                               true, 1);
      else
        o.rc = ReadColumnValue(Stmt(), row, 0, c.cType, o.buffer.data(), buffer, &o.length, &o.indicator,
                               false, 1);
      o.message = FirstMessage(Stmt());
      outcomes.push_back(o);
      if (!pieces || o.rc == SQL_NO_DATA || o.rc == SQL_ERROR) break;
    }
    return outcomes;
  }

  // Reads the value as a fetch fills a bound column: bound to the row
  // descriptor, through the reads the fetch plans for it.
  Outcome ReadBound(const Case& c, SQLLEN buffer) {
    SetDirectColumnReads(true);
    CurrentRow row = RowOf(c);
    ClearDiagRecords(Stmt());
    Outcome o = Fresh(buffer);
    SQLHDESC ard = nullptr;
    EXPECT_EQ(SQL_SUCCESS, SQLGetStmtAttrW(Stmt(), SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr));
    EXPECT_EQ(SQL_SUCCESS, SQLBindCol(Stmt(), 1, c.cType, o.buffer.data(), buffer, &o.length));
    EXPECT_EQ(SQL_SUCCESS, SQLSetDescFieldW(ard, 1, SQL_DESC_INDICATOR_PTR, &o.indicator, 0));
    BoundRowPlan plan;
    o.rc = FillBoundRow(Stmt(), row, 0, 1, plan);
    o.message = FirstMessage(Stmt());
    EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(Stmt(), SQL_UNBIND));
    return o;
  }

  void CompareAll() {
    for (int wideMode : {1, 2}) {
      Conn()->applicationWideCharMode = wideMode;
      for (const Case& c : Cases()) {
        for (SQLLEN buffer : {SQLLEN(64), SQLLEN(5), SQLLEN(1), SQLLEN(0)}) {
          for (bool pieces : {false, true}) {
            const auto general = Read(c, buffer, pieces, false);
            const auto direct = Read(c, buffer, pieces, true);
            ASSERT_EQ(general.size(), direct.size()) << c.name << " buffer " << buffer;
            for (size_t i = 0; i < general.size(); ++i)
              EXPECT_EQ(general[i], direct[i])
                  << c.name << " mode " << wideMode << " buffer " << buffer << (pieces ? " piece " : " bound ")
                  << i << "\n general " << Show(general[i]) << "\n direct  " << Show(direct[i]);
            if (!pieces) {
              const Outcome bound = ReadBound(c, buffer);
              EXPECT_EQ(general[0], bound) << c.name << " mode " << wideMode << " buffer " << buffer
                                           << " row fill\n general " << Show(general[0]) << "\n filled  "
                                           << Show(bound);
            }
          }
        }
      }
    }
  }
};

TEST_F(ColumnValueReads, DirectReadsMatchTheGeneralConversionWithDefaultCodePages) {
  ServerIs(8);
  UseConverters(nullptr, nullptr);
  CompareAll();
}

TEST_F(ColumnValueReads, DirectReadsMatchTheGeneralConversionWithConnectionCodePages) {
  ServerIs(8);
  UseConverters("ISO-8859-1", "windows-1252");
  CompareAll();
  UseConverters("windows-1252", "UTF-8");
  CompareAll();
}

// A client code page that does not keep 7-bit text as it is must still get
// its own bytes: "A" is 0xC1 in EBCDIC.
TEST_F(ColumnValueReads, TextReachesAnEbcdicClientInItsOwnBytes) {
  ServerIs(8);
  UseConverters("ISO-8859-1", "ibm-037");
  CompareAll();
  const Case c{"ebcdic", kVarChar, Text("AB"), SQL_C_CHAR};
  const auto o = Read(c, 8, false, true);
  ASSERT_EQ(SQL_SUCCESS, o[0].rc);
  EXPECT_EQ(0xC1, o[0].buffer[0]);
  EXPECT_EQ(0xC2, o[0].buffer[1]);
  EXPECT_EQ(0, o[0].buffer[2]);
}

// The direct reads give the values themselves, not only the same as the
// general path.
TEST_F(ColumnValueReads, DirectReadsGiveTheValues) {
  ServerIs(8);
  UseConverters(nullptr, nullptr);
  Conn()->applicationWideCharMode = 2;
  struct Expect {
    Case c;
    Bytes bytes;
    SQLLEN length;
  };
  SQL_TIMESTAMP_STRUCT ts{2023, 3, 17, 10, 0, 0, 23000000};
  const Bytes tsBytes(reinterpret_cast<uint8_t*>(&ts), reinterpret_cast<uint8_t*>(&ts) + sizeof ts);
  const Expect table[] = {
      {{"int", kInt4, Le(12345, 4), SQL_C_SLONG}, Le(12345, 4), 4},
      {{"numeric", kBigAsNumeric, Cat({0}, Le(42, 8)), SQL_C_SBIGINT}, Le(uint64_t(-42), 8), 8},
      {{"datetime", kDateTime, Cat(Le(45000, 4), Le(300 * 3600 * 10 + 7, 4)), SQL_C_TYPE_TIMESTAMP},
       tsBytes, 16},
      {{"nvarchar", kNVarChar, Utf16(u"caf\u00e9"), SQL_C_WCHAR}, {'c', 'a', 'f', 0xC3, 0xA9, 0}, 5},
      {{"varchar", kVarChar, Text("ab"), SQL_C_CHAR}, {'a', 'b', 0}, 2},
      {{"varbinary", kVarBinary, Bytes{9, 0, 8}, SQL_C_BINARY}, {9, 0, 8}, 3},
  };
  for (const Expect& e : table) {
    const auto o = Read(e.c, 32, false, true);
    ASSERT_EQ(SQL_SUCCESS, o[0].rc) << e.c.name;
    EXPECT_EQ(e.length, o[0].length) << e.c.name;
    EXPECT_EQ(0, o[0].indicator) << e.c.name;
    EXPECT_EQ(e.bytes, Bytes(o[0].buffer.begin(), o[0].buffer.begin() + long(e.bytes.size()))) << e.c.name;
  }
}

// Long values read by SQLGetData in pieces of every size from one byte up:
// the pieces are made one at a time, and must give what the whole-value way
// gives (each call's bytes, lengths, return codes and diagnostics), and
// together the value a single read gives.
class LongValueReads : public ColumnValueReads {
 protected:
  // Pieces until SQL_NO_DATA, an error, or a call that hands out nothing
  // (a character wider than the buffer): both ways must stop alike.
  std::vector<Outcome> ReadAll(const Case& c, SQLLEN buffer, bool direct) {
    SetDirectColumnReads(direct);
    CurrentRow row = RowOf(c);
    std::vector<Outcome> outcomes;
    for (;;) {
      ClearDiagRecords(Stmt());
      Outcome o{};
      o.buffer.assign(size_t(buffer), 0xCC);
      o.length = o.indicator = -99;
      o.rc = ReadColumnValue(Stmt(), row, 0, c.cType, buffer > 0 ? o.buffer.data() : nullptr, buffer, &o.length,
                             &o.length, true, 1);
      o.message = FirstMessage(Stmt());
      const bool stalled = !outcomes.empty() && o.rc == SQL_SUCCESS_WITH_INFO && o.length == outcomes.back().length;
      outcomes.push_back(o);
      if (o.rc == SQL_NO_DATA || o.rc == SQL_ERROR || stalled) break;
    }
    return outcomes;
  }

  // The value put together from the pieces: each piece is the difference of
  // the lengths before and after it, the last one its length.
  static Bytes Joined(const std::vector<Outcome>& pieces) {
    Bytes all;
    for (size_t i = 0; i + 1 < pieces.size() && pieces[i].rc != SQL_NO_DATA; ++i) {
      const bool last = pieces[i].rc == SQL_SUCCESS;
      const SQLLEN n = last ? pieces[i].length : pieces[i].length - pieces[i + 1].length;
      all.insert(all.end(), pieces[i].buffer.begin(), pieces[i].buffer.begin() + n);
    }
    return all;
  }

  void CompareLong() {
    std::u16string mixed, pairs;
    std::string latin;
    for (int i = 0; i < 400; ++i) {
      mixed += u"ab\u20ac\u00e9\u4e2d";
      pairs += u"x\U0001F600";
      latin += "caf\xe9 ";
    }
    std::string ascii, binary;
    for (int i = 0; i < 2001; ++i) {
      ascii += char('a' + i % 26);
      binary += char(i * 7);
    }
    const Bytes kLongVarChar = {kTdsBigVarChar, 0x40, 0x1F}, kLongNVarChar = {kTdsNVarChar, 0x40, 0x1F},
                kLongVarBinary = {kTdsBigVarBinary, 0x40, 0x1F};
    std::u16string wideAscii(ascii.begin(), ascii.end());
    const Case cases[] = {
        {"7-bit varchar to text", kLongVarChar, Text(ascii), SQL_C_CHAR},
        {"7-bit varchar to wide", kLongVarChar, Text(ascii), SQL_C_WCHAR},
        {"7-bit varchar to binary", kLongVarChar, Text(ascii), SQL_C_BINARY},
        {"latin-1 varchar to text", kLongVarChar, Text(latin), SQL_C_CHAR},
        {"latin-1 varchar to wide", kLongVarChar, Text(latin), SQL_C_WCHAR},
        {"7-bit nvarchar to text", kLongNVarChar, Utf16(wideAscii), SQL_C_CHAR},
        {"7-bit nvarchar to wide", kLongNVarChar, Utf16(wideAscii), SQL_C_WCHAR},
        {"mixed nvarchar to wide", kLongNVarChar, Utf16(mixed), SQL_C_WCHAR},
        {"mixed nvarchar to text", kLongNVarChar, Utf16(mixed), SQL_C_CHAR},
        {"mixed nvarchar to binary", kLongNVarChar, Utf16(mixed), SQL_C_BINARY},
        {"surrogate pairs to wide", kLongNVarChar, Utf16(pairs), SQL_C_WCHAR},
        {"varbinary to binary", kLongVarBinary, Text(binary), SQL_C_BINARY},
        {"varbinary to text", kLongVarBinary, Text(binary), SQL_C_CHAR},
    };
    for (int wideMode : {1, 2}) {
      Conn()->applicationWideCharMode = wideMode;
      for (const Case& c : cases) {
        const auto whole = ReadAll(c, 1 << 16, true);
        ASSERT_LE(whole.size(), 2u) << c.name;
        for (SQLLEN buffer : {1, 2, 3, 4, 5, 7, 64, 1001, 8192}) {
          const auto general = ReadAll(c, buffer, false);
          const auto direct = ReadAll(c, buffer, true);
          ASSERT_EQ(general.size(), direct.size()) << c.name << " mode " << wideMode << " buffer " << buffer;
          for (size_t i = 0; i < general.size(); ++i)
            ASSERT_EQ(general[i], direct[i]) << c.name << " mode " << wideMode << " buffer " << buffer
                                             << " piece " << i << "\n general " << Show(general[i])
                                             << "\n direct  " << Show(direct[i]);
          if (whole[0].rc != SQL_SUCCESS || direct.back().rc != SQL_NO_DATA) continue;
          EXPECT_EQ(whole[0].length, direct[0].length) << c.name << " buffer " << buffer;
          EXPECT_EQ(Bytes(whole[0].buffer.begin(), whole[0].buffer.begin() + whole[0].length), Joined(direct))
              << c.name << " mode " << wideMode << " buffer " << buffer;
          for (size_t i = 0; i + 2 < direct.size(); ++i) EXPECT_EQ(kMsgTruncated, direct[i].message) << c.name;
        }
      }
    }
  }
};

TEST_F(LongValueReads, PiecesMatchTheWholeValueWithDefaultCodePages) {
  ServerIs(8);
  UseConverters(nullptr, nullptr);
  CompareLong();
}

TEST_F(LongValueReads, PiecesMatchTheWholeValueWithConnectionCodePages) {
  ServerIs(8);
  UseConverters("windows-1252", "UTF-8");
  CompareLong();
  // A TDS 4.2 server sends its text in its code page only.
  ServerIs(4, false);
  UseConverters("ISO-8859-1", "windows-1252");
  CompareLong();
}

// A piece asked for without a buffer moves the value on as one with a
// buffer would; the rest then comes from where it left off.
TEST_F(LongValueReads, PieceWithoutBufferMovesOn) {
  ServerIs(8);
  UseConverters(nullptr, nullptr);
  Conn()->applicationWideCharMode = 2;
  std::string ascii(3000, 'q');
  const Case c{"long varchar", {kTdsBigVarChar, 0x40, 0x1F}, Text(ascii), SQL_C_CHAR};
  CurrentRow row = RowOf(c);  // its value points into c
  SQLLEN len = 0;
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, ReadColumnValue(Stmt(), row, 0, SQL_C_CHAR, nullptr, 1001, &len, &len, true, 1));
  EXPECT_EQ(3000, len);
  char buf[4000];
  EXPECT_EQ(SQL_SUCCESS, ReadColumnValue(Stmt(), row, 0, SQL_C_CHAR, buf, sizeof buf, &len, &len, true, 1));
  EXPECT_EQ(2000, len);
  EXPECT_EQ(std::string(2000, 'q'), std::string(buf));
  EXPECT_EQ(SQL_NO_DATA, ReadColumnValue(Stmt(), row, 0, SQL_C_CHAR, buf, sizeof buf, &len, &len, true, 1));
}

// A rowset's rows keep copies of the result's columns: a copy shares the
// columns and their stamp (a plan made on one is current for the other),
// and a change through one copy leaves the other as it was.
TEST(ColumnListCopies, ShareUntilOneChanges) {
  ColumnInfo c{};
  c.tdsType = 0x38;
  ColumnList live;
  live = std::vector<ColumnInfo>{c, c};
  ColumnList kept = live;
  EXPECT_EQ(live.stamp(), kept.stamp());
  EXPECT_EQ(&live.all(), &kept.all());
  const uint64_t before = kept.stamp();
  kept = live;  // the same state: nothing copied, nothing changed
  EXPECT_EQ(before, kept.stamp());

  live.Edit()[0].tdsType = 0x26;
  EXPECT_NE(live.stamp(), kept.stamp());
  EXPECT_EQ(0x26, live[0].tdsType);
  EXPECT_EQ(0x38, kept[0].tdsType);

  // A new result's columns: a new stamp for the live list only.
  live = std::vector<ColumnInfo>{c};
  EXPECT_EQ(1u, live.size());
  EXPECT_EQ(2u, kept.size());
  kept = live;
  EXPECT_EQ(live.stamp(), kept.stamp());
  EXPECT_EQ(1u, kept.size());

  ColumnList none;
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.all().empty());
  none.Edit().push_back(c);
  EXPECT_EQ(1u, none.size());
}

}  // namespace
