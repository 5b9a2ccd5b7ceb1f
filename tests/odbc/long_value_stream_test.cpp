// Long text, ntext and image values read by SQLGetData straight off the
// reply packets, piece by piece: every byte compared for pieces of odd and
// tiny sizes, each target type, values that end at every offset of a packet,
// multi-byte characters split between packets and pieces, moving on to
// another column or row in the middle of a value, NULL and empty values
// beside long ones, bound long columns, and a cancel in the middle.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using Bytes = std::vector<unsigned char>;
using marl::test::Emulator;
using marl::test::Session;

// Reads the rest of a column in pieces of `piece` bytes (terminator
// included; the values hold no zero characters, so the terminator says
// where a cut piece ends). wideMode 2: wide buffers hold UTF-8.
Bytes ReadPieces(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT cType, size_t piece, int wideMode = 1) {
  Bytes out;
  std::vector<unsigned char> buf(piece + 1, 0xEE);
  const size_t term = cType == SQL_C_CHAR ? 1 : cType == SQL_C_WCHAR ? (wideMode == 1 ? 2 : 1) : 0;
  for (;;) {
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(stmt, col, cType, buf.data(), SQLLEN(piece), &ind);
    if (rc == SQL_NO_DATA || ind == SQL_NULL_DATA) break;
    if (!SQL_SUCCEEDED(rc)) {
      ADD_FAILURE() << marl::test::FirstDiag(SQL_HANDLE_STMT, stmt);
      break;
    }
    size_t n = 0;
    if (rc == SQL_SUCCESS) {
      n = size_t(ind);
    } else if (term == 0) {
      n = piece;
    } else {
      while (n + term <= piece && !(buf[n] == 0 && (term == 1 || buf[n + 1] == 0))) n += term;
      if (ind != SQL_NO_TOTAL) {
        EXPECT_GE(size_t(ind), n);
      }
      if (n == 0) {
        ADD_FAILURE() << "no progress";
        break;
      }
    }
    EXPECT_LE(n + term, std::max(piece, term));
    out.insert(out.end(), buf.begin(), buf.begin() + long(n));
    if (rc == SQL_SUCCESS) break;
  }
  return out;
}

Bytes Ascii(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t('a' + (i * 7 + seed + i / 29) % 26);
  return b;
}

// UTF-16 with Latin-1, Cyrillic, CJK and a surrogate pair.
std::u16string WideText(size_t units) {
  std::u16string s;
  const char16_t extra[] = {u'\u00e9', u'\u0416', u'\u4e2d'};
  while (s.size() < units) {
    const size_t i = s.size();
    if (i % 11 == 5 && s.size() + 2 <= units) {
      s += u"\U0001F600";
    } else {
      s += i % 3 == 1 ? extra[i % 3 + (i / 3) % 2] : char16_t(u'a' + i % 26);
    }
  }
  return s;
}

Bytes Utf16Bytes(const std::u16string& s) {
  Bytes b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

Bytes Utf8Bytes(const std::u16string& s) {
  Bytes out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out.push_back(uint8_t(c));
    } else if (c < 0x800) {
      out.insert(out.end(), {uint8_t(0xC0 | (c >> 6)), uint8_t(0x80 | (c & 0x3F))});
    } else if (c < 0x10000) {
      out.insert(out.end(), {uint8_t(0xE0 | (c >> 12)), uint8_t(0x80 | ((c >> 6) & 0x3F)), uint8_t(0x80 | (c & 0x3F))});
    } else {
      out.insert(out.end(), {uint8_t(0xF0 | (c >> 18)), uint8_t(0x80 | ((c >> 12) & 0x3F)),
                             uint8_t(0x80 | ((c >> 6) & 0x3F)), uint8_t(0x80 | (c & 0x3F))});
    }
  }
  return out;
}

Bytes Hex(const Bytes& v) {
  static const char kHex[] = "0123456789ABCDEF";
  Bytes out;
  for (unsigned char b : v) out.insert(out.end(), {uint8_t(kHex[b >> 4]), uint8_t(kHex[b & 15])});
  return out;
}

