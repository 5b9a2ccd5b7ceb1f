// The connection's user-defined types: loaded from the server's systypes on
// demand and looked up by the answers about result columns.
#include <cstring>
#include <string>

#include "driver/odbc/connect.h"
#include "driver/stmt/row_fetch.h"
#include "driver/stmt/column_data.h"
#include "driver/stmt/statement_entries.h"
#include "driver/stmt/user_types.h"
#include "driver/core/critical_section.h"
#include "driver/core/handles.h"
#include "driver/core/heap.h"
#include "driver/core/string_table.h"
#include "driver/stmt/statement.h"
#include "driver/tds/tds_io_state.h"
#include "driver/stmt/statement_execution.h"
#include "driver/core/wide_string.h"

namespace {

inline constexpr int kStringUserTypeQuery = 405;
inline constexpr int kQueryUnits = 256;

// A size that is zero or negative comes back as 0, so callers comparing it with the room they need
// treat the block as having none.
size_t HeapSize(ConnectionHandle* connection, const void* block) {
  const int32_t size = DrvHeapSize(HeapOfHandle(connection), 0, block);
  return size > 0 ? size_t(size) : 0;
}

uint8_t* EntryAt(uint8_t* map, int index) { return map + size_t(index) * kUserTypeEntryBytes; }

// Writes a zero user type at the index, the mark that stops FindUserType. Only those two bytes
// need to fit, so the ending mark can lie in a tail too short for a whole entry.
void EndMapAt(ConnectionHandle* connection, int index) {
  if (connection->userTypes == nullptr) return;
  const size_t room = HeapSize(connection, connection->userTypes);
  if ((size_t(index) * kUserTypeEntryBytes + 2) > room) return;
  std::memset(EntryAt(connection->userTypes, index), 0, 2);
}

// Reads a text column of the current row as UTF-16 (at most units - 1).
bool ReadName(ConnectionHandle* used, StatementHandle* q, int column, SQLWCHAR* out, int units) {
  // The buffer starts zeroed and its last two bytes are kept out of the length given to
  // ReadColumn, so the text ends in a zero unit in either encoding.
  char raw[1024] = {};
  SQLLEN indicator = 0;
  const int rc = ReadColumn(q, SQLUSMALLINT(column), SQL_C_WCHAR, raw, sizeof raw - 2, &indicator);
  out[0] = 0;
  if (!SQL_SUCCEEDED(rc)) return false;
  // A NULL column counts as read and gives an empty name.
  if (indicator == SQL_NULL_DATA) return true;
  if (ApplicationWideCharMode(used) == kWideCharUtf8) return Utf8ToWide(raw, out, units) == 0;
  const auto* wide = reinterpret_cast<const SQLWCHAR*>(raw);
  int i = 0;
  for (; i < units - 1 && wide[i] != 0; ++i) out[i] = wide[i];
  out[i] = 0;
  return true;
}

// The query on the used connection's internal statement; the number of
// entries filled, or -1 when the query failed.
int RunQuery(ConnectionHandle* connection, ConnectionHandle* used) {
  // Returns the number of entries filled but leaves the map without its ending mark; LoadUserTypes
  // must call EndMapAt with the result.
  StatementHandle* q = used->internalStatement;
  if (q == nullptr) return -1;
  SQLWCHAR text[kQueryUnits + 8] = {};
  const int n = LoadDriverString(used, kStringUserTypeQuery, text, kQueryUnits);
  if (n <= 0) return -1;
  // The number is appended as digits to the loaded query text; the 8 spare units of the buffer
  // hold them and the closing zero.
  const char* least = (used->io.tdsVersion == kTdsVersion70) ? "257" : "100";
  int length = n;
  for (const char* p = least; *p != 0; ++p) text[length++] = SQLWCHAR(*p);
  text[length] = 0;
  SectionLock lock(&q->mainLock);
  const int timeout = int(GetConnectionAttributeSlot(used, SQL_ATTR_CONNECTION_TIMEOUT));
  if (!SQL_SUCCEEDED(SendLanguageBatch(q, text, length, timeout))) {
    FreeStatement(q, SQL_CLOSE);
    return -1;
  }
  // Cleared only once the batch has been sent successfully, so after an earlier failure the next
  // FindUserType tries again. The flag is on the connection that owns the map, which may not be
  // the one running the query.
  connection->flags &= uint16_t(~kConnReloadUserTypes);
  if (FetchRow(q) == SQL_SUCCESS) {
    SQLWCHAR user[kUserTypeNameUnits + 1];
    if (ReadName(used, q, 1, user, kUserTypeNameUnits)) {
      std::memcpy(connection->currentUser, user, sizeof connection->currentUser);
      connection->currentUser[std::size(connection->currentUser) - 1] = 0;
    }
  }
  int filled = 0;
  // The first result carries the user name, the second the types.
  if (SQL_SUCCEEDED(NextResult(q))) {
    while (FetchRow(q) == SQL_SUCCESS) {
      // Room for this entry and the ending user type.
      const size_t need = size_t(filled + 1) * kUserTypeEntryBytes + 2;
      if (connection->userTypes == nullptr || HeapSize(connection, connection->userTypes) < need) {
        // Growing by several entries spares a reallocation per row: at filled = 0 the request is 6
        // * 264 + 2 = 1586 bytes, and a seventh entry needs 7 * 264 + 2 = 1850. If growing fails,
        // the entries so far are kept, and their ending mark still fits.
        void* grown = HandleReAlloc(connection, connection->userTypes,
                                    size_t(filled + 6) * kUserTypeEntryBytes + 2);
        if (grown == nullptr) break;
        connection->userTypes = static_cast<uint8_t*>(grown);
      }
      int16_t userType = 0;
      uint8_t base = 0;
      SQLLEN indicator = 0;
      SQLWCHAR name[kUserTypeNameUnits];
      // A skipped row leaves filled unchanged, so the next row takes its slot. Type 0 must not be
      // stored, as it would end the map early.
      if (!SQL_SUCCEEDED(ReadColumn(q, 1, SQL_C_SSHORT, &userType, 2, &indicator)) ||
          !SQL_SUCCEEDED(ReadColumn(q, 2, SQL_C_UTINYINT, &base, 1, &indicator)) ||
          !ReadName(used, q, 3, name, kUserTypeNameUnits) || userType == 0)
        continue;
      uint8_t* entry = EntryAt(connection->userTypes, filled);
      std::memset(entry, 0, kUserTypeEntryBytes);
      std::memcpy(entry, &userType, 2);
      std::memcpy(entry + 2, name, sizeof name);
      // The base type lies at offset 2 + 129 * 2 = 260, where FindUserType reads it.
      entry[2 + sizeof name] = base;
      ++filled;
    }
  }
  FreeStatement(q, SQL_CLOSE);
  return filled;
}

}  // namespace

