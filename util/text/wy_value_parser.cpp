/*
 * Parses text of the form keyword=value;keyword=value into an owned list, looks attributes up by
 * keyword whatever their letter case, edits them and writes the text out again. One set of
 * templates does the work for the 8-bit and the UTF-16 parser, whose methods mostly forward to it.
 * initialize drives the scanner, and the parser's current token tells a step where the one before
 * it stopped. Values of four credential keywords are kept enciphered under the key given to
 * initialize, which has to run before such a value is added as plain text. A bitmap beside the
 * list records which attributes were read, so a caller can find those nobody asked for.
 */
#include "util/text/wy_value_parser.h"

#include <new>
#include <unordered_map>

#include "util/base/os_layer_secure.h"
#include "util/base/ram_alloc.h"
#include "util/base/str_compare.h"
#include "util/base/wy_error.h"
#include "util/base/wy_param_string.h"

template <class Str>
WyAttributeValue<Str>::~WyAttributeValue() {
  // makeValue fills either value or secret and leaves the other null, so one of these deletes does
  // nothing.
  delete value;
  delete secret;  // wipes before it frees
}
// The destructor template is defined in this source file, so both twins are instantiated here for
// other files to link against.
template class WyAttributeValue<WyString>;
template class WyAttributeValue<WyStringW>;

