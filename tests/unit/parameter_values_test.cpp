// Bound parameter values: where each element of a bound array lives, the
// check and conversion of input values, the bytes a value puts into an RPC
// request for each SQL type, and generated procedure names.
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/odbc/connection_attributes.h"
#include "driver/stmt/binding.h"
#include "driver/convert/conversion_engine.h"
#include "driver/stmt/rpc_parameter_values.h"
#include "driver/tds/column_metadata.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/parameter_values.h"
#include "tests/unit/statement_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ParameterToLiteral takes the marker's own text as an argument. The refusal test shows that it
// must be a plain "?", because kNotAMarker gets kMsgWrongParameterCount instead of any bytes.
const SQLWCHAR kQuestion[] = {'?', 0};
const SQLWCHAR kNotAMarker[] = {'x', 0};
const SQLWCHAR kNameB[] = {'@', 'b', 0};

// Each unit is cut to one char, so the result is faithful only for ASCII text. That is enough for
// generated procedure names, where other login characters appear as hexadecimal digits.
std::string Narrow(const SQLWCHAR* s) {
  std::string out;
  for (; *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// Plays a server with decimal types and major version 8. Tests that need another server change the
// connection's flags, version or TDS level themselves, then bind or build records and call the
// code directly. The single buffer_ is shared by all calls within a test.
class ParamValues : public Tds7Latin1StatementFixture {
 protected:
  void SetUp() override {
    Tds7Latin1StatementFixture::SetUp();
    // The base SetUp comes first because these lines adjust the connection it prepares. Tests
    // clear the same bits again to get the behaviour of older servers.
    Conn()->capabilityFlags |= kCapDecimal38 | 0x1C000;
    Conn()->serverVersion[0] = 8;
  }
  void TearDown() override {
    // Freed before the base TearDown, since releasing the buffer needs the statement.
    FreeByteBuffer(Stmt(), &buffer_);
    Tds7Latin1StatementFixture::TearDown();
  }
  // The binding holds addresses, not values: data and indicator are read again whenever a value is
  // located. Both must outlive the calls that follow, and a test may change them without binding
  // again.
  int Bind(SQLUSMALLINT n, SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size, SQLSMALLINT digits, void* data,
           SQLLEN bufferLength, SQLLEN* indicator, SQLSMALLINT io = SQL_PARAM_INPUT) {
    return BindParameter(hstmt_, n, io, cType, sqlType, size, digits, data, bufferLength, indicator);
  }
  // Writes parameter 1 of set 1 into a fresh buffer.
  Bytes Rpc(int* rc) {
    // Dropping the earlier bytes keeps the comparison to a single parameter, even when a test
    // calls this several times.
    FreeByteBuffer(Stmt(), &buffer_);
    // Sets and parameters both count from 1.
    Stmt()->currentSet = 1;
    Stmt()->currentParameter = 1;
    *rc = ParameterToLiteral(Stmt(), kQuestion, 1, nullptr, 1, &buffer_, nullptr);
    // No buffer means nothing was written, which callers see as an empty vector. A refusal is told
    // by *rc, not by the bytes.
    if (buffer_ == nullptr) return {};
    return Bytes(buffer_->data, buffer_->data + buffer_->used);
  }

  ByteBuffer* buffer_ = nullptr;
};

// ---------------------------------------------------------------------------
// LocateBoundBuffer

TEST_F(ParamValues, LocateColumnWiseElements) {
  // Integers are bound with buffer length 0, so the step between elements comes from the C type:
  // element 3 lies 8 bytes in. The first length is 0, yet the effective length must be 4.
  SQLINTEGER ints[3] = {1, 2, 3};
  SQLLEN lengths[3] = {0, SQL_NULL_DATA, 0};
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_LONG, SQL_INTEGER, 0, 0, ints, 0, lengths));
  char texts[3][6] = {"ab", "cdef", "g"};
  SQLLEN textLengths[3] = {SQL_NTS, 3, SQL_NTS};
  // For character data the buffer length, 6, is the step between elements, so the third text
  // starts 12 bytes in. The lengths step by sizeof(SQLLEN) in their own array.
  ASSERT_EQ(SQL_SUCCESS, Bind(2, SQL_C_CHAR, SQL_VARCHAR, 10, 0, texts, 6, textLengths));
  struct Case {
    int record;
    int64_t index;
    void* data;
    SQLLEN* length;
    int64_t effective;
  } cases[] = {
      {1, 1, &ints[0], &lengths[0], 4},             // fixed size, whatever the length says
      {1, 2, &ints[1], &lengths[1], SQL_NULL_DATA},  // NULL stays NULL
      {1, 3, &ints[2], &lengths[2], 4},
      {2, 1, texts[0], &textLengths[0], 2},  // NUL-terminated: measured
      {2, 2, texts[1], &textLengths[1], 3},  // an explicit length is kept
      {2, 3, texts[2], &textLengths[2], 1},
  };
  for (const Case& c : cases) {
    SQLLEN* length = nullptr;
    SQLLEN* indicator = nullptr;
    int64_t effective = 0;
    // Index counts from 1. Length and indicator come back as the same address because the binding
    // supplied one pointer for both.
    void* data = LocateBoundBuffer(&Stmt()->apd, c.record, c.record == 1 ? SQL_INTEGER : SQL_VARCHAR, c.index,
                                   &length, &indicator, &effective, 0);
    EXPECT_EQ(c.data, data) << c.record << "/" << c.index;
    EXPECT_EQ(c.length, length) << c.record << "/" << c.index;
    EXPECT_EQ(c.length, indicator) << c.record << "/" << c.index;
    EXPECT_EQ(c.effective, effective) << c.record << "/" << c.index;
  }
  // A record without a data pointer, and one beyond the count.
  EXPECT_EQ(nullptr, LocateBoundBuffer(&Stmt()->apd, 3, SQL_INTEGER, 1, nullptr, nullptr, nullptr, 0));
}

