// Text given at execution time (SQLPutData) is stored as the same value
// bound without data at execution is: every value here is inserted both
// ways and read back byte for byte. Client text for wide columns keeps
// every character, column sizes count the characters the column holds,
// stateful client code pages keep their state from piece to piece, and a
// value that cannot be converted fails with 22018 and stores nothing.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes B(const std::u16string& s) {
  Bytes b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

std::string Shown(const Bytes& b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Pieces of `size` bytes (the whole value when 0).
std::vector<Bytes> Pieces(const Bytes& v, size_t size) {
  if (size == 0 || v.empty()) return {v};
  std::vector<Bytes> out;
  for (size_t at = 0; at < v.size(); at += size)
    out.emplace_back(v.begin() + long(at), v.begin() + long(std::min(v.size(), at + size)));
  return out;
}

// The emulator arguments of the two protocols, with a server code page.
std::vector<std::string> ServerArgs(bool tds7, const char* charset) {
  std::vector<std::string> args = {"--charset", charset};
  if (!tds7) args.insert(args.end(), {"--refuse-login7", "--version", "6.5"});
  return args;
}

// One value for one column of the table #z, given one way or the other.
struct Value {
  const char* column;
  SQLSMALLINT cType;
  SQLSMALLINT sqlType;
  SQLULEN size;
  Bytes bytes;
};

class Table {
 public:
  explicit Table(marl::test::Session& db) : db_(db) {}

  // Inserts v bound as it stands; the SQLExecDirect result.
  SQLRETURN InsertBound(const Value& v) {
    Reset();
    SQLLEN length = SQLLEN(v.bytes.size());
    const SQLRETURN rc = SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, v.cType, v.sqlType, v.size, 0,
                                          const_cast<unsigned char*>(v.bytes.data()), SQLLEN(v.bytes.size()), &length);
    if (!SQL_SUCCEEDED(rc)) return rc;
    return db_.Exec(std::string("insert into #z (") + v.column + ") values (?)");
  }

  // Inserts v at execution in the given pieces (announced: its length given
  // with SQL_LEN_DATA_AT_EXEC; prepared: SQLPrepare and SQLExecute). The
  // result of the first call that did not succeed, else of the last
  // SQLParamData.
  SQLRETURN InsertAtExecution(const Value& v, const std::vector<Bytes>& pieces, bool announced, bool prepared) {
    Reset();
    char token = 0;
    ind_ = announced ? SQL_LEN_DATA_AT_EXEC(SQLLEN(v.bytes.size())) : SQL_DATA_AT_EXEC;
    SQLBindParameter(db_.stmt, 1, SQL_PARAM_INPUT, v.cType, v.sqlType, v.size, 0, &token, 0, &ind_);
    const std::u16string sql = marl::test::U(std::string("insert into #z (") + v.column + ") values (?)");
    SQLRETURN rc;
    if (prepared) {
      rc = SQLPrepareW(db_.stmt, const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(sql.data())), SQL_NTS);
      if (!SQL_SUCCEEDED(rc)) return rc;
      rc = SQLExecute(db_.stmt);
    } else {
      rc = SQLExecDirectW(db_.stmt, const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(sql.data())), SQL_NTS);
    }
    if (rc != SQL_NEED_DATA) return rc;
    SQLPOINTER t = nullptr;
    rc = SQLParamData(db_.stmt, &t);
    if (rc != SQL_NEED_DATA) return rc;
    for (const Bytes& p : pieces) {
      rc = SQLPutData(db_.stmt, const_cast<unsigned char*>(p.data()), SQLLEN(p.size()));
      if (!SQL_SUCCEEDED(rc)) return rc;
    }
    return SQLParamData(db_.stmt, &t);
  }

  // The stored values of the column, each read whole as cType.
  std::vector<Bytes> Stored(const char* column, SQLSMALLINT cType) {
    Reset();
    std::vector<Bytes> rows;
    if (!SQL_SUCCEEDED(db_.Exec(std::string("select ") + column + " from #z"))) {
      ADD_FAILURE() << db_.Diag();
      return rows;
    }
    while (SQLFetch(db_.stmt) == SQL_SUCCESS) {
      Bytes out;
      unsigned char buf[4096];
      const size_t terminator = cType == SQL_C_CHAR ? 1 : cType == SQL_C_WCHAR ? 2 : 0;
      for (;;) {
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(db_.stmt, 1, cType, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA || ind == SQL_NULL_DATA) break;
        if (!SQL_SUCCEEDED(rc)) {
          ADD_FAILURE() << db_.Diag();
          break;
        }
        const size_t n = ind == SQL_NO_TOTAL || size_t(ind) + terminator > sizeof buf ? sizeof buf - terminator
                                                                                        : size_t(ind);
        out.insert(out.end(), buf, buf + n);
        if (rc == SQL_SUCCESS) break;
      }
      rows.push_back(out);
    }
    Reset();
    return rows;
  }

  // Ends whatever the statement still waits for and empties the table.
  void Clear() {
    SQLCancel(db_.stmt);
    Reset();
    db_.Exec("delete from #z");
    Reset();
  }

 private:
  void Reset() {
    SQLFreeStmt(db_.stmt, SQL_CLOSE);
    SQLFreeStmt(db_.stmt, SQL_RESET_PARAMS);
  }
  marl::test::Session& db_;
  SQLLEN ind_ = 0;
};

