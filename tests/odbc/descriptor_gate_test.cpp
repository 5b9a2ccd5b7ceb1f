// Descriptor records and application buffers, through the driver's own
// exports and through the driver manager where it passes the call on:
// a date/time code set before its type never makes an interval record; the
// parameters' records and the transaction stay while a value is awaited at
// execution; negative lengths and SQL_IS_POINTER are refused for text
// answers with nothing written; buffer lengths of 2^31 or more are never
// cut to their low 32 bits. Every buffer lies between guard bytes.
// A seeded generator then runs random sequences of these calls, with the
// text answers of the cursor name, SQLNativeSqlW, diagnostics and the
// connects among them, and checks the same rules after every step.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"
#include "odbc_calls.h"

namespace {

using marl::test::CallSession;
using marl::test::Emulator;
using marl::test::OdbcCalls;

constexpr uint8_t kFill = 0xA5;

// A buffer of `size` bytes between guard bytes, all filled with one
// pattern: Untouched() says nothing at all was written.
class Guarded {
 public:
  explicit Guarded(size_t size) : bytes_(kGuard + size + kGuard, kFill), size_(size) {}
  SQLPOINTER data() { return bytes_.data() + kGuard; }
  size_t size() const { return size_; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (bytes_[i] != kFill || bytes_[kGuard + size_ + i] != kFill) return false;
    return true;
  }
  bool Untouched() const {
    for (uint8_t b : bytes_)
      if (b != kFill) return false;
    return true;
  }

 private:
  static constexpr size_t kGuard = 32;
  std::vector<uint8_t> bytes_;
  size_t size_;
};

std::string FirstState(const OdbcCalls& api, SQLSMALLINT type, SQLHANDLE handle) {
  SQLWCHAR state[6] = {}, text[256];
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(api.SQLGetDiagRecW(type, handle, 1, state, &native, text, 256, &length))) return "";
  return marl::test::Narrow(state, 5);
}

SQLPOINTER Int(intptr_t v) { return reinterpret_cast<SQLPOINTER>(v); }

class DescriptorGate : public ::testing::TestWithParam<OdbcCalls> {
 protected:
  const OdbcCalls& api = GetParam();
  bool direct = std::string(GetParam().label) != "driver manager";

  SQLHDESC Descriptor(CallSession& s, SQLINTEGER which) {
    SQLHDESC d = SQL_NULL_HDESC;
    api.SQLGetStmtAttrW(s.stmt, which, &d, SQL_IS_POINTER, nullptr);
    return d;
  }
  std::string DescState(SQLHDESC d) { return FirstState(api, SQL_HANDLE_DESC, d); }
  SQLSMALLINT Small(SQLHDESC d, SQLSMALLINT record, SQLSMALLINT field) {
    SQLSMALLINT v = -999;
    api.SQLGetDescFieldW(d, record, field, &v, SQL_IS_SMALLINT, nullptr);
    return v;
  }
};

// SQL_DESC_DATETIME_INTERVAL_CODE 11, 12 or 13 and then SQL_DESC_TYPE
// SQL_DATETIME: no date/time type has those codes; the record keeps its
// type, and a fetch or an execute through it stays within its buffer.
TEST_P(DescriptorGate, DateTimeCodeBeforeTypeMakesNoInterval) {
  ASSERT_NE(nullptr, api.SQLAllocHandle) << "driver library not loaded";
  auto emu = Emulator::WithScript(R"({"default": "sql", "rules": []})");
  CallSession s(api, emu);
  ASSERT_TRUE(s.connected) << s.Diag(SQL_HANDLE_DBC, s.dbc);
  for (SQLINTEGER which : {SQL_ATTR_APP_ROW_DESC, SQL_ATTR_APP_PARAM_DESC}) {
    for (intptr_t code : {11, 12, 13}) {
      SCOPED_TRACE((which == SQL_ATTR_APP_ROW_DESC ? "ARD code " : "APD code ") + std::to_string(code));
      SQLHDESC d = Descriptor(s, which);
      Guarded value(sizeof(SQL_TIMESTAMP_STRUCT)), length(sizeof(SQLLEN));
      if (which == SQL_ATTR_APP_PARAM_DESC) {
        const SQL_TIMESTAMP_STRUCT ts{2020, 1, 2, 3, 4, 5, 0};
        std::memcpy(value.data(), &ts, sizeof ts);
        ASSERT_EQ(SQL_SUCCESS, api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 30, 0,
                                                    value.data(), 16, nullptr))
            << s.Diag();
      }
      api.SQLSetDescFieldW(d, 1, SQL_DESC_DATETIME_INTERVAL_CODE, Int(code), SQL_IS_SMALLINT);
      EXPECT_EQ(SQL_ERROR, api.SQLSetDescFieldW(d, 1, SQL_DESC_TYPE, Int(SQL_DATETIME), SQL_IS_SMALLINT));
      EXPECT_EQ("HY021", DescState(d));
      const SQLSMALLINT concise = Small(d, 1, SQL_DESC_CONCISE_TYPE);
      EXPECT_FALSE(concise >= SQL_C_INTERVAL_YEAR && concise <= SQL_C_INTERVAL_MINUTE_TO_SECOND) << concise;
      // The record made through the gate with a code of its kind works.
      EXPECT_EQ(SQL_SUCCESS, api.SQLSetDescFieldW(d, 1, SQL_DESC_DATETIME_INTERVAL_CODE, Int(SQL_CODE_TIMESTAMP),
                                                  SQL_IS_SMALLINT));
      EXPECT_EQ(SQL_SUCCESS, api.SQLSetDescFieldW(d, 1, SQL_DESC_TYPE, Int(SQL_DATETIME), SQL_IS_SMALLINT))
          << DescState(d);
      EXPECT_EQ(SQL_C_TYPE_TIMESTAMP, Small(d, 1, SQL_DESC_CONCISE_TYPE));
      EXPECT_EQ(SQL_CODE_TIMESTAMP, Small(d, 1, SQL_DESC_DATETIME_INTERVAL_CODE));
      // A code of another kind on a date/time record is refused as well.
      EXPECT_EQ(SQL_ERROR, api.SQLSetDescFieldW(d, 1, SQL_DESC_DATETIME_INTERVAL_CODE, Int(code), SQL_IS_SMALLINT));
      EXPECT_EQ(SQL_C_TYPE_TIMESTAMP, Small(d, 1, SQL_DESC_CONCISE_TYPE));
      ASSERT_EQ(SQL_SUCCESS, api.SQLSetDescFieldW(d, 1, SQL_DESC_OCTET_LENGTH_PTR, length.data(), SQL_IS_POINTER));
      ASSERT_EQ(SQL_SUCCESS, api.SQLSetDescFieldW(d, 1, SQL_DESC_DATA_PTR, value.data(), SQL_IS_POINTER))
          << DescState(d);
      api.SQLFreeStmt(s.stmt, SQL_CLOSE);
      if (which == SQL_ATTR_APP_ROW_DESC) {
        ASSERT_EQ(SQL_SUCCESS, s.Exec("select '2020-01-02 03:04:05'")) << s.Diag();
        EXPECT_TRUE(SQL_SUCCEEDED(api.SQLFetch(s.stmt))) << s.Diag();
      } else {
        SQLLEN size = sizeof(SQL_TIMESTAMP_STRUCT);
        std::memcpy(length.data(), &size, sizeof size);
        EXPECT_TRUE(SQL_SUCCEEDED(s.Exec("select ?"))) << s.Diag();
      }
      EXPECT_TRUE(value.GuardsIntact() && length.GuardsIntact());
      api.SQLFreeStmt(s.stmt, SQL_CLOSE);
      api.SQLFreeStmt(s.stmt, SQL_UNBIND);
      api.SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
    }
  }
}

