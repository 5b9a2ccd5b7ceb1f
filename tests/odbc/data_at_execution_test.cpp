// Values supplied at execution time (SQLParamData / SQLPutData) on TDS 7.0
// and 4.2: pieces of every size into character, wide, binary and long
// columns read back byte for byte; NULL and empty values; arrays with
// ignored sets; cancel in the middle of a value; and the errors of a wrong
// piece sequence or a piece too long for its column.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Protocol {
  const char* name;
  std::vector<std::string> emulatorArgs;
  bool tds7;
};

void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

// The whole value of column col of the current row as cType bytes.
Bytes ReadValue(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT cType, bool* isNull = nullptr) {
  Bytes out;
  unsigned char buf[40000];
  const size_t terminator = cType == SQL_C_CHAR ? 1 : cType == SQL_C_WCHAR ? 2 : 0;
  for (;;) {
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(stmt, col, cType, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) {
      ADD_FAILURE() << marl::test::FirstDiag(SQL_HANDLE_STMT, stmt);
      break;
    }
    if (ind == SQL_NULL_DATA) {
      if (isNull != nullptr) *isNull = true;
      break;
    }
    const size_t n = ind == SQL_NO_TOTAL || size_t(ind) + terminator > sizeof buf ? sizeof buf - terminator
                                                                                     : size_t(ind);
    out.insert(out.end(), buf, buf + n);
    if (rc == SQL_SUCCESS) break;
  }
  return out;
}

class DataAtExecution : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db_.dbc);
    // SQL_C_WCHAR buffers hold UTF-16.
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(db_.dbc, 1061, reinterpret_cast<SQLPOINTER>(1), SQL_IS_UINTEGER));
  }
  SQLRETURN Exec(const std::string& sql) { return db_.Exec(sql); }
  std::string Diag() { return marl::test::FirstDiag(SQL_HANDLE_STMT, db_.stmt); }
  std::string State() { return Diag().substr(0, 5); }

  // Answers every SQLParamData with the value of the parameter whose token
  // it names, in pieces of `piece` bytes. Returns the final result.
  SQLRETURN Feed(SQLRETURN rc, const std::vector<std::pair<void*, const Bytes*>>& values, size_t piece) {
    while (rc == SQL_NEED_DATA) {
      SQLPOINTER token = nullptr;
      rc = SQLParamData(db_.stmt, &token);
      if (rc != SQL_NEED_DATA) break;
      const Bytes* v = nullptr;
      for (const auto& [t, b] : values)
        if (t == token) v = b;
      if (v == nullptr) {
        ADD_FAILURE() << "unknown token";
        return SQL_ERROR;
      }
      if (v->empty()) {
        EXPECT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<unsigned char*>(v->data()), 0)) << Diag();
      }
      for (size_t at = 0; at < v->size(); at += piece) {
        const size_t n = std::min(piece, v->size() - at);
        const SQLRETURN p = SQLPutData(db_.stmt, const_cast<unsigned char*>(v->data() + at), SQLLEN(n));
        if (!SQL_SUCCEEDED(p)) return p;
      }
    }
    return rc;
  }

  // The whole value of column col of the current row as cType bytes.
  Bytes ReadAll(SQLUSMALLINT col, SQLSMALLINT cType, bool* isNull = nullptr) {
    return ReadValue(db_.stmt, col, cType, isNull);
  }

  marl::test::Emulator emu_{GetParam().emulatorArgs};
  marl::test::Session db_{emu_};
};

// Printable text of n bytes (no two pieces alike; quotes inside).
Bytes Text(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = "abc'def ghij\"klmnop?qrstuvwxyz0123456789"[(i * 7 + seed + i / 13) % 40];
  return b;
}

Bytes Binary(size_t n, unsigned seed) { return marl::test::PseudoRandomBytes(n, seed); }

// UTF-16 text of n units; beyond Latin-1 on TDS 7 only.
Bytes Wide(size_t n, unsigned seed, bool tds7) {
  Bytes b(n * 2);
  const char16_t extra[] = {u'\u00e9', u'\u0416', u'\u4e2d', u'\''};
  for (size_t i = 0; i < n; ++i) {
    char16_t c = char16_t(u'a' + (i + seed) % 26);
    if (tds7 && i % 5 == 1) c = extra[(i / 5) % 4];
    if (!tds7 && i % 9 == 4) c = u'\'';
    std::memcpy(&b[i * 2], &c, 2);
  }
  return b;
}

struct Case {
  const char* column;    // declared type
  SQLSMALLINT sqlType;
  SQLSMALLINT cType;     // bound and read back as
  size_t bytes;          // value length
  size_t piece;          // SQLPutData piece length
  bool announced;        // SQL_LEN_DATA_AT_EXEC(n), else SQL_DATA_AT_EXEC
};

Bytes ValueFor(const Case& c, unsigned seed, bool tds7) {
  if (c.cType == SQL_C_BINARY) return Binary(c.bytes, seed);
  if (c.cType == SQL_C_WCHAR) return Wide(c.bytes / 2, seed, tds7);
  return Text(c.bytes, seed);
}

