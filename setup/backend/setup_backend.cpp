#include "setup/backend/setup_backend.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <odbcinst.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "setup/backend/profile_file.h"
#include "util/base/os_layer_library.h"
#include "util/base/os_layer_secure.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"

void* BACKEND_HANDLE_CFG = nullptr;

namespace {

// The cached address of invokeBackend in BACKEND_HANDLE_CFG.
void* backendEntry = nullptr;

using InvokeBackend = int (*)(void*, driverDSNName*, nd*);

const char kOdbcIni[] = ".odbc.ini";
const char kOdbcInstIni[] = ".odbcinst.ini";
const char kRegistry[] = "ODBC Data Sources";
const char kFileSection[] = "ODBC";

// unixODBC reads its files with a 1,000-byte line buffer: a longer line is
// read as two, and the second half becomes a key of its own. Every line the
// backend writes ("key=value" and its line feed) must fit.
const std::size_t kLongestLine = 998;

int defaultGetProfile(const char* section, const char* key, const char* fallback, char* buffer, int size,
                      const char* file) {
  return SQLGetPrivateProfileString(section, key, fallback, buffer, size, file);
}
int defaultValidDsn(const char* name) { return SQLValidDSN(name) ? 1 : 0; }
int defaultConfigMode(unsigned short* mode) { return SQLGetConfigMode(mode) ? 1 : 0; }
void* defaultLoadLibrary(const char* name) { return bosLoadLibrary(reinterpret_cast<const uchar*>(name), 0); }
void* defaultLibrarySymbol(void* library, const char* name) { return bosLibrarySymbol(library, name); }

const SetupCalls kDefaultCalls = {defaultGetProfile, defaultValidDsn, defaultConfigMode, defaultLoadLibrary,
                                  defaultLibrarySymbol};
SetupCalls calls = kDefaultCalls;

bool sameCi(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Posts the refusal naming what is at fault (a key or a name, never a
// value: values may be secrets).
void refuse(const char* what) { *addError(kSetupRefused) << what; }
void refuse(const std::string& what) { refuse(what.c_str()); }

void release(driverDSNName* record, nd* list) {
  FreeDriverDsnStruct(record);
  FreeLinkedList(list);
}

// Copies n bytes and a terminator; the caller has checked that they fit.
void copyText(char* out, const char* in, std::size_t n) {
  std::memcpy(out, in, n);
  out[n] = 0;
}

bool isPoolingKey(const char* key) {
  for (const char* k : CPoolAttrName)
    if (std::strcmp(k, key) == 0) return true;
  return false;
}

bool hasControl(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F) return true;
  return false;
}

bool terminated(const char* field, std::size_t size) { return strnlen(field, size) < size; }

// A name that odbc.ini reserves for its own sections.
bool reservedName(const char* name) { return sameCi(name, "ODBC") || sameCi(name, kRegistry); }

// Well-formed UTF-8, as ICU reads it: no stray continuation byte, no
// overlong form, no surrogate, nothing above U+10FFFF.
bool validUtf8(const char* text) {
  const int32_t length = static_cast<int32_t>(std::strlen(text));
  for (int32_t at = 0; at < length;) {
    UChar32 c;
    U8_NEXT(text, at, length, c);
    if (c < 0) return false;
  }
  return true;
}

// A stored password: the marker byte 0xFF and the hexadecimal digits of at
// least one scrambled byte, two a byte.
bool storedForm(const char* value) {
  if (static_cast<unsigned char>(value[0]) != 0xFF) return false;
  const std::size_t digits = std::strlen(value + 1);
  return digits > 0 && digits % 2 == 0 && std::strspn(value + 1, "0123456789ABCDEFabcdef") == digits;
}

// A value as the file may hold it: UTF-8 text, or for a key that holds a
// password also its stored form.
bool validValue(const char* key, const char* value) {
  if (setupIsPasswordKey(key) && storedForm(value)) return true;
  return validUtf8(value);
}

// The blanks unixODBC trims from names and values, trimmed in place.
void trimField(char* field) {
  std::string t = setupprofile::trimmed(field);
  std::memmove(field, t.c_str(), t.size() + 1);
}

// A secret: a value in the stored form, or any value of a key that holds a
// password.
bool isSecret(const char* key, const char* value) {
  return value[0] != 0 && (static_cast<unsigned char>(value[0]) == 0xFF || setupIsPasswordKey(key));
}

// Whether any section of the file holds a secret (one pass over it).
bool holdsSecret(const setupprofile::ProfileText& text) {
  return text.anyKey([](std::string_view key, std::string_view value) {
    return !value.empty() && (static_cast<unsigned char>(value[0]) == 0xFF || setupIsPasswordKey(std::string(key).c_str()));
  });
}

// Whether a section holds a secret.
bool sectionHoldsSecret(const setupprofile::ProfileText& text, const std::string& section) {
  for (const auto& [key, value] : text.keys(section))
    if (isSecret(key.c_str(), value.c_str())) return true;
  return false;
}

// Whether the list writes a secret.
bool writesSecret(const nd* list) {
  for (const nd* n = list; n; n = n->next)
    if (std::strcmp(n->key, "DSN") != 0 && isSecret(n->key, n->value)) return true;
  return false;
}

// The account's home directory in the password file (empty when unknown).
std::string accountHome() {
  struct passwd entry{};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_dir)
    return found->pw_dir;
  return {};
}

// The user's odbc.ini as unixODBC finds it: $ODBCINI (when not empty),
// else .odbc.ini in the account's home directory.
std::string userIniPath() {
  const char* env = std::getenv("ODBCINI");
  if (env != nullptr && *env) return env;
  const std::string home = accountHome();
  return (home.empty() ? std::string("/home") : home) + "/.odbc.ini";
}

std::string systemIniPath() {
  const char* dir = std::getenv("ODBCSYSINI");
  return std::string(dir != nullptr && *dir ? dir : "/etc") + "/odbc.ini";
}

bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa{}, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool writable(const std::string& path) { return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out = real;
  std::free(real);
  return out;
}

// Whether the file is this account's own, which no other account is meant
// to read: it (or, while it does not exist, its directory) belongs to the
// account, and it is the file ODBCINI names (the account's own user file,
// wherever it lies) or lies in the account's home directory ($HOME, or the
// one the password file names).
bool ownFile(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 && stat(directoryOf(path).c_str(), &st) != 0) return false;
  if (st.st_uid != geteuid()) return false;
  const char* named = std::getenv("ODBCINI");
  if (named != nullptr && *named && sameFile(named, path)) return true;
  const std::string dir = resolved(directoryOf(path));
  if (dir.empty()) return false;
  const char* env = std::getenv("HOME");
  for (const std::string& given : {std::string(env != nullptr ? env : ""), accountHome()}) {
    if (given.empty()) continue;
    const std::string home = resolved(given);
    if (home.empty() || home == "/") continue;
    if (dir == home || dir.compare(0, home.size() + 1, home + "/") == 0) return true;
  }
  return false;
}

