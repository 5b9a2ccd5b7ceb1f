#include "driver/sqltext/parameter_markers.h"

#include "driver/core/diagnostics.h"
#include "driver/core/heap.h"

#include "driver/sqltext/sql_lexer.h"

int32_t SkipToMarker(SQLWCHAR target, const SQLWCHAR* text, int32_t length, int foldCase,
                     int skipParentheses) {
  if (text == nullptr || length <= 0) return length < 0 ? 0 : length;
  const SQLWCHAR other = target > 0x60 ? static_cast<SQLWCHAR>(target - 0x20)
                                       : static_cast<SQLWCHAR>(target + 0x20);
  // Strings, names and comments are read as the server reads them.
  int32_t p = 0;
  while (p < length) {
    const int32_t end = SqlRunEnd(text, length, p);
    if (end > p) {
      p = end;
      continue;
    }
    const SQLWCHAR u = text[p];
    if (u == '(') {
      if (skipParentheses) {
        int depth = 1;
        int32_t i = p + 1;
        while (i < length && depth > 0) {
          const int32_t skipped = SqlRunEnd(text, length, i);
          if (skipped > i) {
            i = skipped;
            continue;
          }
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
