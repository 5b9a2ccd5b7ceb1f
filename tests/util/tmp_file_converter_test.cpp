/*
 * Checks piecewise code-page conversion against ICU's one-shot result. In pull mode a converter
 * reads a source (memory, MemFile, BlkTmpFile or WyTmpFile), and PullAll calls convert with small
 * targets until nothing is left, then joins the pieces. In target mode the test feeds chunks and
 * the converter appends to a buffer or temporary file. Text supplies the mixed-width input and
 * OneShot the expected bytes. Converters keep their position and shift state between calls, so
 * call order matters until reset starts them over. ErrorCapture collects posted errors, because a
 * call can return 0 and still post one.
 */
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <cstring>
#include <string>
#include <vector>

#include "error_capture.h"
#include "util/storage/blk_tmp_file.h"
#include "util/storage/tmp_file_converter.h"
#include "util/storage/wy_tmp_file.h"
#include "util/text/codepage_tables.h"

namespace {

// IANA MIB numbers, which ucnvIANAidToICUname turns into converter names. UTF-16LE is named with
// its byte order, so ICU adds no byte order mark that would upset the byte-for-byte comparisons.
constexpr long kLatin1 = 4, kUtf8 = 106, kUtf16LE = 1014, kGb18030 = 114;

// ICU's one-shot conversion: what every piecewise conversion must add up to.
std::string OneShot(const std::string& in, long from, long to) {
  UErrorCode st = U_ZERO_ERROR;
  // Four output bytes per input byte covers the pairs used here, where one ASCII byte grows to two
  // in UTF-16LE. If the room ran out, ucnv_convert would return the needed length with an overflow
  // error, which the check on st reports.
  std::string out(in.size() * 4 + 16, '\0');
  int32_t n = ucnv_convert(ucnvIANAidToICUname(to), ucnvIANAidToICUname(from), out.data(),
                           static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()), &st);
  EXPECT_TRUE(U_SUCCESS(st)) << u_errorName(st);
  out.resize(static_cast<size_t>(n));
  return out;
}

// True when the bytes hold only whole characters of the code page.
bool WholeCharacters(const std::string& piece, long cp) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* c = ucnv_open(ucnvIANAidToICUname(cp), &st);
  // These code pages yield no more UTF-16 units than they have bytes; the extra 4 keep the buffer
  // non-empty for an empty piece.
  std::vector<UChar> units(piece.size() + 4);
  UChar* u = units.data();
  const char* s = piece.data();
  // ICU's default callback would replace bad input with a substitute character and report success.
  // The stop callback turns it into an error, and the flush argument (true) below does the same
  // for a sequence cut off at the end, such as E6 9D without its third byte.
  ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  ucnv_toUnicode(c, &u, u + units.size(), &s, s + piece.size(), nullptr, true, &st);
  ucnv_close(c);
  return U_SUCCESS(st);
}

std::string Text(long cp) {
  std::string base = "Grüße, ½ € 東京 𝄞 z";
  std::string utf8;
  // The base holds characters of one to four UTF-8 bytes, 29 bytes in all. The counter makes a
  // repeat 30 or 31 bytes long (1,230 in total), so target ends and chunk ends fall at varying
  // places inside characters.
  for (int i = 0; i < 40; ++i) utf8 += base + std::to_string(i);
  return cp == kUtf8 ? utf8 : OneShot(utf8, kUtf8, cp);
}

struct Pair {
  long from, to;
};
// The last pair has equal code pages, so the case without a change of encoding is held to the same
// result.
const Pair kPairs[] = {{kUtf8, kUtf16LE}, {kUtf16LE, kUtf8}, {kUtf8, kGb18030}, {kGb18030, kUtf8}, {kUtf8, kUtf8}};

