// Catalog functions and type information: SQLTables, SQLColumns and their
// kin answered by the server's catalog procedures (sent as RPCs whose
// arguments are parameters, never SQL text), and, on newer servers, by
// query texts assembled from the message catalog.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <string>
#include <sqlext.h>
#include <vector>

struct ConnectionHandle;
struct StatementHandle;

inline constexpr int kCatalogArgs = 7;

// Request codes: the row of the procedure table is code - 27.
inline constexpr uint8_t kCatTables = 27;
inline constexpr uint8_t kCatColumns = 28;
inline constexpr uint8_t kCatStatistics = 29;
inline constexpr uint8_t kCatSpecialColumns = 30;
inline constexpr uint8_t kCatPrimaryKeys = 31;
inline constexpr uint8_t kCatForeignKeys = 32;
inline constexpr uint8_t kCatTablePrivileges = 33;
inline constexpr uint8_t kCatColumnPrivileges = 34;
inline constexpr uint8_t kCatProcedures = 35;
inline constexpr uint8_t kCatProcedureColumns = 36;
inline constexpr uint8_t kCatTablesWithCatalogPattern = 37;

// What a catalog body hands to RunCatalogProcedure. Argument 0 is the
// linked-server name, 1 the table (procedure) name, 2 the schema, 3 the
// catalog, 4..6 request-specific.
struct CatalogRequest {
  uint32_t notNullMask = 0;    // bit i: result column i + 1 becomes NOT NULL
  int32_t renameMask = 0;      // bit i: result column i + 1 is renamed
  uint32_t renameIndices = 0;  // nibbles into the rename table, lowest first
  int16_t lengths[kCatalogArgs] = {};
  int16_t limits[kCatalogArgs] = {};
  int16_t count = 0;
  uint16_t nullBits = 0;     // bit 0 set: no linked server (local procedure)
  uint16_t fixedBits = 0;    // bit i: sent as (N)CHAR; bit 7: sp_cursoropen form
  uint16_t patternBits = 0;  // bit i: an ODBC search pattern
  const SQLWCHAR* args[kCatalogArgs] = {};
  uint8_t code = 0;
};

// Validates and formats the arguments, runs the procedure and names the
// result columns. Releases the statement's lock on return.
int RunCatalogProcedure(StatementHandle* statement, CatalogRequest& request);

// Appends text (length units) formatted for the server to out; true when an
// unescaped wildcard ("%" or "_") remains. With metadataId the text is an
// identifier: copied as it is, its "%", "_" and "[" bracketed where the
// server takes the argument as a pattern (isPattern).
bool FormatCatalogArgument(const SQLWCHAR* text, int32_t length, bool isPattern,
                           const CatalogRequest& request, const ConnectionHandle* connection,
                           std::u16string& out, bool metadataId);

// The name an identifier argument stands for (SQL_ATTR_METADATA_ID on): a
// quoted one loses the blanks around its double quotes and the quotes,
// and a doubled quote inside stands for one, its case kept; an unquoted one
// loses its trailing blanks and is folded to upper case.
std::u16string IdentifierArgumentName(const SQLWCHAR* text, int32_t length);

// Query-text literals. AppendEqualsLiteral appends "= N'value'";
// AppendMatchLiteral appends "LIKE N'pattern' ESCAPE '\'" when value holds an
// unescaped wildcard (a null value is "%") and patterns are allowed, else
// "= N'value'" with the escaping backslashes removed. Quotes are doubled, a
// NUL becomes NCHAR(0). Return the units appended.
int32_t AppendEqualsLiteral(std::u16string& out, const SQLWCHAR* value, int32_t length);
int32_t AppendMatchLiteral(std::u16string& out, const SQLWCHAR* value, int32_t length,
                           bool patternsAllowed);

// Column post-processing of a catalog result.
void MarkColumnsNotNull(StatementHandle* statement, uint32_t mask);
void RenameResultColumns(StatementHandle* statement, int32_t mask, uint32_t indices);

// Bodies of the catalog entry points (catalog.cpp).
int CatalogTables(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                  SQLWCHAR*, SQLSMALLINT);

int CatalogColumns(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                   SQLWCHAR*, SQLSMALLINT);

int CatalogStatistics(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                      SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT);

int CatalogSpecialColumns(SQLHSTMT, SQLUSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                          SQLWCHAR*, SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT);

int CatalogPrimaryKeys(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                       SQLSMALLINT);

int CatalogForeignKeys(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                       SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                       SQLSMALLINT);

int CatalogTablePrivileges(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                           SQLSMALLINT);

int CatalogColumnPrivileges(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                            SQLSMALLINT, SQLWCHAR*, SQLSMALLINT);

int CatalogProcedures(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                      SQLSMALLINT);

int CatalogProcedureColumns(SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                            SQLSMALLINT, SQLWCHAR*, SQLSMALLINT);

int CatalogTypeInfo(SQLHSTMT, SQLSMALLINT);
