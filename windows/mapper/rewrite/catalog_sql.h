// The catalog SELECTs the mapper runs in place of the platform driver's
// column and procedure-column answers, their search predicates, and the
// choice of type-information rows. No Windows call: also built into the
// Linux unit tests, so they run under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "windows/mapper/diag_text.h"

namespace mapper {

// A text built in two passes: with no buffer it only counts the units it
// would write (the measuring pass); with one it writes at most `capacity`
// units and notes when anything did not fit, so a wrong size is never an
// overrun.
struct SqlWriter {
  unit* buffer = nullptr;
  std::size_t capacity = 0;
  std::size_t position = 0;
  bool overflow = false;  // the count passed SIZE_MAX, or the buffer was short

  void put(unit u);
  void put(const char* ascii);  // 7-bit fixed text
  void put(const unit* text, std::size_t n);
  void putInt(long long value);
};

// Application text of an ODBC argument: null, or the text with a length
// that is SQL_NTS (-3) for a terminated text; any other negative length
// counts as 0.
struct ArgText {
  const unit* text;
  long long length;
  std::size_t units() const;
};

// A search pattern as a predicate with its own literal: "LIKE N'%'" for no
// pattern; "= N'...'" when the pattern has no unescaped % or _ (escapes
// removed); otherwise "LIKE N'...' ESCAPE '\'" keeping \%, \_ and \\,
// writing [ as \[ and dropping a backslash before any other character. A
// lone backslash at the end stands for itself. Quotes are doubled.
void appendPatternPredicate(SqlWriter& out, const ArgText& pattern);
// "= N'...'" with the text as given (quotes doubled); no text: "= N''".
void appendEqualsPredicate(SqlWriter& out, const ArgText& text);

// The options that shape the catalog texts.
struct CatalogCodes {
  int date = 91, time = 92, timestamp = 93;  // 9, 10, 11 for ODBC 2
  bool fetchTimeAsTime = false;              // FetchTWFVudTime
  bool offsetAsTimestamp = false;            // FetchTSWTZasTimestamp
  static CatalogCodes forOdbcVersion(long version, bool ft, bool fz);
};

// The CASE expression giving the ODBC type code of a server type name;
// `maxTest` is a condition that is true for a max-length column. With
// sqlDataType every date/time name gives 9 (datetimeoffset: 9 with FZ,
// else -9). Every catalog text takes its type codes from here.
void appendTypeCodeCase(SqlWriter& out, const char* nameExpr, const char* maxTest, const CatalogCodes& codes,
                        bool sqlDataType);

// The complete column-catalog SELECT (19 columns). catalog is never null
// here (the caller has put in the current database's name).
void buildColumnsSql(SqlWriter& out, const CatalogCodes& codes, const ArgText& catalog, const ArgText& schema,
                     const ArgText& table, const ArgText& column);

// A procedure pattern "name;number": the number part must be 1 to 5
// digits. Answers 0 and fills the parts, or 1 for a malformed number.
struct ProcedureName {
  ArgText name;       // the pattern before ";" (or the whole pattern)
  bool hasNumber = false;
  long number = 0;
};
int splitProcedureNumber(const ArgText& pattern, ProcedureName* out);

// The procedure-column SELECT: up to four branches joined by UNION, 20
// columns.
void buildProcedureColumnsSql(SqlWriter& out, const CatalogCodes& codes, const ArgText& catalog,
                              const ArgText& schema, const ProcedureName& procedure, const ArgText& column);

// Builds one of the texts above into a fresh buffer: measures, allocates
// (alloc(bytes) may answer null) and writes. Answers the buffer (units, no
// terminator counted in *length but one written) or null when the
// allocation failed or the size overflowed.
template <class Build, class Alloc>
unit* buildText(Build build, Alloc alloc, std::size_t* length) {
  SqlWriter measure;
  build(measure);
  if (measure.overflow || measure.position > (SIZE_MAX / sizeof(unit)) - 1) return nullptr;
  auto* buffer = static_cast<unit*>(alloc((measure.position + 1) * sizeof(unit)));
  if (!buffer) return nullptr;
  SqlWriter out;
  out.buffer = buffer;
  out.capacity = measure.position;
  build(out);
  buffer[out.position] = 0;
  *length = out.position;
  return buffer;
}

// ---- type information ----

// What SQLGetTypeInfoW runs: forward to the platform driver, or the text of
// a preloaded group (0 to 3, or -1 for none) followed by string-table
// entries in order, then the suffix entry 272.
struct TypeInfoChoice {
  bool forward = false;
  int group = -1;
  int entries[8] = {};
  int count = 0;
};
constexpr int kTypeInfoSuffixEntry = 272;
TypeInfoChoice chooseTypeInfoRows(int dataType, bool server2005, bool server2008, bool reportDateTimeType,
                                  bool fetchTimeAsTime, bool offsetAsTimestamp);

}  // namespace mapper
