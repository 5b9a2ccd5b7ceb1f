// The Unicode port over Windows' own calls: the converters, UTF-8/UTF-16
// functions, character classes and case that util/text/unicode_port.h
// declares. No ICU exists for mingw-w64 and wine ships none, so the Windows
// build converts with MultiByteToWideChar/WideCharToMultiByte; UTF-8 and
// UTF-16 are our own code (exact, and the same on every Windows).
//
// Converters work one character at a time: a character whose output does not
// fit stays unconsumed (U_BUFFER_OVERFLOW_ERROR), and an incomplete character
// at the end of a call without flush waits in the converter for the next.
// Unconvertible input goes to the callback: the failing mode is a code-page
// call with MB_ERR_INVALID_CHARS; the noting mode uses WC_NO_BEST_FIT_CHARS
// and the used-default flag, so that a substitution is seen and reported.
#include <windows.h>

#include <cstring>
#include <new>

#include "util/text/codepage_tables.h"
#include "util/text/unicode_port.h"

// Converts text between byte encodings and UTF-16, and answers questions about character class and
// case. ucnv_open turns a name into an IANA number, and configure turns that into a kind or a
// Windows code page on a UConverter. Afterwards ucnv_toUnicode runs decodeOne and ucnv_fromUnicode
// runs encodeOne for one character at a time, asking the installed callback about each failure.
// The converter keeps the start of a split character between calls, in separate state for each
// direction, so a new text needs the matching reset first. The whole-string calls do that reset
// themselves and go through convertAll, while the UTF-8 and locale functions need no converter.
struct UConverter {
  enum Kind { kCodePage, kUtf8, kUtf16LE, kUtf16BE } kind = kCodePage;
  UINT codePage = 0;
  // Bytes one UTF-16 unit can need, not one code point. UTF-8 therefore has 3 here: a four-byte
  // character is made from two units, which is 2 bytes per unit.
  int maxSize = 1;
  int minSize = 1;
  bool dbcs = false;
  // When set, encodeOne leaves out WC_NO_BEST_FIT_CHARS, so Windows may choose a similar
  // character, and that counts as a normal conversion.
  bool fallback = false;
  UConverterFromUCallback fromAction = UCNV_FROM_U_CALLBACK_SUBSTITUTE;
  const void* fromContext = nullptr;
  UConverterToUCallback toAction = UCNV_TO_U_CALLBACK_SUBSTITUTE;
  const void* toContext = nullptr;
  unsigned char pending[4] = {};  // start of a character split across calls
  int pendingCount = 0;
  UChar pendingLead = 0;  // a lead surrogate waiting for its trail
};

extern "C" {

// The converter presets a failing status before it calls the action. Leaving that status alone is
// what stops the conversion.
void UCNV_FROM_U_CALLBACK_STOP(const void*, UConverterFromUnicodeArgs*, const UChar*, int32_t, UChar32,
                               UConverterCallbackReason, UErrorCode*) {}
void UCNV_FROM_U_CALLBACK_SKIP(const void*, UConverterFromUnicodeArgs* args, const UChar*, int32_t, UChar32,
                               UConverterCallbackReason reason, UErrorCode* status) {
  // Reasons above UCNV_IRREGULAR are not about a bad character, so status and args stay untouched.
  if (reason > UCNV_IRREGULAR) return;
  *status = U_ZERO_ERROR;
  // Clearing the status alone would mean "substitute"; this flag is what makes the converter write
  // nothing for the character.
  args->skip = 1;
}
void UCNV_FROM_U_CALLBACK_SUBSTITUTE(const void*, UConverterFromUnicodeArgs*, const UChar*, int32_t, UChar32,
                                     UConverterCallbackReason reason, UErrorCode* status) {
  // Clears the error without setting skip, so the converter goes on and writes its own substitute.
  if (reason <= UCNV_IRREGULAR) *status = U_ZERO_ERROR;
}
void UCNV_TO_U_CALLBACK_STOP(const void*, UConverterToUnicodeArgs*, const char*, int32_t, UConverterCallbackReason,
                             UErrorCode*) {}
void UCNV_TO_U_CALLBACK_SKIP(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                             UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;
  *status = U_ZERO_ERROR;
  // Read by ucnv_toUnicode and ucnv_getNextUChar, which then drop the bad bytes instead of
  // producing U+FFFD.
  args->skip = 1;
}
void UCNV_TO_U_CALLBACK_SUBSTITUTE(const void*, UConverterToUnicodeArgs*, const char*, int32_t,
                                   UConverterCallbackReason reason, UErrorCode* status) {
  if (reason <= UCNV_IRREGULAR) *status = U_ZERO_ERROR;
}

}  // extern "C"