TEST_F(ParamValues, LocateRowWiseElementsWithBindOffset) {
  // With 8-byte lengths the members lie at 0, 88, 96 and 104, which makes the row 112 bytes. That
  // is the step set in bindType below, and the assertion keeps a row from running into the next
  // one.
  struct Row {
    char text[84];
    SQLLEN textLength;
    SQLINTEGER number;
    SQLLEN numberLength;
  };
  static_assert(sizeof(Row) <= 112);
  // Room for the offset of 8 and three rows of 112 bytes. The whole block is zeroed, so lengths
  // not set below read as 0.
  std::vector<uint8_t> storage(8 + 3 * 112, 0);
  auto* rows = reinterpret_cast<Row*>(storage.data() + 8);
  (void)rows;
  // Addresses are given relative to the start of the first row, minus the
  // offset the application sets later.
  auto* base = reinterpret_cast<Row*>(storage.data());
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_CHAR, SQL_VARCHAR, 80, 0, base->text, 84, &base->textLength));
  ASSERT_EQ(SQL_SUCCESS, Bind(2, SQL_C_LONG, SQL_INTEGER, 0, 0, &base->number, 0, &base->numberLength));
  // A bind type other than 0 switches from arrays per column to rows, and its value is the
  // distance between rows. Buffer lengths no longer serve as steps.
  Stmt()->apd.bindType = 112;
  SQLLEN offset = 8;
  // The offset is added to data and length addresses alike. Row 3 of a field is at bound address +
  // 8 + 2 * 112, so the text bound at 0 is found at byte 232.
  Stmt()->apd.bindOffsetPtr = &offset;
  uint8_t* third = storage.data() + 8 + 2 * 112;
  std::strcpy(reinterpret_cast<char*>(third), "hello");
  reinterpret_cast<Row*>(third)->textLength = SQL_NTS;
  reinterpret_cast<Row*>(third)->numberLength = 0;

  SQLLEN* length = nullptr;
  int64_t effective = 0;
  void* data = LocateBoundBuffer(&Stmt()->apd, 1, SQL_VARCHAR, 3, &length, nullptr, &effective, 0);
  EXPECT_EQ(third, data);
  EXPECT_EQ(&reinterpret_cast<Row*>(third)->textLength, length);
  EXPECT_EQ(5, effective);
  // The number's length field holds 0, but a fixed-size C type still reports its own 4 bytes, just
  // as in column-wise binding.
  data = LocateBoundBuffer(&Stmt()->apd, 2, SQL_INTEGER, 3, &length, nullptr, &effective, 0);
  EXPECT_EQ(&reinterpret_cast<Row*>(third)->number, data);
  EXPECT_EQ(4, effective);
  // The offset is a local variable, so the descriptor must not keep its address after the test
  // body ends.
  Stmt()->apd.bindOffsetPtr = nullptr;
  Stmt()->apd.bindType = 0;
}

