// Server replies and application input made to hurt the driver: many
// messages, deep escape nesting, odd connection keywords. Each must end in
// a sound answer within time in proportion to its size.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::DiagRecords;
using marl::test::Session;

// CPU seconds this process has spent, user and system.
double ClientCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The time bounds hold with room to spare in an optimised build; sanitizers
// and unoptimised code are slower by a known factor, far below what a
// return to quadratic cost would take.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr double kCpuBound = 5.0;
#else
constexpr double kCpuBound = 1.0;
#endif

marl::test::Emulator Scripted(const std::string& reply) {
  return marl::test::Emulator::WithScript(
      R"({"default": "sql", "rules": [{"match": {"type": "query", "contains": "scripted"}, "reply": )" + reply +
      "}]}");
}

// A reply of 20,000 ERROR tokens: the handle keeps a bounded list whose last
// record counts what was dropped, and reading the call's messages costs time
// in proportion to the reply, not its square.
TEST(HostileInput, ManyServerMessagesKeepABoundedListInLinearTime) {
  constexpr int kMessages = 20000;
  std::string reply = "[";
  for (int i = 0; i < kMessages; ++i)
    reply += R"({"error": {"number": )" + std::to_string(60000 + i % 1000) + R"(, "text": "m", "class": 16}},)";
  reply += R"({"done": {"status": 2}}])";
  auto emu = Scripted(reply);
  Session s(emu);
  ASSERT_TRUE(s.connected);

  const double before = ClientCpuSeconds();
  EXPECT_EQ(SQL_ERROR, s.Exec("select scripted"));
  SQLINTEGER count = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetDiagFieldW(SQL_HANDLE_STMT, s.stmt, 0, SQL_DIAG_NUMBER, &count, 0, nullptr));
  const auto records = DiagRecords(SQL_HANDLE_STMT, s.stmt);
  const double spent = ClientCpuSeconds() - before;
  EXPECT_LT(spent, kCpuBound);

  EXPECT_EQ(1000, count);
  ASSERT_EQ(1000u, records.size());
  EXPECT_EQ(60000, records[0].native);
  EXPECT_EQ(60998, records[998].native);
  EXPECT_EQ("01000", records[999].state);
  EXPECT_NE(std::string::npos, records[999].text.find("19001 further messages were dropped")) << records[999].text;
  EXPECT_TRUE(s.Usable());
}

// A batch of more PRINTs than the list keeps, then a failing statement: the
// error takes the place of an informational record, and the notice counts
// that one among the dropped.
TEST(HostileInput, StatementErrorAfterAFullListOfPrintsIsKept) {
  marl::test::Emulator emu{std::vector<std::string>{}};
  Session s(emu);
  ASSERT_TRUE(s.connected);
  std::string batch;
  for (int i = 0; i < 1500; ++i) batch += "print 'p" + std::to_string(i) + "' ";
  batch += "select * from no_such_table";
  EXPECT_EQ(SQL_ERROR, s.Exec(batch));
  const auto records = DiagRecords(SQL_HANDLE_STMT, s.stmt);
  ASSERT_EQ(1000u, records.size());
  int errors = 0;
  for (const auto& r : records) errors += r.native == 208 ? 1 : 0;
  EXPECT_EQ(1, errors);
  int notices = 0;
  for (const auto& r : records)
    notices += r.text.find("502 further messages were dropped") != std::string::npos ? 1 : 0;
  EXPECT_EQ(1, notices);
  EXPECT_TRUE(s.Usable());
}

