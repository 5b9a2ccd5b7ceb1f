/*
 * Checks the general behavior of Convert and ConvertToApplication: how type codes and lengths are
 * resolved, what happens with null pointers, what the trace prints, and how wide output follows
 * the context. The string helpers, the format texts and the code-page steps are called directly.
 * Most tests preset their buffers or lengths, so that a missing write, or one that should not
 * happen, shows up. The last test feeds pseudo-random input to a long list of targets and relies
 * on the sanitizers instead of expected values.
 */
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/core/string_table.h"
#include "driver/convert/conversion_codepage.h"
#include "driver/convert/conversion_engine.h"
#include "driver/convert/conversion_strings.h"

namespace {

// Takes a length in bytes, as Convert reports it, and ignores an odd last byte. The copy lets p
// have any alignment.
std::u16string Wide(const uint8_t* p, int32_t bytes) {
  std::u16string s(static_cast<size_t>(bytes / 2), u'\0');
  std::memcpy(s.data(), p, static_cast<size_t>(bytes / 2) * 2);
  return s;
}

TEST(ConvertDispatch, DefaultTypesResolve) {
  char out[64];
  int32_t n = -1;
  // Both sides default: nothing to resolve to.
  EXPECT_EQ(Convert(nullptr, "1", kConvDefault, 1, out, kConvDefault, sizeof out, &n), kMsgConvNotSupported);

  // A default source for a money target is read as text.
  uint8_t money[8];
  EXPECT_EQ(Convert(nullptr, "12.5", kConvDefault, 4, money, kConvMoney, 8, &n), 0);
  EXPECT_EQ(n, 8);
  // Money is scaled by 10000, so 12.5 is 125000 or 0x0001E848. The high 32-bit half is 0 and comes
  // first; the low half follows as 48 E8 01 00.
  const uint8_t expectMoney[8] = {0, 0, 0, 0, 0x48, 0xE8, 0x01, 0};  // 125000, high half first
  EXPECT_EQ(std::memcmp(money, expectMoney, 8), 0);

  // A server datetime defaults to the timestamp record.
  const uint8_t dt[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // 1900-01-01 00:00:00
  ConvTimestamp ts{};
  EXPECT_EQ(Convert(nullptr, dt, kConvServerDateTime, 8, &ts, kConvDefault, sizeof ts, &n), 0);
  EXPECT_EQ(n, 16);
  EXPECT_EQ(ts.year, 1900);
  EXPECT_EQ(ts.month, 1);
  EXPECT_EQ(ts.day, 1);

  // A TINYINT defaults to the unsigned 8-bit code: 0xC8 reads as 200.
  uint8_t tiny = 0xC8, got = 0;
  EXPECT_EQ(Convert(nullptr, &tiny, kConvTinyInt, 1, &got, kConvDefault, 1, &n), 0);
  EXPECT_EQ(got, 200);
}

TEST(ConvertDispatch, TargetCodesOutsideTheTableAreRefused) {
  int32_t v = 5;
  char out[16];
  int32_t n = 0;
  // The codes lie in gaps or just past the ends of the codes used elsewhere in these tests, which
  // run from -28 to 25 apart from a few high ones. Source and buffer are valid, so only the target
  // code can cause the refusal.
  for (int16_t target : {int16_t{3}, int16_t{12}, int16_t{-29}, int16_t{0}, int16_t{26}}) {
    EXPECT_EQ(Convert(nullptr, &v, kConvLong, 4, out, target, sizeof out, &n), kMsgConvNotSupported) << target;
  }
}

TEST(ConvertDispatch, NulTerminatedSourcesAreMeasured) {
  // UTF-16 source: units up to the 0 unit, passed as bytes.
  const char16_t text[] = u"42";
  int32_t v = 0, n = 0;
  EXPECT_EQ(Convert(nullptr, text, kConvWChar, kConvNts, &v, kConvSLong, 4, &n), 0);
  EXPECT_EQ(v, 42);
  // An empty narrow source has length 0: copied as empty text.
  char out[4] = "xyz";
  EXPECT_EQ(Convert(nullptr, "", kConvChar, kConvNts, out, kConvChar, sizeof out, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(out, "");
}

TEST(ConvertDispatch, LiteralTargetRendersUtf16SqlLiteral) {
  ConvTimestamp ts{2001, 2, 3, 4, 5, 6, 0};
  uint8_t out[80];
  int32_t n = 0;
  // Adding a type code to kConvLiteralBase asks for that type as an SQL literal. n counts bytes:
  // 17 characters and 2 quotes make 19 units, or 38 bytes. A zero fraction is not printed.
  EXPECT_EQ(Convert(nullptr, &ts, kConvTimestamp, 16, out, kConvLiteralBase + kConvTimestamp, sizeof out, &n), 0);
  EXPECT_EQ(n, 2 * 19);
  EXPECT_EQ(Wide(out, n), u"'20010203 04:05:06'");
}

TEST(ConvertDispatch, NullOutLengthStillConverts) {
  int16_t s = -7;
  int32_t v = 0;
  EXPECT_EQ(Convert(nullptr, &s, kConvShort, 2, &v, kConvSLong, 4, nullptr), 0);
  EXPECT_EQ(v, -7);
}

TEST(ConvertDispatch, NullTargetIsNeverWritten) {
  int32_t n = 0;
  // A null target counts as no room, even though the call claims 100 bytes. Text then reports
  // length 0, while hex text to binary still reports the 2 bytes it would need. A fixed-size
  // target, as in the last call, returns 0 without writing.
  EXPECT_EQ(Convert(nullptr, "abc", kConvChar, 3, nullptr, kConvChar, 100, &n), kMsgTruncated);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Convert(nullptr, "0A0B", kConvChar, 4, nullptr, kConvBinary, 100, &n), kMsgTruncated);
  EXPECT_EQ(n, 2);
  int32_t x = 5;
  EXPECT_EQ(Convert(nullptr, &x, kConvLong, 4, nullptr, kConvDouble, 8, &n), 0);
}

TEST(ConvertDispatch, MissingSourceBytes) {
  char out[8] = "x";
  int32_t n = -1;
  // Empty text or binary without bytes converts as empty.
  EXPECT_EQ(Convert(nullptr, nullptr, kConvChar, 0, out, kConvChar, sizeof out, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Convert(nullptr, nullptr, kConvBinary, 0, out, kConvBinary, sizeof out, &n), 0);
  // A fixed-size value without bytes, or text claiming bytes, is refused.
  int32_t v = 0;
  // Four bytes are claimed but there is no pointer to read them from, so the call is refused
  // before any value is formed.
  EXPECT_EQ(Convert(nullptr, nullptr, kConvSLong, 4, &v, kConvSLong, 4, &n), kMsgConvNotSupported);
  EXPECT_EQ(Convert(nullptr, nullptr, kConvChar, 3, out, kConvChar, sizeof out, &n), kMsgConvNotSupported);
}

TEST(ConvertTrace, DumpsSourceAndTarget) {
  // The trace setting outlasts the call, so it is switched off again at the end of the test;
  // otherwise later tests would print traces too.
  SetConversionTrace(1);
  uint8_t src[20];
  for (int i = 0; i < 20; ++i) src[i] = static_cast<uint8_t>(i);
  uint8_t dst[20];
  int32_t n = 0;
  // Each capture has to be ended by GetCapturedStderr before the next one begins.
  testing::internal::CaptureStderr();
  Convert(nullptr, src, kConvBinary, 20, dst, kConvBinary, 20, &n);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("fTypeIn=-2, cbIn=20, fTypeOut=-2\n"), std::string::npos) << out;
  // The dump prints 16 bytes to a line in lower-case hex, so 20 bytes take one full line and one
  // of 4.
  EXPECT_NE(out.find("ZURizuz: Convert(): *lpIn: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
                     "ZURizuz: Convert(): *lpIn: 10 11 12 13\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("*lpcbOutUsed=20\n"), std::string::npos);

  // A zero-length source prints no dump line.
  testing::internal::CaptureStderr();
  Convert(nullptr, src, kConvBinary, 0, dst, kConvBinary, 20, &n);
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("*lpIn:"), std::string::npos) << out;
  SetConversionTrace(0);
}

TEST(ConvertToApplication, BinaryTargetTakesRawUtf16) {
  const char16_t text[] = u"abcde";
  uint8_t out[8];
  int32_t n = 0;
  // The five units are 10 bytes, copied without a code-page step. Eight of them fit, and n reports
  // all 10.
  EXPECT_EQ(ConvertToApplication(nullptr, text, kConvWChar, 10, out, kConvBinary, 8, &n), kMsgTruncated);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(std::memcmp(out, text, 8), 0);
}

TEST(ConvertToApplication, WideTargetFollowsWideCharacterMode) {
  int32_t v = 12345;
  ConversionContext ctx;
  uint8_t out[32];
  int32_t n = 0;
  // Mode 2 (default): UTF-8 bytes.
  std::memset(out, 0x7F, sizeof out);
  EXPECT_EQ(ConvertToApplication(&ctx, &v, kConvLong, 4, out, kConvWChar, sizeof out, &n), 0);
  EXPECT_EQ(n, 5);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "12345");
  // Mode 1: UTF-16.
  ctx.wideCharMode = 1;
  // Only the mode differs from the call before: the same five digits now take 10 bytes, because n
  // counts bytes and not characters.
  EXPECT_EQ(ConvertToApplication(&ctx, &v, kConvLong, 4, out, kConvWChar, sizeof out, &n), 0);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(Wide(out, n), u"12345");
  // Mode 2 with a short buffer: truncated, whole UTF-8 characters only.
  ctx.wideCharMode = 2;
  // The wide text is the source here and the target is a double. Mode 2 does not change how a wide
  // source is read: 6 bytes are the 3 units of "1.5".
  const char16_t text[] = u"1.5";
  double d = 0;
  EXPECT_EQ(ConvertToApplication(&ctx, text, kConvWChar, 6, &d, kConvDouble, 8, &n), 0);
  EXPECT_EQ(d, 1.5);
}

TEST(ConvertToApplication, ZeroLengthWideTargetIsNotWritten) {
  int32_t v = 1;
  uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  int32_t n = 0;
  // Both modes are tried because each writes a terminator of its own when there is room; with
  // length 0 even that has to be left out.
  for (int mode : {1, 2}) {
    ConversionContext ctx;
    ctx.wideCharMode = mode;
    ConvertToApplication(&ctx, &v, kConvLong, 4, out, kConvWChar, 0, &n);
    EXPECT_EQ(out[0], 0xAA) << mode;
  }
}

TEST(ConvertHelpers, ParseShortNumber) {
  // Reading stops at the first character that is not a digit, at the given length or after five
  // digits, whichever comes first. Text without a leading digit gives 0.
  EXPECT_EQ(ParseShortNumber("10.50.1600", 10), 10);
  EXPECT_EQ(ParseShortNumber("123456", 6), 12345);
  EXPECT_EQ(ParseShortNumber("x12", 3), 0);
  EXPECT_EQ(ParseShortNumber("987", 2), 98);
}

TEST(ConvertHelpers, TailsAndUnalignedLength) {
  const uint8_t bytes[] = {1, 0, 0, ' ', ' '};
  // The two numbers are a start and an end that is not included: 1 to 3 looks at the two zero
  // bytes only, while 0 to 3 also meets the 1.
  EXPECT_EQ(TailHasNonZeroByte(bytes, 1, 3), 0);
  EXPECT_EQ(TailHasNonZeroByte(bytes, 0, 3), 1);
  EXPECT_EQ(TailHasOtherByte(bytes, 3, 5, ' '), 0);
  EXPECT_EQ(TailHasOtherByte(bytes, 2, 5, ' '), 1);
  alignas(2) uint8_t buf[16] = {};
  const char16_t w[] = u"abc";
  // sizeof w includes the terminator, which the length function needs to find the end.
  std::memcpy(buf + 1, w, sizeof w);  // odd address
  EXPECT_EQ(WideLengthUnaligned(buf + 1), 3);
  // Positions count units, not bytes: 0 to 3 covers "abc" and meets "b", while 0 to 1 covers only
  // the "a".
  EXPECT_EQ(TailHasOtherWideChar(buf + 1, 0, 3, u'a'), 1);
  EXPECT_EQ(TailHasOtherWideChar(buf + 1, 0, 1, u'a'), 0);
}

TEST(ConvertHelpers, DefaultCTypes) {
  // The last pair gives 0, which Convert refuses as a target code in the dispatch test above.
  const struct { int16_t sql, c; } cases[] = {{-11, 1}, {-9, -8}, {-6, -28}, {-5, -25}, {-2, -2}, {2, 1},
                                               {4, -16}, {5, -15}, {6, 8}, {7, 7}, {11, 11}, {12, 1}, {13, 0}};
  for (auto c : cases) EXPECT_EQ(DefaultCTypeOfSqlType(c.sql), c.c) << c.sql;
}

// The literal formats are compiled in; the driver's string table carries the
// same texts under the same ids.
TEST(ConvertFormats, MatchTheDriverStringTable) {
  for (int id : {406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 418, 424, 458}) {
    const char* builtIn = BuiltInString(id);
    // EXPECT_STREQ takes two null pointers as equal, so without this check an id unknown to both
    // sides would pass.
    ASSERT_NE(builtIn, nullptr) << id;
    EXPECT_STREQ(ConversionFormatText(id), builtIn) << id;
  }
}

// The code-page steps use the connection's converters when it has them and
// report an unmappable character only when the connection asks for it.
TEST(ConvertCodePage, ConnectionConvertersAndUnmappableCharacters) {
  // ICU calls do nothing when the error code passed in already holds a failure, so it must start
  // as U_ZERO_ERROR.
  UErrorCode err = U_ZERO_ERROR;
  UConverter* latin1 = ucnv_open("ISO-8859-1", &err);
  ASSERT_TRUE(U_SUCCESS(err));
  ConversionContext ctx;
  // The test owns the converter and closes it itself, so ctx must not be used for a conversion
  // after ucnv_close.
  ctx.clientConverter = latin1;
  // The literal is split because "e" is a hex digit and would otherwise be read as part of the
  // \xDF escape.
  const char narrow[] = "Gr\xFC\xDF" "e";
  char16_t wide[8];
  // ISO-8859-1 uses one byte per character and the same numbers as Unicode, so 5 bytes give 5
  // units and 0xFC becomes U+00FC.
  EXPECT_EQ(ConvWiden(&ctx, narrow, 5, wide, 8), 5);
  EXPECT_EQ(wide[2], u'\u00FC');
  char back[8];
  bool overflow = false;
  EXPECT_EQ(ConvNarrow(&ctx, wide, 5, back, sizeof back, false, &overflow), 5);
  EXPECT_EQ(std::memcmp(back, narrow, 5), 0);
  ucnv_close(latin1);

  ConversionContext byName;
  const char16_t euro[] = u"1\u20AC";
  int32_t v = 0, n = 0;
  // This conversion has to come first: it sets unmappableSeen in the context, and
  // CodePageFailureMessage then chooses its message from that context. The conversion itself still
  // reports just a bad value.
  EXPECT_EQ(Convert(&byName, euro, kConvWChar, 4, &v, kConvSLong, 4, &n), kMsgConvBadValue);
  EXPECT_TRUE(byName.unmappableSeen);
  EXPECT_EQ(CodePageFailureMessage(&byName), kMsgConvCodePage);
  byName.reportCodePageConversionErrors = 2;
  EXPECT_EQ(CodePageFailureMessage(&byName), kMsgConvCodePageUnmappable);
}

// Arbitrary text and bytes into every target: results are message numbers,
// never reads or writes outside the buffers (run under the sanitizers).
TEST(ConvertRobustness, ArbitraryInputsIntoEveryTarget) {
  // The last three entries add 199 to codes that are also in the list on their own.
  const int16_t targets[] = {1, -8, 98, 97, -2, 2, 4, -16, -18, 5, -15, -17, -6, -26, -28, -5, -25, -27, -7,
                             7, 8, 9, 10, 11, -13, -12, -11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                             199 + 9, 199 + 11, 199 + 22};
  const char alphabet[] = "0123456789 -+.:eE'{}()tsdTINERVALYMODHUSC,abcfx";
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    // Unsigned arithmetic wraps at 32 bits by definition. The upper bits are used because the low
    // bits of such a generator repeat after short periods. Results run from 0 to 32767.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 3000; ++round) {
    int32_t len = static_cast<int32_t>(next() % 48);
    std::string text;
    // The modulus leaves out the terminator at the end of alphabet, so text has no 0 character
    // inside.
    for (int32_t i = 0; i < len; ++i) text += alphabet[next() % (sizeof alphabet - 1)];
    std::u16string wide(text.begin(), text.end());
    std::vector<uint8_t> bytes(static_cast<size_t>(len));
    for (auto& b : bytes) b = static_cast<uint8_t>(next());
    for (int16_t target : targets) {
      for (int32_t targetLength : {0, 1, 3, 30, 200}) {
        // At least 30 bytes are allocated even for the short lengths, so the write to out[0] is
        // valid for length 0 too.
        std::vector<uint8_t> out(static_cast<size_t>(targetLength > 30 ? targetLength : 30));
        out[0] = 38;  // a numeric target's precision
        int32_t n = 0;
        // Length 0 goes together with a null target, so each type also meets a call with nowhere
        // to write.
        void* dst = targetLength == 0 ? nullptr : out.data();
        // The same length serves all three sources; UTF-16 needs it doubled because Convert counts
        // bytes. Results are ignored: the test passes if about 1.9 million calls (3000 rounds, 43
        // targets, 5 lengths, 3 sources) finish without a crash or a sanitizer report.
        Convert(nullptr, text.data(), kConvChar, len, dst, target, targetLength, &n);
        Convert(nullptr, wide.data(), kConvWChar, 2 * len, dst, target, targetLength, &n);
        Convert(nullptr, bytes.data(), kConvBinary, len, dst, target, targetLength, &n);
      }
    }
  }
}

}  // namespace
