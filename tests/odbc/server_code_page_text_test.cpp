// Text in the server's code page on TDS 4.2: a character the code page
// lacks fails the same way in the statement text as in a parameter, and
// every byte of each single-byte code page goes to the server and back
// unchanged, control codes included (NUL aside, which the emulator's store
// cannot hold), through parameters and literals; a character the code page
// lacks is stored as 0x1A on 4.2 and 7.0 alike.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::DiagRecords;
using marl::test::Session;

std::vector<std::string> Server42(const char* charset) {
  return {"--refuse-login7", "--version", "6.5", "--charset", charset};
}

std::string Records(Session& s) {
  std::string out;
  for (const auto& d : DiagRecords(SQL_HANDLE_STMT, s.stmt)) out += d.state + " " + d.text + "\n";
  return out;
}

// ReportCodePageConversionErrors=1: a literal the server's code page cannot
// hold is refused with the record a parameter value gets.
TEST(ServerCodePageText, UnconvertibleLiteralFailsWithTheParametersRecord) {
  marl::test::Emulator emu(Server42("iso_1"));
  Session s(emu, "ReportCodePageConversionErrors=1;");
  ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
  std::u16string omega = u"\u03a9";
  SQLLEN length = SQLLEN(omega.size() * 2);
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 10, 0, omega.data(),
                                          length, &length));
  EXPECT_EQ(SQL_ERROR, s.Exec("select ?"));
  const std::string parameter = Records(s);
  EXPECT_EQ(0u, parameter.find("22018 ")) << parameter;
  SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
  std::u16string text = u"select '\u03a9'";
  EXPECT_EQ(SQL_ERROR, SQLExecDirectW(s.stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS));
  EXPECT_EQ(parameter, Records(s));
  EXPECT_TRUE(s.Usable()) << s.States();
}

// A single-byte code page as the server and Windows read it (glibc's
// table, not the driver's ICU one): each control code (0x00-0x1F, 0x7F)
// is itself. Bytes the code page leaves undefined are left out. A server's
// iso_1 is Windows code page 1252.
struct CodePageText {
  std::string bytes;
  std::u16string text;
};

CodePageText EveryByte(const char* iconvName, int leftOut = -1) {
  CodePageText out;
  iconv_t cd = iconv_open("UTF-16LE", iconvName);
  if (cd == iconv_t(-1)) return out;
  // From 0x01: the emulator's store (SQLite) holds no NUL in text.
  for (int b = 1; b < 256; ++b) {
    if (b == leftOut) continue;
    char byte = char(b);
    char unit[8] = {};
    char* in = &byte;
    char* to = unit;
    size_t inLeft = 1, outLeft = sizeof unit;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in, &inLeft, &to, &outLeft) == size_t(-1) || sizeof unit - outLeft != 2) continue;
    out.bytes += byte;
    out.text += char16_t(uint8_t(unit[0]) | (uint8_t(unit[1]) << 8));
  }
  iconv_close(cd);
  return out;
}

