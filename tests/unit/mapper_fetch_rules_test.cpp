// The fetch rewrite's rules that need no Windows call: the choice of the
// platform's C type, the reading of fetched text into structures, the copy
// of fetched structures, varbinary padding, and the own storage of rebound
// columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "windows/mapper/rewrite/fetch_rules.h"

using namespace mapper;

namespace {

DateTimeColumnInfo record(int kind) {
  DateTimeColumnInfo r{};
  r.kind = static_cast<short>(kind);
  r.reportedType = static_cast<short>(kind == kColumnDate ? 91 : kind == kColumnTime ? 92 : 93);
  return r;
}

TEST(MapperFetchRules, ChooseDateTimeFetchTable) {
  // Columns: default, binary, date, time, timestamp.
  const int apps[5] = {kCDefault, kCBinary, kCTypeDate, kCTypeTime, kCTypeTimestamp};
  struct Row {
    int kind;
    bool fz;
    int fetch[5];
  } rows[] = {
      {kColumnDate, false, {91, 91, 91, 1, 93}},
      {kColumnTime, false, {1, 1, 1, 1, 1}},
      {kColumnDatetime2, false, {93, 93, 91, 92, 93}},
      {kColumnDatetimeOffset, false, {99, -2, 1, 1, 1}},
      {kColumnDatetimeOffset, true, {1, 1, 1, 1, 1}},
      {kColumnDate, true, {91, 91, 91, 1, 93}},  // FZ concerns datetimeoffset only
  };
  for (const Row& row : rows)
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(row.fetch[i], chooseDateTimeFetch(apps[i], record(row.kind), row.fz))
          << "kind " << row.kind << " fz " << row.fz << " app " << apps[i];
  // A column that is no date/time column, and C types never rebound.
  EXPECT_EQ(kCBinary, chooseDateTimeFetch(kCBinary, DateTimeColumnInfo{}, false));
  EXPECT_EQ(kCChar, chooseDateTimeFetch(kCChar, record(kColumnTime), false));
  EXPECT_EQ(kCWChar, chooseDateTimeFetch(kCWChar, record(kColumnDate), true));
}

TEST(MapperFetchRules, ElementSizes) {
  EXPECT_EQ(11u, fetchElementSize(kCChar, kColumnDate));
  EXPECT_EQ(17u, fetchElementSize(kCChar, kColumnTime));
  EXPECT_EQ(28u, fetchElementSize(kCChar, kColumnDatetime2));
  EXPECT_EQ(35u, fetchElementSize(kCChar, kColumnDatetimeOffset));
  for (int kind : {kColumnDate, kColumnTime, kColumnDatetime2, kColumnDatetimeOffset}) {
    EXPECT_EQ(6u, fetchElementSize(kCTypeDate, kind));
    EXPECT_EQ(6u, fetchElementSize(kCTypeTime, kind));
    EXPECT_EQ(16u, fetchElementSize(kCTypeTimestamp, kind));
    EXPECT_EQ(35u, fetchElementSize(kCBinary, kind));
  }
  EXPECT_EQ(6u, structureSize(kCTypeDate));
  EXPECT_EQ(16u, structureSize(kCTypeTimestamp));
  EXPECT_EQ(35u, structureSize(kCBinary));
  EXPECT_EQ(kCTypeDate, effectiveFetchType(kCBinary, kColumnDate, false));
  EXPECT_EQ(kCTypeTimestamp, effectiveFetchType(kCDefault, kColumnTime, false));
  EXPECT_EQ(kCTypeTime, effectiveFetchType(kCDefault, kColumnTime, true));
  EXPECT_EQ(kCTypeTimestamp, effectiveFetchType(kCBinary, kColumnDatetimeOffset, true));
  EXPECT_EQ(kCTypeDate, effectiveFetchType(kCTypeDate, kColumnDatetime2, true));
}

// One fetched text into each structure; the buffers around the structure
// are guarded, and a refused text leaves them untouched.
TEST(MapperFetchRules, TextToDateTimeStruct) {
  struct Case {
    int kind;
    const char* text;
    std::size_t available;  // 0: the whole text
    int cType;
    int message;
    bool warning;
    TimestampValue expect;  // the fields the structure type holds
  } cases[] = {
      // time(7) as a timestamp: date fields 0, fraction in nanoseconds.
      {kColumnTime, "13:45:10.1234567", 0, kCTypeTimestamp, 0, true, {0, 0, 0, 13, 45, 10, 123456700}},
      {kColumnTime, "13:45:10", 0, kCTypeTimestamp, 0, true, {0, 0, 0, 13, 45, 10, 0}},
      {kColumnTime, "13:45:10.5", 0, kCTypeTime, 0, true, {0, 0, 0, 13, 45, 10, 0}},  // dropped silently
      {kColumnTime, "13:45:10", 0, kCTypeDate, kMsgRestrictedType, false, {0, 0, 0, 0, 0, 0, 0}},
      {kColumnDate, "2024-02-29", 0, kCTypeTime, kMsgRestrictedType, false, {0, 0, 0, 0, 0, 0, 0}},
      {kColumnDate, "2024-02-29", 0, kCTypeTimestamp, 0, true, {2024, 2, 29, 0, 0, 0, 0}},
      {kColumnDate, "2024-02-29", 0, kCTypeDate, 0, true, {2024, 2, 29, 0, 0, 0, 0}},
      {kColumnDatetime2, "2010-05-06 07:08:09.123", 0, kCTypeDate, kMsgFractionDropped, true, {2010, 5, 6, 0, 0, 0, 0}},
      {kColumnDatetime2, "2010-05-06 00:00:00.000", 0, kCTypeDate, 0, true, {2010, 5, 6, 0, 0, 0, 0}},
      {kColumnDatetime2, "2010-05-06 07:08:09.123", 0, kCTypeTime, kMsgFractionDropped, true,
       {0, 0, 0, 7, 8, 9, 0}},
      {kColumnDatetime2, "2010-05-06 07:08:09", 0, kCTypeTime, 0, true, {0, 0, 0, 7, 8, 9, 0}},
      {kColumnDatetime2, "2010-05-06 07:08:09.1", 0, kCTypeTimestamp, 0, true, {2010, 5, 6, 7, 8, 9, 100000000}},
      // The offset ends the fraction and is ignored.
      {kColumnDatetimeOffset, "2010-05-06 07:08:09.1234567 +02:00", 0, kCTypeTimestamp, 0, true,
       {2010, 5, 6, 7, 8, 9, 123456700}},
      // Only the returned length is read: the fraction past it is not.
      {kColumnDatetime2, "2010-05-06 07:08:09.123", 21, kCTypeTimestamp, 0, true, {2010, 5, 6, 7, 8, 9, 100000000}},
      // Too short for its kind, or a field that is not digits: 185.
      {kColumnDatetime2, "2010-05-06 07:08:09", 18, kCTypeTimestamp, kMsgInvalidDateTime, false, {0, 0, 0, 0, 0, 0, 0}},
      {kColumnDatetime2, "2010-05-06", 0, kCTypeDate, kMsgInvalidDateTime, false, {0, 0, 0, 0, 0, 0, 0}},
      {kColumnDate, "2010-05-0", 0, kCTypeDate, kMsgInvalidDateTime, false, {0, 0, 0, 0, 0, 0, 0}},
      {kColumnTime, "13:45:1", 0, kCTypeTimestamp, kMsgInvalidDateTime, false, {0, 0, 0, 0, 0, 0, 0}},
      {kColumnTime, "", 0, kCTypeTimestamp, kMsgInvalidDateTime, false, {0, 0, 0, 0, 0, 0, 0}},
      {kColumnDate, "20x0-05-06", 0, kCTypeDate, kMsgInvalidDateTime, false, {0, 0, 0, 0, 0, 0, 0}},
      {kColumnDatetime2, "2010-05-06 07:0 :09", 0, kCTypeTimestamp, kMsgInvalidDateTime, false, {0, 0, 0, 0, 0, 0, 0}},
      {kColumnTime, "-3:45:10", 0, kCTypeTimestamp, kMsgInvalidDateTime, false, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as " + std::to_string(c.cType));
    std::size_t available = c.available ? c.available : std::strlen(c.text);
    // The text in a buffer of exactly its available bytes (no terminator),
    // so a read past them shows under the sanitizers.
    std::vector<char> text(c.text, c.text + available);
    unsigned char out[32];
    std::memset(out, 0xAB, sizeof out);
    ParamLength length = 77;
    FetchMessage m = textToDateTimeStruct(c.kind, text.data(), available, c.cType, out + 8, &length);
    EXPECT_EQ(c.message, m.number);
    if (c.message) {
      EXPECT_EQ(c.warning, m.warning);
    }
    std::size_t size = c.cType == kCTypeTimestamp ? 16 : 6;
    for (std::size_t i = 0; i < sizeof out; ++i) {
      if (i < 8 || i >= 8 + size || (c.message && !c.warning)) {
        ASSERT_EQ(0xAB, out[i]) << i;
      }
    }
    if (c.message && !c.warning) {
      EXPECT_EQ(77, length);
      continue;
    }
    EXPECT_EQ(static_cast<ParamLength>(size), length);
    if (c.cType == kCTypeDate) {
      DateValue d;
      std::memcpy(&d, out + 8, sizeof d);
      EXPECT_EQ(c.expect.year, d.year);
      EXPECT_EQ(c.expect.month, d.month);
      EXPECT_EQ(c.expect.day, d.day);
    } else if (c.cType == kCTypeTime) {
      TimeValue t;
      std::memcpy(&t, out + 8, sizeof t);
      EXPECT_EQ(c.expect.hour, t.hour);
      EXPECT_EQ(c.expect.minute, t.minute);
      EXPECT_EQ(c.expect.second, t.second);
    } else {
      TimestampValue v;
      std::memcpy(&v, out + 8, sizeof v);
      EXPECT_EQ(0, std::memcmp(&c.expect, &v, sizeof v))
          << v.year << "-" << v.month << "-" << v.day << " " << v.hour << ":" << v.minute << ":" << v.second << "."
          << v.fraction;
    }
  }
  // Without a length pointer nothing else is written.
  TimestampValue v{};
  EXPECT_EQ(0, textToDateTimeStruct(kColumnTime, "01:02:03", 8, kCTypeTimestamp, &v, nullptr).number);
  EXPECT_EQ(3, v.second);
}

TEST(MapperFetchRules, StructureCopyAndShortBuffers) {
  TimestampValue ts{2010, 5, 6, 7, 8, 9, 10};
  unsigned char out[24];
  struct Case {
    int cType;
    ParamLength octetLength;
    int message;
    std::size_t copied;
  } cases[] = {
      {kCBinary, 16, 0, 16},  {kCBinary, 24, 0, 16}, {kCBinary, 10, kMsgValueTooShort, 10},
      {kCDefault, 0, kMsgValueTooShort, 0}, {kCBinary, -5, kMsgValueTooShort, 0},
      {kCTypeTimestamp, 0, 0, 16},  // a structure type holds its structure by binding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cType) + " in " + std::to_string(c.octetLength));
    std::memset(out, 0xAB, sizeof out);
    ParamLength length = 0;
    EXPECT_EQ(c.message, copyFetchedStructure(c.cType, &ts, 16, out, c.octetLength, &length));
    EXPECT_EQ(16, length);
    EXPECT_EQ(0, std::memcmp(out, &ts, c.copied));
    for (std::size_t i = c.copied; i < sizeof out; ++i) ASSERT_EQ(0xAB, out[i]) << i;
  }
}

// Padding of a varbinary(4) value 0x0102 and its neighbours.
TEST(MapperFetchRules, PadVarbinary) {
  struct Case {
    int cType;
    std::string value;  // as the platform left it (bytes; wide text in UTF-16)
    ParamLength length;
    ParamLength octetLength;
    std::uint64_t columnSize;
    std::string expect;  // the element after padding, terminator included
    ParamLength expectLength;
  } cases[] = {
      {kCChar, std::string("0102\0", 5), 4, 20, 4, std::string("01020000\0", 9), 8},
      {kCBinary, std::string("\1\2", 2), 2, 10, 4, std::string("\1\2\0\0", 4), 4},
      // Padding stops at the buffer: text one short of its terminator.
      {kCChar, std::string("0102\0", 5), 4, 7, 4, std::string("010200\0", 7), 6},
      {kCBinary, std::string("\1\2", 2), 2, 3, 4, std::string("\1\2\0", 3), 3},
      // A cut value stays as the platform left it.
      {kCChar, std::string("01\0", 3), 4, 3, 4, std::string("01\0", 3), 4},
      {kCWChar, std::string("0\0001\0\0\0", 6), 4, 6, 4, std::string("0\0001\0\0\0", 6), 4},
      // Already full: nothing changes.
      {kCChar, std::string("01020304\0", 9), 8, 20, 4, std::string("01020304\0", 9), 8},
      // Wide hex text: UTF-16 zeros.
      {kCWChar, std::string("0\0001\0\0\0", 6), 4, 40, 2, std::string("0\0001\0000\0000\0\0\0", 10), 8},
      {kCWChar, std::string("0\0001\0\0\0", 6), 4, 9, 4, std::string("0\0001\0000\0\0\0", 8), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cType) + " length " + std::to_string(c.length) + " in " +
                 std::to_string(c.octetLength));
    // Two elements: the padded one is row 1; the buffer ends at its end.
    std::vector<unsigned char> buffer(2 * static_cast<std::size_t>(c.octetLength), 0xAB);
    std::memcpy(buffer.data() + c.octetLength, c.value.data(), c.value.size());
    ParamLength length = c.length;
    padVarbinaryValue(c.cType, buffer.data(), &length, c.columnSize, 1, c.octetLength);
    EXPECT_EQ(c.expectLength, length);
    EXPECT_EQ(c.expect, std::string(reinterpret_cast<char*>(buffer.data()) + c.octetLength, c.expect.size()));
    for (ParamLength i = 0; i < c.octetLength; ++i) ASSERT_EQ(0xAB, buffer[static_cast<std::size_t>(i)]);
  }
  // Null stays null; other C types are untouched.
  char text[8] = "ab";
  ParamLength null = -1, two = 2;
  padVarbinaryValue(kCChar, text, &null, 4, 0, 8);
  EXPECT_EQ(-1, null);
  padVarbinaryValue(kCTypeDate, text, &two, 4, 0, 8);
  EXPECT_EQ(2, two);
  EXPECT_STREQ("ab", text);
}

// The places of rebound columns of different element sizes in each layout.
TEST(MapperFetchLayout, PlacesOfMixedColumns) {
  // A timestamp structure (16) and a datetimeoffset text (35).
  const std::uint64_t sizes[2] = {16, 35};
  struct Case {
    std::uint64_t rows, rowSize;
    int status;
    bool shared;
    std::uint64_t bytes[2];  // shared buffer (both) or each own buffer
    std::uint64_t lengthAt[2], valueAt[2];
  } cases[] = {
      {3, 0, 0, false, {3 * 24, 3 * 43}, {0, 0}, {24, 24}},             // column-wise
      {1, 0, 0, false, {24, 43}, {0, 0}, {8, 8}},
      {2, 20, kMsgRowSizeTooSmall, false, {}, {}, {}},                  // below the largest element
      {2, 72, 0, true, {144, 144}, {0, 8}, {16, 32}},                   // shared: lengths, then values
      {2, 51, 0, true, {204, 204}, {0, 8}, {102, 118}},                 // shared, doubled
      {2, 48, 0, false, {96, 96}, {0, 0}, {8, 8}},                      // own rows of a length and a value
      {2, 36, 0, false, {72, 144}, {0, 0}, {8, 72}},                    // own; the text doubled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.rowSize);
    StorageLayout layout;
    ASSERT_EQ(c.status, computeStorageLayout(c.rows, c.rowSize, 2, 51, 35, &layout));
    if (c.status) continue;
    EXPECT_EQ(c.shared, layout.shared);
    std::uint64_t preceding = 0;
    for (int i = 0; i < 2; ++i) {
      StoragePlace place;
      ASSERT_EQ(0, placeStorageItem(layout, static_cast<std::uint64_t>(i), preceding, sizes[i], &place));
      preceding += sizes[i];
      EXPECT_EQ(c.bytes[i], c.shared ? layout.sharedBytes : place.ownBytes) << i;
      EXPECT_EQ(c.lengthAt[i], place.lengthOffset) << i;
      EXPECT_EQ(c.valueAt[i], place.elementOffset) << i;
    }
  }
  // Lengths are SQLLENs: a row narrower than one cannot hold the own
  // lengths, even for structures of 6 bytes.
  StorageLayout layout;
  EXPECT_EQ(kMsgRowSizeTooSmall, computeStorageLayout(4, 7, 1, 6, 6, &layout));
  EXPECT_EQ(0, computeStorageLayout(4, 8, 1, 6, 6, &layout));
  // Two date structures fit a 12-byte row, but their two lengths do not:
  // own buffers instead of the shared one.
  EXPECT_EQ(0, computeStorageLayout(4, 12, 2, 12, 6, &layout));
  EXPECT_FALSE(layout.shared);
  // Sizes that overflow.
  EXPECT_EQ(kLayoutOverflow, computeStorageLayout(std::uint64_t{1} << 62, 100, 1, 35, 35, &layout));
  EXPECT_EQ(0, computeStorageLayout(std::uint64_t{1} << 61, 0, 1, 16, 16, &layout));
  StoragePlace place;
  EXPECT_EQ(kLayoutOverflow, placeStorageItem(layout, 0, 0, 16, &place));
  EXPECT_EQ(kLayoutOverflow, computeStorageLayout(1, 100, std::uint64_t{1} << 62, 35, 35, &layout));
}

// Every row of every rebound column gets its own length and element inside
// its buffer, overlapping nothing, for mixed element sizes in every layout.
TEST(MapperFetchLayout, NoOverlapAndNoOverrun) {
  const std::uint64_t kinds[] = {6, 16, 11, 17, 28, 35};
  for (std::uint64_t rows : {1, 2, 3, 5})
    for (std::uint64_t columns = 1; columns <= 4; ++columns)
      for (std::uint64_t first = 0; first < 6; ++first) {
        std::vector<std::uint64_t> sizes;
        std::uint64_t total = 0, largest = 0;
        for (std::uint64_t j = 0; j < columns; ++j) {
          sizes.push_back(kinds[(first + j * 2) % 6]);
          total += sizes.back();
          largest = std::max(largest, sizes.back());
        }
        for (std::uint64_t rowSize = 0; rowSize <= 200; rowSize = rowSize ? rowSize + 1 : 6) {
          StorageLayout layout;
          int status = computeStorageLayout(rows, rowSize, columns, total, largest, &layout);
          if (rowSize && (rowSize < largest || rowSize < 8)) {
            ASSERT_EQ(kMsgRowSizeTooSmall, status) << rowSize;
            continue;
          }
          ASSERT_EQ(0, status);
          std::vector<std::vector<int>> owner(layout.shared ? 1 : columns);
          if (layout.shared) owner[0].assign(layout.sharedBytes, 0);
          std::uint64_t preceding = 0;
          for (std::uint64_t j = 0; j < columns; ++j) {
            StoragePlace place;
            ASSERT_EQ(0, placeStorageItem(layout, j, preceding, sizes[j], &place));
            preceding += sizes[j];
            auto& map = owner[layout.shared ? 0 : j];
            if (!layout.shared) map.assign(place.ownBytes, 0);
            for (std::uint64_t r = 0; r < rows; ++r) {
              auto claim = [&](std::uint64_t at, std::uint64_t n) {
                ASSERT_LE(at + n, map.size()) << rows << " " << rowSize << " " << columns << " " << j << " " << r;
                for (std::uint64_t b = at; b < at + n; ++b) {
                  ASSERT_EQ(0, map[b]) << rows << " " << rowSize << " " << columns << " " << j << " " << r;
                  map[b] = 1;
                }
              };
              claim(place.lengthOffset + r * place.lengthStep, sizeof(ParamLength));
              claim(place.elementOffset + r * place.elementStep, sizes[j]);
            }
          }
        }
      }
}

}  // namespace
