/*
 * Cuts one token at a time off 8-bit text: the first character and the token class pick a kind, a
 * loop takes characters under that kind's rule, and TokenOut stores them in the caller's buffer
 * or, if growth is allowed, in a heap block. The caller's text position moves only on success. A
 * separate routine enlarges an output buffer whose size is kept in 16 bits. The label routines
 * share a bit set of used keys, which the caller passes from one label to the next so that later
 * labels get keys still free.
 */
#include "util/text/token_scanner.h"

#include <cstring>
#include "util/text/unicode_port.h"

#include "util/base/ram.h"
#include "util/base/str_copy.h"
#include "util/base/wy_error.h"
#include "util/base/wy_param_string.h"
#include "util/text/multibyte.h"

namespace {

enum Kind { kWord, kList, kQuoted, kNumber, kEscape, kWord4, kOperator2, kOuterJoin, kParam, kSingle };

bool isDigit(uchar c) { return c >= '0' && c <= '9'; }
bool isListStop(uchar c) { return c == ',' || c == '(' || c == ')' || c == '|'; }

// Size of the character at p, never past its text's terminator.
ulong charSize(const uchar* p, wyCPType cp) {
  ulong n = wyCharSize(p, cp);
  // A size of 0 would stall the loops that advance by this result.
  if (n == 0) n = 1;
  for (ulong i = 1; i < n; ++i)
    if (p[i] == 0) return i;
  return n;
}

bool alpha(const uchar* p, wyCPType cp) {
  // Setting bit 0x20 folds ASCII capitals onto small letters; bytes from 0x80 up need the code
  // page.
  return *p < 0x80 ? ((*p | 0x20) >= 'a' && (*p | 0x20) <= 'z') : wyIsAlpha(p, cp) != 0;
}
bool alnum(const uchar* p, wyCPType cp) { return isDigit(*p) || alpha(p, cp) || (*p >= 0x80 && wyIsAlphaNumeric(p, cp)); }

bool isOperator2(uchar a, uchar b) {
  static const char* const kOps[] = {"||", "<=", "<>", ">=", "!=", "!<", "!>", "**", "*=", "=*"};
  for (const char* op : kOps)
    if (a == static_cast<uchar>(op[0]) && b == static_cast<uchar>(op[1])) return true;
  return false;
}

// The token being built: in the caller's buffer, or past it in a block.
struct TokenOut {
  uchar* token;
  ulong size;
  ushort options;
  // Bytes from the token's start to the text's terminator, which bounds how long the token can
  // become.
  ulong restLength;
  ulong len = 0;
  uchar* heap = nullptr;

  // Adds one character: 0, or 1 with the error posted.
  int add(const uchar* p, ulong n) {
    // No bounds check is needed here: the block has room for the whole rest of the text.
    if (heap) {
      std::memcpy(heap + len, p, n);
      len += n;
      return 0;
    }
    // One byte stays reserved for the terminator, so a size of 10 holds 9 bytes. Size 0 is tested
    // first because size - 1 would wrap.
    if (size > 0 && len + n <= size - 1) {
      std::memcpy(token + len, p, n);
      len += n;
      return 0;
    }
    // Ten bytes are the least that can later hold the first byte, the 0 byte and an 8-byte
    // address.
    if ((options & kWyTokGrow) && size >= 10) {
      heap = static_cast<uchar*>(ramAllocBig(restLength + size + 1));
      if (heap == nullptr) {
        terminate();
        return 1;
      }
      std::memcpy(heap, token, len);
      std::memcpy(heap + len, p, n);
      len += n;
      return 0;
    }
    // Reporting success lets the scan run on, so the text position still passes the whole token.
    if (options & kWyTokDrop) return 0;
    terminate();
    *addError(kWyErrTokenTooLong) << (size > 0 ? token : reinterpret_cast<const uchar*>(""));
    return 1;
  }
  void terminate() {
    if (heap)
      heap[len] = 0;
    else if (size > 0)
      token[len < size ? len : size - 1] = 0;
  }
  uchar* text() { return heap ? heap : token; }
};

}  // namespace

