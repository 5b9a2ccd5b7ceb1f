// The driver's own column attributes about ORDER BY and COMPUTE through
// unixODBC, against a scripted reply: the number of ORDER BY entries, each
// column's place among them, the COMPUTE clauses and, on a COMPUTE row, its
// aggregate, operand and BY list.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

constexpr SQLUSMALLINT kOrderCount = 1202;
constexpr SQLUSMALLINT kOrderPosition = 1203;
constexpr SQLUSMALLINT kComputeCount = 1205;
constexpr SQLUSMALLINT kComputeId = 1206;
constexpr SQLUSMALLINT kByList = 1207;
constexpr SQLUSMALLINT kOperand = 1208;
constexpr SQLUSMALLINT kOperator = 1209;

const char kScript[] = R"({"rules": [
 {"match": {"type": "query", "contains": "compute sum"}, "reply": [
  {"columns": [{"name": "a", "type": "int"}, {"name": "b", "type": "int"}]},
  {"altmetadata": {"id": 1, "by": [2], "columns": [[77, 1, {"name": "", "type": "int"}]]}},
  {"row": [1, 2]}, {"row": [3, 4]},
  {"altrow": {"id": 1, "values": [4]}},
  {"done": {"status": 16, "cmd": 193, "count": 3}}]},
 {"match": {"type": "query", "contains": "order by b"}, "reply": [
  {"columns": [{"name": "a", "type": "int"}, {"name": "b", "type": "int"}]},
  {"order": [2]},
  {"row": [1, 2]},
  {"done": {"status": 16, "cmd": 193, "count": 1}}]}]})";

class ResultColumnFields : public marl::test::ConnectedStatement {
 protected:
  ResultColumnFields() : ConnectedStatement(marl::test::Emulator::WithScript(kScript)) {}
  SQLLEN Field(SQLUSMALLINT column, SQLUSMALLINT field, SQLRETURN expected = SQL_SUCCESS) {
    SQLLEN value = -1;
    EXPECT_EQ(expected, SQLColAttributeW(stmt_, column, field, nullptr, 0, nullptr, &value))
        << "column " << column << " field " << field;
    return value;
  }
};

TEST_F(ResultColumnFields, OrderByEntries) {
  std::u16string sql = u"select a, b from t order by b";
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(stmt_, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS)))
      << Diag();
  EXPECT_EQ(1, Field(1, kOrderCount));
  EXPECT_EQ(0, Field(1, kOrderPosition));
  EXPECT_EQ(1, Field(2, kOrderPosition));
  EXPECT_EQ(0, Field(1, kComputeCount));
  EXPECT_EQ(0, Field(1, kComputeId));
  Field(1, kOperand, SQL_ERROR);  // no COMPUTE row is current
  Field(1, kByList, SQL_ERROR);
}

TEST_F(ResultColumnFields, ComputeRowColumns) {
  std::u16string sql = u"select a, b from t compute sum(a)";
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(stmt_, reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS)))
      << Diag();
  EXPECT_EQ(1, Field(1, kComputeCount));
  EXPECT_EQ(0, Field(1, kComputeId));
  while (SQLFetch(stmt_) == SQL_SUCCESS) {
  }
  // The COMPUTE row is a result of its own, described by its clause.
  ASSERT_EQ(SQL_SUCCESS, SQLMoreResults(stmt_)) << Diag();
  SQLSMALLINT columns = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLNumResultCols(stmt_, &columns));
  EXPECT_EQ(1, columns);
  EXPECT_EQ(1, Field(1, kComputeId));
  EXPECT_EQ(1, Field(1, kOperand));
  EXPECT_EQ(77, Field(1, kOperator));  // SUM
  Field(2, kOperand, SQL_ERROR);
  // The BY list: the address of the clause's column numbers.
  const auto* by = reinterpret_cast<const SQLUSMALLINT*>(Field(1, kByList));
  ASSERT_NE(nullptr, by);
  EXPECT_EQ(2, by[0]);
}

}  // namespace
