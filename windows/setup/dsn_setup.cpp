// ConfigDSN and the setup record: reading the installer's attribute list
// and the stored values, moving them to and from the pages' controls,
// writing the data source, the OK command and the translator choice.
#include "windows/setup/dsn_setup.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "util/base/ram_alloc.h"
#include "util/base/str_compare.h"
#include "windows/lib/win_layer.h"
#include "windows/setup/setup_text.h"

const SetupAttribute SetupAttributes[12] = {
    {"Description", 402, kSetupText, "", "", 80, "Description"},
    {"Server", 304, kSetupText, "", "", 30, "Server"},
    {"Database", 305, kSetupText, "", "", 80, "DB"},
    {"LastUser", 308, kSetupText, "", "", 30, "UID"},
    {"Language", 309, kSetupText, "", "", 255, "Language"},
    {"App", 310, kSetupText, "", "", 255, "App"},
    {"WSID", 313, kSetupText, "", "", 255, "WSID"},
    {"QuotedID", 322, kSetupCheckYesNo, "Yes", "No", 0, "QuotedID"},
    {"Trusted_Connection", 324, kSetupCheckYesNo, "Yes", "No", 0, "Trusted_Connection"},
    {"SnapshotSerializable", 328, kSetupCheck10, "1", "0", 0, "SSS"},
    {"FetchTSWTZAsTimeStamp", 331, kSetupCheck10, "1", "0", 0, "FTSWTZAT"},
    // The value the mapper reads (the connect options) under this name.
    {"FetchTWFVudTime", 332, kSetupCheck10, "1", "0", 0, "FTWFSAT"},
};