// The same at login: 5,000 messages before the LOGINACK connect with a
// bounded list whose last record counts every message dropped.
TEST(HostileInput, ManyLoginMessagesKeepABoundedList) {
  constexpr int kMessages = 5000;
  std::string reply = "[";
  for (int i = 0; i < kMessages; ++i)
    reply += R"({"info": {"number": )" + std::to_string(50000 + i) + R"(, "text": "m", "class": 0}},)";
  reply += R"({"envchange": {"type": 4, "new": "4096", "old": "4096"}},)"
           R"({"loginack": {"version": [9, 0, 1399]}}, {"done": {"status": 0}}])";
  auto emu = marl::test::Emulator::WithScript(R"({"default": "sql", "login": {"tds7": {"reply": )" + reply +
                                              R"(}}, "rules": []})");
  // Connected by hand: allocating a statement would clear the messages.
  Session s;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &s.env);
  SQLSetEnvAttr(s.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, s.env, &s.dbc);
  std::u16string cs = marl::test::U(emu.ConnectionString("marl27"));
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, SQLDriverConnectW(s.dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                                     nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))
      << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  s.connected = true;
  const auto records = DiagRecords(SQL_HANDLE_DBC, s.dbc);
  ASSERT_EQ(1000u, records.size());
  EXPECT_EQ(50000, records[0].native);
  const std::string& last = records.back().text;
  const size_t at = last.find(" further messages were dropped");
  ASSERT_NE(std::string::npos, at) << last;
  const size_t from = last.find_last_not_of("0123456789", at - 1) + 1;
  EXPECT_GE(std::stol(last.substr(from, at - from)), kMessages - 999) << last;
  SQLAllocHandle(SQL_HANDLE_STMT, s.dbc, &s.stmt);
  EXPECT_TRUE(s.Usable());
}

// A login that fails after more messages than the list keeps still says
// why: the error takes the place of an informational message.
TEST(HostileInput, LoginErrorAfterAFullListIsKept) {
  std::string reply = "[";
  for (int i = 0; i < 1500; ++i)
    reply += R"({"info": {"number": )" + std::to_string(50000 + i) + R"(, "text": "m", "class": 0}},)";
  reply += R"({"error": {"number": 18456, "text": "Login failed for user 'sa'.", "class": 14}},)"
           R"({"done": {"status": 2}}])";
  auto emu = marl::test::Emulator::WithScript(R"({"default": "sql", "login": {"tds7": {"reply": )" + reply +
                                              R"(}}, "rules": []})");
  Session s;
  EXPECT_EQ(SQL_ERROR, s.Open(emu.ConnectionString("marl27")));
  const auto records = DiagRecords(SQL_HANDLE_DBC, s.dbc);
  ASSERT_LE(records.size(), 1000u);
  bool cause = false;
  for (const auto& r : records) cause = cause || (r.native == 18456 && r.text.find("Login failed") != std::string::npos);
  EXPECT_TRUE(cause) << records.size() << " records, first " << (records.empty() ? "" : records[0].text);
}