namespace {

// Counts units up to the terminating zero; a null pointer counts as an empty text, which lets
// callers pass an optional keyword straight in.
template <class U>
ulong unitLen(const U* p) {
  ulong n = 0;
  while (p && p[n]) ++n;
  return n;
}

// Case-insensitive comparison with an ASCII name.
template <class U>
bool eqAscii(const U* p, ulong n, const char* name) {
  ulong i = 0;
  for (; i < n; ++i) {
    unsigned c = p[i], k = static_cast<uchar>(name[i]);
    // The name ended first, so the text is longer than it. The test after the loop catches the
    // opposite case: "PW" against "PWD" stops at i = 2, where name[2] is 'D' and not zero.
    if (k == 0) return false;
    if (c >= 'a' && c <= 'z') c -= 32;
    if (k >= 'a' && k <= 'z') k -= 32;
    if (c != k) return false;
  }
  return name[i] == 0;
}

// These keywords decide that a value is stored enciphered. plainValueT then hides it, and
// secretValueT or a buildString call with a key is the way to reach it.
template <class U>
bool isSecretKeyword(const U* p, ulong n) {
  return eqAscii(p, n, "PWD") || eqAscii(p, n, "PASSWORD") || eqAscii(p, n, "UID") || eqAscii(p, n, "LOGONID");
}

// The per-twin pieces: strings of the right code-page type, keys, and
// secrets (8-bit text is held one byte a unit).
WyString* newStr(WyValueParser& p) { return new WyString(p.cpType); }
WyStringW* newStr(WyValueParserW&) { return new WyStringW(); }
int initStr(WyValueParser& p, WyString& s, const uchar* v, ulong n) { return s.initialize(v, n, p.cpType); }
int initStr(WyValueParserW&, WyStringW& s, const ushort* v, ulong n) { return s.initialize(v, n); }
WySubString* keyAt(const WyValueParser& p, ulong i) { return p.attributes.at(i)->getSubKey(); }
WySubStringW* keyAt(const WyValueParserW& p, ulong i) { return p.attributes.at(i)->getSubKeyW(); }

// The length counts 16-bit units, not bytes, in both overloads; buildT reads it back the same way.
int setSecret(WyMemoryBuffer& m, const ushort* v, ulong n, const uchar* key) {
  return m.set(v, static_cast<long>(n), key);
}
// Widens the bytes first, so secrets have one stored form in both parsers and appendPlain can
// narrow the units again.
int setSecret(WyMemoryBuffer& m, const uchar* v, ulong n, const uchar* key) {
  WyStringWEx wide;
  if (n && wide.concat(v, n) != 0) return 1;
  return m.set(wide.buffer, static_cast<long>(n), key);
}

// A deciphered secret appended to out (8-bit: each unit back to its byte).
int appendPlain(WyStringEx& out, const ushort* units, ulong n) {
  if (out.ensure(out.length + n + 1) != 0) return 1;
  for (ulong i = 0; i < n; ++i) out.buffer[out.length + i] = static_cast<uchar>(units[i]);
  out.length += n;
  return 0;
}
int appendPlain(WyStringWEx& out, const ushort* units, ulong n) { return out.concat(units, n); }

// Appends the text of a message with one or two values filled in.
template <class U>
void appendMessage(WyError* e, ushort number, const U* a, ulong an, const U* b = nullptr, ulong bn = 0) {
  // Posting the error may itself have failed; the caller still returns its failure code, just
  // without the extra text.
  if (e == nullptr) return;
  WyParamStringW text;
  if (text.initialize(WyMessageText(number).units()) != 0) return;
  WyStringW first, second;
  // An empty text (the end of the input) is not read at all.
  if (an) first.concat(a, an);
  if (b && bn) second.concat(b, bn);
  // A string that was given nothing may have a null buffer, so an empty literal stands in to give
  // the slice a valid pointer.
  text << WySubStringW(first.buffer ? first.buffer : reinterpret_cast<const ushort*>(u""), first.length);
  if (b) text << WySubStringW(second.buffer ? second.buffer : reinterpret_cast<const ushort*>(u""), second.length);
  if (text.ensure(text.length + 1) != 0) return;
  text.buffer[text.length] = 0;
  e->appendText(text.buffer);
}

// Removes the braces around a value, every "}" taken with the character
// after it.
template <class S, class U>
int unescapeInto(S& out, const U* v, ulong n) {
  // Callers pass a value only after isBraced accepted it, so n is at least 2 and the result, at
  // most n - 2 units plus the terminator, fits.
  if (out.ensure(n + 1) != 0) return 1;
  ulong m = 0;
  for (ulong i = 1; i + 1 < n; ++i) {
    // With "{a}}b}" the "}" at index 2 is skipped and the one at index 3 copied, giving "a}b". The
    // bound keeps a "}" just before the closing brace from pairing with it: "{a}}" gives "a}".
    if (v[i] == '}' && i + 2 < n) ++i;
    out.buffer[m++] = v[i];
  }
  out.buffer[m] = 0;
  out.length = m;
  return 0;
}

// The length test keeps a lone "{" from counting as both the opening and the closing brace.
template <class U>
bool isBraced(const U* v, ulong n) {
  return n >= 2 && v[0] == '{' && v[n - 1] == '}';
}

template <class P>
typename P::Value* valueAt(const P& p, ulong i) {
  return static_cast<typename P::Value*>(p.attributes.getPtrDataAtIndex(i));
}

// Callers take a result of attributes.count or more as "not found". The match ignores case because
// the constructors set caseInsensitive on the list.
template <class P, class U>
ulong indexOf(const P& p, const U* kw, ulong n) {
  typename P::Sub probe(kw, n);
  return p.attributes.getIndexForKey(&probe);
}

// One bit per attribute: index 10 is bit 2 of byte 1. An index past the bitmap is ignored, so an
// attribute appended later goes on counting as unused until the bitmap is resized.
template <class P>
void markUsed(P& p, ulong i) {
  if (i < p.used.count) p.used.bits[i >> 3] |= static_cast<uchar>(1u << (i & 7));
}

template <class P>
bool isUsed(const P& p, ulong i) {
  return i < p.used.count && (p.used.bits[i >> 3] & (1u << (i & 7))) != 0;
}

// A one-character operator token carries its character as its kind, so the kind can be compared
// with the separator directly.
template <class P>
bool isSeparator(const P& p) {
  return p.token.length == 1 && p.token.kind == static_cast<int>(p.separator);
}

// Builds the value object for a keyword, enciphered or plain as the keyword demands. On failure it
// returns null with its own allocations freed, and the caller still owns nothing.
template <class P, class U>
typename P::Value* makeValue(P& p, const U* kw, ulong kn, const U* v, ulong vn, bool unescape) {
  auto* value = new typename P::Value();
  if (value == nullptr) return nullptr;
  if (isSecretKeyword(kw, kn)) {
    value->secret = new (std::nothrow) WyMemoryBuffer();
    if (value->secret == nullptr) {
      ramAddMemoryError();
      delete value;
      return nullptr;
    }
    int rc;
    // The braces come off before enciphering, so a stored secret is the bare value and buildT can
    // decide afresh whether it needs braces.
    if (unescape) {
      typename P::StrEx plain;
      rc = unescapeInto(plain, v, vn) != 0 ? 1 : setSecret(*value->secret, plain.buffer, plain.length, p.cipherKey);
    } else {
      rc = setSecret(*value->secret, v, vn, p.cipherKey);
    }
    if (rc != 0) {
      delete value;
      return nullptr;
    }
    return value;
  }
  value->value = newStr(p);
  if (value->value == nullptr ||
      (unescape ? unescapeInto(*value->value, v, vn) : initStr(p, *value->value, v, vn)) != 0) {
    delete value;
    return nullptr;
  }
  return value;
}

// Takes over value whatever happens: the list owns it on success and it is deleted on failure, so
// callers must not free it afterwards.
template <class P, class U>
int appendAttribute(P& p, const U* kw, ulong kn, typename P::Value* value) {
  auto* key = newStr(p);
  if (key == nullptr || initStr(p, *key, kw, kn) != 0) {
    delete key;
    delete value;
    return 1;
  }
  if (p.attributes.addAssoc(key, value) != 0) {
    delete key;
    delete value;
    return 1;
  }
  return 0;
}

// The keywords stored so far, by a hash their letter case does not change:
// finding a repeated keyword costs the same however many came before.
template <class P>
class KeywordIndex {
 public:
  template <class U>
  ulong find(const P& p, const U* kw, ulong n) const {
    // Different keywords can share a hash, so each candidate is compared in full before its index
    // is returned. As with indexOf, attributes.count means "not found".
    auto range = slots_.equal_range(strHashCi(kw, n));
    for (auto it = range.first; it != range.second; ++it)
      if (strEqualCi(keyAt(p, it->second)->buffer, keyAt(p, it->second)->length, kw, n)) return it->second;
    return p.attributes.count;
  }
  template <class U>
  void add(const U* kw, ulong n, ulong index) {
    slots_.emplace(strHashCi(kw, n), index);
  }