// INSERT and then UPDATE of one value in pieces, for each column type and
// piece size; read back identical.
TEST_P(DataAtExecution, PiecesIntoEveryColumnTypeReadBackIdentical) {
  const bool tds7 = GetParam().tds7;
  const size_t shortMax = tds7 ? 8000 : 255;
  // A 4.2 server has no wide types: wide data goes into its code-page
  // columns there.
  const char* wideShort = tds7 ? "nvarchar" : "varchar";
  const char* wideLong = tds7 ? "ntext" : "text";
  const SQLSMALLINT wideShortType = tds7 ? SQL_WVARCHAR : SQL_VARCHAR;
  const SQLSMALLINT wideLongType = tds7 ? SQL_WLONGVARCHAR : SQL_LONGVARCHAR;
  const std::vector<Case> cases = {
      {"varchar", SQL_VARCHAR, SQL_C_CHAR, shortMax, 1, true},
      {"varchar", SQL_VARCHAR, SQL_C_CHAR, shortMax, 1024, false},
      {wideShort, wideShortType, SQL_C_WCHAR, tds7 ? size_t{8000} : size_t{510}, 2, false},
      {wideShort, wideShortType, SQL_C_WCHAR, tds7 ? size_t{8000} : size_t{510}, 1024, true},
      {"varbinary", SQL_VARBINARY, SQL_C_BINARY, shortMax, 1, false},
      {"varbinary", SQL_VARBINARY, SQL_C_BINARY, shortMax, 1024, true},
      {"text", SQL_LONGVARCHAR, SQL_C_CHAR, 3000, 1, true},
      {"text", SQL_LONGVARCHAR, SQL_C_CHAR, 1 << 20, 65536, false},
      {wideLong, wideLongType, SQL_C_WCHAR, 100000, 1024, false},
      {wideLong, wideLongType, SQL_C_WCHAR, 600000, 65536, true},
      {"image", SQL_LONGVARBINARY, SQL_C_BINARY, 5000, 1, false},
      {"image", SQL_LONGVARBINARY, SQL_C_BINARY, 1 << 20, 65536, true},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " of " + std::to_string(c.bytes) + " in pieces of " +
                 std::to_string(c.piece) + (c.announced ? ", announced" : ""));
    const std::string size = std::string(c.column).find("var") != std::string::npos
                                 ? "(" + std::to_string(c.cType == SQL_C_WCHAR ? c.bytes / 2 : c.bytes) + ")"
                                 : "";
    Exec("drop table t");
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table t (id int, v " + std::string(c.column) + size + " null)")))
        << Diag();
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    for (int round = 0; round < 2; ++round) {
      const Bytes value = ValueFor(c, seed++, tds7);
      SQLINTEGER id = 7;
      char token = 0;
      SQLLEN ind = c.announced ? SQL_LEN_DATA_AT_EXEC(SQLLEN(value.size())) : SQL_DATA_AT_EXEC;
      SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
      SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
      const SQLULEN columnSize = c.cType == SQL_C_WCHAR ? c.bytes / 2 : c.bytes;
      ASSERT_TRUE(SQL_SUCCEEDED(
          SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, c.cType, c.sqlType, columnSize, 0, &token, 0, &ind)))
          << Diag();
      const std::string sql = round == 0 ? "insert into t (id, v) values (?, ?)" : "update t set v = ? where id = ?";
      if (round == 1) {
        SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, c.cType, c.sqlType, columnSize, 0, &token, 0, &ind);
        SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
      }
      const SQLRETURN rc = Feed(Exec(sql), {{&token, &value}}, c.piece);
      ASSERT_TRUE(SQL_SUCCEEDED(rc)) << Diag();
      SQLFreeStmt(db_.stmt, SQL_CLOSE);
      SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
      ASSERT_TRUE(SQL_SUCCEEDED(Exec("select v from t where id = 7"))) << Diag();
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
      const Bytes back = ReadAll(1, c.cType);
      EXPECT_EQ(value.size(), back.size());
      EXPECT_TRUE(value == back);
      EXPECT_EQ(SQL_NO_DATA, SQLFetch(db_.stmt));
      SQLFreeStmt(db_.stmt, SQL_CLOSE);
    }
  }
}

