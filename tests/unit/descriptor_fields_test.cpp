// SQLSetDescFieldW, SQLGetDescFieldW and SQLGetDescRecW on every descriptor kind.
#include <cstring>
#include <string>

#include "statement_test_support.h"

namespace {

// The tests here set descriptor fields through the ODBC entry points, then read them back and
// compare values, return codes and driver message numbers. DescFields allocates one explicit
// descriptor on the connection, and its small accessors reach the descriptors built into the
// statement, so the same calls can be tried on each kind. Int packs an integer into the pointer
// argument through which SQLSetDescFieldW takes values. The reading helpers check success
// themselves, so a test calls SQLGetDescFieldW directly where it expects a failure. Steps within a
// test build on each other: later expectations rely on the records earlier calls left behind.
SQLPOINTER Int(intptr_t v) { return reinterpret_cast<SQLPOINTER>(v); }

}  // namespace

class DescFields : public StatementFixture {
 protected:
  void SetUp() override {
    StatementFixture::SetUp();
    ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &desc_));
  }
  void TearDown() override {
    // The explicit descriptor belongs to the connection, so it is freed before the base class
    // takes the connection down.
    EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_DESC, desc_));
    StatementFixture::TearDown();
  }
  // Reads a 16-bit field. The presets -99 and -1 make a call that reports success without writing
  // its outputs show up as a wrong value, and the length must come back as 2 bytes. Fields of
  // another width need Long or a direct call.
  SQLSMALLINT Small(SQLHDESC d, int record, int field) {
    SQLSMALLINT v = -99;
    SQLINTEGER len = -1;
    EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(d, record, field, &v, 0, &len)) << field;
    EXPECT_EQ(2, len) << field;
    return v;
  }
  // Reads a field as wide as SQLLEN, and passes no length pointer, which must be accepted too.
  SQLLEN Long(SQLHDESC d, int record, int field) {
    SQLLEN v = -99;
    EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(d, record, field, &v, 0, nullptr)) << field;
    return v;
  }
  // These three point into the statement, which owns them, so they must not be freed like desc_.
  SQLHDESC Ipd() { return &Stmt()->ipd; }
  SQLHDESC Ird() { return &Stmt()->ird; }
  SQLHDESC Ard() { return &Stmt()->ard; }

  SQLHDESC desc_ = nullptr;
};

TEST_F(DescFields, CountGrowsWithFreshRecordsAndShrinks) {
  EXPECT_EQ(0, Small(desc_, 0, SQL_DESC_COUNT));
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 0, SQL_DESC_COUNT, Int(3), 0));
  EXPECT_EQ(3, Small(desc_, 0, SQL_DESC_COUNT));
  for (int r = 1; r <= 3; ++r) EXPECT_EQ(SQL_C_DEFAULT, Small(desc_, r, SQL_DESC_CONCISE_TYPE));

  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 2, SQL_DESC_CONCISE_TYPE, Int(SQL_C_SLONG), 0));
  // Lowering the count to 1 discards records 2 and 3, including the type just set on record 2.
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 0, SQL_DESC_COUNT, Int(1), 0));
  EXPECT_EQ(1, Small(desc_, 0, SQL_DESC_COUNT));
  SQLSMALLINT v;
  // A record above the count is reported as SQL_NO_DATA, which is no error and so posts no
  // diagnostic.
  EXPECT_EQ(SQL_NO_DATA, SQLGetDescFieldW(desc_, 2, SQL_DESC_CONCISE_TYPE, &v, 0, nullptr));
  EXPECT_EQ(0, DiagCount(desc_));
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 0, SQL_DESC_COUNT, Int(3), 0));
  EXPECT_EQ(SQL_C_DEFAULT, Small(desc_, 2, SQL_DESC_CONCISE_TYPE));  // nothing of the old record
  // Setting a field of a record beyond the count adds records up to it.
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 5, SQL_DESC_OCTET_LENGTH, Int(10), 0));
  EXPECT_EQ(5, Small(desc_, 0, SQL_DESC_COUNT));
}

