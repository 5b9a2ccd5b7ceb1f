// One description per result column whatever the path that produced it:
// the same SELECT run directly, prepared and executed, described before and
// after its execution, and through a server cursor (direct and prepared)
// describes every column with the same SQL type, size and digits. Date and
// time columns of the newer servers come as text on the wire and are
// reported with their date/time types (ReportDateTimeType, the default).
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::U;

// The part of a column's description that must agree between paths. The name and the nullable flag
// are read as well but not kept, so a difference in them would not fail the test.
struct Described {
  SQLSMALLINT type = 0;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  bool operator==(const Described& o) const { return type == o.type && size == o.size && digits == o.digits; }
};

// Lets a failed EXPECT_EQ print the three values instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Described& d) {
  return os << "type " << d.type << " size " << d.size << " digits " << d.digits;
}

// Same order as the select list in the test, so index 0 is result column 1. The key column id is
// only filtered on and has no entry.
const char* const kColumns[] = {"d", "t", "dt", "d2", "dto", "sd", "n", "w", "b"};
constexpr int kColumnCount = int(sizeof kColumns / sizeof kColumns[0]);

std::string DiagOf(SQLHSTMT s) { return marl::test::FirstDiag(SQL_HANDLE_STMT, s); }

// Works on a statement that is prepared or executed. Its checks are EXPECTs, so after a failure it
// still returns what it collected, and the caller compares the vector's size before indexing.
std::vector<Described> DescribeAll(SQLHSTMT s) {
  std::vector<Described> all;
  SQLSMALLINT count = 0;
  EXPECT_EQ(SQL_SUCCESS, SQLNumResultCols(s, &count)) << DiagOf(s);
  EXPECT_EQ(kColumnCount, count);
  for (SQLUSMALLINT c = 1; c <= count; ++c) {
    Described d;
    SQLWCHAR name[64] = {};
    SQLSMALLINT nameLength = 0, nullable = 0;
    EXPECT_EQ(SQL_SUCCESS, SQLDescribeColW(s, c, name, 64, &nameLength, &d.type, &d.size, &d.digits, &nullable))
        << DiagOf(s);
    all.push_back(d);
  }
  return all;
}

// A failed prepare is returned as it is, without executing, so the caller's check reports the
// prepare's own diagnostic.
SQLRETURN RunText(SQLHSTMT s, const std::string& sql, bool prepared) {
  std::u16string text = U(sql);
  auto* t = reinterpret_cast<SQLWCHAR*>(text.data());
  if (!prepared) return SQLExecDirectW(s, t, SQL_NTS);
  const SQLRETURN rc = SQLPrepareW(s, t, SQL_NTS);
  return SQL_SUCCEEDED(rc) ? SQLExecute(s) : rc;
}

class ColumnDescriptionPaths : public ::testing::TestWithParam<const char*> {};

