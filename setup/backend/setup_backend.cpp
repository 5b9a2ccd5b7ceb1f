#include "setup/backend/setup_backend.h"

#include <dlfcn.h>
#include <odbcinst.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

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
int defaultWriteProfile(const char* section, const char* key, const char* value, const char* file) {
  return SQLWritePrivateProfileString(section, key, value, file) ? 1 : 0;
}
int defaultValidDsn(const char* name) { return SQLValidDSN(name) ? 1 : 0; }
int defaultConfigMode(unsigned short* mode) { return SQLGetConfigMode(mode) ? 1 : 0; }
void* defaultLoadLibrary(const char* name) { return bosLoadLibrary(reinterpret_cast<const uchar*>(name), 0); }
void* defaultLibrarySymbol(void* library, const char* name) { return bosLibrarySymbol(library, name); }

const SetupCalls kDefaultCalls = {defaultGetProfile,  defaultWriteProfile,  defaultValidDsn,
                                  defaultConfigMode,  defaultLoadLibrary,   defaultLibrarySymbol};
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

// A multi-string result of the installer ("a\0b\0\0"): its parts.
std::vector<std::string> splitList(const char* buffer, std::size_t size) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < size && buffer[at] != 0) {
    std::size_t n = strnlen(buffer + at, size - at);
    out.emplace_back(buffer + at, n);
    at += n + 1;
  }
  return out;
}

// The section names (section null) or the key names of a section, read
// whole: the buffer grows until the answer leaves room for one more name.
std::vector<std::string> readNames(const char* section, const char* file) {
  for (std::size_t size = 16384;; size *= 2) {
    std::vector<char> buffer(size + 2, 0);
    int n = calls.getProfile(section, nullptr, "", buffer.data(), static_cast<int>(size), file);
    if (n < 0) return {};
    std::vector<std::string> names = splitList(buffer.data(), size);
    std::size_t used = 0;
    for (const std::string& s : names) used += s.size() + 1;
    if (used + 1002 < size || size >= (1u << 22)) return names;
  }
}

std::string readValue(const char* section, const char* key, const char* file) {
  char buffer[1100] = {};
  if (calls.getProfile(section, key, "", buffer, sizeof buffer, file) < 0) return {};
  return buffer;
}

bool contains(const std::vector<std::string>& names, const char* name) {
  for (const std::string& s : names)
    if (sameCi(s.c_str(), name)) return true;
  return false;
}

struct Entry {
  std::string key;
  std::string value;
};

// What a section held before a save, to put back when the save fails.
struct Snapshot {
  bool present = false;
  std::vector<Entry> entries;
};

Snapshot takeSnapshot(const char* section, const char* file) {
  Snapshot s;
  s.present = contains(readNames(nullptr, file), section);
  if (!s.present) return s;
  for (std::string& key : readNames(section, file)) {
    std::string value = readValue(section, key.c_str(), file);
    s.entries.push_back({std::move(key), std::move(value)});
  }
  return s;
}

// Puts a section back as the snapshot shows it: keys added since are
// removed, the old values written again; a section that was not there is
// removed. Best effort: the save has already failed.
void restoreSection(const char* section, const char* file, const Snapshot& before) {
  if (!before.present) {
    calls.writeProfile(section, nullptr, nullptr, file);
    return;
  }
  for (const std::string& key : readNames(section, file)) {
    bool kept = false;
    for (const Entry& e : before.entries) kept = kept || sameCi(e.key.c_str(), key.c_str());
    if (!kept) calls.writeProfile(section, key.c_str(), nullptr, file);
  }
  for (const Entry& e : before.entries) calls.writeProfile(section, e.key.c_str(), e.value.c_str(), file);
}

// The registration entry of a data source: whether it was there and its
// value.
struct Registration {
  bool present = false;
  std::string value;
};

Registration readRegistration(const char* name) {
  Registration r;
  r.present = contains(readNames(kRegistry, kOdbcIni), name);
  if (r.present) r.value = readValue(kRegistry, name, kOdbcIni);
  return r;
}

