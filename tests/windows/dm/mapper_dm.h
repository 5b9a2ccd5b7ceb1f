// A small driver manager for the mapper's tests: loads marl27.dll by its
// absolute path and reaches its exports and the stand-in's control
// interface through GetProcAddress.
#pragma once

#include <windows.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <string>

#include "standin/standin_api.h"
#include "windows/mapper/entry_names.h"

// The mapper's build directory as a Windows path (wine maps / to Z:).
inline std::wstring mapperDirectory() {
  std::string unix = MARL_MAPPER_DIR;
  std::wstring path = L"Z:";
  for (char c : unix) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return path + L"\\";
}

// The entry list is expanded twice, once to declare the pointers and once to bind them, so both
// stay in step. Each pointer takes its type from the ODBC headers through decltype.
struct MapperDm {
  HMODULE module = nullptr;
  DWORD loadError = 0;
#define MAPPER_DM_SLOT(name) decltype(&::name) name = nullptr;
  MAPPER_REAL_ENTRIES(MAPPER_DM_SLOT)
#undef MAPPER_DM_SLOT
  const char* (*getFileVersionString)() = nullptr;

  bool load() {
    module = LoadLibraryW((mapperDirectory() + L"marl27.dll").c_str());
    if (!module) {
      // The code is fetched at once, before another call can overwrite it.
      loadError = GetLastError();
      return false;
    }
#define MAPPER_DM_BIND(name) \
  name = reinterpret_cast<decltype(name)>(reinterpret_cast<void*>(GetProcAddress(module, #name)));
    // An export that is not found leaves its pointer null; load() still returns true, since it
    // reports only whether the module loaded.
    MAPPER_REAL_ENTRIES(MAPPER_DM_BIND)
    MAPPER_DM_BIND(getFileVersionString)
#undef MAPPER_DM_BIND
    return true;
  }
};

struct StandinControl {
  StandinReset reset = nullptr;
  StandinSetNextResult setNextResult = nullptr;
  StandinFailNextAlloc failNextAlloc = nullptr;
  StandinQueueDiag queueDiag = nullptr;
  StandinSetInfo setInfo = nullptr;
  StandinCallCount callCount = nullptr;
  StandinLastCall lastCall = nullptr;
  StandinIsPlatformHandle isPlatformHandle = nullptr;
  StandinLiveHandles liveHandles = nullptr;

  bool bind() {
    // This finds a module already in the process and loads nothing, so the mapper must have
    // brought in SQLSRV32.DLL before bind() is called.
    HMODULE m = GetModuleHandleW(L"SQLSRV32.DLL");
    if (!m) return false;
#define STANDIN_BIND(field, name) \
  field = reinterpret_cast<decltype(field)>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    STANDIN_BIND(reset, "standinReset")
    STANDIN_BIND(setNextResult, "standinSetNextResult")
    STANDIN_BIND(failNextAlloc, "standinFailNextAlloc")
    STANDIN_BIND(queueDiag, "standinQueueDiag")
    STANDIN_BIND(setInfo, "standinSetInfo")
    STANDIN_BIND(callCount, "standinCallCount")
    STANDIN_BIND(lastCall, "standinLastCall")
    STANDIN_BIND(isPlatformHandle, "standinIsPlatformHandle")
    STANDIN_BIND(liveHandles, "standinLiveHandles")
#undef STANDIN_BIND
    return reset && liveHandles;
  }
  StandinCall last(const char* function) {
    // Zeroed first, because the result of lastCall is not passed on: if it writes nothing, the
    // caller sees zeros.
    StandinCall c{};
    lastCall(function, &c);
    return c;
  }
};