 private:
  // Maps a keyword's hash to its place in the attribute list. The places hold only while
  // attributes are appended and none is removed, which is why the index lives no longer than one
  // initializeT call.
  std::unordered_multimap<ulong, ulong> slots_;
};

// Reads one attribute, with its first keyword token already in p.token, and leaves the token after
// the value there for initializeT to judge.
template <class P>
int attributeT(P& p, KeywordIndex<P>& index) {
  using U = typename P::Unit;
  auto& t = p.token;
  bool wordLike = t.kind == kWyTokWord || (sizeof(U) == 1 && t.kind == kWyTokNumber);
  if (!wordLike) {
    p.raiseParseError();
    return 1;
  }
  // A keyword may be several words. It is taken as one stretch of the source from the first word
  // to the last, so "Server Name=x" gives start 0, end 11 and the keyword "Server Name" with its
  // blank.
  ulong start = t.position, end = t.position + t.length;
  for (;;) {
    p.scanner.getToken(t);
    if (t.kind != kWyTokWord) break;
    end = t.position + t.length;
  }
  const U* kw = p.scanner.text + start;
  ulong kn = end - start;
  bool exists = index.find(p, kw, kn) < p.attributes.count;
  // A repeated "Driver" is let through even when duplicates are not allowed; it is then dropped
  // below, so "Driver=a;Driver=b" keeps a.
  if (exists && !p.allowDuplicates && !eqAscii(kw, kn, "Driver")) {
    appendMessage<U>(p.raiseParseError(), kWyErrParseRepeated, t.buffer, t.length);
    return 1;
  }
  // A bare ODBC keyword is accepted without "=" and not stored. The token after it is already
  // read, so initializeT can check for the separator.
  if (eqAscii(kw, kn, "ODBC")) return 0;
  // A two-character operator has the first character times 256 plus the second as its kind, so
  // "==" is 61 * 256 + 61 = 15677 and shifting right by 8 gives back 61, the "=".
  bool equals = t.kind == '=' || (t.kind >= 256 && (t.kind >> 8) == '=');
  if (!equals) {
    p.raiseParseError();
    return 1;
  }
  if (t.length > 1) {  // "==" and kin: the value starts after the first "="
    p.scanner.position = t.position + 1;
    // Reading the longer operator may have brought the scanner to the end of the text; stepping
    // back means there is input again.
    p.scanner.endOfInput = 0;
  }
  p.scanner.getDelimitedToken(t, p.separator);
  const U* v = t.buffer;
  ulong vn = t.length;
  bool isDsn = eqAscii(kw, kn, "DSN"), isDriver = eqAscii(kw, kn, "DRIVER");
  // State 1 means neither DSN nor DRIVER has been seen, 2 that DSN came first and 3 that DRIVER
  // did. The state is settled once, so whichever comes first wins and the other is dropped without
  // an error.
  if (p.dsnDriverState == 1) p.dsnDriverState = isDsn ? 2 : (isDriver ? 3 : 1);
  // A repeated keyword that got this far is dropped too, so the first value stays. Its text has
  // still been scanned, which keeps the parse in step.
  bool drop = exists || (p.dsnDriverState == 3 && isDsn) || (p.dsnDriverState == 2 && isDriver);
  if (!drop) {
    auto* value = makeValue(p, kw, kn, v, vn, isBraced(v, vn));
    if (value == nullptr || appendAttribute(p, kw, kn, value) != 0) return 1;
    // Relies on addAssoc having put the new pair last in the list.
    index.add(kw, kn, p.attributes.count - 1);
  }
  p.scanner.getToken(t);
  return 0;
}

// What the calls that read, enciphered or deciphered a secret left in their
// frames is cleared once they have returned.
constexpr ulong kSecretStackBytes = 16 * 1024;

// Runs the loop over separators and attributes. Empty entries as in "A=1;;B=2" are skipped, and on
// a parse error the attributes stored so far stay in the list.
template <class P>
int initializeT(P& p, const uchar* key) {
  p.cipherKey = key;
  p.dsnDriverState = 1;
  KeywordIndex<P> index;
  // Attributes already in the list, from an earlier call or addAttribute, count as repeats too.
  for (ulong i = 0; i < p.attributes.count; ++i) index.add(keyAt(p, i)->buffer, keyAt(p, i)->length, i);
  for (;;) {
    p.scanner.getToken(p.token);
    if (p.token.kind == kWyTokEnd) break;
    if (isSeparator(p)) continue;
    if (attributeT(p, index) != 0) return 1;
    // After an attribute there must be a separator or the end of the text; anything else leaves
    // the loop and is reported below.
    if (!isSeparator(p)) break;
  }
  if (p.token.kind != kWyTokEnd) {
    p.raiseParseError();
    return 1;
  }
  return p.resetUnused();
}

// The position filled in is that of the current token, so this has to be called before another
// token is read. The source name goes second, and only into the message that has a place for it.
template <class P>
WyError* raiseT(P& p) {
  WyError* e = addError(p.errorSource ? kWyErrParseIn : kWyErrParse);
  if (e == nullptr) return e;
  *e << static_cast<ulong>(p.token.position);
  if (p.errorSource) *e << p.errorSource;
  return e;
}

template <class P>
int resizeUnusedT(P& p, ulong n) {
  // The extra byte keeps the allocation from being empty when n is 0.
  ulong bytes = n / 8 + 1;
  auto* bits = static_cast<uchar*>(ramAllocC(static_cast<int>(bytes)));
  if (bits == nullptr) return 1;
  // Marks are carried over up to the smaller of the two sizes. Only set bits are written, so this
  // depends on ramAllocC handing out zeroed memory. The old bitmap is freed after the copy because
  // isUsed still reads it, and it survives a failed allocation.
  for (ulong i = 0; i < n && i < p.used.count; ++i)
    if (isUsed(p, i)) bits[i >> 3] |= static_cast<uchar>(1u << (i & 7));
  ramFreeC(p.used.bits);
  p.used.bits = bits;
  p.used.count = n;
  return 0;
}

template <class P>
int resetUnusedT(P& p) {
  ramFreeC(p.used.bits);
  p.used.bits = nullptr;
  // With a count of 0, resizeUnusedT finds no old marks to carry over, so every attribute starts
  // out unused.
  p.used.count = 0;
  p.unusedCursor = 0;
  return resizeUnusedT(p, p.attributes.count);
}

template <class P>
ulong unusedCountT(const P& p) {
  ulong n = 0;
  for (ulong i = 0; i < p.attributes.count; ++i)
    if (!isUsed(p, i)) ++n;
  return n;
}

// Returns the next unread keyword on each call and null after the last. Walking does not mark
// anything as used; resetUnused starts the walk again but also clears the marks.
template <class P>
auto unusedAttributeT(P& p) -> decltype(keyAt(p, 0)) {
  for (ulong i = p.unusedCursor; i < p.attributes.count; ++i)
    if (!isUsed(p, i)) {
      p.unusedCursor = static_cast<ushort>(i + 1);
      return keyAt(p, i);
    }
  p.unusedCursor = static_cast<ushort>(p.attributes.count);
  return nullptr;
}

template <class P, class U>
const typename P::Sub* plainValueT(P& p, const U* kw, ulong n) {
  ulong i = indexOf(p, kw, n);
  if (i >= p.attributes.count) return nullptr;
  auto* v = valueAt(p, i);
  // A secret looks like a missing attribute here and is not marked as used, so it still turns up
  // among the unused ones. The pointer returned otherwise belongs to the list and ends with the
  // attribute's replacement or removal.
  if (v->secret) return nullptr;
  markUsed(p, i);
  return v->value;
}

// Reads an attribute that has two names. Finding both is an error; finding neither, or a secret,
// returns 0 with a null value, so callers must test value as well as the result.
template <class P, class U>
int eitherValueT(P& p, const U* k1, const U* k2, const typename P::Sub*& value) {
  ulong n1 = unitLen(k1), n2 = unitLen(k2);
  bool has1 = indexOf(p, k1, n1) < p.attributes.count, has2 = k2 && indexOf(p, k2, n2) < p.attributes.count;
  value = nullptr;
  if (has1 && has2) {
    appendMessage<U>(p.raiseParseError(), kWyErrParseBothKeywords, k1, n1, k2, n2);
    return 1;
  }
  if (has1 || has2) value = plainValueT(p, has1 ? k1 : k2, has1 ? n1 : n2);
  return 0;
}

// A missing keyword is no error: the result is 0 with isProtected 0 and out untouched. A value
// held as plain text is one, so a caller cannot mistake it for a protected value.
template <class P, class U>
int secretValueT(P& p, const U* kw, ulong n, int* isProtected, WyMemoryBuffer& out) {
  ulong i = indexOf(p, kw, n);
  *isProtected = 0;
  if (i >= p.attributes.count) return 0;
  auto* v = valueAt(p, i);
  if (v->secret == nullptr) {
    WyError* e = addError(kWyErrProtectedValuePlain);
    if (e) e->setSqlState(HY000_UTF16STRING, 60);
    return 1;
  }
  markUsed(p, i);
  *isProtected = 1;
  return out.init(v->secret);
}

// Whether a value must go in braces to read back the same.
template <class P, class U>
bool needsBraces(const P& p, const U* v, ulong n, unsigned sep) {
  if (n == 0) return false;
  if (v[0] == '{') return true;
  // Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
  auto blank = [](unsigned c) { return c == ' ' || (c >= 9 && c <= 13); };
  if (blank(v[0]) || blank(v[n - 1])) return true;
  for (ulong i = 0; i < n; ++i) {
    unsigned c = v[i];
    // The separator being written may differ from the one this parser reads, so a value holding
    // either goes in braces, as does one with ";".
    if (c == sep || c == ';' || c == p.separator) return true;
    for (ushort q : p.scanner.quoteChars)
      if (q != 0 && c == q) return true;
  }
  return false;
}

// Doubles each "}" inside the braces, the reverse of unescapeInto: a;}b becomes {a;}}b}. A value
// without need of braces, such as a}b, is written unchanged.
template <class P, class S, class U>
int writeValue(const P& p, S& out, const U* v, ulong n, unsigned sep) {
  if (!needsBraces(p, v, n, sep)) return out.concat(v, n);
  if (out.concat(static_cast<U>('{')) != 0) return 1;
  for (ulong i = 0; i < n; ++i) {
    if (v[i] == '}' && out.concat(static_cast<U>('}')) != 0) return 1;
    if (out.concat(v[i]) != 0) return 1;
  }
  return out.concat(static_cast<U>('}'));
}

// Writes the attributes in list order. Without withKey a secret makes the call fail and empties
// out, so no partial text is left; with it, out ends up holding the secrets in plain text.
template <class P, class S, class U>
int buildT(P& p, S& out, const uchar* key, bool withKey, U sep) {
  out.length = 0;
  for (ulong i = 0; i < p.attributes.count; ++i) {
    if (i > 0 && out.concat(sep) != 0) return 1;
    const auto* k = keyAt(p, i);
    if (out.concat(k->buffer, k->length) != 0 || out.concat(static_cast<U>('=')) != 0) return 1;
    auto* v = valueAt(p, i);
    if (v->secret == nullptr) {
      if (writeValue(p, out, v->value->buffer, v->value->length, sep) != 0) return 1;
      continue;
    }
    if (!withKey) {
      out.length = 0;
      WyError* e = addError(kWyErrProtectedValueOut);
      if (e) e->setSqlState(HY000_UTF16STRING, 60);
      return 1;
    }
    WyMemoryBuffer plain;
    if (plain.init(v->secret, key ? key : p.cipherKey) != 0) {
      addError(kWyErrProtectedValueOut);
      return 1;
    }
    typename P::StrEx text;
    if (appendPlain(text, reinterpret_cast<const ushort*>(plain.buffer), plain.length) != 0 ||
        writeValue(p, out, text.buffer, text.length, sep) != 0)
      return 1;
  }
  // Terminates the text without counting the zero in its length.
  if (out.ensure(out.length + 1) != 0) return 1;
  out.buffer[out.length] = 0;
  return 0;
}

// Replaces the value found under kw, or else under alt, and appends a new attribute if neither is
// there. The stored keyword stays: adding PWD with alt PASSWORD to a list that has PASSWORD
// changes that entry's value only.
template <class P, class U>
int addT(P& p, const U* kw, ulong kn, const U* v, ulong vn, const U* alt, ulong an, const WyMemoryBuffer* secret) {
  ulong i = indexOf(p, kw, kn);
  if (i >= p.attributes.count && alt) i = indexOf(p, alt, an);
  typename P::Value* value;
  if (secret) {
    value = new typename P::Value();
    if (value == nullptr) return 1;
    value->secret = new (std::nothrow) WyMemoryBuffer();
    if (value->secret == nullptr) ramAddMemoryError();
    if (value->secret == nullptr || value->secret->init(secret) != 0) {
      delete value;
      return 1;
    }
  } else {
    // The stored keyword, if there is one, decides whether the value is enciphered. Braces in v
    // are taken as part of the value, since no unescaping is asked for.
    value = makeValue(p, i < p.attributes.count ? keyAt(p, i)->buffer : kw,
                      i < p.attributes.count ? keyAt(p, i)->length : kn, v, vn, false);
    if (value == nullptr) return 1;
  }
  if (i < p.attributes.count) {
    // The new value is complete by now, so a failure above leaves the old one in place.
    delete valueAt(p, i);
    p.attributes.at(i)->changeData(value);
    return 0;
  }
  return appendAttribute(p, kw, kn, value);
}

// Returns 0 after a removal and attributes.count when the keyword is not found.
template <class P, class U>
ulong removeT(P& p, const U* kw) {
  ulong i = indexOf(p, kw, unitLen(kw));
  if (i >= p.attributes.count) return p.attributes.count;
  p.attributes.deleteKeyAndDataAtIndex(i);
  return 0;
}

}  // namespace