// The odbc.ini a data-source save goes to, chosen as unixODBC chooses it:
// the user's file, the system file, or in the combined mode the user's
// file when it can be opened for appending (or made), else the system
// file. Names are looked up in `lookIn` too (the system file of the
// combined mode, which unixODBC reads after the user's).
struct IniTarget {
  std::string path;
  // The machine's system file, meant for every account: its mode stays.
  bool shared = false;
  std::string lookIn;
};

void markShared(IniTarget& t);

bool odbcIniTarget(IniTarget& t) {
  unsigned short mode = ODBC_BOTH_DSN;
  if (!calls.configMode(&mode)) mode = ODBC_BOTH_DSN;
  const std::string user = userIniPath();
  const std::string system = systemIniPath();
  if (mode == ODBC_USER_DSN) {
    t.path = user;
  } else if (mode == ODBC_SYSTEM_DSN) {
    t.path = system;
  } else {
    struct stat st{};
    const bool exists = stat(user.c_str(), &st) == 0;
    const std::string dir = user.substr(0, user.rfind('/') == std::string::npos ? 0 : user.rfind('/'));
    const bool usable = exists ? writable(user) : writable(dir.empty() ? "." : dir);
    t.path = usable ? user : system;
    if (usable && !sameFile(user, system)) t.lookIn = system;
  }
  markShared(t);
  return true;
}