TEST_F(ParamValues, LocateSpecialLengthsAndBoundedTextScan) {
  char text[4] = {'a', 'b', 'c', 'd'};  // no terminator within the buffer
  SQLLEN length = SQL_NTS;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_CHAR, SQL_VARCHAR, 10, 0, text, 4, &length));
  int64_t effective = 0;
  LocateBoundBuffer(&Stmt()->apd, 1, SQL_VARCHAR, 1, nullptr, nullptr, &effective, 0);
  EXPECT_EQ(4, effective) << "the scan for the terminator stops at the buffer's end";

  // These values are instructions, not byte counts, so they must come through unchanged for later
  // steps to act on. SQL_LEN_DATA_AT_EXEC(10), for instance, is -110. The bound length variable is
  // changed in place, without a new binding.
  for (SQLLEN special : {SQLLEN(SQL_DATA_AT_EXEC), SQLLEN(SQL_LEN_DATA_AT_EXEC(10)), SQLLEN(SQL_DEFAULT_PARAM),
                         SQLLEN(SQL_NULL_DATA)}) {
    length = special;
    LocateBoundBuffer(&Stmt()->apd, 1, SQL_VARCHAR, 1, nullptr, nullptr, &effective, 0);
    EXPECT_EQ(special, effective);
  }
  // Wide text counts bytes of UTF-16 units.
  SQLWCHAR wide[4] = {u'x', u'y', 0, 0};
  length = SQL_NTS;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_WCHAR, SQL_WVARCHAR, 10, 0, wide, 8, &length));
  // Two units before the terminator give 4 bytes; neither the terminator nor the rest of the
  // 8-byte buffer counts.
  LocateBoundBuffer(&Stmt()->apd, 1, SQL_WVARCHAR, 1, nullptr, nullptr, &effective, 0);
  EXPECT_EQ(4, effective);
}

// ---------------------------------------------------------------------------
// CheckInputParameter

struct CheckCase {
  const char* what;
  int16_t cType;
  int16_t sqlType;
  int32_t columnSize;
  int16_t scale;
  // A std::string carries its own size, so values may hold zero bytes and are passed with an
  // explicit length rather than as terminated text.
  std::string value;
  int expected;           // message number
  int64_t lengthAfter;    // -100: not checked
  int16_t cTypeAfter;     // 0: not checked
};

