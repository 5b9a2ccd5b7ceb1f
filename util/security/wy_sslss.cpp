/*
 * Carries the TLS library's handshake over a plain socket by giving it a custom BIO whose
 * callbacks lead back to the active socket object. openPipe builds that BIO and connects in phase
 * 0, openSSL runs the handshake in phase 1, and success moves on to phase 2. In phase 1
 * sslss_write gathers records behind an 8-byte header and sslss_read strips such headers; in the
 * other phases both pass bytes straight through. sslOpen decides who frees the BIO: the TLS
 * connection while it is set, this class otherwise.
 */
#include "util/security/wy_sslss.h"

#include <cstring>

#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"

namespace {

constexpr int kBioTypeSocket = 0x505;
constexpr int kBioCtrlFlush = 11;
constexpr uint8_t kPreLoginType = 0x12;
constexpr uint8_t kEndOfMessage = 0x01;

// The callbacks ignore their BIO argument, so the object comes from the active TLS operation. The
// cast gives null when nothing is active or when another socket type is, and reads and writes then
// report -1.
WySSLSS* activePreLogin() { return dynamic_cast<WySSLSS*>(WyTlsActive::current()); }

int bioWrite(void*, const char* data, int length) {
  WySSLSS* s = activePreLogin();
  return s ? s->sslss_write(data, length) : -1;
}

int bioRead(void*, char* buffer, int length) {
  WySSLSS* s = activePreLogin();
  return s ? s->sslss_read(buffer, length) : -1;
}

long bioCtrl(void* bio, int command, long number, void* pointer) {
  return WySSLSS::sslss_ctrl(bio, command, number, pointer);
}

// Records that close a packet: alert, handshake, application data and an
// SSL 2 record header; others (change cipher spec) wait for the next one.
bool closesPacket(uint8_t first) { return first == 0x15 || first == 0x16 || first == 0x17 || first == 0x80; }

}  // namespace

WySSLSS::WySSLSS() {
  protocolType = wyProtocolSSLSS;
  maxProtocolVersion = kTls12Version;
}

WySSLSS::~WySSLSS() {
  // Both sslOpen and the pointer are cleared so that releaseBio below does not free the BIO a
  // second time. The method table goes after the BIO that uses it.
  if (sslOpen) {
    sslMapper.ssl_free(sslConnection);  // frees the pre-login BIO with it
    sslConnection = nullptr;
    sslOpen = 0;
    preLoginBio = nullptr;
  }
  releaseBio();
  if (bioMethod) cryptoMapper.bio_meth_free(bioMethod);
  dropPacket();
}

void WySSLSS::dropPacket() {
  if (packetBuffer) ramFreeC(packetBuffer);
  packetBuffer = nullptr;
  packetLength = 0;
}

// Frees the pre-login BIO while no TLS connection owns it.
void WySSLSS::releaseBio() {
  if (preLoginBio && !sslOpen) cryptoMapper.bio_free(preLoginBio);
  preLoginBio = nullptr;
  customBio = nullptr;
}

// A flush has nothing to push out here, but the library takes 0 for a failed flush and would stop
// the handshake.
long WySSLSS::sslss_ctrl(void*, int command, long, void*) { return command == kBioCtrlFlush ? 1 : 0; }

WyNetStatus WySSLSS::openPipe(uint16_t port, const ushort* hostW, const uchar* host, const ushort* spec) {
  if (initSSL() != 0) return kWyNetFailed;
  // closeSSL must precede releaseBio: with sslOpen still set, releaseBio would forget the BIO
  // without freeing it.
  if (sslOpen) closeSSL();
  releaseBio();
  dropPacket();
  if (bioMethod == nullptr) {
    bioMethod = cryptoMapper.bio_meth_new(kBioTypeSocket, "sslss");
    if (bioMethod == nullptr) return kWyNetFailed;
    cryptoMapper.bio_meth_set_write(bioMethod, bioWrite);
    cryptoMapper.bio_meth_set_read(bioMethod, bioRead);
    cryptoMapper.bio_meth_set_ctrl(bioMethod, bioCtrl);
  }
  preLoginBio = cryptoMapper.bio_new(bioMethod);
  if (preLoginBio == nullptr) return kWyNetFailed;
  bioCallbackArgument = {nullptr, this};
  cryptoMapper.bio_set_data(preLoginBio, &bioCallbackArgument);
  // The library refuses reads and writes on a BIO that is not marked initialised.
  cryptoMapper.bio_set_init(preLoginBio, 1);
  customBio = preLoginBio;
  preLoginPhase = 0;
  packetRemaining = 0;
  if (((hostW && hostW[0]) || (host && host[0])) && setServerName(hostW, host) != 0) return kWyNetFailed;
  return WyTCPIP::openPipe(port, hostW, host, spec);
}

int WySSLSS::openSSL() {
  // The handshake needs the BIO that openPipe made.
  if (preLoginBio == nullptr || sslOpen) return -1;
  // Set before the base call, whose handshake already reads and writes through the BIO.
  preLoginPhase = 1;
  packetRemaining = 0;
  if (WySSLSock::openSSL() != 0) return -1;
  dropPacket();
  preLoginPhase = 2;
  return 0;
}

void WySSLSS::closeSSL() {
  // Taken before the base call, which may clear sslOpen.
  const bool owned = sslOpen != 0;
  WySSLSock::closeSSL();
  if (owned) preLoginBio = nullptr;  // the TLS connection freed it
  dropPacket();
}

