// Exports that add nothing to the platform driver: each clears the list of
// the wrapper it receives and calls the platform driver with the platform
// handle, returning its result unchanged. Several of them are taken over by
// the connect path and the statement rewrites.
#include <cstdlib>
#include <cstring>

#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"

#define MAPPER_FORWARD(Wrapper, name, PARAMS, ARGS)   \
  extern "C" SQLRETURN SQL_API name PARAMS {          \
    auto* w = static_cast<Wrapper*>(h);               \
    if (!w) return SQL_INVALID_HANDLE;                \
    w->errors.clear();                                \
    return REAL(name) ARGS;                           \
  }

// Statement members.
MAPPER_FORWARD(HstmtTable, SQLBindCol,
               (SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT type, SQLPOINTER value, SQLLEN length, SQLLEN* ind),
               (w->real, col, type, value, length, ind))
MAPPER_FORWARD(HstmtTable, SQLBulkOperations, (SQLHSTMT h, SQLSMALLINT op), (w->real, op))
MAPPER_FORWARD(HstmtTable, SQLCloseCursor, (SQLHSTMT h), (w->real))
MAPPER_FORWARD(HstmtTable, SQLDescribeParam,
               (SQLHSTMT h, SQLUSMALLINT n, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                SQLSMALLINT* nullable),
               (w->real, n, type, size, digits, nullable))
MAPPER_FORWARD(HstmtTable, SQLGetCursorNameW,
               (SQLHSTMT h, SQLWCHAR* name, SQLSMALLINT length, SQLSMALLINT* outLength),
               (w->real, name, length, outLength))
MAPPER_FORWARD(HstmtTable, SQLNumParams, (SQLHSTMT h, SQLSMALLINT* n), (w->real, n))
MAPPER_FORWARD(HstmtTable, SQLNumResultCols, (SQLHSTMT h, SQLSMALLINT* n), (w->real, n))
MAPPER_FORWARD(HstmtTable, SQLParamData, (SQLHSTMT h, SQLPOINTER* value), (w->real, value))
MAPPER_FORWARD(HstmtTable, SQLPutData, (SQLHSTMT h, SQLPOINTER data, SQLLEN length), (w->real, data, length))
MAPPER_FORWARD(HstmtTable, SQLRowCount, (SQLHSTMT h, SQLLEN* n), (w->real, n))
MAPPER_FORWARD(HstmtTable, SQLSetCursorNameW, (SQLHSTMT h, SQLWCHAR* name, SQLSMALLINT length),
               (w->real, name, length))
MAPPER_FORWARD(HstmtTable, SQLSetPos,
               (SQLHSTMT h, SQLSETPOSIROW row, SQLUSMALLINT op, SQLUSMALLINT lock), (w->real, row, op, lock))
MAPPER_FORWARD(HstmtTable, SQLSetScrollOptions,
               (SQLHSTMT h, SQLUSMALLINT concurrency, SQLLEN keyset, SQLUSMALLINT rowset),
               (w->real, concurrency, keyset, rowset))

// SQLCancel comes from another thread while a call on the statement runs:
// that call's records are its own (it posts them under the list's lock and
// the application reads them when it returns), so the list is cleared only
// when no call holds it, and the cancel never waits for the call it is to
// interrupt.
extern "C" SQLRETURN SQL_API SQLCancel(SQLHSTMT h) {
  auto* w = static_cast<HstmtTable*>(h);
  if (!w) return SQL_INVALID_HANDLE;
  w->errors.clearUnlessBusy();
  return REAL(SQLCancel)(w->real);
}

// Connection, environment and descriptor members.
MAPPER_FORWARD(HdbcTable, SQLGetFunctions, (SQLHDBC h, SQLUSMALLINT id, SQLUSMALLINT* supported),
               (w->real, id, supported))
MAPPER_FORWARD(HdbcTable, SQLNativeSqlW,
               (SQLHDBC h, SQLWCHAR* in, SQLINTEGER inLength, SQLWCHAR* out, SQLINTEGER outMax,
                SQLINTEGER* outLength),
               (w->real, in, inLength, out, outMax, outLength))
MAPPER_FORWARD(HenvTable, SQLSetEnvAttr, (SQLHENV h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length),
               (w->real, attribute, value, length))
MAPPER_FORWARD(HdescTable, SQLSetDescFieldW,
               (SQLHDESC h, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER length),
               (w->real, record, field, value, length))
MAPPER_FORWARD(HdescTable, SQLSetDescRec,
               (SQLHDESC h, SQLSMALLINT record, SQLSMALLINT type, SQLSMALLINT subtype, SQLLEN length,
                SQLSMALLINT precision, SQLSMALLINT scale, SQLPOINTER data, SQLLEN* stringLength,
                SQLLEN* indicator),
               (w->real, record, type, subtype, length, precision, scale, data, stringLength, indicator))

extern "C" SQLRETURN SQL_API SQLCopyDesc(SQLHDESC source, SQLHDESC target) {
  auto* from = static_cast<HdescTable*>(source);
  auto* to = static_cast<HdescTable*>(target);
  if (!from || !to) return SQL_INVALID_HANDLE;
  to->errors.clear();
  return REAL(SQLCopyDesc)(from->real, to->real);
}

extern "C" SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion) {
  if (type != SQL_HANDLE_ENV && type != SQL_HANDLE_DBC) return SQL_ERROR;
  SSErrorList* list;
  SQLHANDLE real;
  if (!wrapperOf(type, handle, &list, &real)) return SQL_INVALID_HANDLE;
  list->clear();
  return REAL(SQLEndTran)(type, real, completion);
}

// The connect exports and the attribute and information calls with rules
// of their own are in connect.cpp and attributes.cpp.

// SQLFetch, SQLFetchScroll, SQLExtendedFetch and SQLGetData are in
// rewrite/fetch.cpp; SQLBindParameter is in rewrite/date_time_params.cpp.
// The catalog exports and SQLGetTypeInfoW live in rewrite/catalog.cpp.

ushort* duplicateTextW(const ushort* text, size_t n) {
  auto* copy = static_cast<ushort*>(mapperAlloc((n + 1) * sizeof(ushort)));
  if (!copy) return nullptr;
  if (n) std::memcpy(copy, text, n * sizeof(ushort));
  copy[n] = 0;
  return copy;
}

ushort* duplicateTextClampedW(const ushort* text, long long n) {
  return duplicateTextW(text, n < 0 ? 0 : static_cast<size_t>(n));
}
