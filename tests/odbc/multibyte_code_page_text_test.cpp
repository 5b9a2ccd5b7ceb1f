// Text in a multibyte server code page (932, 936, 949, 950 and the EUC and
// GB pages the driver maps): every single-byte character, control codes
// included, goes to the server and back as the bytes the code page gives
// it, also right after a double-byte character, as a parameter and (TDS
// 4.2) in a literal, read directly and through a server cursor. A
// character the code page lacks is stored as '?', a byte the page defines,
// or refused (22018) with ReportCodePageConversionErrors=1.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <iconv.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::DiagRecords;
using marl::test::Session;

struct Page {
  const char* charset;    // the emulator's name for it
  const char* iconvName;  // glibc's table, as the server and Windows read the page
  std::u16string wide;    // some double-byte characters of the page
  std::u16string lacking; // characters the page lacks
  int appPage;            // the same page as an application code page (IANAAppCodePage)
};

void PrintTo(const Page& page, std::ostream* os) { *os << page.charset; }

const std::vector<Page>& Pages() {
  static const std::vector<Page> pages = {
      {"cp932", "CP932", u"\u65e5\u672c\u8a9e", u"\u20ac\U0001F600", 2024},
      {"cp936", "GBK", u"\u4e2d\u6587\u5b57", u"\U0001F600\u0e01", 113},
      {"cp949", "CP949", u"\ud55c\uad6d\uc5b4", u"\U0001F600\u0e01", 36},
      {"cp950", "BIG5", u"\u4e2d\u6587\u5b57", u"\U0001F600\u0e01", 2026},
      {"cp20936", "GB2312", u"\u4e2d\u6587\u5b57", u"\u20ac\U0001F600", 2025},
      {"cp51932", "EUC-JP", u"\u65e5\u672c\u8a9e", u"\u20ac\U0001F600", 18},
      {"cp51949", "EUC-KR", u"\ud55c\uad6d\uc5b4", u"\u20ac\U0001F600", 38},
      {"cp54936", "GB18030", u"\u4e2d\u6587\u5b57", u"", 114},
  };
  return pages;
}

std::string Iconv(const char* to, const char* from, const std::string& in, bool* ok) {
  *ok = false;
  iconv_t cd = iconv_open(to, from);
  if (cd == iconv_t(-1)) return {};
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  char* dst = out.data();
  size_t inLeft = in.size(), outLeft = out.size();
  *ok = iconv(cd, &src, &inLeft, &dst, &outLeft) != size_t(-1) && inLeft == 0;
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

std::string Utf16Bytes(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes += char(c & 0xff);
    bytes += char(c >> 8);
  }
  return bytes;
}

std::u16string FromUtf16Bytes(const std::string& bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
  return text;
}

// The page's single-byte characters from 0x01 (the emulator's store holds
// no NUL in text), each as glibc reads it; the control codes 0x1A, 0x1C
// and 0x7F come again right after a double-byte character.
struct Sample {
  std::u16string text;
  std::string bytes;
};

Sample SampleOf(const Page& page) {
  Sample s;
  std::u16string text = page.wide;
  for (int b = 1; b < 256; ++b) {
    bool ok = false;
    const std::string unit = Iconv("UTF-16LE", page.iconvName, std::string(1, char(b)), &ok);
    if (!ok || unit.size() != 2) continue;
    // A byte the code page reads alone and writes back alone.
    const std::u16string c = FromUtf16Bytes(unit);
    if (Iconv(page.iconvName, "UTF-16LE", unit, &ok) != std::string(1, char(b)) || !ok) continue;
    // Above 0x7F only 932's half-width katakana stand alone in every table
    // (glibc reads EUC's 0x80-0x9F as C1 controls, GBK's 0x80 as the euro
    // sign; the server's tables do not).
    if (b >= 0x80 && !(std::string(page.charset) == "cp932" && b >= 0xA1 && b <= 0xDF)) continue;
    text += c;
    if (b == 0x7F) text += page.wide;
  }
  for (char16_t c : {u'\x1a', u'\x1c', u'\x7f'}) text += page.wide.substr(0, 1) + std::u16string(1, c);
  bool ok = false;
  s.bytes = Iconv(page.iconvName, "UTF-16LE", Utf16Bytes(text), &ok);
  if (ok) s.text = text;
  return s;
}

std::vector<std::string> ServerArgs(bool tds42, const char* charset) {
  if (tds42) return {"--refuse-login7", "--version", "6.5", "--charset", charset};
  return {"--charset", charset};
}

std::string Records(SQLHSTMT stmt) {
  std::string out;
  for (const auto& d : DiagRecords(SQL_HANDLE_STMT, stmt)) out += d.state + " " + d.text + "\n";
  return out;
}

