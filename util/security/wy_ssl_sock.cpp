/*
 * Runs a TLS client on top of a TCP socket, calling OpenSSL through two tables bound at run time.
 * openPipe stores the host name, has initSSL build a fresh context, connects TCP and then lets
 * openSSL load the stores and do the handshake; startSSL runs the two TLS steps on a connection
 * that is already up. The context must exist before openSSL, which wipes the passwords, so a later
 * handshake that needs them must have them set again. Library callbacks find their socket through
 * the thread-local t_active, and a failed wait comes back to the caller through readWaitStatus.
 */
#include "util/security/wy_ssl_sock.h"

#include <cstring>
#include <string>

#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"
#include "util/base/wy_string.h"

namespace {

// OpenSSL constants this socket uses.
constexpr long kModeAutoRetry = 0x4;
constexpr int kVerifyNone = 0;
constexpr int kVerifyPeer = 1;
constexpr int kFiletypePem = 1;
constexpr int kFiletypeAsn1 = 2;
constexpr int kBioCtrlSetFilename = 108;
constexpr long kBioFpRead = 0x02 | 0x01;  // BIO_FP_READ with BIO_CLOSE
constexpr int kBioCbRead = 0x02;
constexpr int kSslErrorSyscall = 5;
constexpr int kCtrlSetTlsextHostname = 55;
constexpr int kNameTypeHostName = 0;
constexpr int kVerifyHostNameMismatch = 62;
// OpenSSL reserves this code for an application's own checks; checkPeerCertificateHostName returns
// it for a missing certificate or a wrong name.
constexpr long kNameMismatch = 50;

// The volatile pointer keeps the compiler from dropping these stores as dead writes just before
// the memory is freed. Wiping stops at the terminator.
void wipeText(char* text) {
  if (text == nullptr) return;
  volatile char* p = text;
  while (*p) *p++ = 0;
}

void freeText(char*& text) {
  if (text) ramFreeC(text);
  text = nullptr;
}

// Replaces out with a copy of in (null stays null); 1 when the copy cannot
// be allocated.
int copyText(char*& out, const char* in, bool wipeOld = false) {
  // The old text goes before the copy is made, so in must not point into out's own buffer. When
  // allocation fails, out stays null.
  if (wipeOld) wipeText(out);
  freeText(out);
  if (in == nullptr) return 0;
  size_t n = std::strlen(in);
  out = static_cast<char*>(ramAllocC(static_cast<int>(n + 1)));
  if (out == nullptr) return 1;
  std::memcpy(out, in, n + 1);
  return 0;
}

void post(ushort number, const ushort* state, ushort stateId) {
  WyError* e = addError(number);
  if (e && state) e->setSqlState(state, stateId);
}

// An address literal is matched against the certificate's address entries,
// a name against its DNS names (a common name only when it has none).
bool isAddressLiteral(const char* name) {
  // A colon cannot occur in a DNS name, so its presence marks an IPv6 address.
  if (std::strchr(name, ':')) return true;
  for (const char* p = name; *p; ++p)
    if ((*p < '0' || *p > '9') && *p != '.') return false;
  return true;
}

// Hands the key password to the library while a PEM key loads. Without userdata it answers with
// length 0, which also keeps OpenSSL's default terminal prompt out of play. A password longer than
// the buffer is cut: size 8 passes on 7 characters and the terminator.
int sslPasswordCallback(char* buf, int size, int, void* userdata) {
  if (userdata == nullptr) {
    if (size > 0) buf[0] = 0;
    return 0;
  }
  if (size <= 0) return 0;
  const char* password = static_cast<const char*>(userdata);
  int n = static_cast<int>(std::strlen(password));
  if (n > size - 1) n = size - 1;
  std::memcpy(buf, password, static_cast<size_t>(n));
  buf[n] = 0;
  return n;
}

// Set by WyTlsActive around library calls; being per thread, it lets sockets on different threads
// run TLS at the same time.
thread_local WySSLSock* t_active = nullptr;

// Called for each verification step; returning 0 ends the handshake. A failed step passes only
// when validate is 0 or process_error_code accepts the code; otherwise its message is posted here,
// ahead of the handshake error that openSSL adds.
int sslVerifyCallback(int ok, void* storeContext) {
  if (ok != 0) return ok;
  WySSLSock* sock = t_active;
  if (sock == nullptr) return 0;
  if (sock->validate == 0) return 1;
  int code = sock->cryptoMapper.x509_store_ctx_get_error(storeContext);
  uint16_t number = 0;
  if (process_error_code(code, &number)) return 1;
  if (sock->reportErrors) post(number, nullptr, 0);
  return 0;
}

// Before every library read, waits for data up to the socket's peekTimeout;
// a wait that ends without data fails the read with its status.
long sslReadTimeoutCallback(void*, int oper, const char*, size_t, int, long, int ret, size_t*) {
  // OpenSSL calls this before and after an operation, the later call carrying an extra return bit
  // (0x82 for a read). Only the call before a read waits; the others pass ret through unchanged.
  if (oper != kBioCbRead) return ret;
  WySSLSock* sock = t_active;
  if (sock == nullptr) return kWyNetTimedOut;
  WyNetStatus st = sock->handle_read_timeout();
  // A result of zero or less cancels the read. The library does not hand the reason on to its
  // caller, so it is kept in readWaitStatus for openSSL and readSSL.
  if (st <= 0) sock->readWaitStatus = st;
  return st;
}

}  // namespace

