// Connection-string rules of the mapper that need no Windows call: the
// keyword=value pairs of a string (order and repeated keywords kept), the
// mapper's eight options with their long and short keys, their removal from
// the string that goes to the platform driver, and the server-version test.
// Also built into the Linux unit tests, so they run under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mapper {

// Zero fill the compiler keeps (the memory is about to be released).
void wipeMemory(void* p, std::size_t n);

// Connection strings carry the password: every block their strings and
// pair lists give back is wiped first, so no copy outlives the connect in
// freed memory (growth, reassignment and the final release alike).
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipeMemory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
  friend bool operator!=(const WipingAllocator&, const WipingAllocator&) { return false; }
};
using SecretText = std::basic_string<char16_t, std::char_traits<char16_t>, WipingAllocator<char16_t>>;

struct ConnPair {
  SecretText key;
  SecretText value;      // without the braces it was written in
  bool braced = false;   // written in braces: written so again
};
using ConnPairs = std::vector<ConnPair, WipingAllocator<ConnPair>>;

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
  SecretText build() const;

  ConnPairs pairs;
};

bool keyEquals(std::u16string_view a, std::u16string_view b);
// The value as a connection string writes it (braced where needed).
SecretText quoteValue(std::u16string_view value, bool forceBraces = false);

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
const SecretText* namedDataSource(const ConnAttributes& attributes);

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