// Between SQL_NEED_DATA and the value, the parameters' records and the
// connection's transaction are out of reach: HY010, and the value then
// goes in as bound.
TEST_P(DescriptorGate, RecordsStayWhileValueAwaited) {
  ASSERT_NE(nullptr, api.SQLAllocHandle) << "driver library not loaded";
  auto emu = Emulator::WithScript(R"({"default": "sql", "rules": []})");
  CallSession s(api, emu);
  ASSERT_TRUE(s.connected) << s.Diag(SQL_HANDLE_DBC, s.dbc);
  ASSERT_EQ(SQL_SUCCESS, api.SQLSetConnectAttrW(s.dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0));
  ASSERT_EQ(SQL_SUCCESS, s.Exec("create table dae_gate (v varchar(20))")) << s.Diag();
  api.SQLFreeStmt(s.stmt, SQL_CLOSE);
  SQLHDESC apd = Descriptor(s, SQL_ATTR_APP_PARAM_DESC);
  SQLHDESC ipd = Descriptor(s, SQL_ATTR_IMP_PARAM_DESC);
  SQLHDESC ard = Descriptor(s, SQL_ATTR_APP_ROW_DESC);
  SQLLEN indicator = SQL_DATA_AT_EXEC;
  char token[1] = {1};
  ASSERT_EQ(SQL_SUCCESS, api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, token, 0,
                                              &indicator));
  ASSERT_EQ(SQL_NEED_DATA, s.Exec("insert into dae_gate values (?)")) << s.Diag();
  SQLPOINTER which = nullptr;
  ASSERT_EQ(SQL_NEED_DATA, api.SQLParamData(s.stmt, &which));

  struct Refused {
    const char* name;
    std::function<SQLRETURN()> call;
    SQLSMALLINT handleType;
    SQLHANDLE handle;
  };
  SQL_TIMESTAMP_STRUCT ts{};
  const Refused refused[] = {
      {"APD type", [&] { return api.SQLSetDescFieldW(apd, 1, SQL_DESC_TYPE, Int(SQL_C_LONG), 0); }, SQL_HANDLE_DESC,
       apd},
      {"APD concise type", [&] { return api.SQLSetDescFieldW(apd, 1, SQL_DESC_CONCISE_TYPE, Int(SQL_C_INTERVAL_DAY), 0); },
       SQL_HANDLE_DESC, apd},
      {"APD count", [&] { return api.SQLSetDescFieldW(apd, 0, SQL_DESC_COUNT, Int(0), 0); }, SQL_HANDLE_DESC, apd},
      {"APD octet length", [&] { return api.SQLSetDescFieldW(apd, 1, SQL_DESC_OCTET_LENGTH, Int(1), 0); },
       SQL_HANDLE_DESC, apd},
      {"IPD type", [&] { return api.SQLSetDescFieldW(ipd, 1, SQL_DESC_TYPE, Int(SQL_INTEGER), 0); }, SQL_HANDLE_DESC,
       ipd},
      {"APD record",
       [&] {
         return api.SQLSetDescRec(apd, 1, SQL_C_TYPE_TIMESTAMP, 0, sizeof ts, 0, 0, &ts, nullptr, nullptr);
       },
       SQL_HANDLE_DESC, apd},
      {"copy into the APD", [&] { return api.SQLCopyDesc(ard, apd); }, SQL_HANDLE_DESC, apd},
      {"SQLBindParameter",
       [&] {
         static SQLINTEGER n = 1;
         return api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &n, 0, nullptr);
       },
       SQL_HANDLE_STMT, s.stmt},
      {"SQLEndTran", [&] { return api.SQLEndTran(SQL_HANDLE_DBC, s.dbc, SQL_COMMIT); }, SQL_HANDLE_DBC, s.dbc},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(SQL_ERROR, r.call());
    // The driver manager keeps its own refusal of SQLCopyDesc elsewhere.
    if (direct || r.handle != apd || std::string(r.name) != "copy into the APD") {
      EXPECT_EQ("HY010", FirstState(api, r.handleType, r.handle));
    }
  }
  // The value goes in as the records said before (the driver manager
  // refuses even to read them now).
  if (direct) {
    EXPECT_EQ(SQL_C_CHAR, Small(apd, 1, SQL_DESC_CONCISE_TYPE));
  }
  char piece[] = "kept";
  EXPECT_EQ(SQL_SUCCESS, api.SQLPutData(s.stmt, piece, 4)) << s.Diag();
  EXPECT_EQ(SQL_SUCCESS, api.SQLParamData(s.stmt, &which)) << s.Diag();
  api.SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
  EXPECT_EQ(SQL_SUCCESS, api.SQLEndTran(SQL_HANDLE_DBC, s.dbc, SQL_COMMIT)) << s.Diag(SQL_HANDLE_DBC, s.dbc);
  api.SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select v from dae_gate")) << s.Diag();
  ASSERT_EQ(SQL_SUCCESS, api.SQLFetch(s.stmt)) << s.Diag();
  char got[32] = {};
  SQLLEN gotLength = 0;
  ASSERT_EQ(SQL_SUCCESS, api.SQLGetData(s.stmt, 1, SQL_C_CHAR, got, sizeof got, &gotLength));
  EXPECT_STREQ("kept", got);
  api.SQLFreeStmt(s.stmt, SQL_CLOSE);
  api.SQLEndTran(SQL_HANDLE_DBC, s.dbc, SQL_COMMIT);
  api.SQLSetConnectAttrW(s.dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_ON), 0);
}

