// ENVCHANGE on a connection.
#include "driver/tds/connection_env_change.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <vector>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/heap.h"
#include "driver/core/codepage_convert.h"
#include "driver/tds/login_exchange.h"
#include "util/text/app_codepage.h"
#include "util/text/codepage_tables.h"

namespace {

// Applies server-reported environment changes to a connection, and gives the token decoders their
// view of it. A token arriving in the session goes through HandleEnvChange, which parses the whole
// body and hands each entry to ApplyEnvChange. Entries gathered during a login take
// ApplyLoginEnvChanges instead, which posts no packet-size messages. Both routes share
// ApplyCharset, which replaces the server converter, and SetPacketBuffers, which resizes the
// buffers. The converter is shared state: ConvertWithServerConverter reads it from the connection
// at the moment text is decoded.
constexpr int32_t kAttrPacketSize = 112;

// The decoders call this through the context set by MakeTokenDecodeContext, so context must be a
// ConnectionHandle. Returns the units written, or -1 when no converter is open or the conversion
// fails.
int ConvertWithServerConverter(void* context, const uint8_t* src, size_t length, char16_t* dst,
                               size_t capacity) {
  ConnectionHandle* connection = static_cast<ConnectionHandle*>(context);
  if (connection->serverConverter == nullptr) return -1;
  SQLWCHAR* out = reinterpret_cast<SQLWCHAR*>(dst);
  int64_t written = 0;
  // The destination holds capacity units plus a terminator.
  if (MultiByteToWide(connection, connection->serverConverter, reinterpret_cast<const char*>(src),
                      static_cast<int64_t>(length), &out,
                      static_cast<int64_t>((capacity + 1) * sizeof(SQLWCHAR)), &written, 0, 0) == 0)
    return -1;
  // The conversion was offered one unit more than capacity, so the count is clipped: with capacity
  // 10, a result of 11 is reported as 10.
  return static_cast<int>(std::min<int64_t>(written, static_cast<int64_t>(capacity)));
}

// Cuts the text to leave room for the terminator: a field of 4 units given "abcde" holds "abc" and
// a zero. units must be at least 1, since units - 1 would wrap at 0.
void CopyText(SQLWCHAR* field, size_t units, const std::u16string& text) {
  const size_t n = std::min(text.size(), units - 1);
  for (size_t i = 0; i < n; ++i) field[i] = text[i];
  field[n] = 0;
}

int64_t& AttributeSlot(ConnectionHandle* connection, int32_t attribute) {
  return connection->attributes[ConnectionAttributeSlot(attribute)];
}

// Buffers only ever grow: the packet being read may still be larger than a
// smaller size the server has just agreed to.
bool EnsureBlock(ConnectionHandle* connection, uint8_t*& block, int64_t size) {
  if (block != nullptr && DrvHeapSize(HeapOfHandle(connection), 0, block) >= size) return true;
  // The result goes to a local first, so a failed growth leaves block pointing at what the
  // connection already had.
  void* grown = block ? HandleReAlloc(connection, block, size) : HandleAlloc(connection, size);
  if (grown == nullptr) return false;
  block = static_cast<uint8_t*>(grown);
  return true;
}

int ApplyCharset(ConnectionHandle* connection, const EnvChangeEntry& entry) {
  const CharsetChange change = DescribeCharset(entry.newValue);
  CopyText(connection->collationName, sizeof connection->collationName / sizeof(SQLWCHAR),
           change.codePageName);
  CopyText(connection->specialCharacters,
           sizeof connection->specialCharacters / sizeof(SQLWCHAR), change.specialCharacters);
  // A code page of 0 is looked up through the Unilib table instead of the Windows one.
  const long iana = change.windowsCodePage == 0 ? ucnvUnilibToIANA(1)
                                                : ucnvWindowsToIANA(change.windowsCodePage);
  // The null test matters after a failed open: the new number is already stored by then, so
  // comparing numbers alone would never try again.
  if (iana != connection->serverCodePage || connection->serverConverter == nullptr) {
    if (connection->serverConverter != nullptr) ucnv_close(connection->serverConverter);
    // Cleared before the open is tried, so a failure leaves null, which ConvertWithServerConverter
    // checks for, and not a closed converter.
    connection->serverConverter = nullptr;
    connection->serverAsciiVerdict.store(0, std::memory_order_relaxed);
    connection->serverCodePage = static_cast<int32_t>(iana);
    UErrorCode status = U_ZERO_ERROR;
    // A number with no ICU name gets its error status by hand, so it meets the same check as a
    // failed open.
    const char* name = iana > 0 ? ucnvIANAidToICUname(iana) : nullptr;
    if (name == nullptr) {
      status = U_FILE_ACCESS_ERROR;
    } else {
      connection->serverConverter = ucnvOpenAppCodePage(iana, &status);
    }
    // A null converter counts as a failure even when the status reports none. U_FILE_ACCESS_ERROR
    // is then posted, so the application still gets an error.
    if (U_FAILURE(status) || connection->serverConverter == nullptr) {
      PostConversionError(connection, U_FAILURE(status) ? status : U_FILE_ACCESS_ERROR);
      connection->codePagesKnown = 0;
      return -1;
    }
    connection->codePagesKnown =
        connection->clientCodePage >= 0 && connection->serverCodePage >= 0 ? 1 : 0;
  }
  // Reached whether the converter was replaced or kept, but not after a failed open, which has
  // already returned.
  if (entry.oldFirstByteIsOne) connection->capabilityFlags |= kSrvCaseSensitiveSort;
  return 0;
}

// Sets the packet size and grows the buffers to hold such packets.
bool SetPacketBuffers(ConnectionHandle* connection, int size) {
  if (size != connection->packetSize) {
    // Both buffers grow before the size is stored, so a failed allocation keeps the old
    // packetSize. For 4096 the read buffer needs 4096 bytes and the conversion buffer 2 * 4096 - 6
    // = 8186. The 64-bit product cannot overflow an int.
    if (!EnsureBlock(connection, connection->readBuffer, size) ||
        !EnsureBlock(connection, connection->conversionBuffer, 2 * int64_t(size) - 6))
      return false;
    connection->packetSize = size;
  }
  return true;
}

int ApplyPacketSize(ConnectionHandle* connection, const EnvChangeEntry& entry) {
  const int size = PacketSizeFromEnvChange(entry);
  if (size < 0) {
    // Earlier records are removed, so the refusal stands alone.
    ClearDiagRecords(connection);
    PostDiagMessage(connection, kMsgServerRefused);
    return -1;
  }
  int result = 0;
  if (!SetPacketBuffers(connection, size)) return -1;
  int64_t& requested = AttributeSlot(connection, kAttrPacketSize);
  // Zero means that no size was asked for. If 4096 was asked for and the server sets 8192, the
  // message is posted and 1 is returned. The slot then holds 8192, so a repeat of the same change
  // posts nothing.
  if (requested != 0 && requested != size) {
    PostDiagMessage(connection, kMsgSessionSettingChanged);
    result = 1;
  }
  requested = size;
  return result;
}

}  // namespace

