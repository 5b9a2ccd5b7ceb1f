// Server properties read after login and after a change of database: the
// rows of the server-information batch (DBMS name and version, identifier
// case, catalog procedure version, character set and collation).
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;
struct StatementHandle;

// Row ids of the server-information batch.
inline constexpr int kServerRowDbmsName = 1;
inline constexpr int kServerRowDbmsVersion = 2;
inline constexpr int kServerRowIdentifierCase = 16;
inline constexpr int kServerRowCatalogVersion = 500;
inline constexpr int kServerRowCaseInsensitive = 501;
inline constexpr int kServerRowFallbackServer = 503;
inline constexpr int kServerRowCharacterSet = 504;

// Result of a character-set row from a server older than 8.0 (no collation).
inline constexpr int kServerRowOlderThan8 = 128;

// The values of one row, by column number (1-based). A null text is a
// NULL value or a column the row does not have. Wide texts are UTF-16;
// narrow texts are the 8-bit form of the same column.
struct ServerInfoRow {
  const SQLWCHAR* text[6];
  const char* narrow[6];
};

// Applies one row. Returns 0, 1 (a warning was posted on the statement),
// 128 (character-set row from a server older than 8.0) or -1.
int ApplyServerInfoRow(ConnectionHandle* connection, int rowId, StatementHandle* statement,
                       const ServerInfoRow& row);

// Reads the columns the row id needs from the statement positioned on the
// row (SQLGetData) and applies them; -1 when a column cannot be read.
int ProcessServerInfoRow(ConnectionHandle* connection, int rowId, StatementHandle* statement);

// Parses "major.minor.build" as the server reports it: each number is the
// next run of digits; parts with no number keep their values, build starts
// at 0.
void ParseServerVersion(const SQLWCHAR* text, uint8_t version[4]);