// Text answers into buffers whose length is negative, SQL_IS_POINTER or
// odd; buffer lengths refused or kept whole where they are given.
TEST_P(DescriptorGate, LengthsOfApplicationBuffers) {
  ASSERT_NE(nullptr, api.SQLAllocHandle) << "driver library not loaded";
  auto emu = Emulator::WithScript(R"({"default": "sql", "rules": []})");
  CallSession s(api, emu);
  ASSERT_TRUE(s.connected) << s.Diag(SQL_HANDLE_DBC, s.dbc);
  SQLHDESC ipd = Descriptor(s, SQL_ATTR_IMP_PARAM_DESC);
  SQLHDESC ard = Descriptor(s, SQL_ATTR_APP_ROW_DESC);
  static SQLINTEGER n = 1;
  ASSERT_EQ(SQL_SUCCESS, api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &n, 0, nullptr));
  std::u16string name = u"@named_parameter";
  ASSERT_EQ(SQL_SUCCESS, api.SQLSetDescFieldW(ipd, 1, SQL_DESC_NAME, name.data(), SQL_NTS)) << DescState(ipd);

  // Descriptor texts: negative lengths refused, nothing written.
  for (SQLSMALLINT field : {SQL_DESC_NAME, SQL_DESC_TYPE_NAME}) {
    for (SQLINTEGER length : {-1, -2, -3, -4, -8, -9, -100}) {
      SCOPED_TRACE("descriptor field " + std::to_string(field) + " length " + std::to_string(length));
      Guarded out(64), got(sizeof(SQLINTEGER));
      EXPECT_EQ(SQL_ERROR, api.SQLGetDescFieldW(ipd, 1, field, out.data(), length,
                                                static_cast<SQLINTEGER*>(got.data())));
      EXPECT_EQ("HY090", DescState(ipd));
      EXPECT_TRUE(out.Untouched() && got.Untouched());
    }
    // An odd length holds its whole units only.
    Guarded out(7);
    SQLINTEGER got = 0;
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, api.SQLGetDescFieldW(ipd, 1, field, out.data(), 7, &got));
    EXPECT_TRUE(out.GuardsIntact());
    EXPECT_EQ(kFill, static_cast<const uint8_t*>(out.data())[6]) << "the odd byte is not written";
  }

  // Text attributes: a negative length, SQL_IS_POINTER among them, is no
  // length for a text.
  struct Attr {
    SQLINTEGER attribute;
    bool directOnly;  // the driver manager answers it itself
  };
  for (Attr a : {Attr{SQL_ATTR_CURRENT_CATALOG, false}, Attr{SQL_ATTR_TRACEFILE, true}}) {
    if (a.directOnly && !direct) continue;
    for (SQLINTEGER length : {SQL_IS_POINTER, -1, -8}) {
      SCOPED_TRACE("attribute " + std::to_string(a.attribute) + " length " + std::to_string(length));
      Guarded out(256), got(sizeof(SQLINTEGER));
      EXPECT_EQ(SQL_ERROR, api.SQLGetConnectAttrW(s.dbc, a.attribute, out.data(), length,
                                                  static_cast<SQLINTEGER*>(got.data())));
      EXPECT_EQ("HY090", FirstState(api, SQL_HANDLE_DBC, s.dbc));
      EXPECT_TRUE(out.Untouched() && got.Untouched());
    }
  }
  if (direct) {
    // The driver manager checks SQLGetInfo's length itself.
    Guarded out(64);
    SQLSMALLINT got = 0;
    EXPECT_EQ(SQL_ERROR, api.SQLGetInfoW(s.dbc, SQL_DBMS_NAME, out.data(), -2, &got));
    EXPECT_EQ("HY090", FirstState(api, SQL_HANDLE_DBC, s.dbc));
    EXPECT_TRUE(out.Untouched());
  }

  // Record names, whose buffer length counts characters: a negative one is
  // refused with nothing written, whatever the descriptor (the driver
  // manager checks SQLDescribeColW's itself); a length that holds the name
  // and its terminator gets it whole.
  struct NameCall {
    const char* what;
    bool directOnly;
    SQLSMALLINT handleType;
    SQLHANDLE handle;
    std::function<SQLRETURN(SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*)> call;  // name, length, out
  };
  auto recordName = [&](SQLHDESC d) {
    return [this, d](SQLWCHAR* name, SQLSMALLINT length, SQLSMALLINT* got, SQLSMALLINT* type) {
      return api.SQLGetDescRecW(d, 1, name, length, got, type, nullptr, nullptr, nullptr, nullptr, nullptr);
    };
  };
  auto refusesNegativeNames = [&](const NameCall& c, const std::u16string& expected) {
    if (c.directOnly && !direct) return;
    for (SQLSMALLINT length : {-1, SQL_NTS, -4, -8, -100}) {
      SCOPED_TRACE(std::string(c.what) + " length " + std::to_string(length));
      Guarded out(64), got(sizeof(SQLSMALLINT)), type(sizeof(SQLSMALLINT));
      EXPECT_EQ(SQL_ERROR, c.call(static_cast<SQLWCHAR*>(out.data()), length, static_cast<SQLSMALLINT*>(got.data()),
                                  static_cast<SQLSMALLINT*>(type.data())));
      EXPECT_EQ("HY090", FirstState(api, c.handleType, c.handle));
      EXPECT_TRUE(out.Untouched() && got.Untouched() && type.Untouched());
    }
    SCOPED_TRACE(std::string(c.what) + " whole");
    const SQLSMALLINT units = static_cast<SQLSMALLINT>(expected.size() + 1);
    Guarded out(2 * units);
    SQLSMALLINT got = 0, type = 0;
    EXPECT_EQ(SQL_SUCCESS, c.call(static_cast<SQLWCHAR*>(out.data()), units, &got, &type));
    EXPECT_EQ(static_cast<SQLSMALLINT>(expected.size()), got);
    EXPECT_EQ(0, std::memcmp(out.data(), expected.c_str(), 2 * units));
    EXPECT_TRUE(out.GuardsIntact());
  };
  refusesNegativeNames({"IPD record", false, SQL_HANDLE_DESC, ipd, recordName(ipd)}, name);
  api.SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
  static SQLINTEGER column = 0;
  static SQLLEN columnLength = 0;
  ASSERT_EQ(SQL_SUCCESS, api.SQLBindCol(s.stmt, 1, SQL_C_LONG, &column, 0, &columnLength));
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select 1 as answer")) << s.Diag();
  SQLHDESC ird = Descriptor(s, SQL_ATTR_IMP_ROW_DESC);
  refusesNegativeNames({"IRD record", false, SQL_HANDLE_DESC, ird, recordName(ird)}, u"answer");
  refusesNegativeNames({"ARD record", false, SQL_HANDLE_DESC, ard, recordName(ard)}, u"");
  refusesNegativeNames({"SQLDescribeColW", true, SQL_HANDLE_STMT, s.stmt,
                        [&](SQLWCHAR* n, SQLSMALLINT length, SQLSMALLINT* got, SQLSMALLINT* type) {
                          return api.SQLDescribeColW(s.stmt, 1, n, length, got, type, nullptr, nullptr, nullptr);
                        }},
                       u"answer");
  api.SQLFreeStmt(s.stmt, SQL_CLOSE);
  api.SQLFreeStmt(s.stmt, SQL_UNBIND);

  // A parameter's buffer of characters or bytes has a length: a negative
  // one is refused where it is given and the records stay as they were (the
  // driver manager checks it itself). A fixed-size type ignores the length,
  // a null buffer has none, SQL_NTS is no length and -1 is the set-parameter
  // form: these are kept.
  if (direct) {
    SQLHDESC apd = Descriptor(s, SQL_ATTR_APP_PARAM_DESC);
    static char text[16] = "abc";
    static SQLLEN textLength = SQL_NTS;
    struct Bind {
      SQLSMALLINT cType, sqlType;
      SQLLEN length;
    };
    for (Bind b : {Bind{SQL_C_CHAR, SQL_VARCHAR, -2}, Bind{SQL_C_WCHAR, SQL_WVARCHAR, -8},
                   Bind{SQL_C_BINARY, SQL_VARBINARY, -100}, Bind{SQL_C_DEFAULT, SQL_VARCHAR, -5},
                   Bind{SQL_C_CHAR, SQL_VARCHAR, SQL_IS_POINTER}}) {
      SCOPED_TRACE("C type " + std::to_string(b.cType) + " length " + std::to_string(b.length));
      ASSERT_EQ(SQL_SUCCESS, api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &n, 0,
                                                  nullptr));
      EXPECT_EQ(SQL_ERROR, api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT_OUTPUT, b.cType, b.sqlType, 10, 0, text,
                                                b.length, &textLength));
      EXPECT_EQ("HY090", FirstState(api, SQL_HANDLE_STMT, s.stmt));
      EXPECT_EQ(SQL_C_LONG, Small(apd, 1, SQL_DESC_CONCISE_TYPE));
      EXPECT_EQ(SQL_INTEGER, Small(ipd, 1, SQL_DESC_CONCISE_TYPE));
    }
    EXPECT_EQ(SQL_SUCCESS, api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &n, -5,
                                                nullptr));
    EXPECT_EQ(SQL_SUCCESS, api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, nullptr,
                                                -5, &textLength));
    EXPECT_EQ(SQL_SUCCESS, api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, text,
                                                SQL_NTS, &textLength));
    EXPECT_EQ(SQL_SUCCESS, s.Exec("select ?")) << s.Diag();
    Guarded value(16);
    SQLLEN got = 0;
    EXPECT_EQ(SQL_SUCCESS, api.SQLFetch(s.stmt)) << s.Diag();
    EXPECT_EQ(SQL_SUCCESS, api.SQLGetData(s.stmt, 1, SQL_C_CHAR, value.data(), 16, &got)) << s.Diag();
    EXPECT_EQ(3, got);
    EXPECT_STREQ("abc", static_cast<const char*>(value.data()));
    api.SQLFreeStmt(s.stmt, SQL_CLOSE);
    api.SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
  }

  // A negative buffer length is refused where it is given.
  static char buffer[8];
  static SQLLEN indicator;
  EXPECT_EQ(SQL_ERROR, api.SQLBindCol(s.stmt, 1, SQL_C_CHAR, buffer, -1, &indicator));
  EXPECT_EQ("HY090", FirstState(api, SQL_HANDLE_STMT, s.stmt));
  EXPECT_EQ(SQL_ERROR, api.SQLSetDescFieldW(ard, 1, SQL_DESC_OCTET_LENGTH, Int(-5), SQL_IS_INTEGER));
  EXPECT_EQ("HY090", DescState(ard));
  EXPECT_EQ(SQL_ERROR, api.SQLSetDescRec(ard, 1, SQL_C_CHAR, 0, -7, 0, 0, buffer, &indicator, &indicator));
  EXPECT_EQ("HY090", DescState(ard));
  api.SQLFreeStmt(s.stmt, SQL_UNBIND);

  // A length of 2^32 + 4 is a buffer of 4 GiB, not of 4 bytes: the value
  // comes whole.
  const SQLLEN huge = (SQLLEN(1) << 32) + 4;
  api.SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
  for (bool throughField : {false, true}) {
    SCOPED_TRACE(throughField ? "SQL_DESC_OCTET_LENGTH" : "SQLBindCol");
    Guarded out(64);
    SQLLEN got = 0;
    ASSERT_EQ(SQL_SUCCESS, api.SQLBindCol(s.stmt, 1, SQL_C_CHAR, out.data(), throughField ? 64 : huge, &got));
    if (throughField) {
      ASSERT_EQ(SQL_SUCCESS, api.SQLSetDescFieldW(ard, 1, SQL_DESC_OCTET_LENGTH, Int(huge), SQL_IS_INTEGER));
      ASSERT_EQ(SQL_SUCCESS, api.SQLSetDescFieldW(ard, 1, SQL_DESC_DATA_PTR, out.data(), SQL_IS_POINTER));
    }
    ASSERT_EQ(SQL_SUCCESS, s.Exec("select 'whole text'")) << s.Diag();
    EXPECT_EQ(SQL_SUCCESS, api.SQLFetch(s.stmt)) << s.Diag();
    EXPECT_EQ(10, got);
    EXPECT_STREQ("whole text", static_cast<const char*>(out.data()));
    EXPECT_TRUE(out.GuardsIntact());
    api.SQLFreeStmt(s.stmt, SQL_CLOSE);
    api.SQLFreeStmt(s.stmt, SQL_UNBIND);
  }
}

