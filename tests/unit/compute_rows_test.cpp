// COMPUTE clause descriptions from ALTMETADATA and ALTNAME/ALTFMT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/tds/compute_rows.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The tests below write token bodies byte by byte, decode them into a ComputeList and check the
// resulting clauses. This context drives the ALTMETADATA cases, while Tds42 drives the
// ALTNAME/ALTFMT pair. Decoded clauses accumulate in the list, and FindComputeInfo and BeginAltRow
// then look them up by id.
TokenDecodeContext Tds7() {
  TokenDecodeContext ctx;
  ctx.capabilities = kSrvTds70 | 0x0800;
  return ctx;
}
TokenDecodeContext Tds42() {
  TokenDecodeContext ctx;
  ctx.capabilities = kSrvServer65;
  return ctx;
}

// Low byte first, whatever the host's byte order: 0x0102 becomes 02 01.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// An ALTMETADATA body: id, BY columns, then per column op, operand, user
// type, flags, type, its length bytes and a UTF-16 name.
struct AltColumn {
  uint8_t op;
  uint16_t operand;
  uint8_t type;
  Bytes lengths;
  std::u16string name;
};
// The body carries a BY count but no column count, so the tests pass the number of columns to the
// reader and the decoder separately. Length bytes are copied unchecked, which lets a test describe
// an invalid type. BY count and name length are single bytes, so neither may exceed 255.
Bytes AltMetadata(uint16_t id, const std::vector<uint16_t>& by, const std::vector<AltColumn>& cols) {
  Bytes b;
  Put16(b, id);
  b.push_back(uint8_t(by.size()));
  for (uint16_t c : by) Put16(b, c);
  for (const AltColumn& c : cols) {
    b.push_back(c.op);
    Put16(b, c.operand);
    Put16(b, 0);
    Put16(b, 1);
    b.push_back(c.type);
    b.insert(b.end(), c.lengths.begin(), c.lengths.end());
    b.push_back(uint8_t(c.name.size()));
    for (char16_t ch : c.name) Put16(b, ch);
  }
  return b;
}

std::u16string Name(const ComputeColumn& c) { return c.info.name; }

TEST(AltMetadata, SumAndAvgByOneColumn) {
  // Both names are empty so that the decoder has to supply "sum" and "avg" itself. The numeric
  // column has three length bytes, size 17, precision 38 and scale 6, and its reported length is
  // the precision, 38.
  Bytes body = AltMetadata(1, {2}, {{kAggSum, 3, kTdsIntN, {4}, u""},
                                    {kAggAvg, 4, kTdsNumericN, {17, 38, 6}, u""}});
  body.push_back(0xD3);  // the ALTROW that follows stays unread
  SpanByteReader reader(body.data(), body.size());
  std::vector<uint8_t> read;
  ASSERT_EQ(0, ReadAltMetadataBody(reader, 2, true, read));
  EXPECT_EQ(body.size() - 1, read.size());

  ComputeList list;
  ASSERT_EQ(0, DecodeAltMetadata(Tds7(), read.data(), read.size(), 2, list));
  ASSERT_EQ(1u, list.Count());
  const ComputeInfo& info = list.infos[0];
  EXPECT_EQ(1, info.computeId);
  EXPECT_EQ(2, info.columnCount);
  ASSERT_EQ(1, info.byCount);
  EXPECT_EQ(std::vector<uint16_t>{2}, info.byColumns);
  ASSERT_EQ(2u, info.columns.size());
  EXPECT_EQ(u"sum", Name(info.columns[0]));
  EXPECT_EQ(3, info.columns[0].operand);
  EXPECT_EQ(4, info.columns[0].info.head.type);
  EXPECT_EQ(u"avg", Name(info.columns[1]));
  EXPECT_EQ(2, info.columns[1].info.head.type);
  EXPECT_EQ(38, info.columns[1].info.head.length);
  // Addresses are compared, so the lookup must return the list's own element and not an equal
  // copy.
  EXPECT_EQ(&list.infos[0], FindComputeInfo(list, 1));
}

