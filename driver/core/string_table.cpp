#include "driver/core/string_table.h"

#include <dlfcn.h>
#include <limits.h>
#include <nl_types.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <clocale>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "driver/core/handles.h"
#include "driver/core/profile_files.h"
#include "driver/messages/message_states.h"
#include "driver/core/codepage_convert.h"
#include "util/text/codepage_tables.h"

namespace {

constexpr const char kModuleStem[] = "marl27";
constexpr int kWorkBufferBytes = 2056;
constexpr int kInstallDirBytes = 4096;

// The module base name: the module file name without directory and extension.
void ModuleBaseName(char* out, size_t capacity) {
  std::string file = std::string(kModuleStem) + ".so";
  if (file.size() >= 1025) file = kModuleStem;
  size_t slash = file.rfind('/');
  if (slash != std::string::npos) file.erase(0, slash + 1);
  size_t dot = file.find('.');
  std::string base = file.substr(0, dot);
  if (base.size() > 128) base.resize(128);
  std::snprintf(out, capacity, "%s", base.c_str());
}

// A locale name is used as one path component only.
bool UsableLocaleName(const char* value) {
  return value != nullptr && value[0] != 0 && std::strchr(value, '/') == nullptr &&
         std::strstr(value, "..") == nullptr;
}

// Drops a trailing "/" together with blanks and tabs that follow it.
void TrimInstallDir(std::string& dir) {
  size_t end = dir.size();
  while (end > 0 && (dir[end - 1] == ' ' || dir[end - 1] == '\t')) --end;
  if (end > 0 && dir[end - 1] == '/') dir.resize(end - 1);
}

// The configured install directory, or empty. Only absolute paths count:
// a catalog is never looked for relative to the working directory.
std::string ConfiguredInstallDir() {
  char value[kInstallDirBytes];
  value[0] = 0;
  profileGetString("ODBC", "InstallDir", "", value, sizeof value, ".odbc.ini");
  if (value[0] == 0) profileGetString("ODBC", "InstallDir", "", value, sizeof value, "odbcinst.ini");
  std::string dir = value;
  TrimInstallDir(dir);
  return dir;
}

// Catalogs stay open once found: a message is looked up for every record
// read, and opening a catalog maps the whole file each time. They are closed
// when the driver is unloaded or the process ends.
struct OpenCatalogs {
  std::mutex lock;
  std::map<std::string, nl_catd> opened;
  ~OpenCatalogs() {
    for (auto& [path, catalog] : opened) catclose(catalog);
  }
};

nl_catd OpenCatalog(const std::string& path) {
  static OpenCatalogs catalogs;
  std::lock_guard<std::mutex> guard(catalogs.lock);
  auto found = catalogs.opened.find(path);
  if (found != catalogs.opened.end()) return found->second;
  nl_catd catalog = catopen(path.c_str(), 0);
  if (catalog != reinterpret_cast<nl_catd>(-1)) catalogs.opened.emplace(path, catalog);
  return catalog;
}

// The built-in entry of a message id, or null for an id the driver does not
// know.
const MessageStateEntry* BuiltInMessage(int id) {
  const MessageStateEntry* begin = std::begin(kMessageStateTable);
  const MessageStateEntry* end = std::end(kMessageStateTable);
  const MessageStateEntry* found =
      std::lower_bound(begin, end, id, [](const MessageStateEntry& e, int want) { return e.id < want; });
  return found != end && found->id == id ? found : nullptr;
}

bool TryCatalog(const std::string& dir, const char* locale, int id, char* out, int capacity) {
  std::string path = dir + "/locale/" + locale + "/LC_MESSAGES/" + kModuleStem + ".mo";
  nl_catd catalog = OpenCatalog(path);
  if (catalog == reinterpret_cast<nl_catd>(-1)) return false;
  const char* text = catgets(catalog, 1, id, "");
  std::snprintf(out, static_cast<size_t>(capacity), "%s", text != nullptr ? text : "");
  return true;
}

std::string gLibraryDirectory;
std::once_flag gLibraryDirectoryOnce;

}  // namespace

const char* DriverLibraryDirectory() {
  std::call_once(gLibraryDirectoryOnce, [] {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&DriverLibraryDirectory), &info) != 0 &&
        info.dli_fname != nullptr) {
      char resolved[PATH_MAX];
      if (realpath(info.dli_fname, resolved) != nullptr) {
        std::string path = resolved;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) gLibraryDirectory = path.substr(0, slash);
      }
    }
  });
  return gLibraryDirectory.c_str();
}

