/*
 * Checks two byte stores: BlkTmpFile, which keeps its newest bytes in two fixed-size buffers and
 * spills older blocks to a file, and MemFile, which keeps its blocks in memory. Pattern makes
 * repeatable data, and ReadAll fetches a whole store for comparison. Many checks also read fields
 * such as fileLength, position and the buffers, so they pin down the layout and not only the
 * content. A BlkTmpFile is initialized before its first use. The wire tests move data over a
 * loopback connection that WireFixture opens.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "error_capture.h"
#include "loopback_peer.h"
#include "util/security/wy_sock.h"
#include "util/storage/blk_tmp_file.h"

namespace {

// The term i >> 8 breaks the 256-byte period that i * 31 has alone: index 0 gives seed * 7 and
// index 256 gives one more. Blocks read from the wrong offset therefore show up.
std::vector<uchar> Pattern(size_t n, unsigned seed) {
  std::vector<uchar> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uchar>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
  return v;
}

std::vector<uchar> ReadAll(BlkTmpFile& f) {
  std::vector<uchar> out(f.getLength());
  EXPECT_EQ(f.read(0, out.data(), out.size()), 0);
  return out;
}

// With 100-byte buffers, 250 bytes split into 0-99 in the file, 100-199 in the older buffer and
// 200-249 in the current one.
TEST(BlkTmpFileTest, SpillLayoutAndReadsAcrossBuffers) {
  BlkTmpFile f(100);
  ASSERT_EQ(f.initialize(0), 0);
  auto data = Pattern(250, 1);
  ASSERT_EQ(f.append(data.data(), data.size()), 0);
  EXPECT_NE(f.descriptor, 0);
  EXPECT_EQ(f.fileLength, 100u);
  EXPECT_EQ(f.buffers[1 - f.current].used, 100u);
  EXPECT_EQ(f.buffers[f.current].used, 50u);
  EXPECT_EQ(f.position, 250u);
  std::vector<uchar> part(100);
  // Bytes 150-249 take 50 from the older buffer and 50 from the current one.
  ASSERT_EQ(f.read(150, part.data(), 100), 0);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 150));
  ASSERT_EQ(f.read(50, part.data(), 100), 0);  // file part into the older buffer
  EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 50));
  ErrorCapture errs;
  // A read must fit entirely: 200 + 51 passes the length of 250. An offset beyond the end fails
  // even for zero bytes, and each refusal posts 2780.
  EXPECT_EQ(f.read(200, part.data(), 51), 1);
  EXPECT_EQ(f.read(251, part.data(), 0), 1);
  EXPECT_EQ(errs.numbers(), (std::vector<unsigned long>{2780, 2780}));
  // The file goes with the object.
  std::string path = f.path;
  f.clearAndClose();
  EXPECT_EQ(f.descriptor, 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// Random operations against a plain vector: every read, pointer and the
// whole content must agree after each step.
TEST(BlkTmpFileTest, AgreesWithVectorModel) {
  // Odd seeds append up to 260 bytes at once, enough to cross several blocks; even seeds append at
  // most 20.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, and 0 for an empty range, which also avoids a modulo by zero.
    auto pick = [&rng](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
    BlkTmpFile f(100);
    ASSERT_EQ(f.initialize(0), 0);
    // A second store of 777 bytes, more than two 100-byte buffers hold, serves as the source for
    // copy.
    BlkTmpFile other(100);
    ASSERT_EQ(other.initialize(0), 0);
    auto otherData = Pattern(777, 99);
    ASSERT_EQ(other.append(otherData.data(), otherData.size()), 0);
    std::vector<uchar> model;
    for (int step = 0; step < 400; ++step) {
      int op = static_cast<int>(pick(7));
      // An empty model forces an append, because the other operations need at least one byte to
      // pick an offset from.
      if (op == 0 || model.empty()) {
        auto d = Pattern(pick(seed % 2 ? 260 : 20) + 1, static_cast<unsigned>(step));
        ASSERT_EQ(f.append(d.data(), d.size()), 0);
        model.insert(model.end(), d.begin(), d.end());
      } else if (op == 1) {
        // The offset may equal the length, where a write appends, but never exceeds it, since a
        // write that would leave a gap fails.
        size_t off = pick(model.size() + 1);
        auto d = Pattern(pick(230) + 1, static_cast<unsigned>(step + 5));
        ASSERT_EQ(f.write(off, d.data(), d.size()), 0);
        if (off + d.size() > model.size()) model.resize(off + d.size());
        std::copy(d.begin(), d.end(), model.begin() + static_cast<long>(off));
      } else if (op == 2) {
        size_t off = pick(model.size());
        size_t len = pick(model.size() - off + 1);
        std::vector<uchar> got(len);
        ASSERT_EQ(f.read(off, got.data(), len), 0);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + static_cast<long>(off)));
      } else if (op == 3 && pick(4) == 0) {
        size_t len = pick(model.size() + 1);
        ASSERT_EQ(f.truncate(len), 0);
        model.resize(len);
      } else if (op == 4) {
        // Change bytes through a writable pointer.
        size_t off = pick(model.size());
        void* p = nullptr;
        ulong avail = 0;
        ASSERT_EQ(f.tmpPointer(off, &p, &avail, 1), 0);
        ASSERT_GT(avail, 0u);
        // The window may end before the data does, so the test relies only on avail bytes from p.
        ASSERT_LE(off + avail, model.size());
        ASSERT_TRUE(std::memcmp(p, model.data() + off, avail) == 0);
        size_t n = pick(avail) + 1;
        // The comma makes one loop body change both sides. No write call follows, so the store
        // itself has to keep the bytes changed through the pointer.
        for (size_t i = 0; i < n; ++i) static_cast<uchar*>(p)[i] ^= 0x5A, model[off + i] ^= 0x5A;
      } else if (op == 5) {
        size_t off = pick(otherData.size());
        size_t len = pick(otherData.size() - off + 1);
        ASSERT_EQ(f.copy(off, &other, len), 0);
        model.insert(model.end(), otherData.begin() + static_cast<long>(off),
                     otherData.begin() + static_cast<long>(off + len));
      } else if (op == 6) {
        void* p = nullptr;
        ulong avail = 0;
        ASSERT_EQ(f.tmpPointer(0, &p, &avail, 0), 0);  // writes the window back
      }
      ASSERT_EQ(f.getLength(), model.size());
    }
    // Within the loop each step compares the length; the whole content is compared here, once per
    // seed after 400 steps.
    ASSERT_EQ(ReadAll(f), model);
    // After clear the store takes new data from offset 0 without another initialize.
    f.clear();
    EXPECT_EQ(f.getLength(), 0u);
    auto d = Pattern(333, 3);
    ASSERT_EQ(f.append(d.data(), d.size()), 0);
    EXPECT_EQ(ReadAll(f), d);
  }
}

TEST(BlkTmpFileTest, WriteAndTruncateEdges) {
  BlkTmpFile f(100);
  ASSERT_EQ(f.initialize(0), 0);
  auto d = Pattern(250, 2);
  ASSERT_EQ(f.append(d.data(), 250), 0);
  std::vector<uchar> twenty(20, 0xEE);
  // Overwrites bytes 240-249 and adds ten more, so the length becomes 260.
  ASSERT_EQ(f.write(240, twenty.data(), 20), 0);
  EXPECT_EQ(f.getLength(), 260u);
  ASSERT_EQ(f.write(260, twenty.data(), 5), 0);  // at the end: an append
  EXPECT_EQ(f.getLength(), 265u);
  // 255 is 250 + 5: the overlapping write left the position alone although it lengthened the data,
  // while the write at the end advanced it.
  EXPECT_EQ(f.position, 255u);
  ErrorCapture errs;
  EXPECT_EQ(f.write(266, twenty.data(), 1), 1);
  // Truncating into the file part reloads that block; appends go on there.
  ASSERT_EQ(f.truncate(42), 0);
  // Byte 42 lies in the first block, so no whole block stays in the file and the current buffer
  // holds the 42 remaining bytes.
  EXPECT_EQ(f.fileLength, 0u);
  EXPECT_EQ(f.buffers[f.current].used, 42u);
  EXPECT_EQ(f.position, 42u);
  uchar x = 0x77;
  ASSERT_EQ(f.append(&x, 1), 0);
  auto all = ReadAll(f);
  ASSERT_EQ(all.size(), 43u);
  EXPECT_TRUE(std::equal(all.begin(), all.begin() + 42, d.begin()));
  EXPECT_EQ(all[42], 0x77);
  // Truncating beyond the end succeeds and changes nothing; it does not extend the data.
  EXPECT_EQ(f.truncate(1000), 0);
  EXPECT_EQ(f.getLength(), 43u);
}

TEST(BlkTmpFileTest, IntegersInBothOrders) {
  BlkTmpFile f(3);  // integers straddle the blocks
  ASSERT_EQ(f.initialize(0), 0);
  ASSERT_EQ(f.appendInt32(0x11223344u), 0);
  ASSERT_EQ(f.appendInt16(0xA1B2), 0);
  ASSERT_EQ(f.appendInt64(0x0102030405060708ul), 0);
  ASSERT_EQ(f.appendInt8(0x99), 0);
  std::vector<uchar> expect = {0x44, 0x33, 0x22, 0x11, 0xB2, 0xA1, 8, 7, 6, 5, 4, 3, 2, 1, 0x99};
  EXPECT_EQ(ReadAll(f), expect);
  // The integer reads start at position and advance it, so it has to go back to 0 after the
  // appends.
  f.setPosition(0);
  unsigned v32 = 0;
  ushort v16 = 0;
  ulong v64 = 0;
  ASSERT_EQ(f.readInt32(&v32), 0);
  EXPECT_EQ(v32, 0x11223344u);
  ASSERT_EQ(f.readInt16(&v16), 0);
  EXPECT_EQ(v16, 0xA1B2);
  ASSERT_EQ(f.readInt64(&v64), 0);
  EXPECT_EQ(v64, 0x0102030405060708ul);
  f.setPosition(0);
  ASSERT_EQ(f.readBEInt32(&v32), 0);
  EXPECT_EQ(v32, 0x44332211u);
  ASSERT_EQ(f.readBEInt16(&v16), 0);
  EXPECT_EQ(v16, 0xB2A1);
  ASSERT_EQ(f.readBEInt64(&v64), 0);
  EXPECT_EQ(v64, 0x0807060504030201ul);
  // A failed read still moves the position by its width.
  ErrorCapture errs;
  EXPECT_EQ(f.readInt32(&v32), 1);
  // The reads above used 4 + 2 + 8 = 14 of the 15 bytes; the failed one still adds 4.
  EXPECT_EQ(f.position, 18u);

  BlkTmpFile swapped(100);
  // Initializing with 1 reverses both directions: appendInt32 puts the high byte first, and
  // readBEInt32 takes the first byte as the lowest.
  ASSERT_EQ(swapped.initialize(1), 0);
  ASSERT_EQ(swapped.appendInt32(0x11223344u), 0);
  EXPECT_EQ(ReadAll(swapped), (std::vector<uchar>{0x11, 0x22, 0x33, 0x44}));
  swapped.setPosition(0);
  ASSERT_EQ(swapped.readBEInt32(&v32), 0);
  EXPECT_EQ(v32, 0x44332211u);
}

class WireFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The connection is opened before accept is called, so one thread can do both in turn.
    ASSERT_EQ(sock.openPipe(peer.port(), nullptr, reinterpret_cast<const uchar*>("127.0.0.1"), nullptr), 0);
    ASSERT_GE(peer.accept(), 0);
  }
  LoopbackPeer peer;
  WyTCPIP sock;
};

TEST_F(WireFixture, AppendFromWireFillsAcrossBlocks) {
  BlkTmpFile f(100);
  ASSERT_EQ(f.initialize(0), 0);
  auto d = Pattern(1000, 4);
  peer.send(std::string(d.begin(), d.end()));
  // The call below passes no time-out flag, so running out of time would fail it.
  sock.peekTimeout = 5000;
  ASSERT_EQ(f.appendFromWire(&sock, 1000, 0, 1, nullptr), 0);
  EXPECT_EQ(f.getLength(), 1000u);
  EXPECT_EQ(f.position, 1000u);
  EXPECT_EQ(f.lastSocket, &sock);
  EXPECT_EQ(ReadAll(f), d);
}

TEST_F(WireFixture, AppendFromWireTimeOut) {
  BlkTmpFile f(100);
  ASSERT_EQ(f.initialize(0), 0);
  peer.send(std::string(150, 'q'));
  // Wait until all 150 bytes are there, then read more than that.
  sock.peekTimeout = 5000;
  ASSERT_EQ(f.appendFromWire(&sock, 150, 0, 1, nullptr), 0);
  ASSERT_EQ(f.getLength(), 150u);
  sock.peekTimeout = 20;
  int timedOut = 0;
  peer.send("xyz");
  // Makes sure the three bytes have arrived, so the short timeout is spent waiting for the missing
  // 497.
  ASSERT_TRUE(WaitReadable(sock.connection->socket));
  EXPECT_EQ(f.appendFromWire(&sock, 500, 0, 1, &timedOut), 0);
  EXPECT_EQ(timedOut, 1);
  EXPECT_EQ(f.getLength(), 153u);  // what came counts...
  EXPECT_EQ(f.position, 150u);     // ...but the position stays
  // Without a place to say so, the time-out is a failure.
  EXPECT_EQ(f.appendFromWire(&sock, 10, 0, 1, nullptr), 1);
  // A closed peer fails the call.
  ErrorCapture errs;
  peer.closeConn();
  EXPECT_EQ(f.appendFromWire(&sock, 10, 0, 1, &timedOut), 1);
  // errs was created after the time-out failure, so the single 7503 belongs to the closed
  // connection.
  EXPECT_EQ(errs.numbers(), (std::vector<unsigned long>{7503}));
}

TEST_F(WireFixture, WriteToWireFromEveryPart) {
  BlkTmpFile f(100);
  ASSERT_EQ(f.initialize(0), 0);
  // 470 bytes leave 300 in the file, 100 in the older buffer and 70 in the current one; sending
  // from offset 5 crosses them all.
  auto d = Pattern(470, 5);
  ASSERT_EQ(f.append(d.data(), d.size()), 0);
  // A writable window over the file part holds a change not yet written.
  void* p = nullptr;
  ulong avail = 0;
  ASSERT_EQ(f.tmpPointer(10, &p, &avail, 1), 0);
  static_cast<uchar*>(p)[0] = 0xFF;
  d[10] = 0xFF;
  std::string got;
  std::thread reader([&] { got = peer.readAll(465); });
  ASSERT_EQ(f.writeToWire(5, &sock, 465, 0), 0);
  // The thread fills got by reference, so it must finish before the comparison.
  reader.join();
  EXPECT_EQ(got, std::string(d.begin() + 5, d.end()));

  ErrorCapture errs;
  // 400 + 71 is one byte more than the 470 stored.
  EXPECT_EQ(f.writeToWire(400, &sock, 71, 0), 1);
  ASSERT_EQ(errs.count(), 1u);
  EXPECT_EQ(errs.at(0)->number, 7504u);
  EXPECT_NE(errs.text(0).find(" writeToWire underflow"), std::string::npos);
}

TEST(MemFileTest, AppendReadPointer) {
  MemFile m(64);
  EXPECT_EQ(m.initialize(), 0);
  auto d = Pattern(200, 6);
  ASSERT_EQ(m.append(d.data(), 150), 0);
  ASSERT_EQ(m.append(d.data() + 150, 50), 0);
  EXPECT_EQ(m.getLength(), 200u);
  // Three full blocks of 64 hold 192 bytes, and the last 8 need a fourth.
  EXPECT_EQ(m.blocks.count, 4u);
  std::vector<uchar> got(300, 0xCC);
  // Only 140 bytes remain after offset 60. Unlike BlkTmpFile, this read shortens the request and
  // succeeds, leaving got[140] untouched.
  ASSERT_EQ(m.read(60, got.data(), 300), 0);  // cut at the length
  EXPECT_TRUE(std::equal(d.begin() + 60, d.end(), got.begin()));
  EXPECT_EQ(got[140], 0xCC);
  EXPECT_EQ(m.read(200, got.data(), 5), 0);
  void* p = nullptr;
  ulong avail = 0;
  ASSERT_EQ(m.tmpPointer(70, &p, &avail, 0), 0);
  // Offset 70 lies in the block covering 64-127, so 128 - 70 = 58 bytes are contiguous. At 195 the
  // data ends first, leaving 5.
  EXPECT_EQ(avail, 58u);
  EXPECT_EQ(*static_cast<uchar*>(p), d[70]);
  ASSERT_EQ(m.tmpPointer(195, &p, &avail, 0), 0);
  EXPECT_EQ(avail, 5u);
  ASSERT_EQ(m.tmpPointer(200, &p, &avail, 0), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(avail, 0u);
  EXPECT_EQ(m.clear(), 0);
  EXPECT_EQ(m.getLength(), 0u);
  ASSERT_EQ(m.append(d.data(), 3), 0);
  ASSERT_EQ(m.read(0, got.data(), 3), 0);
  EXPECT_TRUE(std::equal(d.begin(), d.begin() + 3, got.begin()));
}

}  // namespace
