// The byte buffer and element array every part of the driver builds on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/core/growable_buffers.h"

namespace {

// Exercises the byte buffer and the element array through growth, replacement, clearing and
// refused calls. Buffer functions take the address of the caller's pointer, so growth can swap the
// block and freeing can null it; array functions return the array, which the tests store back.
// Contents are compared by the used count, so zero bytes inside the buffer count too.
std::string Bytes(const ByteBuffer* b) {
  return std::string(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->used));
}

TEST(ByteBuffer, GrowsInWholeSteps) {
  ByteBuffer* b = nullptr;
  ASSERT_EQ(NewByteBuffer(nullptr, &b, 10, 20), 0);
  ASSERT_EQ(AppendBytes(nullptr, &b, "12345678", 8, 0), 0);
  EXPECT_EQ(b->capacity, 10);
  // 8 used bytes plus 25 new ones need 33. Growth goes in steps of 20, so 10 becomes 30, then 50.
  ASSERT_EQ(AppendBytes(nullptr, &b, "abcdefghijklmnopqrstuvwxy", 25, 0), 0);
  EXPECT_EQ(b->capacity, 50);
  EXPECT_EQ(Bytes(b), "12345678abcdefghijklmnopqrstuvwxy");
  FreeByteBuffer(nullptr, &b);
  EXPECT_EQ(b, nullptr);
}

TEST(ByteBuffer, WideAppendsAndRepeatedUnits) {
  ByteBuffer* b = nullptr;
  ASSERT_EQ(NewByteBuffer(nullptr, &b, 0, 0), 0);
  const SQLWCHAR text[] = {'h', 'i', 0};
  ASSERT_EQ(AppendBytes(nullptr, &b, text, kNulTerminatedWide, 0), 0);
  ASSERT_EQ(AppendRepeatedChar(nullptr, &b, '!', 3), 0);
  ASSERT_EQ(AppendBytes(nullptr, &b, text, 3, 1), 0) << "wide copies whole units only";
  // Two units of text without its terminator, three '!' units, then one unit, because 3 bytes hold
  // a single whole one.
  EXPECT_EQ(b->used, 4 + 6 + 2);
  EXPECT_EQ(Bytes(b), std::string("h\0i\0!\0!\0!\0h\0", 12));
  EXPECT_EQ(AppendBytes(nullptr, &b, text, -7, 0), -1);
  FreeByteBuffer(nullptr, &b);
}

TEST(ByteBuffer, ReplaceMovesTheTail) {
  struct Case {
    int32_t offset, oldLength;
    const char* source;
    int expected;
    const char* after;
  };
  const Case cases[] = {
      {2, 0, "XY", 0, "abXYcdef"},        // insert
      {1, 3, "Z", 0, "aZef"},             // shrink
      {0, 2, "12345", 0, "12345cdef"},    // grow past the capacity
      {6, 0, "!", 0, "abcdef!"},          // at the end
      {5, 2, "x", -1, "abcdef"},          // range beyond the used bytes
      {-1, 0, "x", -1, "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    ByteBuffer* b = nullptr;
    ASSERT_EQ(NewByteBuffer(nullptr, &b, 7, 3), 0);
    AppendBytes(nullptr, &b, "abcdef", 6, 0);
    // The used bytes set the limit, not the capacity: offset 5 plus length 2 is 7, which fits the
    // capacity of 7 but passes the 6 bytes in use.
    EXPECT_EQ(ReplaceBytes(nullptr, &b, c.offset, c.oldLength, c.source,
                           static_cast<int32_t>(std::strlen(c.source)), 0),
              c.expected);
    EXPECT_EQ(Bytes(b), c.after);
    FreeByteBuffer(nullptr, &b);
  }
}

TEST(ByteBuffer, ReplaceWithBytesOfItself) {
  ByteBuffer* b = nullptr;
  ASSERT_EQ(NewByteBuffer(nullptr, &b, 6, 1), 0);
  AppendBytes(nullptr, &b, "abcdef", 6, 0);
  // The source is the buffer itself, and 12 bytes do not fit in 6. Reading the source after the
  // block grew or its tail moved would copy the wrong bytes.
  ASSERT_EQ(ReplaceBytes(nullptr, &b, 0, 0, b->data, 6, 0), 0);
  EXPECT_EQ(Bytes(b), "abcdefabcdef");
  FreeByteBuffer(nullptr, &b);
}

TEST(ElementArray, SetBeyondCapacityClearAndReuse) {
  ElementArray* a = NewElementArray(nullptr, 5, 5, sizeof(int64_t));
  ASSERT_NE(a, nullptr);
  int64_t v = 7;
  a = SetElement(nullptr, a, 7, &v);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->capacity, 11);
  // The count is the highest slot in use, counted from 1, not the number of filled slots: one
  // element is set here.
  EXPECT_EQ(a->count, 7);
  int64_t got = -1;
  GetElement(a, &got, 6);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(FirstEmptySlot(a), 1);
  for (int i = 1; i <= 3; ++i) a = SetElement(nullptr, a, i, &v);
  a = ClearElement(nullptr, a, 2);
  EXPECT_EQ(a->count, 7);
  EXPECT_EQ(FirstEmptySlot(a), 2);
  // Clearing the top slot lowers the count by one, although slots 4 to 6 are empty as well.
  a = ClearElement(nullptr, a, 7);
  EXPECT_EQ(a->count, 6);
  // The result is not stored in a: a refused call returns null, and the array would be lost.
  EXPECT_EQ(SetElement(nullptr, a, 0, &v), nullptr);
  EXPECT_EQ(SetElement(nullptr, a, 70000, &v), nullptr) << "the old array stays valid";
  EXPECT_EQ(a->count, 6);
  FreeElementArray(nullptr, &a);
}

}  // namespace