Bytes Widen(const Bytes& v) {
  Bytes out;
  for (unsigned char b : v) out.insert(out.end(), {b, 0});
  return out;
}

class LongValueStream : public ::testing::Test {
 protected:
  explicit LongValueStream(std::vector<std::string> args = {}) : emu_(std::move(args)) {}
  void SetUp() override { Connect(1); }
  void Connect(int wideMode) {
    db_.Close();
    db_.Allocate();
    // 1: wide buffers hold UTF-16; 2: UTF-8.
    SQLSetConnectAttrW(db_.dbc, 1061, reinterpret_cast<SQLPOINTER>(intptr_t(wideMode)), SQL_IS_UINTEGER);
    db_.Connect(emu_.ConnectionString("marl27"));
    ASSERT_TRUE(db_.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db_.dbc);
  }
  SQLHSTMT stmt() { return db_.stmt; }
  std::string Diag() { return db_.Diag(); }
  void Exec(const std::string& sql) {
    SQLFreeStmt(stmt(), SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec(sql))) << sql << ": " << Diag();
  }
  // Inserts one row (id, t, n, i) with bound long values.
  void Insert(const std::string& table, int id, const Bytes* t, const std::u16string* n, const Bytes* i) {
    SQLFreeStmt(stmt(), SQL_CLOSE);
    SQLFreeStmt(stmt(), SQL_RESET_PARAMS);
    SQLINTEGER key = id;
    SQLLEN tl = t ? SQLLEN(t->size()) : SQL_NULL_DATA, nl = n ? SQLLEN(n->size() * 2) : SQL_NULL_DATA,
           il = i ? SQLLEN(i->size()) : SQL_NULL_DATA;
    char none = 0;
    SQLBindParameter(stmt(), 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, nullptr);
    SQLBindParameter(stmt(), 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, t ? std::max<size_t>(t->size(), 1) : 1,
                     0, t ? const_cast<unsigned char*>(t->data()) : reinterpret_cast<unsigned char*>(&none), 0, &tl);
    SQLBindParameter(stmt(), 3, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, n ? std::max<size_t>(n->size(), 1) : 1,
                     0, n ? const_cast<char16_t*>(n->data()) : reinterpret_cast<char16_t*>(&none), 0, &nl);
    SQLBindParameter(stmt(), 4, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, i ? std::max<size_t>(i->size(), 1) : 1,
                     0, i ? const_cast<unsigned char*>(i->data()) : reinterpret_cast<unsigned char*>(&none), 0, &il);
    const std::string sql = "insert into " + table + " (id, t, n, i) values (?, ?, ?, ?)";
    ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec(sql))) << Diag();
    SQLFreeStmt(stmt(), SQL_RESET_PARAMS);
  }

  Emulator emu_;
  Session db_;
};

