/*
 * Looks up code pages in sorted constant tables, between numbers and converter names in both
 * directions. The lookups share FindRow, a binary search that takes the comparison of the wanted
 * key with a row as a parameter. Where two tables apply, the published names are tried first and
 * the full converter table second. Nothing is written, so the one requirement is that each table
 * is sorted in the order its comparison uses.
 */
#include "util/text/codepage_tables.h"

namespace {

// The three searches share one shape: low = 0, high = rows - 1, and the
// middle row decides which half to keep.
template <typename Row, typename Compare>
const Row* FindRow(const Row* table, long rows, Compare compareKeyWithRow) {
  if (table == nullptr) return nullptr;
  long low = 0;
  // With 5 rows the first probe is row 2, and a smaller key leaves rows 0 and 1. With 0 rows high
  // starts at -1 and the loop is skipped.
  long high = rows - 1;
  while (high >= low) {
    long middle = low + (high - low) / 2;
    int order = compareKeyWithRow(table[middle]);
    if (order < 0) {
      high = middle - 1;
    } else if (order > 0) {
      low = middle + 1;
    } else {
      return &table[middle];
    }
  }
  return nullptr;
}

// Turns A-Z into a-z and leaves other bytes alone. An underscore (0x5F) therefore sorts before a
// letter of either case, and the name tables must follow that order.
inline unsigned char FoldUpper(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace

extern "C" int ucnvCompareNames(const char* key, const char* name) {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(key);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(name);
  for (;; ++a, ++b) {
    unsigned char ca = FoldUpper(*a);
    unsigned char cb = FoldUpper(*b);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

extern "C" const char* ucnvMapToName(long id, const CodePageIdName* table, long rows) {
  const CodePageIdName* row = FindRow(table, rows, [id](const CodePageIdName& r) {
    return id < r.id ? -1 : (id > r.id ? 1 : 0);
  });
  // A row may hold a null name, so null means either an absent identifier or one without a
  // converter name.
  return row ? row->name : nullptr;
}

extern "C" const char* ucnvIANAidToICUname(long id) {
  return ucnvMapToName(id, IANAtoICUTable, kIANAtoICUTableRows);
}

extern "C" const char* ucnvIANAidToICUnameExport(long id) {
  const char* name = ucnvMapToName(id, IANAtoICUTableExport, kIANAtoICUTableExportRows);
  return name ? name : ucnvIANAidToICUname(id);
}

extern "C" long ucnvMapToID(const char* name, const CodePageNameId* table, long rows) {
  if (name == nullptr) return kCodePageNoId;
  const CodePageNameId* row =
      FindRow(table, rows, [name](const CodePageNameId& r) { return ucnvCompareNames(name, r.name); });
  return row ? static_cast<long>(row->id) : kCodePageNoId;
}

extern "C" long ucnvICUnameToIANAid(const char* name) {
  long id = ucnvMapToID(name, DocumentedICUtoIANATable, kDocumentedICUtoIANATableRows);
  if (id == kCodePageNoId) id = ucnvMapToID(name, ICUtoIANATable, kICUtoIANATableRows);
  return id;
}

extern "C" long ucnvMapToIANAID(long number, const CodePageNumberId* table, long rows) {
  const CodePageNumberId* row = FindRow(table, rows, [number](const CodePageNumberId& r) {
    return number < r.number ? -1 : (number > r.number ? 1 : 0);
  });
  return row ? static_cast<long>(row->id) : kCodePageNotFound;
}

extern "C" long ucnvUnilibToIANA(long legacyNumber) {
  return ucnvMapToIANAID(legacyNumber, UnilibToIANATable, kUnilibToIANATableRows);
}

extern "C" long ucnvWindowsToIANA(long windowsNumber) {
  return ucnvMapToIANAID(windowsNumber, WindowsToIANATable, kWindowsToIANATableRows);
}
