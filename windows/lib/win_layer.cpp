/*
 * Wraps the heap, resource library, ODBC installer, profile and file calls of Windows for the rest
 * of the program. Failed allocations are reported here, so callers only test for null. Resource
 * strings come from ResourceModule, which is shared through a use count: acquireResourceModule
 * comes before the first string, and each success is paired with releaseResourceModule. Profile
 * reads turn an ini file name into a registry key, with the installer's own reader asked first for
 * ODBC.INI, and fall back to the caller's default. Deletion passes names through
 * winNormalizeFileName, which adapts them to the volume they are on.
 */
#include "windows/lib/win_layer.h"

#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "util/base/os_layer_files.h"
#include "util/base/ram_alloc.h"
#include "util/base/str_compare.h"
#include "util/base/wy_error.h"
#include "util/base/wy_string.h"

namespace {
const uchar* u(const char* s) { return reinterpret_cast<const uchar*>(s); }
}  // namespace

// ---- allocation ----

void* mapperAlloc(size_t size) {
  // malloc(0) may return null, which would be reported as a lack of memory; asking for one byte
  // avoids that.
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) ramAddMemoryError();
  return p;
}

void* mapperAllocZero(size_t size) {
  void* p = std::calloc(size ? size : 1, 1);
  if (p == nullptr) ramAddMemoryError();
  return p;
}

// Copies exactly count bytes, without looking for a NUL in them, and adds the terminator. The
// caller owns the copy and gives it back through mapperFree.
char* mapperStrDupN(const char* text, size_t count) {
  auto* p = static_cast<char*>(mapperAlloc(count + 1));
  if (p == nullptr) return nullptr;
  if (count) std::memcpy(p, text, count);
  p[count] = 0;
  return p;
}

// A negative count gives an empty string; converted to size_t it would become a huge length.
char* mapperStrDupClamp(const char* text, long long count) {
  return mapperStrDupN(text, count < 0 ? 0 : static_cast<size_t>(count));
}

char* mapperStrDup(const char* text) { return mapperStrDupN(text, std::strlen(text)); }

void mapperFree(void* block) { std::free(block); }

void mapperFreeIfSet(void* block) {
  if (block != nullptr) std::free(block);
}

int subStringEquals(const WySubString& s, const char* text) {
  return strCompareCi(s.buffer, s.length, u(text), std::strlen(text)) == 0 ? 1 : 0;
}

char* subStringDup(const WySubString& s) {
  return mapperStrDupN(reinterpret_cast<const char*>(s.buffer), static_cast<size_t>(s.length));
}

// ---- the resource library ----

HMODULE MapperInstance = nullptr;
HMODULE ResourceModule = nullptr;
ulong ResourceModuleCount = 0;
// -1 until winDetectAnsiOnly has run, then 1 for a system without Unicode resource calls and 0 for
// the others. Users test for -1 first and start the detection themselves.
int AnsiOnlySystem = -1;

int splitModulePath(HMODULE module, wchar_t* directory, size_t directoryUnits, wchar_t* file, size_t fileUnits) {
  wchar_t path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(module, path, MAX_PATH + 1);
  // A path that doesn't fit comes back cut, with n equal to the buffer size MAX_PATH + 1, so that
  // value counts as a failure.
  if (n == 0 || n > MAX_PATH) return 1;
  path[n] = 0;
  wchar_t* slash = wcsrchr(path, L'\\');
  if (slash == nullptr) return 1;
  size_t dirLen = static_cast<size_t>(slash - path) + 1;
  size_t fileLen = wcslen(slash + 1);
  if (dirLen >= directoryUnits || fileLen >= fileUnits) return 1;
  wmemcpy(directory, path, dirLen);
  directory[dirLen] = 0;
  wmemcpy(file, slash + 1, fileLen + 1);
  return 0;
}

