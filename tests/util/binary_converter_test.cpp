// Binary converters: raw copies and hex text in both directions, split
// every way across source pieces and sink windows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/util/error_capture.h"
#include "tests/util/stream_test_support.h"
#include "util/base/wy_convert.h"
#include "util/storage/wy_binary_converter.h"
#include "util/storage/wy_tmp_file_stream.h"

namespace {

// Runs bytes through the output and input converters as raw copies, hex text and two-byte hex
// text, and compares the collected output with a reference made by hexText in one piece. A run
// starts with reset, which binds source and sink, and convert moves data until the source is used
// up or the window is full. A full window is continued by sink.init, resetSink and another
// convert; a used-up source by new data, resetSource and convert, with flushSink after the last
// piece. The converter disposes of its source and sink unless keepSource or keepSink is set, which
// objects on the stack need.
std::string hexText(const std::string& data, int type) {
  // Each byte gives two digits, and a wide digit takes two bytes, hence four bytes for type 2.
  std::string out(data.size() * (type == 2 ? 4 : 2), '\0');
  if (type == 1)
    hexify(reinterpret_cast<uchar*>(out.data()), reinterpret_cast<const uchar*>(data.data()), data.size());
  else
    wideHexify(reinterpret_cast<ushort*>(out.data()), reinterpret_cast<const uchar*>(data.data()), data.size());
  return out;
}

std::string textOf(const std::string& data, int type) { return type == 0 ? data : hexText(data, type); }

WyMemorySource* memorySource(const std::string& s) { return new WyMemorySource(s.data(), s.size(), 0); }

// Output into a block chain (every block size), and into one caller buffer
// of every size taken again and again.
TEST(BinaryConverter, OutputUnderEveryWindowSize) {
  std::string data = randomBytes(37, 1);
  for (int type : {0, 1, 2}) {
    std::string want = textOf(data, type);
    for (uint64_t block = 1; block <= 20; ++block) {
      auto* sink = new WyMultiMemorySink(block);
      sink->init();
      WyBinaryConverter conv;
      ASSERT_EQ(conv.init(), 0);
      ASSERT_EQ(conv.reset(memorySource(data), sink, BinaryType(type), 0), 0);
      ASSERT_EQ(conv.convert(), 0);
      // The sink now belongs to the converter, so its blocks are read while conv is still alive.
      EXPECT_EQ(chainBytes(sink->blocks, block, sink->total), want) << type << " " << block;
    }
    // Four bytes is the smallest window that holds one source byte as wide hex.
    for (ulong window = 4; window <= 20; ++window) {
      std::string buf(window, '\0'), got;
      WyMemorySink sink(buf.data(), window, 0);
      sink.keepSink = 1;
      WyBinaryConverter conv;
      ASSERT_EQ(conv.reset(memorySource(data), &sink, BinaryType(type), 0), 0);
      // The bound turns a converter that makes no progress into a mismatch below instead of an
      // endless loop.
      for (int guard = 0; guard < 1000; ++guard) {
        // The sink is emptied first, then the converter takes up the fresh window; its place in
        // the source carries over from the round before.
        sink.init();
        ASSERT_EQ(conv.resetSink(), 0);
        ASSERT_EQ(conv.convert(), 0);
        got.append(buf, 0, sink.written);
        if (!sink.truncated) break;
      }
      EXPECT_EQ(got, want) << type << " " << window;
    }
  }
}

TEST(BinaryConverter, TerminatedLastWindows) {
  std::string data = "\x01\x23\x45\x67\x89\xAB\xCD\xEF\x10\x32";
  char buf[9], wide[10];
  WyMemorySink sink(buf, 9, 0), wideSink(wide, 10, 0);  // outlive the converter
  sink.keepSink = wideSink.keepSink = 1;
  WyBinaryConverter conv;
  ASSERT_EQ(conv.reset(memorySource(data), &sink, wyBinaryHex, 1), 0);
  ASSERT_EQ(conv.convert(), 0);
  // The last argument of reset asks for a terminator. It takes one of the 9 bytes, leaving 8
  // digits for 4 source bytes, and is not counted in written.
  EXPECT_EQ(sink.written, 8u);
  EXPECT_EQ(sink.truncated, 1);
  EXPECT_EQ(std::string(buf, 9), std::string("01234567\0", 9));
  sink.init();
  ASSERT_EQ(conv.resetSink(), 0);
  ASSERT_EQ(conv.convert(), 0);
  EXPECT_EQ(std::string(buf, 2), "89");  // continues with byte 5

  // A reset in the middle of a value drops the rest of it and starts again from the new source.
  ASSERT_EQ(conv.reset(memorySource(data), &wideSink, wyBinaryHexWide, 1), 0);
  ASSERT_EQ(conv.convert(), 0);
  // The wide terminator takes 2 of the 10 bytes; the other 8 hold four digits, which is two source
  // bytes.
  EXPECT_EQ(wideSink.written, 8u);
  EXPECT_EQ(std::string(wide, 10), std::string("0\0" "1\0" "2\0" "3\0\0\0", 10));
}

TEST(BinaryConverter, OneShotReadsStraightIntoTheWindow) {
  std::string data = randomBytes(10, 2), got;
  char buf[9];
  WyMemorySink sink(buf, 9, 0);
  sink.keepSink = 1;
  WyBinaryConverter conv;
  ASSERT_EQ(conv.reset(memorySource(data), &sink, wyBinaryHex, 1), 0);
  conv.oneShot = 1;
  for (int guard = 0; guard < 10; ++guard) {
    sink.init();
    ASSERT_EQ(conv.resetSink(), 0);
    ASSERT_EQ(conv.convert(), 0);
    // Ten bytes make 20 digits, delivered as 8, 8 and 4, and each window has its own terminator
    // right after the counted bytes.
    EXPECT_EQ(buf[sink.written], 0);
    got.append(buf, sink.written);
    if (!sink.truncated) break;
  }
  EXPECT_EQ(got, hexText(data, 1));
}

TEST(BinaryConverter, PredictedAndMeasuredSizes) {
  WyBinaryConverter conv;
  for (int type : {0, 1, 2}) {
    conv.binaryType = type;
    conv.calculateSinkBytes(100, kWyUnknownLength);
    // The shift gives 100, 200 and 400 bytes for the three types.
    EXPECT_EQ(conv.sinkBytes, 100u << type);
  }
  // With the source length unknown the prediction is unknown too, whatever the second argument
  // says.
  conv.calculateSinkBytes(kWyUnknownLength, 5);
  EXPECT_EQ(conv.sinkBytes, kWyUnknownBytes);

  std::string data = randomBytes(300, 4);
  auto* sink = new WyMultiMemorySink(64);
  sink->init();
  WyTmpFileSink tmpSink(128);
  tmpSink.keepSink = 1;
  tmpSink.init();
  auto* tmpSource = new WyTmpFileSource(0);
  WyBinaryConverter two;
  ASSERT_EQ(two.reset(memorySource(data), sink, wyBinaryHex, 0), 0);
  WyDataSource* released = nullptr;
  // Measures by converting through the temporary file pair, giving 300 * 2 = 600. The source comes
  // back in released for the caller to delete, and the convert below still delivers the whole text
  // without it.
  ASSERT_EQ(two.calculateSinkBytes(&tmpSink, tmpSource, &released), 0);
  EXPECT_EQ(two.sinkBytes, 600u);
  delete released;
  ASSERT_EQ(two.convert(), 0);
  EXPECT_EQ(chainBytes(sink->blocks, 64, sink->total), hexText(data, 1));
  EXPECT_EQ(two.sinkBytes, 0u);
}

// Hex text fed in two pieces split at every position, into windows that
// lend and that do not.
TEST(BinaryConverterInput, HexRoundTripUnderEverySplit) {
  std::string data = randomBytes(23, 5);
  for (int type : {1, 2}) {
    std::string text = hexText(data, type);
    for (int lends : {1, 0}) {
      // Both ends are included, so the first or the second piece may be empty.
      for (size_t split = 0; split <= text.size(); ++split) {
        auto* sink = new WyMultiMemorySink(lends ? 3 : 5);
        sink->init();
        sink->lendsBuffer = lends;
        WyMemorySource src(text.data(), split, 0);
        WyBinaryConverterInput conv;
        ASSERT_EQ(conv.reset(&src, sink, BinaryType(type)), 0);
        // The same source object is refilled for the second piece, and it lives on the stack, so
        // the converter must not dispose of it.
        conv.keepSource = 1;
        ASSERT_EQ(conv.convert(), 0);
        // An odd split cuts a digit pair, or a UTF-16 unit in the wide form, so the converter has
        // to carry the fragment over to this piece.
        src.data = reinterpret_cast<const uchar*>(text.data()) + split;
        src.size = text.size() - split;
        ASSERT_EQ(conv.resetSource(), 0);
        ASSERT_EQ(conv.convert(), 0);
        // Without oneShot, convert cannot tell a pause from the end of the value; flushSink marks
        // the end.
        ASSERT_EQ(conv.flushSink(), 0);
        EXPECT_EQ(chainBytes(sink->blocks, lends ? 3 : 5, sink->total), data) << type << " " << split;
      }
    }
  }
}

TEST(BinaryConverterInput, LowerCaseAndOneShotIntoOneBuffer) {
  std::string text = "4a6bFF00", got;
  char buf[3];
  WyMemorySink sink(buf, 3, 0);
  sink.keepSink = 1;
  WyBinaryConverterInput conv;
  ASSERT_EQ(conv.reset(memorySource(text), &sink, wyBinaryHex), 0);
  conv.oneShot = 1;
  for (int guard = 0; guard < 5; ++guard) {
    sink.init();
    ASSERT_EQ(conv.resetSink(), 0);
    ASSERT_EQ(conv.convert(), 0);
    got.append(buf, sink.written);
    if (!sink.truncated) break;
  }
  // The 3-byte window takes 4A 6B FF and the second round brings 00. The explicit length keeps
  // that final zero byte in the expected string.
  EXPECT_EQ(got, std::string("\x4A\x6B\xFF\x00", 4));
}

TEST(BinaryConverterInput, BadAndIncompleteDigitsAreErrors) {
  struct Case {
    const char* text;
    size_t len;
    int type;
    int oneShot;
  } cases[] = {
      {"4AG1", 4, 1, 0},             // not a digit
      {"4A6", 3, 1, 0},              // odd number of digits, reported by flushSink
      {"4A6", 3, 1, 1},              // the same at the end of a one-shot value
      {"4\0A\0" "6\0", 6, 2, 1},     // UTF-16 hex not a multiple of 4 bytes
      {"4\0Z\0", 4, 2, 0},           // not a digit in UTF-16
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the check for exactly one error starts from zero.
    ErrorCapture errors;
    auto* sink = new WyMultiMemorySink(8);
    sink->init();
    std::string text(c.text, c.len);  // outlives the converter's source
    WyBinaryConverterInput conv;
    ASSERT_EQ(conv.reset(memorySource(text), sink, BinaryType(c.type)), 0);
    conv.oneShot = c.oneShot;
    int r = conv.convert();
    // An odd digit left without oneShot is no error for convert, as more text could follow; only
    // the flush reports it. With oneShot the end is known to convert.
    if (r == 0) r = conv.flushSink();
    EXPECT_EQ(r, 1) << c.text;
    ASSERT_EQ(errors.count(), 1u) << c.text;
    EXPECT_EQ(errors.at(0)->number, 2708);
    EXPECT_STREQ(errors.at(0)->getInterfaceCode(), "22018");
  }
}

TEST(BinaryConverterInput, RawCopiesPieceByPiece) {
  std::string data = randomBytes(50, 6);
  for (int lends : {1, 0}) {
    auto* sink = new WyMultiMemorySink(7);
    sink->init();
    sink->lendsBuffer = lends;
    WyMemorySource src(data.data(), 20, 0);
    WyBinaryConverterInput conv;
    ASSERT_EQ(conv.reset(&src, sink, wyBinaryRaw), 0);
    conv.keepSource = 1;
    // 20 bytes fill two blocks of 7 and 6 bytes of a third, so the second piece has to continue
    // inside a partly filled block.
    ASSERT_EQ(conv.convert(), 0);
    src.data = reinterpret_cast<const uchar*>(data.data()) + 20;
    src.size = 30;
    ASSERT_EQ(conv.resetSource(), 0);
    ASSERT_EQ(conv.convert(), 0);
    ASSERT_EQ(conv.flushSink(), 0);
    EXPECT_EQ(chainBytes(sink->blocks, 7, sink->total), data) << lends;
  }
}

}  // namespace
