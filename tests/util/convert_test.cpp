// ICU converter management and text conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/base/ram.h"
#include "tests/util/error_capture.h"
#include "util/text/icu_convert.h"
#include "util/text/multibyte.h"
#include "util/text/text_convert.h"

namespace {

using Errors = ErrorCapture;

// Each row gets its own capture around both calls, so the count of one is the total for
// mapICUreturn and checkICUreturn together. The two do not move in step:
// U_STRING_NOT_TERMINATED_WARNING and U_BUFFER_OVERFLOW_ERROR both map to kvTruncated, yet the
// check returns 1 for the former and 0, with a warning, for the latter.
TEST(UtilIcuStatus, MappedToResultsAndNumberedErrors) {
  struct Case {
    UErrorCode status;
    WyConvertReturn mapped;
    // The return of checkICUreturn, where 0 lets the caller go on. U_USING_DEFAULT_WARNING, which
    // ICU itself counts as success, gets 1 here.
    int checked;
    unsigned long posted;  // 0: nothing
    int warning;
  } cases[] = {
      {U_ZERO_ERROR, kvSuccess, 0, 0, 0},
      {U_BUFFER_OVERFLOW_ERROR, kvTruncated, 0, 2735, 1},
      {U_STRING_NOT_TERMINATED_WARNING, kvTruncated, 1, 2737, 0},
      {U_ILLEGAL_CHAR_FOUND, kvSubstituted, 0, 2736, 1},
      {U_INVALID_TABLE_FORMAT, kvBadTable, 1, 2738, 0},
      {U_FILE_ACCESS_ERROR, kvNoData, 1, 2739, 0},
      {U_USING_DEFAULT_WARNING, kvFailure, 1, 2737, 0},
      {U_INVALID_CHAR_FOUND, kvFailure, 1, 2737, 0},
  };
  for (const Case& c : cases) {
    Errors e;
    EXPECT_EQ(mapICUreturn(c.status), c.mapped) << c.status;
    EXPECT_EQ(checkICUreturn(c.status), c.checked) << c.status;
    if (c.posted == 0) {
      EXPECT_EQ(e.count(), 0UL);
      continue;
    }
    ASSERT_EQ(e.count(), 1UL) << c.status;
    WyError* r = e.at(0);
    EXPECT_EQ(r->number, c.posted);
    EXPECT_EQ(r->isWarning(), c.warning);
    EXPECT_STREQ(r->getInterfaceCode(), c.posted == 2735 ? "01004" : c.posted == 2736 ? "01000" : "HY000");
  }
  EXPECT_EQ(setConversionReturnLength(kvNoData, 10), 0);
  EXPECT_EQ(setConversionReturnLength(static_cast<WyConvertReturn>(3), 10), 10);
  Errors e;
  // Both calls post, in this order, though only the first returns 1: a truncation is reported and
  // still lets the caller go on.
  EXPECT_EQ(checkKVreturn(kvNoData), 1);
  EXPECT_EQ(checkKVreturn(kvTruncated), 0);
  EXPECT_EQ(e.numbers(), (std::vector<unsigned long>{2739, 2735}));
}

TEST(UtilCharacterConverter, OpensCachesAndReusesConverters) {
  CharacterConverter cc;
  ASSERT_EQ(cc.initialize(1), 0);
  UConverter *latin1, *again, *utf8, *def, *unknown;
  ASSERT_EQ(cc.getHandle(4, &latin1), 0);
  ASSERT_EQ(cc.getHandle(106, &utf8), 0);
  ASSERT_EQ(cc.getHandle(4, &again), 0);  // from the number cache, grown past capacity 1
  EXPECT_EQ(latin1, again);
  EXPECT_NE(latin1, utf8);
  ASSERT_EQ(cc.getHandle(0, &def), 0);
  ASSERT_EQ(cc.getHandle(123456789, &unknown), 0);  // no table name: ICU's default
  UErrorCode st = U_ZERO_ERROR;
  EXPECT_STREQ(ucnv_getName(def, &st), ucnv_getName(unknown, &st));
  const uchar name[] = "ISO-8859-1";
  UConverter *byName, *byName2;
  ASSERT_EQ(cc.getHandle(name, 10, &byName), 0);
  ASSERT_EQ(cc.getHandle(name, 10, &byName2), 0);
  EXPECT_EQ(byName, byName2);
  // 3 rather than 4, because ICU gives the maximum in bytes per UTF-16 unit and a four-byte
  // character takes two units.
  EXPECT_EQ(cc.kvMaxCharSize(106), 3UL);
  EXPECT_EQ(cc.kvMinCharSize(106), 1UL);

  Errors e;
  const uchar bogus[] = "no-such-converter-xyz";
  UConverter* none = nullptr;
  EXPECT_EQ(cc.getHandle(bogus, sizeof bogus - 1, &none), 1);
  ASSERT_EQ(e.numbers().size(), 1UL);
  EXPECT_EQ(e.numbers()[0], 2739UL);
  EXPECT_EQ(e.text(0), "2739no-such-converter-xyz");
}

TEST(UtilCharacterConverter, SubstitutionIsNotedAndConversionsRoundTrip) {
  CharacterConverter cc;
  ASSERT_EQ(cc.initialize(4), 0);
  const char* utf8 = "caf\xC3\xA9 \xE2\x82\xAC";  // café €
  char latin1[32];
  long written = 0, consumed = 0;
  // Silent substitution (mode 0): the euro sign has no Latin-1 form.
  Errors e;
  // The source is 9 bytes but 6 characters. Latin-1 takes one byte for each, with a substitute for
  // the euro sign, which gives the 6 written.
  ASSERT_EQ(cc.kvUTF8ToAnsi(latin1, sizeof latin1, utf8, -1, &written, &consumed, 4), 0);
  EXPECT_EQ(written, 6);
  EXPECT_EQ(std::string(latin1, 4), "caf\xE9");
  // Noting mode: the same conversion reports the substitution as a warning.
  cc.substitution().mode = 2;
  ASSERT_EQ(cc.kvUTF8ToAnsi(latin1, sizeof latin1, utf8, -1, &written, &consumed, 4), 0);
  // The capture has been open since before the silent run, so a single 2736 also shows that mode 0
  // posted nothing.
  EXPECT_EQ(e.numbers(), (std::vector<unsigned long>{2736}));
  EXPECT_EQ(cc.substitution().happened, 0u);
  // Failing mode: the unmappable character stops the conversion.
  cc.substitution().mode = 1;
  Errors e2;
  EXPECT_EQ(cc.kvUTF8ToAnsi(latin1, sizeof latin1, utf8, -1, &written, &consumed, 4), 1);
  EXPECT_EQ(e2.numbers(), (std::vector<unsigned long>{2737}));
  cc.substitution().mode = 0;

  // Latin-1 back to UTF-8, and UTF-16 both ways, swapped or not.
  char back[32];
  ASSERT_EQ(cc.kvAnsiToUTF8(back, sizeof back, "caf\xE9", 4, &written, &consumed, 4), 0);
  EXPECT_STREQ(back, "caf\xC3\xA9");
  ushort wide[16];
  ASSERT_EQ(cc.kvAnsiToUCS2(wide, 16, "caf\xE9", 4, &written, &consumed, 4, 1), 0);
  // The last argument asks for swapped units: é is 0x00E9 and is stored as 0xE900.
  EXPECT_EQ(wide[3], 0xE900);
  const ushort swapped[] = {0x6300, 0xE900, 0};
  const ushort before[] = {0x6300, 0xE900, 0};
  char narrow[8];
  ASSERT_EQ(cc.kvUCS2ToAnsi(narrow, sizeof narrow, swapped, 2, &written, &consumed, 4, 1), 0);
  EXPECT_STREQ(narrow, "c\xE9");
  EXPECT_EQ(std::memcmp(swapped, before, sizeof before), 0);  // the caller's input is untouched
  // UTF-8 special case of kvAnsiToUTF8 copies and warns on truncation.
  Errors e3;
  char small[4];
  ASSERT_EQ(cc.kvAnsiToUTF8(small, 4, "abcdef", -1, &written, &consumed, 106), 0);
  // The 4 is the size of the buffer, not the 6 bytes of the text, and the call still returns 0, so
  // the warning is what tells a caller about the cut.
  EXPECT_EQ(written, 4);
  EXPECT_EQ(e3.numbers(), (std::vector<unsigned long>{2735}));
}

TEST(UtilIcuPool, KeepsThreeConvertersPerCodePage) {
  // The pool is zeroed and set up by hand, without an initialising call. A borrowed converter
  // comes with its own substitution record, and addAssoc takes the two back together.
  WyICUHandleCache pool{};
  pool.capacity = 2;
  pool.mode = 2;
  ICUSubstitutionErrorInfo* records[4];
  UConverter* c[4];
  for (int i = 0; i < 4; ++i) {
    c[i] = pool.getHandleForKey(4, &records[i]);
    ASSERT_NE(c[i], nullptr);
    ASSERT_NE(records[i], nullptr);
  }
  EXPECT_EQ(pool.count, 1UL);
  // addAssoc returns 0 for the fourth as well, although it is closed instead of kept, so c[3] must
  // not be used after this loop.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pool.addAssoc(4, c[i], records[i]), 0);
  EXPECT_EQ(pool.entries[0].pooled, 3UL);  // the fourth was closed
  ICUSubstitutionErrorInfo* r;
  EXPECT_EQ(pool.getHandleForKey(4, &r), c[2]);  // last in, first out
  pool.addAssoc(4, c[2], r);
  ulong mx = 0, mn = 0;
  pool.getCharSizes(1015, &mx, &mn);
  EXPECT_EQ(mx, 2UL);
  EXPECT_EQ(mn, 2UL);
  pool.getCharSizes(106, &mx, &mn);
  EXPECT_EQ(mx, 3UL);
  // Code pages 4, 1015 and 106 have been asked for by now, yet the count is 2, no more than the
  // capacity set above.
  EXPECT_EQ(pool.count, 2UL);
  pool.clearCache();
  EXPECT_EQ(pool.entries[0].pooled, 0UL);
  EXPECT_EQ(pool.entries[1].pooled, 0UL);
}

TEST(UtilTextConvert, PivotAndCharacterCompleteTruncation) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* latin1 = ucnv_open("ISO-8859-1", &st);
  UConverter* u8 = ucnv_open("UTF-8", &st);
  ASSERT_TRUE(U_SUCCESS(st));
  struct Case {
    long dstLen;
    WyConvertReturn want;
    long written;
    bool terminated;
  } cases[] = {{2, kvTruncated, 2, false}, {3, kvSuccess, 3, false}, {4, kvSuccess, 3, true}};
  for (const Case& c : cases) {
    char dst[8];
    // The x filling means a zero at index 3 can come only from the conversion. For lengths 2 and 3
    // that index lies past the buffer, so the check also shows that this byte was left alone.
    std::memset(dst, 'x', sizeof dst);
    long written = -1;
    EXPECT_EQ(kvAnsiToUTF8(dst, c.dstLen, "abc", 3, &written, nullptr, latin1, u8), c.want) << c.dstLen;
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(dst[3] == 0, c.terminated);
  }
  // Whole characters only: "é" needs two UTF-8 bytes.
  char dst[8];
  long written = 0;
  // The form without the extra pointer keeps room for the zero, where the one above let 3 bytes
  // fill a buffer of 3. This text needs 2 + 2 bytes, so a size of 4 is one too few: é is dropped
  // whole and the zero follows "ab".
  EXPECT_EQ(kvAnsiToUTF8(dst, 4, "ab\xE9", 3, &written, latin1, u8), kvTruncated);
  EXPECT_STREQ(dst, "ab");
  EXPECT_EQ(written, 4);  // what the whole text needs
  EXPECT_EQ(kvAnsiToUTF8(dst, 5, "ab\xE9", 3, &written, latin1, u8), kvSuccess);
  EXPECT_STREQ(dst, "ab\xC3\xA9");
  EXPECT_EQ(written, 4);
  // A UTF-16 target ends with two zero bytes.
  UConverter* u16 = ucnv_open("UTF-16LE", &st);
  char wide[16];
  std::memset(wide, 'x', sizeof wide);
  ASSERT_EQ(kvCpgToCpg(wide, sizeof wide, "ab", 2, &written, nullptr, latin1, u16), kvSuccess);
  EXPECT_EQ(written, 4);
  EXPECT_EQ(wide[4], 0);
  EXPECT_EQ(wide[5], 0);
  // Bytes below 0x80 are not ASCII in EBCDIC: no unconverted copy.
  UConverter* ebcdic = ucnv_open("ibm-037", &st);
  ASSERT_TRUE(U_SUCCESS(st));
  // In ibm-037 0x40 is a space and 0xC1 is A. Taken as ASCII, 0x40 would come out as @.
  ASSERT_EQ(kvAnsiToUTF8(dst, sizeof dst, "\x40\xC1", 2, &written, nullptr, ebcdic, u8), kvSuccess);
  EXPECT_STREQ(dst, " A");
  ucnv_close(ebcdic);
  ucnv_close(latin1);
  ucnv_close(u8);
  ucnv_close(u16);
}

