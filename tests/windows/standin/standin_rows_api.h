// Control interface of the stand-in's row side: the application row
// descriptor (ARD) as the stand-in holds it, so a test can check that a
// fetch left the application's bindings exactly as they were.
//
// The stand-in also keeps ODBC's row semantics for scripted results:
// SQLBindCol and the ARD's fields (setting a record's type unbinds it), the
// row-array statement attributes (array size, bind type, bind offset,
// rows fetched, row status), SQLFetch, SQLFetchScroll and SQLExtendedFetch
// into bound buffers, and SQLGetData, with ODBC's conversions from the
// scripted text to SQL_C_CHAR, SQL_C_WCHAR, SQL_C_BINARY (hex digits for a
// binary column) and the date, time and timestamp structures.
#pragma once

#include <windows.h>

// One ARD record.
struct StandinArdRecord {
  short conciseType;      // SQL_DESC_CONCISE_TYPE (0: never bound)
  void* data;             // SQL_DESC_DATA_PTR
  long long octetLength;  // SQL_DESC_OCTET_LENGTH
  void* octetLengthPtr;   // SQL_DESC_OCTET_LENGTH_PTR
  void* indicatorPtr;     // SQL_DESC_INDICATOR_PTR
};

// A statement's row bindings: its current ARD's header and records 1..count
// (record n at [n - 1]; at most 16 are copied), plus the two statement
// attributes that name the caller's row counters.
struct StandinArdSnapshot {
  void* ard;                     // the descriptor (implicit or explicit)
  int count;                     // SQL_DESC_COUNT
  unsigned long long arraySize;  // SQL_DESC_ARRAY_SIZE
  unsigned long long bindType;   // SQL_DESC_BIND_TYPE
  void* bindOffsetPtr;           // SQL_DESC_BIND_OFFSET_PTR
  void* rowStatusPtr;            // SQL_ATTR_ROW_STATUS_PTR
  void* rowsFetchedPtr;          // SQL_ATTR_ROWS_FETCHED_PTR
  StandinArdRecord record[16];
};

// Snapshot of the platform statement's bindings: 1, or 0 for an unknown
// statement.
using StandinArdSnapshotOf = int (*)(void* stmt, StandinArdSnapshot* out);
// Exported as "standinArdSnapshot".
