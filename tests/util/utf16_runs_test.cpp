// The fast loops for 7-bit runs and whole UTF-16 buffers against ICU: every
// character class at every position around the 8- and 16-unit blocks, every
// output size up to the whole text, and the error cases (unpaired
// surrogates, a pair cut at the end) must give ICU's bytes, lengths and
// results exactly.
#include "util/text/utf16_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unicode/ustring.h>

#include "util/text/text_convert.h"

namespace {

using Units = std::vector<ushort>;

// What the conversion gave before the fast loop: ICU alone, in the plain
// form (the whole buffer, failure on truncation) or the reserving one (the
// last byte kept for the terminator, the tail cleared first).
WyConvertReturn IcuOnly(char* dst, long dstLen, const Units& src, long* written, bool reserve) {
  if (dstLen <= 0) return kvFailure;
  if (reserve)
    for (long i = dstLen - 4 < 0 ? 0 : dstLen - 4; i < dstLen; ++i) dst[i] = 0;
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(dst, int32_t(reserve ? dstLen - 1 : dstLen), &len, reinterpret_cast<const UChar*>(src.data()),
              int32_t(src.size()), &st);
  *written = len;
  WyConvertReturn r = st == U_STRING_NOT_TERMINATED_WARNING ? kvTruncated
                      : U_FAILURE(st)                       ? mapICUreturn(st)
                                                            : kvSuccess;
  const bool usable = reserve ? (r == kvSuccess || r == kvTruncated || r == kvSubstituted) : r == kvSuccess;
  if (usable && len < dstLen) dst[len] = 0;
  return r;
}

// Each class of character the loops must tell apart.
const std::vector<std::pair<const char*, Units>> kInserts = {
    {"two-byte", {0x00E9}},
    {"three-byte", {0x4E2D}},
    {"last below surrogates", {0xD7FF}},
    {"first above surrogates", {0xE000}},
    {"pair", {0xD83D, 0xDE00}},
    {"lone lead", {0xD83D}},
    {"lone trail", {0xDE00}},
    {"two leads", {0xD83D, 0xD83D}},
    {"nul", {0x0000}},
    {"0x7f then 0x80", {0x007F, 0x0080}},
};

Units AsciiWith(size_t length, size_t at, const Units& insert) {
  Units u;
  for (size_t i = 0; i < length; ++i) {
    if (i == at) u.insert(u.end(), insert.begin(), insert.end());
    u.push_back(ushort('a' + i % 26));
  }
  if (at >= length) u.insert(u.end(), insert.begin(), insert.end());
  return u;
}

void ExpectSameAsIcu(const Units& src, long dstLen, bool reserve) {
  std::vector<char> ours(size_t(dstLen) + 8, '\xEE'), icu(size_t(dstLen) + 8, '\xEE');
  long wOurs = -7, wIcu = -7;
  const WyConvertReturn rOurs = reserve ? kvUTF16ToUTF8ReqLen(ours.data(), dstLen, src.data(), long(src.size()), &wOurs, 0)
                                        : kvUTF16ToUTF8(ours.data(), dstLen, src.data(), long(src.size()), &wOurs, 0);
  const WyConvertReturn rIcu = IcuOnly(icu.data(), dstLen, src, &wIcu, reserve);
  ASSERT_EQ(rIcu, rOurs) << "room " << dstLen << (reserve ? " reserving" : "");
  ASSERT_EQ(wIcu, wOurs) << "room " << dstLen << (reserve ? " reserving" : "");
  ASSERT_EQ(icu, ours) << "room " << dstLen << (reserve ? " reserving" : "");
}

TEST(Utf16Runs, EveryCharacterClassAtEveryPositionAndEveryOutputSize) {
  for (const auto& [name, insert] : kInserts) {
    for (size_t length : {0u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 33u}) {
      for (size_t at = 0; at <= length; ++at) {
        SCOPED_TRACE(::testing::Message() << name << " at " << at << " of " << length);
        const Units src = AsciiWith(length, at, insert);
        const long whole = long(src.size() * 4 + 2);
        for (long room = 1; room <= whole; ++room) {
          ExpectSameAsIcu(src, room, false);
          ExpectSameAsIcu(src, room, true);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(Utf16Runs, LongMixedTextAndSwappedInput) {
  // Runs of every length up to 40 broken by each class in turn.
  Units src;
  for (size_t run = 0; run < 41; ++run) {
    for (size_t i = 0; i < run; ++i) src.push_back(ushort('A' + (i + run) % 26));
    const Units& insert = kInserts[run % 5].second;  // the well-formed classes
    src.insert(src.end(), insert.begin(), insert.end());
  }
  for (long room : {long(src.size() * 4), long(src.size() * 4 + 1)}) ExpectSameAsIcu(src, room, false);

  Units swapped(src.size());
  kvUCS2Swap(swapped.data(), src.data(), long(src.size()));
  std::vector<char> a(src.size() * 4 + 1), b(src.size() * 4 + 1);
  long wa = 0, wb = 0;
  ASSERT_EQ(kvSuccess, kvUTF16ToUTF8(a.data(), long(a.size()), src.data(), long(src.size()), &wa, 0));
  ASSERT_EQ(kvSuccess, kvUTF16ToUTF8(b.data(), long(b.size()), swapped.data(), long(swapped.size()), &wb, 1));
  EXPECT_EQ(wa, wb);
  EXPECT_EQ(a, b);
}

TEST(Utf16Runs, WholeBufferLoopRefusesWhatIcuMustJudge) {
  const uint16_t pairEnd[] = {'a', 'b', 0xD83D};  // a pair cut by the end of the input
  char out[16];
  EXPECT_EQ(-1, kvUTF16ToUTF8Whole(out, sizeof out, pairEnd, 3));
  // Cut before the lead, the rest converts; the pair then converts whole.
  EXPECT_EQ(2, kvUTF16ToUTF8Whole(out, sizeof out, pairEnd, 2));
  const uint16_t pair[] = {0xD83D, 0xDE00};
  ASSERT_EQ(4, kvUTF16ToUTF8Whole(out, sizeof out, pair, 2));
  EXPECT_EQ(std::string("\xF0\x9F\x98\x80"), std::string(out, 4));
  // No room for the whole text: refused, never written past the room.
  const uint16_t ascii[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  char small[20];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(-1, kvUTF16ToUTF8Whole(small, 10, ascii, 16));
  EXPECT_EQ(std::string(10, 'x'), std::string(small + 10, 10));
  EXPECT_EQ(16, kvUTF16ToUTF8Whole(small, 16, ascii, 16));
}

TEST(Utf16Runs, AsciiSpansAndWideningAroundTheBlocks) {
  for (size_t length : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 47u}) {
    for (size_t high = 0; high <= length; ++high) {
      SCOPED_TRACE(::testing::Message() << "byte " << high << " of " << length);
      std::vector<uint8_t> bytes(length + 1);  // one spare byte: reads stay inside
      for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(0x20 + (i * 5) % 0x5F);
      if (high < length) bytes[high] = 0x80 | uint8_t(high);
      EXPECT_EQ(high, kvAsciiSpan(bytes.data(), length));

      std::vector<uint16_t> units(length);
      for (size_t i = 0; i < length; ++i) units[i] = bytes[i];
      if (high < length) units[high] = 0x0100;  // high byte only
      EXPECT_EQ(high, kvAsciiSpan16(units.data(), length));

      std::vector<uint8_t> wide(2 * length + 2, 0xEE), want(2 * length + 2, 0xEE);
      for (size_t i = 0; i < high; ++i) want[2 * i] = bytes[i], want[2 * i + 1] = 0;
      kvWidenAscii(wide.data(), bytes.data(), high);
      EXPECT_EQ(want, wide);
    }
  }
}

}  // namespace
