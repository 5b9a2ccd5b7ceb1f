// Long values of text, ntext and image columns given at execution time on
// TDS 7.0: they travel as orphan texts (sp_createorphan, WRITETEXT or
// UPDATETEXT BULK and bulk-load messages) and the held statement names
// them. Pieces of 1 byte, 1 KB and 64 KB read back identical; hostile table
// and column names stay one identifier; a cancel or an error in the middle
// leaves no row, no orphan and no open transaction.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blocked_thread.h"
#include "emulator_session.h"

namespace {

using Bytes = std::vector<unsigned char>;

class LongData : public ::testing::Test {
 protected:
  LongData() = default;
  explicit LongData(std::vector<std::string> args) : emu_(std::move(args)) {}
  void SetUp() override {
    ASSERT_TRUE(db_.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db_.dbc);
    // SQL_C_WCHAR buffers hold UTF-16.
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(db_.dbc, 1061, reinterpret_cast<SQLPOINTER>(1), SQL_IS_UINTEGER));
  }
  SQLRETURN Exec(const std::string& sql) { return db_.Exec(sql); }
  std::string Diag() { return db_.Diag(); }

  // Sends v in pieces of `piece` bytes.
  SQLRETURN Put(const Bytes& v, size_t piece) {
    if (v.empty()) return SQLPutData(db_.stmt, const_cast<unsigned char*>(v.data()), 0);
    for (size_t at = 0; at < v.size(); at += piece) {
      const SQLRETURN rc = SQLPutData(db_.stmt, const_cast<unsigned char*>(v.data() + at),
                                      SQLLEN(std::min(piece, v.size() - at)));
      if (rc != SQL_SUCCESS) return rc;
    }
    return SQL_SUCCESS;
  }

  // Answers each SQLParamData with the value bound to its token.
  SQLRETURN Feed(SQLRETURN rc, const std::vector<std::pair<void*, const Bytes*>>& values,
                 const std::vector<size_t>& pieces) {
    while (rc == SQL_NEED_DATA) {
      SQLPOINTER token = nullptr;
      rc = SQLParamData(db_.stmt, &token);
      if (rc != SQL_NEED_DATA) break;
      size_t k = 0;
      while (k < values.size() && values[k].first != token) ++k;
      if (k == values.size()) {
        ADD_FAILURE() << "unknown token";
        return SQL_ERROR;
      }
      const SQLRETURN p = Put(*values[k].second, pieces[k]);
      if (p != SQL_SUCCESS) return p;
    }
    return rc;
  }

  Bytes ReadAll(SQLUSMALLINT col, SQLSMALLINT cType, bool* isNull = nullptr) {
    Bytes out;
    std::vector<unsigned char> buf(1 << 20);
    const size_t terminator = cType == SQL_C_CHAR ? 1 : cType == SQL_C_WCHAR ? 2 : 0;
    for (;;) {
      SQLLEN ind = 0;
      const SQLRETURN rc = SQLGetData(db_.stmt, col, cType, buf.data(), SQLLEN(buf.size()), &ind);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) {
        ADD_FAILURE() << Diag();
        break;
      }
      if (ind == SQL_NULL_DATA) {
        if (isNull != nullptr) *isNull = true;
        break;
      }
      const size_t n = ind == SQL_NO_TOTAL || size_t(ind) + terminator > buf.size() ? buf.size() - terminator
                                                                                      : size_t(ind);
      out.insert(out.end(), buf.begin(), buf.begin() + long(n));
      if (rc == SQL_SUCCESS) break;
    }
    return out;
  }

  int64_t Scalar(const std::string& sql) {
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    if (!SQL_SUCCEEDED(Exec(sql)) || SQLFetch(db_.stmt) != SQL_SUCCESS) {
      ADD_FAILURE() << sql << ": " << Diag();
      return -1;
    }
    SQLBIGINT v = -1;
    SQLGetData(db_.stmt, 1, SQL_C_SBIGINT, &v, 0, nullptr);
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    return v;
  }

  marl::test::Emulator emu_{std::vector<std::string>{}};
  marl::test::Session db_{emu_};
};

Bytes Text(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = "abc'def ghij\"klm{fn?}qrstuvwxyz0123456789"[(i * 7 + seed + i / 13) % 40];
  return b;
}

Bytes Binary(size_t n, unsigned seed) { return marl::test::PseudoRandomBytes(n, seed); }

// UTF-16 beyond Latin-1, apostrophes included.
Bytes Wide(size_t units, unsigned seed) {
  Bytes b(units * 2);
  const char16_t extra[] = {u'\u00e9', u'\u0416', u'\u4e2d', u'\''};
  for (size_t i = 0; i < units; ++i) {
    char16_t c = i % 5 == 1 ? extra[(i / 5 + seed) % 4] : char16_t(u'a' + (i + seed) % 26);
    std::memcpy(&b[i * 2], &c, 2);
  }
  return b;
}

