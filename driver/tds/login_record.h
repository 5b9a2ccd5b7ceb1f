// The login records of TDS 7.0 (LOGIN7) and TDS 4.2, the choice between
// them, and the client identifier they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// Allocator whose memory is wiped before it is released: buffers that hold a
// password, even encoded, use it so no copy survives in freed memory.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) {
    volatile unsigned char* v = reinterpret_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n * sizeof(T); ++i) v[i] = 0;
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// Encodes UTF-16 text into single-byte server text; returns the bytes
// written (at most capacity) or -1 when the text cannot be converted.
using ServerTextEncoder = int (*)(void* context, const char16_t* src, size_t length,
                                  uint8_t* dst, size_t capacity);

// Everything a login record carries. Texts are views into the connection's
// own buffers; the password is never copied in clear.
struct LoginParameters {
  std::u16string_view server;          // the Server value
  std::u16string_view serverIdentity;  // address and port joined by a comma
  std::u16string_view userId;
  std::u16string_view password;
  std::u16string_view appName;
  std::u16string_view workstation;     // WSID, defaulting to the host name
  std::u16string_view language;
  std::u16string_view database;
  std::u16string_view attachDbFile;
  std::u16string_view replicationServer;  // connection attribute 1229
  std::u16string_view remoteUserServer;   // connection attribute 1231
  const uint8_t* remotePassword = nullptr;  // attribute 1201: first byte is its length
  uint32_t requestedPacketSize = 0;         // attribute 112, 0 = server default
  bool dumpLoad = false;                    // attribute 1219 non-zero
  bool integratedLogin = false;             // attribute 1203
  bool hasClientId = false;                 // attribute 1230 set
  uint8_t clientId[6] = {};
  uint32_t processId = 0;
  int32_t timeZoneMinutes = 0;              // minutes west of UTC
  ServerTextEncoder encode = nullptr;       // null: ISO-8859-1
  void* encodeContext = nullptr;
};

inline constexpr uint8_t kLoginVersion70 = 0x70;
inline constexpr uint8_t kLoginVersion42 = 0x42;
inline constexpr size_t kLogin7FixedLength = 86;
inline constexpr size_t kLogin42Length = 567;

// Where the password sits inside a built record, so that traces of the
// login packet can blank it out.
struct SecretSpan {
  size_t offset = 0;
  size_t length = 0;
};
struct LoginRecordSecrets {
  SecretSpan spans[2];
  size_t count = 0;
};

// The LOGIN7 password rule: swap the two halves of each byte, then XOR 0xA5.
uint8_t EncodePasswordByte(uint8_t b);

// Builds LOGIN7 (version byte 0x70 or above) or the TDS 4.2 record into
// record; 0, or -1 when a text cannot be converted or does not fit.
int BuildLoginRecord(const LoginParameters& p, uint8_t versionByte, SecureBytes& record,
                     LoginRecordSecrets* secrets);

// The host's Ethernet address, six zero bytes when it cannot be had.
void GetClientId(uint8_t out[6]);

// The client's time zone as the login records carry it.
int32_t ClientTimeZoneMinutes();

// First login attempt: 0 for TDS 7.0, 1 for TDS 4.2.
struct VersionChoice {
  int attempt = 0;
  bool forced70 = false;       // the answer may not fall back to TDS 4.2
  bool appCompatible = false;  // ODBCAppCompat is on
};
VersionChoice ChooseLoginVersion(bool integratedLogin, std::u16string_view network,
                                 std::u16string_view tdsSetting, std::u16string_view appCompat,
                                 size_t userIdChars, size_t passwordChars);