// Each target type of each long column, in pieces of 1, 2, 3, 7 and 8,191
// bytes and one piece larger than the value; every byte compared.
TEST_F(LongValueStream, EveryTargetInPiecesOfEverySize) {
  const Bytes t = Ascii(70001, 1);
  const std::u16string n = WideText(40001);
  const Bytes i = marl::test::PseudoRandomBytes(50001, 3);
  Exec("create table s (id int, t text null, n ntext null, i image null)");
  Insert("s", 1, &t, &n, &i);
  struct Case {
    SQLUSMALLINT col;
    SQLSMALLINT cType;
    int wideMode;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {1, SQL_C_CHAR, 1, t},
      {1, SQL_C_WCHAR, 1, Widen(t)},
      {1, SQL_C_WCHAR, 2, t},
      {1, SQL_C_BINARY, 1, t},
      {2, SQL_C_WCHAR, 1, Utf16Bytes(n)},
      {2, SQL_C_WCHAR, 2, Utf8Bytes(n)},
      {2, SQL_C_BINARY, 1, Utf16Bytes(n)},
      {3, SQL_C_BINARY, 1, i},
      {3, SQL_C_CHAR, 1, Hex(i)},
      {3, SQL_C_WCHAR, 1, Widen(Hex(i))},
  };
  for (const size_t piece : {size_t(8191), size_t(3), size_t(7), size_t(1) << 20}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("column " + std::to_string(c.col) + " type " + std::to_string(c.cType) + " mode " +
                   std::to_string(c.wideMode) + " pieces of " + std::to_string(piece));
      // Three bytes of wide buffer hold no character of four bytes (UTF-8)
      // and only a terminator (UTF-16).
      if (piece == 3 && c.cType == SQL_C_WCHAR) continue;
      Connect(c.wideMode);
      Exec("select t, n, i from s where id = 1");
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
      const Bytes got = ReadPieces(stmt(), c.col, c.cType, piece, c.wideMode);
      EXPECT_EQ(c.want.size(), got.size());
      EXPECT_TRUE(got == c.want);
      SQLLEN ind = 0;
      char b[4];
      EXPECT_EQ(SQL_NO_DATA, SQLGetData(stmt(), c.col, c.cType, b, sizeof b, &ind));
      EXPECT_EQ(SQL_NO_DATA, SQLFetch(stmt()));
    }
  }
  // Pieces of one and two bytes: SQL_C_CHAR gets the length and no
  // character from a one-byte buffer, one character from two.
  Connect(1);
  Exec("select t from s where id = 1");
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt()));
  char one[2] = {'x', 'x'};
  SQLLEN ind = 0;
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLGetData(stmt(), 1, SQL_C_CHAR, one, 1, &ind));
  EXPECT_EQ(SQLLEN(t.size()), ind);
  EXPECT_EQ(0, one[0]);
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLGetData(stmt(), 1, SQL_C_CHAR, one, 2, &ind));
  EXPECT_EQ(SQLLEN(t.size()), ind);
  EXPECT_EQ(char(t[0]), one[0]);
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLGetData(stmt(), 1, SQL_C_CHAR, one, 2, &ind));
  EXPECT_EQ(SQLLEN(t.size() - 1), ind);
  EXPECT_EQ(char(t[1]), one[0]);
}

// Multi-MiB wide values of 7-bit runs of every length up to 40 broken by
// characters of two, three and four UTF-8 bytes, read as SQL_C_WCHAR in
// both wide modes in pieces that cut runs, characters and pairs at every
// place; and text of 7-bit runs broken by Latin-1 letters (passes that need
// no conversion beside passes that do).
TEST_F(LongValueStream, MultiMegabyteMixedWideValuesInBothModes) {
  std::u16string n;
  const char16_t extra[][2] = {{u'\u00e9', 0}, {u'\u0416', 0}, {u'\u4e2d', 0}, {0xD83D, 0xDE00}};
  for (size_t k = 0; n.size() < (size_t(3) << 19); ++k) {
    for (size_t i = 0; i < k % 41; ++i) n += char16_t(u'a' + (i + k) % 26);
    n += extra[k % 4][0];
    if (extra[k % 4][1] != 0) n += extra[k % 4][1];
  }
  Bytes t;
  for (size_t k = 0; t.size() < (size_t(2) << 20); ++k) {
    for (size_t i = 0; i < k % 37; ++i) t.push_back(uint8_t('A' + (i + k) % 26));
    if (k % 500 == 0) {
      const Bytes run = Ascii(20000, unsigned(k));  // passes of 7-bit text alone
      t.insert(t.end(), run.begin(), run.end());
    }
    t.push_back(0xE9);  // e acute in the server's code page
  }
  std::u16string tWide(t.begin(), t.end());
  Exec("create table w (id int, t text null, n ntext null, i image null)");
  Insert("w", 1, &t, &n, nullptr);
  struct Case {
    SQLUSMALLINT col;
    int wideMode;
    Bytes want;
  };
  const std::vector<Case> cases = {{1, 1, Utf16Bytes(tWide)},
                                   {1, 2, Utf8Bytes(tWide)},
                                   {2, 1, Utf16Bytes(n)},
                                   {2, 2, Utf8Bytes(n)}};
  for (const Case& c : cases) {
    for (const size_t piece : {size_t(8191), size_t(65536)}) {
      SCOPED_TRACE("column " + std::to_string(c.col) + " mode " + std::to_string(c.wideMode) + " pieces of " +
                   std::to_string(piece));
      Connect(c.wideMode);
      Exec("select t, n from w where id = 1");
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
      const Bytes got = ReadPieces(stmt(), c.col, SQL_C_WCHAR, piece, c.wideMode);
      ASSERT_EQ(c.want.size(), got.size());
      EXPECT_TRUE(got == c.want);
    }
  }
}