// A length below zero that is not SQL_NTS is refused with HY090 by the
// connect functions and by text connection attributes; a browse refused so
// goes on with the next call.
TEST(HostileInput, NegativeLengthsAreRefused) {
  marl::test::Emulator emu({"--version", "9"});
  auto fresh = [](Session& s) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &s.env);
    SQLSetEnvAttr(s.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, s.env, &s.dbc);
  };
  auto state = [](SQLHDBC dbc) {
    const auto records = DiagRecords(SQL_HANDLE_DBC, dbc);
    return records.empty() ? std::string("none") : records[0].state;
  };
  std::u16string cs = marl::test::U(emu.ConnectionString("marl27"));
  auto* in = reinterpret_cast<SQLWCHAR*>(cs.data());
  Session s;
  fresh(s);
  SQLWCHAR out[1024];
  SQLSMALLINT outLength = 0;
  EXPECT_EQ(SQL_ERROR, SQLDriverConnectW(s.dbc, nullptr, in, -5, out, 1024, &outLength, SQL_DRIVER_NOPROMPT));
  EXPECT_EQ("HY090", state(s.dbc));
  std::u16string driver = u"DRIVER={marl27};";
  EXPECT_EQ(SQL_NEED_DATA, SQLBrowseConnectW(s.dbc, reinterpret_cast<SQLWCHAR*>(driver.data()), SQL_NTS, out,
                                             1024, &outLength));
  std::u16string rest = marl::test::U("ADDRESS=" + emu.Address() + ";UID=sa;PWD=pw;");
  auto* restText = reinterpret_cast<SQLWCHAR*>(rest.data());
  EXPECT_EQ(SQL_ERROR, SQLBrowseConnectW(s.dbc, restText, -5, out, 1024, &outLength));
  EXPECT_EQ("HY090", state(s.dbc));
  const SQLRETURN browsed = SQLBrowseConnectW(s.dbc, restText, SQL_NTS, out, 1024, &outLength);
  EXPECT_TRUE(SQL_SUCCEEDED(browsed)) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  if (!SQL_SUCCEEDED(browsed)) return;
  s.connected = true;
  std::u16string catalog = u"master";
  EXPECT_EQ(SQL_ERROR, SQLSetConnectAttrW(s.dbc, SQL_ATTR_CURRENT_CATALOG, catalog.data(), -7));
  EXPECT_EQ("HY090", state(s.dbc));
  EXPECT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(s.dbc, SQL_ATTR_CURRENT_CATALOG, catalog.data(), SQL_NTS))
      << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);

  // SQLConnectW through a data source of this test's own odbc.ini.
  const char* dir = std::getenv("ODBCSYSINI");
  ASSERT_NE(dir, nullptr);
  const std::string ini = std::string(dir) + "/hostile_input_test_odbc.ini";
  {
    std::ofstream f(ini);
    f << "[emu]\nDriver=marl27\nAddress=" << emu.Address() << "\n";
  }
  setenv("ODBCINI", ini.c_str(), 1);
  Session c;
  fresh(c);
  std::u16string dsn = u"emu", user = u"sa", password = u"pw";
  EXPECT_EQ(SQL_ERROR, SQLConnectW(c.dbc, reinterpret_cast<SQLWCHAR*>(dsn.data()), SQL_NTS,
                                   reinterpret_cast<SQLWCHAR*>(user.data()), -5,
                                   reinterpret_cast<SQLWCHAR*>(password.data()), SQL_NTS));
  EXPECT_EQ("HY090", state(c.dbc));
  EXPECT_TRUE(SQL_SUCCEEDED(SQLConnectW(c.dbc, reinterpret_cast<SQLWCHAR*>(dsn.data()), SQL_NTS,
                                        reinterpret_cast<SQLWCHAR*>(user.data()), SQL_NTS,
                                        reinterpret_cast<SQLWCHAR*>(password.data()), SQL_NTS)))
      << marl::test::FirstDiag(SQL_HANDLE_DBC, c.dbc);
  c.connected = true;
}

SQLRETURN Prepare(SQLHSTMT stmt, const std::string& sql) {
  std::u16string text = marl::test::U(sql);
  return SQLPrepareW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
}

// The procedure name of a call whose parameters are described reaches the
// server's catalog call as the names the application wrote: every part in
// brackets with ']' doubled, so no part can end the name or split in two.
TEST(HostileInput, DescribedProcedureKeepsItsNameParts) {
  marl::test::Emulator emu({"--version", "9"});
  Session s(emu);
  ASSERT_TRUE(s.connected);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("create procedure p @x int as select @x"));
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  const struct {
    const char* call;
    const char* received;  // the catalog procedure's name as the server got it
  } cases[] = {
      {"{call [master select 4242 as injected --]..p(?)}", "rpc [master select 4242 as injected --]..sp_sproc_columns "},
      {"{call [a.b]..p(?)}", "rpc [a.b]..sp_sproc_columns "},
      {"{call [x]]y].[o].p(?)}", "rpc [x]]y]..sp_sproc_columns "},
      {"{call [s.1].[d]]b].[o].p(?)}", "rpc [s.1].[d]]b]..sp_sproc_columns "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, s.dbc, &stmt));
    ASSERT_TRUE(SQL_SUCCEEDED(Prepare(stmt, c.call)));
    SQLSMALLINT type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    EXPECT_EQ(SQL_SUCCESS, SQLDescribeParam(stmt, 1, &type, &size, &digits, &nullable))
        << marl::test::FirstDiag(SQL_HANDLE_STMT, stmt);
    EXPECT_EQ(SQL_INTEGER, type);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    const std::string log = emu.RequestLog();
    EXPECT_NE(std::string::npos, log.find(c.received)) << log;
  }
  EXPECT_EQ(std::string::npos, emu.RequestLog().find("4242 as injected --..")) << emu.RequestLog();
}

