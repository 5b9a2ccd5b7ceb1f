/*
 * Keeps the install directory and uses it as the root for finding shared libraries and message
 * catalogs. bosSetInstallDir has to run before a catalog is opened, because catalog paths are
 * built from InstallDirLocation at that moment. The library's own catalog sits in CatFD, is opened
 * and closed under CritOpen, and is counted by the caller's refCount. A catalog from OpenStrings
 * belongs to its caller until CloseStrings. Both kinds are read through lookUp, which falls back
 * to the message number as text, so a missing catalog is no error.
 */
#include "util/base/os_layer_library.h"

#include <atomic>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <nl_types.h>
#include "util/text/unicode_port.h"

#include "util/base/os_layer_files.h"
#include "util/base/os_layer_process.h"
#include "util/base/wy_error.h"
#include "util/base/wy_ini.h"
#include "util/base/wy_thread.h"

char InstallDirLocation[1025] = {};
const char* BWYHINST = "marl27r";
void* CatFD = kNoCatalog;

namespace {

// Whether InstallDirLocation came from a caller's dir rather than from the
// environment or a profile; set under CritOpen, read without a lock.
std::atomic<bool> installDirGiven{false};

const char* cs(const uchar* p) { return reinterpret_cast<const char*>(p); }

// size must be at least 1, since one byte is kept for the terminator. A 300-byte text copied into
// 256 bytes keeps its first 255.
void copyCut(char* dst, size_t size, const char* src) {
  size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// A language directory name taken from the environment: no separators and
// no parent steps, else en_US.
const char* safeLanguage(const char* name) {
  if (name == nullptr || *name == 0 || std::strchr(name, '/') || std::strstr(name, "..")) return "en_US";
  return name;
}

// The language directory: the message locale, or when it is "C" the
// LC_MESSAGES or LANG value, else en_US.
void chooseLanguage(char* out, size_t size) {
  // A null locale argument only asks for the current setting. A program that never called
  // setlocale reports "C", and the environment is then consulted instead.
  const char* current = std::setlocale(LC_MESSAGES, nullptr);
  if (current == nullptr) current = "C";
  if (std::strcmp(current, "C") == 0) {
    const char* v = std::getenv("LC_MESSAGES");
    if (v == nullptr || std::strcmp(v, "C") == 0) v = std::getenv("LANG");
    if (v == nullptr || std::strcmp(v, "C") == 0) v = "en_US";
    if (BOS_RUNTIME_DEBUG.on(kDebugCatalog)) std::printf("OpenStrings: Default LC_MESSAGES=%s\n", v);
    char cut[256];
    copyCut(cut, sizeof cut, v);
    copyCut(out, size, safeLanguage(cut));
  } else {
    copyCut(out, size, safeLanguage(current));
  }
  if (BOS_RUNTIME_DEBUG.on(kDebugCatalog)) std::printf("OpenStrings: Using LC_MESSAGES=%s\n", out);
}

void* openCatalog(const char* language, const char* file) {
  char path[2048];
  int n = std::snprintf(path, sizeof path, "%s/locale/%s/LC_MESSAGES/%s", InstallDirLocation, language, file);
  // A cut path could name a different file, so one that does not fit counts as no catalog.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return kNoCatalog;
  nl_catd c = catopen(path, 0);
  return c == reinterpret_cast<nl_catd>(-1) ? kNoCatalog : static_cast<void*>(c);
}

// The catalog of file in the chosen language, else in en_US.
void* openWithFallback(const char* file) {
  char language[256];
  chooseLanguage(language, sizeof language);
  void* c = openCatalog(language, file);
  // The second try needs no check of the language: if it was en_US already, the same path merely
  // fails again.
  if (c == kNoCatalog) c = openCatalog("en_US", file);
  return c;
}

// The decimal number serves as the default text given to catgets, so an absent message and an
// absent catalog look alike: id 1503 gives "1503" and the result 4.
int lookUp(void* handle, unsigned id, char* buf, int size) {
  char number[16];
  std::snprintf(number, sizeof number, "%u", id);
  if (BOS_RUNTIME_DEBUG.on(kDebugCatalog)) std::printf("LoadStringFromOpenFile: idResource=%s\n", number);
  // Held until the text is copied out, because catgets may return a pointer into storage that a
  // later call reuses.
  WyCritLock lock(CritCatalog);
  const char* text = number;
  if (handle != kNoCatalog) text = catgets(static_cast<nl_catd>(handle), 1, static_cast<int>(id), number);
  if (text == nullptr) text = number;
  size_t n = std::strlen(text);
  if (size > 0 && n >= static_cast<size_t>(size)) n = static_cast<size_t>(size) - 1;
  std::memcpy(buf, text, n);
  buf[n] = 0;
  if (BOS_RUNTIME_DEBUG.on(kDebugCatalog)) std::printf("LoadStringFromOpenFile: Lookup returns: %s\n", buf);
  return static_cast<int>(n);
}

}  // namespace

// ---- install directory ----

int bosSetInstallDir(const uchar* dir) {
  WyCritLock lock(CritOpen);
  char value[1025] = {};
  // The first source that is present decides, even when its text is empty: the profiles are read
  // only if dir is null and VK_INSTALLDIR is not set at all.
  if (dir != nullptr) {
    copyCut(value, sizeof value, cs(dir));
  } else if (const char* env = std::getenv("VK_INSTALLDIR")) {
    copyCut(value, sizeof value, env);
  } else {
    // Missing profile files are no error of this call: their reports go to
    // a list of its own that is dropped.
    WyErrorList discarded(nullptr, 1);
    // Remembers whether the swap took effect, so that the list is given up below only if it was
    // really installed, and before it goes out of scope.
    bool swapped = WyErrorKeeper::setErrorList(&discarded) == 0;
    uchar buf[1025];
    wyGetProfileString(reinterpret_cast<const uchar*>("ODBC"), reinterpret_cast<const uchar*>("InstallDir"),
                       reinterpret_cast<const uchar*>(""), buf, sizeof buf, reinterpret_cast<const uchar*>(".odbc.ini"));
    if (buf[0] == 0)
      wyGetPrivateProfileString(reinterpret_cast<const uchar*>("ODBC"), reinterpret_cast<const uchar*>("InstallDir"),
                                reinterpret_cast<const uchar*>(""), buf, sizeof buf,
                                reinterpret_cast<const uchar*>(".odbcinst.ini"));
    if (swapped) WyErrorKeeper::giveUpErrorList();
    copyCut(value, sizeof value, cs(buf));
  }
  size_t n = std::strlen(value);
  while (n > 1 && std::isspace(static_cast<unsigned char>(value[n - 1]))) --n;
  // Users of the directory add their own '/', so one trailing slash goes after the blanks:
  // "/opt/marl/ " shrinks from 11 characters to 10, then to the 9 of "/opt/marl".
  if (n > 0 && value[n - 1] == '/') --n;
  value[n] = 0;
  // n is at most 1024, so the text and its terminator fit the 1025 bytes.
  std::memcpy(InstallDirLocation, value, n + 1);
  installDirGiven = dir != nullptr;
  return InstallDirLocation[0] == 0 ? 1 : 0;
}

bool bosInstallDirGiven() { return installDirGiven; }

// ---- libraries ----

namespace {

// name in the directory of the module holding address, when that module's
// path is absolute and the candidate is a regular file.
bool besideModule(const void* address, const char* name, uchar* found) {
  // dladdr reports the module whose mapped range holds address. A relative module path is refused
  // because it would depend on the current directory. The leading '/' also guarantees that the
  // strrchr below finds a slash.
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] != '/')
    return false;
  const char* slash = std::strrchr(info.dli_fname, '/');
  // For "/opt/a/lib/x.so" this is 11, the length of "/opt/a/lib/".
  size_t dirLength = static_cast<size_t>(slash - info.dli_fname) + 1;  // keeps the '/'
  char candidate[1024];
  if (dirLength + std::strlen(name) >= sizeof candidate) return false;
  std::memcpy(candidate, info.dli_fname, dirLength);
  std::strcpy(candidate + dirLength, name);
  if (BOS_RUNTIME_DEBUG.on(kDebugLocate)) std::printf("LocateFile: %s\n", candidate);
  // Bit 0 is set in both file codes, 1 (writable) and 5 (read-only), and clear in 2, 8, 16 and 32,
  // so directories and missing names fail this one test.
  if ((bosfattr(reinterpret_cast<uchar*>(candidate)) & 1) == 0) return false;
  std::strcpy(reinterpret_cast<char*>(found), candidate);
  return true;
}

