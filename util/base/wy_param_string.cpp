/*
 * Fills numbered placeholders in a text with values, in the order the values are supplied. Loading
 * a text resets the counter; each value then takes the next ordinal, builds the matching
 * placeholder such as %s1 or %d2 and has it replaced in the string's own buffer. Bit 0x01 of
 * paramFlags records a failed load or replacement, and the << operators do nothing while it is
 * set. The byte and the 16-bit class follow the same scheme.
 */
#include "util/base/wy_param_string.h"

#include "util/base/byte_primitives.h"
#include "util/base/str_copy.h"
#include "util/base/wy_convert.h"

namespace {
// Writes "%", kind, "x" from 10 on, the ordinal and a terminator.
template <typename Ch>
void matchString(Ch* out, Ch kind, ushort ordinal) {
  // The longest result, for ordinal 65535, is "%sx65535" plus the terminator, 9 units, which fits
  // the callers' 16.
  ulong n = 0;
  out[n++] = '%';
  out[n++] = kind;
  // Without the x, a search for "%s1" would also hit the start of "%s10"; "%sx10" does not contain
  // it.
  if (ordinal >= 10) out[n++] = 'x';
  uchar digits[8];
  ushort d = convert(digits, sizeof digits, static_cast<unsigned>(ordinal));
  for (ushort i = 0; i < d; ++i) out[n++] = digits[i];
  out[n] = 0;
}
}  // namespace

// ---- WyParamString ----

int WyParamString::loaded(int rc) {
  if (rc != 0) {
    paramFlags |= 0x01;
    return 1;
  }
  // Only the failure bit is cleared; the other flags survive a new load.
  paramFlags &= static_cast<uchar>(~0x01);
  return 0;
}

int WyParamString::initialize(const uchar* text) { return initialize(text, cpType); }
int WyParamString::initialize(const uchar* text, wyCPType type) {
  return initialize(text, text ? BUTSTLEN(text) : 0, type);
}
int WyParamString::initialize(const uchar* bytes, ulong len) { return initialize(bytes, len, cpType); }
int WyParamString::initialize(const uchar* bytes, ulong len, wyCPType type) {
  unInitialize();
  // A new text numbers its placeholders from 1 again.
  counter = 0;
  return loaded(WyString::initialize(bytes, len, type));
}
int WyParamString::initialize(ulong cap) { return initialize(cap, cpType); }
int WyParamString::initialize(ulong cap, wyCPType type) {
  unInitialize();
  counter = 0;
  return loaded(WyString::initialize(cap, type));
}

// The increment comes first, so the first value gets ordinal 1. One counter serves all kinds:
// text, number, text look for %s1, %d2, %s3.
void WyParamString::buildMatchString(uchar* out, uchar kind) { matchString<uchar>(out, kind, ++counter); }

int WyParamString::fill(uchar kind, const uchar* value, ulong len) {
  uchar match[16];
  // Done before the buffer test, so a value uses up its ordinal even when there is no text to
  // fill.
  buildMatchString(match, kind);
  if (buffer == nullptr) return 0;
  if (value != nullptr && len == 0) value = nullptr;  // an empty value removes the placeholder
  if (replaceSubString(match, BUTSTLEN(match), value, len) != 0) {
    paramFlags |= 0x01;
    return 1;
  }
  return 0;
}

int WyParamString::setParam(const uchar* text) { return fill('s', text, text ? BUTSTLEN(text) : 0); }
int WyParamString::setParam(ulong value) {
  // 32 is ample: a 64-bit number takes at most 20 characters, sign included.
  uchar digits[32];
  return fill('d', digits, convert(digits, sizeof digits, value));
}
int WyParamString::setParam(long value) {
  uchar digits[32];
  return fill('d', digits, convert(digits, sizeof digits, value));
}
int WyParamString::setParam(const WySubString& value) {
  ulong n = value.length;
  // Length 0 with a buffer means "not measured", so such a buffer must end in a NUL.
  if (n == 0 && value.buffer) n = BUTSTLEN(value.buffer);
  return fill('s', value.buffer, n);
}

int WyParamString::setQuotedParam(const uchar* text, uchar quote) {
  // The quotes go into a private copy, leaving the caller's text untouched. If the copy fails, no
  // ordinal has been used.
  WyString copy(cpType);
  if (copy.initialize(text, cpType) != 0) {
    paramFlags |= 0x01;
    return 1;
  }
  copy.addQuotes(quote);
  return setParam(WySubString(copy.buffer, copy.length, cpType));
}

