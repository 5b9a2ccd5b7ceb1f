// The Unicode port: one table of conversions that must come out the same
// through ICU (Linux) and through Windows' own calls (the Windows build,
// run under wine).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error_capture.h"
#include "util/text/codepage_tables.h"
#include "util/text/icu_convert.h"
#include "util/text/unicode_port.h"

namespace {

std::string hex(const char* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(p[i]);
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

struct Opened {
  explicit Opened(long id) {
    UErrorCode st = U_ZERO_ERROR;
    converter = ucnv_open(id == 0 ? nullptr : ucnvIANAidToICUname(id), &st);
    status = st;
  }
  ~Opened() {
    if (converter) ucnv_close(converter);
  }
  UConverter* converter = nullptr;
  UErrorCode status;
};

struct RoundTrip {
  long id;  // IANA number; 0 for the system's default (the ANSI code page)
  const char16_t* text;
  const char* bytes;  // hex of the encoded text
};

// Windows code pages 1252, 932, 936 and 949 and the UTF forms.
const RoundTrip kRoundTrips[] = {
    {0, u"Hello, 123", "48656C6C6F2C20313233"},
    {106, u"A\u00E9\u20AC\U0001F600", "41C3A9E282ACF09F9880"},
    {1014, u"A\u20AC\U0001F600", "4100AC203DD800DE"},
    {1013, u"A\u20AC\U0001F600", "004120ACD83DDE00"},
    {2252, u"A\u00E9\u20AC", "41E980"},
    {2024, u"A\u65E5\u672C\uFF71", "4193FA967BB1"},
    {113, u"A\u4E2D\u6587", "41D6D0CEC4"},
    {2000000036, u"A\uD55C\uAD6D", "41C7D1B1B9"},  // windows-949
};

TEST(UnicodePort, RoundTripsThroughEachEncoding) {
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.id);
    Opened cv(c.id);
    ASSERT_NE(cv.converter, nullptr) << "status " << cv.status;
    int32_t units = static_cast<int32_t>(std::char_traits<char16_t>::length(c.text));
    char bytes[64];
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = ucnv_fromUChars(cv.converter, bytes, sizeof bytes, c.text, units, &st);
    ASSERT_TRUE(U_SUCCESS(st)) << st;
    EXPECT_EQ(hex(bytes, static_cast<size_t>(n)), c.bytes);
    UChar back[64];
    st = U_ZERO_ERROR;
    int32_t m = ucnv_toUChars(cv.converter, back, 64, bytes, n, &st);
    ASSERT_TRUE(U_SUCCESS(st)) << st;
    EXPECT_EQ(std::u16string(back, static_cast<size_t>(m)), std::u16string(c.text));
    // Preflight: the length is counted even without room.
    st = U_ZERO_ERROR;
    EXPECT_EQ(ucnv_fromUChars(cv.converter, bytes, 2, c.text, units, &st), n);
    EXPECT_EQ(st, U_BUFFER_OVERFLOW_ERROR);
  }
}

TEST(UnicodePort, SizesOfTheEncodings) {
  Opened utf16(1014), sjis(2024), latin(2252);
  ASSERT_TRUE(utf16.converter && sjis.converter && latin.converter);
  EXPECT_EQ(ucnv_getMinCharSize(utf16.converter), 2);
  EXPECT_EQ(ucnv_getMaxCharSize(sjis.converter), 2);
  EXPECT_EQ(ucnv_getMaxCharSize(latin.converter), 1);
}

// A supplementary character split between two calls comes out whole, in
// both directions.
TEST(UnicodePort, StreamedSurrogatePairsAndPartialCharacters) {
  Opened utf8(106);
  ASSERT_NE(utf8.converter, nullptr);
  const UChar pair[2] = {0xD83D, 0xDE00};
  char out[8];
  char* t = out;
  const UChar* s = pair;
  UErrorCode st = U_ZERO_ERROR;
  ucnv_fromUnicode(utf8.converter, &t, out + 8, &s, pair + 1, nullptr, false, &st);
  ASSERT_TRUE(U_SUCCESS(st));
  EXPECT_EQ(t, out);
  ucnv_fromUnicode(utf8.converter, &t, out + 8, &s, pair + 2, nullptr, true, &st);
  ASSERT_TRUE(U_SUCCESS(st));
  EXPECT_EQ(hex(out, static_cast<size_t>(t - out)), "F09F9880");

  const char bytes[] = "\xF0\x9F\x98\x80";
  UChar units[4];
  UChar* u = units;
  const char* b = bytes;
  st = U_ZERO_ERROR;
  ucnv_toUnicode(utf8.converter, &u, units + 4, &b, bytes + 2, nullptr, false, &st);
  ASSERT_TRUE(U_SUCCESS(st));
  ucnv_toUnicode(utf8.converter, &u, units + 4, &b, bytes + 4, nullptr, true, &st);
  ASSERT_TRUE(U_SUCCESS(st));
  ASSERT_EQ(u - units, 2);
  EXPECT_EQ(units[0], 0xD83D);
  EXPECT_EQ(units[1], 0xDE00);

  // UTF-16LE: a lead surrogate and half of the next unit held between
  // calls; the next unit is no trail, so the lead alone is substituted.
  Opened utf16(1014);
  ASSERT_NE(utf16.converter, nullptr);
  const char le[] = {'\x3D', '\xD8', '\x41', '\x00'};
  u = units;
  b = le;
  st = U_ZERO_ERROR;
  ucnv_toUnicode(utf16.converter, &u, units + 4, &b, le + 3, nullptr, false, &st);
  ASSERT_TRUE(U_SUCCESS(st));
  ucnv_toUnicode(utf16.converter, &u, units + 4, &b, le + 4, nullptr, true, &st);
  ASSERT_TRUE(U_SUCCESS(st));
  ASSERT_EQ(u - units, 2);
  EXPECT_EQ(units[0], 0xFFFD);
  EXPECT_EQ(units[1], 'A');
}

