// Decoded columns, table names and COMPUTE clauses kept on a real statement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/core/growable_buffers.h"
#include "driver/stmt/statement_results.h"
#include "statement_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

class StatementResultsTest : public StatementFixture {};

ColumnInfo Column(const char16_t* name, int16_t sqlType) {
  ColumnInfo c{};
  for (size_t i = 0; name[i]; ++i) c.name[i] = name[i];
  c.head.type = sqlType;
  return c;
}

TEST_F(StatementResultsTest, ColumnsBecomeTheRowDescriptor) {
  StatementHandle* s = Stmt();
  std::vector<ColumnInfo> cols;
  for (int i = 0; i < 12; ++i) cols.push_back(Column(u"c", int16_t(4 + (i % 2))));  // grows past the first capacity
  ASSERT_EQ(0, StoreResultColumns(s, cols));
  EXPECT_EQ(12, s->rowColumns);
  EXPECT_EQ(12, s->describedColumns);
  ASSERT_NE(nullptr, s->ird.records);
  EXPECT_EQ(12, s->ird.records->count);
  ColumnInfo second{};
  GetElement(s->ird.records, &second, 2);
  EXPECT_EQ(5, second.head.type);

  // A later result replaces the earlier one entirely.
  ASSERT_EQ(0, StoreResultColumns(s, {Column(u"only", 12)}));
  EXPECT_EQ(1, s->rowColumns);
  EXPECT_EQ(1, s->ird.records->count);
  ColumnInfo first{};
  GetElement(s->ird.records, &first, 1);
  EXPECT_EQ(std::u16string(u"only"), std::u16string(first.name));

}

TEST_F(StatementResultsTest, TableNamesKeepWholeQualifiedNames) {
  std::u16string longest = std::u16string(128, u'd') + u"." + std::u16string(128, u'o') + u"." +
                           std::u16string(128, u't');
  ASSERT_EQ(0, StoreTableNames(Stmt(), {u"pubs.dbo.titles", longest}));
  ASSERT_NE(nullptr, Stmt()->tableNames);
  ASSERT_EQ(2, Stmt()->tableNames->count);
  const SQLWCHAR* second = static_cast<const SQLWCHAR*>(ElementAt(Stmt()->tableNames, 2));
  std::u16string got;
  for (const SQLWCHAR* p = second; *p; ++p) got.push_back(char16_t(*p));
  EXPECT_EQ(longest, got);
  ASSERT_EQ(0, StoreTableNames(Stmt(), {}));
  EXPECT_EQ(nullptr, Stmt()->tableNames);
}

TEST_F(StatementResultsTest, ComputeListLivesWithTheStatement) {
  ComputeList* list = StatementComputeList(Stmt());
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(list, StatementComputeList(Stmt()));
  TokenDecodeContext ctx;
  ctx.capabilities = kSrvTds70;
  const Bytes body = {1, 0, 0, 0x4D, 1, 0, 0, 0, 1, 0, 56, 0};  // id 1, no BY, sum(int) unnamed
  ASSERT_EQ(0, DecodeAltMetadata(ctx, body.data(), body.size(), 1, *list));
  ASSERT_NE(nullptr, BeginAltRow(*list, 1, false));
  SyncComputeCount(Stmt());
  EXPECT_EQ(1, Stmt()->computeCount);
  EXPECT_EQ(1, Stmt()->currentComputeId);

  // Closing the cursor resets the results and with them the clauses.
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(hstmt_, SQL_CLOSE));
  EXPECT_EQ(nullptr, Stmt()->computeList);
  EXPECT_EQ(0, Stmt()->computeCount);
  // A list made again is freed with the statement (the sanitizer build checks).
  ASSERT_NE(nullptr, StatementComputeList(Stmt()));
}

}  // namespace
