// Allocator, root object and byte primitives of the utility library.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "util/base/byte_primitives.h"
#include "util/base/ram.h"
#include "util/base/wy_object.h"

namespace {

// Calls the allocator, the string and byte routines, the comparisons and the counters directly and
// checks their results at the edges. Counted records constructor runs, which shows whether an
// object was built on refused memory. Refusals add to a running error count, so the allocator test
// compares with the value it read at the start. Blocks obtained from the allocator go back through
// ramFreeC.
struct Counted : WyObject {
  static int constructed;
  Counted() { ++constructed; }
};
int Counted::constructed = 0;

TEST(UtilAllocator, RefusedRequestsPostOneMemoryErrorAndLeaveTheCallerConsistent) {
  unsigned long before = ramMemoryErrorCount();
  // An object whose memory is refused is never constructed.
  ramInjectFailure(0);
  Counted::constructed = 0;
  // This operator new reports refusal by returning null instead of throwing, and the language then
  // skips the constructor.
  Counted* c = new Counted;
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(Counted::constructed, 0);
  EXPECT_EQ(ramMemoryErrorCount(), before + 1);

  // A failed resize keeps the caller's block intact and addressed.
  void* block = ramAllocBig(16);
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "0123456789abcdef", 16);
  void* kept = block;
  ramInjectFailure(0);
  // The block is passed by address so that a move can update the pointer; on failure neither the
  // pointer nor the bytes change.
  EXPECT_EQ(ramResizeZ(&block, 1 << 20), 1);
  EXPECT_EQ(block, kept);
  EXPECT_EQ(std::memcmp(block, "0123456789abcdef", 16), 0);
  EXPECT_EQ(ramMemoryErrorCount(), before + 2);
  // A successful resize keeps every byte, not only the first eight.
  ASSERT_EQ(ramResizeZ(&block, 4096), 0);
  EXPECT_EQ(std::memcmp(block, "0123456789abcdef", 16), 0);
  ramFreeC(block);
  EXPECT_EQ(ramInjectedRefusal(), 0);

  // A negative size is refused and counted as an error with no failure armed.
  EXPECT_EQ(ramAllocC(-1), nullptr);
  EXPECT_EQ(ramMemoryErrorCount(), before + 3);
}

TEST(UtilAllocator, StringCopiesWidenAndNarrowByteForByte) {
  const uchar src[] = {'a', 0xE9};
  ushort* w = ramAllocStrW(src, 2UL);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], 'a');
  EXPECT_EQ(w[1], 0x00E9);
  EXPECT_EQ(w[2], 0);
  ramFreeC(w);
  // A negative length gives an empty terminated string, not null, so it still has to be freed.
  w = ramAllocStrW(src, -5L);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], 0);
  ramFreeC(w);
  const ushort units[] = {0x20AC, 'b'};
  uchar* n = ramAllocStr(units, 2UL);
  ASSERT_NE(n, nullptr);
  // Narrowing keeps the low byte only: 0x20AC becomes 0xAC, with no code page involved.
  EXPECT_EQ(n[0], 0xAC);
  EXPECT_EQ(n[1], 'b');
  EXPECT_EQ(n[2], 0);
  ramFreeC(n);
  EXPECT_EQ(ramSize(src), 0UL);
  WyObject a, b;
  EXPECT_EQ(a.compare(&b), 0);
}

