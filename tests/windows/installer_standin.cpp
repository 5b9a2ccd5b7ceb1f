// A stand-in for the ODBC installer DLL (odbccp32.dll) used by the setup
// tests, installed in the prefix's system directory and chosen for one
// process with WINEDLLOVERRIDES="odbccp32=n". It keeps data sources in the
// registry by configuration mode (user: HKCU, system: HKLM, both: HKCU
// then HKLM for reads, HKCU for writes), reads file data sources, answers
// the translator dialog without a window, and fails writes on request.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

namespace {

WORD ConfigMode = 0;  // 0 both, 1 user, 2 system
std::string FailKey;  // writes of this value name fail (empty: none)
struct {
  std::string name, library;
  DWORD option = 0;
  BOOL result = FALSE;
} Translator;

bool isOdbcInst(const char* file) { return file && _stricmp(file, "ODBCINST.INI") == 0; }

HKEY writeRoot() { return ConfigMode == 2 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

std::string iniKey(const char* file, const char* section) {
  return std::string(isOdbcInst(file) ? "Software\\ODBC\\ODBCINST.INI\\" : "Software\\ODBC\\ODBC.INI\\") + section;
}

bool readValue(HKEY root, const std::string& key, const char* name, std::string* out) {
  char buffer[4096];
  DWORD size = sizeof buffer, type = 0;
  if (RegGetValueA(root, key.c_str(), name, RRF_RT_REG_SZ, &type, buffer, &size) != ERROR_SUCCESS) return false;
  *out = buffer;
  return true;
}

std::string narrow(LPCWSTR w) {
  if (w == nullptr) return {};
  int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n : 1, '\0');
  WideCharToMultiByte(CP_ACP, 0, w, -1, &s[0], n, nullptr, nullptr);
  s.resize(std::strlen(s.c_str()));
  return s;
}

}  // namespace

STANDIN_EXPORT BOOL WINAPI SQLSetConfigMode(WORD mode) {
  if (mode > 2) return FALSE;
  ConfigMode = mode;
  return TRUE;
}
STANDIN_EXPORT BOOL WINAPI SQLGetConfigMode(WORD* mode) {
  if (mode == nullptr) return FALSE;
  *mode = ConfigMode;
  return TRUE;
}

STANDIN_EXPORT BOOL WINAPI SQLValidDSN(LPCSTR name) {
  if (name == nullptr || name[0] == 0 || std::strlen(name) > 32) return FALSE;
  return std::strpbrk(name, "[]{}(),;?*=!@\\") == nullptr;
}

STANDIN_EXPORT int WINAPI SQLGetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, int size,
                                                      LPCSTR file) {
  if (out == nullptr || size <= 0) return 0;
  std::string value = def ? def : "";
  if (section && key) {
    std::string k = iniKey(file, section);
    std::string found;
    if (isOdbcInst(file)) {
      if (readValue(HKEY_LOCAL_MACHINE, k, key, &found)) value = found;
    } else if (ConfigMode != 2 && readValue(HKEY_CURRENT_USER, k, key, &found)) {
      value = found;
    } else if (ConfigMode != 1 && readValue(HKEY_LOCAL_MACHINE, k, key, &found)) {
      value = found;
    }
  }
  lstrcpynA(out, value.c_str(), size);
  return static_cast<int>(std::strlen(out));
}

STANDIN_EXPORT int WINAPI SQLGetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR def, LPWSTR out,
                                                       int size, LPCWSTR file) {
  if (out == nullptr || size <= 0) return 0;
  std::string s = narrow(section), k = narrow(key), d = narrow(def), f = narrow(file);
  std::string value(4096, '\0');
  SQLGetPrivateProfileString(section ? s.c_str() : nullptr, key ? k.c_str() : nullptr, d.c_str(), &value[0], 4096,
                             f.c_str());
  int n = MultiByteToWideChar(CP_ACP, 0, value.c_str(), -1, out, size);
  if (n == 0) out[size - 1] = 0;
  return static_cast<int>(lstrlenW(out));
}

STANDIN_EXPORT BOOL WINAPI SQLWritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
  if (section == nullptr || key == nullptr) return FALSE;
  if (!FailKey.empty() && _stricmp(FailKey.c_str(), key) == 0) return FALSE;
  std::string k = iniKey(file, section);
  HKEY h = nullptr;
  HKEY root = isOdbcInst(file) ? HKEY_LOCAL_MACHINE : writeRoot();
  if (RegCreateKeyExA(root, k.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS) return FALSE;
  const char* v = value ? value : "";
  LONG rc = RegSetValueExA(h, key, 0, REG_SZ, reinterpret_cast<const BYTE*>(v), static_cast<DWORD>(std::strlen(v) + 1));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

STANDIN_EXPORT BOOL WINAPI SQLWritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
  std::string s = narrow(section), k = narrow(key), v = narrow(value), f = narrow(file);
  return SQLWritePrivateProfileString(section ? s.c_str() : nullptr, key ? k.c_str() : nullptr, v.c_str(), f.c_str());
}

