// The mapper's diagnostic lists and string groups from inside: its objects
// are linked into this program, the resource library is marl27R.DLL.
#include <gtest/gtest.h>

#include <string>

#include "util/base/ram_alloc.h"
#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"

namespace {

// The cast relies on both types being 16-bit units on Windows. The copy runs to the first zero, so
// the text must be terminated.
std::wstring wide(const SQLWCHAR* t) { return reinterpret_cast<const wchar_t*>(t); }
const ushort* u16(const wchar_t* t) { return reinterpret_cast<const ushort*>(t); }

// Each test gets a fresh connection object and works on that connection's own list. Records put in
// from inside can therefore be read back through the public diagnostic functions with dbc as the
// handle.
class MapperList : public ::testing::Test {
 protected:
  void SetUp() override {
    // These flags map the library for its resources only; none of its code runs.
    ResourceModule = LoadLibraryExW(L"marl27R.DLL", nullptr,
                                    LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, ResourceModule);
    dbc = new HdbcTable(nullptr);
  }
  void TearDown() override {
    delete dbc;
    FreeLibrary(ResourceModule);
    ResourceModule = nullptr;
  }
  SSErrorList& list() { return dbc->errors; }
  SQLRETURN rec(SQLSMALLINT n, std::wstring* state, std::wstring* text, SQLINTEGER* native = nullptr) {
    // Zeroed buffers make a call that writes nothing, such as one past the last record, give empty
    // strings. Six units hold a five-character SQLSTATE and its terminator.
    SQLWCHAR s[6] = {}, t[600] = {};
    SQLINTEGER nat = 0;
    SQLRETURN rc = ::SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, n, s, &nat, t, 600, nullptr);
    *state = wide(s);
    *text = wide(t);
    if (native) *native = nat;
    return rc;
  }
  HdbcTable* dbc = nullptr;
};

TEST_F(MapperList, OwnRecordsCarryTheMakerPrefixAndTheResourceSqlstate) {
  {
    // addError names no list, so the installed one decides where the record lands. The inner block
    // ends the installation before the records are read.
    ListInstall install(&list());
    addError(2701);
  }
  std::wstring state, text;
  ASSERT_EQ(SQL_SUCCESS, rec(1, &state, &text));
  EXPECT_EQ(L"22003", state);
  // No argument was supplied for the message, so the marker %s1 stays in the text.
  EXPECT_EQ(L"[Velmark][ODBC Marlwire Driver]The number %s1 is too large", text);
  SQLWCHAR origin[32];
  SQLSMALLINT length = 0;
  // This function counts in bytes, unlike SQLGetDiagRecW: the eight characters of "ISO 9075" come
  // back as 16.
  ASSERT_EQ(SQL_SUCCESS, ::SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 1, SQL_DIAG_CLASS_ORIGIN, origin, sizeof origin, &length));
  EXPECT_EQ(L"ISO 9075", wide(origin));
  EXPECT_EQ(16, length);
  SQLINTEGER number = 0;
  // Record 0 is the header, where the record count is kept.
  ASSERT_EQ(SQL_SUCCESS, ::SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 0, SQL_DIAG_NUMBER, &number, 4, nullptr));
  EXPECT_EQ(1, number);
  EXPECT_EQ(SQL_ERROR, finalReturnCode(&list(), SQL_SUCCESS));
}

TEST_F(MapperList, OutOfMemoryIsRecordOneAndCounted) {
  {
    ListInstall install(&list());
    // The warning goes in first, yet it must be read as record 2: the out-of-memory record takes
    // the front whatever the order of arrival.
    addWarning(9999);
    WyErrorKeeper::addMemoryError();  // what a refused allocation reports
  }
  SQLINTEGER number = 0;
  ASSERT_EQ(SQL_SUCCESS, ::SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 0, SQL_DIAG_NUMBER, &number, 4, nullptr));
  EXPECT_EQ(2, number);
  std::wstring state, text;
  SQLINTEGER native = -1;
  ASSERT_EQ(SQL_SUCCESS, rec(1, &state, &text, &native));
  EXPECT_EQ(L"HY001", state);
  EXPECT_EQ(L"Out Of Memory", text);
  ASSERT_EQ(SQL_SUCCESS, rec(2, &state, &text));
  EXPECT_EQ(L"HY000", state);
  EXPECT_EQ(L"[Velmark][ODBC Marlwire Driver]The dialog box could not be shown", text);
  EXPECT_EQ(SQL_NO_DATA, rec(3, &state, &text));
  EXPECT_EQ(SQL_ERROR, finalReturnCode(&list(), SQL_SUCCESS));
  // Clearing must drop the out-of-memory record as well. If it stayed behind, the SQL_NO_DATA
  // below would still be turned into an error.
  list().clear();
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(SQL_NO_DATA, finalReturnCode(&list(), SQL_NO_DATA));
}