struct Shape {
  size_t piece;
  size_t textBytes, wideBytes, imageBytes;
  bool announced;
};

// One INSERT and one UPDATE with a text, an ntext and an image value at
// once, for each piece size; the values are read back with a plain SELECT.
TEST_F(LongData, TextNtextAndImageInPiecesReadBackIdentical) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table lt (id int, t text null, n ntext null, i image null)"))) << Diag();
  // A short announced value is no long value: it goes as a literal (wide
  // text in pieces of one byte too).
  {
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    const Bytes v = Text(100, 1), w = Wide(101, 2);
    char token = 0, wtoken = 0;
    SQLLEN ind = SQL_LEN_DATA_AT_EXEC(SQLLEN(v.size())), wind = SQL_LEN_DATA_AT_EXEC(SQLLEN(w.size()));
    SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, v.size(), 0, &token, 0, &ind);
    SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, w.size() / 2, 0, &wtoken, 0, &wind);
    ASSERT_TRUE(SQL_SUCCEEDED(Feed(Exec("insert into lt (id, t, n) values (0, ?, ?)"), {{&token, &v}, {&wtoken, &w}},
                                   {7, 1})))
        << Diag();
    EXPECT_EQ(std::string::npos, emu_.RequestLog().find("sp_createorphan"));
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("select t, n from lt where id = 0"))) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
    EXPECT_TRUE(ReadAll(1, SQL_C_CHAR) == v);
    EXPECT_TRUE(ReadAll(2, SQL_C_WCHAR) == w);
  }
  const std::vector<Shape> shapes = {
      {1, 701, 1001, 500000, true},
      {1, 300, 200, 500, false},
      {1024, 200000, 300000, 500000, false},
      {1024, 100000, 100000, 300000, true},
      {65536, 1 << 20, 1 << 20, 3 << 20, true},
      {65536, 600000, 900000, 1 << 20, false},
  };
  unsigned seed = 1;
  SQLINTEGER id = 0;
  for (const Shape& s : shapes) {
    SCOPED_TRACE("pieces of " + std::to_string(s.piece) + (s.announced ? ", announced" : ""));
    ++id;
    for (int round = 0; round < 2; ++round) {
      const Bytes t = Text(s.textBytes, seed++), n = Wide(s.wideBytes / 2, seed++), i = Binary(s.imageBytes, seed++);
      char tt = 0, tn = 0, ti = 0;
      auto len = [&](const Bytes& v) { return s.announced ? SQL_LEN_DATA_AT_EXEC(SQLLEN(v.size())) : SQL_DATA_AT_EXEC; };
      SQLLEN it = len(t), in = len(n), ii = len(i);
      SQLFreeStmt(db_.stmt, SQL_CLOSE);
      SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
      const int first = round == 0 ? 2 : 1;
      SQLBindParameter(db_.stmt, round == 0 ? 1 : 4, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
      SQLBindParameter(db_.stmt, first, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, t.size(), 0, &tt, 0, &it);
      SQLBindParameter(db_.stmt, first + 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, n.size() / 2, 0, &tn, 0, &in);
      SQLBindParameter(db_.stmt, first + 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, i.size(), 0, &ti, 0, &ii);
      const std::string sql = round == 0 ? "insert into lt (id, t, n, i) values (?, ?, ?, ?)"
                                         : "update lt set t = ?, n = ?, i = ? where id = ?";
      ASSERT_TRUE(SQL_SUCCEEDED(Feed(Exec(sql), {{&tt, &t}, {&tn, &n}, {&ti, &i}}, {s.piece, s.piece, s.piece})))
          << Diag();
      SQLLEN count = 0;
      SQLRowCount(db_.stmt, &count);
      EXPECT_EQ(1, count);
      SQLFreeStmt(db_.stmt, SQL_CLOSE);
      SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
      ASSERT_TRUE(SQL_SUCCEEDED(Exec("select t, n, i from lt where id = " + std::to_string(id)))) << Diag();
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
      EXPECT_TRUE(ReadAll(1, SQL_C_CHAR) == t);
      EXPECT_TRUE(ReadAll(2, SQL_C_WCHAR) == n);
      EXPECT_TRUE(ReadAll(3, SQL_C_BINARY) == i);
      EXPECT_EQ(SQL_NO_DATA, SQLFetch(db_.stmt));
    }
  }
  const std::string log = emu_.RequestLog();
  EXPECT_NE(std::string::npos, log.find("WRITETEXT BULK [lt].[i] @h"));
  EXPECT_NE(std::string::npos, log.find("UPDATETEXT BULK [lt].[t] "));
  EXPECT_NE(std::string::npos, log.find("{fn getimage("));
  EXPECT_NE(std::string::npos, log.find("bulk data"));
  EXPECT_EQ(0, Scalar("select @@trancount"));
}