// Several long values in one statement beside short bound ones, in INSERT
// and UPDATE; NULL and empty values given at execution.
TEST_P(DataAtExecution, SeveralValuesMixedWithBoundOnes) {
  const bool tds7 = GetParam().tds7;
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(std::string("create table #m (id int, a text null, s varchar(20) null, ") +
                                 "b image null, w " + (tds7 ? "ntext" : "text") + " null, e varchar(10) null)")))
      << Diag();
  const Bytes a = Text(300000, 3), b = Binary(200000, 4), w = Wide(50000, 5, tds7), empty;
  SQLINTEGER id = 1;
  char ta = 0, tb = 0, tw = 0, te = 0;
  char shortText[] = "short, 'one'";
  SQLLEN ia = SQL_DATA_AT_EXEC, ib = SQL_LEN_DATA_AT_EXEC(SQLLEN(b.size())), iw = SQL_DATA_AT_EXEC,
         ie = SQL_DATA_AT_EXEC, is = SQL_NTS;
  SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, a.size(), 0, &ta, 0, &ia);
  SQLBindParameter(db_.stmt, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, shortText, 0, &is);
  SQLBindParameter(db_.stmt, 4, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, b.size(), 0, &tb, 0, &ib);
  SQLBindParameter(db_.stmt, 5, SQL_PARAM_INPUT, SQL_C_WCHAR, tds7 ? SQL_WLONGVARCHAR : SQL_LONGVARCHAR, w.size() / 2, 0, &tw, 0, &iw);
  SQLBindParameter(db_.stmt, 6, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, &te, 0, &ie);
  ASSERT_TRUE(SQL_SUCCEEDED(Feed(Exec("insert into #m values (?, ?, ?, ?, ?, ?)"),
                                 {{&ta, &a}, {&tb, &b}, {&tw, &w}, {&te, &empty}}, 4096)))
      << Diag();
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select a, s, b, w, e from #m"))) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
  EXPECT_TRUE(ReadAll(1, SQL_C_CHAR) == a);
  const Bytes s = ReadAll(2, SQL_C_CHAR);
  EXPECT_EQ("short, 'one'", std::string(s.begin(), s.end()));
  EXPECT_TRUE(ReadAll(3, SQL_C_BINARY) == b);
  EXPECT_TRUE(ReadAll(4, SQL_C_WCHAR) == w);
  bool isNull = false;
  // A 4.2 server keeps an empty string as one blank.
  const Bytes e = ReadAll(5, SQL_C_CHAR, &isNull);
  EXPECT_EQ(tds7 ? "" : " ", std::string(e.begin(), e.end()));
  EXPECT_FALSE(isNull);
  SQLFreeStmt(db_.stmt, SQL_CLOSE);

  // UPDATE: one value NULL, the other new; the bound key in the WHERE.
  const Bytes a2 = Text(70000, 9);
  ia = SQL_LEN_DATA_AT_EXEC(SQLLEN(a2.size()));
  ib = SQL_DATA_AT_EXEC;
  SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, a2.size(), 0, &ta, 0, &ia);
  SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, 10, 0, &tb, 0, &ib);
  SQLBindParameter(db_.stmt, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  SQLRETURN rc = Exec("update #m set a = ?, b = ? where id = ?");
  SQLPOINTER token = nullptr;
  ASSERT_EQ(SQL_NEED_DATA, rc) << Diag();
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token));
  EXPECT_EQ(&ta, token);
  for (size_t at = 0; at < a2.size(); at += 65536)
    ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<unsigned char*>(a2.data() + at),
                                      SQLLEN(std::min<size_t>(65536, a2.size() - at))))
        << Diag();
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token));
  EXPECT_EQ(&tb, token);
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, nullptr, SQL_NULL_DATA)) << Diag();
  // Nothing may follow a NULL (on 7.0 the long-data failure is said too).
  EXPECT_EQ(SQL_ERROR, SQLPutData(db_.stmt, &tb, 1));
  EXPECT_NE(std::string::npos, db_.States().find("HY020")) << db_.States();
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  // The failed sequence left nothing behind: run it again to its end.
  SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, a2.size(), 0, &ta, 0, &ia);
  SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, 10, 0, &tb, 0, &ib);
  SQLBindParameter(db_.stmt, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  rc = Exec("update #m set a = ?, b = ? where id = ?");
  ASSERT_EQ(SQL_NEED_DATA, rc) << Diag();
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token)) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<unsigned char*>(a2.data()), SQLLEN(a2.size())));
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token));
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, nullptr, SQL_NULL_DATA)) << Diag();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLParamData(db_.stmt, &token))) << Diag();
  SQLLEN count = 0;
  SQLRowCount(db_.stmt, &count);
  EXPECT_EQ(1, count);
  SQLFreeStmt(db_.stmt, SQL_CLOSE);
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select a, b, w from #m"))) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
  EXPECT_TRUE(ReadAll(1, SQL_C_CHAR) == a2);
  isNull = false;
  ReadAll(2, SQL_C_BINARY, &isNull);
  EXPECT_TRUE(isNull);
  EXPECT_TRUE(ReadAll(3, SQL_C_WCHAR) == w);
}

// An array of three sets, the second ignored: values are asked for the
// first and third only, and those rows arrive.
TEST_P(DataAtExecution, ArrayWithAnIgnoredSet) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #r (id int, v text null)"))) << Diag();
  SQLINTEGER ids[3] = {1, 2, 3};
  char tokens[3] = {0, 0, 0};
  SQLLEN inds[3] = {SQL_DATA_AT_EXEC, SQL_DATA_AT_EXEC, SQL_DATA_AT_EXEC};
  SQLUSMALLINT operations[3] = {SQL_PARAM_PROCEED, SQL_PARAM_IGNORE, SQL_PARAM_PROCEED};
  SQLUSMALLINT status[3] = {99, 99, 99};
  SQLSetStmtAttr(db_.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0);
  SQLSetStmtAttr(db_.stmt, SQL_ATTR_PARAM_OPERATION_PTR, operations, 0);
  SQLSetStmtAttr(db_.stmt, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
  SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, ids, 0, nullptr);
  SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 100000, 0, tokens, 1, inds);
  SQLRETURN rc = Exec("insert into #r values (?, ?)");
  std::vector<std::string> sent;
  while (rc == SQL_NEED_DATA) {
    SQLPOINTER token = nullptr;
    rc = SQLParamData(db_.stmt, &token);
    if (rc != SQL_NEED_DATA) break;
    const std::string v = "value " + std::to_string(sent.size()) + std::string(5000, 'x');
    sent.push_back(v);
    ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<char*>(v.data()), SQLLEN(v.size()))) << Diag();
  }
  ASSERT_TRUE(SQL_SUCCEEDED(rc)) << Diag();
  ASSERT_EQ(2u, sent.size());
  while (SQL_SUCCEEDED(SQLMoreResults(db_.stmt))) {
  }
  EXPECT_EQ(SQL_PARAM_SUCCESS, status[0]);
  EXPECT_EQ(SQL_PARAM_UNUSED, status[1]);
  EXPECT_EQ(SQL_PARAM_SUCCESS, status[2]);
  SQLFreeStmt(db_.stmt, SQL_CLOSE);
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  SQLSetStmtAttr(db_.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select id, v from #r order by id"))) << Diag();
  for (int row : {1, 3}) {
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
    SQLINTEGER id = 0;
    SQLGetData(db_.stmt, 1, SQL_C_SLONG, &id, 0, nullptr);
    EXPECT_EQ(row, id);
    const Bytes v = ReadAll(2, SQL_C_CHAR);
    EXPECT_EQ(sent[row == 1 ? 0 : 1], std::string(v.begin(), v.end()));
  }
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(db_.stmt));
}