// Invalid input in the failing mode is an error; UTF-8 and UTF-16 with a
// lone surrogate or a broken sequence convert nothing.
TEST(UnicodePort, InvalidInputFailsInTheFailingMode) {
  struct Case {
    long id;
    const char* bytes;
  } cases[] = {{106, "A\xC3\x28"}, {106, "\xED\xA0\x80"}, {2024, "A\x81\x20"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Opened cv(c.id);
    ASSERT_NE(cv.converter, nullptr);
    UErrorCode st = U_ZERO_ERROR;
    ucnv_setToUCallBack(cv.converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
    UChar out[16];
    st = U_ZERO_ERROR;
    ucnv_toUChars(cv.converter, out, 16, c.bytes, static_cast<int32_t>(std::strlen(c.bytes)), &st);
    EXPECT_TRUE(U_FAILURE(st));
  }
  UChar units[8];
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strFromUTF8(units, 8, &len, "A\xC3\x28", 3, &st);
  EXPECT_TRUE(U_FAILURE(st));
  const UChar lone[] = {'A', 0xDC00};
  char bytes[8];
  st = U_ZERO_ERROR;
  u_strToUTF8(bytes, 8, &len, lone, 2, &st);
  EXPECT_TRUE(U_FAILURE(st));
}

// The converter manager: a character that code page 1252 lacks is noted as a
// substitution in the noting mode and fails the call in the failing mode.
TEST(UnicodePort, SubstitutionIsNotedOrFailsByMode) {
  const ushort text[] = {'A', 0x4E2D, 'B'};
  for (unsigned mode : {2u, 1u}) {
    SCOPED_TRACE(mode);
    ErrorCapture errors;
    CharacterConverter cc;
    ASSERT_EQ(cc.initialize(4), 0);
    cc.substitution().mode = mode;
    char out[16] = {};
    long written = 0;
    int rc = cc.kvUCS2ToAnsi(out, sizeof out, text, 3, &written, 2252, 0);
    if (mode == 2) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{kWyWarnSubstituted});
      ASSERT_EQ(written, 3);
      EXPECT_EQ(out[0], 'A');
      EXPECT_EQ(out[2], 'B');
    } else {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{kWyErrConversion});
    }
  }
}

#ifdef _WIN32
// An encoding the Windows build has no code page for: error 2739 and no
// converter.
TEST(UnicodePort, EncodingWithoutCodePageGivesError2739) {
  ErrorCapture errors;
  CharacterConverter cc;
  ASSERT_EQ(cc.initialize(4), 0);
  UConverter* c = nullptr;
  EXPECT_EQ(cc.getHandle(2027, &c), 1);  // macintosh
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{kWyErrConverterData});
}
#endif

TEST(UnicodePort, ClassesAndCase) {
  struct Case {
    UChar32 c;
    bool alpha, digit, space;
    UChar32 upper;
  } cases[] = {
      {'a', true, false, false, 'A'},         {0xE9, true, false, false, 0xC9},
      {0x3B1, true, false, false, 0x391},     {'7', false, true, false, '7'},
      {0x663, false, true, false, 0x663},     {' ', false, false, true, ' '},
      {'\t', false, false, true, '\t'},       {0x3000, false, false, true, 0x3000},
      {0xA0, false, false, false, 0xA0},      {0x1F, false, false, true, 0x1F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(u_isalpha(c.c) != 0, c.alpha);
    EXPECT_EQ(u_isdigit(c.c) != 0, c.digit);
    EXPECT_EQ(u_isalnum(c.c) != 0, c.alpha || c.digit);
    EXPECT_EQ(u_isWhitespace(c.c) != 0, c.space);
    EXPECT_EQ(u_toupper(c.c), c.upper);
  }
  EXPECT_EQ(u_tolower(0xC4), 0xE4);
  // Code point order puts supplementary characters after U+FFFD.
  const UChar a[] = {0xFFFD, 0}, b[] = {0xD83D, 0xDE00, 0};
  EXPECT_LT(u_strcmpCodePointOrder(a, b), 0);
}

}  // namespace
