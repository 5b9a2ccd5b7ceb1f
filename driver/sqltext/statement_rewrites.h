// Rewrites applied to statement text before escape translation: fix-ups for
// servers older than 6.0 and numeric literals of more than 38 digits.
#pragma once


#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <sqlext.h>
#include <string>
#include <vector>

struct ByteBuffer;
struct ConnectionHandle;
struct StatementHandle;

// Large numeric literals of a select list, rewritten as quoted text with a
// generated alias; column description reads precision and scale back.
inline constexpr int kLargeNumericEntries = 512;
struct LargeNumericTable {
  int32_t count;
  int32_t precision[kLargeNumericEntries];
  int32_t scale[kLargeNumericEntries];
  SQLWCHAR* alias[kLargeNumericEntries];  // the application's own alias (malloc'ed), or null
};
// Frees the alias names and sets the count to 0.
void ClearLargeNumericTable(LargeNumericTable* table);

// Rewrites a SELECT whose select list holds numeric literals longer than 38
// characters into *output (*length becomes its length in units), recording
// them in table. Returns 0, or -1 when the text does not start with SELECT or
// the buffer cannot grow (the caller keeps its own text).
int DoLargePrecision(LargeNumericTable* table, ConnectionHandle* connection, ByteBuffer** output,
                     const SQLWCHAR* text, int32_t* length);

// --- numeric literals of more than 38 digits ----------------------------------
// With SupportNumericPrecisionGreaterThan38 on, a SELECT whose list holds
// numeric literals longer than 38 characters is rewritten into a new buffer
// (*out, *length its units, allocated on the statement), each literal sent
// as text under a generated alias and recorded in the statement's table
// (*tableSlot, made on first use) for the column description. -1 when
// nothing was rewritten (*out stays null; the caller keeps its text).
int RewriteLargeNumerics(void* statement, ConnectionHandle* connection, void** tableSlot,
                         const SQLWCHAR* text, int32_t* length, ByteBuffer** out);

// Frees a statement's record of those literals (*tableSlot becomes null).
void FreeLargeNumerics(void** tableSlot);

// --- statement rewrites ------------------------------------------------------
// Appends the whole text (length units) to *output: on servers whose
// columns default to NOT NULL with " NULL" added to the column definitions of
// the first CREATE TABLE or ALTER TABLE ... ADD list, and on servers without
// isolation levels under SERIALIZABLE with " holdlock " after every table of
// each FROM list. Returns 0, or -1 when the buffer cannot grow.
int DoInsertions(const void* statement, ConnectionHandle* connection, ByteBuffer** output,
                 const SQLWCHAR* text, int32_t length);