void restoreRegistration(const char* name, const Registration& before) {
  calls.writeProfile(kRegistry, name, before.present ? before.value.c_str() : nullptr, kOdbcIni);
}

bool isPoolingKey(const char* key) {
  for (const char* k : CPoolAttrName)
    if (std::strcmp(k, key) == 0) return true;
  return false;
}

bool fileExists(const char* path) {
  struct stat st{};
  return stat(path, &st) == 0;
}

// The user's odbc.ini as unixODBC finds it: $ODBCINI, else .odbc.ini in
// the account's home directory.
std::string userIniPath() {
  if (const char* env = std::getenv("ODBCINI")) return env;
  struct passwd entry{};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_dir)
    return std::string(found->pw_dir) + "/.odbc.ini";
  if (const char* home = std::getenv("HOME")) return std::string(home) + "/.odbc.ini";
  return {};
}

std::string systemIniPath() {
  const char* dir = std::getenv("ODBCSYSINI");
  return std::string(dir != nullptr && *dir ? dir : "/etc") + "/odbc.ini";
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The file a save of this record writes that may be made private: the file
// data source, or the user's odbc.ini; empty for the system file.
std::string privateTarget(const driverDSNName& r) {
  if (r.isFileDsn == 1) return r.fileDsnPath;
  unsigned short mode = ODBC_BOTH_DSN;
  if (!calls.configMode(&mode) || mode == ODBC_SYSTEM_DSN) return {};
  std::string user = userIniPath();
  if (user.empty()) return {};
  // In the combined mode unixODBC writes the system file when the user's
  // file cannot be read.
  if (mode == ODBC_BOTH_DSN && access(user.c_str(), R_OK) != 0) return {};
  if (sameFile(user, systemIniPath())) return {};
  return user;
}

// A stored password is only obfuscated: its file is made readable by its
// owner alone, before the value is written (when the file exists) and after.
void makePrivate(const std::string& path) {
  if (path.empty()) return;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) chmod(path.c_str(), 0600);
}

