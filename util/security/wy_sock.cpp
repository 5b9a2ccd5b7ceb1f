/*
 * Implements the byte pipe to the server: a base class that holds the logging, and a TCP class
 * that opens, reads, writes, polls and closes a connection. Sent and received data pass through
 * logDataStream, which follows packet boundaries across writes so that login packets stay out of
 * the hex dump. The TCP methods share the connection object and the connected flag; a null
 * connection is answered as a lost one. System errors are mapped to a small set of statuses, and
 * messages are posted only while reportErrors is set.
 */
#include "util/security/wy_sock.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "util/base/os_layer_files.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_convert.h"
#include "util/base/wy_error.h"
#include "util/base/wy_string.h"
#include "util/base/wy_tracing.h"
#include "util/security/wy_ssl_sock.h"
#include "util/security/wy_sslss.h"

// EBCDIC letters lie in three separate runs per case (A to I, J to R, S to Z), so each run has its
// own offset: 0xD3 is 'J' + 2, an 'L'. Bytes without a mapping become '.', which keeps the dump
// columns aligned.
uint8_t WyEbcdicToAscii(uint8_t b) {
  if (b >= 0x81 && b <= 0x89) return static_cast<uint8_t>('a' + (b - 0x81));
  if (b >= 0x91 && b <= 0x99) return static_cast<uint8_t>('j' + (b - 0x91));
  if (b >= 0xA2 && b <= 0xA9) return static_cast<uint8_t>('s' + (b - 0xA2));
  if (b >= 0xC1 && b <= 0xC9) return static_cast<uint8_t>('A' + (b - 0xC1));
  if (b >= 0xD1 && b <= 0xD9) return static_cast<uint8_t>('J' + (b - 0xD1));
  if (b >= 0xE2 && b <= 0xE9) return static_cast<uint8_t>('S' + (b - 0xE2));
  if (b >= 0xF0 && b <= 0xF9) return static_cast<uint8_t>('0' + (b - 0xF0));
  switch (b) {
    case 0x40: return ' ';
    case 0x4C: return '<';
    case 0x4D: return '(';
    case 0x4E: return '+';
    case 0x4F: return '|';
    case 0x50: return '&';
    case 0x5A: return '!';
    case 0x5B: return '$';
    case 0x5C: return '*';
    case 0x5D: return ')';
    case 0x5E: return ';';
    case 0x60: return '-';
    case 0x61: return '/';
    case 0x6B: return ',';
    case 0x6C: return '%';
    case 0x6D: return '_';
    case 0x6E: return '>';
    case 0x6F: return '?';
    case 0x7A: return ':';
    case 0x7B: return '#';
    case 0x7C: return '@';
    case 0x7D: return '\'';
    case 0x7E: return '=';
    case 0x7F: return '"';
    case 0xB9: return '`';
    default: return '.';
  }
}

// ---------------------------------------------------------------- WySock

WySock::WySock(WySock& source, int takeOver)
    : logFlags(source.logFlags),
      traceWriter(source.traceWriter),
      dumpSuppress(source.dumpSuppress),
      readTimeout(source.readTimeout),
      reportErrors(source.reportErrors),
      connected(source.connected),
      protocolType(source.protocolType),
      unsafeDump(source.unsafeDump),
      sentHeadHave(source.sentHeadHave),
      sentLeft(source.sentLeft) {
  // The packet follower's state goes along in both modes, so a copy made in the middle of a packet
  // carries on at the same place.
  std::memcpy(sentHead, source.sentHead, sizeof sentHead);
  // Only one object may own the log descriptor, since the destructor closes it. Without takeOver
  // it stays with the source.
  if (takeOver) {
    logFile = source.logFile;
    source.logFile = 0;
  }
}

WySock::~WySock() {
  if (logFile > 0) bosFileClose(logFile);
  logFile = 0;
}

// The base pipe calls do nothing and return 0 without touching their arguments; readPipe does not
// even set the received count.
WyNetStatus WySock::openPipe(uint16_t, const ushort*, const uchar*, const ushort*) { return 0; }
WyNetStatus WySock::closePipe() { return 0; }
WyNetStatus WySock::writePipe(const uint8_t*, uint64_t, int32_t) { return 0; }
WyNetStatus WySock::readPipe(uint8_t*, uint64_t, uint64_t*, int32_t) { return 0; }