// Seeded random sequences of descriptor calls (every record field, in any
// order, on the statement's descriptors and on explicit ones shared and
// freed), binds, executions with values at execution, fetches and output
// calls with lengths 0, 1, odd, negative and SQL_IS_POINTER. After every
// step: no guard byte changed, every refusal has its record, a record's
// type, concise type and date/time-interval code agree, a negative text
// length wrote nothing, and (without a driver manager) the parameters'
// records stay while a value is awaited.
// A call that copies a text answer out: its buffer length counts bytes or
// characters, and it returns the whole text's length in the same count.
struct TextOut {
  std::string name;
  bool inBytes;
  // Copies into out (may be null) with the given length; *total receives
  // the returned length, -999 when none was returned.
  std::function<SQLRETURN(SQLPOINTER out, SQLINTEGER length, SQLINTEGER* total)> call;
  // How the call succeeds: 01004 shows in its return code, or it returns
  // SQL_NEED_DATA, or informs of other things (a connect's messages).
  enum Answer { kCutShows, kNeedData, kAnySuccess } answer = kCutShows;
};

std::vector<TextOut> TextOutCalls(const OdbcCalls& api, CallSession& s, const Emulator& emu, bool direct) {
  std::vector<TextOut> calls;
  calls.push_back({"SQLGetCursorNameW", false, [&api, &s](SQLPOINTER out, SQLINTEGER length, SQLINTEGER* total) {
                     SQLSMALLINT n = -999;
                     const SQLRETURN rc =
                         api.SQLGetCursorNameW(s.stmt, static_cast<SQLWCHAR*>(out), SQLSMALLINT(length), &n);
                     *total = n;
                     return rc;
                   }});
  calls.push_back({"SQLNativeSqlW", false, [&api, &s](SQLPOINTER out, SQLINTEGER length, SQLINTEGER* total) {
                     std::u16string text = u"select {fn ucase('abc')}, {d '2020-01-02'}";
                     SQLINTEGER n = -999;
                     const SQLRETURN rc = api.SQLNativeSqlW(s.dbc, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS,
                                                            static_cast<SQLWCHAR*>(out), length, &n);
                     *total = n;
                     return rc;
                   }});
  // The driver manager answers the diagnostic reads from its own copies.
  if (direct) calls.push_back({"SQLGetDiagRecW", false, [&api, &s](SQLPOINTER out, SQLINTEGER length, SQLINTEGER* total) {
                     SQLWCHAR state[6];
                     SQLINTEGER native = 0;
                     SQLSMALLINT n = -999;
                     const SQLRETURN rc = api.SQLGetDiagRecW(SQL_HANDLE_STMT, s.stmt, 1, state, &native,
                                                             static_cast<SQLWCHAR*>(out), SQLSMALLINT(length), &n);
                     *total = n;
                     return rc;
                   }});
  for (SQLSMALLINT field : {SQL_DIAG_MESSAGE_TEXT, SQL_DIAG_SQLSTATE, SQL_DIAG_CLASS_ORIGIN}) {
    if (direct) calls.push_back({"SQLGetDiagFieldW " + std::to_string(field), true,
                     [&api, &s, field](SQLPOINTER out, SQLINTEGER length, SQLINTEGER* total) {
                       SQLSMALLINT n = -999;
                       const SQLRETURN rc =
                           api.SQLGetDiagFieldW(SQL_HANDLE_STMT, s.stmt, 1, field, out, SQLSMALLINT(length), &n);
                       *total = n;
                       return rc;
                     }});
  }
  TextOut connect{"SQLDriverConnectW", false, [&api, &s, &emu](SQLPOINTER out, SQLINTEGER length, SQLINTEGER* total) {
                     SQLHDBC dbc = SQL_NULL_HDBC;
                     api.SQLAllocHandle(SQL_HANDLE_DBC, s.env, &dbc);
                     std::u16string cs = marl::test::U(emu.ConnectionString("marl27"));
                     SQLSMALLINT n = -999;
                     const SQLRETURN rc =
                         api.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                               static_cast<SQLWCHAR*>(out), SQLSMALLINT(length), &n,
                                               SQL_DRIVER_NOPROMPT);
                     *total = n;
                     if (SQL_SUCCEEDED(rc)) api.SQLDisconnect(dbc);
                     api.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
                     return rc;
                   }};
  connect.answer = TextOut::kAnySuccess;
  calls.push_back(connect);
  if (direct) {
    // The driver manager only browses a named data source.
    TextOut browse{"SQLBrowseConnectW", false, [&api, &s](SQLPOINTER out, SQLINTEGER length, SQLINTEGER* total) {
                     SQLHDBC dbc = SQL_NULL_HDBC;
                     api.SQLAllocHandle(SQL_HANDLE_DBC, s.env, &dbc);
                     std::u16string cs = u"DATABASE=master";
                     SQLSMALLINT n = -999;
                     const SQLRETURN rc = api.SQLBrowseConnectW(dbc, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                                                static_cast<SQLWCHAR*>(out), SQLSMALLINT(length), &n);
                     *total = n;
                     if (rc == SQL_NEED_DATA) {
                       // A browse under way is ended by SQLDisconnect, not by freeing the handle.
                       EXPECT_EQ(SQL_ERROR, api.SQLFreeHandle(SQL_HANDLE_DBC, dbc));
                       EXPECT_EQ("HY010", FirstState(api, SQL_HANDLE_DBC, dbc));
                       api.SQLDisconnect(dbc);
                     }
                     EXPECT_EQ(SQL_SUCCESS, api.SQLFreeHandle(SQL_HANDLE_DBC, dbc));
                     return rc;
                   }};
    browse.answer = TextOut::kNeedData;
    calls.push_back(browse);
  }
  return calls;
}