namespace {

const char kOdbcIni[] = "ODBC.INI";

SetupInstallerApi Installer{};
std::mutex InstallerBindLock;

template <class F>
void bindEntry(HMODULE m, F* slot, const char* name) {
  *slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

char* dupText(const char* text) { return mapperStrDup(text ? text : ""); }

}  // namespace

const SetupInstallerApi& setupInstaller() {
  std::lock_guard<std::mutex> hold(InstallerBindLock);
  // The installer library the utility layer binds (from the system
  // directory only): one reference, given back at the mapper's detach.
  bindInstallerProfileApi();
  HMODULE m = InstallerApi.module;
  if (m != Installer.module) {
    Installer = {};
    if (m == nullptr) return Installer;
    Installer.module = m;
    bindEntry(m, &Installer.validDSN, "SQLValidDSN");
    bindEntry(m, &Installer.writeDSNToIni, "SQLWriteDSNToIni");
    bindEntry(m, &Installer.removeDSNFromIni, "SQLRemoveDSNFromIni");
    bindEntry(m, &Installer.getPrivateProfileString, "SQLGetPrivateProfileString");
    bindEntry(m, &Installer.writePrivateProfileString, "SQLWritePrivateProfileString");
    bindEntry(m, &Installer.readFileDSN, "SQLReadFileDSN");
    bindEntry(m, &Installer.getTranslator, "SQLGetTranslator");
  }
  return Installer;
}

BOOL installerValidDSN(const char* name) {
  auto f = setupInstaller().validDSN;
  return f ? f(name) : FALSE;
}
BOOL installerWriteDSNToIni(const char* name, const char* driver) {
  auto f = setupInstaller().writeDSNToIni;
  return f ? f(name, driver) : FALSE;
}
BOOL installerRemoveDSNFromIni(const char* name) {
  auto f = setupInstaller().removeDSNFromIni;
  return f ? f(name) : FALSE;
}
BOOL installerWriteString(const char* section, const char* key, const char* value) {
  auto f = setupInstaller().writePrivateProfileString;
  return f ? f(section, key, value, kOdbcIni) : FALSE;
}
namespace {

// The default the value reads ask with: no stored value spells it, so its
// return tells "missing or too long" from a value (wine's installer answers
// the default for a value that does not fit; Windows' cuts the value).
const char kNoValue[] = "\x01\x02\x03";
// The largest value (and name list) read; a value the installer holds
// beyond it is left as it is stored.
constexpr size_t kLargestValue = size_t{1} << 20;

// 1 when the section of ODBC.INI has a value named key.
bool sectionHasKey(const char* section, const char* key) {
  auto f = setupInstaller().getPrivateProfileString;
  if (f == nullptr) return false;
  for (size_t size = 4096; size <= kLargestValue; size *= 4) {
    std::string names(size, '\0');
    int n = f(section, nullptr, "", &names[0], static_cast<int>(size), kOdbcIni);
    if (n < 0) return false;
    // The list is whole when a further name (at most 260 bytes in wine's
    // enumeration, cut at size - 2 in Windows') would have fitted.
    bool whole = static_cast<size_t>(n) + 262 < size;
    for (size_t at = 0; at < size && names[at] != 0; at += std::strlen(&names[at]) + 1)
      if (_stricmp(&names[at], key) == 0) return true;
    if (whole) return false;
  }
  return false;
}

}  // namespace

int installerReadValue(const char* section, const char* key, std::string* out) {
  auto f = setupInstaller().getPrivateProfileString;
  if (f == nullptr) return kValueMissing;
  int present = -1;  // asked once, when the answer is the default
  for (size_t size = 256; size <= kLargestValue; size *= 4) {
    std::string buffer(size, '\0');
    int n = f(section, key, kNoValue, &buffer[0], static_cast<int>(size), kOdbcIni);
    if (n < 0) return kValueMissing;
    buffer.resize(std::strlen(buffer.c_str()));
    if (buffer == kNoValue) {
      if (present < 0) present = sectionHasKey(section, key) ? 1 : 0;
      if (!present) return kValueMissing;
      continue;  // stored, but longer than this buffer
    }
    // A value that fills the buffer to its last byte may have been cut.
    if (buffer.size() + 1 < size) {
      *out = buffer;
      return kValueFound;
    }
  }
  return kValueUnreadable;
}

int setSetupValue(DsnSetup* setup, int row, const char* text) {
  char* copy = nullptr;
  if (text != nullptr && (copy = mapperStrDup(text)) == nullptr) return 1;
  mapperFreeIfSet(setup->values[row]);
  setup->values[row] = copy;
  return 0;
}

namespace {

// A file data source's value of key. The installer cuts a value that does
// not fit, answers TRUE and reports the value's whole length, so a read whose
// length does not fit is asked again with a buffer of that length (and its
// NUL). A FALSE with a length beyond the buffer is taken the same way. The
// length is a WORD: a value the largest buffer cannot hold, or one that keeps
// growing between the reads, is unreadable.
int readFileValue(const char* file, const char* key, std::string* out) {
  auto read = setupInstaller().readFileDSN;
  if (read == nullptr) return kValueMissing;
  WORD size = 256;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string buffer(size, '\0');
    WORD length = 0;
    BOOL ok = read(file, "ODBC", key, &buffer[0], size, &length);
    if (length < size) {
      if (!ok) return kValueMissing;
      buffer.resize(std::strlen(buffer.c_str()));
      *out = buffer;
      return kValueFound;
    }
    if (size == 0xFFFF) break;
    size = length < 0xFFFF ? static_cast<WORD>(length + 1) : WORD{0xFFFF};
  }
  return kValueUnreadable;
}

int loadDsnSetupBody(DsnSetup* s, int* showPages) {
  *showPages = 0;
  // The resource library: one reference for the whole call.
  if (acquireResourceModule() == 0) s->flags |= kSetupHoldsResources;
  if (s->attributes == nullptr) {
    s->ownedList = static_cast<char*>(mapperAllocZero(2));
    if (s->ownedList == nullptr) return 0;
    s->attributes = s->ownedList;
    s->flags |= kSetupOwnsList;
  }
  s->errors = new WyErrorList(nullptr, 1);  // null when refused
  if (s->errors == nullptr) {
    ramAddMemoryError();
    return 0;
  }
  if (WyErrorKeeper::setErrorList(s->errors) == 0) s->flags |= kSetupListInstalled;
  s->values = static_cast<char**>(mapperAllocZero(sizeof(char*) * s->rowCount));
  if (s->values == nullptr) return 0;

  // The list is measured to its double NUL, however long it is.
  size_t length = setup::attributeListLength(s->attributes);
  s->list = new std::string(s->request == ODBC_CONFIG_DSN || s->request == ODBC_REMOVE_DSN
                                ? setup::cutParenEntry(s->attributes, length)
                                : std::string(s->attributes, length));
  std::vector<setup::AttributePair> pairs;
  size_t offset = 0;
  if (setup::parseAttributeList(*s->list, &pairs, &offset)) {
    WyError* e = addError(2704);
    if (e) *e << static_cast<ulong>(offset);
    return 0;
  }
  const std::string* dsn = setup::findAttribute(pairs, "DSN");
  if ((s->oldName = dupText(dsn ? dsn->c_str() : "")) == nullptr) return 0;
  if ((s->newName = dupText(dsn ? dsn->c_str() : "")) == nullptr) return 0;

  const std::string* saveFile = setup::findAttribute(pairs, "SAVEFILE");
  if (saveFile != nullptr) {
    mapperFree(s->newName);
    if ((s->newName = dupText(saveFile->c_str())) == nullptr) return 0;
    // The output address is taken only for a file data source, and only in
    // its checked form.
    const std::string* out = setup::findAttribute(pairs, "OutStrAddr");
    if (out != nullptr) {
      uint64_t address = 0;
      if (setup::parseOutStrAddr(*out, &address)) return 0;
      s->outputAddress = reinterpret_cast<char**>(static_cast<uintptr_t>(address));
    }
  }

  for (int row = 0; row < s->rowCount; ++row) {
    const SetupAttribute& a = s->table[row];
    const std::string* given = setup::findAttribute(pairs, a.key);
    if (given == nullptr) given = setup::findAttribute(pairs, a.alias);
    std::string value;
    if (given != nullptr) {
      value = *given;
    } else if (saveFile != nullptr) {
      int got = readFileValue(s->newName, a.key, &value);
      // A value that cannot be read whole is not passed on cut: the row has
      // none.
      if (got == kValueUnreadable) continue;
      if (got == kValueMissing) value = a.defaultValue;
    } else {
      int got = installerReadValue(s->newName, a.key, &value);
      // A stored value too long to read stays as it is: the row has none,
      // so nothing is written over it.
      if (got == kValueUnreadable) continue;
      if (got == kValueMissing || value.empty()) value = a.defaultValue;
    }
    if (setSetupValue(s, row, value.c_str())) return 0;
  }

  if (s->request == ODBC_REMOVE_DSN) return installerRemoveDSNFromIni(s->newName) ? 1 : 0;
  if (s->parent != nullptr) {
    if (s->parent == GetDesktopWindow()) s->parent = nullptr;
    *showPages = 1;
    return 1;
  }
  return writeDsnSetup(s);
}

}  // namespace

