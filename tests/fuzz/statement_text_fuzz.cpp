// libFuzzer target over statement text: escape translation and the scan for
// parameter markers, on connections to each server generation, with texts
// nested thousands of levels deep. tests/fuzz/run_fuzzers.sh builds it with
// the driver compiled for fuzzing (the MARL_FUZZ build) and runs it.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/sqltext/escape_translation.h"
#include "driver/stmt/procedure_calls.h"
#include "driver/core/growable_buffers.h"
#include "driver/sqltext/parameter_markers.h"
#include "driver/stmt/statement.h"

namespace {

// Most units a made-up text grows to: past the marker table's reach.
constexpr size_t kMaxTextUnits = 1u << 17;
// Deepest nesting (or longest run of escapes) made up: thousands, as escape
// translation costs each escape its own content, not a pass over the text.
constexpr size_t kMaxRepeat = 4095;

struct Handles {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  Handles() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  }
};

// The capability word and major version a login leaves for a TDS 4.2, 6.0,
// 6.5, 7.0 and 8.0 server.
void UseServer(ConnectionHandle* c, int generation) {
  uint32_t word = kInitialCapabilityFlags;
  int major = 8;
  switch (generation) {
    case 0: word = ((word | 0x6) & 0xD847) & ~0x2200u; major = 4; break;
    case 1: word = (word | 0x4000) & ~0x2200u; major = 6; break;
    case 2: word |= 0x8000; major = 6; break;
    case 3: word = (word | 0x10800) & ~0x40u; major = 7; break;
    default: word = (word | 0x10800) & ~0x40u; major = 8; break;
  }
  c->capabilityFlags = word;
  c->serverVersion[0] = static_cast<uint8_t>(major);
}

}  // namespace

// After the shape byte (server generation, with or without a statement,
// bytes or UTF-16 pairs as units): a repeat count and two cut points, as in
// the reply target: the text is the opening repeated, the core once, the
// closing repeated, so "{fn " and "}" make an escape nested thousands deep.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Handles h;
  if (size < 5) return 0;
  auto* connection = static_cast<ConnectionHandle*>(h.dbc);
  auto* statement = static_cast<StatementHandle*>(h.stmt);
  const uint8_t shape = data[0];
  UseServer(connection, shape % 5);
  const bool withStatement = (shape & 0x10) != 0;
  const bool pairs = (shape & 0x20) != 0;

  // Kept from one input to the next: no allocation per input.
  static std::vector<SQLWCHAR> units, text;
  units.clear();
  text.clear();
  const uint8_t* rest = data + 5;
  const size_t bodyBytes = size - 5;
  if (pairs) {
    for (size_t i = 0; i + 1 < bodyBytes; i += 2) units.push_back(SQLWCHAR(rest[i] | (rest[i + 1] << 8)));
  } else {
    units.assign(rest, rest + bodyBytes);
  }
  const size_t body = units.size();
  const size_t repeat = (data[1] | (data[2] << 8)) & kMaxRepeat;
  const size_t cut1 = data[3] % (body + 1);
  const size_t cut2 = cut1 + data[4] % (body - cut1 + 1);
  for (size_t i = 0; i < repeat && text.size() + cut1 <= kMaxTextUnits; ++i)
    text.insert(text.end(), units.begin(), units.begin() + cut1);
  text.insert(text.end(), units.begin() + cut1, units.begin() + cut2);
  for (size_t i = 0; i < repeat && text.size() + (body - cut2) <= kMaxTextUnits; ++i)
    text.insert(text.end(), units.begin() + cut2, units.end());

  const int32_t length = static_cast<int32_t>(text.size());
  ByteBuffer* buffer = nullptr;
  if (NewByteBuffer(connection, &buffer, length * 2 + 16, 100) != 0) return 0;
  if (length > 0 && AppendBytes(connection, &buffer, text.data(), length * 2, 0) != 0) {
    FreeByteBuffer(connection, &buffer);
    return 0;
  }
  if (TranslateSqlText(withStatement ? statement : nullptr, connection, &buffer) == 0) {
    const auto* translated = reinterpret_cast<const SQLWCHAR*>(buffer->data);
    ScanParameterMarkers(statement, translated, buffer->used / 2);
  }
  FreeByteBuffer(connection, &buffer);
  ScanParameterMarkers(statement, text.data(), length);
  for (const SQLWCHAR target : {SQLWCHAR(';'), SQLWCHAR('?'), SQLWCHAR('x')})
    SkipToMarker(target, text.data(), length, shape & 0x40 ? 1 : 0, shape & 0x80 ? 1 : 0);
  ClearDiagRecords(connection);
  ClearDiagRecords(statement);
  return 0;
}