// Finds name beside the module that carries this code (the library calling
// the loader: each package library links the utility library in), then along
// the install directory and the library search lists.
void* loadLibrary(const uchar* name, uchar addVersion) {
  char n[1024];
  if (name == nullptr) return nullptr;
  // Leaves room for what is appended below: at most 1015 characters are kept, and "27" plus ".so"
  // bring them to 1020 before the terminator.
  copyCut(n, sizeof n - 8, cs(name));
  size_t len = std::strlen(n);
  while (len > 0 && n[len - 1] == ' ') n[--len] = 0;
  if (addVersion) bosdllname(reinterpret_cast<uchar*>(n));
  // The version is added before the extension, so "abc" becomes "abc27" and then "abc27.so". The
  // test looks anywhere in the name, which keeps "abc.so.1" as it is.
  if (std::strstr(n, ".so") == nullptr) std::strcat(n, ".so");
  if (BOS_RUNTIME_DEBUG.on(kDebugLibrary)) std::printf("LoadLibrary: Searching for %s.\n", n);
  uchar found[1024];
  // A name with a '/' skips the search beside the module. The address of besideModule itself tells
  // dladdr which module carries this code.
  bool located = std::strchr(n, '/') == nullptr && besideModule(reinterpret_cast<const void*>(&besideModule), n, found);
  if (!located &&
      bosLocateLibrary(found, reinterpret_cast<uchar*>(n), kBosLocInstall | kBosLocWy | kBosLocLibraries) != 0) {
    if (BOS_RUNTIME_DEBUG.on(kDebugLibrary)) std::printf("Unable to open Shared Library: %s\n", n);
    return nullptr;
  }
  if (BOS_RUNTIME_DEBUG.on(kDebugLibrary)) std::printf("LoadLibrary: Found library %s.\n", cs(found));
  // RTLD_NOW makes unresolved symbols fail here rather than at the first call into the library.
  void* h = dlopen(cs(found), RTLD_NOW);
  if (h == nullptr) {
    // dlerror clears its state when read, so the text is fetched once and kept for both the trace
    // and the posted error.
    const char* why = dlerror();
    if (BOS_RUNTIME_DEBUG.on(kDebugLibrary))
      std::printf("Unable to open Shared Library:%s\nLoader Error: %s\n", cs(found), why ? why : "");
    *addError(1523) << found << reinterpret_cast<const uchar*>(why ? why : "");
  }
  return h;
}

}  // namespace