// Pulls everything with targets of the given size; checks the pieces.
template <typename Converter>
std::string PullAll(Converter& conv, ulong size, int nullTerminate, long to) {
  std::string all;
  // The 8 spare bytes keep the terminator check in bounds even when written equals size, and the
  // 0xAB fill shows a terminator that was never stored.
  std::vector<uchar> target(size + 8, 0xAB);
  // The bound ends the loop if a converter keeps reporting more without making progress; the
  // comparison with the expected text then fails instead of the test hanging.
  for (int guard = 0; guard < 100000; ++guard) {
    long written = -1;
    int more = 0;
    if constexpr (std::is_same_v<Converter, WyBlkTmpFileConverter>) {
      long remaining = 0;
      EXPECT_EQ(conv.convert(target.data(), size, nullTerminate, &written, &remaining), 0);
      // The remaining count may be negative when no exact figure is given (see RemainingEstimate),
      // so the test is for nonzero, not for greater than zero.
      more = remaining != 0;
    } else {
      EXPECT_EQ(conv.convert(target.data(), size, nullTerminate, &written, &more), 0);
    }
    EXPECT_LE(static_cast<ulong>(written), size);
    std::string piece(reinterpret_cast<char*>(target.data()), static_cast<size_t>(written));
    // Without a terminator a piece may end inside a character, as it must with size 1 and
    // UTF-16LE, so pieces are checked for whole characters only in the other mode.
    if (nullTerminate) {
      EXPECT_TRUE(WholeCharacters(piece, to)) << "size " << size;
      EXPECT_EQ(target[static_cast<size_t>(written)], 0);
    }
    all += piece;
    if (!more) break;
  }
  return all;
}

TEST(TmpFileConverterTest, SourcesAgreeWithOneShot) {
  for (const Pair& p : kPairs) {
    std::string in = Text(p.from);
    std::string expected = OneShot(in, p.from, p.to);
    for (ulong size : {1ul, 2ul, 3ul, 5ul, 7ul, 64ul, 5000ul}) {
      for (int nt : {0, 1}) {
        // A four-byte character and UTF-16's two-byte terminator need 6 bytes. Size 5 could never
        // take one, and the pull would stop advancing.
        if (nt && size < 7) continue;  // room for the widest character and the terminator
        SCOPED_TRACE(testing::Message() << p.from << "->" << p.to << " size " << size << " nt " << nt);
        ErrorCapture errs;
        WyTmpFileConverter mem(reinterpret_cast<const uchar*>(in.data()), in.size(), p.from, p.to);
        EXPECT_EQ(PullAll(mem, size, nt, p.to), expected);

        MemFile memFile(64);
        ASSERT_EQ(memFile.append(in.data(), in.size()), 0);
        WyTmpFileConverter fromMemFile(&memFile, p.from, p.to);
        EXPECT_EQ(PullAll(fromMemFile, size, nt, p.to), expected);

        BlkTmpFile blk(100);
        ASSERT_EQ(blk.initialize(0), 0);
        ASSERT_EQ(blk.append(in.data(), in.size()), 0);
        WyBlkTmpFileConverter fromBlk(&blk, in.size(), p.from, p.to);
        EXPECT_EQ(PullAll(fromBlk, size, nt, p.to), expected);

        WyTmpFile tmp(4096, 0);
        ASSERT_EQ(tmp.tmpWrite(0, in.data(), in.size()), 0);
        WyTmpFileConverter fromTmp(&tmp, in.size(), p.from, p.to);
        EXPECT_EQ(PullAll(fromTmp, size, nt, p.to), expected);
        // Error 2735 may accompany a successful pull whose target was too small for the rest. Its
        // count is left open, but another number fails the test.
        for (ulong i = 0; i < errs.count(); ++i) EXPECT_EQ(errs.at(i)->number, 2735u);
      }
    }
  }
}