// v (whose bytes are the whole value) goes in bound, then at execution in
// pieces of each size (0: one piece), announced or not, prepared or direct
// as asked; each time the column holds `expected`, read back as readAs.
void ExpectStoredEveryWay(marl::test::Session& db, Table& table, const Value& v, const Bytes& expected,
                          SQLSMALLINT readAs, std::initializer_list<size_t> pieceSizes,
                          std::initializer_list<bool> preparedWays) {
  ASSERT_TRUE(SQL_SUCCEEDED(table.InsertBound(v))) << db.Diag();
  const std::vector<Bytes> bound = table.Stored(v.column, readAs);
  ASSERT_EQ(1u, bound.size());
  EXPECT_EQ(Shown(expected), Shown(bound[0])) << v.column << " bound";
  table.Clear();
  for (size_t piece : pieceSizes) {
    for (bool announced : {false, true}) {
      for (bool prepared : preparedWays) {
        SCOPED_TRACE(std::string(v.column) + ", pieces of " + std::to_string(piece) +
                     (announced ? ", announced" : "") + (prepared ? ", prepared" : ", direct"));
        ASSERT_TRUE(SQL_SUCCEEDED(table.InsertAtExecution(v, Pieces(v.bytes, piece), announced, prepared)))
            << db.Diag();
        const std::vector<Bytes> back = table.Stored(v.column, readAs);
        ASSERT_EQ(1u, back.size());
        EXPECT_EQ(Shown(expected), Shown(back[0]));
        table.Clear();
      }
    }
  }
}

// 8-bit client text for a wide column keeps the characters the server's
// code page lacks, whichever way it comes: one piece or many, direct or
// prepared, announced or not, into nvarchar, ntext and nvarchar(max).
TEST(PutDataText, ClientTextForWideColumnsKeepsEveryCharacter) {
  marl::test::Emulator emu(ServerArgs(true, "cp1252"));
  marl::test::Session db(emu, "IANAAppCodePage=106;");
  ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("create table #z (nv nvarchar(40) null, n ntext null, nm nvarchar(max) null)")))
      << db.Diag();
  Table table(db);
  const Bytes text = B("a\xC3\xA9\xE4\xB8\xAD\xF0\x9D\x84\x9E\xD7\x90");  // aé中𝄞א
  const Value values[] = {{"nv", SQL_C_CHAR, SQL_WVARCHAR, 40, text},
                          {"n", SQL_C_CHAR, SQL_WLONGVARCHAR, 1000, text},
                          {"nm", SQL_C_CHAR, SQL_WLONGVARCHAR, 1000, text},
                          {"nm", SQL_C_CHAR, SQL_WVARCHAR, 40, text}};
  for (const Value& v : values) {
    SCOPED_TRACE(v.sqlType == SQL_WVARCHAR ? "WVARCHAR" : "WLONGVARCHAR");
    ASSERT_NO_FATAL_FAILURE(ExpectStoredEveryWay(db, table, v, text, SQL_C_CHAR, {0, 1, 3}, {false, true}));
  }
}

