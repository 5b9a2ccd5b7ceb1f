// Byte-order helpers and the fixed-format text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/tds/byte_order.h"
#include "driver/core/text_format.h"

namespace {

// The cast to unsigned char stops sign extension: where char is signed, byte 0xE9 would otherwise
// become 0xFFE9.
std::basic_string<SQLWCHAR> W(const char* s) {
  std::basic_string<SQLWCHAR> w;
  while (*s) w.push_back(static_cast<unsigned char>(*s++));
  return w;
}

std::string N(const SQLWCHAR* w) {
  std::string s;
  while (*w) s.push_back(static_cast<char>(*w++));
  return s;
}

TEST(ByteOrder, ReversalSwapAndUnalignedReads) {
  uint8_t buf[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Bytes 1 2 3 4 land reversed at offsets 1 to 4, over part of their own source. A plain loop
  // would read bytes it had already overwritten. The 1 before and the 6 after must stay.
  ReverseCopy(buf + 1, buf, 4);  // overlapping
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), std::string("\1\4\3\2\1\6", 6));
  uint8_t units[4] = {0x41, 0x00, 0x00, 0xD8};
  // Source and destination are the same, so each pair must be swapped in place: 41 00 00 D8
  // becomes 00 41 D8 00.
  SwapByteOrder16(units, units, 2);
  EXPECT_EQ(units[0], 0x00);
  EXPECT_EQ(units[1], 0x41);
  EXPECT_EQ(units[3], 0x00);

  alignas(8) uint8_t raw[17] = {};
  int64_t v = -2;
  double d = 3.25;
  float f = -1.5f;
  // The array is aligned to 8, so offsets 1, 3 and 5 are misaligned for the values read there.
  memcpy(raw + 1, &v, 8);
  EXPECT_EQ(ReadInt8(raw + 1), -2);
  EXPECT_EQ(ReadUInt8(raw + 1), 0xFFFFFFFFFFFFFFFEull);
  memcpy(raw + 3, &d, 8);
  EXPECT_EQ(ReadFloat8(raw + 3), 3.25);
  memcpy(raw + 5, &f, 4);
  EXPECT_EQ(ReadFloat4(raw + 5), -1.5f);
  WriteUInt2BigEndian(raw, 0x1234);
  EXPECT_EQ(raw[0], 0x12);
  EXPECT_EQ(ReadUInt2BigEndian(raw), 0x1234);
}

TEST(TextFormat, GroupedNumberAndCurrency) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1234567.891", "1,234,567.89"}, {"999.996", "1,000.00"}, {"-.5", "-0.50"},
      {"123", "123.00"},               {"0.005", "0.01"},       {".994", "0.99"},
      {"99.995", "100.00"},            {"100000", "100,000.00"}, {"", "0.00"},
  };
  char out[64];
  for (const Case& c : cases) {
    int n = FormatGroupedNumber(c.in, out, sizeof out);
    EXPECT_EQ(std::string(out), c.out) << c.in;
    // The return value counts the terminator. Rounding is to two decimals and may carry into a new
    // group: 999.996 gives "1,000.00", 8 characters, so 9 is returned.
    EXPECT_EQ(n, static_cast<int>(strlen(c.out)) + 1) << c.in;
  }
  for (const char* bad : {"12a", "1-2", "1.2.3", "--1", " 1"})
    EXPECT_EQ(FormatGroupedNumber(bad, out, sizeof out), -3) << bad;
  // "1,234,567.00" needs 13 bytes with its terminator, so 8 is refused with -1, a different code
  // from the -3 for bad input.
  EXPECT_EQ(FormatGroupedNumber("1234567", out, 8), -1);  // never overruns

  EXPECT_EQ(FormatCurrency("-1234.5", out, sizeof out), 11);
  EXPECT_STREQ(out, "-$1,234.50");
  EXPECT_EQ(FormatCurrency("-1", out, 2), -1);
}

TEST(TextFormat, TimeAndDateText) {
  char out[32];
  TimeRecord t{2005, 3, 0, 7, 13, 5, 7, 42};
  // Minutes and seconds are padded with blanks to two places and the last field to three. That
  // makes 14 characters, and the result counts the terminator too.
  EXPECT_EQ(FormatTimeText(&t, out, sizeof out), 15);
  EXPECT_STREQ(out, "1: 5: 7. 42 PM");
  // Midnight is shown as hour 0, not 12.
  t.hour = 0;
  FormatTimeText(&t, out, sizeof out);
  EXPECT_STREQ(out, "0: 5: 7. 42 AM");
  t.hour = 23;
  EXPECT_EQ(FormatTimeText(&t, out, 15), 0);  // two-digit hour needs 16
  EXPECT_EQ(FormatTimeText(&t, out, 16), 16);
  EXPECT_STREQ(out, "11: 5: 7. 42 PM");

  // The year 2005 is cut to two places and padded with a blank, giving " 5". Month and day are not
  // padded.
  EXPECT_EQ(FormatDateText(&t, out, sizeof out), 7);
  EXPECT_STREQ(out, "3/7/ 5");
  t.month = 12;
  t.day = 25;
  EXPECT_EQ(FormatDateText(&t, out, 8), 0);
  EXPECT_EQ(FormatDateText(&t, out, 9), 9);
  EXPECT_STREQ(out, "12/25/ 5");
}