// A stateful code page: ISO-2022-JP shifts between ASCII and JIS X 0208
// with escape sequences. Targets of every size, whole characters only or
// not, must add up to the one-shot bytes, shifts included: a character
// that does not fit moves to the next target with the state it was made in,
// and a text that ends in JIS X 0208 still ends with the shift back.
TEST(TmpFileConverterTest, ShiftStateCarriesAcrossTargets) {
  constexpr long kIso2022Jp = 39;
  std::string utf8;
  for (int i = 0; i < 30; ++i) utf8 += "東京 ab" + std::to_string(i) + "京都x";
  utf8 += "東";
  const std::string expected = OneShot(utf8, kUtf8, kIso2022Jp);
  // An escape into JIS X 0208 (3 bytes), one character (2), the escape back (3) and a terminator
  // (1) come to 9.
  for (ulong size = 9; size <= 40; ++size) {
    for (int nt : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " nt " << nt);
      ErrorCapture errs;
      WyTmpFileConverter conv(reinterpret_cast<const uchar*>(utf8.data()), utf8.size(), kUtf8, kIso2022Jp);
      std::string all;
      std::vector<uchar> target(size + 8, 0xAB);
      for (int guard = 0; guard < 10000; ++guard) {
        long written = -1;
        int more = 0;
        ASSERT_EQ(conv.convert(target.data(), size, nt, &written, &more), 0);
        // PullAll is not used here: its whole-character check opens a fresh converter, which
        // starts in ASCII and would misread a piece that begins in the shifted state.
        all.append(reinterpret_cast<char*>(target.data()), static_cast<size_t>(written));
        if (!more) break;
      }
      EXPECT_EQ(all, expected);
    }
  }
}

TEST(TmpFileConverterTest, SmallTargetEdges) {
  ErrorCapture errs;
  const uchar e9[] = {0xE9};
  WyTmpFileConverter conv(e9, 1, kLatin1, kUtf8);
  uchar out[8] = {0x55, 0x55, 0x55};
  long written = -1;
  int more = 0;
  // Two bytes and a terminator: the character does not fit beside it.
  EXPECT_EQ(conv.convert(out, 2, 1, &written, &more), 0);
  // Success with nothing written and more set: a caller has to offer a larger target, since
  // looping with the same one would get nowhere.
  EXPECT_EQ(written, 0);
  EXPECT_EQ(more, 1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(errs.numbers(), (std::vector<unsigned long>{2735}));
  EXPECT_STREQ(errs.at(0)->getInterfaceCode(), "01004");
  // It is not lost: a bigger target gets it.
  EXPECT_EQ(conv.convert(out, 8, 1, &written, &more), 0);
  EXPECT_EQ(written, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), std::string("\xC3\xA9\0", 3));
  EXPECT_EQ(more, 0);

  // A two-byte terminator for UTF-16; a target below its width.
  const uchar ab[] = {'a', 'b'};
  WyTmpFileConverter wide(ab, 2, kUtf8, kUtf16LE);
  uchar w[8];
  std::memset(w, 0x55, sizeof w);
  EXPECT_EQ(wide.convert(w, 1, 1, &written, &more), 0);
  EXPECT_EQ(written, 0);
  // The capture spans the whole test, so this counts the earlier 2735 as well as the one for the
  // one-byte target.
  EXPECT_EQ(errs.count(), 2u);
  EXPECT_EQ(wide.convert(w, 8, 1, &written, &more), 0);
  // The length excludes the terminator: "ab" is 4 bytes in UTF-16LE, and the 6 bytes compared
  // below include the two zeros after it.
  EXPECT_EQ(written, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(w), 6), std::string("a\0b\0\0\0", 6));

  // A source cut inside a character leaves it unconverted.
  const char cut[] = "x\xE6\x9D";
  WyTmpFileConverter partial(reinterpret_cast<const uchar*>(cut), 3, kUtf8, kUtf16LE);
  EXPECT_EQ(partial.convert(w, 8, 0, &written, &more), 0);
  // Only the x is converted. E6 9D begins a three-byte character, yet more is 0 because the source
  // has no further bytes to complete it.
  EXPECT_EQ(written, 2);
  EXPECT_EQ(more, 0);
}