// Escape clauses nested thousands deep translate in time in proportion to
// the text, through SQLNativeSql and through execution.
TEST(HostileInput, DeepEscapeNestingTranslatesInLinearTime) {
  marl::test::Emulator emu({"--version", "9"});
  Session s(emu);
  ASSERT_TRUE(s.connected);
  constexpr int kDepth = 3200;
  const struct {
    const char* open;
    const char* inner;
  } shapes[] = {{"{fn ", "1"}, {"{oj ", "t"}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.open);
    std::string sql = "select ";
    for (int i = 0; i < kDepth; ++i) sql += shape.open;
    sql += shape.inner;
    sql += std::string(kDepth, '}');
    std::u16string text = marl::test::U(sql);
    std::vector<SQLWCHAR> out(text.size() * 4 + 16);
    SQLINTEGER length = 0;
    const double before = ClientCpuSeconds();
    const SQLRETURN native = SQLNativeSqlW(s.dbc, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS, out.data(),
                                           SQLINTEGER(out.size()), &length);
    const SQLRETURN executed = s.Exec(sql);
    const double spent = ClientCpuSeconds() - before;
    EXPECT_LT(spent, kCpuBound);
    // Whatever the answer, it is a definite one and the connection goes on.
    EXPECT_NE(SQL_INVALID_HANDLE, native);
    EXPECT_NE(SQL_INVALID_HANDLE, executed);
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    EXPECT_TRUE(s.Usable()) << s.States();
  }
}

// Twenty thousand escapes side by side translate in time in proportion to
// the text, through SQLNativeSql and through execution: on a server that
// takes them as written and on one that needs them rewritten.
TEST(HostileInput, ManyEscapesTranslateInLinearTime) {
  constexpr int kEscapes = 20000;
  const struct {
    std::vector<std::string> options;
    const char* translated;  // the text of one escape after translation
  } servers[] = {{{"--version", "9"}, "{fn lcase('A')}"},
                 {{"--refuse-login7", "--version", "6.5"}, " lower('A') "}};
  for (const auto& server : servers) {
    SCOPED_TRACE(server.options.back());
    marl::test::Emulator emu(server.options);
    Session s(emu);
    ASSERT_TRUE(s.connected);
    std::string sql = "select count(*) where 'a' in (";
    std::string expected = sql;
    for (int i = 0; i < kEscapes; ++i) {
      sql += i == 0 ? "{fn lcase('A')}" : ", {fn lcase('A')}";
      expected += std::string(i == 0 ? "" : ", ") + server.translated;
    }
    sql += ")";
    expected += ")";
    std::u16string text = marl::test::U(sql);
    std::vector<SQLWCHAR> out(text.size() * 2 + 16);
    SQLINTEGER length = 0;
    const double before = ClientCpuSeconds();
    const SQLRETURN native = SQLNativeSqlW(s.dbc, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS, out.data(),
                                           SQLINTEGER(out.size()), &length);
    const SQLRETURN executed = s.Exec(sql);
    const double spent = ClientCpuSeconds() - before;
    EXPECT_LT(spent, kCpuBound);
    ASSERT_EQ(SQL_SUCCESS, native) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    EXPECT_EQ(expected, std::string(out.begin(), out.begin() + length));
    EXPECT_EQ(SQL_SUCCESS, executed) << s.States();
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    EXPECT_TRUE(s.Usable()) << s.States();
  }
}