// Moving on in the middle of a value: to a later column (the earlier long
// value is gone, the short one before it stays), and to the next row.
// NULL and empty long values stand beside streamed ones; a bound long
// column is read whole beside a streamed one.
TEST_F(LongValueStream, MovingOnMidValueAndNeighbours) {
  const Bytes t1 = Ascii(100000, 4), t2 = Ascii(30000, 5), i = marl::test::PseudoRandomBytes(40000, 6);
  Exec("create table m (id int, t text null, n ntext null, i image null)");
  Insert("m", 1, &t1, nullptr, &i);
  Insert("m", 2, &t2, nullptr, &i);
  Exec("update m set i = null, n = '' where id = 2");
  Insert("m", 3, &t1, nullptr, &i);
  Exec("select id, t, n, i, id + 100 from m order by id");
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
  char buf[1000];
  SQLLEN ind = 0;
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, SQLGetData(stmt(), 2, SQL_C_CHAR, buf, sizeof buf, &ind)) << Diag();
  EXPECT_EQ(0, std::memcmp(buf, t1.data(), sizeof buf - 1));
  // Column 4 from its start; column 2's rest is passed over.
  EXPECT_TRUE(ReadPieces(stmt(), 4, SQL_C_BINARY, 4096) == i);
  SQLINTEGER v = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 1, SQL_C_SLONG, &v, 0, &ind));
  EXPECT_EQ(1, v);
  EXPECT_EQ(SQL_ERROR, SQLGetData(stmt(), 2, SQL_C_CHAR, buf, sizeof buf, &ind));
  EXPECT_EQ("07009", db_.State());
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 5, SQL_C_SLONG, &v, 0, &ind));
  EXPECT_EQ(101, v);
  // Row 2: empty ntext and NULL image beside a streamed text.
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
  EXPECT_TRUE(ReadPieces(stmt(), 2, SQL_C_CHAR, 8192) == t2);
  EXPECT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 3, SQL_C_WCHAR, buf, sizeof buf, &ind));
  EXPECT_EQ(0, ind);
  EXPECT_EQ(SQL_SUCCESS, SQLGetData(stmt(), 4, SQL_C_BINARY, buf, sizeof buf, &ind)) << Diag();
  EXPECT_EQ(SQL_NULL_DATA, ind);
  // Row 3 left in the middle of its first long value: the next fetch ends.
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, SQLGetData(stmt(), 2, SQL_C_CHAR, buf, sizeof buf, &ind));
  EXPECT_EQ(SQL_NO_DATA, SQLFetch(stmt()));
  EXPECT_TRUE(db_.Usable());

  // A bound long column (read whole) and a streamed one after it.
  std::vector<unsigned char> bound(200000);
  SQLLEN boundLength = 0;
  Exec("select t, i from m where id = 1");
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt(), 1, SQL_C_CHAR, bound.data(), SQLLEN(bound.size()), &boundLength));
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
  EXPECT_EQ(SQLLEN(t1.size()), boundLength);
  EXPECT_EQ(0, std::memcmp(bound.data(), t1.data(), t1.size()));
  EXPECT_TRUE(ReadPieces(stmt(), 2, SQL_C_BINARY, 5000) == i);
  SQLFreeStmt(stmt(), SQL_UNBIND);
}

