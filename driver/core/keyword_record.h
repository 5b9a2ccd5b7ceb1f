// The record that holds one value per connection keyword during a connect.
// Its layout is shared with the connect-prompt library, which reads and
// writes the slots of the record the driver hands it.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "driver/core/handle_types.h"

struct ConnectionHandle;

inline constexpr int kKeywordCount = 55;
inline constexpr int kSlotValueUnits = 4097;
inline constexpr int kDialogErrorUnits = 512;

// AttributeSlot flag bits.
enum : uint16_t {
  kSlotGiven = 0x01,       // holds a value to use
  kSlotFromString = 0x02,  // from the connection string (also marks DSN/Driver's partner)
  kSlotFromIni = 0x04,     // from the data source's section
  kSlotDerived = 0x08,     // login name, host name, current catalog
  kSlotOptional = 0x10,    // browse form
  kSlotRequested = 0x20,   // browse form
  kSlotDefault = 0x40,     // equals the built-in default, or is a "No"
};

struct AttributeSlot {
  uint16_t flags;
  SQLWCHAR value[kSlotValueUnits];
};

// Handle type 7. Crosses into the connect-prompt library, which reads and
// writes the slots, completion mode, dialog flags, message and error text.
struct ConnectionAttributeRecord {
  HandleTag head;  // type 7; no diagnostics
  ConnectionHandle* connection;
  AttributeSlot slots[kKeywordCount];
  uint16_t dialogMessage;
  uint16_t completionMode;
  uint8_t dialogFlags;
  SQLWCHAR dialogErrorText[kDialogErrorUnits + 1];
};
static_assert(std::is_standard_layout_v<ConnectionAttributeRecord> && offsetof(ConnectionAttributeRecord, head) == 0);

// What the connect-prompt library answers, besides 1 (confirmed), 0
// (cancelled) and -1 (failed), when it cannot show its dialog: the reason,
// which the driver names in its IM008.
inline constexpr int kDialogNoWidget = -3;   // the window handle is no Motif widget of the program
inline constexpr int kDialogNoDisplay = -4;  // another toolkit's window, and no X display of its own
inline constexpr int kDialogNotMotif = -5;   // the program's X toolkit is not Motif
inline constexpr int kDialogBusy = -6;       // a prompt of the program is already open

enum KeywordNumber {
  kKwSaveFile = 0, kKwFileDsn = 1, kKwDsn = 2, kKwDescription = 3, kKwDriver = 4, kKwServer = 5,
  kKwUid = 6, kKwPwd = 7, kKwApp = 8, kKwWsid = 9, kKwDatabase = 10, kKwLanguage = 11,
  kKwNetwork = 12, kKwAddress = 13, kKwAutoTranslate = 14, kKwQueryLogOn = 15,
  kKwQueryLogFile = 16, kKwQueryLogTime = 17, kKwStatsLogOn = 18, kKwStatsLogFile = 19,
  kKwTrustedConnection = 20, kKwRegional = 21, kKwServerIpAddress = 22, kKwServerPortNumber = 23,
  kKwOdbcAppCompat = 24, kKwOdbcQiBehavior = 25, kKwAppCodePage = 26, kKwInstallDir = 27,
  kKwConversionTableLocation = 28, kKwUseProcForPrepare = 29, kKwFallback = 30, kKwQuotedId = 31,
  kKwAnsiNpw = 32, kKwAttachDbFileName = 33, kKwAlternateServers = 34,
  kKwConnectionRetryCount = 35, kKwConnectionRetryDelay = 36, kKwLoadBalancing = 37,
  kKwReportCodePageConversionErrors = 38, kKwUseCodePageFallback = 39, kKwEnableSqlWchar = 40,
  kKwSnapshotSerializable = 41, kKwSupportNumericPrecisionGreaterThan38 = 42,
  kKwPadVarbinary = 43, kKwEnableBigint = 45, kKwOctetSizeCalculation = 46,
  kKwReportDateTimeType = 48, kKwFetchTwfVudTime = 49, kKwFetchTswtzAsTimestamp = 50,
  kKwSendTimestampEscapeAsString = 51, kKwQueryTimeout = 52, kKwEnableCancelTimeout = 53,
  kKwOutOfBandBehavior = 54,
};
