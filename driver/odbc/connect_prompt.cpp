/*
 * Logs a connection in with the values of an attribute record, and asks the user for better ones
 * through a dialog library loaded at run time. ConnectOrPrompt chooses the path: a direct login
 * first, or the dialog at once. Both paths log in through ApplyAttributesAndConnect, and a failed
 * attempt leaves diagnostics that CollectConnectErrors turns into the dialog's text before the
 * next showing. The record carries the state between these steps: its slots hold the values, its
 * flags tell whether a login succeeded or prompting must stop. The library and its entry point are
 * cached process-wide.
 */
#include "driver/odbc/connect_prompt.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/odbc/connect.h"
#include "driver/core/attribute_numbers.h"
#include "driver/odbc/connection_keywords.h"
#include "driver/core/diagnostics.h"
#include "driver/odbc/diagnostic_reading.h"
#include "driver/core/handles.h"
#include "driver/core/profile_files.h"
#include "driver/core/string_table.h"
#include "driver/tds/connect_channel.h"
#include "driver/tds/packet_io.h"
#include "driver/core/text_format.h"

namespace {

constexpr int kDiagTextUnits = 513;
constexpr int kLineTemplateUnits = 80;
constexpr int kStatePairUnits = 10;
// Holds the configured directory with its terminator.
constexpr int kInstallDirBytes = 4096;

// Loaded once and kept for the life of the process; a failed load is tried
// again at the next prompt.
std::atomic<void*> gDialogLibrary{nullptr};
// Cached apart from the library, so a missing entry point is looked up again at the next prompt
// without a second load.
std::atomic<ConnectDialogEntry> gDialogEntry{nullptr};

size_t WideLength(const SQLWCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// units leaves out the terminator, so the field needs room for units + 1. With units 32, a value
// of 40 is cut to 32 and the zero goes to field[32].
void CopyField(SQLWCHAR* field, size_t units, const SQLWCHAR* value) {
  size_t n = std::min(WideLength(value), units);
  std::memcpy(field, value, n * sizeof(SQLWCHAR));
  field[n] = 0;
}

bool Given(const AttributeSlot& slot) { return (slot.flags & kSlotGiven) != 0; }

// The configured install directory (absolute), or empty.
std::string InstallDirectory() {
  char value[kInstallDirBytes];
  value[0] = 0;
  profileGetString("ODBC", "InstallDir", "", value, sizeof value, ".odbc.ini");
  if (value[0] == 0) profileGetString("ODBC", "InstallDir", "", value, sizeof value, "odbcinst.ini");
  // Blanks go before slashes, so "/opt/x/ " becomes "/opt/x"; the size test keeps a lone "/" from
  // becoming empty.
  std::string dir = value;
  while (!dir.empty() && (dir.back() == ' ' || dir.back() == '\t')) dir.pop_back();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir[0] != '/') return std::string();
  return dir;
}

// The loaded text is used as a printf format, so conversions must match the arguments: "s s" with
// both, "s" when b is null.
void WriteCatalogFormat(int id, const char* conversions, const char* builtIn, const char* a,
                        const char* b) {
  char format[512];
  LoadCatalogFormat(id, false, conversions, builtIn, format, sizeof format);
  if (b != nullptr) std::fprintf(stderr, format, a, b);
  else std::fprintf(stderr, format, a);
}

// A driver message's SQLSTATE (ODBC 3 unless the connection behaves as
// ODBC 2) and text, from the string table.
void DriverMessageLine(ConnectionHandle* connection, int id, std::u16string* state, std::u16string* text) {
  SQLWCHAR loaded[kDiagTextUnits];
  int n = LoadDriverString(connection, id, loaded, kDiagTextUnits);
  std::u16string all(reinterpret_cast<const char16_t*>(loaded), size_t(n > 0 ? n : 0));
  // Too short to hold both SQLSTATEs: whatever was loaded, perhaps nothing, becomes the state, and
  // substr below is never asked for a start past the end.
  if (all.size() < size_t(kStatePairUnits)) {
    *state = all;
    text->clear();
    return;
  }
  // The text opens with two five-character states, ODBC 2 then ODBC 3. From "S1000HY000Failed" an
  // ODBC 2 connection takes "S1000", another "HY000", and the text is "Failed".
  const bool odbc2 = (connection->flags & kConnOdbc2) != 0;
  *state = all.substr(odbc2 ? 0 : 5, 5);
  *text = all.substr(kStatePairUnits);
}

// The line template "[state] (native) text": from the catalog when its
// conversions are the expected ones, else the built-in form.
std::u16string LineTemplate() {
  char format[kLineTemplateUnits + 1];
  LoadCatalogFormat(kMsgDialogErrorLine, false, "s d s", "[%s] (%d) %s\n", format, sizeof format);
  std::u16string out;
  for (const char* p = format; *p != 0; ++p) out.push_back(char16_t(static_cast<unsigned char>(*p)));
  return out;
}

// Expands the pattern by hand because the arguments are UTF-16. The first argument, if %s, is the
// state and a later %s the text; %d counts as an argument too. "[%s] (%d) %s" with 42000, 911 and
// "No" gives "[42000] (911) No". A percent sign inside an argument is copied as it is, an unknown
// conversion is dropped, and a lone % at the end stays.
std::u16string FormatLine(const std::u16string& pattern, const std::u16string& state, int32_t native,
                          const std::u16string& text) {
  std::u16string out;
  int argument = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != u'%' || i + 1 >= pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    const char16_t c = pattern[++i];
    if (c == u'%') {
      out.push_back(u'%');
    } else if (c == u's') {
      out += argument++ == 0 ? state : text;
    } else if (c == u'd') {
      std::string digits = std::to_string(native);
      out.append(digits.begin(), digits.end());
      ++argument;
    }
  }
  return out;
}

}  // namespace