// A system file of the account's own (ODBCSYSINI pointing into its home, or
// the file ODBCINI names too) is private like the user's file: who owns and
// reads it decides, not its name.
void markShared(IniTarget& t) { t.shared = sameFile(t.path, systemIniPath()) && !ownFile(t.path); }


// A value the backend writes itself (registration, driver path): it must
// not break its line.
int checkOwnValue(const char* key, const char* value) {
  if (std::strpbrk(value, "\r\n") != nullptr || std::strlen(key) + std::strlen(value) + 1 > kLongestLine) {
    refuse(key);
    return 1;
  }
  return 0;
}

// Everything applyChanges checks before it takes the file.
int validate(nd* list, driverDSNName& r) {
  if (!terminated(r.driverDescription, sizeof r.driverDescription) ||
      !terminated(r.oldDsnName, sizeof r.oldDsnName) || !terminated(r.newDsnName, sizeof r.newDsnName) ||
      !terminated(r.driverPath, sizeof r.driverPath) || !terminated(r.fileDsnPath, sizeof r.fileDsnPath)) {
    refuse("(unterminated request field)");
    return 1;
  }
  for (nd* n = list; n; n = n->next)
    if (!terminated(n->key, sizeof n->key) || !terminated(n->value, sizeof n->value)) {
      refuse("(unterminated attribute)");
      return 1;
    }
  if (setupCheckList(list) != 0) return 1;
  // The driver description names a section of odbcinst.ini and is the
  // value of the registration entry.
  if (r.driverDescription[0] == 0 || hasControl(r.driverDescription) ||
      std::strpbrk(r.driverDescription, "[]") != nullptr || !validUtf8(r.driverDescription)) {
    refuse(r.driverDescription);
    return 1;
  }
  if (r.isFileDsn == 1) {
    if (r.fileDsnPath[0] != '/' || hasControl(r.fileDsnPath)) {
      refuse(r.fileDsnPath);
      return 1;
    }
    return checkOwnValue("Driver", r.driverDescription);
  }
  trimField(r.newDsnName);
  trimField(r.oldDsnName);
  if (setupCheckDsnName(r.newDsnName) != 0) return 1;
  if (r.oldDsnName[0] != 0 && (hasControl(r.oldDsnName) || reservedName(r.oldDsnName))) {
    refuse(r.oldDsnName);
    return 1;
  }
  return checkOwnValue(r.newDsnName, r.driverDescription);
}

// Whether a data source of that name is in the text: its section or its
// registration.
bool dataSourceIn(const setupprofile::ProfileText& text, const char* name) {
  return text.hasSection(name) || text.value(kRegistry, name, nullptr);
}

// Takes the pooling nodes out of the list (they belong to the driver's
// section of odbcinst.ini) into a list of their own.
nd* takePoolingNodes(nd** list) {
  nd* pooling = nullptr;
  nd** link = list;
  while (*link != nullptr) {
    nd* n = *link;
    if (isPoolingKey(n->key)) {
      *link = n->next;
      AddNodeToList(&pooling, n);
    } else {
      link = &n->next;
    }
  }
  return pooling;
}

// The keys a save removes: each named key (trimmed, checked as a key) that
// the list does not write itself. 0, or 1 with the reason posted.
int takeRemovals(const char* const* removals, const nd* list, std::vector<std::string>& out) {
  for (; removals != nullptr && *removals != nullptr; ++removals) {
    nd probe{};
    const std::string key = setupprofile::trimmed(*removals);
    if (key.size() > kNodeKeyMax) {
      refuse(key.substr(0, kNodeKeyMax));
      return 1;
    }
    copyText(probe.key, key.c_str(), key.size());
    if (setupCheckNode(&probe) != 0) return 1;
    bool written = sameCi(probe.key, "Driver");
    for (const nd* n = list; n && !written; n = n->next) written = sameCi(n->key, probe.key);
    if (!written) out.push_back(key);
  }
  return 0;
}

