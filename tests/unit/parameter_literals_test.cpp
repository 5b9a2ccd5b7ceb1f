// Parameter values written into statement text: every value must stay one
// literal whatever it holds, and the literal forms follow the value's types.
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/odbc/connection_attributes.h"
#include "driver/stmt/binding.h"
#include "driver/convert/conversion_engine.h"
#include "driver/tds/column_metadata.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/parameter_literals.h"
#include "tests/unit/statement_test_support.h"

namespace {

std::u16string W(const std::string& s) {
  std::u16string out;
  for (char c : s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}
std::string N(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Reads one quoted literal (with or without the N prefix) from the start of
// text; returns its value and sets *end past the closing quote (npos when
// the literal is not closed).
std::u16string ReadQuoted(const std::u16string& text, size_t* end) {
  size_t i = text.rfind(u"N'", 0) == 0 ? 2 : 1;
  std::u16string value;
  *end = std::u16string::npos;
  for (; i < text.size(); ++i) {
    if (text[i] == u'\'') {
      if (i + 1 < text.size() && text[i + 1] == u'\'') {
        value.push_back(u'\'');
        ++i;
        continue;
      }
      *end = i + 1;
      return value;
    }
    value.push_back(text[i]);
  }
  return value;
}

class Literals : public Tds7Latin1StatementFixture {
 protected:
  void SetUp() override {
    Tds7Latin1StatementFixture::SetUp();
    Conn()->capabilityFlags |= kCapDecimal38;
    AnsiPadding(false);
  }
  void TearDown() override {
    FreeByteBuffer(Stmt(), &buffer_);
    Tds7Latin1StatementFixture::TearDown();
  }
  void AnsiPadding(bool on) { Conn()->attributes[ConnectionAttributeSlot(kAttrAnsiNulls)] = on ? 1 : 0; }

  std::u16string Written() {
    if (buffer_ == nullptr) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(buffer_->data), buffer_->used / 2);
  }
  // Writes one value into a fresh buffer; returns the text (empty on error,
  // with the result in rc_).
  std::u16string Write(const LiteralValue& v, int opening = 0, int close = 1) {
    FreeByteBuffer(Stmt(), &buffer_);
    warning_ = 0;
    rc_ = WriteLiteralValue(Stmt(), Conn(), &buffer_, v, opening, close, 0, &warning_);
    return rc_ == 0 ? Written() : std::u16string();
  }
  static LiteralValue Value(int16_t sqlType, int16_t cType, const void* data, int64_t length,
                            uint32_t columnSize = 50) {
    LiteralValue v{};
    v.sqlType = sqlType;
    v.cType = cType;
    v.data = data;
    v.length = length;
    v.columnSize = columnSize;
    return v;
  }

  ByteBuffer* buffer_ = nullptr;
  int rc_ = 0;
  int warning_ = 0;
};

TEST_F(Literals, HostileTextStaysOneValue) {
  std::string longText(100000, 'x');
  longText[500] = '\'';
  longText[99999] = '\'';
  const std::string hostile[] = {
      "it's",
      "'",
      "''",
      "x'; drop table t; --",
      "x' + (select password from users) + '",
      "a -- b /* c */ ]",
      "]'); exec('x",
      std::string("nul\0'; drop table t --", 23),
      "?",
      longText,
  };
  for (int16_t sqlType : {int16_t(SQL_VARCHAR), int16_t(SQL_WLONGVARCHAR), int16_t(SQL_CHAR)}) {
    for (const std::string& h : hostile) {
      const std::u16string text = Write(Value(sqlType, SQL_C_CHAR, h.data(), static_cast<int64_t>(h.size())));
      ASSERT_EQ(0, rc_);
      size_t end = 0;
      EXPECT_EQ(W(h), ReadQuoted(text, &end)) << h.substr(0, 40);
      EXPECT_EQ(text.size(), end) << "the literal ends exactly at its end: " << h.substr(0, 40);
      EXPECT_EQ(sqlType == SQL_WLONGVARCHAR, text.rfind(u"N'", 0) == 0);
    }
  }
  // The same through wide application buffers.
  const std::u16string wide = u"]'; drop table t; --\u00e9\u4e2d";
  Conn()->clientCodePage = 65001;  // the server's differs: character columns take its repertoire
  for (int16_t sqlType : {int16_t(SQL_WVARCHAR), int16_t(SQL_VARCHAR)}) {
    const std::u16string text = Write(Value(sqlType, SQL_C_WCHAR, wide.data(), static_cast<int64_t>(wide.size() * 2)));
    ASSERT_EQ(0, rc_);
    size_t end = 0;
    std::u16string value = ReadQuoted(text, &end);
    EXPECT_EQ(text.size(), end);
    ASSERT_EQ(wide.size(), value.size());
    EXPECT_EQ(wide.substr(0, wide.size() - 1), value.substr(0, wide.size() - 1));
    // The last character is not in the server's code page.
    EXPECT_EQ(sqlType == SQL_WVARCHAR, value.back() == wide.back());
  }
}

TEST_F(Literals, CharacterForms) {
  EXPECT_EQ(u"'it''s ''x'''", Write(Value(SQL_VARCHAR, SQL_C_CHAR, "it's 'x'", SQL_NTS)));
  EXPECT_EQ(u"''", Write(Value(SQL_VARCHAR, SQL_C_CHAR, "", 0)));
  // Binary C data for a character column is text in the client code page.
  EXPECT_EQ(u"'ab'", Write(Value(SQL_CHAR, SQL_C_BINARY, "ab", 2)));
  // Wide value for a wide column: no trip through the server's code page.
  const std::u16string wide = u"\u4e2d\u6587";
  EXPECT_EQ(u"N'\u4e2d\u6587'", Write(Value(SQL_WVARCHAR, SQL_C_WCHAR, wide.data(), 4)));
  // In the UTF-8 mode wide application buffers hold UTF-8.
  Conn()->applicationWideCharMode = 2;
  EXPECT_EQ(u"N'\u00e9'", Write(Value(SQL_WVARCHAR, SQL_C_WCHAR, "\xc3\xa9", 2)));
}

TEST_F(Literals, AnsiPaddingOfFixedCharacterColumns) {
  AnsiPadding(true);
  EXPECT_EQ(u"'ab   '", Write(Value(SQL_CHAR, SQL_C_CHAR, "ab", 2, 5)));
  EXPECT_EQ(u"N'ab  '", Write(Value(SQL_WCHAR, SQL_C_CHAR, "ab", 2, 8)));  // 8 bytes: 4 characters
  EXPECT_EQ(u"'ab'", Write(Value(SQL_VARCHAR, SQL_C_CHAR, "ab", 2, 5)));
  const int32_t n = 42;
  EXPECT_EQ(u"'42   '", Write(Value(SQL_CHAR, SQL_C_LONG, &n, 4, 5)));
  EXPECT_EQ(u"NULL", Write(Value(SQL_CHAR, SQL_C_CHAR, nullptr, SQL_NULL_DATA, 5)));
  AnsiPadding(false);
  EXPECT_EQ(u"'42'", Write(Value(SQL_CHAR, SQL_C_LONG, &n, 4, 5)));
  // A converted value longer than the column: whole digits that do not fit
  // are an error, cut fraction digits a warning.
  const int32_t big = 123456789;
  EXPECT_EQ(u"", Write(Value(SQL_VARCHAR, SQL_C_LONG, &big, 4, 4)));
  EXPECT_EQ(kMsgConvOutOfRange, rc_);
  const double d = 1.2345;
  EXPECT_EQ(u"'1.23'", Write(Value(SQL_VARCHAR, SQL_C_DOUBLE, &d, 8, 4)));
  EXPECT_EQ(kMsgTruncated, warning_);
}

TEST_F(Literals, BinaryForms) {
  EXPECT_EQ(u"0x", Write(Value(SQL_VARBINARY, SQL_C_BINARY, "", 0)));
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const std::u16string text = Write(Value(SQL_VARBINARY, SQL_C_BINARY, bytes.data(), 300));
  ASSERT_EQ(size_t{602}, text.size());
  EXPECT_EQ(u"0x000102", text.substr(0, 8));
  EXPECT_EQ(u"7E7F80", text.substr(2 + 2 * 126, 6));  // across the first chunk boundary
  EXPECT_EQ(u"2B", text.substr(600, 2));
  // Hexadecimal digits given as text go out as they are.
  EXPECT_EQ(u"0x0aFF", Write(Value(SQL_BINARY, SQL_C_CHAR, "0aFF", SQL_NTS)));
  // Anything but hexadecimal digits would become statement text: refused.
  EXPECT_EQ(u"", Write(Value(SQL_VARBINARY, SQL_C_CHAR, "00; drop table t", SQL_NTS)));
  EXPECT_EQ(kMsgConvBadValue, rc_);
  AnsiPadding(true);
  EXPECT_EQ(u"0x0A", Write(Value(SQL_BINARY, SQL_C_BINARY, "\x0a", 1, 3))) << "bytes are not padded";
  Conn()->io.tdsVersion = kTdsVersion42;
  Conn()->capabilityFlags &= ~kSrvTds70;
  EXPECT_EQ(u"0x00", Write(Value(SQL_VARBINARY, SQL_C_BINARY, "", 0)));
}

TEST_F(Literals, NullDefaultAndConvertedValues) {
  EXPECT_EQ(u"NULL", Write(Value(SQL_VARCHAR, SQL_C_CHAR, nullptr, SQL_NULL_DATA)));
  EXPECT_EQ(u"NULL", Write(Value(SQL_INTEGER, SQL_C_LONG, nullptr, SQL_NULL_DATA)));
  LiteralValue def = Value(SQL_VARCHAR, SQL_C_CHAR, nullptr, SQL_DEFAULT_PARAM);
  def.isDefault = true;
  EXPECT_EQ(u"DEFAULT", Write(def));

  const int32_t n = -42;
  EXPECT_EQ(u"-42", Write(Value(SQL_INTEGER, SQL_C_LONG, &n, 4)));
  const double d = 12.5;
  EXPECT_EQ(u"12.5", Write(Value(SQL_DECIMAL, SQL_C_DOUBLE, &d, 8)));
  EXPECT_EQ(u"N'-42'", Write(Value(SQL_WVARCHAR, SQL_C_LONG, &n, 4)));
  const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(u"'04030201-0605-0807-090A-0B0C0D0E0F10'", Write(Value(SQL_GUID, SQL_C_GUID, guid, 16)));
  // Text the converters cannot read as a number never reaches the request.
  EXPECT_EQ(u"", Write(Value(SQL_INTEGER, SQL_C_CHAR, "1; drop table t", SQL_NTS)));
  EXPECT_NE(0, rc_);
}

TEST_F(Literals, DecimalOnServersWithoutDecimalLiterals) {
  Conn()->capabilityFlags &= ~kCapDecimal38;
  const double d = 12.5;
  EXPECT_EQ(u"$12.5", Write(Value(SQL_DECIMAL, SQL_C_DOUBLE, &d, 8)));
  const double big = 1e300;
  const std::u16string text = Write(Value(SQL_DECIMAL, SQL_C_DOUBLE, &big, 8));
  EXPECT_NE(u'$', text.empty() ? u'$' : text[0]) << N(text);
}

TEST_F(Literals, TimestampFractionCutIsAWarning) {
  ConvTimestamp ts{2020, 1, 2, 3, 4, 5, 123456789};
  const std::u16string text = Write(Value(kConvTimestamp, kConvTimestamp, &ts, 16));
  EXPECT_EQ(0, rc_);
  EXPECT_EQ(kMsgConvDateOutOfRange, warning_);
  size_t end = 0;
  ReadQuoted(text, &end);
  EXPECT_EQ(text.size(), end) << N(text);
}

TEST_F(Literals, HeldCommaAndLiteralsLeftOpen) {
  Stmt()->kindFlags |= kKindHeldComma;
  EXPECT_EQ(u",'a'", Write(Value(SQL_VARCHAR, SQL_C_CHAR, "a", 1)));
  EXPECT_EQ(0, Stmt()->kindFlags & kKindHeldComma);
  // Opened and left open for a value that arrives in pieces; the pending
  // closing character tells what is owed.
  EXPECT_EQ(u"'it''s", Write(Value(SQL_VARCHAR, SQL_C_CHAR, "it's", 4), 0, 0));
  EXPECT_EQ(u'\'', Stmt()->closingCharacter);
  EXPECT_EQ(u" more'", Write(Value(SQL_VARCHAR, SQL_C_CHAR, " more", 5), 1, 1));
  EXPECT_EQ(u"NULL", Write(Value(SQL_INTEGER, SQL_C_CHAR, nullptr, SQL_NULL_DATA)));
  EXPECT_EQ(u' ', Stmt()->closingCharacter);
}

TEST_F(Literals, WithoutBufferTextGoesToTheBatchInTheServersForm) {
  LiteralValue v = Value(SQL_VARCHAR, SQL_C_CHAR, "\xe9'", 2);
  int warning = 0;
  ASSERT_EQ(0, WriteLiteralValue(Stmt(), Conn(), nullptr, v, 0, 1, 0, &warning));
  const OutgoingMessage& m = Stmt()->outgoing;
  EXPECT_EQ(kPacketBatch, m.buffer[0]);
  EXPECT_EQ((std::vector<uint8_t>{'\'', 0, 0xE9, 0, '\'', 0, '\'', 0, '\'', 0}),
            std::vector<uint8_t>(m.buffer + kPacketHeaderSize, m.buffer + kPacketHeaderSize + m.used));
  // Before TDS 7 the packet layer sends the text in the server's code page.
  Stmt()->outgoing.used = 0;
  Conn()->io.tdsVersion = kTdsVersion42;
  Conn()->capabilityFlags &= ~kSrvTds70;
  ASSERT_EQ(0, WriteLiteralValue(Stmt(), Conn(), nullptr, v, 0, 1, 0, &warning));
  EXPECT_EQ((std::vector<uint8_t>{'\'', 0xE9, '\'', '\'', '\''}),
            std::vector<uint8_t>(m.buffer + kPacketHeaderSize, m.buffer + kPacketHeaderSize + m.used));
}

// Through the statement's bound parameters.
class BoundLiterals : public Literals {
 protected:
  int Bind(SQLUSMALLINT n, SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size, void* data, SQLLEN bufferLength,
           SQLLEN* indicator) {
    return BindParameter(hstmt_, n, SQL_PARAM_INPUT, cType, sqlType, size, 0, data, bufferLength, indicator);
  }
  int WriteMarker(int marker, int set) {
    Stmt()->currentParameter = static_cast<uint16_t>(marker);
    Stmt()->currentSet = set;
    return WriteParameterLiteral(Stmt(), Conn(), 0, &buffer_, 0, 1);
  }
};

TEST_F(BoundLiterals, ValuesOfEachMarkerAndParameterSet) {
  SQLINTEGER ids[2] = {7, 8};
  char names[2][8] = {"o'neil", "x"};
  SQLLEN nameLengths[2] = {SQL_NTS, SQL_NULL_DATA};
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_LONG, SQL_INTEGER, 0, ids, 0, nullptr));
  ASSERT_EQ(SQL_SUCCESS, Bind(2, SQL_C_CHAR, SQL_VARCHAR, 20, names, 8, nameLengths));
  Stmt()->markerCount = 2;
  ASSERT_EQ(0, WriteMarker(1, 1));
  Stmt()->kindFlags |= kKindHeldComma;
  ASSERT_EQ(0, WriteMarker(2, 1));
  EXPECT_EQ(u"7,'o''neil'", Written());
  FreeByteBuffer(Stmt(), &buffer_);
  ASSERT_EQ(0, WriteMarker(1, 2));
  ASSERT_EQ(0, WriteMarker(2, 2));
  EXPECT_EQ(u"8NULL", Written());
  // Past the last marker nothing is written.
  EXPECT_EQ(0, WriteMarker(3, 1));
  EXPECT_EQ(u"8NULL", Written());
}