// Returns a new object that the caller owns, or null for an unknown type. The type is stamped
// here, after construction.
WySock* WySock::createSocket(WyProtocolType type) {
  WyTCPIP* s = nullptr;
  switch (type) {
    case wyProtocolTCPIP: s = new WyTCPIP(); break;
    case wyProtocolSSL: s = new WySSLSock(); break;
    case wyProtocolSSLSS: s = new WySSLSS(); break;
    default: return nullptr;
  }
  if (s == nullptr) return nullptr;  // the allocator has reported it
  s->protocolType = type;
  return s;
}

// Opens a numbered log file only when flags are set and no trace writer exists. A file already
// open is kept, while flags of 0 or a trace writer lead to the close at the end.
void WySock::setLogging(uint16_t flags) {
  logFlags = flags;
  if (flags != 0 && traceWriter == nullptr) {
    if (logFile > 0) return;
    uchar dir[1100];
    bosgtcwd(dir, 1);
    uchar path[1200];
    // Exclusive creation walks past names already taken, so an existing
    // file (or a planted link) is never opened.
    for (unsigned n = 0; n < 100000; ++n) {
      std::snprintf(reinterpret_cast<char*>(path), sizeof path, "%s%u.out", reinterpret_cast<char*>(dir), n);
      int fd = bosSockCreateLog(path);
      if (fd >= 0) {
        logFile = fd;
        return;
      }
      // -1 ends the search; other negative results move on to the next number.
      if (fd == -1) return;
    }
    return;
  }
  if (logFile > 0) bosFileClose(logFile);
  logFile = 0;
}

// The trace writer takes precedence over the file; with neither, the text is dropped.
void WySock::write(const void* text, uint64_t length) {
  if (traceWriter) {
    traceWriter->write(static_cast<const uchar*>(text), length);
  } else if (logFile > 0) {
    bosFileWrite(logFile, -1, text, length);
  }
}

// A TDS login or SSPI packet, or a TLS application-data record.
bool WySock::mayDump(const uint8_t* data, uint64_t count) const {
  // The count test also guards the read of data[0] below.
  if (unsafeDump || count == 0) return true;
  if (data[0] == 0x10 || data[0] == 0x11) return false;
  if (count >= 3 && data[0] == 0x17 && data[1] == 0x03) return false;
  return true;
}

namespace {
// TDS 4.2 login, LOGIN7 and the authentication token packets.
bool isLoginType(uint8_t type) { return type == 0x02 || type == 0x10 || type == 0x11; }
}  // namespace

// Follows the outgoing packets and returns true when this write holds any part of a login.
// sentLeft is the number of bytes left in the current packet, or kUntilAnswered; with 0, header
// bytes are gathered in sentHead, possibly over several writes. Once a login type is seen the
// whole write counts as login, including packets ahead of it.
bool WySock::touchesLogin(const uint8_t* data, uint64_t count) {
  bool secret = false;
  uint64_t i = 0;
  while (i < count) {
    // A login or authentication message: by its type, whatever its length
    // field says (a wrong one would end it early and expose the rest), all
    // that is sent stays out of the log until the peer answers.
    if (sentLeft == kUntilAnswered) return true;
    if (sentLeft == 0) {
      while (sentHeadHave < 4 && i < count) sentHead[sentHeadHave++] = data[i++];
      // The type is the first header byte, and at least one byte is present here, so a login is
      // recognised even when the write ends before the length field.
      if (isLoginType(sentHead[0])) {
        sentHeadHave = 0;
        sentLeft = kUntilAnswered;
        return true;
      }
      if (sentHeadHave < 4) break;  // the header goes on in the next write
      // The length is big-endian and counts the whole packet, header included. Bytes 01 01 00 20
      // give 32; 4 are already consumed, so 28 remain to be skipped.
      const uint32_t length = static_cast<uint32_t>(sentHead[2] << 8 | sentHead[3]);
      sentHeadHave = 0;
      if (length < 8) {  // not a packet header: look for one at the next write
        sentLeft = 0;
        break;
      }
      sentLeft = length - 4;
      continue;
    }
    // A packet may outlast the write: with 28 left and 16 bytes at hand, 12 are carried over to
    // the next call.
    const uint64_t n = count - i < sentLeft ? count - i : sentLeft;
    sentLeft -= static_cast<uint32_t>(n);
    i += n;
  }
  return secret;
}