TEST_F(DescFields, VerboseAndConciseTypes) {
  // SQL_DESC_TYPE of SQL_DATETIME takes its subtype from the interval code.
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 1, SQL_DESC_DATETIME_INTERVAL_CODE, Int(SQL_CODE_TIME), 0));
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 1, SQL_DESC_TYPE, Int(SQL_DATETIME), 0));
  // The record stores the older time code 10, while the fields read back as SQL_DATETIME with
  // SQL_CODE_TIME, or as the concise SQL_C_TYPE_TIME. Code that reads head.type directly must
  // expect the stored form.
  EXPECT_EQ(10, AppRecordAt(static_cast<DescriptorHandle*>(desc_), 1)->head.type);
  EXPECT_EQ(SQL_DATETIME, Small(desc_, 1, SQL_DESC_TYPE));
  EXPECT_EQ(SQL_C_TYPE_TIME, Small(desc_, 1, SQL_DESC_CONCISE_TYPE));
  EXPECT_EQ(SQL_CODE_TIME, Small(desc_, 1, SQL_DESC_DATETIME_INTERVAL_CODE));

  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 2, SQL_DESC_CONCISE_TYPE, Int(SQL_C_TYPE_TIMESTAMP), 0));
  // Setting the concise type also fills in defaults: 6 fractional digits for a timestamp here, and
  // a leading precision of 2 for the interval below.
  EXPECT_EQ(6, Small(desc_, 2, SQL_DESC_PRECISION));
  EXPECT_EQ(SQL_CODE_TIMESTAMP, Small(desc_, 2, SQL_DESC_DATETIME_INTERVAL_CODE));
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 3, SQL_DESC_CONCISE_TYPE, Int(SQL_C_INTERVAL_YEAR), 0));
  EXPECT_EQ(2, Long(desc_, 3, SQL_DESC_LENGTH));
  EXPECT_EQ(SQL_INTERVAL, Small(desc_, 3, SQL_DESC_TYPE));
  EXPECT_EQ(1, Small(desc_, 3, SQL_DESC_DATETIME_INTERVAL_CODE));

  // C types in the wrong field (HY021), and codes that are no C type ODBC
  // defines (HY003).
  struct Bad {
    int field;
    intptr_t value;
    // Expected driver message: 20169 where the code exists but belongs in the other field, such as
    // 9 (SQL_DATETIME, a verbose type) given as a concise type, and 20968 where it is no C type,
    // such as SQL_VARCHAR.
    int message;
  } bad[] = {{SQL_DESC_CONCISE_TYPE, 9, 20169},      {SQL_DESC_CONCISE_TYPE, 1234, 20968},
             {SQL_DESC_TYPE, SQL_C_TYPE_DATE, 20169}, {SQL_DESC_TYPE, 11, 20169},
             {SQL_DESC_CONCISE_TYPE, SQL_VARCHAR, 20968}};
  for (const auto& b : bad) {
    EXPECT_EQ(SQL_ERROR, SQLSetDescFieldW(desc_, 1, b.field, Int(b.value), 0)) << b.value;
    EXPECT_EQ(b.message, FirstMessage(desc_)) << b.value;
  }
  // The five refused calls must leave record 1 as it was, still the time type set at the start.
  EXPECT_EQ(SQL_C_TYPE_TIME, Small(desc_, 1, SQL_DESC_CONCISE_TYPE));
  // An interval code that does not fit the type.
  EXPECT_EQ(SQL_ERROR, SQLSetDescFieldW(desc_, 2, SQL_DESC_DATETIME_INTERVAL_CODE, Int(4), 0));
  // Datetime subcodes run from 1 to 3. Code 4 is an interval subcode, so it cannot go with the
  // timestamp in record 2.
  EXPECT_EQ(20169, FirstMessage(desc_));
}

