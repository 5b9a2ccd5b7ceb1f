/*
 * Splits 8-bit and UTF-16 text into tokens, delimited items and lists, with one set of templates
 * serving both WyScanner and WyScannerW through overloads that differ only in how a character is
 * read. Text, scan position and settings live in the scanner; a token is a window into that text,
 * so it lasts only as long as the text does. getTokenT skips white space, classifies the first
 * character and lets a run function extend the token. Phrase matching and list parsing are built
 * on repeated token reads. Changing or inserting text works only with a source string attached,
 * and reloads the scanner's text pointer afterwards.
 */
#include "util/text/wy_scanner.h"

#include <cstring>
#include <type_traits>

#include "util/text/unicode_port.h"

#include "util/base/ram_alloc.h"
#include "util/base/str_compare.h"
#include "util/base/wy_array.h"
#include "util/text/multibyte.h"

namespace {

// A two-character operator is stored as first * 256 + second: '<' is 60 and '>' is 62, so 60 * 256
// + 62 = 15422 is "<>". Each single character must be followed directly by the pairs that begin
// with it, because getTokenT looks for pairs only in the entries right after the single match.
const OperatorInfo kOperators[44] = {
    {'?'},   {','},   {'('},   {')'},   {'.'},   {'='},   {15677}, {15658}, {15676}, {15678}, {'+'},
    {11051}, {'&'},   {9766},  {'|'},   {31868}, {'-'},   {11565}, {'/'},   {12079}, {'*'},   {10794},
    {10813}, {'>'},   {15933}, {'<'},   {15421}, {15422}, {'!'},   {8509},  {8508},  {8510},  {';'},
    {':'},   {'{'},   {'}'},   {'$'},   {'#'},   {'%'},   {'@'},   {'"'},   {'\''},  {'`'},   {0}};

// ASCII white space; wider forms are asked of the character functions.
inline bool asciiSpace(unsigned c) { return c == ' ' || (c >= 9 && c <= 13); }
// Setting bit 0x20 folds upper case onto lower case, so one range test does for both: 'A' (0x41)
// becomes 0x61.
inline bool asciiAlpha(unsigned c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool asciiDigit(unsigned c) { return c >= '0' && c <= '9'; }

// Character access for the two twins: size, class tests and set membership
// of the character at an offset, never reading past the text.
ulong charSize(const WyScanner& s, ulong pos) {
  // The result is at least 1 and at most what is left of the text. A size of 0 from the library
  // would stop the scan from advancing, and a multibyte character cut off by the end of the text
  // would carry the position past the length.
  uchar b = s.text[pos];
  if (b < 0x80 && s.cpType != wyCPUTF16) return 1;
  ulong rest = s.length - pos;
  if (rest == 1) return 1;
  ulong n = wyCharSize(s.text + pos, s.cpType);
  return n == 0 ? 1 : (n > rest ? rest : n);
}
ulong charSize(const WyScannerW& s, ulong pos) {
  // A high surrogate takes the next unit with it, so a pair is never split between tokens; one
  // standing at the very end counts as a single unit.
  ushort u = s.text[pos];
  return u >= 0xD800 && u <= 0xDBFF && pos + 1 < s.length ? 2 : 1;
}

// A padded copy of one character for the library's class tests, which may
// look a few bytes ahead.
struct CharCopy8 {
  // At most 6 bytes are copied into 8 zeroed ones, so at least two zero bytes follow the character
  // even at the end of the text.
  CharCopy8(const WyScanner& s, ulong pos) {
    ulong n = s.length - pos < 6 ? s.length - pos : 6;
    std::memcpy(bytes, s.text + pos, n);
  }
  uchar bytes[8] = {};
};
struct CharCopyW {
  // The third unit stays zero and ends the copy. Two units are enough for a surrogate pair.
  CharCopyW(const WyScannerW& s, ulong pos) {
    units[0] = s.text[pos];
    if (pos + 1 < s.length) units[1] = s.text[pos + 1];
  }
  ushort units[3] = {};
};

bool isWhite(const WyScanner& s, ulong pos) {
  uchar b = s.text[pos];
  if (b < 0x80) return asciiSpace(b);
  return wyIsWhiteSpace(s.text + pos, s.length - pos) != 0;
}
bool isWhite(const WyScannerW& s, ulong pos) {
  ushort u = s.text[pos];
  if (u < 0x80) return asciiSpace(u);
  return wyIsWhiteSpace(CharCopyW(s, pos).units) != 0;
}
bool isAlpha(const WyScanner& s, ulong pos) {
  uchar b = s.text[pos];
  if (b < 0x80) return asciiAlpha(b);
  return wyIsAlpha(CharCopy8(s, pos).bytes, s.cpType) != 0;
}
bool isAlpha(const WyScannerW& s, ulong pos) {
  ushort u = s.text[pos];
  if (u < 0x80) return asciiAlpha(u);
  return wyIsAlpha(CharCopyW(s, pos).units) != 0;
}
bool isAlnum(const WyScanner& s, ulong pos) {
  uchar b = s.text[pos];
  if (b < 0x80) return asciiAlpha(b) || asciiDigit(b);
  return wyIsAlphaNumeric(CharCopy8(s, pos).bytes, s.cpType) != 0;
}
bool isAlnum(const WyScannerW& s, ulong pos) {
  ushort u = s.text[pos];
  if (u < 0x80) return asciiAlpha(u) || asciiDigit(u);
  return wyIsAlphaNumeric(CharCopyW(s, pos).units) != 0;
}
// Takes a code, not an offset. In 8-bit text the code is just a first byte, and Unicode has no
// decimal digits from 0x80 to 0xFF, so there only '0' to '9' pass; UTF-16 text also accepts the
// digits of other scripts.
bool isDigit(unsigned c) { return c < 0x80 ? asciiDigit(c) : u_isdigit(static_cast<UChar32>(c)) != 0; }

template <class Str>
bool inSet(const Str& set, unsigned c) {
  // Compares single codes, which in 8-bit text means the first byte of a character. The set is
  // bounded by its length, and an empty set matches nothing.
  for (ulong i = 0; i < set.length; ++i)
    if (set.buffer[i] == c) return true;
  return false;
}
bool isListStop(unsigned c) { return c == ',' || c == '(' || c == ')' || c == '|'; }

template <class S>
bool isQuote(const S& s, unsigned c) {
  // Zero is ruled out first, so that a quote slot set to 0 is simply unused and does not match a
  // zero character in the text.
  return c != 0 && (c == s.quoteChars[0] || c == s.quoteChars[1] || c == s.quoteChars[2]);
}

// Reads the character at the position: its code (first byte or unit) and
// size; false at the end, which sets the end-of-input state.
template <class S>
bool readChar(S& s, unsigned* code, ulong* size) {
  if (s.position >= s.length) {
    s.endOfInput = 1;
    s.lastCharSize = 0;
    return false;
  }
  *code = s.text[s.position];
  *size = charSize(s, s.position);
  s.position += *size;
  s.lastCharSize = *size;
  return true;
}

template <class S>
void putBack(S& s) {
  // Undoes one readChar. The size is cleared afterwards, so a second call in a row moves nothing;
  // there is just one character of history.
  s.position -= s.lastCharSize;
  s.lastCharSize = 0;
  s.endOfInput = 0;
}

template <class S, class T>
void startToken(S& s, T& t, ulong pos, ulong len, int kind) {
  // The token points into the scanned text and nothing is copied. The cast is needed because the
  // token's buffer is not const while the scanner's text is.
  t.buffer = const_cast<decltype(t.buffer)>(s.text + pos);
  t.length = len;
  t.position = pos;
  t.kind = kind;
}

// Quoted string or escaped group closed by q, the opening already read: a
// doubled q stands for one. Kind 4 when the text ends first.
template <class S, class T>
void quotedRun(S& s, T& t, unsigned q) {
  // Adds to a token that already counts the opening character, and leaves the kind alone when the
  // closing one is found. Both quotes of a doubled pair stay in the token: 'it''s' gives length 7,
  // delimiters included, and any unescaping is left to the caller.
  unsigned c = 0;
  ulong n = 0;
  while (readChar(s, &c, &n)) {
    t.length += n;
    if (c != q) continue;
    if (s.position < s.length && s.text[s.position] == q) {
      ++s.position;
      s.lastCharSize = 1;
      t.length += 1;
      continue;
    }
    return;
  }
  t.kind = kWyTokUnterminated;
}

template <class S, class T>
void matchingRun(S& s, T& t, unsigned open, unsigned close) {
  // Depth starts at 1 for the opening symbol already read. Quoted stretches are passed over whole,
  // so the parenthesis in (a ')' b) does not close the group. The two symbols must differ: the
  // test for the opening one comes first, so with equal symbols the depth would only grow.
  unsigned depth = 1, c = 0;
  ulong n = 0;
  while (readChar(s, &c, &n)) {
    t.length += n;
    if (isQuote(s, c)) {
      quotedRun(s, t, c);
      if (t.kind == kWyTokUnterminated) return;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return;
    }
  }
  t.kind = kWyTokUnterminated;
}

// The comment whose first character (at t's start) has been read.
template <class S, class T>
void commentRun(S& s, T& t) {
  // The first character tells the two forms apart. For "--ab" and a line feed the token has length
  // 4, while the position moves on 5 to the start of the next line; a carriage return before the
  // line feed stays in the token.
  unsigned first = t.buffer[0], c = 0;
  ulong n = 0;
  readChar(s, &c, &n);  // the second marker character
  t.length += n;
  if (first == '-') {
    while (s.position < s.length && s.text[s.position] != 10) {
      readChar(s, &c, &n);
      t.length += n;
    }
    if (s.position < s.length) ++s.position;  // the line feed is dropped
    return;
  }
  while (readChar(s, &c, &n)) {
    t.length += n;
    if (c == '*' && s.position < s.length && s.text[s.position] == '/') {
      ++s.position;
      s.lastCharSize = 1;
      t.length += 1;
      return;
    }
  }
}

template <class S>
bool belongs(const S& s, int kind, unsigned c, ulong pos) {
  // An identifier accepts '#' and '$' on top of what a word accepts. A delimiter set replaces the
  // usual word rule altogether: with ';' as the set, "a b;c" starts with the word "a b", inner
  // space included.
  switch (kind) {
    case kWyTokListItem:
      return c > 32 && !isListStop(c);
    case kWyTokIdentifier:
      if (isAlnum(s, pos) || c == '_' || c == '#' || c == '$') return true;
      [[fallthrough]];
    case kWyTokWord:
      if (s.delimiterSet.length > 0) return !inSet(s.delimiterSet, c);
      return isAlnum(s, pos) || c == '_' || inSet(s.validMiddleChars, c);
    default:
      return false;
  }
}

template <class S, class T>
void run(S& s, T& t) {
  // Extends the token while characters fit its kind and stops in front of the first that does not,
  // leaving that one unread.
  while (s.position < s.length) {
    ulong pos = s.position;
    unsigned c = s.text[pos];
    ulong n = charSize(s, pos);
    bool take;
    if (t.kind == kWyTokNumber || t.kind == kWyTokDecimal) {
      take = isDigit(c);
      // The first point turns the number into a decimal, and a decimal takes no further point. So
      // "1.2.3" gives "1.2" and then ".3".
      if (!take && c == '.' && t.kind == kWyTokNumber && s.decimalNumbers) {
        take = true;
        t.kind = kWyTokDecimal;
      }
    } else {
      take = belongs(s, t.kind, c, pos);
    }
    if (!take) return;
    s.position += n;
    s.lastCharSize = n;
    t.length += n;
  }
  s.lastCharSize = 0;
}

template <class S, class T>
void getTokenT(S& s, T& t, SearchType type) {
  // The order of the tests is the precedence: quotes, groups, comments, then words and numbers,
  // and operators last. Moving one changes the result; a '(' with parenGrouping on, for example,
  // never gets as far as the outer join test. The loop repeats only after a skipped comment.
  for (;;) {
    // A white space character listed in validFirstChars is not skipped, so it can begin a token.
    while (s.position < s.length && isWhite(s, s.position) && !inSet(s.validFirstChars, s.text[s.position]))
      s.position += charSize(s, s.position);
    unsigned c = 0;
    ulong n = 0;
    ulong start = s.position;
    if (!readChar(s, &c, &n)) {
      startToken(s, t, s.position, 0, kWyTokEnd);
      return;
    }
    startToken(s, t, start, n, kWyTokNone);
    if (isQuote(s, c)) {
      t.kind = kWyTokQuoted;
      quotedRun(s, t, c);
      return;
    }
    if ((c == '(' && s.parenGrouping) || (c == '{' && s.braceGrouping) ||
        (s.userOpen != 0xFFFF && c == s.userOpen)) {
      // The kind is set before the run, since matchingRun changes it only when the group is left
      // open.
      t.kind = kWyTokQuoted;
      unsigned close = c == '(' && s.parenGrouping ? ')' : (c == '{' && s.braceGrouping ? '}' : s.userClose);
      matchingRun(s, t, c, close);
      return;
    }
    if constexpr (std::is_same_v<S, WyScannerW>) {
      if (c == '[' && s.squareGrouping) {
        t.kind = kWyTokQuoted;
        // Uses the quote rule instead of nesting: "]]" stands for one bracket inside the name, and
        // an inner '[' has no meaning.
        quotedRun(s, t, ']');
        return;
      }
    }
    unsigned next = s.position < s.length ? s.text[s.position] : 0;
    bool comment = (c == '-' && next == '-') || (c == '/' && next == '*');
    if (comment && s.commentsAsTokens) {
      t.kind = kWyTokComment;
      commentRun(s, t);
      return;
    }
    if (comment && s.skipComments) {
      commentRun(s, t);
      // The caller's search type holds only up to a skipped comment; what follows is classified as
      // in a normal search.
      type = wySearchNormal;
      continue;
    }
    if (type == wySearchListItem && !isListStop(c)) {
      t.kind = kWyTokListItem;
    } else if (type == wySearchIdentifier && (isAlpha(s, start) || c == '_' || c == '#')) {
      t.kind = kWyTokIdentifier;
    } else if (s.delimiterSet.length > 0 && !inSet(s.delimiterSet, c)) {
      t.kind = kWyTokWord;
    } else if (isAlpha(s, start) || c == '_' || inSet(s.validFirstChars, c)) {
      t.kind = kWyTokWord;
    } else if (isDigit(c)) {
      t.kind = kWyTokNumber;
    } else if (s.decimalNumbers && c == '.' && isDigit(next)) {
      t.kind = kWyTokDecimal;
    } else if (c == '(' && next == '+' && s.position + 1 < s.length && s.text[s.position + 1] == ')') {
      // Matches only the three characters "(+)" with nothing between them. The first is already
      // counted, hence the two more.
      t.kind = kWyTokOuterJoin;
      t.length += 2;
      s.position += 2;
      s.lastCharSize = 1;
      return;
    } else {
      t.kind = kWyTokOther;
      for (int i = 0; i < 44; ++i) {
        if (kOperators[i].value != static_cast<int>(c)) continue;
        t.kind = kOperators[i].value;
        // Walks the pairs that share the first character. For "<=" the match on '<' is followed by
        // the entry 15421, whose low byte 61 is '=', so the kind becomes 15421 and the length 2.
        // With no fitting pair the single character's kind stands.
        for (int j = i + 1; j < 44 && kOperators[j].getOpLen() == 2 && (kOperators[j].value >> 8) == int(c); ++j)
          if ((kOperators[j].value & 0xFF) == static_cast<int>(next) && next != 0) {
            t.kind = kOperators[j].value;
            t.length += 1;
            s.position += 1;
            s.lastCharSize = 1;
            break;
          }
        break;
      }
      return;
    }
    run(s, t);
    return;
  }
}

template <class S, class T>
void getDelimitedT(S& s, T& t, unsigned d) {
  while (s.position < s.length && isWhite(s, s.position)) s.position += charSize(s, s.position);
  if (s.position >= s.length) {
    s.endOfInput = 1;
    s.lastCharSize = 0;
    startToken(s, t, s.position, 0, kWyTokEnd);
    return;
  }
  if (s.text[s.position] == d) {
    // An empty item: the token has length 0 and the delimiter is left unread for the caller to
    // consume.
    startToken(s, t, s.position, 0, kWyTokNone);
    return;
  }
  unsigned c = 0;
  ulong n = 0;
  ulong start = s.position;
  readChar(s, &c, &n);
  startToken(s, t, start, n, kWyTokDelimited);
  if (c == '{' && s.braceEscape == 1) {
    // With braceEscape at 1, a leading brace makes the braced text the whole item; it returns
    // here, before the search for the delimiter and the trimming.
    quotedRun(s, t, '}');
    return;
  }
  // Each pass deals with the character just read, then looks at the next one without consuming it,
  // so the delimiter is left in place. Delimiters inside quotes or groups do not count. A doubled
  // quote needs no special case here: it closes one quoted stretch and at once opens another.
  for (;;) {
    if (isQuote(s, c)) {
      unsigned q = c;
      while (readChar(s, &c, &n)) {
        t.length += n;
        if (c == q) break;
      }
    } else if ((c == '(' && s.parenGrouping) || (c == '{' && s.braceGrouping)) {
      // matchingRun marks an unclosed group as unterminated; putting the kind back keeps the item
      // a delimited one that reaches to the end of the text.
      int kind = t.kind;
      matchingRun(s, t, c, c == '(' ? ')' : '}');
      t.kind = kind;
    }
    if (s.position >= s.length) break;
    if (s.text[s.position] == d) break;
    readChar(s, &c, &n);
    t.length += n;
  }
  // Trailing white space is dropped.
  while (t.length > 0) {
    // Trimming shortens the token only; the scan position stays at the delimiter. Bytes from 0x80
    // up may be the tail of a longer character, so its start is found before the class test.
    unsigned last = t.buffer[t.length - 1];
    if (last < 0x80) {
      if (!asciiSpace(last)) break;
      --t.length;
      continue;
    }
    ulong prev;
    if constexpr (std::is_same_v<S, WyScanner>)
      prev = wyCharPrev(t.buffer, t.length, s.cpType);
    else
      prev = wyCharPrev(t.buffer, t.length);
    if (!isWhite(s, t.position + prev)) break;
    t.length = prev;
  }
}

// Compares a token with one word.
bool sameWord(const WyToken& t, const uchar* w, ulong n, bool ci) {
  return ci ? strCompareCi(t.buffer, t.length, w, n) == 0 : strCompare(t.buffer, t.length, w, n) == 0;
}
bool sameWord(const WyTokenW& t, const ushort* w, ulong n, bool ci) {
  if (ci) return strEqualCi(t.buffer, t.length, w, n) != 0;
  return t.length == n && strEqualSameLens(t.buffer, w, n) != 0;
}

template <class S, class T, class U>
int isEqualT(S& s, T& token, const U* words, ulong len, bool ci) {
  // The token must be the one just read, with the scan position right behind it. Words are
  // separated by one space in the pattern, and each further word is compared with a freshly read
  // token, so the white space in the text may differ.
  ulong saved = s.position;
  T next;
  const T* current = &token;
  ulong i = 0;
  for (;;) {
    ulong end = i;
    while (end < len && words[end] != ' ') ++end;
    if (!sameWord(*current, words + i, end - i, ci)) {
      // A failed match gives back every token read for it, so the caller can try another phrase
      // from the same place.
      s.position = saved;
      s.endOfInput = 0;
      s.lastCharSize = 0;
      return 0;
    }
    if (end >= len) {
      // The token grows over the whole phrase. For "ORDER  BY" with two spaces, the length is 5
      // and the position goes from 5 to 9, giving 5 + 4 = 9. A single word adds 0.
      token.length += s.position - saved;
      return 1;
    }
    i = end + 1;
    getTokenT(s, next, wySearchNormal);
    current = &next;
  }
}

template <class U>
ulong unitLength(const U* p) {
  ulong n = 0;
  while (p[n]) ++n;
  return n;
}

template <class S, class T, class U>
int isInSetT(S& s, T& token, const U* list, bool ci) {
  // The list is a row of zero-terminated phrases closed by an empty one. The first match wins, so
  // a longer phrase must stand before its own beginning: "ORDER BY" before "ORDER".
  while (list && *list) {
    ulong n = unitLength(list);
    if (isEqualT(s, token, list, n, ci)) return 1;
    list += n + 1;
  }
  return 0;
}

template <class S, class T, class Item>
int parseListT(S& s, WyArray* array, unsigned d, Item make) {
  // Old contents go first, and the array then owns the new items. After a failure the items added
  // so far remain in it.
  array->deleteContents();
  array->flags |= WyArray::kOwnsElements;
  T token;
  do {
    getDelimitedT(s, token, d);
    WyObject* item = make(token);
    if (item == nullptr) return 1;
    if (array->addAtIndex(item, array->count) != 0) {
      delete item;
      return 1;
    }
    // Consumes the delimiter, or finds the end and stops the loop. "a,,b" gives "a", an empty item
    // and "b"; "a," gives "a" and an empty item; empty text gives one empty item.
    getTokenT(s, token, wySearchNormal);
  } while (token.kind != kWyTokEnd);
  return 0;
}

// Scan state for new text from its start; the caller sets sourceString.
template <class S, class U>
void restartScan(S& s, const U* t, ulong len) {
  // Quotes, groupings and character sets keep their settings for the new text, but decimalNumbers
  // is switched back on.
  s.text = t;
  s.length = t ? len : 0;
  s.position = 0;
  s.sourceString = nullptr;
  s.decimalNumbers = 1;
  s.endOfInput = 0;
  s.lastCharSize = 0;
}

template <class S>
void defaultQuotes(S& s) {
  s.quoteChars[0] = '\'';
  s.quoteChars[1] = '"';
  s.quoteChars[2] = '`';
  // Restoring the quotes also turns off grouping and both comment modes. The squareGrouping flag
  // of the wide scanner is not touched.
  s.braceGrouping = s.parenGrouping = s.commentsAsTokens = s.skipComments = 0;
  s.userOpen = 0xFFFF;
  s.braceEscape = 0;
}

template <class Str>
void assignChars(Str& set, const Str* chars) {
  // The old set is dropped first, so null or an empty string clears it.
  set.length = 0;
  if (chars && chars->length) set.concat(chars->buffer, chars->length);
}

template <class S, class T>
void rewindTo(S& s, const T& t) {
  // Goes back to the token's start, so the next read sees it again. The offset must still fit the
  // text: a change made in front of the token since it was read would shift it.
  s.position = t.position;
  s.endOfInput = 0;
  s.lastCharSize = 0;
}

// Replaces n units at pos of the source string (8-bit bytes or UTF-16 units).
int changeSource(WyString* str, ulong pos, ulong old, const uchar* data, ulong n) {
  return str->changeBytes(pos, old, data, n);
}
int changeSource(WyStringW* str, ulong pos, ulong old, const ushort* data, ulong n) {
  return str->changeChars(pos, old, data, n);
}

// Puts with in place of the token's text in the source string; the scan
// goes on after the new text.
template <class S, class T, class Sub>
int changeTokenT(S& s, const T* token, const Sub& with) {
  if (s.sourceString == nullptr) return 1;
  if (changeSource(s.sourceString, token->position, token->length, with.length ? with.buffer : nullptr,
                   with.length) != 0)
    return 1;
  // The change may have moved the string's storage, so pointer and length are read again.
  s.text = s.sourceString->buffer;
  s.length = s.sourceString->length;
  // The scan position must be at or behind the token's end. The difference may be negative;
  // unsigned wrap-around still gives the right sum: replacing 5 characters by 2 moves the position
  // back 3. The token itself is const and keeps its old buffer and length, so it must not be used
  // as text afterwards.
  s.position += with.length - token->length;
  return 0;
}

// Puts with in front of the token in the source string; the token and the
// scan position move behind it.
template <class S, class T, class Sub>
int insertTokenT(S& s, T* token, const Sub& with) {
  if (with.length == 0) return 0;
  if (s.sourceString == nullptr || changeSource(s.sourceString, token->position, 0, with.buffer, with.length) != 0)
    return 1;
  s.text = s.sourceString->buffer;
  s.length = s.sourceString->length;
  s.position += with.length;
  token->position += with.length;
  // Aims the token at its text in the possibly moved storage. Other tokens the caller holds are
  // not adjusted.
  token->buffer = const_cast<decltype(token->buffer)>(s.text + token->position);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- WyScanner

const OperatorInfo* const WyScanner::Operators = kOperators;
// Counts the closing 0 entry too, and must agree with the table and with the 44 written out in
// getTokenT's loops.
const ushort WyScanner::OperatorCount = 44;
const OperatorInfo* const WyScannerW::Operators = kOperators;
const ushort WyScannerW::OperatorCount = 44;

WyScanner::WyScanner(const uchar* t, ulong len, wyCPType type)
    : validFirstChars(type), validMiddleChars(type), delimiterSet(type), cpType(type) {
  text = t;
  length = t ? len : 0;
  setDefaultQuotes();
}

WyScanner::WyScanner(const uchar* t) : WyScanner(t, t ? std::strlen(reinterpret_cast<const char*>(t)) : 0) {}
WyScanner::WyScanner(const uchar* t, wyCPType type)
    : WyScanner(t, t ? std::strlen(reinterpret_cast<const char*>(t)) : 0, type) {}
WyScanner::WyScanner(const WySubString* slice) : WyScanner(slice->buffer, slice->length, slice->cpType) {}
// Keeps the pointer to the string, which is what makes changeToken and insertToken possible; the
// string must outlive the scanner.
WyScanner::WyScanner(WyString* source) : WyScanner(source->buffer, source->length, source->cpType) {
  sourceString = source;
}

// Sets the code page back to the locale's, whatever the scanner used before.
void WyScanner::setScanString(const uchar* t, ulong len) { setScanString(t, len, wyCPLocale); }

void WyScanner::setScanString(const uchar* t, ulong len, wyCPType type) {
  restartScan(*this, t, len);
  cpType = type;
}

void WyScanner::setScanString(WyString* source) {
  restartScan(*this, source->buffer, source->length);
  sourceString = source;
}

void WyScanner::setDefaultQuotes() { defaultQuotes(*this); }

void WyScanner::setValidFirstChars(const WyString* chars) { assignChars(validFirstChars, chars); }

void WyScanner::setValidMiddleChars(const WyString* chars) { assignChars(validMiddleChars, chars); }

void WyScanner::getToken(WyToken& token, SearchType type) {
  token.cpType = cpType;
  getTokenT(*this, token, type);
}

void WyScanner::getToken(WyToken& token, ulong pos, ulong len) {
  // Makes a token over a given stretch without moving the scan position. The range is not checked,
  // so it must lie within the text.
  token.cpType = cpType;
  startToken(*this, token, pos, len, kWyTokNone);
}

void WyScanner::unGetToken(WyToken& token) { rewindTo(*this, token); }

void WyScanner::getDelimitedToken(WyToken& token, ushort delimiter) {
  token.cpType = cpType;
  getDelimitedT(*this, token, delimiter);
}

int WyScanner::parseList(WyArray* array, uchar delimiter) {
  wyCPType type = cpType;
  return parseListT<WyScanner, WyToken>(*this, array, delimiter, [type](const WyToken& t) -> WyObject* {
    return new WySubString(t.buffer, t.length, type);
  });
}

int WyScanner::parseListWyString(WyArray* array, uchar delimiter) {
  wyCPType type = cpType;
  return parseListT<WyScanner, WyToken>(*this, array, delimiter, [type](const WyToken& t) -> WyObject* {
    auto* copy = new WyString(type);
    // A failed copy is reported as null, which parseListT turns into the return value 1.
    if (copy && copy->initialize(t.buffer, t.length, type) != 0) {
      delete copy;
      return nullptr;
    }
    return copy;
  });
}

void WyScanner::getMatchingSymbols(WyToken& token, ushort open, ushort close) {
  // The token must already hold the opening symbol, since the run only adds to its length. The
  // same goes for the quoted, special and comment forms below.
  matchingRun(*this, token, open, close);
}
void WyScanner::getQuotedToken(WyToken& token, ushort quote) { quotedRun(*this, token, quote); }
void WyScanner::getSpecialToken(WyToken& token, uchar close) { quotedRun(*this, token, close); }
// The marker arguments are not used; the comment form is read from the token's first character.
void WyScanner::getComment(WyToken& token, const uchar*, ushort) { commentRun(*this, token); }

int WyScanner::isEqual(WyToken& token, const uchar* words) {
  return isEqualT(*this, token, words, unitLength(words), false);
}
int WyScanner::isEqualCi(WyToken& token, const uchar* words) {
  return isEqualT(*this, token, words, unitLength(words), true);
}
int WyScanner::isInSet(WyToken& token, const uchar* list) { return isInSetT(*this, token, list, false); }
int WyScanner::isInSetCi(WyToken& token, const uchar* list) { return isInSetT(*this, token, list, true); }

int WyScanner::changeToken(const WyToken* token, const WySubString& with) {
  return changeTokenT(*this, token, with);
}

int WyScanner::insertToken(WyToken* token, const WySubString& with) {
  return insertTokenT(*this, token, with);
}

// --------------------------------------------------------------- WyScannerW

WyScannerW::WyScannerW(const ushort* t, ulong len) {
  text = t;
  length = t ? len : 0;
  setDefaultQuotes();
}
WyScannerW::WyScannerW(const ushort* t) : WyScannerW(t, t ? unitLength(t) : 0) {}
WyScannerW::WyScannerW(const WySubStringW* slice) : WyScannerW(slice->buffer, slice->length) {}
WyScannerW::WyScannerW(WyStringW* source) : WyScannerW(source->buffer, source->length) { sourceString = source; }

void WyScannerW::setScanString(const ushort* t, ulong len) { restartScan(*this, t, len); }

void WyScannerW::setScanString(WyStringW* source) {
  setScanString(source->buffer, source->length);
  sourceString = source;
}

void WyScannerW::setDefaultQuotes() { defaultQuotes(*this); }

void WyScannerW::setValidFirstChars(const WyStringW* chars) { assignChars(validFirstChars, chars); }

void WyScannerW::setValidMiddleChars(const WyStringW* chars) { assignChars(validMiddleChars, chars); }

void WyScannerW::getToken(WyTokenW& token, SearchType type) { getTokenT(*this, token, type); }
void WyScannerW::getToken(WyTokenW& token, ulong pos, ulong len) {
  startToken(*this, token, pos, len, kWyTokNone);
}
void WyScannerW::unGetToken(WyTokenW& token) { rewindTo(*this, token); }
void WyScannerW::getDelimitedToken(WyTokenW& token, ushort delimiter) { getDelimitedT(*this, token, delimiter); }

int WyScannerW::parseList(WyArray* array, ushort delimiter) {
  return parseListT<WyScannerW, WyTokenW>(*this, array, delimiter, [](const WyTokenW& t) -> WyObject* {
    return new WySubStringW(t.buffer, t.length);
  });
}

int WyScannerW::parseListWyString(WyArray* array, ushort delimiter) {
  return parseListT<WyScannerW, WyTokenW>(*this, array, delimiter, [](const WyTokenW& t) -> WyObject* {
    auto* copy = new WyStringW();
    if (copy && copy->initialize(t.buffer, t.length) != 0) {
      delete copy;
      return nullptr;
    }
    return copy;
  });
}

void WyScannerW::getMatchingSymbols(WyTokenW& token, ushort open, ushort close) {
  matchingRun(*this, token, open, close);
}
void WyScannerW::getQuotedToken(WyTokenW& token, ushort quote) { quotedRun(*this, token, quote); }
void WyScannerW::getSpecialToken(WyTokenW& token, ushort close) { quotedRun(*this, token, close); }
void WyScannerW::getComment(WyTokenW& token, const ushort*, ushort) { commentRun(*this, token); }

int WyScannerW::isEqual(WyTokenW& token, const ushort* words) {
  return isEqualT(*this, token, words, unitLength(words), false);
}
// Takes the phrase with its length, so it need not be zero-terminated.
int WyScannerW::isEqual(WyTokenW& token, const ushort* words, ulong n) {
  return isEqualT(*this, token, words, n, false);
}
int WyScannerW::isEqualCi(WyTokenW& token, const ushort* words) {
  return isEqualT(*this, token, words, unitLength(words), true);
}
int WyScannerW::isEqualCi(WyTokenW& token, const ushort* words, ulong n) {
  return isEqualT(*this, token, words, n, true);
}
int WyScannerW::isInSet(WyTokenW& token, const ushort* list) { return isInSetT(*this, token, list, false); }
int WyScannerW::isInSetCi(WyTokenW& token, const ushort* list) { return isInSetT(*this, token, list, true); }

int WyScannerW::changeToken(const WyTokenW* token, const WySubStringW& with) {
  return changeTokenT(*this, token, with);
}

int WyScannerW::insertToken(WyTokenW* token, const WySubStringW& with) {
  return insertTokenT(*this, token, with);
}