int bosLoadResourceDLL(void* module, int form, void** handle, ulong* count) {
  wchar_t dir[MAX_PATH + 1], file[MAX_PATH + 1];
  if (splitModulePath(static_cast<HMODULE>(module), dir, MAX_PATH + 1, file, MAX_PATH + 1) != 0) return 1;
  // Already loaded: only the count goes up and *handle is left as it is, so users of one count
  // have to share one handle too.
  if (*count != 0) {
    ++*count;
    return 0;
  }
  wchar_t* dot = wcsrchr(file, L'.');
  if (dot == nullptr) return 1;
  // Form 0 puts the R behind the name, any other form puts it in place of the last letter:
  // mapper.dll becomes mapperR.DLL with form 0, and so does mapperw.dll with form 1.
  wchar_t* from = form == 0 ? dot : dot - 1;
  if (from < file) return 1;
  size_t keep = static_cast<size_t>(from - file);
  if (keep + 6 > MAX_PATH) return 1;
  wcscpy(from, L"R.DLL");
  wchar_t full[2 * MAX_PATH + 2];
  if (wcslen(dir) + wcslen(file) >= sizeof full / sizeof full[0]) return 1;
  wcscpy(full, dir);
  wcscat(full, file);
  // Only the copy beside the module, as data: a resource library found
  // through the search order could be anyone's, and none of its code runs.
  HMODULE h = LoadLibraryExW(full, nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
  if (h == nullptr) return 1;
  *handle = h;
  ++*count;
  return 0;
}

int bosFreeResourceDLL(void** handle, ulong* count) {
  if (*handle == nullptr) return 0;
  // When the count reaches 0 the library is unloaded and the handle cleared, so one release too
  // many finds null and does nothing.
  if (*count > 0) --*count;
  if (*count == 0) {
    FreeLibrary(static_cast<HMODULE>(*handle));
    *handle = nullptr;
  }
  return 0;
}

int acquireResourceModule() {
  void* h = ResourceModule;
  int rc = bosLoadResourceDLL(MapperInstance, 0, &h, &ResourceModuleCount);
  ResourceModule = static_cast<HMODULE>(h);
  return rc;
}

void releaseResourceModule() {
  void* h = ResourceModule;
  bosFreeResourceDLL(&h, &ResourceModuleCount);
  ResourceModule = static_cast<HMODULE>(h);
}

// A null version, meaning the query failed, counts as ANSI-only. The platform test is needed
// because NT 4.0 also reports version 4.0: it gives 0 where Windows 95 gives 1.
int winDetectAnsiOnlyFor(const OSVERSIONINFOW* v) {
  // Windows 95, 98 and Me (4.0, 4.10, 4.90) had no Unicode resource calls.
  if (v == nullptr)
    AnsiOnlySystem = 1;
  else
    AnsiOnlySystem =
        v->dwMajorVersion == 4 && (v->dwMinorVersion == 0 || v->dwMinorVersion == 10 || v->dwMinorVersion == 90) &&
                v->dwPlatformId != VER_PLATFORM_WIN32_NT
            ? 1
            : 0;
  return AnsiOnlySystem;
}

void winDetectAnsiOnly() {
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  winDetectAnsiOnlyFor(GetVersionExW(&v) ? &v : nullptr);
}

int winLoadStringW(HMODULE module, unsigned number, ushort* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  // Emptied before the steps that can fail, so a caller that ignores the result still finds a
  // terminated string.
  buffer[0] = 0;
  if (module == nullptr) return 0;
  if (AnsiOnlySystem == -1) winDetectAnsiOnly();
  if (AnsiOnlySystem == 0) {
    int n = LoadStringW(module, number, reinterpret_cast<wchar_t*>(buffer), capacity);
    if (n <= 0) {
      buffer[0] = 0;
      return 0;
    }
    return n;
  }
  // An ANSI-only system: the 8-bit string in the ANSI code page.
  char narrow[1536];
  int n = LoadStringA(module, number, narrow, sizeof narrow);
  if (n <= 0) return 0;
  int got = MultiByteToWideChar(CP_ACP, 0, narrow, n + 1, reinterpret_cast<wchar_t*>(buffer), capacity);
  if (got <= 0) {
    buffer[0] = 0;
    return 0;
  }
  buffer[capacity - 1] = 0;
  return got;
}

ushort winGetString(ushort* out, ushort number) {
  int n = winLoadStringW(ResourceModule, number, out, 512);
  return static_cast<ushort>(n > 0 ? n : 0);
}

ushort winGetString(uchar* out, ushort number) {
  ushort wide[512];
  int n = winLoadStringW(ResourceModule, number, wide, 512);
  out[0] = 0;
  if (n <= 0) return 0;
  // n leaves the NUL out, so one is added below; 511 bytes plus that NUL mean out has to hold 512.
  // Text that doesn't fit gives an empty string and 0.
  int got = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(wide), n, reinterpret_cast<char*>(out),
                                511, nullptr, nullptr);
  if (got <= 0) got = 0;
  out[got] = 0;
  return static_cast<ushort>(got);
}

