// A timestamp parameter of column size 23 that is not only input, executed
// directly on a server with the newer date/time types (ReportDateTimeType):
// the driver asks the server what the parameter is (through the second
// internal statement) and declares it that way in sp_executesql. Only such
// parameters cost the extra round trip.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "describe_test_support.h"

namespace {

class TimestampRedescribe : public marl::test::DescribeFixture {
 protected:
  void SetUp() override {
    Connect({}, "ReportDateTimeType=1;");
    Setup({"create procedure pdt @d datetime output as select @d = '2021-02-03 04:05:06.787'",
           "create procedure pdt2 @d datetime2(7) output as select @d = '2021-02-03 04:05:06.7871234'"});
  }

  // Executes "exec proc ?" directly with one timestamp parameter of the
  // given kind and column size; the value comes back in ts.
  SQLRETURN Run(const std::string& proc, SQLSMALLINT kind, SQLULEN size, SQL_TIMESTAMP_STRUCT* ts) {
    SQLHSTMT s = NewStatement();
    *ts = SQL_TIMESTAMP_STRUCT{2000, 1, 1, 0, 0, 0, 0};
    ind_ = sizeof *ts;
    EXPECT_EQ(SQL_SUCCESS, SQLBindParameter(s, 1, kind, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, size,
                                            3, ts, sizeof *ts, &ind_));
    const SQLRETURN rc = Exec(s, "exec " + proc + " ?");
    last_ = Diag(s);
    if (SQL_SUCCEEDED(rc)) while (SQLMoreResults(s) == SQL_SUCCESS) {}
    return rc;
  }

  // The lines of the request log that name sp_executesql.
  std::vector<std::string> ExecuteSqlLines() const {
    std::vector<std::string> lines;
    const std::string log = Log();
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      if (line.find("sp_executesql") != std::string::npos) lines.push_back(line);
      at = end + 1;
    }
    return lines;
  }

  SQLLEN ind_ = 0;
  std::string last_;
};

TEST_F(TimestampRedescribe, DatetimeParameterIsDeclaredAsTheServerDescribesIt) {
  SQL_TIMESTAMP_STRUCT ts{};
  const size_t before = Log().size();
  ASSERT_TRUE(SQL_SUCCEEDED(Run("pdt", SQL_PARAM_INPUT_OUTPUT, 23, &ts))) << last_;
  const std::string during = Log().substr(before);
  // The parameter was described on the server before the call.
  EXPECT_NE(std::string::npos, during.find("sp_sproc_columns")) << during;
  const auto calls = ExecuteSqlLines();
  ASSERT_EQ(1u, calls.size());
  EXPECT_NE(std::string::npos, calls[0].find("@P1 datetime OUTPUT")) << calls[0];
  EXPECT_EQ(std::string::npos, calls[0].find("nvarchar")) << calls[0];
  EXPECT_EQ(2021, ts.year);
  EXPECT_EQ(3, ts.day);
  EXPECT_EQ(787000000u, ts.fraction);
}

TEST_F(TimestampRedescribe, Datetime2ParameterStaysText) {
  // Described as a datetime2: declared and sent as text, which keeps the
  // server's seven fractional digits in the exchange.
  SQL_TIMESTAMP_STRUCT ts{};
  ASSERT_TRUE(SQL_SUCCEEDED(Run("pdt2", SQL_PARAM_INPUT_OUTPUT, 23, &ts))) << last_;
  const auto calls = ExecuteSqlLines();
  ASSERT_EQ(1u, calls.size());
  EXPECT_NE(std::string::npos, calls[0].find("@P1 nvarchar(27) OUTPUT")) << calls[0];
  EXPECT_EQ(2021, ts.year);
  EXPECT_EQ(6, ts.second);
}

TEST_F(TimestampRedescribe, OtherParametersCostNoDescription) {
  // Input only, or another column size: no description, no extra request.
  const struct {
    SQLSMALLINT kind;
    SQLULEN size;
  } cases[] = {{SQL_PARAM_INPUT, 23}, {SQL_PARAM_INPUT_OUTPUT, 27}};
  for (const auto& c : cases) {
    SQL_TIMESTAMP_STRUCT ts{};
    const size_t before = Log().size();
    ASSERT_TRUE(SQL_SUCCEEDED(Run("pdt2", c.kind, c.size, &ts))) << last_;
    const std::string during = Log().substr(before);
    EXPECT_EQ(std::string::npos, during.find("sp_sproc_columns")) << during;
    EXPECT_EQ(std::string::npos, during.find("sp_prepare")) << during;
  }
}

TEST(TimestampRedescribeOff, WithoutReportDateTimeTypeNothingIsDescribed) {
  marl::test::Emulator emu{std::vector<std::string>{}};
  // The keyword is on unless the connection turns it off.
  marl::test::Session s(emu, "ReportDateTimeType=0;");
  ASSERT_TRUE(s.connected);
  SQLHSTMT st = s.stmt;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectA(
      st, (SQLCHAR*)"create procedure pdt @d datetime output as select @d = '2021-02-03 04:05:06.787'",
      SQL_NTS)));
  SQL_TIMESTAMP_STRUCT ts{2000, 1, 1, 0, 0, 0, 0};
  SQLLEN ind = sizeof ts;
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(st, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_TYPE_TIMESTAMP,
                                          SQL_TYPE_TIMESTAMP, 23, 3, &ts, sizeof ts, &ind));
  const size_t before = emu.RequestLog().size();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectA(st, (SQLCHAR*)"exec pdt ?", SQL_NTS)))
      << marl::test::FirstDiag(SQL_HANDLE_STMT, st) << emu.RequestLog().substr(before);
  while (SQLMoreResults(st) == SQL_SUCCESS) {}
  const std::string during = emu.RequestLog().substr(before);
  EXPECT_EQ(std::string::npos, during.find("sp_sproc_columns")) << during;
  EXPECT_NE(std::string::npos, during.find("@P1 datetime OUTPUT")) << during;
  EXPECT_EQ(787000000u, ts.fraction);
}

}  // namespace
