// Byte images of RPC requests: procedure names, parameters of every type
// class, NULLs, empty values, padding, bulk-load values and the outgoing
// message path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/odbc/connection_attributes.h"
#include "driver/tds/column_metadata.h"
#include "driver/tds/packet_io.h"
#include "driver/tds/rpc_writer.h"
#include "tests/unit/statement_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Widens each character to two bytes, low byte first with a zero high byte, so it suits plain
// ASCII only: "@p" gives '@', 0, 'p', 0. No length or terminator is added; callers prepend the
// length themselves.
Bytes Utf16(const char* s) {
  Bytes out;
  for (; *s != 0; ++s) {
    out.push_back(static_cast<uint8_t>(*s));
    out.push_back(0);
  }
  return out;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Starts each test on TDS 7 with no buffer. The first writer call that gets &buffer_ creates it,
// later calls append to it, and TearDown frees it while the statement passed to FreeByteBuffer
// still exists.
class RpcWriter : public StatementFixture {
 protected:
  void SetUp() override {
    StatementFixture::SetUp();
    Tds7(true);
  }
  void TearDown() override {
    FreeByteBuffer(Stmt(), &buffer_);
    StatementFixture::TearDown();
  }
  // Version and capability bit change together, so a test never runs with the two contradicting
  // each other.
  void Tds7(bool on) {
    Conn()->io.tdsVersion = on ? kTdsVersion70 : kTdsVersion42;
    if (on) Conn()->capabilityFlags |= kSrvTds70;
    else Conn()->capabilityFlags &= ~kSrvTds70;
  }
  void AnsiPadding(bool on) { Conn()->attributes[ConnectionAttributeSlot(kAttrAnsiNulls)] = on ? 1 : 0; }
  // Returns a copy, which stays valid after the buffer is freed. A buffer that was never created
  // reads as empty.
  Bytes Written() {
    if (buffer_ == nullptr) return {};
    return Bytes(buffer_->data, buffer_->data + buffer_->used);
  }
  // One parameter into a fresh buffer.
  Bytes Param(const SQLWCHAR* name, uint8_t type, const void* value, int32_t length, int32_t maxLength,
              uint8_t status = kRpcParamInput) {
    // Without this, the bytes of an earlier call would stand before the new parameter and break
    // the exact comparisons.
    FreeByteBuffer(Stmt(), &buffer_);
    EXPECT_EQ(0, WriteRpcParam(Stmt(), &buffer_, name, type, value, length, maxLength, status, 0));
    return Written();
  }
  ByteBuffer* buffer_ = nullptr;
};

// Only the pointer type changes and nothing is copied, so the string must outlive the call. It
// relies on SQLWCHAR being 16 bits wide.
const SQLWCHAR* WName(const char16_t* s) { return reinterpret_cast<const SQLWCHAR*>(s); }

TEST_F(RpcWriter, CursorCloseRequest) {
  ASSERT_EQ(0, WriteRpcName(Stmt(), &buffer_, 15, WName(u"sp_cursorclose"), 0));
  // The 15 given to WriteRpcName asks for spare room behind the name. The rest is the name itself,
  // 14 units or 28 bytes, plus two bytes of length and two of options.
  ASSERT_GE(buffer_->capacity, 15 + 28 + 4);
  const int32_t handle = 5;
  ASSERT_EQ(0, WriteRpcParam(Stmt(), &buffer_, nullptr, 0x38, &handle, 4, 4, kRpcParamInput, 0));
  // 0x0E is the name length in units, followed after the name by two option bytes. The parameter
  // then has an empty name, status 0, its type and the value; type 0x38 has a fixed size, so no
  // length is written.
  Bytes expected = Cat(Cat({0x0E, 0x00}, Utf16("sp_cursorclose")), {0x00, 0x00, 0x00, 0x00, 0x38, 0x05, 0, 0, 0});
  EXPECT_EQ(expected, Written());
}

TEST_F(RpcWriter, NameOnTds42IsCodePageTextWithByteLength) {
  Tds7(false);
  UErrorCode err = U_ZERO_ERROR;
  UConverter* latin1 = ucnv_open("ISO-8859-1", &err);
  ASSERT_TRUE(U_SUCCESS(err));
  UConverter* saved = Conn()->serverConverter;
  Conn()->serverConverter = latin1;
  ASSERT_EQ(0, WriteRpcName(Stmt(), &buffer_, 0, WName(u"sp_unprepare"), kRpcNoMetadata));
  // One length byte counting 12 bytes, one byte per character, then the option word, low byte
  // first. On TDS 7 the length takes two bytes and counts units.
  Bytes expected = {12};
  for (char c : std::string("sp_unprepare")) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0x02);
  expected.push_back(0x00);
  EXPECT_EQ(expected, Written());
  // Put back before ucnv_close, so the connection is not left holding a closed converter.
  Conn()->serverConverter = saved;
  ucnv_close(latin1);
}