// A refused allocation while the platform's records are copied leaves the
// out-of-memory record as the first answer and makes the call an error.
TEST_F(MapperList, AllocationFailureWhileCopyingShowsOutOfMemory) {
  ASSERT_EQ(1, loadRealDriver());
  SQLHENV env = nullptr;
  SQLHDBC real = nullptr;
  ASSERT_EQ(SQL_SUCCESS, REAL(SQLAllocHandle)(SQL_HANDLE_ENV, nullptr, &env));
  ASSERT_EQ(SQL_SUCCESS, REAL(SQLAllocHandle)(SQL_HANDLE_DBC, env, &real));
  auto queue = reinterpret_cast<void (*)(void*, const wchar_t*, int, const wchar_t*)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"SQLSRV32.DLL"), "standinQueueDiag")));
  ASSERT_NE(nullptr, queue);
  queue(real, L"42000", 102, L"[Stubvendr]Incorrect syntax");
  SQLUSMALLINT supported = 0;
  REAL(SQLGetFunctions)(real, SQL_API_SQLFETCH, &supported);  // posts the queued record
  int copied;
  {
    ListInstall install(&list());
    // The refusal is switched on just before the copy and off right after it, so that the
    // allocations of the checks below are not refused.
    ramInjectFailure(0);
    copied = copyRealDiagRecords(&list(), SQL_HANDLE_DBC, real, SQL_ERROR);
    ramInjectFailure(-1);
  }
  EXPECT_NE(0, copied);
  std::wstring state, text;
  ASSERT_EQ(SQL_SUCCESS, rec(1, &state, &text));
  EXPECT_EQ(L"HY001", state);
  EXPECT_EQ(L"Out Of Memory", text);
  EXPECT_EQ(SQL_ERROR, finalReturnCode(&list(), SQL_SUCCESS));
  // The list is emptied so that record 1 below can only come from the second copy.
  list().clear();
  // Without the refusal the same record is copied whole.
  queue(real, L"42000", 102, L"[Stubvendr]Incorrect syntax");
  REAL(SQLGetFunctions)(real, SQL_API_SQLFETCH, &supported);
  {
    ListInstall install(&list());
    EXPECT_EQ(0, copyRealDiagRecords(&list(), SQL_HANDLE_DBC, real, SQL_ERROR));
  }
  // The copied text differs from the queued one in its prefix: the nine letters of "Stubvendr"
  // give way to the three of the brand word.
  ASSERT_EQ(SQL_SUCCESS, rec(1, &state, &text));
  EXPECT_EQ(L"42000", state);
  EXPECT_EQ(L"[Zel]Incorrect syntax", text);
  REAL(SQLFreeHandle)(SQL_HANDLE_DBC, real);
  REAL(SQLFreeHandle)(SQL_HANDLE_ENV, env);
}

TEST_F(MapperList, FinalReturnCodeSortsAndTurnsWarningsIntoInformation) {
  // 42000 and 08S01 are added too, yet no case below expects SQL_ERROR: a state alone does not
  // make a record an error.
  for (const wchar_t* s : {L"01000", L"IM001", L"42000", L"01S01", L"08S01"})
    ASSERT_EQ(0, list().add(new SSError(u16(L"record"), 1, 0, u16(s))));
  struct Case {
    SQLRETURN rc, expected;
  } cases[] = {{SQL_SUCCESS, SQL_SUCCESS_WITH_INFO}, {SQL_SUCCESS_WITH_INFO, SQL_SUCCESS_WITH_INFO},
               {SQL_NO_DATA, SQL_NO_DATA}, {SQL_NEED_DATA, SQL_NEED_DATA}};
  // Only SQL_SUCCESS is changed. SQL_NO_DATA and SQL_NEED_DATA must survive, because the caller
  // acts on them.
  for (const Case& c : cases) EXPECT_EQ(c.expected, finalReturnCode(&list(), c.rc)) << c.rc;
  // 08S01 was added last and must be read first, while 01000 moves from first to last, so a list
  // left in order of insertion fails.
  const wchar_t* order[] = {L"08S01", L"01S01", L"42000", L"IM001", L"01000"};
  for (int i = 0; i < 5; ++i) {
    std::wstring state, text;
    ASSERT_EQ(SQL_SUCCESS, rec(static_cast<SQLSMALLINT>(i + 1), &state, &text));
    EXPECT_EQ(order[i], state) << i;
  }
}