WyNetStatus WySSLSS::closePipe() {
  closeSSL();
  releaseBio();
  return WyTCPIP::closePipe();
}

void WySSLSS::reset() {
  // Has to precede the base reset: once sslOpen is clear, releaseBio would free the BIO again.
  if (sslOpen) preLoginBio = nullptr;  // freed with the TLS connection
  WySSLSock::reset();
  releaseBio();
  dropPacket();
}

WyNetStatus WySSLSS::writePipe(const uint8_t* data, uint64_t length, int32_t outOfBand) {
  if (preLoginPhase == 0) return WyTCPIP::writePipe(data, length, outOfBand);
  return WySSLSock::writePipe(data, length, outOfBand);
}

WyNetStatus WySSLSS::readPipe(uint8_t* buffer, uint64_t size, uint64_t* received, int32_t blocking) {
  if (preLoginPhase == 0) return WyTCPIP::readPipe(buffer, size, received, blocking);
  return WySSLSock::readPipe(buffer, size, received, blocking);
}

int WySSLSS::sslss_write(const char* data, int length) {
  if (length < 0) return -1;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
  if (preLoginPhase != 1)
    return WyTCPIP::writePipe(bytes, static_cast<uint64_t>(length), 0) == kWyNetOk ? length : -1;
  if (packetLength == 0) {
    packetBuffer = static_cast<uint8_t*>(ramAllocC(kPacketBufferSize));
    if (packetBuffer == nullptr) return -1;
    const uint8_t header[kHeaderSize] = {kPreLoginType, kEndOfMessage, 0, 0, 0, 0, 0, 0};
    std::memcpy(packetBuffer, header, sizeof header);
    packetLength = kHeaderSize;
  }
  // The packet's 16-bit length must hold it all, and records held back
  // must fit the collection buffer.
  const bool closes = length > 0 && closesPacket(bytes[0]);
  // Summed in 64 bits so that a length near the int limit cannot overflow. A closing record is
  // sent from the caller's memory, so it may exceed the 8192-byte buffer as long as the total fits
  // in 65535.
  const int64_t total = static_cast<int64_t>(packetLength) + length;
  if (total > 0xFFFF || (!closes && total > kPacketBufferSize)) {
    dropPacket();
    return -1;
  }
  // Example: a 6-byte change cipher spec is held and brings packetLength to 14. A 45-byte
  // handshake record then makes it 59, stored high byte first as 0x00 0x3B; the 14 held bytes go
  // out, then the record.
  const int held = packetLength;
  packetLength = static_cast<int32_t>(total);
  packetBuffer[2] = static_cast<uint8_t>(packetLength >> 8);
  packetBuffer[3] = static_cast<uint8_t>(packetLength & 0xFF);
  if (!closes) {
    std::memcpy(packetBuffer + held, bytes, static_cast<size_t>(length));
    return length;
  }
  WyNetStatus st = WyTCPIP::writePipe(packetBuffer, static_cast<uint64_t>(held), 0);
  // Dropped before the result is checked, so the next write starts a new header even after a
  // failed send.
  dropPacket();
  if (st != kWyNetOk) return -1;
  return WyTCPIP::writePipe(bytes, static_cast<uint64_t>(length), 0) == kWyNetOk ? length : -1;
}

int WySSLSS::sslss_read(char* buffer, int length) {
  if (length <= 0) return 0;
  uint8_t* out = reinterpret_cast<uint8_t*>(buffer);
  uint64_t got = 0;
  if (preLoginPhase != 1) {
    WyNetStatus st = WyTCPIP::readPipe(out, static_cast<uint64_t>(length), &got, 0);
    return st != kWyNetOk ? st : static_cast<int>(got);
  }
  // Later waits inside one library read are bounded by peekTimeout, as the
  // read callback bounds the first.
  bool waited = false;
  auto plainRead = [&](uint8_t* to, uint64_t want) {
    WyNetStatus st = WyTCPIP::readPipe(to, want, &got, waited ? 1 : 0);
    waited = true;
    if (st == kWyNetTimedOut || st == kWyNetBlockingTimedOut) readWaitStatus = st;
    return st;
  };
  if (packetRemaining == 0) {
    uint8_t header[kHeaderSize];
    uint64_t have = 0;
    while (have < kHeaderSize) {
      WyNetStatus st = plainRead(header + have, kHeaderSize - have);
      if (st != kWyNetOk) return st;
      have += got;
    }
    // The length is big-endian and counts the header: bytes 0x01 0x2C give 300, which leaves 292
    // bytes of payload.
    const int packet = header[2] * 256 + header[3];
    // A packet of another type, without payload, or longer than a packet
    // may be ends the handshake.
    if (header[0] != kPreLoginType || packet <= kHeaderSize || packet > kPacketBufferSize) return kWyNetFailed;
    packetRemaining = packet - kHeaderSize;
  }
  // Stopping at the packet's end keeps the next header at the front of the stream. A record that
  // spans packets takes several calls, each returning what its packet still had.
  const uint64_t want = static_cast<uint64_t>(length < packetRemaining ? length : packetRemaining);
  WyNetStatus st = plainRead(out, want);
  if (st != kWyNetOk) return st;
  packetRemaining -= static_cast<int32_t>(got);
  return static_cast<int>(got);
}