// NULL and empty long values, and a long value beside a short bound one.
TEST_F(LongData, NullEmptyAndShortValuesBeside) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table ln (id int, s varchar(20) null, t text null, i image null)"))) << Diag();
  SQLFreeStmt(db_.stmt, SQL_CLOSE);
  SQLINTEGER id = 1;
  char s[] = "it's short";
  SQLLEN is = SQL_NTS, it = SQL_DATA_AT_EXEC, ii = SQL_DATA_AT_EXEC;
  char tt = 0, ti = 0;
  SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, s, 0, &is);
  SQLBindParameter(db_.stmt, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 1000, 0, &tt, 0, &it);
  SQLBindParameter(db_.stmt, 4, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, 1000, 0, &ti, 0, &ii);
  ASSERT_EQ(SQL_NEED_DATA, Exec("insert into ln (id, s, t, i) values (?, ?, ?, ?)")) << Diag();
  SQLPOINTER token = nullptr;
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token));
  EXPECT_EQ(&tt, token);
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, &tt, 0)) << Diag();
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token));
  EXPECT_EQ(&ti, token);
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, nullptr, SQL_NULL_DATA)) << Diag();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLParamData(db_.stmt, &token))) << Diag();
  // The insert's count, and nothing of the orphans' clean-up, is the result.
  SQLLEN count = 0;
  EXPECT_EQ(SQL_SUCCESS, SQLRowCount(db_.stmt, &count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(SQL_NO_DATA, SQLMoreResults(db_.stmt));
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select s, t, i from ln"))) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
  const Bytes back = ReadAll(1, SQL_C_CHAR);
  EXPECT_EQ("it's short", std::string(back.begin(), back.end()));
  bool isNull = false;
  EXPECT_TRUE(ReadAll(2, SQL_C_CHAR, &isNull).empty());
  EXPECT_FALSE(isNull);
  ReadAll(3, SQL_C_BINARY, &isNull);
  EXPECT_TRUE(isNull);
}

// An INSERT without a column list: the table's columns, described without
// reading rows, say where each value goes. With fewer values than columns
// the statement is not rewritten and the value goes as a literal.
TEST_F(LongData, InsertWithoutColumnList) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table lnc (id int, [b c] text null, i image null)"))) << Diag();
  const Bytes t = Text(450000, 15), i = Binary(3000, 16);
  for (const bool allColumns : {true, false}) {
    SCOPED_TRACE(allColumns);
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    char tt = 0, ti = 0;
    SQLLEN it = SQL_DATA_AT_EXEC, ii = SQL_DATA_AT_EXEC;
    SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, t.size(), 0, &tt, 0, &it);
    SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, i.size(), 0, &ti, 0, &ii);
    const std::string sql = allColumns ? "insert into lnc values (1, ?, ?)" : "insert into lnc values (2, ?)";
    const SQLRETURN rc = Exec(sql);
    if (allColumns) {
      ASSERT_TRUE(SQL_SUCCEEDED(Feed(rc, {{&tt, &t}, {&ti, &i}}, {65536, 1000}))) << Diag();
    } else {
      // The server refuses the short row; nothing was sent before the value.
      ASSERT_EQ(SQL_NEED_DATA, rc) << Diag();
      EXPECT_EQ(SQL_ERROR, Feed(rc, {{&tt, &t}}, {65536}));
    }
  }
  const std::string log = emu_.RequestLog();
  EXPECT_NE(std::string::npos, log.find("WRITETEXT BULK [lnc].[b c] @h"));
  EXPECT_NE(std::string::npos, log.find("WRITETEXT BULK [lnc].[i] @h"));
  EXPECT_EQ(std::string::npos, log.find("[lnc].[id]"));
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select [b c], i from lnc"))) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
  EXPECT_TRUE(ReadAll(1, SQL_C_CHAR) == t);
  EXPECT_TRUE(ReadAll(2, SQL_C_BINARY) == i);
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(db_.stmt));
}

// Quotes, "]" and ";" in the table and column names reach the server as
// one identifier in every statement of the exchange.
TEST_F(LongData, HostileNamesStayOneIdentifier) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table [we]]ird 't;x] (id int, [c]]'o;l] text null)"))) << Diag();
  SQLFreeStmt(db_.stmt, SQL_CLOSE);
  const Bytes v = Text(5000, 4);
  char token = 0;
  SQLLEN ind = SQL_DATA_AT_EXEC;
  SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, v.size(), 0, &token, 0, &ind);
  ASSERT_TRUE(SQL_SUCCEEDED(Feed(Exec("insert into [we]]ird 't;x] (id, [c]]'o;l]) values (1, ?)"),
                                 {{&token, &v}}, {2000})))
      << Diag();
  const std::string log = emu_.RequestLog();
  EXPECT_NE(std::string::npos, log.find("sp_createorphan '[we]]ird ''t;x].[c]]''o;l]' WRITETEXT BULK "
                                        "[we]]ird 't;x].[c]]'o;l] @h"))
      << log.substr(0, 2000);
  EXPECT_NE(std::string::npos, log.find("UPDATETEXT BULK [we]]ird 't;x].[c]]'o;l] "));
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select [c]]'o;l] from [we]]ird 't;x]"))) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
  EXPECT_TRUE(ReadAll(1, SQL_C_CHAR) == v);
}