// Every text answer that the descriptor and attribute calls do not give,
// at lengths 0, 1, odd and even, negative and SQL_IS_POINTER: within the
// length given (whole characters, a terminator when one fits), the whole
// length returned, 01004 exactly when cut, and a negative length refused
// with nothing written.
TEST_P(DescriptorGate, TextAnswersOfEveryCall) {
  ASSERT_NE(nullptr, api.SQLAllocHandle) << "driver library not loaded";
  auto emu = Emulator::WithScript(R"({"default": "sql", "rules": []})");
  CallSession s(api, emu);
  ASSERT_TRUE(s.connected) << s.Diag(SQL_HANDLE_DBC, s.dbc);
  constexpr size_t kRoom = 1024;
  for (const TextOut& c : TextOutCalls(api, s, emu, direct)) {
    SCOPED_TRACE(c.name);
    // A record to read: a bind with a negative length.
    char column[8];
    api.SQLBindCol(s.stmt, 1, SQL_C_CHAR, column, -5, nullptr);
    auto succeeded = [&c](SQLRETURN rc) {
      return c.answer == TextOut::kNeedData ? rc == SQL_NEED_DATA
             : c.answer == TextOut::kAnySuccess ? SQL_SUCCEEDED(rc)
                                                : rc == SQL_SUCCESS;
    };
    Guarded whole(kRoom);
    SQLINTEGER total = -999;
    ASSERT_TRUE(succeeded(c.call(whole.data(), c.inBytes ? SQLINTEGER(kRoom) : SQLINTEGER(kRoom / 2), &total)));
    ASSERT_GT(total, 0);
    const size_t wholeBytes = c.inBytes ? size_t(total) : 2 * size_t(total);
    ASSERT_LT(wholeBytes + 2, kRoom);
    // A null buffer with a length: the length alone.
    SQLINTEGER measured = -999;
    EXPECT_TRUE(succeeded(c.call(nullptr, 10, &measured)));
    EXPECT_EQ(total, measured);
    for (SQLINTEGER length : {0, 1, 2, 3, 7, 8, SQLINTEGER(wholeBytes / 2), SQLINTEGER(wholeBytes / 2 + 1), -1, -2,
                              SQLINTEGER(SQL_IS_POINTER), -8, -9, -100}) {
      SCOPED_TRACE("length " + std::to_string(length));
      api.SQLBindCol(s.stmt, 1, SQL_C_CHAR, column, -5, nullptr);
      Guarded out(kRoom);
      SQLINTEGER got = -999;
      const SQLRETURN rc = c.call(out.data(), length, &got);
      EXPECT_TRUE(out.GuardsIntact());
      if (length < 0) {
        EXPECT_EQ(SQL_ERROR, rc);
        EXPECT_TRUE(out.Untouched());
        continue;
      }
      const size_t limit = c.inBytes ? size_t(length) : 2 * size_t(length);
      const size_t room = limit / 2 * 2;  // whole characters only
      const auto* bytes = static_cast<const uint8_t*>(out.data());
      const auto* expected = static_cast<const uint8_t*>(whole.data());
      for (size_t i = room; i < kRoom; ++i) ASSERT_EQ(kFill, bytes[i]) << "byte " << i << " written";
      EXPECT_EQ(total, got);
      const bool cut = wholeBytes + 2 > room;
      if (c.answer == TextOut::kCutShows) {
        EXPECT_EQ(cut ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS, rc);
      } else if (!cut) {
        EXPECT_TRUE(succeeded(rc)) << rc;
      } else {
        EXPECT_TRUE(rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NEED_DATA) << rc;
      }
      if (room >= 2) {
        const size_t kept = cut ? room - 2 : wholeBytes;
        EXPECT_EQ(0, std::memcmp(bytes, expected, kept));
        EXPECT_EQ(0, bytes[kept]);
        EXPECT_EQ(0, bytes[kept + 1]);
      }
    }
  }
}