TEST_F(DescFields, ImplementationParameterRecords) {
  ServerIs(8);
  SQLHDESC ipd = Ipd();
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(ipd, 1, SQL_DESC_CONCISE_TYPE, Int(SQL_WVARCHAR), 0));
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(ipd, 1, SQL_DESC_LENGTH, Int(10), 0));
  // The length is set in characters but stored in bytes: 10 characters of wide text are kept as
  // 20, and reading divides again.
  EXPECT_EQ(20, ParamRecordAt(&Stmt()->ipd, 1)->head.length);
  EXPECT_EQ(10, Long(ipd, 1, SQL_DESC_LENGTH));
  SQLWCHAR text[32];
  SQLINTEGER bytes = 0;
  ASSERT_EQ(SQL_SUCCESS, SQLGetDescFieldW(ipd, 1, SQL_DESC_TYPE_NAME, text, sizeof text, &bytes));
  // Eight characters of two bytes each; the terminator is not counted.
  EXPECT_EQ(16, bytes);
  EXPECT_EQ(std::u16string(u"nvarchar"), std::u16string(reinterpret_cast<char16_t*>(text)));

  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(ipd, 2, SQL_DESC_CONCISE_TYPE, Int(SQL_FLOAT), 0));
  // SQL_FLOAT counts its precision in binary digits, hence 53 together with the radix of 2 read
  // below.
  EXPECT_EQ(53, Small(ipd, 2, SQL_DESC_PRECISION));
  EXPECT_EQ(0, Small(ipd, 2, SQL_DESC_UNSIGNED));
  SQLINTEGER radix = 0;
  EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(ipd, 2, SQL_DESC_NUM_PREC_RADIX, &radix, 0, nullptr));
  EXPECT_EQ(2, radix);
  EXPECT_EQ(SQL_PARAM_INPUT, Small(ipd, 2, SQL_DESC_PARAMETER_TYPE));
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(ipd, 2, SQL_DESC_PARAMETER_TYPE, Int(SQL_PARAM_OUTPUT), 0));
  EXPECT_EQ(SQL_PARAM_OUTPUT, Small(ipd, 2, SQL_DESC_PARAMETER_TYPE));
  // Value 3 is SQL_RESULT_COL, which describes a result column and is no parameter direction.
  EXPECT_EQ(SQL_ERROR, SQLSetDescFieldW(ipd, 2, SQL_DESC_PARAMETER_TYPE, Int(3), 0));
  EXPECT_EQ(20167, FirstMessage(ipd));

  // Names: up to 64 characters, SQL_UNNAMED empties them.
  EXPECT_EQ(SQL_UNNAMED, Small(ipd, 2, SQL_DESC_UNNAMED));
  SQLWCHAR name[] = {'@', 'p', 0};
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(ipd, 2, SQL_DESC_NAME, name, SQL_NTS));
  EXPECT_EQ(SQL_NAMED, Small(ipd, 2, SQL_DESC_UNNAMED));
  // Four bytes hold one character and the terminator. The call still reports 4 bytes, the full
  // length of "@p", and warns with 20410.
  SQLWCHAR small[2];
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, SQLGetDescFieldW(ipd, 2, SQL_DESC_NAME, small, sizeof small, &bytes));
  EXPECT_EQ(4, bytes);
  EXPECT_EQ('@', small[0]);
  EXPECT_EQ(0, small[1]);
  EXPECT_EQ(20410, FirstMessage(ipd));
  // The array has no terminator, so the byte length alone decides: 130 bytes are 65 characters and
  // refused, while 128 bytes of the same array are 64 and accepted.
  std::vector<SQLWCHAR> longName(65, 'n');
  EXPECT_EQ(SQL_ERROR, SQLSetDescFieldW(ipd, 2, SQL_DESC_NAME, longName.data(), 130));
  EXPECT_EQ(20122, FirstMessage(ipd));
  EXPECT_EQ(SQL_SUCCESS, SQLSetDescFieldW(ipd, 2, SQL_DESC_NAME, longName.data(), 128));
  // SQL_NAMED cannot be set by hand; a record becomes named only by being given a name, as above.
  EXPECT_EQ(SQL_ERROR, SQLSetDescFieldW(ipd, 2, SQL_DESC_UNNAMED, Int(SQL_NAMED), 0));
  EXPECT_EQ(SQL_SUCCESS, SQLSetDescFieldW(ipd, 2, SQL_DESC_UNNAMED, Int(SQL_UNNAMED), 0));
  EXPECT_EQ(SQL_UNNAMED, Small(ipd, 2, SQL_DESC_UNNAMED));

  // Record 0 and fields an IPD does not have.
  EXPECT_EQ(SQL_ERROR, SQLSetDescFieldW(ipd, 0, SQL_DESC_CONCISE_TYPE, Int(SQL_INTEGER), 0));
  EXPECT_EQ(20158, FirstMessage(ipd));
  SQLLEN* p;
  EXPECT_EQ(SQL_ERROR, SQLGetDescFieldW(ipd, 1, SQL_DESC_INDICATOR_PTR, &p, 0, nullptr));
  EXPECT_EQ(20166, FirstMessage(ipd));
  EXPECT_EQ(SQL_ERROR, SQLGetDescFieldW(ipd, 0, SQL_DESC_ARRAY_SIZE, &p, 0, nullptr));
  EXPECT_EQ(20166, FirstMessage(ipd));
}

