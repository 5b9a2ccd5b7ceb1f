// The mapper's options: from the data source's ODBC.INI section (through the
// ODBC installer) and from the connection string, and the server-version
// probe after a connect.
#include <cstring>
#include <cwchar>
#include <string>

#include "windows/lib/win_layer.h"
#include "windows/mapper/connect.h"

namespace {

// The installer's configuration modes.
constexpr WORD kBothModes = 0, kUserMode = 1, kSystemMode = 2;

// Both overloads only relabel the pointer, which relies on wchar_t, char16_t and ushort all being
// 16 bits wide, as they are on Windows.
const ushort* u16(const wchar_t* t) { return reinterpret_cast<const ushort*>(t); }
const ushort* u16(const char16_t* t) { return reinterpret_cast<const ushort*>(t); }

// Returns a reference so that one mapping serves both reading and writing an option. An index
// without a case lands on fetchTSWTZasTimestamp, so a new option needs its own case here.
int& optionField(MapperOptions& o, int index) {
  switch (index) {
    case mapper::kSendTimestampEscapeAsString: return o.sendTimestampEscapeAsString;
    case mapper::kReportMSDriverName: return o.reportMSDriverName;
    case mapper::kSnapshotSerializable: return o.snapshotSerializable;
    case mapper::kSupportNumericPrecisionGreaterThan38: return o.supportNumericPrecisionGreaterThan38;
    case mapper::kPadVarbinary: return o.padVarbinary;
    case mapper::kReportDateTimeType: return o.reportDateTimeType;
    case mapper::kFetchTWFVudTime: return o.fetchTWFVudTime;
    default: return o.fetchTSWTZasTimestamp;
  }
}

// Widens byte by byte, which is right for ASCII only; it is used for the option keys and their
// defaults.
std::wstring widen(const char* ascii) {
  std::wstring w;
  for (; *ascii; ++ascii) w += static_cast<wchar_t>(*ascii);
  return w;
}

// A data source's value may be its password: the copy is a wiping string
// and the read buffer is cleared.
SecretWide readProfile(const std::wstring& section, const wchar_t* key, const wchar_t* fallback) {
  // Binding has to come before the pointer test; when the function cannot be had, the caller gets
  // the fallback as if the key were absent.
  bindInstallerProfileApi();
  if (InstallerApi.getPrivateProfileStringW == nullptr) return SecretWide(fallback);
  wchar_t buffer[1024] = {};
  int n = InstallerApi.getPrivateProfileStringW(section.c_str(), key, fallback, buffer, 1024, L"ODBC.INI");
  // The count becomes the length of the copy, so it is held to 0..1023, the buffer less its
  // terminator.
  if (n < 0) n = 0;
  if (n > 1023) n = 1023;
  SecretWide value(buffer, static_cast<size_t>(n));
  SecureZeroMemory(buffer, sizeof buffer);
  return value;
}

}  // namespace

ConfigModeScope::ConfigModeScope() {
  bindInstallerProfileApi();
  // known_ stays unset when the mode cannot be read; set() then does nothing, because there would
  // be no mode to restore.
  if (InstallerApi.getConfigMode != nullptr && InstallerApi.getConfigMode(&saved_)) known_ = true;
}

ConfigModeScope::~ConfigModeScope() {
  if (changed_ && known_ && InstallerApi.setConfigMode != nullptr) InstallerApi.setConfigMode(saved_);
}

void ConfigModeScope::set(WORD mode) {
  if (!known_ || InstallerApi.setConfigMode == nullptr) return;
  InstallerApi.setConfigMode(mode);
  changed_ = true;
}

// An absent key and an empty value both come back as an empty string.
SecretWide readDataSourceValue(const std::wstring& dataSource, const wchar_t* key) {
  return readProfile(dataSource, key, L"");
}

// Options are read one by one, so a bad value gives a warning, leaves that field as it was and
// does not stop the rest. The order of the array is also the order of the warnings.
void readMapperOptions(HdbcTable* dbc, const wchar_t* dataSource) {
  static const int order[] = {mapper::kReportMSDriverName, mapper::kSnapshotSerializable, mapper::kPadVarbinary,
                              mapper::kSupportNumericPrecisionGreaterThan38, mapper::kReportDateTimeType,
                              mapper::kFetchTWFVudTime, mapper::kFetchTSWTZasTimestamp,
                              mapper::kSendTimestampEscapeAsString};
  std::wstring section = dataSource ? dataSource : L"";
  for (int option : order) {
    const mapper::MapperOptionKey& k = mapper::kMapperOptionKeys[option];
    SecretWide text = readProfile(section, widen(k.longKey).c_str(), widen(k.iniDefault).c_str());
    std::uint32_t value = 0;
    int error = mapper::optionFromProfile(option, std::u16string_view(reinterpret_cast<const char16_t*>(text.c_str()), text.size()), &value);
    if (error != 0) {
      // The data source's value is kept out; the connect goes on.
      if (WyError* e = addWarning(static_cast<ushort>(error))) *e << u16(text.c_str());
      continue;
    }
    optionField(dbc->options, option) = static_cast<int>(value);
  }
}

