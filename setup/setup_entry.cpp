// The installer entry points of the setup library marl27s. ConfigDSN and
// ConfigFileDSN pack the request into a record and an attribute list and
// hand them on: with a parent window to the setup GUI library (loaded by
// the backend), without one straight to applyChanges, as ODBC's installer
// contract asks of a call with a null parent (no dialog, the attributes
// say it all). Every call runs under an error list of its own; when the
// answer is FALSE its first record is posted to the installer, so that
// SQLInstallerError tells the caller why.
#include "setup/setup_entry.h"

#include <odbcinst.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "setup/backend/setup_backend.h"
#include "setup/gui/stored_password.h"
#include "util/base/os_layer_library.h"
#include "util/base/os_layer_secure.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"

namespace {

const char kModuleName[] = "marl27s";

// The utility library carried by this library names its catalog after it.
[[gnu::constructor]] void nameModule() { BWYHINST = kModuleName; }

// The install directory for the message catalog: the configured one, else
// where this library lies (its own directory, or the one above for a lib/
// layout).
void chooseInstallDir() {
  if (InstallDirLocation[0] != 0 || bosSetInstallDir(nullptr) == 0) return;
  std::string dir;
  if (setupLibraryInstallDir(dir)) bosSetInstallDir(reinterpret_cast<const uchar*>(dir.c_str()));
}

// The installer's error code for the first record of the call's list.
DWORD installerCode(WyError* e) {
  if ((e->flags & WyError::kOutOfMemory) || e->number == kWyErrMemory) return ODBC_ERROR_OUT_OF_MEM;
  switch (e->number) {
    case kSetupRefused:
    case kSetupNotText:
      return ODBC_ERROR_INVALID_KEYWORD_VALUE;
    case kSetupReservedName:
    case kSetupNoDataSource:
    case kSetupNameTaken:
    case kSetupBadName:
    case kSetupNoName:
      return ODBC_ERROR_INVALID_DSN;
    default:
      break;
  }
  if (e->native == kSetupNoEntryPoint || e->number == 1523 || e->number == 1524) return ODBC_ERROR_LOAD_LIB_FAILED;
  return ODBC_ERROR_REQUEST_FAILED;
}

void postFirstError(WyErrorList& errors) {
  WyError* first = errors.count > 0 ? errors.at(0) : (errors.memoryPending ? errors.getMemoryError() : nullptr);
  if (first == nullptr) return;
  const char* text = first->getErrorText();
  SQLPostInstallerError(installerCode(first), text != nullptr ? text : "");
}

// The "DSN" attribute, whatever its letter case, renamed to the spelling
// applyChanges passes over; null when there is none.
nd* dsnNode(nd* list) {
  for (nd* n = list; n; n = n->next)
    if (strcasecmp(n->key, "DSN") == 0) {
      std::strcpy(n->key, "DSN");
      return n;
    }
  return nullptr;
}

// Puts the node with key (any case) at the front of the list.
void moveToFront(nd** list, const char* key) {
  for (nd** link = list; *link; link = &(*link)->next) {
    if (strcasecmp((*link)->key, key) != 0) continue;
    nd* n = *link;
    *link = n->next;
    n->next = *list;
    *list = n;
    return;
  }
}

// A password given in the clear is stored in the obfuscated form the
// dialog uses (a value already in that form stays as it is). 1, or 0 when
// memory runs out.
int obfuscatePasswords(nd* list) {
  for (nd* n = list; n; n = n->next) {
    if (!setupIsPasswordKey(n->key) || n->value[0] == 0) continue;
    unsigned char* stored = nullptr;
    if (getEncryptedHexifiedValue(reinterpret_cast<const unsigned char*>(n->value), &stored) != 0) return 0;
    if (stored == nullptr) continue;  // already stored
    const std::size_t length = std::strlen(reinterpret_cast<char*>(stored));
    if (length > kNodeValueMax) {
      std::free(stored);
      *addError(kSetupRefused) << n->key;
      return 0;
    }
    bosSecureZero(n->value, sizeof n->value);
    std::memcpy(n->value, stored, length + 1);
    std::free(stored);
  }
  return 1;
}

// Without a dialog: the attribute list is the data source. Writes in the
// order the dialog saves ("DSN", then "Description", then the rest).
int configureSilently(driverDSNName* record, nd** list) {
  nd* dsn = dsnNode(*list);
  const char* name = dsn != nullptr ? dsn->value : "";
  if (record->request != ODBC_ADD_DSN && record->request != ODBC_CONFIG_DSN && record->request != ODBC_REMOVE_DSN)
    return 1;  // nothing of ours to do
  if (record->request == ODBC_REMOVE_DSN) return setupRemoveDataSource(record, name);
  if (!obfuscatePasswords(*list)) return 0;
  if (record->isFileDsn != 1) {
    std::strcpy(record->oldDsnName, name);
    std::strcpy(record->newDsnName, name);
  }
  moveToFront(list, "Description");
  moveToFront(list, "DSN");
  return applyChanges(list, &record);
}

int configure(void* parent, unsigned short request, const char* description, const char* attributes, int isFileDsn,
              const char* path, const char* moduleName) {
  // Fields the record cannot hold whole are refused rather than cut: a cut
  // path would name another file.
  if (description != nullptr && std::strlen(description) > kNodeValueMax) {
    *addError(kSetupRefused) << "(driver description)";
    return 0;
  }
  if (isFileDsn == 1 && (path == nullptr || std::strlen(path) > kNodeValueMax)) {
    *addError(kSetupRefused) << (path != nullptr ? std::string(path, 100) + "..." : std::string("(no path)")).c_str();
    return 0;
  }
  driverDSNName* record = PopulateDriverDSNStruct(description, nullptr, request, nullptr, attributes, isFileDsn, path);
  if (record == nullptr) {
    ramAddMemoryError();
    return 0;
  }
  nd* list = nullptr;
  if (setupParseAttributes(&list, attributes) != 0) {
    FreeDriverDsnStruct(record);
    return 0;
  }
  // Keys and values as they will be read back: whether a key holds a
  // password is decided on this form ("PWD " is PWD).
  if (setupCheckList(list) != 0) {
    FreeLinkedList(list);
    FreeDriverDsnStruct(record);
    return 0;
  }
  if (parent == nullptr) {
    int ok = configureSilently(record, &list);
    FreeLinkedList(list);
    FreeDriverDsnStruct(record);
    return ok;
  }
  // The dialog saves the keys it was given that it shows no control for:
  // a password among them goes in its stored form, as without a dialog.
  if (!obfuscatePasswords(list)) {
    FreeLinkedList(list);
    FreeDriverDsnStruct(record);
    return 0;
  }
  // The backend consumes both from here on, on every path.
  return motifbackend_invoke_dialog(parent, record, list, moduleName) == 0 ? 1 : 0;
}

}  // namespace

