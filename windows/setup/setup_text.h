// Text rules of the Windows data-source setup that need no Windows call:
// the installer's attribute list, the output-string address, and the
// connection strings that the setup builds. Also built into the Linux unit
// tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace setup {

// The installer's attribute list: entries "key=value", each ended by a NUL,
// the list by an empty entry. The number of bytes before the NUL that ends
// the list (the whole list is scanned, however long).
size_t attributeListLength(const char* list);

// Configuring and removing: a second entry that begins with "()" is cut out
// of the list (length bytes, as attributeListLength gives).
std::string cutParenEntry(const char* list, size_t length);

struct AttributePair {
  std::string key;
  std::string value;
};
// Splits the list into its entries. 0, or 1 with the offset of the entry
// that has no "=", an empty key, or a key given twice (without regard to
// case).
int parseAttributeList(const std::string& list, std::vector<AttributePair>* out, size_t* errorOffset);
// The value of key (without regard to case), or null.
const std::string* findAttribute(const std::vector<AttributePair>& pairs, const char* key);
bool equalsNoCase(const std::string& a, const char* b);

// "OutStrAddr": two leading characters, then exactly 16 hexadecimal digits,
// read pairwise as the address's eight bytes in memory order (the lowest
// first). 0 with the address, or 1 when the text is malformed or the
// address is null or not 8-aligned.
int parseOutStrAddr(const std::string& text, uint64_t* address);

// A connection-string value: braced, with "}" doubled, when it holds ";",
// "{" or "}" or begins or ends with a blank; else unchanged.
std::string braceConnectValue(const std::string& value);

struct ConnectPair {
  const char* key;
  std::string value;
};
// Test Connect: "DRIVER={description};" and, for every pair with a
// non-empty value, key=value; (the pages pass the aliases as keys).
std::string testConnectString(const std::string& driver, const std::vector<ConnectPair>& pairs);
// The string a file data source is given: "DRIVER=" with the description
// (its enclosing braces dropped, braced again when it needs it), ";", and
// key=value; for every pair with a non-empty value.
std::string outputConnectString(const std::string& driver, const std::vector<ConnectPair>& pairs);

}  // namespace setup