// ---- libraries and the installer ----

void* bosLoadLibrary(const uchar* name, uchar) {
  if (name == nullptr || *name == 0) return nullptr;
  const char* n = reinterpret_cast<const char*>(name);
  // Any slash makes the name a path, even a relative one, and it is loaded as given. A bare name
  // is looked up in the system directory alone, so a DLL of that name in the current directory
  // isn't picked up.
  bool full = std::strchr(n, '\\') != nullptr || std::strchr(n, '/') != nullptr;
  wchar_t wide[MAX_PATH + 1];
  if (MultiByteToWideChar(CP_ACP, 0, n, -1, wide, MAX_PATH + 1) == 0) return nullptr;
  return LoadLibraryExW(wide, nullptr, full ? 0 : LOAD_LIBRARY_SEARCH_SYSTEM32);
}

InstallerProfileApi InstallerApi = {};

namespace {
// Created at load; guards InstallerApi.
struct InstallerLockType {
  InstallerLockType() { InitializeCriticalSection(&section); }
  ~InstallerLockType() { DeleteCriticalSection(&section); }
  CRITICAL_SECTION section;
} InstallerLock;

struct Locked {
  Locked() { EnterCriticalSection(&InstallerLock.section); }
  ~Locked() { LeaveCriticalSection(&InstallerLock.section); }
};

template <typename T>
void bind(HMODULE m, T& entry, const char* name) {
  entry = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}
}  // namespace