// Writes one summary line per event and, for sent (0) and received (1) data, a hex dump when
// allowed. Kinds 2 to 9 report buffer sizes: count and extra are then just the two numbers
// printed, and data may be null.
void WySock::logDataStream(const uint8_t* data, uint64_t count, int32_t kind, uint64_t extra) {
  // Every sent byte passes the packet follower, whatever is dumped.
  const bool login = kind == 0 && data != nullptr && touchesLogin(data, count);
  // Data from the peer ends the login or authentication message sent.
  if (kind == 1 && sentLeft == kUntilAnswered) sentLeft = 0;
  char line[128];
  const long c = static_cast<long>(count);
  const long x = static_cast<long>(extra);
  int n = 0;
  switch (kind) {
    case 0: n = std::snprintf(line, sizeof line, "Sending %ld bytes\n", c); break;
    case 1: n = std::snprintf(line, sizeof line, "Reading %ld bytes (requested %ld)\n", c, x); break;
    case 2: n = std::snprintf(line, sizeof line, "Changed SO_RCVBUF from %ld to %ld\n", c, x); break;
    case 3: n = std::snprintf(line, sizeof line, "Failed to change SO_RCVBUF from %ld to %ld\n", c, x); break;
    case 4: n = std::snprintf(line, sizeof line, "SO_RCVBUF is %ld\n", c); break;
    case 5: n = std::snprintf(line, sizeof line, "Changed SO_SNDBUF from %ld to %ld\n", c, x); break;
    case 6: n = std::snprintf(line, sizeof line, "Failed to change SO_SNDBUF from %ld to %ld\n", c, x); break;
    case 7: n = std::snprintf(line, sizeof line, "SO_SNDBUF is %ld\n", c); break;
    case 8: n = std::snprintf(line, sizeof line, "%ld desired, SO_RCVBUF is %ld, \n", c, x); break;
    case 9: n = std::snprintf(line, sizeof line, "%ld desired. SO_SNDBUF is %ld\n", c, x); break;
    default: return;
  }
  // The longest format with two 64-bit numbers stays well below 128 characters, so n is the true
  // length of the line.
  write(line, static_cast<uint64_t>(n));
  if (kind > 1) return;
  // Flag 2 keeps the summary lines but drops the dumps.
  if (logFlags & 2) return;
  // dumpSuppress works per direction: 4 silences sent data, 2 received data.
  if ((kind == 0 && (dumpSuppress & 4)) || (kind == 1 && (dumpSuppress & 2))) return;
  // mayDump judges only the first bytes of this call; login also covers a login that began in an
  // earlier write or further into this one.
  if (!mayDump(data, count) || (login && !unsafeDump)) return;

  static const char kHeader[] = "HEX\t\t\t\t\t\t\tASCII\t\t\t\t\tEBCDIC\n";
  write(kHeader, sizeof kHeader - 1);
  // Each row is composed whole and written once: hex, ASCII and EBCDIC
  // columns of up to 16 bytes, blanks where the data ends.
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A count of 20 gives two rows, the second with 4 bytes and 12 blank cells. The test of i
  // against count keeps reads inside the data.
  for (uint64_t row = 0; row <= count; row += 16) {
    // The row is 115 characters: hex at 0 to 47, a tab at 48, ASCII at 49 to 80, a tab at 81,
    // EBCDIC at 82 to 113 and the newline at 114. It has no terminating zero, so it is written by
    // size.
    char text[16 * 3 + 1 + 16 * 2 + 1 + 16 * 2 + 1];
    char* hex = text;
    char* ascii = text + 16 * 3 + 1;
    char* ebcdic = ascii + 16 * 2 + 1;
    for (uint64_t i = row; i < row + 16; ++i) {
      if (i < count) {
        const uint8_t b = data[i];
        hex[0] = kHex[b >> 4];
        hex[1] = kHex[b & 0xF];
        ascii[0] = (b >= 0x20 && b <= 0x7F) ? static_cast<char>(b) : '.';
        ebcdic[0] = static_cast<char>(WyEbcdicToAscii(b));
      } else {
        hex[0] = hex[1] = ascii[0] = ebcdic[0] = ' ';
      }
      hex[2] = ascii[1] = ebcdic[1] = ' ';
      hex += 3;
      ascii += 2;
      ebcdic += 2;
    }
    text[16 * 3] = '\t';
    text[16 * 3 + 1 + 16 * 2] = '\t';
    text[sizeof text - 1] = '\n';
    write(text, sizeof text);
  }
  write("\n", 1);
  if (traceWriter) traceWriter->flush();
}

