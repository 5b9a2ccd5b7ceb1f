// Constant tables behind SQLGetInfoW and SQLGetFunctions: one entry per
// information type saying how its answer is produced, and the bitmap of the
// ODBC functions this driver implements.
#pragma once

#include <array>
#include <cstdint>

// Flag bits of an information entry.
enum InfoEntryFlag : uint16_t {
  kInfoSize1 = 0x0001,         // 1-byte value; with kInfoText one character
  kInfoSize2 = 0x0002,         // 2-byte value
  kInfoSize4 = 0x0004,         // 4-byte value
  kInfoText = 0x0008,          // the answer is UTF-16 text
  kInfoDriverString = 0x0010,  // value is a driver string id
  kInfoServerQuery = 0x0020,   // the driver string is run as SQL
  kInfoSpecial = 0x0040,       // adjusted by the info type's own rule
  kInfoConnectionText = 0x0080,  // value names a text field of the connection
  kInfoZeroBelow60 = 0x0100,   // 0 on a server older than 6.0
  kInfoZeroBelow65 = 0x0200,   // 0 on a server older than 6.5
  kInfoZeroWithoutTds7 = 0x0400,  // 0 without a TDS 7.0 link to a 7.0+ server
  kInfoPaired = 0x0800,        // low half with TDS 7.0 capability, high half otherwise
};

// Text fields of a connection that information entries can name.
enum class InfoConnectionText : uint32_t {
  kDataSourceName = 1,
  kServerName,
  kCurrentDatabase,
  kDbmsName,
  kCurrentUser,
  kSpecialCharacters,
  kCollationName,
  kNetwork,
};

struct InfoEntry {
  uint16_t flags;
  uint16_t reserved;
  uint32_t value;
};

inline constexpr int kInfoTableSize = 199;
extern const std::array<InfoEntry, kInfoTableSize> GetInfoTable;

// Information types beyond the ODBC ones: the driver's own, and the
// pre-release number of SQL_OJ_CAPABILITIES (115).
inline constexpr uint16_t kInfoDriverFirst = 1199;
inline constexpr uint16_t kInfoOuterJoinsPreRelease = 65003;

// Index of the entry that answers an information type; may lie beyond the
// table (the caller refuses those).
int InfoEntryIndex(uint16_t infoType);

// The ODBC 3 function bitmap: bit f % 16 of word f / 16 for function id f.
inline constexpr int kFunctionBitmapWords = 250;
extern const std::array<uint16_t, kFunctionBitmapWords> SupportedFunctionsBitmap;

// True when the id names an ODBC function (one the ODBC headers define).
bool IsKnownFunctionId(int functionId);