// Codes 2 to 32 map to 7534 to 7564, for example 20 to 7552, which keeps them clear of kWyErrTlsIo
// (7533) and kWyErrTlsAppVerify (7565). On acceptance messageNumber is left untouched, so callers
// read it only after a 0.
int process_error_code(int32_t verifyResult, uint16_t* messageNumber) {
  if (verifyResult == 0) return 1;
  if (verifyResult >= 2 && verifyResult <= 32)
    *messageNumber = static_cast<uint16_t>(kWyErrTlsTrustStore + verifyResult);
  else if (verifyResult == kNameMismatch)
    *messageNumber = kWyErrTlsAppVerify;
  else if (verifyResult == kVerifyHostNameMismatch)
    *messageNumber = kWyErrTlsHostName;
  else
    *messageNumber = kWyErrTlsVerify;
  return 0;
}

// Saving the previous socket allows nesting, as when openSSL calls closeSSL. Scopes must end in
// reverse order on the thread that opened them.
WyTlsActive::WyTlsActive(WySSLSock* socket) : previous(t_active) { t_active = socket; }
WyTlsActive::~WyTlsActive() { t_active = previous; }
WySSLSock* WyTlsActive::current() { return t_active; }

WySSLSock::WySSLSock(WyTCPIP& source, int takeOver) : WyTCPIP(source, takeOver) {
  protocolType = wyProtocolSSL;
  readTimeout = source.readTimeout;
}

// The bound checks keep the calls from going through an empty function table when initSSL never
// ran or could not load the library.
WySSLSock::~WySSLSock() {
  // An owner that did not close: the TLS connection goes unsent with the
  // descriptor.
  if (sslOpen && sslMapper.isBound()) sslMapper.ssl_free(sslConnection);
  sslOpen = 0;
  wipePasswords();
  freeText(trustStore);
  freeText(keyStore);
  freeText(certificateHostName);
  freeText(serverName);
  if (sslMapper.isBound() && sslContext) sslMapper.ssl_ctx_free(sslContext);
  sslContext = nullptr;
}

// Wiping comes first because it needs the text still allocated. The pointers end up null, so a
// second call does nothing.
void WySSLSock::wipePasswords() {
  wipeText(trustStorePassword);
  wipeText(keyStorePassword);
  wipeText(keyPassword);
  freeText(trustStorePassword);
  freeText(keyStorePassword);
  freeText(keyPassword);
}

// Both copies are attempted even if the first fails, and either failure gives 1. A null argument
// clears the stored value.
int WySSLSock::setTrustStore(const char* path, const char* password) {
  int rc = copyText(trustStore, path);
  return copyText(trustStorePassword, password, true) | rc;
}

