// The catalog exports. Most forward to the platform driver; with
// ReportDateTimeType on, SQLColumnsW and SQLProcedureColumnsW run SELECTs of
// their own over the server's catalog views, and SQLGetTypeInfoW runs a
// SELECT of literal rows from the mapper's string table. Every one of them
// leaves a catalog result on the statement, so the statement's rewrite state
// of an earlier text is released unless the platform driver failed.
#include <climits>

#include "util/base/wy_error.h"
#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"
#include "windows/mapper/rewrite/catalog_sql.h"

namespace {

using mapper::ArgText;
using mapper::unit;

ArgText argText(const SQLWCHAR* text, SQLSMALLINT length) {
  return ArgText{reinterpret_cast<const unit*>(text), length};
}

SQLRETURN afterCatalog(HstmtTable* stmt, SQLRETURN rc) {
  if (rc != SQL_ERROR) freeResultState(stmt);
  return rc;
}

// Runs a text built by build on the platform statement. Out of memory is
// posted on the statement's list and answered with SQL_ERROR.
template <class Build>
SQLRETURN runBuiltText(HstmtTable* stmt, Build build) {
  std::size_t length = 0;
  unit* text;
  {
    ListInstall install(&stmt->errors);
    text = mapper::buildText(build, mapperAlloc, &length);
    if (!text || length > static_cast<std::size_t>(INT_MAX)) {
      if (text) mapperFree(text);
      if (stmt->errors.empty()) WyErrorKeeper::addMemoryError();
      return finalReturnCode(&stmt->errors, SQL_ERROR);
    }
  }
  SQLRETURN rc = REAL(SQLExecDirectW)(stmt->real, reinterpret_cast<SQLWCHAR*>(text), static_cast<SQLINTEGER>(length));
  mapperFree(text);
  return afterCatalog(stmt, rc);
}

// The type codes for the connection's options and the environment's ODBC
// version; 1 when the platform driver could not say the version (its
// result is in *rc).
int catalogCodes(HstmtTable* stmt, mapper::CatalogCodes* codes, SQLRETURN* rc) {
  SQLINTEGER version = SQL_OV_ODBC3;
  HdbcTable* dbc = stmt->dbc;
  if (dbc->env) {
    *rc = REAL(SQLGetEnvAttr)(dbc->env->real, SQL_ATTR_ODBC_VERSION, &version, SQL_IS_INTEGER, nullptr);
    if (*rc != SQL_SUCCESS && *rc != SQL_SUCCESS_WITH_INFO) return 1;
  }
  *codes = mapper::CatalogCodes::forOdbcVersion(version, dbc->options.fetchTWFVudTime != 0,
                                                dbc->options.fetchTSWTZasTimestamp != 0);
  return 0;
}

// No catalog (null, a length of 0 or an empty text) means the current
// database, as the platform driver names it; when it cannot, the catalog
// stays empty. database holds 129 units (a name of 128 and its terminator).
ArgText defaultCatalog(HstmtTable* stmt, const ArgText& given, SQLWCHAR* database) {
  if (given.units() > 0) return given;
  database[0] = 0;
  SQLSMALLINT bytes = 0;
  SQLRETURN rc = REAL(SQLGetInfoW)(stmt->dbc->real, SQL_DATABASE_NAME, database, 129 * sizeof(SQLWCHAR), &bytes);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) database[0] = 0;
  database[128] = 0;
  return ArgText{reinterpret_cast<const unit*>(database), SQL_NTS};
}

HstmtTable* statement(SQLHSTMT handle) { return static_cast<HstmtTable*>(handle); }

}  // namespace

#define MAPPER_CATALOG_FORWARD(name, PARAMS, ARGS) \
  extern "C" SQLRETURN SQL_API name PARAMS {        \
    HstmtTable* w = statement(h);                   \
    if (!w) return SQL_INVALID_HANDLE;              \
    w->errors.clear();                              \
    return afterCatalog(w, REAL(name) ARGS);        \
  }

MAPPER_CATALOG_FORWARD(SQLColumnPrivilegesW,
                       (SQLHSTMT h, SQLWCHAR* c, SQLSMALLINT cl, SQLWCHAR* s, SQLSMALLINT sl, SQLWCHAR* t,
                        SQLSMALLINT tl, SQLWCHAR* k, SQLSMALLINT kl),
                       (w->real, c, cl, s, sl, t, tl, k, kl))