TEST_P(DescriptorGate, GeneratedCallSequences) {
  ASSERT_NE(nullptr, api.SQLAllocHandle) << "driver library not loaded";
  // unixODBC 2.3 answers the sequence rules itself and hangs in some
  // descriptor sequences of its own (SQLCopyDesc takes both descriptors'
  // locks): the sequences run on the driver itself.
  if (!direct) GTEST_SKIP() << "runs on the driver itself";
  auto emu = Emulator::WithScript(R"({"default": "sql", "rules": []})");
  CallSession s(api, emu);
  ASSERT_TRUE(s.connected) << s.Diag(SQL_HANDLE_DBC, s.dbc);

  // Data buffers hold the widest fixed C type (an interval) and more; text
  // lengths given to the driver never exceed them.
  constexpr size_t kData = 64;
  std::vector<Guarded> data;
  for (int i = 0; i < 4; ++i) data.emplace_back(kData);
  std::vector<Guarded> lengths;
  for (int i = 0; i < 4; ++i) lengths.emplace_back(sizeof(SQLLEN));

  const SQLSMALLINT fields[] = {SQL_DESC_TYPE, SQL_DESC_CONCISE_TYPE, SQL_DESC_DATETIME_INTERVAL_CODE,
                                SQL_DESC_DATETIME_INTERVAL_PRECISION, SQL_DESC_LENGTH, SQL_DESC_PRECISION,
                                SQL_DESC_SCALE, SQL_DESC_OCTET_LENGTH, SQL_DESC_DATA_PTR, SQL_DESC_INDICATOR_PTR,
                                SQL_DESC_OCTET_LENGTH_PTR, SQL_DESC_COUNT, SQL_DESC_NAME, SQL_DESC_PARAMETER_TYPE};
  const intptr_t values[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  10, 11, 12, 13, 14, 16, 17, 25, 91, 93,
                             99, 101, 103, 113, -1, -2, -7, -8, -9, -16, -25, -28, 64, 1000, 32767, -32768};
  const SQLINTEGER outLengths[] = {0, 1, 3, 7, 64, -1, -4 /* SQL_IS_POINTER */, -8, -9, -100};
  const char* const queries[] = {"select 7", "select 'abc'", "select '2020-01-02 03:04:05'", "select 1.5"};

  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    SQLHDESC implicitDesc[4] = {Descriptor(s, SQL_ATTR_APP_ROW_DESC), Descriptor(s, SQL_ATTR_APP_PARAM_DESC),
                                Descriptor(s, SQL_ATTR_IMP_PARAM_DESC), Descriptor(s, SQL_ATTR_IMP_ROW_DESC)};
    SQLHDESC explicitDesc = SQL_NULL_HDESC;
    bool awaiting = false;
    std::string trail;
    for (int step = 0; step < 60; ++step) {
      SQLHDESC descs[5] = {implicitDesc[0], implicitDesc[1], implicitDesc[2], implicitDesc[3], explicitDesc};
      const size_t nDescs = explicitDesc != SQL_NULL_HDESC ? 5 : 4;
      const size_t op = pick(12);
      SQLRETURN rc = SQL_SUCCESS;
      SQLSMALLINT diagType = SQL_HANDLE_STMT;
      SQLHANDLE diagHandle = s.stmt;
      SQLHDESC changed = SQL_NULL_HDESC;
      bool paramDescChange = false;
      std::string what;
      switch (op) {
        case 0: case 1: case 2: {  // SQLSetDescField
          const size_t di = pick(nDescs);
          SQLHDESC d = descs[di];
          const SQLSMALLINT field = fields[pick(std::size(fields))];
          const SQLSMALLINT record = SQLSMALLINT(pick(3));
          SQLPOINTER value = Int(values[pick(std::size(values))]);
          std::u16string name = u"@p";
          if (field == SQL_DESC_DATA_PTR) value = pick(4) == 0 ? nullptr : data[pick(data.size())].data();
          if (field == SQL_DESC_INDICATOR_PTR || field == SQL_DESC_OCTET_LENGTH_PTR)
            value = lengths[pick(lengths.size())].data();
          if (field == SQL_DESC_NAME) value = name.data();
          if (field == SQL_DESC_OCTET_LENGTH && intptr_t(value) > intptr_t(kData)) value = Int(kData);
          rc = api.SQLSetDescFieldW(d, record, field, value, field == SQL_DESC_NAME ? SQL_NTS : 0);
          diagType = SQL_HANDLE_DESC;
          diagHandle = d;
          changed = d;
          paramDescChange = di == 1 || di == 2 || (di == 4 && descs[4] == descs[1]);
          what = "SetDescField d" + std::to_string(di) + " rec " + std::to_string(record) + " field " +
                 std::to_string(field) + " value " + std::to_string(intptr_t(value));
          break;
        }
        case 3: {  // SQLSetDescRec
          const size_t di = pick(nDescs);
          SQLHDESC d = descs[di];
          const SQLSMALLINT type = SQLSMALLINT(values[pick(std::size(values))]);
          const SQLSMALLINT sub = SQLSMALLINT(values[pick(std::size(values))]);
          const SQLLEN len = SQLLEN(pick(2) ? kData : values[pick(std::size(values))] % SQLLEN(kData));
          Guarded& buf = data[pick(data.size())];
          rc = api.SQLSetDescRec(d, SQLSMALLINT(1 + pick(2)), type, sub, len, 0, 0, buf.data(),
                                 static_cast<SQLLEN*>(lengths[0].data()), static_cast<SQLLEN*>(lengths[1].data()));
          diagType = SQL_HANDLE_DESC;
          diagHandle = d;
          changed = d;
          paramDescChange = di == 1 || di == 2 || (di == 4 && descs[4] == descs[1]);
          what = "SetDescRec d" + std::to_string(di) + " type " + std::to_string(type) + "/" + std::to_string(sub) +
                 " len " + std::to_string(len);
          break;
        }
        case 4: {  // SQLCopyDesc
          const size_t from = pick(nDescs);
          size_t to = pick(nDescs);
          // unixODBC locks source and target both: a copy onto itself
          // would never come back.
          for (size_t k = 1; !direct && descs[to] == descs[from] && k < nDescs; ++k) to = (from + k) % nDescs;
          if (descs[to] == descs[from] && !direct) continue;
          rc = api.SQLCopyDesc(descs[from], descs[to]);
          diagType = SQL_HANDLE_DESC;
          diagHandle = descs[to];
          changed = descs[to];
          paramDescChange = to == 1 || to == 2 || (to == 4 && descs[4] == descs[1]);
          what = "CopyDesc " + std::to_string(from) + " -> " + std::to_string(to);
          break;
        }
        case 5: {  // explicit descriptor: allocate, attach, free
          if (awaiting) continue;
          if (explicitDesc == SQL_NULL_HDESC) {
            rc = api.SQLAllocHandle(SQL_HANDLE_DESC, s.dbc, &explicitDesc);
            diagType = SQL_HANDLE_DBC;
            diagHandle = s.dbc;
            what = "alloc desc";
          } else if (pick(2)) {
            rc = api.SQLSetStmtAttrW(s.stmt, pick(2) ? SQL_ATTR_APP_ROW_DESC : SQL_ATTR_APP_PARAM_DESC, explicitDesc,
                                     0);
            what = "attach desc";
          } else {
            rc = api.SQLFreeHandle(SQL_HANDLE_DESC, explicitDesc);
            explicitDesc = SQL_NULL_HDESC;
            what = "free desc";
            diagType = 0;
          }
          implicitDesc[0] = Descriptor(s, SQL_ATTR_APP_ROW_DESC);
          implicitDesc[1] = Descriptor(s, SQL_ATTR_APP_PARAM_DESC);
          break;
        }
        case 6: {  // binds
          Guarded& buf = data[pick(data.size())];
          const SQLSMALLINT cType = SQLSMALLINT(values[pick(std::size(values))]);
          if (pick(2)) {
            rc = api.SQLBindCol(s.stmt, SQLUSMALLINT(1 + pick(2)), cType, buf.data(),
                                pick(3) == 0 ? -SQLLEN(pick(9)) : SQLLEN(pick(kData + 1)),
                                static_cast<SQLLEN*>(lengths[2].data()));
            what = "BindCol " + std::to_string(cType);
          } else {
            SQLLEN* ind = static_cast<SQLLEN*>(lengths[3].data());
            *ind = pick(2) ? SQL_DATA_AT_EXEC : SQL_NTS;
            std::memcpy(buf.data(), "xyz", 4);
            rc = api.SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, pick(2) ? SQL_C_CHAR : cType, SQL_VARCHAR, 20, 0,
                                      buf.data(), SQLLEN(kData), ind);
            what = "BindParameter " + std::to_string(cType);
            paramDescChange = true;
          }
          break;
        }
        case 7: {  // execute, with a value at execution perhaps
          if (awaiting) continue;
          api.SQLFreeStmt(s.stmt, SQL_CLOSE);
          rc = s.Exec(pick(2) ? "select ?" : queries[pick(std::size(queries))]);
          if (rc == SQL_NEED_DATA) {
            SQLPOINTER token = nullptr;
            rc = api.SQLParamData(s.stmt, &token);
            awaiting = rc == SQL_NEED_DATA;
          }
          what = "execute";
          break;
        }
        case 8: {  // the value at execution
          if (!awaiting) continue;
          // The piece's buffer holds the widest fixed C type, whatever
          // length is given.
          char piece[64] = "piece";
          rc = api.SQLPutData(s.stmt, piece, SQLLEN(pick(6)));
          if (SQL_SUCCEEDED(rc)) {
            SQLPOINTER token = nullptr;
            rc = api.SQLParamData(s.stmt, &token);
            awaiting = rc == SQL_NEED_DATA;
          } else if (rc == SQL_ERROR) {
            // Its record is read below; the data at execution then ends.
            EXPECT_NE("", FirstState(api, SQL_HANDLE_STMT, s.stmt)) << trail << "a refusal without its record";
            api.SQLCancel(s.stmt);
            awaiting = false;
            diagType = 0;
          }
          what = "put data";
          break;
        }
        case 9: {  // fetch
          if (awaiting) continue;
          rc = api.SQLFetch(s.stmt);
          what = "fetch";
          break;
        }
        case 10: {  // a text answer into a buffer of any length
          const SQLINTEGER length = outLengths[pick(std::size(outLengths))];
          Guarded out(128), got(sizeof(SQLINTEGER));
          // The calls whose lengths count characters: nothing past twice
          // the length may change.
          bool inUnits = false;
          const size_t kind = pick(4);
          if (kind == 2) {
            // The cursor name, a translated statement, a diagnostic
            // record's text and fields, a connect's completed string.
            const size_t call = pick(6);
            inUnits = call != 3;
            if (call == 0) {
              rc = api.SQLGetCursorNameW(s.stmt, static_cast<SQLWCHAR*>(out.data()), SQLSMALLINT(length),
                                         static_cast<SQLSMALLINT*>(got.data()));
              what = "GetCursorName";
            } else if (call == 1) {
              std::u16string text = u"select {fn ucase('abc')}, {d '2020-01-02'}";
              rc = api.SQLNativeSqlW(s.dbc, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS,
                                     static_cast<SQLWCHAR*>(out.data()), length, static_cast<SQLINTEGER*>(got.data()));
              diagType = SQL_HANDLE_DBC;
              diagHandle = s.dbc;
              what = "NativeSql";
            } else if (call == 2 || call == 3) {
              // A record to read: a bind with a negative length.
              char column[8];
              api.SQLBindCol(s.stmt, 1, SQL_C_CHAR, column, -5, nullptr);
              SQLWCHAR state[6];
              SQLINTEGER native = 0;
              if (call == 2) {
                rc = api.SQLGetDiagRecW(SQL_HANDLE_STMT, s.stmt, 1, state, &native, static_cast<SQLWCHAR*>(out.data()),
                                        SQLSMALLINT(length), static_cast<SQLSMALLINT*>(got.data()));
                what = "GetDiagRec";
              } else {
                const SQLSMALLINT field = pick(2) ? SQL_DIAG_MESSAGE_TEXT : SQL_DIAG_SQLSTATE;
                rc = api.SQLGetDiagFieldW(SQL_HANDLE_STMT, s.stmt, 1, field, out.data(), SQLSMALLINT(length),
                                          static_cast<SQLSMALLINT*>(got.data()));
                what = "GetDiagField " + std::to_string(field);
              }
              // A diagnostic read posts no record of its own.
              diagType = 0;
            } else {
              SQLHDBC dbc = SQL_NULL_HDBC;
              api.SQLAllocHandle(SQL_HANDLE_DBC, s.env, &dbc);
              std::u16string cs = marl::test::U(emu.ConnectionString("marl27"));
              if (call == 4) {
                rc = api.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                           static_cast<SQLWCHAR*>(out.data()), SQLSMALLINT(length),
                                           static_cast<SQLSMALLINT*>(got.data()), SQL_DRIVER_NOPROMPT);
                what = "DriverConnect";
              } else {
                cs = u"DATABASE=master";
                rc = api.SQLBrowseConnectW(dbc, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                           static_cast<SQLWCHAR*>(out.data()), SQLSMALLINT(length),
                                           static_cast<SQLSMALLINT*>(got.data()));
                what = "BrowseConnect";
              }
              if (rc == SQL_ERROR) {
                EXPECT_NE("", FirstState(api, SQL_HANDLE_DBC, dbc)) << trail << what << " a refusal without its record";
              }
              if (SQL_SUCCEEDED(rc) || rc == SQL_NEED_DATA) api.SQLDisconnect(dbc);
              EXPECT_EQ(SQL_SUCCESS, api.SQLFreeHandle(SQL_HANDLE_DBC, dbc)) << trail << what;
              diagType = 0;
            }
            what += " length " + std::to_string(length);
          } else if (kind < 2) {
            const size_t di = pick(nDescs);
            const SQLSMALLINT field = pick(2) ? SQL_DESC_NAME : SQL_DESC_TYPE_NAME;
            rc = api.SQLGetDescFieldW(descs[di], 1, field, out.data(), length, static_cast<SQLINTEGER*>(got.data()));
            diagType = SQL_HANDLE_DESC;
            diagHandle = descs[di];
            what = "GetDescField text d" + std::to_string(di) + " length " + std::to_string(length);
          } else {
            rc = api.SQLGetConnectAttrW(s.dbc, SQL_ATTR_CURRENT_CATALOG, out.data(), length,
                                        static_cast<SQLINTEGER*>(got.data()));
            diagType = SQL_HANDLE_DBC;
            diagHandle = s.dbc;
            what = "GetConnectAttr catalog length " + std::to_string(length);
          }
          // A length of more than the buffer is never given: 128 bytes hold
          // every length above.
          EXPECT_TRUE(out.GuardsIntact() && got.GuardsIntact()) << trail << what;
          if (length < 0 && rc != SQL_NO_DATA) {
            EXPECT_EQ(SQL_ERROR, rc) << trail << what;
            EXPECT_TRUE(out.Untouched()) << trail << what;
          }
          if (length > 0 && length % 2 == 1 && SQL_SUCCEEDED(rc) && !inUnits) {
            EXPECT_EQ(kFill, static_cast<const uint8_t*>(out.data())[length - 1]) << trail << what;
          }
          // Nothing past the length given changes.
          const size_t limit = length < 0 ? 0 : size_t(length) * (inUnits ? 2 : 1);
          for (size_t i = limit; i < out.size(); ++i) {
            if (static_cast<const uint8_t*>(out.data())[i] != kFill) {
              ADD_FAILURE() << trail << what << ": byte " << i << " written";
              break;
            }
          }
          break;
        }
        default: {  // SQLEndTran
          rc = api.SQLEndTran(SQL_HANDLE_DBC, s.dbc, pick(2) ? SQL_COMMIT : SQL_ROLLBACK);
          diagType = SQL_HANDLE_DBC;
          diagHandle = s.dbc;
          what = "EndTran";
          if (awaiting && direct) {
            EXPECT_EQ(SQL_ERROR, rc) << trail << what;
          }
          break;
        }
      }
      trail += what + " -> " + std::to_string(rc) + "\n";
      if (rc == SQL_ERROR && diagType != 0) {
        EXPECT_NE("", FirstState(api, diagType, diagHandle)) << trail << "a refusal without its record";
      }
      if (awaiting && direct && paramDescChange) {
        EXPECT_EQ(SQL_ERROR, rc) << trail << "records changed while a value is awaited";
      }
      if (changed != SQL_NULL_HDESC && changed != implicitDesc[3]) {
        // The record's type fields agree, whatever the order of the calls.
        for (SQLSMALLINT r = 1; r <= 2; ++r) {
          SQLSMALLINT type = 0, concise = 0, code = 0;
          if (api.SQLGetDescFieldW(changed, r, SQL_DESC_TYPE, &type, 0, nullptr) != SQL_SUCCESS) continue;
          api.SQLGetDescFieldW(changed, r, SQL_DESC_CONCISE_TYPE, &concise, 0, nullptr);
          api.SQLGetDescFieldW(changed, r, SQL_DESC_DATETIME_INTERVAL_CODE, &code, 0, nullptr);
          if (concise >= 91 && concise <= 93) {
            EXPECT_EQ(SQL_DATETIME, type) << trail;
            EXPECT_EQ(concise - 90, code) << trail;
          } else if (concise >= 101 && concise <= 113) {
            EXPECT_EQ(SQL_INTERVAL, type) << trail;
            EXPECT_EQ(concise - 100, code) << trail;
          } else if (type == SQL_DATETIME || type == SQL_INTERVAL) {
            EXPECT_EQ(type, concise) << trail << "a verbose type awaiting its code";
          } else {
            EXPECT_EQ(type, concise) << trail;
          }
        }
      }
      for (const Guarded& g : data) EXPECT_TRUE(g.GuardsIntact()) << trail;
      for (const Guarded& g : lengths) EXPECT_TRUE(g.GuardsIntact()) << trail;
      if (HasFailure()) return;
    }
    // Back to a plain statement for the next seed.
    api.SQLCancel(s.stmt);
    api.SQLFreeStmt(s.stmt, SQL_CLOSE);
    api.SQLFreeStmt(s.stmt, SQL_UNBIND);
    api.SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
    if (explicitDesc != SQL_NULL_HDESC) api.SQLFreeHandle(SQL_HANDLE_DESC, explicitDesc);
  }
}

const OdbcCalls kCalls[] = {marl::test::DriverManagerCalls(), marl::test::DirectCalls()};

INSTANTIATE_TEST_SUITE_P(Calls, DescriptorGate, ::testing::ValuesIn(kCalls), [](const auto& info) {
  return std::string(info.param.label) == "driver manager" ? "DriverManager" : "Direct";
});

}  // namespace
