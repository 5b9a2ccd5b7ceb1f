// Line reshaping of the owning strings: breaking long lines at blanks and
// folding line breaks, tabs and carriage returns into blanks outside
// quoted regions, and stripping SQL comments.
#include <cstring>

#include "util/base/wy_string.h"

namespace {

// Tracks quoted regions: any of the three quote characters opens one
// outside, only the same one closes it.
struct QuoteState {
  QuoteState(ushort a, ushort b, ushort c) : q{a, b, c} {}
  // Feeds one character; true when it lies inside a quoted region (the
  // quotes themselves included).
  bool feed(unsigned ch) {
    if (q[0] == 0) return false;
    if (open != 0) {
      if (ch == open) open = 0;
      return true;
    }
    for (ushort x : q)
      if (x != 0 && ch == x) {
        open = x;
        return true;
      }
    return false;
  }
  ushort q[3];
  unsigned open = 0;
};

template <class U>
ulong textLength(const U* buf, ulong len) {
  if (buf == nullptr) return 0;
  ulong n = 0;
  while (n < len && buf[n] != 0) ++n;
  return n;
}

// Replaces the string's text by out when changed; bytes after a NUL that
// ended the scan at n are kept.
template <class S>
int commit(S& str, S& out, ulong n) {
  if (n < str.length && out.concat(str.buffer + n, str.length - n) != 0) return 1;
  str.length = 0;
  if (str.concat(out.buffer, out.length) != 0) return 1;
  str.buffer[str.length] = 0;  // concat leaves room for it
  return 0;
}

template <class S, class U>
int breakLines(S& str, ulong width, ushort q1, ushort q2, ushort q3) {
  ulong n = textLength(str.buffer, str.length);
  if (n <= width) return 0;
  const U* t = str.buffer;
  S out;
  if (out.initialize(n + 101) != 0) return 1;
  QuoteState quotes(q1, q2, q3);
  ulong lineStart = 0, candidate = 0, count = 0;
  bool changed = false;
  for (ulong i = 0; i < n; ++i) {
    bool quoted = quotes.feed(t[i]);
    ++count;
    if (t[i] == ' ' && !quoted) candidate = i;
    if (count > width && candidate > lineStart) {
      if (out.concat(t + lineStart, candidate - lineStart) != 0 || out.concat(static_cast<U>('\n')) != 0) return 1;
      lineStart = candidate + 1;
      count = i - candidate;
      changed = true;
    }
  }
  if (!changed) return 0;
  if (out.concat(t + lineStart, n - lineStart) != 0) return 1;
  return commit(str, out, n);
}

// Drops each unquoted character of the class, writing one blank for a run
// that is not at the end.
template <class S, class U, class Pred>
int foldRuns(S& str, ushort q1, ushort q2, ushort q3, Pred inClass) {
  ulong n = textLength(str.buffer, str.length);
  const U* t = str.buffer;
  S out;
  if (out.initialize(n + 1) != 0) return 1;
  QuoteState quotes(q1, q2, q3);
  bool changed = false;
  for (ulong i = 0; i < n; ++i) {
    bool quoted = quotes.feed(t[i]);
    if (!quoted && inClass(t[i])) {
      changed = true;
      if (i + 1 < n && !inClass(t[i + 1]) && out.concat(static_cast<U>(' ')) != 0) return 1;
      continue;
    }
    if (out.concat(t[i]) != 0) return 1;
  }
  return changed ? commit(str, out, n) : 0;
}

bool isNewline(unsigned c) { return c == '\n'; }
bool isTab(unsigned c) { return c == '\t'; }
bool isLineEnd(unsigned c) { return c == '\n' || c == '\r'; }

}  // namespace

int WyString::insertLineBreaks(ulong width, ushort q1, ushort q2, ushort q3) {
  return breakLines<WyString, uchar>(*this, width, q1, q2, q3);
}
int WyString::removeLineBreaks(ushort q1, ushort q2, ushort q3) {
  return foldRuns<WyString, uchar>(*this, q1, q2, q3, isNewline);
}
int WyString::removeTabs(ushort q1, ushort q2, ushort q3) { return foldRuns<WyString, uchar>(*this, q1, q2, q3, isTab); }
int WyString::removeLineFeeds(ushort q1, ushort q2, ushort q3) {
  return foldRuns<WyString, uchar>(*this, q1, q2, q3, isLineEnd);
}

int WyStringW::insertLineBreaks(ulong width, ushort q1, ushort q2, ushort q3) {
  return breakLines<WyStringW, ushort>(*this, width, q1, q2, q3);
}
int WyStringW::removeLineBreaks(ushort q1, ushort q2, ushort q3) {
  return foldRuns<WyStringW, ushort>(*this, q1, q2, q3, isNewline);
}
int WyStringW::removeTabs(ushort q1, ushort q2, ushort q3) {
  return foldRuns<WyStringW, ushort>(*this, q1, q2, q3, isTab);
}
int WyStringW::removeLineFeeds(ushort q1, ushort q2, ushort q3) {
  return foldRuns<WyStringW, ushort>(*this, q1, q2, q3, isLineEnd);
}

int WyString::removeComments() {
  ulong n = textLength(buffer, length);
  ulong w = 0;  // text is compacted in place: w never passes the read index
  uchar quote = 0;
  for (ulong i = 0; i < n;) {
    uchar c = buffer[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      buffer[w++] = buffer[i++];
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      buffer[w++] = buffer[i++];
      continue;
    }
    if (c == '-' && i + 1 < n && buffer[i + 1] == '-') {
      while (i < n && buffer[i] != '\n') ++i;  // the newline stays
      continue;
    }
    if (c == '/' && i + 1 < n && buffer[i + 1] == '*') {
      // The close is searched from the opening's own position, so "/*/"
      // is a whole comment; an open one runs to the end.
      ulong j = i + 1;
      while (j + 1 < n && !(buffer[j] == '*' && buffer[j + 1] == '/')) ++j;
      i = j + 1 < n ? j + 2 : n;
      continue;
    }
    buffer[w++] = buffer[i++];
  }
  if (w != n) {
    std::memmove(buffer + w, buffer + n, length - n);
    length -= n - w;
    if (capacity > length) buffer[length] = 0;
  }
  return 0;
}