MAPPER_CATALOG_FORWARD(SQLForeignKeysW,
                       (SQLHSTMT h, SQLWCHAR* pc, SQLSMALLINT pcl, SQLWCHAR* ps, SQLSMALLINT psl, SQLWCHAR* pt,
                        SQLSMALLINT ptl, SQLWCHAR* fc, SQLSMALLINT fcl, SQLWCHAR* fs, SQLSMALLINT fsl,
                        SQLWCHAR* ft, SQLSMALLINT ftl),
                       (w->real, pc, pcl, ps, psl, pt, ptl, fc, fcl, fs, fsl, ft, ftl))
MAPPER_CATALOG_FORWARD(SQLPrimaryKeysW,
                       (SQLHSTMT h, SQLWCHAR* c, SQLSMALLINT cl, SQLWCHAR* s, SQLSMALLINT sl, SQLWCHAR* t,
                        SQLSMALLINT tl),
                       (w->real, c, cl, s, sl, t, tl))
MAPPER_CATALOG_FORWARD(SQLProceduresW,
                       (SQLHSTMT h, SQLWCHAR* c, SQLSMALLINT cl, SQLWCHAR* s, SQLSMALLINT sl, SQLWCHAR* p,
                        SQLSMALLINT pl),
                       (w->real, c, cl, s, sl, p, pl))
MAPPER_CATALOG_FORWARD(SQLSpecialColumnsW,
                       (SQLHSTMT h, SQLUSMALLINT kind, SQLWCHAR* c, SQLSMALLINT cl, SQLWCHAR* s, SQLSMALLINT sl,
                        SQLWCHAR* t, SQLSMALLINT tl, SQLUSMALLINT scope, SQLUSMALLINT nullable),
                       (w->real, kind, c, cl, s, sl, t, tl, scope, nullable))
MAPPER_CATALOG_FORWARD(SQLStatisticsW,
                       (SQLHSTMT h, SQLWCHAR* c, SQLSMALLINT cl, SQLWCHAR* s, SQLSMALLINT sl, SQLWCHAR* t,
                        SQLSMALLINT tl, SQLUSMALLINT unique, SQLUSMALLINT reserved),
                       (w->real, c, cl, s, sl, t, tl, unique, reserved))
MAPPER_CATALOG_FORWARD(SQLTablePrivilegesW,
                       (SQLHSTMT h, SQLWCHAR* c, SQLSMALLINT cl, SQLWCHAR* s, SQLSMALLINT sl, SQLWCHAR* t,
                        SQLSMALLINT tl),
                       (w->real, c, cl, s, sl, t, tl))
MAPPER_CATALOG_FORWARD(SQLTablesW,
                       (SQLHSTMT h, SQLWCHAR* c, SQLSMALLINT cl, SQLWCHAR* s, SQLSMALLINT sl, SQLWCHAR* t,
                        SQLSMALLINT tl, SQLWCHAR* k, SQLSMALLINT kl),
                       (w->real, c, cl, s, sl, t, tl, k, kl))

extern "C" SQLRETURN SQL_API SQLColumnsW(SQLHSTMT h, SQLWCHAR* c, SQLSMALLINT cl, SQLWCHAR* s, SQLSMALLINT sl,
                                         SQLWCHAR* t, SQLSMALLINT tl, SQLWCHAR* k, SQLSMALLINT kl) {
  HstmtTable* w = statement(h);
  if (!w) return SQL_INVALID_HANDLE;
  w->errors.clear();
  if (!w->dbc->options.reportDateTimeType) return afterCatalog(w, REAL(SQLColumnsW)(w->real, c, cl, s, sl, t, tl, k, kl));
  mapper::CatalogCodes codes;
  SQLRETURN rc = SQL_SUCCESS;
  if (catalogCodes(w, &codes, &rc)) return rc;
  SQLWCHAR database[129];
  const ArgText catalog = defaultCatalog(w, argText(c, cl), database);
  const ArgText schema = argText(s, sl), table = argText(t, tl), column = argText(k, kl);
  return runBuiltText(w, [&](mapper::SqlWriter& out) { mapper::buildColumnsSql(out, codes, catalog, schema, table, column); });
}

