// Column values at the edges of a value or a buffer, through unixODBC
// against the emulator: every numeric target cuts fractions alike (01S07,
// never a rounding), SQL_C_DEFAULT hands out the C type of the SQL type the
// column is described as, and a number whose needed digits do not fit a
// text or binary buffer is out of range (22003) with nothing written.
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"

namespace {

using marl::test::ConnectedStatement;

// Buffers are filled with this before each fetch, so a byte the driver wrote shows up as a
// difference. It is not zero, so a stray terminator is noticed too.
constexpr unsigned char kFill = 0x7E;
// Preset for the length/indicator. It differs from SQL_NULL_DATA and SQL_NO_TOTAL, so it cannot be
// taken for an indicator the driver set.
constexpr SQLLEN kUnwritten = -12345;

// A numeric structure as decimal text ("-12.5", "0").
std::string NumericText(const SQL_NUMERIC_STRUCT& n) {
  // A working copy, because the division below uses up the magnitude and n is const.
  unsigned char mag[SQL_MAX_NUMERIC_LEN];
  std::memcpy(mag, n.val, sizeof mag);
  std::string digits;
  // Each pass divides the whole little-endian magnitude by ten and yields one decimal digit, the
  // lowest first, hence the insertion at the front. For 27 the first pass leaves 2 with remainder
  // 7, the second leaves 0 with remainder 2: "27".
  for (;;) {
    bool zero = true;
    int rem = 0;
    for (int i = SQL_MAX_NUMERIC_LEN - 1; i >= 0; --i) {
      // The remainder is at most 9, so cur is at most 9 * 256 + 255 = 2559 and its tenth, 255,
      // still fits the byte.
      const int cur = rem * 256 + mag[i];
      mag[i] = static_cast<unsigned char>(cur / 10);
      rem = cur % 10;
      if (mag[i] != 0) zero = false;
    }
    digits.insert(digits.begin(), char('0' + rem));
    // Tested after the digit is stored, so a magnitude of zero still gives "0" and not an empty
    // string.
    if (zero) break;
  }
  while (int(digits.size()) <= n.scale) digits.insert(digits.begin(), '0');
  // The padding above guarantees at least scale + 1 digits, so a digit stands before the point:
  // magnitude 5 at scale 2 becomes "005", then "0.05".
  if (n.scale > 0) digits.insert(digits.end() - n.scale, '.');
  // In this structure sign 0 means negative and 1 positive. A zero is printed without a minus
  // whatever its sign, so -0.5 cut at scale 0 compares equal to "0".
  return (n.sign == 0 && digits.find_first_not_of("0.") != std::string::npos ? "-" : "") + digits;
}

// One conversion and its expected outcome. Each row is run twice, through SQLGetData and through a
// bound column, and both must give the same result.
struct FetchCase {
  const char* expr;
  SQLSMALLINT cType;  // SQL_C_NUMERIC takes precision and scale from the row descriptor
  // Counted in bytes for wide targets too: 8 bytes of SQL_C_WCHAR hold three UTF-16 units and the
  // terminator.
  SQLLEN buffer;
  SQLRETURN rc;
  const char* state;  // "" for none
  // A negative value leaves the length unchecked on success as well. On an expected error the
  // preset kUnwritten must still be there.
  SQLLEN length;      // what the length/indicator gets (unchecked on an error)
  std::string value;  // the buffer's first bytes; NUMERIC: its value as text; "" unchecked
  // Precision and scale are both requested through the descriptor and expected back in the
  // structure, so they matter for SQL_C_NUMERIC rows only.
  int precision = 38;
  int scale = 0;
};

// The first three GUID fields are stored little-endian (6F9619FF becomes ff 19 96 6f) and the last
// eight bytes in text order. The explicit length is needed because the value contains a zero byte.
const std::string kGuid("\xff\x19\x96\x6f\x86\x8b\x11\xd0\xb4\x2d\x00\xc0\x4f\xc9\x64\xff", 16);

// For text, the limit is the whole digits plus the terminator. 12345.5 in 5 bytes would lose the
// digit 5 before the point: 22003. In 6 bytes "12345" fits and only ".5" is cut: 01004, with the
// full length 7 reported. In 8 bytes all of it fits. Expected values with an explicit length and a
// closing \0 have the terminator compared too; integer bytes are written in little-endian order.
const FetchCase kFetchCases[] = {
    // A double into NUMERIC is cut at the scale like any other source.
    {"cast(2.5 as float)", SQL_C_NUMERIC, 19, SQL_SUCCESS_WITH_INFO, "01S07", 19, "2"},
    {"cast(2.5 as float)", SQL_C_NUMERIC, 19, SQL_SUCCESS_WITH_INFO, "01S07", 19, "2", 10, 0},
    {"cast(-0.5 as float)", SQL_C_NUMERIC, 19, SQL_SUCCESS_WITH_INFO, "01S07", 19, "0"},
    {"cast(-2.75 as float)", SQL_C_NUMERIC, 19, SQL_SUCCESS_WITH_INFO, "01S07", 19, "-2.7", 10, 1},
    {"cast(2.0 as float)", SQL_C_NUMERIC, 19, SQL_SUCCESS, "", 19, "2"},
    {"cast(0.1 as float)", SQL_C_NUMERIC, 19, SQL_SUCCESS, "", 19, "0.10000", 10, 5},
    {"cast(1e20 as float)", SQL_C_NUMERIC, 19, SQL_ERROR, "22003", 0, "", 10, 0},
    {"cast(2.5 as float)", SQL_C_SLONG, 4, SQL_SUCCESS_WITH_INFO, "01S07", 4, std::string("\2\0\0\0", 4)},
    {"cast(2.5 as numeric(5,1))", SQL_C_NUMERIC, 19, SQL_SUCCESS_WITH_INFO, "01S07", 19, "2"},
    // SQL_C_DEFAULT: a bigint arrives as NUMERIC(19,0) and is described so:
    // its default is text. A GUID is described as SQL_GUID: SQL_C_GUID.
    {"cast(5 as bigint)", SQL_C_DEFAULT, 64, SQL_SUCCESS, "", 1, "5"},
    {"cast(-9223372036854775808 as bigint)", SQL_C_DEFAULT, 64, SQL_SUCCESS, "", 20, "-9223372036854775808"},
    {"cast('6F9619FF-8B86-D011-B42D-00C04FC964FF' as uniqueidentifier)", SQL_C_DEFAULT, 16, SQL_SUCCESS, "", 16,
     kGuid},
    {"cast(-2 as int)", SQL_C_DEFAULT, 64, SQL_SUCCESS, "", 4, "\xfe\xff\xff\xff"},
    // Whole digits that do not fit a text buffer: 22003, nothing written;
    // only cut fraction digits give 01004.
    {"cast(-32768 as smallint)", SQL_C_CHAR, 4, SQL_ERROR, "22003", 0, ""},
    {"cast(-32768 as smallint)", SQL_C_CHAR, 6, SQL_ERROR, "22003", 0, ""},
    {"cast(-32768 as smallint)", SQL_C_CHAR, 7, SQL_SUCCESS, "", 6, std::string("-32768\0", 7)},
    {"cast(-32768 as smallint)", SQL_C_WCHAR, 8, SQL_ERROR, "22003", 0, ""},
    {"cast(-32768 as smallint)", SQL_C_WCHAR, 64, SQL_SUCCESS, "", -1, ""},
    {"cast(12345.5 as decimal(6,1))", SQL_C_CHAR, 4, SQL_ERROR, "22003", 0, ""},
    {"cast(12345.5 as decimal(6,1))", SQL_C_CHAR, 5, SQL_ERROR, "22003", 0, ""},
    {"cast(12345.5 as decimal(6,1))", SQL_C_CHAR, 6, SQL_SUCCESS_WITH_INFO, "01004", 7, std::string("12345\0", 6)},
    {"cast(12345.5 as decimal(6,1))", SQL_C_CHAR, 8, SQL_SUCCESS, "", 7, "12345.5"},
    {"cast(12345.5 as decimal(6,1))", SQL_C_WCHAR, 10, SQL_ERROR, "22003", 0, ""},
    {"cast(922337203685477.5807 as money)", SQL_C_CHAR, 15, SQL_ERROR, "22003", 0, ""},
    {"cast(922337203685477.5807 as money)", SQL_C_CHAR, 16, SQL_SUCCESS_WITH_INFO, "01004", 20,
     std::string("922337203685477\0", 16)},
    {"cast(-922337203685477.5808 as money)", SQL_C_CHAR, 21, SQL_SUCCESS_WITH_INFO, "01004", 21,
     "-922337203685477.580"},
    {"cast(-922337203685477.5808 as money)", SQL_C_CHAR, 22, SQL_SUCCESS, "", 21, "-922337203685477.5808"},
    {"cast(99999999999999999999999999999999999999 as decimal(38,0))", SQL_C_CHAR, 38, SQL_ERROR, "22003", 0, ""},
    {"cast(99999999999999999999999999999999999999 as decimal(38,0))", SQL_C_CHAR, 39, SQL_SUCCESS, "", 38,
     std::string(38, '9')},
    {"cast(922337203.6854775807 as decimal(19,10))", SQL_C_CHAR, 64, SQL_SUCCESS, "", 20, "922337203.6854775807"},
    // A number into a binary buffer shorter than its bytes: 22003.
    {"cast(2147483647 as int)", SQL_C_BINARY, 2, SQL_ERROR, "22003", 0, ""},
    {"cast(2147483647 as int)", SQL_C_BINARY, 4, SQL_SUCCESS, "", 4, "\xff\xff\xff\x7f"},
    {"cast(1 as smallint)", SQL_C_BINARY, 1, SQL_ERROR, "22003", 0, ""},
};

// Adds the descriptor setup a NUMERIC target needs and one check shared by both ways of fetching.
class FetchConversions : public ConnectedStatement {
 protected:
  // The descriptor belongs to the statement and is not freed here. If the call fails the null
  // handle is returned, and the first assertion in SetArd reports it.
  SQLHDESC Ard() {
    SQLHDESC ard = SQL_NULL_HDESC;
    SQLGetStmtAttr(stmt_, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr);
    return ard;
  }
  // The order counts: setting the type resets precision and scale to defaults, and changing any of
  // these fields unbinds the column. So the type goes first and the data pointer last.
  void SetArd(SQLSMALLINT type, int precision, int scale, SQLPOINTER data) {
    SQLHDESC ard = Ard();
    ASSERT_EQ(SQL_SUCCESS, SQLSetDescField(ard, 1, SQL_DESC_TYPE, reinterpret_cast<SQLPOINTER>(intptr_t(type)), 0));
    ASSERT_EQ(SQL_SUCCESS,
              SQLSetDescField(ard, 1, SQL_DESC_PRECISION, reinterpret_cast<SQLPOINTER>(intptr_t(precision)), 0));
    ASSERT_EQ(SQL_SUCCESS, SQLSetDescField(ard, 1, SQL_DESC_SCALE, reinterpret_cast<SQLPOINTER>(intptr_t(scale)), 0));
    // For SQLGetData no pointer is given and the column stays unbound; a bound fetch needs its
    // pointer restored after the changes above.
    if (data != nullptr) {
      ASSERT_EQ(SQL_SUCCESS, SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, data, 0));
    }
  }
  void Check(const FetchCase& c, SQLRETURN rc, const unsigned char* buf, SQLLEN length) {
    EXPECT_EQ(c.rc, rc) << Diag();
    // Diagnostics are read only when the call did not plainly succeed, so an unexpected
    // SQL_SUCCESS compares as an empty state against the expected one.
    EXPECT_EQ(std::string(c.state), rc == SQL_SUCCESS ? std::string() : State());
    // Chosen by the expected code, not the returned one: a call that wrongly succeeds is still
    // checked for having written something.
    if (c.rc == SQL_ERROR) {
      // Nothing written: neither the buffer (but the precision and scale a
      // NUMERIC target is given first) nor the length.
      for (SQLLEN i = c.cType == SQL_C_NUMERIC ? 2 : 0; i < c.buffer; ++i) ASSERT_EQ(kFill, buf[i]) << "byte " << i;
      EXPECT_EQ(kUnwritten, length);
      return;
    }
    if (c.length >= 0) {
      EXPECT_EQ(c.length, length);
    }
    if (c.cType == SQL_C_NUMERIC) {
      SQL_NUMERIC_STRUCT n;
      std::memcpy(&n, buf, sizeof n);
      EXPECT_EQ(c.value, NumericText(n));
      // These are the values SetArd asked for, not those of the column: numeric(5,1) read with the
      // defaults must report 38 and 0.
      EXPECT_EQ(c.precision, n.precision);
      EXPECT_EQ(c.scale, n.scale);
    } else if (!c.value.empty()) {
      // Compares only as many bytes as the row lists; what follows them in the buffer is not
      // looked at.
      EXPECT_EQ(c.value, std::string(reinterpret_cast<const char*>(buf), c.value.size()));
    }
  }
};