TEST_F(ParamValues, CheckInputConversionsAndLimits) {
  // Cutting is allowed only where nothing is lost: blanks in text, zero bytes in binary. Hex text
  // counts two digits per byte, so "0a00" for a 1-byte column keeps 2 digits, while "0a01" is
  // refused. Converted lengths are those of the C structures: 19 for a numeric (precision, scale,
  // sign and 16 value bytes), 6 for a date of three 16-bit fields.
  const CheckCase cases[] = {
      {"trailing blanks may go", SQL_C_CHAR, SQL_VARCHAR, 3, 0, "abc   ", 0, 3, SQL_C_CHAR},
      {"other characters may not", SQL_C_CHAR, SQL_VARCHAR, 3, 0, "abcd", kMsgRightTruncated, -100, 0},
      {"no column size: server limit", SQL_C_CHAR, SQL_VARCHAR, 0, 0, std::string(300, 'x'), 0, 300, 0},
      {"hex text for binary", SQL_C_CHAR, SQL_VARBINARY, 4, 0, "0aFF", 0, 4, SQL_C_CHAR},
      {"not a hex digit", SQL_C_CHAR, SQL_VARBINARY, 4, 0, "0aFG", kMsgConvBadValue, -100, 0},
      {"hex longer than the column", SQL_C_CHAR, SQL_VARBINARY, 1, 0, "0a01", kMsgRightTruncated, -100, 0},
      {"hex cut part all zeros", SQL_C_CHAR, SQL_VARBINARY, 1, 0, "0a00", 0, 2, 0},
      {"text to integer", SQL_C_CHAR, SQL_INTEGER, 0, 0, "42", 0, 4, kConvSLong},
      {"fraction into integer", SQL_C_CHAR, SQL_INTEGER, 0, 0, "4.5", kMsgRightTruncated, -100, 0},
      {"not a number", SQL_C_CHAR, SQL_INTEGER, 0, 0, "4x", kMsgConvBadValue, -100, 0},
      {"text to numeric", SQL_C_CHAR, SQL_NUMERIC, 10, 2, "12.34", 0, 19, kConvNumeric},
      {"text to date", SQL_C_CHAR, kConvDate, 10, 0, "2024-01-05", 0, 6, kConvDate},
      {"bad date text", SQL_C_CHAR, kConvDate, 10, 0, "2024-13-05", kMsgConvBadValue, -100, 0},
      {"binary of the wrong size", SQL_C_BINARY, SQL_INTEGER, 0, 0, std::string(3, '\1'), kMsgConvOutOfRange,
       -100, 0},
      {"binary of the right size", SQL_C_BINARY, SQL_INTEGER, 0, 0, std::string(4, '\1'), 0, 4, SQL_C_BINARY},
      {"binary cut part zero", SQL_C_BINARY, SQL_VARBINARY, 2, 0, std::string("\1\2\0", 3), 0, 2, 0},
      {"binary cut part not zero", SQL_C_BINARY, SQL_VARBINARY, 2, 0, "\1\2\3", kMsgRightTruncated, -100, 0},
  };
  for (const CheckCase& c : cases) {
    // The records are built by hand, so each row reaches the check without BindParameter's own
    // rules refusing or adjusting it first.
    ParamDescRecord ipd = FreshParamRecord();
    ipd.head.type = c.sqlType;
    ipd.head.length = c.columnSize;
    ipd.head.scale = c.scale;
    ipd.paramType = SQL_PARAM_INPUT;
    AppDescRecord app = FreshAppRecord();
    app.head.type = c.cType;
    alignas(16) uint8_t work[kInputWorkBufferBytes];
    void* data = const_cast<char*>(c.value.data());
    int64_t length = static_cast<int64_t>(c.value.size());
    int16_t cType = c.cType;
    uint32_t flags = 0;
    // Data, length and C type are passed by address because a conversion replaces them: "42" goes
    // in as 2 characters and comes out as 4 bytes of type kConvSLong. The result is a message
    // number, with 0 for success.
    const int rc = CheckInputParameter(Stmt(), &app, &ipd, &data, &length, &cType, c.sqlType, SQL_PARAM_INPUT,
                                       &flags, work);
    EXPECT_EQ(c.expected, rc) << c.what;
    // After a refusal the in-out arguments carry no meaning for the test, so only accepted rows
    // are compared further.
    if (rc != 0) continue;
    if (c.lengthAfter != -100) {
      EXPECT_EQ(c.lengthAfter, length) << c.what;
    }
    if (c.cTypeAfter != 0) {
      EXPECT_EQ(c.cTypeAfter, cType) << c.what;
    }
  }
}

