// Execute and prepare: with ReportDateTimeType on, time escapes become plain
// literals, the text stays on the statement for the describing exports, and
// every column lookup and parameter conversion runs before the platform
// driver starts the statement's own result (the connection has one active
// result at a time). With SupportNumericPrecisionGreaterThan38 on, select
// lists with numbers of more than 38 digits go as aliased string literals.
// With both options off the calls pass to the platform driver untouched.
#include <climits>
#include <cstdlib>

#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"
#include "windows/mapper/rewrite/date_time_params.h"
#include "windows/mapper/rewrite/describe.h"

namespace {

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

bool rewritesOn(const HstmtTable* stmt) {
  const MapperOptions& o = stmt->dbc->options;
  return o.reportDateTimeType || o.supportNumericPrecisionGreaterThan38;
}

// The analyser and the column records read the saved text: they go with it.
void freeSavedText(HstmtTable* stmt) {
  dropResultAnalysis(stmt);
  mapperFreeIfSet(stmt->savedText);
  stmt->savedText = nullptr;
  stmt->savedTextLength = 0;
  stmt->savedTextNoScan = 0;
}

// Whether the text goes with SQL_NOSCAN_ON. The platform is asked only for
// a text that holds an escape (either form): a call on its statement would
// clear the records the caller may still read.
bool noScanOn(HstmtTable* stmt, const ushort* text, std::size_t n) {
  if (!mapper::holdsEscape(text, n)) return false;
  SQLULEN noScan = SQL_NOSCAN_OFF;
  return succeeded(REAL(SQLGetStmtAttrW)(stmt->real, SQL_ATTR_NOSCAN, &noScan, SQL_IS_UINTEGER, nullptr)) &&
         noScan == SQL_NOSCAN_ON;
}

// Copies the caller's text, rewrites its time escapes and keeps the result
// as the statement's saved text: *working is the text to run (the saved
// text, or a copy the caller frees). 0, or SQL_ERROR when out of memory.
SQLRETURN takeText(HstmtTable* stmt, const SQLWCHAR* text, long long length, ushort** working,
                   long long* workingLength) {
  stmt->resultAnalysed = 0;
  const ushort* in = reinterpret_cast<const ushort*>(text);
  ushort* copy = duplicateTextClampedW(in, length);
  if (!copy) return SQL_ERROR;
  std::size_t n = length < 0 ? 0 : static_cast<std::size_t>(length);
  const MapperOptions& o = stmt->dbc->options;
  mapper::unit* out = nullptr;
  std::size_t outLength = 0;
  // With SQL_NOSCAN_ON the application asked for no escape to change.
  const bool noScan = noScanOn(stmt, copy, n);
  if (!noScan &&
      mapper::rewriteTimeEscapes(copy, n, o.sendTimestampEscapeAsString || !stmt->dbc->server2008, &out,
                                 &outLength) != 0) {
    mapperFree(copy);
    WyErrorKeeper::addMemoryError();
    return SQL_ERROR;
  }
  freeSavedText(stmt);
  if (out) {
    mapperFree(copy);
    stmt->savedText = out;
    stmt->savedTextLength = outLength;
    *working = out;
    *workingLength = static_cast<long long>(outLength);
    return SQL_SUCCESS;
  }
  stmt->savedText = duplicateTextW(copy, n);
  if (!stmt->savedText) {
    mapperFree(copy);
    return SQL_ERROR;
  }
  stmt->savedTextLength = n;
  stmt->savedTextNoScan = noScan ? 1 : 0;
  *working = copy;
  *workingLength = static_cast<long long>(n);
  return SQL_SUCCESS;
}

// The platform's execution has produced no result columns: output
// parameters are returned.
SQLRETURN afterExecution(HstmtTable* stmt, SQLRETURN rc) {
  SQLSMALLINT columns = 0;
  REAL(SQLNumResultCols)(stmt->real, &columns);
  if (columns != 0) return rc;
  int warned = 0;
  if (returnOutputDateTimeParams(stmt, &warned) != 0) return SQL_ERROR;
  return warned && rc == SQL_SUCCESS ? SQL_SUCCESS_WITH_INFO : rc;
}

SQLRETURN copyDiagnostics(HstmtTable* stmt, SQLRETURN rc) {
  if (copyRealDiagnostics(&stmt->errors, SQL_HANDLE_STMT, stmt->real, rc) != 0 && rc == SQL_SUCCESS)
    return SQL_ERROR;
  return rc;
}

}  // namespace

