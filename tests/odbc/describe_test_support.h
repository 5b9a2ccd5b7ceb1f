// Fixture of the describing tests: an emulator started with chosen options,
// a connection through unixODBC with chosen extra keywords, statements, and
// the emulator's request log.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace marl::test {

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline std::string Narrow(const SQLWCHAR* w) {
  std::string s;
  for (int i = 0; w[i] != 0; ++i) s.push_back(w[i] < 0x80 ? char(w[i]) : '?');
  return s;
}

class DescribeFixture : public ::testing::Test {
 protected:
  void Connect(std::vector<std::string> args = {}, const std::string& keywords = "") {
    emu_ = std::make_unique<Emulator>(std::move(args));
    session_.Open(emu_->ConnectionString("marl27", keywords));
    ASSERT_TRUE(session_.connected) << FirstDiag(SQL_HANDLE_DBC, dbc_);
    stmt_ = session_.stmt;
  }
  void TearDown() override {
    for (SQLHSTMT s : statements_) SQLFreeHandle(SQL_HANDLE_STMT, s);
    statements_.clear();
    session_.Close();
  }

  SQLHSTMT NewStatement() {
    SQLHSTMT s = SQL_NULL_HSTMT;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &s)));
    statements_.push_back(s);
    return s;
  }
  SQLRETURN Exec(SQLHSTMT s, const std::string& sql) {
    std::u16string text = Wide(sql);
    return SQLExecDirectW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  }
  // Runs setup statements on a statement of their own.
  void Setup(const std::vector<std::string>& statements) {
    SQLHSTMT s = NewStatement();
    for (const auto& sql : statements) {
      ASSERT_TRUE(SQL_SUCCEEDED(Exec(s, sql))) << sql << ": " << Diag(s);
      SQLFreeStmt(s, SQL_CLOSE);
    }
  }
  SQLRETURN Prepare(SQLHSTMT s, const std::string& sql) {
    std::u16string text = Wide(sql);
    return SQLPrepareW(s, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  }
  // True when this build has no SQLPrepareW yet (the test is skipped then).
  bool PrepareMissing() {
    SQLHSTMT s = NewStatement();
    return Prepare(s, "select 1") == SQL_ERROR && State(s) == "HYC00";
  }
  // The first diagnostic of a statement as "STATE text".
  std::string Diag(SQLHSTMT s) { return FirstDiag(SQL_HANDLE_STMT, s); }
  std::string State(SQLHSTMT s) { return Diag(s).substr(0, 5); }
  // Rows of a one-column query, as text.
  std::vector<std::string> Rows(const std::string& sql) {
    SQLHSTMT s = NewStatement();
    std::vector<std::string> rows;
    EXPECT_TRUE(SQL_SUCCEEDED(Exec(s, sql))) << sql << ": " << Diag(s);
    while (SQL_SUCCEEDED(SQLFetch(s))) {
      char buf[256] = {};
      SQLLEN ind = 0;
      SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
      rows.push_back(ind == SQL_NULL_DATA ? "NULL" : buf);
    }
    SQLFreeStmt(s, SQL_CLOSE);
    return rows;
  }
  // How often text occurs in the request log.
  size_t LogCount(const std::string& text) const {
    const std::string log = emu_->RequestLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::string Log() const { return emu_->RequestLog(); }

  std::unique_ptr<Emulator> emu_;
  Session session_;  // its statement is stmt_; the others are in statements_
  SQLHENV& env_ = session_.env;
  SQLHDBC& dbc_ = session_.dbc;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  std::vector<SQLHSTMT> statements_;
};

}  // namespace marl::test