namespace {

// Ids of the SQL texts catalog and describing queries are assembled from.
// They are the same in every language, and a query takes dozens of them.
bool IsQueryTextId(int id) {
  return (id >= 4000 && id <= 4408) || (id >= 5000 && id <= 5900) || (id >= 6000 && id <= 6900) ||
         (id >= 7000 && id <= 7008) || (id >= 7690 && id <= 7694);
}

// Query texts, each looked up in the message catalog once per process (a
// lookup reads the install directory from the profile files every time):
// the 8-bit text, and its UTF-16 form once a query has asked for it.
struct QueryText {
  std::string narrow;
  std::u16string wide;
  bool hasNarrow = false;
  bool hasWide = false;
};

struct QueryTexts {
  std::mutex lock;
  std::map<int, QueryText> loaded;
};

QueryTexts& QueryTextCache() {
  static QueryTexts texts;
  return texts;
}

int LookUpCatalogMessage(int id, char* out, int capacity);

// The cached 8-bit text of a query text id, loaded on first use.
std::string CachedQueryText(int id) {
  QueryTexts& texts = QueryTextCache();
  {
    std::lock_guard<std::mutex> guard(texts.lock);
    if (auto found = texts.loaded.find(id); found != texts.loaded.end() && found->second.hasNarrow)
      return found->second.narrow;
  }
  char work[kWorkBufferBytes];
  const int n = LookUpCatalogMessage(id, work, sizeof work);
  std::lock_guard<std::mutex> guard(texts.lock);
  QueryText& entry = texts.loaded[id];
  if (!entry.hasNarrow) {
    entry.narrow.assign(work, size_t(n));
    entry.hasNarrow = true;
  }
  return entry.narrow;
}

}  // namespace

int GetCatalogMessage(int id, char* out, int capacity) {
  if (out == nullptr || capacity < 1) return 0;
  out[0] = 0;
  if (IsQueryTextId(id)) {
    const std::string text = CachedQueryText(id);
    std::snprintf(out, static_cast<size_t>(capacity), "%s", text.c_str());
    return static_cast<int>(std::strlen(out));
  }
  return LookUpCatalogMessage(id, out, capacity);
}

void AppendQueryText(ConnectionHandle* connection, std::u16string& out, int id) {
  QueryTexts& texts = QueryTextCache();
  {
    std::lock_guard<std::mutex> guard(texts.lock);
    if (auto found = texts.loaded.find(id); found != texts.loaded.end() && found->second.hasWide) {
      out += found->second.wide;
      return;
    }
  }
  SQLWCHAR buffer[kWorkBufferBytes];
  const int n = LoadDriverString(connection, id, buffer, kWorkBufferBytes);
  std::u16string piece(reinterpret_cast<const char16_t*>(buffer), size_t(n));
  out += piece;
  if (!IsQueryTextId(id)) return;
  std::lock_guard<std::mutex> guard(texts.lock);
  QueryText& entry = texts.loaded[id];
  if (entry.hasWide) return;
  entry.wide = std::move(piece);
  entry.hasWide = true;
}

namespace {

int LookUpCatalogMessage(int id, char* out, int capacity) {
  const char* current = std::setlocale(LC_MESSAGES, nullptr);
  std::string locale = current != nullptr ? current : "";
  if (locale == "C") {
    const char* fromMessages = secure_getenv("LC_MESSAGES");
    const char* fromLang = secure_getenv("LANG");
    if (UsableLocaleName(fromMessages) && locale != fromMessages)
      locale = fromMessages;
    else if (UsableLocaleName(fromLang) && locale != fromLang)
      locale = fromLang;
    else
      locale = "en_US";
  } else if (!UsableLocaleName(locale.c_str())) {
    locale = "en_US";
  }

  // The configured install directory; without one, where the driver itself
  // lies (its own directory, then the one above it, for a lib/ layout).
  std::string configured = ConfiguredInstallDir();
  std::string candidates[2];
  int count = 0;
  if (!configured.empty()) {
    if (configured[0] == '/') candidates[count++] = configured;
  } else if (DriverLibraryDirectory()[0] != 0) {
    std::string own = DriverLibraryDirectory();
    candidates[count++] = own;
    size_t slash = own.rfind('/');
    if (slash != std::string::npos && slash > 0) candidates[count++] = own.substr(0, slash);
  }
  // The SQLSTATEs are the built-in ones whatever the catalog holds; only the
  // text is the catalog's, and without it the text is the number.
  const MessageStateEntry* known = BuiltInMessage(id);
  const char* states = known != nullptr ? known->states : nullptr;
  for (int i = 0; i < count; ++i) {
    if (TryCatalog(candidates[i], locale.c_str(), id, out, capacity) ||
        TryCatalog(candidates[i], "en_US", id, out, capacity)) {
      if (states == nullptr) return static_cast<int>(std::strlen(out));
      if (std::strlen(out) >= 10) {
        std::memcpy(out, states, std::min(10, capacity - 1));
        return static_cast<int>(std::strlen(out));
      }
      break;  // a catalog without the id: the states and the number
    }
  }
  if (states != nullptr)
    std::snprintf(out, static_cast<size_t>(capacity), "%s%05d", states, id);
  else if (known != nullptr)
    std::snprintf(out, static_cast<size_t>(capacity), "%05d", id);
  else
    out[0] = 0;  // an id the driver has no text for, as in the catalog
  return static_cast<int>(std::strlen(out));
}

}  // namespace

