// The Unicode services the utility library uses, behind one header.
//
// On Linux they are ICU's own (converters, UTF-8 <-> UTF-16, character
// classes and case, UTF-16 macros). No ICU exists for the Windows cross build
// and wine has none either, so there the same names are declared here and
// implemented over Windows' own calls (windows/lib/unicode_port_win.cpp):
// MultiByteToWideChar/WideCharToMultiByte with a table from IANA numbers to
// Windows code pages, own code for UTF-8 and UTF-16, GetStringTypeW and
// CharUpperBuffW for classes and case. Only the names the carried code uses
// exist on Windows.
//
// The locale's multibyte text (wyCPLocale) is reached through the uport*
// functions below: the C library's mbtowc/wctomb on Linux, the ANSI code page
// on Windows (the Windows C runtime has a 16-bit wchar_t and breaks
// supplementary characters).
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef _WIN32

#include <unicode/putil.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unicode/uclean.h>

#else  // _WIN32

typedef char16_t UChar;
typedef int32_t UChar32;
typedef int8_t UBool;

enum UErrorCode : int {
  U_STRING_NOT_TERMINATED_WARNING = -124,
  U_ZERO_ERROR = 0,
  U_ILLEGAL_ARGUMENT_ERROR = 1,
  U_FILE_ACCESS_ERROR = 4,
  U_MEMORY_ALLOCATION_ERROR = 7,
  U_INDEX_OUTOFBOUNDS_ERROR = 8,
  U_INVALID_CHAR_FOUND = 10,
  U_TRUNCATED_CHAR_FOUND = 11,
  U_ILLEGAL_CHAR_FOUND = 12,
  U_INVALID_TABLE_FORMAT = 13,
  U_INVALID_TABLE_FILE = 14,
  U_BUFFER_OVERFLOW_ERROR = 15,
};
inline bool U_SUCCESS(UErrorCode e) { return e <= U_ZERO_ERROR; }
inline bool U_FAILURE(UErrorCode e) { return e > U_ZERO_ERROR; }

struct UConverter;

enum UConverterType : int {
  UCNV_SBCS = 0,
  UCNV_DBCS = 1,
  UCNV_MBCS = 2,
  UCNV_LATIN_1 = 3,
  UCNV_UTF8 = 4,
  UCNV_UTF16_BigEndian = 5,
  UCNV_UTF16_LittleEndian = 6,
  UCNV_US_ASCII = 26,
};

enum UConverterCallbackReason : int {
  UCNV_UNASSIGNED = 0,
  UCNV_ILLEGAL = 1,
  UCNV_IRREGULAR = 2,
  UCNV_RESET = 3,
  UCNV_CLOSE = 4,
  UCNV_CLONE = 5,
};

// What a callback sees of the conversion. A callback that clears the error
// lets the conversion go on: the substituting callbacks write the code
// page's default character, the skipping ones set `skip`.
struct UConverterFromUnicodeArgs {
  UConverter* converter;
  const UChar* source;
  const UChar* sourceLimit;
  char* target;
  const char* targetLimit;
  int skip;
};
struct UConverterToUnicodeArgs {
  UConverter* converter;
  const char* source;
  const char* sourceLimit;
  UChar* target;
  const UChar* targetLimit;
  int skip;
};

typedef void (*UConverterFromUCallback)(const void* context, UConverterFromUnicodeArgs* args, const UChar* codeUnits,
                                        int32_t length, UChar32 codePoint, UConverterCallbackReason reason,
                                        UErrorCode* status);
typedef void (*UConverterToUCallback)(const void* context, UConverterToUnicodeArgs* args, const char* codeUnits,
                                      int32_t length, UConverterCallbackReason reason, UErrorCode* status);

