#include "driver/odbc/connect_retries.h"

#include <pthread.h>
#include <unistd.h>
#include <sql.h>
#include <sqlucode.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "driver/odbc/connection_keywords.h"
#include "driver/core/diagnostics.h"
#include "driver/odbc/diagnostic_reading.h"
#include "driver/core/handles.h"
#include "driver/odbc/named_instance.h"
#include "driver/core/string_table.h"
#include "driver/tds/connect_channel.h"
#include "driver/core/text_format.h"

namespace {

constexpr int kMessageUnits = 513;
constexpr int32_t kSeedStep = 9901;
constexpr int32_t kSeedWrap = 1000000000;
constexpr int32_t kSeedModulus = 9973;
constexpr uint32_t kPickStep = 9973;  // a prime: a round visits every entry once

// Where load balancing starts; moves on with every connect that uses it.
// Races between connects only change the starting server.
std::atomic<int32_t> gLoadBalancingSeed{-1};

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A plain text of the string table (these ids carry no SQLSTATE pair).
std::u16string MessageText(ConnectionHandle* connection, int id) {
  SQLWCHAR buffer[kMessageUnits + 1];
  int n = LoadDriverString(connection, id, buffer, kMessageUnits + 1);
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), size_t(n > 0 ? n : 0));
}

void PostText(ConnectionHandle* connection, const std::u16string& text, const char16_t* state) {
  PostDiagText(connection, reinterpret_cast<const SQLWCHAR*>(text.c_str()),
               reinterpret_cast<const SQLWCHAR*>(state), -1, -1, 0, 1);
}

// The port of a "host,port" address is digits only, 1 to 65535; an
// address without a port (a named instance) has nothing to check. The port
// text found is left in port.
bool AddressPortUsable(const SQLWCHAR* address, std::string* port) {
  size_t i = 0;
  while (address[i] != 0 && address[i] != ',') ++i;
  if (address[i] == 0) return true;
  for (++i; address[i] != 0 && port->size() < 64; ++i) port->push_back(char(address[i] < 0x80 ? address[i] : '?'));
  size_t from = 0, to = port->size();
  while (from < to && IsBlank((*port)[from])) ++from;
  while (to > from && IsBlank((*port)[to - 1])) --to;
  if (to - from < 1 || to - from > 5) return false;
  long value = 0;
  for (size_t k = from; k < to; ++k) {
    if ((*port)[k] < '0' || (*port)[k] > '9') return false;
    value = value * 10 + ((*port)[k] - '0');
  }
  return value >= 1 && value <= 65535;
}

// A refusal of the alternate-server list, naming the part at fault in place
// of the text's "%s".
void PostListRefusal(ConnectionHandle* connection, int id, const std::string& offending,
                     const char16_t* state = u"HY000") {
  PostTextNaming(connection, id, offending, state);
}

void SleepSeconds(int64_t seconds) {
  timespec wait{static_cast<time_t>(seconds), 0};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

// True when a record on the connection tells of a server that could not be
// reached or did not answer in time: worth trying the next one.
bool FailureIsWorthFailingOver(ConnectionHandle* connection) {
  for (DiagRecord* r = connection->head.diag.head; r != nullptr; r = r->next)
    if (r->messageNumber == 20179) return true;
  static const char16_t* const kStates[] = {u"08001", u"08S01", u"S1T00", u"HYT00"};
  for (SQLSMALLINT n = 1;; ++n) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    if (GetDiagRec(SQL_HANDLE_DBC, connection, n, state, &native, nullptr, 0, nullptr) != SQL_SUCCESS)
      return false;
    for (const char16_t* wanted : kStates)
      if (std::memcmp(state, wanted, 5 * sizeof(SQLWCHAR)) == 0) return true;
  }
}

void SetConnectionAddress(ConnectionHandle* connection, const std::string& address) {
  size_t n = std::min<size_t>(address.size(), sizeof connection->address / sizeof(SQLWCHAR) - 1);
  for (size_t i = 0; i < n; ++i) connection->address[i] = SQLWCHAR(static_cast<unsigned char>(address[i]));
  connection->address[n] = 0;
}