TEST_F(ParamValues, CheckInputNullOutputAndDefault) {
  ParamDescRecord ipd = FreshParamRecord();
  ipd.head.type = SQL_INTEGER;
  AppDescRecord app = FreshAppRecord();
  app.head.type = SQL_C_LONG;
  alignas(16) uint8_t work[kInputWorkBufferBytes];
  SQLINTEGER v = 5;
  struct Case {
    int64_t length;
    int kind;
    uint16_t kindFlags;
    int expected;
    int64_t lengthAfter;
    bool isDefault;
  } cases[] = {
      {SQL_NULL_DATA, SQL_PARAM_INPUT, 0, 0, SQL_NULL_DATA, false},
      {4, SQL_PARAM_OUTPUT, 0, 0, SQL_NULL_DATA, false},  // output only: nothing goes in
      {SQL_DEFAULT_PARAM, SQL_PARAM_INPUT, 0, kMsgInputDefaultNotAllowed, 0, false},
      {SQL_DEFAULT_PARAM, SQL_PARAM_INPUT, kKindProcedureCall, 0, SQL_NULL_DATA, true},
  };
  for (const Case& c : cases) {
    // The same SQL_DEFAULT_PARAM is refused in a plain statement and accepted in a procedure call;
    // this flag alone makes the difference.
    Stmt()->kindFlags = c.kindFlags;
    void* data = &v;
    int64_t length = c.length;
    int16_t cType = SQL_C_LONG;
    uint32_t flags = 0;
    EXPECT_EQ(c.expected, CheckInputParameter(Stmt(), &app, &ipd, &data, &length, &cType, SQL_INTEGER, c.kind,
                                              &flags, work))
        << c.length;
    if (c.expected != 0) continue;
    EXPECT_EQ(c.lengthAfter, length);
    // A default leaves with the length SQL_NULL_DATA, exactly like a NULL. The flag is the only
    // thing here that tells the two apart.
    EXPECT_EQ(c.isDefault, (flags & kInputIsDefault) != 0);
  }
  Stmt()->kindFlags = 0;
}

TEST_F(ParamValues, OldServersRefuseValuesAfterADefault) {
  // Without these bits, once one parameter takes its default, a later one may not carry a value.
  // The check remembers the first default on the statement, so the two calls below depend on their
  // order.
  Conn()->capabilityFlags &= ~0x18000u;
  Stmt()->kindFlags = kKindProcedureCall;
  ParamDescRecord ipd = FreshParamRecord();
  ipd.head.type = SQL_INTEGER;
  AppDescRecord app = FreshAppRecord();
  app.head.type = SQL_C_LONG;
  alignas(16) uint8_t work[kInputWorkBufferBytes];
  SQLINTEGER v = 5;
  void* data = &v;
  int64_t length = SQL_DEFAULT_PARAM;
  int16_t cType = SQL_C_LONG;
  uint32_t flags = 0;
  Stmt()->currentParameter = 2;
  EXPECT_EQ(0, CheckInputParameter(Stmt(), &app, &ipd, &data, &length, &cType, SQL_INTEGER, 1, &flags, work));
  EXPECT_EQ(2, Stmt()->firstDefaultParameter);
  Stmt()->currentParameter = 3;
  // Length is an in-out argument and has to be set again. Parameter 3 now has a real value and
  // comes after the default at 2, so it is refused.
  length = 4;
  EXPECT_EQ(kMsgInputAfterDefault,
            CheckInputParameter(Stmt(), &app, &ipd, &data, &length, &cType, SQL_INTEGER, 1, &flags, work));
  Stmt()->firstDefaultParameter = 0;
  Stmt()->kindFlags = 0;
}

// ---------------------------------------------------------------------------
// ParameterToLiteral: the RPC parameter bytes per SQL type.