TEST(TextFormat, WideComparisons) {
  auto sel = W("select"), SEL = W("SELECT"), selected = W("SELECTED"), sex = W("SELEXT");
  // The keyword is passed in both its upper and lower case spellings, and each character of the
  // text may match either one, so "SeLeCt" is equal.
  EXPECT_EQ(CompareWideKeyword(sel.c_str(), SEL.c_str(), sel.c_str()), 0);
  EXPECT_EQ(CompareWideKeyword(W("SeLeCt").c_str(), SEL.c_str(), sel.c_str()), 0);
  EXPECT_GT(CompareWideKeyword(selected.c_str(), SEL.c_str(), sel.c_str()), 0);
  EXPECT_LT(CompareWideKeyword(W("SELEB").c_str(), SEL.c_str(), sel.c_str()), 0);
  EXPECT_GT(CompareWideKeyword(sex.c_str(), SEL.c_str(), sel.c_str()), 0);
  // The limit of 6 stops the comparison before the "ED" that made the longer word greater above.
  EXPECT_EQ(CompareWideKeywordN(selected.c_str(), SEL.c_str(), sel.c_str(), 6), 0);
  // A null string sorts before any text here, giving -1 on the left and 1 on the right.
  EXPECT_EQ(CompareWideKeyword(nullptr, SEL.c_str(), sel.c_str()), -1);
  EXPECT_EQ(CompareWideKeyword(sel.c_str(), nullptr, sel.c_str()), 1);

  EXPECT_EQ(CompareWideNoCase(W("Driver").c_str(), W("DRIVER").c_str()), 0);
  EXPECT_LT(CompareWideNoCase(W("abc").c_str(), W("ABD").c_str()), 0);
  EXPECT_GT(CompareWideNoCase(W("abcd").c_str(), W("ABC").c_str()), 0);
  EXPECT_EQ(CompareWideNoCaseN(W("abcX").c_str(), W("ABCY").c_str(), 3), 0);
  EXPECT_NE(CompareWideNoCaseN(W("abcX").c_str(), W("ABCY").c_str(), 4), 0);
  EXPECT_EQ(CompareWideNoCase(nullptr, nullptr), 0);
  EXPECT_EQ(CompareWideNoCase(nullptr, sel.c_str()), -1);
  EXPECT_EQ(CompareWideNoCase(sel.c_str(), nullptr), 1);
  EXPECT_EQ(CompareNoCase("Yes", "yES"), 0);
  EXPECT_LT(CompareNoCase("no", "yes"), 0);
}

TEST(TextFormat, IntegersAndFormatWide) {
  char buf[24] = "keep";
  // Base 8 is refused with a null result, and the buffer must keep its old content.
  EXPECT_EQ(FormatLong(10, buf, 8), nullptr);
  EXPECT_STREQ(buf, "keep");
  EXPECT_STREQ(FormatLong(-42, buf, 10), "-42");
  EXPECT_STREQ(FormatULong(255, buf, 16), "0xff");

  SQLWCHAR w[120];
  IntToWide(-1234, w, 10);
  EXPECT_EQ(N(w), "-1234");
  EXPECT_EQ(WideToInt(W("  -77x").c_str()), -77);
  EXPECT_EQ(WideToInt(W("abc").c_str()), 0);
  // A number too large for 32 bits stops at the maximum instead of wrapping.
  EXPECT_EQ(WideToInt(W("99999999999").c_str()), INT32_MAX);

  auto fmt = W("%d rows");
  EXPECT_EQ(FormatWide(w, fmt.c_str(), 12), 7);
  EXPECT_EQ(N(w), "12 rows");
  auto name = W("tbl");
  // 42 is padded to five places and 255 is printed as ff. The unknown %q is copied as it stands.
  auto fmt2 = W("%s: %5ld|%x %% %q");
  FormatWide(w, fmt2.c_str(), name.c_str(), 42L, 255);
  EXPECT_EQ(N(w), "tbl:    42|ff % %q");

  char digits[8];
  int exp = 0, neg = 0;
  // The digits come without sign or point. The exponent is for a fraction, 0.123 times 10 to the
  // power 3, so it is 3 and not 2.
  EXPECT_EQ(FormatExponent(digits, 3, &exp, &neg, -123.45), 0);
  EXPECT_STREQ(digits, "123");
  EXPECT_EQ(exp, 3);
  EXPECT_EQ(neg, 1);
  EXPECT_EQ(FormatExponent(digits, 0, &exp, &neg, 1.0), 22);
  EXPECT_EQ(AlignSign(5, -1), -5);
  EXPECT_EQ(AlignSign(-5, -1), -5);
}

}  // namespace
