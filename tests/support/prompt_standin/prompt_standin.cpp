// Stand-in connect-prompt library. It exports the dialog's one entry point
// and, in place of a dialog, acts on environment variables:
//
//   MARL_PROMPT_ANSWER  "cancel" returns 0, "fail" returns -1, anything else
//                       (or unset) confirms and returns 1.
//   MARL_PROMPT_FILL    "Key=value;Key=value..." values the "user" types in,
//                       for the keys Server, UID, PWD, APP, WSID, Database,
//                       Language, Address, Trusted_Connection ("No" is
//                       marked as a no).
//   MARL_PROMPT_FILLS   "fill|fill|..." one fill (as MARL_PROMPT_FILL) for
//                       each showing in turn; once they are used up the
//                       stand-in cancels. The turn starts over when the
//                       variable's value changes.
//   MARL_PROMPT_SEEN    a file the stand-in appends what it was shown to:
//                       the driver stem, completion mode, dialog message,
//                       the values of Address, UID and Database, and the
//                       error text, one "name=value" line each and a line
//                       "--" at the end. The password is never written.
#include <sql.h>
#include <sqlucode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/odbc/connection_keywords.h"

namespace {

struct Key {
  const char* name;
  int number;
};
constexpr Key kKeys[] = {
    {"Server", kKwServer},     {"UID", kKwUid},           {"PWD", kKwPwd},
    {"APP", kKwApp},           {"WSID", kKwWsid},         {"Database", kKwDatabase},
    {"Language", kKwLanguage}, {"Address", kKwAddress},   {"Trusted_Connection", kKwTrustedConnection},
};

// UTF-16 to UTF-8 for the basic plane, enough for what the tests write.
std::string Utf8(const SQLWCHAR* text) {
  std::string out;
  for (size_t i = 0; text[i] != 0; ++i) {
    unsigned c = text[i];
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void Fill(AttributeSlot* slots, const std::string& spec) {
  size_t start = 0;
  while (start < spec.size()) {
    size_t end = spec.find(';', start);
    if (end == std::string::npos) end = spec.size();
    std::string pair = spec.substr(start, end - start);
    start = end + 1;
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
    for (const Key& key : kKeys) {
      if (name != key.name) continue;
      AttributeSlot& slot = slots[key.number];
      size_t n = value.size() < size_t(kSlotValueUnits - 1) ? value.size() : size_t(kSlotValueUnits - 1);
      for (size_t i = 0; i < n; ++i) slot.value[i] = SQLWCHAR(static_cast<unsigned char>(value[i]));
      slot.value[n] = 0;
      slot.flags |= kSlotGiven;
      if (key.number == kKwTrustedConnection && value == "No") slot.flags |= kSlotDefault;
    }
  }
}

void Record(const ConnectionAttributeRecord* record, const char* stem) {
  const char* path = std::getenv("MARL_PROMPT_SEEN");
  if (path == nullptr || *path == 0) return;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  std::fprintf(f, "stem=%s\n", stem != nullptr ? stem : "(null)");
  std::fprintf(f, "mode=%u\n", unsigned(record->completionMode));
  std::fprintf(f, "message=%u\n", unsigned(record->dialogMessage));
  std::fprintf(f, "Address=%s\n", Utf8(record->slots[kKwAddress].value).c_str());
  std::fprintf(f, "UID=%s\n", Utf8(record->slots[kKwUid].value).c_str());
  std::fprintf(f, "Database=%s\n", Utf8(record->slots[kKwDatabase].value).c_str());
  std::string errors = Utf8(record->dialogErrorText);
  for (char& c : errors)
    if (c == '\n') c = '|';
  std::fprintf(f, "errors=%s\n--\n", errors.c_str());
  std::fclose(f);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlserver_connect_dialog_backend(
    void* window, ConnectionAttributeRecord* record, const char* driverStem) {
  if (window == nullptr || record == nullptr) return -1;
  Record(record, driverStem);
  const char* answer = std::getenv("MARL_PROMPT_ANSWER");
  if (answer != nullptr && std::strcmp(answer, "cancel") == 0) return 0;
  if (answer != nullptr && std::strcmp(answer, "fail") == 0) return -1;
  if (const char* fills = std::getenv("MARL_PROMPT_FILLS")) {
    static std::string seenFills;
    static size_t turn = 0;
    if (seenFills != fills) {
      seenFills = fills;
      turn = 0;
    }
    size_t start = 0;
    for (size_t i = 0; i < turn && start != std::string::npos; ++i) {
      start = seenFills.find('|', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return 0;  // every answer given: the user gives up
    ++turn;
    Fill(record->slots, seenFills.substr(start, seenFills.find('|', start) - start));
    return 1;
  }
  // The same values again and again would never end a failing login: a
  // user gives up after a few tries.
  static int retries = 0;
  retries = record->dialogErrorText[0] == 0 ? 0 : retries + 1;
  if (retries > 5) return 0;
  if (const char* fill = std::getenv("MARL_PROMPT_FILL")) Fill(record->slots, fill);
  return 1;
}