TEST_F(ParamValues, RpcParameterBytesPerType) {
  SQLINTEGER i = 5;
  // Sent as a numeric of precision 19 and scale 0: a length of 9, a sign byte of 1 for positive,
  // then the value in 8 bytes, lowest first.
  SQLBIGINT big = 5;
  double d = 1.5;
  unsigned char bit = 1;
  char text[] = "ab";
  SQLWCHAR wide[] = {u'a', u'b', 0};
  unsigned char bin[] = {1, 2};
  // At scale 2 the text becomes the integer 1234, which is 0x04D2 and so appears as D2 04 after
  // the sign byte.
  char decimal[] = "12.34";
  // One day after 1900-01-01 gives the day number 1. The time counts in 1/300 second, so one
  // second is 300, or 0x012C, written as 44, 1.
  SQL_TIMESTAMP_STRUCT ts{1900, 1, 2, 0, 0, 1, 0};
  SQLLEN nts = SQL_NTS, two = 2, null = SQL_NULL_DATA;
  struct Case {
    const char* what;
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
    SQLULEN size;
    SQLSMALLINT digits;
    void* data;
    SQLLEN* length;
    // The first two bytes are the name's length and the status, both 0 for an unnamed input. Then
    // come the type, its size details and the value. Type 0x38 has no length byte and cannot
    // express NULL, so a NULL integer goes as 0x26 with size 4 and length 0. Wide types count
    // bytes: 10 characters give 20, and a NULL there has the length 0xFFFF.
    Bytes expected;
  } cases[] = {
      {"int", SQL_C_LONG, SQL_INTEGER, 0, 0, &i, nullptr, {0, 0, 0x38, 5, 0, 0, 0}},
      {"null int", SQL_C_LONG, SQL_INTEGER, 0, 0, &i, &null, {0, 0, 0x26, 4, 0}},
      {"bigint as numeric", SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &big, nullptr,
       {0, 0, 0x6C, 17, 19, 0, 9, 1, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"decimal text", SQL_C_CHAR, SQL_DECIMAL, 10, 2, decimal, &nts,
       {0, 0, 0x6A, 17, 10, 2, 9, 1, 0xD2, 0x04, 0, 0, 0, 0, 0, 0}},
      {"double", SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &d, nullptr, {0, 0, 0x6D, 8, 8, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {"bit", SQL_C_BIT, SQL_BIT, 0, 0, &bit, nullptr, {0, 0, 0x68, 1, 1, 1}},
      {"varchar", SQL_C_CHAR, SQL_VARCHAR, 10, 0, text, &nts, {0, 0, 0xA7, 10, 0, 2, 0, 'a', 'b'}},
      {"nvarchar", SQL_C_WCHAR, SQL_WVARCHAR, 10, 0, wide, &nts, {0, 0, 0xE7, 20, 0, 4, 0, 'a', 0, 'b', 0}},
      {"narrow text to nvarchar", SQL_C_CHAR, SQL_WVARCHAR, 10, 0, text, &nts,
       {0, 0, 0xE7, 20, 0, 4, 0, 'a', 0, 'b', 0}},
      {"varbinary", SQL_C_BINARY, SQL_VARBINARY, 4, 0, bin, &two, {0, 0, 0xA5, 4, 0, 2, 0, 1, 2}},
      {"hex text to varbinary", SQL_C_CHAR, SQL_VARBINARY, 4, 0, const_cast<char*>("0102"), &nts,
       {0, 0, 0xA5, 4, 0, 2, 0, 1, 2}},
      {"timestamp", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &ts, nullptr,
       {0, 0, 0x6F, 8, 8, 1, 0, 0, 0, 44, 1, 0, 0}},
      {"null nvarchar", SQL_C_WCHAR, SQL_WVARCHAR, 50, 0, wide, &null, {0, 0, 0xE7, 100, 0, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    // Binding number 1 again replaces the previous row's binding, so the rows do not affect each
    // other.
    ASSERT_EQ(SQL_SUCCESS, Bind(1, c.cType, c.sqlType, c.size, c.digits, c.data, 0, c.length)) << c.what;
    int rc = 0;
    const Bytes got = Rpc(&rc);
    EXPECT_EQ(0, rc) << c.what << " " << FirstMessage(Stmt());
    EXPECT_EQ(c.expected, got) << c.what;
  }
}

TEST_F(ParamValues, RpcParameterStatusNameAndOutputOnly) {
  SQLINTEGER i = 0;
  SQLLEN len = 0;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_LONG, SQL_INTEGER, 0, 0, &i, 0, &len, SQL_PARAM_OUTPUT));
  SQLHDESC ipd = nullptr;
  ASSERT_EQ(SQL_SUCCESS, SQLGetStmtAttrW(hstmt_, SQL_ATTR_IMP_PARAM_DESC, &ipd, 0, nullptr));
  // SQLBindParameter has no argument for a name, so it is set on the implementation descriptor. It
  // changes the start of the parameter: a length of 2 counted in characters, then "@b" as UTF-16,
  // then the status byte.
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(ipd, 1, SQL_DESC_NAME, const_cast<SQLWCHAR*>(kNameB), SQL_NTS));
  int rc = 0;
  // Output only: no value, sent as a nullable integer with the output bit.
  EXPECT_EQ((Bytes{2, '@', 0, 'b', 0, 1, 0x26, 4, 0}), Rpc(&rc));
  EXPECT_EQ(0, rc);
}

TEST_F(ParamValues, RpcParameterRefusals) {
  SQLINTEGER i = 1;
  SQL_DATE_STRUCT date{2024, 1, 5};
  std::string big(9000, 'x');
  SQLLEN bigLength = 9000;
  char decimal[] = "1.5";
  SQLLEN nts = SQL_NTS;

  // The marker must be a plain "?".
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_LONG, SQL_INTEGER, 0, 0, &i, 0, nullptr));
  FreeByteBuffer(Stmt(), &buffer_);
  // Unlike CheckInputParameter, this returns -1 and leaves the message number in the statement's
  // diagnostics. These are cleared after each refusal because FirstMessage would otherwise report
  // the old one.
  EXPECT_EQ(-1, ParameterToLiteral(Stmt(), kNotAMarker, 1, nullptr, 1, &buffer_, nullptr));
  EXPECT_EQ(kMsgWrongParameterCount, FirstMessage(Stmt()));
  ClearDiagRecords(Stmt());

  // On servers with the newer date types a date travels as text (in the
  // unseparated form every session language reads alike); a time only when
  // the connection asks for times with fractions.
  ServerIs(10, true, true);
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, 0, &date, 0, nullptr));
  int rc = 0;
  // Type 0xE7 is nvarchar: the column size of 10 characters gives 20 bytes at most, and the 8
  // characters of "20240105" take 16.
  EXPECT_EQ((Bytes{0, 0, 0xE7, 20, 0, 16, 0, '2', 0, '0', 0, '2', 0, '4', 0, '0', 0, '1', 0, '0', 0, '5', 0}),
            Rpc(&rc));
  EXPECT_EQ(0, rc);
  // (Binding refuses such a time already; a record set up otherwise meets
  // the same refusal here.)
  SQL_TIME_STRUCT time{10, 20, 30};
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_TYPE_TIME, SQL_TYPE_TIMESTAMP, 23, 0, &time, 0, nullptr));
  ParamRecordAt(&Stmt()->ipd, 1)->head.type = kConvTime;
  Rpc(&rc);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(kMsgConvNotSupported, FirstMessage(Stmt()));
  ClearDiagRecords(Stmt());
  // Back to the older server, so that the cases below do not run under the rules for the newer
  // date types.
  ServerIs(8);

  // More than the server takes in one value.
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_CHAR, SQL_VARCHAR, 8000, 0, big.data(), 0, &bigLength));
  // The column size is raised on the record after binding so that it matches the value. What
  // refuses the 9000 bytes is then the server's limit, not the column's.
  ParamRecordAt(&Stmt()->ipd, 1)->head.length = 9000;
  Rpc(&rc);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(kMsgRightTruncated, FirstMessage(Stmt()));
  ClearDiagRecords(Stmt());

  // Without decimal types: DECIMAL goes as money, NUMERIC cannot go.
  Conn()->capabilityFlags &= ~kCapDecimal38;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_CHAR, SQL_DECIMAL, 10, 2, decimal, 0, &nts));
  // Money is a count of 1/10000 units, so 1.5 is 15000, or 0x3A98. Its 8 bytes go as two halves
  // with the high one first, which is why four zeros come before 98 3A.
  EXPECT_EQ((Bytes{0, 0, 0x6E, 8, 8, 0, 0, 0, 0, 0x98, 0x3A, 0, 0}), Rpc(&rc));
  EXPECT_EQ(0, rc);
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_C_CHAR, SQL_DECIMAL, 10, 2, decimal, 0, &nts));
  // Only the record's type differs from the case above. The detour through money applies to
  // DECIMAL alone, so NUMERIC ends in a refusal.
  ParamRecordAt(&Stmt()->ipd, 1)->head.type = SQL_NUMERIC;
  Rpc(&rc);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(kMsgConvNotSupported, FirstMessage(Stmt()));
}

