// The client side of NTLM: the NEGOTIATE message, the parser of the
// server's CHALLENGE message and the AUTHENTICATE message with its responses
// (NTLMv2; the NTLM2 session response of NTLMv1 only when explicitly
// allowed). Integers on the wire are little-endian. User name and password
// stay enciphered except while a hash is computed. With KEY_EXCH (which is
// required) a random exported session key travels RC4-encrypted under the
// key-exchange key.
#pragma once

#include <cstdint>

#include "util/base/wy_object.h"
#include "util/base/wy_string.h"
#include "util/base/wy_types.h"
#include "util/security/des.h"
#include "util/security/library_ciphers.h"
#include "util/security/wy_memory_buffer.h"

enum : ushort {
  kWyErrNtlmPastEnd = 2813,
  kWyErrNtlmNoWorkstation = 2815,
  kWyErrNtlmBadChallenge = 2820,
  kWyErrNtlmAvId = 2821,
  kWyErrNtlmNoKeyExch = 2824,
  kWyErrNtlmNo128 = 2825,
  kWyErrNtlmLmKey = 2826,
  kWyErrNtlmIdentify = 2827,
  kWyErrNtlmNoExtended = 2828,
  kWyErrNtlmAnonymous = 2829,
  kWyErrNtlmNoDomain = 2832,
  kWyErrNtlmNoUser = 2833,
  kWyErrNtlmNoPassword = 2834,
  kWyErrNtlmSingleHost = 2835,
  // An output buffer smaller than the message: the number the Kerberos
  // service reports for a token that does not fit.
  kWyErrNtlmTokenTooLong = 2766,
};

// The longest user, domain or workstation name the messages carry: its
// bytes are written with a signed 16-bit count.
constexpr uint64_t kNtlmMaxUserUnits = 0x7fff / 2;

enum : uint32_t {
  kNtlmNegotiate56 = 0x80000000u,
  kNtlmKeyExch = 0x40000000u,
  kNtlmNegotiate128 = 0x20000000u,
  kNtlmVersion = 0x02000000u,
  kNtlmTargetInfo = 0x00800000u,
  kNtlmNonNtSessionKey = 0x00400000u,
  kNtlmIdentify = 0x00100000u,
  kNtlmExtendedSecurity = 0x00080000u,
  kNtlmAnonymous = 0x00000800u,
  kNtlmNtlm = 0x00000200u,
  kNtlmLmKey = 0x00000080u,
};

// Appends "NAME|" for each known flag that is set, highest bit first.
void concatNegotiateFlags(uint32_t flags, WyStringW* text);

class NTLMByteArrayOutputStream : public WyObject {
 public:
  NTLMByteArrayOutputStream() = default;
  // Takes over buffer (from ramAllocC) of size bytes.
  NTLMByteArrayOutputStream(uchar* buffer, uint32_t size);
  ~NTLMByteArrayOutputStream() override;
  NTLMByteArrayOutputStream(const NTLMByteArrayOutputStream&) = delete;
  NTLMByteArrayOutputStream& operator=(const NTLMByteArrayOutputStream&) = delete;

  int init(uint32_t size);  // a new buffer of at least 128 bytes
  int writeByte(uchar value);
  int writeShort(uint16_t value);
  int writeInt(uint32_t value);
  int writeBytes(const uchar* bytes, int16_t count);
  int writeChars(const ushort* units, int16_t count);
  int ensureRoom(uint64_t bytes);
  int reset(uint32_t size);  // length 0, a larger buffer when needed
  // Copies the first min(capacity, length) bytes; returns that count.
  uint64_t dumpBytes(uchar* target, uint64_t capacity) const;

  uchar* buffer = nullptr;
  uint32_t capacity = 0;
  uint32_t length = 0;
};

class NTLMByteArrayInputStream : public WyObject {
 public:
  NTLMByteArrayInputStream() = default;
  ~NTLMByteArrayInputStream() override;
  NTLMByteArrayInputStream(const NTLMByteArrayInputStream&) = delete;
  NTLMByteArrayInputStream& operator=(const NTLMByteArrayInputStream&) = delete;

  int init(uint32_t size);  // an owned, zeroed buffer
  // Reads the caller's bytes in place.
  void attach(const uchar* bytes, uint32_t length);
  // Reads past the end fail with 2813 and leave the position at the end.
  int readByte(uchar* value);
  int readShort(uint16_t* value);
  int readInt(uint32_t* value);
  int readBytes(uchar* target, int16_t count);
  int readChars(ushort* target, int16_t units);
  int skip(long count);  // shortened to the end; 1 only for a negative result
  int setCurrentPosition(uint32_t where);

  const uchar* data = nullptr;
  uint32_t capacity = 0;
  uint32_t size = 0;
  uint32_t position = 0;
  int32_t ownsData = 0;

 private:
  int need(uint64_t bytes);
};

class NTLMNegotiateMessage : public WyObject {
 public:
  ~NTLMNegotiateMessage() override;
  int initialize(const ushort* domain, int16_t domainUnits, const ushort* workstation, int16_t workstationUnits);
  // The whole message into target and its length into written; a target
  // shorter than the message gets nothing and error 2766.
  int getBytes(uchar* target, uint64_t capacity, uint64_t* written);

  NTLMByteArrayOutputStream stream;
  int32_t messageType = 1;
  uint32_t negotiateFlags = 0xE208B2B7u;
  const char* signature = "NTLMSSP";
  ushort* workstation = nullptr;
  int16_t workstationLength = 0;
  ushort* domain = nullptr;
  int16_t domainLength = 0;
  uchar versionMajor = 5;
  uchar versionMinor = 1;
  uint16_t versionBuild = 2600;
};