bool holdsStoredValue(const nd* list) {
  for (const nd* n = list; n; n = n->next)
    if (static_cast<unsigned char>(n->value[0]) == 0xFF) return true;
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

// A value the backend writes itself (registration, driver path): it must
// not break its line.
int checkOwnValue(const char* key, const char* value) {
  if (std::strpbrk(value, "\r\n") != nullptr || std::strlen(key) + std::strlen(value) + 1 > kLongestLine) {
    refuse(key);
    return 1;
  }
  return 0;
}

// Everything applyChanges checks before its first write.
int validate(const nd* list, const driverDSNName& r) {
  if (!terminated(r.driverDescription, sizeof r.driverDescription) ||
      !terminated(r.oldDsnName, sizeof r.oldDsnName) || !terminated(r.newDsnName, sizeof r.newDsnName) ||
      !terminated(r.driverPath, sizeof r.driverPath) || !terminated(r.fileDsnPath, sizeof r.fileDsnPath)) {
    refuse("(unterminated request field)");
    return 1;
  }
  for (const nd* n = list; n; n = n->next)
    if (setupCheckNode(n) != 0) return 1;
  // The driver description names a section of odbcinst.ini and is the
  // value of the registration entry.
  if (r.driverDescription[0] == 0 || hasControl(r.driverDescription) ||
      std::strpbrk(r.driverDescription, "[]") != nullptr) {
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
  if (setupCheckDsnName(r.newDsnName) != 0) return 1;
  if (r.oldDsnName[0] != 0 && (hasControl(r.oldDsnName) || reservedName(r.oldDsnName))) {
    refuse(r.oldDsnName);
    return 1;
  }
  if (checkOwnValue(r.newDsnName, r.driverDescription) != 0) return 1;
  return checkOwnValue("Driver", r.driverPath);
}

// Writes the list's values and the registration of one data source (a
// section of odbc.ini, or [ODBC] of a file data source). 0 at the first
// failed write.
int writeDataSource(const nd* list, const driverDSNName& r, const char* section, const char* file,
                    const std::vector<Entry>& kept = {}) {
  for (const nd* n = list; n; n = n->next) {
    if (std::strcmp(n->key, "DSN") == 0) continue;
    if (!calls.writeProfile(section, n->key, n->value, file)) return 0;
  }
  for (const Entry& e : kept)
    if (!calls.writeProfile(section, e.key.c_str(), e.value.c_str(), file)) return 0;
  if (r.isFileDsn == 1) return calls.writeProfile(kFileSection, "Driver", r.driverDescription, file);
  if (!calls.writeProfile(kRegistry, section, r.driverDescription, kOdbcIni)) return 0;
  return calls.writeProfile(section, "Driver", r.driverPath, kOdbcIni);
}

void reportWriteFailure(const char* what) {
  *addError(kWyErrGeneral) << (std::string("the data source could not be written: ") + what).c_str();
}

// Saves in place: every key is written over what is there, nothing is
// removed first; a failed write puts the snapshot back.
int saveInPlace(const nd* list, const driverDSNName& r, const char* section, const char* file) {
  bool fileWasThere = r.isFileDsn != 1 || fileExists(file);
  Snapshot before = fileWasThere ? takeSnapshot(section, file) : Snapshot{};
  Registration registered = r.isFileDsn == 1 ? Registration{} : readRegistration(section);
  if (writeDataSource(list, r, section, file)) return 1;
  if (r.isFileDsn == 1 && !fileWasThere) {
    std::remove(file);
  } else {
    restoreSection(section, file, before);
    if (r.isFileDsn != 1) restoreRegistration(section, registered);
  }
  reportWriteFailure(section);
  return 0;
}

// Writes a data source under a name no other data source holds; on
// failure the partial section and its entry are removed.
int saveNew(const nd* list, const driverDSNName& r, const std::vector<Entry>& kept = {}) {
  const char* name = r.newDsnName;
  if (writeDataSource(list, r, name, kOdbcIni, kept)) return 1;
  calls.writeProfile(name, nullptr, nullptr, kOdbcIni);
  calls.writeProfile(kRegistry, name, nullptr, kOdbcIni);
  reportWriteFailure(name);
  return 0;
}

// A rename: the whole new data source first (the list, then the keys of
// the old section the list does not carry), then the old section and its
// entry go. Until the old one is gone a failure removes the new one, so
// the old data source stays whole under its old name.
int saveRenamed(const nd* list, const driverDSNName& r) {
  const char* oldName = r.oldDsnName;
  const char* newName = r.newDsnName;
  Snapshot before = takeSnapshot(oldName, kOdbcIni);
  std::vector<Entry> kept;
  for (const Entry& e : before.entries) {
    bool listed = sameCi(e.key.c_str(), "Driver");
    for (const nd* n = list; n && !listed; n = n->next) listed = sameCi(n->key, e.key.c_str());
    if (!listed) kept.push_back(e);
  }
  if (!saveNew(list, r, kept)) return 0;
  auto undo = [&](bool restoreOld) {
    if (restoreOld) restoreSection(oldName, kOdbcIni, before);
    calls.writeProfile(newName, nullptr, nullptr, kOdbcIni);
    calls.writeProfile(kRegistry, newName, nullptr, kOdbcIni);
    reportWriteFailure(oldName);
    return 0;
  };
  if (!calls.writeProfile(oldName, nullptr, nullptr, kOdbcIni)) return undo(false);
  if (!calls.writeProfile(kRegistry, oldName, nullptr, kOdbcIni)) return undo(true);
  return 1;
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

int applyChangesBody(nd** list, driverDSNName& r) {
  if (r.request != ODBC_ADD_DSN && r.request != ODBC_CONFIG_DSN) return 1;
  nd* head = list != nullptr ? *list : nullptr;
  if (validate(head, r) != 0) return 0;

  const bool file = r.isFileDsn == 1;
  const bool adding = !file && (r.request == ODBC_ADD_DSN || r.oldDsnName[0] == 0);
  // A name differing only in letter case names the same section: unixODBC
  // matches section names without regard to case.
  const bool renaming = !file && !adding && !sameCi(r.oldDsnName, r.newDsnName);
  if ((adding || renaming) &&
      (contains(readNames(nullptr, kOdbcIni), r.newDsnName) ||
       contains(readNames(kRegistry, kOdbcIni), r.newDsnName))) {
    refuse(r.newDsnName);  // another data source holds the name
    return 0;
  }

  nd* pooling = list != nullptr ? takePoolingNodes(list) : nullptr;
  head = list != nullptr ? *list : nullptr;
  const std::string target = holdsStoredValue(head) ? privateTarget(r) : std::string();
  makePrivate(target);

  int ok;
  if (file)
    ok = saveInPlace(head, r, kFileSection, r.fileDsnPath);
  else if (adding)
    ok = saveNew(head, r);
  else if (renaming)
    ok = saveRenamed(head, r);
  else
    ok = saveInPlace(head, r, r.newDsnName, kOdbcIni);

  if (ok) {
    makePrivate(target);
    // The pooling keys follow a successful save; their results do not
    // decide it.
    for (const nd* n = pooling; n; n = n->next)
      calls.writeProfile(r.driverDescription, n->key, n->value, kOdbcInstIni);
    if (renaming) std::strcpy(r.oldDsnName, r.newDsnName);
    // The data source exists now: a further save configures it.
    if (r.request == ODBC_ADD_DSN) {
      r.request = ODBC_CONFIG_DSN;
      if (!file) std::strcpy(r.oldDsnName, r.newDsnName);
    }
  }
  FreeLinkedList(pooling);
  return ok;
}

}  // namespace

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

int setupCheckNode(const nd* node) {
  std::size_t keyLength = strnlen(node->key, sizeof node->key);
  std::size_t valueLength = strnlen(node->value, sizeof node->value);
  std::string key(node->key, keyLength > kNodeKeyMax ? kNodeKeyMax : keyLength);
  if (keyLength > kNodeKeyMax || valueLength > kNodeValueMax || keyLength == 0 ||
      std::strpbrk(key.c_str(), "=[]\r\n") != nullptr ||
      std::memchr(node->value, '\r', valueLength) != nullptr || std::memchr(node->value, '\n', valueLength) != nullptr ||
      keyLength + valueLength + 1 > kLongestLine) {
    refuse(key.empty() ? std::string("(empty key)") : key);
    return 1;
  }
  return 0;
}

int setupCheckDsnName(const char* name) {
  if (name == nullptr || !calls.validDsn(name) || hasControl(name) || reservedName(name)) {
    refuse(name != nullptr ? name : "");
    return 1;
  }
  return 0;
}

int setupRemoveDataSource(const driverDSNName* record, const char* name) {
  try {
    if (record != nullptr && record->isFileDsn == 1) {
      const char* path = record->fileDsnPath;
      if (path[0] != '/' || hasControl(path)) {
        refuse(path);
        return 0;
      }
      if (!fileExists(path)) return 1;
      if (calls.writeProfile(kFileSection, nullptr, nullptr, path)) return 1;
      reportWriteFailure(path);
      return 0;
    }
    if (setupCheckDsnName(name) != 0) return 0;
    Registration registered = readRegistration(name);
    Snapshot before = takeSnapshot(name, kOdbcIni);
    if (!before.present && !registered.present) {
      refuse(name);  // no such data source
      return 0;
    }
    if (!calls.writeProfile(name, nullptr, nullptr, kOdbcIni)) {
      reportWriteFailure(name);
      return 0;
    }
    if (!calls.writeProfile(kRegistry, name, nullptr, kOdbcIni)) {
      restoreSection(name, kOdbcIni, before);
      reportWriteFailure(name);
      return 0;
    }
    return 1;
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

int applyChanges(nd** list, driverDSNName** record) {
  if (record == nullptr || *record == nullptr) return 0;
  try {
    return applyChangesBody(list, **record);
  } catch (const std::bad_alloc&) {
    ramAddMemoryError();
    return 0;
  }
}

}  // extern "C"
