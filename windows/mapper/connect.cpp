// The connect exports: the mapper's options, its own logon prompt in place
// of the platform driver's (which always gets SQL_DRIVER_NOPROMPT), the
// server-version probe, and the ANSI entry of Test Connect.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "windows/lib/win_dialogs.h"
#include "windows/lib/win_layer.h"
#include "windows/mapper/connect.h"

namespace {

constexpr WORD kLogonTemplate = 12;
constexpr WORD kUserMode = 1, kSystemMode = 2;

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

std::u16string_view view(const wchar_t* w) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(w), std::wcslen(w));
}
std::u16string_view view(const SecretWide& w) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size());
}

// Replaces a logon value: the old text is wiped by the allocator when its
// block goes, and the new one is copied once.
void setValue(SecretWide* value, std::u16string_view text, size_t limit = SIZE_MAX) {
  size_t n = text.size() < limit ? text.size() : limit;
  value->assign(reinterpret_cast<const wchar_t*>(text.data()), n);
}

size_t textLength(const SQLWCHAR* text, SQLSMALLINT length) {
  if (text == nullptr) return 0;
  if (length < 0) return std::wcslen(reinterpret_cast<const wchar_t*>(text));
  return static_cast<size_t>(length);
}

// After a successful platform connect: its records (warnings) into the
// list, then the server version.
SQLRETURN afterConnect(HdbcTable* dbc, SQLRETURN rc) {
  if (copyRealDiagnostics(&dbc->errors, SQL_HANDLE_DBC, dbc->real, rc) != 0 && rc == SQL_SUCCESS) rc = SQL_ERROR;
  if (succeeded(rc)) probeServerVersion(dbc);
  return finalReturnCode(&dbc->errors, rc);
}

// Shows the platform driver's records of a failed attempt (when there is
// a window) and asks for the dialog again, unless the application's call
// was not allowed to prompt.
void showConnectErrors(const LogonFields& fields, SQLRETURN rc, SQLUSMALLINT* completion) {
  if (rc != SQL_ERROR || fields.completion == SQL_DRIVER_NOPROMPT) return;
  if (fields.window != nullptr) {
    bool showing = true;
    for (SQLSMALLINT n = 1; n < 1000; ++n) {
      SQLWCHAR state[6] = {}, text[512] = {};
      SQLINTEGER native = 0;
      SQLSMALLINT length = 0;
      SQLRETURN got = REAL(SQLGetDiagRecW)(SQL_HANDLE_DBC, fields.real, n, state, &native, text, 512, &length);
      if (!succeeded(got)) break;
      if (showing &&
          MessageBoxW(fields.window, reinterpret_cast<wchar_t*>(text), L"Test Connect Error",
                      MB_OKCANCEL | MB_ICONWARNING) != IDOK)
        showing = false;
    }
  }
  *completion = SQL_DRIVER_PROMPT;
}

// The prompt step: with SQL_DRIVER_PROMPT shows the logon dialog over the
// string's values and replaces the string by the one rebuilt from the
// dialog. 0 go on, 1 the dialog could not be shown, 2 cancelled. The
// completion is SQL_DRIVER_NOPROMPT afterwards in any case.
int promptLogon(LogonFields* fields, SQLHDBC real, HWND window, SQLWCHAR** text, SQLSMALLINT* length,
                SQLUSMALLINT* completion) {
  if (!fields->completionSeen) {
    fields->completionSeen = true;
    fields->completion = *completion;
  }
  // The window and handle serve the error boxes of any attempt, not only
  // of one that prompted.
  fields->window = window;
  fields->real = real;
  int result = 0;
  if (*completion == SQL_DRIVER_PROMPT) {
    size_t n = textLength(*text, *length);
    if (n > 0) {
      mapper::ConnAttributes attributes;
      if (attributes.parse(std::u16string_view(reinterpret_cast<const char16_t*>(*text), n), nullptr) != 0)
        attributes.pairs.clear();
      loadLogonDefaults(fields, attributes);
      fields->result = 0;
      if (runModalDialog(window, kLogonTemplate, logonDialogProc, reinterpret_cast<LPARAM>(fields)) != 0) {
        result = 1;
      } else if (fields->result != 1) {
        result = 2;
      } else {
        mapper::SecretText rebuilt = rebuildConnectString(*fields, attributes);
        auto* copy = reinterpret_cast<SQLWCHAR*>(
            duplicateTextW(reinterpret_cast<const ushort*>(rebuilt.c_str()), rebuilt.size()));
        if (copy == nullptr) {
          result = 1;
        } else {
          freeWipedText(fields->rebuilt);
          fields->rebuilt = copy;
          *text = copy;
          *length = SQL_NTS;
        }
      }
    }
  }
  *completion = SQL_DRIVER_NOPROMPT;
  return result;
}

}  // namespace