// Appends in place, so the buffer needs two spare bytes after the text.
void bosdllname(uchar* name) { std::strcat(reinterpret_cast<char*>(name), "27"); }

void* bosLoadLibrary(const uchar* name, uchar addVersion) { return loadLibrary(name, addVersion); }

void* bosOpenLibraryFile(const char* name) {
  // dlopen would take a null name as the main program and return a valid handle, so null is
  // refused first. Failures here are only traced, not posted as errors.
  if (name == nullptr) return nullptr;
  void* h = dlopen(name, RTLD_NOW);
  if (h == nullptr && BOS_RUNTIME_DEBUG.on(kDebugLibrary)) {
    const char* why = dlerror();
    std::printf("Unable to open Shared Library:%s\nLoader Error: %s\n", name, why ? why : "");
  }
  return h;
}

void* bosLibrarySymbol(void* library, const char* name) {
  // A null handle would make dlsym search the global scope instead of one library.
  if (library == nullptr || name == nullptr) return nullptr;
  return dlsym(library, name);
}

void* bosLoadLibrary(const ushort* name, uchar addVersion) {
  uchar n[1024];
  if (name == nullptr || wyPathFromUTF16(name, n) != 0) return nullptr;
  return loadLibrary(n, addVersion);
}

namespace {
// The module's name: the loaded file's path for a library handle found by
// dladdr, else the module text itself.
void moduleName(void* module, char* out, size_t size) {
  out[0] = 0;
  // module is read as name text. Null stands for BWYHINST, so with its initial value the callers
  // below produce "marl27r.so".
  if (module == nullptr) module = const_cast<char*>(BWYHINST);
  copyCut(out, size, static_cast<const char*>(module));
}
}  // namespace

