// Character converters against ICU's one-shot conversion: random texts in
// several code pages (a double-byte one among them) through tiny windows and
// source pieces, character mode, substitution modes and deferred errors.
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/util/error_capture.h"
#include "tests/util/stream_test_support.h"
#include "util/storage/wy_char_converter.h"
#include "util/storage/wy_tmp_file_stream.h"
#include "util/text/codepage_tables.h"

namespace {

// IANA character set numbers, the form the converters take; icuName turns them into ICU names for
// the reference conversions.
constexpr long kLatin1 = 4, kUtf8 = 106, kUtf16BE = 1013, kUtf16LE = 1014, kGbk = 113;

// The same seed gives the same text on each run. The count is in characters, not UTF-16 units: one
// pick in ten lies outside the BMP and adds two units.
std::u16string randomText(size_t chars, unsigned seed) {
  std::mt19937 gen(seed);
  std::u16string t;
  for (size_t i = 0; i < chars; ++i) {
    unsigned pick = gen() % 10;
    char32_t c;
    if (pick < 4)
      c = 0x20 + gen() % 0x5F;  // ASCII
    else if (pick < 5)
      c = 0xC0 + gen() % 0x40;  // Latin-1 letters
    else if (pick < 6)
      c = 0x391 + gen() % 0x18;  // Greek
    else if (pick < 8)
      c = 0x4E00 + gen() % 0x400;  // CJK
    else if (pick < 9)
      c = 0x1F600 + gen() % 0x40;  // outside the BMP
    else
      c = 0x20AC;  // euro sign: not in Latin-1
    // Splits the character into a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper bits
    // give 0xD83D and its low ten bits 0xDE00.
    if (c >= 0x10000) {
      t.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      t.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      t.push_back(static_cast<char16_t>(c));
    }
  }
  return t;
}

const char* icuName(long cp) { return ucnvIANAidToICUname(cp); }

// ICU's default handling substitutes characters the target lacks, so encoding to Latin-1 loses
// text without an error. Four bytes per UTF-16 unit is ample, since UTF-8 needs at most three and
// the other pages here two.
std::string encode(const std::u16string& text, long cp) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* c = ucnv_open(icuName(cp), &st);
  std::string out(text.size() * 4 + 16, '\0');
  int32_t n = ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()), text.data(),
                              static_cast<int32_t>(text.size()), &st);
  ucnv_close(c);
  EXPECT_TRUE(U_SUCCESS(st)) << u_errorName(st);
  out.resize(n);
  return out;
}

// A byte yields at most one UTF-16 unit in these code pages, so the byte count bounds the output.
std::u16string decode(const std::string& bytes, long cp) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* c = ucnv_open(icuName(cp), &st);
  std::u16string out(bytes.size() + 16, u'\0');
  int32_t n = ucnv_toUChars(c, out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &st);
  ucnv_close(c);
  EXPECT_TRUE(U_SUCCESS(st)) << u_errorName(st);
  out.resize(n);
  return out;
}

// ICU's one-shot conversion of the whole value.
std::string oneShot(const std::string& bytes, long from, long to) { return encode(decode(bytes, from), to); }

// A piece size of 0 gives the whole value as one piece; otherwise the source delivers blocks of
// that many bytes. The tests pass the new object straight to a converter and do not delete it
// themselves.
WyDataSource* makeSource(const std::string& bytes, uint64_t pieceSize) {
  if (pieceSize == 0) return new WyMemorySource(bytes.data(), bytes.size(), 0);
  auto* s = new WyMultiMemorySource(pieceSize);
  s->init();
  s->append(bytes.data(), bytes.size());
  s->reset();
  return s;
}