namespace {

// IANA numbers the Windows table lacks or maps ambiguously.
struct IanaCodePage {
  long id;
  UINT codePage;
};
constexpr IanaCodePage kExtraCodePages[] = {
    {17, 932},    // Shift_JIS
    {2024, 932},  // Windows-31J
    {9, 28596},   // ISO-8859-6 rather than ASMO 708
    {2000000036, 949},  // windows-949
};

// The Windows code page of an IANA number; 0 when none is installed.
UINT codePageOfIana(long id) {
  // Searched before the big table so that these rows win over it. A row whose code page is not
  // installed is passed over, and the table below still gets its chance.
  for (const auto& e : kExtraCodePages)
    if (e.id == id && IsValidCodePage(e.codePage)) return e.codePage;
  for (long i = 0; i < kWindowsToIANATableRows; ++i) {
    const CodePageNumberId& row = WindowsToIANATable[i];
    // Rows without a positive number cannot be a code page, and the test comes before the cast to
    // unsigned.
    if (row.id == id && row.number > 0 && IsValidCodePage(static_cast<UINT>(row.number)))
      return static_cast<UINT>(row.number);
  }
  return 0;
}

// Sets the kind and sizes for an IANA number. Fields are written only once success is certain, so
// after false the converter is as it was; ucnv_open relies on this for its default converter.
bool configure(UConverter* c, long id) {
  switch (id) {
    case 106:
      c->kind = UConverter::kUtf8;
      c->maxSize = 3;
      c->minSize = 1;
      return true;
    case 1013:
      c->kind = UConverter::kUtf16BE;
      c->maxSize = c->minSize = 2;
      return true;
    case 1014:
    // 1015 is read and written as little-endian, and no byte order mark is looked for or produced.
    case 1015:
      c->kind = UConverter::kUtf16LE;
      c->maxSize = c->minSize = 2;
      return true;
    default:
      break;
  }
  UINT cp = codePageOfIana(id);
  if (cp == 0) return false;
  // The UTF code pages are sent back to the cases above so that our own code handles them and not
  // the Windows calls. The recursion is one level deep, because 106, 1014 and 1013 all return from
  // the switch.
  if (cp == CP_UTF8) return configure(c, 106);
  if (cp == 1200) return configure(c, 1014);
  if (cp == 1201) return configure(c, 1013);
  CPINFO info;
  if (!GetCPInfo(cp, &info)) return false;
  c->codePage = cp;
  c->maxSize = static_cast<int>(info.MaxCharSize);
  c->minSize = 1;
  // Tells decodeOne whether it must ask about lead bytes at all.
  c->dbcs = info.MaxCharSize > 1;
  return true;
}

// The flags WideCharToMultiByte accepts for a code page: the stateful and
// UTF code pages take none.
bool takesFlags(UINT cp) {
  return !(cp == 42 || cp == 50220 || cp == 50221 || cp == 50222 || cp == 50225 || cp == 50227 || cp == 50229 ||
           cp == 52936 || cp == 54936 || (cp >= 57002 && cp <= 57011) || cp == 65000 || cp == 65001);
}

// ---- UTF-8 ----

// Bytes a well-formed sequence starting with b has (0: b starts none).
int utf8SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of characters below
  // U+0080. In the same way F5 and above would lead past U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether the second byte is allowed after a lead (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool utf8SecondValid(unsigned char lead, unsigned char b) {
  if ((b & 0xC0) != 0x80) return false;
  // The limits sit exactly at the edges: E0 A0 80 is U+0800, ED 9F BF is U+D7FF, F0 90 80 80 is
  // U+10000 and F4 8F BF BF is U+10FFFF.
  if (lead == 0xE0) return b >= 0xA0;
  if (lead == 0xED) return b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90;
  if (lead == 0xF4) return b <= 0x8F;
  return true;
}

// kIncomplete and kIllegal must stay distinct: the first means that more input could still
// complete the character, so ucnv_toUnicode may hold the bytes, while the second goes to the
// callback.
enum Decode { kDecoded, kIncomplete, kIllegal, kUnassigned };

// Decodes one UTF-8 character. `used` is the bytes consumed (for an illegal
// one: its lead and the valid continuation bytes after it).
Decode decodeUtf8(const unsigned char* p, size_t avail, UChar32* cp, int* used) {
  // Reads p[0] unchecked, so the caller must have at least one byte. In return `used` is at least
  // 1 on every path, which keeps the callers' loops moving.
  int n = utf8SequenceLength(p[0]);
  if (n == 0) {
    *used = 1;
    return kIllegal;
  }
  if (n == 1) {
    *cp = p[0];
    *used = 1;
    return kDecoded;
  }
  // The shift leaves just the payload bits of the lead: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. For
  // E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
  UChar32 c = p[0] & (0x7F >> n);
  for (int i = 1; i < n; ++i) {
    // Tested before p[i] is read. Since earlier bytes have been checked by then, E0 80 at the end
    // of the input is illegal and not incomplete.
    if (static_cast<size_t>(i) >= avail) {
      *used = i;
      return kIncomplete;
    }
    bool ok = i == 1 ? utf8SecondValid(p[0], p[1]) : (p[i] & 0xC0) == 0x80;
    // The offending byte itself is not counted, so it is decoded afresh as the start of the next
    // character: E2 41 gives one illegal byte and then "A".
    if (!ok) {
      *used = i;
      return kIllegal;
    }
    c = (c << 6) | (p[i] & 0x3F);
  }
  *cp = c;
  *used = n;
  return kDecoded;
}

