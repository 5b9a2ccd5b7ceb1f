// LOGIN7 and TDS 4.2 login records.
#include "driver/tds/login_record.h"

#include <net/ethernet.h>
#include <netinet/ether.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

// Builds the two login records and supplies the client facts that go into them. BuildLoginRecord
// picks the layout by version byte. Login7 writes a fixed part followed by variable UTF-16 text,
// while Login42 fills a record of fixed size with length-counted byte fields. Both start from a
// zeroed buffer, so whatever is not written stays zero, and both note where passwords lie so that
// a trace can hide them. ChooseLoginVersion runs before any of this and decides which record is
// tried first.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Lowest byte first: 0x12345678 is stored as 78 56 34 12.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Folds ASCII letters alone; any other character must match exactly. The lengths are compared
// first because a view need not end in a zero.
bool EqualsNoCaseAscii(std::u16string_view a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i];
    char y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != static_cast<unsigned char>(y)) return false;
  }
  return true;
}

int Login7(const LoginParameters& p, SecureBytes& r, LoginRecordSecrets* secrets) {
  // An integrated login sends no user id or password, unless it is made on behalf of a remote
  // user's server.
  const bool omitCredentials = p.integratedLogin && p.remoteUserServer.empty();
  const std::u16string_view serverName =
      !p.remoteUserServer.empty() ? p.remoteUserServer
      : !p.replicationServer.empty() ? p.replicationServer : p.server;
  const std::u16string_view none;
  struct Field {
    // Where in the fixed part this text's offset and length pair is stored. The order of the table
    // is also the order of the texts behind the fixed part.
    size_t pairOffset;
    std::u16string_view text;
    bool password;
  };
  const Field fields[] = {
      {36, p.workstation, false},
      {40, omitCredentials ? none : p.userId, false},
      {44, omitCredentials ? none : p.password, true},
      {48, p.appName, false},
      {52, serverName, false},
      {60, u"ODBC", false},
      {64, p.language, false},
      {68, p.database, false},
      {82, p.attachDbFile, false},
  };
  size_t total = kLogin7FixedLength;
  for (const Field& f : fields) total += f.text.size() * 2;
  // Offsets and lengths are 16-bit fields.
  if (total > 0xFFFF) return -1;

  r.assign(total, 0);
  uint8_t* b = r.data();
  Put32(b + 0, static_cast<uint32_t>(total));
  b[4] = 0x00; b[5] = 0x00; b[6] = 0x00; b[7] = 0x70;
  Put32(b + 8, p.requestedPacketSize & 0xFFFF);
  b[12] = 0x00; b[13] = 0x00; b[14] = 0x00; b[15] = 0x06;
  Put32(b + 16, p.processId);
  Put32(b + 20, 0);
  b[24] = static_cast<uint8_t>(0xE0 | (p.dumpLoad ? 0x10 : 0));
  unsigned userType = 0;
  if (!p.remoteUserServer.empty())
    userType = 2;
  else if (!p.replicationServer.empty())
    userType = 3;
  // userType sits in bits 4 and up: a remote user gives 0x23, and replication with integrated
  // login gives 0xB3.
  b[25] = static_cast<uint8_t>(0x01 | 0x02 | (userType << 4) | (p.integratedLogin ? 0x80 : 0));
  b[26] = 0;
  b[27] = 0;
  Put32(b + 28, static_cast<uint32_t>(p.timeZoneMinutes));
  Put32(b + 32, 0);
  if (p.hasClientId)
    std::memcpy(b + 72, p.clientId, 6);
  else
    GetClientId(b + 72);

  size_t pos = kLogin7FixedLength;
  for (const Field& f : fields) {
    // The offset counts bytes but the length counts characters. A workstation name of 5 characters
    // puts the next text 10 bytes further on. An empty text still gets a valid offset, with length
    // 0.
    Put16(b + f.pairOffset, static_cast<uint16_t>(pos));
    Put16(b + f.pairOffset + 2, static_cast<uint16_t>(f.text.size()));
    if (f.password && secrets != nullptr) {
      // Noted before pos moves, and in bytes: a password of 8 characters covers 16.
      secrets->spans[secrets->count++] = {pos, f.text.size() * 2};
    }
    for (char16_t ch : f.text) {
      uint8_t lo = static_cast<uint8_t>(ch), hi = static_cast<uint8_t>(ch >> 8);
      if (f.password) {
        lo = EncodePasswordByte(lo);
        hi = EncodePasswordByte(hi);
      }
      b[pos++] = lo;
      b[pos++] = hi;
    }
  }
  return 0;
}

