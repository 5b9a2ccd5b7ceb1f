// Builds the packed table form (text, NUL, 2-byte number; an empty text
// ends it) that grammar and keyword tables use.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/base/wy_types.h"

struct PackedTable {
  PackedTable(std::initializer_list<std::pair<const char*, short>> entries) {
    for (const auto& [text, number] : entries) {
      bytes.append(text);
      bytes.push_back('\0');
      char n[2];
      std::memcpy(n, &number, 2);
      bytes.append(n, 2);
    }
    bytes.push_back('\0');
  }
  const uchar* data() const { return reinterpret_cast<const uchar*>(bytes.data()); }
  std::string bytes;
};
