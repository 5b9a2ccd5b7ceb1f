// Arguments a driver must refuse, given straight to the driver's exports and
// through the driver manager where it passes the call on: C type codes ODBC
// does not define, an interval value whose kind is not its C type's, text
// attributes never set, descriptor records of no C type, and arrays of no
// rows or more than the driver counts. Every output buffer lies
// between guard bytes that must come back untouched.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_session.h"
#include "odbc_calls.h"

namespace {

using marl::test::CallSession;
using marl::test::Emulator;
using marl::test::OdbcCalls;

// An output buffer of `size` bytes between guard bytes.
class Guarded {
 public:
  // For a size of 2 the storage is 32 + 2 + 32 = 66 bytes, all holding the fill value, with the
  // caller's part at offset 32.
  explicit Guarded(size_t size) : bytes_(kGuard + size + kGuard, kFill), size_(size) {}
  // The vector is never resized, so the pointer handed to a driver stays valid as long as this
  // object lives. A binding to it must be released before then.
  SQLPOINTER data() { return bytes_.data() + kGuard; }
  size_t size() const { return size_; }
  // Checks both sides in one pass: with a size of 2, byte i is paired with byte 34 + i. It notices
  // writes within 32 bytes of the buffer that differ from the fill value.
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (bytes_[i] != kFill || bytes_[kGuard + size_ + i] != kFill) return false;
    return true;
  }
  // The index counts from the start of the caller's part, not from the front guard.
  const uint8_t* at(size_t i) const { return bytes_.data() + kGuard + i; }

 private:
  // Being a multiple of the size of SQLLEN, the offset also keeps data() aligned for the length
  // and indicator values the tests place there.
  static constexpr size_t kGuard = 32;
  static constexpr uint8_t kFill = 0xA5;
  // Initialized before size_ because it is declared first, which is why the constructor computes
  // its length from the parameter and not from the member.
  std::vector<uint8_t> bytes_;
  size_t size_;
};

// Returns the SQLSTATE of the handle's first diagnostic record, or "" when there is none, the same
// "" the table uses for calls that should leave no record. A message longer than 256 units still
// counts, since truncation is a success with information.
std::string FirstState(const OdbcCalls& api, SQLSMALLINT type, SQLHANDLE handle) {
  SQLWCHAR state[6] = {}, text[256];
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(api.SQLGetDiagRecW(type, handle, 1, state, &native, text, 256, &length))) return "";
  return marl::test::Narrow(state, 5);
}

class ArgumentRefusals : public ::testing::TestWithParam<OdbcCalls> {
 protected:
  // One table of entry points per run of the test, so the same body exercises the driver manager
  // and the driver's own exports.
  const OdbcCalls& api = GetParam();
  // Decided by the label alone: whatever is not labelled "driver manager" counts as direct and
  // also runs the directOnly rows.
  bool direct = std::string(GetParam().label) != "driver manager";
};

// One call, its expected return code and SQLSTATE ("" for none).
struct Call {
  const char* name;
  // Makes the call; its SQLSTATE (read at once, before any other call on the
  // handle) goes to the string.
  std::function<SQLRETURN(CallSession&, std::string&)> run;
  // Helpers return -99 or -98 when their own preparation or follow-up fails. No row expects these
  // values, so such a failure shows up as a wrong return code.
  SQLRETURN expected;
  const char* state;
  bool directOnly = false;  // the driver manager answers the call itself
};