// Converts through one caller buffer of `window` bytes taken again and
// again; the windows handed over, terminators left off.
std::vector<std::string> throughWindows(const std::string& bytes, long from, long to, int charMode, ulong window,
                                        uint64_t pieceSize = 0) {
  std::vector<std::string> windows;
  // The non-zero filler means that a terminator found in the first window was written by the
  // converter.
  std::string buf(window, '\x55');
  WyMemorySink sink(buf.data(), window, 0);
  // The sink is a local variable, so the converter must not take ownership of it.
  sink.keepSink = 1;
  WyCharConverter conv(makeSource(bytes, pieceSize), &sink, from, to, charMode, 0);
  EXPECT_EQ(conv.init(), 0);
  // A window may come back empty without being an error, but five in a row count as no progress.
  // Together with the guard this ends a conversion that hangs.
  int idle = 0;
  for (int guard = 0; guard < 100000 && idle < 5; ++guard) {
    // Emptying the sink and telling the converter about it belong together before each convert;
    // the converter then continues where the previous window ended.
    sink.init();
    EXPECT_EQ(conv.resetSink(), 0);
    int r = conv.convert();
    EXPECT_EQ(r, 0);
    if (r) break;
    windows.emplace_back(buf, 0, sink.written);
    idle = sink.written ? 0 : idle + 1;
    if (charMode) {
      // The terminator is one code unit wide, two bytes in UTF-16 and one otherwise, and is not
      // counted in written.
      ulong term = (to == kUtf16LE || to == kUtf16BE) ? 2 : 1;
      EXPECT_EQ(buf.compare(sink.written, term, std::string(term, '\0')), 0) << "terminator";
    }
    // A sink that was not truncated took all the remaining output, so this was the last window.
    if (!sink.truncated) break;
  }
  EXPECT_LT(idle, 5) << "no progress";
  return windows;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += w;
  return s;
}

// Recognizes a split only in UTF-16, as an odd byte count or a final high surrogate. For the other
// pages it returns false, and callers find splits by decoding each window alone.
bool endsInsideCharacter(const std::string& w, long cp) {
  if (cp == kUtf16LE || cp == kUtf16BE) {
    if (w.size() & 1) return true;
    if (w.size() < 2) return false;
    // Rebuilds the last code unit in the page's byte order. A UTF-16LE window ending in 3D D8
    // gives 0xD83D, a high surrogate whose partner is in the next window.
    unsigned u = cp == kUtf16LE ? (uchar(w[w.size() - 2]) | uchar(w[w.size() - 1]) << 8)
                                : (uchar(w[w.size() - 2]) << 8 | uchar(w[w.size() - 1]));
    return u >= 0xD800 && u <= 0xDBFF;
  }
  return false;
}

const long kPages[] = {kUtf8, kUtf16LE, kUtf16BE, kLatin1, kGbk};

TEST(CharConverterDifferential, WindowsJoinToTheOneShotResult) {
  for (unsigned seed : {1u, 2u}) {
    std::u16string text = randomText(150, seed);
    for (long from : kPages) {
      std::string bytes = encode(text, from);
      for (long to : kPages) {
        // The expected value starts from the encoded bytes and not from the text, because a
        // Latin-1 source has already lost characters.
        std::string want = oneShot(bytes, from, to);
        // Windows of one to three bytes are smaller than some characters. Without character mode
        // the output may break anywhere, so only the joined windows are compared.
        for (ulong window : {1ul, 2ul, 3ul, 5ul, 8ul, 61ul}) {
          auto windows = throughWindows(bytes, from, to, 0, window);
          EXPECT_EQ(joined(windows), want) << from << "->" << to << " window " << window;
        }
      }
    }
  }
}

// Character mode: every window holds whole characters (decoded alone it
// gives its share of the text), and the windows join to the one-shot result.
TEST(CharConverterDifferential, CharacterModeNeverSplitsACharacter) {
  std::u16string text = randomText(150, 3);
  for (long from : kPages) {
    std::string bytes = encode(text, from);
    for (long to : kPages) {
      std::string want = oneShot(bytes, from, to);
      std::u16string wantText = decode(want, to);
      // Six bytes is the least that works for all targets: UTF-16 spends two on the terminator,
      // which leaves four, exactly a surrogate pair. UTF-8 keeps five for its four-byte
      // characters.
      for (ulong window : {6ul, 7ul, 9ul, 12ul, 64ul}) {
        auto windows = throughWindows(bytes, from, to, 1, window);
        EXPECT_EQ(joined(windows), want) << from << "->" << to << " window " << window;
        std::u16string pieces;
        for (const auto& w : windows) {
          EXPECT_FALSE(endsInsideCharacter(w, to)) << from << "->" << to << " window " << window;
          // Decoding each window by itself would turn a split character into substitutes, so equal
          // text shows that the cuts fall between characters.
          pieces += decode(w, to);
        }
        EXPECT_TRUE(pieces == wantText) << from << "->" << to << " window " << window;
      }
    }
  }
}