// A column's size counts the characters it holds, not the client's bytes:
// five two-byte characters fit a column of five, six do not, and blanks
// beyond the size are cut, as for the bound value.
TEST(PutDataText, ColumnSizeCountsCharactersNotClientBytes) {
  for (bool tds7 : {true, false}) {
    SCOPED_TRACE(tds7 ? "TDS 7.0" : "TDS 4.2");
    marl::test::Emulator emu(ServerArgs(tds7, "cp1252"));
    marl::test::Session db(emu, "IANAAppCodePage=106;");
    ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec(tds7 ? "create table #z (v varchar(5) null, c char(5) null, "
                                             "nv nvarchar(5) null, nc nchar(5) null)"
                                           : "create table #z (v varchar(5) null, c char(5) null)")))
        << db.Diag();
    Table table(db);
    const std::string e = "\xC3\xA9";  // é
    const struct {
      const char* column;
      SQLSMALLINT sqlType;
    } columns[] = {{"v", SQL_VARCHAR}, {"c", SQL_CHAR}, {"nv", SQL_WVARCHAR}, {"nc", SQL_WCHAR}};
    const struct {
      std::string text;
      bool fits;
    } cases[] = {{e + e + e + e + e, true}, {e + e + e + e + e + "  ", true}, {e + e, true},
                 {e + e + e + e + e + e, false}, {e + e + e + e + "ab", false}};
    for (const auto& column : columns) {
      if (!tds7 && (column.sqlType == SQL_WVARCHAR || column.sqlType == SQL_WCHAR)) continue;
      for (const auto& c : cases) {
        const Value v{column.column, SQL_C_CHAR, column.sqlType, 5, B(c.text)};
        SCOPED_TRACE(std::string(column.column) + " <- " + Shown(v.bytes));
        SQLRETURN rc = table.InsertBound(v);
        ASSERT_EQ(c.fits, SQL_SUCCEEDED(rc)) << db.Diag();
        if (!c.fits) {
          EXPECT_EQ("22001", db.State());
        }
        const std::vector<Bytes> bound = table.Stored(column.column, SQL_C_CHAR);
        table.Clear();
        for (size_t piece : {0, 1}) {
          for (bool announced : {false, true}) {
            SCOPED_TRACE(std::string("pieces of ") + std::to_string(piece) + (announced ? ", announced" : ""));
            rc = table.InsertAtExecution(v, Pieces(v.bytes, piece), announced, false);
            EXPECT_EQ(c.fits, SQL_SUCCEEDED(rc)) << db.Diag();
            if (!c.fits) {
          EXPECT_EQ("22001", db.State());
        }
            const std::vector<Bytes> back = table.Stored(column.column, SQL_C_CHAR);
            ASSERT_EQ(bound.size(), back.size());
            if (!back.empty()) {
              EXPECT_EQ(Shown(bound[0]), Shown(back[0]));
            }
            table.Clear();
          }
        }
      }
    }
  }
}