int WySSLSock::setKeyStore(const char* path, const char* storePassword, const char* keyPass) {
  int rc = copyText(keyStore, path);
  rc |= copyText(keyStorePassword, storePassword, true);
  return copyText(keyPassword, keyPass, true) | rc;
}

// Null is rejected here instead of clearing the name. An empty name is stored and counts as not
// configured, so the opened host's name is used for the check.
int WySSLSock::setCertificateHostName(const char* name) {
  if (name == nullptr) return 1;
  return copyText(certificateHostName, name);
}

// A null, empty or overlong name leaves the current setting in place. The limit of 1024 characters
// leaves room for the terminator in the 1025-byte buffer. The name matters only until initSSL has
// bound the table.
int WySSLSock::setSSLLibName(const char* name) {
  if (name == nullptr || name[0] == 0 || std::strlen(name) > 1024) return 0;
  std::strcpy(sslLibName, name);
  sslLibNameSet = true;
  return 0;
}

int WySSLSock::setCryptoLibName(const char* name) {
  if (name == nullptr || name[0] == 0 || std::strlen(name) > 1024) return 0;
  std::strcpy(cryptoLibName, name);
  cryptoLibNameSet = true;
  return 0;
}

const void* WySSLSock::getSSLMethod() {
  // SSL 2, SSL 3 and TLS 1.0 are refused: only the version-flexible method
  // with TLS 1.2 as its floor is offered.
  if (protocol == 3 || protocol == 4) return sslMapper.sslv23_client_method();
  // A null method leaves the context null in initSSL, which then fails with kWyErrTlsMethod.
  return nullptr;
}

// Binds the library once, but builds a new context on every call. A failure after the context was
// created leaves it in sslContext, where the next call or the destructor frees it.
int WySSLSock::initSSL() {
  if (!sslMapper.isBound() || !cryptoMapper.isBound()) {
    // One file answers both tables: the TLS library pulls in the crypto one.
    const char* sslName = sslLibNameSet ? sslLibName : kDefaultSSLLibName;
    const char* cryptoName = cryptoLibNameSet ? cryptoLibName : sslName;
    if ((!sslMapper.isBound() && sslMapper.initialize(sslName) != 0) ||
        (!cryptoMapper.isBound() && cryptoMapper.initialize(cryptoName) != 0)) {
      post(kWyErrTlsLibrary, STATE_08001_UTF16STRING, 21);
      return -1;
    }
  }
  sslMethod = getSSLMethod();
  // Starting over keeps certificates, trust and verify settings of an earlier connection out of
  // the new one.
  if (sslContext) {
    sslMapper.ssl_ctx_free(sslContext);
    sslContext = nullptr;
  }
  if (sslMethod) sslContext = sslMapper.ssl_ctx_new(sslMethod);
  if (sslContext == nullptr) {
    if (reportErrors) post(kWyErrTlsMethod, STATE_08001_UTF16STRING, 21);
    return -1;
  }
  // The floor is required, the cap optional: a maxProtocolVersion of 0x0303 leaves TLS 1.2 as the
  // only choice, and 0 sets no limit here.
  if (sslMapper.ssl_ctx_set_min_proto_version(sslContext, kTls12Version) != 1 ||
      (maxProtocolVersion && sslMapper.ssl_ctx_set_max_proto_version(sslContext, maxProtocolVersion) != 1)) {
    if (reportErrors) post(kWyErrTlsMethod, STATE_08001_UTF16STRING, 21);
    return -1;
  }
  // With auto-retry a blocking SSL_read carries on after records that hold no application data, so
  // readSSL need not repeat the call. Mode bits are added, so setting the configured mode below
  // does not clear this one.
  sslMapper.ssl_ctx_set_mode(sslContext, kModeAutoRetry);
  sslMapper.ssl_ctx_set_options(sslContext, static_cast<long>(options));
  sslMapper.ssl_ctx_set_mode(sslContext, static_cast<long>(mode));
  // Installed before any key is loaded; openSSL supplies the password as userdata just for the
  // time of loading.
  sslMapper.ssl_ctx_set_default_password_cb(sslContext, sslPasswordCallback);
  if (cipherList && sslMapper.ssl_ctx_set_cipher_list(sslContext, cipherList) != 1) {
    if (reportErrors) post(kWyErrTlsCipherList, STATE_08001_UTF16STRING, 21);
    return -1;
  }
  return 0;
}

