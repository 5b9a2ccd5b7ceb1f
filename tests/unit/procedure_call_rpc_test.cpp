// ODBC procedure-call escapes of a statement: when the call becomes a
// remote procedure call request (its bytes), and when it stays text.
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <string>
#include <vector>

#include "driver/odbc/connection_attributes.h"
#include "driver/stmt/binding.h"
#include "driver/sqltext/escape_translation.h"
#include "driver/stmt/procedure_calls.h"
#include "driver/tds/column_metadata.h"
#include "driver/tds/packet_io.h"
#include "tests/unit/statement_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Widens each character to a UTF-16 unit with the low byte first and a zero high byte, so "p"
// gives 70 00. This holds for ASCII names only.
Bytes Utf16(const std::string& s) {
  Bytes b;
  for (char c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  }
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The procedure name part of a TDS 7 request: length, name, option flags.
Bytes Name(const std::string& s) {
  // The length counts characters, not bytes: "dbo.p" gives 5, 0, then ten bytes of text, then two
  // zero flag bytes. The high length byte is fixed at zero, so a name must stay under 256
  // characters.
  return Cat({{static_cast<uint8_t>(s.size()), 0}, Utf16(s), {0, 0}});
}

// Translate() leaves its result in three places that the other helpers read back: the rewritten
// text in text_ (Text), the request bytes in the statement's first kept request (Request), and a
// bit in kindFlags (Rpc).
class ProcedureCall : public Tds7Latin1StatementFixture {
 protected:
  void SetUp() override {
    Tds7Latin1StatementFixture::SetUp();
    Conn()->capabilityFlags = kInitialCapabilityFlags | kSrvTds70 | 0x1C800 | 0x80;
    Conn()->serverVersion[0] = 8;
    Stmt()->currentSet = 1;
  }
  void TearDown() override {
    // The buffer is released through the statement, so this comes before the base class takes its
    // fixture down.
    FreeByteBuffer(Stmt(), &text_);
    Tds7Latin1StatementFixture::TearDown();
  }
  // Translates s; returns the result.
  int Translate(const std::string& s) {
    // Drops the text of the previous call, so one test can translate many statements in turn.
    FreeByteBuffer(Stmt(), &text_);
    std::u16string w(s.begin(), s.end());
    // Sizes are in bytes, two for each character: "{call p(?)}" has 11 characters and gets 22 + 16
    // = 38 bytes.
    EXPECT_EQ(0, NewByteBuffer(Stmt(), &text_, static_cast<int32_t>(w.size() * 2 + 16), 100));
    EXPECT_EQ(0, AppendBytes(Stmt(), &text_, w.data(), static_cast<int32_t>(w.size() * 2), 0));
    return TranslateSqlText(Stmt(), Conn(), &text_);
  }
  std::string Text() const {
    std::string out;
    const auto* u = reinterpret_cast<const SQLWCHAR*>(text_->data);
    // The used count is in bytes, hence the halving. Each unit is cut to one char, so only ASCII
    // text comes back unchanged.
    for (int32_t i = 0; i < text_->used / 2; ++i) out.push_back(static_cast<char>(u[i]));
    return out;
  }
  // Copies the bytes out. With no kept request it returns an empty vector, so a comparison fails
  // instead of reading through null.
  Bytes Request() const {
    const ByteBuffer* b = Stmt()->keptRequests[0];
    return b == nullptr ? Bytes{} : Bytes(b->data, b->data + b->used);
  }
  bool Rpc() const { return (Stmt()->kindFlags & kKindRpcCall) != 0; }
  StatementHandle* Stmt() const { return static_cast<StatementHandle*>(hstmt_); }
  // ODBC reads bound buffers later, not at the bind, so v and ind must outlive the Translate()
  // call that follows.
  int Bind(SQLUSMALLINT n, SQLSMALLINT io, SQLINTEGER* v, SQLLEN* ind = nullptr) {
    return BindParameter(hstmt_, n, io, SQL_C_LONG, SQL_INTEGER, 0, 0, v, 0, ind);
  }

  ByteBuffer* text_ = nullptr;
};

TEST_F(ProcedureCall, MarkersAndLiteralsBecomeRpcParameters) {
  SQLINTEGER v = 7;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_PARAM_INPUT, &v));
  ASSERT_EQ(0, Translate("{call p(?, 'x', 0x1F, NULL)}"));
  EXPECT_TRUE(Rpc());
  EXPECT_EQ("{call p(?, 'x', 0x1F, NULL)}", Text()) << "the text stays as written";
  EXPECT_EQ(Cat({Name("p"),
                 {0, 0, 0x38, 7, 0, 0, 0},           // the marker's value
                 {0, 0, 0xA7, 1, 0, 1, 0, 'x'},      // 'x'
                 {0, 0, 0xA5, 1, 0, 1, 0, 0x1F},     // 0x1F
                 {0, 0, 0x1F}}),                     // NULL
            Request());
  // Only the question mark counts as a marker; the three literals add parameters to the request
  // but not to this count.
  EXPECT_EQ(1, Stmt()->markerCount);
}