// A long value the server's code page cannot hold, under
// ReportCodePageConversionErrors=1, fails with 22018 as its first record
// and stores nothing, as the bound value does: one piece or many, 8-bit or
// wide client text, into text on TDS 7.0 and 4.2.
TEST(PutDataText, UnconvertibleLongValueFailsAndStoresNothing) {
  for (bool tds7 : {true, false}) {
    SCOPED_TRACE(tds7 ? "TDS 7.0" : "TDS 4.2");
    marl::test::Emulator emu(ServerArgs(tds7, "cp1252"));
    marl::test::Session db(emu, "IANAAppCodePage=106;ReportCodePageConversionErrors=1;");
    ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(db.dbc, 1061, reinterpret_cast<SQLPOINTER>(1), SQL_IS_UINTEGER));
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("create table #z (t text null)"))) << db.Diag();
    Table table(db);
    const Value values[] = {{"t", SQL_C_CHAR, SQL_LONGVARCHAR, 1000, B("a\xE4\xB8\xAD" "wxyz")},
                            {"t", SQL_C_WCHAR, SQL_LONGVARCHAR, 1000, B(u"a\u4e2dwxyz")}};
    for (const Value& v : values) {
      SCOPED_TRACE(v.cType == SQL_C_CHAR ? "SQL_C_CHAR" : "SQL_C_WCHAR");
      EXPECT_EQ(SQL_ERROR, table.InsertBound(v));
      EXPECT_EQ("22018", db.State()) << db.Diag();
      EXPECT_TRUE(table.Stored("t", SQL_C_CHAR).empty());
      for (size_t piece : {0, 1, 2}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        EXPECT_EQ(SQL_ERROR, table.InsertAtExecution(v, Pieces(v.bytes, piece), false, false));
        EXPECT_EQ("22018", db.State()) << db.States();
        // On 4.2 the insert and its text writes are one unit: the row
        // written before the failing value is rolled back with it.
        const std::vector<Bytes> back = table.Stored("t", SQL_C_CHAR);
        EXPECT_TRUE(back.empty()) << Shown(back.empty() ? Bytes{} : back[0]);
        table.Clear();
      }
    }
  }
}

// A client code page with shift states (ISO-2022-JP): pieces that cut an
// escape sequence or a shifted run still make the value sent, into
// character and long columns, on TDS 7.0 and 4.2.
TEST(PutDataText, StatefulClientCodePageKeepsItsStateAcrossPieces) {
  const Bytes text = B("a\x1b$BF|K\\8l\x1b(Bb");  // a日本語b
  const Bytes wide = B(u"a\u65e5\u672c\u8a9eb");
  for (bool tds7 : {true, false}) {
    SCOPED_TRACE(tds7 ? "TDS 7.0" : "TDS 4.2");
    marl::test::Emulator emu(ServerArgs(tds7, "cp932"));
    marl::test::Session db(emu, "IANAAppCodePage=39;");
    ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
    ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(db.dbc, 1061, reinterpret_cast<SQLPOINTER>(1), SQL_IS_UINTEGER));
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec(tds7 ? "create table #z (v varchar(40) null, t text null, "
                                             "nv nvarchar(40) null, n ntext null)"
                                           : "create table #z (v varchar(40) null, t text null)")))
        << db.Diag();
    Table table(db);
    const Value values[] = {{"v", SQL_C_CHAR, SQL_VARCHAR, 40, text},
                            {"t", SQL_C_CHAR, SQL_LONGVARCHAR, 1000, text},
                            {"nv", SQL_C_CHAR, SQL_WVARCHAR, 40, text},
                            {"n", SQL_C_CHAR, SQL_WLONGVARCHAR, 1000, text}};
    for (const Value& v : values) {
      if (!tds7 && (v.sqlType == SQL_WVARCHAR || v.sqlType == SQL_WLONGVARCHAR)) continue;
      ASSERT_NO_FATAL_FAILURE(ExpectStoredEveryWay(db, table, v, wide, SQL_C_WCHAR, {0, 1, 2, 3, 4, 5}, {false}));
    }
  }
}