void WySSLSock::freePkcs12Parts(void* certificate, void* key, void* caStack) {
  if (certificate) cryptoMapper.x509_free(certificate);
  if (key) cryptoMapper.evp_pkey_free(key);
  if (caStack) cryptoMapper.sk_x509_pop_free(caStack);
}

// Returns 1 only if the file was read and the password opened it. The caller passes pointers set
// to null and releases whatever was filled in through freePkcs12Parts, also after a failure.
int WySSLSock::handle_pkcs12(const char* path, const char* password, void** certificate, void** key,
                             void** caStack) {
  void* bio = cryptoMapper.bio_new(cryptoMapper.bio_s_file());
  if (bio == nullptr) return 0;
  int ok = 0;
  // This control call is what OpenSSL's BIO_read_filename macro expands to; a macro has no symbol
  // that could be bound at run time. BIO_CLOSE makes bio_free close the file.
  if (cryptoMapper.bio_ctrl(bio, kBioCtrlSetFilename, kBioFpRead, const_cast<char*>(path)) > 0) {
    void* p12 = cryptoMapper.d2i_pkcs12_bio(bio, nullptr);
    if (p12) {
      // The library's parse call takes the key before the certificate, the reverse of this
      // method's parameters.
      ok = cryptoMapper.pkcs12_parse(p12, password ? password : "", key, certificate, caStack) == 1;
      cryptoMapper.pkcs12_free(p12);
    }
  }
  cryptoMapper.bio_free(bio);
  return ok;
}

namespace {

// Drains the library's error queue into one text of "[...]" items; empty
// when nothing was queued.
std::string takeLibraryErrors(WyCryptoCallMapper& crypto) {
  std::string text;
  // Each call removes the oldest entry. The queue belongs to the thread and ssl_get_error consults
  // it, so callers drain it even when they discard the text; a leftover entry could distort the
  // diagnosis of a later failure.
  for (unsigned long code = crypto.err_get_error(); code != 0; code = crypto.err_get_error()) {
    char item[1025] = {};
    crypto.err_error_string_n(code, item, sizeof item - 1);
    text += "[";
    text += item;
    text += "]";
  }
  return text;
}

}  // namespace

// The narrow host wins when both forms are given; the wide one is converted to the locale's code
// page. The result serves as the SNI name and as the default name for the certificate check.
int WySSLSock::setServerName(const ushort* hostW, const uchar* host) {
  if (host && host[0]) return copyText(serverName, reinterpret_cast<const char*>(host));
  WyStringW wide;
  if (wide.initialize(hostW) != 0) return 1;
  return copyText(serverName, reinterpret_cast<const char*>(wide.asCStr(wyCPLocale)));
}

// Does nothing while readBio is null, that is, before openSSL has fetched it and after closeSSL
// has cleared it.
void WySSLSock::installReadCallback(bool on) {
  if (readBio) cryptoMapper.bio_set_callback_ex(readBio, on ? sslReadTimeoutCallback : nullptr);
}

// Success has to become 1 because kWyNetOk is 0, and a BIO callback result of 0 would cancel the
// read.
WyNetStatus WySSLSock::handle_read_timeout() {
  WyNetStatus st = peekPipe();
  return st == kWyNetOk ? 1 : st;
}