// ------------------------------------------------------------ WyValueParser

WyValueParser::WyValueParser(const WySubString* text, uchar sep, const uchar* source, unsigned duplicates)
    : scanner(text), separator(sep), errorSource(source), token(text->cpType), cpType(text->cpType),
      allowDuplicates(duplicates) {
  scanner.braceEscape = 1;
  // Must agree with KeywordIndex, which ignores case as well; otherwise a repeat found while
  // parsing could not be looked up later.
  attributes.caseInsensitive = 1;
  attributes.growBy = 0;  // doubling: a long text costs no copy per attribute
}

WyValueParser::~WyValueParser() {
  attributes.deleteKeyAndData();
  delete pendingKeyword;
  ramFreeC(used.bits);
}

int WyValueParser::initialize(const uchar* key) {
  int rc = initializeT(*this, key);
  // The clearing is done here and not in initializeT because the frames to be overwritten are free
  // only after it has returned.
  bosBurnStack(kSecretStackBytes);
  return rc;
}

// Takes effect for tokens read afterwards, so it belongs before initialize. The same characters
// also decide in needsBraces which values buildString puts in braces.
void WyValueParser::setQuotingChars(ushort q1, ushort q2, ushort q3) {
  scanner.quoteChars[0] = q1;
  scanner.quoteChars[1] = q2;
  scanner.quoteChars[2] = q3;
}