// UTF-16 holding a lone surrogate goes into the statement unchanged (the
// server takes UCS-2: every unit is a character), and the emulator, whose
// store cannot hold it, refuses it (42000) as it does a bound value, instead
// of storing a changed value; a long value sent as one
// bulk message that ends on a high surrogate or in the middle of a unit
// fails at SQLParamData with 22018 and stores nothing, as it does in a
// literal.
TEST(PutDataText, LoneSurrogatesGoUnchangedAndCutUnitsAreRefused) {
  marl::test::Emulator emu(ServerArgs(true, "cp1252"));
  marl::test::Session db(emu, "IANAAppCodePage=106;ReportCodePageConversionErrors=1;");
  ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
  ASSERT_EQ(SQL_SUCCESS, SQLSetConnectAttrW(db.dbc, 1061, reinterpret_cast<SQLPOINTER>(1), SQL_IS_UINTEGER));
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("create table #z (n ntext null, nm nvarchar(max) null, nv nvarchar(40) null)")))
      << db.Diag();
  Table table(db);
  // The emulator's store (SQLite) cannot hold a lone surrogate: what the
  // statement carried is read from its request log, and nothing is stored.
  const struct {
    std::u16string text;
    const char* logged;
  } lone[] = {{u"a\xD800" u"b", "N'a\\ud800b'"}, {u"\xDFFF" u"ab\xD83D" u"c", "N'\\udfffab\\ud83dc'"}};
  for (const char* column : {"n", "nm", "nv"}) {
    for (const auto& c : lone) {
      const Value v{column, SQL_C_WCHAR,
                    std::string(column) == "nv" ? SQLSMALLINT(SQL_WVARCHAR) : SQLSMALLINT(SQL_WLONGVARCHAR), 40,
                    B(c.text)};
      SCOPED_TRACE(std::string(column) + " <- " + Shown(v.bytes));
      EXPECT_EQ(SQL_ERROR, table.InsertAtExecution(v, Pieces(v.bytes, 1), true, false));
      EXPECT_EQ("42000", db.State()) << db.States();
      EXPECT_NE(std::string::npos, emu.RequestLog().find(c.logged));
      EXPECT_TRUE(table.Stored(column, SQL_C_WCHAR).empty());
      table.Clear();
    }
  }
  EXPECT_EQ(std::string::npos, emu.RequestLog().find("\\ufffd"));
  // Announced above the long-value threshold: one bulk message.
  const Bytes big = B(std::u16string(205000, u'x'));
  const struct {
    SQLSMALLINT cType;
    Bytes end;
  } ends[] = {{SQL_C_WCHAR, {0x3D, 0xD8}}, {SQL_C_WCHAR, {0x62}}, {SQL_C_BINARY, {0x62}}};
  for (const auto& e : ends) {
    for (const char* column : {"n", "nm"}) {
      for (size_t piece : {size_t{65536}, size_t{1}}) {
        Value v{column, e.cType, SQL_WLONGVARCHAR, 1000000, big};
        v.bytes.insert(v.bytes.end(), e.end.begin(), e.end.end());
        std::vector<Bytes> pieces = Pieces(Bytes(v.bytes.begin(), v.bytes.end() - long(e.end.size())), 65536);
        for (const Bytes& tail : Pieces(e.end, piece)) pieces.push_back(tail);
        SCOPED_TRACE(std::string(column) + (e.cType == SQL_C_WCHAR ? " SQL_C_WCHAR" : " SQL_C_BINARY") +
                     " ending in " + Shown(e.end) + ", pieces of " + std::to_string(piece));
        EXPECT_EQ(SQL_ERROR, table.InsertAtExecution(v, pieces, true, false));
        EXPECT_EQ("22018", db.State()) << db.States();
        EXPECT_TRUE(table.Stored(column, SQL_C_WCHAR).empty());
        table.Clear();
        // The same value made whole is stored.
        v.bytes.resize(big.size());
        ASSERT_TRUE(SQL_SUCCEEDED(table.InsertAtExecution(v, Pieces(v.bytes, 65536), true, false))) << db.Diag();
        const std::vector<Bytes> back = table.Stored(column, SQL_C_WCHAR);
        ASSERT_EQ(1u, back.size());
        EXPECT_TRUE(back[0] == big);
        table.Clear();
      }
    }
  }
}