// A procedure call nested in another escape is refused as a syntax error
// at once: translating such nests level by level cost time quadratic in
// their depth (4,000 calls with markers took half a minute). One call with
// an escape in its argument still goes.
TEST(HostileInput, NestedProcedureCallsAreRefusedAtOnce) {
  constexpr int kDepth = 4000;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--version", "9"}, std::vector<std::string>{"--refuse-login7", "--version", "6.5"}}) {
    SCOPED_TRACE(options.back());
    marl::test::Emulator emu(options);
    Session s(emu);
    ASSERT_TRUE(s.connected);
    std::string sql;
    for (int i = 0; i < kDepth; ++i) sql += "{call p(?, ";
    sql += "1";
    for (int i = 0; i < kDepth; ++i) sql += ")}";
    const double before = ClientCpuSeconds();
    const SQLRETURN prepared = Prepare(s.stmt, sql);
    EXPECT_LT(ClientCpuSeconds() - before, kCpuBound);
    EXPECT_EQ(SQL_ERROR, prepared);
    EXPECT_EQ("42000", marl::test::FirstDiag(SQL_HANDLE_STMT, s.stmt).substr(0, 5)) << s.States();
    for (const char* nested : {"{fn lcase({call p})}", "{oj {call p}}"}) {
      EXPECT_EQ(SQL_ERROR, Prepare(s.stmt, nested)) << nested;
    }
    EXPECT_TRUE(s.Usable()) << s.States();
  }
}

// Scalar functions nested deeper than any statement needs are refused at
// once: each level rewrites its whole content again, the levels within it
// included, so 10,000 levels took over a second, 30,000 eleven. Nesting a few
// dozen deep still translates.
TEST(HostileInput, DeeplyNestedRewrittenFunctionsAreRefusedAtOnce) {
  marl::test::Emulator emu({"--refuse-login7", "--version", "6.5"});
  Session s(emu);
  ASSERT_TRUE(s.connected);
  auto nest = [](int depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string sql = "select ";
    for (int i = 0; i < depth; ++i) sql += open;
    sql += inner;
    for (int i = 0; i < depth; ++i) sql += close;
    return sql;
  };
  auto native = [&](const std::string& sql, std::string* out) {
    std::u16string text = marl::test::U(sql);
    std::vector<SQLWCHAR> buffer(text.size() * 2 + 64);
    SQLINTEGER length = 0;
    const SQLRETURN rc = SQLNativeSqlW(s.dbc, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS, buffer.data(),
                                       SQLINTEGER(buffer.size()), &length);
    if (out && SQL_SUCCEEDED(rc)) out->assign(buffer.begin(), buffer.begin() + length);
    return rc;
  };
  // The shape the fuzzer found: each level's argument holds more than the
  // level within it.
  for (const int depth : {10000, 20000}) {
    SCOPED_TRACE(depth);
    const std::string sql = nest(depth, "{fn ucase('pad' + ", "x", " + 'tail')}");
    const double before = ClientCpuSeconds();
    EXPECT_EQ(SQL_ERROR, native(sql, nullptr));
    EXPECT_LT(ClientCpuSeconds() - before, kCpuBound);
    EXPECT_EQ("42000", marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc).substr(0, 5));
  }
  std::string translated;
  ASSERT_EQ(SQL_SUCCESS, native(nest(60, "{fn ucase(", "x", ")}"), &translated))
      << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  std::string expected = "select  ";
  for (int i = 0; i < 60; ++i) expected += "upper(";
  EXPECT_EQ(expected + "x" + std::string(60, ')') + " ", translated);
  EXPECT_TRUE(s.Usable()) << s.States();
}

