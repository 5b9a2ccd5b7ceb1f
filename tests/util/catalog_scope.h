// Opens the library's own message catalog for one scope, so that error
// texts carry their parameters; the install directory is put back after.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "util/base/os_layer_library.h"

class CatalogScope {
 public:
  // The old install directory is copied before bosSetInstallDir replaces it, so the destructor can
  // put it back.
  CatalogScope() : saved_(InstallDirLocation) {
    char dir[] = "/tmp/marl_catalog_XXXXXX";
    // On failure dir_ stays empty, which later makes the destructor skip the file removal.
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::string at = dir_;
    // Each directory is created inside the previous one, so the order matters.
    for (const char* part : {"/locale", "/en_US", "/LC_MESSAGES"}) {
      at += part;
      mkdir(at.c_str(), 0700);
    }
    std::ifstream in(MARL_UTIL_CATALOG, std::ios::binary);
    std::ofstream(at + "/marl27r.mo", std::ios::binary) << in.rdbuf();
    bosSetInstallDir(reinterpret_cast<const uchar*>(dir_.c_str()));
    bosLoadResourceDLL(nullptr, 0, nullptr, &refs_);
  }
  ~CatalogScope() {
    bosFreeResourceDLL(nullptr, &refs_);
    bosSetInstallDir(reinterpret_cast<const uchar*>(saved_.c_str()));
    if (!dir_.empty()) {
      std::string mo = dir_ + "/locale/en_US/LC_MESSAGES";
      std::remove((mo + "/marl27r.mo").c_str());
      // rmdir removes only empty directories, so the file goes first and then the deepest
      // directory upwards.
      for (const std::string& d : {mo, dir_ + "/locale/en_US", dir_ + "/locale", dir_}) rmdir(d.c_str());
    }
  }
  CatalogScope(const CatalogScope&) = delete;
  CatalogScope& operator=(const CatalogScope&) = delete;
  // The constructor reports no failure, so callers ask here whether a catalog is open.
  bool open() const { return CatFD != kNoCatalog; }

 private:
  std::string saved_, dir_;
  ulong refs_ = 0;
};