// A row of a parameter array whose SQL_C_BINARY value for a wide column
// has an odd byte count is refused as the single value is (22018, nothing
// stored), instead of losing its last byte: that row gets SQL_PARAM_ERROR
// and a record naming it; the rows after it are not executed.
TEST(PutDataText, OddBinaryRowOfAParameterArrayIsRefused) {
  marl::test::Emulator emu(ServerArgs(true, "cp1252"));
  marl::test::Session db(emu, "IANAAppCodePage=106;");
  ASSERT_TRUE(db.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, db.dbc);
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("create table #z (id int, n ntext null, nm nvarchar(max) null, "
                                    "nv nvarchar(10) null)")))
      << db.Diag();
  Table table(db);
  const struct {
    const char* column;
    SQLSMALLINT sqlType;
  } columns[] = {{"n", SQL_WLONGVARCHAR}, {"nm", SQL_WLONGVARCHAR}, {"nv", SQL_WVARCHAR}};
  for (const auto& column : columns) {
    // The single value.
    const Value odd{column.column, SQL_C_BINARY, column.sqlType, 10, {'a', 0, 'b'}};
    EXPECT_EQ(SQL_ERROR, table.InsertBound(odd)) << column.column;
    const std::string refused = db.State();
    EXPECT_EQ("22018", refused) << db.Diag();
    EXPECT_TRUE(table.Stored(column.column, SQL_C_WCHAR).empty());
    table.Clear();
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(std::string(column.column) + (prepared ? ", prepared" : ", direct"));
      SQLINTEGER ids[3] = {1, 2, 3};
      unsigned char values[3][4] = {{'a', 0, 'b', 0}, {'c', 0, 'd'}, {'e', 0}};
      SQLLEN lengths[3] = {4, 3, 2};
      SQLUSMALLINT status[3] = {};
      SQLULEN processed = 0;
      SQLFreeStmt(db.stmt, SQL_CLOSE);
      SQLFreeStmt(db.stmt, SQL_RESET_PARAMS);
      SQLSetStmtAttr(db.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0);
      SQLSetStmtAttr(db.stmt, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
      SQLSetStmtAttr(db.stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
      SQLBindParameter(db.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, ids, 0, nullptr);
      SQLBindParameter(db.stmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, column.sqlType, 10, 0, values, 4, lengths);
      const std::u16string sql = marl::test::U(std::string("insert into #z (id, ") + column.column + ") values (?, ?)");
      SQLWCHAR* text = const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(sql.data()));
      SQLRETURN rc = prepared ? SQLPrepareW(db.stmt, text, SQL_NTS) : SQLExecDirectW(db.stmt, text, SQL_NTS);
      if (prepared && SQL_SUCCEEDED(rc)) rc = SQLExecute(db.stmt);
      EXPECT_EQ(SQL_ERROR, rc);
      EXPECT_EQ(2u, processed);
      EXPECT_EQ(SQL_PARAM_ERROR, status[1]);
      EXPECT_EQ(SQL_PARAM_UNUSED, status[2]);
      bool named = false;
      for (const auto& d : marl::test::DiagRecords(SQL_HANDLE_STMT, db.stmt)) {
        SCOPED_TRACE(d.state + " " + d.text);
        if (d.state == refused) named = true;
      }
      EXPECT_TRUE(named) << db.States();
      SQLLEN rowNumber = 0;  // the field is an SQLLEN
      SQLGetDiagFieldW(SQL_HANDLE_STMT, db.stmt, 1, SQL_DIAG_ROW_NUMBER, &rowNumber, 0, nullptr);
      EXPECT_EQ(2, rowNumber);
      SQLFreeStmt(db.stmt, SQL_CLOSE);
      SQLSetStmtAttr(db.stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
      SQLSetStmtAttr(db.stmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
      SQLSetStmtAttr(db.stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
      // Nothing of the refused row, whole or cut.
      const std::vector<Bytes> back = table.Stored(column.column, SQL_C_WCHAR);
      for (const Bytes& row : back) EXPECT_NE(Shown(Bytes{'c', 0}), Shown(row));
      EXPECT_TRUE(back.empty());
      table.Clear();
    }
  }
}

}  // namespace
