/*
 * The two cursor classes are thin wrappers over shared templates, so the byte and 16-bit versions
 * follow the same steps. Construction takes the target's whole text as unread input; concatT
 * writes at outputLength, passT carries input across, and closeT joins the two parts on
 * destruction. Throughout, outputLength never exceeds inputOffset, and buffer points at
 * inputOffset within the target. The target's own length does not describe the text until
 * destruction, so the target must outlive the cursor and be left alone meanwhile.
 */
#include "util/base/wy_replace_string.h"

#include <cstring>

#include "util/text/multibyte.h"

namespace {

const ulong kSlack = 512;

// Size of the character at p (at most rest units).
ulong charUnits(const WyReplaceString& r, const uchar* p, ulong rest) {
  ulong n = wyCharSize(p, r.cpType);
  // A size of 0 counts as 1 so that the quoting loop always advances; a character cut off by the
  // end is held to the units left.
  return n == 0 ? 1 : (n > rest ? rest : n);
}
ulong charUnits(const WyReplaceStringW&, const ushort* p, ulong rest) {
  return rest >= 2 && p[0] >= 0xD800 && p[0] <= 0xDBFF ? 2 : 1;
}

template <class R, class U>
int concatT(R& r, const U* data, ulong n) {
  if (r.target == nullptr) return 1;
  if (r.inputOffset - r.outputLength < n) {
    ulong extent = r.inputOffset + r.length;
    // The length must cover output, gap and unread input before the resize, because a wiping
    // target copies only length units to its new block.
    r.target->length = extent;
    U* old = r.target->buffer;
    bool inUnread = old && data >= old + r.inputOffset && data < old + extent;
    bool inOutput = old && data >= old && data < old + r.outputLength;
    ulong offset = inUnread || inOutput ? static_cast<ulong>(data - old) : 0;
    if (r.target->resize(extent + n + kSlack + 1) != 0) return 1;
    U* buf = r.target->buffer;
    // With outputLength 10, inputOffset 12 and n 5, the gap of 2 is too small, so the input moves
    // by 517 to offset 529. Data taken from the unread part moves with it.
    std::memmove(buf + r.inputOffset + n + kSlack, buf + r.inputOffset, r.length * sizeof(U));
    if (inUnread) data = buf + offset + n + kSlack;
    if (inOutput) data = buf + offset;
    r.inputOffset += n + kSlack;
    r.buffer = buf + r.inputOffset;
  }
  std::memmove(r.target->buffer + r.outputLength, data, n * sizeof(U));
  r.outputLength += n;
  return 0;
}

template <class R>
void passT(R& r, ulong n) {
  if (n > r.length) n = r.length;
  if (r.outputLength != r.inputOffset)
    std::memmove(r.target->buffer + r.outputLength, r.buffer, n * sizeof(*r.buffer));
  r.outputLength += n;
  r.inputOffset += n;
  r.buffer += n;
  r.length -= n;
}

template <class R, class U>
int quotedT(R& r, const U* data, ulong n, U quote) {
  if (concatT(r, data, n) != 0) return 1;
  // Push the copy back in front of the unread input, then move it over
  // character by character with its quotes doubled.
  U* buf = r.target->buffer;
  std::memmove(buf + r.inputOffset - n, buf + r.outputLength - n, n * sizeof(U));
  r.outputLength -= n;
  r.inputOffset -= n;
  r.buffer -= n;
  r.length += n;
  if (concatT(r, &quote, 1) != 0) return 1;
  ulong left = n;
  // With quote ' the data a'b comes out as 'a''b'.
  while (left > 0) {
    ulong size = charUnits(r, r.buffer, left);
    if (size == 1 && r.buffer[0] == quote && concatT(r, &quote, 1) != 0) return 1;
    passT(r, size);
    left -= size;
  }
  return concatT(r, &quote, 1);
}

template <class R>
void closeT(R& r) {
  if (r.target == nullptr) return;
  ulong total = r.outputLength + r.length;
  if (r.outputLength != r.inputOffset) {
    std::memmove(r.target->buffer + r.outputLength, r.buffer, r.length * sizeof(*r.buffer));
    // Set before the shrink, again because resize may keep only length units.
    r.target->length = total;
    r.target->resize(total + 1);  // a refusal keeps the larger buffer
  }
  r.target->length = total;
}

}  // namespace

WyReplaceString::WyReplaceString(WyString* t)
    : WySubString(t->buffer, t->length, t->cpType), target(t) {}
WyReplaceString::~WyReplaceString() { closeT(*this); }
int WyReplaceString::concat(const uchar* data, ulong n) { return concatT(*this, data, n); }
int WyReplaceString::addQuotedBytes(const uchar* data, ulong n, uchar quote) { return quotedT(*this, data, n, quote); }
void WyReplaceString::pass(ulong n) { passT(*this, n); }

WyReplaceStringW::WyReplaceStringW(WyStringW* t) : WySubStringW(t->buffer, t->length), target(t) {}
WyReplaceStringW::~WyReplaceStringW() { closeT(*this); }
int WyReplaceStringW::concat(const ushort* data, ulong n) { return concatT(*this, data, n); }
int WyReplaceStringW::addQuotedChars(const ushort* data, ulong n, ushort quote) {
  return quotedT(*this, data, n, quote);
}
void WyReplaceStringW::pass(ulong n) { passT(*this, n); }