// Writes 1 to 4 bytes without a terminator and returns the count. It checks neither surrogates nor
// the upper limit; callers must pass a valid code point and room for 4 bytes.
int encodeUtf8(UChar32 c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Splits a code point into one unit or a surrogate pair, so out needs room for two: U+1F600
// becomes D83D DE00.
int unitsOf(UChar32 c, UChar* out) {
  if (c <= 0xFFFF) {
    out[0] = static_cast<UChar>(c);
    return 1;
  }
  out[0] = U16_LEAD(c);
  out[1] = U16_TRAIL(c);
  return 2;
}

// ---- one character to UTF-16 ----

Decode decodeOne(const UConverter* c, const unsigned char* p, size_t avail, UChar* out, int* outCount, int* used) {
  // Decodes the character at p, which must have at least one byte. out needs room for two units,
  // and out and outCount are meaningful only with kDecoded; used is set for every result.
  switch (c->kind) {
    case UConverter::kUtf8: {
      UChar32 cp = 0;
      Decode d = decodeUtf8(p, avail, &cp, used);
      if (d == kDecoded) *outCount = unitsOf(cp, out);
      return d;
    }
    case UConverter::kUtf16LE:
    case UConverter::kUtf16BE: {
      // Reads the bytes i and i + 1, so avail has to be checked before each call.
      auto unitAt = [c, p](size_t i) {
        return c->kind == UConverter::kUtf16LE ? static_cast<UChar>(p[i] | (p[i + 1] << 8))
                                               : static_cast<UChar>((p[i] << 8) | p[i + 1]);
      };
      if (avail < 2) {
        *used = static_cast<int>(avail);
        return kIncomplete;
      }
      UChar u = unitAt(0);
      *used = 2;
      // A trail surrogate with no lead before it is illegal by itself, and its 2 bytes are what is
      // reported.
      if (U16_IS_TRAIL(u)) return kIllegal;
      out[0] = u;
      *outCount = 1;
      if (!U16_IS_LEAD(u)) return kDecoded;
      if (avail < 4) {
        *used = static_cast<int>(avail);
        return kIncomplete;
      }
      UChar t = unitAt(2);
      // used is still 2 here, so only the lead is reported as illegal and the unit after it is
      // decoded again as a character of its own.
      if (!U16_IS_TRAIL(t)) return kIllegal;
      out[1] = t;
      *outCount = 2;
      *used = 4;
      return kDecoded;
    }
    case UConverter::kCodePage:
      break;
  }
  // In code page 932, for example, 0x82 is a lead byte, so 82 A0 is taken together and gives
  // U+3042, while 0x41 stands alone.
  int n = c->dbcs && IsDBCSLeadByteEx(c->codePage, p[0]) ? 2 : 1;
  // Only a lead byte at the very end of the input gets here, as callers pass at least one byte.
  if (static_cast<size_t>(n) > avail) {
    *used = static_cast<int>(avail);
    return kIncomplete;
  }
  *used = n;
  // The flag makes Windows fail on bytes it cannot map instead of quietly replacing them, and that
  // failure is how illegal input is recognised.
  int got = MultiByteToWideChar(c->codePage, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(p), n, reinterpret_cast<wchar_t*>(out), 2);
  if (got <= 0) return kIllegal;
  *outCount = got;
  return kDecoded;
}

// ---- one character from UTF-16 ----

// Encodes the code point in units[0..n); 0 and the bytes, or -1 when the
// code page has no such character (the default character is in out then).
int encodeOne(const UConverter* c, const UChar* units, int n, char* out, int* outCount) {
  switch (c->kind) {
    case UConverter::kUtf8: {
      UChar32 cp = n == 2 ? U16_GET_SUPPLEMENTARY(units[0], units[1]) : units[0];
      *outCount = encodeUtf8(cp, out);
      return 0;
    }
    case UConverter::kUtf16LE:
    case UConverter::kUtf16BE:
      for (int i = 0; i < n; ++i) {
        bool le = c->kind == UConverter::kUtf16LE;
        // Places the low byte first for little-endian and second for big-endian: U+20AC becomes AC
        // 20 or 20 AC.
        out[2 * i + (le ? 0 : 1)] = static_cast<char>(units[i] & 0xFF);
        out[2 * i + (le ? 1 : 0)] = static_cast<char>(units[i] >> 8);
      }
      *outCount = 2 * n;
      return 0;
    case UConverter::kCodePage:
      break;
  }
  BOOL usedDefault = FALSE;
  bool flags = takesFlags(c->codePage);
  // Code pages that take no flags also reject the used-default pointer, so both are withheld
  // together; otherwise the call itself would fail.
  DWORD how = flags && !c->fallback ? WC_NO_BEST_FIT_CHARS : 0;
  int got = WideCharToMultiByte(c->codePage, how, reinterpret_cast<const wchar_t*>(units), n, out, 8, nullptr,
                                flags ? &usedDefault : nullptr);
  // The call produced nothing at all, so a question mark stands in to give the substitute callback
  // something to write.
  if (got <= 0) {
    out[0] = '?';
    *outCount = 1;
    return -1;
  }
  *outCount = got;
  // Windows has already put its default character in out, and the -1 lets ucnv_fromUnicode ask the
  // callback whether to keep it.
  return usedDefault ? -1 : 0;
}

// The spellings of UTF-8 and UTF-16 that the tables may lack ("UTF8",
// "utf-16le"): compared without case, "-" and "_".
long utfAlias(const char* name) {
  char folded[16];
  size_t n = 0;
  // Cutting the name at 15 characters cannot cause a false match, because the longest spelling
  // compared below has 7. "UTF_16-LE" folds to "utf16le".
  for (const char* p = name; *p && n < sizeof folded - 1; ++p)
    if (*p != '-' && *p != '_') folded[n++] = static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
  folded[n] = 0;
  if (std::strcmp(folded, "utf8") == 0) return 106;
  if (std::strcmp(folded, "utf16le") == 0 || std::strcmp(folded, "utf16") == 0) return 1014;
  if (std::strcmp(folded, "utf16be") == 0) return 1013;
  // The same value ucnv_open tests for, so an unknown name ends there as an error.
  return kCodePageNoId;
}

// Takes `used` bytes of a character that began with `before` bytes held
// from an earlier call: what is left of the held bytes stays held.
void consume(UConverter* c, const unsigned char** s, int used, int before) {
  // Normal case: the held bytes are used up, and the input moves only by what was taken from it.
  // With 2 held and 3 used, s advances by 1.
  if (used >= before) {
    *s += used - before;
    c->pendingCount = 0;
  } else {
    // Happens in UTF-16 when a lead surrogate and half of the next unit were held. If that unit
    // turns out not to be a trail, 2 of the 3 held bytes are used and the third moves to the
    // front. The ranges can overlap, hence memmove.
    std::memmove(c->pending, c->pending + used, static_cast<size_t>(before - used));
    c->pendingCount = before - used;
  }
}

}  // namespace

