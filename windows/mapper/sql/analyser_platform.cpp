// The analyser's platform queries: a lone "*" is expanded by describing
// "SELECT * FROM <tables> WHERE 0=1", and a select-list item's type comes
// from INFORMATION_SCHEMA.COLUMNS. Both run on a temporary statement of the
// statement's connection; their failures only leave the platform's answer.
#include "windows/mapper/sql/analyser.h"

#include <climits>
#include <cstdlib>
#include <new>

#include "windows/lib/win_layer.h"

namespace {

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

void expandStar(HstmtTable* stmt, SqlAnalyser* a) {
  std::size_t n = 0;
  mapper::unit* query = a->buildStarQuery(&n);
  if (!query) {
    WyErrorKeeper::addMemoryError();
    return;
  }
  SQLHSTMT temp = nullptr;
  if (n > INT_MAX || !succeeded(REAL(SQLAllocHandle)(SQL_HANDLE_STMT, stmt->dbc->real, &temp))) {
    std::free(query);
    return;
  }
  SQLRETURN rc = REAL(SQLExecDirectW)(temp, reinterpret_cast<SQLWCHAR*>(query), static_cast<SQLINTEGER>(n));
  std::free(query);
  SQLSMALLINT columns = 0;
  if (succeeded(rc) && REAL(SQLNumResultCols)(temp, &columns) == SQL_SUCCESS && columns > 0) {
    auto* lengths = static_cast<std::size_t*>(std::calloc(static_cast<std::size_t>(columns), sizeof(std::size_t)));
    std::size_t total = 0;
    for (SQLSMALLINT i = 0; lengths && i < columns; ++i) {
      SQLSMALLINT got = 0;
      REAL(SQLDescribeColW)(temp, static_cast<SQLUSMALLINT>(i + 1), nullptr, 0, &got, nullptr, nullptr, nullptr,
                            nullptr);
      lengths[i] = got > 0 ? static_cast<std::size_t>(got) : 0;
      total += lengths[i] + 1;  // at most 32,767 columns of 32,768 units: no overflow
    }
    auto* block = lengths ? static_cast<mapper::unit*>(std::calloc(total, sizeof(mapper::unit))) : nullptr;
    if (!block) {
      WyErrorKeeper::addMemoryError();
    } else {
      mapper::unit* p = block;
      for (SQLSMALLINT i = 0; i < columns; ++i) {
        std::size_t room = lengths[i] + 1 > 32767 ? 32767 : lengths[i] + 1;
        SQLSMALLINT got = 0;
        REAL(SQLDescribeColW)(temp, static_cast<SQLUSMALLINT>(i + 1), reinterpret_cast<SQLWCHAR*>(p),
                              static_cast<SQLSMALLINT>(room), &got, nullptr, nullptr, nullptr, nullptr);
        p[lengths[i]] = 0;
        p += lengths[i] + 1;
      }
      if (a->takeExpandedNames(block, lengths, columns) != 0) WyErrorKeeper::addMemoryError();
    }
    std::free(lengths);
  }
  REAL(SQLFreeHandle)(SQL_HANDLE_STMT, temp);
}

void lookupColumnType(HstmtTable* stmt, mapper::DateTimeColumnInfo* record, const mapper::unit* query,
                      std::size_t n, int tables) {
  SQLHSTMT temp = nullptr;
  if (n > INT_MAX || !succeeded(REAL(SQLAllocHandle)(SQL_HANDLE_STMT, stmt->dbc->real, &temp))) return;
  SQLRETURN rc = REAL(SQLExecDirectW)(temp, reinterpret_cast<SQLWCHAR*>(const_cast<mapper::unit*>(query)),
                                      static_cast<SQLINTEGER>(n));
  if (rc == SQL_ERROR) {
    // The server's complaint is read and dropped.
    SQLWCHAR state[6], text[512];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    REAL(SQLGetDiagRecW)(SQL_HANDLE_STMT, temp, 1, state, &native, text, 512, &length);
  } else if (succeeded(rc)) {
    // At most one row per candidate table that has the column: the answer
    // stands only when they agree (the result column is one of them).
    mapper::LookupAnswer answer;
    for (int row = 0; row < tables && succeeded(REAL(SQLFetch)(temp)); ++row) {
      char type[65] = {};
      SQLLEN indicator = 0;
      if (!succeeded(REAL(SQLGetData)(temp, 1, SQL_C_CHAR, type, sizeof type, &indicator)) ||
          indicator == SQL_NULL_DATA)
        type[0] = 0;
      SQLSMALLINT precision = 0;
      SQLLEN precisionIndicator = 0;
      if (!succeeded(REAL(SQLGetData)(temp, 2, SQL_C_SSHORT, &precision, 0, &precisionIndicator)) ||
          precisionIndicator == SQL_NULL_DATA)
        precision = 0;
      answer.addRow(type, precision);
    }
    answer.apply(record);
  }
  REAL(SQLFreeHandle)(SQL_HANDLE_STMT, temp);
}

}  // namespace

int analyseStatement(HstmtTable* stmt, const ushort* text, long long length) {
  if (!text) return -1;
  if (stmt->resultAnalysed) return 0;
  SqlAnalyser* a = stmt->analyser;
  if (!a) {
    a = new (std::nothrow) SqlAnalyser();
    if (!a) {
      WyErrorKeeper::addMemoryError();
      return 0;
    }
    a->owner = stmt;
    stmt->analyser = a;
  }
  std::size_t n = length == SQL_NTS ? mapper::unitLength(text) : length < 0 ? 0 : static_cast<std::size_t>(length);
  // The saved text is read as it went: with SQL_NOSCAN_ON its escapes are
  // text.
  a->setText(text, n, stmt->savedTextNoScan != 0);
  if (a->classifyStatement() == mapper::kStmtSelect) {
    a->parseSelectList();
    a->parseFromList();
    if (a->wantsStarExpansion()) expandStar(stmt, a);
  }
  stmt->analysisRun = 1;
  return 0;
}

int resolveColumnType(HstmtTable* stmt, mapper::DateTimeColumnInfo* record, int item) {
  SqlAnalyser* a = stmt->analyser;
  if (!a) return 0;
  std::size_t n = 0;
  int tables = 0;
  mapper::unit* query = a->buildLookupQuery(item, &n, &tables);
  if (!query) {
    if (tables > 0) WyErrorKeeper::addMemoryError();
    return 0;
  }
  lookupColumnType(stmt, record, query, n, tables);
  std::free(query);
  return tables;
}