// Every byte of each single-byte code page the emulator speaks goes to a
// 4.2 server and back unchanged, as a parameter and in a literal: the
// server holds the bytes its code page gives the characters, and they read
// back as the same characters.
TEST(ServerCodePageText, EveryByteRoundTripsThroughParametersAndLiterals) {
  const struct {
    const char* charset;
    const char* iconvName;
    int leftOut;
  } pages[] = {{"iso_1", "CP1252", -1}, {"cp1252", "CP1252", -1}, {"cp850", "CP850", -1},
               {"cp437", "CP437", -1}, {"cp1251", "CP1251", -1}};
  for (const auto& page : pages) {
    SCOPED_TRACE(page.charset);
    const CodePageText all = EveryByte(page.iconvName, page.leftOut);
    ASSERT_GE(all.bytes.size(), 250u);
    marl::test::Emulator emu(Server42(page.charset));
    Session s(emu);
    ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(s.dbc, 1061, reinterpret_cast<SQLPOINTER>(1), SQL_IS_UINTEGER));
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create table cp (id int, c varchar(255) null)"))) << s.Diag();
    // Halves that fit a 4.2 varchar: the 7-bit bytes, then the others.
    const size_t half = 127;
    const std::u16string parts[] = {all.text.substr(0, half), all.text.substr(half)};
    const std::string partBytes[] = {all.bytes.substr(0, half), all.bytes.substr(half)};
    int id = 0;
    for (int p = 0; p < 2; ++p) {
      std::u16string value = parts[p];
      SQLLEN length = SQLLEN(value.size() * 2);
      SQLINTEGER key = ++id;
      SQLFreeStmt(s.stmt, SQL_CLOSE);
      SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, nullptr);
      SQLBindParameter(s.stmt, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 255, 0, value.data(), length, &length);
      ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("insert into cp (id, c) values (?, ?)"))) << s.Diag();
      SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
      std::u16string literal = u"insert into cp (id, c) values (" + std::u16string(1, char16_t(u'0' + ++id)) + u", '";
      for (char16_t c : value) literal += c == u'\'' ? std::u16string(u"''") : std::u16string(1, c);
      literal += u"')";
      ASSERT_TRUE(SQL_SUCCEEDED(
          SQLExecDirectW(s.stmt, reinterpret_cast<SQLWCHAR*>(literal.data()), SQLINTEGER(literal.size()))))
          << s.Diag();
    }
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("select id, c from cp order by id"))) << s.Diag();
    for (int row = 1; row <= 4; ++row) {
      SCOPED_TRACE(row % 2 ? "parameter" : "literal");
      const int p = (row - 1) / 2;
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(s.stmt)) << s.Diag();
      std::vector<char16_t> wide(600);
      SQLLEN ind = 0;
      ASSERT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 2, SQL_C_WCHAR, wide.data(), SQLLEN(wide.size() * 2), &ind))
          << s.Diag();
      EXPECT_EQ(parts[p], std::u16string(wide.data(), size_t(ind / 2)));
    }
    // The bytes the server holds, read as they come.
    SQLFreeStmt(s.stmt, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("select c from cp order by id"))) << s.Diag();
    for (int row = 1; row <= 4; ++row) {
      SCOPED_TRACE(row % 2 ? "parameter, stored" : "literal, stored");
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(s.stmt)) << s.Diag();
      std::vector<char> raw(600);
      SQLLEN ind = 0;
      ASSERT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 1, SQL_C_BINARY, raw.data(), SQLLEN(raw.size()), &ind)) << s.Diag();
      EXPECT_EQ(partBytes[(row - 1) / 2], std::string(raw.data(), size_t(ind)));
    }
  }
}

