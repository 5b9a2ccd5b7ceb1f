// Looks for bytes left behind on the stack by calls that have returned: the
// region below the caller's frame is where their frames were. Tests of
// secrets call it right after the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace marl::test {

// Bytes of the stack below the caller that are searched.
inline constexpr size_t kStackResidueDepth = 1024 * 1024;

// The number of places in the dead stack where needle occurs.
__attribute__((noinline, no_sanitize_address)) inline int StackResidueCount(const void* needle, size_t n) {
  const auto* want = static_cast<const unsigned char*>(needle);
  const volatile unsigned char* top = static_cast<const volatile unsigned char*>(__builtin_frame_address(0));
  const volatile unsigned char* low = top - kStackResidueDepth;
  int found = 0;
  for (const volatile unsigned char* p = low; p + n <= top; ++p) {
    if (p[0] != want[0]) continue;
    size_t i = 1;
    while (i < n && p[i] == want[i]) ++i;
    if (i == n) ++found;
  }
  return found;
}

// UTF-16LE bytes of an ASCII text.
inline std::string Utf16Bytes(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

}  // namespace marl::test