extern "C" SQLRETURN SQL_API SQLProcedureColumnsW(SQLHSTMT h, SQLWCHAR* c, SQLSMALLINT cl, SQLWCHAR* s,
                                                  SQLSMALLINT sl, SQLWCHAR* p, SQLSMALLINT pl, SQLWCHAR* k,
                                                  SQLSMALLINT kl) {
  HstmtTable* w = statement(h);
  if (!w) return SQL_INVALID_HANDLE;
  w->errors.clear();
  if (!w->dbc->options.reportDateTimeType)
    return afterCatalog(w, REAL(SQLProcedureColumnsW)(w->real, c, cl, s, sl, p, pl, k, kl));
  mapper::ProcedureName procedure;
  if (mapper::splitProcedureNumber(argText(p, pl), &procedure)) {
    // The number is spliced into the statement: only digits pass.
    ListInstall install(&w->errors);
    addError(209, reinterpret_cast<const ushort*>(u" Invalid procedure number"));
    return finalReturnCode(&w->errors, SQL_ERROR);
  }
  mapper::CatalogCodes codes;
  SQLRETURN rc = SQL_SUCCESS;
  if (catalogCodes(w, &codes, &rc)) return rc;
  SQLWCHAR database[129];
  const ArgText catalog = defaultCatalog(w, argText(c, cl), database);
  const ArgText schema = argText(s, sl), column = argText(k, kl);
  return runBuiltText(w, [&](mapper::SqlWriter& out) {
    mapper::buildProcedureColumnsSql(out, codes, catalog, schema, procedure, column);
  });
}

extern "C" SQLRETURN SQL_API SQLGetTypeInfoW(SQLHSTMT h, SQLSMALLINT type) {
  HstmtTable* w = statement(h);
  if (!w) return SQL_INVALID_HANDLE;
  w->errors.clear();
  const HdbcTable* dbc = w->dbc;
  const mapper::TypeInfoChoice choice =
      mapper::chooseTypeInfoRows(type, dbc->server2005 != 0, dbc->server2008 != 0,
                                 dbc->options.reportDateTimeType != 0, dbc->options.fetchTWFVudTime != 0,
                                 dbc->options.fetchTSWTZasTimestamp != 0);
  if (choice.forward) return afterCatalog(w, REAL(SQLGetTypeInfoW)(w->real, type));
  // The call's own text: the preloaded group stays as it was loaded, and
  // the size comes from the entries themselves, so nothing is cut.
  int ids[9];
  int count = 0;
  for (int i = 0; i < choice.count; ++i) ids[count++] = choice.entries[i];
  ids[count++] = mapper::kTypeInfoSuffixEntry;
  const TypeInfoSqlGroup* group = choice.group >= 0 ? &TypeInfoSqlGroups[choice.group] : nullptr;
  ushort* text = nullptr;
  std::size_t length = 0;
  {
    ListInstall install(&w->errors);
    constexpr int kEntryRoom = 4096;
    auto* scratch = static_cast<ushort*>(mapperAlloc(kEntryRoom * sizeof(ushort)));
    if (scratch) {
      std::size_t total = group ? static_cast<std::size_t>(group->length) : 0;
      for (int i = 0; i < count; ++i) total += static_cast<std::size_t>(winLoadStringW(MapperInstance, ids[i], scratch, kEntryRoom));
      mapperFree(scratch);
      text = static_cast<ushort*>(mapperAlloc((total + 1) * sizeof(ushort)));
      if (text) {
        if (group) {
          for (int i = 0; i < group->length; ++i) text[i] = group->text[i];
          length = static_cast<std::size_t>(group->length);
        }
        text[length] = 0;
        for (int i = 0; i < count && length < total; ++i)
          length += static_cast<std::size_t>(
              winLoadStringW(MapperInstance, ids[i], text + length, static_cast<int>(total + 1 - length)));
      }
    }
    if (!text) return finalReturnCode(&w->errors, SQL_ERROR);
  }
  SQLRETURN rc = REAL(SQLExecDirectW)(w->real, reinterpret_cast<SQLWCHAR*>(text), static_cast<SQLINTEGER>(length));
  mapperFree(text);
  return afterCatalog(w, rc);
}