TEST_P(ColumnDescriptionPaths, OneDescriptionPerColumn) {
  marl::test::Emulator emu({"--version", GetParam()});
  marl::test::Session db(emu);
  ASSERT_TRUE(db.connected);
  ASSERT_EQ(SQL_SUCCESS, db.Exec("create table ct (id int primary key, d date, t time, dt datetime, d2 datetime2, "
                                 "dto datetimeoffset, sd smalldatetime, n decimal(10,3), w nvarchar(max), "
                                 "b varbinary(max))"))
      << db.Diag();
  ASSERT_EQ(SQL_SUCCESS, db.Exec("insert into ct values (1, '2024-01-05', '10:11:12.1234567', "
                                 "'2024-01-05 10:11:12.123', '2024-01-05 10:11:12.1234567', "
                                 "'2024-01-05 10:11:12.1234567 +01:00', '2024-01-05 10:11', 1.5, 'w', 0x01)"))
      << db.Diag();
  SQLFreeStmt(db.stmt, SQL_CLOSE);
  const std::string select = "select d, t, dt, d2, dto, sd, n, w, b from ct where id = ";

  std::map<std::string, std::vector<Described>> seen;
  SQLINTEGER id = 1;
  // Every statement gets parameter 1 bound, also those whose text has no marker. The binding keeps
  // the address of id, which is read at execution, so id has to outlive the statements.
  auto statement = [&]() {
    SQLHSTMT s = db.NewStatement();
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
    return s;
  };
  // Called after describing, to show that the description did not use up or break the pending row.
  auto fetchOne = [](SQLHSTMT s) {
    SQLRETURN rc = SQLFetch(s);
    EXPECT_TRUE(SQL_SUCCEEDED(rc)) << DiagOf(s);
  };
  {
    SQLHSTMT s = statement();
    ASSERT_EQ(SQL_SUCCESS, RunText(s, select + "1", false)) << DiagOf(s);
    seen["direct"] = DescribeAll(s);
    fetchOne(s);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
  {
    SQLHSTMT s = statement();
    ASSERT_EQ(SQL_SUCCESS, RunText(s, select + "?", false)) << DiagOf(s);
    seen["direct with a parameter"] = DescribeAll(s);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
  // With id = 1 both tails select the same row, once as a literal and once through the bound
  // parameter.
  for (const std::string tail : {"1", "?"}) {
    SQLHSTMT s = statement();
    ASSERT_EQ(SQL_SUCCESS, RunText(s, select + tail, true)) << DiagOf(s);
    seen["prepared, executed " + tail] = DescribeAll(s);
    fetchOne(s);
    // Closes the cursor only: the prepared text and the parameter binding stay, so SQLExecute can
    // run again.
    SQLFreeStmt(s, SQL_CLOSE);
    // Executed again: the same description.
    ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << DiagOf(s);
    seen["prepared, executed again " + tail] = DescribeAll(s);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
  for (const std::string tail : {"1", "?"}) {
    SQLHSTMT s = statement();
    std::u16string text = U(select + tail);
    // RunText is not used here because the first description has to fall between prepare and
    // execute.
    ASSERT_EQ(SQL_SUCCESS, SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS)) << DiagOf(s);
    seen["described before execute " + tail] = DescribeAll(s);
    ASSERT_EQ(SQL_SUCCESS, SQLExecute(s)) << DiagOf(s);
    seen["described after execute " + tail] = DescribeAll(s);
    fetchOne(s);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
  for (bool prepared : {false, true}) {
    SQLHSTMT s = statement();
    // Set before the text is prepared or run, since the cursor type applies to the execution that
    // follows.
    ASSERT_EQ(SQL_SUCCESS, SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0));
    ASSERT_TRUE(SQL_SUCCEEDED(RunText(s, select + "?", prepared))) << DiagOf(s);
    SQLULEN type = 0;
    SQLGetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
    // A fall back to forward-only would pass the comparison below without any server cursor having
    // been used.
    EXPECT_NE(SQLULEN(SQL_CURSOR_FORWARD_ONLY), type);
    seen[prepared ? "server cursor, prepared" : "server cursor"] = DescribeAll(s);
    fetchOne(s);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }

  const std::vector<Described>& direct = seen["direct"];
  ASSERT_EQ(size_t(kColumnCount), direct.size());
  // Fixed expectations for d, dt and d2: comparing the paths only with each other would also pass
  // if all of them were wrong in the same way. datetime2 without a scale has 7 digits.
  EXPECT_EQ(SQL_TYPE_DATE, direct[0].type);
  EXPECT_EQ(SQL_TYPE_TIMESTAMP, direct[2].type);
  EXPECT_EQ(SQL_TYPE_TIMESTAMP, direct[3].type);
  EXPECT_EQ(7, direct[3].digits);
  for (const auto& [path, columns] : seen) {
    ASSERT_EQ(direct.size(), columns.size()) << path;
    for (int c = 0; c < kColumnCount; ++c)
      EXPECT_EQ(direct[size_t(c)], columns[size_t(c)]) << path << ", column " << kColumns[c];
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ColumnDescriptionPaths, ::testing::Values("10.0", "15.0"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may not contain a dot, so "10.0" becomes Version10.
                           return std::string("Version") + std::string(info.param).substr(0, 2);
                         });

}  // namespace