// The list's keys as the section takes them ("DSN" is the name, never a key).
setupprofile::KeyValues listedKeys(const nd* list) {
  setupprofile::KeyValues keys;
  for (const nd* n = list; n; n = n->next)
    if (std::strcmp(n->key, "DSN") != 0) keys.push_back({n->key, n->value});
  return keys;
}

// The save of a file data source: its [ODBC] section takes the list and
// "Driver" names the driver.
int saveFileDataSource(const nd* list, const driverDSNName& r, const std::vector<std::string>& removals) {
  return setupprofile::editProfileFile(r.fileDsnPath, [&](setupprofile::ProfileText& text, setupprofile::SaveMode& mode) {
    setupprofile::KeyValues keys = listedKeys(list);
    keys.push_back({"Driver", r.driverDescription});
    text.setKeys(kFileSection, keys);
    for (const std::string& key : removals) text.removeKey(kFileSection, key);
    mode.makePrivate = holdsSecret(text);
    mode.writesSecret = mode.writesAnySecret = writesSecret(list);
    return 0;
  });
}

// Copies the first section of that name from one text into another, as
// unixODBC reads it: its name as written there, and the first line of each
// key.
void copySection(const setupprofile::ProfileText& from, setupprofile::ProfileText& to, const std::string& name) {
  std::string written = name;
  for (const std::string& section : from.sectionNames())
    if (setupprofile::sameName(section, name)) {
      written = section;
      break;
    }
  setupprofile::KeyValues keys;
  for (const auto& [key, value] : from.keys(name)) {
    bool seen = false;
    for (const auto& kept : keys) seen = seen || setupprofile::sameName(kept.first, key);
    if (!seen) keys.push_back({key, value});
  }
  to.setKeys(written, keys);
}

// The save of a data source of odbc.ini, all in one pass over the file:
// an add, a save in place, or a rename. Only what the list changes is
// written: keys of the section that the list does not carry stay (and move
// with a rename), a key the file holds with the list's value is left as it
// is written, and "Driver" stays as it stands. A new data source (or one
// without "Driver") names the caller's driver, as unixODBC's own writer
// does; an add registers it in [ODBC Data Sources], a rename moves its
// entry there, a change of a data source leaves that list alone.
int saveDataSource(const nd* list, const driverDSNName& r, bool adding, bool renaming,
                   const std::vector<std::string>& removals) {
  IniTarget target;
  odbcIniTarget(target);
  setupprofile::ProfileText elsewhere;
  if (!target.lookIn.empty()) {
    std::string text;
    if (setupprofile::readProfileFile(target.lookIn, &text)) elsewhere = setupprofile::ProfileText(text);
  }
  // In the combined mode a section the user's file lacks and the system
  // file holds is the system's data source: a change of it is saved there
  // when this account may write that file. Otherwise the whole section is
  // copied into the user's file before the change (a section holding only
  // the changed keys would hide the system one).
  if (!adding && !target.lookIn.empty() && elsewhere.hasSection(r.oldDsnName)) {
    std::string userText;
    if (setupprofile::readProfileFile(target.path, &userText) &&
        !setupprofile::ProfileText(userText).hasSection(r.oldDsnName) && writable(target.lookIn)) {
      std::swap(target.path, target.lookIn);
      markShared(target);
      elsewhere = setupprofile::ProfileText(userText);
    }
  }
  const char* name = r.newDsnName;
  return setupprofile::editProfileFile(target.path, [&](setupprofile::ProfileText& text, setupprofile::SaveMode& mode) {
    bool copied = false;
    if ((adding || renaming) && (dataSourceIn(text, name) || dataSourceIn(elsewhere, name))) {
      *addError(kSetupNameTaken) << name;
      return 1;
    }
    // A change (or rename) is of a data source that exists.
    if (!adding && !dataSourceIn(text, r.oldDsnName) && !dataSourceIn(elsewhere, r.oldDsnName)) {
      *addError(kSetupNoDataSourceToChange) << r.oldDsnName << target.path.c_str();
      return 1;
    }
    if (!adding && !text.hasSection(r.oldDsnName) && elsewhere.hasSection(r.oldDsnName)) {
      // A rename would leave the old data source where it is.
      if (renaming) {
        *addError(setupprofile::kSaveFailed)
            << target.lookIn.c_str()
            << (std::string("it holds the data source ") + r.oldDsnName +
                ", which a rename takes out of it, and this account may not write it")
                   .c_str();
        return 1;
      }
      copySection(elsewhere, text, r.oldDsnName);
      copied = true;
    }
    setupprofile::KeyValues keys = listedKeys(list);
    if (renaming) {
      // The old section's keys that the list does not carry move along.
      for (const auto& [key, value] : text.keys(r.oldDsnName)) {
        bool listed = false;
        for (const nd* n = list; n && !listed; n = n->next) listed = sameCi(n->key, key.c_str());
        if (!listed) keys.push_back({key, value});
      }
      text.removeSection(r.oldDsnName);
      // Its entry is renamed in its own line, spacing and value as written.
      if (text.value(kRegistry, r.oldDsnName, nullptr))
        text.renameKey(kRegistry, r.oldDsnName, name);
      else
        text.removeKey(kRegistry, r.oldDsnName);
    }
    if (adding) text.set(kRegistry, name, r.driverDescription);
    text.setKeys(name, keys);
    if (!text.value(name, "Driver", nullptr)) text.set(name, "Driver", r.driverDescription);
    for (const std::string& key : removals) text.removeKey(name, key);
    // The system file is meant for every account: its mode stays. A
    // password the copy brings along is written under the same rules as
    // one the list holds.
    mode.makePrivate = !target.shared && holdsSecret(text);
    mode.writesAnySecret = writesSecret(list) || (copied && sectionHoldsSecret(text, name));
    mode.writesSecret = !target.shared && mode.writesAnySecret;
    return 0;
  });
}