int buttoken(uchar* token, const uchar** textPos, ushort options, ulong size, wyCPType cp) {
  const uchar* p = *textPos;
  while (*p && wyIsWhiteSpace(p)) p += charSize(p, cp);
  if (*p == 0) {
    if (size > 0) token[0] = 0;
    *textPos = p;
    return 0;
  }
  unsigned cls = options & kWyTokClassMask;
  TokenOut out{token, size, options, std::strlen(reinterpret_cast<const char*>(p))};
  // Failure exit: frees the block, so the caller has nothing to release, and leaves the text
  // position alone.
  auto fail = [&](int rc) {
    if (out.heap) {  // the caller's buffer gets what fits of the token so far
      ulong keep = size > 0 ? (out.len < size - 1 ? out.len : size - 1) : 0;
      std::memcpy(token, out.heap, keep);
      if (size > 0) token[keep] = 0;
      ramFreeC(out.heap);
    }
    return rc;
  };

  uchar c1 = p[0], c2 = p[1], c3 = c2 ? p[2] : 0;
  ulong first = charSize(p, cp);
  Kind kind;
  // The order of these tests matters: in class 1 even a quote or digit starts a kList token, and
  // ".5" is a number before class 3 can claim the dot.
  if (cls == 1 && !isListStop(c1))
    kind = kList;
  else if (c1 == '\'' || c1 == '`' || c1 == '"')
    kind = kQuoted;
  else if (isDigit(c1))
    kind = cls == 4 ? kWord4 : kNumber;
  else if (c1 == '.' && isDigit(c2))
    kind = kNumber;
  else if (alpha(p, cp) || c1 == '_' || (c1 == '#' && (cls == 2 || cls == 6)) || (c1 == '.' && cls == 3))
    kind = cls == 4 ? kWord4 : kWord;
  else if (c1 == '{')
    kind = kEscape;
  else if (cls == 4 && c1 == ':')
    kind = kWord4;
  else if (isOperator2(c1, c2))
    kind = kOperator2;
  else if (c1 == '(' && c2 == '+' && c3 == ')')
    kind = kOuterJoin;
  else if (c1 == '?')
    kind = kParam;
  else if (first > 1)
    kind = kWord;
  else
    kind = kSingle;

  if (out.add(p, first) != 0) return fail(1);
  const uchar* q = p + first;
  // A leading dot counts as the number's only one, so ".5.6" yields ".5".
  bool seenDot = c1 == '.';
  bool inBackquote = kind == kList && c1 == '`';
  bool closed = false;

  for (;;) {
    uchar c = *q;
    if (c == 0) break;
    ulong n = charSize(q, cp);
    bool take = false;
    ulong extra = 0;  // a second character taken with this one
    switch (kind) {
      case kSingle:
        break;
      case kOperator2:
        take = q == p + 1;
        break;
      case kOuterJoin:
        take = q < p + 3;
        break;
      case kParam:
        // A letter must follow the question mark: "?a1" is one token, while "?1" yields just "?".
        take = (q == p + 1) ? alpha(q, cp) : (alnum(q, cp) || c == '_');
        break;
      case kList:
        if (c == '`') {
          inBackquote = !inBackquote;
          take = true;
        } else {
          // Between backquotes, blanks and list stops are ordinary characters.
          take = inBackquote || !(c <= 0x20 || isListStop(c) || wyIsWhiteSpace(q));
        }
        break;
      case kNumber:
        if (isDigit(c)) {
          // "1.5.2" yields "1.5"; in class 3 "1.a" yields "1", leaving the dot for the next token.
          take = true;
        } else if (c == '.' && !seenDot && !(cls == 3 && alpha(q + 1, cp))) {
          take = true;
          seenDot = true;
        }
        break;
      case kQuoted:
        take = true;
        if (c == c1) {
          // The enclosing quotes stay in the token: 'it''s' is stored as 'it's'.
          if (q[1] == c1) {
            extra = 1;  // a doubled quote is copied once
          } else {
            closed = true;
          }
        }
        break;
      case kEscape:
        take = true;
        // The first closing brace ends the clause; nested braces and quotes are not tracked.
        closed = c == '}';
        break;
      case kWord4:
        take = alnum(q, cp) || c == '_' || n > 1 || c == ':' || c == '.';
        break;
      case kWord:
        if (cls == 5) {
          // Class 5 words run to the end of the text, blanks included.
          take = true;
        } else if (cls == 3 && c1 == '.') {
          // A second dot is taken and ends the token: ".abc.def" yields ".abc." and leaves "def".
          take = alnum(q, cp) || c == '_' || n > 1 || c == '.';
          closed = c == '.';
        } else {
          take = alnum(q, cp) || c == '_' || n > 1;
          if ((cls == 2 || cls == 6) && (c == '#' || c == '$')) take = true;
          // A backslash and the operator after it are taken as a pair, so a\-b stays one word.
          if ((cls == 2 || cls == 6) && c == '\\' && (q[1] == '-' || q[1] == '+' || q[1] == '*' || q[1] == '/')) {
            take = true;
            n = 2;
          }
        }
        break;
    }
    if (!take) break;
    if (out.add(q, n) != 0) return fail(1);
    q += n + extra;
    if (closed) break;
  }

  if ((kind == kQuoted || kind == kEscape) && !closed) {
    out.terminate();
    *addError(kWyErrTokenOpen) << out.text();
    return fail(1);
  }
  out.terminate();
  // Must come before the block's address is written into token, since text() may still be that
  // buffer.
  if ((kind == kWord || kind == kWord4 || kind == kList || kind == kSingle) && !(options & kWyTokKeepCase))
    strUpper(reinterpret_cast<char*>(out.text()));
  if (out.heap) {
    // A one-byte token also has 0 in byte 1, so the address in bytes 2 to 9 is what tells the two
    // apart. It is copied bytewise because that offset need not be aligned.
    token[0] = out.heap[0];
    token[1] = 0;
    std::memcpy(token + 2, &out.heap, sizeof(out.heap));
  } else if (out.len == 1 && size >= 10 && (options & kWyTokGrow)) {
    uchar* none = nullptr;  // no block: a null address
    std::memcpy(token + 2, &none, sizeof(none));
  }
  *textPos = q;
  return 0;
}