// Adds to both sets instead of replacing them; resetValidChars first gives a fresh start.
void WyValueParser::setValidChars(const uchar* chars) {
  ulong n = unitLen(chars);
  scanner.validFirstChars.concat(chars, n);
  scanner.validMiddleChars.concat(chars, n);
}

void WyValueParser::resetValidChars() {
  scanner.validFirstChars.length = 0;
  scanner.validMiddleChars.length = 0;
}

const WySubString* WyValueParser::getAttributeValue(const WySubString* keyword) {
  return plainValueT(*this, keyword->buffer, keyword->length);
}
const WySubString* WyValueParser::getAttributeValue(const uchar* keyword) {
  return plainValueT(*this, keyword, unitLen(keyword));
}
int WyValueParser::getAttributeValue(const uchar* k1, const uchar* k2, const WySubString*& value) {
  return eitherValueT(*this, k1, k2, value);
}
int WyValueParser::getAttributeValue(const uchar* keyword, int* isProtected, WyMemoryBuffer& out) {
  return secretValueT(*this, keyword, unitLen(keyword), isProtected, out);
}
int WyValueParser::isAttributeValue(const uchar* keyword) {
  return indexOf(*this, keyword, unitLen(keyword)) < attributes.count ? 1 : 0;
}
ulong WyValueParser::getUnusedCount() const { return unusedCountT(*this); }
const WySubString* WyValueParser::getUnusedAttribute() { return unusedAttributeT(*this); }
int WyValueParser::resetUnused() { return resetUnusedT(*this); }
int WyValueParser::resizeUnused(ulong n) { return resizeUnusedT(*this, n); }
const WySubString* WyValueParser::getAttributeKey(ulong index) const {
  return index < attributes.count ? keyAt(*this, index) : nullptr;
}
WyError* WyValueParser::raiseParseError() { return raiseT(*this); }