TEST(UtilBytes, StringAndCopyPrimitives) {
  char d[16] = {};
  EXPECT_EQ(BUTSTCPY(d, "abc"), d + 3);
  EXPECT_EQ(BUTSTCAT(d, "cd"), d + 5);
  EXPECT_STREQ(d, "abccd");
  EXPECT_EQ(BUTSTLEN(d + 1), 4UL);
  EXPECT_EQ(BUTSTCMP("a", "b"), -1);

  unsigned char hi = 0x80, lo = 0x7F;
  // Bytes compare as unsigned; as signed chars 0x80 would be -128 and sort below 0x7F.
  EXPECT_EQ(BUTMMCMP(&hi, &lo, 1), 1);
  EXPECT_EQ(memEqual("abcd", "abcd", 4), 1);
  // The pattern is passed in upper and lower case, and a byte matches if it equals either form at
  // its position.
  EXPECT_EQ(memEqualCi("aBc", "ABC", "abc", 3), 1);
  EXPECT_EQ(memEqualCi("aXc", "ABC", "abc", 3), 0);

  // Overlapping copies in the safe direction of each routine.
  char buf[] = "0123456789";
  // Copies upwards from the first byte, so the target may overlap only from below the source.
  // BUTMMCPD further down starts at the last byte and suits a target above the source.
  BUTMEMCP(buf, buf + 2, 5);
  EXPECT_STREQ(buf, "2345656789");
  char buf2[] = "0123456789";
  BUTMMCPD(buf2 + 2, buf2, 5);
  EXPECT_STREQ(buf2, "0101234789");

  // 1300 bytes are 162 eight-byte words and 4 bytes over, so a swap that works in larger units
  // also has to handle a tail.
  std::vector<char> a(1300), b(1300);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<char>(i);
    b[i] = static_cast<char>(~i);
  }
  std::vector<char> a0 = a, b0 = b;
  BUTMMSWP(a.data(), b.data(), a.size());
  EXPECT_EQ(a, b0);
  EXPECT_EQ(b, a0);

  int arr[3] = {1, 2, 3};
  butswap(arr, 0x10000, 2, sizeof(int));  // only the low 16 bits of i count
  EXPECT_EQ(arr[0], 3);
  EXPECT_EQ(arr[2], 1);
}

TEST(UtilBytes, OrderingComparisons) {
  EXPECT_EQ(strComparePad(reinterpret_cast<const uchar*>("AB"), reinterpret_cast<const uchar*>("AB  ")), 0);
  // The shorter string counts as padded with blanks, so the missing fourth character is met as a
  // blank, which sorts below C.
  EXPECT_EQ(strComparePad(reinterpret_cast<const uchar*>("AB"), reinterpret_cast<const uchar*>("AB C")), -1);
  EXPECT_EQ(strComparePad(reinterpret_cast<const uchar*>("ABC"), reinterpret_cast<const uchar*>("AB")), 1);

  struct Case {
    double a, b;
    short want;
  } cases[] = {{1.0, 2.0, -1}, {-1.0, -2.0, 1}, {-0.0, 0.0, -1}, {3.5, 3.5, 0}, {-5.0, 1.0, -1}};
  for (const Case& c : cases) {
    uchar a[8], b[8];
    std::memcpy(a, &c.a, 8);
    std::memcpy(b, &c.b, 8);
    // Negative zero sorts before positive zero, unlike the built-in comparison, which calls them
    // equal.
    EXPECT_EQ(floatCompare(a, b), c.want) << c.a << " " << c.b;
  }

  const ushort ffff[] = {0xFFFF, 0};
  const ushort pair[] = {0xD800, 0xDC00, 0};
  // The pair encodes U+10000, which is above U+FFFF, although its first unit 0xD800 is the smaller
  // one.
  EXPECT_LT(strCompareIntl(ffff, pair), 0);  // code-point order
  // The comparison ends at the zero byte despite the length of 5, so the differing tails do not
  // matter.
  EXPECT_EQ(strCompareIntl(reinterpret_cast<const uchar*>("ab\0zz"), 5, reinterpret_cast<const uchar*>("ab\0yy"), 5), 0);
}

TEST(UtilBytes, AlignmentAndCounters) {
  EXPECT_EQ(verifyByteBoundary(4096), 1);
  EXPECT_EQ(verifyByteBoundary(1), 0);
  // 12 is a multiple of 4, so four-byte alignment is not enough.
  EXPECT_EQ(verifyByteBoundary(12), 0);
  ulong v = 13;
  alignOnByteBoundary(v, 8);
  EXPECT_EQ(v, 16UL);
  ushort s = 65535;
  alignOnByteBoundary(s, 2);
  EXPECT_EQ(s, 0);  // 16-bit arithmetic wraps
  ulong word = 5;
  EXPECT_EQ(atomicTaskExchange(&word, 9), 5UL);
  EXPECT_EQ(atomicThreadExchange(&word, 1), 9UL);
  // Counting up returns the value before the change, 0 then 1; counting down returns the value
  // after it, 1 then 0. The calls must balance to bring the counter back to zero.
  EXPECT_EQ(countDBLibInits(1), 0);
  EXPECT_EQ(countDBLibInits(1), 1);
  EXPECT_EQ(countDBLibInits(0), 1);
  EXPECT_EQ(countDBLibInits(0), 0);
}

}  // namespace