// Returns 0 with the rebuilt text in *out, or 1 with *out null. The data source's options are
// stored first and the connection string's are taken over them afterwards.
int parseMapperConnectString(HdbcTable* dbc, const SQLWCHAR* text, SQLSMALLINT length, SQLWCHAR** out) {
  *out = nullptr;
  // Null text counts as empty, SQL_NTS is measured, and any other negative length gives 0 units.
  size_t n = text == nullptr ? 0 : length == SQL_NTS ? std::wcslen(reinterpret_cast<const wchar_t*>(text))
                                                      : static_cast<size_t>(length < 0 ? 0 : length);
  std::u16string_view view(reinterpret_cast<const char16_t*>(text), n);
  mapper::ConnAttributes attributes;
  size_t offset = 0;
  if (attributes.parse(view, &offset) != 0) {
    if (WyError* e = addError(2704)) *e << static_cast<ulong>(offset);
    return 1;
  }
  if (const mapper::SecretText* dsn = mapper::namedDataSource(attributes)) {
    std::wstring name(reinterpret_cast<const wchar_t*>(dsn->c_str()), dsn->size());
    ConfigModeScope mode;
    WORD found = kBothModes;
    // The user's data sources are tried before the system's, with a Driver value as the sign that
    // the section exists. If only the system one has it, found becomes kSystemMode and the options
    // are read in that mode; with neither, both modes are searched. The scope restores the old
    // mode at the end of the block.
    mode.set(kUserMode);
    if (!readDataSourceValue(name, L"Driver").empty()) {
      found = kUserMode;
    } else {
      mode.set(kSystemMode);
      found = readDataSourceValue(name, L"Driver").empty() ? kBothModes : kSystemMode;
    }
    mode.set(found);
    readMapperOptions(dbc, name.c_str());
  }
  // The array starts from the current options and is copied back only after success, so a bad
  // attribute leaves dbc->options as they stood.
  std::uint32_t values[mapper::kMapperOptionCount];
  for (int i = 0; i < mapper::kMapperOptionCount; ++i) values[i] = static_cast<std::uint32_t>(optionField(dbc->options, i));
  std::u16string bad;
  if (int error = mapper::takeMapperOptions(&attributes, values, &bad)) {
    if (WyError* e = addError(static_cast<ushort>(error))) *e << u16(bad.c_str());
    return 1;
  }
  for (int i = 0; i < mapper::kMapperOptionCount; ++i) optionField(dbc->options, i) = static_cast<int>(values[i]);
  mapper::renameServerKeyword(&attributes);
  mapper::SecretText rebuilt = attributes.build();
  *out = reinterpret_cast<SQLWCHAR*>(duplicateTextW(u16(rebuilt.c_str()), rebuilt.size()));
  return *out == nullptr ? 1 : 0;
}

void probeServerVersion(HdbcTable* dbc) {
  // A nonzero length marks the question as already answered.
  if (dbc->dbmsVersionLength != 0) return;
  dbc->dbmsVersion[0] = 0;
  SQLSMALLINT length = 0;
  SQLRETURN rc = REAL(SQLGetInfoW)(dbc->real, SQL_DBMS_VER, dbc->dbmsVersion, sizeof dbc->dbmsVersion, &length);
  dbc->dbmsVersion[511] = 0;
  // A failed question leaves the flags and options alone; the next connect
  // asks again.
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return;
  // SQLGetInfoW reports bytes, and the full length even when it cut the text, so the units are
  // counted separately below, up to the terminator.
  dbc->dbmsVersionLength = length;
  size_t units = 0;
  while (units < 511 && dbc->dbmsVersion[units]) ++units;
  // The flags describe this server: a wrapper that reconnects to an older
  // one loses them.
  int is2005 = 0, is2008 = 0;
  mapper::classifyServerVersion(std::u16string_view(reinterpret_cast<const char16_t*>(dbc->dbmsVersion), units),
                                &is2005, &is2008);
  dbc->server2005 = is2005;
  dbc->server2008 = is2008;
  // Servers before 2008 have no date, time, datetime2 or datetimeoffset, so the three options are
  // turned off whatever the data source or connection string asked for.
  if (is2008) return;
  dbc->options.reportDateTimeType = 0;
  dbc->options.fetchTWFVudTime = 0;
  dbc->options.fetchTSWTZasTimestamp = 0;
}
