/*
 * Encodes a procedure call piece by piece: first the name record with its option flags, then one
 * record per parameter. WriteRpcName and WriteRpcParam each put a header together in a stack array
 * and hand it to WriteRpcBytes, which decides between the caller's buffer and the outgoing
 * message. All pieces of one call therefore need the same buffer argument, in wire order. A
 * failure returns -1 and takes back nothing that earlier pieces appended.
 */
#include "driver/tds/rpc_writer.h"

#include <cstring>

#include "driver/core/attribute_numbers.h"
#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/codepage_convert.h"
#include "driver/tds/column_metadata.h"
#include "driver/tds/packet_io.h"
#include "driver/stmt/statement.h"

namespace {

constexpr uint16_t kCreateGrowBy = 20;

// Either sign is enough. WriteRpcParam repeats the test for its tds7, so the two have to change
// together.
bool UnicodeNames(const ConnectionHandle* conn) {
  return (conn->capabilityFlags & kSrvTds70) != 0 || conn->io.tdsVersion == kTdsVersion70;
}

int32_t WideLength(const SQLWCHAR* text) {
  int32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// A name in the form the connection sends it: UTF-16, or the server code
// page before TDS 7. *bytes is the byte count; -1 on failure (posted).
int EncodeName(StatementHandle* stmt, const SQLWCHAR* name, int32_t maxUnits, char* out,
               int32_t outSize, int32_t* bytes) {
  ConnectionHandle* conn = stmt->connection;
  const int32_t units = WideLength(name);
  if (UnicodeNames(conn)) {
    // outSize is not consulted on this path, so maxUnits has to keep the copy inside out. The
    // callers' pairs do: 515 units are 1030 bytes for a 1032-byte buffer, 255 units are 510 for
    // 1024.
    if (units > maxUnits) {
      PostDiagMessage(stmt, kMsgRpcFieldTooLong);
      return -1;
    }
    std::memcpy(out, name, static_cast<size_t>(units) * 2);
    *bytes = units * 2;
    return 0;
  }
  UConverter* cnv = conn->serverConverter != nullptr ? conn->serverConverter : conn->clientConverter;
  char* dest = out;
  int64_t written = 0;
  if (!WideToMultiByte(conn, stmt, cnv, name, int64_t{units} * 2, &dest, outSize, &written, 0, 0))
    return -1;
  if (written >= outSize) {  // cut to fit: the whole name would not
    PostDiagMessage(stmt, kMsgRpcFieldTooLong);
    return -1;
  }
  *bytes = static_cast<int32_t>(written);
  return 0;
}

void PutU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutI32(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

bool IsTextClass(uint8_t t) { return t == 0x23 || t == 0x63 || t == 0x22; }
// Matches by bits: 7, 5 and 0 set, 4 clear, the others free. 0xAF and 0xEF both give 0xA1 under
// the mask, while 0x2F gives 0x21 and stays a short type.
bool IsBigClass(uint8_t t) { return (t & 0xB1) == 0xA1; }
bool IsShortFixedLength(uint8_t t) { return t == 0x2F || t == 0x2D; }
bool IsShortVarLength(uint8_t t) { return t == 0x27 || t == 0x25; }
bool IsDecimalClass(uint8_t t) { return t == 0x6A || t == 0x6C; }
// Also true of the text, decimal, big and short types above (0x6A & 0x30 is 0x20), so
// WriteRpcParam may ask it only after ruling those out.
bool IsLengthPrefixed(uint8_t t) { return (t & 0x30) == 0x20; }

uint8_t NullMaxLength(uint8_t t) {
  switch (t) {
    case 0x26: return 4;
    case 0x24: return 16;
    case 0x68: return 1;
    default: return 8;
  }
}

}  // namespace

int WriteRpcBytes(StatementHandle* statement, ByteBuffer** buffer, const void* bytes, int32_t length,
                  int timeout, uint8_t packetType) {
  if (length < 0) return -1;
  if (buffer != nullptr) {
    if (*buffer == nullptr &&
        NewByteBuffer(statement, buffer, length > 0 ? length : kCreateGrowBy, kCreateGrowBy) != 0)
      return -1;
    if (length == 0) return 0;
    return AppendBytes(statement, buffer, bytes, length, 0) == 0 ? 0 : -1;
  }
  if (length == 0) return 0;
  return AppendToRequest(statement->connection, statement, bytes, length, timeout, packetType) == 0
             ? 0
             : -1;
}

// Lays out length, name and flags and writes them in one piece. A four-character name takes 2 + 8
// + 2 = 12 bytes in UTF-16, where the length counts characters, and 1 + 4 + 2 = 7 in a single-byte
// code page, where it counts bytes.
int WriteRpcName(StatementHandle* statement, ByteBuffer** buffer, int32_t reserve,
                 const SQLWCHAR* name, uint16_t options) {
  ConnectionHandle* conn = statement->connection;
  const bool unicode = UnicodeNames(conn);
  uint8_t record[2 + kRpcNameBufferBytes + 2];
  int32_t nameBytes = 0;
  const int32_t prefix = unicode ? 2 : 1;
  if (EncodeName(statement, name, kRpcMaxNameUnits, reinterpret_cast<char*>(record + prefix),
                 kRpcNameBufferBytes, &nameBytes) != 0)
    return -1;
  if (unicode) {
    PutU16(record, static_cast<uint32_t>(nameBytes / 2));
  } else {
    if (nameBytes > 255) {
      PostDiagMessage(statement, kMsgRpcFieldTooLong);
      return -1;
    }
    record[0] = static_cast<uint8_t>(nameBytes);
  }
  PutU16(record + prefix + nameBytes, options);
  const int32_t total = prefix + nameBytes + 2;
  // Created here rather than left to WriteRpcBytes, which would size it for this record alone; the
  // 4 covers the longest prefix and the flags.
  if (buffer != nullptr && *buffer == nullptr &&
      NewByteBuffer(statement, buffer, reserve + nameBytes + 4, kCreateGrowBy) != 0)
    return -1;
  return WriteRpcBytes(statement, buffer, record, total, 0, kPacketRpc);
}

// Writes up to three pieces: a header with everything before the value, the value bytes, and
// padding. For kRpcValueOnly the name, status, type and declared sizes drop out and the packet
// type becomes the bulk one.
int WriteRpcParam(void* handle, ByteBuffer** buffer, const SQLWCHAR* name, uint8_t type,
                  const void* value, int32_t length, int32_t maxLength, uint8_t status,
                  int timeout) {
  auto* statement = static_cast<StatementHandle*>(handle);
  ConnectionHandle* conn = statement->connection;
  const bool valueOnly = status == kRpcValueOnly;
  const uint8_t packetType = valueOnly ? kPacketBulk : kPacketRpc;
  const bool tds7 = conn->io.tdsVersion == kTdsVersion70 || (conn->capabilityFlags & kSrvTds70) != 0;
  const auto* bytes = static_cast<const uint8_t*>(value);

  // Header: name, status, type, type information and the value's length.
  uint8_t header[1 + 1024 + 16];
  int32_t h = 0;
  if (!valueOnly) {
    if (name != nullptr && name[0] != 0) {
      int32_t nameBytes = 0;
      if (EncodeName(statement, name, 255, reinterpret_cast<char*>(header + 1), 1024, &nameBytes) != 0)
        return -1;
      const int32_t lengthField = UnicodeNames(conn) ? nameBytes / 2 : nameBytes;
      // Only converted names can get here: in UTF-16 EncodeName has already refused more than 255
      // characters, but 255 characters may become more bytes in a multi-byte page.
      if (lengthField > 255) {
        PostDiagMessage(statement, kMsgRpcFieldTooLong);
        return -1;
      }
      header[0] = static_cast<uint8_t>(lengthField);
      h = 1 + nameBytes;
    } else {
      header[h++] = 0;
    }
    header[h++] = status;
    header[h++] = type;
  }

  const bool isNull = length == kRpcNullLength;
  if (isNull) length = 0;
  bool deferred = false;  // value bytes follow from the caller
  static const uint8_t kSpace = ' ';
  static const uint8_t kZero = 0;

  // A length of -5100 announces 5000 bytes: the header states 5000 and no value is written here.
  if (IsTextClass(type) && length <= kRpcDataAtExecBase) {
    length = kRpcDataAtExecBase - length;
    deferred = true;
  }
  // An empty value cannot be told from NULL in a one-byte length (or before
  // TDS 7 in a text length): it goes out as one blank or zero byte.
  const bool binaryType = type == 0x2D || type == 0x25 || type == 0x22;
  if (!isNull && !deferred && length == 0 &&
      (IsShortFixedLength(type) || IsShortVarLength(type) || (IsTextClass(type) && !tds7 && type != 0x63))) {
    bytes = binaryType ? &kZero : &kSpace;
    length = 1;
    if (maxLength < 1) maxLength = 1;
  }

  // Fixed-length character and binary values are padded to the declared
  // length when the connection asks for ANSI padding.
  int32_t padding = 0;
  const bool paddable = type == 0x2F || type == 0x2D || type == 0xAF || type == 0xAD || type == 0xEF;
  // A 3-byte value declared as 10 gets 7 bytes of padding. The header then states written, 10,
  // while length stays 3 for the copy of the value itself.
  if (!isNull && paddable && maxLength > length &&
      GetConnectionAttributeSlot(conn, kAttrAnsiNulls) == 1) {
    padding = maxLength - length;
  }
  const int32_t written = length + padding;

  auto tooLong = [&]() {
    PostDiagMessage(statement, kMsgRpcFieldTooLong);
    return -1;
  };

  if (IsTextClass(type)) {
    if (!valueOnly) {
      PutI32(header + h, isNull ? 0 : length);
      h += 4;
    }
    PutI32(header + h, isNull ? (tds7 ? -1 : 0) : length);
    h += 4;
  } else if (IsDecimalClass(type)) {
    uint8_t precision = 38;
    uint8_t scale = 0;
    // The first two bytes are precision and scale and do not count in the wire length: a length of
    // 7 sends 5. For a NULL they are still read when a value pointer is given; otherwise 38 and 0
    // stand.
    if (bytes != nullptr && (isNull || length >= 2)) {
      precision = bytes[0];
      scale = bytes[1];
    }
    if (!isNull) {
      if (length < 2 || length - 2 > 255) return tooLong();
      length -= 2;
      bytes += 2;
    }
    if (!valueOnly) {
      // 17 is the sign byte plus 16 magnitude bytes, declared whatever the value's own length.
      header[h++] = 17;
      header[h++] = precision;
      header[h++] = scale;
    }
    header[h++] = static_cast<uint8_t>(isNull ? 0 : length);
  } else if (IsBigClass(type)) {
    // 0xFFFF in the length field means NULL, so a value may have at most 0xFFFE bytes, though the
    // declared maximum may be 0xFFFF.
    if (written > 0xFFFE || maxLength > 0xFFFF || maxLength < 0) return tooLong();
    if (!valueOnly) {
      PutU16(header + h, static_cast<uint32_t>(maxLength));
      h += 2;
    }
    PutU16(header + h, isNull ? 0xFFFF : static_cast<uint32_t>(written));
    h += 2;
  } else if (IsShortFixedLength(type) || IsShortVarLength(type)) {
    if (written > 255 || maxLength > 255 || maxLength < 0) return tooLong();
    if (!valueOnly) header[h++] = static_cast<uint8_t>(maxLength);
    header[h++] = static_cast<uint8_t>(isNull ? 0 : written);
  } else if (IsLengthPrefixed(type)) {
    if (length > 255) return tooLong();
    if (!valueOnly) header[h++] = isNull ? NullMaxLength(type) : static_cast<uint8_t>(length);
    header[h++] = static_cast<uint8_t>(isNull ? 0 : length);
  }
  // Types without a length prefix carry only their value bytes.

  if (WriteRpcBytes(statement, buffer, header, h, timeout, packetType) != 0) return -1;
  if (!isNull && !deferred && length > 0) {
    if (bytes == nullptr) {
      PostDiagMessage(statement, kMsgInvalidLength);
      return -1;
    }
    if (WriteRpcBytes(statement, buffer, bytes, length, timeout, packetType) != 0) return -1;
  }
  if (padding > 0) {
    uint8_t pad[64];
    int32_t unit = 1;
    if (type == 0xEF) {
      for (int i = 0; i < 64; i += 2) {
        pad[i] = ' ';
        pad[i + 1] = 0;
      }
      unit = 2;
    } else {
      std::memset(pad, type == 0x2F || type == 0xAF ? ' ' : 0, sizeof pad);
    }
    // Padding goes out in chunks of at most 64 bytes: 150 become 64, 64 and 22. left is a multiple
    // of unit and 64 is even, so no chunk splits a two-byte blank.
    int32_t left = padding - padding % unit;
    while (left > 0) {
      const int32_t n = left < 64 ? left : 64;
      if (WriteRpcBytes(statement, buffer, pad, n, timeout, packetType) != 0) return -1;
      left -= n;
    }
    // An odd byte left over for NCHAR (a maximum in odd bytes) is a zero.
    if (padding % unit != 0 && WriteRpcBytes(statement, buffer, &kZero, 1, timeout, packetType) != 0)
      return -1;
  }
  return 0;
}