// The capability word and version are copied, but the converter is reached through the connection
// pointer. The connection must therefore outlive the context, and later capability changes do not
// show in it.
TokenDecodeContext MakeTokenDecodeContext(ConnectionHandle* connection) {
  TokenDecodeContext ctx;
  ctx.capabilities = connection->capabilityFlags;
  ctx.serverMajor = connection->serverVersion[0];
  ctx.reportDateTimeType = connection->reportDateTimeType != 0;
  ctx.convert = ConvertWithServerConverter;
  ctx.convertContext = connection;
  return ctx;
}

int ApplyEnvChange(ConnectionHandle* connection, const EnvChangeEntry& entry) {
  const bool tds7 = (connection->capabilityFlags & kSrvTds70) != 0;
  switch (entry.type) {
    case kEnvDatabase:
      CopyText(connection->currentDatabase, sizeof connection->currentDatabase / sizeof(SQLWCHAR),
               entry.newValue);
      // The user-type map belongs to the database.
      connection->flags |= kConnReloadUserTypes;
      return 0;
    case kEnvLanguage:
      CopyText(connection->currentLanguage, sizeof connection->currentLanguage / sizeof(SQLWCHAR),
               entry.newValue);
      return 0;
    case kEnvCharset:
      // Below TDS 7.0 a character set change is accepted and ignored, as are the entry types not
      // listed here.
      return tds7 ? ApplyCharset(connection, entry) : 0;
    case kEnvPacketSize:
      return ApplyPacketSize(connection, entry);
    default:
      return 0;
  }
}

int ApplyLoginEnvChanges(ConnectionHandle* connection, const std::vector<EnvChangeEntry>& entries,
                         bool tds7) {
  for (const EnvChangeEntry& e : entries) {
    switch (e.type) {
      case kEnvDatabase:
      case kEnvLanguage:
        // The result can be ignored: for these two types ApplyEnvChange returns nothing but 0.
        ApplyEnvChange(connection, e);
        break;
      case kEnvCharset:
        if (tds7 && ApplyCharset(connection, e) != 0) return -1;
        break;
      case kEnvPacketSize: {
        const int size = PacketSizeFromEnvChange(e);
        // Goes straight to the buffers and not through ApplyPacketSize, which would compare with
        // attribute 112 and post a message. A size that is not positive is skipped.
        if (size > 0 && !SetPacketBuffers(connection, size)) return -1;
        break;
      }
      default:
        break;
    }
  }
  return 0;
}

int HandleEnvChange(ConnectionHandle* connection, const uint8_t* data, size_t length) {
  std::vector<EnvChangeEntry> entries;
  const TokenDecodeContext ctx = MakeTokenDecodeContext(connection);
  if (ParseEnvChange(ctx, ctx.Unicode(), data, length, entries) != 0) {
    PostDiagMessage(connection, kMsgMalformedReply);
    return -1;
  }
  int result = 0;
  for (const EnvChangeEntry& e : entries) {
    const int rc = ApplyEnvChange(connection, e);
    // Entries are applied in order and a failure stops there, so the ones before it stay in force.
    if (rc < 0) return -1;
    // One changed packet size is enough to make the whole token return 1, whatever follows it.
    if (rc == 1) result = 1;
  }
  return result;
}