TEST_F(FetchConversions, EachCaseGivesValueLengthReturnAndState) {
  for (const FetchCase& c : kFetchCases) {
    SCOPED_TRACE(std::string(c.expr) + " as C type " + std::to_string(c.cType) + " in " + std::to_string(c.buffer));
    const std::string sql = std::string("select ") + c.expr;
    // Eight bytes more than the driver is told about, so a small overrun stays inside the vector.
    std::vector<unsigned char> buf(size_t(c.buffer) + 8, kFill);
    SQLLEN length = kUnwritten;
    // SQLGetData (NUMERIC through the row descriptor).
    SQLFreeStmt(stmt_, SQL_UNBIND);
    // The unbind just before matters from the second case on: the previous binding points into a
    // vector that no longer exists, and the next SQLFetch would write there. Closing the cursor
    // lets the statement execute again.
    SQLFreeStmt(stmt_, SQL_CLOSE);
    ASSERT_EQ(SQL_SUCCESS, Exec(sql)) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
    SQLSMALLINT type = c.cType;
    if (c.cType == SQL_C_NUMERIC) {
      SetArd(SQL_C_NUMERIC, c.precision, c.scale, nullptr);
      // SQL_ARD_TYPE makes SQLGetData take type, precision and scale from the descriptor. Passing
      // SQL_C_NUMERIC itself would use the default precision and scale 0.
      type = SQL_ARD_TYPE;
    }
    SQLRETURN rc = SQLGetData(stmt_, 1, type, buf.data(), c.buffer, &length);
    {
      SCOPED_TRACE("SQLGetData");
      Check(c, rc, buf.data(), length);
    }
    // The same bound.
    std::fill(buf.begin(), buf.end(), kFill);
    // Reset along with the buffer, so that results left by SQLGetData cannot satisfy the second
    // check.
    length = kUnwritten;
    SQLFreeStmt(stmt_, SQL_CLOSE);
    ASSERT_EQ(SQL_SUCCESS, SQLBindCol(stmt_, 1, c.cType, buf.data(), c.buffer, &length));
    // Must follow SQLBindCol, which sets the record's type and default precision and scale anew.
    // SetArd's changes then drop the data pointer, so it is passed again.
    if (c.cType == SQL_C_NUMERIC) SetArd(SQL_C_NUMERIC, c.precision, c.scale, buf.data());
    ASSERT_EQ(SQL_SUCCESS, Exec(sql)) << Diag();
    // Bound columns are converted during the fetch, so this return code is the one the case
    // describes and may rightly be an error.
    rc = SQLFetch(stmt_);
    {
      SCOPED_TRACE("SQLBindCol");
      Check(c, rc, buf.data(), length);
    }
  }
}

