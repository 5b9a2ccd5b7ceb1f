// The mapper's connect path: its options (data source and connection
// string), the server-version probe, the logon prompt with its dialog and
// the ANSI entry that Test Connect uses.
#pragma once

#include <string>

#include "windows/mapper/connect_string.h"
#include "windows/mapper/mapper.h"

// ---- options ----

// Reads the eight options from the data source's ODBC.INI section in the
// installer's current configuration mode (defaults where a key is missing).
// A value that does not convert leaves its option as it was and posts a
// warning with the value's text on the installed list.
void readMapperOptions(HdbcTable* dbc, const wchar_t* dataSource);

// The string for the platform driver: the options taken out (their values
// stored), the first SRVR renamed SERVER; a string whose first keyword is
// DSN reads that data source's options first, in the mode where its
// "Driver" is found (user, then system). Nothing is written to the
// registry. 0 with a malloc'd terminated copy in *out; 1 after an error was
// posted on the installed list (a malformed string, an option value that is
// not a number: 2704, 2702, 2701).
int parseMapperConnectString(HdbcTable* dbc, const SQLWCHAR* text, SQLSMALLINT length, SQLWCHAR** out);

// Connection strings and logon values carry the password: their heap
// copies are wiped before their memory is given back (the strings through
// their allocator, the malloc'd copies here).
using SecretWide = std::basic_string<wchar_t, std::char_traits<wchar_t>, mapper::WipingAllocator<wchar_t>>;
void freeWipedText(SQLWCHAR* text);  // terminated, or null

// Asks the platform driver for SQL_DBMS_VER once per connect and sets the
// server flags; before version 10 the three date/time options go to 0.
void probeServerVersion(HdbcTable* dbc);

// The installer's configuration mode, changed for a scope and restored.
class ConfigModeScope {
 public:
  ConfigModeScope();
  ~ConfigModeScope();
  void set(WORD mode);
  ConfigModeScope(const ConfigModeScope&) = delete;
  ConfigModeScope& operator=(const ConfigModeScope&) = delete;

 private:
  WORD saved_ = 0;
  bool known_ = false;
  bool changed_ = false;
};

// A value of a data source's ODBC.INI section in the current mode (empty
// when missing).
SecretWide readDataSourceValue(const std::wstring& dataSource, const wchar_t* key);

// ---- the logon prompt ----

struct LogonEntry {
  WORD control;
  const wchar_t* key;
  SecretWide value;
  bool present = false;  // a value was found (the string, the data source)
};

// The working record of one SQLDriverConnectW call. The dialog edits the
// five entries: 304 Server, 324 Trusted_Connection, 308 UID, 300 PWD,
// 305 Database.
struct LogonFields {
  LogonFields();
  ~LogonFields();
  LogonEntry entries[5];
  WORD result = 0;            // 1 OK, 2 Cancel
  SQLWCHAR* rebuilt = nullptr;  // malloc'd, replaces the application's string
  SQLHDBC real = nullptr;
  HWND window = nullptr;
  bool completionSeen = false;
  SQLUSMALLINT completion = 0;  // as the prompt step first saw it
};

void loadLogonDefaults(LogonFields* fields, const mapper::ConnAttributes& attributes);
// The string after the dialog: DB removed, each entry added when missing
// (UID and PWD always, even empty) or replaced when it differs.
mapper::SecretText rebuildConnectString(const LogonFields& fields, mapper::ConnAttributes attributes);

// The dialog procedure of logon template 12; its parameter is the
// LogonFields record.
INT_PTR CALLBACK logonDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Opens the help file (an absolute path beside the mapper); tests replace
// it to see the call.
extern void (*logonHelpOpen)(HWND owner, const wchar_t* path);

// Test Connect's entry: the ANSI string converted to UTF-16 and passed to
// the mapper's SQLDriverConnectW (no output string).
SQLRETURN driverConnectAnsi(SQLHDBC dbc, HWND window, const char* text, int length, SQLWCHAR* out,
                            SQLSMALLINT outMax, SQLSMALLINT* outLength, SQLUSMALLINT completion);