int loadDsnSetup(DsnSetup* setup, int* showPages) {
  try {
    return loadDsnSetupBody(setup, showPages);
  } catch (const std::bad_alloc&) {
    ramAddMemoryError();
    return 0;
  }
}

void releaseDsnSetup(DsnSetup* s) {
  mapperFreeIfSet(s->oldName);
  mapperFreeIfSet(s->newName);
  s->oldName = s->newName = nullptr;
  if (s->values != nullptr) {
    for (int row = 0; row < s->rowCount; ++row) mapperFreeIfSet(s->values[row]);
    mapperFree(s->values);
    s->values = nullptr;
  }
  if (s->flags & kSetupPrivateTable) mapperFreeIfSet(s->privateTable);
  if (s->flags & kSetupOwnsList) mapperFreeIfSet(s->ownedList);
  s->privateTable = nullptr;
  s->ownedList = nullptr;
  delete s->list;
  s->list = nullptr;
  if (s->errors != nullptr) {
    if (s->flags & kSetupListInstalled) WyErrorKeeper::giveUpErrorList();
    delete s->errors;
    s->errors = nullptr;
  }
  if (s->flags & kSetupHoldsResources) releaseResourceModule();
  s->flags = 0;
}

extern "C" BOOL WINAPI ConfigDSN(HWND parent, WORD request, LPCSTR driver, LPCSTR attributes) {
  if (request != ODBC_ADD_DSN && request != ODBC_CONFIG_DSN && request != ODBC_REMOVE_DSN) return FALSE;
  DsnSetup setup;
  setup.parent = parent;
  setup.request = request;
  setup.driver = driver ? driver : "";
  setup.attributes = attributes;
  int show = 0;
  BOOL result = FALSE;
  if (loadDsnSetup(&setup, &show)) result = show ? (runSetupSheet(&setup) == 0) : TRUE;
  releaseDsnSetup(&setup);
  return result;
}