extern "C" {

UConverter* ucnv_open(const char* name, UErrorCode* status) {
  if (U_FAILURE(*status)) return nullptr;
  auto* c = new (std::nothrow) UConverter;
  if (c == nullptr) {
    *status = U_MEMORY_ALLOCATION_ERROR;
    return nullptr;
  }
  bool ok;
  if (name == nullptr || *name == 0) {
    // The default converter is the ANSI code page, the system's "locale".
    long id = ucnvWindowsToIANA(static_cast<long>(GetACP()));
    // If the ANSI code page has no usable IANA number, the converter is still as constructed, with
    // kind kCodePage, and is filled in directly below.
    ok = id != kCodePageNotFound && configure(c, id);
    if (!ok) {
      CPINFO info;
      ok = GetCPInfo(CP_ACP, &info) != 0;
      c->codePage = GetACP();
      c->maxSize = static_cast<int>(info.MaxCharSize);
      c->dbcs = info.MaxCharSize > 1;
    }
  } else {
    long id = ucnvICUnameToIANAid(name);
    // The tables come first; the spellings in utfAlias are only tried for a name they do not know.
    if (id == kCodePageNoId) id = utfAlias(name);
    ok = id != kCodePageNoId && configure(c, id);
  }
  if (!ok) {
    // The caller gets no converter on failure, so it has to be freed here.
    delete c;
    *status = U_FILE_ACCESS_ERROR;
    return nullptr;
  }
  return c;
}

void ucnv_close(UConverter* c) { delete c; }

// Drops held bytes only. The direction from Unicode has its own state, and neither callbacks nor
// the fallback setting are touched.
void ucnv_resetToUnicode(UConverter* c) {
  if (c) c->pendingCount = 0;
}
void ucnv_resetFromUnicode(UConverter* c) {
  if (c) c->pendingLead = 0;
}
int8_t ucnv_getMaxCharSize(const UConverter* c) { return static_cast<int8_t>(c->maxSize); }
int8_t ucnv_getMinCharSize(const UConverter* c) { return static_cast<int8_t>(c->minSize); }

UConverterType ucnv_getType(const UConverter* c) {
  switch (c->kind) {
    case UConverter::kUtf8: return UCNV_UTF8;
    case UConverter::kUtf16LE: return UCNV_UTF16_LittleEndian;
    case UConverter::kUtf16BE: return UCNV_UTF16_BigEndian;
    case UConverter::kCodePage: break;
  }
  // Reached only for code pages; the UTF kinds have returned above. These two are told apart by
  // number because their size alone would make them UCNV_SBCS.
  if (c->codePage == 28591) return UCNV_LATIN_1;
  if (c->codePage == 20127) return UCNV_US_ASCII;
  return c->maxSize == 1 ? UCNV_SBCS : c->maxSize == 2 ? UCNV_DBCS : UCNV_MBCS;
}

void ucnv_setFallback(UConverter* c, UBool on) { c->fallback = on != 0; }

// Hands back the old pair before overwriting it, so a caller can install an action for a while and
// restore it later. Either old pointer may be null.
void ucnv_setFromUCallBack(UConverter* c, UConverterFromUCallback action, const void* context,
                           UConverterFromUCallback* oldAction, const void** oldContext, UErrorCode* status) {
  if (U_FAILURE(*status)) return;
  if (oldAction) *oldAction = c->fromAction;
  if (oldContext) *oldContext = c->fromContext;
  c->fromAction = action;
  c->fromContext = context;
}

void ucnv_setToUCallBack(UConverter* c, UConverterToUCallback action, const void* context,
                         UConverterToUCallback* oldAction, const void** oldContext, UErrorCode* status) {
  if (U_FAILURE(*status)) return;
  if (oldAction) *oldAction = c->toAction;
  if (oldContext) *oldContext = c->toContext;
  c->toAction = action;
  c->toContext = context;
}

void ucnv_toUnicode(UConverter* c, UChar** target, const UChar* targetLimit, const char** source,
                    const char* sourceLimit, int32_t* offsets, UBool flush, UErrorCode* status) {
  (void)offsets;
  if (U_FAILURE(*status)) return;
  UChar* t = *target;
  auto* s = reinterpret_cast<const unsigned char*>(*source);
  auto* end = reinterpret_cast<const unsigned char*>(sourceLimit);
  // Held bytes alone keep the loop going, so that a flush with no new input still deals with an
  // unfinished character.
  while (c->pendingCount > 0 || s < end) {
    // A character begun in an earlier call is completed from this input.
    unsigned char joined[8];
    const unsigned char* p = s;
    size_t avail = static_cast<size_t>(end - s);
    int before = c->pendingCount;
    if (before > 0) {
      std::memcpy(joined, c->pending, static_cast<size_t>(before));
      // At most 3 bytes are held, which leaves at least 5 for new input, more than enough to
      // finish a character of up to 4 bytes.
      size_t add = avail < sizeof joined - before ? avail : sizeof joined - before;
      std::memcpy(joined + before, s, add);
      p = joined;
      avail = before + add;
    }
    UChar units[2];
    int n = 0, used = 0;
    Decode d = decodeOne(c, p, avail, units, &n, &used);
    if (d == kIncomplete) {
      if (!flush) {
        // p may be joined, so avail already counts the bytes held before and the new count
        // replaces the old one. An incomplete character is at most 3 bytes, which fits pending.
        std::memcpy(c->pending, p, avail);
        c->pendingCount = static_cast<int>(avail);
        s = end;
        break;
      }
      // With flush nothing more will come, so the whole remainder is reported as one illegal
      // character.
      d = kIllegal;
      used = static_cast<int>(avail);
    }
    if (d == kDecoded) {
      // Checked before anything is written or consumed, so a surrogate pair is not split and the
      // character is decoded again on the next call.
      if (targetLimit - t < n) {
        *status = U_BUFFER_OVERFLOW_ERROR;
        break;
      }
      for (int i = 0; i < n; ++i) *t++ = units[i];
    } else {
      // Target and source are passed by value; afterwards only args.skip and the status are looked
      // at.
      UConverterToUnicodeArgs args{c, *source, sourceLimit, t, targetLimit, 0};
      UErrorCode e = U_ILLEGAL_CHAR_FOUND;
      c->toAction(c->toContext, &args, reinterpret_cast<const char*>(p), used, UCNV_ILLEGAL, &e);
      if (U_FAILURE(e)) {
        // Even when the callback stops the conversion, the bad bytes are consumed, so *source ends
        // up past them and a further call continues with the next character.
        consume(c, &s, used, before);
        *status = e;
        break;
      }
      if (!args.skip) {
        // A substitute needs room as well. Leaving before consume keeps the bad bytes in place for
        // the next call.
        if (t >= targetLimit) {
          *status = U_BUFFER_OVERFLOW_ERROR;
          break;
        }
        *t++ = 0xFFFD;
      }
    }
    consume(c, &s, used, before);
  }
  *target = t;
  *source = reinterpret_cast<const char*>(s);
}

// The reverse of ucnv_toUnicode: pairs up surrogates, encodes with encodeOne and moves the source
// only when the bytes have been written, the character was skipped or the callback has stopped.
void ucnv_fromUnicode(UConverter* c, char** target, const char* targetLimit, const UChar** source,
                      const UChar* sourceLimit, int32_t* offsets, UBool flush, UErrorCode* status) {
  (void)offsets;
  if (U_FAILURE(*status)) return;
  char* t = *target;
  const UChar* s = *source;
  while (c->pendingLead != 0 || s < sourceLimit) {
    UChar units[2];
    int n = 0;
    int fromSource = 0;  // units of this call's input the character takes
    // The waiting lead came from an earlier call, so it takes nothing from this input and
    // fromSource stays 0.
    if (c->pendingLead != 0) {
      units[0] = c->pendingLead;
      n = 1;
    } else {
      units[0] = *s;
      n = 1;
      fromSource = 1;
    }
    bool illegal = false;
    if (U16_IS_LEAD(units[0])) {
      if (s + fromSource < sourceLimit) {
        if (U16_IS_TRAIL(s[fromSource])) {
          units[1] = s[fromSource];
          n = 2;
          ++fromSource;
        } else {
          // Only the lead is illegal. The unit after it is not taken and starts the next round, so
          // D800 0041 still yields "A".
          illegal = true;
        }
      } else if (!flush) {
        // Also reached when the lead was already waiting and no input came; fromSource is 0 then,
        // and it simply goes on waiting.
        c->pendingLead = units[0];
        s += fromSource;
        break;
      } else {
        illegal = true;
      }
    } else if (U16_IS_TRAIL(units[0])) {
      illegal = true;
    }
    char bytes[16];
    int count = 0;
    // An unpaired surrogate is not given to encodeOne, so count stays 0 for it; a character the
    // code page lacks comes back with its default bytes and a count above 0.
    int rc = illegal ? -1 : encodeOne(c, units, n, bytes, &count);
    if (rc != 0) {
      UConverterFromUnicodeArgs args{c, *source, sourceLimit, t, targetLimit, 0};
      UErrorCode e = illegal ? U_ILLEGAL_CHAR_FOUND : U_INVALID_CHAR_FOUND;
      UChar32 cp = n == 2 ? U16_GET_SUPPLEMENTARY(units[0], units[1]) : units[0];
      c->fromAction(c->fromContext, &args, units, n, cp, illegal ? UCNV_ILLEGAL : UCNV_UNASSIGNED, &e);
      if (U_FAILURE(e)) {
        s += fromSource;
        c->pendingLead = 0;
        *status = e;
        break;
      }
      // Discards the default character that encodeOne may have left in bytes.
      if (args.skip) count = 0;
      // Only illegal input lacks a substitute at this point. It becomes U+FFFD in the UTF
      // encodings and a question mark in a code page.
      if (illegal && count == 0 && !args.skip) {
        bytes[0] = '?';
        count = 1;
        if (c->kind == UConverter::kUtf16LE || c->kind == UConverter::kUtf16BE) {
          UChar sub = 0xFFFD;
          encodeOne(c, &sub, 1, bytes, &count);
        } else if (c->kind == UConverter::kUtf8) {
          count = encodeUtf8(0xFFFD, bytes);
        }
      }
    }
    // s and pendingLead are changed only after this check, so the same character is tried again
    // when the caller returns with more room.
    if (targetLimit - t < count) {
      *status = U_BUFFER_OVERFLOW_ERROR;
      break;
    }
    std::memcpy(t, bytes, static_cast<size_t>(count));
    t += count;
    s += fromSource;
    c->pendingLead = 0;
  }
  *target = t;
  *source = s;
}

// Reads one character straight from the input. It neither uses nor sets the held bytes, so a
// character cut off at the end is an error here. On failure it returns 0xFFFF, which can also be a
// decoded value, so the status has to be checked.
UChar32 ucnv_getNextUChar(UConverter* c, const char** source, const char* sourceLimit, UErrorCode* status) {
  if (U_FAILURE(*status)) return 0xFFFF;
  for (;;) {
    auto* s = reinterpret_cast<const unsigned char*>(*source);
    auto* end = reinterpret_cast<const unsigned char*>(sourceLimit);
    // Also ends the search when the callback has skipped everything up to the end.
    if (s >= end) {
      *status = U_INDEX_OUTOFBOUNDS_ERROR;
      return 0xFFFF;
    }
    UChar units[2];
    int n = 0, used = 0;
    Decode d = decodeOne(c, s, static_cast<size_t>(end - s), units, &n, &used);
    *source += used;
    if (d == kDecoded) return n == 2 ? U16_GET_SUPPLEMENTARY(units[0], units[1]) : units[0];
    if (d == kIncomplete) {
      *status = U_TRUNCATED_CHAR_FOUND;
      return 0xFFFF;
    }
    UConverterToUnicodeArgs args{c, reinterpret_cast<const char*>(s), sourceLimit, nullptr, nullptr, 0};
    UErrorCode e = U_ILLEGAL_CHAR_FOUND;
    c->toAction(c->toContext, &args, reinterpret_cast<const char*>(s), used, UCNV_ILLEGAL, &e);
    if (U_FAILURE(e)) {
      *status = e;
      return 0xFFFF;
    }
    // A skipped character yields no value, so the loop tries the next one.
    if (!args.skip) return 0xFFFD;
  }
}

}  // extern "C"