// Source pieces of odd sizes split code units and characters.
TEST(CharConverterDifferential, SourcePiecesOfEverySize) {
  std::u16string text = randomText(120, 4);
  for (long from : kPages) {
    std::string bytes = encode(text, from);
    for (long to : {kUtf8, kUtf16LE, kGbk}) {
      std::string want = oneShot(bytes, from, to);
      // Odd sizes cut through UTF-16 units, so the converter has to carry a partial unit from
      // piece to piece. With 64 only whole characters can be cut.
      for (uint64_t piece : {1u, 3u, 5u, 64u}) {
        EXPECT_EQ(joined(throughWindows(bytes, from, to, 0, 7, piece)), want) << from << "->" << to << " " << piece;
        EXPECT_EQ(joined(throughWindows(bytes, from, to, 1, 9, piece)), want) << from << "->" << to << " " << piece;
      }
    }
  }
}

// Sinks that lend one window after another (a block chain of every small
// block size) and sinks that take copies.
TEST(CharConverterDifferential, BlockChainsAndCopyingSinks) {
  std::u16string text = randomText(200, 5);
  for (long from : {kUtf8, kUtf16LE, kGbk}) {
    std::string bytes = encode(text, from);
    for (long to : kPages) {
      std::string want = oneShot(bytes, from, to);
      for (uint64_t block : {1u, 2u, 3u, 7u, 4096u}) {
        for (int lends : {1, 0}) {
          auto* sink = new WyMultiMemorySink(block);
          sink->init();
          sink->lendsBuffer = lends;
          WyCharConverter conv(makeSource(bytes, 0), sink, from, to, 0, 0);
          ASSERT_EQ(conv.init(), 0);
          // The chain grows as needed, so a single convert call finishes and no window loop is
          // required.
          ASSERT_EQ(conv.convert(), 0);
          // The sink was passed without keepSink, so its blocks are read while the converter still
          // exists.
          EXPECT_EQ(chainBytes(sink->blocks, block, sink->total), want)
              << from << "->" << to << " block " << block << " lends " << lends;
        }
      }
    }
  }
}

// Between two ICU code pages the text goes straight through a kept UTF-16
// pivot: a text longer than the pivot, windows large enough for the bounded
// runs and small enough to end inside characters, source pieces that end
// inside characters, and a rewind while the pivot still holds text.
TEST(CharConverterDifferential, DirectConversionAcrossThePivot) {
  std::u16string text = randomText(12000, 9);
  // Neither side of these pairs is UTF-16, so the text has to pass through the pivot.
  const std::pair<long, long> pairs[] = {{kUtf8, kGbk}, {kGbk, kUtf8}, {kUtf8, kLatin1}, {kLatin1, kGbk}};
  for (auto [from, to] : pairs) {
    std::string bytes = encode(text, from);
    std::string want = oneShot(bytes, from, to);
    std::u16string wantText = decode(want, to);
    for (ulong window : {40ul, 101ul, 1000ul, 4096ul}) {
      for (uint64_t piece : {0u, 7u, 333u}) {
        for (int charMode : {0, 1}) {
          auto windows = throughWindows(bytes, from, to, charMode, window, piece);
          EXPECT_EQ(joined(windows), want) << from << "->" << to << " window " << window << " piece " << piece
                                           << " mode " << charMode;
          // Outside character mode a window may end inside a character, so decoding it alone would
          // prove nothing.
          if (!charMode) continue;
          std::u16string pieces;
          for (const auto& w : windows) pieces += decode(w, to);
          EXPECT_TRUE(pieces == wantText) << from << "->" << to << " window " << window << " piece " << piece;
        }
      }
    }
    for (int charMode : {0, 1}) {
      std::string buf(1000, '\0');
      WyMemorySink sink(buf.data(), buf.size(), 0);
      sink.keepSink = 1;
      WyCharConverter conv(makeSource(bytes, 0), &sink, from, to, charMode, 0);
      ASSERT_EQ(conv.init(), 0);
      ASSERT_EQ(conv.convert(), 0);
      // Output must still be pending here, or the rewind would have nothing left over to discard.
      ASSERT_TRUE(sink.truncated);
      // Without arguments, reset starts the same source again. Text left in the pivot from before
      // would appear in the joined output and break the comparison.
      ASSERT_EQ(conv.reset(), 0);
      std::string all;
      for (int guard = 0; guard < 10000; ++guard) {
        sink.init();
        ASSERT_EQ(conv.resetSink(), 0);
        ASSERT_EQ(conv.convert(), 0);
        all.append(buf, 0, sink.written);
        if (!sink.truncated) break;
      }
      EXPECT_EQ(all, want) << from << "->" << to << " rewound, mode " << charMode;
    }
  }
}

