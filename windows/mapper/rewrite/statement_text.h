// Text rewrites of the execute path and the answers of the describing
// exports, without Windows types (also built into the Linux unit tests):
// time escapes as plain literals, select-list numbers of more than 38
// digits as aliased string literals, the date/time kind rules, and the
// copy-out of text answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "windows/mapper/sql/sql_analyser.h"

namespace mapper {

// ---- time escapes ----

// Whether the text holds an escape of either form ({...} or the long form
// --(*vendor(Microsoft),product(ODBC) ... *)--) outside its strings, names
// and comments, as the escape translation reads the text.
bool holdsEscape(const unit* text, std::size_t length);

// Rewrites {t '...'} (and {ts '...'} when timestamps is set) into the
// literal 'yyyymmdd hh:mm:ss[.f]' with a blank on each side, a form every
// language reads alike (a time takes today's date, today as "yyyymmdd");
// an escape whose value is not of its fixed form stays as written. 0 with
// *out null when nothing was rewritten; 0 with *out a malloc'd terminated
// text and *outLength; 1 when out of memory.
int rewriteTimeEscapes(const unit* text, std::size_t length, bool timestamps, const char* today, unit** out,
                       std::size_t* outLength);
// The same with today's local date.
int rewriteTimeEscapes(const unit* text, std::size_t length, bool timestamps, unit** out,
                       std::size_t* outLength);

// ---- large numerics ----

// The alias prefix of an emulated select-list literal.
constexpr char kNumericAliasPrefix[] = "Norvik_Numeric_Emulation";
constexpr std::size_t kNumericAliasPrefixLength = 24;

struct NumericAliasNode {
  short scale;
  short precision;
  unit* alias;  // the application's alias (malloc'd, terminated), or null
  std::size_t aliasLength;
  NumericAliasNode* next;
};

void freeAliasList(NumericAliasNode* head);
const NumericAliasNode* aliasNode(const NumericAliasNode* head, long n);

// The item number n of a name "Norvik_Numeric_Emulation<n>"; 0 for any
// other name.
long numericAliasNumber(const unit* name, std::size_t length);

struct NumericEmulation {
  unit* text = nullptr;  // the rewritten text (malloc'd), null when unchanged
  std::size_t length = 0;
  NumericAliasNode* nodes = nullptr;  // one per select-list item of a SELECT
  int count = 0;
  bool select = false;  // the text is a SELECT (the alias list is replaced)
};

// 0 (out->text null when nothing qualified), or 1 when out of memory (out
// holds nothing then). noScan: the text goes with SQL_NOSCAN_ON, its
// escapes are text (the long form a comment).
int emulateLargeNumericText(const unit* text, std::size_t length, NumericEmulation* out, bool noScan = false);

// ---- describe answers ----

struct KindAnswers {
  short concise;
  short verbose;
  short subcode;     // meaningful only when hasSubcode
  bool hasSubcode;   // false: datetimeoffset reported as text (asked of the platform)
  long long size;    // column size / precision
  short digits;      // decimal digits / scale
  const char* typeName;
  const char* prefix;
  const char* suffix;
  long long columnLength;  // SQL_COLUMN_LENGTH
  long long octetLength;   // SQL_DESC_OCTET_LENGTH
  long long descLength;    // SQL_DESC_LENGTH through a descriptor
  bool asText;             // datetimeoffset without timestamps: the platform's text description stays
};

// ft: FetchTWFVudTime; fz: FetchTSWTZasTimestamp. The record's reported
// type must be nonzero.
KindAnswers kindAnswers(const DateTimeColumnInfo& record, bool ft, bool fz);

// A text answer in bytes (two per character): *outBytes gets the full
// length. Answers 1 when the text was cut or could not be copied (the
// caller posts the truncation warning), else 0. A null buffer copies
// nothing and answers 0.
int copyTextBytes(const unit* text, std::size_t length, void* buffer, long long bufferBytes,
                  long long* outBytes);
int copyAsciiBytes(const char* text, void* buffer, long long bufferBytes, long long* outBytes);
// The same in characters, never splitting a surrogate pair.
int copyTextChars(const unit* text, std::size_t length, unit* buffer, long long bufferChars,
                  long long* outChars);

}  // namespace mapper