// unixODBC's odbcinst.ini, as its own writer names it.
extern "C" char* odbcinst_system_file_path(char* buffer);
extern "C" char* odbcinst_system_file_name(char* buffer);

std::string odbcinstIniPath() {
  // unixODBC copies at most 4,096 bytes into these; zeroed, they stay terminated.
  std::vector<char> dir(8192), name(8192);
  return std::string(odbcinst_system_file_path(dir.data())) + "/" + odbcinst_system_file_name(name.data());
}

// The pooling keys go to the driver's section of odbcinst.ini, through the
// same locked save as odbc.ini.
int savePoolingKeys(const nd* pooling, const driverDSNName& r) {
  setupprofile::KeyValues keys;
  for (const nd* n = pooling; n; n = n->next) keys.push_back({n->key, n->value});
  return setupprofile::editProfileFile(odbcinstIniPath(), [&](setupprofile::ProfileText& text, setupprofile::SaveMode&) {
    text.setKeys(r.driverDescription, keys);
    return 0;
  });
}

int applyChangesBody(nd** list, driverDSNName& r, const char* const* removing) {
  if (r.request != ODBC_ADD_DSN && r.request != ODBC_CONFIG_DSN) return 1;
  nd* head = list != nullptr ? *list : nullptr;
  if (validate(head, r) != 0) return 0;
  std::vector<std::string> removals;
  if (takeRemovals(removing, head, removals) != 0) return 0;

  const bool file = r.isFileDsn == 1;
  const bool adding = !file && (r.request == ODBC_ADD_DSN || r.oldDsnName[0] == 0);
  // A name differing only in letter case names the same section: unixODBC
  // matches section names without regard to case.
  const bool renaming = !file && !adding && !sameCi(r.oldDsnName, r.newDsnName);

  nd* pooling = list != nullptr ? takePoolingNodes(list) : nullptr;
  head = list != nullptr ? *list : nullptr;
  const int ok = file ? saveFileDataSource(head, r, removals) : saveDataSource(head, r, adding, renaming, removals);
  int pooled = 1;
  if (ok) {
    // The pooling keys follow a successful save; a failure to save them
    // fails the call (the data source stays saved).
    if (pooling != nullptr) pooled = savePoolingKeys(pooling, r);
    if (renaming) std::strcpy(r.oldDsnName, r.newDsnName);
    // The data source exists now: a further save configures it.
    if (r.request == ODBC_ADD_DSN) {
      r.request = ODBC_CONFIG_DSN;
      if (!file) std::strcpy(r.oldDsnName, r.newDsnName);
    }
    setupForgetInstallerCache();
  }
  FreeLinkedList(pooling);
  return ok && pooled ? 1 : 0;
}

}  // namespace

