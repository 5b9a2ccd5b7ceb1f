// The date/time parameter rewrite's rules that need no Windows call: which
// binding is rewritten, the text sent for each input value, the copy of
// output text back into the application's buffers, and the layout of the
// own storage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "windows/mapper/rewrite/param_text.h"

using namespace mapper;

namespace {

// Neighbouring rows differ in one field to show that each of the three inputs matters: characters
// for a timestamp stay plain at size 20 and become text at 21, and a time structure is sent as
// text for a timestamp but gets kKindTimestamp for a time.
TEST(MapperParamText, BindingKinds) {
  struct Case {
    int cType, sqlType;
    std::uint64_t size;
    short kind;
  } cases[] = {
      {kCTypeDate, kSqlTypeDate, 10, kKindText},
      {kCTypeTime, kSqlTypeTimestamp, 27, kKindText},
      {kCTypeTime, kSqlTypeTime, 8, kKindTimestamp},
      {kCTypeTimestamp, kSqlVarchar, 30, kKindText},
      {kCTypeTimestamp, kSqlWVarchar, 30, kKindText},
      {kCChar, kSqlTypeTimestamp, 20, kKindPlain},
      {kCChar, kSqlTypeTimestamp, 21, kKindText},
      {kCWChar, kSqlTypeDate, 10, kKindText},
      {4 /* SQL_C_LONG */, kSqlTypeDate, 10, kKindTimestamp},
      {4, 4 /* SQL_INTEGER */, 10, kKindPlain},
      {kCChar, kSqlVarchar, 30, kKindPlain},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.kind, paramBindingKind(c.cType, c.sqlType, c.size)) << c.cType << " " << c.sqlType << " " << c.size;
}

// One row of the input test. The row owns the value's bytes, so the pointer handed to
// convertParamValue stays valid for the whole loop.
struct InputCase {
  const char* name;
  int cType, sqlType, target;
  std::vector<unsigned char> value;
  // When this is false the indicator field must not be read: the binary row without an indicator
  // carries 0 there and still converts as a whole structure, while an indicator of 15 is refused
  // as too short.
  bool hasIndicator;
  ParamLength indicator;
  int message;
  std::string text;
  // -100 stands for "the size of text". The null, default and ignored rows expect their own
  // negative code back instead, and rows that expect a message hold a 0 that is not compared.
  ParamLength length;  // when not the text's length
};

// Copies the bytes out, so the callers below can pass a local structure that ends with their
// return.
std::vector<unsigned char> raw(const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  return std::vector<unsigned char>(b, b + n);
}
// The casts are needed because braces refuse narrowing from int and unsigned. No range is checked
// here or in the two builders below, so a row can hold impossible fields such as hour 24 or month
// 100.
std::vector<unsigned char> date(int y, unsigned m, unsigned d) {
  DateValue v{static_cast<std::int16_t>(y), static_cast<std::uint16_t>(m), static_cast<std::uint16_t>(d)};
  return raw(&v, sizeof v);
}
std::vector<unsigned char> time(unsigned h, unsigned m, unsigned s) {
  TimeValue v{static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(m), static_cast<std::uint16_t>(s)};
  return raw(&v, sizeof v);
}
std::vector<unsigned char> stamp(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                                 std::uint32_t f) {
  TimestampValue v{static_cast<std::int16_t>(y), static_cast<std::uint16_t>(mo), static_cast<std::uint16_t>(d),
                   static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(mi), static_cast<std::uint16_t>(s), f};
  return raw(&v, sizeof v);
}
// Appends a terminator for the rows that pass kNts or no indicator. A counted indicator does not
// include it: with 5, only "2010-" of "2010-05-06" is taken.
std::vector<unsigned char> chars(const std::string& s) {
  std::vector<unsigned char> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}
// Two bytes for each UTF-16 unit, then a two-byte terminator. Wide indicators count bytes as well,
// so the 16 characters of {d '2010-05-06'} need an indicator of 32.
std::vector<unsigned char> wide(const std::u16string& s) {
  std::vector<unsigned char> v = raw(s.data(), s.size() * 2);
  v.push_back(0);
  v.push_back(0);
  return v;
}

// Fractions go out in steps of 100 ns with trailing zeros dropped: 123400000 gives .1234, 100
// gives .0000001, and 5 ns is refused because seven digits cannot hold it. A field too wide for
// its place becomes asterisks, as with year 10000 or second 123. Narrowing works per UTF-16 unit,
// so the emoji, a surrogate pair, yields two of the four question marks.
TEST(MapperParamText, InputValuesBecomeTheTextsThePlatformGets) {
  // Six characters more than a text keeps: 34 and a terminator fill the 35 bytes that the layout
  // tests reckon for each text.
  const std::string forty(40, '7');
  const InputCase cases[] = {
      {"date", kCTypeDate, kSqlTypeDate, 0, date(2010, 5, 6), true, 6, 0, "2010-05-06 00:00:00", -100},
      {"time to a time target", kCTypeTime, kSqlTypeTimestamp, kSqlTypeTime, time(7, 8, 9), true, 6, 0, "07:08:09",
       -100},
      {"time without a target", kCTypeTime, kSqlTypeTimestamp, 0, time(7, 8, 9), false, 0, 0, "0000-00-00 07:08:09",
       -100},
      {"fraction kept", kCTypeTimestamp, kSqlTypeTimestamp, 0, stamp(2010, 5, 6, 7, 8, 9, 123400000), true, 16, 0,
       "2010-05-06 07:08:09.1234", -100},
      {"seven digits", kCTypeTimestamp, kSqlTypeTimestamp, 0, stamp(2010, 5, 6, 7, 8, 9, 100), true, 16, 0,
       "2010-05-06 07:08:09.0000001", -100},
      {"timestamp to a time target", kCTypeTimestamp, kSqlTypeTimestamp, kSqlTypeTime,
       stamp(2010, 5, 6, 7, 8, 9, 500000000), true, 16, 0, "07:08:09.5", -100},
      {"5 ns", kCTypeTimestamp, kSqlTypeTimestamp, 0, stamp(2010, 5, 6, 7, 8, 9, 5), true, 16, kMsgDateTimeOverflow,
       "", 0},
      {"zero time to a date", kCTypeTimestamp, kSqlTypeDate, 0, stamp(2010, 5, 6, 0, 0, 0, 0), true, 16, 0,
       "2010-05-06", -100},
      {"time of day to a date", kCTypeTimestamp, kSqlTypeDate, 0, stamp(2010, 5, 6, 23, 59, 59, 0), true, 16,
       kMsgDateTimeOverflow, "", 0},
      {"impossible time to a date", kCTypeTimestamp, kSqlTypeDate, 0, stamp(2010, 5, 6, 24, 0, 0, 0), true, 16,
       kMsgInvalidDateTime, "", 0},
      {"date for a time", kCTypeDate, kSqlTypeTime, 0, date(2010, 5, 6), true, 6, kMsgRestrictedType, "", 0},
      {"time for a date", kCTypeTime, kSqlTypeDate, 0, time(1, 2, 3), true, 6, kMsgRestrictedType, "", 0},
      {"overflow marks", kCTypeTimestamp, kSqlTypeTimestamp, 0, stamp(10000, 100, 6, 7, 8, 123, 1000000000u), true,
       16, 0, "****-**-06 07:08:**.*******", -100},
      {"date escape", kCChar, kSqlTypeDate, 0, chars("{d '2010-05-06'}"), true, kNts, 0, "2010-05-06", -100},
      {"timestamp escape, no blank", kCChar, kSqlTypeTimestamp, 0, chars("{TS'2010-05-06 01:02:03'  }"), false, 0, 0,
       "2010-05-06 01:02:03", -100},
      {"other escape whole", kCChar, kSqlTypeDate, 0, chars("{x '1'}"), true, kNts, 0, "{x '1'}", -100},
      {"escape with a third token whole", kCChar, kSqlTypeDate, 0, chars("{d '1' x}"), true, kNts, 0, "{d '1' x}",
       -100},
      {"40 characters cut to 34", kCChar, kSqlTypeDate, 0, chars(forty), true, 40, 0, forty.substr(0, 34), -100},
      {"indicator counts", kCChar, kSqlTypeDate, 0, chars("2010-05-06"), true, 5, 0, "2010-", -100},
      {"wide escape, indicator in bytes", kCWChar, kSqlTypeDate, 0, wide(u"{d '2010-05-06'}"), true, 32, 0,
       "2010-05-06", -100},
      {"wide narrowed to ASCII", kCWChar, kSqlTypeDate, 0, wide(u"a\u0131\u03a9\U0001F600b"), true, kNts, 0, "a????b",
       -100},
      {"binary too short", kCBinary, kSqlTypeTimestamp, 0, stamp(2010, 5, 6, 7, 8, 9, 0), true, 15,
       kMsgValueTooShort, "", 0},
      {"binary without an indicator is the structure", kCBinary, kSqlTypeTimestamp, 0, stamp(2010, 5, 6, 7, 8, 9, 0),
       false, 0, 0, "2010-05-06 07:08:09", -100},
      {"default as a date", kCDefault, kSqlTypeDate, 0, date(2010, 5, 6), true, 6, 0, "2010-05-06 00:00:00", -100},
      {"null", kCTypeDate, kSqlTypeDate, 0, date(2010, 5, 6), true, kNullData, 0, "", kNullData},
      {"default parameter", kCTypeDate, kSqlTypeDate, 0, date(2010, 5, 6), true, kDefaultParam, 0, "", kDefaultParam},
      {"ignored", kCChar, kSqlTypeDate, 0, chars("x"), true, kIgnore, 0, "", kIgnore},
      {"data at execution", kCChar, kSqlTypeDate, 0, chars("x"), true, -2, kMsgParamGeneral, "", 0},
      {"negative length", kCChar, kSqlTypeDate, 0, chars("x"), true, -7, kMsgParamGeneral, "", 0},
      {"length at execution", kCChar, kSqlTypeDate, 0, chars("x"), true, -110, kMsgParamGeneral, "", 0},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The last member is the buffer length. With 0 it puts no limit on the search for the
    // terminator, as the kNts rows are still read whole.
    ParamInput in{c.cType, c.sqlType, c.target, c.value.data(), c.hasIndicator, c.indicator, 0};
    ParamText out;
    // Filled with a nonzero byte so that a length left unset or a missing terminator shows up
    // instead of passing as zero.
    std::memset(&out, 0x5a, sizeof out);
    ASSERT_EQ(c.message, convertParamValue(in, &out));
    // After a refusal the output is not looked at, so the contents of out are left open in that
    // case.
    if (c.message) continue;
    ParamLength expectedLength = c.length == -100 ? static_cast<ParamLength>(c.text.size()) : c.length;
    EXPECT_EQ(expectedLength, out.length);
    // A negative length is a code for null, default or ignored and has no text to compare.
    if (out.length >= 0) {
      EXPECT_EQ(c.text, std::string(out.text));
    }
  }
}

TEST(MapperParamText, TerminatedTextStaysWithinTheBufferLength) {
  // Eight characters with no zero after them. As no indicator is given, the length has to come
  // from the search for a terminator, which must stop at the buffer length of 8 or it would run
  // off the array.
  char unterminated[8] = {'2', '0', '1', '0', '-', '0', '5', '-'};
  ParamInput in{kCChar, kSqlTypeDate, 0, unterminated, false, 0, sizeof unterminated};
  ParamText out;
  ASSERT_EQ(0, convertParamValue(in, &out));
  EXPECT_EQ("2010-05-", std::string(out.text));
}

TEST(MapperParamText, OutputTextIntoTheApplicationsBuffers) {
  // Timestamp, date and time structures.
  TimestampValue ts{};
  ParamLength ind = 0;
  // Starts at a value no case expects, so the checks for 0 prove that a successful call sets the
  // warning itself.
  int warning = -1;
  const char* full = "2010-05-06 07:08:09.1234567";
  ASSERT_EQ(0, returnParamValue(full, 27, ParamOutput{kCTypeTimestamp, &ts, &ind, 16}, &warning));
  EXPECT_EQ(0, warning);
  EXPECT_EQ(16, ind);
  EXPECT_EQ(2010, ts.year);
  EXPECT_EQ(6, ts.day);
  EXPECT_EQ(9, ts.second);
  // Seven digits count units of 100 ns, so 1234567 becomes 123456700 ns.
  EXPECT_EQ(123456700u, ts.fraction);

  DateValue d{};
  // Passing 19 of the 27 characters ends the text before its fraction, so the warning here comes
  // from 07:08:09 alone.
  ASSERT_EQ(0, returnParamValue(full, 19, ParamOutput{kCTypeDate, &d, &ind, 6}, &warning));
  EXPECT_EQ(kMsgFractionDropped, warning);  // the time of day is dropped
  EXPECT_EQ(6, ind);
  EXPECT_EQ(5, d.month);
  ASSERT_EQ(0, returnParamValue("2010-05-06", 10, ParamOutput{kCTypeDate, &d, &ind, 6}, &warning));
  EXPECT_EQ(0, warning);

  TimeValue t{};
  // TimeValue has no fraction field, so the .5 is lost and reported; the same time without a
  // fraction gives no warning below.
  ASSERT_EQ(0, returnParamValue("07:08:09.5", 10, ParamOutput{kCTypeTime, &t, &ind, 6}, &warning));
  EXPECT_EQ(kMsgFractionDropped, warning);
  EXPECT_EQ(8, t.minute);
  ASSERT_EQ(0, returnParamValue("07:08:09", 8, ParamOutput{kCTypeTime, &t, &ind, 6}, &warning));
  EXPECT_EQ(0, warning);

  // Text in no known form: the structure stays, the row reads as null.
  for (const char* bad : {"2010-05-06T07:08:09", "garbage", "2010-05-06 07:08:09,5", "2010/05/06", "7:08:09"}) {
    SCOPED_TRACE(bad);
    // Each field is nonzero and different from the others, so even a partial write would show in
    // the byte comparison.
    TimestampValue before{1, 2, 3, 4, 5, 6, 7};
    TimestampValue kept = before;
    // The previous pass left kNullData here. Without the reset, a later text could pass without
    // the indicator being written.
    ind = 0;
    ASSERT_EQ(0, returnParamValue(bad, static_cast<ParamLength>(std::strlen(bad)),
                                  ParamOutput{kCTypeTimestamp, &kept, &ind, 16}, &warning));
    // Unreadable text is reported through the warning while the call itself returns 0, so a caller
    // that looks only at the result would miss it.
    EXPECT_EQ(kMsgInvalidDateTime, warning);
    EXPECT_EQ(kNullData, ind);
    EXPECT_EQ(0, std::memcmp(&before, &kept, sizeof kept));
  }
}

// Binary and default outputs take the structure of the SQL type, never
// more than the buffer length (a shorter buffer gets the structure's first
// bytes, the full size in the indicator and the cut warning).
TEST(MapperParamText, OutputStructuresForBinaryAndDefault) {
  // Holds a date, a time of day and a fraction, so the two smaller structures must each drop
  // something and only the timestamp rows with enough room expect no warning.
  const char* text = "2010-05-06 07:08:09.5";
  struct Case {
    const char* name;
    int cType, sqlType;
    ParamLength bufferLength;
    // Only one warning comes back, and the cut wins: the date rows with buffer lengths 0 and -1
    // also lose the time of day, yet expect kMsgTextCut.
    int warning;
    ParamLength indicator;
    // Bytes the call may change. It differs from the indicator when the buffer is short: 10
    // written of a 16-byte structure.
    std::size_t written;
  } cases[] = {
      {"binary date", kCBinary, kSqlTypeDate, 6, kMsgFractionDropped, 6, 6},
      {"default date", kCDefault, kSqlTypeDate, 6, kMsgFractionDropped, 6, 6},
      {"binary timestamp", kCBinary, kSqlTypeTimestamp, 16, 0, 16, 16},
      {"default timestamp in a larger buffer", kCDefault, kSqlTypeTimestamp, 40, 0, 16, 16},
      {"binary time", kCBinary, kSqlTypeTime, 6, kMsgFractionDropped, 6, 6},
      {"binary timestamp, short buffer", kCBinary, kSqlTypeTimestamp, 10, kMsgTextCut, 16, 10},
      {"default date, no room", kCDefault, kSqlTypeDate, 0, kMsgTextCut, 6, 0},
      {"binary date, negative buffer length", kCBinary, kSqlTypeDate, -1, kMsgTextCut, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than the largest buffer length in the table, 40, so there are always guard bytes past
    // the stated end.
    unsigned char buffer[64];
    std::memset(buffer, 0x5a, sizeof buffer);
    ParamLength ind = 0;
    int warning = -1;
    ParamOutput out{c.cType, buffer, &ind, c.bufferLength};
    // kCBinary and kCDefault name no structure themselves, so the SQL type has to select it.
    out.sqlType = c.sqlType;
    ASSERT_EQ(0, returnParamValue(text, 21, out, &warning));
    EXPECT_EQ(c.warning, warning);
    EXPECT_EQ(c.indicator, ind);
    // Starts at the bytes written, not at the buffer length, so the row with 40 bytes also proves
    // that bytes 16 to 39 stay as they were.
    for (std::size_t i = c.written; i < sizeof buffer; ++i) ASSERT_EQ(0x5a, buffer[i]) << i;
    if (c.written == 16) {
      TimestampValue v;
      std::memcpy(&v, buffer, sizeof v);
      EXPECT_EQ(2010, v.year);
      EXPECT_EQ(9, v.second);
      EXPECT_EQ(500000000u, v.fraction);
    } else if (c.written == 6 && c.sqlType == kSqlTypeTime) {
      TimeValue v;
      std::memcpy(&v, buffer, sizeof v);
      EXPECT_EQ(7, v.hour);
      EXPECT_EQ(9, v.second);
    } else if (c.written == 6) {
      DateValue v;
      std::memcpy(&v, buffer, sizeof v);
      EXPECT_EQ(2010, v.year);
      EXPECT_EQ(6, v.day);
    } else if (c.written == 10) {
      // The first five 16-bit fields in little-endian order: 2010 is 0x07DA, stored as da 07, then
      // 5, 6, 7 and 8. The second and the fraction are cut off. Rows that write nothing match no
      // branch and rest on the guard loop above.
      EXPECT_EQ(0, std::memcmp(buffer, "\xda\x07\x05\x00\x06\x00\x07\x00\x08\x00", 10));
    }
  }
}

TEST(MapperParamText, OutputTextIntoCharacterBuffers) {
  const char* text = "2010-05-06 07:08:09";
  struct Case {
    const char* name;
    int cType;
    // Counted in bytes, terminator included. Wide text uses whole units only: 39 bytes hold 19
    // units, which is 18 characters and the terminator, and 3 bytes hold just the terminator.
    ParamLength bufferLength;
    // The length reported for the text, which may exceed what is there: in the last row it is 40
    // for 19 characters, so the text is copied as far as it goes, the cut warning is set and the
    // indicator keeps 40.
    ParamLength ownLength;
    int warning;
    // The full length in bytes even after a cut, so 19 characters give 38 for wide text.
    ParamLength indicator;
    std::u16string expected;  // what the buffer holds (narrow texts widened)
  } cases[] = {
      {"fits", kCChar, 20, 19, 0, 19, u"2010-05-06 07:08:09"},
      {"10-byte buffer: 9 characters", kCChar, 10, 19, kMsgTextCut, 19, u"2010-05-0"},
      {"no room", kCChar, 0, 19, kMsgTextCut, 19, u"untouched"},
      {"negative buffer length", kCChar, -1, 19, kMsgTextCut, 19, u"untouched"},
      {"wide fits", kCWChar, 40, 19, 0, 38, u"2010-05-06 07:08:09"},
      {"wide cut", kCWChar, 10, 19, kMsgTextCut, 38, u"2010"},
      {"wide, exact room", kCWChar, 40, 19, 0, 38, u"2010-05-06 07:08:09"},
      {"wide, odd buffer a byte short", kCWChar, 39, 19, kMsgTextCut, 38, u"2010-05-06 07:08:0"},
      {"wide, room for the terminator only", kCWChar, 3, 19, kMsgTextCut, 38, u""},
      {"longer than the own text", kCChar, 100, 40, kMsgTextCut, 40, u"2010-05-06 07:08:09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zero fill supplies the terminator, since only the 19 characters are copied in.
    char own[35] = {};
    std::memcpy(own, text, 19);
    unsigned char buffer[128];
    std::memset(buffer, 0x5a, sizeof buffer);
    // The size of "untouched" with its terminator: 10 narrow bytes or 20 wide ones. The rows with
    // a buffer length of 0 or -1 expect to read this word back.
    size_t preset = c.cType == kCChar ? 10 : 20;
    // The cast gives both arms a common type; pointers to char and char16_t have none.
    std::memcpy(buffer, c.cType == kCChar ? static_cast<const void*>("untouched") : u"untouched", preset);
    ParamLength ind = 0;
    int warning = -1;
    ASSERT_EQ(0, returnParamValue(own, c.ownLength, ParamOutput{c.cType, buffer, &ind, c.bufferLength}, &warning));
    EXPECT_EQ(c.warning, warning);
    EXPECT_EQ(c.indicator, ind);
    std::u16string got;
    if (c.cType == kCChar)
      for (unsigned char* p = buffer; *p; ++p) got += static_cast<char16_t>(*p);
    else
      got = reinterpret_cast<const char16_t*>(buffer);
    EXPECT_EQ(c.expected, got);
    // Nothing is written beyond the buffer length.
    size_t limit = c.bufferLength > 0 ? static_cast<size_t>(c.bufferLength) : 0;
    // The preset word is not made of guard bytes, so the check begins after it when it reaches
    // further than the limit: with 3 bytes of wide room, at byte 20.
    for (size_t i = limit > preset ? limit : preset; i < sizeof buffer; ++i) ASSERT_EQ(0x5a, buffer[i]) << i;
  }
}

TEST(MapperParamText, OutputNullsAndIgnoredRows) {
  ParamLength ind = 5;
  int warning = -1;
  char value[4] = "abc";
  EXPECT_EQ(0, returnParamValue("", kNullData, ParamOutput{kCChar, value, &ind, 4}, &warning));
  EXPECT_EQ(kNullData, ind);
  // Without an indicator a null cannot be told to the application, so this is an error result and
  // not a warning. An empty text, which is not null, needs no indicator.
  EXPECT_EQ(kMsgIndicatorRequired, returnParamValue("", kNullData, ParamOutput{kCChar, value, nullptr, 4}, &warning));
  EXPECT_EQ(0, returnParamValue("", 0, ParamOutput{kCChar, value, nullptr, 4}, &warning));
  // Set again because the null call above overwrote it; an ignored row must leave the indicator
  // alone.
  ind = 5;
  EXPECT_EQ(0, returnParamValue("", kIgnore, ParamOutput{kCChar, value, &ind, 4}, &warning));
  EXPECT_EQ(5, ind);
  // One check for the four calls above, which were all given this buffer.
  EXPECT_STREQ("abc", value);
}

// With 8 bytes for a length and 35 for a text, two parameters need 86 bytes a row. A row size of
// 100 holds them in one shared buffer; 80 holds only the 70 bytes of text, so the buffer doubles
// and the texts move to its second half. 50 is too small for both texts but holds one length and
// one text (43), giving own buffers; 40 holds one text only, so these double. Below 35 nothing
// fits.
TEST(MapperParamLayout, PlacesOfTheKnownShapes) {
  struct Case {
    std::uint64_t setSize, rowSize, texts, index;
    int status;
    bool shared;
    // Lengths and texts are placed from the start of the buffer, for row 0 of the parameter given
    // by index. The overflow rows exceed 64 bits: 2^61 lengths of 8 bytes alone make 2^64.
    std::uint64_t bytes, lengthAt, textAt;
  } cases[] = {
      {3, 0, 1, 0, 0, false, 3 * 8 + 3 * 35, 0, 24},  // column-wise: lengths, then texts
      {0, 0, 1, 0, 0, false, 43, 0, 8},              // no set size: one row
      {2, 34, 1, 0, kMsgRowSizeTooSmall, false, 0, 0, 0},
      {2, 35, 1, 0, 0, true, 2 * 2 * 35, 0, 70},     // shared, doubled: texts in the second half
      {2, 100, 2, 1, 0, true, 200, 8, 16 + 35},      // shared: lengths, then texts in each row
      {2, 80, 2, 1, 0, true, 320, 8, 160 + 35},      // shared, doubled
      {2, 50, 2, 1, 0, false, 100, 0, 8},            // own rows of one length and one text
      {2, 40, 2, 1, 0, false, 160, 0, 80},           // own, doubled
      {std::uint64_t{1} << 62, 100, 1, 0, kLayoutOverflow, false, 0, 0, 0},
      {std::uint64_t{1} << 61, 0, 1, 0, kLayoutOverflow, false, 0, 0, 0},
      {1, 1000, std::uint64_t{1} << 60, 0, kLayoutOverflow, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.setSize << " x " << c.rowSize << ", " << c.texts);
    ParamLayout layout;
    ASSERT_EQ(c.status, computeParamLayout(c.setSize, c.rowSize, c.texts, &layout));
    if (c.status) continue;
    EXPECT_EQ(c.shared, layout.shared);
    // Which of the two sizes applies depends on shared, so a caller must test that flag first.
    EXPECT_EQ(c.bytes, c.shared ? layout.sharedBytes : layout.ownBytes);
    std::uint64_t lengthAt = 0, textAt = 0;
    placeParam(layout, c.index, &lengthAt, &textAt);
    EXPECT_EQ(c.lengthAt, lengthAt);
    EXPECT_EQ(c.textAt, textAt);
  }
}

// Every row of every text parameter gets its own length and text, inside
// its buffer and overlapping nothing else in it.
TEST(MapperParamLayout, NoOverlapAndNoOverrun) {
  // Row sizes run from 0, for column-wise, straight to 35, the smallest accepted, and then one by
  // one to 260. That passes the 215 bytes five parameters need in a row, so for five texts each of
  // the layouts, doubled or not, is reached.
  for (std::uint64_t rows : {1, 2, 3, 7})
    for (std::uint64_t texts = 1; texts <= 5; ++texts)
      for (std::uint64_t rowSize = 0; rowSize <= 260; rowSize = rowSize ? rowSize + 1 : 35) {
        ParamLayout layout;
        ASSERT_EQ(0, computeParamLayout(rows, rowSize, texts, &layout));
        std::uint64_t size = layout.shared ? layout.sharedBytes : layout.ownBytes;
        // Owner of each byte: parameter index + 1 (own buffers are separate).
        std::vector<std::vector<int>> owner(layout.shared ? 1 : texts, std::vector<int>(size, 0));
        for (std::uint64_t j = 0; j < texts; ++j) {
          std::uint64_t lengthAt, textAt;
          placeParam(layout, j, &lengthAt, &textAt);
          // In a shared buffer the parameters mark the same map, so a clash between two of them is
          // found; with own buffers each has a map to itself.
          auto& map = owner[layout.shared ? 0 : j];
          for (std::uint64_t r = 0; r < rows; ++r) {
            auto claim = [&](std::uint64_t at, std::uint64_t n) {
              // Must come before the marking: a failed ASSERT returns from the lambda, so the loop
              // below never indexes past the map. It leaves only the lambda, and the remaining
              // rows are still tried.
              ASSERT_LE(at + n, size) << rows << " " << rowSize << " " << texts << " " << j << " " << r;
              for (std::uint64_t b = at; b < at + n; ++b) {
                ASSERT_EQ(0, map[b]) << rows << " " << rowSize << " " << texts << " " << j << " " << r;
                // The mark is the same for every claimant, so a clash message names the later
                // parameter and row, not the earlier one.
                map[b] = 1;
              }
            };
            // The offsets belong to the parameter and the steps to the layout, so row r lies r
            // steps past row 0 for lengths and texts alike.
            claim(lengthAt + r * layout.lengthStep, kParamLengthBytes);
            claim(textAt + r * layout.textStep, kParamTextBytes);
          }
        }
      }
}

}  // namespace
