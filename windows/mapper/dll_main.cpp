// Process attach and detach, the binding of the platform driver, the brand
// word and the type-information SQL groups.
#include <cstring>

#include "util/base/wy_thread.h"
#include "util/text/unicode_port.h"
#include "windows/lib/win_layer.h"
#include "windows/mapper/mapper.h"

RealDriverEntries RealDriverEntryTable;
int OdbcVersionSeen = 2;
TypeInfoSqlGroup TypeInfoSqlGroups[4];

// The brand area is writable data so that the brand can be changed in the
// built DLL; the word is read from it at load.
char BrandArea[128] = "[Zel][ODBC ";
mapper::Brand MapperBrand;

void initBrandWord() { mapper::brandFromArea(BrandArea, sizeof BrandArea, &MapperBrand); }

namespace {
// Runs as a static initialiser, before DllMain sees the attach.
struct BrandWordInit {
  BrandWordInit() { initBrandWord(); }
} sBrandWordInit;
}  // namespace

// The project's one version text, as every library of the package answers.
extern "C" const char* getFileVersionString() { return MARL_VERSION_STRING; }

int loadRealDriver() {
  // Only the system directory's copy: a DLL of that name beside the
  // application or in the current directory is never taken.
  HMODULE module = LoadLibraryExW(L"SQLSRV32.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return 0;
  RealDriverEntries table{};
  table.module = module;
  int complete = 1;
#define MAPPER_BIND(name)                                                                  \
  table.name = reinterpret_cast<decltype(table.name)>(                                     \
      reinterpret_cast<void*>(GetProcAddress(module, #name)));                             \
  if (!table.name) complete = 0;
  MAPPER_REAL_ENTRIES(MAPPER_BIND)
#undef MAPPER_BIND
  // A driver that lacks an entry point is refused as a whole: no export is
  // left with a null slot to call. The library stays loaded either way.
  if (!complete) return 0;
  RealDriverEntryTable = table;
  return 1;
}

void loadTypeInfoSqlGroups(HMODULE module, TypeInfoSqlGroup* groups, int capacity) {
  struct Range {
    unsigned first, last;
  };
  static const Range kGroups[4] = {{230, 265}, {210, 211}, {212, 213}, {214, 215}};
  for (int g = 0; g < 4; ++g) {
    TypeInfoSqlGroup& group = groups[g];
    group.length = 0;
    group.text[0] = 0;
    for (unsigned id = kGroups[g].first; id <= kGroups[g].last; ++id) {
      int room = capacity - group.length;
      if (room <= 1) break;
      group.length += winLoadStringW(module, id, group.text + group.length, room);
    }
  }
}

namespace {

void attachThreadState() {
  for (unsigned i = 1; i < wyTaskSlotCount; ++i) mdsSetPerTaskData(static_cast<PerTaskData>(i), static_cast<void*>(nullptr));
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: {
      MapperInstance = instance;
      // No setlocale here: the C run-time's state belongs to the host
      // process; text conversions use CP_ACP through Win32.
      if (!loadRealDriver()) {
        SetLastError(ERROR_DLL_INIT_FAILED);
        return FALSE;
      }
      attachThreadState();
      if (!mdsPerThreadInit()) {
        WyErrorKeeper::addMemoryError();
        return FALSE;
      }
      bosLoadResourceDLL(instance, 0, reinterpret_cast<void**>(&ResourceModule), &ResourceModuleCount);
      loadTypeInfoSqlGroups(instance, TypeInfoSqlGroups, 8192);
      return TRUE;
    }
    case DLL_PROCESS_DETACH:
      // At process exit (reserved set) nothing is released. SQLSRV32.DLL is
      // never freed: handles of it may outlive the mapper.
      if (reserved == nullptr) {
        unbindInstallerProfileApi();
        wyFreeStaticErrorTexts();
        releaseMapperMemoryErrorText();
        mdsDeleteThreadInfoList();
        u_cleanup();
        bosFreeResourceDLL(reinterpret_cast<void**>(&ResourceModule), &ResourceModuleCount);
      }
      return TRUE;
    default:
      return TRUE;
  }
}