TEST(AltMetadata, ServerNamesWinAndAllOperatorsHaveNames) {
  // The last entry is an operator outside the known set, which yields an empty name and not an
  // error.
  const struct { uint8_t op; const char16_t* name; } ops[] = {
      {kAggAvg, u"avg"}, {kAggCount, u"cnt"}, {kAggMax, u"max"}, {kAggMin, u"min"}, {kAggSum, u"sum"},
      {kAggStdev, u"stdev"}, {kAggStdevp, u"stdevp"}, {kAggVar, u"var"}, {kAggVarp, u"varp"}, {0x99, u""},
  };
  for (auto o : ops) EXPECT_EQ(std::u16string(o.name), AggregateName(o.op));
  // kTdsInt4 has a fixed size, so no length byte follows the type.
  Bytes body = AltMetadata(1, {}, {{kAggMax, 1, kTdsInt4, {}, u"top"}});
  ComputeList list;
  ASSERT_EQ(0, DecodeAltMetadata(Tds7(), body.data(), body.size(), 1, list));
  EXPECT_EQ(u"top", Name(list.infos[0].columns[0]));
  EXPECT_TRUE(list.infos[0].byColumns.empty());
}

TEST(AltMetadata, MalformedBodiesLeaveTheListAlone) {
  Bytes good = AltMetadata(2, {1, 2}, {{kAggCount, 1, kTdsIntN, {4}, u"n"}});
  ComputeList list;
  // A clause already in the list makes the count check meaningful: a failed decode must neither
  // append to the list nor clear it.
  list.infos.push_back(ComputeInfo{});
  list.infos[0].computeId = 1;
  Bytes byOverrun = good;
  byOverrun[2] = 200;  // BY count beyond the body
  Bytes decimalTooLong = AltMetadata(2, {}, {{kAggSum, 1, kTdsDecimalN, {18, 38, 0}, u""}});
  // The order matters, because the loop singles out bad[2] by address. The first body loses the
  // last byte of its name, and the last one ends inside the 16-bit id.
  const Bytes bad[] = {Bytes(good.begin(), good.end() - 1), byOverrun, decimalTooLong, Bytes{1}};
  for (const Bytes& b : bad) {
    EXPECT_EQ(-1, DecodeAltMetadata(Tds7(), b.data(), b.size(), 1, list));
    EXPECT_EQ(1u, list.Count());
    SpanByteReader reader(b.data(), b.size());
    std::vector<uint8_t> read;
    // The decimal body has all its bytes and only its size of 18 is refused, so just the decoder
    // is required to reject it.
    if (&b != &bad[2]) {
      EXPECT_EQ(-1, ReadAltMetadataBody(reader, 1, true, read));
    }
  }
  // More columns than announced leaves bytes over.
  EXPECT_EQ(-1, DecodeAltMetadata(Tds7(), good.data(), good.size(), 0, list));
}

TEST(FindComputeInfo, IdsNumberTheClausesInOrder) {
  ComputeList list;
  for (int16_t id : {1, 2}) {
    Bytes b = AltMetadata(uint16_t(id), {}, {{kAggSum, 1, kTdsInt4, {}, u""}});
    ASSERT_EQ(0, DecodeAltMetadata(Tds7(), b.data(), b.size(), 1, list));
  }
  EXPECT_EQ(&list.infos[1], FindComputeInfo(list, 2));
  EXPECT_EQ(&list.infos[0], FindComputeInfo(list, 1));
  EXPECT_EQ(nullptr, FindComputeInfo(list, 3));
  // Ids start at 1, with id n expected at position n - 1, so 0 has no position to look at.
  EXPECT_EQ(nullptr, FindComputeInfo(list, 0));
  EXPECT_EQ(&list.infos[1], LastComputeInfo(list));

  // An id that does not match its position finds nothing.
  ComputeList odd;
  // Decoding accepts the ids out of order, but position 0 then holds id 2 and position 1 holds id
  // 1, so both lookups fail.
  for (int16_t id : {2, 1}) {
    Bytes b = AltMetadata(uint16_t(id), {}, {{kAggSum, 1, kTdsInt4, {}, u""}});
    ASSERT_EQ(0, DecodeAltMetadata(Tds7(), b.data(), b.size(), 1, odd));
  }
  EXPECT_EQ(nullptr, FindComputeInfo(odd, 1));
  EXPECT_EQ(nullptr, FindComputeInfo(odd, 2));

  // Set to a nonzero value so that the reset by FreeComputeInfoList can be seen.
  list.currentComputeId = 2;
  FreeComputeInfoList(list);
  EXPECT_EQ(0u, list.Count());
  EXPECT_EQ(0, list.currentComputeId);
  EXPECT_EQ(nullptr, LastComputeInfo(list));
}