// For output that must not carry secrets: it fails if the list holds one. The overload below
// deciphers them, with the parser's own key when key is null.
int WyValueParser::buildString(WyString* out, uchar sep) { return buildT(*this, *out, nullptr, false, sep); }
int WyValueParser::buildString(WyStringEx* out, const uchar* key, uchar sep) {
  int rc = buildT(*this, *out, key, true, sep);
  bosBurnStack(kSecretStackBytes);
  return rc;
}

int WyValueParser::addAttribute(const uchar* kw, ulong kn, const uchar* v, ulong vn, const uchar* alt, ulong an) {
  return addT(*this, kw, kn, v, vn, alt, an, nullptr);
}
int WyValueParser::addAttribute(const uchar* kw, const uchar* v, const uchar* alt) {
  return addT(*this, kw, unitLen(kw), v, unitLen(v), alt, unitLen(alt), nullptr);
}
int WyValueParser::addAttribute(const uchar* kw, const WyMemoryBuffer& value, const uchar* alt) {
  // The template arguments are spelled out because the unit type cannot be deduced from a null
  // value pointer.
  return addT<WyValueParser, uchar>(*this, kw, unitLen(kw), nullptr, 0, alt, unitLen(alt), &value);
}
ulong WyValueParser::removeAttribute(const uchar* keyword) { return removeT(*this, keyword); }

