// Attribute and information exports that change something on the way: the
// ODBC version seen, the transaction isolation (snapshot isolation set by a
// statement of the mapper's own), two ignored connection attributes, and
// the information answers the mapper gives itself.
#include <cstring>
#include <cwchar>
#include <string>

#include "windows/lib/win_layer.h"
#include "windows/mapper/connect.h"

namespace {

constexpr SQLINTEGER kSsIsolation = 1227;  // the SQL Server isolation attribute
constexpr SQLINTEGER kIgnored1 = 1041, kIgnored2 = 1042;
constexpr SQLUINTEGER kSnapshot = 32;     // SQL_TXN_SS_SNAPSHOT
constexpr SQLUSMALLINT kInfo1029 = 1029;
constexpr ushort kTruncated = 2735;       // 01004

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }
bool isIsolation(SQLINTEGER attribute) { return attribute == SQL_ATTR_TXN_ISOLATION || attribute == kSsIsolation; }

// An information text of the mapper's own into the caller's buffer:
// terminated within length / 2 characters; the full length in bytes
// always goes to the out length, and a cut answer is reported (01004).
SQLRETURN infoText(SSErrorList* list, const std::wstring& text, SQLPOINTER value, SQLSMALLINT length,
                   SQLSMALLINT* outLength) {
  if (outLength) *outLength = static_cast<SQLSMALLINT>(text.size() * sizeof(SQLWCHAR));
  if (value == nullptr) return SQL_SUCCESS;
  size_t room = length > 0 ? static_cast<size_t>(length) / sizeof(SQLWCHAR) : 0;
  if (room == 0) {
    if (text.empty()) return SQL_SUCCESS;
  } else {
    size_t n = text.size() < room ? text.size() : room - 1;
    std::memcpy(value, text.data(), n * sizeof(SQLWCHAR));
    static_cast<SQLWCHAR*>(value)[n] = 0;
    if (n == text.size()) return SQL_SUCCESS;
  }
  ListInstall install(list);
  addWarning(kTruncated);
  return finalReturnCode(list, SQL_SUCCESS);
}

std::wstring moduleFileName() {
  wchar_t path[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameW(MapperInstance, path, MAX_PATH);
  std::wstring p(path, n > MAX_PATH ? MAX_PATH : n);
  size_t slash = p.find_last_of(L"\\/");
  return slash == std::wstring::npos ? p : p.substr(slash + 1);
}

std::wstring widen(const char* text) {
  std::wstring w;
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n > 1) {
    w.resize(static_cast<size_t>(n - 1));
    MultiByteToWideChar(CP_UTF8, 0, text, -1, w.data(), n);
  }
  return w;
}

// The snapshot statement on a platform statement of its own; the records
// of a failure (or of a warning) go to the connection's list.
SQLRETURN setSnapshotIsolation(HdbcTable* dbc) {
  static const char16_t kStatement[] = u"SET TRANSACTION ISOLATION LEVEL SNAPSHOT ";
  ListInstall install(&dbc->errors);
  SQLHSTMT stmt = nullptr;
  SQLRETURN allocated = REAL(SQLAllocHandle)(SQL_HANDLE_STMT, dbc->real, &stmt);
  if (!succeeded(allocated)) {
    // No statement: the records are the connection's.
    int failed = copyRealDiagnostics(&dbc->errors, SQL_HANDLE_DBC, dbc->real, allocated);
    return failed ? SQL_ERROR : allocated;
  }
  SQLRETURN result = allocated;
  if (allocated == SQL_SUCCESS_WITH_INFO &&
      copyRealDiagnostics(&dbc->errors, SQL_HANDLE_STMT, stmt, allocated) != 0)
    result = SQL_ERROR;
  if (result != SQL_ERROR) {
    SQLRETURN rc = REAL(SQLExecDirectW)(stmt, reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(kStatement)), 41);
    if (rc == SQL_SUCCESS) {
      dbc->rememberedIsolation = static_cast<int>(kSnapshot);
    } else if (rc == SQL_SUCCESS_WITH_INFO) {
      dbc->rememberedIsolation = static_cast<int>(kSnapshot);
      result = copyRealDiagnostics(&dbc->errors, SQL_HANDLE_STMT, stmt, rc) != 0 ? SQL_ERROR : rc;
    } else {
      result = copyRealDiagnostics(&dbc->errors, SQL_HANDLE_STMT, stmt, rc) != 0 ? SQL_ERROR : rc;
    }
  }
  REAL(SQLFreeHandle)(SQL_HANDLE_STMT, stmt);
  return result;
}

}  // namespace

