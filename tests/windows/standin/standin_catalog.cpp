// Control of the stand-in for the catalog tests: the ODBC version its
// environments report, and the full text of each SQLExecDirectW.
#include "standin_catalog.h"

#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "standin_api.h"

namespace {

// Holds, behind one lock, the ODBC version reported for environments and the text and running
// count of noted executions. The driver-side functions record each text and answer the version
// attribute, while the exported ones let a test set the version and read the record back.
std::mutex sCatalogLock;
int sOdbcVersion = SQL_OV_ODBC3;
std::wstring sLastExecText;
int sExecCount = 0;

}  // namespace

void standinNoteExecText(const SQLWCHAR* text, SQLINTEGER length) {
  std::lock_guard<std::mutex> hold(sCatalogLock);
  ++sExecCount;
  if (!text) {
    sLastExecText.clear();
    return;
  }
  const auto* t = reinterpret_cast<const wchar_t*>(text);
  // A negative length other than SQL_NTS stores an empty text instead of turning into a huge
  // size_t.
  sLastExecText.assign(t, length == SQL_NTS ? std::wcslen(t) : static_cast<size_t>(length < 0 ? 0 : length));
}

int standinAnswerEnvAttr(SQLINTEGER attribute, SQLPOINTER value) {
  if (attribute != SQL_ATTR_ODBC_VERSION || !value) return 0;
  std::lock_guard<std::mutex> hold(sCatalogLock);
  *static_cast<SQLINTEGER*>(value) = sOdbcVersion;
  return 1;
}

extern "C" {

void standinSetOdbcVersion(int version) {
  std::lock_guard<std::mutex> hold(sCatalogLock);
  sOdbcVersion = version;
}

int standinExecText(wchar_t* out, int capacity) {
  std::lock_guard<std::mutex> hold(sCatalogLock);
  const int n = static_cast<int>(sLastExecText.size());
  if (out && capacity > 0) {
    // With capacity 4 and a text of 6 units, 3 units and the terminator are written, yet 6 is
    // returned.
    const int copied = n < capacity - 1 ? n : capacity - 1;
    std::memcpy(out, sLastExecText.data(), static_cast<size_t>(copied) * sizeof(wchar_t));
    out[copied] = 0;
  }
  return n;
}

int standinExecCount() {
  std::lock_guard<std::mutex> hold(sCatalogLock);
  return sExecCount;
}

}  // extern "C"
