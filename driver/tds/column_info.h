// One result column as the server describes it, and the TDS type codes and
// column flag bits the decoders and the descriptor code share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "driver/core/record_head.h"

// TDS data type bytes.
enum TdsType : uint8_t {
  kTdsImage = 34,
  kTdsText = 35,
  kTdsGuid = 36,
  kTdsVarBinary = 37,
  kTdsIntN = 38,
  kTdsVarChar = 39,
  kTdsBinary = 45,
  kTdsChar = 47,
  kTdsInt1 = 48,
  kTdsBit = 50,
  kTdsInt2 = 52,
  kTdsInt4 = 56,
  kTdsDateTim4 = 58,
  kTdsFlt4 = 59,
  kTdsMoney = 60,
  kTdsDateTime = 61,
  kTdsFlt8 = 62,
  kTdsNText = 99,
  kTdsBitN = 104,
  kTdsDecimalN = 106,
  kTdsNumericN = 108,
  kTdsFltN = 109,
  kTdsMoneyN = 110,
  kTdsDateTimN = 111,
  kTdsMoney4 = 122,
  kTdsInt8 = 127,
  kTdsBigVarBinary = 165,
  kTdsBigVarChar = 167,
  kTdsBigBinary = 173,
  kTdsBigChar = 175,
  kTdsNVarChar = 231,
  kTdsNChar = 239,
};

// Column flag bits (the TDS flags word, read little-endian).
inline constexpr uint16_t kColNullable = 0x0001;
inline constexpr uint16_t kColCaseSensitive = 0x0002;
inline constexpr uint16_t kColUpdatableMask = 0x000C;  // 0 read-only, 1 read/write, 2 unknown
inline constexpr uint16_t kColIdentity = 0x0010;
inline constexpr uint16_t kColHidden = 0x2000;
inline constexpr uint16_t kColKey = 0x4000;
inline constexpr uint16_t kColNullabilityUnknown = 0x8000;

// Decoder flag bits.
inline constexpr uint16_t kDecFixedLengthPrefix = 0x0100;  // not a long or 2-byte-length type
inline constexpr uint16_t kDecBit3 = 0x0008;

// Retype kinds set by the date/time resolver.
inline constexpr int16_t kRetypeNone = 0;
inline constexpr int16_t kRetypeDate = 1;
inline constexpr int16_t kRetypeTime = 2;
inline constexpr int16_t kRetypeDateTime2 = 4;
inline constexpr int16_t kRetypeDateTimeOffset = 8;

// Column names hold at most 128 characters plus a terminator.
inline constexpr size_t kColumnNameUnits = 129;
inline constexpr size_t kColumnNameMaxChars = 128;

// The IRD record. Its head holds: length, the precision, display size or
// maximum bytes; octetLength, equal to tdsMaxLength after decoding; type, the
// ODBC SQL type code; scale, the decimal digits; intervalCode, 3 for the
// date/time types.
struct ColumnInfo {
  DescRecordHead head;
  int64_t tdsMaxLength;      // length from the TYPE_INFO
  uint16_t decoderFlags;     // kDec* bits
  uint16_t columnFlags;      // kCol* bits
  uint16_t userType;         // server user type
  int16_t orderPosition;     // position in the ORDER BY list, 0 if none
  int16_t conversionType;    // source type code for the conversion engine
  char16_t name[kColumnNameUnits];      // NUL-terminated UTF-16
  char16_t baseName[kColumnNameUnits];  // from COLINFO
  uint8_t tdsType;
  uint8_t tableNumber;       // 1-based index into the table-name list, 0 none
  uint8_t dateTimeCandidate; // 1 when the date/time resolver may retype it
  int16_t retypeKind;        // kRetype*
};
static_assert(std::is_standard_layout_v<ColumnInfo> && offsetof(ColumnInfo, head) == 0);

// Bit fields of TDS flag words are numbered from the most significant bit:
// a field at position p of width w is the mask ((1 << w) - 1) << (bits - p - w).
inline constexpr uint16_t kBitFieldMasks[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};

inline uint16_t GetBitField16(uint16_t word, unsigned width, unsigned position) {
  const uint16_t mask = kBitFieldMasks[width % 9];
  return static_cast<uint16_t>((word >> (16 - position - width)) & mask);
}

inline uint16_t SetBitField16(uint16_t word, unsigned value, unsigned width, unsigned position) {
  const unsigned shift = 16 - position - width;
  const unsigned mask = kBitFieldMasks[width % 9];
  return static_cast<uint16_t>((word & ~(mask << shift)) | ((value & mask) << shift));
}

inline uint8_t SetBitField8(uint8_t byte, unsigned value, unsigned width, unsigned position) {
  const unsigned shift = 8 - position - width;
  const unsigned mask = kBitFieldMasks[width % 9];
  return static_cast<uint8_t>((byte & ~(mask << shift)) | ((value & mask) << shift));
}

// Named accessors over the column flags.
inline bool IsNullable(const ColumnInfo& c) { return (c.columnFlags & kColNullable) != 0; }
inline unsigned Updatable(const ColumnInfo& c) { return GetBitField16(c.columnFlags, 2, 12); }
inline bool IsIdentity(const ColumnInfo& c) { return (c.columnFlags & kColIdentity) != 0; }