// unixODBC keeps what it read for 20 seconds, whoever changed the file
// since: a save of ours must be seen at once by this process (Test Connect
// reads the data source right after saving it), and a read must see what
// another program saved. A write of nothing to /dev/null clears that cache.
void setupForgetInstallerCache() {
  struct stat st{};
  if (stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode)) SQLWritePrivateProfileString("ODBC", nullptr, nullptr, "/dev/null");
}

SetupCalls& setupCalls() { return calls; }
const SetupCalls& setupDefaultCalls() { return kDefaultCalls; }

bool setupLibraryInstallDir(std::string& dir) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&setupLibraryInstallDir), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] != '/')
    return false;
  std::string own(info.dli_fname);
  own.erase(own.rfind('/'));
  std::string parent = own.substr(0, own.rfind('/'));
  struct stat st{};
  const bool hasLocale = stat((own + "/locale").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  dir = hasLocale || parent.empty() ? own : parent;
  return true;
}

void setupForgetBackend() {
  BACKEND_HANDLE_CFG = nullptr;
  backendEntry = nullptr;
}

int setupParseAttributes(nd** out, const char* attributes) {
  *out = nullptr;
  if (attributes == nullptr) return 0;
  nd* head = nullptr;
  for (const char* entry = attributes; *entry != 0; entry += std::strlen(entry) + 1) {
    std::size_t length = std::strlen(entry);
    // The first character always belongs to the key, even an "=".
    const char* equals = std::strchr(entry + 1, '=');
    std::size_t keyLength = equals != nullptr ? static_cast<std::size_t>(equals - entry) : length;
    if (equals == nullptr || keyLength > kNodeKeyMax || length - keyLength - 1 > kNodeValueMax) {
      refuse(std::string(entry, keyLength > kNodeKeyMax ? kNodeKeyMax : keyLength));
      FreeLinkedList(head);
      return 1;
    }
    nd* node = static_cast<nd*>(std::calloc(1, sizeof(nd)));
    if (node == nullptr) {
      ramAddMemoryError();
      FreeLinkedList(head);
      return 1;
    }
    copyText(node->key, entry, keyLength);
    copyText(node->value, equals + 1, length - keyLength - 1);
    AddNodeToList(&head, node);
  }
  *out = head;
  return 0;
}

void setupTrimNode(nd* node) {
  trimField(node->key);
  trimField(node->value);
}

bool setupIsPasswordKey(const char* key) {
  const std::string name = setupprofile::trimmed(key);
  for (const char* k : {"PWD", "Password", "TrustStorePassword", "KeyStorePassword", "KeyPassword"})
    if (sameCi(k, name.c_str())) return true;
  return false;
}

bool setupIsRefusal(long number) {
  switch (number) {
    case kSetupRefused:
    case kSetupReservedName:
    case kSetupNoDataSource:
    case kSetupNoDataSourceToChange:
    case kSetupNameTaken:
    case kSetupNotText:
    case kSetupBadName:
    case kSetupNoName:
    case setupprofile::kSaveFailed:
    case setupprofile::kSaveBusy:
    case setupprofile::kSaveReadBack:
    case setupprofile::kSaveExposed:
    case setupprofile::kSaveExposedMode:
      return true;
    default:
      return false;
  }
}

int setupCheckNode(const nd* node) {
  std::size_t keyLength = strnlen(node->key, sizeof node->key);
  std::size_t valueLength = strnlen(node->value, sizeof node->value);
  std::string key(node->key, keyLength > kNodeKeyMax ? kNodeKeyMax : keyLength);
  // A key starting with "#" or ";" would read back as a comment.
  if (keyLength > kNodeKeyMax || valueLength > kNodeValueMax || keyLength == 0 ||
      std::strpbrk(key.c_str(), "=[]\r\n") != nullptr || key[0] == '#' || key[0] == ';' ||
      std::memchr(node->value, '\r', valueLength) != nullptr || std::memchr(node->value, '\n', valueLength) != nullptr ||
      keyLength + valueLength + 1 > kLongestLine) {
    refuse(key.empty() ? std::string("(empty key)") : key);
    return 1;
  }
  if (!validUtf8(key.c_str()) || !validValue(key.c_str(), node->value)) {
    // The key is named; a value may be a secret.
    *addError(kSetupNotText) << (validUtf8(key.c_str()) ? key.c_str() : "(a key)");
    return 1;
  }
  return 0;
}