TEST_F(DescFields, OctetLengthOfWideTextFollowsTheApplicationEncoding) {
  ServerIs(8);
  SQLHDESC ipd = Ipd();
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(ipd, 1, SQL_DESC_CONCISE_TYPE, Int(SQL_WCHAR), 0));
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(ipd, 1, SQL_DESC_OCTET_LENGTH, Int(20), 0));
  // UTF-8 buffers (mode 2) need up to three bytes where UTF-16 ones (the
  // default) need two.
  EXPECT_EQ(20, Long(ipd, 1, SQL_DESC_OCTET_LENGTH));
  Conn()->applicationWideCharMode = 2;
  // The 20 stored bytes are 10 UTF-16 units, and 10 times 3 gives 30. The factor is applied when
  // reading, so switching the mode back yields 20 again.
  EXPECT_EQ(30, Long(ipd, 1, SQL_DESC_OCTET_LENGTH));
  Conn()->applicationWideCharMode = 1;
  EXPECT_EQ(20, Long(ipd, 1, SQL_DESC_OCTET_LENGTH));
}

TEST_F(DescFields, HeaderFieldsByKind) {
  SQLUSMALLINT status[2];
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 0, SQL_DESC_ARRAY_SIZE, Int(7), 0));
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 0, SQL_DESC_BIND_TYPE, Int(24), 0));
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 0, SQL_DESC_ARRAY_STATUS_PTR, status, 0));
  EXPECT_EQ(7, Long(desc_, 0, SQL_DESC_ARRAY_SIZE));
  SQLINTEGER bindType = 0;
  SQLINTEGER len = 0;
  EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(desc_, 0, SQL_DESC_BIND_TYPE, &bindType, 0, &len));
  EXPECT_EQ(24, bindType);
  // The bind type is a four-byte integer, so Small, which insists on 2 bytes, cannot read it.
  EXPECT_EQ(4, len);
  EXPECT_EQ(SQL_DESC_ALLOC_USER, Small(desc_, 0, SQL_DESC_ALLOC_TYPE));
  EXPECT_EQ(SQL_DESC_ALLOC_AUTO, Small(Ard(), 0, SQL_DESC_ALLOC_TYPE));

  struct Refused {
    SQLHDESC desc;
    int field;
    // 20166 marks a field this kind of descriptor lacks or that cannot be written. 20194 marks an
    // attempt to change an IRD, which accepts only the two pointer fields set below.
    int message;
  } refused[] = {{desc_, SQL_DESC_ROWS_PROCESSED_PTR, 20166},
                 {desc_, SQL_DESC_ALLOC_TYPE, 20166},
                 {Ird(), SQL_DESC_ARRAY_SIZE, 20194},
                 {Ird(), SQL_DESC_CONCISE_TYPE, 20194}};
  for (const auto& r : refused) {
    EXPECT_EQ(SQL_ERROR, SQLSetDescFieldW(r.desc, 0, r.field, Int(1), 0)) << r.field;
    EXPECT_EQ(r.message, FirstMessage(r.desc)) << r.field;
  }
  SQLULEN rows;
  EXPECT_EQ(SQL_SUCCESS, SQLSetDescFieldW(Ird(), 0, SQL_DESC_ROWS_PROCESSED_PTR, &rows, 0));
  EXPECT_EQ(&rows, Stmt()->ird.rowsProcessedPtr);
  EXPECT_EQ(SQL_SUCCESS, SQLSetDescFieldW(Ird(), 0, SQL_DESC_ARRAY_STATUS_PTR, status, 0));
  // Nothing executed: the IRD has no columns.
  EXPECT_EQ(0, Small(Ird(), 0, SQL_DESC_COUNT));
  SQLSMALLINT t;
  // Unlike a record beyond the count of an explicit descriptor, a column of an IRD without a
  // result is an error and not SQL_NO_DATA.
  EXPECT_EQ(SQL_ERROR, SQLGetDescFieldW(Ird(), 1, SQL_DESC_CONCISE_TYPE, &t, 0, nullptr));
  EXPECT_EQ(20198, FirstMessage(Ird()));
}

