// The setup backend: loads the setup GUI library by a name derived from the
// calling library's own, builds the request record and the attribute list,
// and writes an edited data source back to its file (applyChanges). The unit is compiled into marl27s and into marl27r; every
// operation below is exported with its C name.
//
// Ownership: records and nodes are malloc blocks. Once invokeBackend has
// been called it owns the record and the list on every path; until then
// (and when it is never reached) the backend frees them itself, so
// motifbackend_invoke_dialog and callBackendFunc always consume both.
//
// applyChanges checks everything before it writes, then changes odbc.ini
// (or the file data source) in one pass under a lock held over the whole
// check, edit, write and read-back: the file is written whole beside the
// old one, read back and only then put in its place, so a failed save
// (a full disk, a read-only file, another writer holding the lock too
// long) leaves it as it was and says why. Keys of the section that the
// list does not carry stay, unless the save is asked to remove them. The
// pooling keys go to the driver's section of odbcinst.ini through the same
// kind of save. Names, keys and values are trimmed as unixODBC trims them
// before they are checked.
#pragma once

#include <string>

#include "setup/backend/setup_records.h"

extern "C" {

// The handle of the loaded GUI library; null until loaded, then kept.
extern void* BACKEND_HANDLE_CFG;

// Derives the GUI library's name from moduleName (one trailing "s" dropped,
// "r" appended; a name over 39 bytes is refused), loads it once and runs its
// invokeBackend. 0 when invokeBackend ran and answered 0, else 1.
int motifbackend_invoke_dialog(void* parent, driverDSNName* record, nd* list, const char* moduleName);
// Loads the library (through the utility loader: beside the calling
// library, the install directory, the search lists; never the current
// directory). 0 loaded, 1 not.
int loadResourceLib(const char* libraryName);
// Looks invokeBackend up once, appends the driver's pooling keys to the
// list and calls it. 1 when the entry point is missing or answered non-zero.
int callBackendFunc(void* parent, driverDSNName* record, nd* list);
// A new record for the request (driverPath read from odbcinst.ini), or null
// when it cannot be allocated. oldName and attributes are not read.
driverDSNName* PopulateDriverDSNStruct(const char* description, const char* oldName, unsigned short request,
                                       const char* newName, const char* attributes, int isFileDsn,
                                       const char* fileDsnPath);
// Parses the installer's "key=value\0...\0\0" list into *out (null for a null
// or empty list). An entry without "=" or too long for a node, or a failed
// allocation, leaves *out null (the reason on the thread's error list).
void convertAttributeStringToLinkedList(nd** out, const char* attributes);
// The value of the first node whose key equals key exactly, or null.
char* getValueOfKey(nd* list, const char* key);
void AddNodeToList(nd** head, nd* node);
void FreeLinkedList(nd* list);
void FreeDriverDsnStruct(driverDSNName* record);
// Writes the data source back. 1 written (or a request other than add and
// configure: nothing to do), 0 refused or failed with the reason posted
// (the data source as before, unless only its pooling keys failed).
int applyChanges(nd** list, driverDSNName** record);

}  // extern "C"

// applyChanges that also removes keys from the data source in the same
// save: removals is a null-terminated array of key names (null for none);
// each is removed from the section where the file holds it, unless the
// list writes that key. What the dialog's OK and Apply call.
int applyChangesRemoving(nd** list, driverDSNName** record, const char* const* removals);

// ---- inside the setup libraries only (not exported) ----

// The outside calls of the backend, libodbcinst and the utility loader by
// default. Tests swap entries to fail a chosen call. (Every write goes
// through the backend's own locked save, never through the installer.)
struct SetupCalls {
  int (*getProfile)(const char* section, const char* key, const char* fallback, char* buffer, int size,
                    const char* file);
  int (*validDsn)(const char* name);
  int (*configMode)(unsigned short* mode);
  void* (*loadLibrary)(const char* name);
  void* (*librarySymbol)(void* library, const char* name);
};
SetupCalls& setupCalls();
// The default table.
const SetupCalls& setupDefaultCalls();
// Clears unixODBC's per-process cache of odbc.ini and odbcinst.ini, so
// that the next read sees the files as they are now (another program may
// have saved them). Called before every read of either file.
void setupForgetInstallerCache();
// Forgets the loaded GUI library and its entry point (the library stays
// mapped), so that a test can load again under other conditions.
void setupForgetBackend();

// The errors the backend posts when it refuses a request (texts in the
// utility library's catalog).
inline constexpr unsigned short kSetupNoEntryPoint = 7453;
inline constexpr unsigned short kSetupRefused = 7454;       // %s1: the key or name at fault
inline constexpr unsigned short kSetupReservedName = 7455;  // %s1: "ODBC", "ODBC Data Sources"
inline constexpr unsigned short kSetupNoDataSource = 7456;  // %s1 name, %s2 file
inline constexpr unsigned short kSetupNameTaken = 7457;     // %s1 name
inline constexpr unsigned short kSetupNotText = 7458;       // %s1 the key (never the value)
inline constexpr unsigned short kSetupBadName = 7462;       // %s1 name
inline constexpr unsigned short kSetupNoName = 7463;
inline constexpr unsigned short kSetupNoDataSourceToChange = 7466;  // %s1 name, %s2 file

// Whether an error number is one of the backend's refusals or failed saves,
// whose text says what went wrong (as opposed to a failure of memory).
bool setupIsRefusal(long number);
// Keys whose values are passwords (letter case aside; the key trimmed).
bool setupIsPasswordKey(const char* key);
// Trims a node's key and value in place, as unixODBC will read them back:
// what is decided about a key (a password?) is decided on this form.
void setupTrimNode(nd* node);

// Parses an attribute list like convertAttributeStringToLinkedList; 0 with
// the list (possibly empty), 1 after posting the reason (nothing built).
int setupParseAttributes(nd** out, const char* attributes);
// Checks one node as a data-source attribute: no CR or LF, a key without
// "=", "[" or "]" that does not start as a comment, both terminated inside
// the node, the key UTF-8 text and the value too (a password key's value
// may also be in the stored form). 0, or 1 with the reason posted.
int setupCheckNode(const nd* node);
// Trims and checks every node of a list; one list names one data source,
// so a second "DSN" (any letter case) is refused too, and "DSN" is spelled
// so from here on. 0, or 1 with the reason posted.
int setupCheckList(nd* list);
// Checks a (trimmed) data-source name: not empty, valid UTF-8, not a name
// the odbc.ini layout reserves ("ODBC", "ODBC Data Sources"), SQLValidDSN
// and no control character. 0, or 1 with the reason posted.
int setupCheckDsnName(const char* name);
// Removes a data source: every section of its (trimmed) name and its
// [ODBC Data Sources] entry, and that list when it is left empty (request 3
// without a dialog). 1 done, 0 refused (no such data source) or failed.
int setupRemoveDataSource(const driverDSNName* record, const char* name);
// The directory of the library this unit is compiled into, for its message
// catalogs: the one it lies in when that holds locale/ (or has no parent),
// else the one above it (a lib/ layout). False when the library's path is
// not known or not absolute.
bool setupLibraryInstallDir(std::string& dir);
