// The width of a C type's buffer and the checked writer every fixed-size
// conversion into an application buffer goes through.
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <vector>

#include "driver/convert/c_type_width.h"
#include "driver/convert/conversion_engine.h"
#include "driver/messages/message_numbers.h"

namespace {

constexpr uint8_t kFill = 0xA5;
constexpr size_t kGuard = 16;

// A buffer of width bytes between guard bytes.
struct Guarded {
  explicit Guarded(size_t width) : bytes(kGuard + width + kGuard, kFill), width(width) {}
  void* data() { return bytes.data() + kGuard; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (bytes[i] != kFill || bytes[kGuard + width + i] != kFill) return false;
    return true;
  }
  bool Untouched() const {
    for (uint8_t b : bytes)
      if (b != kFill) return false;
    return true;
  }
  std::vector<uint8_t> bytes;
  size_t width;
};

struct Width {
  int16_t cType;
  int64_t width;
};
const Width kFixed[] = {
    {SQL_C_BIT, 1},       {SQL_C_STINYINT, 1},       {SQL_C_UTINYINT, 1},    {SQL_C_TINYINT, 1},
    {SQL_C_SSHORT, 2},    {SQL_C_USHORT, 2},         {SQL_C_SHORT, 2},       {SQL_C_SLONG, 4},
    {SQL_C_ULONG, 4},     {SQL_C_LONG, 4},           {SQL_C_FLOAT, 4},       {SQL_C_DOUBLE, 8},
    {SQL_C_SBIGINT, 8},   {SQL_C_UBIGINT, 8},        {kConvDate, 6},         {kConvTime, 6},
    {kConvTimestamp, 16}, {SQL_C_TYPE_TIMESTAMP, 16}, {SQL_C_GUID, 16},      {SQL_C_NUMERIC, 19},
    {kConvIntervalYear, 28}, {kConvIntervalDayToSecond, 28}, {SQL_C_INTERVAL_MINUTE_TO_SECOND, 28},
};

TEST(CTypeWidth, FixedTypesTheirStructureTextAndBinaryTheirBuffer) {
  for (const Width& w : kFixed) {
    EXPECT_EQ(w.width, CTypeWidth(w.cType, 3)) << w.cType;
    EXPECT_TRUE(IsFixedWidthCType(w.cType)) << w.cType;
  }
  for (int16_t variable : {int16_t(SQL_C_CHAR), int16_t(SQL_C_WCHAR), int16_t(SQL_C_BINARY), int16_t(SQL_C_DEFAULT)}) {
    EXPECT_EQ(3, CTypeWidth(variable, 3)) << variable;
    EXPECT_FALSE(IsFixedWidthCType(variable)) << variable;
  }
}

// A value whose size is not its type's width is never written, whatever
// record asked for it: a timestamp record cannot take an interval's 28
// bytes, a character type has no fixed width.
TEST(PutFixedValue, WritesExactlyTheWidthOfItsTypeOrNothing) {
  uint8_t value[32];
  for (size_t i = 0; i < sizeof value; ++i) value[i] = uint8_t(i + 1);
  for (const Width& w : kFixed) {
    SCOPED_TRACE(w.cType);
    Guarded fits(size_t(w.width));
    EXPECT_EQ(0, PutFixedValue(fits.data(), w.cType, value, w.width));
    EXPECT_TRUE(fits.GuardsIntact());
    EXPECT_EQ(0, std::memcmp(fits.data(), value, size_t(w.width)));
    for (int64_t other : {w.width - 1, w.width + 1, int64_t{28}, int64_t{30}, int64_t{0}}) {
      if (other == w.width) continue;
      Guarded refused(size_t(w.width));
      EXPECT_EQ(kMsgValueWidthMismatch, PutFixedValue(refused.data(), w.cType, value, other)) << other;
      EXPECT_TRUE(refused.Untouched()) << other;
    }
  }
  Guarded text(4);
  EXPECT_EQ(kMsgValueWidthMismatch, PutFixedValue(text.data(), SQL_C_CHAR, value, 4));
  EXPECT_TRUE(text.Untouched());
}

// Every fixed-size target of the conversions into application buffers
// takes exactly its width: an interval is the application's 28-byte
// structure, not the engine's 30-byte record with the precisions behind it.
TEST(ConvertToApplication, FixedTargetsTakeTheirWidthOnly) {
  struct Case {
    const char* text;
    int16_t cType;
  } cases[] = {{"1", SQL_C_BIT},          {"7", SQL_C_STINYINT},      {"-7", SQL_C_SSHORT},
               {"70000", SQL_C_SLONG},     {"1.5", SQL_C_FLOAT},       {"2.25", SQL_C_DOUBLE},
               {"9000000000", SQL_C_SBIGINT}, {"2020-01-02", kConvDate}, {"03:04:05", kConvTime},
               {"2020-01-02 03:04:05.5", kConvTimestamp}, {"12.5", SQL_C_NUMERIC},
               {"INTERVAL '3' DAY", kConvIntervalDay},
               {"INTERVAL '1-2' YEAR TO MONTH", kConvIntervalYearToMonth},
               {"INTERVAL '1 02:03:04.5' DAY TO SECOND", kConvIntervalDayToSecond}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as " + std::to_string(c.cType));
    const size_t width = size_t(CTypeWidth(c.cType, 0));
    Guarded out(width);
    if (c.cType == SQL_C_NUMERIC) {
      static_cast<uint8_t*>(out.data())[0] = 10;
      static_cast<uint8_t*>(out.data())[1] = 2;
    }
    int32_t made = -1;
    const uint16_t m = ConvertToApplication(nullptr, c.text, kConvChar, int32_t(std::strlen(c.text)), out.data(),
                                            c.cType, 0, &made);
    EXPECT_EQ(0, m);
    EXPECT_EQ(int32_t(width), made);
    EXPECT_TRUE(out.GuardsIntact());
  }
  // The interval's fields land where SQL_INTERVAL_STRUCT has them.
  SQL_INTERVAL_STRUCT iv;
  std::memset(&iv, 0, sizeof iv);
  int32_t made = 0;
  const char* text = "INTERVAL '1 02:03:04' DAY TO SECOND";
  ASSERT_EQ(0, ConvertToApplication(nullptr, text, kConvChar, int32_t(std::strlen(text)), &iv, kConvIntervalDayToSecond,
                                    0, &made));
  EXPECT_EQ(SQL_IS_DAY_TO_SECOND, iv.interval_type);
  EXPECT_EQ(1u, iv.intval.day_second.day);
  EXPECT_EQ(2u, iv.intval.day_second.hour);
  EXPECT_EQ(3u, iv.intval.day_second.minute);
  EXPECT_EQ(4u, iv.intval.day_second.second);
}

}  // namespace