int setupCheckList(nd* list) {
  int names = 0;
  for (nd* n = list; n; n = n->next) {
    setupTrimNode(n);
    if (setupCheckNode(n) != 0) return 1;
    // "DSN" names the data source, in any letter case, and only once: a
    // second name is not a key to write.
    if (sameCi(n->key, "DSN")) {
      std::strcpy(n->key, "DSN");
      if (++names > 1) {
        refuse("DSN");
        return 1;
      }
    }
  }
  return 0;
}

int setupCheckDsnName(const char* name) {
  if (name == nullptr || *name == 0) {
    addError(kSetupNoName);
    return 1;
  }
  if (!validUtf8(name)) {
    *addError(kSetupNotText) << "DSN";
    return 1;
  }
  if (reservedName(name)) {
    *addError(kSetupReservedName) << name;
    return 1;
  }
  if (!calls.validDsn(name) || hasControl(name)) {
    *addError(kSetupBadName) << name;
    return 1;
  }
  return 0;
}

int setupRemoveDataSource(const driverDSNName* record, const char* given) {
  try {
    if (record != nullptr && record->isFileDsn == 1) {
      const char* path = record->fileDsnPath;
      if (path[0] != '/' || hasControl(path)) {
        refuse(path);
        return 0;
      }
      struct stat st{};
      if (lstat(path, &st) != 0) return 1;
      return setupprofile::editProfileFile(path, [](setupprofile::ProfileText& text, setupprofile::SaveMode&) {
        text.removeSection(kFileSection);
        return 0;
      });
    }
    const std::string name = setupprofile::trimmed(given != nullptr ? given : "");
    if (setupCheckDsnName(name.c_str()) != 0) return 0;
    IniTarget target;
    odbcIniTarget(target);
    int ok = setupprofile::editProfileFile(target.path, [&](setupprofile::ProfileText& text, setupprofile::SaveMode&) {
      if (!dataSourceIn(text, name.c_str())) {
        *addError(kSetupNoDataSource) << name.c_str() << target.path.c_str();
        return 1;
      }
      text.removeSection(name);
      text.removeKey(kRegistry, name);
      // The list goes with its last entry.
      bool empty = true;
      for (const auto& keys : text.allKeys(kRegistry)) empty = empty && keys.empty();
      if (empty) text.removeSection(kRegistry);
      return 0;
    });
    if (ok) setupForgetInstallerCache();
    return ok;
  } catch (const std::bad_alloc&) {
    ramAddMemoryError();
    return 0;
  }
}