std::u16string Quoted(const std::u16string& text) {
  std::u16string out = u"'";
  for (char16_t c : text) out += c == u'\'' ? std::u16string(u"''") : std::u16string(1, c);
  return out + u"'";
}

SQLRETURN ExecW(SQLHSTMT stmt, std::u16string sql) {
  return SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(sql.data()), SQLINTEGER(sql.size()));
}

// Reads column 1 of the current row as stored bytes and column 2 as text.
void ExpectRow(SQLHSTMT stmt, const std::string& bytes, const std::u16string& text) {
  std::vector<char> raw(1024);
  SQLLEN ind = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt, 1, SQL_C_BINARY, raw.data(), SQLLEN(raw.size()), &ind)) << Records(stmt);
  EXPECT_EQ(bytes, std::string(raw.data(), size_t(ind)));
  std::vector<char16_t> wide(1024);
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt, 2, SQL_C_WCHAR, wide.data(), SQLLEN(wide.size() * 2), &ind))
      << Records(stmt);
  EXPECT_EQ(text, std::u16string(wide.data(), size_t(ind / 2)));
}

class MultibyteCodePageText : public ::testing::TestWithParam<Page> {};

TEST_P(MultibyteCodePageText, EveryByteAndControlCodeRoundTripsAndLackingCharactersBecomeAQuestionMark) {
  {
    const Page& page = GetParam();
    const Sample sample = SampleOf(page);
    ASSERT_FALSE(sample.text.empty()) << page.charset;
    ASSERT_LE(sample.bytes.size(), 255u) << page.charset;
    // Each lacking character becomes '?', read back as '?'.
    std::u16string lacking = page.wide + page.lacking + u"a";
    std::string lackingBytes;
    std::u16string lackingBack;
    {
      bool ok = false;
      lackingBytes = Iconv(page.iconvName, "UTF-16LE", Utf16Bytes(page.wide), &ok);
      lackingBack = page.wide;
      for (size_t i = 0; i < page.lacking.size(); ++i) {
        if (i + 1 < page.lacking.size() && page.lacking[i] >= 0xD800 && page.lacking[i] < 0xDC00) ++i;
        lackingBytes += '?';
        lackingBack += u'?';
      }
      lackingBytes += 'a';
      lackingBack += u'a';
    }
    for (const bool tds42 : {true, false}) {
      SCOPED_TRACE(std::string(page.charset) + (tds42 ? " on 4.2" : " on 7.0"));
      marl::test::Emulator emu(ServerArgs(tds42, page.charset));
      Session s(emu);
      ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
      ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("create table mb (id int primary key, c varchar(255) null)"))) << s.Diag();
      const std::u16string values[] = {sample.text, lacking};
      int id = 0;
      for (const std::u16string& v : values) {
        std::u16string value = v;
        SQLLEN length = SQLLEN(value.size() * 2);
        SQLINTEGER key = ++id;
        SQLFreeStmt(s.stmt, SQL_CLOSE);
        SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, nullptr);
        SQLBindParameter(s.stmt, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 255, 0, value.data(), length,
                         &length);
        ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("insert into mb (id, c) values (?, ?)"))) << s.Diag();
        SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
        ++id;
        if (tds42) {
          ASSERT_TRUE(SQL_SUCCEEDED(ExecW(s.stmt, u"insert into mb (id, c) values (" +
                                                      std::u16string(1, char16_t(u'0' + id)) + u", " +
                                                      Quoted(value) + u")")))
              << s.Diag();
        }
      }
      const std::string storedBytes[] = {sample.bytes, lackingBytes};
      const std::u16string readText[] = {sample.text, lackingBack};
      SQLFreeStmt(s.stmt, SQL_CLOSE);
      ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("select c, c from mb order by id"))) << s.Diag();
      for (int row = 1; row <= (tds42 ? 4 : 2); ++row) {
        const int value = tds42 ? (row - 1) / 2 : row - 1;
        SCOPED_TRACE("direct, row " + std::to_string(row));
        ASSERT_EQ(SQL_SUCCESS, SQLFetch(s.stmt)) << s.Diag();
        ExpectRow(s.stmt, storedBytes[value], readText[value]);
      }
      SQLFreeStmt(s.stmt, SQL_CLOSE);
      if (!tds42) {
        // Through a server cursor, a row at a time.
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(s.stmt, SQL_ATTR_CURSOR_TYPE,
                                                 reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), 0)))
            << s.Diag();
        ASSERT_TRUE(SQL_SUCCEEDED(s.Exec("select c, c from mb order by id"))) << s.Diag();
        for (int row = 1; row <= 2; ++row) {
          SCOPED_TRACE("server cursor, row " + std::to_string(row));
          ASSERT_TRUE(SQL_SUCCEEDED(SQLFetchScroll(s.stmt, SQL_FETCH_NEXT, 0))) << s.Diag();
          ExpectRow(s.stmt, storedBytes[row - 1], readText[row - 1]);
        }
        SQLFreeStmt(s.stmt, SQL_CLOSE);
      }

      // An application that speaks the page itself: its bytes go to the
      // server and come back as they are.
      {
        Session native(emu, "IANAAppCodePage=" + std::to_string(page.appPage) + ";");
        ASSERT_TRUE(native.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, native.dbc);
        std::string bytes = sample.bytes;
        SQLLEN length = SQLLEN(bytes.size());
        ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(native.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 255, 0,
                                                   bytes.data(), length, &length)))
            << native.Diag();
        ASSERT_TRUE(SQL_SUCCEEDED(native.Exec("insert into mb (id, c) values (50, ?)"))) << native.Diag();
        SQLFreeStmt(native.stmt, SQL_RESET_PARAMS);
        SQLFreeStmt(native.stmt, SQL_CLOSE);
        ASSERT_TRUE(SQL_SUCCEEDED(native.Exec("select c from mb where id = 50"))) << native.Diag();
        ASSERT_EQ(SQL_SUCCESS, SQLFetch(native.stmt)) << native.Diag();
        std::vector<char> back(1024);
        SQLLEN ind = 0;
        ASSERT_EQ(SQL_SUCCESS, SQLGetData(native.stmt, 1, SQL_C_CHAR, back.data(), SQLLEN(back.size()), &ind))
            << native.Diag();
        EXPECT_EQ(sample.bytes, std::string(back.data(), size_t(ind)));
        SQLFreeStmt(native.stmt, SQL_CLOSE);
        ASSERT_TRUE(SQL_SUCCEEDED(native.Exec("select c from mb where id = 1"))) << native.Diag();
        ASSERT_EQ(SQL_SUCCESS, SQLFetch(native.stmt)) << native.Diag();
        ASSERT_EQ(SQL_SUCCESS, SQLGetData(native.stmt, 1, SQL_C_CHAR, back.data(), SQLLEN(back.size()), &ind))
            << native.Diag();
        EXPECT_EQ(sample.bytes, std::string(back.data(), size_t(ind)));
        SQLFreeStmt(native.stmt, SQL_CLOSE);
        native.Exec("delete from mb where id = 50");
      }

      // Reported: each lacking character is refused, as a parameter and on
      // 4.2 in a literal; a character of the page is not.
      Session strict(emu, "ReportCodePageConversionErrors=1;");
      ASSERT_TRUE(strict.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, strict.dbc);
      std::vector<std::u16string> tries = {page.wide.substr(0, 1)};
      for (size_t i = 0; i < page.lacking.size(); ++i) {
        const size_t n = page.lacking[i] >= 0xD800 && page.lacking[i] < 0xDC00 ? 2 : 1;
        tries.push_back(page.lacking.substr(i, n));
        i += n - 1;
      }
      for (size_t t = 0; t < tries.size(); ++t) {
        const bool lacks = t > 0;
        SCOPED_TRACE(int(tries[t][0]));
        std::u16string one = tries[t];
        SQLLEN oneLength = SQLLEN(one.size() * 2);
        SQLFreeStmt(strict.stmt, SQL_CLOSE);
        SQLBindParameter(strict.stmt, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 10, 0, one.data(), oneLength,
                         &oneLength);
        const SQLRETURN rc = strict.Exec("insert into mb (id, c) values (99, ?)");
        const std::string records = Records(strict.stmt);
        SQLFreeStmt(strict.stmt, SQL_RESET_PARAMS);
        if (lacks) {
          EXPECT_EQ(SQL_ERROR, rc);
          EXPECT_EQ(0u, records.find("22018 ")) << records;
        } else {
          EXPECT_TRUE(SQL_SUCCEEDED(rc)) << records;
          SQLFreeStmt(strict.stmt, SQL_CLOSE);
          strict.Exec("delete from mb where id = 99");
        }
        if (!tds42) continue;
        SQLFreeStmt(strict.stmt, SQL_CLOSE);
        const SQLRETURN lrc = ExecW(strict.stmt, u"select " + Quoted(one));
        if (lacks) {
          EXPECT_EQ(SQL_ERROR, lrc);
          EXPECT_EQ(0u, Records(strict.stmt).find("22018 ")) << Records(strict.stmt);
        } else {
          EXPECT_TRUE(SQL_SUCCEEDED(lrc)) << Records(strict.stmt);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMappedPage, MultibyteCodePageText, ::testing::ValuesIn(Pages()),
                         [](const ::testing::TestParamInfo<Page>& info) { return std::string(info.param.charset); });

}  // namespace