// Writes text into a single-byte field of capacity bytes followed by its
// length byte. mustFit: a text longer than the field fails instead of being
// cut (credentials must never be shortened).
bool PutField42(const LoginParameters& p, uint8_t* field, size_t capacity,
                std::u16string_view text, bool mustFit) {
  if (text.empty()) {
    field[capacity] = 0;
    return true;
  }
  // Encoding goes through this buffer so that the byte count is known before the record is
  // touched. On failure the field stays as it was.
  uint8_t buf[256];
  int n;
  if (p.encode != nullptr) {
    n = p.encode(p.encodeContext, text.data(), text.size(), buf, sizeof buf);
  } else {
    n = 0;
    for (char16_t ch : text) {
      // Without an encoder each character must fit one byte, so anything above 0xFF fails, as does
      // a text longer than the buffer.
      if (ch > 0xFF || n == static_cast<int>(sizeof buf)) {
        n = -1;  // not carried; what was copied is wiped below
        break;
      }
      buf[n++] = static_cast<uint8_t>(ch);
    }
  }
  // With a capacity of 30, a password of 31 bytes fails, while a workstation name of 31 bytes is
  // cut to 30.
  bool ok = n >= 0 && !(mustFit && static_cast<size_t>(n) > capacity);
  if (ok) {
    const size_t len = std::min(static_cast<size_t>(n), capacity);
    std::memcpy(field, buf, len);
    // The length byte lies just behind the field, so field needs capacity + 1 bytes: the user id
    // at 31 has its length at 61, and the password starts at 62.
    field[capacity] = static_cast<uint8_t>(len);
  }
  // The buffer is not read again, so an ordinary fill could be optimized away; volatile keeps the
  // writes. This runs on success and on failure.
  volatile uint8_t* v = buf;
  for (size_t i = 0; i < sizeof buf; ++i) v[i] = 0;
  return ok;
}

int Login42(const LoginParameters& p, SecureBytes& r, LoginRecordSecrets* secrets) {
  r.assign(kLogin42Length, 0);
  uint8_t* b = r.data();
  const bool omitCredentials = p.integratedLogin && p.remoteUserServer.empty();
  if (!PutField42(p, b + 0, 30, p.workstation, false)) return -1;
  if (!omitCredentials) {
    if (!PutField42(p, b + 31, 30, p.userId, true)) return -1;
    if (!PutField42(p, b + 62, 30, p.password, true)) return -1;
  }
  char pid[16];
  // Eight hex digits, so process 4660 is written as 00001234. The length byte at 123 counts these
  // digits and not the client id, which shares the field at 117.
  std::snprintf(pid, sizeof pid, "%08x", p.processId);
  std::memcpy(b + 93, pid, 8);
  b[123] = 8;
  if (p.hasClientId)
    std::memcpy(b + 117, p.clientId, 6);
  else
    GetClientId(b + 117);
  const uint8_t options[6] = {3, 1, 6, 10, 9, 1};
  std::memcpy(b + 124, options, 6);
  b[130] = p.dumpLoad ? 0 : 1;
  b[132] = !p.remoteUserServer.empty() ? 2 : !p.replicationServer.empty() ? 4
           : p.integratedLogin ? 8 : 0;
  // Cut before encoding, because PutField42 fails a text that overflows its buffer even when
  // mustFit is false.
  if (!PutField42(p, b + 140, 30, p.appName.substr(0, 30), false)) return -1;
  const std::u16string_view server =
      !p.remoteUserServer.empty() ? p.remoteUserServer
      : !p.replicationServer.empty() ? p.replicationServer : p.serverIdentity;
  if (!PutField42(p, b + 171, 30, server, false)) return -1;

  // A ready-made block has its length in the first byte, and that byte goes to 457 instead of in
  // front of the data.
  if (p.remotePassword != nullptr) {
    const size_t n = std::min<size_t>(p.remotePassword[0], 255);
    std::memcpy(b + 202, p.remotePassword + 1, n);
    b[457] = static_cast<uint8_t>(n);
  } else if (!omitCredentials) {
    if (!PutField42(p, b + 204, 30, p.password, true)) return -1;
    // PutField42 left the length behind the field, but here it belongs in front. A password of 8
    // bytes ends up with 0 at 202, 8 at 203, the text from 204 and a total of 10 at 457.
    const uint8_t n = b[234];
    b[234] = 0;
    b[202] = 0;
    b[203] = n;
    b[457] = static_cast<uint8_t>(n + 2);
  } else {
    // The two zero length bytes still count when there is no password.
    b[457] = 2;
  }
  if (secrets != nullptr) {
    // Each span includes the length byte: 62 to 92 for the password, and 202 to 457 for the remote
    // password block.
    secrets->spans[secrets->count++] = {62, 31};
    secrets->spans[secrets->count++] = {202, 256};
  }
  b[458] = 4; b[459] = 2; b[460] = 0; b[461] = 0;
  std::memcpy(b + 462, "ODBC", 4);
  b[472] = 4;
  b[473] = 6;
  b[478] = 13;
  b[479] = 17;
  b[510] = 0;
  b[511] = 1;
  char size[16];
  // The size is sent as decimal text, so 4096 becomes "4096" with length 4. The remainder keeps it
  // to the six bytes between 557 and the length byte at 563.
  if (p.requestedPacketSize == 0)
    std::snprintf(size, sizeof size, "000");
  else
    std::snprintf(size, sizeof size, "%u", p.requestedPacketSize % 1000000);
  const size_t n = std::strlen(size);
  std::memcpy(b + 557, size, n);
  b[563] = static_cast<uint8_t>(n);
  return 0;
}

}  // namespace

