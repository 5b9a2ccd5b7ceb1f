// A module with the utility library linked in that loads a library by bare
// name, as a package library loads its sibling.
#include "util/base/os_layer_library.h"

extern "C" void* marlTestLoadFromCaller(const char* name) {
  return bosLoadLibrary(reinterpret_cast<const uchar*>(name), 1);
}
