// The line reader: lines with and without their line feed, a line longer
// than the buffer in pieces, the end of the file, going back a line (also
// when it must be read again), reading again from an earlier offset,
// scrambled lines, and a path too long to take.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/util/temp_home.h"
#include "util/security/scrambler.h"
#include "error_capture.h"
#include "util/text/wy_file_by_line.h"

namespace {

class FileByLine : public TempHome {
 protected:
  std::string make(const std::string& text) {
    write("lines.txt", text);
    return path("lines.txt");
  }
  static std::string str(const WySubString& s) { return std::string(reinterpret_cast<const char*>(s.buffer), s.length); }
};

TEST_F(FileByLine, LinesThenTheEmptyEndLine) {
  std::string p = make("one\r\n\ntwo\nlast");
  WyFileByLine r;
  ASSERT_EQ(r.openFile(reinterpret_cast<const uchar*>(p.c_str()), 2048), 0);
  WySubString line;
  struct Want {
    std::string text;
    ulong offset;
  } wants[] = {{"one\r\n", 0}, {"\n", 5}, {"two\n", 6}, {"last", 10}};
  for (const Want& w : wants) {
    ASSERT_EQ(r.getNextLine(line), 0);
    EXPECT_EQ(str(line), w.text);
    EXPECT_EQ(r.lineOffset, w.offset);
    EXPECT_EQ(r.lineComplete, 1);
    EXPECT_EQ(r.atEnd, 0);
  }
  EXPECT_EQ(r.highWater, 14u);
  ASSERT_EQ(r.getNextLine(line), 0);
  EXPECT_EQ(line.length, 0u);
  EXPECT_EQ(r.atEnd, 1);
  // Without line feeds, from an earlier offset, blank lines passed over.
  r.keepLineFeed = 0;
  r.rereadOffset = 0;
  ASSERT_EQ(r.getNextLine(line), 0);
  EXPECT_EQ(str(line), "one\r");
  ASSERT_EQ(r.getNextNonBlankLine(line), 0);
  EXPECT_EQ(str(line), "two");
  EXPECT_EQ(r.closeFile(), 0);
  EXPECT_EQ(r.fd, -1);
}

TEST_F(FileByLine, LongLineInPiecesAndUngetAcrossBuffers) {
  std::string longLine(5000, 'x');
  for (size_t i = 0; i < longLine.size(); i += 7) longLine[i] = static_cast<char>('a' + i % 26);
  std::string p = make("head\n" + longLine + "\nnext\n");
  WyFileByLine r;
  ASSERT_EQ(r.openFile(reinterpret_cast<const uchar*>(p.c_str()), 2048), 0);
  WySubString line;
  ASSERT_EQ(r.getNextLine(line), 0);
  EXPECT_EQ(str(line), "head\n");
  std::string joined;
  std::vector<std::pair<ulong, int>> pieces;
  do {
    ASSERT_EQ(r.getNextLine(line), 0);
    joined += str(line);
    pieces.push_back({line.length, r.lineComplete});
  } while (!r.lineComplete);
  EXPECT_EQ(joined, longLine + "\n");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], (std::pair<ulong, int>{2044, 0}));
  EXPECT_EQ(pieces[1], (std::pair<ulong, int>{2044, 0}));
  EXPECT_EQ(pieces[2], (std::pair<ulong, int>{5001 - 2 * 2044, 1}));
  // Back one line: the same line again, and the high-water mark goes back.
  const ulong before = r.highWater;
  r.ungetLine();
  EXPECT_LT(r.highWater, before);
  std::string again;
  ASSERT_EQ(r.getNextLine(line), 0);
  again = str(line);
  EXPECT_EQ(again, longLine.substr(2 * 2044) + "\n");
  EXPECT_EQ(r.highWater, before);
  ASSERT_EQ(r.getNextLine(line), 0);
  EXPECT_EQ(str(line), "next\n");
  // The first line again: it is no longer in the buffer.
  r.rereadOffset = 0;
  ASSERT_EQ(r.getNextLine(line), 0);
  EXPECT_EQ(str(line), "head\n");
  r.ungetLine();
  ASSERT_EQ(r.getNextLine(line), 0);
  EXPECT_EQ(str(line), "head\n");
}

TEST_F(FileByLine, ScrambledLinesAreUnscrambled) {
  std::string text = "plain one\nsecond\n";
  std::string scrambled = text;
  encrypt(reinterpret_cast<uchar*>(scrambled.data()), scrambled.size(), 2, nullptr);
  std::string p = make(scrambled);
  WyFileByLine r;
  ASSERT_EQ(r.openFile(reinterpret_cast<const uchar*>(p.c_str()), 16), 0);
  r.scrambleType = 2;
  WySubString line;
  ASSERT_EQ(r.getNextLine(line), 0);
  EXPECT_EQ(str(line), "plain one\n");
  ASSERT_EQ(r.getNextLine(line), 0);
  EXPECT_EQ(str(line), "second\n");
}

TEST_F(FileByLine, MissingFileFails) {
  WyFileByLine r;
  EXPECT_EQ(r.openFile(reinterpret_cast<const uchar*>(path("none.txt").c_str()), 2048), 1);
  WySubString line;
  EXPECT_EQ(r.getNextLine(line), 0);
  EXPECT_EQ(r.atEnd, 1);
}

// A path longer than the reader takes is refused, never cut to a shorter
// one: here the first 1,023 bytes name a file that exists.
TEST_F(FileByLine, OverLongPathIsRefusedNotCut) {
  std::string dir = home_;
  while (dir.size() < 800) {
    dir += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  }
  const std::string file = dir + "/" + std::string(1023 - dir.size() - 1, 'f');
  ASSERT_EQ(file.size(), 1023u);
  std::ofstream(file) << "the wrong file\n";
  const std::string longer = file + "-the-file-asked-for";
  ErrorCapture errs;
  WyFileByLine r;
  EXPECT_EQ(r.openFile(reinterpret_cast<const uchar*>(longer.c_str()), 2048), 1);
  EXPECT_EQ(errs.numbers(), (std::vector<unsigned long>{1524}));
  EXPECT_EQ(r.fd, -1);
  // The file at the cut name itself still opens.
  EXPECT_EQ(r.openFile(reinterpret_cast<const uchar*>(file.c_str()), 2048), 0);
}

}  // namespace