TEST(UtilTextConvert, Utf8AndUtf16WithSmallBuffersAndBadInput) {
  const char* text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1, 2, 3 and 4-byte characters
  const ushort want[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00};
  ushort out[8];
  long written = 0;
  // A length of -3 takes the zero-terminated text to its end. Its 10 bytes become 1 + 1 + 1 + 2
  // units, because U+1F600 needs the surrogate pair 0xD83D 0xDE00.
  ASSERT_EQ(kvUTF8ToUTF16(out, 8, text, -3, &written, 0), kvSuccess);
  EXPECT_EQ(written, 5);
  EXPECT_EQ(std::memcmp(out, want, sizeof want), 0);
  EXPECT_EQ(out[5], 0);
  // Unlike the 3-byte case of kvAnsiToUTF8 above, an exact fit is not a success here: a caller
  // needs one more unit for the zero to get kvSuccess.
  EXPECT_EQ(kvUTF8ToUTF16(out, 5, text, -3, &written, 0), kvTruncated);  // exactly full, unterminated
  EXPECT_EQ(kvUTF8ToUTF16(out, 3, text, -3, &written, 0), kvTruncated);
  EXPECT_EQ(written, 5);
  // The ReqLen form keeps a short output terminated and reports the need.
  ASSERT_EQ(kvUTF8ToUTF16ReqLen(out, 3, text, -1, &written, 0), kvTruncated);
  EXPECT_EQ(written, 5);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(kvUTF8ToUTF16(out, 8, "a\xC3", 2, &written, 0), kvFailure);  // cut character

  char back[16];
  ASSERT_EQ(kvUTF16ToUTF8(back, sizeof back, want, 5, &written, 0), kvSuccess);
  EXPECT_EQ(std::string(back), text);
  const ushort lone[] = {'a', 0xD800, 'b', 0};
  EXPECT_EQ(kvUTF16ToUTF8(back, sizeof back, lone, -3, &written, 0), kvFailure);
  // Swapped input: the caller's array stays as it was.
  ushort sw[5];
  kvUCS2Swap(sw, want, 5);
  ushort copy[5];
  std::memcpy(copy, sw, sizeof sw);
  ASSERT_EQ(kvUTF16ToUTF8(back, sizeof back, sw, 5, &written, 1), kvSuccess);
  EXPECT_EQ(std::string(back), text);
  EXPECT_EQ(std::memcmp(sw, copy, sizeof sw), 0);
  // Byte swap: aligned and unaligned alike, odd counts.
  alignas(2) unsigned char raw[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char un[17];
  std::memcpy(un + 1, raw, 6);
  // Source and destination are the same array, so the swap has to work in place. The 3 counts
  // units: bytes 1 2 3 4 5 6 become 2 1 4 3 6 5.
  kvUCS2Swap(reinterpret_cast<ushort*>(raw), reinterpret_cast<ushort*>(raw), 3);
  ushort viaUnaligned[3];
  std::memcpy(viaUnaligned, un + 1, 6);
  kvUCS2Swap(viaUnaligned, viaUnaligned, 3);
  EXPECT_EQ(std::memcmp(raw, viaUnaligned, 6), 0);
  EXPECT_EQ(raw[0], 2);
}

TEST(UtilTextConvert, ConvUtf8ToUtf16ReportsCutCharacters) {
  ushort buf[8];
  UChar* target = reinterpret_cast<UChar*>(buf);
  int32_t length = 0;
  const char* source = "ab\xE2\x82";  // ends in two bytes of a three-byte character
  UErrorCode st = U_ZERO_ERROR;
  // Target and source go in by address. The source is left at the first byte not converted, so a
  // caller reading in pieces can carry the two bytes over to the next piece.
  UChar* r = ConvUTF8ToUTF16(&target, 8, &length, &source, -1, &st);
  EXPECT_EQ(st, U_TRUNCATED_CHAR_FOUND);
  EXPECT_EQ(r, reinterpret_cast<UChar*>(buf));
  EXPECT_STREQ(source, "\xE2\x82");
  // An illegal sequence inside the text fails.
  target = reinterpret_cast<UChar*>(buf);
  source = "a\xFFz";
  st = U_ZERO_ERROR;
  EXPECT_EQ(ConvUTF8ToUTF16(&target, 8, &length, &source, -1, &st), nullptr);
  EXPECT_EQ(st, U_INVALID_CHAR_FOUND);
  // Too small: the length needed, surrogate lead written alone.
  target = reinterpret_cast<UChar*>(buf);
  source = "a\xF0\x9F\x98\x80";
  st = U_ZERO_ERROR;
  ConvUTF8ToUTF16(&target, 2, &length, &source, -1, &st);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(st, U_BUFFER_OVERFLOW_ERROR);
  EXPECT_EQ(buf[1], 0xD83D);

  char out[8];
  char* t8 = out;
  const UChar w[] = {'a', 0xE9, 0};
  const UChar* s16 = w;
  st = U_ZERO_ERROR;
  ConvUTF16ToUTF8(&t8, 8, &length, &s16, -1, &st);
  EXPECT_EQ(length, 3);
  EXPECT_STREQ(out, "a\xC3\xA9");
  // Both results are packed with the first unit or byte at the low end: 0x10437 is the pair 0xD801
  // 0xDC37, and 0xE9 is the bytes C3 A9.
  EXPECT_EQ(UTF16CharFromUTF8Char(0x10437), 0xDC37D801u);
  EXPECT_EQ(UTF8CharFromUTF16Char(0xE9), 0xA9C3u);
  // The literal is split because the letter e is a hex digit and would otherwise be read as part
  // of \x9F. The ß comes through unchanged, not as SS.
  uchar up[] = "stra\xC3\x9F" "e \xC3\xA9t\xC3\xA9";
  kvUTF8Upper(up);
  EXPECT_STREQ(reinterpret_cast<char*>(up), "STRA\xC3\x9F" "E \xC3\x89T\xC3\x89");
}

TEST(UtilLeadBytes, MapForDoubleByteCodePage) {
  CharacterConverter cc;
  ASSERT_EQ(cc.initialize(2), 0);
  const uchar* map = nullptr;
  ASSERT_EQ(cc.getPossibleLeadByteMap(2024, &map), 0);  // Shift_JIS (IBM-943)
  EXPECT_EQ(map['A'], 0);
  EXPECT_EQ(map[0x82], 1);
  EXPECT_EQ(map[0xA6], 0);  // half-width katakana: a single byte
  const uchar* again = nullptr;
  ASSERT_EQ(cc.getPossibleLeadByteMap(2024, &again), 0);
  EXPECT_EQ(map, again);
  int lead = -1;
  ASSERT_EQ(cc.isPossibleLeadByte(2024, 0x88, &lead), 0);
  EXPECT_EQ(lead, 1);

  // Counting with a map held in a map cache filled through a pool.
  WyPCU8Cache maps;
  WyICUHandleCache pool{};
  pool.capacity = 2;
  const uchar* m2;
  ASSERT_EQ(getPossibleLeadByteMap(&maps, &pool, 2024, &m2), 0);
  EXPECT_EQ(pool.entries[0].pooled, 1UL);  // the borrowed converter went back
  const uchar text[] = {0x82, 0xA0, 'a', 0x82};
  ulong count = 0, bytes = 0;
  // The counting functions get the map cache but no pool, so the map has to be loaded beforehand,
  // as it was above.
  ASSERT_EQ(getCountOfChars(&maps, 2024, text, 3, &count), 0);
  EXPECT_EQ(count, 2UL);
  // The fourth byte is a lead byte with nothing after it. It adds one to the characters, making 3,
  // but nothing to the bytes, which stay at 3.
  ASSERT_EQ(getCounts(&maps, 2024, text, 4, &bytes, &count), 0);
  EXPECT_EQ(count, 3UL);
  EXPECT_EQ(bytes, 3UL);
  ASSERT_EQ(getCountOfBytes(&maps, 2024, text + 3, 1, &bytes), 0);
  EXPECT_EQ(bytes, 0UL);
  ASSERT_EQ(getCountOfBytes(&maps, 2024, text, 4, &bytes), 0);
  EXPECT_EQ(bytes, 3UL);
  // No map for 999 was loaded into this cache, so the call returns 1.
  EXPECT_EQ(isPossibleLeadByte(&maps, 999, 1, &lead), 1);
  pool.clearCache();
  const uchar u8a[] = {0x61, 0xC3}, u8b[] = {0x61, 0xC3, 0xA9};
  // Input cut inside a character gives 0, not the one byte that is complete, unlike
  // getCountOfBytes, which gave 3 of 4 above.
  EXPECT_EQ(getCountOfUTF8Bytes(u8a, 2), 0UL);
  EXPECT_EQ(getCountOfUTF8Bytes(u8b, 3), 3UL);
}

}  // namespace