// SQLDescribeCol, SQLColAttribute and SQL_C_DEFAULT agree: the default gives
// exactly what the described type's own C type gives.
TEST_F(FetchConversions, DefaultIsTheCTypeOfTheDescribedType) {
  const char* exprs[] = {
      "cast(5 as bigint)", "cast(7 as int)", "cast(3 as smallint)", "cast(9 as tinyint)", "cast(1 as bit)",
      "cast(1.5 as real)", "cast(2.25 as float)", "cast(12.5 as decimal(5,2))", "cast(12 as numeric(19,0))",
      "cast(3.5 as money)", "cast(1.25 as smallmoney)", "cast('2001-02-03 04:05:06' as datetime)",
      "cast('2001-02-03 04:05:00' as smalldatetime)", "cast('ab' as varchar(5))", "cast('ab' as char(3))",
      "cast(N'ab' as nvarchar(5))", "cast(0x0102 as varbinary(4))",
      "cast('6F9619FF-8B86-D011-B42D-00C04FC964FF' as uniqueidentifier)", "cast('2001-02-03' as date)",
      "cast('04:05:06.5' as time)", "cast('2001-02-03 04:05:06.1234567' as datetime2)",
  };
  for (const char* expr : exprs) {
    SCOPED_TRACE(expr);
    const std::string sql = std::string("select ") + expr;
    SQLFreeStmt(stmt_, SQL_CLOSE);
    ASSERT_EQ(SQL_SUCCESS, Exec(sql)) << Diag();
    SQLSMALLINT described = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLDescribeCol(stmt_, 1, nullptr, 0, nullptr, &described, nullptr, nullptr, nullptr));
    SQLLEN attribute = 0;
    // The concise type is asked for because SQL_DESC_TYPE would give the common SQL_DATETIME for
    // dates, times and timestamps, which SQLDescribeCol tells apart.
    ASSERT_EQ(SQL_SUCCESS, SQLColAttribute(stmt_, 1, SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &attribute));
    EXPECT_EQ(described, attribute);
    SQLSMALLINT own = 0;
    // ODBC's default C type for each SQL type, written out independently of the driver. Exact
    // numerics default to text, and tinyint is unsigned because the server's type runs from 0 to
    // 255. The choice follows the described type, not the cast: a bigint described as NUMERIC is
    // read as SQL_C_CHAR.
    switch (described) {
      case SQL_CHAR: case SQL_VARCHAR: case SQL_LONGVARCHAR: case SQL_NUMERIC: case SQL_DECIMAL: own = SQL_C_CHAR; break;
      case SQL_WCHAR: case SQL_WVARCHAR: case SQL_WLONGVARCHAR: own = SQL_C_WCHAR; break;
      case SQL_BIT: own = SQL_C_BIT; break;
      case SQL_TINYINT: own = SQL_C_UTINYINT; break;
      case SQL_SMALLINT: own = SQL_C_SSHORT; break;
      case SQL_INTEGER: own = SQL_C_SLONG; break;
      case SQL_BIGINT: own = SQL_C_SBIGINT; break;
      case SQL_REAL: own = SQL_C_FLOAT; break;
      case SQL_FLOAT: case SQL_DOUBLE: own = SQL_C_DOUBLE; break;
      case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY: own = SQL_C_BINARY; break;
      case SQL_TYPE_DATE: own = SQL_C_TYPE_DATE; break;
      case SQL_TYPE_TIME: own = SQL_C_TYPE_TIME; break;
      case SQL_TYPE_TIMESTAMP: own = SQL_C_TYPE_TIMESTAMP; break;
      case SQL_GUID: own = SQL_C_GUID; break;
      // Ends the whole test, so an expression with a new described type needs its case above.
      default: FAIL() << "described as " << described;
    }
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
    unsigned char byDefault[64];
    std::memset(byDefault, kFill, sizeof byDefault);
    SQLLEN defaultLength = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 1, SQL_C_DEFAULT, byDefault, sizeof byDefault, &defaultLength)) << Diag();
    // The query is run again because a column already read to its end gives SQL_NO_DATA on a
    // second SQLGetData.
    SQLFreeStmt(stmt_, SQL_CLOSE);
    ASSERT_EQ(SQL_SUCCESS, Exec(sql)) << Diag();
    ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
    unsigned char byOwn[64];
    std::memset(byOwn, kFill, sizeof byOwn);
    SQLLEN ownLength = 0;
    ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 1, own, byOwn, sizeof byOwn, &ownLength)) << Diag();
    EXPECT_EQ(ownLength, defaultLength);
    // Both buffers began with the same fill, so comparing all 64 bytes also shows that both reads
    // left the same bytes untouched.
    EXPECT_EQ(0, std::memcmp(byOwn, byDefault, sizeof byOwn));
  }
}