int commonConfigDSN(void* parent, unsigned short request, const char* description, const char* attributes,
                    int isFileDsn, const char* path, const char* moduleName) {
  WyErrorList errors(nullptr, 1);
  const bool installed = WyErrorKeeper::setErrorList(&errors) == 0;
  // The catalog is opened for the call unless its user already holds it.
  const bool openCatalog = CatFD == kNoCatalog;
  ulong catalogRefs = 0;
  if (openCatalog) {
    chooseInstallDir();
    bosLoadResourceDLL(nullptr, 0, nullptr, &catalogRefs);
  }
  int result = 0;
  try {
    result = configure(parent, request, description, attributes, isFileDsn, path, moduleName);
  } catch (const std::bad_alloc&) {
    ramAddMemoryError();
    result = 0;
  }
  // The last installer call of this call: every other one clears the
  // installer's messages.
  if (result == 0) postFirstError(errors);
  if (openCatalog) bosFreeResourceDLL(nullptr, &catalogRefs);
  if (installed) WyErrorKeeper::giveUpErrorList();
  return result;
}

extern "C" {

BOOL ConfigDSN(HWND parent, WORD request, LPCSTR driver, LPCSTR attributes) {
  return commonConfigDSN(parent, request, driver, attributes, 0, nullptr, kModuleName) ? 1 : 0;
}

BOOL ConfigFileDSN(HWND parent, WORD request, LPCSTR driver, LPCSTR attributes, LPCSTR path) {
  return commonConfigDSN(parent, request, driver, attributes, 1, path, kModuleName) ? 1 : 0;
}

const char* getFileVersionString() { return MARL_VERSION_STRING; }
const char* getCompanyNameString() { return "Marlstone Data"; }

}  // extern "C"
