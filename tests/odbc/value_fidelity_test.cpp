// Values that must arrive as the application gave them or be refused,
// through unixODBC against the emulator: hexadecimal text of an odd length,
// a GUID into text too short for it, wide text with a lone surrogate on
// every way a parameter travels, and the SQLSTATEs of cut timestamp
// fractions, binary GUIDs and negative NUMERIC scales (ODBC 2 and 3).
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::Emulator;
using marl::test::Session;

// How the value reaches the driver.
enum class Path {
  kBound,       // a bound parameter
  kPutKnown,    // SQLPutData with its length announced (SQL_LEN_DATA_AT_EXEC)
  kPutUnknown,  // SQLPutData with its length unknown (SQL_DATA_AT_EXEC)
  kGetData,     // a column read with SQLGetData
};

struct Case {
  Path path;
  SQLINTEGER odbc;     // SQL_OV_ODBC2 or SQL_OV_ODBC3
  const char* keys;    // further connection keywords
  SQLSMALLINT cType;   // SQL_ARD_TYPE: SQL_C_NUMERIC through the row descriptor
  std::string value;   // parameters: the C value's bytes; columns: the select expression
  SQLSMALLINT sqlType;
  SQLULEN columnSize;  // the parameter's column size; for SQL_ARD_TYPE the precision
  SQLSMALLINT digits;  // decimal digits; for SQL_ARD_TYPE the scale
  const char* column;  // parameters: the stored column's type
  SQLLEN buffer;       // parameters: bytes a piece; columns: the buffer length
  SQLRETURN rc;
  const char* states;  // every SQLSTATE, each followed by a blank
  // Parameters: the stored value read back as wide text, nullptr when
  // nothing may be stored. Columns: the buffer's first bytes.
  const char16_t* stored;
  std::string bytes = {};
  SQLLEN indicator = 0;  // columns: what the length/indicator gets
};

template <typename T>
std::string Bytes(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string Wide(const std::u16string& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2); }

const SQLGUID kGuidValue{0x6F9619FF, 0x8B86, 0xD011, {0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF}};
const char16_t kGuidText[] = u"6F9619FF-8B86-D011-B42D-00C04FC964FF";
const char kGuidSelect[] = "cast('6F9619FF-8B86-D011-B42D-00C04FC964FF' as uniqueidentifier)";

const std::u16string kLowAlone(u"a\xDC00" u"b");   // a low surrogate with no high one before it
const std::u16string kHighAlone(u"a\xD800" u"b");  // a high surrogate followed by a BMP character