TEST(MapperBrandWord, SetBeforeTheFirstCall) {
  EXPECT_EQ(3, MapperBrand.length);
  // The shift matches the change in length when the brand word replaces a nine-letter name: 3 - 9
  // = -6.
  EXPECT_EQ(-6, MapperBrand.shift);
  EXPECT_EQ(std::wstring(L"Zel"), reinterpret_cast<const wchar_t*>(MapperBrand.word));
}

TEST(MapperTypeInfoGroups, IdOrderMissingIdsAndTheCut) {
  HMODULE module = LoadLibraryExW(L"type_groups.dll", nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, module);
  // The same four groups are loaded twice, so the second load must replace the texts and lengths
  // of the first.
  static TypeInfoSqlGroup groups[4];
  loadTypeInfoSqlGroups(module, groups, 8192);
  std::wstring zero;
  // Group 0 is expected to hold the two-digit numbers 00 to 35 without 02. The gap adds nothing
  // and does not end the group, which leaves 35 * 2 = 70 characters.
  for (int i = 0; i < 36; ++i)
    if (i != 2) zero += std::to_wstring(i / 10) + std::to_wstring(i % 10);
  const std::wstring expected[4] = {zero, L"one-a one-b", L"two-a", L"three-a three-b"};
  for (int g = 0; g < 4; ++g) {
    EXPECT_EQ(expected[g], reinterpret_cast<const wchar_t*>(groups[g].text)) << g;
    EXPECT_EQ(static_cast<int>(expected[g].size()), groups[g].length) << g;
  }
  // A group never exceeds its room less the terminator.
  loadTypeInfoSqlGroups(module, groups, 8);
  // Room for 8 leaves 7 characters, and the cut ignores entry borders: 00, 01, 03 and 04 end as
  // "0001030", in the middle of 04.
  EXPECT_EQ(std::wstring(L"0001030"), reinterpret_cast<const wchar_t*>(groups[0].text));
  EXPECT_EQ(7, groups[0].length);
  EXPECT_EQ(std::wstring(L"three-a"), reinterpret_cast<const wchar_t*>(groups[3].text));
  EXPECT_EQ(7, groups[3].length);
  FreeLibrary(module);
}

TEST(MapperStatement, ResetParamsLeavesNullSlots) {
  HdbcTable* dbc = new HdbcTable(nullptr);
  HstmtTable* stmt = new HstmtTable(dbc);
  ASSERT_EQ(0, dbc->statements.addAtIndex(stmt, 0));
  ASSERT_EQ(0, stmt->params.addAtIndex(nullptr, 0));  // slot 0 stays empty
  // Parameters are numbered from 1, so three bindings with the empty slot 0 make a count of 4.
  for (ulong n = 1; n <= 3; ++n) {
    auto* p = static_cast<ParamBinding*>(mapperAllocZero(sizeof(ParamBinding)));
    p->buffer = mapperAlloc(39);
    p->capacity = 39;
    // The cast only satisfies the slot's type. The entry is raw memory from mapperAllocZero and
    // has to be read back as a ParamBinding.
    ASSERT_EQ(0, stmt->params.addAtIndex(reinterpret_cast<WyObject*>(p), n));
  }
  stmt->freeParamBindings();
  // The slots are emptied but not removed: the count stays 4, and the null pointers keep later
  // code from reaching freed bindings.
  EXPECT_EQ(4u, stmt->params.count);
  for (ulong n = 0; n < 4; ++n) EXPECT_EQ(nullptr, stmt->params.slots[n]) << n;
  // Deleting the connection takes the statement with it.
  delete dbc;
}

TEST(MapperText, DuplicatesEndWithATerminator) {
  const ushort text[] = {'a', 'b', 'c', 0};
  // Only two units are copied, so the terminator has to be added; the source has 'c' at that
  // place.
  ushort* two = duplicateTextW(text, 2);
  ASSERT_NE(nullptr, two);
  EXPECT_EQ(std::wstring(L"ab"), reinterpret_cast<const wchar_t*>(two));
  // A negative length counts as zero. The result is still an allocated, terminated string that
  // must be freed.
  ushort* none = duplicateTextClampedW(text, -5);
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(0, none[0]);
  mapperFree(two);
  mapperFree(none);
}

}  // namespace
