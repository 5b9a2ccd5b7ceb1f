/*
 * Turns each row of server information into connection state: names, version bytes, the
 * identifier-case flag, code pages and converters. ProcessServerInfoRow reads just the columns a
 * row id needs into local buffers, and ApplyServerInfoRow stores what they say on the
 * ConnectionHandle. Order matters, because the identifier-case and character-set rows both test
 * serverVersion, so the version row has to be applied before them. Problems surface as
 * diagnostics: an old catalog posts a notice on the statement, and a converter that cannot be
 * opened posts an error on the connection.
 */
#include "driver/odbc/server_properties.h"

#include <unicode/ucnv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "driver/odbc/connection_attributes.h"
#include "driver/core/diagnostics.h"
#include "driver/odbc/get_info.h"
#include "driver/core/handles.h"
#include "driver/core/string_table.h"
#include "driver/core/codepage_convert.h"
#include "driver/stmt/column_data.h"
#include "driver/core/wide_string.h"
#include "util/text/app_codepage.h"
#include "util/text/codepage_tables.h"

namespace {

constexpr int kDbmsNameBytes = 512;
constexpr int kCollationUnits = 31;
constexpr int kCatalogVersionBytes = 16;
constexpr long kRequiredCatalogVersion = 7000523;

size_t WideLength(const SQLWCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool IsDigit(SQLWCHAR c) { return c >= '0' && c <= '9'; }

// Advances to the next digit; returns the length of the run of digits there.
size_t SkipToDigits(const SQLWCHAR*& p) {
  while (*p != 0 && !IsDigit(*p)) ++p;
  size_t n = 0;
  while (IsDigit(p[n])) ++n;
  return n;
}

// Consumes a run measured by SkipToDigits. The value stops growing once it reaches 1000000, so a
// long run cannot overflow, yet p still moves past all its digits: "12345678" gives 1234567. The
// lost digits do no harm, since ParseServerVersion clamps such values to 255 or 0xFFFF anyway.
unsigned long TakeNumber(const SQLWCHAR*& p, size_t digits) {
  unsigned long value = 0;
  for (size_t i = 0; i < digits; ++i, ++p)
    if (value < 1000000) value = value * 10 + unsigned(*p - '0');
  return value;
}

uint8_t ClampByte(unsigned long value) { return value > 255 ? 255 : uint8_t(value); }

// Case-sensitive search. The inner loop cannot run past the end of text, because its terminator
// never equals a needle character.
bool ContainsWide(const SQLWCHAR* text, const char* needle) {
  size_t n = std::strlen(needle);
  for (const SQLWCHAR* p = text; *p != 0; ++p) {
    size_t i = 0;
    while (i < n && p[i] == SQLWCHAR(uint8_t(needle[i]))) ++i;
    if (i == n) return true;
  }
  return false;
}

// Truncates to capacity - 1 units and always terminates; a null text gives an empty string.
// Capacity counts units, not bytes, and must be at least 1, or the subtraction wraps.
void CopyWide(SQLWCHAR* out, size_t capacity, const SQLWCHAR* text) {
  size_t n = text != nullptr ? WideLength(text) : 0;
  if (n > capacity - 1) n = capacity - 1;
  if (n > 0) std::memcpy(out, text, n * sizeof(SQLWCHAR));
  out[n] = 0;
}

void SetCaseSensitive(ConnectionHandle* connection, bool sensitive) {
  if (sensitive) connection->capabilityFlags |= kCapCaseSensitive;
  else connection->capabilityFlags &= ~kCapCaseSensitive;
}

// Fills the catalog's format text: each % conversion takes the next
// argument in turn, a zero-padded width pads it with zeros. The format is
// read as plain text, never handed to printf.
std::u16string FillMessage(const char* format, const std::u16string* args, size_t count) {
  std::u16string out;
  size_t next = 0;
  for (const char* p = format; *p != 0; ++p) {
    if (*p == '%' && p[1] == '%') {
      out += u'%';
      ++p;
    } else if (*p == '%') {
      const char* q = p + 1;
      // The flag zero is also counted into the width, where it adds nothing: "%04d" gives width 4,
      // and the argument "523" comes out as "0523".
      bool zeros = *q == '0';
      size_t width = 0;
      // The test for zero comes first because strchr also finds the terminator and would let the
      // scan run off the format.
      while (*q != 0 && std::strchr("0123456789.-+ #lh", *q) != nullptr) {
        if (*q >= '0' && *q <= '9' && width < 100) width = width * 10 + size_t(*q - '0');
        ++q;
      }
      // A format that ends inside a conversion loses that conversion.
      if (*q == 0) break;
      // A conversion with no argument left adds nothing to the text.
      if (next < count) {
        const std::u16string& arg = args[next++];
        if (arg.size() < width) out.append(width - arg.size(), zeros ? u'0' : u' ');
        out += arg;
      }
      // Leaves p on the conversion letter, which the loop increment then skips; the letter itself
      // is never checked.
      p = q;
    } else {
      out += char16_t(uint8_t(*p));
    }
  }
  return out;
}

std::u16string Widen(const char* text) {
  std::u16string out;
  for (; *text != 0; ++text) out += char16_t(uint8_t(*text));
  return out;
}

// Posts the old-catalog notice on the statement as an informational server
// message (class 10, no server or procedure name, line 0).
int PostOldCatalogNotice(ConnectionHandle* connection, StatementHandle* statement, const char* version) {
  char catalog[1024];
  int length = GetCatalogMessage(kMsgOldCatalogProcedures, catalog, sizeof catalog);
  // The text proper starts after the first 10 bytes; a shorter catalog entry gives an empty
  // message.
  const char* format = length > 10 ? catalog + 10 : "";
  const std::u16string args[] = {std::u16string(reinterpret_cast<const char16_t*>(connection->serverName)),
                                 Widen(version), u"7", u"0", u"523"};
  std::u16string text = FillMessage(format, args, 5);
  if (text.size() > 2000) text.resize(2000);
  std::string token(4 + 1 + 1 + 2 + text.size() * 2 + 1 + 1 + 2, '\0');
  uint8_t* t = reinterpret_cast<uint8_t*>(token.data());
  const uint32_t number = kMsgOldCatalogProcedures;
  for (int i = 0; i < 4; ++i) t[i] = uint8_t(number >> (8 * i));
  t[4] = 1;   // state
  t[5] = 10;  // class: informational
  t[6] = uint8_t(text.size());
  // The length counts UTF-16 units, not bytes, low byte first; the cap of 2000 keeps it within two
  // bytes.
  t[7] = uint8_t(text.size() >> 8);
  for (size_t i = 0; i < text.size(); ++i) {
    t[8 + 2 * i] = uint8_t(text[i]);
    t[9 + 2 * i] = uint8_t(text[i] >> 8);
  }
  PostServerMessage(statement, kMsgOldCatalogProcedures, t, int(token.size()), -1, -1, 0);
  return 1;
}

UConverter* OpenConverter(ConnectionHandle* connection, int32_t codePage) {
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = ucnvOpenAppCodePage(codePage, &error);
  if (U_FAILURE(error)) {
    PostConversionError(connection, error);
    return nullptr;
  }
  return converter;
}

// The old converter is closed first, so a failed open leaves a null pointer rather than a closed
// converter.
void Reopen(ConnectionHandle* connection, UConverter** converter, int32_t codePage) {
  if (*converter != nullptr) ucnv_close(*converter);
  *converter = OpenConverter(connection, codePage);
}

// Derives the server code page from column 2, reopens the converters that depend on it, then
// stores the collation name and the identifier case.
int ApplyCharacterSet(ConnectionHandle* connection, const ServerInfoRow& row) {
  // The character set name gives the server's code page.
  const char* name = row.narrow[2] != nullptr ? row.narrow[2] : "";
  if (strcasecmp(name, "iso_1") == 0) name = "cp1252";
  // Skips the two-letter prefix: "cp1252" gives 1252. A name without digits at that place gives 0.
  long windows = std::strlen(name) > 2 ? std::strtol(name + 2, nullptr, 10) : 0;
  int32_t previousServer = connection->serverCodePage;
  long codePage;
  // These two pages get 2000000000 plus their own number, which still fits an int32_t; other
  // numbers go through the ICU-style lookup.
  if (windows == 2024) codePage = 2000002024;
  else if (windows == 36) codePage = 2000000036;
  else codePage = ucnvWindowsToIANA(windows);
  // An unknown character set leaves the code page as it was.
  if (codePage > 0 && codePage <= INT32_MAX) connection->serverCodePage = int32_t(codePage);
  // An application that named no code page of its own takes the server's.
  if (!connection->applicationIsAnsi &&
      (connection->clientConverter == nullptr || connection->clientCodePage == 0) &&
      connection->serverCodePage != connection->clientCodePage) {
    // Both client converters follow the same page, so they are reopened together.
    connection->clientCodePage = connection->serverCodePage;
    Reopen(connection, &connection->clientConverter, connection->clientCodePage);
    Reopen(connection, &connection->secondClientConverter, connection->clientCodePage);
  }
  // The server converter follows the server's code page.
  if (connection->serverConverter == nullptr || previousServer != connection->serverCodePage)
    Reopen(connection, &connection->serverConverter, connection->serverCodePage);
  connection->codePagesKnown = connection->clientCodePage >= 0 && connection->serverCodePage >= 0;
  // The collation name is the description up to its parenthesis.
  SQLWCHAR collation[kCollationUnits + 1];
  // The copy holds at most 31 units, so a parenthesis further along is not seen and the cut text
  // is kept.
  CopyWide(collation, sizeof collation / sizeof collation[0], row.text[3]);
  for (size_t i = 0; collation[i] != 0; ++i) {
    if (collation[i] == '(') {
      // Also drops the character before the parenthesis, normally a space: in "Abc (x)" the
      // parenthesis is at 4 and the text ends at 3, leaving "Abc".
      collation[i > 0 ? i - 1 : 0] = 0;
      break;
    }
  }
  CopyWide(connection->collationName, sizeof connection->collationName / sizeof(SQLWCHAR), collation);
  // From 8.0 on the database collation tells the identifier case.
  if (connection->serverVersion[0] < 8) return kServerRowOlderThan8;
  // A name such as "Latin1_General_CI_AS" makes identifiers case-insensitive; a NULL collation
  // counts as case-sensitive.
  SetCaseSensitive(connection, row.text[5] == nullptr || !ContainsWide(row.text[5], "_CI"));
  return 0;
}

}  // namespace

// Stores the build low byte first: "10.50.1600" gives 10, 50, 64, 6, since 1600 is 6 * 256 + 64.
void ParseServerVersion(const SQLWCHAR* text, uint8_t version[4]) {
  version[2] = version[3] = 0;
  const SQLWCHAR* p = text;
  size_t n = SkipToDigits(p);
  if (n == 0) return;
  version[0] = ClampByte(TakeNumber(p, n));
  if ((n = SkipToDigits(p)) == 0) return;
  version[1] = ClampByte(TakeNumber(p, n));
  if ((n = SkipToDigits(p)) == 0) return;
  unsigned long build = TakeNumber(p, n);
  if (build > 0xFFFF) build = 0xFFFF;
  version[2] = uint8_t(build);
  version[3] = uint8_t(build >> 8);
}

int ApplyServerInfoRow(ConnectionHandle* connection, int rowId, StatementHandle* statement,
                       const ServerInfoRow& row) {
  switch (rowId) {
    case kServerRowDbmsName:
      CopyWide(connection->dbmsName, sizeof connection->dbmsName / sizeof(SQLWCHAR), row.text[3]);
      return 0;
    case kServerRowDbmsVersion:
      if (row.text[3] != nullptr) ParseServerVersion(row.text[3], connection->serverVersion);
      return 0;
    case kServerRowIdentifierCase:
      // Newer servers get this flag from the character-set row instead, so the row is ignored for
      // them.
      if (connection->serverVersion[0] <= 7)
        SetCaseSensitive(connection, row.text[3] == nullptr || !ContainsWide(row.text[3], "MIXED"));
      return 0;
    case kServerRowCatalogVersion: {
      char version[kCatalogVersionBytes + 1] = {};
      if (row.narrow[3] != nullptr) std::strncpy(version, row.narrow[3], kCatalogVersionBytes);
      auto digit = [&version](int i) { return version[i] >= '0' && version[i] <= '9' ? version[i] - '0' : 0; };
      // Reads fixed positions of "d.dd.dddd": "7.00.0523" gives 7000523 and passes, "6.50.0201"
      // gives 6500201 and posts the notice. Anything that is not a digit counts as 0, so a NULL
      // version also posts it.
      long value = digit(0) * 1000000L + (digit(2) * 10 + digit(3)) * 10000L +
                   digit(5) * 1000L + digit(6) * 100L + digit(7) * 10L + digit(8);
      if (value >= kRequiredCatalogVersion) return 0;
      return PostOldCatalogNotice(connection, statement, version);
    }
    case kServerRowCaseInsensitive:
      SetCaseSensitive(connection, false);
      return 0;
    case kServerRowFallbackServer:
      CopyWide(connection->fallbackServer, sizeof connection->fallbackServer / sizeof(SQLWCHAR), row.text[3]);
      return 0;
    case kServerRowCharacterSet:
      return ApplyCharacterSet(connection, row);
  }
  return 0;
}

namespace {

constexpr int kColumnUnits = 257;

// One column read from the statement; wide and narrow forms as asked.
struct ColumnText {
  SQLWCHAR wide[kColumnUnits] = {};
  char narrow[kColumnUnits * 2] = {};
  bool isNull = true;
};

int ReadWide(ConnectionHandle* connection, StatementHandle* statement, int column, ColumnText& out) {
  SQLLEN indicator = 0;
  if (ApplicationWideCharMode(connection) == kWideCharUtf8) {
    // SQL_C_WCHAR buffers hold UTF-8 in this mode.
    char utf8[kColumnUnits * 3] = {};
    // The size passed is one byte short of the buffer, so the last byte stays zero and the text is
    // terminated.
    int rc = ReadColumn(statement, SQLUSMALLINT(column), SQL_C_WCHAR, utf8, sizeof utf8 - 1, &indicator);
    // SQL_SUCCESS_WITH_INFO is accepted, so a truncated value is used as it is.
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return -1;
    out.isNull = indicator == SQL_NULL_DATA;
    if (out.isNull) return 0;
    return Utf8ToWide(utf8, out.wide, kColumnUnits);
  }
  int rc = ReadColumn(statement, SQLUSMALLINT(column), SQL_C_WCHAR, out.wide, sizeof out.wide - 2, &indicator);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return -1;
  out.isNull = indicator == SQL_NULL_DATA;
  return 0;
}

int ReadNarrow(StatementHandle* statement, int column, ColumnText& out, SQLLEN capacity) {
  SQLLEN indicator = 0;
  int rc = ReadColumn(statement, SQLUSMALLINT(column), SQL_C_CHAR, out.narrow, capacity, &indicator);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return -1;
  out.isNull = indicator == SQL_NULL_DATA;
  return 0;
}

}  // namespace

// The row points into the local columns array, so its texts live only until this call returns;
// ApplyServerInfoRow must copy what it keeps. Index 0 is unused because columns count from 1.
int ProcessServerInfoRow(ConnectionHandle* connection, int rowId, StatementHandle* statement) {
  ColumnText columns[6];
  ServerInfoRow row{};
  auto wide = [&](int c) {
    if (ReadWide(connection, statement, c, columns[c]) != 0) return false;
    row.text[c] = columns[c].isNull ? nullptr : columns[c].wide;
    return true;
  };
  auto narrow = [&](int c, SQLLEN capacity) {
    if (ReadNarrow(statement, c, columns[c], capacity) != 0) return false;
    row.narrow[c] = columns[c].isNull ? nullptr : columns[c].narrow;
    return true;
  };
  switch (rowId) {
    case kServerRowDbmsName:
    case kServerRowDbmsVersion:
    case kServerRowIdentifierCase:
    case kServerRowFallbackServer:
      if (!wide(3)) return -1;
      break;
    case kServerRowCatalogVersion:
      if (!narrow(3, 16)) return -1;
      break;
    case kServerRowCharacterSet:
      // Columns are read in ascending order, which SQLGetData may require; the && chain stops at
      // the first failure.
      if (!narrow(2, sizeof columns[2].narrow) || !wide(3) || !wide(4)) return -1;
      // Column 5 is asked for only from 8.0 on, the same limit ApplyCharacterSet uses before it
      // looks at that text.
      if (connection->serverVersion[0] >= 8 && !wide(5)) return -1;
      break;
    // The case-insensitive row carries its meaning in its id alone and needs no column; an unknown
    // id is applied with empty texts and changes nothing.
    default:
      break;
  }
  return ApplyServerInfoRow(connection, rowId, statement, row);
}
