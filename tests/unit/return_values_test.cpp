// Output parameter values and return statuses delivered from reply tokens
// into the application's bound buffers.
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/stmt/binding.h"
#include "driver/tds/column_metadata.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/return_values.h"
#include "tests/unit/statement_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A RETURNVALUE body of a TDS 7.0 reply: name, status, type information
// (user type, flags, type, length information) and value.
Bytes Token(const std::string& name, uint8_t status, const Bytes& typeAndValue) {
  Bytes b{static_cast<uint8_t>(name.size())};
  for (char c : name) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  }
  b.push_back(status);
  b.insert(b.end(), {0, 0, 0, 0});  // user type, flags
  b.insert(b.end(), typeAndValue.begin(), typeAndValue.end());
  return b;
}

class ReturnValues : public Tds7Latin1StatementFixture {
 protected:
  void SetUp() override {
    Tds7Latin1StatementFixture::SetUp();
    Conn()->capabilityFlags |= 0x1C000;
    Stmt()->currentSet = 1;
  }
  int Bind(SQLUSMALLINT n, SQLSMALLINT io, SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size, void* data,
           SQLLEN bufferLength, SQLLEN* indicator) {
    return BindParameter(hstmt_, n, io, cType, sqlType, size, 0, data, bufferLength, indicator);
  }
  int Deliver(const Bytes& token) { return HandleReturnValue(Stmt(), token.data(), static_cast<int32_t>(token.size())); }

};

TEST_F(ReturnValues, ValuesGoToTheOutputParametersInOrder) {
  SQLINTEGER in = 1, out = 0;
  char text[4] = {};
  SQLLEN inLength = 0, outLength = 0, textLength = 0;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, &in, 0, &inLength));
  ASSERT_EQ(SQL_SUCCESS, Bind(2, SQL_PARAM_INPUT_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, &out, 0, &outLength));
  ASSERT_EQ(SQL_SUCCESS, Bind(3, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 20, text, sizeof text, &textLength));
  Stmt()->markerCount = 3;
  Stmt()->currentParameter = 1;

  // The input parameter is passed over; the names of unnamed parameters
  // do not matter.
  EXPECT_EQ(0, Deliver(Token("@b", 1, {0x26, 4, 4, 42, 0, 0, 0})));
  EXPECT_EQ(42, out);
  EXPECT_EQ(4, outLength);
  EXPECT_EQ(1, in);
  // Too long for the buffer: cut, with the whole length and a warning.
  EXPECT_EQ(1, Deliver(Token("@c", 1, {0xA7, 20, 0, 5, 0, 'h', 'e', 'l', 'l', 'o'})));
  EXPECT_STREQ("hel", text);
  EXPECT_EQ(5, textLength);
  EXPECT_EQ(20410, FirstMessage(Stmt()));
  // A token with no output parameter left changes nothing.
  EXPECT_EQ(0, Deliver(Token("@d", 1, {0x26, 4, 4, 7, 0, 0, 0})));
  EXPECT_EQ(42, out);
}

TEST_F(ReturnValues, NamedParametersMatchByName) {
  SQLINTEGER a = 0, b = 0;
  SQLLEN al = 0, bl = 0;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, &a, 0, &al));
  ASSERT_EQ(SQL_SUCCESS, Bind(2, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, &b, 0, &bl));
  const SQLWCHAR nameA[] = {'@', 'A', 0}, nameB[] = {'@', 'b', 0};
  std::memcpy(ParamRecordAt(&Stmt()->ipd, 1)->name, nameA, sizeof nameA);
  std::memcpy(ParamRecordAt(&Stmt()->ipd, 2)->name, nameB, sizeof nameB);
  Stmt()->markerCount = 2;
  Stmt()->currentParameter = 1;
  EXPECT_EQ(0, Deliver(Token("@B", 1, {0x26, 4, 4, 9, 0, 0, 0})));
  EXPECT_EQ(0, a);
  EXPECT_EQ(9, b);
}

TEST_F(ReturnValues, NullsNumbersAndMalformedTokens) {
  SQLINTEGER v = 5;
  SQLLEN indicator = 0;
  char number[16] = {};
  SQLLEN numberLength = 0;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, &v, 0, &indicator));
  ASSERT_EQ(SQL_SUCCESS, Bind(2, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_DECIMAL, 10, number, sizeof number, &numberLength));
  Stmt()->markerCount = 2;
  Stmt()->currentParameter = 1;
  EXPECT_EQ(0, Deliver(Token("", 1, {0x26, 4, 0})));
  EXPECT_EQ(SQL_NULL_DATA, indicator);
  // DECIMALN(10,2) 12.34
  EXPECT_EQ(0, Deliver(Token("", 1, {0x6A, 5, 10, 2, 5, 1, 0xD2, 0x04, 0, 0})));
  EXPECT_STREQ("12.34", number);
  EXPECT_EQ(5, numberLength);

  // Lengths beyond the token are refused, not read.
  Stmt()->currentParameter = 1;
  EXPECT_EQ(-2, Deliver(Token("", 1, {0x26, 4, 4, 1, 0})));
  EXPECT_EQ(-2, Deliver(Token("", 1, {0xA7, 20, 0, 50, 0, 'x'})));
  EXPECT_EQ(-2, Deliver(Bytes{9, 'a'}));

  // NULL without an indicator to say so.
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, &v, 0, nullptr));
  Stmt()->currentParameter = 1;
  EXPECT_EQ(-1, Deliver(Token("", 1, {0x26, 4, 0})));
  EXPECT_EQ(kMsgNeedIndicator, FirstMessage(Stmt()));
}

TEST_F(ReturnValues, ReturnStatusGoesToTheReturnValueMarker) {
  SQLINTEGER status = 0;
  SQLLEN length = 0;
  SQLSMALLINT small = 0;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, &status, 0, &length));
  const uint8_t seven[4] = {7, 0, 0, 0};
  // Without a marker nothing is written.
  EXPECT_EQ(0, HandleReturnStatus(Stmt(), seven, 4));
  EXPECT_EQ(0, status);
  Stmt()->returnStatusMarker = 1;
  EXPECT_EQ(0, HandleReturnStatus(Stmt(), seven, 4));
  EXPECT_EQ(7, status);
  EXPECT_EQ(4, length);
  EXPECT_EQ(-2, HandleReturnStatus(Stmt(), seven, 3));
  // Converted to the bound C type.
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_PARAM_OUTPUT, SQL_C_SSHORT, SQL_INTEGER, 0, &small, 0, &length));
  const uint8_t big[4] = {0, 0, 1, 0};
  EXPECT_EQ(-1, HandleReturnStatus(Stmt(), big, 4));
  EXPECT_NE(0, FirstMessage(Stmt()));
  Stmt()->returnStatusMarker = 0;
}

}  // namespace
