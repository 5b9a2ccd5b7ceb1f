// The locale's multibyte text through the C library (Linux). The Windows
// build has its own over the ANSI code page (windows/lib).
#ifndef _WIN32

#include <climits>
#include <cstdlib>

#include "util/text/unicode_port.h"

static_assert(sizeof(wchar_t) == 4, "the C library's wide characters hold whole code points here");

int uportLocaleCharSize(const unsigned char* p, size_t left) {
  return std::mblen(reinterpret_cast<const char*>(p), left < MB_CUR_MAX ? left : MB_CUR_MAX);
}

int uportLocaleDecode(const unsigned char* p, size_t left, uint32_t* codePoint) {
  wchar_t wc = 0;
  std::mbtowc(nullptr, nullptr, 0);
  int n = std::mbtowc(&wc, reinterpret_cast<const char*>(p), left < MB_CUR_MAX ? left : MB_CUR_MAX);
  *codePoint = n < 0 ? 0 : static_cast<uint32_t>(wc);
  return n;
}

int uportLocaleEncode(uint32_t codePoint, char* out) {
  std::wctomb(nullptr, 0);
  return std::wctomb(out, static_cast<wchar_t>(codePoint));
}

size_t uportLocaleMaxCharSize() { return MB_CUR_MAX; }

#endif