extern "C" {
void UCNV_FROM_U_CALLBACK_STOP(const void*, UConverterFromUnicodeArgs*, const UChar*, int32_t, UChar32,
                               UConverterCallbackReason, UErrorCode*);
void UCNV_FROM_U_CALLBACK_SKIP(const void*, UConverterFromUnicodeArgs*, const UChar*, int32_t, UChar32,
                               UConverterCallbackReason, UErrorCode*);
void UCNV_FROM_U_CALLBACK_SUBSTITUTE(const void*, UConverterFromUnicodeArgs*, const UChar*, int32_t, UChar32,
                                     UConverterCallbackReason, UErrorCode*);
void UCNV_TO_U_CALLBACK_STOP(const void*, UConverterToUnicodeArgs*, const char*, int32_t, UConverterCallbackReason,
                             UErrorCode*);
void UCNV_TO_U_CALLBACK_SKIP(const void*, UConverterToUnicodeArgs*, const char*, int32_t, UConverterCallbackReason,
                             UErrorCode*);
void UCNV_TO_U_CALLBACK_SUBSTITUTE(const void*, UConverterToUnicodeArgs*, const char*, int32_t,
                                   UConverterCallbackReason, UErrorCode*);

// A null name opens the ANSI code page. Names are the library's converter
// names (util/text/codepage_tables.h); one whose encoding has no Windows code
// page fails with U_FILE_ACCESS_ERROR.
UConverter* ucnv_open(const char* name, UErrorCode* status);
void ucnv_close(UConverter* c);
void ucnv_resetToUnicode(UConverter* c);
void ucnv_resetFromUnicode(UConverter* c);
int8_t ucnv_getMaxCharSize(const UConverter* c);
int8_t ucnv_getMinCharSize(const UConverter* c);
UConverterType ucnv_getType(const UConverter* c);
void ucnv_setFallback(UConverter* c, UBool on);
void ucnv_setFromUCallBack(UConverter* c, UConverterFromUCallback action, const void* context,
                           UConverterFromUCallback* oldAction, const void** oldContext, UErrorCode* status);
void ucnv_setToUCallBack(UConverter* c, UConverterToUCallback action, const void* context,
                         UConverterToUCallback* oldAction, const void** oldContext, UErrorCode* status);
void ucnv_toUnicode(UConverter* c, UChar** target, const UChar* targetLimit, const char** source,
                    const char* sourceLimit, int32_t* offsets, UBool flush, UErrorCode* status);
void ucnv_fromUnicode(UConverter* c, char** target, const char* targetLimit, const UChar** source,
                      const UChar* sourceLimit, int32_t* offsets, UBool flush, UErrorCode* status);
UChar32 ucnv_getNextUChar(UConverter* c, const char** source, const char* sourceLimit, UErrorCode* status);
int32_t ucnv_toUChars(UConverter* c, UChar* dest, int32_t destCapacity, const char* src, int32_t srcLength,
                      UErrorCode* status);
int32_t ucnv_fromUChars(UConverter* c, char* dest, int32_t destCapacity, const UChar* src, int32_t srcLength,
                        UErrorCode* status);

char* u_strToUTF8(char* dest, int32_t destCapacity, int32_t* destLength, const UChar* src, int32_t srcLength,
                  UErrorCode* status);
UChar* u_strFromUTF8(UChar* dest, int32_t destCapacity, int32_t* destLength, const char* src, int32_t srcLength,
                     UErrorCode* status);
int32_t u_strcmpCodePointOrder(const UChar* a, const UChar* b);
UBool u_isalpha(UChar32 c);
UBool u_isdigit(UChar32 c);
UBool u_isalnum(UChar32 c);
UBool u_isWhitespace(UChar32 c);
UChar32 u_toupper(UChar32 c);
UChar32 u_tolower(UChar32 c);
// Nothing to release: Windows keeps no converter data of ours.
inline void u_cleanup() {}
}

#define U16_SURROGATE_OFFSET ((0xd800 << 10UL) + 0xdc00 - 0x10000)
#define U16_IS_LEAD(c) (((c) & 0xfffffc00) == 0xd800)
#define U16_IS_TRAIL(c) (((c) & 0xfffffc00) == 0xdc00)
#define U16_IS_SURROGATE(c) (((c) & 0xfffff800) == 0xd800)
#define U16_IS_SURROGATE_LEAD(c) (((c) & 0x400) == 0)
#define U16_GET_SUPPLEMENTARY(lead, trail) \
  ((static_cast<UChar32>(lead) << 10UL) + static_cast<UChar32>(trail) - U16_SURROGATE_OFFSET)
#define U16_LEAD(c) static_cast<UChar>(((c) >> 10) + 0xd7c0)
#define U16_TRAIL(c) static_cast<UChar>(((c) & 0x3ff) | 0xdc00)
#define U16_LENGTH(c) (static_cast<uint32_t>(c) <= 0xffff ? 1 : 2)
#define U16_APPEND_UNSAFE(s, i, c)             \
  do {                                         \
    if (static_cast<uint32_t>(c) <= 0xffff) {  \
      (s)[(i)++] = static_cast<UChar>(c);      \
    } else {                                   \
      (s)[(i)++] = U16_LEAD(c);                \
      (s)[(i)++] = U16_TRAIL(c);               \
    }                                          \
  } while (0)

// The code point of the well-formed UTF-8 sequence at s[*i] (advancing *i
// past it), or a negative value for an ill-formed one (advancing past its
// first byte and any valid continuation bytes of it).
UChar32 uportNextUtf8(const uint8_t* s, int64_t* i, int64_t length);
#define U8_LENGTH(c) \
  (static_cast<uint32_t>(c) <= 0x7f ? 1 : static_cast<uint32_t>(c) <= 0x7ff ? 2 : static_cast<uint32_t>(c) <= 0xffff ? 3 : 4)
#define U8_NEXT(s, i, length, c)                                                                            \
  do {                                                                                                      \
    int64_t uportAt_ = (i);                                                                                 \
    (c) = uportNextUtf8(reinterpret_cast<const uint8_t*>(s), &uportAt_, static_cast<int64_t>(length));     \
    (i) = static_cast<decltype(i)>(uportAt_);                                                               \
  } while (0)

#endif  // _WIN32

// The locale's multibyte text: the size of the character at p (1 for a
// byte that starts none), its code point (0 and a negative result when
// invalid), the bytes of a code point (written to out, at least
// uportLocaleMaxCharSize() bytes; negative when the locale cannot encode it),
// and the most bytes a character takes.
// Room for the bytes of one locale character.
inline constexpr size_t kUportLocaleMaxBytes = 16;
int uportLocaleCharSize(const unsigned char* p, size_t left);
int uportLocaleDecode(const unsigned char* p, size_t left, uint32_t* codePoint);
int uportLocaleEncode(uint32_t codePoint, char* out);
size_t uportLocaleMaxCharSize();