long wyGetModFileNameW(void* module, ulong units, ushort* out) {
  char n[1024];
  moduleName(module, n, sizeof n);
  if (std::strlen(n) + 3 < sizeof n) std::strcat(n, ".so");
  long r = wyGetUTF16StrFromANSIStr(reinterpret_cast<uchar*>(n), out, static_cast<unsigned>(units));
  return r;
}

void wyGetModName(void* module, ushort* out, ulong units) {
  if (units == 0) return;
  char n[1024];
  moduleName(module, n, units < sizeof n ? units : sizeof n);
  // The extension is added only if the whole result fits both buffers: "marl27r.so" has 10
  // characters, so 11 units take it and 10 units leave the bare name.
  if (std::strlen(n) + 3 < units && std::strlen(n) + 3 < sizeof n) std::strcat(n, ".so");
  wyGetUTF16StrFromANSIStr(reinterpret_cast<uchar*>(n), out, static_cast<unsigned>(units));
}

// ---- catalogs ----

int bosLoadResourceDLL(void* module, int, void**, ulong* refCount) {
  // The count rises and the result is 0 even if no catalog opens. CatFD then stays kNoCatalog, so
  // the next call tries again. Once one is open, later calls share it whatever module they pass.
  WyCritLock lock(CritOpen);
  if (refCount) ++*refCount;
  if (CatFD == kNoCatalog) {
    char file[1024];
    const char* m = module ? static_cast<const char*>(module) : BWYHINST;
    if (BOS_RUNTIME_DEBUG.on(kDebugCatalog)) std::printf("OpenStrings: HINST=%s\n", m);
    std::snprintf(file, sizeof file, "%s.mo", m);
    CatFD = openWithFallback(file);
  }
  return 0;
}

int bosFreeResourceDLL(void**, ulong* refCount) {
  WyCritLock lock(CritOpen);
  if (refCount && *refCount > 0) --*refCount;
  // The count never drops below 0, and a null refCount closes the catalog at once.
  if ((refCount == nullptr || *refCount == 0) && CatFD != kNoCatalog) {
    catclose(static_cast<nl_catd>(CatFD));
    CatFD = kNoCatalog;
  }
  return 0;
}

extern "C" int wyLoadString(const char*, int id, char* buf, int size) {
  return lookUp(CatFD, static_cast<unsigned>(id), buf, size);
}

extern "C" int wyLoadStringW(const char* module, int id, ushort* buf, int units) {
  if (buf == nullptr || units <= 0) return 0;
  // Keeps the byte count passed on within text, which holds 4096 bytes.
  if (units > 4096) units = 4096;
  char text[4096];
  int n = wyLoadString(module, id, text, units);  // at most units-1 bytes
  if (n == 0) return 0;
  UErrorCode st = U_ZERO_ERROR;
  // A null name selects ICU's default converter, so the catalog's bytes are read in that encoding.
  UConverter* c = ucnv_open(nullptr, &st);
  int32_t len = 0;
  if (U_SUCCESS(st)) {
    // Malformed bytes stop the conversion with an error. ICU's default would put substitute
    // characters into the message.
    ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
    len = ucnv_toUChars(c, reinterpret_cast<UChar*>(buf), units - 1, text, n, &st);
    ucnv_close(c);
  }
  if (U_FAILURE(st) || st == U_STRING_NOT_TERMINATED_WARNING || len >= units) {
    static const char kFailed[] = "Failed!";
    int i = 0;
    for (; kFailed[i] && i < units - 1; ++i) buf[i] = static_cast<ushort>(kFailed[i]);
    buf[i] = 0;
    return 7;
  }
  buf[len] = 0;
  return len;
}

// Leaves CatFD and its count alone, so a caller can hold further catalogs beside the library's
// own.
void* OpenStrings(void* module, const char* file) {
  char name[1024];
  if (file == nullptr)
    std::snprintf(name, sizeof name, "%s.mo", module ? static_cast<const char*>(module) : BWYHINST);
  else
    copyCut(name, sizeof name, file);
  if (std::strchr(name, '/') != nullptr) return kNoCatalog;  // a file name, never a path
  return openWithFallback(name);
}

int LoadStringFromOpenFile(void* handle, unsigned id, char* buf, int size) { return lookUp(handle, id, buf, size); }

void CloseStrings(void* handle) {
  // Accepts the failure marker as well as null, so the result of OpenStrings can be passed here
  // unchecked.
  if (handle != kNoCatalog && handle != nullptr) catclose(static_cast<nl_catd>(handle));
}