TEST(CharConverter, Utf16LastWindowOfNineBytes) {
  std::string bytes = encode(u"abcdefgh", kUtf16LE);
  char buf[9];
  std::memset(buf, 'x', sizeof buf);
  WyMemorySink sink(buf, 9, 0);
  sink.keepSink = 1;
  WyCharConverter conv;
  ASSERT_EQ(conv.init(), 0);
  ASSERT_EQ(conv.reset(makeSource(bytes, 0), &sink, kUtf16LE, kUtf16LE, 1), 0);
  ASSERT_EQ(conv.convert(), 0);
  // Of nine bytes two are kept for the terminator; the remaining seven are rounded down to three
  // whole units, six bytes. The terminator fills bytes 6 and 7, and the last byte is not used.
  EXPECT_EQ(sink.written, 6u);
  EXPECT_EQ(std::string(buf, 8), std::string("a\0b\0c\0\0\0", 8));
}

TEST(CharConverter, SurrogatePairMovesWholeToTheNextWindow) {
  for (long from : {kUtf16LE, kUtf8}) {
    std::u16string text = u"ab\U0001F600c";
    // After "ab" two of the six usable bytes are left, too few for the four-byte pair. The second
    // window then holds the pair and "c", exactly six bytes.
    auto windows = throughWindows(encode(text, from), from, kUtf16LE, 1, 8);  // 6 usable bytes
    ASSERT_GE(windows.size(), 2u);
    EXPECT_EQ(windows[0], encode(u"ab", kUtf16LE)) << from;
    EXPECT_EQ(windows[1], encode(u"\U0001F600c", kUtf16LE)) << from;
  }
}

TEST(CharConverter, LoneHighSurrogateAtTheEndIsAnError) {
  ErrorCapture errors;
  std::u16string text = u"ab";
  text.push_back(u'\xD83D');
  // Uses the string's own memory as UTF-16LE, which holds on a little-endian machine.
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  char buf[16];
  WyMemorySink sink(buf, sizeof buf, 0);
  sink.keepSink = 1;
  WyCharConverter conv(makeSource(bytes, 0), &sink, kUtf16LE, kUtf16BE, 1, 0);
  ASSERT_EQ(conv.init(), 0);
  // The failure is deferred: this call returns 0 with nothing written, not even the convertible
  // "ab", and the next one returns 1 and posts the error.
  EXPECT_EQ(conv.convert(), 0);
  EXPECT_EQ(sink.written, 0u);  // the window is not handed over
  EXPECT_EQ(conv.convert(), 1);
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{2737});
}