int fillSetupControls(HWND window, DsnSetup* s) {
  SetDlgItemTextA(window, 401, s->newName ? s->newName : "");
  if (s->outputAddress != nullptr) EnableWindow(GetDlgItem(window, 401), FALSE);
  for (int row = 0; row < s->rowCount; ++row) {
    const SetupAttribute& a = s->table[row];
    const char* v = s->values && s->values[row] ? s->values[row] : "";
    switch (a.type) {
      case kSetupText:
        SendDlgItemMessageA(window, a.control, EM_LIMITTEXT, a.maxLength, 0);
        SetDlgItemTextA(window, a.control, v);
        break;
      case kSetupCheck10:
        CheckDlgButton(window, a.control, std::strcmp(v, "1") == 0 ? BST_CHECKED : BST_UNCHECKED);
        break;
      case kSetupCheckYesNo:
        CheckDlgButton(window, a.control,
                       strCompareCi(reinterpret_cast<const uchar*>(v), reinterpret_cast<const uchar*>("Yes")) == 0
                           ? BST_CHECKED
                           : BST_UNCHECKED);
        break;
      default:
        break;
    }
  }
  SendDlgItemMessageA(window, 401, EM_LIMITTEXT, 32, 0);
  SendDlgItemMessageA(window, 402, EM_LIMITTEXT, 255, 0);
  if (s->request == ODBC_ADD_DSN && s->newName && s->newName[0]) {
    EnableWindow(GetDlgItem(window, 401), FALSE);
    EnableWindow(GetDlgItem(window, 403), FALSE);
  }
  return 0;
}

namespace {

// The whole text of a control (an empty text when it has none).
void controlText(HWND control, std::string* out) {
  int n = GetWindowTextLengthA(control);
  out->assign(static_cast<size_t>(n < 0 ? 0 : n) + 1, '\0');
  int got = GetWindowTextA(control, &(*out)[0], static_cast<int>(out->size()));
  out->resize(static_cast<size_t>(got < 0 ? 0 : got));
}

}  // namespace

int readSetupControls(HWND window, DsnSetup* s) {
  char text[256];
  HWND name = GetDlgItem(window, 401);
  if (name != nullptr) {
    GetWindowTextA(name, text, sizeof text);
    char* copy = mapperStrDup(text);
    if (copy == nullptr) return 1;
    mapperFreeIfSet(s->newName);
    s->newName = copy;
  }
  try {
    std::string edited;
    for (int row = 0; row < s->rowCount; ++row) {
      const SetupAttribute& a = s->table[row];
      HWND control = GetDlgItem(window, a.control);
      if (a.type == kSetupHidden || control == nullptr) continue;
      const char* v;
      if (a.type == kSetupCheck10) {
        v = IsDlgButtonChecked(window, a.control) == BST_CHECKED ? "1" : "0";
      } else if (a.type == kSetupCheckYesNo) {
        v = IsDlgButtonChecked(window, a.control) == BST_CHECKED ? "Yes" : "No";
      } else {
        // A text the user left as it was filled keeps the row's value, which
        // may be longer than a page lets one type or may not have been read
        // at all; an edited text is taken whole.
        controlText(control, &edited);
        const char* shown = s->values && s->values[row] ? s->values[row] : "";
        if (edited == shown) continue;
        v = edited.c_str();
      }
      if (setSetupValue(s, row, v)) return 1;
    }
  } catch (const std::bad_alloc&) {
    ramAddMemoryError();
    return 1;
  }
  return 0;
}

int writeDsnSetup(DsnSetup* s) {
  if (s->newName == nullptr || s->newName[0] == 0 || !installerValidDSN(s->newName)) return 0;
  if (!installerWriteDSNToIni(s->newName, s->driver)) return 0;
  for (int row = 0; row < s->rowCount; ++row) {
    if (s->values[row] == nullptr) continue;
    if (!installerWriteString(s->newName, s->table[row].key, s->values[row])) return 0;
  }
  // A rename removes the old data source only once the new one is written
  // in full: a failed write keeps the old one.
  if (s->oldName && s->oldName[0] &&
      strCompareCi(reinterpret_cast<const uchar*>(s->oldName), reinterpret_cast<const uchar*>(s->newName)) != 0 &&
      !installerRemoveDSNFromIni(s->oldName))
    return 0;
  return 1;
}

