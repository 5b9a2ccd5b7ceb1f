// Character values that are plain ASCII skip the code-page converters on
// their way into a literal. The shortcut must give what the converters give,
// and must not be taken for a code page that moves ASCII elsewhere.
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <string>
#include <vector>

#include "driver/odbc/connection_attributes.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/parameter_literals.h"
#include "driver/core/codepage_convert.h"
#include "driver/stmt/parameter_values.h"
#include "tests/unit/statement_test_support.h"

namespace {

UConverter* OpenConverter(const char* name) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(name, &err);
  EXPECT_TRUE(U_SUCCESS(err)) << name;
  return cnv;
}

TEST(ConverterKeepsAscii, ByCodePage) {
  const struct {
    const char* name;
    bool keeps;
  } cases[] = {
      {"UTF-8", true},        {"ISO-8859-1", true}, {"windows-1252", true}, {"windows-1251", true},
      {"GBK", true},          {"ibm-37", false},    {"UTF-16LE", false},    {"ibm-1047", false},
      // ICU's Shift_JIS reads 0x5C and 0x7E as yen sign and overline.
      {"Shift_JIS", false},
  };
  for (const auto& c : cases) {
    UConverter* cnv = OpenConverter(c.name);
    ASSERT_NE(cnv, nullptr);
    EXPECT_EQ(ConverterKeepsAscii(cnv), c.keeps) << c.name;
    EXPECT_EQ(ConverterKeepsAscii(cnv), c.keeps) << c.name << " (remembered)";
    ucnv_close(cnv);
  }
  EXPECT_FALSE(ConverterKeepsAscii(nullptr));
}

TEST(ConverterKeepsAscii, AsciiTextTests) {
  const uint8_t bytes[] = {'a', 0x7F, 0, 'z'};
  EXPECT_TRUE(IsAsciiText(bytes, 4));
  const uint8_t high[] = {'a', 0x80};
  EXPECT_FALSE(IsAsciiText(high, 2));
  EXPECT_TRUE(IsAsciiText(high, 1));
  const SQLWCHAR units[] = {u'a', 0x7F, 0x80};
  EXPECT_TRUE(IsAsciiText(units, 2));
  EXPECT_FALSE(IsAsciiText(units, 3));
}

class AsciiLiterals : public Tds7Latin1StatementFixture {
 protected:
  void SetUp() override {
    Tds7Latin1StatementFixture::SetUp();
    utf8_ = Conn()->utf8Converter;
    Conn()->attributes[ConnectionAttributeSlot(kAttrAnsiNulls)] = 0;
  }
  void TearDown() override {
    FreeByteBuffer(Stmt(), &buffer_);
    Conn()->clientConverter = latin1_;
    Conn()->serverConverter = latin1_;
    Conn()->utf8Converter = utf8_;
    for (UConverter* c : opened_) ucnv_close(c);
    Tds7Latin1StatementFixture::TearDown();
  }
  UConverter* Keep(UConverter* c) {
    opened_.push_back(c);
    return c;
  }
  std::u16string Write(int16_t sqlType, int16_t cType, const std::string& value) {
    FreeByteBuffer(Stmt(), &buffer_);
    LiteralValue v{};
    v.sqlType = sqlType;
    v.cType = cType;
    v.data = value.data();
    v.length = static_cast<int64_t>(value.size());
    v.columnSize = 8000;
    int warning = 0;
    rc_ = WriteLiteralValue(Stmt(), Conn(), &buffer_, v, 0, 1, 0, &warning);
    if (rc_ != 0 || buffer_ == nullptr) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(buffer_->data), buffer_->used / 2);
  }

  ByteBuffer* buffer_ = nullptr;
  int rc_ = 0;
  std::vector<UConverter*> opened_;
  UConverter* utf8_ = nullptr;  // the connection's own, put back at the end
};

std::u16string Quoted(const std::u16string& body) { return u"'" + body + u"'"; }

std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (char c : s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

// Lengths around the in-place buffer, apostrophes doubled in each.
TEST_F(AsciiLiterals, ShortAndLongValuesAlike) {
  for (size_t n : {1u, 2u, 255u, 256u, 257u, 1000u}) {
    std::string value(n, 'q');
    value[0] = '\'';
    value[n - 1] = '\'';
    std::u16string expect = Widen(value);
    for (size_t i = expect.size(); i-- > 0;)
      if (expect[i] == u'\'') expect.insert(i, 1, u'\'');
    EXPECT_EQ(Write(SQL_VARCHAR, SQL_C_CHAR, value), Quoted(expect)) << n;
    EXPECT_EQ(0, rc_);
  }
}

// A client code page where ASCII bytes mean other characters: the bytes
// go through the converter ("\xC1\xC2" is "AB" in EBCDIC, "A" is a blank).
TEST_F(AsciiLiterals, CodePageThatMovesAsciiIsConverted) {
  Conn()->clientConverter = Keep(OpenConverter("ibm-37"));
  Conn()->clientCodePage = 37;
  Conn()->serverCodePage = 37;
  EXPECT_EQ(Write(SQL_VARCHAR, SQL_C_CHAR, "\xC1\xC2"), u"'AB'");
  EXPECT_EQ(Write(SQL_VARCHAR, SQL_C_CHAR, "A"), u"'\u00a0'");
}

// Client and server code pages differ: ASCII needs no round trip, other
// text still takes the server's repertoire.
TEST_F(AsciiLiterals, RoundTripOnlyWhereItChangesSomething) {
  Conn()->clientConverter = Keep(OpenConverter("UTF-8"));
  Conn()->clientCodePage = 65001;
  Conn()->serverConverter = Keep(OpenConverter("windows-1252"));
  Conn()->serverCodePage = 1252;
  EXPECT_EQ(Write(SQL_VARCHAR, SQL_C_CHAR, "name 12345"), u"'name 12345'");
  EXPECT_EQ(Write(SQL_VARCHAR, SQL_C_CHAR, "caf\xc3\xa9"), u"'caf\u00e9'");
  // Not in windows-1252: substituted by the round trip.
  const std::u16string cjk = Write(SQL_VARCHAR, SQL_C_CHAR, "\xe4\xb8\xad");
  ASSERT_EQ(cjk.size(), 3u);
  EXPECT_NE(cjk[1], u'\u4e2d');
  // A server code page that moves ASCII makes even ASCII take the trip.
  Conn()->serverConverter = Keep(OpenConverter("ibm-37"));
  Conn()->serverCodePage = 37;
  EXPECT_EQ(Write(SQL_VARCHAR, SQL_C_CHAR, "plain"), u"'plain'");
}

// Wide buffers in the UTF-8 mode hold UTF-8: ASCII goes straight in.
TEST_F(AsciiLiterals, WideBuffersInUtf8Mode) {
  Conn()->utf8Converter = Keep(OpenConverter("UTF-8"));
  Conn()->applicationWideCharMode = 2;
  EXPECT_EQ(Write(SQL_WVARCHAR, SQL_C_WCHAR, "it's"), u"N'it''s'");
  EXPECT_EQ(Write(SQL_WVARCHAR, SQL_C_WCHAR, "\xc3\xa9t\xc3\xa9"), u"N'\u00e9t\u00e9'");
}

}  // namespace