// Values at the edges of decimal and money columns go into a table as
// parameters and as literals and come back with every digit: a stored value
// is not held as a double on the way.
TEST_F(FetchConversions, TableColumnsKeepEveryDigit) {
  // The value serves as literal, as parameter and as expected output, so it must be written
  // exactly as the column prints it, with as many fraction digits as the column's scale.
  struct Column {
    const char* type;
    const char* value;
  };
  const Column columns[] = {
      {"money", "922337203685477.5807"},
      {"money", "-922337203685477.5808"},
      {"smallmoney", "-214748.3648"},
      {"decimal(19,10)", "922337203.6854775807"},
      {"decimal(38,10)", "-1234567890123456789012345678.0123456789"},
      {"decimal(38,0)", "99999999999999999999999999999999999999"},
  };
  for (const Column& c : columns) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    // The result is ignored, since the table need not exist yet.
    Exec("drop table exact_col");
    SQLFreeStmt(stmt_, SQL_CLOSE);
    ASSERT_EQ(SQL_SUCCESS, Exec(std::string("create table exact_col (id int, v ") + c.type + ")")) << Diag();
    ASSERT_EQ(SQL_SUCCESS, Exec(std::string("insert into exact_col values (1, ") + c.value + ")")) << Diag();
    const std::string digits(c.value);
    const std::string::size_type point = digits.find('.');
    // Digits after the point: "922337203.6854775807" has 20 characters with the point at index 9,
    // so 20 - 9 - 1 = 10. A leading minus shifts both numbers and changes nothing.
    const SQLSMALLINT scale = point == std::string::npos ? 0 : SQLSMALLINT(digits.size() - point - 1);
    SQLLEN valueLength = SQL_NTS;
    // The driver reads the text and valueLength when the statement executes, not here, so both
    // must stay alive until then.
    ASSERT_EQ(SQL_SUCCESS, SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 38, scale,
                                            const_cast<char*>(c.value), 0, &valueLength));
    ASSERT_EQ(SQL_SUCCESS, Exec("insert into exact_col values (2, ?)")) << Diag();
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    ASSERT_EQ(SQL_SUCCESS, Exec("select v from exact_col order by id")) << Diag();
    // Row 1 came from the literal and row 2 from the parameter; the ordering by id keeps them
    // apart in a failure message.
    for (int row = 1; row <= 2; ++row) {
      ASSERT_EQ(SQL_SUCCESS, SQLFetch(stmt_)) << Diag();
      // The longest text, a sign, 38 digits and a point, takes 40 characters plus the terminator,
      // so no value is cut and plain SQL_SUCCESS can be required.
      char text[64] = {};
      SQLLEN length = 0;
      ASSERT_EQ(SQL_SUCCESS, SQLGetData(stmt_, 1, SQL_C_CHAR, text, sizeof text, &length)) << Diag();
      EXPECT_EQ(digits, text) << "row " << row;
    }
  }
  // The last select's cursor is still open here and is closed before the statement is used for the
  // drop.
  SQLFreeStmt(stmt_, SQL_CLOSE);
  Exec("drop table exact_col");
}

}  // namespace