int LoadDriverString(ConnectionHandle* connection, int id, SQLWCHAR* out, int capacity, bool postErrors) {
  if (out == nullptr || capacity < 1) return 0;
  out[0] = 0;
  char work[kWorkBufferBytes];
  const char* text = BuiltInString(id);
  if (text == nullptr) {
    if (id == kStringModuleBaseName) {
      ModuleBaseName(work, sizeof work);
    } else {
      GetCatalogMessage(id, work, sizeof work);
    }
    text = work;
  }
  if (text[0] == 0) return 0;

  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = nullptr;
  if (connection != nullptr) {
    if (connection->messageConverter != nullptr &&
        connection->messageCodePage == connection->clientCodePage) {
      converter = connection->messageConverter;
      ucnv_reset(converter);
    } else {
      if (connection->messageConverter != nullptr) ucnv_close(connection->messageConverter);
      connection->messageConverter = nullptr;
      connection->messageCodePage = 0;
      const char* name = connection->clientCodePage != 0
                             ? ucnvIANAidToICUname(connection->clientCodePage)
                             : nullptr;
      converter = ucnv_open(name, &error);
      if (U_FAILURE(error)) {
        if (postErrors) PostConversionError(connection, error);
        return 0;
      }
      connection->messageConverter = converter;
      connection->messageCodePage = connection->clientCodePage;
    }
  } else {
    converter = ucnv_open(nullptr, &error);
    if (U_FAILURE(error)) return 0;
  }

  // Convert into room for capacity - 1 units; a longer text is cut.
  UChar* target = reinterpret_cast<UChar*>(out);
  UChar* targetLimit = target + (capacity - 1);
  const char* source = text;
  const char* sourceLimit = text + std::strlen(text);
  ucnv_toUnicode(converter, &target, targetLimit, &source, sourceLimit, nullptr, 1, &error);
  if (connection == nullptr) ucnv_close(converter);
  if (U_FAILURE(error) && error != U_BUFFER_OVERFLOW_ERROR) {
    out[0] = 0;
    return 0;
  }
  int units = static_cast<int>(target - reinterpret_cast<UChar*>(out));
  out[units] = 0;
  return units;
}

bool FormatConversionsMatch(const char* format, const char* conversions) {
  if (format == nullptr || conversions == nullptr) return false;
  std::string found;
  for (const char* p = format; *p != 0; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p != 0 && std::strchr("-+ #0'", *p) != nullptr) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == '*') return false;
    std::string token;
    while (*p != 0 && std::strchr("hlLqjzt", *p) != nullptr) token += *p++;
    if (*p == 0 || std::strchr("diouxXeEfFgGaAcsp", *p) == nullptr) return false;
    token += *p;
    if (!found.empty()) found += ' ';
    found += token;
  }
  return found == conversions;
}

const char* LoadCatalogFormat(int id, bool hasStatePair, const char* conversions,
                              const char* builtIn, char* out, int capacity) {
  if (out == nullptr || capacity < 1) return builtIn;
  char text[kWorkBufferBytes];
  int length = GetCatalogMessage(id, text, sizeof text);
  const char* candidate = text;
  if (hasStatePair) candidate = length >= 10 ? text + 10 : "";
  const char* chosen = FormatConversionsMatch(candidate, conversions) ? candidate : builtIn;
  std::snprintf(out, static_cast<size_t>(capacity), "%s", chosen != nullptr ? chosen : "");
  return out;
}
