#include "driver/sqltext/parameter_markers.h"

#include "driver/core/diagnostics.h"
#include "driver/core/heap.h"

namespace {

// Index just past the closing unit of a string or identifier opened at
// open; doubled closing units stay inside. length when it is not closed.
int32_t SkipQuoted(const SQLWCHAR* text, int32_t length, int32_t open, SQLWCHAR closing) {
  int32_t i = open + 1;
  while (i < length) {
    if (text[i] == closing) {
      if (i + 1 < length && text[i + 1] == closing) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return length;
}

}  // namespace

int32_t SkipToMarker(SQLWCHAR target, const SQLWCHAR* text, int32_t length, int foldCase,
                     int skipParentheses) {
  if (text == nullptr || length <= 0) return length < 0 ? 0 : length;
  const SQLWCHAR other = target > 0x60 ? static_cast<SQLWCHAR>(target - 0x20)
                                       : static_cast<SQLWCHAR>(target + 0x20);
  int32_t p = 0;
  while (p < length) {
    const SQLWCHAR u = text[p];
    const SQLWCHAR next = p + 1 < length ? text[p + 1] : 0;
    if (u == '\'' || u == '"') {
      p = SkipQuoted(text, length, p, u);
      continue;
    }
    if (u == '[') {
      p = SkipQuoted(text, length, p, ']');
      continue;
    }
    if (u == '/' && next == '*') {
      int32_t i = p + 2;
      while (i + 1 < length && !(text[i] == '*' && text[i + 1] == '/')) ++i;
      if (i + 1 >= length) return length;
      p = i + 2;
      continue;
    }
    if (u == '/' && next == '-') {
      ++p;
      continue;
    }
    if (u == '-' && next == '-') {
      // "--(*" and "*)--" delimit the alternative escape syntax, not comments.
      const bool opensEscape = p + 3 < length && text[p + 2] == '(' && text[p + 3] == '*';
      const bool closesEscape = p >= 2 && text[p - 2] == '*' && text[p - 1] == ')';
      if (!opensEscape && !closesEscape) {
        int32_t i = p + 2;
        while (i < length && text[i] != '\n' && text[i] != '\r') ++i;
        if (i >= length) return length;
        p = i + 1;
        continue;
      }
    } else if (u == '(') {
      if (skipParentheses) {
        int depth = 1;
        int32_t i = p + 1;
        while (i < length && depth > 0) {
          if (text[i] == '(') ++depth;
          else if (text[i] == ')') --depth;
          ++i;
        }
        if (depth > 0) return length;
        p = i;
      } else {
        ++p;
      }
      continue;
    }
    if (u == target || (foldCase && u == other)) return p;
    ++p;
  }
  return length;
}