TEST_F(DescFields, DataPointerIsCheckedBeforeItIsKept) {
  SQLINTEGER v;
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 1, SQL_DESC_CONCISE_TYPE, Int(SQL_C_NUMERIC), 0));
  // A precision of 40 exceeds the 38 digits of a numeric but is accepted here, because the
  // consistency check runs only when the data pointer is set.
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 1, SQL_DESC_PRECISION, Int(40), 0));
  EXPECT_EQ(SQL_ERROR, SQLSetDescFieldW(desc_, 1, SQL_DESC_DATA_PTR, &v, 0));
  EXPECT_EQ(20986, FirstMessage(desc_));  // inconsistent descriptor (HY021)
  // Starting from a non-null value proves that the call wrote the null pointer: the refused
  // address was not kept.
  void* p = &v;
  EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(desc_, 1, SQL_DESC_DATA_PTR, &p, 0, nullptr));
  EXPECT_EQ(nullptr, p);
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 1, SQL_DESC_PRECISION, Int(10), 0));
  EXPECT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 1, SQL_DESC_DATA_PTR, &v, 0));
  EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(desc_, 1, SQL_DESC_DATA_PTR, &p, 0, nullptr));
  EXPECT_EQ(&v, p);
  // A new precision unbinds the record: nothing bound is left to check.
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(desc_, 1, SQL_DESC_PRECISION, Int(50), 0));
  EXPECT_EQ(SQL_SUCCESS, SQLGetDescFieldW(desc_, 1, SQL_DESC_DATA_PTR, &p, 0, nullptr));
  EXPECT_EQ(nullptr, p);
  // Each output of SQLGetDescRecW may be null; the call then only confirms that the record exists.
  EXPECT_EQ(SQL_SUCCESS, SQLGetDescRecW(desc_, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr));
}

TEST_F(DescFields, BookmarkRecordNeedsBookmarksOnImplicitDescriptors) {
  SQLSMALLINT t;
  EXPECT_EQ(SQL_ERROR, SQLGetDescFieldW(Ard(), 0, SQL_DESC_CONCISE_TYPE, &t, 0, nullptr));
  EXPECT_EQ(20158, FirstMessage(Ard()));
  EXPECT_EQ(SQL_ERROR, SQLGetDescRecW(Ard(), 0, nullptr, 0, nullptr, &t, nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
  // Record 0 of the statement's own ARD is refused until bookmarks are switched on, so this must
  // come before the column 0 binding is read.
  SetStmtAttr(Stmt(), SQL_ATTR_USE_BOOKMARKS, SQL_UB_VARIABLE);
  SQLCHAR bm[8];
  ASSERT_EQ(SQL_SUCCESS, SQLBindCol(hstmt_, 0, SQL_C_VARBOOKMARK, bm, 8, nullptr));
  EXPECT_EQ(SQL_C_VARBOOKMARK, Small(Ard(), 0, SQL_DESC_CONCISE_TYPE));
  // Explicit descriptors always have their bookmark record.
  EXPECT_EQ(SQL_C_DEFAULT, Small(desc_, 0, SQL_DESC_CONCISE_TYPE));
  // Negative record numbers are never valid.
  EXPECT_EQ(SQL_ERROR, SQLGetDescFieldW(desc_, -1, SQL_DESC_CONCISE_TYPE, &t, 0, nullptr));
  EXPECT_EQ(20158, FirstMessage(desc_));
}

// Repeats the fixture for an ODBC 2 application. It calls Open with that version in place of the
// base SetUp, and inherits the TearDown that frees desc_.
class DescFieldsOdbc2 : public DescFields {
 protected:
  void SetUp() override {
    Open(SQL_OV_ODBC2);
    ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DESC, dbc_, &desc_));
  }
};

TEST_F(DescFieldsOdbc2, FloatPrecisionIsTheStoredLength) {
  ServerIs(8);
  EXPECT_NE(0, Conn()->flags & kConnOdbc2);
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(Ipd(), 1, SQL_DESC_CONCISE_TYPE, Int(SQL_REAL), 0));
  ASSERT_EQ(SQL_SUCCESS, SQLSetDescFieldW(Ipd(), 1, SQL_DESC_LENGTH, Int(7), 0));
  // For an ODBC 2 application the precision of an approximate type is simply the length that was
  // set, 7, and not a count of binary digits like the 53 expected above.
  EXPECT_EQ(7, Small(Ipd(), 1, SQL_DESC_PRECISION));
}
