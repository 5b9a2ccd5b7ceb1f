// The application code-page keywords of a connection string (IANAAppCodePage,
// IACP, AppCodePage, ACP) are honoured by SQLDriverConnectW, so none of them
// is reported as passed over (01S00); a keyword the driver does not know
// still is, also after one of them. They are read as every keyword is: one
// inside another keyword's braced value is only text of that value. A value
// that names no code page is passed over with a 01S00 record naming it.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

// The first column of a one-row query read as SQL_C_CHAR, in hex: the bytes
// of the application's code page.
std::string CharValueHex(marl::test::Session& s, const char* sql) {
  if (SQLAllocHandle(SQL_HANDLE_STMT, s.dbc, &s.stmt) != SQL_SUCCESS) return "no statement handle";
  if (!SQL_SUCCEEDED(s.Exec(sql))) return "failed: " + s.Diag();
  if (SQLFetch(s.stmt) != SQL_SUCCESS) return "no row";
  unsigned char value[16] = {};
  SQLLEN length = 0;
  if (SQLGetData(s.stmt, 1, SQL_C_CHAR, value, sizeof value, &length) != SQL_SUCCESS) return "SQLGetData failed";
  std::string hex;
  for (SQLLEN i = 0; i < length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", value[i]);
    hex += two;
  }
  return hex;
}

// Connects s with keywords added to the emulator's connection string. No
// statement handle is allocated: that would clear the connection's records.
void ConnectWith(const marl::test::Emulator& emu, marl::test::Session& s, const std::string& keywords) {
  s.Allocate();
  std::u16string cs = marl::test::U(emu.ConnectionString("marl27", keywords));
  s.rc = SQLDriverConnectW(s.dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS, nullptr, 0, nullptr,
                           SQL_DRIVER_NOPROMPT);
}

TEST(CodePageKeywords, HonouredAndNotReportedAsPassedOver) {
  marl::test::Emulator emu(std::vector<std::string>{});
  const struct {
    std::string keywords;
    std::string e9;       // nchar(233) read as SQL_C_CHAR, in hex
    std::string unknown;  // the keyword 01S00 names, or "" for none
  } cases[] = {
      {"IANAAppCodePage=106;", "c3a9", ""},
      {"iacp =106;", "c3a9", ""},
      {"AppCodePage=2;", "82", ""},
      {"ACP=2;", "82", ""},
      {"IACP=106;NoSuchKeyword=1;", "c3a9", "NoSuchKeyword"},
      {"NoSuchKeyword=1;", "e9", "NoSuchKeyword"},
      {"APP={a;IACP=106};", "e9", ""},
      {"APP={a;IACP=4};IACP=106;", "c3a9", ""},
      {"APP={a;IACP=1015};IACP=106;", "c3a9", ""},
      {"IACP={106};", "c3a9", ""},
      {"IACP=abc;", "e9", "IACP=abc"},
      {"IACP=0;", "e9", "IACP=0"},
      {"IACP=4x;IACP=106;", "c3a9", "IACP=4x"},
      {"IACP=77777;", "e9", "IACP=77777"},
      {"ACP=abc;", "e9", "ACP=abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keywords);
    marl::test::Session s;
    ConnectWith(emu, s, c.keywords);
    ASSERT_TRUE(SQL_SUCCEEDED(s.rc)) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    std::string passedOver;
    for (const auto& r : marl::test::DiagRecords(SQL_HANDLE_DBC, s.dbc))
      if (r.state == "01S00") passedOver += r.text.substr(r.text.rfind(": ") + 2);
    EXPECT_EQ(passedOver, c.unknown);
    // Honoured: 8-bit text is in that code page.
    EXPECT_EQ(CharValueHex(s, "select nchar(233)"), c.e9);
  }
}

// A code page whose converter table this ICU lacks opens by its IANA name
// (17 Shift_JIS, 36 KS_C_5601-1987): 8-bit text is in that code page. One
// that opens under no name, or does not carry ASCII, is still refused with
// a record naming it.
TEST(CodePageKeywords, CodePagesOpenByTheirIanaNames) {
  marl::test::Emulator emu(std::vector<std::string>{});
  const struct {
    const char* keywords;
    std::string sun;  // nchar(0x65e5) read as SQL_C_CHAR, in hex; "" when refused
  } cases[] = {
      {"IACP=17;", "93fa"},
      {"IACP=36;", "eced"},
      {"IACP=20;", ""},    // BS_4730: no converter under any name
      {"IACP=1015;", ""},  // UTF-16: not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keywords);
    marl::test::Session s;
    ConnectWith(emu, s, c.keywords);
    const std::string diag = marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    if (c.sun.empty()) {
      EXPECT_EQ(SQL_ERROR, s.rc);
      EXPECT_NE(std::string::npos, diag.find("code page " + std::string(c.keywords + 5, c.keywords + 7))) << diag;
      continue;
    }
    ASSERT_TRUE(SQL_SUCCEEDED(s.rc)) << diag;
    EXPECT_EQ(CharValueHex(s, "select nchar(26085)"), c.sun);
  }
}

}  // namespace
