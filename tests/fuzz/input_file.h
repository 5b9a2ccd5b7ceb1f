// For targets whose reader takes a path: each input written into one file
// of a private directory made once per process.
#ifndef MARL_TESTS_FUZZ_INPUT_FILE_H
#define MARL_TESTS_FUZZ_INPUT_FILE_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace marl::fuzz {

// `name` inside a fresh directory under /tmp; empty when none could be made.
inline std::string PrivateFilePath(const char* name) {
  char dir[] = "/tmp/marl-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  return std::string(dir) + "/" + name;
}

// Writes the input into `path`; false when it could not.
inline bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  if (path.empty()) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool whole = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && whole;
}

}  // namespace marl::fuzz

#endif  // MARL_TESTS_FUZZ_INPUT_FILE_H