// The data source's key and its line in "ODBC Data Sources", with "Driver"
// taken from the driver's ODBCINST.INI section.
STANDIN_EXPORT BOOL WINAPI SQLWriteDSNToIni(LPCSTR name, LPCSTR driver) {
  if (!SQLValidDSN(name) || driver == nullptr) return FALSE;
  if (!FailKey.empty() && _stricmp(FailKey.c_str(), "ODBC Data Sources") == 0) return FALSE;
  HKEY h = nullptr;
  if (RegCreateKeyExA(writeRoot(), "Software\\ODBC\\ODBC.INI\\ODBC Data Sources", 0, nullptr, 0, KEY_WRITE, nullptr,
                      &h, nullptr) != ERROR_SUCCESS)
    return FALSE;
  RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(driver), static_cast<DWORD>(std::strlen(driver) + 1));
  RegCloseKey(h);
  std::string path;
  readValue(HKEY_LOCAL_MACHINE, iniKey("ODBCINST.INI", driver), "Driver", &path);
  std::string saved = FailKey;
  FailKey.clear();
  BOOL ok = SQLWritePrivateProfileString(name, "Driver", path.c_str(), "ODBC.INI");
  FailKey = saved;
  return ok;
}

STANDIN_EXPORT BOOL WINAPI SQLRemoveDSNFromIni(LPCSTR name) {
  if (name == nullptr || name[0] == 0) return FALSE;
  HKEY root = writeRoot();
  RegDeleteTreeA(root, (std::string("Software\\ODBC\\ODBC.INI\\") + name).c_str());
  RegDeleteKeyA(root, (std::string("Software\\ODBC\\ODBC.INI\\") + name).c_str());
  HKEY h = nullptr;
  if (RegOpenKeyExA(root, "Software\\ODBC\\ODBC.INI\\ODBC Data Sources", 0, KEY_WRITE, &h) == ERROR_SUCCESS) {
    RegDeleteValueA(h, name);
    RegCloseKey(h);
  }
  return TRUE;
}

// A value of a file data source, as the platform's installer answers it: a
// buffer too small gets the text cut to fit (with its NUL) and TRUE, and the
// length is the value's whole length in bytes (at most what a WORD holds).
// A key the file lacks answers FALSE.
STANDIN_EXPORT BOOL WINAPI SQLReadFileDSN(LPCSTR file, LPCSTR app, LPCSTR key, LPSTR out, WORD size, WORD* length) {
  if (file == nullptr || app == nullptr || key == nullptr || out == nullptr || size == 0) return FALSE;
  const char kMissing[] = "\x01missing\x01";
  std::string value;
  for (DWORD room = 4096; room <= (DWORD{1} << 22); room *= 4) {
    value.assign(room, '\0');
    DWORD n = GetPrivateProfileStringA(app, key, kMissing, &value[0], room, file);
    value.resize(n);
    if (n + 1 < room) break;  // whole: a cut value fills the buffer to room - 1
  }
  if (value == kMissing) return FALSE;
  if (length) *length = static_cast<WORD>(value.size() < 0xFFFF ? value.size() : 0xFFFF);
  lstrcpynA(out, value.c_str(), size);
  return TRUE;
}

STANDIN_EXPORT BOOL WINAPI SQLGetTranslator(HWND, LPSTR name, WORD nameMax, WORD* nameOut, LPSTR path, WORD pathMax,
                                            WORD* pathOut, DWORD* option) {
  if (!Translator.result) return FALSE;
  lstrcpynA(name, Translator.name.c_str(), nameMax);
  lstrcpynA(path, Translator.library.c_str(), pathMax);
  if (nameOut) *nameOut = static_cast<WORD>(std::strlen(name));
  if (pathOut) *pathOut = static_cast<WORD>(std::strlen(path));
  if (option) *option = Translator.option;
  return TRUE;
}

// ---- control interface of the tests ----

STANDIN_EXPORT void installerStandinReset() {
  ConfigMode = 0;
  FailKey.clear();
  Translator = {};
}
// Writes of the value name key fail (null: none fail).
STANDIN_EXPORT void installerStandinFailWrite(const char* key) { FailKey = key ? key : ""; }
// The translator dialog's answer.
STANDIN_EXPORT void installerStandinSetTranslator(const char* name, const char* library, DWORD option, BOOL result) {
  Translator.name = name ? name : "";
  Translator.library = library ? library : "";
  Translator.option = option;
  Translator.result = result;
}