namespace {
const char kInvalidName[] =
    "Invalid data source name.  The first character must be a letter, and the name cannot contain any of the "
    "following characters:  [ ] { } ( ) ? * = ! @ , ;";
}

int applyDsnSetup(HWND window, DsnSetup* s) {
  if (readSetupControls(window, s)) return 1;
  if (s->newName[0] == 0 || (s->outputAddress == nullptr && !installerValidDSN(s->newName))) {
    MessageBoxA(window, kInvalidName, "Error", MB_OK | MB_TASKMODAL | MB_ICONERROR);
    return 1;
  }
  if (s->outputAddress != nullptr) {
    try {
      std::vector<setup::ConnectPair> pairs;
      for (int row = 0; row < s->rowCount; ++row)
        pairs.push_back({s->table[row].key, s->values[row] ? s->values[row] : ""});
      char* text = mapperStrDup(setup::outputConnectString(s->driver, pairs).c_str());
      if (text == nullptr) return 1;
      // Only a string this call stored is released: what the address held
      // before belongs to the caller.
      mapperFreeIfSet(s->storedOutput);
      *s->outputAddress = text;
      s->storedOutput = text;
    } catch (const std::bad_alloc&) {
      ramAddMemoryError();
      return 1;
    }
    return 0;
  }
  if (!writeDsnSetup(s)) return 1;
  // The old name is now the written one (a second OK must not remove it).
  char* old = mapperStrDup(s->newName);
  if (old != nullptr) {
    mapperFreeIfSet(s->oldName);
    s->oldName = old;
  }
  fillSetupControls(window, s);
  return 0;
}

int selectTranslator(HWND window, DsnSetup* s) {
  char name[64] = {}, library[261] = {};
  winGetProfileString(s->oldName, "TranslationName", "", name, sizeof name, kOdbcIni, 0);
  winGetProfileString(s->oldName, "TranslationDll", "", library, sizeof library, kOdbcIni, 0);
  auto get = setupInstaller().getTranslator;
  if (get == nullptr) return 0;
  WORD nameOut = 0, libraryOut = 0;
  DWORD option = 0;
  if (!get(window, name, sizeof name - 1, &nameOut, library, sizeof library - 1, &libraryOut, &option)) return 0;
  char optionText[16];
  if (name[0] == 0) {
    library[0] = 0;
    optionText[0] = 0;
  } else {
    std::snprintf(optionText, sizeof optionText, "%lu", static_cast<unsigned long>(option));
  }
  // A private copy of the table, three rows longer each time.
  int rows = s->rowCount + 3;
  auto* table = static_cast<SetupAttribute*>(mapperAlloc(sizeof(SetupAttribute) * rows));
  auto* values = static_cast<char**>(mapperAllocZero(sizeof(char*) * rows));
  if (table == nullptr || values == nullptr) {
    mapperFreeIfSet(table);
    mapperFreeIfSet(values);
    return 1;
  }
  std::memcpy(table, s->table, sizeof(SetupAttribute) * s->rowCount);
  static const char* const kKeys[3] = {"TranslationName", "TranslationDll", "TranslationOption"};
  const char* texts[3] = {name, library, optionText};
  for (int i = 0; i < 3; ++i) {
    table[s->rowCount + i] = {kKeys[i], 0, kSetupHidden, "", "", 0, kKeys[i]};
    if ((values[s->rowCount + i] = mapperStrDup(texts[i])) == nullptr) {
      for (int j = 0; j < i; ++j) mapperFree(values[s->rowCount + j]);
      mapperFree(table);
      mapperFree(values);
      return 1;
    }
  }
  std::memcpy(values, s->values, sizeof(char*) * s->rowCount);
  mapperFree(s->values);
  s->values = values;
  if (s->flags & kSetupPrivateTable) mapperFreeIfSet(s->privateTable);
  s->privateTable = table;
  s->table = table;
  s->rowCount = static_cast<WORD>(rows);
  s->flags |= kSetupPrivateTable;
  return 0;
}
