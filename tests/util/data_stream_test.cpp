// Memory and block-chain sources and sinks, and the temporary-file sink and
// source that spill past one buffer.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/util/error_capture.h"
#include "tests/util/stream_test_support.h"
#include "util/base/os_layer_files.h"
#include "util/storage/wy_data_stream.h"
#include "util/storage/wy_tmp_file_stream.h"

namespace {

// One answer of getData: the length of the piece and whether more follows.
struct Piece {
  ulong len;
  int more;
};

// The piece is recorded before the flag is looked at, so an empty source still gives one piece,
// {0, 0}. The limit of 20 ends the loop for a source that keeps saying more.
std::vector<Piece> copyPieces(WyDataSource& src, ulong max) {
  std::vector<Piece> v;
  std::string buf(max, '\0');
  for (int i = 0; i < 20; ++i) {
    Piece p{};
    EXPECT_EQ(src.getData(buf.data(), max, &p.len, &p.more), 0);
    v.push_back(p);
    if (!p.more) break;
  }
  return v;
}

// The same for the form that lends a pointer. The memory belongs to the source and is not freed
// here.
std::vector<Piece> pointerPieces(WyDataSource& src) {
  std::vector<Piece> v;
  for (int i = 0; i < 20; ++i) {
    const void* d = nullptr;
    Piece p{};
    EXPECT_EQ(src.getData(&d, &p.len, &p.more), 0);
    v.push_back(p);
    if (!p.more) break;
  }
  return v;
}

bool samePieces(const std::vector<Piece>& got, const std::vector<Piece>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i].len != want[i].len || got[i].more != want[i].more) return false;
  return true;
}

TEST(MemoryStreams, SinkKeepsCapacityAndMarksTruncation) {
  char buf[10];
  WyMemorySink sink(buf, sizeof buf, 0);
  sink.init();
  EXPECT_EQ(sink.writeData("abcd", 4, 1), 0);
  // Six of these eight bytes still fit. The call returns 0 all the same, so a caller has to look
  // at truncated to learn of the loss.
  EXPECT_EQ(sink.writeData("efghijkl", 8, 0), 0);
  EXPECT_EQ(sink.written, 10u);
  EXPECT_EQ(sink.truncated, 1);
  EXPECT_EQ(std::string(buf, 10), "abcdefghij");
  sink.reset();
  EXPECT_EQ(sink.written, 0u);
  EXPECT_EQ(sink.truncated, 0);
}

TEST(MemoryStreams, SourceCopyAndPointerForms) {
  WyMemorySource src("12345", 5, 0);
  src.init();
  EXPECT_TRUE(samePieces(copyPieces(src, 2), {{2, 1}, {2, 1}, {1, 0}}));
  // The 9s show that a read past the end really sets both values to 0 and does not leave them
  // alone.
  ulong len = 9;
  int more = 9;
  char b[2];
  EXPECT_EQ(src.getData(b, 2, &len, &more), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(more, 0);
  // The pointer form hands out all 5 bytes each time, without a reset and although the copying
  // reads above had reached the end.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(samePieces(pointerPieces(src), {{5, 0}}));
}

TEST(MemoryStreams, EmptySourceIsSharedAndEmpty) {
  WyDataSource* a = getEmptyDataSource();
  EXPECT_EQ(a, getEmptyDataSource());
  EXPECT_EQ(drainPointer(*a), "");
  EXPECT_TRUE(samePieces(copyPieces(*a, 4), {{0, 0}}));
}

TEST(BlockChains, TenBytesInBlocksOfFour) {
  WyMultiMemorySource src(4);
  ASSERT_EQ(src.init(), 0);
  ASSERT_EQ(src.append("0123456789", 10), 0);
  EXPECT_EQ(src.blocks.count, 3u);
  src.reset();
  EXPECT_TRUE(samePieces(pointerPieces(src), {{4, 1}, {4, 1}, {2, 0}}));
  src.reset();
  // Copying crosses block borders: the second piece is byte 3 of the first block and bytes 4 and 5
  // from the next.
  EXPECT_TRUE(samePieces(copyPieces(src, 3), {{3, 1}, {3, 1}, {3, 1}, {1, 0}}));
}

TEST(BlockChains, RandomPiecesReadBackUnderEveryForm) {
  // The fixed seed makes a failure repeatable. gen() % 20 can be 0, so empty pieces are tried too.
  std::mt19937 gen(7);
  for (uint64_t blockSize : {1u, 3u, 4u, 7u, 64u}) {
    std::string data = randomBytes(300, static_cast<unsigned>(blockSize));
    WyMultiMemorySource src(blockSize);
    WyMultiMemorySink sink(blockSize);
    ASSERT_EQ(src.init(), 0);
    ASSERT_EQ(sink.init(), 0);
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min<size_t>(gen() % 20, data.size() - at);
      ASSERT_EQ(src.append(data.data() + at, n), 0);
      // The flag stays 1 to the last piece, so the chain has to be complete without a closing
      // call.
      ASSERT_EQ(sink.writeData(data.data() + at, n, 1), 0);
      at += n;
    }
    EXPECT_EQ(chainBytes(sink.blocks, blockSize, sink.total), data);
    src.reset();
    EXPECT_EQ(drainPointer(src), data) << blockSize;
    for (ulong max : {1ul, 5ul, 300ul}) {
      src.reset();
      EXPECT_EQ(drainCopy(src, max), data) << blockSize << " " << max;
    }
  }
}