void LoadUserTypes(ConnectionHandle* connection) {
  if (connection->transport == nullptr) return;
  ConnectionHandle* helper = nullptr;
  ConnectionHandle* used = connection;
  // While the wire is held the query runs on a helper connection, but the map is still allocated
  // from the original connection's heap and so outlives the helper.
  if (connection->io.wireFlags.load() & kWireHeld) {
    if (OpenHelperConnection(connection, &helper) < 0) return;
    used = helper;
  }
  const int filled = RunQuery(connection, used);
  if (helper != nullptr) CloseHelperConnection(helper);
  // A failed query puts the mark at index 0, which empties a map left from an earlier load.
  EndMapAt(connection, filled < 0 ? 0 : filled);
}

bool FindUserType(ConnectionHandle* connection, uint16_t userType, SQLWCHAR* name,
                  uint8_t* baseType) {
  if (connection->flags & kConnReloadUserTypes) LoadUserTypes(connection);
  // Taken after the load, since loading may move the map.
  uint8_t* map = connection->userTypes;
  if (map == nullptr) return false;
  const size_t room = HeapSize(connection, map);
  // The bound also ends the walk where only the two-byte mark is left after the last whole entry.
  for (int i = 0; size_t(i + 1) * kUserTypeEntryBytes <= room; ++i) {
    const uint8_t* entry = EntryAt(map, i);
    uint16_t type = 0;
    std::memcpy(&type, entry, 2);
    if (type == 0) break;
    if (type != userType) continue;
    if (name != nullptr) std::memcpy(name, entry + 2, kUserTypeNameUnits * sizeof(SQLWCHAR));
    if (baseType != nullptr) *baseType = entry[2 + kUserTypeNameUnits * sizeof(SQLWCHAR)];
    return true;
  }
  return false;
}