void* LoadDialogLibrary(const char* fileName, ConnectionHandle*) {
  // Only absolute paths of the driver's own installation: a bare name would
  // let the library search path pick whatever library carries the name.
  std::string candidates[3];
  int count = 0;
  if (DriverLibraryDirectory()[0] != 0) candidates[count++] = std::string(DriverLibraryDirectory()) + "/" + fileName;
  std::string install = InstallDirectory();
  if (!install.empty()) {
    candidates[count++] = install + "/" + fileName;
    candidates[count++] = install + "/lib/" + fileName;
  }
  std::string tried = count > 0 ? candidates[0] : std::string(fileName);
  // The first candidate that exists decides: if dlopen refuses it, the search ends there, so the
  // message names that file and its own load error rather than a later path.
  for (int i = 0; i < count; ++i) {
    if (access(candidates[i].c_str(), F_OK) != 0) continue;
    tried = candidates[i];
    if (void* handle = dlopen(candidates[i].c_str(), RTLD_LAZY)) return handle;
    break;
  }
  const char* why = dlerror();
  WriteCatalogFormat(kMsgDialogLoadFailed, "s s", "marl27: cannot load the connect-prompt library %s: %s\n",
                     tried.c_str(), why != nullptr ? why : "not found");
  return nullptr;
}

namespace {

// The dialog library's entry point, loaded on first use; null (with the
// reason on standard error) when it cannot be had.
ConnectDialogEntry DialogEntry(ConnectionHandle* context) {
  // Two threads may both find null here and load. For the same file dlopen returns the same
  // handle, so it does not matter whose store comes last.
  void* library = gDialogLibrary.load();
  if (library == nullptr) {
    library = LoadDialogLibrary(kDialogLibraryName, context);
    if (library == nullptr) return nullptr;
    gDialogLibrary.store(library);
  }
  ConnectDialogEntry entry = gDialogEntry.load();
  if (entry == nullptr) {
    entry = reinterpret_cast<ConnectDialogEntry>(dlsym(library, kDialogEntryPoint));
    if (entry == nullptr) {
      WriteCatalogFormat(kMsgDialogEntryMissing, "s", "marl27: the connect-prompt library has no entry point %s\n",
                         kDialogEntryPoint, nullptr);
      return nullptr;
    }
    gDialogEntry.store(entry);
  }
  return entry;
}

}  // namespace

int ShowConnectDialog(void* window, ConnectionAttributeRecord* record, ConnectionHandle* context) {
  if (window == nullptr) return kDialogUnavailable;
  ConnectDialogEntry entry = DialogEntry(context);
  if (entry == nullptr) return kDialogUnavailable;
  // The user may try again after every failed login, until one succeeds
  // or the dialog is cancelled.
  for (;;) {
    const int r = entry(window, record, kDialogDriverStem);
    if (r == 0) return 0;
    // The library's reasons are a descending run of numbers from kDialogNoWidget down to
    // kDialogBusy; a result outside it becomes kDialogUnavailable.
    if (r != 1) return r <= kDialogNoWidget && r >= kDialogBusy ? r : kDialogUnavailable;
    // A login with warnings also returns 1 here; the difference survives in
    // kDialogConnectedWithInfo, which ConnectOrPrompt reads.
    if (ApplyAttributesAndConnect(window, record, 1) != -1) return 1;
    // The next showing tells why this attempt failed, and nothing older.
    record->dialogErrorText[0] = 0;
    // CollectConnectErrors appends to the text and keeps a message that is not zero, so both must
    // be cleared before it runs.
    record->dialogMessage = 0;
    CollectConnectErrors(window, record);
    if (record->dialogFlags & kDialogPromptNeeded) return kDialogLoginFailed;
  }
}

