// A parameter array goes to the server as one batch with the values written
// as literals. Every value must arrive as it was bound: doubles bit for bit
// (including the limits and denormals), integers at their limits, text with
// quotes, short and longer than the in-place buffer, and NULLs. A large
// array goes out as its packets fill: its values stay exact across packet
// boundaries, and a failed value or a cancel part way through leaves the
// connection usable with nothing of the array run.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blocked_thread.h"
#include "emulator_session.h"

namespace {

class ParameterArrayValues : public marl::test::ConnectedStatement {};

TEST_F(ParameterArrayValues, EveryValueArrivesAsBound) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #v (id int, n int, amount float, name varchar(400))"))) << Diag();
  const double amounts[] = {0.0,
                            -0.0,
                            0.1,
                            1.0 / 3,
                            -2.5e-7,
                            123456.0,
                            1e308,
                            -DBL_MAX,
                            DBL_MIN,
                            std::numeric_limits<double>::denorm_min(),
                            9007199254740993.0,
                            0.25 * 99999};
  const SQLINTEGER ints[] = {0, INT_MIN, INT_MAX, -1, 7, 42, 100000, -99999, 1, 2, 3, 4};
  const std::string names[] = {"",
                               "it's",
                               "''",
                               std::string(255, 'a') + "'",
                               std::string(256, 'b'),
                               std::string(300, 'c') + "'x'",
                               "name 12345",
                               "tab\tand\nnewline",
                               "?",
                               "-- not a comment",
                               "N'x'",
                               "z"};
  constexpr size_t kSets = sizeof amounts / sizeof amounts[0];
  constexpr SQLLEN kWidth = 401;
  std::vector<SQLINTEGER> ids(kSets);
  std::vector<char> text(kSets * kWidth);
  std::vector<SQLLEN> textInd(kSets, SQL_NTS), nInd(kSets, 0), amountInd(kSets, 0);
  std::vector<SQLUSMALLINT> status(kSets, 99);
  for (size_t i = 0; i < kSets; ++i) {
    ids[i] = SQLINTEGER(i);
    std::memcpy(&text[i * kWidth], names[i].c_str(), names[i].size() + 1);
  }
  // A NULL of each kind in the last set.
  nInd[kSets - 1] = SQL_NULL_DATA;
  amountInd[kSets - 1] = SQL_NULL_DATA;
  textInd[kSets - 1] = SQL_NULL_DATA;
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(kSets)), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0);
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, ids.data(), 0, nullptr);
  SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, const_cast<SQLINTEGER*>(ints), 0,
                   nInd.data());
  SQLBindParameter(stmt_, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, const_cast<double*>(amounts), 0,
                   amountInd.data());
  SQLBindParameter(stmt_, 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 400, 0, text.data(), kWidth,
                   textInd.data());
  ASSERT_EQ(SQL_SUCCESS, Exec("insert into #v (id, n, amount, name) values (?, ?, ?, ?)")) << Diag();
  while (SQL_SUCCEEDED(SQLMoreResults(stmt_))) {
  }
  for (size_t i = 0; i < kSets; ++i) EXPECT_EQ(SQL_PARAM_SUCCESS, status[i]) << i;

  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
  ASSERT_EQ(SQL_SUCCESS, Exec("select id, n, amount, name from #v order by id")) << Diag();
  size_t rows = 0;
  while (SQLFetch(stmt_) == SQL_SUCCESS) {
    SQLINTEGER id = -1, n = 0;
    double amount = 0;
    char name[512];
    SQLLEN idInd = 0, gotN = 0, gotAmount = 0, gotName = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, &idInd))) << Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, 2, SQL_C_SLONG, &n, 0, &gotN))) << Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, 3, SQL_C_DOUBLE, &amount, 0, &gotAmount))) << Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, 4, SQL_C_CHAR, name, sizeof name, &gotName))) << Diag();
    ASSERT_EQ(SQLINTEGER(rows), id);
    if (rows == kSets - 1) {
      EXPECT_EQ(SQL_NULL_DATA, gotN);
      EXPECT_EQ(SQL_NULL_DATA, gotAmount);
      EXPECT_EQ(SQL_NULL_DATA, gotName);
    } else {
      EXPECT_EQ(ints[rows], n) << rows;
      // The same double, not merely a near one (0 and -0 compare equal).
      EXPECT_EQ(amounts[rows], amount) << rows;
      ASSERT_NE(SQL_NULL_DATA, gotName) << rows;
      EXPECT_EQ(names[rows], std::string(name, size_t(gotName))) << rows;
    }
    ++rows;
  }
  EXPECT_EQ(kSets, rows);
}