// A prepared statement executed twice, each time with its value in pieces,
// and a cancelled execution between the two.
TEST_P(DataAtExecution, PreparedStatementExecutedTwice) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #p (id int, v text null)"))) << Diag();
  SQLFreeStmt(db_.stmt, SQL_CLOSE);
  std::u16string sql = u"insert into #p values (?, ?)";
  ASSERT_EQ(SQL_SUCCESS, SQLPrepareW(db_.stmt, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS)) << Diag();
  SQLINTEGER id = 0;
  char token = 0;
  SQLLEN ind = SQL_DATA_AT_EXEC;
  SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 100000, 0, &token, 0, &ind);
  std::vector<Bytes> values = {Text(70000, 1), Text(12345, 2)};
  for (SQLINTEGER i = 0; i < 2; ++i) {
    id = i;
    ASSERT_TRUE(SQL_SUCCEEDED(Feed(SQLExecute(db_.stmt), {{&token, &values[i]}}, 8192))) << Diag();
    if (i == 0) {
      SQLPOINTER t = nullptr;
      ASSERT_EQ(SQL_NEED_DATA, SQLExecute(db_.stmt)) << Diag();
      ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &t)) << Diag();
      ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<char*>("dropped"), 7)) << Diag();
      ASSERT_EQ(SQL_SUCCESS, SQLCancel(db_.stmt)) << Diag();
    }
  }
  SQLFreeStmt(db_.stmt, SQL_CLOSE);
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select v from #p order by id"))) << Diag();
  for (const Bytes& v : values) {
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
    EXPECT_TRUE(ReadAll(1, SQL_C_CHAR) == v);
  }
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(db_.stmt));
}

// SQLCancel between pieces ends the request: no row, the statement and
// the connection run the next statement.
TEST_P(DataAtExecution, CancelInTheMiddleLeavesNothingBehind) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #c (v image null)"))) << Diag();
  const Bytes v = Binary(300000, 8);
  char token = 0;
  SQLLEN ind = SQL_LEN_DATA_AT_EXEC(SQLLEN(v.size()));
  SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, v.size(), 0, &token, 0, &ind);
  ASSERT_EQ(SQL_NEED_DATA, Exec("insert into #c values (?)")) << Diag();
  SQLPOINTER t = nullptr;
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &t));
  ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<unsigned char*>(v.data()), 65536)) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLCancel(db_.stmt)) << Diag();
  EXPECT_EQ(SQL_ERROR, SQLParamData(db_.stmt, &t));
  EXPECT_EQ("HY010", State());
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select count(*) from #c"))) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
  SQLINTEGER n = -1;
  SQLGetData(db_.stmt, 1, SQL_C_SLONG, &n, 0, nullptr);
  EXPECT_EQ(0, n);
}

// Wrong sequences and pieces too long for their column: the messages, and
// each time the statement is usable again.
TEST_P(DataAtExecution, SequenceAndLengthErrors) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #e (c char(5) null, n int null)"))) << Diag();
  char token = 0;
  SQLLEN ind = SQL_DATA_AT_EXEC;
  SQLINTEGER value = 5;
  SQLLEN nind = SQL_DATA_AT_EXEC;
  auto start = [&](int line) {
    // The driver manager keeps the statement waiting for data after a
    // failed SQLPutData; the cancel brings it back.
    SQLCancel(db_.stmt);
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 5, 0, &token, 0, &ind);
    SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, &nind);
    SQLPOINTER t = nullptr;
    const SQLRETURN rc = Exec("insert into #e values (?, ?)");
    EXPECT_EQ(SQL_NEED_DATA, rc) << Diag() << " at line " << line;
    EXPECT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &t)) << Diag();
  };
  SQLPOINTER t = nullptr;
  // SQLPutData before any execution.
  EXPECT_EQ(SQL_ERROR, SQLPutData(db_.stmt, const_cast<char*>("x"), 1));
  EXPECT_EQ("HY010", State());
  // Two SQLParamData without a piece.
  start(__LINE__);
  EXPECT_EQ(SQL_ERROR, SQLParamData(db_.stmt, &t));
  EXPECT_EQ("HY010", State());
  // Past the size of char(5): blanks beyond it are cut, other text fails.
  start(__LINE__);
  EXPECT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<char*>("abc"), 3)) << Diag();
  EXPECT_EQ(SQL_ERROR, SQLPutData(db_.stmt, const_cast<char*>("xyz"), 3));
  EXPECT_EQ("22001", State());
  start(__LINE__);
  EXPECT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<char*>("ab"), 2)) << Diag();
  EXPECT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<char*>("cd     "), 7)) << Diag();
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &t)) << Diag();
  EXPECT_EQ(&value, t);
  EXPECT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, &value, 0)) << Diag();
  // An integer cannot come in two pieces.
  EXPECT_EQ(SQL_ERROR, SQLPutData(db_.stmt, &value, 0));
  EXPECT_EQ("HY019", State());
  // A negative length other than NULL and DEFAULT.
  start(__LINE__);
  EXPECT_EQ(SQL_ERROR, SQLPutData(db_.stmt, &token, -7));
  EXPECT_EQ("HY090", State());
  // A whole run after the failures: char(5) padded, the integer as given.
  start(__LINE__);
  EXPECT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<char*>("ab"), 2)) << Diag();
  ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &t)) << Diag();
  value = 42;
  EXPECT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, &value, 0)) << Diag();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLParamData(db_.stmt, &t))) << Diag();
  SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("select c, n from #e"))) << Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
  const Bytes c = ReadAll(1, SQL_C_CHAR);
  EXPECT_EQ("ab   ", std::string(c.begin(), c.end()));
  SQLINTEGER n = 0;
  SQLGetData(db_.stmt, 2, SQL_C_SLONG, &n, 0, nullptr);
  EXPECT_EQ(42, n);
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(db_.stmt));
}