constexpr SQLINTEGER kV3 = SQL_OV_ODBC3;
constexpr SQLINTEGER kV2 = SQL_OV_ODBC2;

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> c = {
        // Hexadecimal text of an odd length reads as a 0x literal does: led by a zero.
        {Path::kBound, kV3, "", SQL_C_CHAR, "ABC", SQL_VARBINARY, 10, 0, "varbinary(10)", 0, SQL_SUCCESS, "",
         u"0ABC"},
        {Path::kBound, kV3, "", SQL_C_CHAR, "0", SQL_VARBINARY, 10, 0, "varbinary(10)", 0, SQL_SUCCESS, "", u"00"},
        {Path::kBound, kV3, "", SQL_C_WCHAR, Wide(u"abc"), SQL_VARBINARY, 10, 0, "varbinary(10)", 0, SQL_SUCCESS, "",
         u"0ABC"},
        // Cut to the column: the digits that go are those of the zero-led value.
        {Path::kBound, kV3, "", SQL_C_CHAR, "A00", SQL_VARBINARY, 1, 0, "varbinary(10)", 0, SQL_SUCCESS, "", u"0A"},
        {Path::kBound, kV3, "", SQL_C_CHAR, "ABC", SQL_VARBINARY, 1, 0, "varbinary(10)", 0, SQL_ERROR, "22001 ",
         nullptr},
        {Path::kPutKnown, kV3, "", SQL_C_CHAR, "ABC", SQL_VARBINARY, 10, 0, "varbinary(10)", 1, SQL_SUCCESS, "",
         u"0ABC"},
        // Streamed to a long column the count is known only at the end: refused.
        {Path::kPutUnknown, kV3, "", SQL_C_CHAR, "ABC", SQL_LONGVARBINARY, 100, 0, "image", 1, SQL_ERROR, "22018 ",
         nullptr},
        // A GUID needs 36 characters of a text column, and of a text buffer
        // with its terminator; less is out of range, not a cut.
        {Path::kBound, kV3, "", SQL_C_GUID, Bytes(kGuidValue), SQL_VARCHAR, 10, 0, "varchar(40)", 0, SQL_ERROR,
         "22001 ", nullptr},
        {Path::kBound, kV3, "", SQL_C_GUID, Bytes(kGuidValue), SQL_VARCHAR, 36, 0, "varchar(40)", 0, SQL_SUCCESS, "",
         kGuidText},
        {Path::kGetData, kV3, "", SQL_C_CHAR, kGuidSelect, 0, 0, 0, nullptr, 36, SQL_ERROR, "22003 ", nullptr},
        {Path::kGetData, kV3, "", SQL_C_CHAR, kGuidSelect, 0, 0, 0, nullptr, 10, SQL_ERROR, "22003 ", nullptr},
        {Path::kGetData, kV3, "", SQL_C_CHAR, kGuidSelect, 0, 0, 0, nullptr, 37, SQL_SUCCESS, "", nullptr,
         std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF", 37), 36},
        {Path::kGetData, kV3, "", SQL_C_WCHAR, kGuidSelect, 0, 0, 0, nullptr, 72, SQL_ERROR, "22003 ", nullptr},
        {Path::kGetData, kV3, "", SQL_C_WCHAR, kGuidSelect, 0, 0, 0, nullptr, 74, SQL_SUCCESS, "", nullptr,
         Wide(std::u16string(kGuidText, 37)), 72},
        // Timestamp text with more fraction digits than bound: 22008 as for the structure.
        {Path::kBound, kV3, "", SQL_C_CHAR, "2024-02-29 13:45:01.1234", SQL_TYPE_TIMESTAMP, 23, 3, "datetime", 0,
         SQL_ERROR, "22008 ", nullptr},
        // An ODBC 2 application gets the fraction cut, with 01S07.
        {Path::kBound, kV2, "", SQL_C_TIMESTAMP,
         Bytes(SQL_TIMESTAMP_STRUCT{2024, 2, 29, 13, 45, 1, 123456789}), SQL_TIMESTAMP, 23, 3, "datetime", 0,
         SQL_SUCCESS_WITH_INFO, "01S07 ", u"2024-02-29 13:45:01.123"},
        // Binary goes into every SQL type: 16 bytes are a GUID.
        {Path::kBound, kV3, "", SQL_C_BINARY, Bytes(kGuidValue), SQL_GUID, 16, 0, "uniqueidentifier", 0, SQL_SUCCESS,
         "", kGuidText},
        // A negative scale: 150 at scale -2 would drop a whole digit (the
        // tens), so it is out of range; -1200 drops only zeros.
        {Path::kGetData, kV3, "", SQL_ARD_TYPE, "cast(150 as int)", 0, 10, -2, nullptr, 19, SQL_ERROR, "22003 ",
         nullptr},
        {Path::kGetData, kV3, "", SQL_ARD_TYPE, "cast(-1200 as int)", 0, 10, -2, nullptr, 19, SQL_SUCCESS, "",
         nullptr, std::string("\x0a\xfe\x00\x0c\x00", 5), 19},
    };
    // A wide value the server cannot store as it is (a lone surrogate) is
    // refused on every way it travels, and nothing is stored.
    for (const char* keys : {"", "RCCE=1;"}) {
      for (const std::u16string* v : {&kLowAlone, &kHighAlone}) {
        for (const char* column : {"nvarchar(max)", "ntext"}) {
          c.push_back({Path::kBound, kV3, keys, SQL_C_WCHAR, Wide(*v), SQL_WLONGVARCHAR, 1000, 0, column, 0, SQL_ERROR,
                       "42000 ", nullptr});
          for (SQLLEN piece : {1, 6}) {
            for (Path p : {Path::kPutKnown, Path::kPutUnknown}) {
              c.push_back({p, kV3, keys, SQL_C_WCHAR, Wide(*v), SQL_WLONGVARCHAR, 1000, 0, column, piece, SQL_ERROR,
                           "42000 ", nullptr});
            }
          }
        }
      }
    }
    return c;
  }();
  return cases;
}

std::string Label(const Case& c) {
  static const char* const paths[] = {"bound", "put, length known", "put, length unknown", "SQLGetData"};
  std::string hex;
  for (unsigned char ch : c.value) {
    static const char digits[] = "0123456789ABCDEF";
    if (ch >= 0x20 && ch < 0x7F) {
      hex += char(ch);
    } else {
      hex += "\\x";
      hex += digits[ch >> 4];
      hex += digits[ch & 15];
    }
  }
  return std::string(paths[int(c.path)]) + ", ODBC " + (c.odbc == kV2 ? "2" : "3") + " " + c.keys + ": '" + hex +
         "' C type " + std::to_string(c.cType) + " SQL type " + std::to_string(c.sqlType) + "(" +
         std::to_string(c.columnSize) + "," + std::to_string(c.digits) + ") " + (c.column ? c.column : "") +
         " buffer " + std::to_string(c.buffer);
}