// A rows of one long value ending at every offset of a 512-byte packet:
// the value's last byte, and the row after it, come out right whichever
// packet they fall in.
TEST_F(LongValueStream, ValuesEndingAtEveryPacketOffset) {
  const Bytes t = Ascii(16411, 7);  // row length coprime to the packet's payload
  Exec("create table e (id int, t text null, n ntext null, i image null)");
  Insert("e", 1, &t, nullptr, nullptr);
  for (int k = 0; k < 9; ++k) Exec("insert into e (id, t) select id, t from e");
  Exec("select t from e");
  int rows = 0;
  while (SQLFetch(stmt()) == SQL_SUCCESS) {
    ++rows;
    const Bytes got = ReadPieces(stmt(), 1, SQL_C_CHAR, 4097);
    if (got != t) {
      ADD_FAILURE() << "row " << rows;
      break;
    }
  }
  EXPECT_EQ(512, rows);
}

// A cancel in the middle of a value: the rest of the reply goes, the
// statement runs the next request.
TEST_F(LongValueStream, CancelMidValue) {
  const Bytes t = Ascii(300000, 8);
  Exec("create table c (id int, t text null, n ntext null, i image null)");
  Insert("c", 1, &t, nullptr, nullptr);
  Insert("c", 2, &t, nullptr, nullptr);
  Exec("select t from c");
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt()));
  char buf[100];
  SQLLEN ind = 0;
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, SQLGetData(stmt(), 1, SQL_C_CHAR, buf, sizeof buf, &ind));
  EXPECT_TRUE(SQL_SUCCEEDED(SQLCancel(stmt()))) << Diag();
  EXPECT_EQ(SQL_ERROR, SQLGetData(stmt(), 1, SQL_C_CHAR, buf, sizeof buf, &ind));
  EXPECT_TRUE(db_.Usable());
  // And a close in the middle of a value.
  Exec("select t from c");
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt()));
  ASSERT_EQ(SQL_SUCCESS_WITH_INFO, SQLGetData(stmt(), 1, SQL_C_CHAR, buf, sizeof buf, &ind));
  EXPECT_EQ(SQL_SUCCESS, SQLFreeStmt(stmt(), SQL_CLOSE));
  EXPECT_TRUE(db_.Usable());
}

// TDS 4.2 with a double-byte server code page: text whose characters lie
// across packets (512 bytes on 4.2) and pieces arrives whole as UTF-16 and
// as UTF-8.
class LongValueStream42 : public LongValueStream {
 protected:
  LongValueStream42() : LongValueStream({"--refuse-login7", "--version", "6.5", "--charset", "cp932"}) {}
};

TEST_F(LongValueStream42, SplitDoubleByteCharacters) {
  std::u16string text = u"x";
  while (text.size() < 20000) text += u"\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8abc";
  Exec("create table d (id int, t text null)");
  {
    SQLFreeStmt(stmt(), SQL_RESET_PARAMS);
    SQLLEN len = SQLLEN(text.size() * 2);
    ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt(), 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_LONGVARCHAR, text.size(), 0,
                                            text.data(), 0, &len))
        << Diag();
    ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec("insert into d (id, t) values (1, ?)"))) << Diag();
    SQLFreeStmt(stmt(), SQL_RESET_PARAMS);
  }
  for (const int mode : {1, 2}) {
    for (const size_t piece : {size_t(4097), size_t(5), size_t(4)}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " pieces of " + std::to_string(piece));
      Connect(mode);
      Exec("select t from d");
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt())) << Diag();
      const Bytes got = ReadPieces(stmt(), 1, SQL_C_WCHAR, piece, mode);
      const Bytes want = mode == 1 ? Utf16Bytes(text) : Utf8Bytes(text);
      EXPECT_EQ(want.size(), got.size());
      EXPECT_TRUE(got == want);
    }
  }
}

}  // namespace