void bindInstallerProfileApi() {
  Locked lock;
  if (InstallerApi.module != nullptr) return;
  // The installer DLL from the system directory only.
  HMODULE m = LoadLibraryExW(L"odbccp32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return;
  InstallerApi.module = m;
  // GetProcAddress gives null for an export the DLL lacks, so an entry has to be tested before use
  // even when the module is loaded.
  bind(m, InstallerApi.writePrivateProfileStringW, "SQLWritePrivateProfileStringW");
  bind(m, InstallerApi.setConfigMode, "SQLSetConfigMode");
  bind(m, InstallerApi.getConfigMode, "SQLGetConfigMode");
  bind(m, InstallerApi.getPrivateProfileStringW, "SQLGetPrivateProfileStringW");
  bind(m, InstallerApi.writePrivateProfileString, "SQLWritePrivateProfileString");
  bind(m, InstallerApi.getPrivateProfileString, "SQLGetPrivateProfileString");
}

void unbindInstallerProfileApi() {
  Locked lock;
  if (InstallerApi.module != nullptr) FreeLibrary(InstallerApi.module);
  // Clearing the whole structure keeps the entry points of the unloaded DLL from being found, and
  // lets a later bind load it anew.
  InstallerApi = {};
}

// ---- profiles ----

namespace {
// The profile files kept in the registry; no others are mapped.
struct ProfileFile {
  const char* name;
  HKEY root;
  const char* prefix;
  // What mapIniToRegistryKey returns on a match: 2 sends the read to the ODBC installer first, 0
  // straight to the registry.
  int result;
};
const ProfileFile kProfileFiles[] = {
    {"ODBC.INI", HKEY_CURRENT_USER, "SOFTWARE\\ODBC\\ODBC.INI\\", 2},
    {"ODBCINST.INI", HKEY_LOCAL_MACHINE, "SOFTWARE\\ODBC\\ODBCINST.INI\\", 0},
    {"CONTROL.INI", HKEY_CURRENT_USER, "Control Panel\\", 0},
};

bool copyText(char* out, size_t size, const char* text) {
  size_t n = std::strlen(text);
  if (n >= size) return false;
  std::memcpy(out, text, n + 1);
  return true;
}

bool startsWithCi(const char* text, const char* head) { return _strnicmp(text, head, std::strlen(head)) == 0; }

// Copies text into buffer cut to fit; its length there.
ulong copyCut(char* buffer, ulong size, const char* text) {
  if (size == 0) return 0;
  size_t n = std::strlen(text ? text : "");
  // Size 5 and the text Server leave Serv in the buffer and return 4.
  if (n > size - 1) n = static_cast<size_t>(size - 1);
  if (n) std::memcpy(buffer, text, n);
  buffer[n] = 0;
  return n;
}

// A NUL-separated list (each name followed by a NUL, the list by one more)
// into buffer with the cut rule.
ulong copyList(char* buffer, ulong size, const char* list, size_t length) {
  if (size == 0) return 0;
  if (length + 1 <= size) {
    std::memcpy(buffer, list, length);
    buffer[length] = 0;
    return length;
  }
  if (size < 2) {
    buffer[0] = 0;
    return 0;
  }
  // The names AB and CD make a list of 6 bytes. With size 6 the first 4 are kept, two NULs end the
  // cut name and the list, and 4 is returned.
  std::memcpy(buffer, list, static_cast<size_t>(size - 2));
  buffer[size - 2] = 0;
  buffer[size - 1] = 0;
  return size - 2;
}

constexpr DWORD kProfileValueMax = 2048;
}  // namespace

// Returns 1 when the name isn't mapped or the prefix doesn't fit; root is then left unset.
// Otherwise 0 or 2, with a prefix that is empty or ends in a backslash.
int mapIniToRegistryKey(HKEY* root, char* prefix, size_t prefixSize, const char* fileName, int acceptExplicit) {
  if (fileName == nullptr || *fileName == 0) return 1;
  const char* slash = std::strrchr(fileName, '\\');
  const char* last = slash ? slash + 1 : fileName;
  for (const ProfileFile& f : kProfileFiles) {
    // Only the part after the last backslash is compared, so C:\WINDOWS\odbc.ini maps like
    // ODBC.INI. This test comes before the explicit roots and wins over them.
    if (_stricmp(last, f.name) == 0) {
      if (!copyText(prefix, prefixSize, f.prefix)) return 1;
      *root = f.root;
      return f.result;
    }
  }
  if (!acceptExplicit) return 1;
  const char* first = std::strchr(fileName, '\\');
  if (first == nullptr) return 1;
  HKEY r;
  if (startsWithCi(fileName, "HKEY_LOCAL_MACHINE\\"))
    r = HKEY_LOCAL_MACHINE;
  else if (startsWithCi(fileName, "HKEY_CURRENT_USER\\"))
    r = HKEY_CURRENT_USER;
  else
    return 1;
  // The prefix is joined to a section name: it ends in a backslash.
  const char* rest = first + 1;
  size_t n = std::strlen(rest);
  bool addSlash = n > 0 && rest[n - 1] != '\\';
  // HKEY_CURRENT_USER\Test has a rest of 4 characters; with the added backslash and the NUL it
  // needs 6 bytes.
  if (n + (addSlash ? 1 : 0) >= prefixSize) return 1;
  std::memcpy(prefix, rest, n);
  if (addSlash) prefix[n++] = '\\';
  prefix[n] = 0;
  *root = r;
  return 0;
}

ulong winGetProfileString(const char* section, const char* key, const char* def, char* buffer, ulong size,
                          const char* fileName, int acceptExplicit) {
  if (buffer == nullptr || size == 0) return 0;
  const char* fallback = def ? def : "";
  HKEY root = nullptr;
  char prefix[512];
  int kind = mapIniToRegistryKey(&root, prefix, sizeof prefix, fileName, acceptExplicit);
  DWORD cap = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  if (kind == 1) {
    if (fileName == nullptr || *fileName == 0) return copyCut(buffer, size, fallback);
    return GetPrivateProfileStringA(section, key, fallback, buffer, cap, fileName);
  }
  if (kind == 2) {
    bindInstallerProfileApi();
    // Without the installer DLL or this export, ODBC.INI is read from the registry below like the
    // others.
    if (InstallerApi.getPrivateProfileString != nullptr) {
      int n = InstallerApi.getPrivateProfileString(section, key, fallback, buffer, static_cast<int>(cap), "ODBC.INI");
      return n > 0 ? static_cast<ulong>(n) : 0;
    }
  }
  char path[1024];
  if (std::snprintf(path, sizeof path, "%s%s", prefix, section ? section : "") >= static_cast<int>(sizeof path))
    return copyCut(buffer, size, fallback);
  if (section == nullptr) {
    // No section: the prefix key itself, without its final backslash.
    size_t n = std::strlen(path);
    if (n > 0 && path[n - 1] == '\\') path[n - 1] = 0;
  }
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return copyCut(buffer, size, fallback);
  ulong result;
  // With both names given one value is read. A null section lists the subkeys, which stand for the
  // sections, and a null key lists the value names of the section.
  if (section != nullptr && key != nullptr) {
    char value[kProfileValueMax + 1];
    // One byte less than the array, because registry strings may be stored without a NUL and one
    // is added behind the data. A longer value fails with ERROR_MORE_DATA and yields the default.
    DWORD type = 0, bytes = kProfileValueMax;
    LONG rc = RegQueryValueExA(k, key, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
    if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      value[bytes < kProfileValueMax ? bytes : kProfileValueMax] = 0;
      result = copyCut(buffer, size, value);
    } else {
      result = copyCut(buffer, size, fallback);
    }
  } else {
    char list[kProfileValueMax + 2];
    size_t used = 0;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD len = sizeof name;
      LONG rc = section != nullptr ? RegEnumValueA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr)
                                   : RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
      // A name too long for the 256 bytes is left out, and the listing goes on with the next
      // index.
      if (rc == ERROR_MORE_DATA) continue;
      if (rc != ERROR_SUCCESS) break;
      if (used + len + 1 > kProfileValueMax) break;  // at most 2,048 bytes collected
      std::memcpy(list + used, name, len);
      used += len;
      list[used++] = 0;
    }
    list[used] = 0;
    result = used == 0 ? copyCut(buffer, size, fallback) : copyList(buffer, size, list, used);
  }
  RegCloseKey(k);
  return result;
}