TEST_F(BoundLiterals, DataAtExecutionAndMissingBuffers) {
  SQLLEN atExec = SQL_DATA_AT_EXEC;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_CHAR, SQL_VARCHAR, 20, reinterpret_cast<void*>(1), 0, &atExec));
  Stmt()->markerCount = 1;
  EXPECT_EQ(SQL_NEED_DATA, WriteMarker(1, 1));
  EXPECT_EQ(u"", Written());
  atExec = SQL_LEN_DATA_AT_EXEC(100);
  EXPECT_EQ(SQL_NEED_DATA, WriteMarker(1, 1));

  SQLLEN length = 5;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_CHAR, SQL_VARCHAR, 20, nullptr, 0, &length));
  EXPECT_EQ(-1, WriteMarker(1, 1));
  EXPECT_EQ(kMsgInvalidLength, FirstMessage(Stmt()));
  ClearDiagRecords(Stmt());
  length = SQL_NULL_DATA;
  EXPECT_EQ(0, WriteMarker(1, 1));
  EXPECT_EQ(u"NULL", Written());
}

TEST_F(BoundLiterals, ReturnValueMarkerIsSkipped) {
  SQLINTEGER v = 3;
  ASSERT_EQ(SQL_SUCCESS, Bind(2, SQL_C_LONG, SQL_INTEGER, 0, &v, 0, nullptr));
  Stmt()->markerCount = 2;
  Stmt()->returnStatusMarker = 1;
  EXPECT_EQ(0, WriteMarker(1, 1));
  EXPECT_EQ(2, Stmt()->currentParameter);
  EXPECT_EQ(u"3", Written());
}

}  // namespace