// An address without a port names an instance (or the default one): the
// host's resolution service tells its port.
void ResolveIntoConnection(ConnectionHandle* connection, const std::string& address) {
  SetConnectionAddress(connection, address);
  if (address.find(',') != std::string::npos) return;
  auto slots = std::make_unique<AttributeSlot[]>(kKwAddress + 1);
  AttributeSlot& slot = slots[kKwAddress];
  size_t n = std::min<size_t>(address.size(), kSlotValueUnits - 1);
  for (size_t i = 0; i < n; ++i) slot.value[i] = SQLWCHAR(static_cast<unsigned char>(address[i]));
  slot.value[n] = 0;
  slot.flags = kSlotGiven;
  LookupServerInstance(connection, slots.get());
  size_t i = 0;
  for (; slot.value[i] != 0 && i < sizeof connection->address / sizeof(SQLWCHAR) - 1; ++i)
    connection->address[i] = slot.value[i];
  connection->address[i] = 0;
}

std::string Narrow(const SQLWCHAR* text, size_t limit) {
  std::string out;
  for (size_t i = 0; text[i] != 0 && i < limit; ++i)
    out.push_back(text[i] > 255 ? char(0x1A) : char(text[i]));
  return out;
}

}  // namespace

void PostKeywordValueTooLong(ConnectionHandle* connection, const SQLWCHAR* keyword) {
  std::string name;
  for (size_t i = 0; keyword != nullptr && keyword[i] != 0; ++i) name.push_back(char(keyword[i]));
  PostListRefusal(connection, kMsgKeywordValueTooLong, name, u"08001");
}

void PostUnknownKeyword(ConnectionHandle* connection, const std::u16string& keyword) {
  std::string name;
  for (char16_t unit : keyword) name.push_back(unit < 0x80 ? char(unit) : '?');
  PostListRefusal(connection, kMsgUnknownKeyword, name, u"01S00");
}

void PostUnknownToggleValue(ConnectionHandle* connection, const std::u16string& text) {
  std::string shown;
  for (char16_t unit : text) shown.push_back(unit < 0x80 ? char(unit) : '?');
  PostListRefusal(connection, kMsgUnknownToggleValue, shown, u"01S00");
}

uint64_t LoadBalancingStart(uint64_t threadId, uint64_t processId) {
  // The identifier is an aligned address: its low bits are the same in
  // every process. Folding in the process id spreads the first server of
  // separate programs over the list too.
  return (threadId >> 4) ^ (processId * 0x9E3779B1u);
}

int32_t NextLoadBalancingSeed(int32_t seed, uint64_t threadId) {
  if (seed < 0) return int32_t(uint32_t(threadId) & 0x7FFFFFFFu);
  if (seed > kSeedWrap) return seed % kSeedModulus;
  return seed + kSeedStep;
}

namespace {

// True when the address holds nothing but blanks.
bool AddressIsBlank(const SQLWCHAR* address) {
  for (size_t i = 0; address[i] != 0; ++i)
    if (address[i] != ' ' && address[i] != '\t') return false;
  return true;
}

// "host:port" written for "host,port": one colon (an IPv6 address has more)
// and no comma.
bool AddressHasColonPort(const SQLWCHAR* address) {
  int colons = 0;
  for (size_t i = 0; address[i] != 0; ++i) {
    if (address[i] == ',') return false;
    colons += address[i] == ':';
  }
  return colons == 1;
}

}  // namespace

int ReadFailoverSettings(char* alternates, int64_t* retryCount, int64_t* retryDelay,
                         int* loadBalancing, ConnectionHandle*, const AttributeSlot* slots) {
  std::string text = Narrow(slots[kKwAlternateServers].value, kAlternateServersBytes - 1);
  std::memcpy(alternates, text.c_str(), text.size() + 1);
  *retryCount = WideToInt(slots[kKwConnectionRetryCount].value);
  *retryDelay = WideToInt(slots[kKwConnectionRetryDelay].value);
  *loadBalancing = ToggleIsOn(slots[kKwLoadBalancing], kKwLoadBalancing);
  return 0;
}

