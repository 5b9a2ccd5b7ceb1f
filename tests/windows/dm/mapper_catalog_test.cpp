// The mapper's catalog and type-information exports from inside: its
// objects and its type-information strings are linked into this program,
// the stand-in SQLSRV32.DLL from the system directory answers underneath and
// records the texts the mapper runs. Column and procedure-column texts are
// compared byte for byte with the files in tests/windows/golden
// (MARL_GOLDEN_UPDATE=1 rewrites them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "standin/standin_api.h"
#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"

namespace {

// Turns an absolute Unix path into one this Windows program can open: Wine by default maps drive
// Z: to the Unix root, so /a/b.sql becomes Z:\a\b.sql. Both the golden files and the
// type-information TSV are opened through it.
std::string windowsPath(const std::string& unix) {
  std::string path = "Z:";
  for (char c : unix) path += c == '/' ? '\\' : c;
  return path;
}

// Encodes UTF-16 as UTF-8 by hand. The surrogate pair D83D DE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600, written as the four bytes F0 9F 98 80. A high surrogate that ends the string
// has no partner and takes the three-byte branch on its own.
std::string utf8(const std::wstring& w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    unsigned long c = static_cast<unsigned short>(w[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<unsigned short>(w[++i]) - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Only casts, so the pointer must outlive the call and a null stays null, which the
// default-catalog cases rely on. The const is dropped because the ODBC prototypes take non-const
// text.
SQLWCHAR* w(const wchar_t* text) { return reinterpret_cast<SQLWCHAR*>(const_cast<wchar_t*>(text)); }

struct Standin {
  StandinReset reset;
  StandinSetNextResult setNextResult;
  StandinSetInfo setInfo;
  StandinCallCount callCount;
  StandinLastCall lastCall;
  StandinSetOdbcVersion setOdbcVersion;
  StandinExecText execText;
  StandinExecCount execCount;
};

Standin gStandin;

// Gives each test fresh environment, connection and statement handles from the mapper's own
// exports. No test here connects, so whatever a connect would establish (server version, options)
// is written straight into the mapper's connection object.
class Catalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(1, loadRealDriver()) << "the stand-in SQLSRV32.DLL is not installed";
    // Looks up the module that is already loaded instead of loading another, so these control
    // functions steer the same copy that answers the mapper's calls.
    HMODULE m = GetModuleHandleW(L"SQLSRV32.DLL");
// The field's declared type decides the cast, so field and export name have to be paired correctly
// by hand. Going through void* keeps the compiler quiet about converting between unrelated
// function pointer types.
#define BIND(field, name) \
  gStandin.field = reinterpret_cast<decltype(gStandin.field)>(reinterpret_cast<void*>(GetProcAddress(m, name)))
    BIND(reset, "standinReset");
    BIND(setNextResult, "standinSetNextResult");
    BIND(setInfo, "standinSetInfo");
    BIND(callCount, "standinCallCount");
    BIND(lastCall, "standinLastCall");
    BIND(setOdbcVersion, "standinSetOdbcVersion");
    BIND(execText, "standinExecText");
    BIND(execCount, "standinExecCount");
#undef BIND
    ASSERT_NE(nullptr, gStandin.execCount);
    // The type-information strings are this program's own resources.
    MapperInstance = GetModuleHandleW(nullptr);
    // Fills the groups that SQLGetTypeInfoW builds its texts from, once for the whole suite. A
    // call that altered them would spoil later ones, which the end of
    // TypeInfoTextsHoldTheChosenRowsInOrder checks.
    loadTypeInfoSqlGroups(MapperInstance, TypeInfoSqlGroups, 8192);
    // Mapped as data only: its resources can be read, but its entry point does not run.
    ResourceModule =
        LoadLibraryExW(L"marl27R.DLL", nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, ResourceModule);
  }

  void SetUp() override {
    // Several tests expect a call count of exactly 0 or read the last recorded call, so nothing
    // may be left over from the test before.
    gStandin.reset();
    gStandin.setOdbcVersion(SQL_OV_ODBC3);
    // The name that ColumnsDefaultCatalogIsTheCurrentDatabase expects in db_name() when no catalog
    // is given.
    gStandin.setInfo(SQL_DATABASE_NAME, L"master");
    ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env));
    ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc));
    ASSERT_EQ(SQL_SUCCESS, ::SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt));
    // Stands for a server of version 10. With both flags at 0 SQLGetTypeInfoW forwards instead of
    // running its own text; tests for version 9 clear server2008 only.
    connection()->server2005 = connection()->server2008 = 1;
    execBase = gStandin.execCount();
  }
  void TearDown() override {
    ::SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    ::SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    ::SQLFreeHandle(SQL_HANDLE_ENV, env);
  }

  // The connection handle the mapper hands out is the address of its HdbcTable, so the cast
  // reaches its live state. The pointer is good until TearDown frees the handle.
  HdbcTable* connection() { return static_cast<HdbcTable*>(dbc); }
  MapperOptions& options() { return connection()->options; }

  // The full text of the last statement the stand-in executed.
  std::wstring executed() {
    // The first call, without a buffer, returns the length without the terminator; the second
    // fills the buffer. A text of 5 characters gets 6 units and is trimmed back to 5, so that
    // size() and comparisons do not count the terminator.
    int n = gStandin.execText(nullptr, 0);
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    gStandin.execText(&text[0], n + 1);
    text.resize(static_cast<size_t>(n));
    return text;
  }

  // Compares the last executed text with a golden file. In update mode it writes the file and
  // returns without comparing, so such a run proves nothing about the texts. The ASSERT for a
  // missing file leaves only this helper; the calling test goes on.
  void expectGolden(const char* name) {
    const std::string path = windowsPath(std::string(MARL_GOLDEN_DIR) + "/" + name);
    const std::string got = utf8(executed());
    if (std::getenv("MARL_GOLDEN_UPDATE")) {
      // Binary mode here and when reading back: text mode would translate line ends on Windows and
      // the comparison would no longer be byte for byte.
      std::ofstream(path, std::ios::binary) << got;
      return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no golden file " << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(want.str(), got) << "differs from " << name;
  }

  // Returns the message of the statement's first record and puts its SQLSTATE into the caller's
  // buffer, which needs 6 units for five characters and the terminator. An empty result means no
  // record, but also a message too long for 600 units, because only SQL_SUCCESS is accepted.
  std::wstring diagText(SQLWCHAR* state) {
    SQLWCHAR text[600] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (::SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, 1, state, &native, text, 600, &length) != SQL_SUCCESS) return L"";
    return reinterpret_cast<wchar_t*>(text);
  }

  // Statements executed since this case began (the count is per process).
  int executions() { return gStandin.execCount() - execBase; }

  SQLHANDLE env = nullptr, dbc = nullptr, stmt = nullptr;
  int execBase = 0;
};