SQLRETURN emulateLargeNumerics(HstmtTable* stmt, SQLWCHAR* text, long long length, int execute) {
  auto platform = [&](SQLWCHAR* t, SQLINTEGER n) {
    return execute ? REAL(SQLExecDirectW)(stmt->real, t, n) : REAL(SQLPrepareW)(stmt->real, t, n);
  };
  const auto* in = reinterpret_cast<const mapper::unit*>(text);
  std::size_t n = length < 0 ? mapper::unitLength(in) : static_cast<std::size_t>(length);
  // The text is read as it goes: with SQL_NOSCAN_ON its escapes are text.
  // With the date/time rewrite on, the text was just taken and its answer
  // kept.
  const bool noScan =
      stmt->dbc->options.reportDateTimeType ? stmt->savedTextNoScan != 0 : noScanOn(stmt, in, n);
  mapper::NumericEmulation e;
  if (mapper::emulateLargeNumericText(in, n, &e, noScan) != 0) {
    WyErrorKeeper::addMemoryError();
    return SQL_ERROR;
  }
  if (e.select) {
    mapper::freeAliasList(stmt->aliases);
    stmt->aliases = e.nodes;
    stmt->aliasCount = e.count;
  }
  if (!e.text) return platform(text, static_cast<SQLINTEGER>(length));
  SQLRETURN rc;
  if (e.length > static_cast<std::size_t>(INT_MAX)) {
    static const char16_t kTooLong[] = u"The rewritten statement is too long";
    addError(209, reinterpret_cast<const ushort*>(kTooLong));
    rc = SQL_ERROR;
  } else {
    rc = platform(reinterpret_cast<SQLWCHAR*>(e.text), static_cast<SQLINTEGER>(e.length));
  }
  std::free(e.text);
  return rc;
}

extern "C" SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER length) {
  auto* stmt = static_cast<HstmtTable*>(h);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  // Bad lengths reach the platform driver as they are (it answers HY090).
  if (!rewritesOn(stmt) || !text || (length < 0 && length != SQL_NTS))
    return REAL(SQLExecDirectW)(stmt->real, text, length);
  ListInstall install(&stmt->errors);
  const MapperOptions& o = stmt->dbc->options;
  ushort* working = reinterpret_cast<ushort*>(text);
  long long workingLength = length == SQL_NTS ? static_cast<long long>(mapper::unitLength(working)) : length;
  long long passLength = length;
  auto release = [&] {
    if (working != reinterpret_cast<ushort*>(text) && working != stmt->savedText) mapperFree(working);
  };
  SQLRETURN rc;
  if (o.reportDateTimeType) {
    if (takeText(stmt, text, workingLength, &working, &workingLength) != SQL_SUCCESS)
      return finalReturnCode(&stmt->errors, SQL_ERROR);
    passLength = workingLength;
    // The analyser keeps pointers into the text it reads: it reads the
    // statement's saved text (the same text), never the working copy that
    // is freed on return.
    const long long savedLength = static_cast<long long>(stmt->savedTextLength);
    rc = analyseResultColumns(stmt, stmt->savedText, savedLength);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)
      rc = static_cast<SQLRETURN>(discoverParamTypes(stmt, stmt->savedText, savedLength, 1));
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
      release();
      return finalReturnCode(&stmt->errors, rc);
    }
  }
  resolveAllColumns(stmt);
  if (convertDateTimeParams(stmt) != 0) {
    release();
    return finalReturnCode(&stmt->errors, SQL_ERROR);
  }
  if (o.supportNumericPrecisionGreaterThan38)
    rc = emulateLargeNumerics(stmt, reinterpret_cast<SQLWCHAR*>(working), passLength, 1);
  else
    rc = REAL(SQLExecDirectW)(stmt->real, reinterpret_cast<SQLWCHAR*>(working), static_cast<SQLINTEGER>(passLength));
  rc = copyDiagnostics(stmt, rc);
  if (succeeded(rc) && o.reportDateTimeType) rc = afterExecution(stmt, rc);
  release();
  return finalReturnCode(&stmt->errors, rc);
}