// Hexadecimal text into binary columns gives the same bytes whether it is
// bound or comes at execution, as narrow or as wide text.
TEST_P(DataAtExecution, HexadecimalTextIntoBinaryColumns) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #x (id int, i image null, v varbinary(10) null)"))) << Diag();
  const std::string hex = "616263";
  const std::u16string wideHex(hex.begin(), hex.end());
  struct HexCase {
    const char* column;
    SQLSMALLINT sqlType;
    SQLSMALLINT cType;
    bool atExecution;
  };
  const HexCase cases[] = {
      {"i", SQL_LONGVARBINARY, SQL_C_WCHAR, true},  {"i", SQL_LONGVARBINARY, SQL_C_WCHAR, false},
      {"i", SQL_LONGVARBINARY, SQL_C_CHAR, true},   {"v", SQL_VARBINARY, SQL_C_WCHAR, true},
      {"v", SQL_VARBINARY, SQL_C_WCHAR, false},     {"v", SQL_VARBINARY, SQL_C_CHAR, true},
  };
  SQLINTEGER id = 0;
  for (const HexCase& c : cases) {
    ++id;
    SCOPED_TRACE(std::string(c.column) + (c.cType == SQL_C_WCHAR ? " wide" : " narrow") +
                 (c.atExecution ? " at execution" : " bound"));
    const bool wide = c.cType == SQL_C_WCHAR;
    const void* data = wide ? static_cast<const void*>(wideHex.data()) : static_cast<const void*>(hex.data());
    const SQLLEN bytes = SQLLEN(wide ? wideHex.size() * 2 : hex.size());
    SQLLEN ind = c.atExecution ? SQL_LEN_DATA_AT_EXEC(bytes) : bytes;
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
    ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, c.cType, c.sqlType, 10, 0,
                                            const_cast<void*>(data), bytes, &ind))
        << Diag();
    SQLRETURN rc = Exec("insert into #x (id, " + std::string(c.column) + ") values (?, ?)");
    if (c.atExecution) {
      ASSERT_EQ(SQL_NEED_DATA, rc) << Diag();
      SQLPOINTER token = nullptr;
      ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &token)) << Diag();
      ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<void*>(data), bytes)) << Diag();
      rc = SQLParamData(db_.stmt, &token);
    }
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << Diag();
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("select " + std::string(c.column) + " from #x where id = " + std::to_string(id))))
        << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
    EXPECT_EQ((Bytes{0x61, 0x62, 0x63}), ReadAll(1, SQL_C_BINARY));
  }
}

// SQL_C_BINARY bound to a wide SQL type: the bytes are UTF-16 as they
// stand, whether the value comes at execution, in a set of an array or
// bound alone; they read back as the same bytes.
TEST_P(DataAtExecution, BinaryIntoWideColumnsIsUtf16) {
  if (!GetParam().tds7) GTEST_SKIP() << "a 4.2 server has no wide types";
  const Bytes value = {0x61, 0x00, 0x62, 0x00, 0x16, 0x04, 0x2d, 0x4e, 0x27, 0x00};  // "ab\u0416\u4e2d'"
  struct Shape {
    const char* name;
    const char* column;
    SQLSMALLINT sqlType;
    SQLULEN sets;
    bool atExecution;
  } shapes[] = {
      {"ntext at execution", "ntext", SQL_WLONGVARCHAR, 1, true},
      {"nvarchar at execution", "nvarchar(20)", SQL_WVARCHAR, 1, true},
      {"ntext in two sets", "ntext", SQL_WLONGVARCHAR, 2, false},
      {"nvarchar in two sets", "nvarchar(20)", SQL_WVARCHAR, 2, false},
      {"nvarchar bound alone", "nvarchar(20)", SQL_WVARCHAR, 1, false},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Exec("drop table t");
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(std::string("create table t (id int, v ") + shape.column + " null)"))) << Diag();
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    SQLINTEGER ids[2] = {1, 2};
    unsigned char data[2][10];
    std::memcpy(data[0], value.data(), 10);
    std::memcpy(data[1], value.data(), 10);
    SQLLEN lengths[2] = {10, 10};
    if (shape.atExecution) lengths[0] = SQL_LEN_DATA_AT_EXEC(10);
    SQLSetStmtAttrW(db_.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(shape.sets), 0);
    SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, ids, 0, nullptr);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, shape.sqlType, 10, 0,
                                               data, 10, lengths)))
        << Diag();
    const SQLRETURN rc = Feed(Exec("insert into t (id, v) values (?, ?)"), {{data, &value}}, 4);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << Diag();
    SQLSetStmtAttrW(db_.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("select v from t order by id"))) << Diag();
    for (SQLULEN set = 0; set < shape.sets; ++set) {
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
      EXPECT_EQ(ReadAll(1, SQL_C_BINARY), value);
    }
    EXPECT_EQ(SQL_NO_DATA, SQLFetch(db_.stmt));
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
  }
}

