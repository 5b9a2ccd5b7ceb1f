// NTLM: message layouts, the challenge parser's errors, the published
// NTLMv1/NTLMv2 vectors with a fixed client challenge and time, and a
// server-side check of a whole AUTHENTICATE message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/util/error_capture.h"
#include "util/security/library_ciphers.h"
#include "util/security/ntlm_messages.h"
#include "util/security/wy_ntlm_domain.h"

namespace {

using Bytes = std::vector<uchar>;

// Spaces may stand only between whole bytes, since digits are taken in pairs from the current
// position. A single digit left at the end is dropped.
Bytes hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<uchar>(std::stoi(h.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

Bytes slice(const uchar* p, size_t n) { return Bytes(p, p + n); }

// Widens each char to one unit, so the texts must be ASCII.
std::u16string u(const char* s) { return std::u16string(s, s + std::strlen(s)); }
// Borrows the string's own zero-ended storage. The string must outlive the pointer, which is why
// callers keep their names in variables.
const ushort* units(const std::u16string& s) { return reinterpret_cast<const ushort*>(s.c_str()); }

// A plain buffer holding text, as an owner hands user and password over.
struct Plain {
  // len makes the buffer plain with room for the text, and the units are then copied in as 2 bytes
  // each. An empty text still goes through len(0), giving an empty buffer in plain mode.
  explicit Plain(const std::u16string& s) {
    buffer.len(s.size());
    if (!s.empty()) std::memcpy(buffer.buffer, s.data(), 2 * s.size());
  }
  WyMemoryBuffer buffer;
};

// The byte order of names in the messages, low byte first whatever the host: 'U' (0x55) becomes 55
// 00.
Bytes le16(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<uchar>(c & 0xff));
    b.push_back(static_cast<uchar>(c >> 8));
  }
  return b;
}

// The bytes are promoted to int, so the top one is cast first: a value such as 0xe2 shifted by 24
// would not fit an int. The caller makes sure that at + 3 is inside b.
uint32_t rd32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t rd16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// The CHALLENGE_MESSAGE of the protocol documentation's examples: server
// challenge 0123456789abcdef, target "Server", AV pairs NbDomainName
// "Domain" and NbComputerName "Server".
const char* kChallengeHex =
    "4e544c4d53535000 02000000 0c000c00 38000000 33828ae2 0123456789abcdef 0000000000000000"
    " 24002400 44000000 060070170000000f"
    " 530065007200760065007200"
    " 02000c00 44006f006d00610069006e00 01000c00 530065007200760065007200 00000000";

// Builds a fresh copy on each call, so a test can change bytes freely. The message is 104 bytes: a
// 56-byte header, the target name (12) at 0x38 and the target information (36) at 0x44.
Bytes challengeBytes() {
  std::string h;
  for (char c : std::string(kChallengeHex))
    if (c != ' ') h += c;
  return hex(h);
}

const Bytes kClientChallenge = hex("aaaaaaaaaaaaaaaa");
const Bytes kRandomSessionKey = hex("55555555555555555555555555555555");

// Runs the client's side in its required order: permission for v1, credentials, fixed inputs,
// challenge, response. Tests then read the results from auth. The constructor uses EXPECT because
// the ASSERT macros return from the function, which a constructor doesn't allow.
struct Exchange {
  Exchange(const char* password, int allowV1, int forceV2)
      : user(u("User")), pass(u(password)) {
    // Must come before initialize, after which the mode is already settled.
    auth.setAllowNTLMv1(allowV1);
    EXPECT_EQ(0, auth.initialize(&user.buffer, &pass.buffer, units(domain), 6, units(workstation), 8, forceV2));
    // Replaces the values that otherwise differ on each run (client challenge, time, session key),
    // so the responses can be compared with published ones. It has to precede computeNTLMResponse,
    // which uses them.
    auth.fixInputs(kClientChallenge.data(), 0, kRandomSessionKey.data());
    // A local is enough here, as the parser keeps copies of what it reads.
    Bytes c = challengeBytes();
    EXPECT_EQ(0, challenge.parseBytes(c.data(), static_cast<uint32_t>(c.size())));
    EXPECT_EQ(0, auth.setChallengeMessage(&challenge));
    EXPECT_EQ(0, auth.computeNTLMResponse());
  }
  // 4096 bytes are ample for these short names; the result is then cut to the length getBytes
  // reports.
  Bytes message() {
    Bytes out(4096);
    uint64_t n = 0;
    EXPECT_EQ(0, auth.getBytes(out.data(), out.size(), &n));
    out.resize(n);
    return out;
  }
  std::u16string domain = u("Domain"), workstation = u("COMPUTER");
  Plain user, pass;
  NTLMChallengeMessage challenge;
  NTLMAuthenticateMessage auth;
};

TEST(Ntlm, NegotiateLayoutUpperCasesItsTexts) {
  ErrorCapture errors;
  NTLMNegotiateMessage m;
  std::u16string d = u("abc"), w = u("xyz");
  ASSERT_EQ(0, m.initialize(units(d), 3, units(w), 3));
  uchar out[128];
  uint64_t n = 0;
  ASSERT_EQ(0, m.getBytes(out, sizeof out, &n));
  // The header is 40 bytes (0x28). The domain's 6 bytes start there and the workstation's 6 follow
  // at 0x2e. Each field gives its length twice and then its offset.
  EXPECT_EQ(hex("4e544c4d53535000 01000000 b7b208e2 06000600 28000000 06000600 2e000000 0501280a 0000000f"
                " 410042004300 580059005a00"),
            slice(out, n));
  NTLMNegotiateMessage missing;
  EXPECT_EQ(1, missing.initialize(nullptr, 0, units(w), 3));
  EXPECT_EQ(1, missing.initialize(units(d), 3, nullptr, 0));
  // The missing domain reports 2832 and the missing workstation 2815, in the order of the calls.
  EXPECT_EQ((std::vector<unsigned long>{2832, 2815}), errors.numbers());
}

TEST(Ntlm, ChallengeParsesTheDocumentedMessage) {
  ErrorCapture errors;
  Bytes c = challengeBytes();
  NTLMChallengeMessage m;
  ASSERT_EQ(0, m.parseBytes(c.data(), static_cast<uint32_t>(c.size())));
  // The flags are stored low byte first: 33 82 8a e2 reads as 0xe28a8233.
  EXPECT_EQ(0xe28a8233u, m.negotiateFlags);
  EXPECT_EQ(hex("0123456789abcdef"), slice(m.serverChallenge, 8));
  EXPECT_EQ(u("Server"), std::u16string(reinterpret_cast<char16_t*>(m.targetName.units), m.targetName.length));
  EXPECT_EQ(u("Domain"), std::u16string(reinterpret_cast<char16_t*>(m.nbDomainName.units), m.nbDomainName.length));
  EXPECT_EQ(u("Server"),
            std::u16string(reinterpret_cast<char16_t*>(m.nbComputerName.units), m.nbComputerName.length));
  // Two pairs of a 4-byte head and 12 bytes of text, plus the 4-byte end pair: 16 + 16 + 4 = 36.
  EXPECT_EQ(36, m.targetInfoLength);
  EXPECT_EQ(slice(c.data() + 0x44, 36), slice(m.targetInfo, 36));
  EXPECT_EQ(0u, errors.count());

  // Every value kept is a copy: the caller's bytes may go.
  std::fill(c.begin(), c.end(), 0);
  EXPECT_EQ(u("Domain"), std::u16string(reinterpret_cast<char16_t*>(m.nbDomainName.units), m.nbDomainName.length));
}

TEST(Ntlm, ChallengeParserErrors) {
  const Bytes good = challengeBytes();
  // Each case writes bytes over the good message at the offset at, then shortens the message to
  // cutTo unless that is -1. Numbers in the bytes are low byte first: ff00 at 0x0c makes the
  // target name 255 bytes long, and 00100000 is the offset 4096, both beyond a message of 104
  // bytes. Cutting to 0x64 (100) removes just the 4-byte end pair.
  struct Case {
    const char* what;
    size_t at;
    Bytes bytes;
    long cutTo;
    unsigned long error;
  } cases[] = {
      {"signature", 0, hex("58"), -1, 2820},
      {"message type", 8, hex("03"), -1, 2820},
      {"revision 14", 0x37, hex("0e"), -1, 2820},
      {"header cut short", 0, {}, 40, 2813},
      {"target name longer than the message", 0x0c, hex("ff00"), -1, 2813},
      {"target name offset beyond the end", 0x10, hex("00100000"), -1, 2813},
      {"target info longer than the message", 0x28, hex("00010001"), -1, 2813},
      {"target info offset beyond the end", 0x2c, hex("00100000"), -1, 2813},
      {"AV pair single host", 0x44, hex("0800"), -1, 2835},
      {"AV pair id above 10", 0x44, hex("0b00"), -1, 2821},
      {"AV list without its end", 0, {}, 0x64, 2813},
      {"AV text longer than the message", 0x46, hex("fe7f"), -1, 2813},
      {"channel bindings longer than the message", 0x44, hex("0a00fe7f"), -1, 2813},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ErrorCapture errors;
    Bytes b = good;
    // The copy has no bounds check, so a patch must fit into the 104 bytes of the good message.
    std::copy(k.bytes.begin(), k.bytes.end(), b.begin() + static_cast<long>(k.at));
    if (k.cutTo >= 0) b.resize(static_cast<size_t>(k.cutTo));
    NTLMChallengeMessage m;
    EXPECT_EQ(1, m.parseBytes(b.data(), static_cast<uint32_t>(b.size())));
    // Exactly one error for each case: the parser stops at the first fault and doesn't report it
    // twice.
    EXPECT_EQ(std::vector<unsigned long>{k.error}, errors.numbers());
  }
  // Without NEGOTIATE_TARGET_INFO the target information is never read.
  ErrorCapture errors;
  Bytes b = good;
  // The flags start at 0x14, so the top bit of byte 0x16 is bit 23 of the flags, the one that
  // announces target information. The offset is then set to 65535, far beyond the end, and parsing
  // succeeds only if that field is left alone.
  b[0x16] &= 0x7f;
  b[0x2c] = 0xff;
  b[0x2d] = 0xff;
  NTLMChallengeMessage m;
  EXPECT_EQ(0, m.parseBytes(b.data(), static_cast<uint32_t>(b.size())));
  EXPECT_EQ(nullptr, m.targetInfo);
}

TEST(Ntlm, ChallengeFlagsTheClientRefuses) {
  // Starting from flags the client accepts, each case clears or sets a single named flag, so the
  // error belongs to that flag alone. Two different session key flags share the error 2826.
  struct Case {
    uint32_t clear, set;
    unsigned long error;
  } cases[] = {
      {kNtlmKeyExch, 0, 2824},          {kNtlmNegotiate128, 0, 2825},   {0, kNtlmNonNtSessionKey, 2826},
      {0, kNtlmIdentify, 2827},         {kNtlmExtendedSecurity, 0, 2828}, {0, kNtlmAnonymous, 2829},
      {0, kNtlmLmKey, 2826},
  };
  for (const Case& k : cases) {
    ErrorCapture errors;
    NTLMChallengeMessage c;
    // The flags are set directly, without parsing, because setChallengeMessage is to judge them by
    // themselves.
    c.negotiateFlags = (0xe28a8233u & ~k.clear) | k.set;
    NTLMAuthenticateMessage a;
    EXPECT_EQ(1, a.setChallengeMessage(&c));
    EXPECT_EQ(std::vector<unsigned long>{k.error}, errors.numbers());
  }
  NTLMChallengeMessage c;
  NTLMAuthenticateMessage a;
  c.negotiateFlags = 0xe28a8233u;
  EXPECT_EQ(0, a.setChallengeMessage(&c));
  // The client's flags are not an echo of the server's: from 0xe28a8233 the bits 0x00020002 are
  // dropped and 0x4 is added.
  EXPECT_EQ(0xE2888235u, a.negotiateFlags);
  c.negotiateFlags &= ~kNtlmNegotiate56;
  EXPECT_EQ(0, a.setChallengeMessage(&c));
  // Without the 56-bit flag in the challenge the top bit goes too, 0xE2 becoming 0x62. The same
  // object is used again, so each challenge replaces the earlier flags instead of adding to them.
  EXPECT_EQ(0x62888235u, a.negotiateFlags);
}

TEST(Ntlm, PublishedNtlmV2Vectors) {
  ErrorCapture errors;
  Exchange x("Password", 0, 0);
  ASSERT_EQ(0, x.auth.mode);
  uchar key[16];
  // The NTLMv2 response key, made from the password hash, the upper-cased user name and the
  // domain; the verifier test below rebuilds it step by step.
  ASSERT_EQ(0, x.auth.NTOWFv2(key));
  EXPECT_EQ(hex("0c868a403bfd7a93a3001ef22ef02e3f"), slice(key, 16));
  EXPECT_EQ(hex("68cd0ab851e51c96aabc927bebef6a1c"), slice(x.auth.ntResponse, 16));
  // The LMv2 response is a 16-byte proof followed by the 8-byte client challenge.
  EXPECT_EQ(hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"), slice(x.auth.lmResponse, 24));
  EXPECT_EQ(hex("8de40ccadbc14a82f15cb0ad0de95ca3"), slice(x.auth.sessionBaseKey, 16));
  // sessionKey is the fixed random session key after RC4, the form that is sent; the verifier test
  // turns it back.
  EXPECT_EQ(hex("c5dad2544fc9799094ce1ce90bc9d03e"), slice(x.auth.sessionKey, 16));
  // The response carries the target information as received, 48 bytes more.
  EXPECT_EQ(36 + 48, x.auth.ntResponseLength);
  // The target information starts at 44 in the response: 16 bytes of proof and 28 fixed bytes. Its
  // 36 bytes end at 80, and 4 more close the 84.
  EXPECT_EQ(slice(x.challenge.targetInfo, 36), slice(x.auth.ntResponse + 44, 36));
  EXPECT_EQ(0u, errors.count());
}

TEST(Ntlm, PublishedNtlmV1VectorsOnlyWhenAllowed) {
  ErrorCapture errors;
  Exchange x("Password", 1, 0);
  ASSERT_EQ(1, x.auth.mode);
  uchar hash[16];
  ASSERT_EQ(0, x.auth.NTOWFv1(hash));
  EXPECT_EQ(hex("a4f49c406510bdcab6824ee7c30fd852"), slice(hash, 16));
  EXPECT_EQ(hex("7537f803ae367128ca458204bde7caf81e97ed2683267232"), slice(x.auth.ntResponse, 24));
  // With v1 and extended session security the LM response carries no proof, just the client
  // challenge padded with zeros to 24 bytes.
  EXPECT_EQ(hex("aaaaaaaaaaaaaaaa00000000000000000000000000000000"), slice(x.auth.lmResponse, 24));
  EXPECT_EQ(hex("d87262b0cde4b1cb7499becccdf10784"), slice(x.auth.sessionBaseKey, 16));
  EXPECT_EQ(hex("ebfa8ba25ff8e3edded64866525eacfb"), slice(x.auth.keyExchangeKey, 16));

  // The mode: NTLMv2 unless v1 is allowed, the password is at most 14 units
  // and v2 is not forced.
  struct Case {
    const char* password;
    int allow, force, mode;
  } cases[] = {{"Password", 0, 0, 0},
               {"fourteen-chars", 1, 0, 1},
               {"fifteen-chars!!", 1, 0, 0},
               {"Password", 1, 1, 0}};
  for (const Case& k : cases) {
    Plain user(u("User")), pass(u(k.password));
    NTLMAuthenticateMessage a;
    a.setAllowNTLMv1(k.allow);
    // The authenticate message takes a null domain and workstation, unlike the negotiate message,
    // which refuses them.
    ASSERT_EQ(0, a.initialize(&user.buffer, &pass.buffer, nullptr, 0, nullptr, 0, k.force));
    EXPECT_EQ(k.mode, a.mode) << k.password;
  }
}

// The server's side: the fields of the AUTHENTICATE message, the proof of
// the NTLMv2 response and the exported session key after RC4.
TEST(Ntlm, VerifierAcceptsTheAuthenticateMessage) {
  ErrorCapture errors;
  Exchange x("Password", 0, 0);
  Bytes m = x.message();
  // An ASSERT, since the reads of the 72-byte header below have no bounds check.
  ASSERT_GE(m.size(), 72u);
  EXPECT_EQ(hex("4e544c4d53535000 03000000"), slice(m.data(), 12));
  struct Field {
    uint16_t length;
    uint32_t offset;
  };
  // A field is 8 bytes: the length at its start and the offset 4 bytes on. The second copy of the
  // length in between is skipped.
  auto field = [&](size_t at) { return Field{rd16(m, at), rd32(m, at + 4)}; };
  Field lm = field(12), nt = field(20), dom = field(28), usr = field(36), ws = field(44), key = field(52);
  // The payload follows the header without gaps, each part starting where the one before it ends,
  // and the session key is the last 16 bytes of the message.
  EXPECT_EQ(72u, lm.offset);
  EXPECT_EQ(lm.offset + lm.length, nt.offset);
  EXPECT_EQ(nt.offset + nt.length, dom.offset);
  EXPECT_EQ(dom.offset + dom.length, usr.offset);
  EXPECT_EQ(usr.offset + usr.length, ws.offset);
  EXPECT_EQ(ws.offset + ws.length, key.offset);
  EXPECT_EQ(16, key.length);
  EXPECT_EQ(m.size(), key.offset + 16u);
  EXPECT_EQ(0xE2888235u, rd32(m, 60));
  EXPECT_EQ(hex("0501280a0000000f"), slice(m.data() + 64, 8));
  EXPECT_EQ(le16(u("Domain")), slice(m.data() + dom.offset, dom.length));
  EXPECT_EQ(le16(u("User")), slice(m.data() + usr.offset, usr.length));
  EXPECT_EQ(le16(u("COMPUTER")), slice(m.data() + ws.offset, ws.length));

  // Used just to reach the hash and cipher functions, so that the checks below are computed apart
  // from NTLMAuthenticateMessage.
  AESwCBCEncryptor lib;
  ASSERT_EQ(0, lib.initialize());
  WyCipherCallMapper* c = lib.getCipherMapper();
  auto hmac = [&](const Bytes& k, const Bytes& data) {
    Bytes out(16);
    unsigned n = 0;
    c->hmac(c->evp_md5(), k.data(), static_cast<int>(k.size()), data.data(), data.size(), out.data(), &n);
    return out;
  };
  Bytes pw = le16(u("Password")), ntHash(16);
  c->md4(pw.data(), pw.size(), ntHash.data());
  // Only the user name is upper-cased for the key. The domain enters as given, and the message
  // itself carries "User" unchanged.
  Bytes id = le16(u("USERDomain"));
  Bytes responseKey = hmac(ntHash, id);
  Bytes response = slice(m.data() + nt.offset, nt.length);
  Bytes proofInput = hex("0123456789abcdef");
  // The proof covers the server challenge and everything in the response after the proof itself,
  // so its first 16 bytes are left out.
  proofInput.insert(proofInput.end(), response.begin() + 16, response.end());
  Bytes proof = hmac(responseKey, proofInput);
  EXPECT_EQ(proof, slice(response.data(), 16));
  // The LMv2 response ends in the client challenge inside the NT response.
  EXPECT_EQ(slice(response.data() + 32, 8), slice(m.data() + lm.offset + 16, 8));
  // The key exchange key is the HMAC of the proof under the same response key. A server can
  // compute it from the message and the password hash.
  Bytes exchangeKey = hmac(responseKey, proof), exported(16);
  RC4KeyState state{};
  c->rc4_set_key(&state, 16, exchangeKey.data());
  // RC4 is its own inverse, so running it with the same key over the sent bytes gives back the
  // session key the client chose.
  c->rc4(&state, 16, m.data() + key.offset, exported.data());
  EXPECT_EQ(kRandomSessionKey, exported);
  EXPECT_EQ(0u, errors.count());
}

TEST(Ntlm, ResponseWithoutTargetInformation) {
  // The header still names 36 bytes of target information, but the flag
  // says there is none: the response carries none.
  ErrorCapture errors;
  Bytes c = challengeBytes();
  c[0x16] &= 0x7f;
  NTLMChallengeMessage challenge;
  ASSERT_EQ(0, challenge.parseBytes(c.data(), static_cast<uint32_t>(c.size())));
  Plain user(u("User")), pass(u("Password"));
  NTLMAuthenticateMessage a;
  ASSERT_EQ(0, a.initialize(&user.buffer, &pass.buffer, nullptr, 0, nullptr, 0, 0));
  ASSERT_EQ(0, a.setChallengeMessage(&challenge));
  ASSERT_EQ(0, a.computeNTLMResponse());
  // The fixed part alone: the 84 bytes of the full response less the 36 of target information.
  EXPECT_EQ(48, a.ntResponseLength);
  EXPECT_EQ(0u, errors.count());
}

// fixInputs is not called here, so computeNTLMResponse has to make both values itself. The
// credentials and the challenge are the same in both rounds, which leaves those values as the only
// source of a difference.
TEST(Ntlm, FreshClientChallengeAndSessionKeyEachTime) {
  ErrorCapture errors;
  Plain user(u("User")), pass(u("Password"));
  Bytes c = challengeBytes();
  NTLMChallengeMessage challenge;
  ASSERT_EQ(0, challenge.parseBytes(c.data(), static_cast<uint32_t>(c.size())));
  Bytes seen[2], keys[2];
  for (int i = 0; i < 2; ++i) {
    NTLMAuthenticateMessage a;
    ASSERT_EQ(0, a.initialize(&user.buffer, &pass.buffer, nullptr, 0, nullptr, 0, 0));
    ASSERT_EQ(0, a.setChallengeMessage(&challenge));
    ASSERT_EQ(0, a.computeNTLMResponse());
    seen[i] = slice(a.lmResponse + 16, 8);
    keys[i] = slice(a.exportedSessionKey, 16);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(keys[0], keys[1]);
}

TEST(Ntlm, SecurityServiceDrivesTheExchange) {
  std::u16string d = u("dom"), w = u("ws");
  Plain user(u("User")), pass(u("Password")), empty(u(""));
  {
    ErrorCapture errors;
    WyNTLMDomain s;
    // The length -3 marks a zero-ended text. The empty password is refused before the negotiate
    // message takes the domain, so that stays null.
    EXPECT_EQ(1, s.initialize(&user.buffer, &empty.buffer, units(d), -3, units(w), -3, 0));
    EXPECT_EQ(std::vector<unsigned long>{2834}, errors.numbers());
    EXPECT_EQ(nullptr, s.negotiate.domain);
  }
  ErrorCapture errors;
  WyNTLMDomain s;
  ASSERT_EQ(0, s.initialize(&user.buffer, &pass.buffer, units(d), -3, units(w), -3, 0));
  // A null service name is accepted in both overloads; the casts pick which one is called.
  EXPECT_EQ(0, s.setServicePrincipalName(static_cast<const uchar*>(nullptr)));
  EXPECT_EQ(0, s.setServicePrincipalName(static_cast<const ushort*>(nullptr)));
  uchar out[512];
  uint64_t n = 0;
  // No input token means the first step and yields NEGOTIATE; with a challenge as input the same
  // call yields AUTHENTICATE.
  ASSERT_EQ(0, s.getSecurityToken(nullptr, 0, out, sizeof out, &n, nullptr));
  // The header of 40 bytes, then "DOM" (6) and "WS" (4), upper-cased.
  EXPECT_EQ(40u + 10u, n);
  EXPECT_EQ(le16(u("DOMWS")), slice(out + 40, 10));

  Bytes c = challengeBytes();
  c[0x16] &= ~0x08;  // no extended session security
  EXPECT_EQ(1, s.getSecurityToken(c.data(), c.size(), out, sizeof out, &n, nullptr));
  EXPECT_EQ(std::vector<unsigned long>{2828}, errors.numbers());
  c = challengeBytes();
  // A refused challenge leaves the service usable: the good one is answered without another
  // initialize.
  ASSERT_EQ(0, s.getSecurityToken(c.data(), c.size(), out, sizeof out, &n, nullptr));
  EXPECT_EQ(3u, rd32(slice(out, n), 8));
  // This service has no final handshake step; the call is refused with 2738 even though the
  // challenge is a good one.
  EXPECT_EQ(1, s.hiveFinalHandShake(c.data(), c.size(), out, sizeof out, &n));
  EXPECT_EQ((std::vector<unsigned long>{2828, 2738}), errors.numbers());
}

// The longest user name the message carries goes through whole; a longer
// one is refused before anything is copied of it (a 16-bit cut of its
// length once sized a buffer that the whole name was then read into). Every
// token goes out whole or not at all: a buffer short by even one byte gets
// nothing and 2766, never a cut token that looks like a whole one.
TEST(Ntlm, LongUserNamesAndShortBuffers) {
  const std::u16string d = u("dom"), w = u("ws");
  const Bytes challenge = challengeBytes();
  // The refused lengths include some that look harmless once cut to 16 bits: 131073 and 65537
  // would both become 1, and 65536 would become 0.
  struct Case {
    size_t userUnits;
    bool accepted;
  } cases[] = {{131073, false}, {65537, false},           {65536, false},
               {65535, false},  {kNtlmMaxUserUnits + 1, false}, {kNtlmMaxUserUnits, true},
               {1, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE("user name of " + std::to_string(k.userUnits) + " units");
    // Not all one letter: the name upper-cased must be the one sent.
    std::u16string name(k.userUnits, u'a');
    for (size_t i = 0; i < name.size(); i += 7) name[i] = u'Q';
    Plain user(name), pass(u("Password"));
    ErrorCapture errors;
    WyNTLMDomain s;
    if (!k.accepted) {
      EXPECT_EQ(1, s.initialize(&user.buffer, &pass.buffer, units(d), -3, units(w), -3, 0));
      EXPECT_EQ(std::vector<unsigned long>{2813}, errors.numbers());
      EXPECT_EQ(nullptr, s.authenticate.user);
      // Nothing to answer a challenge with.
      Bytes out(1 << 20);
      // The output has ample room, so the refusal can only come from the failed initialize.
      uint64_t n = 7;
      EXPECT_EQ(1, s.getSecurityToken(challenge.data(), challenge.size(), out.data(), out.size(), &n, nullptr));
      continue;
    }
    ASSERT_EQ(0, s.initialize(&user.buffer, &pass.buffer, units(d), -3, units(w), -3, 0));
    // The first token: 40-byte header, domain and workstation.
    const uint64_t negotiateLength = 40 + 2 * (d.size() + w.size());
    // The second: 72-byte header, LMv2 response (24), NTLMv2 response
    // (target information + 48), the three names and the session key.
    const uint64_t authenticateLength = 72 + 24 + (36 + 48) + 2 * (d.size() + name.size() + w.size()) + 16;
    for (uint64_t size : {uint64_t(0), uint64_t(20), negotiateLength - 1, negotiateLength, negotiateLength + 1}) {
      SCOPED_TRACE("NEGOTIATE into " + std::to_string(size) + " bytes");
      ErrorCapture inner;
      // Exactly the capacity: the sanitizer sees any write past it.
      std::vector<uchar> out(size);
      // Starts at 7 so that the 0 expected after a failure must have been written by the call.
      uint64_t n = 7;
      const int rc = s.getSecurityToken(nullptr, 0, out.data(), size, &n, nullptr);
      if (size >= negotiateLength) {
        EXPECT_EQ(0, rc);
        EXPECT_EQ(negotiateLength, n);
        EXPECT_EQ(0u, inner.count());
      } else {
        EXPECT_EQ(1, rc);
        EXPECT_EQ(0u, n);
        EXPECT_EQ(std::vector<unsigned long>{2766}, inner.numbers());
      }
    }
    // The same service answers every round, so a call that fails for lack of room must not spoil
    // the next one.
    for (uint64_t size : {uint64_t(0), uint64_t(20), authenticateLength - 1, authenticateLength}) {
      SCOPED_TRACE("AUTHENTICATE into " + std::to_string(size) + " bytes");
      ErrorCapture inner;
      std::vector<uchar> out(size);
      uint64_t n = 7;
      const int rc = s.getSecurityToken(challenge.data(), challenge.size(), out.data(), size, &n, nullptr);
      if (size < authenticateLength) {
        EXPECT_EQ(1, rc);
        EXPECT_EQ(0u, n);
        EXPECT_EQ(std::vector<unsigned long>{2766}, inner.numbers());
        continue;
      }
      ASSERT_EQ(0, rc);
      ASSERT_EQ(authenticateLength, n);
      // The user name field holds the whole name, upper-cased only in the
      // response key.
      const Bytes m(out.begin(), out.end());
      // The field counts bytes, not units, and has 16 bits, so twice the longest name has to stay
      // below 65536.
      EXPECT_EQ(2 * name.size(), rd16(m, 36));
      EXPECT_EQ(le16(name), slice(m.data() + rd32(m, 40), 2 * name.size()));
    }
    // A null buffer is no place for a token either.
    ErrorCapture inner;
    uint64_t n = 7;
    // The size given would be enough, so the null pointer alone causes the refusal.
    EXPECT_EQ(1, s.getSecurityToken(nullptr, 0, nullptr, negotiateLength, &n, nullptr));
    EXPECT_EQ(std::vector<unsigned long>{2766}, inner.numbers());
  }
}

// Domain and workstation names: the longest the messages carry goes
// through whole in both; a longer one (as a zero-ended text or an explicit
// 16-bit length) or a length below 0 is refused before either message takes
// anything, never cut to its low 16 bits.
TEST(Ntlm, LongDomainAndWorkstationNames) {
  const Bytes challenge = challengeBytes();
  // zeroEnded passes -3 as the length and ignores explicitUnits; otherwise explicitUnits is
  // passed. Cut to 16 bits, 65539 would look like a name of 3 units and 65536 like an empty one,
  // while 40000 would turn negative as a signed length.
  struct Case {
    size_t units;
    bool zeroEnded;
    int16_t explicitUnits;
    bool accepted;
  } cases[] = {{65539, true, 0, false},
               {65536, true, 0, false},
               {40000, true, 0, false},
               {32768, true, 0, false},
               {kNtlmMaxUserUnits + 1, true, 0, false},
               {kNtlmMaxUserUnits, true, 0, true},
               {3, true, 0, true},
               {30000, false, 30000, false},
               {kNtlmMaxUserUnits + 1, false, int16_t(kNtlmMaxUserUnits + 1), false},
               {5, false, -1, false},
               {5, false, 5, true}};
  // Each case runs once as the domain and once as the workstation, with the short "ws" in the
  // other place, so both names are held to the same limit.
  for (const bool workstationLong : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(workstationLong ? "workstation" : "domain") + " of " + std::to_string(k.units) +
                   " units, length " + (k.zeroEnded ? "-3" : std::to_string(k.explicitUnits)));
      std::u16string name(k.units, u'n');
      const std::u16string other = u("ws");
      const int16_t length = k.zeroEnded ? int16_t(-3) : k.explicitUnits;
      Plain user(u("User")), pass(u("Password"));
      ErrorCapture errors;
      WyNTLMDomain s;
      const ushort* d = workstationLong ? units(other) : units(name);
      const ushort* w = workstationLong ? units(name) : units(other);
      const int16_t dl = workstationLong ? int16_t(-3) : length;
      const int16_t wl = workstationLong ? length : int16_t(-3);
      if (!k.accepted) {
        EXPECT_EQ(1, s.initialize(&user.buffer, &pass.buffer, d, dl, w, wl, 0));
        EXPECT_EQ(std::vector<unsigned long>{2813}, errors.numbers());
        // Neither message has taken anything, even when the workstation is the bad name and the
        // domain was fine.
        EXPECT_EQ(nullptr, s.authenticate.user);
        EXPECT_EQ(nullptr, s.negotiate.domain);
        Bytes out(1 << 20);
        uint64_t n = 7;
        EXPECT_EQ(1, s.getSecurityToken(challenge.data(), challenge.size(), out.data(), out.size(), &n, nullptr));
        continue;
      }
      ASSERT_EQ(0, s.initialize(&user.buffer, &pass.buffer, d, dl, w, wl, 0));
      // An explicit length decides how many units are sent; a zero-ended name is measured.
      const size_t nameUnits = k.zeroEnded ? k.units : size_t(k.explicitUnits);
      const size_t domainUnits = workstationLong ? other.size() : nameUnits;
      const size_t workstationUnits = workstationLong ? nameUnits : other.size();
      Bytes out(1 << 20);
      uint64_t n = 0;
      ASSERT_EQ(0, s.getSecurityToken(nullptr, 0, out.data(), out.size(), &n, nullptr));
      EXPECT_EQ(40 + 2 * (domainUnits + workstationUnits), n);
      // In NEGOTIATE the domain's length is at 16, after the signature (8), the type (4) and the
      // flags (4). It is in bytes, hence twice the units.
      EXPECT_EQ(2 * domainUnits, rd16(Bytes(out.begin(), out.begin() + long(n)), 16));
      ASSERT_EQ(0, s.getSecurityToken(challenge.data(), challenge.size(), out.data(), out.size(), &n, nullptr));
      const Bytes m(out.begin(), out.begin() + long(n));
      EXPECT_EQ(2 * domainUnits, rd16(m, 28));
      EXPECT_EQ(2 * workstationUnits, rd16(m, 44));
    }
  }
}

TEST(Ntlm, FlagNames) {
  WyStringW text;
  // The names run from the highest set bit to the lowest, and each is followed by '|', the last
  // one included. The 15 set bits of this value give 15 names.
  concatNegotiateFlags(0xE208B2B7u, &text);
  std::string narrow;
  // The flag names are ASCII, so dropping the high byte of each unit loses nothing.
  for (ulong i = 0; i < text.length; ++i) narrow += static_cast<char>(text.buffer[i]);
  EXPECT_EQ(
      "NEGOTIATE_56|NEGOTIATE_KEY_EXCH|NEGOTIATE_128|NEGOTIATE_VERSION|NEGOTIATE_EXTENDED_SESSIONSECURITY|"
      "NEGOTIATE_ALWAYS_SIGN|NEGOTIATE_OEM_WORKSTATION_SUPPLIED|NEGOTIATE_OEM_DOMAIN_SUPPLIED|NEGOTIATE_NTLM|"
      "NEGOTIATE_LM_KEY|NEGOTIATE_SEAL|NEGOTIATE_SIGN|REQUEST_TARGET|NEGOTIATE_OEM|NEGOTIATE_UNICODE|",
      narrow);
}

}  // namespace