extern "C" SQLRETURN SQL_API SQLPrepareW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER length) {
  auto* stmt = static_cast<HstmtTable*>(h);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  if (!rewritesOn(stmt) || !text || (length < 0 && length != SQL_NTS))
    return REAL(SQLPrepareW)(stmt->real, text, length);
  ListInstall install(&stmt->errors);
  const MapperOptions& o = stmt->dbc->options;
  ushort* working = reinterpret_cast<ushort*>(text);
  long long workingLength = length == SQL_NTS ? static_cast<long long>(mapper::unitLength(working)) : length;
  long long passLength = length;
  if (o.reportDateTimeType) {
    if (takeText(stmt, text, workingLength, &working, &workingLength) != SQL_SUCCESS)
      return finalReturnCode(&stmt->errors, SQL_ERROR);
    passLength = workingLength;
  }
  SQLRETURN rc;
  if (o.supportNumericPrecisionGreaterThan38)
    rc = emulateLargeNumerics(stmt, reinterpret_cast<SQLWCHAR*>(working), passLength, 0);
  else
    rc = REAL(SQLPrepareW)(stmt->real, reinterpret_cast<SQLWCHAR*>(working), static_cast<SQLINTEGER>(passLength));
  if (working != reinterpret_cast<ushort*>(text) && working != stmt->savedText) mapperFree(working);
  return finalReturnCode(&stmt->errors, rc);
}

extern "C" SQLRETURN SQL_API SQLExecute(SQLHSTMT h) {
  auto* stmt = static_cast<HstmtTable*>(h);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  if (!rewritesOn(stmt)) return REAL(SQLExecute)(stmt->real);
  ListInstall install(&stmt->errors);
  bool saved = stmt->savedText != nullptr;
  if (saved) {
    // Records dropped for a later result of the last execution are made
    // again for this one.
    if (stmt->resultAnalysed == 2) stmt->resultAnalysed = 0;
    long long n = static_cast<long long>(stmt->savedTextLength);
    SQLRETURN rc = analyseResultColumns(stmt, stmt->savedText, n);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)
      rc = static_cast<SQLRETURN>(discoverParamTypes(stmt, stmt->savedText, n, 0));
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return finalReturnCode(&stmt->errors, rc);
    resolveAllColumns(stmt);
    if (convertDateTimeParams(stmt) != 0) return finalReturnCode(&stmt->errors, SQL_ERROR);
  }
  SQLRETURN rc = copyDiagnostics(stmt, REAL(SQLExecute)(stmt->real));
  if (succeeded(rc) && saved && stmt->dbc->options.reportDateTimeType) rc = afterExecution(stmt, rc);
  return finalReturnCode(&stmt->errors, rc);
}

extern "C" SQLRETURN SQL_API SQLMoreResults(SQLHSTMT h) {
  auto* stmt = static_cast<HstmtTable*>(h);
  if (!stmt) return SQL_INVALID_HANDLE;
  stmt->errors.clear();
  if (!rewritesOn(stmt)) return REAL(SQLMoreResults)(stmt->real);
  ListInstall install(&stmt->errors);
  if (ignoreInputTextParams(stmt) != 0) return finalReturnCode(&stmt->errors, SQL_ERROR);
  SQLRETURN rc = REAL(SQLMoreResults)(stmt->real);
  if (succeeded(rc) && stmt->columnInfos) {
    // The records describe the text's first select; which select a later
    // result comes from is not known, so its columns take the platform's
    // answers (2: analysed, records dropped until the next execution).
    std::free(stmt->columnInfos);
    stmt->columnInfos = nullptr;
    stmt->columnInfoCount = 0;
    if (stmt->resultAnalysed) stmt->resultAnalysed = 2;
  }
  if (rc == SQL_NO_DATA) {
    int warned = 0;
    if (returnOutputDateTimeParams(stmt, &warned) != 0) rc = SQL_ERROR;
  }
  return finalReturnCode(&stmt->errors, rc);
}