// Pieces that end inside a character: every piece size against every C
// type and long column, read back byte for byte. The server keeps text in
// cp1252 so that text columns hold a three-byte UTF-8 character (the euro
// sign) as well as two-byte ones; wide columns take supplementary
// characters too (four UTF-8 bytes, a surrogate pair).
struct Client {
  const char* name;
  const char* keywords;
  SQLSMALLINT cType;
  SQLUINTEGER wideMode;  // connection attribute 1061: 1 UTF-16, 2 UTF-8 in wide buffers
};

void PrintTo(const Client& c, std::ostream* os) { *os << c.name; }

// nvarchar(max) and varchar(max) reach a TDS 7.0 client as ntext and text,
// and are bound so. Each column is filled once as a value of unknown length
// (SQL_DATA_AT_EXEC: text, ntext and image values then go as bulk text
// operations) and once announced (SQL_LEN_DATA_AT_EXEC(n): a literal in
// the statement).
struct LongColumn {
  const char* declared;
  SQLSMALLINT sqlType;
  bool wide;
  bool binary;
};

const LongColumn kLongColumns[] = {
    {"text", SQL_LONGVARCHAR, false, false},      {"ntext", SQL_WLONGVARCHAR, true, false},
    {"nvarchar(max)", SQL_WLONGVARCHAR, true, false}, {"varchar(max)", SQL_LONGVARCHAR, false, false},
    {"image", SQL_LONGVARBINARY, false, true},
};

// One value in the form the application sends it, and where its characters
// start (empty when every byte starts one).
struct Encoded {
  Bytes bytes;
  std::vector<bool> starts;
};

void Append(Encoded& e, const Bytes& character) {
  for (size_t i = 0; i < character.size(); ++i) {
    e.bytes.push_back(character[i]);
    e.starts.push_back(i == 0);
  }
}

Bytes Utf8(char32_t c) {
  if (c < 0x80) return {uint8_t(c)};
  if (c < 0x800) return {uint8_t(0xC0 | c >> 6), uint8_t(0x80 | (c & 0x3F))};
  if (c < 0x10000) return {uint8_t(0xE0 | c >> 12), uint8_t(0x80 | (c >> 6 & 0x3F)), uint8_t(0x80 | (c & 0x3F))};
  return {uint8_t(0xF0 | c >> 18), uint8_t(0x80 | (c >> 12 & 0x3F)), uint8_t(0x80 | (c >> 6 & 0x3F)),
          uint8_t(0x80 | (c & 0x3F))};
}

Bytes Utf16(char32_t c) {
  if (c < 0x10000) return {uint8_t(c), uint8_t(c >> 8)};
  const char32_t v = c - 0x10000;
  const char16_t hi = char16_t(0xD800 + (v >> 10)), lo = char16_t(0xDC00 + (v & 0x3FF));
  return {uint8_t(hi), uint8_t(hi >> 8), uint8_t(lo), uint8_t(lo >> 8)};
}

class PiecesSplitCharacters : public ::testing::TestWithParam<Client> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db_.dbc);
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(db_.dbc, 1061, reinterpret_cast<SQLPOINTER>(SQLULEN(GetParam().wideMode)),
                                              SQL_IS_UINTEGER));
  }
  std::string Diag() { return marl::test::FirstDiag(SQL_HANDLE_STMT, db_.stmt); }

  // The value for a column in the client's form: text of the characters
  // both the client and the column hold, or (image) bytes, or their
  // hexadecimal digits for a character C type. At least `bytes` long.
  Encoded ValueFor(const LongColumn& column, size_t bytes, unsigned seed) const {
    const Client& client = GetParam();
    Encoded e;
    if (column.binary) {
      const Bytes raw = Binary(client.cType == SQL_C_BINARY ? bytes : bytes / 2 + 1, seed);
      if (client.cType == SQL_C_BINARY) return {raw, {}};
      static const char kHex[] = "0123456789ABCDEF";
      const bool utf16 = client.cType == SQL_C_WCHAR && client.wideMode == 1;
      for (uint8_t b : raw)
        for (char digit : {kHex[b >> 4], kHex[b & 15]}) Append(e, utf16 ? Utf16(char32_t(digit)) : Utf8(char32_t(digit)));
      return e;
    }
    // Latin-1 fits every client and column; the euro sign fits cp1252 but
    // not an ISO-8859-1 client; the rest only wide columns, which take
    // every character of 8-bit client text too.
    std::u32string repertoire = U"ab'\u00e9\u00fc\u00df";
    const bool latin1Client = std::string(client.keywords).find("=4;") != std::string::npos;
    if (!latin1Client) repertoire += U"\u20ac";
    if (!latin1Client && column.wide) repertoire += U"\u0416\u4e2d\U0001F600";
    uint32_t x = 2463534242u + seed;
    while (e.bytes.size() < bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const char32_t c = repertoire[x % repertoire.size()];
      if (client.cType == SQL_C_WCHAR && client.wideMode == 1) Append(e, Utf16(c));
      else if (client.cType == SQL_C_BINARY && column.wide) Append(e, Utf16(c));
      else if (latin1Client) Append(e, {uint8_t(c)});
      else Append(e, Utf8(c));
    }
    return e;
  }

  marl::test::Emulator emu_{{"--charset", "cp1252"}};
  marl::test::Session db_{emu_, GetParam().keywords};
};

