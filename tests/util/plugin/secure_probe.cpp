// Loads a library by name the way a package library would and prints where
// it came from, so that a test can run it with raised rights.
// Usage: secure_probe <install dir or "-"> <name>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/auxv.h>

#include "util/base/os_layer_library.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "-") != 0) bosSetInstallDir(reinterpret_cast<const uchar*>(argv[1]));
  void* h = bosLoadLibrary(reinterpret_cast<const uchar*>(argv[2]), 1);
  Dl_info info{};
  void* symbol = h ? dlsym(h, "marlTestPluginAnswer") : nullptr;
  const char* from = symbol && dladdr(symbol, &info) && info.dli_fname ? info.dli_fname : "none";
  std::printf("%lu %s\n", getauxval(AT_SECURE), from);
  std::fflush(stdout);  // before any exit-time checking of a sanitized build
  return 0;
}