uchar* buttokenGrownBlock(const uchar* token, ulong size) {
  // A nonzero second byte means at least two bytes of the token are held in place.
  if (size < 10 || token[1] != 0) return nullptr;
  uchar* block = nullptr;
  std::memcpy(&block, token + 2, sizeof(block));
  return block;
}

int butxpand(uchar** buffer, uchar** position, ushort* size, ushort need) {
  // The step exceeds need, so one growth is enough: 100 gives 512, and 512 gives 1024.
  ulong step = (static_cast<ulong>(need) / 512) * 512 + 512;
  if (*buffer == nullptr) {
    if (step > 65535) {
      addError(kWyErrBufferTooSmall);
      return 1;
    }
    auto* block = static_cast<uchar*>(ramAllocBig(step));
    if (block == nullptr) return 1;
    *buffer = *position = block;
    *size = static_cast<ushort>(step);
    return 0;
  }
  ulong used = static_cast<ulong>(*position - *buffer);
  // Testing used first keeps the unsigned subtraction from wrapping.
  if (used <= *size && *size - used >= need) return 0;
  ulong grown = *size + step;
  if (grown > 65535) {  // the size is 16 bits: no wrap-around
    addError(kWyErrBufferTooSmall);
    return 1;
  }
  // The block may move, so the position is rebuilt from its offset, and the caller's values change
  // only after the resize succeeds.
  void* block = *buffer;
  if (ramResizeZ(&block, grown) != 0) return 1;
  *buffer = static_cast<uchar*>(block);
  *position = *buffer + used;
  *size = static_cast<ushort>(grown);
  return 0;
}