TEST_P(PiecesSplitCharacters, EveryPieceSizeReadsBackTheBytesSent) {
  const Client& client = GetParam();
  const SQLSMALLINT readAs = client.cType;
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec("create table #s (id int, v text null, w ntext null, nv nvarchar(max) null, "
                                     "vc varchar(max) null, i image null)")))
      << Diag();
  SQLFreeStmt(db_.stmt, SQL_CLOSE);
  const char* names[] = {"v", "w", "nv", "vc", "i"};
  SQLINTEGER id = 0;
  unsigned seed = 11;
  bool split = false;  // some piece ended inside a character
  for (size_t col = 0; col < std::size(kLongColumns); ++col) {
    const LongColumn& column = kLongColumns[col];
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{4095}, size_t{4096}}) {
      for (bool announced : {false, true}) {
        ++id;
        const Encoded value = ValueFor(column, piece < 100 ? 40 : 10000, seed++);
        SCOPED_TRACE(std::string(column.declared) + " in pieces of " + std::to_string(piece) +
                     (announced ? ", announced" : ", of unknown length") + ", " + std::to_string(value.bytes.size()) +
                     " bytes");
        for (size_t at = piece; at < value.bytes.size(); at += piece)
          if (!value.starts.empty() && !value.starts[at]) split = true;
        char token = 0;
        SQLLEN ind = announced ? SQL_LEN_DATA_AT_EXEC(SQLLEN(value.bytes.size())) : SQL_DATA_AT_EXEC;
        SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
        SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(db_.stmt, 2, SQL_PARAM_INPUT, client.cType, column.sqlType, 1000000,
                                                   0, &token, 0, &ind)))
            << Diag();
        SQLRETURN rc = db_.Exec(std::string("insert into #s (id, ") + names[col] + ") values (?, ?)");
        ASSERT_EQ(SQL_NEED_DATA, rc) << Diag();
        SQLPOINTER t = nullptr;
        ASSERT_EQ(SQL_NEED_DATA, SQLParamData(db_.stmt, &t)) << Diag();
        for (size_t at = 0; at < value.bytes.size(); at += piece) {
          const size_t n = std::min(piece, value.bytes.size() - at);
          ASSERT_EQ(SQL_SUCCESS, SQLPutData(db_.stmt, const_cast<unsigned char*>(value.bytes.data() + at), SQLLEN(n)))
              << Diag();
        }
        rc = SQLParamData(db_.stmt, &t);
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << Diag();
        SQLFreeStmt(db_.stmt, SQL_CLOSE);
        SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
        ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec(std::string("select ") + names[col] + " from #s where id = " +
                                           std::to_string(id))))
            << Diag();
        ASSERT_EQ(SQL_SUCCESS, SQLFetch(db_.stmt)) << Diag();
        const Bytes back = ReadValue(db_.stmt, 1, readAs);
        EXPECT_EQ(value.bytes.size(), back.size());
        EXPECT_TRUE(value.bytes == back);
        SQLFreeStmt(db_.stmt, SQL_CLOSE);
      }
    }
  }
  // The values are made so that pieces do end inside characters, where the
  // client's form has characters of more than one unit.
  if (std::string(client.keywords).find("=4;") == std::string::npos || client.cType == SQL_C_WCHAR) {
    EXPECT_TRUE(split);
  }
}

// Inserts one value at execution in the given pieces and reads it back as
// cType; the final SQLParamData result goes to *rc.
Bytes RoundTrip(marl::test::Session& db, const std::string& column, SQLSMALLINT cType, SQLSMALLINT sqlType,
                SQLULEN size, bool announced, const std::vector<Bytes>& pieces, SQLRETURN* rc) {
  size_t total = 0;
  for (const Bytes& p : pieces) total += p.size();
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  SQLFreeStmt(db.stmt, SQL_RESET_PARAMS);
  db.Exec("delete from #z");
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  char token = 0;
  SQLLEN ind = announced ? SQL_LEN_DATA_AT_EXEC(SQLLEN(total)) : SQL_DATA_AT_EXEC;
  SQLBindParameter(db.stmt, 1, SQL_PARAM_INPUT, cType, sqlType, size, 0, &token, 0, &ind);
  *rc = db.Exec("insert into #z (" + column + ") values (?)");
  EXPECT_EQ(SQL_NEED_DATA, *rc) << db.Diag();
  SQLPOINTER t = nullptr;
  EXPECT_EQ(SQL_NEED_DATA, SQLParamData(db.stmt, &t)) << db.Diag();
  for (const Bytes& p : pieces)
    EXPECT_EQ(SQL_SUCCESS, SQLPutData(db.stmt, const_cast<unsigned char*>(p.data()), SQLLEN(p.size()))) << db.Diag();
  *rc = SQLParamData(db.stmt, &t);
  if (!SQL_SUCCEEDED(*rc)) return {};
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  SQLFreeStmt(db.stmt, SQL_RESET_PARAMS);
  EXPECT_TRUE(SQL_SUCCEEDED(db.Exec("select " + column + " from #z"))) << db.Diag();
  EXPECT_EQ(SQL_SUCCESS, SQLFetch(db.stmt)) << db.Diag();
  Bytes back = ReadValue(db.stmt, 1, cType);
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  return back;
}

std::vector<Bytes> OneByteEach(const std::string& text) {
  std::vector<Bytes> pieces;
  for (char c : text) pieces.push_back({uint8_t(c)});
  return pieces;
}