// A long run of dots is read as single characters, each in constant time:
// scanning to the run's end from every dot in it cost time quadratic in
// its length. A name after a few dots stays one token.
TEST(HostileInput, LongRunsOfDotsAreScannedInLinearTime) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--version", "9"}, std::vector<std::string>{"--refuse-login7", "--version", "6.5"}}) {
    SCOPED_TRACE(options.back());
    marl::test::Emulator emu(options);
    Session s(emu);
    ASSERT_TRUE(s.connected);
    for (const char* tail : {":x", "name as n"}) {
      SCOPED_TRACE(tail);
      const std::string sql = "select " + std::string(200000, '.') + tail;
      std::u16string text = marl::test::U(sql);
      std::vector<SQLWCHAR> out(text.size() + 16);
      SQLINTEGER length = 0;
      const double before = ClientCpuSeconds();
      const SQLRETURN rc = SQLNativeSqlW(s.dbc, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS, out.data(),
                                         SQLINTEGER(out.size()), &length);
      EXPECT_LT(ClientCpuSeconds() - before, kCpuBound);
      ASSERT_EQ(SQL_SUCCESS, rc) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
      EXPECT_EQ(sql, std::string(out.begin(), out.begin() + length));
    }
    EXPECT_TRUE(s.Usable()) << s.States();
  }
}

// After SQLDisconnect the connection handle no longer holds the password:
// the driver's own handle (as the driver manager hands it out) is searched
// for it while connected, and the same place is looked at again after.
TEST(HostileInput, DisconnectWipesThePassword) {
  marl::test::Emulator emu({"--version", "9"});
  Session s;
  s.Open("DRIVER={marl27};ADDRESS=" + emu.Address() + ";UID=sa;PWD=Hostile-Pw-7351;");
  ASSERT_TRUE(s.connected);
  SQLHDBC driverHandle = SQL_NULL_HDBC;
  ASSERT_EQ(SQL_SUCCESS, SQLGetInfo(s.dbc, SQL_DRIVER_HDBC, &driverHandle, sizeof driverHandle, nullptr));
  ASSERT_TRUE(driverHandle != SQL_NULL_HDBC);
  const std::u16string password = u"Hostile-Pw-7351";
  const auto* bytes = static_cast<const unsigned char*>(driverHandle);
  const size_t patternBytes = password.size() * 2;
  size_t at = 0;
  bool found = false;
  // The password lies inside the handle record, so the search never reads
  // past it.
  for (; at < 64 * 1024 && !found; ++at)
    found = std::memcmp(bytes + at, password.data(), patternBytes) == 0;
  ASSERT_TRUE(found);
  --at;
  SQLFreeHandle(SQL_HANDLE_STMT, s.stmt);
  s.stmt = SQL_NULL_HSTMT;
  ASSERT_EQ(SQL_SUCCESS, SQLDisconnect(s.dbc));
  s.connected = false;
#if defined(__SANITIZE_ADDRESS__)
  // unixODBC may free the driver's record at SQLDisconnect: reading it then
  // is a use after free that AddressSanitizer rightly stops.
  GTEST_SKIP() << "the record may be freed at SQLDisconnect";
#endif
  size_t left = 0;
  for (size_t i = 0; i < patternBytes; ++i) left += bytes[at + i] != 0;
  EXPECT_EQ(0u, left);
}

// A port outside 1-65535 is refused by its value instead of wrapping to
// another port; a keyword value too long to keep is refused by its keyword.
TEST(HostileInput, ConnectionValuesOutOfRangeAreNamed) {
  marl::test::Emulator emu({"--version", "9"});
  const int port = emu.port();
  const std::string wrapped[] = {std::to_string(port + 65536), std::to_string(port + 131072), "70000", "0",
                                 "-1", "14x33"};
  for (const std::string& p : wrapped) {
    SCOPED_TRACE(p);
    Session s;
    EXPECT_EQ(SQL_ERROR, s.Open("DRIVER={marl27};ADDRESS=127.0.0.1," + p + ";UID=sa;PWD=pw;"));
    const auto records = DiagRecords(SQL_HANDLE_DBC, s.dbc);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ("08001", records[0].state);
    EXPECT_NE(std::string::npos, records[0].text.find(": " + p)) << records[0].text;
  }
  Session s;
  EXPECT_EQ(SQL_ERROR, s.Open("DRIVER={marl27};ADDRESS=" + emu.Address() + ";UID=sa;PWD=" +
                              std::string(100 * 1024, 'x') + ";"));
  const auto records = DiagRecords(SQL_HANDLE_DBC, s.dbc);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ("08001", records[0].state);
  EXPECT_NE(std::string::npos, records[0].text.find("longer than 4095 characters: PWD")) << records[0].text;
  Session fits;
  EXPECT_TRUE(SQL_SUCCEEDED(fits.Open(emu.ConnectionString("marl27"))));
}