// ---- SQLColumnsW ----

TEST_F(Catalog, ColumnsTextsByVersionAndOptions) {
  // The fields ft and fz go into fetchTWFVudTime and fetchTSWTZasTimestamp. In the table pattern a
  // backslash makes the underscore literal, while the ODBC 2 case leaves both wildcards, _ and %,
  // active.
  struct Case {
    int version, ft, fz;
    const wchar_t* table;
    const char* golden;
  } cases[] = {
      {SQL_OV_ODBC3, 0, 0, L"catalog\\_types", "columns_odbc3.sql"},
      {SQL_OV_ODBC3, 1, 0, L"catalog\\_types", "columns_odbc3_ft.sql"},
      {SQL_OV_ODBC3, 0, 1, L"catalog\\_types", "columns_odbc3_fz.sql"},
      {SQL_OV_ODBC3, 1, 1, L"catalog\\_types", "columns_odbc3_ft_fz.sql"},
      {SQL_OV_ODBC2, 0, 0, L"catalog_typ%", "columns_odbc2.sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    gStandin.setOdbcVersion(c.version);
    options().fetchTWFVudTime = c.ft;
    options().fetchTSWTZasTimestamp = c.fz;
    // Taken anew in each round because the execution count keeps growing. One more execution and
    // no SQLColumnsW below means that the mapper answered with its own text.
    const int before = gStandin.execCount();
    ASSERT_EQ(SQL_SUCCESS, ::SQLColumnsW(stmt, nullptr, 0, nullptr, 0, w(c.table), SQL_NTS, nullptr, 0));
    EXPECT_EQ(before + 1, gStandin.execCount());
    EXPECT_EQ(0, gStandin.callCount("SQLColumnsW"));
    expectGolden(c.golden);
    // The length given is the text's own.
    StandinCall call{};
    ASSERT_TRUE(gStandin.lastCall("SQLExecDirectW", &call));
    // The first recorded argument is the length passed with the text. SQL_NTS, which is -3, would
    // fail here.
    EXPECT_EQ(static_cast<long long>(executed().size()), call.args[0]);
  }
}

// A quote inside a name must be doubled, or the literal would end early and the rest of the name
// would be read as SQL: it's has to arrive as N'it''s'. The table name x has no wildcard and is
// compared with = here.
TEST_F(Catalog, ColumnsCatalogWithAQuoteStaysInItsLiteral) {
  ASSERT_EQ(SQL_SUCCESS, ::SQLColumnsW(stmt, w(L"it's"), SQL_NTS, nullptr, 0, w(L"x"), 1, w(L"a\\_b"), SQL_NTS));
  expectGolden("columns_quoted_catalog.sql");
  EXPECT_NE(std::wstring::npos, executed().find(L"db_name() = N'it''s' AND o.name = N'x' AND"));
  EXPECT_EQ(0, gStandin.callCount("SQLGetInfoW"));  // a catalog was given
}

TEST_F(Catalog, ColumnsDefaultCatalogIsTheCurrentDatabase) {
  // A null catalog, an empty one and one of length 0 all fall back to the name from SQLGetInfoW.
  // If that call fails the literal is empty and the statement still runs. An explicit length cuts
  // the text: other with length 3 becomes oth.
  struct Case {
    const wchar_t* catalog;
    SQLSMALLINT length;
    bool infoFails;
    const wchar_t* predicate;
  } cases[] = {
      {nullptr, 0, false, L"db_name() = N'master' "},
      {L"", SQL_NTS, false, L"db_name() = N'master' "},
      {L"other", 0, false, L"db_name() = N'master' "},
      {nullptr, 0, true, L"db_name() = N'' "},
      {L"other", 3, false, L"db_name() = N'oth' "},
  };
  for (const Case& c : cases) {
    // The result is used up by the next call of that function, so it is set right before the one
    // it is meant for.
    if (c.infoFails) gStandin.setNextResult("SQLGetInfoW", SQL_ERROR);
    ASSERT_EQ(SQL_SUCCESS, ::SQLColumnsW(stmt, w(c.catalog), c.length, nullptr, 0, nullptr, 0, nullptr, 0));
    EXPECT_NE(std::wstring::npos, executed().find(c.predicate)) << utf8(c.predicate);
  }
}

// The own texts depend on the ODBC version, which is asked from the platform first. Its failure
// code has to come back unchanged, hence one case with SQL_ERROR and one with SQL_INVALID_HANDLE.
TEST_F(Catalog, ColumnsVersionFailureExecutesNothing) {
  gStandin.setNextResult("SQLGetEnvAttr", SQL_ERROR);
  EXPECT_EQ(SQL_ERROR, ::SQLColumnsW(stmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_EQ(0, executions());
  gStandin.setNextResult("SQLGetEnvAttr", SQL_INVALID_HANDLE);
  EXPECT_EQ(SQL_INVALID_HANDLE, ::SQLProcedureColumnsW(stmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_EQ(0, executions());
}

// Checks the three exports that execute their own text. SQL_SUCCESS_WITH_INFO must not be
// flattened to success, or the caller would not look for the warning.
TEST_F(Catalog, PlatformResultOfTheOwnTextIsReturned) {
  gStandin.setNextResult("SQLExecDirectW", SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(SQL_SUCCESS_WITH_INFO, ::SQLColumnsW(stmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
  gStandin.setNextResult("SQLExecDirectW", SQL_ERROR);
  EXPECT_EQ(SQL_ERROR, ::SQLProcedureColumnsW(stmt, nullptr, 0, nullptr, 0, w(L"p"), SQL_NTS, nullptr, 0));
  gStandin.setNextResult("SQLExecDirectW", SQL_ERROR);
  EXPECT_EQ(SQL_ERROR, ::SQLGetTypeInfoW(stmt, SQL_ALL_TYPES));
}

TEST_F(Catalog, WithoutReportDateTimeTypeBothAreForwarded) {
  options().reportDateTimeType = 0;
  // SQL_NO_DATA differs from the default success, so getting it back shows that the platform's
  // result is passed on.
  gStandin.setNextResult("SQLColumnsW", SQL_NO_DATA);
  EXPECT_EQ(SQL_NO_DATA, ::SQLColumnsW(stmt, w(L"c"), 1, w(L"s"), 1, w(L"tab"), 3, w(L"k"), 1));
  StandinCall call{};
  ASSERT_TRUE(gStandin.lastCall("SQLColumnsW", &call));
  EXPECT_EQ(std::wstring(L"tab"), call.text);
  // The own-text path refuses a suffix like ;x as a malformed number. Forwarded, the name must
  // arrive whole and unparsed.
  EXPECT_EQ(SQL_SUCCESS, ::SQLProcedureColumnsW(stmt, nullptr, 0, nullptr, 0, w(L"p;x"), SQL_NTS, nullptr, 0));
  ASSERT_TRUE(gStandin.lastCall("SQLProcedureColumnsW", &call));
  EXPECT_EQ(std::wstring(L"p;x"), call.text);
  EXPECT_EQ(0, executions());
}

// ---- SQLProcedureColumnsW ----

TEST_F(Catalog, ProcedureColumnsTextsByNumber) {
  // The procedure number follows a semicolon. No number, 0, 1 and 2 each have a golden file of
  // their own, so a missing number is not checked as if it were 0 or 1.
  struct Case {
    const wchar_t* pattern;
    const char* golden;
  } cases[] = {
      {L"proc", "procedure_columns.sql"},
      {L"proc;0", "procedure_columns_0.sql"},
      {L"proc;1", "procedure_columns_1.sql"},
      {L"proc;2", "procedure_columns_2.sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    ASSERT_EQ(SQL_SUCCESS, ::SQLProcedureColumnsW(stmt, nullptr, 0, w(L"dbo"), SQL_NTS, w(c.pattern), SQL_NTS,
                                                  w(L"@%"), SQL_NTS));
    expectGolden(c.golden);
  }
}

TEST_F(Catalog, MalformedProcedureNumberIsRefusedWithNothingRun) {
  // A letter, an empty suffix, too many digits, and digits followed by other text. The last one
  // shows that nothing after the semicolon can slip into the statement as SQL.
  for (const wchar_t* pattern : {L"proc;x", L"proc;", L"proc;123456", L"proc;1 OR 1=1"}) {
    EXPECT_EQ(SQL_ERROR, ::SQLProcedureColumnsW(stmt, nullptr, 0, nullptr, 0, w(pattern), SQL_NTS, nullptr, 0))
        << utf8(pattern);
    SQLWCHAR state[6] = {};
    EXPECT_EQ(L"[Velmark][ODBC Marlwire Driver] Invalid procedure number", diagText(state));
    EXPECT_EQ(std::wstring(L"HY000"), reinterpret_cast<wchar_t*>(state));
  }
  EXPECT_EQ(0, executions());
  // The number is checked before the ODBC version is asked for, so a refusal makes no platform
  // call for it.
  EXPECT_EQ(0, gStandin.callCount("SQLGetEnvAttr"));
  // The next call clears the record.
  ASSERT_EQ(SQL_SUCCESS, ::SQLProcedureColumnsW(stmt, nullptr, 0, nullptr, 0, w(L"proc;7"), SQL_NTS, nullptr, 0));
  SQLWCHAR state[6] = {};
  EXPECT_EQ(L"", diagText(state));
}

// ---- forwarding catalog exports ----

TEST_F(Catalog, ForwardedExportsPassArgumentsAndResults) {
  // The name serves both to set the result and to fetch the recorded call, so it must equal the
  // export's name. The lambdas capture nothing and so convert to plain function pointers. Each
  // passes tab with length 3 as its one text, which lets a single check serve them all.
  struct Case {
    const char* name;
    SQLRETURN (*call)(SQLHSTMT);
  } cases[] = {
      {"SQLTablesW", [](SQLHSTMT s) { return ::SQLTablesW(s, nullptr, 0, nullptr, 0, w(L"tab"), 3, nullptr, 0); }},
      {"SQLColumnPrivilegesW",
       [](SQLHSTMT s) { return ::SQLColumnPrivilegesW(s, nullptr, 0, nullptr, 0, w(L"tab"), 3, nullptr, 0); }},
      {"SQLPrimaryKeysW", [](SQLHSTMT s) { return ::SQLPrimaryKeysW(s, nullptr, 0, nullptr, 0, w(L"tab"), 3); }},
      {"SQLProceduresW", [](SQLHSTMT s) { return ::SQLProceduresW(s, nullptr, 0, nullptr, 0, w(L"tab"), 3); }},
      {"SQLTablePrivilegesW",
       [](SQLHSTMT s) { return ::SQLTablePrivilegesW(s, nullptr, 0, nullptr, 0, w(L"tab"), 3); }},
      {"SQLStatisticsW",
       [](SQLHSTMT s) { return ::SQLStatisticsW(s, nullptr, 0, nullptr, 0, w(L"tab"), 3, SQL_INDEX_ALL, 0); }},
      {"SQLSpecialColumnsW",
       [](SQLHSTMT s) {
         return ::SQLSpecialColumnsW(s, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, w(L"tab"), 3, 0, 1);
       }},
      {"SQLForeignKeysW",
       [](SQLHSTMT s) {
         return ::SQLForeignKeysW(s, nullptr, 0, nullptr, 0, w(L"tab"), 3, nullptr, 0, nullptr, 0, nullptr, 0);
       }},
  };
  for (const Case& c : cases) {
    for (SQLRETURN rc : {SQL_SUCCESS, SQL_ERROR, SQL_NO_DATA}) {
      gStandin.setNextResult(c.name, rc);
      EXPECT_EQ(rc, c.call(stmt)) << c.name;
      StandinCall call{};
      ASSERT_TRUE(gStandin.lastCall(c.name, &call)) << c.name;
      EXPECT_EQ(std::wstring(L"tab"), call.text) << c.name;
    }
  }
  EXPECT_EQ(0, executions());
}

// ---- SQLGetTypeInfoW ----

using Row = std::vector<std::string>;  // 21 values: NULL, 'text or a number

// The rows of a type-information text: every select holds 21 values, each
// optionally followed by its column name (also a literal).
std::vector<Row> decodeRows(const std::wstring& sql, std::wstring* rest) {
  std::vector<Row> rows;
  size_t i = 0;
  // Tells a value from a column name, as both may be literals. It is set by select and by a comma
  // and cleared by the value: in select 'int' 'NAME',4 the row becomes 'int and 4, and 'NAME' is
  // skipped. The text must open with select, since values are added to the last row.
  bool expectValue = false;
  while (i < sql.size()) {
    wchar_t c = sql[i];
    if (c == L' ') {
      ++i;
    } else if (c == L',') {
      expectValue = true;
      ++i;
    } else if (c == L'\'') {
      // The leading quote stays in the stored value, so the text 'NULL differs from the keyword
      // NULL and the text '4 from the number 4.
      std::string lit = "'";
      for (++i; i < sql.size(); ++i) {
        if (sql[i] == L'\'') {
          // Two quotes in a row are one quote of the text, not its end: 'it''s' is stored as
          // 'it's.
          if (i + 1 < sql.size() && sql[i + 1] == L'\'') {
            lit += '\'';
            ++i;
            continue;
          }
          break;
        }
        lit += static_cast<char>(sql[i]);
      }
      ++i;
      if (expectValue) rows.back().push_back(lit);  // else a column name
      expectValue = false;
    } else if (c == L'-' || (c >= L'0' && c <= L'9')) {
      std::string number;
      while (i < sql.size() && (sql[i] == L'-' || (sql[i] >= L'0' && sql[i] <= L'9'))) number += static_cast<char>(sql[i++]);
      rows.back().push_back(number);
      expectValue = false;
    } else {
      size_t end = i;
      while (end < sql.size() && iswalpha(sql[end])) ++end;
      // Any word but select, NULL and union ends the decoding, and rest receives the text from one
      // character earlier, so the order by clause keeps its leading space. A character that is not
      // a letter gives an empty word and ends it too, so the loop cannot stall.
      const std::wstring word = sql.substr(i, end - i);
      if (word == L"select") {
        rows.emplace_back();
        expectValue = true;
      } else if (word == L"NULL") {
        rows.back().push_back("NULL");
        expectValue = false;
      } else if (word != L"union") {
        *rest = sql.substr(i - 1);
        return rows;
      }
      i = end;
    }
  }
  return rows;
}

// The TSV's rows by entry, as the decoder gives them.
std::multimap<int, Row> tsvRows() {
  // A multimap because one entry may hold several rows. Rows with the same id keep their order in
  // the file, which the unsorted comparison in EveryEntryDecodesToItsTsvRows needs.
  std::multimap<int, Row> rows;
  std::ifstream in(windowsPath(MARL_TYPE_INFO_TSV));
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
  EXPECT_TRUE(in) << MARL_TYPE_INFO_TSV;
  std::string line;
  while (std::getline(in, line)) {
    // Skips blank lines, comments and the header line.
    if (line.empty() || line[0] == '#' || line.rfind("id\t", 0) == 0) continue;
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
    auto text = [](const std::string& v) { return v == "NULL" ? v : "'" + v; };
    // Spreads the 20 fields of a line (id first) over 21 values: field 1 appears twice, as values
    // 1 and 13, and value 19 is a fixed NULL. Every data line needs all 20 fields, as they are
    // indexed unchecked.
    Row r = {text(f[1]), f[2], f[3], text(f[4]), text(f[5]), text(f[6]), f[7], f[8], f[9], f[10], f[11], f[12],
             text(f[1]), f[13], f[14], f[15], f[16], f[17], "NULL", f[18], f[19]};
    rows.emplace(std::stoi(f[0]), r);
  }
  return rows;
}

// Does what order by 2,21 does on a server: SQL counts columns from 1, so these are indexes 1 and
// 20. They are compared as numbers, since as strings 10 would come before 9.
void sortByTypeAndOrder(std::vector<Row>* rows) {
  std::stable_sort(rows->begin(), rows->end(), [](const Row& a, const Row& b) {
    return std::make_pair(std::stoi(a[1]), std::stoi(a[20])) < std::make_pair(std::stoi(b[1]), std::stoi(b[20]));
  });
}

// Needs no fixture: it only reads this program's string resources and the TSV.
TEST(TypeInfoStrings, EveryEntryDecodesToItsTsvRows) {
  const auto tsv = tsvRows();
  HMODULE self = GetModuleHandleW(nullptr);
  std::vector<int> ids;
  // The range has 62 ids; without 217 and the five from 225 to 229, 56 remain.
  for (int id = 210; id <= 271; ++id)
    if (id != 217 && (id < 225 || id > 229)) ids.push_back(id);
  EXPECT_EQ(56u, ids.size());
  size_t rowCount = 0;
  for (int id : ids) {
    SCOPED_TRACE(id);
    ushort buffer[4096];
    const int n = winLoadStringW(self, static_cast<unsigned>(id), buffer, 4096);
    ASSERT_GT(n, 0);
    const std::wstring text(reinterpret_cast<wchar_t*>(buffer), static_cast<size_t>(n));
    // These entries begin a statement and all others continue one with union, so a full query is
    // one opening entry with others appended as they are.
    const bool opening = id == 210 || id == 212 || id == 214 || id == 216 || id == 218 || id == 219 || id == 220 ||
                         id == 230;
    EXPECT_EQ(0u, text.find(opening ? L"select " : L" union select "));
    std::wstring rest;
    const std::vector<Row> rows = decodeRows(text, &rest);
    EXPECT_EQ(L"", rest);
    std::vector<Row> want;
    for (auto it = tsv.lower_bound(id); it != tsv.upper_bound(id); ++it) want.push_back(it->second);
    EXPECT_EQ(want, rows);
    rowCount += rows.size();
  }
  // One more than the number of entries: 214 and 215 together hold three rows, as the
  // SQL_WLONGVARCHAR case below also expects.
  EXPECT_EQ(57u, rowCount);
  ushort suffix[64];
  const int n = winLoadStringW(self, 272, suffix, 64);
  EXPECT_EQ(L" order by 2,21", std::wstring(reinterpret_cast<wchar_t*>(suffix), static_cast<size_t>(n)));
}

TEST_F(Catalog, TypeInfoTextsHoldTheChosenRowsInOrder) {
  const auto tsv = tsvRows();
  // The 36 entries common to all SQL_ALL_TYPES cases; 230 is the one that opens the statement.
  std::vector<int> group0;
  for (int id = 230; id <= 265; ++id) group0.push_back(id);
  auto plus = [&](std::vector<int> more) {
    std::vector<int> all = group0;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The row count is written out on purpose: an id absent from the TSV would add nothing to the
  // expected rows, and only this number would show it. For all types on version 10 it is 36 + 4 =
  // 40.
  struct Case {
    int type, server, rdtt, ft, fz;
    std::vector<int> entries;
    size_t rows;
  } cases[] = {
      {SQL_ALL_TYPES, 9, 1, 0, 0, group0, 36},
      {SQL_ALL_TYPES, 10, 1, 0, 0, plus({266, 268, 269, 270}), 40},
      {SQL_ALL_TYPES, 10, 0, 0, 0, plus({221, 222, 223, 224}), 40},
      {SQL_LONGVARCHAR, 9, 1, 0, 0, {210, 211}, 2},
      {SQL_LONGVARBINARY, 10, 1, 0, 0, {212, 213}, 2},
      {SQL_WLONGVARCHAR, 10, 1, 0, 0, {214, 215}, 3},
      {SQL_TYPE_TIMESTAMP, 10, 1, 0, 0, {219, 264, 265, 266}, 4},
      {SQL_TYPE_TIMESTAMP, 10, 1, 1, 1, {219, 271, 264, 265}, 4},
      {SQL_TYPE_TIME, 10, 1, 1, 0, {216}, 1},
      {SQL_TYPE_DATE, 10, 1, 0, 0, {218}, 1},
      {SQL_WVARCHAR, 10, 1, 0, 0, {220, 236, 224}, 3},
      {SQL_WVARCHAR, 10, 0, 0, 0, {220, 236, 221, 222, 223, 224}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " server " << c.server << " rdtt " << c.rdtt);
    // SetUp has set server2005 and it stays set, so clearing server2008 gives version 9.
    connection()->server2008 = c.server >= 10;
    options().reportDateTimeType = c.rdtt;
    options().fetchTWFVudTime = c.ft;
    options().fetchTSWTZasTimestamp = c.fz;
    const int before = gStandin.execCount();
    ASSERT_EQ(SQL_SUCCESS, ::SQLGetTypeInfoW(stmt, static_cast<SQLSMALLINT>(c.type)));
    ASSERT_EQ(before + 1, gStandin.execCount());
    std::wstring rest;
    std::vector<Row> rows = decodeRows(executed(), &rest);
    EXPECT_EQ(L" order by 2,21", rest);
    std::vector<Row> want;
    for (int id : c.entries)
      for (auto it = tsv.lower_bound(id); it != tsv.upper_bound(id); ++it) want.push_back(it->second);
    EXPECT_EQ(c.rows, rows.size());
    sortByTypeAndOrder(&rows);
    sortByTypeAndOrder(&want);
    EXPECT_EQ(want, rows);
    // Pins the final order of the timestamp rows to literal values, independent of the TSV that
    // the comparison above relies on.
    if (c.type == SQL_TYPE_TIMESTAMP && c.ft == 0) {
      std::vector<std::string> order;
      for (const Row& r : rows) order.push_back(r[20]);
      EXPECT_EQ((std::vector<std::string>{"42", "45", "46", "50"}), order);
    }
  }
  // A second call gets the same text: the preloaded groups are untouched.
  connection()->server2008 = 0;
  ASSERT_EQ(SQL_SUCCESS, ::SQLGetTypeInfoW(stmt, SQL_ALL_TYPES));
  const std::wstring first = executed();
  ASSERT_EQ(SQL_SUCCESS, ::SQLGetTypeInfoW(stmt, SQL_ALL_TYPES));
  EXPECT_EQ(first, executed());
  EXPECT_EQ(0, gStandin.callCount("SQLGetTypeInfoW"));
}

TEST_F(Catalog, TypeInfoForwardedBeforeVersion9AndForOtherTypes) {
  // Each case misses one condition for an own text: a server before version 9, a type without such
  // a text (SQL_INTEGER), SQL_TYPE_TIME without fetchTWFVudTime, or SQL_TYPE_TIMESTAMP without
  // reportDateTimeType.
  struct Case {
    int type, server2005, server2008, rdtt, ft;
  } cases[] = {
      {SQL_ALL_TYPES, 0, 0, 1, 0},   {SQL_LONGVARCHAR, 0, 0, 1, 0}, {SQL_INTEGER, 1, 0, 1, 0},
      {SQL_TYPE_TIME, 1, 1, 1, 0},   {SQL_INTEGER, 1, 1, 1, 0},     {SQL_TYPE_TIMESTAMP, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    connection()->server2005 = c.server2005;
    connection()->server2008 = c.server2008;
    options().reportDateTimeType = c.rdtt;
    options().fetchTWFVudTime = c.ft;
    gStandin.setNextResult("SQLGetTypeInfoW", SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(SQL_SUCCESS_WITH_INFO, ::SQLGetTypeInfoW(stmt, static_cast<SQLSMALLINT>(c.type))) << c.type;
    StandinCall call{};
    ASSERT_TRUE(gStandin.lastCall("SQLGetTypeInfoW", &call));
    // The type must reach the platform as the caller gave it.
    EXPECT_EQ(c.type, call.args[0]);
  }
  EXPECT_EQ(0, executions());
}

}  // namespace
