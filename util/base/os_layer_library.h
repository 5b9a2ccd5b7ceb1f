// Shared libraries by search, the package's install directory, and message
// texts by number from X/Open message catalogs in the install directory's
// locale tree (message n is entry n of set 1; without a catalog the text is
// the number in decimal).
#pragma once

#include "util/base/wy_types.h"

// The install directory without trailing blanks or '/'; empty until set.
extern char InstallDirLocation[1025];
// The module name naming the library's own catalog.
extern const char* BWYHINST;
// The library's own catalog, (void*)-1 while none is open.
extern void* CatFD;
inline void* const kNoCatalog = reinterpret_cast<void*>(-1);

// Sets the install directory from dir, else VK_INSTALLDIR, else InstallDir
// of [ODBC] in .odbc.ini, then in .odbcinst.ini. 0 when it is non-empty.
int bosSetInstallDir(const uchar* dir);
// True when the install directory was last set from a caller's dir, not from
// the environment or a profile (which a raised-rights process must not trust).
bool bosInstallDirGiven();

// Loads name (+ "27" with addVersion, + ".so" unless it holds ".so") found
// in the directory of the module carrying this code (the calling library),
// else in the install directory or its "lib", else along the library search
// lists; null when not found or not loadable.
void* bosLoadLibrary(const uchar* name, uchar addVersion);
void* bosLoadLibrary(const ushort* name, uchar addVersion);
void bosdllname(uchar* name);
// Opens exactly the file name given (the dynamic loader's own search applies
// to a bare name), resolving every symbol now; null when it cannot.
void* bosOpenLibraryFile(const char* name);
// The address of an exported symbol of an open library; null when absent.
void* bosLibrarySymbol(void* library, const char* name);
long wyGetModFileNameW(void* module, ulong units, ushort* out);
void wyGetModName(void* module, ushort* out, ulong units);

// Opens the library's own catalog for module into CatFD (counted through
// refCount); the matching free closes it when the count returns to 0.
int bosLoadResourceDLL(void* module, int, void**, ulong* refCount);
int bosFreeResourceDLL(void**, ulong* refCount);
// Texts of the library's own catalog; the module is not used. Plain C names;
// not LoadString/LoadStringW, which <windows.h> defines as macros.
extern "C" int wyLoadString(const char* module, int id, char* buf, int size);
extern "C" int wyLoadStringW(const char* module, int id, ushort* buf, int units);
// A catalog of file (module + ".mo" when null) in the language directory,
// else en_US; kNoCatalog when neither opens.
void* OpenStrings(void* module, const char* file);
int LoadStringFromOpenFile(void* handle, unsigned id, char* buf, int size);
void CloseStrings(void* handle);