WyParamString& WyParamString::operator<<(const uchar* text) {
  // The result of setParam is dropped here; after a chain, the caller has to look at the failure
  // bit. Skipped values do not advance the counter, whereas direct setParam calls run regardless
  // of the bit.
  if (!(paramFlags & 0x01)) setParam(text);
  return *this;
}
WyParamString& WyParamString::operator<<(ulong value) {
  if (!(paramFlags & 0x01)) setParam(value);
  return *this;
}
WyParamString& WyParamString::operator<<(long value) {
  if (!(paramFlags & 0x01)) setParam(value);
  return *this;
}
WyParamString& WyParamString::operator<<(const WySubString& value) {
  if (!(paramFlags & 0x01)) setParam(value);
  return *this;
}

// ---- WyParamStringW ----

int WyParamStringW::loaded(int rc) {
  if (rc != 0) {
    paramFlags |= 0x01;
    return 1;
  }
  paramFlags &= static_cast<uchar>(~0x01);
  return 0;
}

int WyParamStringW::initialize(const ushort* text) { return initialize(text, text ? strLen(text) : 0); }
int WyParamStringW::initialize(const ushort* units, ulong len) {
  unInitialize();
  counter = 0;
  return loaded(WyStringW::initialize(units, len));
}
// The three overloads taking byte text measure it in bytes and differ only in how the conversion
// is chosen: by type, by converter or by code page.
int WyParamStringW::initialize(const uchar* text, wyCPType type) {
  unInitialize();
  counter = 0;
  return loaded(WyStringW::initialize(text, text ? BUTSTLEN(text) : 0, type));
}
int WyParamStringW::initialize(const uchar* text, UConverter* converter) {
  unInitialize();
  counter = 0;
  return loaded(WyStringW::initialize(text, text ? BUTSTLEN(text) : 0, converter));
}
int WyParamStringW::initialize(const uchar* text, long codePageId) {
  unInitialize();
  counter = 0;
  return loaded(WyStringW::initialize(text, text ? BUTSTLEN(text) : 0, codePageId));
}
int WyParamStringW::initialize(ulong cap) {
  unInitialize();
  counter = 0;
  return loaded(WyStringW::initialize(cap));
}

void WyParamStringW::buildMatchString(ushort* out, ushort kind) { matchString<ushort>(out, kind, ++counter); }

int WyParamStringW::fill(ushort kind, const ushort* value, ulong len) {
  ushort match[16];
  buildMatchString(match, kind);
  if (buffer == nullptr) return 0;
  // As in the byte class, a null value makes the replacement drop the placeholder.
  if (value != nullptr && len == 0) value = nullptr;
  if (replaceSubString(match, strLen(match), value, len) != 0) {
    paramFlags |= 0x01;
    return 1;
  }
  return 0;
}

int WyParamStringW::setParam(const ushort* text) { return fill('s', text, text ? strLen(text) : 0); }
int WyParamStringW::setParam(ulong value) {
  ushort digits[32];
  // The size is given in units: sizeof would yield 64 for these 32 elements.
  return fill('d', digits, convert(digits, 32UL, value));
}
int WyParamStringW::setParam(long value) {
  ushort digits[32];
  return fill('d', digits, convert(digits, 32UL, value));
}
int WyParamStringW::setParam(const WySubStringW& value) {
  ulong n = value.length;
  if (n == 0 && value.buffer) n = strLen(value.buffer);
  return fill('s', value.buffer, n);
}

int WyParamStringW::setQuotedParam(const ushort* text, ushort quote) {
  WyStringW copy;
  if (copy.initialize(text) != 0) {
    paramFlags |= 0x01;
    return 1;
  }
  copy.addQuotes(quote);
  // The substring only points into copy, which lives until the replacement has been done.
  return setParam(WySubStringW(copy.buffer, copy.length));
}

WyParamStringW& WyParamStringW::operator<<(const ushort* text) {
  if (!(paramFlags & 0x01)) setParam(text);
  return *this;
}
WyParamStringW& WyParamStringW::operator<<(ulong value) {
  if (!(paramFlags & 0x01)) setParam(value);
  return *this;
}
WyParamStringW& WyParamStringW::operator<<(long value) {
  if (!(paramFlags & 0x01)) setParam(value);
  return *this;
}
WyParamStringW& WyParamStringW::operator<<(const WySubStringW& value) {
  if (!(paramFlags & 0x01)) setParam(value);
  return *this;
}
