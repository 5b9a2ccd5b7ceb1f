// The driver's own entry points, loaded straight from the built library
// (MARL_BUILD_DIR/stage/lib/marl27.so), for tests that must not go through
// the driver manager: unixODBC 2.3 keeps its own asynchronous state and
// frees its per-statement records in SQLCancel without guarding them
// against a call running on the statement.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace marl::test {

#define MARL_DIRECT_ENTRIES(X)                                                                        \
  X(SQLAllocHandle) X(SQLFreeHandle) X(SQLSetEnvAttr) X(SQLDriverConnectW) X(SQLDisconnect)          \
  X(SQLExecDirectW) X(SQLFetch) X(SQLGetData) X(SQLMoreResults) X(SQLSetStmtAttrW) X(SQLPrepareW)    \
  X(SQLNumResultCols) X(SQLDescribeColW) X(SQLExecute) X(SQLCancel) X(SQLGetDiagRecW) X(SQLFreeStmt) \
  X(SQLBindParameter) X(SQLPutData) X(SQLParamData) X(SQLSetConnectAttrW) X(SQLCloseCursor)           \
  X(SQLGetStmtAttrW) X(SQLBindCol) X(SQLEndTran) X(SQLRowCount) X(SQLGetConnectAttrW) X(SQLSetDescFieldW) \
  X(SQLSetDescRec) X(SQLGetDescFieldW) X(SQLCopyDesc) X(SQLGetInfoW) X(SQLGetDescRecW)                \
  X(SQLGetCursorNameW) X(SQLNativeSqlW) X(SQLGetDiagFieldW) X(SQLBrowseConnectW)

struct DirectDriver {
  void* lib = nullptr;
#define MARL_ENTRY(name) decltype(&::name) name = nullptr;
  MARL_DIRECT_ENTRIES(MARL_ENTRY)
#undef MARL_ENTRY
  // False when the library or one of its entry points is not there.
  bool Load() {
    const char* build = std::getenv("MARL_BUILD_DIR");
    if (build == nullptr) return false;
    lib = dlopen((std::string(build) + "/stage/lib/marl27.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
#define MARL_BIND(name)                                               \
  name = reinterpret_cast<decltype(name)>(dlsym(lib, #name)); \
  if (name == nullptr) return false;
    MARL_DIRECT_ENTRIES(MARL_BIND)
#undef MARL_BIND
    return true;
  }
};

#undef MARL_DIRECT_ENTRIES

}  // namespace marl::test