extern "C" {

int motifbackend_invoke_dialog(void* parent, driverDSNName* record, nd* list, const char* moduleName) {
  std::size_t length = moduleName != nullptr ? strnlen(moduleName, 40) : 40;
  if (length > 39) {
    *addError(1524) << (moduleName != nullptr ? std::string(moduleName, 40) : std::string()).c_str();
    release(record, list);
    return 1;
  }
  // One trailing "s" makes way for the "r": marl27s loads marl27r.
  char name[41];
  copyText(name, moduleName, length);
  if (length > 0 && name[length - 1] == 's') name[--length] = 0;
  name[length] = 'r';
  name[length + 1] = 0;
  if (BACKEND_HANDLE_CFG == nullptr && loadResourceLib(name) != 0) {
    release(record, list);
    return 1;
  }
  return callBackendFunc(parent, record, list);
}

int loadResourceLib(const char* libraryName) {
  void* handle = calls.loadLibrary(libraryName);
  if (handle == nullptr) return 1;
  BACKEND_HANDLE_CFG = handle;
  return 0;
}

int callBackendFunc(void* parent, driverDSNName* record, nd* list) {
  static const char kEntry[] = "invokeBackend";
  if (backendEntry == nullptr && BACKEND_HANDLE_CFG != nullptr)
    backendEntry = calls.librarySymbol(BACKEND_HANDLE_CFG, kEntry);
  if (backendEntry == nullptr) {
    // The catalog text is a format with one "%s"; it is filled here by
    // hand, never handed to printf.
    char format[256] = {};
    wyLoadString(nullptr, kSetupNoEntryPoint, format, sizeof format);
    std::string text = format;
    std::size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, kEntry);
    if (text.size() > 255) text.resize(255);
    addDatabaseError(0, kSetupNoEntryPoint, reinterpret_cast<const uchar*>(text.c_str()), wyErrorTypeError,
                     wyCPLocale);
    release(record, list);
    return 1;
  }
  if (record == nullptr) {
    release(record, list);
    return 1;
  }
  if (record->driverDescription[0] != 0) {
    setupForgetInstallerCache();
    for (const char* key : CPoolAttrName) {
      char value[256] = {};
      if (calls.getProfile(record->driverDescription, key, "", value, sizeof value, kOdbcInstIni) < 0) continue;
      if (value[0] == 0) continue;
      nd* node = static_cast<nd*>(std::calloc(1, sizeof(nd)));
      if (node == nullptr) {
        ramAddMemoryError();
        release(record, list);
        return 1;
      }
      copyText(node->key, key, std::strlen(key));
      copyText(node->value, value, strnlen(value, sizeof value - 1));
      AddNodeToList(&list, node);
    }
  }
  // From here on invokeBackend owns the record and the list, whatever it
  // answers.
  return reinterpret_cast<InvokeBackend>(backendEntry)(parent, record, list) != 0 ? 1 : 0;
}

driverDSNName* PopulateDriverDSNStruct(const char* description, const char*, unsigned short request,
                                       const char* newName, const char*, int isFileDsn, const char* fileDsnPath) {
  auto* r = static_cast<driverDSNName*>(std::calloc(1, sizeof(driverDSNName)));
  if (r == nullptr) return nullptr;
  if (description != nullptr) {
    copyText(r->driverDescription, description, strnlen(description, kNodeValueMax));
    setupForgetInstallerCache();
    if (calls.getProfile(r->driverDescription, "Driver", "", r->driverPath, sizeof r->driverPath, kOdbcInstIni) < 0)
      r->driverPath[0] = 0;
    r->driverPath[sizeof r->driverPath - 1] = 0;
  }
  r->request = request;
  if (newName != nullptr) copyText(r->newDsnName, newName, strnlen(newName, kNodeValueMax));
  r->isFileDsn = isFileDsn;
  if (isFileDsn == 1 && fileDsnPath != nullptr)
    copyText(r->fileDsnPath, fileDsnPath, strnlen(fileDsnPath, kNodeValueMax));
  return r;
}

void convertAttributeStringToLinkedList(nd** out, const char* attributes) {
  if (out == nullptr) return;
  setupParseAttributes(out, attributes);
}

char* getValueOfKey(nd* list, const char* key) {
  if (key == nullptr) return nullptr;
  for (nd* n = list; n; n = n->next)
    if (std::strcmp(n->key, key) == 0) return n->value;
  return nullptr;
}

void AddNodeToList(nd** head, nd* node) {
  if (head == nullptr || node == nullptr) return;
  node->next = nullptr;
  nd** link = head;
  while (*link != nullptr) link = &(*link)->next;
  *link = node;
}

// Values may be passwords: nodes are wiped before they are released.
void FreeLinkedList(nd* list) {
  while (list != nullptr) {
    nd* next = list->next;
    bosSecureZero(list, sizeof(nd));
    std::free(list);
    list = next;
  }
}

void FreeDriverDsnStruct(driverDSNName* record) { std::free(record); }

int applyChanges(nd** list, driverDSNName** record) { return applyChangesRemoving(list, record, nullptr); }

}  // extern "C"

int applyChangesRemoving(nd** list, driverDSNName** record, const char* const* removals) {
  if (record == nullptr || *record == nullptr) return 0;
  try {
    return applyChangesBody(list, **record, removals);
  } catch (const std::bad_alloc&) {
    ramAddMemoryError();
    return 0;
  }
}