// Needs the context from initSSL and either customBio or a connected descriptor. On -1 the
// connection may still be allocated; openPipe and startSSL release it by calling closePipe.
int WySSLSock::openSSL() {
  WyTlsActive active(this);
  if (sslOpen) closeSSL();
  // Loading the stores may leave failed attempts queued; they are not the
  // handshake's.
  takeLibraryErrors(cryptoMapper);
  const bool keyPass = keyPassword && keyPassword[0];
  sslMapper.ssl_ctx_set_default_password_cb_userdata(sslContext, keyPass ? keyPassword : nullptr);

  int rc = 0;
  if (keyStore && keyStore[0]) {
    // The key store may be a PEM chain, a single PEM certificate or a DER certificate, with the
    // private key in the same file. If either part fails to load, the file is tried as PKCS#12,
    // which is opened with keyStorePassword instead of keyPassword.
    bool certOk = sslMapper.ssl_ctx_use_certificate_chain_file(sslContext, keyStore) == 1 ||
                  sslMapper.ssl_ctx_use_certificate_file(sslContext, keyStore, kFiletypePem) == 1 ||
                  sslMapper.ssl_ctx_use_certificate_file(sslContext, keyStore, kFiletypeAsn1) == 1;
    bool keyOk = certOk && (sslMapper.ssl_ctx_use_PrivateKey_file(sslContext, keyStore, kFiletypePem) == 1 ||
                            sslMapper.ssl_ctx_use_PrivateKey_file(sslContext, keyStore, kFiletypeAsn1) == 1);
    if (!certOk || !keyOk) {
      void* cert = nullptr;
      void* key = nullptr;
      void* ca = nullptr;
      bool ok = handle_pkcs12(keyStore, keyStorePassword, &cert, &key, &ca) == 1;
      if (ok && cert) ok = sslMapper.ssl_ctx_use_certificate(sslContext, cert) == 1;
      if (ok && key) ok = sslMapper.ssl_ctx_use_PrivateKey(sslContext, key) == 1;
      if (ok) ok = sslMapper.ssl_ctx_check_private_key(sslContext) == 1;
      // The context holds its own references to the certificate and key, so the parsed parts can
      // go whether or not loading worked.
      freePkcs12Parts(cert, key, ca);
      if (!ok) {
        if (reportErrors) post(kWyErrTlsKeyStore, STATE_28000_UTF16STRING, 46);
        rc = -1;
      }
    }
  }
  // The key password is needed only while the key loads.
  sslMapper.ssl_ctx_set_default_password_cb_userdata(sslContext, nullptr);

  if (rc == 0 && validate != 0) {
    sslMapper.ssl_ctx_set_verify(sslContext, kVerifyPeer, sslVerifyCallback);
    // Verification has nothing to build on without a trust store, so the open fails here, before
    // the handshake starts.
    if (trustStore == nullptr || trustStore[0] == 0) {
      post(kWyErrTlsTrustStore, STATE_28000_UTF16STRING, 46);
      rc = -1;
    } else {
      void* cert = nullptr;
      void* key = nullptr;
      void* ca = nullptr;
      bool ok = true;
      // The trust store is tried as PKCS#12 first, taking the certificates from its CA stack; a
      // file that does not open that way is loaded as PEM.
      if (handle_pkcs12(trustStore, trustStorePassword, &cert, &key, &ca) == 1) {
        if (ca && cryptoMapper.sk_x509_num(ca) > 0) {
          certStore = cryptoMapper.x509_store_new();
          ok = certStore != nullptr;
          // The store takes its own reference to each certificate, so the stack can be freed
          // below. The loop stops at the first one that cannot be added.
          for (int i = 0; ok && i < cryptoMapper.sk_x509_num(ca); ++i)
            ok = cryptoMapper.x509_store_add_cert(certStore, cryptoMapper.sk_x509_value(ca, i)) == 1;
          if (ok) {
            // The context takes over the store's reference here, which is why only the failure
            // branch frees it.
            sslMapper.ssl_ctx_set_cert_store(sslContext, certStore);
          } else if (certStore) {
            cryptoMapper.x509_store_free(certStore);
          }
          certStore = nullptr;  // the context owns it now
        }
      } else {
        ok = sslMapper.ssl_ctx_load_verify_locations(sslContext, trustStore, nullptr) == 1;
      }
      freePkcs12Parts(cert, key, ca);
      if (!ok) {
        if (reportErrors) post(kWyErrTlsTrustStore, STATE_28000_UTF16STRING, 46);
        rc = -1;
      }
    }
  } else if (rc == 0) {
    // With verification off the handshake continues whatever the server's certificate is.
    sslMapper.ssl_ctx_set_verify(sslContext, kVerifyNone, sslVerifyCallback);
  }
  // Runs before the return on failure too, so the passwords do not outlive a failed load.
  wipePasswords();
  if (rc != 0) return -1;
  // Has to follow the trust store setup, since ssl_ctx_set_cert_store may have replaced the store
  // these flags apply to.
  cryptoMapper.x509_store_set_flags(sslMapper.ssl_ctx_get_cert_store(sslContext), validate == 2 ? 1 : 0);
  takeLibraryErrors(cryptoMapper);

  // The connection takes its settings from the context at this point, so certificates, trust and
  // verify mode must be in place by now.
  sslConnection = sslMapper.ssl_new(sslContext);
  if (sslConnection == nullptr) return -1;
  // Set before the handshake, so that closeSSL also frees a connection whose handshake failed.
  sslOpen = 1;
  // One BIO serves both directions, and the connection takes ownership of it; closeSSL therefore
  // only clears the pointer.
  if (customBio) {
    sslMapper.ssl_set_bio(sslConnection, customBio, customBio);
  } else if (connection == nullptr || sslMapper.ssl_set_fd(sslConnection, connection->socket) != 1) {
    if (reportErrors) post(kWyErrTlsHandshake, STATE_08001_UTF16STRING, 0);
    return -1;
  }
  sslMapper.ssl_set_ex_data(sslConnection, 0, this);

  // The name the certificate must carry: the configured one, else the host
  // this socket opened. The library checks it during verification; the
  // check after the handshake reports a mismatch by its own number.
  const char* expected = certificateHostName && certificateHostName[0] ? certificateHostName : serverName;
  // The text "#SERVERNAME#" stands for the name of the host that was opened.
  if (expected && std::strcmp(expected, "#SERVERNAME#") == 0) expected = serverName;
  // An address is left out here; checkPeerCertificateHostName compares it after the handshake.
  if (validate != 0 && expected && expected[0] && !isAddressLiteral(expected))
    sslMapper.ssl_set1_host(sslConnection, expected);
  const char* sniName = serverName && serverName[0] && !isAddressLiteral(serverName) ? serverName : expected;
  if (sniName && sniName[0] && !isAddressLiteral(sniName))
    sslMapper.ssl_ctrl(sslConnection, kCtrlSetTlsextHostname, kNameTypeHostName, const_cast<char*>(sniName));

  // Borrowed from the connection, which frees it, so it must not be used after ssl_free.
  readBio = sslMapper.ssl_get_rbio(sslConnection);
  const int32_t savedPeek = peekTimeout;
  if (readBio) {
    installReadCallback(true);
    // The wait callback reads peekTimeout, so the handshake limit is lent to it and taken back
    // right after ssl_connect. It bounds each wait for data, not the handshake as a whole.
    peekTimeout = handshakeTimeout;
  }
  readWaitStatus = 0;
  int result = sslMapper.ssl_connect(sslConnection);
  peekTimeout = savedPeek;

  if (result == 1) {
    if (validate == 0) return 0;
    // The handshake alone does not settle an address literal, so the name is checked again here
    // before the connection is accepted.
    long check = checkPeerCertificateHostName();
    if (check == 0) return 0;
    if (check == kNameMismatch) {
      post(kWyErrTlsHostName, STATE_28000_UTF16STRING, 46);
      return -1;
    }
    uint16_t number = 0;
    if (process_error_code(static_cast<int32_t>(check), &number)) return 0;
    post(number, STATE_08001_UTF16STRING, 21);
    return -1;
  }
  // Tested first because the library sees a timed-out wait merely as a failed read and would
  // report it as a general handshake error.
  if (readWaitStatus == kWyNetTimedOut || readWaitStatus == kWyNetBlockingTimedOut) {
    takeLibraryErrors(cryptoMapper);
    if (reportErrors) post(kWyErrTlsHandshakeTimedOut, STATE_08001_UTF16STRING, 21);
    return -1;
  }
  if (reportErrors) {
    sslMapper.ssl_get_error(sslConnection, result);
    std::string text = takeLibraryErrors(cryptoMapper);
    // An empty queue means the library gave no reason, so the text is chosen from the result: 0
    // reads as an unexpected end of stream, -1 as an I/O error.
    if (text.empty())
      text = result == 0    ? "[EOF observed which violates protocol]"
             : result == -1 ? "[Underlying BIO reported an I/O error]"
                            : "[Unknown SSL Error]";
    WyError* e = addError(kWyErrTlsHandshake);
    if (e) {
      *e << text.c_str();
      e->setSqlState(STATE_08001_UTF16STRING, 0);
    }
  } else {
    takeLibraryErrors(cryptoMapper);
  }
  return -1;
}