TEST(TmpFileConverterTest, UnknownCodePage) {
  // A number the table lacks, and one whose ICU data this build lacks
  // (when it does).
  std::vector<long> cps = {99999L};
  UErrorCode st = U_ZERO_ERROR;
  UConverter* sjis = ucnv_open(ucnvIANAidToICUname(17), &st);
  // ucnv_open reports this error when it cannot find a converter's data. Where the data exists, 17
  // would convert normally, so it is left out.
  if (st == U_FILE_ACCESS_ERROR) cps.push_back(17);
  if (sjis) ucnv_close(sjis);
  for (long cp : cps) {
    ErrorCapture errs;
    const uchar a[] = {'a'};
    WyTmpFileConverter conv(a, 1, kUtf8, cp);
    uchar out[8];
    long written = -1;
    int more = 0;
    EXPECT_EQ(conv.convert(out, 8, 0, &written, &more), 1);
    ASSERT_EQ(errs.count(), 1u);
    EXPECT_EQ(errs.at(0)->number, 2739u);
    std::string text = errs.text(0), number = std::to_string(cp);
    EXPECT_EQ(text.substr(text.size() - number.size()), number) << text;
  }
}

TEST(TmpFileConverterTest, TargetModeAgreesWithOneShot) {
  for (const Pair& p : kPairs) {
    std::string in = Text(p.from);
    std::string expected = OneShot(in, p.from, p.to);
    // Chunks of 1 and 3 bytes split characters across calls, so the converter must hold an
    // incomplete sequence until the next chunk completes it.
    for (size_t chunk : {1ul, 3ul, 1000ul}) {
      SCOPED_TRACE(testing::Message() << p.from << "->" << p.to << " chunk " << chunk);
      // Sized to the expected output exactly, so a single surplus byte would make convert fail.
      std::vector<uchar> buffer(expected.size());
      WyTmpFileConverter toMem(p.from, p.to, buffer.data(), buffer.size());
      WyTmpFile tmp(4096, 0);
      WyTmpFileConverter toTmp(p.from, p.to, &tmp);
      BlkTmpFile blk(100);
      ASSERT_EQ(blk.initialize(0), 0);
      WyBlkTmpFileConverter toBlk(p.from, p.to, &blk);
      // In target mode the count is the running total since construction or reset, not the bytes
      // of the last call, so the final values are compared with the whole length.
      long wMem = 0, wTmp = 0, wBlk = 0;
      for (size_t at = 0; at < in.size(); at += chunk) {
        size_t n = std::min(chunk, in.size() - at);
        const auto* d = reinterpret_cast<const uchar*>(in.data() + at);
        ASSERT_EQ(toMem.convert(d, n, &wMem), 0);
        ASSERT_EQ(toTmp.convert(d, n, &wTmp), 0);
        ASSERT_EQ(toBlk.convert(d, n, &wBlk), 0);
      }
      ASSERT_EQ(static_cast<size_t>(wMem), expected.size());
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()), expected);
      ASSERT_EQ(static_cast<size_t>(wTmp), expected.size());
      std::string fromTmp(expected.size(), '\0');
      ASSERT_EQ(tmp.tmpRead(0, fromTmp.data(), fromTmp.size()), 0);
      EXPECT_EQ(fromTmp, expected);
      ASSERT_EQ(static_cast<size_t>(wBlk), expected.size());
      std::string fromBlk(expected.size(), '\0');
      ASSERT_EQ(blk.read(0, fromBlk.data(), fromBlk.size()), 0);
      EXPECT_EQ(fromBlk, expected);
    }
  }
}