// ---------------------------------------------------------------- WyTCPIP

AddrInfoFunctions WyTCPIP::addrInfo = {};
int WyTCPIP::socketAPIInitialised = 0;
int WyTCPIP::addrInfoAvailable = 0;

namespace {

pthread_once_t g_socketApiOnce = PTHREAD_ONCE_INIT;

// Runs once per process. If the resolver cannot be loaded, addrInfoAvailable stays 0 and openPipe
// uses the IPv4 call.
void initSocketApiOnce() {
  std::memset(&WyTCPIP::addrInfo, 0, sizeof WyTCPIP::addrInfo);
  WyTCPIP::addrInfo.scopedNamesAccepted = 1;
  WyTCPIP::addrInfo.scopeProbed = 0;
  WyTCPIP::socketAPIInitialised = 1;
  if (bosSockLoadResolver(&WyTCPIP::addrInfo) == 0) WyTCPIP::addrInfoAvailable = 1;
}

void postNet(ushort number, const ushort* state, ushort stateId) {
  WyError* e = addError(number);
  if (e) e->setSqlState(state, stateId);
}

}  // namespace

// Can be called from several threads and repeatedly; pthread_once makes later callers wait until
// the first run is complete. Returns 1 when the resolver is not available.
int WyTCPIP::initSocketAPI() {
  pthread_once(&g_socketApiOnce, initSocketApiOnce);
  return addrInfoAvailable ? 0 : 1;
}

// With takeOver the live connection moves here and the source is left unconnected, so its
// destructor cannot close the socket a second time. Otherwise only the settings are copied, and
// the connected flag copied by the base constructor is cleared again.
WyTCPIP::WyTCPIP(WyTCPIP& source, int takeOver)
    : WySock(source, takeOver),
      peekTimeout(source.peekTimeout),
      keepAlive(source.keepAlive),
      lingerMode(source.lingerMode),
      sendBufferSize(source.sendBufferSize),
      receiveBufferSize(source.receiveBufferSize),
      maxReadSize(source.maxReadSize) {
  protocolType = wyProtocolTCPIP;
  if (takeOver) {
    connection = source.connection;
    timedOut = source.timedOut;
    std::memcpy(portTag, source.portTag, sizeof portTag);
    localPort = source.localPort;
    source.connection = nullptr;
    source.connected = 0;
  } else {
    connected = 0;
  }
}

WyTCPIP::~WyTCPIP() { reset(); }

WyNetStatus WyTCPIP::lost() {
  if (reportErrors) postNet(kWyErrNetLost, STATE_08S01_UTF16STRING, 27);
  connected = 0;
  return kWyNetLost;
}

// Unlike lost, leaves the connected flag as it was.
WyNetStatus WyTCPIP::failed(int systemError) {
  if (reportErrors) {
    WyError* e = addError(kWyErrNetCall);
    if (e) {
      *e << static_cast<long>(systemError);
      e->setSqlState(STATE_08S01_UTF16STRING, 27);
    }
  }
  return kWyNetFailed;
}

// Closes whatever connected says and ignores a close error. With the pointer null, later reads,
// writes and peeks return kWyNetLost.
void WyTCPIP::dropConnection() {
  if (connection) {
    int32_t err = 0;
    ConnectionClose(connection, &err);
    ramFreeC(connection);
    connection = nullptr;
  }
}

// Posts the message for a status that was returned without one. Only kWyNetFailed takes the system
// code as an argument; statuses not listed post nothing.
void WyTCPIP::addNetLibError(WyNetStatus status, int64_t code) {
  if (!reportErrors) return;
  ushort number = 0;
  switch (status) {
    case kWyNetFailed: number = kWyErrNetCall; break;
    case kWyNetTimedOut: number = kWyErrNetTimedOut; break;
    case kWyNetLost: number = kWyErrNetLost; break;
    case kWyNetOther: number = kWyErrNetOther; break;
    default: return;
  }
  WyError* e = addError(number);
  if (!e) return;
  if (status == kWyNetFailed) *e << static_cast<long>(code);
  e->setSqlState(STATE_08S01_UTF16STRING, 27);
}