// Compares the configured name, or else the opened host's, with the server's certificate. If
// "#SERVERNAME#" is configured but no server name is known, there is nothing to match and the
// result is kNameMismatch.
long WySSLSock::checkPeerCertificateHostName() {
  const bool configured = certificateHostName && certificateHostName[0];
  const char* expected = configured ? certificateHostName : serverName;
  if (configured && std::strcmp(certificateHostName, "#SERVERNAME#") == 0) expected = serverName;
  // Without any name to compare, the verification result alone decides.
  if (!configured && (expected == nullptr || expected[0] == 0))
    return sslMapper.ssl_get_verify_result(sslConnection);
  void* cert = sslMapper.ssl_get_peer_certificate(sslConnection);
  if (cert == nullptr) return kNameMismatch;
  bool match = false;
  if (expected && expected[0])
    match = isAddressLiteral(expected) ? cryptoMapper.x509_check_ip_asc(cert, expected, 0) == 1
                                       : cryptoMapper.x509_check_host(cert, expected, std::strlen(expected), 0,
                                                                      nullptr) == 1;
  // ssl_get_peer_certificate handed out a reference of its own, which has to be given back.
  cryptoMapper.x509_free(cert);
  // A matching name does not hide a verification failure: the library's result is returned, and 0
  // means that it passed too.
  return match ? sslMapper.ssl_get_verify_result(sslConnection) : kNameMismatch;
}

