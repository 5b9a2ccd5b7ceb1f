// The credentials-cache reader over cache files the test writes itself
// (today's Kerberos issues no DES tickets): both file versions, the
// ticket-granting ticket, service keys by name and type, and every error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/util/catalog_scope.h"
#include "tests/util/error_capture.h"
#include "util/security/wy_cred_cache.h"

namespace {

using Bytes = std::string;

// Most significant byte first, as the cache file stores its numbers. The cast to char drops higher
// bits, so be32 can pass v >> 16 unmasked.
Bytes be16(unsigned v) { return Bytes{static_cast<char>(v >> 8), static_cast<char>(v)}; }
Bytes be32(unsigned v) { return be16(v >> 16) + be16(v & 0xffff); }
// A length of four bytes, then the bytes with no closing zero: "alice" becomes 00 00 00 05 and
// five letters.
Bytes counted(const Bytes& s) { return be32(static_cast<unsigned>(s.size())) + s; }

// The order is name type, number of parts, realm, parts. The realm comes before the parts but is
// not in their number: alice in EXAMPLE.ORG is written with a count of 1.
Bytes principal(int version, const Bytes& realm, const std::vector<Bytes>& parts) {
  Bytes p = version >= 2 ? be32(1) : Bytes();
  p += be32(static_cast<unsigned>(parts.size())) + counted(realm);
  for (const Bytes& c : parts) p += counted(c);
  return p;
}

// The defaults make a ticket-granting ticket that the reader accepts: the client is the cache's
// default owner, the server is krbtgt for the same realm, and the key has the eight bytes of a DES
// key. Tests change single fields to leave that state.
struct Cred {
  std::vector<Bytes> client{"alice"};
  Bytes clientRealm = "EXAMPLE.ORG";
  std::vector<Bytes> server{"krbtgt", "EXAMPLE.ORG"};
  Bytes serverRealm = "EXAMPLE.ORG";
  unsigned type = 1;
  Bytes key = "KEY-8BYT";
  // This comes to 0x40600000. The bit masked out is the one that the "refused flag" row of
  // ErrorTable sets again to get error 2805.
  unsigned flags = 0x40e00000u & ~0x00800000u;
  Bytes ticket = "ticket-bytes";
};

Bytes credential(int version, const Cred& c) {
  Bytes b = principal(version, c.clientRealm, c.client) + principal(version, c.serverRealm, c.server);
  b += be16(c.type);
  // Version 3 holds the key type twice, version 4 once. A reader that mixed them up would take two
  // bytes of the type for part of the key's length.
  if (version == 3) b += be16(c.type);
  b += counted(c.key);
  // Four different times, so that a test can tell which slot it was given: times[0] is 100 and
  // when[1] is 200.
  b += be32(100) + be32(200) + be32(300) + be32(400);
  b += Bytes(1, '\0') + be32(c.flags);
  b += be32(1) + be16(2) + counted("\x7f\0\0\x01");  // one address
  b += be32(0);                                        // no authorisation data
  // The empty counted field is the second ticket. It closes the record, and the next credential
  // follows at once.
  b += counted(c.ticket) + counted("");
  return b;
}

Bytes cache(int version, const std::vector<Cred>& creds, const std::vector<Bytes>& owner = {"alice"}) {
  Bytes b{'\x05', static_cast<char>(version)};
  // The 12 is the size of what follows it: two bytes of tag, two of length and eight of data.
  if (version >= 4) b += be16(12) + be16(1) + be16(8) + Bytes(8, '\x11');  // one header tag
  b += principal(version, "EXAMPLE.ORG", owner);
  for (const Cred& c : creds) b += credential(version, c);
  return b;
}

// The client stays alice. Lookups pass just the second part of the server name, such as "host",
// without MSSQLSvc.
Cred service(const Bytes& name, unsigned type, const Bytes& key) {
  Cred c;
  c.server = {"MSSQLSvc", name};
  c.type = type;
  c.key = key;
  return c;
}

const uchar* U(const char* s) { return reinterpret_cast<const uchar*>(s); }

class CredCache : public ::testing::Test {
 protected:
  // The catalog is opened because tests look for words inside the error messages. mkstemp needs a
  // writable array, as it puts the real name in place of the X letters; the descriptor is closed
  // at once since write() opens the file by name.
  void SetUp() override {
    ASSERT_TRUE(catalog_.open());
    char name[] = "/tmp/marl_ccache_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void write(const Bytes& b) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  }
  // Reads the ticket-granting ticket from a fresh reader over bytes.
  int tgt(const Bytes& b, WyCredCache& cc, ulong realmCapacity = 64, ulong ticketCapacity = 64) {
    write(b);
    if (cc.init(U(path_.c_str())) != 0) return -1;
    return cc.getTicketGrantingTicket(realm, realmCapacity, &realmLength, client, sizeof client, &clientLength,
                                      ticket, ticketCapacity, &ticketLength, key, times);
  }
  CatalogScope catalog_;
  std::string path_;
  uchar realm[64], client[64], ticket[64], key[8];
  long realmLength = 0, clientLength = 0, times[4] = {};
  ulong ticketLength = 0;
};

TEST_F(CredCache, TicketGrantingTicketInBothVersions) {
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    ErrorCapture errors;
    WyCredCache cc;
    Cred t;
    t.type = 3;
    ASSERT_EQ(0, tgt(cache(version, {t}), cc));
    EXPECT_STREQ("EXAMPLE.ORG", reinterpret_cast<char*>(realm));
    EXPECT_EQ(11, realmLength);
    EXPECT_STREQ("alice", reinterpret_cast<char*>(client));
    EXPECT_EQ("ticket-bytes", std::string(reinterpret_cast<char*>(ticket), ticketLength));
    EXPECT_EQ("KEY-8BYT", std::string(reinterpret_cast<char*>(key), 8));
    EXPECT_EQ(100, times[0]);
    EXPECT_EQ(400, times[3]);
    EXPECT_EQ(version, cc.version);
    EXPECT_EQ(0u, errors.count());
  }
}

TEST_F(CredCache, SettingsEntriesBeforeTheTicketAreSkipped) {
  ErrorCapture errors;
  Cred setting;
  // Three parts, an empty key and type 0 would be errors in an ordinary credential, as ErrorTable
  // shows for the parts. The reader therefore has to recognise the entry and pass over it before
  // those checks.
  setting.server = {"krb5_ccache_conf_data", "pa_type", "krbtgt/EXAMPLE.ORG@EXAMPLE.ORG"};
  setting.serverRealm = "X-CACHECONF:";
  setting.type = 0;
  setting.key = "";
  setting.ticket = "2";
  WyCredCache cc;
  ASSERT_EQ(0, tgt(cache(4, {setting, Cred{}}), cc));
  EXPECT_EQ("ticket-bytes", std::string(reinterpret_cast<char*>(ticket), ticketLength));
}

TEST_F(CredCache, SessionKeysByNameAndType) {
  ErrorCapture errors;
  WyCredCache cc;
  // The ticket-granting ticket's own ticket holds the service's name: the
  // reader walks credentials, it does not search bytes.
  Cred t;
  t.ticket = Bytes("\x04", 1) + "host";
  ASSERT_EQ(0, tgt(cache(4, {t, service("host", 1, "ONE-KEY1"), service("host", 3, "TWO-KEY3")}), cc));
  uchar k[8];
  long when[4] = {};
  // Type 0 takes the first credential for the service, whatever its type. Type 3 below has to walk
  // past that one to reach the second.
  ASSERT_EQ(0, cc.getSessionKey(U("alice"), 5, U("host"), 4, 0, k, when));
  EXPECT_EQ("ONE-KEY1", std::string(reinterpret_cast<char*>(k), 8));
  EXPECT_EQ(200, when[1]);
  ASSERT_EQ(0, cc.getSessionKey(U("alice"), 5, U("host"), 4, 3, k, nullptr));
  EXPECT_EQ("TWO-KEY3", std::string(reinterpret_cast<char*>(k), 8));
  EXPECT_EQ(0u, errors.count());

  // The service is there but not with type 18, which is 2803, and the message names the type
  // wanted as well as a type found. An unknown client or service is 2795.
  EXPECT_EQ(1, cc.getSessionKey(U("alice"), 5, U("host"), 4, 18, k, nullptr));
  EXPECT_EQ(1, cc.getSessionKey(U("bob"), 3, U("host"), 4, 0, k, nullptr));
  EXPECT_EQ(1, cc.getSessionKey(U("alice"), 5, U("other"), 5, 0, k, nullptr));
  ASSERT_EQ((std::vector<unsigned long>{2803, 2795, 2795}), errors.numbers());
  EXPECT_NE(std::string::npos, errors.text(0).find("aes256-cts-hmac-sha1-96"));
  EXPECT_NE(std::string::npos, errors.text(0).find("des-cbc-md5"));
  EXPECT_NE(std::string::npos, errors.text(1).find("bob"));
  EXPECT_NE(std::string::npos, errors.text(2).find("other"));

  // Before the ticket-granting ticket was read the walk starts at the first
  // credential.
  WyCredCache fresh;
  ASSERT_EQ(0, fresh.init(U(path_.c_str())));
  ASSERT_EQ(0, fresh.getSessionKey(U("alice"), 5, U("host"), 4, 0, k, nullptr));
  EXPECT_EQ("ONE-KEY1", std::string(reinterpret_cast<char*>(k), 8));
}

TEST_F(CredCache, RewrittenFileIsReadAgain) {
  ErrorCapture errors;
  WyCredCache cc;
  ASSERT_EQ(0, tgt(cache(4, {Cred{}}), cc));
  Cred other;
  // Eight bytes, like the key it replaces. The ticket grows from 12 to 27 bytes, so the file's
  // size differs even when its time in seconds does not.
  other.key = "NEWKEY!!";
  other.ticket = "a longer ticket than before";
  write(cache(4, {other}));  // within the same second as a rule
  // init is not called again: the reader itself has to notice that the file has changed.
  ASSERT_EQ(0, cc.getTicketGrantingTicket(realm, sizeof realm, &realmLength, client, sizeof client, &clientLength,
                                          ticket, sizeof ticket, &ticketLength, key, nullptr));
  EXPECT_EQ("NEWKEY!!", std::string(reinterpret_cast<char*>(key), 8));

  // A service lookup after a rewrite walks the new file, not from where the
  // old file's ticket-granting ticket ended.
  Cred longer;
  // At 44 bytes this ticket is 17 longer than the last, so the place where the old one ended now
  // falls inside the first credential.
  longer.ticket = "a ticket longer still than the one before it";
  write(cache(4, {longer, service("host", 1, "SVC-KEY1")}));
  uchar k[8];
  ASSERT_EQ(0, cc.getSessionKey(U("alice"), 5, U("host"), 4, 0, k, nullptr));
  EXPECT_EQ("SVC-KEY1", std::string(reinterpret_cast<char*>(k), 8));
  EXPECT_EQ(0u, errors.count());
}

TEST_F(CredCache, ErrorTable) {
  // Starts from the accepted credential and applies one change, so that a row's error can be
  // traced to that change.
  auto with = [](auto change) {
    Cred c;
    change(c);
    return c;
  };
  const Bytes good = cache(4, {Cred{}});
  // A null inText leaves the message unchecked. Some rows also fix the order of checks: the AES
  // row has a wrong type and a 32-byte key and must give 2804, not the 2797 for length, and the
  // two-part client gives 2801 rather than the 2802 for another client.
  struct Case {
    const char* what;
    Bytes file;
    unsigned long error;
    const char* inText;
  } cases[] = {
      {"one byte", Bytes(1, '\x05'), 2796, "2 bytes needed, 1 held"},
      {"cut inside the credential", good.substr(0, good.size() - 30), 2796, nullptr},
      {"not a cache", Bytes("\x04\x04") + good.substr(2), 2799, nullptr},
      {"host-order version 2", Bytes("\x05\x02") + good.substr(2), 2799, nullptr},
      {"two-part default principal", cache(4, {Cred{}}, {"alice", "admin"}), 2800, "2"},
      {"two-part client", cache(4, {with([](Cred& c) { c.client = {"alice", "x"}; })}), 2801, nullptr},
      {"three-part server", cache(4, {with([](Cred& c) { c.server = {"krbtgt", "A", "B"}; })}), 2801, nullptr},
      {"other client", cache(4, {with([](Cred& c) { c.client = {"mallory"}; })}), 2802, "mallory"},
      {"other client realm", cache(4, {with([](Cred& c) { c.clientRealm = "EVIL.ORG"; })}), 2802, "EVIL.ORG"},
      {"not krbtgt", cache(4, {with([](Cred& c) { c.server = {"host", "EXAMPLE.ORG"}; })}), 2802, "krbtgt"},
      {"cross-realm", cache(4, {with([](Cred& c) { c.server = {"krbtgt", "OTHER.ORG"}; })}), 2802, "OTHER.ORG"},
      {"AES key", cache(4, {with([](Cred& c) { c.type = 18, c.key = Bytes(32, 'k'); })}), 2804,
       "aes256-cts-hmac-sha1-96"},
      {"DES key of 16 bytes", cache(4, {with([](Cred& c) { c.key = Bytes(16, 'k'); })}), 2797, "16"},
      {"refused flag", cache(4, {with([](Cred& c) { c.flags |= 0x00800000u; })}), 2805, nullptr},
      {"long ticket", cache(4, {with([](Cred& c) { c.ticket = Bytes(65, 't'); })}), 2798, "65"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ErrorCapture errors;
    WyCredCache cc;
    // 1 and not -1: init succeeds even on the one-byte file, and the error comes when the ticket
    // is asked for.
    EXPECT_EQ(1, tgt(k.file, cc));
    ASSERT_EQ(std::vector<unsigned long>{k.error}, errors.numbers());
    if (k.inText != nullptr) {
      EXPECT_NE(std::string::npos, errors.text(0).find(k.inText)) << errors.text(0);
    }
  }
  {
    ErrorCapture errors;
    WyCredCache cc;
    EXPECT_EQ(1, tgt(good, cc, 11));  // the realm and its zero need 12 bytes
    EXPECT_EQ(std::vector<unsigned long>{2798}, errors.numbers());
  }
  {
    ErrorCapture errors;
    WyCredCache never;  // no file opened: its status cannot be read
    EXPECT_EQ(1, never.getTicketGrantingTicket(realm, sizeof realm, &realmLength, client, sizeof client,
                                               &clientLength, ticket, sizeof ticket, &ticketLength, key, nullptr));
    EXPECT_EQ(std::vector<unsigned long>{2794}, errors.numbers());
  }
  {
    ErrorCapture errors;
    WyCredCache cc;
    // The key has 16 bytes and k has room for 8, so it must be refused, not copied. Reading the
    // ticket-granting ticket still succeeds, as the bad key is in a later credential.
    Cred s = service("host", 1, "LONG-KEY-16BYTES");
    ASSERT_EQ(0, tgt(cache(4, {Cred{}, s}), cc));
    uchar k[8];
    EXPECT_EQ(1, cc.getSessionKey(U("alice"), 5, U("host"), 4, 0, k, nullptr));
    EXPECT_EQ(std::vector<unsigned long>{2797}, errors.numbers());
  }
}

TEST(CredCacheNames, EncryptionTypes) {
  // The buffer serves types without a name, which are written as digits. "arcfour-hmac-md5" has 16
  // letters and would not fit, so a known name has to come from elsewhere.
  char buffer[12];
  EXPECT_STREQ("des-cbc-crc", encryptionTypeToString(1, buffer));
  EXPECT_STREQ("arcfour-hmac-md5", encryptionTypeToString(23, buffer));
  EXPECT_STREQ("7", encryptionTypeToString(7, buffer));
  EXPECT_STREQ("7", buffer);
}

}  // namespace