// SQLBrowseConnect refuses an over-long value by its keyword as well, and the
// browse starts over: the next call with sound values connects. (The
// string's length travels as an SQLSMALLINT, so the value stays below 32K.)
TEST(HostileInput, BrowseConnectNamesAnOverLongValue) {
  marl::test::Emulator emu({"--version", "9"});
  Session s;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &s.env);
  SQLSetEnvAttr(s.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, s.env, &s.dbc);
  auto browse = [&](const std::string& text) {
    std::u16string in = marl::test::U(text);
    SQLWCHAR out[1024];
    SQLSMALLINT outLength = 0;
    return SQLBrowseConnectW(s.dbc, reinterpret_cast<SQLWCHAR*>(in.data()), SQL_NTS, out, 1024, &outLength);
  };
  EXPECT_EQ(SQL_NEED_DATA, browse("DRIVER={marl27};"));
  EXPECT_EQ(SQL_ERROR, browse("ADDRESS=" + emu.Address() + ";UID=" + std::string(30000, 'u') + ";PWD=pw;"));
  const auto records = DiagRecords(SQL_HANDLE_DBC, s.dbc);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ("08001", records[0].state);
  EXPECT_NE(std::string::npos, records[0].text.find("longer than 4095 characters: UID")) << records[0].text;
  EXPECT_EQ(SQL_NEED_DATA, browse("DRIVER={marl27};"));
  const SQLRETURN rc = browse("ADDRESS=" + emu.Address() + ";UID=sa;PWD=pw;");
  EXPECT_TRUE(SQL_SUCCEEDED(rc)) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  if (SQL_SUCCEEDED(rc)) s.connected = true;
}

// A login time-out of one second gives the server a second to answer; it
// does not fail the connect before the answer can arrive.
TEST(HostileInput, OneSecondLoginTimeOutWaitsForTheAnswer) {
  marl::test::Emulator emu({"--version", "9"});
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
    std::u16string cs = marl::test::U(emu.ConnectionString("marl27"));
    const auto start = std::chrono::steady_clock::now();
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS, nullptr,
                                           0, nullptr, SQL_DRIVER_NOPROMPT);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // On a loaded machine the emulator may really need more than the second;
    // what must not happen is a failure before the second has passed.
    EXPECT_TRUE(SQL_SUCCEEDED(rc) || took >= 0.95)
        << took << " s: " << marl::test::FirstDiag(SQL_HANDLE_DBC, dbc);
    if (SQL_SUCCEEDED(rc)) SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
}

// A server that never answers the login fails the connect with HYT00 once
// the login time-out has passed: after N seconds, not at once and not after
// a second attempt.
TEST(HostileInput, SilentServerFailsTheLoginAfterItsTimeOut) {
  marl::test::Emulator emu = marl::test::Emulator::WithScript(
      R"({"default": "sql", "login": {"tds7": {"delay": 60}, "tds42": {"delay": 60}}, "rules": []})");
  for (const long seconds : {1L, 2L}) {
    SCOPED_TRACE(seconds);
    Session s;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &s.env);
    SQLSetEnvAttr(s.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, s.env, &s.dbc);
    SQLSetConnectAttr(s.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
    std::u16string cs = marl::test::U(emu.ConnectionString("marl27"));
    const auto start = std::chrono::steady_clock::now();
    const SQLRETURN rc = SQLDriverConnectW(s.dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(SQL_ERROR, rc);
    const auto records = DiagRecords(SQL_HANDLE_DBC, s.dbc);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ("HYT00", records[0].state);
    EXPECT_GE(took, double(seconds) - 0.05);
    EXPECT_LT(took, double(seconds) + 0.9);
  }
}

}  // namespace
