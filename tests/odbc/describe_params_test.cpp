// SQLNumParams and SQLDescribeParam through unixODBC against the emulator:
// the column each marker of an INSERT, UPDATE, SELECT or DELETE stands for,
// the parameters of a procedure call, the errors, and on a newer server with
// ReportDateTimeType the date/time types of the columns.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "describe_test_support.h"

namespace {

// The members follow the output arguments of SQLDescribeParam, so a whole answer can be compared
// or printed at once.
struct Param {
  SQLSMALLINT type;
  SQLULEN size;
  SQLSMALLINT digits;
  SQLSMALLINT nullable;
};

class DescribeParams : public marl::test::DescribeFixture {
 protected:
  void SetUp() override {
    Connect();
    if (PrepareMissing()) GTEST_SKIP() << "SQLPrepareW is not in this build yet";
    // The widths here are what kA to kE expect, so the two must change together: c decimal(10,2)
    // becomes {SQL_DECIMAL, 10, 2}.
    Setup({"create table p (a int, b varchar(20), c decimal(10,2), d datetime, e nvarchar(30), "
           "tx text)",
           "create procedure pr @x int, @y varchar(10) output as select @y = 'z'"});
  }
  // Prepares sql and describes every parameter.
  std::vector<Param> Describe(const std::string& sql) {
    SQLHSTMT s = NewStatement();
    EXPECT_TRUE(SQL_SUCCEEDED(Prepare(s, sql))) << Diag(s);
    // Starts at -1 so that a failed count leaves the loop unentered; the empty result then differs
    // from the expected list.
    SQLSMALLINT n = -1;
    EXPECT_EQ(SQL_SUCCESS, SQLNumParams(s, &n));
    std::vector<Param> out;
    for (SQLUSMALLINT i = 1; i <= n; ++i) {
      Param p{};
      const SQLRETURN rc = SQLDescribeParam(s, i, &p.type, &p.size, &p.digits, &p.nullable);
      EXPECT_EQ(SQL_SUCCESS, rc) << "parameter " << i << ": " << Diag(s);
      // Added even when the call failed, with the zeros it started from, so later parameters keep
      // their positions.
      out.push_back(p);
    }
    return out;
  }
};

// Kept in the same namespace as Param so that gtest finds it by argument-dependent lookup, for
// single values and for vectors.
bool operator==(const Param& x, const Param& y) {
  return x.type == y.type && x.size == y.size && x.digits == y.digits && x.nullable == y.nullable;
}
std::ostream& operator<<(std::ostream& o, const Param& p) {
  return o << "{" << p.type << ", " << p.size << ", " << p.digits << ", " << p.nullable << "}";
}

const Param kA{SQL_INTEGER, 10, 0, SQL_NULLABLE};
const Param kB{SQL_VARCHAR, 20, 0, SQL_NULLABLE};
const Param kC{SQL_DECIMAL, 10, 2, SQL_NULLABLE};
const Param kD{SQL_TYPE_TIMESTAMP, 23, 3, SQL_NULLABLE};
const Param kE{SQL_WVARCHAR, 30, 0, SQL_NULLABLE};

TEST_F(DescribeParams, MarkersTakeTheirColumnsTypes) {
  // A marker takes its column by its place in the list, not by its number: in VALUES (1, ?, ?,
  // NULL, ?, NULL) the markers stand in places 2, 3 and 5 and so take b, c and e. With a column
  // list the list's order counts, so (b, a) gives kB before kA.
  const struct {
    const char* sql;
    std::vector<Param> expected;
  } cases[] = {
      {"INSERT INTO p (b, a) VALUES (?, ?)", {kB, kA}},
      {"INSERT INTO p VALUES (1, ?, ?, NULL, ?, NULL)", {kB, kC, kE}},
      {"UPDATE p SET b = ?, c = c + ? WHERE a = ?", {kB, kC, kA}},
      {"SELECT a FROM p WHERE d BETWEEN ? AND ? AND e <> ?", {kD, kD, kE}},
      {"DELETE FROM p WHERE (a = ? OR b IN (?, ?))", {kA, kB, kB}},
      {"SELECT b FROM p WHERE ? < a", {kA}},
      // A text column compared with LIKE describes a pattern.
      {"SELECT a FROM p WHERE tx LIKE ?", {{SQL_VARCHAR, 8000, 0, SQL_NULLABLE}}},
      {"{call pr(?, ?)}", {{SQL_INTEGER, 10, 0, SQL_NULLABLE}, {SQL_VARCHAR, 10, 0, SQL_NULLABLE}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, Describe(c.sql)) << c.sql;
  // Described without running anything: the table is still empty.
  EXPECT_EQ((std::vector<std::string>{"0"}), Rows("select count(*) from p"));
}

TEST_F(DescribeParams, ReturnValueMarkerIsParameterOne) {
  SQLHSTMT s = NewStatement();
  // Nothing is bound yet: binding after the prepare is the usual order.
  ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, "{? = call pr(?, 'v')}"))) << Diag(s);
  // The return value is an integer that cannot be null, unlike @x. The literal 'v' fills @y
  // without a marker, so there are two parameters.
  const Param expected[] = {{SQL_INTEGER, 10, 0, SQL_NO_NULLS}, {SQL_INTEGER, 10, 0, SQL_NULLABLE}};
  for (SQLUSMALLINT i = 1; i <= 2; ++i) {
    Param p{};
    ASSERT_EQ(SQL_SUCCESS, SQLDescribeParam(s, i, &p.type, &p.size, &p.digits, &p.nullable)) << Diag(s);
    EXPECT_EQ(expected[i - 1], p) << i;
  }
}

