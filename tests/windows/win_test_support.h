// Helpers of the Windows tests: paths beside the test program, a scratch
// directory, and output of a command run through the system's shell.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "windows/lib/win_layer.h"

// The directory of the running program, with a trailing backslash.
inline std::string programDirectory() {
  char path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string s(path, n);
  return s.substr(0, s.find_last_of('\\') + 1);
}

// A fresh directory under the temporary directory, removed with its files
// (one level) at the end of the scope.
struct ScratchDirectory {
  ScratchDirectory() {
    char base[MAX_PATH + 1];
    GetTempPathA(sizeof base, base);
    char name[MAX_PATH + 1];
    std::snprintf(name, sizeof name, "%sw0test_%lu_%lu", base, GetCurrentProcessId(), GetTickCount());
    path = name;
    CreateDirectoryA(path.c_str(), nullptr);
  }
  ~ScratchDirectory() {
    WIN32_FIND_DATAA f;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &f);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::string p = path + "\\" + f.cFileName;
        if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          if (f.cFileName[0] != '.') RemoveDirectoryA(p.c_str());
        } else {
          DeleteFileA(p.c_str());
        }
      } while (FindNextFileA(h, &f));
      FindClose(h);
    }
    RemoveDirectoryA(path.c_str());
  }
  std::string path;
};

// Standard output of a command (run by the system's command interpreter).
inline std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* p = _popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  _pclose(p);
  return out;
}

// The resource library beside the test program, through the stub marl27.dll
// standing for the mapper.
struct LoadedResources {
  LoadedResources() {
    stub = LoadLibraryA((programDirectory() + "marl27.dll").c_str());
    MapperInstance = stub;
    if (acquireResourceModule() == 0) module = ResourceModule;
  }
  ~LoadedResources() {
    if (module) releaseResourceModule();
    MapperInstance = nullptr;
    if (stub) FreeLibrary(stub);
  }
  HMODULE stub = nullptr;
  HMODULE module = nullptr;
};