TEST(TmpFileConverterTest, TargetModeMemoryCountsAndOverflow) {
  ErrorCapture errs;
  uchar buffer[5] = {};
  WyTmpFileConverter conv(kUtf8, kUtf8, buffer, sizeof buffer);
  long written = -1;
  ASSERT_EQ(conv.convert(reinterpret_cast<const uchar*>("ab"), 2, &written), 0);
  EXPECT_EQ(written, 2);
  ASSERT_EQ(conv.convert(reinterpret_cast<const uchar*>("cd"), 2, &written), 0);
  EXPECT_EQ(written, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
  // Four of the 5 bytes are used and "ef" needs two more. The call fails and reports 0, not the
  // earlier total. The number is again 2735, but here it comes with return value 1, unlike in a
  // pull.
  EXPECT_EQ(conv.convert(reinterpret_cast<const uchar*>("ef"), 2, &written), 1);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(errs.numbers(), (std::vector<unsigned long>{2735}));
}

TEST(TmpFileConverterTest, ResetStartsAnew) {
  BlkTmpFile blk(100);
  ASSERT_EQ(blk.initialize(0), 0);
  WyBlkTmpFileConverter toBlk(kLatin1, kUtf8, &blk);
  long written = 0;
  const uchar e9[] = {0xE9, 0xE9};
  ASSERT_EQ(toBlk.convert(e9, 2, &written), 0);
  EXPECT_EQ(written, 4);
  // Resetting a converter that writes to a block file empties the file and restarts the total, so
  // the next single character reports 2 bytes, not 6.
  toBlk.reset(0);
  EXPECT_EQ(blk.getLength(), 0u);
  ASSERT_EQ(toBlk.convert(e9, 1, &written), 0);
  EXPECT_EQ(written, 2);

  std::string in = Text(kUtf8);
  WyTmpFileConverter conv(reinterpret_cast<const uchar*>(in.data()), in.size(), kUtf8, kUtf16LE);
  std::vector<uchar> out(64);
  int more = 0;
  ASSERT_EQ(conv.convert(out.data(), 64, 0, &written, &more), 0);
  // Rewinds a partly read source: the 64 bytes pulled above must appear again at the start of the
  // full result.
  conv.reset(in.size());
  EXPECT_EQ(PullAll(conv, 100, 0, kUtf16LE), OneShot(in, kUtf8, kUtf16LE));
}

TEST(TmpFileConverterTest, RemainingEstimate) {
  std::string in = Text(kUtf16LE);
  BlkTmpFile blk(100);
  ASSERT_EQ(blk.initialize(0), 0);
  ASSERT_EQ(blk.append(in.data(), in.size()), 0);
  // A length of 0 does not mean an empty source here: the total below must still reach the full
  // size of the block file.
  WyBlkTmpFileConverter same(&blk, 0, kUtf16LE, kUtf16LE);
  std::vector<uchar> out(64);
  long written = 0, remaining = 0, total = 0;
  do {
    ASSERT_EQ(same.convert(out.data(), 64, 0, &written, &remaining), 0);
    total += written;
    if (remaining) {
      // With equal code pages the remainder is exact: of 1,580 source bytes, a full first pull of
      // 64 leaves 1,516.
      EXPECT_EQ(remaining, static_cast<long>(in.size()) - total);
    }
  } while (remaining);
  EXPECT_EQ(total, static_cast<long>(in.size()));

  std::string utf8 = Text(kUtf8);
  WyBlkTmpFileConverter varying(reinterpret_cast<const uchar*>(utf8.data()), utf8.size(), kUtf8, kUtf16LE);
  ASSERT_EQ(varying.convert(out.data(), 64, 0, &written, &remaining), 0);
  // Between different code pages the output size is not known in advance, so a nonzero marker
  // replaces the byte count while data is left.
  EXPECT_EQ(remaining, -4);
}

}  // namespace

namespace {

// An unmappable character is replaced, also after a reset (the chained
// substituting callback is kept).
TEST(TmpFileConverterTest, UnmappableReplacedBeforeAndAfterReset) {
  const std::string in = "a東b";
  const std::string expected = OneShot(in, kUtf8, kLatin1);
  // Confirms that ICU puts a one-byte substitute in place of the character Latin-1 lacks, rather
  // than dropping it.
  ASSERT_EQ(expected.size(), 3u);
  WyTmpFileConverter conv(reinterpret_cast<const uchar*>(in.data()), in.size(), kUtf8, kLatin1);
  for (int round = 0; round < 2; ++round) {
    ErrorCapture errs;
    uchar out[8];
    long written = 0;
    int more = 1;
    ASSERT_EQ(conv.convert(out, sizeof out, 0, &written, &more), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(written)), expected);
    EXPECT_EQ(more, 0);
    // The reset after round 0 is the one under test; round 1 must then give the same three bytes.
    conv.reset(in.size());
  }
}

}  // namespace