TEST_F(DescribeParams, Errors) {
  SQLSMALLINT type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  // Never prepared.
  SQLHSTMT fresh = NewStatement();
  EXPECT_EQ(SQL_ERROR, SQLDescribeParam(fresh, 1, &type, &size, &digits, &nullable));
  EXPECT_EQ("HY010", State(fresh));

  // Parameters count from 1, so with one marker both 0 and 2 are out of range. In the last two
  // cases the number is right, but the marker stands in a select list or beside a subquery, and
  // the driver answers 42000.
  const struct {
    const char* sql;
    SQLUSMALLINT parameter;
    const char* state;
  } cases[] = {
      {"SELECT a FROM p WHERE a = ?", 0, "07009"},
      {"SELECT a FROM p WHERE a = ?", 2, "07009"},
      {"SELECT a, ? FROM p", 1, "42000"},
      {"SELECT a FROM p WHERE EXISTS (SELECT 1 FROM p) AND a = ?", 1, "42000"},
  };
  for (const auto& c : cases) {
    SQLHSTMT s = NewStatement();
    ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, c.sql))) << c.sql << ": " << Diag(s);
    EXPECT_EQ(SQL_ERROR, SQLDescribeParam(s, c.parameter, &type, &size, &digits, &nullable)) << c.sql;
    EXPECT_EQ(c.state, State(s)) << c.sql << ": " << Diag(s);
    // A local failure says what failed, not that the server refused.
    if (std::string(c.state) == "42000") {
      EXPECT_NE(std::string::npos, Diag(s).find("cannot describe the parameter")) << Diag(s);
    }
  }
}

TEST_F(DescribeParams, BoundTypesAreNotDescribedAgain) {
  SQLHSTMT s = NewStatement();
  SQLINTEGER value = 1;
  SQLLEN ind = 0;
  // The binding says SQL_BIGINT while column a is an int, so the answer shows which source was
  // used. It is made before the prepare, and no metadata query may appear in the log.
  ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_BIGINT, 0, 0, &value,
                                             0, &ind)));
  ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, "SELECT a FROM p WHERE a = ?")));
  Param p{};
  ASSERT_EQ(SQL_SUCCESS, SQLDescribeParam(s, 1, &p.type, &p.size, &p.digits, &p.nullable)) << Diag(s);
  EXPECT_EQ(SQL_BIGINT, p.type);
  EXPECT_EQ(0u, LogCount("SET FMTONLY ON select a from p"));
}

