// Removing one diagnostic record by driver message number or server error
// number: the first match goes, the order of the rest and the list's ends
// stay right.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <vector>

#include "driver/core/diagnostic_removal.h"
#include "driver/core/diagnostics.h"

namespace {

class DiagnosticRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_SUCCESS);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_SUCCESS);
  }
  void TearDown() override {
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  // Posts a server message with this error number (a TDS 7.0 token body).
  void PostServer(int32_t number) {
    std::vector<uint8_t> body = {uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16),
                                 uint8_t(number >> 24), 1, 16, 1, 0, 'x', 0, 0, 0, 1, 0};
    ASSERT_EQ(PostServerMessage(dbc_, 0, body.data(), int(body.size()), -1, -1, 0), 0);
  }
  // Message numbers of the records in order (server records read as 0).
  std::vector<int> Numbers() {
    std::vector<int> out;
    for (DiagRecord* r = DiagListOf(dbc_)->head; r != nullptr; r = r->next) out.push_back(r->messageNumber);
    return out;
  }

  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
};

TEST_F(DiagnosticRemovalTest, DriverMessagesGoFirstMatchFirst) {
  for (int n : {20130, 20199, 20130, 20410}) PostDiagMessage(dbc_, n);
  EXPECT_EQ(RemoveDriverDiag(dbc_, 20130), 1);
  EXPECT_EQ(Numbers(), (std::vector<int>{20199, 20130, 20410}));
  EXPECT_EQ(RemoveDriverDiag(dbc_, 20410), 1);  // the tail
  EXPECT_EQ(Numbers(), (std::vector<int>{20199, 20130}));
  EXPECT_EQ(RemoveDriverDiag(dbc_, 20555), 0);
  // A record posted after removing the tail lands at the end.
  PostDiagMessage(dbc_, 20163);
  EXPECT_EQ(Numbers(), (std::vector<int>{20199, 20130, 20163}));
  for (int n : {20199, 20130, 20163}) EXPECT_EQ(RemoveDriverDiag(dbc_, n), 1);
  EXPECT_EQ(DiagListOf(dbc_)->head, nullptr);
  EXPECT_EQ(DiagListOf(dbc_)->tail, nullptr);
  EXPECT_EQ(DiagListOf(dbc_)->flags & kDiagHasRecords, 0);
  PostDiagMessage(dbc_, 20163);
  EXPECT_EQ(Numbers(), (std::vector<int>{20163}));
}

TEST_F(DiagnosticRemovalTest, ServerMessagesByErrorNumber) {
  PostServer(2627);
  PostDiagMessage(dbc_, 20199);
  PostServer(547);
  EXPECT_EQ(RemoveServerDiag(dbc_, 547), -1);  // records remain
  EXPECT_EQ(Numbers(), (std::vector<int>{0, 20199}));
  EXPECT_EQ(RemoveServerDiag(dbc_, 99999), -1);
  EXPECT_EQ(RemoveServerDiag(dbc_, 2627), -1);
  EXPECT_EQ(Numbers(), (std::vector<int>{20199}));
  EXPECT_EQ(RemoveDriverDiag(dbc_, 20199), 1);
  EXPECT_EQ(RemoveServerDiag(dbc_, 2627), 0);  // nothing left
}

}  // namespace