// A cancel between values, a piece past the announced length and a value
// shorter than announced: each leaves no row, no orphan and no open
// transaction, and the statement runs the next exchange to its end.
TEST_F(LongData, CancelAndErrorsLeaveNothingBehind) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table lc (t text null, i image null)"))) << Diag();
  const Bytes t = Text(500000, 6), i = Binary(200000, 7);
  char tt = 0, ti = 0;
  SQLLEN it = SQL_DATA_AT_EXEC, ii = SQL_LEN_DATA_AT_EXEC(SQLLEN(i.size()));
  auto start = [&]() {
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, t.size(), 0, &tt, 0, &it);
    SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, i.size(), 0, &ti, 0, &ii);
    SQLPOINTER token = nullptr;
    EXPECT_EQ(SQL_NEED_DATA, Exec("insert into lc (t, i) values (?, ?)")) << Diag();
    EXPECT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token)) << Diag();
    EXPECT_EQ(SQL_SUCCESS, Put(t, 65536)) << Diag();
    EXPECT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token)) << Diag();
  };
  auto nothingLeft = [&](const char* what) {
    SCOPED_TRACE(what);
    SQLCancel(db_.stmt);
    EXPECT_EQ(0, Scalar("select @@trancount"));
    EXPECT_EQ(0, Scalar("select count(*) from lc"));
  };
  // Cancel with the first value in and the second half sent.
  start();
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<unsigned char*>(i.data()), 100000)) << Diag();
  EXPECT_EQ(SQL_SUCCESS, SQLCancel(db_.stmt)) << Diag();
  nothingLeft("cancel");
  // A piece past the announced length.
  start();
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<unsigned char*>(i.data()), 150000)) << Diag();
  EXPECT_EQ(SQL_ERROR, SQLPutData(db_.stmt, const_cast<unsigned char*>(i.data()), 60000));
  EXPECT_NE(std::string::npos, db_.States().find("22001")) << db_.States();
  nothingLeft("too long");
  // Fewer bytes than announced.
  start();
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<unsigned char*>(i.data()), 1000)) << Diag();
  SQLPOINTER token = nullptr;
  EXPECT_EQ(SQL_ERROR, SQLParamData(db_.stmt, &token));
  EXPECT_NE(std::string::npos, db_.States().find("22026")) << db_.States();
  nothingLeft("too short");
  EXPECT_NE(std::string::npos, emu_.RequestLog().find("exec sp_droporphans if @@trancount > 0 commit tran"));
  // The whole exchange still works.
  start();
  ASSERT_EQ(SQL_SUCCESS, Put(i, 4096)) << Diag();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLParamData(db_.stmt, &token))) << Diag();
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select t, i from lc"))) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
  EXPECT_TRUE(ReadAll(1, SQL_C_CHAR) == t);
  EXPECT_TRUE(ReadAll(2, SQL_C_BINARY) == i);
  EXPECT_EQ(0, Scalar("select @@trancount"));
}

// Between two values of unknown length the statement keeps the wire: no
// other statement of the connection runs inside the transaction that holds
// the orphans, and once the values are in, it can.
TEST_F(LongData, SequenceHoldsTheWireBetweenValues) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table lw (t text null, i image null)"))) << Diag();
  SQLFreeStmt(db_.stmt, SQL_CLOSE);
  SQLHSTMT other = SQL_NULL_HSTMT;
  ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, db_.dbc, &other));
  const Bytes t = Text(3000, 8), i = Binary(5000, 9);
  char tt = 0, ti = 0;
  SQLLEN it = SQL_DATA_AT_EXEC, ii = SQL_DATA_AT_EXEC;
  SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, t.size(), 0, &tt, 0, &it);
  SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, i.size(), 0, &ti, 0, &ii);
  auto otherRuns = [&]() {
    SQLFreeStmt(other, SQL_CLOSE);
    SQLWCHAR sql[] = {'s', 'e', 'l', 'e', 'c', 't', ' ', '1', 0};
    return SQL_SUCCEEDED(SQLExecDirectW(other, sql, SQL_NTS));
  };
  ASSERT_EQ(SQL_NEED_DATA, Exec("insert into lw (t, i) values (?, ?)")) << Diag();
  EXPECT_FALSE(otherRuns()) << "the held statement keeps the wire";
  SQLPOINTER token = nullptr;
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token));
  ASSERT_EQ(SQL_SUCCESS, Put(t, 1000)) << Diag();
  EXPECT_FALSE(otherRuns());
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token));
  EXPECT_FALSE(otherRuns());
  EXPECT_NE(std::string::npos, marl::test::FirstDiag(SQL_HANDLE_STMT, other).find("HY000"))
      << marl::test::FirstDiag(SQL_HANDLE_STMT, other);
  ASSERT_EQ(SQL_SUCCESS, Put(i, 2000)) << Diag();
  EXPECT_FALSE(otherRuns());
  ASSERT_TRUE(SQL_SUCCEEDED(SQLParamData(db_.stmt, &token))) << Diag();
  EXPECT_TRUE(otherRuns()) << marl::test::FirstDiag(SQL_HANDLE_STMT, other);
  SQLFreeHandle(SQL_HANDLE_STMT, other);
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select t, i from lw"))) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
  EXPECT_TRUE(ReadAll(1, SQL_C_CHAR) == t);
  EXPECT_TRUE(ReadAll(2, SQL_C_BINARY) == i);
  EXPECT_EQ(0, Scalar("select @@trancount"));
}