// On failure the TCP connection is closed as well. No server name is stored here, so the name
// check relies on certificateHostName or a name stored earlier.
int WySSLSock::startSSL() {
  if (initSSL() != 0 || openSSL() != 0) {
    closePipe();
    return -1;
  }
  return 0;
}

// May be called repeatedly, since without an open connection it only clears pointers. Freeing the
// connection frees its BIOs too; the context stays for initSSL or the destructor.
void WySSLSock::closeSSL() {
  if (sslOpen) {
    WyTlsActive active(this);
    // The peer's close notice is not awaited.
    installReadCallback(false);
    sslMapper.ssl_shutdown(sslConnection);
    sslMapper.ssl_free(sslConnection);
    takeLibraryErrors(cryptoMapper);
  }
  sslConnection = nullptr;
  readBio = nullptr;
  customBio = nullptr;
  sslOpen = 0;
}

// The context is built before TCP connects, so a missing library or bad setting fails without
// contacting the server. An empty host keeps the serverName stored earlier. Each failure comes
// back as kWyNetFailed, even a TCP time-out.
WyNetStatus WySSLSock::openPipe(uint16_t port, const ushort* hostW, const uchar* host, const ushort* spec) {
  if (((hostW && hostW[0]) || (host && host[0])) && setServerName(hostW, host) != 0) return kWyNetFailed;
  if (initSSL() != 0) return kWyNetFailed;
  if (WyTCPIP::openPipe(port, hostW, host, spec) != kWyNetOk) return kWyNetFailed;
  if (openSSL() != 0) {
    closePipe();
    return kWyNetFailed;
  }
  return kWyNetOk;
}

// TLS closes first because its close notice still has to travel over the descriptor.
WyNetStatus WySSLSock::closePipe() {
  closeSSL();
  return WyTCPIP::closePipe();
}

void WySSLSock::reset() {
  // The descriptor goes: the TLS connection on it is dropped unsent.
  if (sslOpen) {
    sslMapper.ssl_free(sslConnection);
    sslConnection = nullptr;
    readBio = nullptr;
    customBio = nullptr;
    sslOpen = 0;
  }
  WyTCPIP::reset();
}

