// The float and integer texts are built without printf; these tests hold
// them to exactly what printf gave, over awkward values and every cut.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "driver/convert/conversion_engine.h"
#include "driver/convert/convert_numeric.h"
#include "driver/convert/convert_text.h"

namespace {

struct FloatText {
  uint16_t msg = 0;
  std::string text;
  int32_t length = -1;
  int32_t minChars = -1;
  bool operator==(const FloatText& o) const {
    return msg == o.msg && text == o.text && length == o.length && minChars == o.minChars;
  }
};

std::ostream& operator<<(std::ostream& os, const FloatText& t) {
  return os << "msg=" << t.msg << " text=\"" << t.text << "\" length=" << t.length << " min=" << t.minChars;
}

// The float-to-text rule written over printf's digits (the form it had
// before): the reference the fast form must equal.
FloatText Reference(double value, int digits, int32_t targetLength) {
  FloatText r;
  if (!std::isfinite(value)) {
    r.msg = kMsgConvOutOfRange;
    return r;
  }
  char d[48];
  int x = 0;
  bool negative = false;
  FormatDecimalExponent(value, digits, d, &x, &negative);
  const int e = x + 1;
  const int nd = static_cast<int>(std::strlen(d));
  std::string text;
  bool fixed = false;
  if (std::abs(e) < digits && e >= 0) {
    fixed = true;
    text = e == 0 ? std::string("0") : std::string(d, d + e);
    text += '.';
    text.append(d + e, d + nd);
  } else if (std::abs(e) < digits && e < 0) {
    int zeros = 0;
    while (zeros < nd && d[nd - 1 - zeros] == '0') ++zeros;
    if (zeros >= -e) {
      fixed = true;
      text = "0." + std::string(static_cast<size_t>(-e), '0') + std::string(d, d + nd);
    }
  }
  if (!fixed) text = std::string(1, d[0]) + "." + std::string(d + 1, d + nd);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text += '0';
  if (negative) text.insert(text.begin(), '-');
  if (fixed) {
    r.minChars = (e > 1 ? e : 1) + ((negative && e != 0) ? 1 : 0);
  } else {
    char exp[16];
    std::snprintf(exp, sizeof exp, "E%c%d", e - 1 < 0 ? '-' : '+', std::abs(e - 1));
    const int32_t total = static_cast<int32_t>(text.size() + std::strlen(exp));
    if (targetLength > 0 && total > targetLength - 1) {
      int32_t keep = targetLength - 1 - static_cast<int32_t>(std::strlen(exp));
      const int32_t minimum = negative ? 3 : 2;
      if (keep < minimum) keep = minimum;
      if (keep < static_cast<int32_t>(text.size())) text.resize(static_cast<size_t>(keep));
    }
    text += exp;
    r.minChars = static_cast<int32_t>(text.size());
  }
  r.text = text;
  r.length = static_cast<int32_t>(text.size());
  return r;
}

FloatText Fast(double value, int digits, int32_t targetLength) {
  FloatText r;
  char out[256];
  std::memset(out, 0x7E, sizeof out);
  r.msg = FloatToText(value, digits, targetLength, out, &r.length, &r.minChars);
  if (r.msg == 0) {
    EXPECT_EQ(out[r.length], '\0');
    r.text.assign(out, static_cast<size_t>(r.length));
  } else {
    r.length = -1;
    r.minChars = -1;
  }
  return r;
}

// The digit counts in use (8 REAL, 10 REAL at its limits, 17 DOUBLE) and
// every other count a caller could pass.
constexpr int kDigitCounts[] = {1, 2, 3, 5, 7, 8, 10, 15, 16, 17, 20, 25, 40};
// No cut, and cuts that fall inside the mantissa, at its minimum and below.
constexpr int32_t kTargets[] = {0, 1, 2, 3, 4, 5, 6, 8, 10, 13, 24, 200};

void ExpectSame(double v) {
  for (int digits : kDigitCounts)
    for (int32_t target : kTargets)
      ASSERT_EQ(Fast(v, digits, target), Reference(v, digits, target))
          << "value " << std::hexfloat << v << std::defaultfloat << " (" << v << ") digits " << digits
          << " target " << target;
}

TEST(FloatTextSameAsPrintf, AwkwardValues) {
  const double values[] = {
      0.0, -0.0, 1.0, -1.0, 0.1, -0.1, 0.25, 0.5, 1.0 / 3, 2.0 / 3, -1.0 / 3, 10.0, 100.0, 1e15, 1e16, 1e17,
      1e20, 123456.0, 1234.5, 0.001, 0.0025, 1e-5, 1.5e-5, 9.5, 0.95, 0.095, 99999.5, 999999999.5,
      // Exact ties at short digit counts: rounding goes to even, as printf does.
      0.125, 0.375, 2.5, 3.5, 1.5, 0.0625, 1.25e-2, 1048576.5, 9.999999999999999e22,
      // Limits and denormals.
      DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(), 4.9e-324 * 1e10, 2.2250738585072009e-308, 1e308, 1e-308,
      1.7976931348623157e308, 1e-300, 1e300,
      // Floats as REAL sends them, and their limits.
      static_cast<double>(FLT_MAX), static_cast<double>(FLT_MIN), static_cast<double>(0.1f),
      static_cast<double>(1.0f / 3), static_cast<double>(16777217.0f), static_cast<double>(-7.25e-20f),
      // Integers near the precision edge.
      9007199254740992.0, 9007199254740993.0, 4294967295.0, -2147483648.0, 12345678901234567890.0,
      3.141592653589793, 2.718281828459045, 6.02214076e23, 1.602176634e-19};
  for (double v : values) ExpectSame(v);
}

TEST(FloatTextSameAsPrintf, RandomValues) {
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 4000; ++i) {
    // Any bit pattern (NaN and infinity skipped), then the values an
    // application writes: decimal fractions and money-like amounts.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) ExpectSame(v);
    ExpectSame(static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 100.0);
    ExpectSame(static_cast<double>(static_cast<float>(rng() % 100000) * 0.37f));
  }
}

