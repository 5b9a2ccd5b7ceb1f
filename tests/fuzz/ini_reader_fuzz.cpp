// The INI profile reader on any file: the section list, each section's key
// list and values, and the UTF-16 look-up, read from a file the input is
// written into.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/fuzz/input_file.h"
#include "util/base/wy_error.h"
#include "util/base/wy_ini.h"

// Names found by one look-up become the arguments of the next, so the input itself decides which
// sections and keys are asked for. The path is made once per process and its file rewritten for
// each input; an input that cannot be written is dropped before the error list is installed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = marl::fuzz::PrivateFilePath("fuzz.ini");
  if (!marl::fuzz::WriteInput(path, data, size)) return 0;
  WyErrorList errors(nullptr, 1);
  WyErrorKeeper::setErrorList(&errors);
  {
    // The inner block ends the cache's life while the error list is still installed.
    WyIniFileCache cache;
    if (cache.bosWyIniOpen(reinterpret_cast<const uchar*>(path.c_str()), 0) == 0) {
      uchar sections[4096], keys[4096], value[512];
      ulong n = cache.bosGetProfileString(nullptr, nullptr, nullptr, sections, sizeof sections, 1);
      int seen = 0;
      // Names lie end to end, each closed by a NUL, and an empty one stops the loop: for "ab", "c"
      // i goes 0, 3, 5.
      for (ulong i = 0; i < n && sections[i] != 0 && seen < 16; i += std::strlen(reinterpret_cast<char*>(sections + i)) + 1, ++seen) {
        const uchar* section = sections + i;
        ulong k = cache.bosGetProfileString(section, nullptr, reinterpret_cast<const uchar*>(""), keys, sizeof keys, 1);
        int keysSeen = 0;
        for (ulong j = 0; j < k && keys[j] != 0 && keysSeen < 16; j += std::strlen(reinterpret_cast<char*>(keys + j)) + 1, ++keysSeen) {
          cache.bosGetProfileString(section, keys + j, reinterpret_cast<const uchar*>("d"), value, sizeof value, 1);
          cache.bosGetProfileInt(section, keys + j, 7);
        }
        // Reuses keys, so it must follow the loop that passes pointers into it.
        cache.bosGetProfileSection(section, keys, sizeof keys);
      }
      static const ushort kOdbc[] = {'O', 'D', 'B', 'C', 0}, kDir[] = {'I', 'n', 's', 't', 'a', 'l', 'l', 'D', 'i', 'r', 0};
      ushort wide[256];
      cache.bosGetProfileStringW(kOdbc, kDir, kOdbc, wide, 256);
    }
  }
  WyErrorKeeper::giveUpErrorList();
  return 0;
}