// Characters the server's code page lacks are stored as 0x1A (SUB), the one
// substitute of every single-byte code page, and the micro sign is the byte
// the server reads as it (0xE6 under 437 and 850): on 4.2 as a parameter and
// in a literal, on 7.0 as a varchar parameter. Read back, 0xE6 is the micro
// sign again. With ReportCodePageConversionErrors=1 a lacking character is
// refused (22018), the micro sign is not.
TEST(ServerCodePageText, LackingCharactersBecomeSubAndTheMicroSignKeepsItsByte) {
  const std::u16string text = u"\u20ac\u4e2d\u03a9\u00b5a";
  const struct {
    const char* charset;
    std::string stored;  // what the server holds for text
  } pages[] = {{"cp437", "\x1a\x1a\xea\xe6" "a"}, {"cp850", "\x1a\x1a\x1a\xe6" "a"},
               {"cp1252", "\x80\x1a\x1a\xb5" "a"}};
  for (const bool tds42 : {true, false}) {
    for (const auto& page : pages) {
      SCOPED_TRACE(std::string(page.charset) + (tds42 ? " on 4.2" : " on 7.0"));
      std::vector<std::string> args = {"--charset", page.charset};
      if (tds42) args = Server42(page.charset);
      marl::test::Emulator emu(args);
      Session s(emu);
      ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
      ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create table sb (id int, c varchar(40) null)"))) << s.Diag();
      std::u16string value = text;
      SQLLEN length = SQLLEN(value.size() * 2);
      SQLINTEGER key = 1;
      SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, nullptr);
      SQLBindParameter(s.stmt, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 40, 0, value.data(), length, &length);
      ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("insert into sb (id, c) values (?, ?)"))) << s.Diag();
      SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
      int rows = 1;
      if (tds42) {
        std::u16string literal = u"insert into sb (id, c) values (2, '" + text + u"')";
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLExecDirectW(s.stmt, reinterpret_cast<SQLWCHAR*>(literal.data()), SQLINTEGER(literal.size()))))
            << s.Diag();
        rows = 2;
      }
      SQLFreeStmt(s.stmt, SQL_CLOSE);
      ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("select c, c from sb order by id"))) << s.Diag();
      // Read back: each substitute is U+001A, the micro sign itself.
      std::u16string back = text;
      for (size_t i = 0; i < page.stored.size(); ++i)
        if (page.stored[i] == '\x1a') back[i] = u'\x1a';
      for (int row = 1; row <= rows; ++row) {
        SCOPED_TRACE(row == 1 ? "parameter" : "literal");
        ASSERT_EQ(SQL_SUCCESS, SQLFetch(s.stmt)) << s.Diag();
        std::vector<char> raw(100);
        SQLLEN ind = 0;
        ASSERT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 1, SQL_C_BINARY, raw.data(), SQLLEN(raw.size()), &ind))
            << s.Diag();
        EXPECT_EQ(page.stored, std::string(raw.data(), size_t(ind)));
        std::vector<char16_t> wide(100);
        ASSERT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 2, SQL_C_WCHAR, wide.data(), SQLLEN(wide.size() * 2), &ind))
            << s.Diag();
        EXPECT_EQ(back, std::u16string(wide.data(), size_t(ind / 2)));
      }
      SQLFreeStmt(s.stmt, SQL_CLOSE);

      // Reported: a lacking character is refused, the micro sign is not.
      Session strict(emu, "ReportCodePageConversionErrors=1;");
      ASSERT_TRUE(strict.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, strict.dbc);
      for (const char16_t c : text) {
        const bool lacking = page.stored[text.find(c)] == '\x1a';
        SCOPED_TRACE(int(c));
        std::u16string one(1, c);
        SQLLEN oneLength = 2;
        SQLFreeStmt(strict.stmt, SQL_CLOSE);
        SQLBindParameter(strict.stmt, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 10, 0, one.data(), oneLength,
                         &oneLength);
        const SQLRETURN rc = strict.Exec("insert into sb (id, c) values (3, ?)");
        const std::string records = Records(strict);
        SQLFreeStmt(strict.stmt, SQL_RESET_PARAMS);
        if (lacking) {
          EXPECT_EQ(SQL_ERROR, rc);
          EXPECT_EQ(0u, records.find("22018 ")) << records;
        } else {
          EXPECT_TRUE(SQL_SUCCEEDED(rc)) << records;
        }
        if (!tds42) continue;
        std::u16string literal = u"select '" + one + u"'";
        SQLFreeStmt(strict.stmt, SQL_CLOSE);
        const SQLRETURN lrc = SQLExecDirectW(strict.stmt, reinterpret_cast<SQLWCHAR*>(literal.data()), SQL_NTS);
        if (lacking) {
          EXPECT_EQ(SQL_ERROR, lrc);
          EXPECT_EQ(0u, Records(strict).find("22018 ")) << Records(strict);
        } else {
          EXPECT_TRUE(SQL_SUCCEEDED(lrc)) << Records(strict);
        }
      }
    }
  }
}

}  // namespace
