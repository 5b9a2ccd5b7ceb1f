// COMPUTE clauses: one ComputeInfo per clause, built from ALTMETADATA
// (TDS 7.0) or ALTNAME followed by ALTFMT (TDS 4.2), found again by the
// compute id of each ALTROW.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "driver/tds/column_info.h"
#include "driver/tds/column_metadata.h"

// Aggregate operator bytes.
inline constexpr uint8_t kAggAvg = 0x4F;
inline constexpr uint8_t kAggCount = 0x4B;
inline constexpr uint8_t kAggMax = 0x52;
inline constexpr uint8_t kAggMin = 0x51;
inline constexpr uint8_t kAggSum = 0x4D;
inline constexpr uint8_t kAggStdev = 0x30;
inline constexpr uint8_t kAggStdevp = 0x31;
inline constexpr uint8_t kAggVar = 0x32;
inline constexpr uint8_t kAggVarp = 0x33;

// The column name a server that sends none gives an aggregate; empty for an
// unknown operator.
const char16_t* AggregateName(uint8_t op);

struct ComputeColumn {
  ColumnInfo info;
  uint16_t operand = 0;   // the aggregated column's number
  uint8_t op = 0;         // aggregate operator
};

struct ComputeInfo {
  std::vector<ComputeColumn> columns;
  std::vector<uint16_t> byColumns;  // the BY column numbers
  uint16_t columnCount = 0;
  uint16_t columnCursor = 0;        // reset at every ALTROW of this clause
  int16_t computeId = 0;
  uint8_t declaredColumns = 0;
  uint8_t byCount = 0;
};

// The statement's COMPUTE clauses in the order they were described. Records
// keep their addresses while later clauses are appended.
struct ComputeList {
  std::deque<ComputeInfo> infos;
  int16_t currentComputeId = 0;
  size_t Count() const { return infos.size(); }
};

// Reads an ALTMETADATA body announcing count columns into body. Returns the
// reader's result when it is not 0.
int ReadAltMetadataBody(TokenByteReader& reader, uint16_t count, bool unicode,
                        std::vector<uint8_t>& body);

// ALTMETADATA (TDS 7.0): appends the clause. 0, or -1 for a malformed body
// (the list is left as it was).
int DecodeAltMetadata(const TokenDecodeContext& ctx, const uint8_t* body, size_t length,
                      uint16_t count, ComputeList& list);

// ALTNAME (TDS 4.2): appends a clause with its column names. 0 or -1.
int ReadAltName(const TokenDecodeContext& ctx, const uint8_t* body, size_t length,
                ComputeList& list);

// ALTFMT (TDS 4.2): operators, operands, types and BY columns of the clause
// ALTNAME described. 0, or -1 (no such clause, or a malformed body; the
// clause is left as it was).
int ReadAltFmt(const TokenDecodeContext& ctx, const uint8_t* body, size_t length,
               ComputeList& list);

// The clause with this compute id; ids number the clauses 1, 2, 3 ... in the
// order they were described.
ComputeInfo* FindComputeInfo(ComputeList& list, int16_t computeId);
ComputeInfo* LastComputeInfo(ComputeList& list);

// An ALTROW of this compute id begins: its clause (null when none was
// described, a protocol error) with the column cursor reset; outside a
// fetch the clause also becomes the statement's current one.
ComputeInfo* BeginAltRow(ComputeList& list, int16_t computeId, bool fetching);

void FreeComputeInfoList(ComputeList& list);