// A cancel while the held statement itself runs (every request waits a
// moment in the emulator) cuts the batch short of its commit: the
// transaction the driver began for the orphans must not stay open, an
// outer transaction of the application's own stays, and no row is left.
TEST(LongDataCancel, CancelDuringTheFinalStatementClosesTheTransaction) {
  marl::test::Emulator emu{std::vector<std::string>{"--events", "--delay", "0.5"}};
  marl::test::Session db(emu);
  ASSERT_TRUE(db.connected);
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("create table lk (t text null)"))) << db.Diag();
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("begin tran"))) << db.Diag();
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  const Bytes t = Text(500000, 10);
  char tt = 0;
  SQLLEN it = SQL_DATA_AT_EXEC;
  SQLBindParameter(db.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, t.size(), 0, &tt, 0, &it);
  ASSERT_EQ(SQL_NEED_DATA, db.Exec("insert into lk (t) values (?)")) << db.Diag();
  SQLPOINTER token = nullptr;
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db.stmt, &token));
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(db.stmt, const_cast<unsigned char*>(t.data()), SQLLEN(t.size()))) << db.Diag();
  emu.DrainEvents();
  const pid_t caller = gettid();
  SQLRETURN cancelled = SQL_ERROR;
  std::thread canceller([&] {
    EXPECT_NE(emu.WaitForRequest("batch"), "");
    EXPECT_TRUE(marl::test::WaitUntilBlocked(caller));
    cancelled = SQLCancel(db.stmt);
  });
  const SQLRETURN rc = SQLParamData(db.stmt, &token);
  canceller.join();
  EXPECT_EQ(SQL_SUCCESS, cancelled);
  EXPECT_EQ(SQL_ERROR, rc);
  EXPECT_NE(std::string::npos, db.States().find("HY008")) << db.States();
  auto scalar = [&](const std::string& sql) {
    SQLFreeStmt(db.stmt, SQL_CLOSE);
    SQLFreeStmt(db.stmt, SQL_RESET_PARAMS);
    SQLINTEGER v = -1;
    if (!SQL_SUCCEEDED(db.Exec(sql)) || SQLFetch(db.stmt) != SQL_SUCCESS) {
      ADD_FAILURE() << sql << ": " << db.Diag();
      return v;
    }
    SQLGetData(db.stmt, 1, SQL_C_SLONG, &v, 0, nullptr);
    SQLFreeStmt(db.stmt, SQL_CLOSE);
    return v;
  };
  EXPECT_EQ(1, scalar("select @@trancount"));
  EXPECT_EQ(0, scalar("select count(*) from lk"));
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  EXPECT_TRUE(SQL_SUCCEEDED(db.Exec("commit tran"))) << db.Diag();
  EXPECT_EQ(0, scalar("select @@trancount"));
}

// TDS 4.2: the statement runs with marker values, the values go into the
// first row by its text pointer (UPDATETEXT BULK) and are copied to the
// other rows the statement wrote.
// TDS 7.0: an UPDATE whose target is an alias of its own FROM clause makes
// the orphan of its value for the table the alias stands for.
TEST_F(LongData, UpdateTargetAliasNamesItsTableForTheOrphan) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table la (id int, t text null) create table lb (id int, k int) "
                                 "insert into la values (1, 'a') insert into la values (2, 'b') "
                                 "insert into lb values (1, 1) insert into lb values (2, 2)")))
      << Diag();
  const Bytes big = Text(500000, 24);
  const std::string bigText(big.begin(), big.end());
  for (const char* sql : {"update a set t = ? from la a, lb where a.id = lb.id and lb.k = 1",
                          "update a set t = ? from la as a join lb on a.id = lb.id where lb.k = 2"}) {
    SCOPED_TRACE(sql);
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    char token = 0;
    SQLLEN length = SQL_DATA_AT_EXEC;
    SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, big.size(), 0, &token, 0, &length);
    EXPECT_TRUE(SQL_SUCCEEDED(Feed(Exec(sql), {{&token, &big}}, {65536}))) << Diag();
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  }
  EXPECT_EQ(2, Scalar("select count(*) from la where datalength(t) = " + std::to_string(big.size())));
  EXPECT_NE(std::string::npos, emu_.RequestLog().find("sp_createorphan '[la].[t]'"));
  EXPECT_EQ(0, Scalar("select @@trancount"));
}