void freeWipedText(SQLWCHAR* text) {
  if (text) SecureZeroMemory(text, std::wcslen(reinterpret_cast<wchar_t*>(text)) * sizeof(SQLWCHAR));
  std::free(text);
}

LogonFields::LogonFields()
    : entries{{304, L"Server", {}}, {324, L"Trusted_Connection", {}}, {308, L"UID", {}}, {300, L"PWD", {}},
              {305, L"Database", {}}} {}

LogonFields::~LogonFields() {
  // The password leaves no copy behind in freed memory.
  for (LogonEntry& e : entries) SecureZeroMemory(e.value.data(), e.value.size() * sizeof(wchar_t));
  freeWipedText(rebuilt);
}

void loadLogonDefaults(LogonFields* fields, const mapper::ConnAttributes& attributes) {
  bool dsnLooked = false;
  std::wstring dsn;
  ConfigModeScope mode;
  for (LogonEntry& e : fields->entries) {
    e.present = false;
    e.value.clear();
    if (const mapper::ConnPair* p = attributes.find(view(e.key))) {
      setValue(&e.value, p->value);
      e.present = true;
      continue;
    }
    if (!dsnLooked) {
      dsnLooked = true;
      if (const mapper::ConnPair* p = attributes.find(u"DSN"))
        dsn.assign(reinterpret_cast<const wchar_t*>(p->value.data()), p->value.size() < 255 ? p->value.size() : 255);
    }
    if (!dsn.empty()) {
      for (WORD m : {kUserMode, kSystemMode}) {
        mode.set(m);
        setValue(&e.value, view(readDataSourceValue(dsn, e.key)), 255);
        if (e.value.empty() && e.control == 308) setValue(&e.value, view(readDataSourceValue(dsn, L"LastUser")), 255);
        if (!e.value.empty()) break;
      }
    }
    if (e.value.empty() && e.control == 305)
      if (const mapper::ConnPair* p = attributes.find(u"DB")) setValue(&e.value, p->value);
    e.present = !e.value.empty();
  }
}

mapper::SecretText rebuildConnectString(const LogonFields& fields, mapper::ConnAttributes attributes) {
  attributes.remove(u"DB");
  for (const LogonEntry& e : fields.entries) {
    std::u16string_view value = view(e.value);
    std::u16string_view key = view(e.key);
    if (mapper::ConnPair* p = attributes.find(key)) {
      if (std::u16string_view(p->value) != value) attributes.set(key, value);
    } else if (!value.empty() || e.control == 308 || e.control == 300) {
      attributes.set(key, value);
    }
  }
  return attributes.build();
}

extern "C" SQLRETURN SQL_API SQLConnectW(SQLHDBC handle, SQLWCHAR* dsn, SQLSMALLINT dsnLength, SQLWCHAR* user,
                                         SQLSMALLINT userLength, SQLWCHAR* password, SQLSMALLINT passwordLength) {
  auto* dbc = static_cast<HdbcTable*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  if (dsn != nullptr) {
    std::wstring name(reinterpret_cast<wchar_t*>(dsn), textLength(dsn, dsnLength));
    readMapperOptions(dbc, name.c_str());
  }
  dbc->errors.clear();
  SQLRETURN rc = REAL(SQLConnectW)(dbc->real, dsn, dsnLength, user, userLength, password, passwordLength);
  if (!succeeded(rc)) return rc;
  ListInstall install(&dbc->errors);
  return afterConnect(dbc, rc);
}