TEST(BlockChains, SinkResetStartsAFreshChain) {
  WyMultiMemorySink sink(4);
  sink.init();
  sink.writeData("abcdef", 6, 1);
  sink.reset();
  sink.writeData("xyz", 3, 0);
  EXPECT_EQ(sink.total, 3u);
  // The first data filled one block and half of a second. A count of 1 shows that reset dropped
  // both instead of writing on in the half-full one.
  EXPECT_EQ(sink.blocks.count, 1u);
  EXPECT_EQ(chainBytes(sink.blocks, 4, sink.total), "xyz");
}

TEST(BlockChains, BlockSizeZeroIsRefused) {
  ErrorCapture errors;
  WyMultiMemorySink sink(0);
  EXPECT_EQ(sink.init(), 1);
  EXPECT_EQ(sink.writeData("abc", 3, 0), 1);
  void* w = nullptr;
  ulong len = 0;
  int more = 0;
  EXPECT_EQ(sink.getData(&w, &len, &more), 1);
  WyMultiMemorySource src(0);
  EXPECT_EQ(src.append("abc", 3), 1);
  // The refused calls must not have left a block behind.
  EXPECT_EQ(sink.blocks.count + src.blocks.count, 0u);
  EXPECT_GE(errors.count(), 3u);
}

// ---- temporary-file sink and source ----

bool fileExists(const uchar* path) { return path[0] != 0 && bosexist(path); }

TEST(TmpFileStreams, DataWithinTheBufferNeverCreatesAFile) {
  // Exactly 8 bytes still count as fitting, and the data comes back as one piece. An empty path
  // means that no file name was ever made.
  for (ulong second : {2ul, 3ul}) {  // 7 bytes (below), 8 (at the buffer size)
    WyTmpFileSink sink(8);
    sink.init();
    ASSERT_EQ(sink.writeData("abcde", 5, 1), 0);
    ASSERT_EQ(sink.writeData("fgh", second, 0), 0);
    EXPECT_EQ(sink.path[0], 0);
    // The source is given a buffer size of 0 because it borrows the sink's buffer and file through
    // getDataSource.
    WyTmpFileSource src(0);
    ASSERT_EQ(sink.getDataSource(&src), 0);
    EXPECT_TRUE(samePieces(pointerPieces(src), {{5 + second, 0}}));
  }
}