class LongData42 : public LongData {
 protected:
  LongData42() : LongData(std::vector<std::string>{"--refuse-login7", "--version", "6.5"}) {}
};

// TDS 4.2: NULL is a long value without a text pointer; a pointer with no
// bytes behind it is an empty value. Written by values at execution and by
// a literal, each reads back as it was written, bound and by SQLGetData.
TEST_F(LongData42, EmptyIsNotNull) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table le (id int, t text null, i image null)"))) << Diag();
  SQLFreeStmt(db_.stmt, SQL_CLOSE);
  SQLINTEGER id = 1;
  SQLLEN it = SQL_DATA_AT_EXEC, ii = SQL_DATA_AT_EXEC;
  char tt = 0, ti = 0;
  SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 1000, 0, &tt, 0, &it);
  SQLBindParameter(db_.stmt, 3, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, 1000, 0, &ti, 0, &ii);
  ASSERT_EQ(SQL_NEED_DATA, Exec("insert into le (id, t, i) values (?, ?, ?)")) << Diag();
  SQLPOINTER token = nullptr;
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token));
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, &tt, 0)) << Diag();
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token));
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, nullptr, SQL_NULL_DATA)) << Diag();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLParamData(db_.stmt, &token))) << Diag();
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  SQLFreeStmt(db_.stmt, SQL_CLOSE);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("insert into le (id, t, i) values (2, '', null)"))) << Diag();
  // What the server holds.
  EXPECT_EQ(0, Scalar("select count(*) from le where t is null"));
  EXPECT_EQ(2, Scalar("select count(*) from le where i is null"));
  // Bound.
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select t, i from le order by id"))) << Diag();
  char tb[8] = "x";
  unsigned char ib[8] = {};
  SQLLEN tind = 5, iind = 5;
  SQLBindCol(db_.stmt, 1, SQL_C_CHAR, tb, sizeof tb, &tind);
  SQLBindCol(db_.stmt, 2, SQL_C_BINARY, ib, sizeof ib, &iind);
  for (int row = 1; row <= 2; ++row) {
    SCOPED_TRACE(row);
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
    EXPECT_EQ(0, tind);
    EXPECT_STREQ("", tb);
    EXPECT_EQ(SQL_NULL_DATA, iind);
  }
  SQLFreeStmt(db_.stmt, SQL_CLOSE);
  SQLFreeStmt(db_.stmt, SQL_UNBIND);
  // By SQLGetData.
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select t, i from le order by id"))) << Diag();
  for (int row = 1; row <= 2; ++row) {
    SCOPED_TRACE(row);
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
    tb[0] = 'x';
    tind = 5;
    EXPECT_EQ(SQL_SUCCESS, SQLGetData(db_.stmt, 1, SQL_C_CHAR, tb, sizeof tb, &tind)) << Diag();
    EXPECT_EQ(0, tind);
    EXPECT_STREQ("", tb);
    EXPECT_EQ(SQL_SUCCESS, SQLGetData(db_.stmt, 2, SQL_C_BINARY, ib, sizeof ib, &iind)) << Diag();
    EXPECT_EQ(SQL_NULL_DATA, iind);
  }
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(db_.stmt));
}