// Swaps the two halves of the byte, then applies XOR: 0x41 becomes 0x14 and then 0xB1. This can be
// reversed and is no encryption.
uint8_t EncodePasswordByte(uint8_t b) {
  return static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
}

int BuildLoginRecord(const LoginParameters& p, uint8_t versionByte, SecureBytes& record,
                     LoginRecordSecrets* secrets) {
  // The builders append at count, so it has to start from zero.
  if (secrets != nullptr) *secrets = LoginRecordSecrets{};
  int rc = versionByte >= kLoginVersion70 ? Login7(p, record, secrets) : Login42(p, record, secrets);
  if (rc != 0) {
    // Login42 can fail after writing some fields, so the partial record and its spans are dropped.
    record.clear();
    if (secrets != nullptr) *secrets = LoginRecordSecrets{};
  }
  return rc;
}

// Looks up this host's own name in the system's Ethernet address table. If either lookup fails,
// the id stays all zeros.
void GetClientId(uint8_t out[6]) {
  std::memset(out, 0, 6);
  char host[65] = {};
  // One byte is held back because a truncated host name may come without a terminator.
  if (gethostname(host, sizeof host - 1) != 0) return;
  struct ether_addr addr;
  if (ether_hostton(host, &addr) != 0) return;
  std::memcpy(out, addr.ether_addr_octet, 6);
}

int32_t ClientTimeZoneMinutes() {
  // tzset rewrites the C library's time-zone globals: connects on other
  // threads read them one at a time.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  tzset();
  // timezone counts seconds west of UTC, without daylight saving: UTC-5 gives 18000 / 60 = 300,
  // and UTC+5:30 gives -330.
  return static_cast<int32_t>(timezone / 60);
}

VersionChoice ChooseLoginVersion(bool integratedLogin, std::u16string_view network,
                                 std::u16string_view tdsSetting, std::u16string_view appCompat,
                                 size_t userIdChars, size_t passwordChars) {
  VersionChoice c;
  // The credential fields of the 4.2 record hold 30 bytes and are never cut, so a password of 31
  // characters needs LOGIN7.
  if (!integratedLogin && (userIdChars > 30 || passwordChars > 30)) {
    c.forced70 = true;
  } else if (integratedLogin && !EqualsNoCaseAscii(network, "DBNMPNTW") &&
             !EqualsNoCaseAscii(network, "DBMSRPCN")) {
    c.forced70 = true;
  }
  if (c.forced70)
    c.attempt = 0;
  else
    c.attempt = (tdsSetting.empty() || tdsSetting == u"7.0") ? 0 : 1;
  // Comes last so that it overrides the attempt chosen above. An empty value, or "off" in any
  // case, changes nothing.
  if (!appCompat.empty() && !EqualsNoCaseAscii(appCompat, "off")) {
    c.attempt = 1;
    c.appCompatible = true;
  }
  return c;
}