// ---- files ----

int winFileDateSizeText(const char* path, char* text, size_t textSize, ulong* size) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA(path, &found);
  if (h == INVALID_HANDLE_VALUE) return 1;
  FindClose(h);
  *size = found.nFileSizeLow;
  SYSTEMTIME t;
  // The date is in UTC, as no conversion to local time is made. *size is already set if this step
  // fails.
  if (!FileTimeToSystemTime(&found.ftLastWriteTime, &t)) return 1;
  std::snprintf(text, textSize, "%02i/%02i/%04i", t.wMonth, t.wDay, t.wYear);
  return 0;
}

ushort bosFileDelete(const uchar* name) {
  char path[MAX_PATH + 1];
  if (winNormalizeFileName(reinterpret_cast<const char*>(name), path, sizeof path, 1) != 0) return 1;
  // No system boxes for a missing disk or an unreadable volume.
  UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  BOOL ok = DeleteFileA(path);
  // Read before SetErrorMode is called again, as later calls may replace the last error.
  DWORD code = ok ? 0 : GetLastError();
  SetErrorMode(previous);
  bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  // A file that was already missing counts as deleted, while one whose name can still be queried
  // after DeleteFileA succeeded counts as a failure.
  if ((!ok && !missing) || GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
    *addError(1502) << name;
    return 1;
  }
  return 0;
}

ushort bosFileClose(int handle) {
  if (handle == 0) return 0;
  // Handles are CRT descriptors plus 1, which leaves 0 free to mean no file; handle 4 closes
  // descriptor 3.
  if (_close(handle - 1) != 0) {
    bosMapError(errno == EBADF ? static_cast<unsigned>(ERROR_INVALID_HANDLE) : static_cast<unsigned>(_doserrno), static_cast<const uchar*>(nullptr));
    return 1;
  }
  return 0;
}