TEST(CharConverter, PredictedSizes) {
  // A size is predicted only when the widths are fixed: 100 Latin-1 bytes make 200 in UTF-16, and
  // 100 UTF-16 bytes make 50 in Latin-1. An unchanged page keeps the count, whereas UTF-8 to
  // UTF-16 or an unknown input length stays unknown.
  struct Case {
    long from, to;
    ulong bytes, chars;
    uint64_t want;
  } cases[] = {
      {kLatin1, kUtf16LE, 100, kWyUnknownLength, 200},
      {kUtf8, kUtf16LE, 100, kWyUnknownLength, kWyUnknownBytes},
      {kUtf8, kUtf8, 100, kWyUnknownLength, 100},
      {kUtf16LE, kLatin1, 100, kWyUnknownLength, 50},
      {kUtf16LE, kUtf8, kWyUnknownLength, kWyUnknownLength, kWyUnknownBytes},
  };
  for (const Case& c : cases) {
    // Neither a source nor a sink is needed, because this form of the calculation works from the
    // lengths alone.
    WyCharConverter conv(nullptr, nullptr, c.from, c.to, 0, 0);
    ASSERT_EQ(conv.init(), 0);
    conv.calculateSinkBytes(c.bytes, c.chars);
    EXPECT_EQ(conv.sinkBytes, c.want) << c.from << "->" << c.to;
  }
}

TEST(CharConverter, TwoPassSizeThenCharacterModeOutput) {
  std::u16string text = randomText(3000, 6);
  std::string bytes = encode(text, kUtf8), want = oneShot(bytes, kUtf8, kGbk);
  std::string buf(101, '\0'), got;
  WyMemorySink sink(buf.data(), buf.size(), 0);
  sink.keepSink = 1;
  WyTmpFileSink tmpSink(1000);  // spills: the value is larger
  tmpSink.keepSink = 1;
  tmpSink.init();
  WyCharConverter conv(makeSource(bytes, 0), &sink, kUtf8, kGbk, 1, 0);
  ASSERT_EQ(conv.init(), 0);
  WyDataSource* released = nullptr;
  // The measuring pass converts the whole value into tmpSink to learn its exact size. It hands
  // back a source through released, which the caller has to delete.
  ASSERT_EQ(conv.calculateSinkBytes(&tmpSink, new WyTmpFileSource(0), &released), 0);
  delete released;
  EXPECT_EQ(conv.sinkBytes, want.size());
  EXPECT_NE(tmpSink.path[0], 0);
  std::vector<std::string> windows;
  for (int guard = 0; guard < 1000; ++guard) {
    ASSERT_EQ(conv.convert(), 0);
    windows.emplace_back(buf, 0, sink.written);
    if (!sink.truncated) break;
    sink.init();
    ASSERT_EQ(conv.resetSink(), 0);
  }
  EXPECT_EQ(joined(windows), want);
  // sinkBytes is the amount still to come and not a fixed total: it has fallen from the full size
  // to zero once the last window is out.
  EXPECT_EQ(conv.sinkBytes, 0u);
  std::u16string pieces;
  for (const auto& w : windows) pieces += decode(w, kGbk);
  EXPECT_TRUE(pieces == decode(want, kGbk));
}

// An unmappable character: substituted silently (0), failing (1), or
// substituted with one warning for the call (2). A failure sticks until the
// converter is reset with new data.
TEST(CharConverter, SubstitutionModesAndDeferredError) {
  std::string bytes = encode(u"a\u20ACb\u20ACc", kUtf8);
  for (int mode : {0, 1, 2}) {
    ErrorCapture errors;
    char buf[32];
    WyMemorySink sink(buf, sizeof buf, 0);
    sink.keepSink = 1;
    WyCharConverter conv(makeSource(bytes, 0), &sink, kUtf8, kLatin1, 0, mode);
    ASSERT_EQ(conv.init(), 0);
    int r = conv.convert();
    if (mode == 1) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(conv.convert(), 1);  // still failing, nothing moves
      // The second call posts the error again, so a caller that keeps calling gets one message per
      // call.
      EXPECT_EQ(errors.numbers(), (std::vector<unsigned long>{2737, 2737}));
      sink.init();
      // An ordinary local declared here would be destroyed before conv, which was declared
      // earlier; the static string outlives it.
      static const std::string plain = "abc";
      ASSERT_EQ(conv.reset(makeSource(plain, 0), &sink, kUtf8, kLatin1, 0), 0);
      EXPECT_EQ(conv.convert(), 0);
      EXPECT_EQ(std::string(buf, sink.written), "abc");
      continue;
    }
    EXPECT_EQ(r, 0);
    // Each euro sign became the substitute byte 0x1A. The literal is split because b and c are hex
    // digits and would otherwise be read as part of the escape.
    EXPECT_EQ(std::string(buf, sink.written), "a\x1A" "b\x1A" "c");
    if (mode == 0) {
      EXPECT_EQ(errors.count(), 0u);
    }
    if (mode == 2) {
      // Two characters were substituted, yet the call posts one warning. State 01000 marks it as a
      // warning and not an error.
      EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{2736});
      EXPECT_STREQ(errors.at(0)->getInterfaceCode(), "01000");
    }
  }
}