// Literals need no binding. The text forms are reduced first: the doubled quote in 'it''s' becomes
// one, leaving four characters, and the odd digit count of 0xABC is padded in front to 0A BC.
TEST_F(ProcedureCall, LiteralArgumentForms) {
  struct Case {
    const char* argument;
    Bytes parameter;
  } cases[] = {
      {"42", {0, 0, 0x38, 42, 0, 0, 0}},
      {"-1.50", {0, 0, 0x6C, 17, 38, 2, 17, 0, 150, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"1e3", {0, 0, 0x3E, 0, 0, 0, 0, 0, 0x40, 0x8F, 0x40}},
      {"$1.5", {0, 0, 0x3C, 0, 0, 0, 0, 0x98, 0x3A, 0, 0}},
      {"'it''s'", {0, 0, 0xA7, 4, 0, 4, 0, 'i', 't', '\'', 's'}},
      {"N'ab'", {0, 0, 0xE7, 4, 0, 4, 0, 'a', 0, 'b', 0}},
      {"0xABC", {0, 0, 0xA5, 2, 0, 2, 0, 0x0A, 0xBC}},
      {"{ts '1900-01-02 00:00:01'}", {0, 0, 0x3D, 1, 0, 0, 0, 0x2C, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    const std::string call = std::string("{call p(") + c.argument + ")}";
    ASSERT_EQ(0, Translate(call)) << call << " " << FirstMessage(Stmt());
    EXPECT_TRUE(Rpc()) << call;
    // The request of the previous case is not freed in this loop, so equality also requires that
    // each translation replaces the old request rather than adding to it.
    EXPECT_EQ(Cat({Name("p"), c.parameter}), Request()) << call;
  }
}

// Markers are numbered from the left with the return value included: it is 1, and the arguments in
// parentheses are 2 and 3.
TEST_F(ProcedureCall, ReturnValueFormAndOutputParameters) {
  SQLINTEGER status = 0, in = 3, out = 0;
  SQLLEN statusInd = 0, outInd = 0;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_PARAM_OUTPUT, &status, &statusInd));
  ASSERT_EQ(SQL_SUCCESS, Bind(2, SQL_PARAM_INPUT, &in));
  ASSERT_EQ(SQL_SUCCESS, Bind(3, SQL_PARAM_OUTPUT, &out, &outInd));
  ASSERT_EQ(0, Translate("{?=call dbo.p(?, ?)}"));
  EXPECT_TRUE(Rpc());
  EXPECT_EQ(1, Stmt()->returnStatusMarker);
  EXPECT_EQ(3, Stmt()->markerCount);
  // Marker 1 is bound for output too, but as the return value it is passed over here.
  EXPECT_EQ(3, Stmt()->currentParameter) << "the first output parameter";
  // The return-value marker sends nothing; the output goes with status 1.
  EXPECT_EQ(Cat({Name("dbo.p"), {0, 0, 0x38, 3, 0, 0, 0}, {0, 1, 0x26, 4, 0}}), Request());

  // A return-value marker bound for input is refused.
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_PARAM_INPUT, &status));
  EXPECT_EQ(-1, Translate("{?=call p(?, ?)}"));
  EXPECT_EQ(20173, FirstMessage(Stmt()));
  // The successful call above left the flag set, so the refused translation has to clear it.
  EXPECT_FALSE(Rpc());
}

// In the text form each piece is replaced at equal length: the brace and both parentheses turn
// into blanks and "call" into "EXEC", so "{call p(?)}" becomes " EXEC p ?  ", still 11 characters.
TEST_F(ProcedureCall, CallsThatStayText) {
  SQLINTEGER v = 1;
  ASSERT_EQ(SQL_SUCCESS, Bind(1, SQL_PARAM_INPUT, &v));
  const struct {
    const char* text;
    const char* translated;
  } cases[] = {
      {"select 1; {call p(?)}", "select 1;  EXEC p ?  "},   // something before the call
      {"{call p(?)} select 1", " EXEC p ?   select 1"},      // something after it
      {"{call p(@x)}", " EXEC p @x  "},                      // no RPC form for a variable
  };
  for (const auto& c : cases) {
    // Starts each case without a request, so the null check below speaks for this translation
    // alone.
    FreeByteBuffer(Stmt(), &Stmt()->keptRequests[0]);
    ASSERT_EQ(0, Translate(c.text)) << c.text;
    EXPECT_FALSE(Rpc()) << c.text;
    EXPECT_EQ(c.translated, Text()) << c.text;
    EXPECT_EQ(nullptr, Stmt()->keptRequests[0]) << c.text;
  }
  // Prepare leaves the escape for execution.
  Stmt()->kindFlags |= kKindPrepareUnderWay;
  ASSERT_EQ(0, Translate("{call p(?)}"));
  EXPECT_TRUE(Rpc());
  EXPECT_EQ("{call p(?)}", Text());
  // The flag alone does not mean that a request exists: during prepare the call is marked as a
  // remote call, yet no bytes are built.
  EXPECT_EQ(nullptr, Stmt()->keptRequests[0]);
  Stmt()->kindFlags &= static_cast<uint16_t>(~kKindPrepareUnderWay);
}

TEST_F(ProcedureCall, RefusedArguments) {
  Conn()->io.tdsVersion = kTdsVersion42;
  // The protocol version and this capability bit are changed together, here and when version 7 is
  // restored below. The N'...' literal refused here is accepted in LiteralArgumentForms under
  // version 7.
  Conn()->capabilityFlags &= ~kSrvTds70;
  EXPECT_EQ(-1, Translate("{call p(N'x')}"));
  EXPECT_EQ(20178, FirstMessage(Stmt()));
  // FirstMessage reads the first record, so the old error must go before the next one is checked.
  ClearDiagRecords(Stmt());
  // Markers beyond the bound records.
  Conn()->io.tdsVersion = kTdsVersion70;
  Conn()->capabilityFlags |= kSrvTds70;
  // This test binds nothing, so even the first marker has no record behind it.
  EXPECT_EQ(-1, Translate("{call p(?)}"));
  EXPECT_EQ(20114, FirstMessage(Stmt()));
}

}  // namespace