// A UTF-16 text held by the challenge, with its length in units.
struct NTLMText {
  ushort* units = nullptr;
  int16_t length = 0;
};

class NTLMChallengeMessage : public WyObject {
 public:
  ~NTLMChallengeMessage() override;
  // Parses the message; every value kept is a copy.
  int parseBytes(const uchar* bytes, uint32_t length);
  int parseAttributeValuePairs();

  NTLMByteArrayInputStream stream;
  uchar versionMajor = 0;
  uchar versionMinor = 0;
  uint16_t versionBuild = 0;
  uchar signature[8] = {};
  int32_t messageType = 0;
  NTLMText targetName;
  uint32_t negotiateFlags = 0;
  uchar serverChallenge[8] = {};
  NTLMText nbComputerName, nbDomainName, dnsComputerName, dnsDomainName, dnsTreeName;
  uint32_t msvAvFlags = 0;
  NTLMText msvAvTargetName;
  uint32_t msvAvTimestampLow = 0;
  uint32_t msvAvTimestampHigh = 0;
  uchar* msvAvChannelBindings = nullptr;
  int16_t msvAvChannelBindingsLength = 0;
  uchar* targetInfo = nullptr;
  int16_t targetNameLength = 0;
  int32_t targetNameOffset = 0;
  int16_t targetInfoLength = 0;
  int32_t targetInfoOffset = 0;

 private:
  void clear();
  int readText(NTLMText* text, uint16_t bytes);
  int need(uint64_t bytes);
};

class NTLMAuthenticateMessage : public WyObject {
 public:
  NTLMAuthenticateMessage();
  ~NTLMAuthenticateMessage() override;
  NTLMAuthenticateMessage(const NTLMAuthenticateMessage&) = delete;
  NTLMAuthenticateMessage& operator=(const NTLMAuthenticateMessage&) = delete;

  // user and password hold plain UTF-16 text; the message keeps enciphered
  // copies; a user name longer than kNtlmMaxUserUnits is refused (2813).
  // NTLMv2 unless allowNTLMv1 was set beforehand, forceV2 is 0 and the
  // password has at most 14 units.
  int initialize(WyMemoryBuffer* user, WyMemoryBuffer* password, const ushort* domain, int16_t domainUnits,
                 const ushort* workstation, int16_t workstationUnits, int32_t forceV2);
  // Explicit permission for the weaker NTLMv1 (NTLM2 session response).
  void setAllowNTLMv1(int allow) { allowNTLMv1 = allow; }
  int setChallengeMessage(NTLMChallengeMessage* message);
  int computeNTLMResponse();
  // As the NEGOTIATE message's: the whole message or error 2766.
  int getBytes(uchar* target, uint64_t capacity, uint64_t* written);

  // Reproducible computation: the client challenge, the time and the
  // exported session key to use instead of fresh ones (null: fresh).
  void fixInputs(const uchar* clientChallenge, uint64_t fileTime, const uchar* exportedKey);

  int NTOWFv1(uchar* hash);
  int NTOWFv2(uchar* responseKey);
  int computeNTLM1Response();
  int computeResponse1(const uchar* ntHash);
  int computeNTLM2Response();
  int computeResponse2(const uchar* responseKey);
  // temp of NTLMv2 into a new buffer (freed by the caller); its length.
  uchar* getTemp(uint32_t* length);
  // Spreads 7 key bytes over the 8 bytes of a DES key with odd parity.
  static void getDESKey(const uchar* seven, uchar* key);
  uint32_t getFlags(uint32_t challengeFlags);

  NTLMByteArrayOutputStream stream;
  uchar versionMajor = 5;
  uchar versionMinor = 1;
  uint16_t versionBuild = 2600;
  const char* signature = "NTLMSSP";
  int32_t messageType = 3;
  AESwCBCEncryptor aes;
  DESwCBCEncryptor des;
  WyCipherCallMapper* cipherMapper = nullptr;
  NTLMChallengeMessage* challenge = nullptr;
  WyMemoryBuffer* user = nullptr;
  WyMemoryBuffer* password = nullptr;
  ushort* domain = nullptr;
  int16_t domainLength = 0;
  ushort* workstation = nullptr;
  int16_t workstationLength = 0;
  uchar* lmResponse = nullptr;
  int16_t lmResponseLength = 0;
  int32_t lmResponseOffset = 0;
  uchar* ntResponse = nullptr;
  int16_t ntResponseLength = 0;
  int32_t ntResponseOffset = 0;
  int32_t domainOffset = 0, userOffset = 0, workstationOffset = 0;
  uchar sessionKey[16] = {};  // the exported session key as sent (encrypted)
  int32_t sessionKeyOffset = 0;
  uint32_t negotiateFlags = 0;
  uchar bufferKey[8] = {};
  int32_t mode = 0;  // 1 NTLMv1 with the NTLM2 session response, 0 NTLMv2
  int allowNTLMv1 = 0;
  // Keys of the last computation.
  uchar sessionBaseKey[16] = {};
  uchar keyExchangeKey[16] = {};
  uchar exportedSessionKey[16] = {};
  uchar clientChallenge[8] = {};
  uint64_t fileTime = 0;

 private:
  int drawInputs();
  int hmacMd5(const uchar* key, ulong keyLength, const uchar* data, ulong length, uchar* out);
  int md4(const uchar* data, ulong length, uchar* out);
  int sealSessionKey();
  void releaseResponses();

  int inputsFixed = 0;
  uchar fixedChallenge[8] = {};
  uint64_t fixedTime = 0;
  uchar fixedKey[16] = {};
  int fixedKeyGiven = 0;
};