namespace {

// ICU's rule for a result string: terminated when there is room, a warning
// when it exactly fills the buffer, an overflow error past it.
template <typename Unit>
void terminate(Unit* dest, int32_t capacity, int32_t length, UErrorCode* status) {
  if (U_FAILURE(*status)) return;
  // With capacity 4, a length of 3 is terminated, 4 gives the warning and 5 the overflow error.
  if (length < capacity) {
    dest[length] = 0;
    if (*status == U_STRING_NOT_TERMINATED_WARNING) *status = U_ZERO_ERROR;
  } else if (length == capacity) {
    *status = U_STRING_NOT_TERMINATED_WARNING;
  } else {
    *status = U_BUFFER_OVERFLOW_ERROR;
  }
}

int32_t unitLength(const UChar* s) {
  int32_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Converts the whole input: into dest while it has room, then into a
// scratch buffer only to count the length the result needs.
template <typename Out, typename In, typename Step>
int32_t convertAll(Out* dest, int32_t destCapacity, const In* s, const In* end, Step step, UErrorCode* status) {
  int32_t total = 0;
  // Without a usable buffer the run only counts, which is how a caller can ask for the length it
  // needs.
  bool full = destCapacity <= 0 || dest == nullptr;
  while (s < end) {
    Out scratch[64];
    // In counting mode each round starts at the front of scratch again, since its content is not
    // wanted.
    Out* base = full ? scratch : dest + total;
    const Out* limit = full ? scratch + 64 : dest + destCapacity;
    Out* out = base;
    UErrorCode e = U_ZERO_ERROR;
    step(&out, limit, &s, end, &e);
    total += static_cast<int32_t>(out - base);
    // Not an error yet: the step left off at a whole character, and the rest goes to scratch. With
    // capacity 3 and "abcde", the first round writes 3 and the next counts 2, so total is 5 and
    // terminate reports the overflow. 64 units hold any single character, so each scratch round
    // makes progress.
    if (e == U_BUFFER_OVERFLOW_ERROR) {
      full = true;
      continue;
    }
    if (U_FAILURE(e)) {
      *status = e;
      return total;
    }
  }
  if (dest != nullptr || destCapacity == 0) {
    if (dest == nullptr) {
      // With no buffer and capacity 0 there is nothing to terminate, but the overflow status still
      // tells the caller that room is needed.
      if (total > 0) *status = U_BUFFER_OVERFLOW_ERROR;
    } else {
      terminate(dest, destCapacity, total, status);
    }
  }
  return total;
}

}  // namespace

extern "C" {

int32_t ucnv_toUChars(UConverter* c, UChar* dest, int32_t destCapacity, const char* src, int32_t srcLength,
                      UErrorCode* status) {
  if (U_FAILURE(*status)) return 0;
  if (srcLength < 0) srcLength = static_cast<int32_t>(std::strlen(src));
  // Bytes held from earlier piecewise calls would otherwise become the start of this string.
  ucnv_resetToUnicode(c);
  return convertAll(
      dest, destCapacity, src, src + srcLength,
      [c](UChar** out, const UChar* limit, const char** s, const char* end, UErrorCode* e) {
        ucnv_toUnicode(c, out, limit, s, end, nullptr, true, e);
      },
      status);
}

int32_t ucnv_fromUChars(UConverter* c, char* dest, int32_t destCapacity, const UChar* src, int32_t srcLength,
                        UErrorCode* status) {
  if (U_FAILURE(*status)) return 0;
  if (srcLength < 0) srcLength = unitLength(src);
  ucnv_resetFromUnicode(c);
  return convertAll(
      dest, destCapacity, src, src + srcLength,
      [c](char** out, const char* limit, const UChar** s, const UChar* end, UErrorCode* e) {
        ucnv_fromUnicode(c, out, limit, s, end, nullptr, true, e);
      },
      status);
}

// Strict, with no callback and no substitute: an unpaired surrogate ends the call with an error
// and a null result. A short buffer does not stop the count, so destLength receives the full
// length needed.
char* u_strToUTF8(char* dest, int32_t destCapacity, int32_t* destLength, const UChar* src, int32_t srcLength,
                  UErrorCode* status) {
  if (U_FAILURE(*status)) return nullptr;
  if (srcLength < 0) srcLength = unitLength(src);
  int32_t total = 0;
  for (int32_t i = 0; i < srcLength;) {
    UChar32 cp = src[i++];
    if (U16_IS_LEAD(cp) && i < srcLength && U16_IS_TRAIL(src[i])) {
      cp = U16_GET_SUPPLEMENTARY(cp, src[i]);
      ++i;
    } else if (U16_IS_SURROGATE(cp)) {
      *status = U_INVALID_CHAR_FOUND;
      if (destLength) *destLength = total;
      return nullptr;
    }
    char bytes[4];
    int n = encodeUtf8(cp, bytes);
    for (int k = 0; k < n; ++k, ++total)
      if (total < destCapacity) dest[total] = bytes[k];
  }
  if (destLength) *destLength = total;
  // The copy loop above stops at the capacity byte by byte, so after an overflow dest can end
  // inside a character.
  terminate(dest, destCapacity, total, status);
  return dest;
}

UChar* u_strFromUTF8(UChar* dest, int32_t destCapacity, int32_t* destLength, const char* src, int32_t srcLength,
                     UErrorCode* status) {
  if (U_FAILURE(*status)) return nullptr;
  if (srcLength < 0) srcLength = static_cast<int32_t>(std::strlen(src));
  auto* p = reinterpret_cast<const unsigned char*>(src);
  int32_t total = 0;
  for (int32_t i = 0; i < srcLength;) {
    UChar32 cp = 0;
    int used = 0;
    // Illegal and cut-off sequences are treated alike, because srcLength is the end of the text
    // and nothing can follow.
    if (decodeUtf8(p + i, static_cast<size_t>(srcLength - i), &cp, &used) != kDecoded) {
      *status = U_INVALID_CHAR_FOUND;
      if (destLength) *destLength = total;
      return nullptr;
    }
    i += used;
    UChar units[2];
    int n = unitsOf(cp, units);
    for (int k = 0; k < n; ++k, ++total)
      if (total < destCapacity) dest[total] = units[k];
  }
  if (destLength) *destLength = total;
  terminate(dest, destCapacity, total, status);
  return dest;
}

int32_t u_strcmpCodePointOrder(const UChar* a, const UChar* b) {
  for (;; ++a, ++b) {
    int32_t ca = *a, cb = *b;
    if (ca != cb) {
      // Surrogates sort after U+E000..U+FFFF in code point order.
      if (ca >= 0xD800 && cb >= 0xD800) {
        // Swaps the two groups: surrogates move to F800..FFFF and E000..FFFF to D800..F7FF.
        // Comparing U+FFFD with U+10000, whose lead is D800, gives F7FD against F800, so U+FFFD
        // sorts first.
        ca = ca >= 0xE000 ? ca - 0x800 : ca + 0x2000;
        cb = cb >= 0xE000 ? cb - 0x800 : cb + 0x2000;
      }
      return ca - cb;
    }
    if (ca == 0) return 0;
  }
}

}  // extern "C"

namespace {
// Windows classifies single UTF-16 units only. Supplementary characters are
// classed by blocks: the decimal-digit blocks below, and letters in the
// blocks of scripts, cuneiform, hieroglyphs, Tangut, kana, the mathematical
// letters and the CJK extensions. An approximation of the Unicode tables
// that holds for the letters and digits text in a connection string or a
// name is made of.
struct Range {
  UChar32 first, last;
};
constexpr Range kSupplementaryDigits[] = {{0x104A0, 0x104A9}, {0x11066, 0x1106F}, {0x1D7CE, 0x1D7FF},
                                          {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9}};
constexpr Range kSupplementaryLetters[] = {{0x10000, 0x100FA}, {0x10280, 0x1049D}, {0x104B0, 0x10FFF},
                                           {0x11003, 0x11037}, {0x12000, 0x1254F}, {0x13000, 0x1342E},
                                           {0x16800, 0x16A38}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FB},
                                           {0x1D400, 0x1D7CB}, {0x1E800, 0x1E8C4}, {0x20000, 0x3134A}};
// Both ends of a range are included. A linear search is enough for tables this short.
bool inRanges(UChar32 c, const Range* r, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (c >= r[i].first && c <= r[i].last) return true;
  return false;
}

// The CT_CTYPE1 class bits of a character.
WORD ctype1(UChar32 c) {
  if (c > 0xFFFF && c <= 0x10FFFF) {
    if (inRanges(c, kSupplementaryDigits, sizeof kSupplementaryDigits / sizeof kSupplementaryDigits[0]))
      return C1_DIGIT;
    if (inRanges(c, kSupplementaryLetters, sizeof kSupplementaryLetters / sizeof kSupplementaryLetters[0]))
      return C1_ALPHA;
    return 0;
  }
  if (c < 0 || c > 0xFFFF) return 0;
  wchar_t w = static_cast<wchar_t>(c);
  WORD type = 0;
  // A failed call counts as a character without a class.
  if (!GetStringTypeW(CT_CTYPE1, &w, 1, &type)) return 0;
  return type;
}
}  // namespace