// ----------------------------------------------------------- WyValueParserW

WyValueParserW::WyValueParserW(const WySubStringW* text, ushort sep, const ushort* source, unsigned duplicates)
    : scanner(text), separator(sep), errorSource(source), allowDuplicates(duplicates) {
  scanner.braceEscape = 1;
  attributes.caseInsensitive = 1;
  attributes.growBy = 0;  // doubling: a long text costs no copy per attribute
}

WyValueParserW::~WyValueParserW() {
  attributes.deleteKeyAndData();
  delete pendingKeyword;
  ramFreeC(used.bits);
}

int WyValueParserW::initialize(const uchar* key) {
  int rc = initializeT(*this, key);
  bosBurnStack(kSecretStackBytes);
  return rc;
}

void WyValueParserW::setQuotingChars(ushort q1, ushort q2, ushort q3) {
  scanner.quoteChars[0] = q1;
  scanner.quoteChars[1] = q2;
  scanner.quoteChars[2] = q3;
}

void WyValueParserW::setValidChars(const ushort* chars) {
  ulong n = unitLen(chars);
  scanner.validFirstChars.concat(chars, n);
  scanner.validMiddleChars.concat(chars, n);
}

void WyValueParserW::resetValidChars() {
  scanner.validFirstChars.length = 0;
  scanner.validMiddleChars.length = 0;
}