TEST_F(DescribeParams, AutomaticDescriptionFillsTheImplementationDescriptor) {
  SQLHSTMT s = NewStatement();
  // Set before the prepare, so that the descriptor can be filled without a call to
  // SQLDescribeParam.
  ASSERT_TRUE(SQL_SUCCEEDED(
      SQLSetStmtAttr(s, SQL_ATTR_ENABLE_AUTO_IPD, reinterpret_cast<SQLPOINTER>(SQL_TRUE), 0)));
  ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, "UPDATE p SET e = ? WHERE a = ?")));
  SQLHDESC ipd = SQL_NULL_HDESC;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetStmtAttr(s, SQL_ATTR_IMP_PARAM_DESC, &ipd, 0, nullptr)));
  SQLWCHAR name[32] = {};
  SQLSMALLINT nameLength = 0, type = 0, subtype = 0, precision = 0, scale = 0, nullable = 0;
  SQLLEN length = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetDescRecW(ipd, 1, name, 32, &nameLength, &type, &subtype, &length,
                                           &precision, &scale, &nullable)));
  EXPECT_EQ(SQL_WVARCHAR, type);
  // An nvarchar character takes 2 bytes, so nvarchar(30) has a length of 30 * 2 = 60, while the
  // precision stays in characters.
  EXPECT_EQ(60, length);  // bytes
  EXPECT_EQ(30, precision);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetDescRecW(ipd, 2, name, 32, &nameLength, &type, &subtype, &length,
                                           &precision, &scale, &nullable)));
  EXPECT_EQ(SQL_INTEGER, type);
  // Both markers were answered by one metadata query, with the columns in marker order: e for SET,
  // a for WHERE.
  EXPECT_EQ(1u, LogCount("SET FMTONLY ON select e,a from p"));
}

class DescribeDateTimeParams : public marl::test::DescribeFixture {
 protected:
  void SetUp() override {
    Connect({"--version", "10"}, "ReportDateTimeType=1;");
    if (PrepareMissing()) GTEST_SKIP() << "SQLPrepareW is not in this build yet";
    // The last column's bracketed name contains a single quote, so it tests how a name is carried
    // into a string literal of the catalog query.
    Setup({"create table dt (d date, t2 time(3), dt2 datetime2(4), [x'); DROP TABLE dt; --] date)"});
  }
};

TEST_F(DescribeDateTimeParams, DateTimeColumnsByTheCatalog) {
  SQLHSTMT s = NewStatement();
  ASSERT_TRUE(SQL_SUCCEEDED(
      Prepare(s, "UPDATE dt SET d = ?, t2 = ?, dt2 = ? WHERE [x'); DROP TABLE dt; --] = ?")));
  // A time column is expected as a timestamp: time(3) gives size 16 with 3 digits. datetime2(4)
  // here and datetime2(6) in the next test both give size 27; the digits alone follow the declared
  // scale.
  const struct {
    SQLSMALLINT type;
    SQLULEN size;
    SQLSMALLINT digits;
  } expected[] = {{SQL_TYPE_DATE, 10, 0}, {SQL_TYPE_TIMESTAMP, 16, 3}, {SQL_TYPE_TIMESTAMP, 27, 4},
                  {SQL_TYPE_DATE, 10, 0}};
  for (SQLUSMALLINT i = 1; i <= 4; ++i) {
    SQLSMALLINT type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLDescribeParam(s, i, &type, &size, &digits, &nullable)) << Diag(s);
    EXPECT_EQ(expected[i - 1].type, type) << i;
    EXPECT_EQ(expected[i - 1].size, size) << i;
    EXPECT_EQ(expected[i - 1].digits, digits) << i;
  }
  const std::string log = Log();
  // The quote must arrive doubled, so that the rest of the name stays inside the literal.
  EXPECT_NE(std::string::npos, log.find("COLUMN_NAME=N'x''); DROP TABLE dt; --'")) << log;
  EXPECT_EQ((std::vector<std::string>{"0"}), Rows("select count(*) from dt"));
}