TEST_F(ParamValues, ParameterTypeMapFollowsTheServer) {
  // The map is indexed by SQL type + 11, because the lowest ODBC type, SQL_GUID, is -11 and must
  // land on entry 0. SQL_BIGINT (-5) is entry 6 and SQL_VARCHAR (12) is entry 23.
  uint8_t map[kParamTypeMapSize];
  BuildParameterTypeMap(Conn(), map);
  EXPECT_EQ(0x6C, map[SQL_BIGINT + 11]);
  EXPECT_EQ(0xA7, map[SQL_VARCHAR + 11]);
  EXPECT_EQ(0x68, map[SQL_BIT + 11]);
  EXPECT_EQ(kParamTypeUnsendable, map[kConvDate + 11]);
  Conn()->capabilityFlags &= ~(kSrvTds70 | 0x1C000u);
  Conn()->io.tdsVersion = kTdsVersion42;
  // The map is a snapshot of the connection's abilities, so it has to be built again after the
  // flags or the version change.
  BuildParameterTypeMap(Conn(), map);
  EXPECT_EQ(0x27, map[SQL_VARCHAR + 11]);
  EXPECT_EQ(0x32, map[SQL_BIT + 11]);
  EXPECT_EQ(kParamTypeUnsendable, map[SQL_LONGVARCHAR + 11]);
}