// Opens a connection to an 8-bit or wide host name; the 8-bit one is used when both are given. A
// failure after the connection object is allocated leaves that object in place, to be freed by the
// next open, closePipe or the destructor.
WyNetStatus WyTCPIP::openPipe(uint16_t port, const ushort* hostW, const uchar* host, const ushort* spec) {
  const bool hasW = hostW && hostW[0];
  const bool has8 = host && host[0];
  if ((port == 0 && spec == nullptr) || (!hasW && !has8)) {
    if (reportErrors) postNet(kWyErrNetNoAddress, STATE_08001_UTF16STRING, 21);
    return kWyNetFailed;
  }
  if (hostW)
    while (*hostW == ' ' || *hostW == '\t') ++hostW;
  if (host)
    while (*host == ' ' || *host == '\t') ++host;
  // hasW and has8 were taken before the blanks were skipped, so this catches a name made up of
  // blanks only, in either form.
  if ((hasW && !hostW[0]) || (has8 && !host[0])) {
    if (reportErrors) postNet(kWyErrNetOpen, STATE_08001_UTF16STRING, 21);
    return kWyNetFailed;
  }
  if (spec) {
    ulong at = 0;
    while (spec[at] && spec[at] != '@') ++at;
    // The digits before '@' replace the port argument: for "1500@x", at is 4 and port becomes
    // 1500. If they do not convert, port keeps its value.
    if (spec[at] == '@') {
      ushort fromSpec = 0;
      if (convert(spec, at, &fromSpec) == 0) port = fromSpec;
    }
  }
  // A connection object left by an earlier (failed) open is not leaked.
  if (connection) reset();
  connection = static_cast<ConnectionObject*>(ramAllocC(static_cast<int>(sizeof(ConnectionObject))));
  if (connection == nullptr) {
    if (reportErrors) WyErrorKeeper::addMemoryError();
    return kWyNetFailed;
  }
  // 0 is a valid descriptor, so -1 has to stand for no socket.
  connection->socket = -1;
  connection->poll.fd = -1;
  connection->sendBufferWanted = static_cast<int32_t>(sendBufferSize);
  connection->receiveBufferWanted = static_cast<int32_t>(receiveBufferSize);
  connection->keepAlive = keepAlive;
  // Modes other than 0, 2 and 3 take the default pair {1, 0}.
  switch (lingerMode) {
    case 3: connection->lingerOn = 0; break;
    case 0: connection->lingerOn = 1; connection->linger = {0, 0}; break;
    case 2: connection->lingerOn = 1; connection->linger = {1, 3}; break;
    default: connection->lingerOn = 1; connection->linger = {1, 0}; break;
  }
  // The result can be ignored because addrInfoAvailable selects the open call below.
  initSocketAPI();

  WyStringW wide;
  const char* target = reinterpret_cast<const char*>(host);
  if (!has8) {
    if (wide.initialize(hostW) != 0) return kWyNetFailed;
    target = wide.asCStr(wyCPLocale);
  }
  int32_t err = 0;
  int ok = addrInfoAvailable
               ? ConnectionOpen(connection, target, port, &err, &addrInfo, readTimeout ? readTimeout : -1)
               : ConnectionOpenV4(connection, target, port, &err);
  if (!ok) {
    // Only errorCode 110 is reported as a timeout, with its own SQLSTATE; other failures share the
    // general open error.
    if (connection->errorCode == 110) {
      if (reportErrors) postNet(kWyErrNetOpenTimedOut, STATE_HYT00_UTF16STRING, 103);
      return kWyNetTimedOut;
    }
    if (reportErrors) postNet(kWyErrNetOpen, STATE_08001_UTF16STRING, 21);
    return kWyNetFailed;
  }
  std::memcpy(portTag, "PORT", 4);
  localPort = bosSockLocalPort(connection->socket);
  // Logs the wanted size next to the one the system reports. The null data is fine, since kinds 8
  // and 9 return before the dump.
  if (logFlags) {
    long rcv = bosSockBufferSize(connection->socket, 0);
    if (rcv >= 0) logDataStream(nullptr, receiveBufferSize, 8, static_cast<uint64_t>(rcv));
    long snd = bosSockBufferSize(connection->socket, 1);
    if (snd >= 0) logDataStream(nullptr, sendBufferSize, 9, static_cast<uint64_t>(snd));
  }
  // Set last, so a failed open never leaves the object marked as connected.
  connected = 1;
  return kWyNetOk;
}