// A column is described the same whatever the statement's form: an INSERT
// without a column list, with one, an UPDATE's SET and a WHERE clause.
TEST_F(DescribeDateTimeParams, EveryFormDescribesAColumnAlike) {
  Setup({"create table dtf (k int, a date, b time(5), c datetime2(6), d datetimeoffset(3), "
         "e smalldatetime, f datetime, g decimal(9,3), h nvarchar(12), [i j] datetime2(2))"});
  // k is left out because the forms that need it add it themselves. The brackets stay in [i j]
  // because these names are pasted into SQL.
  const char* columns[] = {"a", "b", "c", "d", "e", "f", "g", "h", "[i j]"};
  const size_t n = sizeof columns / sizeof columns[0];
  std::string list, markers, set, where, aliased;
  for (size_t i = 0; i < n; ++i) {
    // For a and b the loop builds "a, b", "?, ?", "a = ?, b = ?", "a = ? AND b = ?" and "x.a = ?
    // AND x.b = ?".
    const std::string sep = i == 0 ? "" : ", ";
    const std::string and_ = i == 0 ? "" : " AND ";
    list += sep + columns[i];
    markers += sep + "?";
    set += sep + columns[i] + " = ?";
    where += and_ + columns[i] + " = ?";
    aliased += and_ + "x." + columns[i] + " = ?";
  }
  // first lets the loop below ask for the same column in each form: with the key bound, k takes
  // marker 1 and the nine columns are markers 2 to 10.
  struct Form {
    const char* name;
    std::string sql;
    SQLUSMALLINT first;  // the marker of column a
  } forms[] = {
      {"column list", "INSERT INTO dtf (" + list + ") VALUES (" + markers + ")", 1},
      {"no column list", "INSERT INTO dtf VALUES (1, " + markers + ")", 1},
      {"no column list, key bound", "INSERT INTO dtf VALUES (?, " + markers + ")", 2},
      {"SET", "UPDATE dtf SET " + set + " WHERE k = 1", 1},
      {"WHERE", "SELECT k FROM dtf WHERE " + where, 1},
      {"DELETE", "DELETE FROM dtf WHERE " + where, 1},
      {"WHERE, aliased table", "SELECT k FROM dtf x WHERE " + aliased, 1},
      {"WHERE, AS alias", "SELECT x.k FROM dtf AS x WHERE " + aliased, 1},
  };
  // Filled by the first form and then kept, since it is no longer empty. The exact checks below
  // rest on the column-list form staying first.
  std::vector<Param> reference;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    SQLHSTMT s = NewStatement();
    ASSERT_TRUE(SQL_SUCCEEDED(Prepare(s, form.sql))) << Diag(s);
    std::vector<Param> got;
    for (size_t i = 0; i < n; ++i) {
      Param p{};
      ASSERT_EQ(SQL_SUCCESS, SQLDescribeParam(s, SQLUSMALLINT(form.first + i), &p.type, &p.size, &p.digits,
                                              &p.nullable))
          << columns[i] << ": " << Diag(s);
      got.push_back(p);
    }
    if (reference.empty()) {
      reference = got;
      // The column-list form itself answers the columns' own types.
      EXPECT_EQ((Param{SQL_TYPE_DATE, 10, 0, SQL_NULLABLE}), got[0]);
      EXPECT_EQ((Param{SQL_TYPE_TIMESTAMP, 27, 6, SQL_NULLABLE}), got[2]);
      EXPECT_EQ(SQL_TYPE_TIMESTAMP, got[8].type);
      EXPECT_EQ(2, got[8].digits);
    }
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(reference[i], got[i]) << columns[i];
  }
}

}  // namespace

// Before TDS 7 the procedure's name goes in the server's code page: a name
// part that has no place in it is refused before anything is sent, with
// 20205, or 21001 when the data source reports code-page conversion errors.
TEST(DescribeProcedureParamsOldServer, NameOutsideTheServerCodePage) {
  const struct {
    const char* keywords;
    const char* state;
  } cases[] = {{"", "22018"}, {"ReportCodePageConversionErrors=1;", "HY000"}};
  for (const auto& c : cases) {
    // A new emulator for each case keeps the log of one case out of the check of the other.
    marl::test::Emulator emu({"--refuse-login7", "--version", "6.5"});
    marl::test::Session session(emu, c.keywords);
    ASSERT_TRUE(session.connected);
    // A Cyrillic letter: code page 1252 has none.
    std::u16string sql = u"{call p\u0416(?)}";
    // The prepare succeeds although the name cannot be encoded; the refusal comes when the
    // describe call needs the procedure's parameters.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepareW(session.stmt, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS)));
    SQLSMALLINT type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    EXPECT_EQ(SQL_ERROR, SQLDescribeParam(session.stmt, 1, &type, &size, &digits, &nullable));
    EXPECT_EQ(c.state, marl::test::FirstDiag(SQL_HANDLE_STMT, session.stmt).substr(0, 5)) << c.keywords;
    // sp_sproc_columns lists a procedure's parameters; its absence shows that the lookup was never
    // sent.
    EXPECT_EQ(std::string::npos, emu.RequestLog().find("sp_sproc_columns")) << emu.RequestLog();
  }
}