// ---------------------------------------------------------------------------
// Generated procedure names and server type names.

TEST_F(ParamValues, GeneratedProcedureNamesNeedNoQuoting) {
  // The login part holds at most 6 characters, counted after conversion. Anything but a letter or
  // digit becomes its hexadecimal code: "a]b';--" gives a, 5D, b, 27 and is then full, so the rest
  // is dropped. The leading "#" appears only with the server60 bits set.
  struct Case {
    const char16_t* login;
    bool server60;
    const char* prefix;  // then the counter in hexadecimal digits
  } cases[] = {
      {u"sa", true, "#odbc#sa"},
      {u"abcdefghij", true, "#odbc#abcdef"},
      {u"a]b';--", true, "#odbc#a5Db27"},
      {u"x\u00e9y", false, "odbc#xE9y"},
      {u"", false, "odbc#"},
  };
  std::string previous;
  for (const Case& c : cases) {
    std::u16string login(c.login);
    // The terminator is copied too, so a shorter login does not keep the tail of the one before
    // it.
    std::memcpy(Conn()->loginId, login.c_str(), (login.size() + 1) * 2);
    if (c.server60) Conn()->capabilityFlags |= 0x1C000;
    else Conn()->capabilityFlags &= ~0x1C000u;
    // One unit more than the longest name, for the terminator at which Narrow stops. The returned
    // length does not include it.
    SQLWCHAR name[kGeneratedProcNameUnits + 1];
    int32_t length = 0;
    GenerateProcName(Conn(), name, &length);
    const std::string got = Narrow(name);
    EXPECT_EQ(static_cast<int32_t>(got.size()), length);
    const std::string prefix(c.prefix);
    // An assertion, because the counter is cut off right after the prefix and would mean nothing
    // if the prefix were wrong.
    ASSERT_EQ(prefix, got.substr(0, prefix.size())) << got;
    const std::string counter = got.substr(prefix.size());
    EXPECT_FALSE(counter.empty()) << got;
    EXPECT_EQ(std::string::npos, counter.find_first_not_of("0123456789ABCDEF")) << got;
    EXPECT_NE(previous, got) << "each name is new";
    previous = got;
  }
}

TEST_F(ParamValues, ServerTypeNames) {
  // Type alone does not settle the name. For 0x26 and 0x6D the length decides, as with 1, 2, 4 and
  // 8 bytes giving four different ids. For 0xA5 and 0xA7 the user type decides: at the same length
  // of 8, user types 80, 3 and 0 give 388, 373 and 372.
  struct Case {
    uint8_t type;
    uint16_t userType;
    int32_t length;
    int id;
  } cases[] = {{0x26, 0, 1, 369}, {0x26, 0, 2, 380}, {0x26, 0, 4, 379}, {0x26, 0, 8, 370}, {0x6D, 0, 4, 382},
               {0x6D, 0, 8, 381}, {0xA5, 80, 8, 388}, {0xA5, 3, 8, 373}, {0xA5, 0, 8, 372},  {0xA7, 18, 30, 389},
               {0xA7, 1, 30, 376}, {0xE7, 0, 10, 366}, {0x63, 0, 16, 365}, {0x99, 0, 1, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(c.id, GetTypeNameId(Conn(), c.type, c.userType, c.length)) << int(c.type) << "/" << c.userType;
}

}  // namespace