TEST_F(RpcWriter, OverlongProcedureNameIsRefused) {
  std::u16string name(kRpcMaxNameUnits + 1, u'p');
  EXPECT_EQ(-1, WriteRpcName(Stmt(), &buffer_, 0, WName(name.c_str()), 0));
  EXPECT_EQ(kMsgRpcFieldTooLong, FirstMessage(Stmt()));
  name.pop_back();
  ClearDiagRecords(Stmt());
  EXPECT_EQ(0, WriteRpcName(Stmt(), &buffer_, 0, WName(name.c_str()), 0));
  // Two bytes of length, two per unit and two of options. The exact total also shows that the
  // refused attempt left nothing in the buffer.
  EXPECT_EQ(size_t{2 + 2 * kRpcMaxNameUnits + 2}, Written().size());
}

// A length of -1 means NULL. After the empty name, status, type and maximum length comes the NULL
// mark, whose form follows the width of the length field: 0x00 for one byte, 0xFF 0xFF for two,
// four 0xFF for 0x63.
TEST_F(RpcWriter, NullsOfEachTypeClass) {
  struct {
    uint8_t type;
    int32_t maxLength;
    Bytes expected;
  } cases[] = {
      {0xE7, 100, {0x00, 0x00, 0xE7, 0x64, 0x00, 0xFF, 0xFF}},
      {0x26, 4, {0x00, 0x00, 0x26, 0x04, 0x00}},
      {0x24, 16, {0x00, 0x00, 0x24, 0x10, 0x00}},
      {0x68, 1, {0x00, 0x00, 0x68, 0x01, 0x00}},
      {0x6F, 8, {0x00, 0x00, 0x6F, 0x08, 0x00}},
      {0x27, 20, {0x00, 0x00, 0x27, 0x14, 0x00}},
      {0x2F, 20, {0x00, 0x00, 0x2F, 0x14, 0x00}},
      {0x63, 0, {0x00, 0x00, 0x63, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  AnsiPadding(true);  // NULLs are never padded
  for (const auto& c : cases) EXPECT_EQ(c.expected, Param(nullptr, c.type, nullptr, -1, c.maxLength)) << int(c.type);
  Tds7(false);
  // On TDS 4.2 the NULL mark for 0x23 is a zero length, not 0xFF bytes.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x23, 0, 0, 0, 0, 0, 0, 0, 0}), Param(nullptr, 0x23, nullptr, -1, 0));
}

TEST_F(RpcWriter, NamedOutputParameter) {
  const int32_t v = 0x01020304;
  // The leading 0x02 counts units of the name, not bytes. Then come the output status 0x01, type,
  // maximum 4, actual length 4 and the value, low byte first.
  Bytes expected = Cat(Cat({0x02}, Utf16("@p")), {0x01, 0x26, 0x04, 0x04, 0x04, 0x03, 0x02, 0x01});
  EXPECT_EQ(expected, Param(WName(u"@p"), 0x26, &v, 4, 4, kRpcParamOutput));
}

TEST_F(RpcWriter, NumericValueStartsWithPrecisionAndScale) {
  const uint8_t value[] = {10, 2, 1, 0x39, 0x30, 0x00, 0x00, 0x00};  // 123.45
  // The first two input bytes, 10 and 2, move into the type information, so the data length is 8 -
  // 2 = 6: a sign byte and 0x3039 = 12345. The maximum goes out as 0x11, whatever the caller
  // passes.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x6C, 0x11, 0x0A, 0x02, 0x06, 1, 0x39, 0x30, 0, 0, 0}),
            Param(nullptr, 0x6C, value, 8, 8));
  // Precision and scale are still taken from the value here, so a NULL of this type needs a real
  // pointer along with the length -1.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x6A, 0x11, 0x0A, 0x02, 0x00}), Param(nullptr, 0x6A, value, -1, 0));
}

TEST_F(RpcWriter, EmptyShortValuesGoOutAsOneBlankOrZeroByte) {
  const char* empty = "";
  // With a one-byte length, 0 already means NULL, so an empty value needs one byte to stay
  // distinct. Padding is off to show that this byte is not padding: type 0x2F with maximum 5 still
  // sends length 1. A maximum of 0 is raised to 1 to hold it.
  AnsiPadding(false);
  EXPECT_EQ((Bytes{0x00, 0x00, 0x27, 0x01, 0x01, ' '}), Param(nullptr, 0x27, empty, 0, 0));
  EXPECT_EQ((Bytes{0x00, 0x00, 0x2F, 0x05, 0x01, ' '}), Param(nullptr, 0x2F, empty, 0, 5));
  EXPECT_EQ((Bytes{0x00, 0x00, 0x25, 0x01, 0x01, 0x00}), Param(nullptr, 0x25, empty, 0, 0));
  EXPECT_EQ((Bytes{0x00, 0x00, 0x2D, 0x01, 0x01, 0x00}), Param(nullptr, 0x2D, empty, 0, 0));
  // A big varchar has a two-byte length: empty stays empty.
  EXPECT_EQ((Bytes{0x00, 0x00, 0xA7, 0x0A, 0x00, 0x00, 0x00}), Param(nullptr, 0xA7, empty, 0, 10));
  // Text on TDS 7 keeps its empty value; on 4.2 it becomes one blank / zero.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x23, 0, 0, 0, 0, 0, 0, 0, 0}), Param(nullptr, 0x23, empty, 0, 0));
  Tds7(false);
  EXPECT_EQ((Bytes{0x00, 0x00, 0x23, 1, 0, 0, 0, 1, 0, 0, 0, ' '}), Param(nullptr, 0x23, empty, 0, 0));
  EXPECT_EQ((Bytes{0x00, 0x00, 0x22, 1, 0, 0, 0, 1, 0, 0, 0, 0}), Param(nullptr, 0x22, empty, 0, 0));
}

TEST_F(RpcWriter, AnsiPaddingOfFixedLengthValues) {
  const uint8_t nchar[] = {'a', 0, 'b', 0};
  AnsiPadding(true);
  // Four bytes are filled up to ten with three blanks, each a two-byte unit. Single-byte character
  // types get one-byte blanks, and binary types get zeros.
  EXPECT_EQ((Bytes{0x00, 0x00, 0xEF, 10, 0, 10, 0, 'a', 0, 'b', 0, ' ', 0, ' ', 0, ' ', 0}),
            Param(nullptr, 0xEF, nchar, 4, 10));
  EXPECT_EQ((Bytes{0x00, 0x00, 0xAF, 4, 0, 4, 0, 'a', 0, ' ', ' '}), Param(nullptr, 0xAF, "a\0", 2, 4));
  EXPECT_EQ((Bytes{0x00, 0x00, 0xAD, 3, 0, 3, 0, 7, 0, 0}), Param(nullptr, 0xAD, "\x07", 1, 3));
  EXPECT_EQ((Bytes{0x00, 0x00, 0x2F, 3, 3, 'x', ' ', ' '}), Param(nullptr, 0x2F, "x", 1, 3));
  EXPECT_EQ((Bytes{0x00, 0x00, 0x2D, 2, 2, 9, 0}), Param(nullptr, 0x2D, "\x09", 1, 2));
  Tds7(false);
  EXPECT_EQ((Bytes{0x00, 0x00, 0x2D, 2, 2, 9, 0}), Param(nullptr, 0x2D, "\x09", 1, 2));
  // Variable-length types, and values already as long as the maximum, are not padded.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x27, 3, 1, 'x'}), Param(nullptr, 0x27, "x", 1, 3));
  EXPECT_EQ((Bytes{0x00, 0x00, 0x2F, 1, 1, 'x'}), Param(nullptr, 0x2F, "x", 1, 1));
  AnsiPadding(false);
  // With padding off the declared maximum stays 10, but only the 4 real bytes are sent.
  EXPECT_EQ((Bytes{0x00, 0x00, 0xEF, 10, 0, 4, 0, 'a', 0, 'b', 0}), Param(nullptr, 0xEF, nchar, 4, 10));
}

TEST_F(RpcWriter, TextValueAnnouncedForLaterSending) {
  // -100 - 3000: the header announces 3000 bytes; the caller sends them.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x23, 0xB8, 0x0B, 0, 0, 0xB8, 0x0B, 0, 0}), Param(nullptr, 0x23, nullptr, -3100, 0));
  const char text[] = "abc";
  EXPECT_EQ((Bytes{0x00, 0x00, 0x22, 3, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}), Param(nullptr, 0x22, text, 3, 0));
}

// Name, status, type and maximum length are all left out, and even a given name is ignored. What
// remains is the value behind its length field, if the type has one: none for 0x38, one byte for
// 0x26, two for 0xA7, four for 0x23.
TEST_F(RpcWriter, ValueOnlyForBulkLoad) {
  const int32_t v = 7;
  EXPECT_EQ((Bytes{7, 0, 0, 0}), Param(nullptr, 0x38, &v, 4, 4, kRpcValueOnly));
  EXPECT_EQ((Bytes{4, 7, 0, 0, 0}), Param(nullptr, 0x26, &v, 4, 4, kRpcValueOnly));
  EXPECT_EQ((Bytes{0xFF, 0xFF}), Param(nullptr, 0xE7, nullptr, -1, 100, kRpcValueOnly));
  EXPECT_EQ((Bytes{2, 0, 'h', 'i'}), Param(WName(u"@ignored"), 0xA7, "hi", 2, 10, kRpcValueOnly));
  EXPECT_EQ((Bytes{2, 0, 0, 0, 'h', 'i'}), Param(nullptr, 0x23, "hi", 2, 0, kRpcValueOnly));
}

// 300 exceeds a one-byte length, 70000 a two-byte one, and 256 units the one-byte count of a
// parameter name. Each must be refused before its first byte is stored, since a partial parameter
// would shift the meaning of everything after it.
TEST_F(RpcWriter, LengthsThatDoNotFitTheirFieldsAreRefused) {
  std::string big(300, 'x');
  EXPECT_EQ(-1, WriteRpcParam(Stmt(), &buffer_, nullptr, 0x27, big.data(), 300, 300, 0, 0));
  EXPECT_EQ(kMsgRpcFieldTooLong, FirstMessage(Stmt()));
  std::string huge(70000, 'x');
  EXPECT_EQ(-1, WriteRpcParam(Stmt(), &buffer_, nullptr, 0xA7, huge.data(), 70000, 8000, 0, 0));
  std::u16string longName(256, u'n');
  EXPECT_EQ(-1, WriteRpcParam(Stmt(), &buffer_, WName(longName.c_str()), 0x38, "\0\0\0\0", 4, 4, 0, 0));
  EXPECT_EQ(0, Written().size()) << "nothing half-written";
}

TEST_F(RpcWriter, WithoutBufferBytesGoToTheOutgoingMessage) {
  ASSERT_NE(nullptr, Stmt()->outgoing.buffer);
  ASSERT_EQ(0, WriteRpcName(Stmt(), nullptr, 0, WName(u"p"), kRpcNoMetadata));
  const int32_t v = 1;
  ASSERT_EQ(0, WriteRpcParam(Stmt(), nullptr, nullptr, 0x38, &v, 4, 4, 0, 0));
  const uint8_t sep = kRpcCallSeparator;
  ASSERT_EQ(0, WriteRpcBytes(Stmt(), nullptr, &sep, 1, 0, kPacketRpc));
  const OutgoingMessage& m = Stmt()->outgoing;
  EXPECT_EQ(kPacketRpc, m.buffer[0]);
  // used counts payload only, so the header size is added at both ends of the range.
  Bytes payload(m.buffer + kPacketHeaderSize, m.buffer + kPacketHeaderSize + m.used);
  // In order: the name "p" with its length, the option word 2, the unnamed parameter with value 1,
  // and the separator 0x80. All three calls append to the same message.
  EXPECT_EQ((Bytes{1, 0, 'p', 0, 2, 0, 0, 0, 0x38, 1, 0, 0, 0, 0x80}), payload);
}

}  // namespace
