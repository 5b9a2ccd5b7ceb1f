// Decoders for the reply tokens that carry messages, environment changes,
// the login acknowledgement and procedure results.
//
// Each works over the token body already read, checks every length against
// it and returns -1 for a malformed body (the caller reports a
// communication-link error on the connection), never reading past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/tds/column_info.h"
#include "driver/tds/column_metadata.h"
#include <sql.h>
#include <sqlucode.h>
#include <optional>

// Token bytes.
enum TdsToken : uint8_t {
  kTokAltMetadata = 0x88,
  kTokColMetadata = 0x81,
  kTokReturnStatus = 0x79,
  kTokColName = 0xA0,
  kTokColFmt = 0xA1,
  kTokAltName = 0xA7,
  kTokAltFmt = 0xA8,
  kTokOrder = 0xA9,
  kTokError = 0xAA,
  kTokInfo = 0xAB,
  kTokReturnValue = 0xAC,
  kTokLoginAck = 0xAD,
  kTokRow = 0xD1,
  kTokAltRow = 0xD3,
  kTokEnvChange = 0xE3,
  kTokDone = 0xFD,
  kTokDoneProc = 0xFE,
  kTokDoneInProc = 0xFF,
};

// ERROR and INFO.
struct ServerMessage {
  int32_t number = 0;
  uint8_t state = 0;
  uint8_t severity = 0;  // the message class
  std::u16string text;
  std::u16string server;
  std::u16string procedure;
  uint16_t line = 0;
};

// Whether an ERROR/INFO body has the TDS 7.0 layout (UTF-16 texts whose
// lengths account for the body exactly).
bool ValidateLoginErrorLayout(const uint8_t* data, size_t length);

// Parses ERROR/INFO; unicode selects the TDS 7.0 layout, else texts are
// single-byte server text converted through ctx. 0 or -1.
int ParseServerMessage(const TokenDecodeContext& ctx, bool unicode, const uint8_t* data,
                       size_t length, ServerMessage& out);

// ENVCHANGE entry types.
inline constexpr uint8_t kEnvDatabase = 1;
inline constexpr uint8_t kEnvLanguage = 2;
inline constexpr uint8_t kEnvCharset = 3;
inline constexpr uint8_t kEnvPacketSize = 4;

struct EnvChangeEntry {
  uint8_t type = 0;
  std::u16string newValue;
  std::u16string oldValue;
  bool oldFirstByteIsOne = false;  // the byte after the old-value length is 1
};

// Walks the ENVCHANGE entries; every entry must lie inside the body and the
// entries must use it exactly. 0 or -1.
int ParseEnvChange(const TokenDecodeContext& ctx, bool unicode, const uint8_t* data,
                   size_t length, std::vector<EnvChangeEntry>& out);

// The packet-size range the driver accepts from a server.
inline constexpr int kMinPacketSize = 512;
inline constexpr int kMaxPacketSize = 32767;

// The packet size of an ENVCHANGE entry: -1 when the value has fewer than 3
// characters or is not a decimal number, else clamped to 512..32767.
int PacketSizeFromEnvChange(const EnvChangeEntry& entry);

// What a character-set change names: the code-page name shown to the
// application, the Windows code page (0 for iso_1, whose IANA number is 4)
// and the identifier special characters of that page.
struct CharsetChange {
  std::u16string codePageName;
  int windowsCodePage = 0;
  std::u16string specialCharacters;
};
CharsetChange DescribeCharset(const std::u16string& value);

// LOGINACK.
struct LoginAck {
  uint8_t interfaceType = 0;
  uint8_t versionByte = 0;         // 0x70 TDS 7.0, 0x42 TDS 4.2
  std::u16string programName;      // converted from server text on TDS 4.2
  uint8_t major = 0;
  uint8_t minor = 0;
  uint16_t build = 0;
};
int ParseLoginAck(const TokenDecodeContext& ctx, const uint8_t* data, size_t length,
                  LoginAck& out);

// RETURNSTATUS: the 4-byte status. 0 or -1.
int ParseReturnStatus(const uint8_t* data, size_t length, int32_t& status);

// RETURNVALUE: parameter name, status, type and the value bytes (which
// point into data).
struct ReturnValue {
  std::u16string name;
  uint8_t status = 0;  // 0x01: an output parameter
  ColumnInfo type{};
  bool isNull = false;
  const uint8_t* value = nullptr;
  size_t valueLength = 0;
};
int ParseReturnValue(const TokenDecodeContext& ctx, const uint8_t* data, size_t length,
                     ReturnValue& out);

// DONE, DONEPROC and DONEINPROC.
inline constexpr uint16_t kDoneMore = 0x0001;
inline constexpr uint16_t kDoneError = 0x0002;
inline constexpr uint16_t kDoneInTransaction = 0x0004;
inline constexpr uint16_t kDoneProcedure = 0x0008;
inline constexpr uint16_t kDoneCount = 0x0010;
inline constexpr uint16_t kDoneAttention = 0x0020;
struct DoneToken {
  uint16_t status = 0;
  uint16_t command = 0;
  int32_t rowCount = 0;
};
// The 8-byte body of a DONE-family token. 0 or -1.
int ParseDone(const uint8_t* data, size_t length, DoneToken& out);

// ORDER: the ORDER BY position of each listed column (16-bit column numbers
// on TDS 7.0, bytes on 4.2). orderCount gets the number of entries. 0, or -1
// when a column is not among the result columns or the body is malformed
// (the columns are then left as they were).
int ApplyOrderToken(std::vector<ColumnInfo>& columns, const uint8_t* data, size_t length,
                    bool tds7, uint16_t& orderCount);

// TABNAME: the tables a browse-mode result reads from, appended to names
// (each cut to 387 units). 0, or -1 when the body is not a whole list.
int DecodeTableNames(const TokenDecodeContext& ctx, bool tds7, const uint8_t* data, size_t length,
                     TableNameList& names);

// COLINFO: entry k gives result column k its table number, hidden, key and
// expression marks and its base name. Returns the number of hidden columns,
// or -1 for a damaged body.
int ApplyColumnInfo(const TokenDecodeContext& ctx, bool tds7, const uint8_t* data, size_t length,
                    std::vector<ColumnInfo>& columns);

// --- reply values ------------------------------------------------------------
// Turns a DECIMALN/NUMERICN wire value (sign byte, little-endian magnitude)
// into the 19-byte numeric form: precision, scale, sign, 16 magnitude bytes.
// -1 when the value is longer than 17 bytes or empty.
int DecimalToNumeric(uint8_t precision, uint8_t scale, const uint8_t* value, size_t length,
                     uint8_t out[19]);