extern "C" {

UBool u_isalpha(UChar32 c) { return (ctype1(c) & C1_ALPHA) != 0; }
UBool u_isdigit(UChar32 c) { return (ctype1(c) & C1_DIGIT) != 0; }
UBool u_isalnum(UChar32 c) { return (ctype1(c) & (C1_ALPHA | C1_DIGIT)) != 0; }

// Unicode white space without the no-break spaces, plus the C0 separators
// U+001C..U+001F (the Java rule the library follows).
UBool u_isWhitespace(UChar32 c) {
  // Tested ahead of the class bits, which would otherwise decide for these characters.
  if (c == 0xA0 || c == 0x2007 || c == 0x202F || c == 0x85) return 0;
  if (c >= 0x1C && c <= 0x1F) return 1;
  return (ctype1(c) & C1_SPACE) != 0;
}

UChar32 u_toupper(UChar32 c) {
  // Values that do not fit one wchar_t, and lone surrogates, come back unchanged. The same holds
  // for supplementary letters that have case, such as U+10428.
  if (c < 0 || c > 0xFFFF || U16_IS_SURROGATE(c)) return c;
  wchar_t w = static_cast<wchar_t>(c);
  // Changes the single unit in place, so a mapping that would need more than one character cannot
  // be expressed.
  CharUpperBuffW(&w, 1);
  return w;
}

UChar32 u_tolower(UChar32 c) {
  if (c < 0 || c > 0xFFFF || U16_IS_SURROGATE(c)) return c;
  wchar_t w = static_cast<wchar_t>(c);
  CharLowerBuffW(&w, 1);
  return w;
}

}  // extern "C"

