// The Windows mapper's diagnostic text rules: the brand word, the vendor
// word rewrite against a simulated platform driver, the list answers and the
// final return code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/mapper/diag_text.h"

namespace {

using mapper::Brand;
using mapper::unit;
using Text = std::u16string;

// Checks how diagnostic text gets its brand word and how records and return codes are settled. A
// brand is read from a bracketed text area, and its shift, the word's length minus nine, tells how
// far a nine-letter vendor word in a message grows or shrinks. The rewrite tests run a simulated
// driver between the prepare and replace calls, in that order, because the first sets up the swap
// state and buffer that the second works from. The remaining tests call the list helpers directly
// with tables of inputs.
Brand brandOf(const char* area) {
  char buffer[128] = {};
  std::snprintf(buffer, sizeof buffer, "%s", area);
  Brand b;
  mapper::brandFromArea(buffer, sizeof buffer, &b);
  return b;
}

unit* units(Text& t) { return reinterpret_cast<unit*>(t.data()); }

TEST(MapperBrand, WordAndShiftFromTheArea) {
  struct Case {
    const char* area;
    const char16_t* word;
    int shift;
  } cases[] = {
      {"[Zel][ODBC ", u"Zel", -6},
      {"[Ninechars][ODBC ", u"Ninechars", 0},
      {"[Thirteenchars][ODBC ", u"Thirteenchars", 4},
      {"no bracket", u"", -9},
  };
  for (const Case& c : cases) {
    // The shift is the word's length minus 9: Zel gives 3 - 9 = -6 and Thirteenchars gives 13 - 9
    // = 4. Without a bracket the word is empty, hence -9.
    Brand b = brandOf(c.area);
    EXPECT_EQ(Text(c.word), Text(reinterpret_cast<const char16_t*>(b.word))) << c.area;
    EXPECT_EQ(c.shift, b.shift) << c.area;
  }
  // Bytes above 127 are taken as ISO-8859-1.
  Brand latin = brandOf("[Z\xe9l][ODBC ");
  EXPECT_EQ(0xe9, latin.word[1]);
}

struct Result {
  Text text;
  long long length;
  int rc;  // 0 success, 1 with info
};

// A platform driver call: writes text into a buffer of `length` (units or
// bytes), cut as ODBC cuts, and reports the full length.
int platformWrite(const Text& text, unit* buffer, long long length, bool bytes, long long* outLength) {
  *outLength = static_cast<long long>(text.size()) * (bytes ? 2 : 1);
  long long capacity = bytes ? length / 2 : length;
  // Without room for even a terminator nothing is written, but the full length has already been
  // reported and the call answers with info.
  if (!buffer || capacity <= 0) return 1;
  size_t n = text.size();
  int rc = 0;
  // The comparison is >= because the terminator needs a unit: 13 characters in a capacity of 13
  // are cut to 12.
  if (static_cast<long long>(n) >= capacity) {
    n = static_cast<size_t>(capacity - 1);
    rc = 1;
  }
  for (size_t i = 0; i < n; ++i) buffer[i] = text[i];
  buffer[n] = 0;
  return rc;
}

// Plays one complete call. The prepare step receives the addresses of buffer and length, so the
// driver writes wherever those point afterwards, and the replace step must follow to bring the
// result back. Zero callerUnits becomes a null buffer, and lengths in bytes are halved for the
// result.
Result throughSwap(const Brand& brand, const Text& platform, long long callerUnits, bool bytes) {
  Text caller(static_cast<size_t>(callerUnits > 0 ? callerUnits : 1), u'#');
  unit* buffer = callerUnits > 0 ? units(caller) : nullptr;
  long long length = callerUnits * (bytes ? 2 : 1);
  mapper::VendorWordSwap swap;
  mapper::prepareVendorWordSwap(&swap, brand, &buffer, &length, 1, bytes);
  long long got = 0;
  int rc = platformWrite(platform, buffer, length, bytes, &got);
  // A nonzero answer means the rewritten text was cut, which turns a plain success into success
  // with info.
  if (mapper::replaceVendorWord(&swap, brand, &got)) rc = 1;
  Result r{Text(), bytes ? got / 2 : got, rc};
  // Reads the caller's own memory up to the terminator, not the buffer the driver may have been
  // given.
  if (callerUnits > 0) r.text = Text(reinterpret_cast<const char16_t*>(caller.c_str()));
  return r;
}

TEST(MapperVendorWord, RewriteIsBoundedByTheCallersBuffer) {
  const Text bracketed = u"[Stubvendr][SQL Server]Invalid object name 'x'.";
  const Text plain = u"General failure";
  for (const char* area : {"[Zel][ODBC ", "[Ninechars][ODBC ", "[Thirteenchars][ODBC "}) {
    Brand brand = brandOf(area);
    Text word(reinterpret_cast<const char16_t*>(brand.word));
    for (bool withBracket : {true, false}) {
      const Text& platform = withBracket ? bracketed : plain;
      // The leading bracket and nine-letter word are 10 characters, so substr(10) starts at the
      // closing bracket. Messages without the bracket, and brands with shift 0, are expected back
      // unchanged.
      Text rewritten = withBracket && brand.shift != 0 ? u"[" + word + platform.substr(10) : platform;
      // One more unit for the terminator. With Zel the 47-character message shrinks to 41, so 42
      // is the smallest size that fits and 41 already cuts.
      long long fit = static_cast<long long>(rewritten.size()) + 1;
      for (long long size : {0LL, 1LL, fit - 1, fit, 600LL}) {
        for (bool bytes : {false, true}) {
          SCOPED_TRACE(testing::Message() << area << " bracket=" << withBracket << " size=" << size
                                          << " bytes=" << bytes);
          Result r = throughSwap(brand, platform, size, bytes);
          if (size == 0) {
            // Only the length: it moves with a longer brand, else it is the
            // platform's.
            long long expected = static_cast<long long>(platform.size()) + (brand.shift > 0 ? brand.shift : 0);
            EXPECT_EQ(expected, r.length);
            continue;
          }
          bool fits = size >= fit;
          EXPECT_EQ(fits ? rewritten : rewritten.substr(0, static_cast<size_t>(size - 1)), r.text);
          EXPECT_EQ(fits ? 0 : 1, r.rc);
          // The platform's buffer held the whole bracket: the length is the
          // rewritten text's.
          if (size - brand.shift > 11 || brand.shift == 0) {
            // The bracketed word is 11 characters and needs a terminator as well. With Zel and a
            // size of 1 the sum is 1 + 6 = 7, too small to see the bracket, so the length is not
            // checked there.
            EXPECT_EQ(static_cast<long long>(rewritten.size()), r.length);
          }
        }
      }
    }
  }
}

TEST(MapperVendorWord, NoTextBufferAndShortBrandLeavesTheLengthAlone) {
  Brand brand = brandOf("[Zel][ODBC ");
  mapper::VendorWordSwap swap;
  unit* buffer = nullptr;
  long long length = 0;
  mapper::prepareVendorWordSwap(&swap, brand, &buffer, &length, 1, 0);
  // With no text to rewrite and a brand that is not longer, the swap stays inactive and
  // replaceVendorWord must pass the reported 40 through.
  EXPECT_EQ(0, swap.active);
  long long got = 40;
  EXPECT_EQ(0, mapper::replaceVendorWord(&swap, brand, &got));
  EXPECT_EQ(40, got);
}

TEST(MapperDiagList, RecordSelection) {
  struct Case {
    long number;
    unsigned long count;
    int memory;
    long expected;
  } cases[] = {
      {0, 2, 0, -1}, {-3, 2, 1, -1}, {1, 2, 0, 1}, {2, 2, 0, 2}, {3, 2, 0, -1},
      {1, 2, 1, 0},  {2, 2, 1, 1},   {3, 2, 1, 2}, {4, 2, 1, -1}, {1, 0, 1, 0}, {1, 0, 0, -1},
  };
  // With the memory flag set, an additional record comes first: number 1 gives 0 and the others
  // move down by one, so 3 of 2 records gives 2. Without it numbers 1 to count map to themselves.
  // Anything outside gives -1.
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, mapper::selectDiagRecord(c.number, c.count, c.memory))
        << c.number << "/" << c.count << "/" << c.memory;
}

