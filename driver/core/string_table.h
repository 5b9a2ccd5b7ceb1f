// The driver's numbered strings: SQL templates, keyword lists, type names and
// SQLSTATE pairs in a built-in table, message texts in the message catalog.
// A message text (driver message or SQLSTATE-pair id) holds the ODBC 2
// SQLSTATE in units 0-4, the ODBC 3 SQLSTATE in units 5-9, then the text.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstddef>
#include <string>

struct ConnectionHandle;

// Id whose text is computed: the driver's module base name.
inline constexpr int kStringModuleBaseName = 1106;
// Offset from a server error number to the id of its SQLSTATE pair.
inline constexpr int kServerErrorStateOffset = 10001;

// Looks id up and converts it to UTF-16 with the connection's client code
// page (the default converter without a connection). Writes at most
// capacity - 1 units and a terminator; returns the units written. 0 means
// nothing (empty text or failure) and then out[0] is 0. A converter that
// cannot be opened is reported on the connection, unless postErrors is
// false: the readers and the sorter of a diagnostic list look texts up
// while they walk it, and must not add to it.
int LoadDriverString(ConnectionHandle* connection, int id, SQLWCHAR* out, int capacity,
                     bool postErrors = true);

// The 8-bit text of a catalog id (NUL-terminated, at most capacity - 1
// bytes); returns its length. Without a catalog it is the fallback text: the
// id three times as five-digit numbers.
int GetCatalogMessage(int id, char* out, int capacity);

// Appends the UTF-16 text of id (converted as LoadDriverString does). The
// SQL texts catalog and describing queries are built from (ids 4000-4408,
// 5000-5900, 6000-6900, 7000-7008, 7690-7694) are the same in every language:
// each is looked up once per process, here and in GetCatalogMessage.
void AppendQueryText(ConnectionHandle* connection, std::u16string& out, int id);

// The built-in text of an id, or null when the table does not hold it.
const char* BuiltInString(int id);

// Directory that holds the driver library itself (resolved through dladdr),
// empty when it cannot be found.
const char* DriverLibraryDirectory();

// True when the printf conversions of format are exactly those listed in
// conversions, in order: space-separated length modifier and conversion
// letter, e.g. "s s d d d" or "lu". "%%" is not a conversion; "*" widths and
// "%n" never match.
bool FormatConversionsMatch(const char* format, const char* conversions);

// A catalog text meant as a printf format: the text of id (its 10-character
// SQLSTATE pair skipped when hasStatePair) when its conversions match, else
// builtIn. Returns out (capacity bytes, NUL-terminated).
const char* LoadCatalogFormat(int id, bool hasStatePair, const char* conversions,
                              const char* builtIn, char* out, int capacity);
