// The protected memory buffer: enciphered round trips, the size rule, the
// state errors and the wipe before every release.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"
#include "util/security/wy_memory_buffer.h"

namespace {

// The two keys only have to differ: everything is enciphered with kKey, and kOtherKey shows what
// deciphering with a wrong key gives.
const uchar kKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
const uchar kOtherKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Text of n units plus a closing zero. No unit before the end is 0, so a search for the terminator
// finds exactly n; textOf(5) is 0x4E00, 'b', 'c', 0x4E03, 'e', 0.
std::vector<ushort> textOf(size_t n) {
  std::vector<ushort> t(n + 1, 0);
  for (size_t i = 0; i < n; ++i) t[i] = static_cast<ushort>(i % 3 == 0 ? 0x4E00 + i : 'a' + i % 26);
  return t;
}

// Takes length + 1 units, so comparing with textOf also checks the closing zero. The buffer must
// be plain and not null.
std::vector<ushort> plainOf(const WyMemoryBuffer& b) {
  auto* units = reinterpret_cast<const ushort*>(b.buffer);
  return std::vector<ushort>(units, units + b.length + 1);
}

// The size is the text's bytes without the terminator, rounded up to a multiple of 8: 4 units are
// 8 bytes and stay 8, while 5 units are 10 and become 16.
TEST(MemoryBuffer, RoundTripsAndSizes) {
  const struct {
    size_t units;
    uint64_t size;
  } cases[] = {{1, 8}, {3, 8}, {4, 8}, {5, 16}, {8, 16}, {9, 24}, {40, 80}};
  for (const auto& c : cases)
    for (long length : {static_cast<long>(c.units), static_cast<long>(WyMemoryBuffer::kNulTerminated)}) {
      std::vector<ushort> text = textOf(c.units);
      WyMemoryBuffer secret;
      ASSERT_EQ(0, secret.set(text.data(), length, kKey));
      EXPECT_EQ(secret.mode, WyMemoryBuffer::kEnciphered);
      EXPECT_EQ(secret.length, c.units);
      EXPECT_EQ(secret.size, c.size) << c.units;
      // The held bytes are not the text.
      EXPECT_NE(0, std::memcmp(secret.buffer, text.data(), 2 * c.units));

      // init without a key carries the enciphered bytes over as they are, which is why the copy
      // still deciphers with kKey afterwards.
      WyMemoryBuffer copy, plain;
      ASSERT_EQ(0, copy.init(&secret));
      EXPECT_EQ(copy.size, secret.size);
      ASSERT_EQ(0, plain.init(&copy, kKey));
      EXPECT_EQ(plain.mode, WyMemoryBuffer::kPlain);
      EXPECT_EQ(plainOf(plain), text) << c.units << " units, length " << length;

      // Another key gives text of the right length and no error.
      ErrorCapture errors;
      // The length comes from the source and not from the deciphered bytes, so a caller can't tell
      // a wrong key by the return code or the length.
      ASSERT_EQ(0, plain.init(&secret, kOtherKey));
      EXPECT_EQ(plain.length, c.units);
      EXPECT_NE(plainOf(plain), text);
      EXPECT_EQ(errors.count(), 0u);
    }
}

// An empty text has two forms: enciphered it is a null buffer with size 0, deciphered it is a real
// block holding just the zero unit, so readers of plain text get a terminated string.
TEST(MemoryBuffer, EmptyTexts) {
  const ushort none[1] = {0};
  for (const ushort* text : {static_cast<const ushort*>(nullptr), none}) {
    WyMemoryBuffer secret;
    ASSERT_EQ(0, secret.set(text, WyMemoryBuffer::kNulTerminated, kKey));
    EXPECT_EQ(secret.buffer, nullptr);
    EXPECT_EQ(secret.length, 0u);
    EXPECT_EQ(secret.size, 0u);
    WyMemoryBuffer plain;
    ASSERT_EQ(0, plain.init(&secret, kKey));
    ASSERT_NE(plain.buffer, nullptr);
    EXPECT_EQ(plain.length, 0u);
    EXPECT_EQ(reinterpret_cast<ushort*>(plain.buffer)[0], 0);
  }
}

// Error 2809 and its reason; the buffer keeps what it held.
TEST(MemoryBuffer, StateErrors) {
  std::vector<ushort> text = textOf(5);
  WyMemoryBuffer secret, plain;
  ASSERT_EQ(0, secret.set(text.data(), 5, kKey));
  ASSERT_EQ(0, plain.init(&secret, kKey));

  ErrorCapture errors;
  EXPECT_EQ(1, plain.set(text.data(), 2, kKey));  // set on plain text
  EXPECT_EQ(plainOf(plain), text);
  WyMemoryBuffer other;
  EXPECT_EQ(1, other.init(&plain));  // a plain source, both forms
  EXPECT_EQ(1, other.init(&plain, kKey));

  WyMemoryBuffer broken;  // an enciphered size without bytes
  // The fields are set by hand to build a state in which size promises 8 bytes but buffer is null.
  broken.size = 8;
  broken.length = 3;
  EXPECT_EQ(1, other.init(&broken));
  EXPECT_EQ(1, other.init(&broken, kKey));
  // Brings size back in line with the null buffer before the destructor runs.
  broken.size = 0;
  // One error for each refused call: the set on plain text, two init calls from plain and two from
  // broken.
  EXPECT_EQ(errors.numbers(), std::vector<unsigned long>(5, 2809));
  for (ulong i = 0; i < errors.count(); ++i) EXPECT_EQ(errors.at(i)->sqlstateNumber, 60);
  EXPECT_EQ(other.buffer, nullptr);

  // Any mode takes len, setEmpty and both init forms.
  ASSERT_EQ(0, plain.len(4));
  EXPECT_EQ(plain.mode, WyMemoryBuffer::kPlain);
  EXPECT_EQ(plain.length, 4u);
  plain.setEmpty();
  EXPECT_EQ(plain.mode, WyMemoryBuffer::kPlain);
  EXPECT_EQ(plain.buffer, nullptr);
  // init from an enciphered source switches the mode back, so the set below succeeds on the object
  // that refused it above.
  ASSERT_EQ(0, plain.init(&secret));
  EXPECT_EQ(plain.mode, WyMemoryBuffer::kEnciphered);
  EXPECT_EQ(0, plain.set(text.data(), 5, kKey));
}

TEST(MemoryBuffer, AllocationFailure) {
  std::vector<ushort> text = textOf(5);
  WyMemoryBuffer secret;
  ErrorCapture errors;
  // The counter is compared with an earlier reading, so failures counted before this test don't
  // matter.
  unsigned long before = ramMemoryErrorCount();
  ramInjectFailure(0);
  EXPECT_EQ(1, secret.set(text.data(), 5, kKey));
  ramInjectFailure(-1);
  EXPECT_EQ(secret.buffer, nullptr);
  EXPECT_EQ(ramMemoryErrorCount(), before + 1);
}

// Every block the buffer gives back is all zeros when the allocator frees it.
struct FreeWatch {
  // The hook is a plain function pointer that gets only the block, so the state is static and one
  // watch can be active at a time.
  static inline const void* watched = nullptr;
  static inline size_t bytes = 0;
  static inline int seen = 0;
  static inline int dirty = 0;
  static void hook(const void* block) {
    if (block != watched) return;
    ++seen;
    auto* p = static_cast<const uchar*>(block);
    // ORs the bytes together: dirty stays 0 only if every byte of the block is 0.
    for (size_t i = 0; i < bytes; ++i) dirty |= p[i];
  }
  // Address and size are noted now, because the buffer's own fields no longer describe the old
  // block once it is released.
  explicit FreeWatch(const WyMemoryBuffer& b) {
    watched = b.buffer;
    bytes = b.size;
    seen = dirty = 0;
    ramSetFreeHook(&FreeWatch::hook);
  }
  ~FreeWatch() { ramSetFreeHook(nullptr); }
};

TEST(MemoryBuffer, WipesBeforeEveryRelease) {
  std::vector<ushort> text = textOf(11);
  WyMemoryBuffer secret;
  ASSERT_EQ(0, secret.set(text.data(), 11, kKey));
  {
    // On the heap, so that the destructor runs at the delete, while the watch is still in place.
    auto* plain = new WyMemoryBuffer;
    ASSERT_EQ(0, plain->init(&secret, kKey));
    FreeWatch watch(*plain);
    delete plain;  // plain text
    EXPECT_EQ(FreeWatch::seen, 1);
    EXPECT_EQ(FreeWatch::dirty, 0);
  }
  {
    FreeWatch watch(secret);
    ASSERT_EQ(0, secret.set(text.data(), 3, kKey));  // replacing the enciphered bytes
    EXPECT_EQ(FreeWatch::seen, 1);
    EXPECT_EQ(FreeWatch::dirty, 0);
  }
  {
    FreeWatch watch(secret);
    secret.setEmpty();
    EXPECT_EQ(FreeWatch::seen, 1);
    EXPECT_EQ(FreeWatch::dirty, 0);
  }
  {
    auto* filled = new WyMemoryBuffer;
    ASSERT_EQ(0, filled->len(6));
    // Fills the 6 units with non-zero bytes, so a missing wipe would show in dirty.
    std::memset(filled->buffer, 0x77, 12);
    FreeWatch watch(*filled);
    ErrorCapture errors;
    EXPECT_EQ(1, filled->init(filled, kKey));  // a plain source: refused, nothing freed
    EXPECT_EQ(FreeWatch::seen, 0);
    delete filled;
    EXPECT_EQ(FreeWatch::seen, 1);
    EXPECT_EQ(FreeWatch::dirty, 0);
  }
}

TEST(MemoryBuffer, ProcessKey) {
  const uchar* key = WyMemoryBuffer::processKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key, WyMemoryBuffer::processKey());
  static const uchar zeros[8] = {};
  EXPECT_NE(0, std::memcmp(key, zeros, 8));
  std::vector<ushort> text = textOf(7);
  WyMemoryBuffer secret, plain;
  ASSERT_EQ(0, secret.set(text.data(), 7, key));
  ASSERT_EQ(0, plain.init(&secret, key));
  EXPECT_EQ(plainOf(plain), text);
  // A null key stands for the process key.
  WyMemoryBuffer implicit, back;
  ASSERT_EQ(0, implicit.set(text.data(), 7, nullptr));
  // Equal bytes show that null selected the process key; this works because the same key and text
  // give the same enciphered bytes.
  EXPECT_EQ(0, std::memcmp(implicit.buffer, secret.buffer, secret.size));
  ASSERT_EQ(0, back.init(&implicit, nullptr));
  EXPECT_EQ(plainOf(back), text);
}

}  // namespace