TEST(MapperDiagList, TextCopyOut) {
  Text text = u"Out Of Memory";  // 13 characters
  Text buffer(32, u'#');
  long long n = 0;
  // A null buffer is a plain length query and succeeds, whereas a real buffer of size 0 counts as
  // cut and returns 1.
  EXPECT_EQ(0, mapper::copyDiagTextChars(units(text), nullptr, 0, &n));
  EXPECT_EQ(13, n);
  EXPECT_EQ(1, mapper::copyDiagTextChars(units(text), units(buffer), 0, &n));
  EXPECT_EQ(1, mapper::copyDiagTextChars(units(text), units(buffer), 13, &n));
  EXPECT_EQ(Text(u"Out Of Memor"), Text(buffer.c_str()));
  EXPECT_EQ(0, mapper::copyDiagTextChars(units(text), units(buffer), 14, &n));
  EXPECT_EQ(text, Text(buffer.c_str()));
  // Bytes: a buffer of at most one byte gets nothing.
  buffer.assign(32, u'#');
  EXPECT_EQ(1, mapper::copyDiagTextBytes(units(text), units(buffer), 1, &n));
  EXPECT_EQ(26, n);
  EXPECT_EQ(u'#', buffer[0]);
  // An odd byte count is rounded down: 27 bytes are 13 units, 12 characters and the terminator.
  // The full text needs 28, while the reported length of 26 leaves the terminator out.
  EXPECT_EQ(1, mapper::copyDiagTextBytes(units(text), units(buffer), 27, &n));
  EXPECT_EQ(Text(u"Out Of Memor"), Text(buffer.c_str()));
  EXPECT_EQ(0, mapper::copyDiagTextBytes(units(text), units(buffer), 28, &n));
  EXPECT_EQ(text, Text(buffer.c_str()));
}

TEST(MapperDiagList, FinalReturnCode) {
  struct Case {
    unsigned long errors, warnings;
    int rc, expected;
  } cases[] = {
      {0, 0, 0, 0},   {0, 1, 0, 1},     {0, 1, 100, 100}, {0, 1, 99, 99},
      {1, 0, 0, -1},  {1, 3, 100, -1},  {0, 2, 1, 1},     {0, 0, -1, -1},
  };
  // Any error gives -1 whatever the call returned. Warnings turn a 0 into 1 but leave other codes
  // such as 99 and 100 as they are, so the caller still sees them.
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, mapper::finalReturnCodeFor(c.errors, c.warnings, c.rc))
        << c.errors << "/" << c.warnings << "/" << c.rc;
}

}  // namespace
