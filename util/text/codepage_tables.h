// Code-page identifier tables and their lookups.
//
// A code-page identifier is an IANA MIBenum number (4 ISO-8859-1, 106 UTF-8,
// 1013/1014 UTF-16BE/LE, 1015 UTF-16 taken as little-endian) or a private
// number from 2000000000 up. Six constant tables map identifiers to ICU
// converter names and back, and the legacy `AppCodePage` numbers and Windows
// code-page numbers onto identifiers. Every table is sorted on its key and
// searched by binary search; the rows are generated from
// tools/codepages/codepages.txt by tools/codepages/gen_codepage_tables.py.
#pragma once

#include <cstdint>

extern "C" {

// Number-keyed row of a name table: identifier, converter name (may be null).
struct CodePageIdName {
  int64_t id;
  const char* name;
};

// Name-keyed row: converter name, identifier.
struct CodePageNameId {
  const char* name;
  int64_t id;
};

// Number-to-number row: legacy or Windows code-page number, identifier.
struct CodePageNumberId {
  int64_t number;
  int64_t id;
};

enum : long {
  kIANAtoICUTableRows = 345,
  kIANAtoICUTableExportRows = 78,
  kICUtoIANATableRows = 350,
  kDocumentedICUtoIANATableRows = 81,
  kUnilibToIANATableRows = 78,
  kWindowsToIANATableRows = 73,
};

// Identifier -> ICU converter name, ascending by identifier.
extern const CodePageIdName IANAtoICUTable[kIANAtoICUTableRows];
// Identifier -> the name under which the encoding is published to clients.
extern const CodePageIdName IANAtoICUTableExport[kIANAtoICUTableExportRows];
// Converter name -> identifier, ascending by ucnvCompareNames.
extern const CodePageNameId ICUtoIANATable[kICUtoIANATableRows];
// Published name -> identifier, ascending by ucnvCompareNames.
extern const CodePageNameId DocumentedICUtoIANATable[kDocumentedICUtoIANATableRows];
// Legacy AppCodePage number -> identifier, ascending.
extern const CodePageNumberId UnilibToIANATable[kUnilibToIANATableRows];
// Windows code-page number -> identifier, ascending.
extern const CodePageNumberId WindowsToIANATable[kWindowsToIANATableRows];

// Name order of the name-keyed tables: bytewise, with only A-Z folded to
// a-z; negative, zero or positive like strcmp.
int ucnvCompareNames(const char* key, const char* name);

// Binary search of a number-keyed name table; null when absent.
const char* ucnvMapToName(long id, const CodePageIdName* table, long rows);
// Identifier -> ICU converter name; null when absent or for 2000000000.
const char* ucnvIANAidToICUname(long id);
// Published name first, then the converter name.
const char* ucnvIANAidToICUnameExport(long id);

// Binary search of a name-keyed table; kCodePageNoId (2000000000) when absent.
long ucnvMapToID(const char* name, const CodePageNameId* table, long rows);
// Published names first, then converter names; 2000000000 when unknown.
long ucnvICUnameToIANAid(const char* name);

// Binary search of a number-to-number table; kCodePageNotFound when absent.
long ucnvMapToIANAID(long number, const CodePageNumberId* table, long rows);
// Legacy AppCodePage number -> identifier, or kCodePageNotFound.
long ucnvUnilibToIANA(long legacyNumber);
// Windows code-page number -> identifier, or kCodePageNotFound.
long ucnvWindowsToIANA(long windowsNumber);

}  // extern "C"

// Result of a number lookup that found nothing (0x8000000000000000).
inline constexpr long kCodePageNotFound = static_cast<long>(0x8000000000000000ULL);
// Identifier of "no converter name": the answer of a failed name lookup.
inline constexpr long kCodePageNoId = 2000000000L;
