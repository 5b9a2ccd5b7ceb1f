// The scanners on any text: every token kind of the 8-bit scanner (with the
// options a byte picks), delimited reads, list splitting, and the UTF-16
// scanner over byte pairs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/base/wy_array.h"
#include "util/base/wy_error.h"
#include "util/text/wy_scanner.h"

namespace {

template <class S, class T>
void Walk(S& s, T& t, uint8_t shape) {
  // Every call moves on or ends; the bound only guards against a scanner
  // that stopped moving (which libFuzzer then reports as a time-out).
  for (size_t steps = 0; steps < (s.length + 2) * 2; ++steps) {
    if (shape & 0x40)
      s.getDelimitedToken(t, ';');
    else
      s.getToken(t, static_cast<SearchType>(shape % 3));
    if (t.kind == kWyTokEnd) break;
    if ((shape & 0x40) && s.position < s.length) ++s.position;  // past the delimiter
  }
}

template <class S>
void Configure(S& s, uint8_t shape) {
  s.braceGrouping = (shape >> 2) & 1;
  s.parenGrouping = (shape >> 3) & 1;
  s.skipComments = (shape >> 4) & 1;
  s.commentsAsTokens = (shape >> 5) & 1;
  s.braceEscape = (shape >> 7) & 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  WyErrorList errors(nullptr, 1);
  WyErrorKeeper::setErrorList(&errors);
  const uint8_t shape = data[0];
  std::vector<uchar> text(data + 1, data + size);
  {
    WyScanner s(text.data(), text.size(), (shape & 0x80) ? wyCPUTF8 : wyCPLocale);
    Configure(s, shape);
    WyToken t;
    Walk(s, t, shape);
    s.setScanString(text.data(), text.size());
    WyArray list;
    list.flags |= WyArray::kOwnsElements;
    s.parseListWyString(&list, ',');
  }
  std::vector<ushort> wide;
  for (size_t i = 1; i + 1 < size; i += 2) wide.push_back(static_cast<ushort>(data[i] | (data[i + 1] << 8)));
  {
    WyScannerW s(wide.data(), wide.size());
    Configure(s, shape);
    WyTokenW t;
    Walk(s, t, shape);
  }
  WyErrorKeeper::giveUpErrorList();
  return 0;
}