// The emulator counts the packets of each request (and, for the cancel,
// holds a request after its first packet until the test lets it go).
class LargeParameterArray : public marl::test::ConnectedStatement {
 protected:
  LargeParameterArray(std::vector<std::string> extra = {})
      : ConnectedStatement(Args(std::move(extra))) {}
  void SetUp() override {
    ConnectedStatement::SetUp();
    // Wide buffers hold UTF-16.
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(dbc_, 1061, reinterpret_cast<SQLPOINTER>(1), SQL_IS_UINTEGER));
  }
  static std::vector<std::string> Args(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--events", "--packet-events"});
    return extra;
  }

  // Binds an array of (id int, name nvarchar(200)) sets; text i holds
  // non-ASCII characters and a quote, of a length that varies with i.
  void BindSets(size_t sets) {
    ids_.resize(sets);
    names_.assign(sets, std::u16string());
    text_.assign(sets * kWidth, 0);
    ind_.assign(sets, SQL_NTS);
    for (size_t i = 0; i < sets; ++i) {
      ids_[i] = SQLINTEGER(i);
      std::u16string& n = names_[i];
      for (size_t k = 0; k < i % 190; ++k) n.push_back(char16_t(k % 7 == 3 ? u'\'' : k % 5 == 1 ? 0x3A9 : 'a' + (i + k) % 26));
      n += u"\u00e9" + marl::test::U(std::to_string(i));
      std::copy(n.begin(), n.end(), &text_[i * kWidth]);
    }
    SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(sets)), 0);
    SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, ids_.data(), 0, nullptr);
    SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 200, 0, text_.data(),
                     kWidth * sizeof(SQLWCHAR), ind_.data());
  }
  void Unbind() {
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    SQLSetStmtAttr(stmt_, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  }
  // The packets of the largest request the emulator announced so far.
  int LargestRequestPackets() {
    int most = 0;
    for (std::string line = emu_.ReadLine(0); !line.empty(); line = emu_.ReadLine(0))
      if (line.rfind("packets ", 0) == 0) most = std::max(most, std::stoi(line.substr(8)));
    return most;
  }
  std::string Count() {
    Unbind();
    if (!SQL_SUCCEEDED(Exec("select count(*) from #s"))) return "failed: " + Diag();
    return session_.Rows();
  }

  static constexpr size_t kWidth = 201;
  std::vector<SQLINTEGER> ids_;
  std::vector<std::u16string> names_;
  std::vector<SQLWCHAR> text_;
  std::vector<SQLLEN> ind_;
};

TEST_F(LargeParameterArray, ValuesStayExactAcrossPacketBoundaries) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #s (id int, name nvarchar(200))"))) << Diag();
  constexpr size_t kSets = 3000;
  BindSets(kSets);
  emu_.DrainEvents();
  ASSERT_EQ(SQL_SUCCESS, Exec("insert into #s (id, name) values (?, ?)")) << Diag();
  while (SQL_SUCCEEDED(SQLMoreResults(stmt_))) {
  }
  // Some 1.3 MB of text: many packets of the negotiated size.
  EXPECT_GT(LargestRequestPackets(), 20);
  Unbind();
  ASSERT_EQ(SQL_SUCCESS, Exec("select id, name from #s order by id")) << Diag();
  size_t rows = 0;
  while (SQLFetch(stmt_) == SQL_SUCCESS) {
    SQLINTEGER id = -1;
    SQLWCHAR name[kWidth + 1] = {};
    SQLLEN got = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, 1, SQL_C_SLONG, &id, 0, nullptr))) << Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, 2, SQL_C_WCHAR, name, sizeof name, &got))) << Diag();
    ASSERT_EQ(SQLINTEGER(rows), id);
    ASSERT_EQ(names_[rows], std::u16string(name, name + got / 2)) << rows;
    ++rows;
  }
  EXPECT_EQ(kSets, rows);
}

// A value that cannot be converted, far into the array: the packets already
// sent are abandoned, so no set runs and the connection goes on.
TEST_F(LargeParameterArray, BadValueLateInTheArrayRunsNothing) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #s (id int, name nvarchar(200))"))) << Diag();
  constexpr size_t kSets = 3000;
  BindSets(kSets);
  std::vector<char> numbers(kSets * 8);
  for (size_t i = 0; i < kSets; ++i) std::snprintf(&numbers[i * 8], 8, "%zu", i);
  std::snprintf(&numbers[2900 * 8], 8, "12x");
  SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_INTEGER, 0, 0, numbers.data(), 8, ind_.data());
  emu_.DrainEvents();
  EXPECT_EQ(SQL_ERROR, Exec("insert into #s (id, name) values (?, ?)"));
  EXPECT_EQ("22018", State()) << Diag();
  EXPECT_GT(LargestRequestPackets(), 20) << "the array was under way";
  EXPECT_NE(std::string::npos, emu_.RequestLog().find("ignored request"));
  EXPECT_EQ("0", Count());
  EXPECT_TRUE(session_.Usable()) << Diag();
}

class HeldParameterArray : public LargeParameterArray {
 protected:
  HeldParameterArray() : LargeParameterArray({"--stall-partial"}) {}
};

// SQLCancel from another thread while the array is still being sent (the
// server holds the request, so the sender waits on a full socket): the
// driver stops at the next packet, abandons the request and reports the
// cancel; nothing of the array runs.
TEST_F(HeldParameterArray, CancelWhileTheArrayIsSentRunsNothing) {
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("create table #s (id int, name nvarchar(200))"))) << Diag();
  // About 10 MB of text, more than the socket buffers hold.
  constexpr size_t kSets = 40000;
  BindSets(kSets);
  emu_.DrainEvents();
  const pid_t caller = gettid();
  SQLRETURN cancelled = SQL_ERROR;
  std::thread canceller([&] {
    for (std::string line = emu_.ReadLine(30000); !line.empty() && line != "partial"; line = emu_.ReadLine(30000)) {
    }
    EXPECT_TRUE(marl::test::WaitUntilBlocked(caller));
    cancelled = SQLCancel(stmt_);
    EXPECT_TRUE(emu_.SendLine("release"));
  });
  const SQLRETURN rc = Exec("insert into #s (id, name) values (?, ?)");
  canceller.join();
  EXPECT_EQ(SQL_SUCCESS, cancelled);
  EXPECT_EQ(SQL_ERROR, rc);
  EXPECT_EQ("HY008", State()) << Diag();
  EXPECT_NE(std::string::npos, emu_.RequestLog().find("ignored request"));
  EXPECT_EQ("0", Count());
  EXPECT_TRUE(session_.Usable()) << Diag();
}

}  // namespace