// Succeeds when nothing is open. In contrast to reset, a failing close is reported to the caller.
WyNetStatus WyTCPIP::closePipe() {
  timedOut = 0;
  if (connection) {
    if (connected) {
      int32_t err = 0;
      if (!ConnectionClose(connection, &err)) {
        // The descriptor is gone either way: release the object so that a
        // retry cannot close a number the system may have handed out again.
        ramFreeC(connection);
        connection = nullptr;
        connected = 0;
        return failed(err);
      }
    }
    ramFreeC(connection);
    connection = nullptr;
  }
  connected = 0;
  return kWyNetOk;
}

// The silent form of closePipe for the destructor and for reopening, where a close error has
// nowhere to go.
void WyTCPIP::reset() {
  timedOut = 0;
  if (connection) {
    int32_t err = 0;
    if (connected) ConnectionClose(connection, &err);
    ramFreeC(connection);
    connection = nullptr;
  }
  connected = 0;
}

WyNetStatus WyTCPIP::writePipe(const uint8_t* data, uint64_t length, int32_t outOfBand) {
  timedOut = 0;
  if (connection == nullptr) return lost();
  // Logged before sending, so the log shows what was attempted even when the write fails.
  if (logFlags) logDataStream(data, length, 0, 0);
  uint64_t sent = 0;
  while (sent < length) {
    uint64_t left = length - sent;
    // The connection calls count in 16 bits, so the data goes out in pieces: 150000 bytes are sent
    // as 65535, 65535 and 18930.
    uint16_t piece = static_cast<uint16_t>(left > 65535 ? 65535 : left);
    int32_t err = 0;
    uint16_t n = outOfBand ? ConnectionWriteOOB(connection, data + sent, piece, &err)
                           : ConnectionWrite(connection, data + sent, piece, &err);
    // A short count is a failure, not a reason to resume. The caller does not learn how much was
    // sent.
    if (n != piece) {
      if (err == kBosEAGAIN || err == kBosEPIPE || err == kBosECONNRESET) return lost();
      if (err == kBosETIME || err == kBosETIMEDOUT) return kWyNetTimedOut;
      return failed(err);
    }
    sent += piece;
  }
  return kWyNetOk;
}

// Returns what a single receive delivers, which may be less than size; callers needing a full
// packet must loop. With blocking set, the wait uses peekTimeout and a timeout gives
// kWyNetBlockingTimedOut; otherwise readTimeout and kWyNetTimedOut apply. With neither set, the
// poll is skipped.
WyNetStatus WyTCPIP::readPipe(uint8_t* buffer, uint64_t size, uint64_t* received, int32_t blocking) {
  timedOut = 0;
  if (connection == nullptr) return lost();
  *received = 0;
  uint64_t ask = size;
  if (maxReadSize > 0 && static_cast<uint64_t>(maxReadSize) < size) ask = static_cast<uint64_t>(maxReadSize);
  if (readTimeout || blocking) {
    for (;;) {
      int err = 0;
      int rc = bosSockPoll(&connection->poll, 1, blocking ? peekTimeout : readTimeout, &err);
      if (rc > 0) break;
      if (rc == 0) return blocking ? kWyNetBlockingTimedOut : kWyNetTimedOut;
      // An interrupted wait starts again with the full timeout, so signals can lengthen it.
      if (err == kBosEINTR) continue;
      if (err == kBosEAGAIN || err == kBosEPIPE) return lost();
      if (err == kBosECONNRESET) {
        dropConnection();
        return lost();
      }
      if (err == kBosETIME || err == kBosETIMEDOUT) {
        if (!blocking) return kWyNetTimedOut;
        timedOut = 1;
        return kWyNetBlockingTimedOut;
      }
      return failed(err);
    }
  }
  for (;;) {
    int err = 0;
    long n = bosSockRecv(connection->socket, buffer, ask, &err);
    if (n > 0) {
      *received = static_cast<uint64_t>(n);
      // ask is passed as the requested size. A received block also ends the follower's wait for an
      // answer to a login.
      if (logFlags) logDataStream(buffer, static_cast<uint64_t>(n), 1, ask);
      return kWyNetOk;
    }
    // 0 is taken as the peer having closed the connection, so size must be at least 1.
    if (n == 0) {
      dropConnection();
      return lost();
    }
    if (err == kBosEINTR) continue;
    if (err == kBosEAGAIN || err == kBosEPIPE) return lost();
    if (err == kBosECONNRESET) {
      dropConnection();
      return lost();
    }
    if (err == kBosETIME || err == kBosETIMEDOUT) return kWyNetTimedOut;
    return failed(err);
  }
}