TEST(CharConverter, PooledConvertersAndRewind) {
  WyICUHandleCache cache{};
  std::string bytes = encode(randomText(80, 7), kUtf8);
  std::string want = oneShot(bytes, kUtf8, kGbk);
  auto* sink = new WyMultiMemorySink(16);
  sink->init();
  WyCharConverter conv(makeSource(bytes, 0), sink, kUtf8, kGbk, 0, 0);
  // The pool is set before init, so the converter has it when it is initialized.
  conv.handleCache = &cache;
  ASSERT_EQ(conv.init(), 0);
  ASSERT_EQ(conv.convert(), 0);
  EXPECT_EQ(chainBytes(sink->blocks, 16, sink->total), want);
  ASSERT_EQ(conv.reset(), 0);  // the same data again
  ASSERT_EQ(conv.convert(), 0);
  // The chain holds the text once and not twice, so the rewind restarted the sink along with the
  // source.
  EXPECT_EQ(chainBytes(sink->blocks, 16, sink->total), want);
  ASSERT_EQ(conv.prepareToCache(), 0);
  EXPECT_EQ(conv.decoder, nullptr);
  // The pool is emptied only after prepareToCache, when the converter has let go of its decoder.
  cache.clearCache();
}

// ---- input direction ----

TEST(CharConverterInput, PiecesThenFlush) {
  std::u16string text = randomText(200, 8);
  for (long from : {kUtf8, kUtf16LE, kGbk}) {
    std::string bytes = encode(text, from);
    for (long to : {kUtf16LE, kUtf8, kGbk}) {
      std::string want = oneShot(bytes, from, to);
      // The three splits put one byte, about a third, or all but one byte in the first piece. In
      // UTF-16LE the first and last of these cut a code unit in half.
      for (size_t split : {size_t{1}, bytes.size() / 3, bytes.size() - 1}) {
        auto* sink = new WyMultiMemorySink(5);
        sink->init();
        WyMemorySource src(bytes.data(), split, 0);
        WyCharConverterInput conv(&src, sink, from, to, 0);
        conv.keepSource = 1;
        ASSERT_EQ(conv.init(), 0);
        ASSERT_EQ(conv.convert(), 0);
        // The same source object is pointed at the rest of the bytes, and resetSource makes the
        // converter read it from its new start. Any partial character from the first piece has to
        // survive this.
        src.data = reinterpret_cast<const uchar*>(bytes.data()) + split;
        src.size = bytes.size() - split;
        ASSERT_EQ(conv.resetSource(), 0);
        ASSERT_EQ(conv.convert(), 0);
        // More input could always follow a piece, so the end of the value has to be announced with
        // flushSink before the output is complete.
        ASSERT_EQ(conv.flushSink(), 0);
        EXPECT_EQ(chainBytes(sink->blocks, 5, sink->total), want) << from << "->" << to << " " << split;
      }
    }
  }
}

