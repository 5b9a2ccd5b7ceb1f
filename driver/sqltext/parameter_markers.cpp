#include "driver/sqltext/parameter_markers.h"

#include "driver/core/diagnostics.h"
#include "driver/core/heap.h"

#include "driver/sqltext/sql_lexer.h"

int32_t SkipToMarker(SQLWCHAR target, const SQLWCHAR* text, int32_t length, int foldCase,
                     int skipParentheses) {
  if (text == nullptr || length <= 0) return length < 0 ? 0 : length;
  const SQLWCHAR other = target > 0x60 ? static_cast<SQLWCHAR>(target - 0x20)
                                       : static_cast<SQLWCHAR>(target + 0x20);
  // The lexer's tokens: strings, names and comments are passed over whole;
  // the target (punctuation, a token of its own) is looked for in the rest.
  SqlLexer lexer(text, length);
  SqlToken t;
  while (lexer.Next(&t)) {
    if (t.IsOpaque()) continue;
    const SQLWCHAR u = text[t.start];
    if (u == '(') {
      if (!skipParentheses) continue;
      int depth = 1;
      while (depth > 0 && lexer.Next(&t)) {
        if (t.kind != SqlTokenKind::kOther) continue;
        if (text[t.start] == '(') ++depth;
        else if (text[t.start] == ')') --depth;
      }
      if (depth > 0) return length;
      continue;
    }
    if (u == target || (foldCase && u == other)) return t.start;
  }
  return length;
}