// A value whose last piece stops inside a character cannot be sent: the
// SQLParamData that ends it fails with 22018, on the statement-literal and
// the bulk-text paths alike, and nothing is stored.
TEST(DataAtExecutionCharacters, ValueEndingInsideACharacterIsRefused) {
  marl::test::Emulator emu(std::vector<std::string>{});
  marl::test::Session db(emu, "IANAAppCodePage=106;");
  ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("create table #z (t text null, n ntext null, nv nvarchar(10) null)")))
      << db.Diag();
  struct Case {
    const char* name;
    const char* column;
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
    SQLUINTEGER wideMode;
    Bytes last;  // after the piece "a" (its form in the C type)
  } cases[] = {
      {"UTF-8 text cut in a two-byte character", "t", SQL_C_CHAR, SQL_LONGVARCHAR, 1, {0xC3}},
      {"UTF-8 text cut in a three-byte character", "nv", SQL_C_CHAR, SQL_WVARCHAR, 1, {0xE2, 0x82}},
      {"UTF-16 cut in a unit", "n", SQL_C_WCHAR, SQL_WLONGVARCHAR, 1, {0x62}},
      {"UTF-16 ending on a high surrogate", "nv", SQL_C_WCHAR, SQL_WVARCHAR, 1, {0x62, 0x00, 0x3D, 0xD8}},
      {"UTF-8 in wide buffers cut in a character", "n", SQL_C_WCHAR, SQL_WLONGVARCHAR, 2, {0xF0, 0x9F, 0x98}},
      {"bytes for a wide column cut in a unit", "n", SQL_C_BINARY, SQL_WLONGVARCHAR, 1, {0x62}},
  };
  for (const Case& c : cases) {
    for (bool announced : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (announced ? ", announced" : ", of unknown length"));
      ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(db.dbc, 1061, reinterpret_cast<SQLPOINTER>(SQLULEN(c.wideMode)),
                                                SQL_IS_UINTEGER));
      const bool utf16 = (c.cType == SQL_C_WCHAR && c.wideMode == 1) || c.cType == SQL_C_BINARY;
      const Bytes first = utf16 ? Bytes{'a', 0} : Bytes{'a'};
      SQLRETURN rc = SQL_SUCCESS;
      RoundTrip(db, c.column, c.cType, c.sqlType, 10, announced, {first, c.last}, &rc);
      EXPECT_EQ(SQL_ERROR, rc);
      EXPECT_NE(std::string::npos, db.States().find("22018")) << db.States();
      // The driver manager still waits for data: the cancel ends that.
      SQLCancel(db.stmt);
      SQLFreeStmt(db.stmt, SQL_CLOSE);
      SQLFreeStmt(db.stmt, SQL_RESET_PARAMS);
      ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("select count(*) from #z"))) << db.Diag();
      EXPECT_EQ("0", db.Rows());
      SQLFreeStmt(db.stmt, SQL_CLOSE);
    }
  }
}

// One-byte pieces of 8-bit client text into short character columns, in
// UTF-8 and in Shift_JIS (whose trail bytes look like lead bytes, so only
// reading from the start tells where a character ends), against a server
// whose code page holds the same text.
TEST(DataAtExecutionCharacters, OneBytePiecesOfMultibyteClientText) {
  struct Client {
    const char* keywords;
    const char* charset;
    std::string text;
  } clients[] = {
      {"IANAAppCodePage=106;", "cp1252", "h\xC3\xA9llo \xE2\x82\xAC"},
      // "日本語のテキスト" and a half-width katakana, in Shift_JIS.
      {"IANAAppCodePage=2024;", "cp932", "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67\xb1x"},
  };
  for (const Client& client : clients) {
    for (bool tds7 : {true, false}) {
      SCOPED_TRACE(std::string(client.keywords) + (tds7 ? " TDS 7.0" : " TDS 4.2"));
      std::vector<std::string> args = {"--charset", client.charset};
      if (!tds7) args.insert(args.end(), {"--refuse-login7", "--version", "6.5"});
      marl::test::Emulator emu(args);
      marl::test::Session db(emu, client.keywords);
      ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
      ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("create table #z (t text null, n ntext null, v varchar(40) null, "
                                        "nv nvarchar(40) null)")))
          << db.Diag();
      const Bytes want(client.text.begin(), client.text.end());
      const struct {
        const char* column;
        SQLSMALLINT sqlType;
      } columns[] = {{"t", SQL_LONGVARCHAR}, {"v", SQL_VARCHAR}, {"n", SQL_WLONGVARCHAR}, {"nv", SQL_WVARCHAR}};
      // A 4.2 server has no wide types.
      for (const auto& column : tds7 ? std::span(columns) : std::span(columns).first(2)) {
        for (bool announced : {false, true}) {
          SCOPED_TRACE(std::string(column.column) + (announced ? ", announced" : ", of unknown length"));
          SQLRETURN rc = SQL_SUCCESS;
          const Bytes back =
              RoundTrip(db, column.column, SQL_C_CHAR, column.sqlType, 40, announced, OneByteEach(client.text), &rc);
          ASSERT_TRUE(SQL_SUCCEEDED(rc)) << db.Diag();
          EXPECT_EQ(std::string(want.begin(), want.end()), std::string(back.begin(), back.end()));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, PiecesSplitCharacters,
    ::testing::Values(Client{"CharUtf8", "IANAAppCodePage=106;", SQL_C_CHAR, 1},
                      Client{"CharLatin1", "IANAAppCodePage=4;", SQL_C_CHAR, 1},
                      Client{"WideUtf16", "IANAAppCodePage=106;", SQL_C_WCHAR, 1},
                      Client{"WideAsUtf8", "IANAAppCodePage=106;", SQL_C_WCHAR, 2},
                      Client{"Binary", "IANAAppCodePage=4;", SQL_C_BINARY, 1}),
    [](const ::testing::TestParamInfo<Client>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Protocols, DataAtExecution,
                         ::testing::Values(Protocol{"Tds7", {}, true},
                                           Protocol{"Tds42", {"--refuse-login7", "--version", "6.5"}, false}),
                         [](const ::testing::TestParamInfo<Protocol>& info) { return std::string(info.param.name); });

}  // namespace