TEST_F(LongData42, ValuesGoByTextPointersAndAreCopiedToEveryRow) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table l4 (id int, grp int, t text null, i image null)"))) << Diag();
  const Bytes t = Text(300000, 11), i = Binary(700000, 12);
  char tt = 0, ti = 0;
  SQLINTEGER id = 0, grp = 1;
  for (SQLINTEGER row = 1; row <= 3; ++row) {
    SCOPED_TRACE(row);
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    id = row;
    // Unknown lengths for the first row, announced ones for the others.
    SQLLEN it = row == 1 ? SQL_DATA_AT_EXEC : SQL_LEN_DATA_AT_EXEC(SQLLEN(t.size()));
    SQLLEN ii = row == 1 ? SQL_DATA_AT_EXEC : SQL_LEN_DATA_AT_EXEC(SQLLEN(i.size()));
    SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
    SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, t.size(), 0, &tt, 0, &it);
    SQLBindParameter(db_.stmt, 3, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, i.size(), 0, &ti, 0, &ii);
    ASSERT_TRUE(SQL_SUCCEEDED(Feed(Exec("insert into l4 (id, grp, t, i) values (?, 1, ?, ?)"), {{&tt, &t}, {&ti, &i}},
                                   {row == 3 ? size_t(65536) : size_t(1024), 65536})))
        << Diag() << "\n" << emu_.RequestLog().substr(0, 3000);
    SQLLEN count = 0;
    SQLRowCount(db_.stmt, &count);
    EXPECT_EQ(1, count);
  }
  // One UPDATE of the three rows (their t made NULL first for one of them:
  // a row without a value has no text pointer before the update).
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("update l4 set t = null where id = 2"))) << Diag();
  const Bytes t2 = Text(500000, 13), i2 = Binary(100000, 14);
  SQLFreeStmt(db_.stmt, SQL_CLOSE);
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  SQLLEN it = SQL_DATA_AT_EXEC, ii = SQL_LEN_DATA_AT_EXEC(SQLLEN(i2.size()));
  SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, t2.size(), 0, &tt, 0, &it);
  SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, i2.size(), 0, &ti, 0, &ii);
  SQLBindParameter(db_.stmt, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &grp, 0, nullptr);
  ASSERT_TRUE(SQL_SUCCEEDED(Feed(Exec("update l4 set t = ?, i = ? where grp = ?"), {{&tt, &t2}, {&ti, &i2}},
                                 {4096, 65536})))
      << Diag();
  SQLLEN count = 0;
  SQLRowCount(db_.stmt, &count);
  EXPECT_EQ(3, count);
  // An UPDATE that matches no row asks for no value.
  grp = 9;
  EXPECT_EQ(SQL_NO_DATA, Exec("update l4 set t = ?, i = ? where grp = ?")) << Diag();
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select t, i from l4 order by id"))) << Diag();
  for (int row = 1; row <= 3; ++row) {
    SCOPED_TRACE(row);
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
    EXPECT_TRUE(ReadAll(1, SQL_C_CHAR) == t2);
    EXPECT_TRUE(ReadAll(2, SQL_C_BINARY) == i2);
  }
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(db_.stmt));
  const std::string log = emu_.RequestLog();
  EXPECT_NE(std::string::npos, log.find("TEXTPTR([t]),TEXTPTR([i]) FROM [l4]"));
  EXPECT_NE(std::string::npos, log.find("UPDATETEXT BULK [l4].[t] 0x"));
  EXPECT_NE(std::string::npos, log.find("UPDATETEXT [l4].[i] 0x"));
  EXPECT_EQ(std::string::npos, log.find("sp_createorphan"));
}

// TDS 4.2 with text pointers whose first byte is 0: a pointer is there by
// its length, whatever its bytes. A NULL at execution empties the rows, a
// value reaches every row the statement wrote.
class LongData42ZeroPointers : public LongData {
 protected:
  LongData42ZeroPointers()
      : LongData(std::vector<std::string>{"--refuse-login7", "--version", "6.5", "--textptr-zero-first"}) {}

  // Runs sql with one text value at execution: `value`, or NULL when null.
  SQLRETURN RunWithText(const std::string& sql, const Bytes& value, bool null) {
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    char token = 0;
    SQLLEN length = SQL_DATA_AT_EXEC;
    SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 400000, 0, &token, 0, &length);
    SQLRETURN rc = Exec(sql);
    if (rc != SQL_NEED_DATA) return rc;
    SQLPOINTER got = nullptr;
    rc = SQLParamData(db_.stmt, &got);
    if (rc != SQL_NEED_DATA) return rc;
    rc = null ? SQLPutData(db_.stmt, nullptr, SQL_NULL_DATA) : Put(value, 65536);
    if (rc != SQL_SUCCESS) return rc;
    rc = SQLParamData(db_.stmt, &got);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    return rc;
  }

  // The text of each row by id ("<null>" for NULL).
  std::vector<std::string> Texts(const std::string& table) {
    std::vector<std::string> out;
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    if (!SQL_SUCCEEDED(Exec("select t from " + table + " order by id"))) {
      ADD_FAILURE() << Diag();
      return out;
    }
    while (SQLFetch(db_.stmt) == SQL_SUCCESS) {
      bool isNull = false;
      const Bytes b = ReadAll(1, SQL_C_CHAR, &isNull);
      out.push_back(isNull ? "<null>" : std::string(b.begin(), b.end()));
    }
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    return out;
  }
};