extern "C" SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length,
                                           SQLINTEGER* outLength) {
  auto* env = static_cast<HenvTable*>(handle);
  if (!env) return SQL_INVALID_HANDLE;
  env->errors.clear();
  SQLRETURN rc = REAL(SQLGetEnvAttr)(env->real, attribute, value, length, outLength);
  if (attribute == SQL_ATTR_ODBC_VERSION && succeeded(rc) && value != nullptr)
    OdbcVersionSeen = static_cast<int>(*static_cast<SQLINTEGER*>(value));
  return rc;
}

extern "C" SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                                SQLINTEGER length, SQLINTEGER* outLength) {
  auto* dbc = static_cast<HdbcTable*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  dbc->errors.clear();
  if (isIsolation(attribute) && dbc->rememberedIsolation != 0) {
    if (value) *static_cast<SQLUINTEGER*>(value) = static_cast<SQLUINTEGER>(dbc->rememberedIsolation);
    return SQL_SUCCESS;
  }
  return REAL(SQLGetConnectAttrW)(dbc->real, attribute, value, length, outLength);
}

extern "C" SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                                SQLINTEGER length) {
  auto* dbc = static_cast<HdbcTable*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  if (attribute == kIgnored1 || attribute == kIgnored2) return SQL_SUCCESS;
  dbc->errors.clear();
  auto level = static_cast<SQLUINTEGER>(reinterpret_cast<SQLULEN>(value));
  bool snapshotAsked =
      isIsolation(attribute) &&
      (level == kSnapshot ||
       (attribute == SQL_ATTR_TXN_ISOLATION && level == SQL_TXN_SERIALIZABLE && dbc->options.snapshotSerializable == 1));
  // Only on a live connection to a 2005-or-later server: the server flags
  // outlive a disconnect, the version length does not.
  if (snapshotAsked && dbc->server2005 && dbc->dbmsVersionLength != 0) return setSnapshotIsolation(dbc);
  SQLRETURN rc = REAL(SQLSetConnectAttrW)(dbc->real, attribute, value, length);
  if (rc == SQL_SUCCESS && isIsolation(attribute)) dbc->rememberedIsolation = static_cast<int>(level);
  return rc;
}

extern "C" SQLRETURN SQL_API SQLGetInfoW(SQLHDBC handle, SQLUSMALLINT info, SQLPOINTER value, SQLSMALLINT length,
                                         SQLSMALLINT* outLength) {
  auto* dbc = static_cast<HdbcTable*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  dbc->errors.clear();
  switch (info) {
    case SQL_DRIVER_NAME:
      return infoText(&dbc->errors, dbc->options.reportMSDriverName ? std::wstring(L"SQLSRV32.DLL") : moduleFileName(),
                      value, length, outLength);
    case SQL_DRIVER_VER:
      return infoText(&dbc->errors, widen(getFileVersionString()), value, length, outLength);
    case SQL_TXN_ISOLATION_OPTION: {
      SQLRETURN rc = REAL(SQLGetInfoW)(dbc->real, info, value, length, outLength);
      if (dbc->server2005 && succeeded(rc)) {
        if (value) *static_cast<SQLUINTEGER*>(value) |= kSnapshot;
        if (outLength) *outLength = 4;
      }
      return rc;
    }
    case SQL_DRIVER_HSTMT:
    case SQL_DRIVER_HDESC: {
      // *value comes in as this driver's handle (the wrapper the driver
      // manager got from the mapper): the platform is asked about its own
      // handle, and the answer is the wrapper again. A handle not of this
      // connection reaches it as a null handle.
      if (!value) return REAL(SQLGetInfoW)(dbc->real, info, value, length, outLength);
      void* given = *static_cast<void**>(value);
      void* wrapper = nullptr;
      void* real = nullptr;
      {
        std::lock_guard<std::recursive_mutex> hold(dbc->lock);
        const WyArray& list = info == SQL_DRIVER_HSTMT ? dbc->statements : dbc->descriptors;
        for (ulong i = 0; i < list.count && !wrapper; ++i)
          if (list.slots[i] == given) {
            wrapper = given;
            real = info == SQL_DRIVER_HSTMT ? static_cast<HstmtTable*>(given)->real
                                            : static_cast<HdescTable*>(given)->real;
          }
      }
      *static_cast<void**>(value) = real;
      SQLRETURN rc = REAL(SQLGetInfoW)(dbc->real, info, value, length, outLength);
      if (succeeded(rc) && wrapper) {
        *static_cast<void**>(value) = wrapper;
        if (outLength) *outLength = sizeof(SQLULEN);
      }
      return rc;
    }
    case kInfo1029:
      if (value) *static_cast<SQLUINTEGER*>(value) = 7;
      if (outLength) *outLength = 4;
      return SQL_SUCCESS;
    default:
      return REAL(SQLGetInfoW)(dbc->real, info, value, length, outLength);
  }
}