TEST(TmpFileStreams, SpillAboveTheBufferAndReadBack) {
  std::string path;
  {
    WyTmpFileSink sink(8);
    sink.init();
    ASSERT_EQ(sink.writeData("abcde", 5, 1), 0);
    EXPECT_FALSE(fileExists(sink.path));
    ASSERT_EQ(sink.writeData("fghijk", 6, 1), 0);
    ASSERT_TRUE(fileExists(sink.path));
    // The name is copied because sink.path goes away with the sink, and the last check needs it to
    // see that the file was removed. src is declared after the sink, so it is destroyed before
    // what it borrows.
    path = reinterpret_cast<char*>(sink.path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Spilled data may be private, so other users get no access to the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(sink.writeData("lmno", 4, 0), 0);
    EXPECT_EQ(sink.descriptor, -1);  // closed after the last piece
    EXPECT_EQ(sink.total, 15u);

    WyTmpFileSource src(0);
    ASSERT_EQ(sink.getDataSource(&src), 0);
    EXPECT_TRUE(samePieces(pointerPieces(src), {{8, 1}, {7, 0}}));
    src.reset();
    // The second piece takes the last 2 bytes of the first 8 and 4 of the next 7, so copying is
    // not tied to the buffer's size.
    EXPECT_TRUE(samePieces(copyPieces(src, 6), {{6, 1}, {6, 1}, {3, 0}}));
    src.reset();
    EXPECT_EQ(drainCopy(src, 4), "abcdefghijklmno");
    src.freeMemory();  // borrowed: the sink's buffer and file stay
    EXPECT_NE(sink.buffer, nullptr);
    EXPECT_TRUE(fileExists(sink.path));
  }
  EXPECT_FALSE(bosexist(reinterpret_cast<const uchar*>(path.c_str())));
}

TEST(TmpFileStreams, ResetReusesTheSpillFile) {
  WyTmpFileSink sink(4);
  sink.init();
  ASSERT_EQ(sink.writeData("0123456789", 10, 0), 0);
  std::string first = reinterpret_cast<char*>(sink.path);
  sink.reset();
  // Shorter than the 10 bytes before it, so in the reused file the tail of the old data must not
  // show up when this is read back.
  ASSERT_EQ(sink.writeData("abcdefg", 7, 0), 0);
  EXPECT_EQ(first, reinterpret_cast<char*>(sink.path));
  WyTmpFileSource src(0);
  ASSERT_EQ(sink.getDataSource(&src), 0);
  EXPECT_EQ(drainPointer(src), "abcdefg");
  src.freeMemory();
  ASSERT_EQ(sink.prepareToCache(), 0);
  EXPECT_TRUE(fileExists(sink.path));  // emptied, kept for reuse
  // prepareToCache keeps the file for another use, while freeMemory deletes it.
  sink.freeMemory();
  EXPECT_FALSE(bosexist(reinterpret_cast<const uchar*>(first.c_str())));
}

// Lending and copying pieces of every size, buffers below and above them.
TEST(TmpFileStreams, RandomLendingAndCopyingRoundTrip) {
  std::mt19937 gen(11);
  for (uint64_t bufferSize : {1u, 5u, 8u, 64u}) {
    std::string data = randomBytes(200, static_cast<unsigned>(bufferSize)), sent;
    WyTmpFileSink sink(bufferSize);
    sink.init();
    while (sent.size() < data.size()) {
      size_t n = std::min<size_t>(1 + gen() % 23, data.size() - sent.size());
      int more = sent.size() + n < data.size();
      // Half the pieces, by chance, go through writeData. The others borrow room with getData,
      // fill it, and commit with dataWritten.
      if (gen() & 1) {
        ASSERT_EQ(sink.writeData(data.data() + sent.size(), n, more), 0);
      } else {
        void* w = nullptr;
        ulong room = 0;
        int again = 0;
        ASSERT_EQ(sink.getData(&w, &room, &again), 0);
        n = std::min<size_t>(n, room);
        // n may just have been cut to the room lent, so the flag is worked out again. The old
        // value could declare the end while bytes were still to come.
        more = sent.size() + n < data.size();
        std::memcpy(w, data.data() + sent.size(), n);
        ASSERT_EQ(sink.dataWritten(n, more), 0);
      }
      sent.append(data, sent.size(), n);
    }
    EXPECT_EQ(sink.total, data.size());
    WyTmpFileSource src(0);
    ASSERT_EQ(sink.getDataSource(&src), 0);
    EXPECT_EQ(drainPointer(src), data) << bufferSize;
    for (ulong max : {1ul, 3ul, 8ul, 500ul}) {
      // The read before ran to the end, so the source is rewound for each size.
      ASSERT_EQ(src.reset(), 0);
      EXPECT_EQ(drainCopy(src, max), data) << bufferSize << " " << max;
    }
  }
}

TEST(TmpFileStreams, SourceFilledByAppend) {
  std::string data = randomBytes(20, 3), path;
  {
    WyTmpFileSource src(8);
    ASSERT_EQ(src.append(data.data(), 7), 0);
    ASSERT_EQ(src.append(data.data() + 7, 13), 0);
    // Ends the filling. The first read below starts at the beginning without a reset.
    ASSERT_EQ(src.done(), 0);
    path = reinterpret_cast<char*>(src.path);
    EXPECT_TRUE(bosexist(src.path));
    EXPECT_EQ(drainPointer(src), data);
    src.reset();
    EXPECT_EQ(drainCopy(src, 6), data);
    // Unlike the sink's reset, which keeps its spill file, this deletes the file and makes the
    // source ready to be filled again.
    ASSERT_EQ(src.resetForAppend(), 0);
    EXPECT_FALSE(bosexist(reinterpret_cast<const uchar*>(path.c_str())));
    ASSERT_EQ(src.append("abc", 3), 0);
    ASSERT_EQ(src.done(), 0);
    EXPECT_EQ(drainCopy(src, 2), "abc");
  }
}

TEST(TmpFileStreams, BufferSizeZeroIsRefused) {
  ErrorCapture errors;
  WyTmpFileSink sink(0);
  EXPECT_EQ(sink.writeData("ab", 2, 0), 1);
  // A size of 0 is fine for a source that borrows from a sink, but one that is to be filled needs
  // a buffer of its own.
  WyTmpFileSource src(0);
  EXPECT_EQ(src.append("ab", 2), 1);
  EXPECT_EQ(errors.count(), 2u);
}

// A file shorter than its data: the read fails instead of handing out
// stale buffer bytes.
TEST(TmpFileStreams, ShortReadIsReported) {
  ErrorCapture errors;
  WyTmpFileSink sink(4);
  sink.init();
  ASSERT_EQ(sink.writeData("0123456789", 10, 0), 0);
  // Six bytes end in the middle of the second four-byte piece, so a read there gets 2 bytes
  // instead of 4.
  ASSERT_EQ(bosFileTruncate(sink.path, 6), 0);
  WyTmpFileSource src(0);
  ASSERT_EQ(sink.getDataSource(&src), 0);
  int failed = 0;
  drainPointer(src, &failed);
  EXPECT_EQ(failed, 1);
  // The failure does not stick: reset succeeds, and the copying form then has to run into the
  // short file and report it itself.
  ASSERT_EQ(src.reset(), 0);
  failed = 0;
  drainCopy(src, 3, &failed);
  EXPECT_EQ(failed, 1);
  EXPECT_GE(errors.count(), 2u);
}

// The process may write only a few bytes to any file: the spill fails and
// says so.
TEST(TmpFileStreams, WriteFailureIsReported) {
  ErrorCapture errors;
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the sink can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without special rights.
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  WyTmpFileSink sink(8);
  sink.init();
  std::string data = randomBytes(64, 5);
  int r1 = sink.writeData(data.data(), 30, 1);  // two buffers fit the limit, the third does not
  int r2 = 0;
  {
    WyTmpFileSink lender(8);
    lender.init();
    void* w = nullptr;
    ulong len = 0;
    int more = 0;
    // Four full buffers are 32 bytes, twice the limit, which leaves room for a sink that writes a
    // buffer out one call later.
    for (int i = 0; i < 4 && r2 == 0; ++i) {
      r2 = lender.getData(&w, &len, &more);
      if (r2 == 0) {
        std::memcpy(w, data.data(), len);
        r2 = lender.dataWritten(len, 1);
      }
    }
  }
  // Limit and handler are put back before the results are checked, and no ASSERT stands in
  // between: one that returned early would leave the 16-byte limit to the tests that follow.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(r1, 1);
  EXPECT_EQ(r2, 1);
  EXPECT_GE(errors.count(), 2u);
}

}  // namespace