// Steps through UTF-8 by index. The caller must make sure that *i is below length, since
// decodeUtf8 reads the first byte unchecked. *i moves by at least 1 even when the result is -1, so
// a loop over bad text still ends.
UChar32 uportNextUtf8(const uint8_t* s, int64_t* i, int64_t length) {
  UChar32 cp = 0;
  int used = 0;
  Decode d = decodeUtf8(s + *i, static_cast<size_t>(length - *i), &cp, &used);
  *i += used;
  return d == kDecoded ? cp : -1;
}

// ---- the locale's text: the ANSI code page ----

namespace {
UINT ansiCodePage() { return GetACP(); }
}  // namespace

// Returns the size of the first character, 0 at a NUL and -1 when the bytes are illegal, cut off
// or absent. Checking left first keeps *p from being read with nothing there.
int uportLocaleCharSize(const unsigned char* p, size_t left) {
  if (left == 0) return -1;
  if (*p == 0) return 0;
  UINT cp = ansiCodePage();
  if (cp == CP_UTF8) {
    UChar32 c = 0;
    int used = 0;
    return decodeUtf8(p, left, &c, &used) == kDecoded ? used : -1;
  }
  // A NUL cannot be a second byte, so a lead byte just before the terminator is an error and the
  // terminator is not swallowed.
  if (IsDBCSLeadByteEx(cp, *p)) return left >= 2 && p[1] != 0 ? 2 : -1;
  return 1;
}