extern "C" SQLRETURN SQL_API SQLBrowseConnectW(SQLHDBC handle, SQLWCHAR* in, SQLSMALLINT inLength, SQLWCHAR* out,
                                               SQLSMALLINT outMax, SQLSMALLINT* outLength) {
  auto* dbc = static_cast<HdbcTable*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  dbc->errors.clear();
  SQLRETURN rc = REAL(SQLBrowseConnectW)(dbc->real, in, inLength, out, outMax, outLength);
  if (!succeeded(rc)) return rc;
  ListInstall install(&dbc->errors);
  return afterConnect(dbc, rc);
}

extern "C" SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC handle, SQLHWND window, SQLWCHAR* in, SQLSMALLINT inLength,
                                               SQLWCHAR* out, SQLSMALLINT outMax, SQLSMALLINT* outLength,
                                               SQLUSMALLINT completion) {
  auto* dbc = static_cast<HdbcTable*>(handle);
  if (!dbc) return SQL_INVALID_HANDLE;
  dbc->errors.clear();
  // A length the platform driver will refuse goes to it unchanged, without
  // a prompt, so that it reports it.
  if (in != nullptr && inLength < 0 && inLength != SQL_NTS)
    return REAL(SQLDriverConnectW)(dbc->real, window, in, inLength, out, outMax, outLength, SQL_DRIVER_NOPROMPT);

  LogonFields fields;
  ListInstall install(&dbc->errors);
  SQLWCHAR* rewritten = nullptr;
  if (parseMapperConnectString(dbc, in, inLength, &rewritten) != 0) return SQL_ERROR;
  SQLWCHAR* text = rewritten;
  SQLSMALLINT length = SQL_NTS;
  SQLRETURN rc = SQL_ERROR;
  for (;;) {
    int prompt = promptLogon(&fields, dbc->real, static_cast<HWND>(window), &text, &length, &completion);
    if (prompt != 0) {
      freeWipedText(rewritten);
      return prompt == 1 ? SQL_ERROR : SQL_NO_DATA;
    }
    rc = REAL(SQLDriverConnectW)(dbc->real, window, text, length, out, outMax, outLength, completion);
    // A retry goes through the logon dialog, which an empty string never
    // shows: the platform's result stands (without error boxes), else the
    // same failing attempt would repeat for ever.
    if (textLength(text, length) == 0) break;
    showConnectErrors(fields, rc, &completion);
    if (completion != SQL_DRIVER_PROMPT) break;
  }
  freeWipedText(rewritten);
  if (!succeeded(rc)) {
    // Records the mapper posted itself (warnings about the data source's
    // options) would hide the platform driver's: keep both.
    if (!dbc->errors.empty()) copyRealDiagnostics(&dbc->errors, SQL_HANDLE_DBC, dbc->real, rc);
    return rc;
  }
  return afterConnect(dbc, rc);
}

SQLRETURN driverConnectAnsi(SQLHDBC handle, HWND window, const char* text, int length, SQLWCHAR*, SQLSMALLINT,
                            SQLSMALLINT* outLength, SQLUSMALLINT completion) {
  if (length < 0) length = text ? static_cast<int>(std::strlen(text)) : 0;
  auto* wide = static_cast<SQLWCHAR*>(mapperAlloc((static_cast<size_t>(length) + 1) * sizeof(SQLWCHAR)));
  if (wide == nullptr) return SQL_ERROR;
  int n = length > 0 ? MultiByteToWideChar(CP_ACP, 0, text, length, reinterpret_cast<wchar_t*>(wide), length) : 0;
  if (n > 32767) n = 32767;
  wide[n] = 0;
  SQLRETURN rc = SQLDriverConnectW(handle, window, wide, static_cast<SQLSMALLINT>(n), nullptr, 0, outLength, completion);
  SecureZeroMemory(wide, static_cast<size_t>(n) * sizeof(SQLWCHAR));
  mapperFree(wide);
  return rc;
}