// Looks at no more than two bytes, so "one" counts as true and "off" does not.
int isTrueStr(const uchar* text) {
  if (text == nullptr || text[0] == 0) return 0;
  unsigned a = javaToUpper(text[0]);
  if (text[0] == '1' || a == 'T') return 1;
  return a == 'O' && javaToUpper(text[1]) == 'N' ? 1 : 0;
}

void getMenuAccelerator(uchar* out) {
  ushort n = winGetString(out, kWyMsgAcceleratorMarkers);
  // Without a catalog a message's text is its number (an empty text on
  // Windows, whose resource library may lack it): the markers are then the
  // usual "&".
  if (n == 0 || std::strcmp(reinterpret_cast<char*>(out), "21800") == 0) std::strcpy(reinterpret_cast<char*>(out), "&");
}

const uchar* findMenuAccelerator(const uchar* text) {
  uchar markers[1024];
  getMenuAccelerator(markers);
  // Markers are tried in their listed order, so an earlier-listed one wins even if another stands
  // further left in the text.
  for (const uchar* m = markers; *m; ++m)
    if (const uchar* hit = strFind(text, *m, wyCPLocale)) return hit;
  return nullptr;
}

void setAcceleratorKey(uchar* usedKeys, const uchar* text) {
  const uchar* marker = findMenuAccelerator(text);
  if (marker == nullptr || marker[1] == 0) return;
  unsigned key = javaToLower(marker[1]) & 0xFF;
  // One bit per key value: 'f' is 102, so it sets bit 6 of byte 12.
  usedKeys[key >> 3] |= static_cast<uchar>(1u << (key & 7));
}

void makeDialogText(uchar* usedKeys, uchar* text, const uchar* argument) {
  const ulong kLimit = 263;
  uchar label[kLimit + 1];
  if (argument) {
    WyParamString filled;
    // On failure the text stays as it was and no key is recorded.
    if (filled.initialize(text) != 0) return;
    filled << argument;
    strCopy(label, sizeof(label), filled.buffer ? filled.buffer : reinterpret_cast<const uchar*>(""), filled.length);
  } else {
    strCopy(label, sizeof(label), text);
  }
  uchar markers[1024];
  getMenuAccelerator(markers);
  if (findMenuAccelerator(label) != nullptr || markers[0] == 0) {
    strCopy(text, kLimit + 1, label);
    setAcceleratorKey(usedKeys, text);
    return;
  }
  // If no character qualifies, the marker goes before the first one.
  const uchar* at = label;
  for (const uchar* p = label; *p; p += charSize(p, wyCPLocale)) {
    unsigned key = javaToLower(*p) & 0xFF;
    // With 'f' already used, "File" becomes "F&ile" when the marker is "&".
    if (wyIsWhiteSpace(p) || (usedKeys[key >> 3] & (1u << (key & 7)))) continue;
    at = p;
    break;
  }
  ulong before = static_cast<ulong>(at - label);
  ulong total = std::strlen(reinterpret_cast<char*>(label));
  uchar built[kLimit + 2];
  std::memcpy(built, label, before);
  built[before] = markers[0];
  // The count includes the terminator. A full label of 263 bytes plus marker and terminator just
  // fills built, and is then cut back to 263.
  std::memcpy(built + before + 1, at, total - before + 1);
  if (total + 1 > kLimit) built[kLimit] = 0;  // stays within the label limit
  std::memcpy(text, built, std::strlen(reinterpret_cast<char*>(built)) + 1);
  setAcceleratorKey(usedKeys, text);
}