TEST(CharConverterInput, OneShotIntoOneBuffer) {
  std::string bytes = encode(randomText(60, 9), kUtf8), want = oneShot(bytes, kUtf8, kUtf16LE), got;
  std::string buf(10, '\0');
  WyMemorySink sink(buf.data(), buf.size(), 0);
  sink.keepSink = 1;
  WyCharConverterInput conv(makeSource(bytes, 0), &sink, kUtf8, kUtf16LE, 0);
  ASSERT_EQ(conv.init(), 0);
  // Marks the source as the complete value, so the loop needs no flushSink call.
  conv.oneShot = 1;
  for (int guard = 0; guard < 1000; ++guard) {
    // Only the sink is emptied between windows; this loop works without the resetSink call that
    // the output direction makes.
    sink.init();
    ASSERT_EQ(conv.convert(), 0);
    got.append(buf, 0, sink.written);
    if (!sink.truncated) break;
  }
  EXPECT_EQ(got, want);
}

// The input direction has no measuring pass: the base refuses it.
TEST(CharConverterInput, NoTwoPassMeasure) {
  ErrorCapture errors;
  WyTmpFileSink tmpSink(16);
  WyTmpFileSource tmpSource(0);
  WyDataSource* released = nullptr;
  WyCharConverterInput conv;
  // The refusal returns 1 and posts 2737 with the general error state HY000.
  EXPECT_EQ(conv.calculateSinkBytes(&tmpSink, &tmpSource, &released), 1);
  EXPECT_EQ(conv.kind, 4);
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{2737});
  EXPECT_STREQ(errors.at(0)->getInterfaceCode(), "HY000");
}

// ---- plain buffer ----

TEST(SimpleCharConverter, CutsAtCharacterBoundaries) {
  std::string bytes = encode(u"abcde", kUtf16LE);  // 10 bytes, two per character
  char buf[7];
  WyMemorySink sink(buf, sizeof buf, 0);
  sink.keepSink = 1;
  std::string small(9, '\0');
  WyMemorySink smallSink(small.data(), small.size(), 0);  // both outlive the converter
  smallSink.keepSink = 1;
  WySimpleCharConverter conv;
  ASSERT_EQ(conv.reset(reinterpret_cast<const uchar*>(bytes.data()), bytes.size(), &sink, kUtf16LE, 1), 0);
  ASSERT_EQ(conv.init(), 0);
  ASSERT_EQ(conv.convert(), 0);
  // Seven bytes less the two-byte terminator leave five, which round down to two characters of two
  // bytes each.
  EXPECT_EQ(sink.written, 4u);
  EXPECT_EQ(sink.truncated, 1);
  EXPECT_EQ(std::string(buf, 6), std::string("a\0b\0\0\0", 6));
  sink.init();
  ASSERT_EQ(conv.resetSink(), 0);
  ASSERT_EQ(conv.convert(), 0);
  EXPECT_EQ(std::string(buf, 2), std::string("c\0", 2));  // starts with the fifth byte

  // A double-byte code page: the lead byte of a cut character goes back.
  std::u16string text = randomText(60, 10);
  std::string gbk = encode(text, kGbk), got;
  ASSERT_EQ(conv.reset(reinterpret_cast<const uchar*>(gbk.data()), gbk.size(), &smallSink, kGbk, 1), 0);
  std::u16string pieces;
  // Nine bytes less a one-byte terminator leave eight, so a double-byte character that would start
  // at the eighth has to move to the next window. Decoding each window alone detects a lead byte
  // left behind.
  for (int guard = 0; guard < 1000; ++guard) {
    smallSink.init();
    ASSERT_EQ(conv.resetSink(), 0);
    ASSERT_EQ(conv.convert(), 0);
    std::string w(small, 0, smallSink.written);
    got += w;
    pieces += decode(w, kGbk);
    if (!smallSink.truncated) break;
  }
  EXPECT_EQ(got, gbk);
  EXPECT_TRUE(pieces == decode(gbk, kGbk));
  ErrorCapture errors;
  // This converter cannot rewind: reset without new data fails and posts 2737.
  EXPECT_EQ(conv.reset(), 1);
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{2737});
}

}  // namespace
