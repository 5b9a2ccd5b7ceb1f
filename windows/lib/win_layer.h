// The Windows layer of the utility library: allocation that reports
// exhaustion, the resource library with the message texts and dialogs,
// library loading, the ODBC installer's profile functions, registry-backed
// profile reads and a few file services.
#pragma once

#include <windows.h>

#include <cstddef>

#include "util/base/wy_types.h"

class WySubString;

// ---- allocation (every failure calls ramAddMemoryError and answers null) ----

void* mapperAlloc(size_t size);      // 1 byte when size is 0
void* mapperAllocZero(size_t size);  // zeroed; 1 byte when size is 0
char* mapperStrDupN(const char* text, size_t count);
char* mapperStrDupClamp(const char* text, long long count);  // negative: 0
char* mapperStrDup(const char* text);
void mapperFree(void* block);
void mapperFreeIfSet(void* block);
// 1 when the substring equals text without regard to case.
int subStringEquals(const WySubString& s, const char* text);
char* subStringDup(const WySubString& s);

// ---- the resource library ----

// The mapper's own module (set at process attach; the process's exe until
// then), the resource library and its holders.
extern HMODULE MapperInstance;
extern HMODULE ResourceModule;
extern ulong ResourceModuleCount;
// -1 until decided, then 1 on a system without Unicode resource calls.
extern int AnsiOnlySystem;

// The resource library of module: in the normal form (0) the module's file
// name with its extension replaced by "R.DLL", in the alternative form (1)
// with the last letter before the extension replaced as well. It is loaded
// only from the module's own directory, by absolute path and as an image
// resource file (no code runs, nothing is searched); 0 when a reference is
// held afterwards, 1 when not (nothing posted).
int bosLoadResourceDLL(void* module, int form, void** handle, ulong* count);
// Gives one reference back; frees the library when none is left. Always 0.
int bosFreeResourceDLL(void** handle, ulong* count);
int acquireResourceModule();
void releaseResourceModule();
// The directory (with its trailing backslash) and file name of module: 0,
// or 1 when the path cannot be read or has no backslash.
int splitModulePath(HMODULE module, wchar_t* directory, size_t directoryUnits, wchar_t* file, size_t fileUnits);

// Decides AnsiOnlySystem from the running system's version.
void winDetectAnsiOnly();
// The same for a given version (null: the version could not be read);
// answers the flag.
int winDetectAnsiOnlyFor(const OSVERSIONINFOW* version);
// Resource string `number` of module as UTF-16: its length, 0 and an empty
// text when missing.
int winLoadStringW(HMODULE module, unsigned number, ushort* buffer, int capacity);
// winGetString (util/base/wy_error.h): resource strings of ResourceModule, at
// most 512 units or bytes, empty when missing.

// ---- libraries and the installer ----

// Loads a library by name: a bare name only from the system directory (a
// copy beside the program or in the current directory is never taken), a
// full path as given. The versioned form is not used here.
void* bosLoadLibrary(const uchar* name, uchar versioned);

struct InstallerProfileApi {
  HMODULE module;
  BOOL(WINAPI* writePrivateProfileStringW)(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR);
  BOOL(WINAPI* setConfigMode)(WORD);
  BOOL(WINAPI* getConfigMode)(WORD*);
  int(WINAPI* getPrivateProfileStringW)(LPCWSTR, LPCWSTR, LPCWSTR, LPWSTR, int, LPCWSTR);
  BOOL(WINAPI* writePrivateProfileString)(LPCSTR, LPCSTR, LPCSTR, LPCSTR);
  int(WINAPI* getPrivateProfileString)(LPCSTR, LPCSTR, LPCSTR, LPSTR, int, LPCSTR);
};
// Bound once under InstallerLock; entries that are missing stay null.
extern InstallerProfileApi InstallerApi;
void bindInstallerProfileApi();
void unbindInstallerProfileApi();

// ---- profiles ----

// Root and key prefix (ending in a backslash) of a profile file: 2 for
// "ODBC.INI" (read through the installer), 0 for another registry file, 1
// for a plain INI file. Only ODBC.INI, ODBCINST.INI and CONTROL.INI are
// mapped; with acceptExplicit, "HKEY_LOCAL_MACHINE\..." and
// "HKEY_CURRENT_USER\..." name a key directly.
int mapIniToRegistryKey(HKEY* root, char* prefix, size_t prefixSize, const char* fileName, int acceptExplicit);
// The profile read: a value (up to 2,048 bytes), the value names of a
// section or the sections, each list NUL-separated and ended by a second
// NUL; the length placed in the buffer. A list that does not fit is cut with
// two NULs at the end and gives size - 2.
ulong winGetProfileString(const char* section, const char* key, const char* def, char* buffer, ulong size,
                          const char* fileName, int acceptExplicit);

// ---- files ----

// Size (low 32 bits) and last-write date (UTC, "mm/dd/yyyy") of a file: 0,
// or 1 when it is not there.
int winFileDateSizeText(const char* path, char* text, size_t textSize, ulong* size);
// 0 when the file is gone (a missing file included); 1 after error 1502 and
// the name were posted.
ushort bosFileDelete(const uchar* name);
// handle is a C run-time descriptor plus one, 0 for none.
ushort bosFileClose(int handle);
int strCompareIntl(const char* a, size_t la, const char* b, size_t lb);

// The volume query winNormalizeFileName asks (GetVolumeInformationA by
// default); tests give one of their own to stand for another file system.
using VolumeQuery = BOOL (*)(const char* root, DWORD* flags, DWORD* maxComponent, char* fileSystem,
                             DWORD fileSystemSize);
void winSetVolumeQuery(VolumeQuery query);  // null: the system's
// Copies name to out (outSize bytes) upper-cased when the volume ignores case
// and upper is set, and in the OEM code page unless the volume is a Unicode
// FAT or NTFS one with long names: 0, or 1 after an error was posted.
int winNormalizeFileName(const char* name, char* out, size_t outSize, int upper);
