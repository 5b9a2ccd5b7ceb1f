/*
 * Checks Convert with binary and GUID targets, and the byte order hooks on a little-endian host.
 * The cases fill small local buffers, call Convert and compare the message, the reported length
 * and the bytes. For binary targets the reported length is that of the whole value, so it can
 * exceed the buffer. The message then tells whether the bytes that did not fit were only zeros or
 * carried data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/convert/conversion_engine.h"
#include "driver/convert/convert_binary.h"

namespace {

TEST(BinaryTarget, HexText) {
  // Two digits make one byte and a lone last digit is dropped: "0A1" gives 1 byte, and out[1]
  // keeps its preset 0. outLength counts the bytes before the cut, so "0A1B00" reports 3 for a
  // buffer of 2. A cut 00 counts as padding, a cut 01 as lost data.
  const struct { const char* text; uint16_t msg; int32_t outLength; uint8_t b0, b1; } cases[] = {
      {"0A1b", 0, 2, 0x0A, 0x1B},
      {"0A1", 0, 1, 0x0A, 0x00},
      {"0A1B00", kMsgConvPaddingCut, 3, 0x0A, 0x1B},
      {"0A1B01", kMsgTruncated, 3, 0x0A, 0x1B},
      {"0G", kMsgConvBadValue, 0, 0, 0},
  };
  for (auto c : cases) {
    uint8_t out[2] = {0, 0};
    int32_t n = 0;
    uint16_t msg = Convert(nullptr, c.text, kConvChar, static_cast<int32_t>(std::strlen(c.text)), out,
                           kConvBinary, 2, &n);
    EXPECT_EQ(msg, c.msg) << c.text;
    if (msg != kMsgConvBadValue) {
      EXPECT_EQ(n, c.outLength) << c.text;
      EXPECT_EQ(out[0], c.b0) << c.text;
      EXPECT_EQ(out[1], c.b1) << c.text;
    }
  }
  // The same from UTF-16 text, at an odd address.
  alignas(2) uint8_t buf[32];
  const char16_t text[] = u"0A1B00";
  // The 12 bytes are 6 UTF-16 units without the terminator, so only the length argument ends the
  // text.
  std::memcpy(buf + 1, text, 12);
  uint8_t out[2];
  int32_t n = 0;
  EXPECT_EQ(Convert(nullptr, buf + 1, kConvWChar, 12, out, kConvBinary, 2, &n), kMsgConvPaddingCut);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(out[1], 0x1B);
}

TEST(BinaryTarget, RawSources) {
  int32_t v = 0x01020304;
  uint8_t out[8];
  int32_t n = 0;
  // A 4-byte integer is not cut to 2 bytes as binary data would be. It is refused, yet n still
  // reports the 4 bytes needed.
  EXPECT_EQ(Convert(nullptr, &v, kConvSLong, 4, out, kConvBinary, 2, &n), kMsgConvOutOfRange);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(Convert(nullptr, &v, kConvSLong, 4, out, kConvBinary, 8, &n), 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(out[0], 0x04);
  const uint8_t bin[4] = {1, 2, 0, 0};
  EXPECT_EQ(Convert(nullptr, bin, kConvBinary, 4, out, kConvBinary, 2, &n), kMsgConvPaddingCut);
  const uint8_t bin2[4] = {1, 2, 0, 3};
  EXPECT_EQ(Convert(nullptr, bin2, kConvBinary, 4, out, kConvBinary, 2, &n), kMsgTruncated);
  EXPECT_EQ(n, 4);
}

// The first three groups of the text are stored low byte first and the rest in text order:
// 6F9619FF becomes FF 19 96 6F and 8B86 becomes 86 8B, while B42D stays B4 2D.
const uint8_t kGuidBytes[16] = {0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0,
                                0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF};

TEST(GuidTarget, TextForms) {
  // Blanks may follow the value or its closing brace, but a blank before the bare text is refused,
  // and so is other text after the end.
  const struct { const char16_t* text; uint16_t msg; } cases[] = {
      {u"6F9619FF-8B86-D011-B42D-00C04FC964FF", 0},
      {u"6f9619ff-8b86-d011-b42d-00c04fc964ff  ", 0},
      {u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", 0},
      {u"{6F9619FF-8B86-D011-B42D-00C04FC964FF} \t", 0},
      {u"{guid '6F9619FF-8B86-D011-B42D-00C04FC964FF'}", 0},
      {u"{ GUID '6F9619FF-8B86-D011-B42D-00C04FC964FF' }", 0},
      {u" 6F9619FF-8B86-D011-B42D-00C04FC964FF", kMsgConvBadValue},
      {u"6F9619FF-8B86-D011-B42D-00C04FC964F", kMsgConvBadValue},
      {u"6F9619FF-8B86-D011-B42D-00C04FC964FX", kMsgConvBadValue},
      {u"6F9619FF+8B86-D011-B42D-00C04FC964FF", kMsgConvBadValue},
      {u"6F9619FF-8B86-D011-B42D-00C04FC964FF x", kMsgConvBadValue},
      {u"{6F9619FF-8B86-D011-B42D-00C04FC964FF} x", kMsgConvBadValue},
      {u"{guid '6F9619FF-8B86-D011-B42D-00C04FC964FF'} x", kMsgConvBadValue},
      {u"{uuid '6F9619FF-8B86-D011-B42D-00C04FC964FF'}", kMsgConvBadValue},
  };
  for (auto c : cases) {
    uint8_t out[16] = {};
    int32_t n = 0;
    uint16_t msg = Convert(nullptr, c.text, kConvWChar, kConvNts, out, kConvGuid, 16, &n);
    EXPECT_EQ(msg, c.msg) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    if (msg == 0) {
      EXPECT_EQ(n, 16);
      EXPECT_EQ(std::memcmp(out, kGuidBytes, 16), 0);
    }
  }
  // Narrow text goes the same way; a GUID source is copied; others are refused.
  uint8_t out[16];
  int32_t n = 0;
  EXPECT_EQ(Convert(nullptr, "6F9619FF-8B86-D011-B42D-00C04FC964FF", kConvChar, kConvNts, out, kConvGuid, 16, &n), 0);
  EXPECT_EQ(std::memcmp(out, kGuidBytes, 16), 0);
  EXPECT_EQ(Convert(nullptr, kGuidBytes, kConvGuid, 16, out, kConvGuid, 16, &n), 0);
  int32_t v = 1;
  EXPECT_EQ(Convert(nullptr, &v, kConvSLong, 4, out, kConvGuid, 16, &n), kMsgConvNotSupported);
  // Text round trip.
  char text[40];
  EXPECT_EQ(Convert(nullptr, kGuidBytes, kConvGuid, 16, text, kConvChar, sizeof text, &n), 0);
  // n is the text length left by the call above. It is passed by value, so the new length written
  // through &n does not disturb it.
  EXPECT_EQ(Convert(nullptr, text, kConvChar, n, out, kConvGuid, 16, &n), 0);
  EXPECT_EQ(std::memcmp(out, kGuidBytes, 16), 0);
}

TEST(ByteOrderHooks, LittleEndianHostLeavesValues) {
  double d = 1.5;
  uint8_t before[8];
  std::memcpy(before, &d, 8);
  EXPECT_EQ(HostToWireOrder(&d, kConvDouble, 8), 0);
  EXPECT_EQ(std::memcmp(before, &d, 8), 0);
  ConvTimestamp ts{2001, 2, 3, 4, 5, 6, 7};
  ConvTimestamp copy = ts;
  EXPECT_EQ(WireToHostOrder(&ts, kConvTimestamp, 16), 0);
  EXPECT_EQ(std::memcmp(&ts, &copy, 16), 0);
}

}  // namespace