// Takes its size and its 0 and -1 results from uportLocaleCharSize; *codePoint is 0 in those
// cases.
int uportLocaleDecode(const unsigned char* p, size_t left, uint32_t* codePoint) {
  *codePoint = 0;
  int n = uportLocaleCharSize(p, left);
  if (n <= 0) return n;
  wchar_t units[2];
  int got = MultiByteToWideChar(ansiCodePage(), MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(p), n, units, 2);
  if (got <= 0) return -1;
  *codePoint = got == 2 && U16_IS_LEAD(units[0]) ? static_cast<uint32_t>(U16_GET_SUPPLEMENTARY(units[0], units[1]))
                                                 : units[0];
  return n;
}

// Returns the number of bytes written, or -1 when the code point is a surrogate, is out of range
// or has no exact counterpart in the ANSI code page.
int uportLocaleEncode(uint32_t codePoint, char* out) {
  if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return -1;
  UINT cp = ansiCodePage();
  if (cp == CP_UTF8) return encodeUtf8(static_cast<UChar32>(codePoint), out);
  UChar units[2];
  int n = unitsOf(static_cast<UChar32>(codePoint), units);
  BOOL usedDefault = FALSE;
  // Best fit is off and the default character is noticed, so a similar or replaced character is
  // refused and not returned as if it were the one asked for.
  int got = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, reinterpret_cast<const wchar_t*>(units), n, out,
                                static_cast<int>(kUportLocaleMaxBytes), nullptr, &usedDefault);
  return got <= 0 || usedDefault ? -1 : got;
}

size_t uportLocaleMaxCharSize() {
  CPINFO info;
  // 4 and not the 3 of a UTF-8 converter's maxSize, because this counts bytes per code point and
  // not per UTF-16 unit.
  if (ansiCodePage() == CP_UTF8) return 4;
  return GetCPInfo(CP_ACP, &info) ? info.MaxCharSize : 2;
}