// The window is not used. Values that were not given leave the connection's application name,
// workstation and network as they were set before.
int ApplyAttributesAndConnect(void*, ConnectionAttributeRecord* record, int runSessionSetup) {
  ConnectionHandle* c = record->connection;
  AttributeSlot* s = record->slots;
  record->dialogFlags &= uint8_t(~kDialogPromptNeeded);
  if (Given(s[kKwApp])) CopyField(c->applicationName, 128, s[kKwApp].value);
  if (Given(s[kKwWsid])) CopyField(c->workstationId, 128, s[kKwWsid].value);
  if (Given(s[kKwNetwork])) CopyField(c->network, 4096, s[kKwNetwork].value);
  if (Given(s[kKwAddress])) CopyField(c->address, 4096, s[kKwAddress].value);
  if (Given(s[kKwTrustedConnection])) {
    const int slot = ConnectionAttributeSlot(kAttrIntegratedLogin);
    // The slot's flags decide, not its text: a default value turns integrated login off, another
    // given value turns it on.
    if (slot >= 0) c->attributes[slot] = (s[kKwTrustedConnection].flags & kSlotDefault) ? 0 : 1;
  }
  if (!Given(s[kKwServer]))
    ReadDsnAttribute(c, s[kKwDsn].value, s, kKwServer, reinterpret_cast<const SQLWCHAR*>(u"Server"),
                     s[kKwDsn].value);
  CopyField(c->dataSourceName, 32, s[kKwDsn].value);
  // This copy does not ask whether an address was given, so an empty slot also empties the address
  // on the connection.
  CopyField(c->address, 4096, s[kKwAddress].value);

  int r = ConnectToServer(c, s, runSessionSetup);
  if (!runSessionSetup) c->io.connectDeadlineMs = 0;
  if (runSessionSetup && r != -1) {
    // A value from the data source's section may fail quietly where the
    // application did not insist on it.
    const uint16_t mode = record->completionMode;
    const bool lenient = mode == SQL_DRIVER_NOPROMPT || mode == SQL_DRIVER_COMPLETE_REQUIRED;
    uint8_t switches = 0;
    // Bit 1 stands for the database and bit 2 for the language; a set bit means the switch may not
    // fail quietly. With SQL_DRIVER_NOPROMPT, a database from the ini file and a language from
    // elsewhere, the result is 2.
    if (!((s[kKwDatabase].flags & kSlotFromIni) && lenient)) switches |= 1;
    if (!((s[kKwLanguage].flags & kSlotFromIni) && lenient)) switches |= 2;
    c->postLoginSwitches = switches;
    // A value that is missing or merely the default becomes null, so the setup batch is given no
    // name to switch to.
    auto chosen = [](const AttributeSlot& slot) -> const SQLWCHAR* {
      return Given(slot) && !(slot.flags & kSlotDefault) ? slot.value : nullptr;
    };
    int u = RunSessionSetupBatch(c, chosen(s[kKwDatabase]), chosen(s[kKwLanguage]),
                                 ToggleIsOn(s[kKwAutoTranslate], kKwAutoTranslate) != 0);
    r = CombineResults(r, u);
  }
  // A failed setup batch ends here too, even after a good login. The diagnostics are left alone,
  // since CollectConnectErrors or the application still has to read them.
  if (r != 0 && r != 1) {
    CloseNetConnection(c);
    if (c->io.activeStatement != nullptr) ReleaseWire(c);
  } else {
    record->dialogFlags |= kDialogConnected;
    if (r == 1) record->dialogFlags |= kDialogConnectedWithInfo;
  }
  return r;
}