int strCompareIntl(const char* a, size_t la, const char* b, size_t lb) {
  char small[2][512];
  // lstrcmpA needs terminated strings, so both are copied: up to 511 bytes on the stack, more on
  // the heap. A NUL inside the text ends the comparison there, and 0 is also the result when a
  // copy can't be allocated.
  char* ca = la < sizeof small[0] ? small[0] : static_cast<char*>(mapperAlloc(la + 1));
  char* cb = lb < sizeof small[1] ? small[1] : static_cast<char*>(mapperAlloc(lb + 1));
  int result = 0;
  if (ca != nullptr && cb != nullptr) {
    std::memcpy(ca, a, la);
    ca[la] = 0;
    std::memcpy(cb, b, lb);
    cb[lb] = 0;
    result = lstrcmpA(ca, cb);
  }
  if (ca != small[0]) mapperFreeIfSet(ca);
  if (cb != small[1]) mapperFreeIfSet(cb);
  return result;
}

namespace {
BOOL systemVolumeQuery(const char* root, DWORD* flags, DWORD* maxComponent, char* fileSystem, DWORD size) {
  return GetVolumeInformationA(root, nullptr, 0, nullptr, maxComponent, flags, fileSystem, size);
}
VolumeQuery sVolumeQuery = systemVolumeQuery;
}  // namespace

// Replaces the volume query that winNormalizeFileName uses; null puts the system one back.
void winSetVolumeQuery(VolumeQuery query) { sVolumeQuery = query ? query : systemVolumeQuery; }

// Returns 0 with the adapted name in out, or 1. out may be the same buffer as name; nothing is
// copied then and the length isn't checked.
int winNormalizeFileName(const char* name, char* out, size_t outSize, int upper) {
  if (name == nullptr || out == nullptr || outSize == 0) return 1;
  if (out != name) {
    if (std::strlen(name) >= outSize) {
      *addError(1524) << u(name);
      return 1;
    }
    std::strcpy(out, name);
  }
  char root[MAX_PATH + 2];
  if (name[0] == '\\' && name[1] == '\\') {
    // \\server\share\ : up to and including the backslash after the share.
    const char* server = std::strchr(name + 2, '\\');
    const char* share = server ? std::strchr(server + 1, '\\') : nullptr;
    size_t n = share ? static_cast<size_t>(share - name) + 1 : std::strlen(name);
    if (n + 2 > sizeof root) n = sizeof root - 2;
    std::memcpy(root, name, n);
    root[n] = 0;
    if (share == nullptr) std::strcat(root, "\\");
  } else if (name[0] != 0 && name[1] == ':') {
    std::memcpy(root, name, 2);
    root[2] = '\\';
    root[3] = 0;
  } else {
    std::strcpy(root, "\\");
  }
  DWORD flags = 0, maxComponent = 0;
  char fileSystem[64] = {};
  if (sVolumeQuery(root, &flags, &maxComponent, fileSystem, sizeof fileSystem)) {
    // Upper case is applied only where the volume neither distinguishes nor preserves case;
    // elsewhere it would change the name as stored.
    if (upper && !(flags & FILE_CASE_SENSITIVE_SEARCH) && !(flags & FILE_CASE_PRESERVED_NAMES)) CharUpperA(out);
    bool unicodeLong = (flags & FILE_UNICODE_ON_DISK) && maxComponent > 254 &&
                       (std::strcmp(fileSystem, "FAT") == 0 || std::strcmp(fileSystem, "NTFS") == 0);
    if (!unicodeLong) CharToOemA(out, out);
    return 0;
  }
  DWORD code = GetLastError();
  // The volume root may be closed to the user while the file itself can be reached, so the name is
  // accepted. The OEM step is left out, since the volume's properties are unknown.
  if (code == ERROR_ACCESS_DENIED) {
    if (upper) CharUpperA(out);
    return 0;
  }
  bool quiet = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DATA;
  bosMapError(static_cast<unsigned>(code), quiet ? static_cast<const uchar*>(nullptr) : u(name));
  return 1;
}