// Sends all the data or fails: 40000 bytes go out as 16300, 16300 and 7400. After a failure,
// earlier pieces may already have been sent. A length of 0 succeeds without calling the library.
WyNetStatus WySSLSock::writeSSL(const uint8_t* data, uint64_t length) {
  WyTlsActive active(this);
  uint64_t sent = 0;
  while (sent < length) {
    uint64_t left = length - sent;
    int piece = static_cast<int>(left > kPieceSize ? kPieceSize : left);
    int n = sslMapper.ssl_write(sslConnection, data + sent, piece);
    if (n <= 0) {
      if (reportErrors) {
        // The error must be classified before takeLibraryErrors empties the queue that
        // ssl_get_error looks at.
        if (sslMapper.ssl_get_error(sslConnection, n) == kSslErrorSyscall) post(5, nullptr, 0);
        post(kWyErrTlsIo, STATE_08S01_UTF16STRING, 27);
      }
      takeLibraryErrors(cryptoMapper);
      return kWyNetFailed;
    }
    // A partial write (only with the partial-write mode) goes on from there.
    sent += static_cast<uint64_t>(n);
  }
  return kWyNetOk;
}

// Makes a single library read, so it may deliver less than asked; a size of 65536 requests 16300
// at most. Callers that need more must call again.
WyNetStatus WySSLSock::readSSL(uint8_t* buffer, uint64_t size, uint64_t* received) {
  WyTlsActive active(this);
  *received = 0;
  readWaitStatus = 0;
  int ask = static_cast<int>(size > kPieceSize ? kPieceSize : size);
  int n = sslMapper.ssl_read(sslConnection, buffer, ask);
  if (n > 0) {
    *received = static_cast<uint64_t>(n);
    return kWyNetOk;
  }
  if (readWaitStatus == kWyNetTimedOut || readWaitStatus == kWyNetBlockingTimedOut) {
    takeLibraryErrors(cryptoMapper);
    return readWaitStatus;
  }
  if (reportErrors) {
    if (sslMapper.ssl_get_error(sslConnection, n) == kSslErrorSyscall) post(5, nullptr, 0);
    post(kWyErrTlsIo, STATE_08S01_UTF16STRING, 27);
  }
  takeLibraryErrors(cryptoMapper);
  return kWyNetFailed;
}

// The mode decides the wait: a blocking read waits up to peekTimeout per library read, a
// non-blocking one up to readTimeout. If readTimeout is 0, the callback is removed and the library
// reads without a wait in front.
WyNetStatus WySSLSock::readPipe(uint8_t* buffer, uint64_t size, uint64_t* received, int32_t blocking) {
  *received = 0;
  if (!sslOpen) return kWyNetFailed;
  const int32_t savedPeek = peekTimeout;
  if (blocking) {
    timedOut = 0;
    installReadCallback(true);
  } else if (readTimeout) {
    installReadCallback(true);
    peekTimeout = readTimeout;
  } else {
    installReadCallback(false);
  }
  WyNetStatus st = readSSL(buffer, size, received);
  // Restored before the result is examined, so the borrowed readTimeout does not stay behind on
  // any return path.
  peekTimeout = savedPeek;
  if (st == kWyNetOk) {
    if (logFlags) logDataStream(buffer, *received, 1, 0);
    return kWyNetOk;
  }
  // Either time-out code is translated by the caller's mode: -2 for a non-blocking read, -3 with
  // timedOut set for a blocking one.
  if (st == kWyNetBlockingTimedOut || st == kWyNetTimedOut) {
    if (!blocking) return kWyNetTimedOut;
    timedOut = 1;
    return kWyNetBlockingTimedOut;
  }
  return st;
}

// The out-of-band argument is ignored. The log receives the data before encryption and before the
// write, so it also shows data whose sending then fails.
WyNetStatus WySSLSock::writePipe(const uint8_t* data, uint64_t length, int32_t) {
  if (!sslOpen) return kWyNetFailed;
  if (logFlags) logDataStream(data, length, 0, 0);
  return writeSSL(data, length);
}