// All rows share one connection and one statement and run in table order. Each helper therefore
// has to undo its bindings, cursors and array sizes, while the trace file rows depend on the value
// an earlier row has set.
TEST_P(ArgumentRefusals, TableOfCalls) {
  // A missing library shows as a null entry point; the test ends here instead of calling through
  // it.
  ASSERT_NE(nullptr, api.SQLAllocHandle) << "driver library not loaded";
  auto emu = Emulator::WithScript(R"({"default": "sql", "rules": []})", {"--events"});
  CallSession s(api, emu);
  ASSERT_TRUE(s.connected) << s.Diag(SQL_HANDLE_DBC, s.dbc);
  const auto stmtState = [&](CallSession& c) { return FirstState(api, SQL_HANDLE_STMT, c.stmt); };
  // SQLGetData of column 1 of a fetched row into a 2-byte buffer.
  const auto getData = [&](SQLSMALLINT cType) {
    // The code is captured by value because the outer function's parameter is gone when the table
    // runs. The references reach locals of the test body, which outlive the loop. The other
    // helpers follow the same pattern.
    return [&, cType](CallSession& c, std::string& state) -> SQLRETURN {
      // Executing with a cursor still open would fail, so whatever an earlier row left is closed
      // first.
      c.api.SQLFreeStmt(c.stmt, SQL_CLOSE);
      if (c.Exec("select 7") != SQL_SUCCESS || c.api.SQLFetch(c.stmt) != SQL_SUCCESS) return -99;
      // Two bytes hold the SQL_C_SHORT of the accepted row exactly; any wider result would run
      // into the rear guard.
      Guarded out(2);
      Guarded indicator(sizeof(SQLLEN));
      const SQLRETURN rc = c.api.SQLGetData(c.stmt, 1, cType, out.data(), 2, static_cast<SQLLEN*>(indicator.data()));
      // Read before the statement is touched again, as the SQLFreeStmt below would clear the
      // record.
      state = stmtState(c);
      EXPECT_TRUE(out.GuardsIntact() && indicator.GuardsIntact()) << "C type " << cType;
      c.api.SQLFreeStmt(c.stmt, SQL_CLOSE);
      return rc;
    };
  };
  const auto bindCol = [&](SQLSMALLINT cType) {
    return [&, cType](CallSession& c, std::string& state) -> SQLRETURN {
      // SQLBindCol only records the addresses, for use by a later fetch; static storage keeps them
      // valid beyond this call.
      static SQLLEN indicator;
      static char buffer[2];
      const SQLRETURN rc = c.api.SQLBindCol(c.stmt, 1, cType, buffer, 2, &indicator);
      state = stmtState(c);
      // Without this the accepted SQL_C_SHORT binding would stay, and later rows that fetch would
      // write into this buffer.
      c.api.SQLFreeStmt(c.stmt, SQL_UNBIND);
      return rc;
    };
  };
  const auto bindParameter = [&](SQLSMALLINT cType) {
    return [&, cType](CallSession& c, std::string& state) -> SQLRETURN {
      // The binding refers to this variable until the parameters are reset. The statement is never
      // executed here, so its value plays no part.
      static SQLINTEGER value = 1;
      const SQLRETURN rc =
          c.api.SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, cType, SQL_INTEGER, 0, 0, &value, 0, nullptr);
      state = stmtState(c);
      c.api.SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
      return rc;
    };
  };
  // SQLSetDescFieldW of record 1 of the statement's ARD or APD.
  const auto setDescType = [&](SQLINTEGER descriptor, SQLSMALLINT field, SQLSMALLINT cType) {
    return [&, descriptor, field, cType](CallSession& c, std::string& state) -> SQLRETURN {
      // The handle belongs to the statement, which is why it is only borrowed and never freed
      // here.
      SQLHDESC desc = SQL_NULL_HDESC;
      if (c.api.SQLGetStmtAttrW(c.stmt, descriptor, &desc, SQL_IS_POINTER, nullptr) != SQL_SUCCESS) return -99;
      // The field's value travels in the pointer argument itself. Widening through intptr_t keeps
      // the sign, which matters for negative codes such as SQL_C_SLONG, which is -16.
      const SQLRETURN rc =
          c.api.SQLSetDescFieldW(desc, 1, field, reinterpret_cast<SQLPOINTER>(intptr_t(cType)), SQL_IS_SMALLINT);
      state = FirstState(api, SQL_HANDLE_DESC, desc);
      return rc;
    };
  };
  // An interval parameter whose kind field is not its C type's code: refused
  // before anything is sent.
  const auto intervalKind = [&](uint32_t kind) {
    return [&, kind](CallSession& c, std::string& state) -> SQLRETURN {
      SQL_INTERVAL_STRUCT value;
      // Every byte becomes 0x31, the character '1', as if text had been handed over in place of
      // the structure; the kind 0x31313131 is that same pattern.
      std::memset(&value, '1', sizeof value);
      // The kind is the first member of the structure, so copying four bytes to its start replaces
      // it and leaves the remaining fields as filled.
      std::memcpy(&value, &kind, sizeof kind);
      SQLLEN length = sizeof value;
      if (c.api.SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, SQL_C_INTERVAL_DAY, SQL_VARCHAR, 40, 0, &value,
                                 sizeof value, &length) != SQL_SUCCESS)
        return -99;
      emu.DrainEvents();
      // The trailing SQL comment is a marker: the check below looks for its words in the
      // emulator's request log to tell whether this statement was sent.
      const SQLRETURN rc = c.Exec("select ? -- interval kind");
      state = stmtState(c);
      c.api.SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
      c.api.SQLFreeStmt(c.stmt, SQL_CLOSE);
      EXPECT_EQ(std::string::npos, emu.RequestLog().find("interval kind")) << "nothing sent";
      return rc;
    };
  };
  // SQLGetConnectAttrW of a text attribute into a buffer of `size` bytes;
  // the answer's length and text are checked against `want`.
  const auto textAttribute = [&](SQLINTEGER attribute, size_t size, std::u16string want) {
    // The expected text is captured by value, so each table row keeps its own copy after the
    // argument is gone.
    return [&, attribute, size, want](CallSession& c, std::string& state) -> SQLRETURN {
      Guarded out(size);
      Guarded length(sizeof(SQLINTEGER));
      const SQLRETURN rc = c.api.SQLGetConnectAttrW(c.dbc, attribute, out.data(), SQLINTEGER(size),
                                                    static_cast<SQLINTEGER*>(length.data()));
      state = FirstState(api, SQL_HANDLE_DBC, c.dbc);
      EXPECT_TRUE(out.GuardsIntact() && length.GuardsIntact()) << "attribute " << attribute;
      // Also entered for SQL_SUCCESS_WITH_INFO, so a truncated answer is held to the same rules as
      // a complete one.
      if (SQL_SUCCEEDED(rc)) {
        SQLINTEGER n = 0;
        std::memcpy(&n, length.data(), sizeof n);
        // The length is in bytes, without the terminator, and is that of the full text even if it
        // was cut: "trace.log" reports 18 for the 64-byte buffer and for the 1-byte one.
        EXPECT_EQ(SQLINTEGER(want.size() * 2), n) << "attribute " << attribute;
        // Whole units that fit beside a terminator: 64 bytes leave room for 31, so all 9 of
        // "trace.log" are compared. One byte cannot hold even a terminator, and the content checks
        // are skipped.
        const size_t fits = size >= 2 ? std::min(want.size(), size / 2 - 1) : 0;
        if (size >= 2) {
          EXPECT_EQ(0, std::memcmp(out.at(0), want.data(), fits * 2)) << "attribute " << attribute;
          // The OR is zero only if both bytes of the terminating unit are zero. For "trace.log"
          // they lie at offsets 18 and 19.
          EXPECT_EQ(0, out.at(fits * 2)[0] | out.at(fits * 2)[1]) << "attribute " << attribute;
        }
      }
      return rc;
    };
  };
  // Used in the table directly and not through an outer function, as it takes no parameters. The
  // attribute stays set on the connection for the rows that read it back.
  const auto setTraceFile = [&](CallSession& c, std::string& state) -> SQLRETURN {
    // This string is gone when the call returns, so the later read-back can only succeed if the
    // driver kept a copy.
    std::u16string name = u"trace.log";
    const SQLRETURN rc = c.api.SQLSetConnectAttrW(c.dbc, SQL_ATTR_TRACEFILE, name.data(), SQL_NTS);
    state = FirstState(api, SQL_HANDLE_DBC, c.dbc);
    return rc;
  };
  const auto setStmtNumber = [&](SQLINTEGER attribute, SQLULEN number) {
    return [&, attribute, number](CallSession& c, std::string& state) -> SQLRETURN {
      // The number itself is passed in place of an address. Nothing is reset afterwards, because
      // the rows using this helper expect a refusal; the last row checks that the sizes are still
      // 1.
      const SQLRETURN rc = c.api.SQLSetStmtAttrW(c.stmt, attribute, reinterpret_cast<SQLPOINTER>(number), 0);
      state = stmtState(c);
      return rc;
    };
  };
  // SQLSetDescRec of record 1 of the ARD over a 2-byte buffer, then a fetch
  // of one row: a record refused leaves nothing bound to write into.
  const auto setArdRec = [&](SQLSMALLINT type, SQLSMALLINT subtype) {
    return [&, type, subtype](CallSession& c, std::string& state) -> SQLRETURN {
      SQLHDESC ard = SQL_NULL_HDESC;
      if (c.api.SQLGetStmtAttrW(c.stmt, SQL_ATTR_APP_ROW_DESC, &ard, SQL_IS_POINTER, nullptr) != SQL_SUCCESS)
        return -99;
      // Separate length and indicator buffers, so that a stray write through any of the three
      // addresses is noticed.
      Guarded out(2), length(sizeof(SQLLEN)), indicator(sizeof(SQLLEN));
      const SQLRETURN rc = c.api.SQLSetDescRec(ard, 1, type, subtype, 2, 0, 0, out.data(),
                                               static_cast<SQLLEN*>(length.data()),
                                               static_cast<SQLLEN*>(indicator.data()));
      state = FirstState(api, SQL_HANDLE_DESC, ard);
      c.api.SQLFreeStmt(c.stmt, SQL_CLOSE);
      // The fetch is what would write through the record, so it runs after a refusal as well as
      // after an acceptance.
      if (c.Exec("select 7") != SQL_SUCCESS || !SQL_SUCCEEDED(c.api.SQLFetch(c.stmt))) return -98;
      EXPECT_TRUE(out.GuardsIntact() && length.GuardsIntact() && indicator.GuardsIntact())
          << "type " << type << "/" << subtype;
      c.api.SQLFreeStmt(c.stmt, SQL_CLOSE);
      // The three buffers end with this call, so the record must not keep their addresses for the
      // next fetch.
      c.api.SQLFreeStmt(c.stmt, SQL_UNBIND);
      return rc;
    };
  };
  // A 2-byte SQL_C_SHORT parameter, then SQLSetDescRec of its APD record:
  // a refused record keeps the bound type and the statement runs with it.
  const auto setApdRec = [&](SQLSMALLINT type, SQLSMALLINT subtype) {
    return [&, type, subtype](CallSession& c, std::string& state) -> SQLRETURN {
      SQLHDESC apd = SQL_NULL_HDESC;
      if (c.api.SQLGetStmtAttrW(c.stmt, SQL_ATTR_APP_PARAM_DESC, &apd, SQL_IS_POINTER, nullptr) != SQL_SUCCESS)
        return -99;
      // The value fills the buffer completely. A driver that read it with a wider type would pick
      // up guard bytes, and the result would not be 7.
      Guarded value(2);
      const SQLSMALLINT seven = 7;
      std::memcpy(value.data(), &seven, 2);
      if (c.api.SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, SQL_C_SHORT, SQL_INTEGER, 0, 0, value.data(), 2,
                                 nullptr) != SQL_SUCCESS)
        return -99;
      const SQLRETURN rc = c.api.SQLSetDescRec(apd, 1, type, subtype, 2, 0, 0, value.data(), nullptr, nullptr);
      state = FirstState(api, SQL_HANDLE_DESC, apd);
      SQLSMALLINT kept = 0;
      // Reads the type back from the same record: after a refusal it must still be the SQL_C_SHORT
      // that SQLBindParameter stored.
      c.api.SQLGetDescFieldW(apd, 1, SQL_DESC_CONCISE_TYPE, &kept, SQL_IS_SMALLINT, nullptr);
      if (rc == SQL_ERROR) {
        EXPECT_EQ(SQL_C_SHORT, kept) << "type " << type << "/" << subtype;
      }
      SQLINTEGER back = 0;
      // Only a refused record goes on to execution. Sending the 7 and fetching it again shows that
      // the earlier binding is not just stored but still works.
      if (rc == SQL_ERROR && (c.Exec("select ?") != SQL_SUCCESS || c.api.SQLFetch(c.stmt) != SQL_SUCCESS ||
                              c.api.SQLGetData(c.stmt, 1, SQL_C_SLONG, &back, 0, nullptr) != SQL_SUCCESS))
        return -98;
      if (rc == SQL_ERROR) {
        EXPECT_EQ(7, back);
      }
      c.api.SQLFreeStmt(c.stmt, SQL_CLOSE);
      // Drops the address of value before that buffer is destroyed.
      c.api.SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
      return rc;
    };
  };
  // A statement attribute set to `number`, then read back as `stored`; the
  // size goes back to one row afterwards.
  const auto setArraySize = [&](SQLINTEGER attribute, SQLULEN number, SQLULEN stored) {
    return [&, attribute, number, stored](CallSession& c, std::string& state) -> SQLRETURN {
      const SQLRETURN rc = c.api.SQLSetStmtAttrW(c.stmt, attribute, reinterpret_cast<SQLPOINTER>(number), 0);
      state = stmtState(c);
      // As wide as SQLULEN and guarded, since the driver writes the size as an integer of its own
      // choice of width.
      Guarded back(sizeof(SQLULEN));
      c.api.SQLGetStmtAttrW(c.stmt, attribute, back.data(), SQL_IS_UINTEGER, nullptr);
      SQLULEN got = 0;
      std::memcpy(&got, back.data(), sizeof got);
      // A driver that kept only the low 32 bits would hold 0 for 2^32 and 1 for 2^32+1. The
      // expected value is the cap, 2147483647, reported with 01S02.
      EXPECT_EQ(stored, got) << "attribute " << attribute << " set to " << number;
      EXPECT_TRUE(back.GuardsIntact());
      // Later rows fetch into buffers for a single row, so a large size must not stay in force.
      c.api.SQLSetStmtAttrW(c.stmt, attribute, reinterpret_cast<SQLPOINTER>(1), 0);
      return rc;
    };
  };
  // SQL_DESC_ARRAY_SIZE of the ARD or APD set to `number`, read back as
  // `stored` through the descriptor and the statement attribute.
  const auto setDescArraySize = [&](SQLINTEGER descriptor, SQLULEN number, SQLULEN stored) {
    return [&, descriptor, number, stored](CallSession& c, std::string& state) -> SQLRETURN {
      SQLHDESC desc = SQL_NULL_HDESC;
      if (c.api.SQLGetStmtAttrW(c.stmt, descriptor, &desc, SQL_IS_POINTER, nullptr) != SQL_SUCCESS) return -99;
      // Record number 0 addresses the descriptor's header, where the array size lives, and not one
      // of its column or parameter records.
      const SQLRETURN rc =
          c.api.SQLSetDescFieldW(desc, 0, SQL_DESC_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(number), SQL_IS_UINTEGER);
      state = FirstState(api, SQL_HANDLE_DESC, desc);
      Guarded back(sizeof(SQLULEN));
      c.api.SQLGetDescFieldW(desc, 0, SQL_DESC_ARRAY_SIZE, back.data(), SQL_IS_UINTEGER, nullptr);
      SQLULEN got = 0;
      std::memcpy(&got, back.data(), sizeof got);
      EXPECT_EQ(stored, got) << "array size " << number;
      EXPECT_TRUE(back.GuardsIntact());
      // The same setting seen from the statement: the ARD's array size is the row array size, the
      // APD's is the paramset size. Both views must agree.
      const SQLINTEGER attribute =
          descriptor == SQL_ATTR_APP_ROW_DESC ? SQL_ATTR_ROW_ARRAY_SIZE : SQL_ATTR_PARAMSET_SIZE;
      got = 0;
      c.api.SQLGetStmtAttrW(c.stmt, attribute, &got, SQL_IS_UINTEGER, nullptr);
      EXPECT_EQ(stored, got) << "array size " << number;
      // Restored through the descriptor, which also returns the statement attribute to one row for
      // the rows that follow.
      c.api.SQLSetDescFieldW(desc, 0, SQL_DESC_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), SQL_IS_UINTEGER);
      return rc;
    };
  };
  // The cap is the largest signed 32-bit number. The shift needs an SQLULEN of 64 bits, as the
  // sizes tested above the cap do not fit into less.
  constexpr SQLULEN kCap = 2147483647, k2to32 = SQLULEN(1) << 32;
  // After a refused size the statement keeps one row a fetch.
  const auto fetchAfterRefusal = [&](CallSession& c, std::string& state) -> SQLRETURN {
    SQLULEN size = 0;
    c.api.SQLGetStmtAttrW(c.stmt, SQL_ATTR_ROW_ARRAY_SIZE, &size, SQL_IS_UINTEGER, nullptr);
    // Stands for all earlier size rows at once: the refused ones must have changed nothing and the
    // accepted ones must have been put back.
    EXPECT_EQ(1u, size);
    c.api.SQLGetStmtAttrW(c.stmt, SQL_ATTR_PARAMSET_SIZE, &size, SQL_IS_UINTEGER, nullptr);
    EXPECT_EQ(1u, size);
    c.api.SQLFreeStmt(c.stmt, SQL_CLOSE);
    if (c.Exec("select 7") != SQL_SUCCESS) return -99;
    const SQLRETURN rc = c.api.SQLFetch(c.stmt);
    state = stmtState(c);
    c.api.SQLFreeStmt(c.stmt, SQL_CLOSE);
    return rc;
  };

  const Call calls[] = {
      {"SQLGetData C type 14", getData(14), SQL_ERROR, "HY003"},
      {"SQLGetData C type 16", getData(16), SQL_ERROR, "HY003"},
      {"SQLGetData C type 13", getData(13), SQL_ERROR, "HY003"},
      {"SQLGetData C type 25", getData(25), SQL_ERROR, "HY003"},
      {"SQLGetData C type 0", getData(0), SQL_ERROR, "HY003"},
      {"SQLGetData C type 12", getData(12), SQL_ERROR, "HY003"},
      {"SQLGetData C type 30", getData(30), SQL_ERROR, "HY003"},
      {"SQLGetData C type 100", getData(100), SQL_ERROR, "HY003"},
      {"SQLGetData C type SQL_C_SHORT", getData(SQL_C_SHORT), SQL_SUCCESS, ""},
      {"SQLBindCol C type 16", bindCol(16), SQL_ERROR, "HY003"},
      {"SQLBindCol C type 0", bindCol(0), SQL_ERROR, "HY003"},
      {"SQLBindCol C type SQL_C_SHORT", bindCol(SQL_C_SHORT), SQL_SUCCESS, ""},
      {"SQLBindParameter C type 14", bindParameter(14), SQL_ERROR, "HY003"},
      {"SQLBindParameter C type 16", bindParameter(16), SQL_ERROR, "HY003"},
      {"SQLBindParameter C type SQL_C_SLONG", bindParameter(SQL_C_SLONG), SQL_SUCCESS, ""},
      {"ARD SQL_DESC_CONCISE_TYPE 16", setDescType(SQL_ATTR_APP_ROW_DESC, SQL_DESC_CONCISE_TYPE, 16), SQL_ERROR,
       "HY003"},
      {"ARD SQL_DESC_TYPE 14", setDescType(SQL_ATTR_APP_ROW_DESC, SQL_DESC_TYPE, 14), SQL_ERROR, "HY003"},
      {"APD SQL_DESC_CONCISE_TYPE 14", setDescType(SQL_ATTR_APP_PARAM_DESC, SQL_DESC_CONCISE_TYPE, 14), SQL_ERROR,
       "HY003"},
      {"APD SQL_DESC_TYPE 0", setDescType(SQL_ATTR_APP_PARAM_DESC, SQL_DESC_TYPE, 0), SQL_ERROR, "HY003"},
      {"ARD SQL_DESC_CONCISE_TYPE SQL_C_SLONG", setDescType(SQL_ATTR_APP_ROW_DESC, SQL_DESC_CONCISE_TYPE, SQL_C_SLONG),
       SQL_SUCCESS, ""},
      {"interval kind 0x31313131", intervalKind(0x31313131), SQL_ERROR, "22018"},
      {"interval kind SQL_IS_YEAR for SQL_C_INTERVAL_DAY", intervalKind(SQL_IS_YEAR), SQL_ERROR, "22018"},
      {"attach file never set", textAttribute(1221, 64, u""), SQL_SUCCESS, ""},
      {"trace file never set", textAttribute(SQL_ATTR_TRACEFILE, 64, u""), SQL_SUCCESS, "", true},
      {"trace file set", setTraceFile, SQL_SUCCESS, "", true},
      {"trace file read back", textAttribute(SQL_ATTR_TRACEFILE, 64, u"trace.log"), SQL_SUCCESS, "", true},
      {"trace file into one byte", textAttribute(SQL_ATTR_TRACEFILE, 1, u"trace.log"), SQL_SUCCESS_WITH_INFO,
       "01004", true},
      {"row array size 0", setStmtNumber(SQL_ATTR_ROW_ARRAY_SIZE, 0), SQL_ERROR, "HY024"},
      {"rowset size 0", setStmtNumber(SQL_ROWSET_SIZE, 0), SQL_ERROR, "HY024"},
      {"paramset size 0", setStmtNumber(SQL_ATTR_PARAMSET_SIZE, 0), SQL_ERROR, "HY024"},
      {"SQLSetDescRec ARD C type 16", setArdRec(16, 0), SQL_ERROR, "HY003"},
      {"SQLSetDescRec ARD C type 13", setArdRec(13, 0), SQL_ERROR, "HY003"},
      {"SQLSetDescRec ARD C type 25", setArdRec(25, 0), SQL_ERROR, "HY003"},
      {"SQLSetDescRec ARD C type 0", setArdRec(0, 0), SQL_ERROR, "HY003"},
      {"SQLSetDescRec ARD SQL_DATETIME subtype 0", setArdRec(SQL_DATETIME, 0), SQL_ERROR, "HY021"},
      {"SQLSetDescRec ARD SQL_DATETIME subtype 5", setArdRec(SQL_DATETIME, 5), SQL_ERROR, "HY021"},
      {"SQLSetDescRec ARD SQL_INTERVAL subtype -4", setArdRec(SQL_INTERVAL, -4), SQL_ERROR, "HY021"},
      {"SQLSetDescRec ARD SQL_INTERVAL subtype 14", setArdRec(SQL_INTERVAL, 14), SQL_ERROR, "HY021"},
      {"SQLSetDescRec ARD SQL_C_SHORT", setArdRec(SQL_C_SHORT, 0), SQL_SUCCESS, ""},
      {"SQLSetDescRec APD C type 14", setApdRec(14, 0), SQL_ERROR, "HY003"},
      {"SQLSetDescRec APD SQL_DATETIME subtype 0", setApdRec(SQL_DATETIME, 0), SQL_ERROR, "HY021"},
      {"SQLSetDescRec APD SQL_INTERVAL subtype -4", setApdRec(SQL_INTERVAL, -4), SQL_ERROR, "HY021"},
      {"SQLSetDescRec APD SQL_C_SHORT", setApdRec(SQL_C_SHORT, 0), SQL_SUCCESS, ""},
      {"paramset size 2^32", setArraySize(SQL_ATTR_PARAMSET_SIZE, k2to32, kCap), SQL_SUCCESS_WITH_INFO, "01S02"},
      {"paramset size 2^32+1", setArraySize(SQL_ATTR_PARAMSET_SIZE, k2to32 + 1, kCap), SQL_SUCCESS_WITH_INFO,
       "01S02"},
      {"paramset size at the cap", setArraySize(SQL_ATTR_PARAMSET_SIZE, kCap, kCap), SQL_SUCCESS, ""},
      {"row array size 2^32+1", setArraySize(SQL_ATTR_ROW_ARRAY_SIZE, k2to32 + 1, kCap), SQL_SUCCESS_WITH_INFO,
       "01S02"},
      {"ARD array size 0", setDescArraySize(SQL_ATTR_APP_ROW_DESC, 0, 1), SQL_ERROR, "HY024"},
      {"ARD array size 2^32", setDescArraySize(SQL_ATTR_APP_ROW_DESC, k2to32, kCap), SQL_SUCCESS_WITH_INFO,
       "01S02"},
      {"APD array size 0", setDescArraySize(SQL_ATTR_APP_PARAM_DESC, 0, 1), SQL_ERROR, "HY024"},
      {"APD array size -1", setDescArraySize(SQL_ATTR_APP_PARAM_DESC, SQLULEN(UINT32_MAX), kCap),
       SQL_SUCCESS_WITH_INFO, "01S02"},
      {"APD array size 3", setDescArraySize(SQL_ATTR_APP_PARAM_DESC, 3, 3), SQL_SUCCESS, ""},
      {"a fetch after the refusals", fetchAfterRefusal, SQL_SUCCESS, ""},
  };
  // The order of the table is part of the test: the trace file is set before it is read back, and
  // the final fetch has to come after every size row.
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    // The trace file rows are all directOnly, so through the driver manager they are left out
    // together and none reads a value that was never set.
    if (c.directOnly && !direct) continue;
    // Fresh for each row, so a helper that stops before its call leaves "" and not the previous
    // row's SQLSTATE.
    std::string state;
    // An EXPECT and not an ASSERT, so one wrong answer does not hide the rows after it.
    EXPECT_EQ(c.expected, c.run(s, state));
    EXPECT_EQ(c.state, state);
  }
}

// Each entry gives one full run of the table, the first through the driver manager and the second
// straight into the driver.
const OdbcCalls kCalls[] = {marl::test::DriverManagerCalls(), marl::test::DirectCalls()};

// GoogleTest accepts only letters, digits and underscores in these names, so the label with its
// space cannot serve as one. The names must also differ from each other.
INSTANTIATE_TEST_SUITE_P(Calls, ArgumentRefusals, ::testing::ValuesIn(kCalls), [](const auto& info) {
  return std::string(info.param.label) == "driver manager" ? "DriverManager" : "Direct";
});

}  // namespace