const WySubStringW* WyValueParserW::getAttributeValue(const WySubStringW* keyword) {
  return plainValueT(*this, keyword->buffer, keyword->length);
}
const WySubStringW* WyValueParserW::getAttributeValue(const ushort* keyword) {
  return plainValueT(*this, keyword, unitLen(keyword));
}
int WyValueParserW::getAttributeValue(const ushort* k1, const ushort* k2, const WySubStringW*& value) {
  return eitherValueT(*this, k1, k2, value);
}
int WyValueParserW::getAttributeValue(const WySubStringW* keyword, int* isProtected, WyMemoryBuffer& out) {
  return secretValueT(*this, keyword->buffer, keyword->length, isProtected, out);
}
int WyValueParserW::getAttributeValue(const ushort* k1, const ushort* k2, int* isProtected, WyMemoryBuffer& out) {
  ulong n1 = unitLen(k1), n2 = unitLen(k2);
  bool has1 = indexOf(*this, k1, n1) < attributes.count, has2 = indexOf(*this, k2, n2) < attributes.count;
  *isProtected = 0;
  if (has1 && has2) {
    auto* v1 = valueAt(*this, indexOf(*this, k1, n1));
    auto* v2 = valueAt(*this, indexOf(*this, k2, n2));
    // Both names present is an error only if both hold secrets. Otherwise k1 is read, and that
    // fails in secretValueT if k1 is the plain one.
    if (v1->secret && v2->secret) {
      appendMessage<ushort>(raiseParseError(), kWyErrParseBothKeywords, k1, n1, k2, n2);
      return 1;
    }
  }
  if (has1) return secretValueT(*this, k1, n1, isProtected, out);
  return secretValueT(*this, k2, n2, isProtected, out);
}
// Returns the attribute's index, or -1 if the keyword is missing, and does not mark it as used.
long WyValueParserW::getAttributeValue(const ushort* keyword, ulong n) {
  ulong i = indexOf(*this, keyword, n);
  return i < attributes.count ? static_cast<long>(i) : -1;
}
int WyValueParserW::isAttributeValue(const ushort* keyword) {
  return indexOf(*this, keyword, unitLen(keyword)) < attributes.count ? 1 : 0;
}
ulong WyValueParserW::getUnusedCount() const { return unusedCountT(*this); }
const WySubStringW* WyValueParserW::getUnusedAttribute() { return unusedAttributeT(*this); }
int WyValueParserW::resetUnused() { return resetUnusedT(*this); }
int WyValueParserW::resizeUnused(ulong n) { return resizeUnusedT(*this, n); }
const WySubStringW* WyValueParserW::getAttributeKey(ulong index) const {
  return index < attributes.count ? keyAt(*this, index) : nullptr;
}
WyError* WyValueParserW::raiseParseError() {
  WyError* e = addError(errorSource ? kWyErrParseIn : kWyErrParse);
  if (e == nullptr) return e;
  *e << static_cast<ulong>(token.position);
  if (errorSource) *e << errorSource;
  return e;
}

int WyValueParserW::buildString(WyStringW* out, ushort sep) { return buildT(*this, *out, nullptr, false, sep); }
int WyValueParserW::buildString(WyStringWEx* out, const uchar* key, ushort sep) {
  int rc = buildT(*this, *out, key, true, sep);
  bosBurnStack(kSecretStackBytes);
  return rc;
}

int WyValueParserW::addAttribute(const ushort* kw, ulong kn, const ushort* v, ulong vn, const ushort* alt,
                                 ulong an) {
  return addT(*this, kw, kn, v, vn, alt, an, nullptr);
}
int WyValueParserW::addAttribute(const ushort* kw, const ushort* v, const ushort* alt) {
  return addT(*this, kw, unitLen(kw), v, unitLen(v), alt, unitLen(alt), nullptr);
}
int WyValueParserW::addAttribute(const ushort* kw, const WyMemoryBuffer& value, const ushort* alt) {
  return addT<WyValueParserW, ushort>(*this, kw, unitLen(kw), nullptr, 0, alt, unitLen(alt), &value);
}
ulong WyValueParserW::removeAttribute(const ushort* keyword) { return removeT(*this, keyword); }
void WyValueParserW::removeAttribute(ulong index) {
  // An index past the end is ignored.
  if (index < attributes.count) attributes.deleteKeyAndDataAtIndex(index);
}