TEST(AltNameAndFmt, Tds42PairDescribesTheClause) {
  ComputeList list;
  Bytes names = {1, 0, 0, 5, 't', 'o', 't', 'a', 'l'};  // id 1, an unnamed and a named column
  ASSERT_EQ(0, ReadAltName(Tds42(), names.data(), names.size(), list));
  ASSERT_EQ(1u, list.Count());
  EXPECT_EQ(2, list.infos[0].columnCount);

  Bytes fmt = {1, 0, 2};
  // Here the operand takes one byte, not the two of ALTMETADATA, and four zero bytes precede the
  // type. Only kTdsFltN adds a length byte, so the entries are 7 and 8 bytes long.
  const Bytes cols[] = {{kAggCount, 1, 0, 0, 0, 0, kTdsInt4}, {kAggSum, 2, 0, 0, 0, 0, kTdsFltN, 8}};
  for (const Bytes& c : cols) fmt.insert(fmt.end(), c.begin(), c.end());
  // The BY list closes the body: a count of 1, then column 3.
  fmt.push_back(1);
  fmt.push_back(3);
  ASSERT_EQ(0, ReadAltFmt(Tds42(), fmt.data(), fmt.size(), list));
  const ComputeInfo& info = list.infos[0];
  // ALTNAME left this column unnamed, so its name comes from the operator in ALTFMT; the next
  // column keeps the name sent for it.
  EXPECT_EQ(u"cnt", Name(info.columns[0]));
  EXPECT_EQ(u"total", Name(info.columns[1]));
  EXPECT_EQ(6, info.columns[1].info.head.type);
  EXPECT_EQ(2, info.columns[1].operand);
  EXPECT_EQ(std::vector<uint16_t>{3}, info.byColumns);

  // ALTFMT for a clause no ALTNAME described, or with a BY list past its end.
  Bytes unknown = fmt;
  unknown[0] = 2;
  EXPECT_EQ(-1, ReadAltFmt(Tds42(), unknown.data(), unknown.size(), list));
  Bytes byOverrun = fmt;
  // The second byte from the end is the BY count, which now claims nine columns where one byte
  // remains.
  byOverrun[byOverrun.size() - 2] = 9;
  EXPECT_EQ(-1, ReadAltFmt(Tds42(), byOverrun.data(), byOverrun.size(), list));
  // The failed call must leave the BY list from the earlier good ALTFMT in place.
  EXPECT_EQ(std::vector<uint16_t>{3}, list.infos[0].byColumns);

  // Id 2 with a name length of 7 but a single character behind it; no partial clause may be added.
  Bytes badNames = {2, 0, 7, 'x'};
  EXPECT_EQ(-1, ReadAltName(Tds42(), badNames.data(), badNames.size(), list));
  EXPECT_EQ(1u, list.Count());
}

}  // namespace

namespace {

TEST(BeginAltRow, FindsTheClauseAndResetsItsCursor) {
  ComputeList list;
  for (int16_t id : {1, 2}) {
    Bytes b = AltMetadata(uint16_t(id), {}, {{kAggSum, 1, kTdsInt4, {}, u""}});
    ASSERT_EQ(0, DecodeAltMetadata(Tds7(), b.data(), b.size(), 1, list));
  }
  // Moves the cursor off zero so that the reset in BeginAltRow shows.
  list.infos[1].columnCursor = 1;
  EXPECT_EQ(&list.infos[1], BeginAltRow(list, 2, false));
  EXPECT_EQ(0, list.infos[1].columnCursor);
  EXPECT_EQ(2, list.currentComputeId);
  EXPECT_EQ(&list.infos[0], BeginAltRow(list, 1, true));
  EXPECT_EQ(2, list.currentComputeId);  // a fetch does not switch the result
  // An unknown id returns null and must also leave the current compute id as it was.
  EXPECT_EQ(nullptr, BeginAltRow(list, 7, false));
  EXPECT_EQ(2, list.currentComputeId);
}

}  // namespace