// Waits up to peekTimeout without consuming data. Both a poll result of 0 and a system timeout
// error give kWyNetBlockingTimedOut.
WyNetStatus WyTCPIP::peekPipe() {
  if (connection == nullptr) return lost();
  for (;;) {
    int err = 0;
    int rc = bosSockPoll(&connection->poll, 1, peekTimeout, &err);
    if (rc > 0) return kWyNetOk;
    if (rc == 0) return kWyNetBlockingTimedOut;
    if (err == kBosEINTR) continue;
    if (err == kBosEAGAIN || err == kBosEPIPE || err == kBosECONNRESET) return lost();
    if (err == kBosETIME || err == kBosETIMEDOUT) return kWyNetBlockingTimedOut;
    return failed(err);
  }
}

// Waits for either of two pipes. Both statuses start as timed out, so the timeout paths simply
// return. No error is posted here; the caller has only the statuses.
void WyTCPIP::peekTwoPipes(WyTCPIP* a, WyNetStatus* statusA, WyTCPIP* b, WyNetStatus* statusB, uint64_t seconds) {
  *statusA = kWyNetBlockingTimedOut;
  *statusB = kWyNetBlockingTimedOut;
  bool missing = false;
  if (a->connection == nullptr) {
    a->connected = 0;
    *statusA = kWyNetLost;
    missing = true;
  }
  if (b->connection == nullptr) {
    b->connected = 0;
    *statusB = kWyNetLost;
    missing = true;
  }
  // Both pipes are checked before leaving, so each missing one is marked lost; one that is still
  // there keeps the timed-out status.
  if (missing) return;
  // Polls copies, so the connections' own poll entries are not changed.
  BosPollEntry entries[2] = {a->connection->poll, b->connection->poll};
  for (;;) {
    entries[0].revents = entries[1].revents = 0;
    int err = 0;
    int rc = bosSockPoll(entries, 2, static_cast<int>(seconds * 1000), &err);
    if (rc == 2) {
      *statusA = *statusB = kWyNetOk;
      return;
    }
    // With one entry ready, a zero revents in the first means it is the second.
    if (rc == 1) {
      if (entries[0].revents)
        *statusA = kWyNetOk;
      else
        *statusB = kWyNetOk;
      return;
    }
    if (rc == 0) return;
    // EAGAIN is retried here, whereas peekPipe treats it as a lost connection.
    if (err == kBosEINTR || err == kBosEAGAIN) continue;
    // The error does not say which pipe it concerns, so both are marked lost.
    if (err == kBosEPIPE || err == kBosECONNRESET) {
      *statusA = *statusB = kWyNetLost;
      a->connected = b->connected = 0;
      return;
    }
    if (err == kBosETIME || err == kBosETIMEDOUT) return;
    *statusA = *statusB = kWyNetFailed;
    return;
  }
}

// The family is read from the start of the stored peer address, by memcpy so that alignment does
// not matter. 65535 means not connected.
uint16_t WyTCPIP::getSocketFamily() const {
  if (!connected || connection == nullptr) return 65535;
  uint16_t family = 0;
  std::memcpy(&family, connection->peer, sizeof family);
  return family;
}

// Returns 1 unless connected over family 10, which is AF_INET6 on Linux. The text is emptied
// first, so these early failures leave a valid empty string, except for size 0, where nothing is
// written.
int WyTCPIP::getLocalTextIPv6Address(char* text, uint64_t size) const {
  if (size == 0) return 1;
  text[0] = 0;
  if (!connected || connection == nullptr || getSocketFamily() != 10) return 1;
  return bosSockLocalIPv6Text(connection->socket, text, size);
}