void CollectConnectErrors(void*, ConnectionAttributeRecord* record) {
  ConnectionHandle* c = record->connection;
  const bool required = record->completionMode == SQL_DRIVER_COMPLETE_REQUIRED;
  record->dialogFlags &= uint8_t(~kDialogPromptNeeded);
  // The default stands unless a record below names the database or the language; with both, the
  // later record wins.
  if (record->dialogMessage == 0) record->dialogMessage = kDialogMessageDefault;
  const std::u16string pattern = LineTemplate();
  size_t used = WideLength(record->dialogErrorText);
  for (SQLSMALLINT n = 1;; ++n) {
    SQLWCHAR state[6] = {};
    SQLWCHAR text[kDiagTextUnits + 1] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN got = GetDiagRec(SQL_HANDLE_DBC, c, n, state, &native, text, kDiagTextUnits, &length);
    if (got != SQL_SUCCESS && got != SQL_SUCCESS_WITH_INFO) break;
    int message = 0;
    // The native number decides which field the dialog points at. With
    // SQL_DRIVER_COMPLETE_REQUIRED the flag is set instead, and the callers then give up rather
    // than ask again.
    if (native == 911 || native == 916 || (native >= 4060 && native <= 4063)) {
      if (required) record->dialogFlags |= kDialogPromptNeeded;
      else record->dialogMessage = kDialogMessageDatabase;
      message = kMsgDatabaseRefused;
    } else if (native == 2740 || native == 2743 || native == 4017 || native == 4019) {
      if (required) record->dialogFlags |= kDialogPromptNeeded;
      else record->dialogMessage = kDialogMessageLanguage;
      message = kMsgLanguageRefused;
    } else if (native == 5701 || native == 5703) {
      // These records are left out of the dialog's text; the loop still moves on to the next one.
      continue;
    } else if (native == -233) {
      message = kMsgLinkLost;
    }
    std::u16string lineState, lineText;
    // The driver's own wording replaces the state and text of a recognized error, while the line
    // keeps the native number.
    if (message != 0) {
      DriverMessageLine(c, message, &lineState, &lineText);
    } else {
      lineState.assign(reinterpret_cast<const char16_t*>(state), 5);
      lineText.assign(reinterpret_cast<const char16_t*>(text), WideLength(text));
    }
    std::u16string line = FormatLine(pattern, lineState, native, lineText);
    // A line that does not fit is skipped whole, and a shorter one after it may still go in. The
    // pattern's length is a margin that also leaves room for the terminator: with the built-in 13
    // units, 400 used and a line of 100 need 513.
    if (used + line.size() + pattern.size() > size_t(kDialogErrorUnits)) continue;
    std::memcpy(record->dialogErrorText + used, line.data(), line.size() * sizeof(SQLWCHAR));
    used += line.size();
    record->dialogErrorText[used] = 0;
  }
  // Once shown in the dialog the records are dropped, so the next attempt starts with none. When
  // prompting must stop they stay for the application.
  if (!(record->dialogFlags & kDialogPromptNeeded)) ClearDiagRecords(c);
}

int ConnectOrPrompt(ConnectionAttributeRecord* record, void* window, bool direct) {
  ConnectionHandle* c = record->connection;
  if (direct) {
    int r = ApplyAttributesAndConnect(nullptr, record, 1);
    if (r != -1) return r;
    // Neither case falls back to the dialog: the application forbade prompting, or integrated
    // login is on.
    if (record->completionMode == SQL_DRIVER_NOPROMPT || GetConnectionAttributeSlot(c, kAttrIntegratedLogin) != 0)
      return -1;
    // Without a window no dialog can show the login's errors: they stay on
    // the connection, followed by the prompt's failure.
    if (window == nullptr) {
      PostDiagMessage(c, kMsgPromptFailed);
      return -1;
    }
    CollectConnectErrors(window, record);
    if (record->dialogFlags & kDialogPromptNeeded) return -1;
    // The bit was just tested as a sign to stop; set here, it goes to the dialog library with the
    // record. ApplyAttributesAndConnect clears it at the next attempt.
    record->dialogFlags |= kDialogPromptNeeded;
  }
  const int m = ShowConnectDialog(window, record, c);
  if (m == 0) return SQL_NO_DATA;
  if (m == kDialogLoginFailed) return -1;  // the login's errors stay on the connection
  if (m != 1) {
    // IM008 says why the dialog could not be shown, when the library said.
    int why = kMsgPromptFailed;
    if (m == kDialogNoWidget) why = kMsgPromptNoWidget;
    if (m == kDialogNoDisplay) why = kMsgPromptNoDisplay;
    if (m == kDialogNotMotif) why = kMsgPromptNotMotif;
    if (m == kDialogBusy) why = kMsgPromptBusy;
    PostDiagMessage(c, why);
    return -1;
  }
  // ShowConnectDialog returns 1 for both kinds of success, so the record's flag tells whether
  // warnings are waiting.
  return (record->dialogFlags & kDialogConnectedWithInfo) ? 1 : 0;
}