// Sends a parameter value and reads back what was stored.
void RunParameter(Session& s, const Case& c) {
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
  s.Exec("drop table #v");
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, s.Exec(std::string("create table #v (v ") + c.column + ")")) << s.Diag();
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  std::vector<char> data(c.value.begin(), c.value.end());
  data.insert(data.end(), 2, '\0');
  const SQLLEN size = SQLLEN(c.value.size());
  SQLLEN ind = c.path == Path::kPutKnown     ? SQL_LEN_DATA_AT_EXEC(size)
               : c.path == Path::kPutUnknown ? SQLLEN(SQL_DATA_AT_EXEC)
                                             : size;
  SQLPOINTER token = reinterpret_cast<SQLPOINTER>(intptr_t(1));
  ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(s.stmt, 1, SQL_PARAM_INPUT, c.cType, c.sqlType, c.columnSize, c.digits,
                                          c.path == Path::kBound ? data.data() : token, size, &ind))
      << s.Diag();
  SQLRETURN rc = s.Exec("insert into #v values (?)");
  if (c.path != Path::kBound) {
    ASSERT_EQ(SQL_NEED_DATA, rc) << s.Diag();
    SQLPOINTER which = nullptr;
    ASSERT_EQ(SQL_NEED_DATA, SQLParamData(s.stmt, &which)) << s.Diag();
    ASSERT_EQ(token, which);
    for (SQLLEN at = 0; at < size; at += c.buffer) {
      const SQLLEN n = std::min(c.buffer, size - at);
      rc = SQLPutData(s.stmt, data.data() + at, n);
      ASSERT_TRUE(SQL_SUCCEEDED(rc)) << "piece at " << at << ": " << s.Diag();
    }
    rc = SQLParamData(s.stmt, &which);
  }
  EXPECT_EQ(c.rc, rc) << s.Diag();
  EXPECT_EQ(std::string(c.states), rc == SQL_SUCCESS ? std::string() : s.States());
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  SQLFreeStmt(s.stmt, SQL_RESET_PARAMS);
  ASSERT_EQ(SQL_SUCCESS, s.Exec("select v from #v")) << s.Diag();
  const SQLRETURN fetched = SQLFetch(s.stmt);
  if (c.stored == nullptr) {
    EXPECT_EQ(SQL_NO_DATA, fetched) << "a value was stored";
    return;
  }
  ASSERT_EQ(SQL_SUCCESS, fetched) << "nothing stored: " << s.Diag();
  SQLWCHAR text[64] = {};
  SQLLEN length = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetData(s.stmt, 1, SQL_C_WCHAR, text, sizeof text, &length)) << s.Diag();
  EXPECT_EQ(std::u16string(c.stored), std::u16string(reinterpret_cast<const char16_t*>(text)));
}

// Reads a column into a buffer of the case's length.
void RunColumn(Session& s, const Case& c) {
  constexpr unsigned char kFill = 0x7E;
  constexpr SQLLEN kUnwritten = -12345;
  SQLFreeStmt(s.stmt, SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, s.Exec(std::string("select ") + c.value)) << s.Diag();
  ASSERT_EQ(SQL_SUCCESS, SQLFetch(s.stmt)) << s.Diag();
  if (c.cType == SQL_ARD_TYPE) {
    SQLHDESC ard = SQL_NULL_HDESC;
    SQLGetStmtAttr(s.stmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr);
    ASSERT_EQ(SQL_SUCCESS, SQLSetDescField(ard, 1, SQL_DESC_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_NUMERIC), 0));
    ASSERT_EQ(SQL_SUCCESS,
              SQLSetDescField(ard, 1, SQL_DESC_PRECISION, reinterpret_cast<SQLPOINTER>(intptr_t(c.columnSize)), 0));
    ASSERT_EQ(SQL_SUCCESS,
              SQLSetDescField(ard, 1, SQL_DESC_SCALE, reinterpret_cast<SQLPOINTER>(intptr_t(c.digits)), 0));
  }
  std::vector<unsigned char> buf(size_t(c.buffer) + 8, kFill);
  SQLLEN length = kUnwritten;
  const SQLRETURN rc = SQLGetData(s.stmt, 1, c.cType, buf.data(), c.buffer, &length);
  EXPECT_EQ(c.rc, rc) << s.Diag();
  EXPECT_EQ(std::string(c.states), rc == SQL_SUCCESS ? std::string() : s.States());
  if (c.rc == SQL_ERROR) {
    // A NUMERIC target starts from the descriptor's precision and scale,
    // placed in its first two bytes before the conversion.
    const size_t seeded = c.cType == SQL_ARD_TYPE ? 2 : 0;
    for (size_t i = seeded; i < buf.size(); ++i) ASSERT_EQ(kFill, buf[i]) << "byte " << i << " written";
    EXPECT_EQ(kUnwritten, length);
    return;
  }
  EXPECT_EQ(c.indicator, length);
  EXPECT_EQ(c.bytes, std::string(reinterpret_cast<const char*>(buf.data()), c.bytes.size()));
}

TEST(ValueFidelity, EachCaseStoresOrReadsTheValueOrRefusesIt) {
  Emulator emu(std::vector<std::string>{});
  for (const Case& c : Cases()) {
    SCOPED_TRACE(Label(c));
    Session s(emu, c.keys, c.odbc);
    ASSERT_TRUE(s.connected) << marl::test::FirstDiag(SQL_HANDLE_DBC, s.dbc);
    if (c.path == Path::kGetData) {
      RunColumn(s, c);
    } else {
      RunParameter(s, c);
    }
  }
}

}  // namespace
