// Connection-string rules of the mapper that need no Windows call: the
// keyword=value pairs of a string (order and repeated keywords kept), the
// mapper's eight options with their long and short keys, their removal from
// the string that goes to the platform driver, and the server-version test.
// Also built into the Linux unit tests, so they run under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mapper {

struct ConnPair {
  std::u16string key;
  std::u16string value;  // without the braces it was written in
  bool braced = false;   // written in braces: written so again
};

// The pairs of a connection string: "key=value" joined by ";", a value in
// braces may hold ";" and "}}" stands for "}". Keywords compare without
// regard to ASCII case.
class ConnAttributes {
 public:
  // 0, or 1 with the offset of the first character that does not parse (a
  // pair without "=", an empty keyword, an unclosed brace, text after a
  // closing brace).
  int parse(std::u16string_view text, std::size_t* errorOffset);
  // The first pair with the keyword, or null.
  ConnPair* find(std::u16string_view key);
  const ConnPair* find(std::u16string_view key) const;
  // Replaces the first pair's value, or appends the pair.
  void set(std::u16string_view key, std::u16string_view value);
  // Removes every pair with the keyword.
  void remove(std::u16string_view key);
  // The string again: ";" separators; a value that was braced, or holds
  // ";", "{" or "}", or begins or ends with a blank, goes in braces with "}"
  // doubled.
  std::u16string build() const;

  std::vector<ConnPair> pairs;
};

bool keyEquals(std::u16string_view a, std::u16string_view b);
// The value as a connection string writes it (braced where needed).
std::u16string quoteValue(std::u16string_view value, bool forceBraces = false);

// The options in the field order of the connection wrapper.
enum MapperOption {
  kSendTimestampEscapeAsString,
  kReportMSDriverName,
  kSnapshotSerializable,
  kSupportNumericPrecisionGreaterThan38,
  kPadVarbinary,
  kReportDateTimeType,
  kFetchTWFVudTime,
  kFetchTSWTZasTimestamp,
  kMapperOptionCount
};

struct MapperOptionKey {
  const char* longKey;   // the ODBC.INI key
  const char* shortKey;  // its short connection-string form
  const char* iniDefault;
};
extern const MapperOptionKey kMapperOptionKeys[kMapperOptionCount];

// The option a connection-string keyword names (long or short key, any
// case), or -1.
int mapperOptionIndex(std::u16string_view key);

// An unsigned 32-bit decimal (a leading "+" and surrounding blanks
// allowed): 0 with the value, 2701 above 4294967295, 2702 when it is not a
// number (empty text included); nothing is stored on failure.
int parseOptionNumber(std::u16string_view text, std::uint32_t* value);

// Takes the option pairs out of the string and stores their values (the
// timestamp-escape option: 1 for exactly 1, else 0). 0, or the error number
// of the first value that does not convert (*badValue is then its text; the
// options and the pairs stay as they were).
int takeMapperOptions(ConnAttributes* attributes, std::uint32_t options[kMapperOptionCount],
                      std::u16string* badValue);

// The data source the string names: its value when the first pair is DSN.
const std::u16string* namedDataSource(const ConnAttributes& attributes);

// Renames the first SRVR keyword to SERVER.
void renameServerKeyword(ConnAttributes* attributes);

// The ODBC.INI value of an option as the mapper takes it: the timestamp-
// escape option is 1 when the text begins with "1", else 0; the others
// convert as numbers (the error number when not, the option unchanged).
int optionFromProfile(int option, std::u16string_view text, std::uint32_t* value);

// The server flags from the first two characters of a DBMS version text:
// "09" or later is 2005-or-later, "10" or later 2008-or-later.
void classifyServerVersion(std::u16string_view version, int* is2005, int* is2008);

}  // namespace mapper