AlternateServerList ParseAlternateServers(const char* text) {
  AlternateServerList list;
  auto refuse = [&list](int message, std::string offending) {
    list.message = message;
    list.offending = std::move(offending);
    list.addresses.clear();
    return list;
  };
  const char* p = text;
  if (*p != '(') return refuse(kMsgAlternateListSyntax, text);
  ++p;
  for (;;) {  // one entry
    bool hasAddress = false;
    std::string address;
    char end = 0;
    for (;;) {  // one key=value pair
      while (IsBlank(*p)) ++p;
      const char* keyStart = p;
      while (*p != 0 && *p != '=' && *p != ',' && *p != ')' && *p != ':' && !IsBlank(*p)) ++p;
      std::string key(keyStart, p);
      if (key.empty()) return refuse(kMsgAlternateListSyntax, keyStart);
      while (IsBlank(*p)) ++p;
      if (*p != '=') return refuse(kMsgAlternateListSyntax, p);
      if (key != "Address" && key != "ADDR") return refuse(kMsgAlternateListUnknownKey, key);
      if (hasAddress) return refuse(kMsgAlternateListDuplicateKey, key);
      ++p;
      while (IsBlank(*p)) ++p;
      const char* valueStart = p;
      std::string value;
      if (*p == '"') {
        const char* close = std::strchr(p + 1, '"');
        if (close == nullptr) return refuse(kMsgAlternateListSyntax, valueStart);
        value.assign(p + 1, close);
        while (!value.empty() && IsBlank(value.back())) value.pop_back();
        p = close + 1;
      } else {
        while (*p != 0 && *p != ',' && *p != ')' && !IsBlank(*p)) ++p;
        value.assign(valueStart, p);
      }
      if (value.empty()) return refuse(kMsgAlternateListSyntax, valueStart);
      while (IsBlank(*p)) ++p;
      if (*p != ',' && *p != ')' && *p != ':') return refuse(kMsgAlternateListSyntax, p);
      hasAddress = true;
      address = value;
      end = *p++;
      if (end != ':') break;
    }
    if (!hasAddress) return refuse(kMsgAlternateListMissingKey, "Address");
    list.addresses.push_back(address);
    if (end == ')') return list;
  }
}

int ConnectWithFailover(const char* alternates, int64_t retryCount, int64_t retryDelay,
                        int loadBalancing, ConnectionHandle* connection, AttributeSlot* slots) {
  const bool withAlternates = alternates != nullptr && alternates[0] != 0;
  std::vector<std::string> servers;
  if (withAlternates) {
    servers.push_back(Narrow(slots[kKwAddress].value, kSlotValueUnits - 1));
    AlternateServerList list = ParseAlternateServers(alternates);
    if (list.message != 0) {
      PostListRefusal(connection, list.message, list.offending);
      return -1;
    }
    servers.insert(servers.end(), list.addresses.begin(), list.addresses.end());
  }
  const uint32_t perRound = uint32_t(servers.size());

  uint32_t pick = 0;
  if (withAlternates && loadBalancing) {
    const int32_t seed =
        NextLoadBalancingSeed(gLoadBalancingSeed.load(std::memory_order_relaxed),
                              LoadBalancingStart(uint64_t(uintptr_t(pthread_self())), uint64_t(getpid())));
    gLoadBalancingSeed.store(seed, std::memory_order_relaxed);
    pick = uint32_t(seed);
  }
  // A negative count or delay asks for nothing: no further round, no wait.
  const int64_t rounds = retryCount < 0 ? 0 : retryCount;
  const int64_t delay = retryDelay < 0 ? 0 : std::min(retryDelay, kMaxRetryDelaySeconds);
  const int loginTimeout = int(GetConnectionAttributeSlot(connection, SQL_ATTR_LOGIN_TIMEOUT));

  for (int64_t round = 0;; ++round) {
    const uint32_t attempts = perRound == 0 ? 1 : perRound;
    for (uint32_t k = 0; k < attempts; ++k) {
      if (withAlternates) {
        uint32_t entry = k;
        if (loadBalancing) {
          entry = pick % perRound;
          pick += kPickStep;
        }
        ResolveIntoConnection(connection, servers[entry]);
      }
      // Nothing to open: no use trying again until the login time-out.
      if (AddressIsBlank(connection->address)) {
        PostText(connection, MessageText(connection, kMsgNoServerAddress), u"08001");
        return -1;
      }
      if (AddressHasColonPort(connection->address)) {
        PostListRefusal(connection, kMsgAddressColonPort, Narrow(connection->address, 256), u"08001");
        return -1;
      }
      // A port out of range would wrap to another port: refused by its value.
      if (std::string port; !AddressPortUsable(connection->address, &port)) {
        PostListRefusal(connection, kMsgAddressPortOutOfRange, port, u"08001");
        return -1;
      }
      int r = TdsLogin(connection, loginTimeout);
      if (r == 0 || r == 1) {
        if (round != 0 || k != 0) PostText(connection, MessageText(connection, kMsgFailedOver), u"01000");
        return r;
      }
      if (!FailureIsWorthFailingOver(connection)) return -1;
      if (k + 1 < attempts) ClearDiagRecords(connection);
    }
    if (round + 1 > rounds) return -1;
    if (delay != 0) SleepSeconds(delay);
    ClearDiagRecords(connection);
  }
}