TEST_F(LongData42ZeroPointers, NullAndValuesReachEveryRow) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table lz (id int, grp int, t text null)"))) << Diag();
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("insert into lz values (1, 1, 'a') insert into lz values (2, 1, 'b') "
                                 "insert into lz values (3, 2, 'c')")))
      << Diag();
  const Bytes big = Text(300000, 21);
  const std::string bigText(big.begin(), big.end());
  using Rows = std::vector<std::string>;
  // One row, then several: a NULL, then a value.
  EXPECT_TRUE(SQL_SUCCEEDED(RunWithText("update lz set t = ? where id = 3", {}, true))) << Diag();
  EXPECT_EQ((Rows{"a", "b", "<null>"}), Texts("lz"));
  EXPECT_TRUE(SQL_SUCCEEDED(RunWithText("update lz set t = ? where grp = 1", {}, true))) << Diag();
  EXPECT_EQ((Rows{"<null>", "<null>", "<null>"}), Texts("lz"));
  EXPECT_TRUE(SQL_SUCCEEDED(RunWithText("update lz set t = ? where grp = 1", big, false))) << Diag();
  EXPECT_EQ((Rows{bigText, bigText, "<null>"}), Texts("lz"));
  EXPECT_TRUE(SQL_SUCCEEDED(RunWithText("update lz set t = ? where id > 0", {}, true))) << Diag();
  EXPECT_EQ((Rows{"<null>", "<null>", "<null>"}), Texts("lz"));
  // A row the statement inserts.
  EXPECT_TRUE(SQL_SUCCEEDED(RunWithText("insert into lz (id, grp, t) values (4, 3, ?)", {}, true))) << Diag();
  EXPECT_EQ(1, Scalar("select count(*) from lz where id = 4 and t is null"));
  EXPECT_EQ(0, Scalar("select @@trancount"));
}

// TDS 4.2: an UPDATE with a FROM clause of its own (a table list or a join)
// finds the rows of its values by that clause.
TEST_F(LongData42ZeroPointers, UpdateWithItsOwnFromClause) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table ta (id int, t text null) create table tb (id int, k int)"))) << Diag();
  const Bytes big = Text(200000, 22);
  const std::string bigText(big.begin(), big.end());
  using Rows = std::vector<std::string>;
  struct Case {
    const char* sql;
    bool null;
    Rows want;
  } cases[] = {
      // Row 2 matches two rows of tb: it takes the value once.
      {"update ta set t = ? from ta, tb where ta.id = tb.id and tb.k = 1", false, {bigText, bigText, "c"}},
      {"update ta set t = ? from ta, tb where ta.id = tb.id and tb.k = 1", true, {"<null>", "<null>", "c"}},
      {"update ta set t = ? from ta join tb on ta.id = tb.id where tb.k = 2", false, {"a", "b", bigText}},
      {"UPDATE ta SET t = ? FROM ta INNER JOIN tb ON ta.id = tb.id WHERE tb.k = 2", true, {"a", "b", "<null>"}},
      // The target is an alias of the FROM clause: the text writes name its table.
      {"update a set t = ? from ta a, tb where a.id = tb.id and tb.k = 1", false, {bigText, bigText, "c"}},
      {"update A set t = ? from tb, ta AS a where a.id = tb.id and tb.k = 1", true, {"<null>", "<null>", "c"}},
      {"update a set t = ? from ta as a join tb on a.id = tb.id where tb.k = 2", false, {"a", "b", bigText}},
      {"update [a] set t = ? from [ta] [a] inner join tb on a.id = tb.id where tb.k = 2", true, {"a", "b", "<null>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + (c.null ? " (NULL)" : ""));
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    ASSERT_NE(SQL_ERROR, Exec("delete from ta delete from tb")) << Diag();
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("insert into ta values (1, 'a') insert into ta values (2, 'b') "
                                   "insert into ta values (3, 'c') insert into tb values (1, 1) "
                                   "insert into tb values (2, 1) insert into tb values (2, 1) "
                                   "insert into tb values (3, 2)")))
        << Diag();
    EXPECT_TRUE(SQL_SUCCEEDED(RunWithText(c.sql, big, c.null))) << Diag();
    EXPECT_EQ(c.want, Texts("ta"));
    EXPECT_EQ(0, Scalar("select @@trancount"));
  }
}

// TDS 4.2: an UPDATE whose target alias stands for no one table of its FROM
// clause is refused before anything reaches the server.
TEST_F(LongData42ZeroPointers, UpdateTargetAliasOfNoOneTableIsRefused) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table ra (id int, t text null) create table rb (id int) "
                                 "insert into ra values (1, 'a') insert into rb values (1)")))
      << Diag();
  for (const char* sql : {"update x set t = ? from ra x, rb x where x.id = 1",
                          "update x set t = ? from (select * from ra) x, rb where x.id = rb.id"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(SQL_ERROR, RunWithText(sql, Text(100000, 23), false));
    EXPECT_NE(std::string::npos, Diag().find("not one table of its FROM clause")) << Diag();
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    EXPECT_EQ(std::string::npos, emu_.RequestLog().find(std::string(sql).substr(20)));
  }
  EXPECT_EQ((std::vector<std::string>{"a"}), Texts("ra"));
  EXPECT_EQ(0, Scalar("select @@trancount"));
}

}  // namespace