TEST(FloatTextSameAsPrintf, NotFinite) {
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    char out[64] = "untouched";
    int32_t length = 7, minChars = 7;
    EXPECT_EQ(FloatToText(v, 17, 64, out, &length, &minChars), kMsgConvOutOfRange);
    EXPECT_STREQ(out, "untouched");
  }
}

// Integer texts of every width, at their limits, as printf wrote them.
TEST(IntegerTextSameAsPrintf, Limits) {
  auto text = [](const void* src, int16_t type, int32_t len) {
    char out[64];
    int32_t n = -1;
    EXPECT_EQ(Convert(nullptr, src, type, len, out, kConvChar, sizeof out, &n), 0);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(out));
    return std::string(out);
  };
  char expect[64];
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{7}, int64_t{INT64_MIN}, int64_t{INT64_MAX}, int64_t{-99}}) {
    std::snprintf(expect, sizeof expect, "%lld", static_cast<long long>(v));
    EXPECT_EQ(text(&v, kConvSBigInt, 8), expect);
  }
  for (uint64_t v : {uint64_t{0}, uint64_t{UINT64_MAX}, uint64_t{1000}}) {
    std::snprintf(expect, sizeof expect, "%llu", static_cast<unsigned long long>(v));
    EXPECT_EQ(text(&v, kConvUBigInt, 8), expect);
  }
  for (int32_t v : {INT32_MIN, INT32_MAX, 0, -10}) {
    std::snprintf(expect, sizeof expect, "%d", v);
    EXPECT_EQ(text(&v, kConvSLong, 4), expect);
  }
  for (uint32_t v : {0u, UINT32_MAX}) {
    std::snprintf(expect, sizeof expect, "%u", v);
    EXPECT_EQ(text(&v, kConvULong, 4), expect);
  }
  for (int16_t v : {int16_t{INT16_MIN}, int16_t{INT16_MAX}}) {
    std::snprintf(expect, sizeof expect, "%d", v);
    EXPECT_EQ(text(&v, kConvSShort, 2), expect);
  }
  uint16_t us = UINT16_MAX;
  EXPECT_EQ(text(&us, kConvUShort, 2), "65535");
  int8_t st = INT8_MIN;
  EXPECT_EQ(text(&st, kConvSTinyInt, 1), "-128");
  uint8_t bit = 1;
  EXPECT_EQ(text(&bit, kConvBit, 1), "1");
}

}  // namespace
